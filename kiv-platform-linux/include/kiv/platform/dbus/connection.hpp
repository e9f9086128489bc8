#pragma once
// A connection to a message bus: set-up (address, socket, authentication, Hello), the
// runtime (serials, sending, blocking calls, bus calls, exported objects, signal
// subscriptions) and the reader thread that dispatches what arrives.
//
// A Connection is a shared handle; the connection lives as long as its last handle.
// Releasing it shuts the socket down, which ends the reader thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/dbus/error.hpp"
#include "kiv/platform/dbus/message.hpp"
#include "kiv/platform/dbus/value.hpp"

namespace kiv::platform::dbus {

class Connection;

namespace detail {
struct ConnectionRecord;
}

struct MatchRule {
    std::optional<std::string> sender_name;
    std::optional<std::string> path;
    std::optional<std::string> interface_name;
    std::optional<std::string> member_name;

    MatchRule sender(std::string s) const {
        MatchRule r = *this;
        r.sender_name = std::move(s);
        return r;
    }
    MatchRule interface(std::string s) const {
        MatchRule r = *this;
        r.interface_name = std::move(s);
        return r;
    }
    MatchRule member(std::string s) const {
        MatchRule r = *this;
        r.member_name = std::move(s);
        return r;
    }
    // True when every field present here is present in the signal with the same text.
    bool matches(const Message& signal) const;
};

struct MethodError {
    std::string name;
    std::string message;
};

struct IncomingCall;

using SignalHandler = std::shared_ptr<const std::function<void(const Connection&, const Message&)>>;
using MethodResult = std::expected<std::vector<Value>, MethodError>;
using MethodHandler = std::shared_ptr<const std::function<MethodResult(const IncomingCall&)>>;

MethodError unknown_method_reply(const IncomingCall& call);
MethodError unknown_property_reply(std::string_view property);

// The introspection document of an object: the Peer and Introspectable interfaces,
// then `extra_interfaces` as given, then one node element per child.
std::string introspection_xml(std::string_view extra_interfaces, const std::vector<std::string>& children);

// Bus addresses.
std::optional<std::string> address_value(std::string_view pairs, std::string_view key);
std::string escape_address_value(std::string_view bytes);
// Connects a socket to the first usable unix entry of the address; the descriptor is
// close-on-exec and owned by the caller.
Result<int> connect_address(std::string_view address);
// One line of the authentication exchange, without its CR LF.
Result<std::string> read_auth_line(int fd);

// Where the machine id is read from, in order; the first file that can be read is
// used. Process-wide; meant for tests.
void set_machine_id_paths(std::vector<std::string> paths);
std::vector<std::string> machine_id_paths();

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{2000};

class Connection {
public:
    static Result<Connection> session();
    static Result<Connection> connect(std::string_view address);
    // Says Hello through `writer_fd` and reads the answer through `reader_fd`; returns
    // the unique name.
    static Result<std::string> hello(int writer_fd, int reader_fd);

    Result<std::uint32_t> send(Message message) const;
    Result<std::vector<Value>> call_with_timeout(std::string_view destination, std::string_view path,
                                                 std::string_view interface, std::string_view member,
                                                 std::span<const Value> args,
                                                 std::chrono::milliseconds timeout) const;
    Result<std::vector<Value>> call(std::string_view destination, std::string_view path, std::string_view interface,
                                    std::string_view member, std::span<const Value> args) const;
    Result<void> call_no_reply(std::string_view destination, std::string_view path, std::string_view interface,
                               std::string_view member, std::span<const Value> args) const;
    Result<void> emit_signal(std::string_view path, std::string_view interface, std::string_view member,
                             std::span<const Value> args) const;

    Result<std::uint32_t> request_name(std::string_view name, std::uint32_t flags) const;
    Result<void> release_name(std::string_view name) const;
    bool name_has_owner(std::string_view name) const;
    Result<void> add_match(std::string_view rule) const;
    Result<void> remove_match(std::string_view rule) const;

    // `export` is a keyword, hence the longer names.
    Result<void> export_object(std::string_view path, MethodHandler handler) const;
    Result<void> export_object(std::string_view path, std::function<MethodResult(const IncomingCall&)> handler) const;
    void unexport(std::string_view path) const;

    std::uint64_t subscribe(MatchRule rule, SignalHandler handler) const;
    std::uint64_t subscribe(MatchRule rule, std::function<void(const Connection&, const Message&)> handler) const;
    void unsubscribe(std::uint64_t id) const;

    bool is_closed() const;
    std::string unique_name() const;
    std::vector<std::string> child_nodes(std::string_view path) const;

    bool same_connection(const Connection& other) const noexcept { return record_ == other.record_; }

    explicit Connection(std::shared_ptr<detail::ConnectionRecord> record) : record_(std::move(record)) {}

    // The body of the reader thread: runs until the socket fails or the connection is
    // released; holds only a weak reference so it never keeps the connection alive.
    static void reader_loop(int reader_fd, std::weak_ptr<detail::ConnectionRecord> weak);

private:
    static void dispatch(const Connection& conn, Message message);
    static void dispatch_call(const Connection& conn, const Message& call);

    std::shared_ptr<detail::ConnectionRecord> record_;
};

struct IncomingCall {
    std::string path;
    std::string member;
    std::vector<Value> args;
    std::optional<std::string> interface;
    std::optional<std::string> sender;
    Connection connection;
};

}  // namespace kiv::platform::dbus
