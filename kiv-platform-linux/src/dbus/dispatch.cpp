// The reader thread: receives every message and routes replies, method calls and
// signals.
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include <fmt/core.h>

#include "dbus/record.hpp"
#include "kiv/base/boundary.hpp"
#include "kiv/base/log.hpp"
#include "kiv/platform/dbus/connection.hpp"

namespace kiv::platform::dbus {

namespace {

// Runs one detached reader thread per connection that reads frames from the socket, decodes them
// and routes each message: replies go to the call waiting on their reply serial, signals go to
// every subscription whose rule matches, and method calls go to the built-in Peer interface or to
// the handler exported at the call's path. The thread holds only a weak reference to the
// connection record and takes a strong one for each frame, so the record can be released while the
// thread is blocked in read. Shared state is read under the record's state_mutex, and reply
// senders and handlers are always invoked after that lock is released. A read failure marks the
// connection closed and drops every pending reply sender. The machine-id file paths are
// process-wide and guarded by their own mutex.
constexpr std::string_view kIntrospectionHead =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\"><arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg type=\"s\" name=\"xml_data\" direction=\"out\"/></method>\n"
    " </interface>\n";
// The head is a fixed literal, and this assert fails the build if its text changes without the
// expected length being updated.
static_assert(kIntrospectionHead.size() == 481);

constexpr std::string_view kPeer = "org.freedesktop.DBus.Peer";
constexpr std::string_view kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr std::string_view kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr std::string_view kFailed = "org.freedesktop.DBus.Error.Failed";

std::mutex& machine_id_mutex() {
    static auto* m = new std::mutex;  // used by detached reader threads: never destroyed
    return *m;
}
// Leaked like the mutex, for the same reason; it starts with two locations, which are tried in
// order.
std::vector<std::string>& machine_id_path_list() {
    static auto* paths = new std::vector<std::string>{"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return *paths;
}

// Reads the whole file as bytes. A file that cannot be opened, or a read that ends with a stream
// error, gives nullopt, while an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// Answers GetMachineId from the first readable path in machine_id_paths(), with surrounding
// whitespace trimmed. The list is a copy, so the files are read without holding machine_id_mutex.
MethodResult machine_id_reply() {
    for (const std::string& path : machine_id_paths()) {
        auto text = read_file(path);
        if (!text) continue;
        // The first readable file decides, even when it is empty.
        std::string_view id = *text;
        constexpr std::string_view space = " \t\n\r\v\f";
        auto first = id.find_first_not_of(space);
        // A readable file that holds only whitespace, or nothing, ends the search with the Failed
        // error instead of trying the next path.
        if (first == std::string_view::npos) break;
        // Keeps the span from the first to the last non-space character: for abc followed by a
        // newline, first is 0 and last is 2, giving length 3 and abc.
        id = id.substr(first, id.find_last_not_of(space) - first + 1);
        return std::vector<Value>{Value::str(std::string(id))};
    }
    return std::unexpected(MethodError{std::string(kFailed), "no machine id"});
}

}  // namespace

// Replaces the list under the mutex, and later GetMachineId calls read the new list.
void set_machine_id_paths(std::vector<std::string> paths) {
    std::lock_guard lock(machine_id_mutex());
    machine_id_path_list() = std::move(paths);
}

// Returns a copy, so callers can iterate without holding the lock while another thread replaces
// the list.
std::vector<std::string> machine_id_paths() {
    std::lock_guard lock(machine_id_mutex());
    return machine_id_path_list();
}

// Builds a complete introspection document: the fixed Peer and Introspectable head, the caller's
// interface XML inserted verbatim, one node element for each child name, and the closing tag.
std::string introspection_xml(std::string_view extra_interfaces, const std::vector<std::string>& children) {
    std::string xml(kIntrospectionHead);
    xml += extra_interfaces;
    for (const std::string& child : children) xml += fmt::format(" <node name=\"{}\"/>\n", child);
    xml += "</node>\n";
    return xml;
}

namespace detail {

// The thread captures only a weak_ptr, so it does not keep the connection alive. If the thread
// cannot be created, std::thread throws, and that is reported as a socket error carrying the
// system error code.
Result<void> start_reader(const std::shared_ptr<ConnectionRecord>& record, int reader_fd) {
    std::weak_ptr<ConnectionRecord> weak = record;
    try {
        std::thread t([reader_fd, weak = std::move(weak)]() mutable {
            Connection::reader_loop(reader_fd, std::move(weak));
        });
        // Named before the connection is handed out. The kernel keeps 15 bytes of a
        // thread name.
        std::string name(kReaderThreadName);
        name.resize(std::min<std::size_t>(name.size(), 15));
        pthread_setname_np(t.native_handle(), name.c_str());
        // Stored so the reader thread can later be recognised by its id.
        record->reader_id.store(t.get_id());
        // Never joined: the thread may be the one that releases the record.
        t.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(DbusError::socket(IoError::os(e.code().value())));
    }
    return {};
}

}  // namespace detail

// Loops until a frame cannot be read or the record is gone. Each frame is read with no strong
// reference held; the weak_ptr is then locked once to build a Connection, which keeps the record
// alive for that one dispatch. A frame that fails to decode is logged and skipped, so one
// malformed message does not end the connection. The fd is closed on every exit, including after
// an exception is caught.
void Connection::reader_loop(int reader_fd, std::weak_ptr<detail::ConnectionRecord> weak) {
    try {
        for (;;) {
            auto frame = read_frame(reader_fd);
            if (!frame) {
                // Setting closed and emptying the map happen in one locked step, so any thread
                // that checks closed under the same lock sees both changes together.
                if (auto record = weak.lock()) {
                    std::map<std::uint32_t, detail::ReplySender> waiting;
                    {
                        std::lock_guard lock(record->state_mutex);
                        record->state.closed = true;
                        // Swapping moves the senders into a local map. They are then destroyed
                        // when it leaves scope, after state_mutex has been released.
                        waiting.swap(record->state.pending_replies);
                    }
                    // Dropping the senders wakes every waiting call with Closed.
                    kiv::log::debug(detail::kLogTarget, "connection {} closed: {}", record->unique_name,
                                    frame.error().message);
                }
                break;
            }
            auto record = weak.lock();
            if (!record) break;
            Connection conn(std::move(record));
            auto message = Message::decode(*frame);
            if (!message) {
                kiv::log::debug(detail::kLogTarget, "dropped a message that does not decode: {}",
                                to_string(message.error()));
                continue;
            }
            dispatch(conn, std::move(*message));
        }
    } catch (...) {
        kiv::log::error(detail::kLogTarget, "D-Bus reader thread failed: {}", kiv::base::current_exception_message());
    }
    ::close(reader_fd);
}

void Connection::dispatch(const Connection& conn, Message message) {
    auto& record = *conn.record_;
    switch (message.message_type) {
        case MessageType::MethodReturn:
        case MessageType::Error: {
            // A reply without a reply serial cannot be matched, so it is dropped.
            if (!message.reply_serial) return;
            std::optional<detail::ReplySender> sender;
            {
                std::lock_guard lock(record.state_mutex);
                // extract removes the entry, so a second reply with the same serial finds nothing
                // and is dropped, as is a reply whose serial has no waiting call.
                auto node = record.state.pending_replies.extract(*message.reply_serial);
                if (node) sender.emplace(std::move(node.mapped()));
            }
            // Sent after the lock is released.
            if (sender) sender->send(std::move(message));
            return;
        }
        case MessageType::Signal: {
            // Matching handlers are copied under the lock and called after it is released, so no
            // handler runs with state_mutex held. A handler that throws is logged, and the
            // remaining handlers still run.
            std::vector<SignalHandler> handlers;
            {
                std::lock_guard lock(record.state_mutex);
                for (const auto& sub : record.state.subscriptions)
                    if (sub.rule.matches(message)) handlers.push_back(sub.handler);
            }
            for (const auto& handler : handlers) {
                // Null or empty handlers are skipped.
                if (!handler || !*handler) continue;
                try {
                    (*handler)(conn, message);
                } catch (...) {
                    kiv::log::error(detail::kLogTarget, "D-Bus signal handler failed: {}",
                                    kiv::base::current_exception_message());
                }
            }
            return;
        }
        case MessageType::MethodCall: dispatch_call(conn, message); return;
    }
}

// Peer methods are answered for any path; every other call goes to the handler exported at exactly
// the call's path. An Introspect call with no handler, or whose handler answers UnknownMethod,
// gets generated XML that lists the child nodes. The handler runs before the no-reply flag is
// checked.
void Connection::dispatch_call(const Connection& conn, const Message& call) {
    // A missing path or member becomes an empty string, so the lookup and the error texts use it
    // as such.
    std::string path = call.path.value_or("");
    std::string member = call.member.value_or("");
    MethodResult answer;
    // Only a call that names the Peer interface explicitly is handled here; a call with no
    // interface goes to the exported-object lookup.
    if (call.interface && *call.interface == kPeer) {
        if (member == "Ping") {
            answer = std::vector<Value>{};
        } else if (member == "GetMachineId") {
            answer = machine_id_reply();
        } else {
            answer = std::unexpected(MethodError{std::string(kUnknownMethod), fmt::format("no method {}.{}", kPeer, member)});
        }
    } else {
        // Introspect counts when the interface is Introspectable or absent.
        bool introspect = member == "Introspect" && (!call.interface || *call.interface == kIntrospectable);
        MethodHandler handler;
        {
            std::lock_guard lock(conn.record_->state_mutex);
            auto& objects = conn.record_->state.exported_objects;
            // The handler is copied under the lock and called after the lock is released.
            if (auto it = objects.find(path); it != objects.end()) handler = it->second;
        }
        if (!handler || !*handler) {
            // Without a handler, Introspect succeeds only when child_nodes returns names. An empty
            // list gives UnknownObject, as any other call would.
            auto children = introspect ? conn.child_nodes(path) : std::vector<std::string>{};
            if (introspect && !children.empty())
                answer = std::vector<Value>{Value::str(introspection_xml("", children))};
            else
                answer = std::unexpected(
                    MethodError{"org.freedesktop.DBus.Error.UnknownObject", fmt::format("no object at {}", path)});
        } else {
            IncomingCall incoming{path, member, call.body, call.interface, call.sender, conn};
            try {
                answer = (*handler)(incoming);
            } catch (...) {
                // A failing handler must not leave the caller waiting for its time-out.
                std::string what = kiv::base::current_exception_message();
                kiv::log::error(detail::kLogTarget, "D-Bus method handler for {} failed: {}", path, what);
                answer = std::unexpected(MethodError{std::string(kFailed), "method handler failed: " + what});
            }
            // A handler that reports UnknownMethod for Introspect is answered with the generated
            // document, which may list no children.
            if (!answer && introspect && answer.error().name == kUnknownMethod)
                answer = std::vector<Value>{Value::str(introspection_xml("", conn.child_nodes(path)))};
        }
    }
    // With the no-reply flag set, the handler still runs but no reply is sent.
    if (call.flags & kNoReplyExpected) return;

    Message reply = answer ? Message::method_return(call, std::move(*answer))
                           : Message::error_reply(call, answer.error().name, answer.error().message);
    // Encoding once here catches a reply whose body or names fail validation. Such a reply is
    // replaced by a Failed error, so the caller still gets an answer.
    if (auto encoded = reply.encode(); !encoded)
        reply = Message::error_reply(call, std::string(kFailed),
                                     "reply could not be sent: " + to_string(encoded.error()));
    (void)conn.send(std::move(reply));
}

}  // namespace kiv::platform::dbus
