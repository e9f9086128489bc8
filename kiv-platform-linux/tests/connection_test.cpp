/*
 * Runs Connection against a private bus daemon, a scripted listener that plays the bus by hand,
 * and the outside tools gdbus, dbus-send and busctl, checking bus names, match rules, signal
 * subscriptions, method calls, the export table, the built-in Peer and Introspectable answers, the
 * machine id lookup and behaviour on close. Handlers run on the connection's reader thread, so
 * whatever they record goes through a mutex, an atomic or a promise, and results that arrive
 * asynchronously are polled with wait_until. Tests that change the machine id paths set them back
 * to the system paths at the end. reader_thread_count lets the last test see when a connection's
 * reader thread has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <glib.h>

#include "kiv/platform/dbus/connection.hpp"
#include "support.hpp"

using namespace kiv::platform::dbus;
using namespace std::chrono_literals;
using kiv_test::PrivateBus;

namespace {

// Polls every 5 ms until pred holds or the limit passes, then tries pred once more, so a change
// during the last sleep still counts.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Throws instead of asserting so it can return a Connection by value; gtest reports the exception
// as a test failure.
Connection open(const PrivateBus& bus) {
    auto c = Connection::connect(bus.address());
    if (!c) throw std::runtime_error(to_string(c.error()));
    return *c;
}

std::string error_text(const DbusError& e) { return to_string(e); }

// Runs each TEST_P once over a filesystem socket path and once over an abstract socket, with the
// name lambda giving the readable suffixes Path and Abstract.
class DbusBusKinds : public ::testing::TestWithParam<PrivateBus::Listen> {};

INSTANTIATE_TEST_SUITE_P(SocketKinds, DbusBusKinds,
                         ::testing::Values(PrivateBus::Listen::Path, PrivateBus::Listen::Abstract),
                         [](const auto& info) { return info.param == PrivateBus::Listen::Path ? "Path" : "Abstract"; });

// Collects texts from handler threads.
struct Events {
    // Guards items, which handler threads append to while the test thread reads; get returns a
    // copy, so callers never hold the lock.
    std::mutex mutex;
    std::vector<std::string> items;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return items;
    }
    std::size_t size() { return get().size(); }
};

}  // namespace

TEST_P(DbusBusKinds, NamesAndMatchRules) {
    PrivateBus bus(GetParam());
    Connection a = open(bus);
    Connection b = open(bus);
    const std::string name = "org.kiv.Test.Names";

    auto first = a.request_name(name, 0);
    ASSERT_TRUE(first) << error_text(first.error());
    // Reply codes follow the D-Bus RequestName rules: 1 for primary owner, 4 for already the owner
    // on the repeat, and 3 for exists when b passes the do-not-queue flag while a holds the name.
    EXPECT_EQ(*first, 1u);
    EXPECT_EQ(a.request_name(name, 0).value_or(0), 4u);
    EXPECT_EQ(b.request_name(name, 4 /* do not queue */).value_or(0), 3u);
    EXPECT_TRUE(b.name_has_owner(name));
    EXPECT_FALSE(b.name_has_owner("org.kiv.Test.Nobody"));
    // The bus refuses the malformed name with an error: that reads as false.
    EXPECT_FALSE(b.name_has_owner("not a bus name"));

    ASSERT_TRUE(a.release_name(name));
    EXPECT_TRUE(wait_until([&] { return !b.name_has_owner(name); }));

    EXPECT_TRUE(a.add_match("type='signal',interface='org.kiv.Test'"));
    // The bus itself rejects the rule, so the error is Remote and carries the bus's error name
    // rather than a local protocol error.
    auto bad = a.add_match("type='nonsense'");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), DbusError::Kind::Remote);
    EXPECT_EQ(bad.error().name(), "org.freedesktop.DBus.Error.MatchRuleInvalid");
    EXPECT_TRUE(a.remove_match("type='signal',interface='org.kiv.Test'"));
    // The connection is still in order after the refused rule.
    EXPECT_TRUE(a.name_has_owner("org.freedesktop.DBus"));
}

