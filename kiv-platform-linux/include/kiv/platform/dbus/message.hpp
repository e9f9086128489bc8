#pragma once
// D-Bus messages: the record, its wire form in both byte orders, cutting one message
// out of a socket stream, and the name checks that guard what goes out.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/platform/dbus/error.hpp"
#include "kiv/platform/dbus/value.hpp"

namespace kiv::platform::dbus {

inline constexpr std::size_t kMaxMessageBytes = 134'217'728;
inline constexpr std::uint8_t kNoReplyExpected = 0x01;

enum class MessageType : std::uint8_t {
    MethodCall = 1,
    MethodReturn = 2,
    Error = 3,
    Signal = 4,
};

// "MethodCall", "MethodReturn", "Error", "Signal".
std::string_view to_string(MessageType type) noexcept;

enum class ByteOrder : std::uint8_t { Little, Big };

struct Message {
    MessageType message_type = MessageType::MethodCall;
    std::uint8_t flags = 0;
    std::uint32_t serial = 0;
    std::optional<std::string> path;
    std::optional<std::string> interface;
    std::optional<std::string> member;
    std::optional<std::string> error_name;
    std::optional<std::uint32_t> reply_serial;
    std::optional<std::string> destination;
    std::optional<std::string> sender;
    std::vector<Value> body;

    static Message method_call(std::string destination, std::string path, std::string interface,
                               std::string member, std::vector<Value> body);
    static Message signal(std::string path, std::string interface, std::string member, std::vector<Value> body);
    static Message error_reply(const Message& call, std::string error_name, std::string message_text);
    static Message method_return(const Message& call, std::vector<Value> body);

    // The body signature: the concatenated signatures of the body values.
    std::string body_signature() const;

    // Always little-endian on the bus; big-endian exists for peers and tests that
    // need the other order.
    Result<std::vector<std::uint8_t>> encode(ByteOrder order = ByteOrder::Little) const;
    static Result<Message> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const Message&, const Message&) = default;
};

// Reads exactly one message's bytes from a stream socket or pipe.
std::expected<std::vector<std::uint8_t>, IoError> read_frame(int fd);

bool is_object_path(std::string_view text) noexcept;
bool is_interface_name(std::string_view text) noexcept;
bool is_member_name(std::string_view text) noexcept;
bool is_bus_name(std::string_view text) noexcept;

}  // namespace kiv::platform::dbus
