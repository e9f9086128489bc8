#pragma once
// Value types that cross the whole HTTP client: requests, responses, errors, methods.
// All are plain values; copying a request shares its shared parts (buffers, the stream
// reader, the progress callback) and copies everything else.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::http {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// A span of time as seconds and nanoseconds; an absent duration stays distinct from zero.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
    }
    static constexpr Duration from_micros(std::uint64_t us) {
        return {us / 1'000'000, static_cast<std::uint32_t>((us % 1'000'000) * 1000)};
    }
    // secs * 1000 + nanos / 1'000'000, saturating at 2^63 - 1.
    std::int64_t millis_saturating() const noexcept;
    bool operator==(const Duration&) const = default;
};

enum class Method : std::uint8_t {
    Get, Post, Put, Delete, Patch, Head, Options, Propfind, Proppatch, Mkcol, Copy, Move, Lock, Unlock, Report,
};
// The name sent on the wire ("GET", "POST", ...).
std::string_view method_name(Method method) noexcept;

// A body source read by the transport; read errors carry the system's text.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads at most buffer.size() bytes; 0 means the end.
    virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) = 0;
};

// A reader that can be taken once, shared by every copy of a request.
class StreamSource {
public:
    explicit StreamSource(std::unique_ptr<BodyReader> reader) : reader_(std::move(reader)) {}
    // The reader, or null once it was taken.
    std::unique_ptr<BodyReader> take() {
        std::lock_guard lock(mutex_);
        return std::move(reader_);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<BodyReader> reader_;
};

struct EmptyBody {};
struct SharedBody {
    SharedBytes bytes;
};
struct FileBody {
    std::filesystem::path path;
};
struct StreamBody {
    bool length_known = false;
    std::uint64_t length = 0;
    std::shared_ptr<StreamSource> reader;
};
struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::variant<Bytes, std::filesystem::path> content;
};
struct MultipartBody {
    std::string boundary;
    std::vector<MultipartPart> parts;
};
using RequestBody = std::variant<EmptyBody, SharedBody, FileBody, StreamBody, MultipartBody>;

// Upload progress: bytes sent so far and the total when known.
using ProgressCallback =
    std::shared_ptr<const std::function<void(std::uint64_t sent, std::optional<std::uint64_t> total)>>;

struct HttpRequest {
    Method method = Method::Get;
    std::string url;
    Headers headers;
    std::vector<std::string> subprotocols;
    RequestBody body;
    std::optional<Duration> connect_timeout;  // absent: the client's default
    std::optional<Duration> total_timeout;    // absent: the client's default (none unless configured)
    std::optional<std::uint32_t> hint_number;
    bool hint_a = false;
    bool hint_b = false;
    bool hint_c = false;
    ProgressCallback progress;
};

struct TransferFacts {
    std::optional<std::uint64_t> bytes_sent;
    std::optional<std::uint64_t> bytes_received;
    std::optional<std::string> http_version;  // "http/1.0", "http/1.1", "h2", "h3"
    std::optional<std::string> remote_ip;
    std::optional<std::string> extra_text;
    std::optional<Duration> name_lookup;
    std::optional<Duration> connect;
    std::optional<Duration> tls;
    std::optional<Duration> first_byte;
    std::optional<Duration> total;
    std::uint32_t redirect_count = 0;
    std::optional<bool> reused;
    std::optional<bool> extra_flag;
};

struct HttpResponse {
    std::optional<TransferFacts> transfer_facts;
    Headers headers;
    Bytes body;
    std::string final_url;
    std::uint16_t status = 0;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind : std::uint8_t {
        BadUrl, Timeout, Resolve, Connect, Tls, Other, Cancelled, Unsupported, TooManyRedirects, Status, TooLarge,
    };
    Kind kind = Kind::Other;
    std::string text;          // BadUrl, Tls, Other
    std::uint64_t number = 0;  // Status (the code), TooLarge (the byte count)

    static HttpError bad_url(std::string t) { return {Kind::BadUrl, std::move(t), 0}; }
    static HttpError timeout() { return {Kind::Timeout, {}, 0}; }
    static HttpError resolve() { return {Kind::Resolve, {}, 0}; }
    static HttpError connect() { return {Kind::Connect, {}, 0}; }
    static HttpError tls(std::string t) { return {Kind::Tls, std::move(t), 0}; }
    static HttpError other(std::string t) { return {Kind::Other, std::move(t), 0}; }
    static HttpError cancelled() { return {Kind::Cancelled, {}, 0}; }
    static HttpError unsupported() { return {Kind::Unsupported, {}, 0}; }
    static HttpError too_many_redirects() { return {Kind::TooManyRedirects, {}, 0}; }
    static HttpError status(std::uint16_t code) { return {Kind::Status, {}, code}; }
    static HttpError too_large(std::uint64_t bytes) { return {Kind::TooLarge, {}, bytes}; }

    bool operator==(const HttpError&) const = default;
};

// The display text ("request timed out", "unexpected status 404", ...).
std::string to_string(const HttpError& error);
std::string_view to_string(HttpError::Kind kind) noexcept;

using Outcome = std::expected<HttpResponse, HttpError>;

// ASCII case-insensitive comparison, as the client compares header names.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace kiv::http