// Subscriptions only filter what reaches a; the add_match below is what asks the bus to route the
// interface's signals to a at all.
TEST_P(DbusBusKinds, SignalsReachMatchingSubscriptionsInOrder) {
    PrivateBus bus(GetParam());
    Connection a = open(bus);
    Connection b = open(bus);
    Events events;
    // Takes the first body item as text, or "-" for an empty body.
    auto arg = [](const Message& m) { return m.body.empty() ? std::string("-") : std::string(*m.body[0].as_str()); };

    auto id1 = a.subscribe(MatchRule{}.interface("org.kiv.Sig").member("Tick"),
                           [&](const Connection& c, const Message& m) {
                               EXPECT_TRUE(c.same_connection(a));
                               events.add("first " + arg(m));
                           });
    auto id2 = a.subscribe(MatchRule{}.sender(b.unique_name()), [&](const Connection&, const Message& m) {
        events.add("second " + arg(m));
    });
    auto id3 = a.subscribe(MatchRule{}.member("Other"), [&](const Connection&, const Message&) { events.add("other"); });
    // Ids count up from 1 in subscription order.
    EXPECT_EQ(id1, 1u);
    EXPECT_EQ(id2, 2u);
    EXPECT_EQ(id3, 3u);
    ASSERT_TRUE(a.add_match("type='signal',interface='org.kiv.Sig'"));

    Value one[] = {Value::str("1")};
    // One Tick from b matches the first subscription by interface and member and the second by
    // sender, so two events arrive; the Other subscription never fires.
    ASSERT_TRUE(b.emit_signal("/org/kiv/S", "org.kiv.Sig", "Tick", one));
    ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }));

    a.unsubscribe(id2);
    a.unsubscribe(42);  // unknown ids are no error
    // The next id is 4 although 2 was freed, so ids are not reused.
    EXPECT_EQ(a.subscribe(MatchRule{}, [](const Connection&, const Message&) {}), 4u);
    Value two[] = {Value::str("2")};
    ASSERT_TRUE(b.emit_signal("/org/kiv/S", "org.kiv.Sig", "Tick", two));
    ASSERT_TRUE(wait_until([&] { return events.size() >= 3; }));
    // Waits a little longer so that a stray delivery to the removed subscription would show in the
    // exact list below; the list also shows handlers run in subscription order.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.get(), (std::vector<std::string>{"first 1", "second 1", "first 2"}));
}

