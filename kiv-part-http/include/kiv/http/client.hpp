#pragma once
// The process-wide HTTP client and the Exchange handle through which an asynchronous
// task fetches a URL:
//
//   auto outcome = co_await kiv::http::Exchange::start(request);
//
// The caller never sees a followed redirect; it gets the final HttpResponse or an
// HttpError. Dropping an unfinished Exchange cancels the work.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/async/future.hpp"
#include "kiv/http/auth.hpp"
#include "kiv/http/cookies.hpp"
#include "kiv/http/journal.hpp"
#include "kiv/http/transport.hpp"
#include "kiv/http/types.hpp"

namespace kiv::http {

struct CookieSetting {
    enum class Kind : std::uint8_t { Automatic, Jar, Off };
    Kind kind = Kind::Automatic;
    std::shared_ptr<CookieJar> jar;  // for Jar

    static CookieSetting automatic() { return {Kind::Automatic, nullptr}; }
    static CookieSetting use(std::shared_ptr<CookieJar> jar) { return {Kind::Jar, std::move(jar)}; }
    static CookieSetting off() { return {Kind::Off, nullptr}; }
};

struct Pin {
    std::string host_pattern;
    std::optional<std::array<std::uint8_t, 32>> key_digest;
};

// How a delegate answers a question put to it.
struct DelegateAnswer {
    enum class Kind : std::uint8_t { Default, Proceed, Decline, Credentials, Token, Cancel, Trust, Distrust };
    Kind kind = Kind::Default;
    std::string user;
    std::string password;
    std::string token;
};

struct ExchangeState;

// Through which a delegate answers later, from any thread; only the first answer counts.
class Responder {
public:
    Responder(std::weak_ptr<ExchangeState> state, std::uint64_t question_id)
        : state_(std::move(state)), question_id_(question_id) {}
    void answer(DelegateAnswer answer) const;
    std::uint64_t question_id() const { return question_id_; }

private:
    std::weak_ptr<ExchangeState> state_;
    std::uint64_t question_id_;
};

struct RedirectInfo {
    std::string from_url;
    std::string to_url;
    std::string method;  // of the next request
    std::uint32_t redirect_count = 0;
    std::uint16_t status = 0;
};
struct AuthChallengeInfo {
    std::string url;
    CredentialChallenge challenge;  // a transport's own challenge
    // A 401/407 answer: where it came from and the challenge chosen from it.
    std::string host;
    std::uint16_t port = 0;  // explicit, or the scheme's default
    std::optional<std::string> realm;
    std::optional<Challenge> http_challenge;
    bool proxy = false;
    std::uint32_t attempts = 0;
};

// Credentials that worked (or were given) for an origin and realm.
struct CredentialCacheEntry {
    std::string origin;  // "scheme://host[:port]"
    std::optional<std::string> realm;
    DelegateAnswer credential;
};
struct TrustInfo {
    std::string host;
    std::vector<Bytes> certificates;
    bool chain_verified = false;
};

class RedirectObserver {
public:
    virtual ~RedirectObserver() = default;
    // Decline: the 3xx answer is final; Cancel: the exchange fails; anything else follows.
    virtual void on_redirect(const RedirectInfo& info, Responder responder) = 0;
};
class AuthDelegate {
public:
    virtual ~AuthDelegate() = default;
    virtual void on_challenge(const AuthChallengeInfo& info, Responder responder) = 0;
};
class TrustDelegate {
public:
    virtual ~TrustDelegate() = default;
    virtual void on_server_trust(const TrustInfo& info, Responder responder) = 0;
};

struct ClientConfig {
    bool transport_flag = false;
    std::uint64_t size_limit_small = 8388608;  // the largest body collected into a response
    std::uint64_t size_limit_large = 67108864;
    CookieSetting cookies = CookieSetting::automatic();
    std::vector<Pin> pins;
    Headers default_headers;
    std::optional<ClientIdentity> identity;
    RedirectPolicy redirects;
    std::uint64_t extra_number = 0;
    Duration connect_timeout = Duration::from_secs(30);
    Duration question_timeout = Duration::from_secs(120);
    std::optional<Duration> total_timeout;
    std::shared_ptr<RedirectObserver> redirect_observer;
    std::shared_ptr<AuthDelegate> auth_delegate;
    std::shared_ptr<TrustDelegate> trust_delegate;
    std::shared_ptr<Transport> transport;  // a fixed transport: no hub is used
    std::shared_ptr<TransportHub> hub;     // absent: the process-wide hub
    bool flag_z = false;
};

// One event of a streamed body: a chunk, the end, or the error that ends it.
using BodyEvent = std::variant<BodyChunk, EndEvent, HttpError>;
// Receives the head of the final response, or the error that replaces it; called once.
using HeadCallback = std::move_only_function<void(std::expected<ResponseHead, HttpError>)>;
// Receives body events in order on the transport's thread; answers whether it wants more.
using BodyConsumer = std::move_only_function<bool(BodyEvent)>;
// Receives the whole outcome; called once (never after the work was abandoned).
using ResponseCallback = std::move_only_function<void(Outcome)>;

class Submission {
public:
    Submission() = default;
    explicit Submission(std::shared_ptr<ExchangeState> state) : state_(std::move(state)) {}
    // Cancels the work; the callbacks are dropped without being called.
    void abandon();

private:
    std::shared_ptr<ExchangeState> state_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    static std::shared_ptr<HttpClient> create(ClientConfig config);
    // The one client of the process, made on first use: cookies off.
    static std::shared_ptr<HttpClient> shared();

