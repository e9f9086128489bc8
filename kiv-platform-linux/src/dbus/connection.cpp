// The connection runtime: serials, sending, blocking calls, bus calls, tables.
#include <algorithm>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include "dbus/record.hpp"
#include "kiv/platform/dbus/connection.hpp"

namespace kiv::platform::dbus {

namespace {

// The message bus's own name, object path and interface, used as the destination of RequestName,
// ReleaseName, NameHasOwner, AddMatch and RemoveMatch below.
constexpr std::string_view kBusName = "org.freedesktop.DBus";
constexpr std::string_view kBusPath = "/org/freedesktop/DBus";
constexpr std::string_view kBusInterface = "org.freedesktop.DBus";

// The message builders take an owning vector of arguments, so the caller's span is copied element
// by element.
std::vector<Value> copy_args(std::span<const Value> args) { return std::vector<Value>(args.begin(), args.end()); }

}  // namespace

namespace detail {

ConnectionRecord::~ConnectionRecord() {
    // Wakes the reader thread's blocked read; it then ends without touching us.
    ::shutdown(shutdown_fd, SHUT_RDWR);
    ::close(shutdown_fd);
    ::close(writer_fd);
}

// Serial 0 is skipped: when the counter wraps, fetch_add hands out 0 once, so a second fetch_add
// is taken instead. For example, a counter at 0xFFFFFFFF returns that value, the next call reads 0
// and returns 1. Relaxed order is enough because fetch_add alone keeps each value unique.
std::uint32_t ConnectionRecord::next_serial_value() {
    std::uint32_t s = next_serial.fetch_add(1, std::memory_order_relaxed);
    if (s == 0) s = next_serial.fetch_add(1, std::memory_order_relaxed);
    return s;
}

}  // namespace detail

// An unset field in the rule matches anything. A set field needs the signal to carry an equal
// value, so a rule with a sender never matches a signal that has no sender.
bool MatchRule::matches(const Message& signal) const {
    auto same = [](const std::optional<std::string>& want, const std::optional<std::string>& have) {
        return !want || (have && *want == *have);
    };
    return same(sender_name, signal.sender) && same(path, signal.path) && same(interface_name, signal.interface) &&
           same(member_name, signal.member);
}

// A call without an interface is shown as "*", giving text such as "no method *.Frob on /obj".
MethodError unknown_method_reply(const IncomingCall& call) {
    return MethodError{"org.freedesktop.DBus.Error.UnknownMethod",
                       fmt::format("no method {}.{} on {}", call.interface.value_or("*"), call.member, call.path)};
}

MethodError unknown_property_reply(std::string_view property) {
    return MethodError{"org.freedesktop.DBus.Error.UnknownProperty", fmt::format("no property {}", property)};
}

// The closed check releases the state lock before encoding and writing, and the writer lock alone
// keeps whole messages from interleaving on the socket. The serial is consumed even when encoding
// fails, so serials can have gaps.
Result<std::uint32_t> Connection::send(Message message) const {
    {
        std::lock_guard lock(record_->state_mutex);
        if (record_->state.closed) return std::unexpected(DbusError::closed());
    }
    message.serial = record_->next_serial_value();
    auto bytes = message.encode();
    if (!bytes) return std::unexpected(bytes.error());
    std::lock_guard lock(record_->writer_mutex);
    if (auto ok = detail::write_all(record_->writer_fd, *bytes); !ok) return std::unexpected(ok.error());
    return message.serial;
}

Result<std::vector<Value>> Connection::call_with_timeout(std::string_view destination, std::string_view path,
                                                         std::string_view interface, std::string_view member,
                                                         std::span<const Value> args,
                                                         std::chrono::milliseconds timeout) const {
    // The reader thread is the one that delivers replies, so blocking it here would wait out the
    // whole timeout. It is refused at once instead.
    if (std::this_thread::get_id() == record_->reader_id.load()) return std::unexpected(DbusError::reader_thread());
    Message call = Message::method_call(std::string(destination), std::string(path), std::string(interface),
                                        std::string(member), copy_args(args));
    std::uint32_t serial = record_->next_serial_value();
    call.serial = serial;
    auto bytes = call.encode();
    if (!bytes) return std::unexpected(bytes.error());

    // The slot is shared with the pending-reply table, so the reader can fill it and set `closed`
    // while this thread waits on its condition variable.
    auto slot = std::make_shared<detail::ReplySlot>();
    {
        std::lock_guard lock(record_->state_mutex);
        if (record_->state.closed) return std::unexpected(DbusError::closed());
        // The entry is registered before the bytes are written, because a reply can arrive before
        // write_all returns. insert_or_assign replaces any stale entry under a reused serial.
        record_->state.pending_replies.insert_or_assign(serial, detail::ReplySender(slot));
    }
    Result<void> written;
    {
        std::lock_guard lock(record_->writer_mutex);
        written = detail::write_all(record_->writer_fd, *bytes);
    }
    // A failed write leaves no reply to wait for, so the entry is removed and does not stay in the
    // table.
    if (!written) {
        std::lock_guard lock(record_->state_mutex);
        record_->state.pending_replies.erase(serial);
        return std::unexpected(written.error());
    }

    // Beyond a year the deadline arithmetic could overflow; nobody waits that long.
    timeout = std::min(timeout, std::chrono::milliseconds(std::chrono::hours(24 * 365)));
    std::optional<Message> reply;
    {
        std::unique_lock lock(slot->mutex);
        // The predicate covers both ways the slot closes: a reply was stored, or the connection
        // shut down with `reply` left empty. The second case becomes a closed error rather than a
        // timeout.
        bool done = slot->cv.wait_for(lock, timeout, [&] { return slot->closed; });
        if (done) {
            if (!slot->reply) return std::unexpected(DbusError::closed());
            reply = std::move(slot->reply);
        }
    }
    // On timeout the entry is erased so that a late reply finds no waiter. `reply` stays empty
    // only when wait_for returned false.
    if (!reply) {
        std::lock_guard lock(record_->state_mutex);
        record_->state.pending_replies.erase(serial);
        return std::unexpected(DbusError::timeout());
    }
    // For an error reply the first body value becomes the text when it is a string. A missing
    // error name turns into an empty name.
    if (reply->message_type == MessageType::Error) {
        std::string text;
        if (!reply->body.empty())
            if (auto s = reply->body[0].as_str()) text = std::string(*s);
        return std::unexpected(DbusError::remote(reply->error_name.value_or(""), std::move(text)));
    }
    return std::move(reply->body);
}

Result<std::vector<Value>> Connection::call(std::string_view destination, std::string_view path,
                                            std::string_view interface, std::string_view member,
                                            std::span<const Value> args) const {
    return call_with_timeout(destination, path, interface, member, args, kDefaultCallTimeout);
}

Result<void> Connection::call_no_reply(std::string_view destination, std::string_view path,
                                       std::string_view interface, std::string_view member,
                                       std::span<const Value> args) const {
    Message call = Message::method_call(std::string(destination), std::string(path), std::string(interface),
                                        std::string(member), copy_args(args));
    // No pending entry is registered, so this call never waits and never learns whether the peer
    // failed.
    call.flags |= kNoReplyExpected;
    auto sent = send(std::move(call));
    if (!sent) return std::unexpected(sent.error());
    return {};
}

Result<void> Connection::emit_signal(std::string_view path, std::string_view interface, std::string_view member,
                                     std::span<const Value> args) const {
    auto sent = send(Message::signal(std::string(path), std::string(interface), std::string(member), copy_args(args)));
    if (!sent) return std::unexpected(sent.error());
    return {};
}

// The first body value must be a uint32 reply code. An empty body or any other type yields a
// protocol error.
Result<std::uint32_t> Connection::request_name(std::string_view name, std::uint32_t flags) const {
    Value args[] = {Value::str(std::string(name)), Value(flags)};
    auto reply = call(kBusName, kBusPath, kBusInterface, "RequestName", args);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->empty())
        if (auto* code = reply->front().get_if<std::uint32_t>()) return *code;
    return std::unexpected(DbusError::protocol("RequestName returned no code"));
}