// b's handler records each call it sees and picks its behaviour by member name; a calls it through
// a helper with a 2 s default timeout.
TEST(DbusConnection, CallsBetweenConnections) {
    PrivateBus bus(PrivateBus::Listen::Path);
    Connection a = open(bus);
    Connection b = open(bus);
    std::optional<IncomingCall> seen;
    std::mutex seen_mutex;
    ASSERT_TRUE(b.export_object("/org/kiv/Obj", [&](const IncomingCall& call) -> MethodResult {
        {
            std::lock_guard lock(seen_mutex);
            // Copied under the mutex because the handler runs on b's reader thread while the test
            // reads seen.
            seen = call;
        }
        if (call.member == "Echo") return call.args;
        if (call.member == "Fail") return std::unexpected(MethodError{"org.kiv.Error.Nope", "nope"});
        if (call.member == "Nested") {
            // A blocking call made inside a handler is refused with an error, and its text is sent
            // back as the reply so the test can read it at the Nested check.
            auto r = call.connection.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetId", {});
            return std::vector<Value>{Value::str(r ? "sent" : to_string(r.error()))};
        }
        if (call.member == "Slow") {
            std::this_thread::sleep_for(400ms);
            return std::vector<Value>{Value::str("late")};
        }
        // An array declared as strings but holding an int32 makes the reply fail to encode; the
        // caller gets Failed with the encoder's text.
        if (call.member == "Bad") return std::vector<Value>{Value::array("s", {Value(std::int32_t{1})})};
        // An exception from a handler becomes a Failed error reply carrying the exception text,
        // and later calls are still answered.
        if (call.member == "Throw") throw std::runtime_error("boom");
        return std::unexpected(unknown_method_reply(call));
    }));
    const std::string dest = b.unique_name();
    auto call = [&](std::string_view member, std::vector<Value> args = {}, std::chrono::milliseconds t = 2000ms) {
        return a.call_with_timeout(dest, "/org/kiv/Obj", "org.kiv.Obj", member, args, t);
    };

    std::vector<Value> args = {Value::str("x"), Value(std::int32_t{3}), Value::string_dict({{"k", Value(1.5)}})};
    auto echo = call("Echo", args);
    ASSERT_TRUE(echo) << error_text(echo.error());
    EXPECT_EQ(*echo, args);
    {
        std::lock_guard lock(seen_mutex);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->path, "/org/kiv/Obj");
        EXPECT_EQ(seen->interface, "org.kiv.Obj");
        // The sender is a's unique name as the bus filled it in, and the call carries the handle
        // of the connection it arrived on.
        EXPECT_EQ(seen->sender, a.unique_name());
        EXPECT_TRUE(seen->connection.same_connection(b));
    }

    // Each error reaches the caller as a Remote error whose text is the error name, a colon and
    // the message.
    struct Case {
        std::string member;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"Fail", "org.kiv.Error.Nope: nope"},
        {"Bad",
         "org.freedesktop.DBus.Error.Failed: reply could not be sent: D-Bus protocol error: array item i does not "
         "match element signature s"},
        {"Throw", "org.freedesktop.DBus.Error.Failed: method handler failed: boom"},
        {"Missing", "org.freedesktop.DBus.Error.UnknownMethod: no method org.kiv.Obj.Missing on /org/kiv/Obj"},
    };
    for (const auto& c : cases) {
        auto r = call(c.member);
        ASSERT_FALSE(r) << c.member;
        EXPECT_EQ(r.error().kind(), DbusError::Kind::Remote);
        EXPECT_EQ(error_text(r.error()), c.expect);
    }

    // A call that fails its own checks is refused before anything is sent.
    auto malformed = call("9bad");
    // D-Bus member names may not start with a digit, so the call fails locally with a protocol
    // error.
    ASSERT_FALSE(malformed);
    EXPECT_EQ(error_text(malformed.error()), "D-Bus protocol error: invalid member name \"9bad\"");
    // send returns the serial it used; serials grow with each message sent.
    auto s1 = a.send(Message::signal("/a", "org.kiv.A", "S", {}));
    auto s2 = a.send(Message::signal("/a", "org.kiv.A", "S", {}));
    ASSERT_TRUE(s1 && s2);
    EXPECT_GT(*s2, *s1);

    auto nested = call("Nested");
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, std::vector<Value>{Value::str("blocking D-Bus call made from the connection's reader thread")});

    // A reply that comes after the time-out is dropped; the next call gets its own.
    auto slow = call("Slow", {}, 100ms);
    ASSERT_FALSE(slow);
    // The timeout is a local error kind, distinct from Remote.
    EXPECT_EQ(slow.error().kind(), DbusError::Kind::Timeout);
    EXPECT_EQ(error_text(slow.error()), "D-Bus call timed out");
    std::vector<Value> after = {Value::str("after")};
    // Because the handler runs on b's reader thread, this Echo is answered only after Slow's late
    // reply, so a receives the stale reply first and must match replies by serial.
    auto next = call("Echo", after);
    ASSERT_TRUE(next) << error_text(next.error());
    EXPECT_EQ(*next, after);

    // Calls from several threads wait at the same time.
    std::vector<std::future<bool>> calls;
    // Four threads call at once, each with its own number, and each checks it got its own args
    // back, so a reply handed to the wrong waiter would show.
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&, i] {
            std::vector<Value> mine = {Value(std::int32_t{i})};
            auto r = call("Echo", mine);
            return r && *r == mine;
        }));
    for (auto& f : calls) EXPECT_TRUE(f.get());
    // Drops the recorded call, which holds a handle to b's connection.
    std::lock_guard lock(seen_mutex);
    seen.reset();
}