    // Collects the whole body; a body larger than size_limit_small fails with TooLarge.
    Submission submit(HttpRequest request, ResponseCallback callback);
    // Streams the body to `consumer`, paced by credit; memory stays bounded whatever
    // the body's size.
    Submission submit_streaming(HttpRequest request, HeadCallback on_head, BodyConsumer consumer);

    // Opens a WebSocket (a "ws" or "wss" URL) on the transport chosen for it: a
    // simulator of the hub that accepts it, else the client's transport. The request's
    // headers, sub-protocols, connect time-out and the jar's cookies go with the
    // upgrade. A request that cannot be built ends at once with Error on the handler,
    // and the handle refuses sends with the same error.
    std::shared_ptr<WebSocketHandle> open_websocket(HttpRequest request, WsHandler handler);

    // Adds credentials for the origin of `url` and `realm` (none: challenges without a
    // realm), replacing earlier ones; used at the first 401/407 of later exchanges.
    void add_credential(std::string_view url, std::optional<std::string> realm, DelegateAnswer credential);
    std::vector<CredentialCacheEntry> credentials() const;
    // Replaces the entry of the same origin and realm.
    void remember_credential(CredentialCacheEntry entry);
    std::optional<DelegateAnswer> cached_credential(std::string_view origin, const std::optional<std::string>& realm) const;

    const TransportConfig& transport_config() const { return transport_config_; }
    const std::vector<Pin>& pins() const { return pins_; }
    const TransportCapabilities& capabilities() const { return capabilities_; }
    const RedirectPolicy& redirect_policy() const { return redirects_; }
    const std::shared_ptr<RedirectObserver>& redirect_observer() const { return redirect_observer_; }
    const std::shared_ptr<AuthDelegate>& auth_delegate() const { return auth_delegate_; }
    const std::shared_ptr<TrustDelegate>& trust_delegate() const { return trust_delegate_; }

    struct Impl;

private:
    HttpClient() = default;
    friend struct Impl;
    friend struct ExchangeState;
    TransportConfig transport_config_;
    std::shared_ptr<CookieJar> fallback_jar_;
    CookieSetting cookies_;
    std::vector<Pin> pins_;
    Headers default_headers_;
    RedirectPolicy redirects_;
    Duration connect_timeout_;
    Duration question_timeout_;
    std::optional<Duration> total_timeout_;
    TransportCache cache_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<TransportHub> hub_;
    std::shared_ptr<RedirectObserver> redirect_observer_;
    std::shared_ptr<AuthDelegate> auth_delegate_;
    std::shared_ptr<TrustDelegate> trust_delegate_;
    TransportCapabilities capabilities_;
    std::uint64_t size_limit_small_ = 8388608;
    mutable std::mutex credentials_mutex_;
    std::vector<CredentialCacheEntry> credentials_;
};

struct ExchangeSlot;

// One HTTP exchange: a future of its Outcome. Not copyable; dropping it unfinished
// cancels the exchange and discards any outcome still on its way.
class Exchange final : public kiv::async::Future<Outcome> {
public:
    static Exchange start(HttpRequest request);
    static Exchange start_on(const std::shared_ptr<HttpClient>& client, HttpRequest request);

    Exchange(Exchange&& other) noexcept;
    Exchange& operator=(Exchange&& other) noexcept;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() override;

    kiv::async::Poll<Outcome> poll(kiv::async::Context& cx) override;
    void cancel();

private:
    Exchange() = default;
    std::shared_ptr<ExchangeSlot> slot_;
    std::optional<Submission> submission_;
    bool finished_ = false;
};

// The next request of a followed redirect: the method change of 301/302/303 (dropping
// the body and its Content-Length and Content-Type), and the credentials and cookies
// dropped when the origin changes.
HttpRequest redirect_request(const HttpRequest& current, std::uint16_t status, std::string_view current_url,
                             std::string_view new_url);

}  // namespace kiv::http