// This is sent without waiting, so a refusal by the bus is never reported, only local send
// failures.
Result<void> Connection::release_name(std::string_view name) const {
    Value args[] = {Value::str(std::string(name))};
    return call_no_reply(kBusName, kBusPath, kBusInterface, "ReleaseName", args);
}

// Every failure counts as "no owner": a closed connection, a timeout, an error reply, or a reply
// that is not exactly one bool.
bool Connection::name_has_owner(std::string_view name) const {
    Value args[] = {Value::str(std::string(name))};
    auto reply = call(kBusName, kBusPath, kBusInterface, "NameHasOwner", args);
    if (!reply || reply->size() != 1) return false;
    auto* b = reply->front().get_if<bool>();
    return b && *b;
}

// AddMatch waits for the bus's reply, so the rule is in force once this returns. RemoveMatch below
// does not wait.
Result<void> Connection::add_match(std::string_view rule) const {
    Value args[] = {Value::str(std::string(rule))};
    auto reply = call(kBusName, kBusPath, kBusInterface, "AddMatch", args);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

Result<void> Connection::remove_match(std::string_view rule) const {
    Value args[] = {Value::str(std::string(rule))};
    return call_no_reply(kBusName, kBusPath, kBusInterface, "RemoveMatch", args);
}

// An invalid path or a path that is already exported is rejected. An existing handler is never
// replaced, so a path must be unexported before it can be exported again.
Result<void> Connection::export_object(std::string_view path, MethodHandler handler) const {
    if (!is_object_path(path))
        return std::unexpected(DbusError::protocol(fmt::format("invalid object path {}", quote_string(path))));
    std::lock_guard lock(record_->state_mutex);
    if (record_->state.closed) return std::unexpected(DbusError::closed());
    auto& objects = record_->state.exported_objects;
    if (objects.find(path) != objects.end())
        return std::unexpected(DbusError::protocol(fmt::format("{} is already exported", path)));
    objects.emplace(std::string(path), std::move(handler));
    return {};
}

Result<void> Connection::export_object(std::string_view path,
                                       std::function<MethodResult(const IncomingCall&)> handler) const {
    // This wraps a plain function in the shared handler form and uses the check above.
    return export_object(path, std::make_shared<const std::function<MethodResult(const IncomingCall&)>>(std::move(handler)));
}

void Connection::unexport(std::string_view path) const {
    MethodHandler released;
    std::lock_guard lock(record_->state_mutex);
    auto& objects = record_->state.exported_objects;
    if (auto it = objects.find(path); it != objects.end()) {
        released = std::move(it->second);
        objects.erase(it);
    }
    // `released` goes after the lock (declared first, destroyed last), so a handler
    // whose destruction releases a connection never runs under our lock.
}

// Ids come from a counter that only increments, so an id is never handed out twice. Subscribing
// does not check whether the connection is closed.
std::uint64_t Connection::subscribe(MatchRule rule, SignalHandler handler) const {
    std::lock_guard lock(record_->state_mutex);
    std::uint64_t id = record_->state.next_subscription_id++;
    record_->state.subscriptions.push_back(detail::Subscription{std::move(rule), id, std::move(handler)});
    return id;
}

std::uint64_t Connection::subscribe(MatchRule rule,
                                    std::function<void(const Connection&, const Message&)> handler) const {
    return subscribe(std::move(rule),
                     std::make_shared<const std::function<void(const Connection&, const Message&)>>(std::move(handler)));
}

// `removed` is declared before the lock, so the removed handlers are destroyed after the lock is
// released, as in unexport. stable_partition keeps the remaining subscriptions in their order. An
// unknown id removes nothing.
void Connection::unsubscribe(std::uint64_t id) const {
    std::vector<detail::Subscription> removed;
    std::lock_guard lock(record_->state_mutex);
    auto& subs = record_->state.subscriptions;
    auto keep = std::stable_partition(subs.begin(), subs.end(), [&](const auto& s) { return s.id != id; });
    std::move(keep, subs.end(), std::back_inserter(removed));
    subs.erase(keep, subs.end());
}

bool Connection::is_closed() const {
    std::lock_guard lock(record_->state_mutex);
    return record_->state.closed;
}

std::string Connection::unique_name() const { return record_->unique_name; }

// Lists the direct child names under `path` for introspection. For example, with "/a/b/c" and
// "/a/d" exported, path "/a" gives the prefix "/a/" and the names "b" and "d". The root "/" is
// already its own prefix. The std::set drops duplicates and sorts the names, and the path itself
// gives an empty rest, which is skipped.
std::vector<std::string> Connection::child_nodes(std::string_view path) const {
    std::string prefix(path);
    if (prefix != "/") prefix += '/';
    std::set<std::string> names;
    {
        std::lock_guard lock(record_->state_mutex);
        for (const auto& [p, handler] : record_->state.exported_objects) {
            if (!p.starts_with(prefix)) continue;
            std::string_view rest = std::string_view(p).substr(prefix.size());
            rest = rest.substr(0, rest.find('/'));
            if (!rest.empty()) names.emplace(rest);
        }
    }
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace kiv::platform::dbus