TEST(DbusConnection, ExportTable) {
    PrivateBus bus(PrivateBus::Listen::Path);
    Connection a = open(bus);
    auto handler = [](const IncomingCall&) -> MethodResult { return std::vector<Value>{}; };
    // A trailing slash is invalid in a D-Bus object path except for the root.
    auto bad = a.export_object("/a/", handler);
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_text(bad.error()), "D-Bus protocol error: invalid object path \"/a/\"");
    ASSERT_TRUE(a.export_object("/a", handler));
    auto twice = a.export_object("/a", handler);
    ASSERT_FALSE(twice);
    EXPECT_EQ(error_text(twice.error()), "D-Bus protocol error: /a is already exported");
    // Unexporting a path that was never exported is no error, and a freed path can be exported
    // again.
    a.unexport("/a");
    a.unexport("/never");
    EXPECT_TRUE(a.export_object("/a", handler));

    ASSERT_TRUE(a.export_object("/a/b/c", handler));
    ASSERT_TRUE(a.export_object("/a/b/d", handler));
    ASSERT_TRUE(a.export_object("/ab", handler));
    ASSERT_TRUE(a.export_object("/a/Z", handler));
    // child_nodes lists the next path segment below a node, sorted bytewise so Z comes before b;
    // /ab is not under /a, and /a/b is listed even though only its children are exported.
    EXPECT_EQ(a.child_nodes("/"), (std::vector<std::string>{"a", "ab"}));
    EXPECT_EQ(a.child_nodes("/a"), (std::vector<std::string>{"Z", "b"}));
    EXPECT_EQ(a.child_nodes("/a/b"), (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(a.child_nodes("/a/b/c").empty());
}

// Points the machine id lookup at a temporary file, so the id the tools print is known.
TEST(DbusConnection, OutsideClientsSeePeerAndIntrospection) {
    PrivateBus bus(PrivateBus::Listen::Path);
    kiv_test::TempDir dir;
    std::ofstream(dir.path() + "/machine-id") << "0123456789abcdef0123456789abcdef\n";
    set_machine_id_paths({dir.path() + "/machine-id"});
    Connection a = open(bus);
    auto unknown = [](const IncomingCall& call) -> MethodResult { return std::unexpected(unknown_method_reply(call)); };
    // Both objects answer every method with unknown_method_reply, so every successful reply below
    // comes from the connection's built-in Peer and Introspectable handling.
    ASSERT_TRUE(a.export_object("/StatusNotifierItem", unknown));
    ASSERT_TRUE(a.export_object("/MenuBar", unknown));
    const std::string dest = a.unique_name();

    auto gdbus = kiv_test::run_program({"gdbus", "call", "--address", bus.address(), "--dest", dest, "--object-path",
                                        "/StatusNotifierItem", "--method", "org.freedesktop.DBus.Peer.Ping"});
    EXPECT_EQ(gdbus.exit_status, 0) << gdbus.err;
    EXPECT_EQ(gdbus.out, "()\n");

    // GetMachineId is answered even at a path with no exported object.
    gdbus = kiv_test::run_program({"gdbus", "call", "--address", bus.address(), "--dest", dest, "--object-path",
                                   "/nowhere", "--method", "org.freedesktop.DBus.Peer.GetMachineId"});
    EXPECT_EQ(gdbus.exit_status, 0) << gdbus.err;
    EXPECT_EQ(gdbus.out, "('0123456789abcdef0123456789abcdef',)\n");

    auto introspect = kiv_test::run_program(
        {"gdbus", "introspect", "--address", bus.address(), "--dest", dest, "--object-path", "/", "--xml"});
    ASSERT_EQ(introspect.exit_status, 0) << introspect.err;
    // Parse what the outside tool received.
    struct Seen {
        std::vector<std::string> interfaces, methods, nodes;
        // depth lets the parser skip the outermost node, which is the introspected path itself,
        // and collect only its child nodes.
        int depth = 0;
    } seen;
    // Value-initialized, so the callbacks not set here stay null.
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext*, const gchar* element, const gchar** names, const gchar** values,
                              gpointer data, GError**) {
        auto* s = static_cast<Seen*>(data);
        std::string name;
        for (int i = 0; names[i]; ++i)
            if (std::string_view(names[i]) == "name") name = values[i];
        std::string_view el = element;
        if (el == "interface") s->interfaces.push_back(name);
        if (el == "method") s->methods.push_back(name);
        if (el == "node" && s->depth > 0) s->nodes.push_back(name);
        ++s->depth;
    };
    parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer data, GError**) {
        --static_cast<Seen*>(data)->depth;
    };
    GMarkupParseContext* ctx = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &seen, nullptr);
    GError* error = nullptr;
    bool parsed = g_markup_parse_context_parse(ctx, introspect.out.c_str(), -1, &error) &&
                  g_markup_parse_context_end_parse(ctx, &error);
    g_markup_parse_context_free(ctx);
    ASSERT_TRUE(parsed) << (error ? error->message : "") << "\n" << introspect.out;
    // The root lists the two built-in interfaces with their three methods, and the exported
    // objects as sorted child nodes.
    EXPECT_EQ(seen.interfaces,
              (std::vector<std::string>{"org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Introspectable"}));
    EXPECT_EQ(seen.methods, (std::vector<std::string>{"Ping", "GetMachineId", "Introspect"}));
    EXPECT_EQ(seen.nodes, (std::vector<std::string>{"MenuBar", "StatusNotifierItem"}));

    auto send = kiv_test::run_program({"dbus-send", "--print-reply", "--bus=" + bus.address(), "--dest=" + dest,
                                       "/MenuBar", "org.freedesktop.DBus.Peer.Ping"});
    EXPECT_EQ(send.exit_status, 0) << send.err;
    EXPECT_TRUE(send.out.starts_with("method return")) << send.out;

    auto busctl = kiv_test::run_program(
        {"busctl", "--address=" + bus.address(), "call", dest, "/", "org.freedesktop.DBus.Peer", "GetMachineId"});
    EXPECT_EQ(busctl.exit_status, 0) << busctl.err;
    // busctl prints the reply signature before the value.
    EXPECT_EQ(busctl.out, "s \"0123456789abcdef0123456789abcdef\"\n");

    // The same answers through our own client, to the byte.
    Connection b = open(bus);
    auto intro = [&](std::string_view path, std::string_view iface) {
        return b.call(dest, path, iface, "Introspect", {});
    };
    auto root = intro("/", "org.freedesktop.DBus.Introspectable");
    ASSERT_TRUE(root);
    // Our client must get exactly the string introspection_xml builds for the same children.
    EXPECT_EQ(*root, std::vector<Value>{Value::str(introspection_xml("", {"MenuBar", "StatusNotifierItem"}))});
    // A handler that knows no Introspect gets the plain document.
    auto leaf = intro("/MenuBar", "org.freedesktop.DBus.Introspectable");
    ASSERT_TRUE(leaf);
    EXPECT_EQ(*leaf, std::vector<Value>{Value::str(introspection_xml("", {}))});
    // Introspect at a path with nothing exported and no children gives UnknownObject, unlike the
    // Peer calls above.
    auto nothing = intro("/nothing", "org.freedesktop.DBus.Introspectable");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(error_text(nothing.error()), "org.freedesktop.DBus.Error.UnknownObject: no object at /nothing");
    auto other = b.call(dest, "/", "org.freedesktop.DBus.Peer", "Nope", {});
    ASSERT_FALSE(other);
    // The built-in unknown-method error has no path suffix, unlike the one from
    // unknown_method_reply.
    EXPECT_EQ(error_text(other.error()), "org.freedesktop.DBus.Error.UnknownMethod: no method org.freedesktop.DBus.Peer.Nope");
    // Restores the system paths so later tests see the usual lookup.
    set_machine_id_paths({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

// Paths are tried in order: a missing file is skipped and surrounding whitespace is trimmed, but a
// file that exists and holds only whitespace ends the search with an error even when a later path
// holds an id.
TEST(DbusConnection, MachineIdSources) {
    PrivateBus bus(PrivateBus::Listen::Path);
    Connection a = open(bus);
    Connection b = open(bus);
    kiv_test::TempDir dir;
    std::ofstream(dir.path() + "/id") << "  feedface\n";
    std::ofstream(dir.path() + "/empty") << " \n";
    const std::string missing = dir.path() + "/missing";
    struct Case {
        std::vector<std::string> paths;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {{dir.path() + "/id", missing}, "feedface"},
        {{missing, dir.path() + "/id"}, "feedface"},
        {{dir.path() + "/empty", dir.path() + "/id"}, "org.freedesktop.DBus.Error.Failed: no machine id"},
        {{missing, missing}, "org.freedesktop.DBus.Error.Failed: no machine id"},
    };
    for (const auto& c : cases) {
        set_machine_id_paths(c.paths);
        // GetMachineId goes to a, on a path a never exported.
        auto r = b.call(a.unique_name(), "/any", "org.freedesktop.DBus.Peer", "GetMachineId", {});
        std::string got = r ? std::string(*r->at(0).as_str()) : error_text(r.error());
        EXPECT_EQ(got, c.expect) << c.paths[0];
    }
    set_machine_id_paths({"/etc/machine-id", "/var/lib/dbus/machine-id"});
}

// The listener thread plays the bus: it authenticates, answers Hello with the unique name :1.7,
// sends calls only after the handler is exported, then reads back the replies.
TEST(DbusConnection, DispatchAgainstAScriptedBus) {
    std::promise<void> exported;
    std::vector<Message> replies;
    kiv_test::ScriptedListener listener([&](int fd) {
        kiv_test::serve_auth_and_hello(fd, ":1.7");
        exported.get_future().wait();
        auto send = [&](Message m, std::uint32_t serial) {
            m.serial = serial;
            m.sender = ":1.3";
            kiv_test::write_bytes(fd, *m.encode());
        };
        // Quiet asks for no reply; its handler still runs, so it counts towards handled but
        // produces no frame.
        Message quiet = Message::method_call(":1.7", "/obj", "org.kiv.Obj", "Quiet", {});
        quiet.flags = kNoReplyExpected;
        send(quiet, 10);
        // A call without an interface field to /x, where nothing is exported, gets UnknownObject.
        Message no_iface = Message::method_call(":1.7", "/x", "org.kiv.Obj", "Ping", {});
        no_iface.interface.reset();
        send(no_iface, 11);
        // Peer.Ping is answered at /x although nothing is exported there.
        send(Message::method_call(":1.7", "/x", "org.freedesktop.DBus.Peer", "Ping", {}), 12);
        // A frame that does not decode is dropped and the connection goes on.
        kiv_test::write_bytes(fd, kiv_test::hex_bytes("6c 07 00 01 00000000 0d000000 00000000"));
        // Serial 13 is skipped for the bad frame, and Loud at 14 shows dispatch went on after it.
        send(Message::method_call(":1.7", "/obj", "org.kiv.Obj", "Loud", {}), 14);
        // Stops after three replies, or earlier if reading fails; returning ends the script, which
        // the test later sees as the bus hanging up.
        for (int i = 0; i < 3; ++i) {
            auto frame = read_frame(fd);
            if (!frame) return;
            replies.push_back(*Message::decode(*frame));
        }
    });
    auto conn = Connection::connect(listener.address());
    ASSERT_TRUE(conn) << error_text(conn.error());
    std::atomic<int> handled = 0;
    ASSERT_TRUE(conn->export_object("/obj", [&](const IncomingCall&) -> MethodResult {
        ++handled;
        return std::vector<Value>{Value(true)};
    }));
    exported.set_value();
    // Joining also makes replies safe to read from the test thread.
    listener.join();
    // handled counts Quiet and Loud; the calls at /x never reach the handler.
    EXPECT_EQ(handled.load(), 2);
    ASSERT_EQ(replies.size(), 3u);
    // No reply to the call that asked for none.
    EXPECT_EQ(replies[0].reply_serial, 11u);
    EXPECT_EQ(replies[0].message_type, MessageType::Error);
    EXPECT_EQ(replies[0].error_name, "org.freedesktop.DBus.Error.UnknownObject");
    EXPECT_EQ(replies[0].body, std::vector<Value>{Value::str("no object at /x")});
    EXPECT_EQ(replies[1].reply_serial, 12u);
    EXPECT_EQ(replies[1].message_type, MessageType::MethodReturn);
    EXPECT_TRUE(replies[1].body.empty());
    EXPECT_EQ(replies[2].reply_serial, 14u);
    EXPECT_EQ(replies[2].body, std::vector<Value>{Value(true)});
    // Replies ask for no reply themselves and go back to the sender the script wrote, :1.3.
    for (const Message& r : replies) {
        EXPECT_EQ(r.flags, kNoReplyExpected);
        EXPECT_EQ(r.destination, ":1.3");
    }
    // Serials after Hello start at 2.
    EXPECT_EQ(replies[0].serial, 2u);
    // The scripted bus hung up: the connection notices and refuses further use.
    ASSERT_TRUE(wait_until([&] { return conn->is_closed(); }));
    EXPECT_EQ(conn->send(Message::signal("/a", "org.kiv.A", "S", {})).error().kind(), DbusError::Kind::Closed);
}

// The call waits with a 10 s limit, so a prompt Closed error shows that closing wakes the waiter
// rather than letting it time out.
TEST(DbusConnection, ClosingWakesWaitingCalls) {
    auto bus = std::make_unique<PrivateBus>(PrivateBus::Listen::Path);
    Connection a = open(*bus);
    Connection b = open(*bus);
    // Set once the handler is running, so the bus is torn down only while the call is in flight.
    std::promise<void> entered;
    ASSERT_TRUE(b.export_object("/slow", [&](const IncomingCall&) -> MethodResult {
        entered.set_value();
        std::this_thread::sleep_for(300ms);
        return std::vector<Value>{};
    }));
    auto waiting = std::async(std::launch::async, [&] {
        return a.call_with_timeout(b.unique_name(), "/slow", "org.kiv.Slow", "Wait", {}, 10s);
    });
    entered.get_future().wait();
    bus.reset();  // the daemon goes away while the call waits
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbusError::Kind::Closed);
    EXPECT_EQ(error_text(r.error()), "D-Bus connection closed");
    EXPECT_TRUE(a.is_closed());

    // After closing, each of these outgoing uses fails with Closed instead of being attempted.
    EXPECT_EQ(a.call("org.freedesktop.DBus", "/", "org.kiv.X", "Y", {}).error().kind(), DbusError::Kind::Closed);
    EXPECT_EQ(a.emit_signal("/a", "org.kiv.A", "S", {}).error().kind(), DbusError::Kind::Closed);
    EXPECT_EQ(a.call_no_reply("org.kiv.A", "/a", "org.kiv.A", "S", {}).error().kind(), DbusError::Kind::Closed);
    EXPECT_EQ(a.export_object("/late", [](const IncomingCall&) -> MethodResult { return {}; }).error().kind(),
              DbusError::Kind::Closed);
}

// Connection is a shared handle: copies share one reader thread, which ends once the last copy is
// gone.
TEST(DbusConnection, ReleasingTheLastHandleEndsTheReader) {
    PrivateBus bus(PrivateBus::Listen::Path);
    const int baseline = kiv_test::reader_thread_count();
    {
        Connection a = open(bus);
        // One more reader thread for a, and the copy below adds none.
        EXPECT_EQ(kiv_test::reader_thread_count(), baseline + 1);
        Connection copy = a;
    }
    EXPECT_TRUE(wait_until([&] { return kiv_test::reader_thread_count() == baseline; }));

    // The last handle goes on the reader thread itself, inside a handler.
    Connection b = open(bus);
    const int with_b = kiv_test::reader_thread_count();
    // The handler holds only a weak pointer to holder, so holder keeps ownership, and resetting
    // the optional drops the last handle of that connection from inside its own handler.
    auto holder = std::make_shared<std::optional<Connection>>(open(bus));
    std::string name = (*holder)->unique_name();
    std::atomic<bool> dropped = false;
    ASSERT_TRUE((*holder)->export_object("/drop", [holder_weak = std::weak_ptr(holder), &dropped](
                                                     const IncomingCall&) -> MethodResult {
        // lock succeeds because the test still holds holder; the reset destroys the Connection on
        // its own reader thread.
        if (auto h = holder_weak.lock()) h->reset();
        dropped = true;
        return std::vector<Value>{Value::str("bye")};
    }));
    EXPECT_EQ(kiv_test::reader_thread_count(), with_b + 1);
    auto bye = b.call(name, "/drop", "org.kiv.Drop", "Now", {});
    ASSERT_TRUE(bye) << error_text(bye.error());
    // The reply is still delivered after the handler dropped the last handle.
    EXPECT_EQ(*bye, std::vector<Value>{Value::str("bye")});
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(wait_until([&] { return kiv_test::reader_thread_count() == with_b; }));
    // Once the connection is gone, the bus drops its unique name, which b sees by polling.
    EXPECT_TRUE(wait_until([&] { return !b.name_has_owner(name); }));
}
