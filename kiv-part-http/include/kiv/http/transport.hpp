#pragma once
// The transport interface: a transport carries one attempt of an exchange, reports
// what happens as events to a sink and hands back a handle through which the client
// grants body credit, answers challenges and cancels.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/http/types.hpp"

namespace kiv::http {

struct TransportCapabilities {
    enum Index : std::size_t {
        flag0 = 0,
        flag1 = 1,
        reports_upload_progress = 2,
        client_redirects = 3,
        handles_http_auth = 4,
        flag5 = 5,
        server_trust = 6,
        client_identity = 7,
        keeps_cookies = 8,
        flag9 = 9,
        flag10 = 10,
        websockets = 11,
        flag12 = 12,
        flag13 = 13,
        flag14 = 14,
    };
    std::array<bool, 15> flags{};

    bool has(Index i) const noexcept { return flags[i]; }
    bool operator==(const TransportCapabilities&) const = default;
};

struct FileTransportBody {
    std::filesystem::path path;
    std::uint64_t length = 0;
};
using TransportBody = std::variant<EmptyBody, SharedBody, FileTransportBody, StreamBody>;

// The request as a transport receives it: URL validated and normalised, headers final.
struct TransportRequest {
    std::string method;
    std::string url;
    Headers headers;
    std::vector<std::string> subprotocols;
    TransportBody body;
    std::optional<std::uint32_t> hint_number;
    Duration connect_timeout;
    bool hint_a = false;
    bool hint_b = false;
    bool hint_c = false;
};

struct ResponseHead {
    std::uint16_t status = 0;
    Headers headers;
    std::string final_url;
    std::optional<std::uint64_t> content_length;
};

struct BodyChunk {
    Bytes bytes;
};
struct UploadProgress {
    std::optional<std::uint64_t> total;
    std::uint64_t sent = 0;
};
// A credential challenge raised by a transport (kinds 0 to 2 may go to an auth delegate).
struct CredentialChallenge {
    std::uint8_t kind = 0;
    std::string host;
    std::string realm;
    std::uint64_t challenge_id = 0;
};
// A server's certificate chain presented for a decision.
struct CertificateChain {
    std::string host;
    std::vector<Bytes> certificates;  // DER, in the transport's order
    bool chain_verified = false;
    std::uint64_t challenge_id = 0;
};
struct ChallengeEvent {
    std::variant<CredentialChallenge, CertificateChain> challenge;
};
struct EndEvent {};
struct FailedEvent {
    HttpError error;
};
using TransportEvent =
    std::variant<ResponseHead, BodyChunk, UploadProgress, ChallengeEvent, TransferFacts, EndEvent, FailedEvent>;

// May be called from any thread, several times, until the attempt ends.
using TransportEventSink = std::shared_ptr<const std::function<void(TransportEvent)>>;

struct ChallengeAnswer {
    enum class Kind : std::uint8_t { DefaultHandling, Cancel, Accept, Reject, UseCredential };
    Kind kind = Kind::DefaultHandling;
    std::string user;
    std::string password;
};

class ExchangeHandle {
public:
    virtual ~ExchangeHandle() = default;
    virtual void grant_credit(std::uint32_t chunks) = 0;
    virtual void answer_challenge(std::uint64_t challenge_id, ChallengeAnswer answer) = 0;
    virtual void cancel() = 0;
};

// WebSocket values shared by the transports and the client.
struct WsClose {
    std::uint16_t code = 1000;
    std::string reason;
};
struct WsMessage {
    std::variant<std::string, Bytes, WsClose> value;  // Text, Binary or Close
};
struct WsOpen {
    std::optional<std::string> subprotocol;
};
struct WsEvent {
    std::variant<WsOpen, WsMessage, WsClose, HttpError> value;  // Open, Message, Closed, Error
};
using WsHandler = std::shared_ptr<const std::function<void(WsEvent)>>;
using WsCompletion = std::move_only_function<void(std::expected<void, HttpError>)>;

class WebSocketHandle {
public:
    virtual ~WebSocketHandle() = default;
    virtual void send(WsMessage message, WsCompletion completion) = 0;
    virtual void probe(WsCompletion completion) = 0;
    virtual void close(std::uint16_t code, std::string reason) = 0;
    virtual void grant_credit(std::uint32_t messages) = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual TransportCapabilities capabilities() = 0;
    virtual std::shared_ptr<ExchangeHandle> start(TransportRequest request, TransportEventSink sink) = 0;
    virtual std::shared_ptr<WebSocketHandle> open_websocket(TransportRequest request, WsHandler handler) = 0;
    virtual std::vector<std::string> list_entries() { return {}; }
    virtual void notify_a() {}
    virtual void notify_b() {}
};

struct ClientIdentity {
    std::string password;
    SharedBytes pkcs12;
};

struct RedirectPolicy {
    enum class Kind : std::uint8_t { Follow, Never };
    Kind kind = Kind::Follow;
    std::uint32_t limit = 10;

    static RedirectPolicy follow(std::uint32_t limit) { return {Kind::Follow, limit}; }
    static RedirectPolicy never() { return {Kind::Never, 0}; }
};

// What a transport made from a client's configuration receives.
struct TransportConfig {
    bool transport_flag = true;  // the client's flag, inverted
    std::uint64_t size_limit_small = 8388608;
    std::uint64_t size_limit_large = 67108864;
    std::optional<ClientIdentity> identity;
    RedirectPolicy redirects;
    std::uint64_t extra_number = 0;
    Duration connect_timeout = Duration::from_secs(30);
    std::optional<Duration> total_timeout;
    bool cookies_in_transport = false;
    bool has_auth_delegate = false;
    bool has_trust_policy = false;
    bool flag_z = false;
};

}  // namespace kiv::http
