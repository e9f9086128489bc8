#pragma once
// The shared record of one exchange and the operations the pipeline and the client
// perform on it. Work found under the lock is collected as deferred actions and run
// after the lock is released, so no callback, transport or timer call ever runs while
// the exchange is locked.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "kiv/async/future.hpp"
#include "kiv/async/timer.hpp"
#include "kiv/http/client.hpp"

namespace kiv::http {

struct ExchangeContext {
    std::shared_ptr<HttpClient> client;
    ChosenTransport chosen;
    TransportCapabilities capabilities;
    std::shared_ptr<CookieJar> jar;
};

// Receives the head of the final response, or the error that replaces it.
using HeadCompletion =
    std::move_only_function<void(const std::shared_ptr<ExchangeState>&, std::expected<ResponseHead, HttpError>)>;

namespace action {
struct GrantCredit {
    std::shared_ptr<ExchangeHandle> handle;
    std::uint32_t chunks;
};
struct AnswerChallenge {
    std::shared_ptr<ExchangeHandle> handle;
    std::uint64_t challenge_id;
    ChallengeAnswer answer;
};
struct CancelAttempt {
    std::shared_ptr<ExchangeHandle> handle;
};
struct StartAttempt {};
struct DeliverHead {
    HeadCompletion callback;
    ResponseHead head;
};
struct CompleteWithError {
    HeadCompletion callback;
    HttpError error;
};
struct WakeReader {
    kiv::async::Waker waker;
};
struct RunBodyPump {};
struct AskRedirectObserver {
    std::shared_ptr<RedirectObserver> observer;
    RedirectInfo info;
    std::uint64_t question;
};
struct AskAuthDelegate {
    std::shared_ptr<AuthDelegate> delegate;
    AuthChallengeInfo info;
    std::uint64_t question;
};
struct AskTrustDelegate {
    std::shared_ptr<TrustDelegate> delegate;
    TrustInfo info;
    std::uint64_t question;
};
struct CancelTimer {
    kiv::async::timer::TimerId id;
};
struct ReportProgress {
    ProgressCallback callback;
    UploadProgress progress;
};
}  // namespace action

using DeferredAction =
    std::variant<action::GrantCredit, action::AnswerChallenge, action::CancelAttempt, action::StartAttempt,
                 action::DeliverHead, action::CompleteWithError, action::WakeReader, action::RunBodyPump,
                 action::AskRedirectObserver, action::AskAuthDelegate, action::AskTrustDelegate,
                 action::CancelTimer, action::ReportProgress>;
using Actions = std::vector<DeferredAction>;

struct Question {
    enum class Kind : std::uint8_t { Authentication, Redirect, TransportCredential, ServerTrust };
    std::uint64_t id = 0;
    Kind kind = Kind::Redirect;
    std::optional<kiv::async::timer::TimerId> timer;
    // Redirect decision: the next request and the 3xx head that asked for it.
    std::optional<HttpRequest> next_request;
    std::optional<ResponseHead> head;
    // Transport challenges: what to answer.
    std::uint64_t challenge_id = 0;
    // Authentication: the challenge chosen from the 401/407 head, and where it came from.
    std::optional<Challenge> auth_challenge;
    std::optional<std::string> realm;
    std::string origin;
    std::string url;
};

struct EarlyCommand {
    std::variant<std::uint32_t, std::pair<std::uint64_t, ChallengeAnswer>> command;  // credit, or an answer
};

using Terminal = std::variant<EndEvent, HttpError>;

struct ExchangeState : std::enable_shared_from_this<ExchangeState> {
    enum : std::uint8_t { Open = 0, HeadDelivered = 1, Finished = 2 };

    std::mutex mutex;
    ExchangeContext context;
    std::optional<kiv::async::timer::TimerId> deadline_timer;
    std::optional<TransferFacts> transfer_facts;
    HttpRequest current;
    std::vector<EarlyCommand> early;
    std::deque<Bytes> chunks;
    std::optional<Terminal> pending_terminal;
    kiv::async::Waker reader_waker;
    BodyConsumer consumer;
    std::int32_t credit = 0;
    bool end_delivered = false;
    bool stop_credit = false;
    bool consumer_running = false;
    bool abandoned = false;
    std::vector<Question> questions;
    std::uint64_t attempt_id = 0;
    std::shared_ptr<ExchangeHandle> handle;
    HeadCompletion completion;
    std::uint64_t bytes_received = 0;
    std::uint64_t next_question_id = 1;
    std::uint32_t redirect_count = 0;
    std::uint32_t auth_attempts = 0;
    std::optional<CredentialCacheEntry> credential_to_remember;
    bool transport_ended = false;
    bool challenges_left_to_transport = false;
    std::optional<std::uint64_t> content_length;
    std::uint8_t state = Open;

    // Operations; each locks, collects actions, unlocks and runs them.
    static void start_attempt(const std::shared_ptr<ExchangeState>& self);
    static void fail(const std::shared_ptr<ExchangeState>& self, HttpError error);
    static void abandon(const std::shared_ptr<ExchangeState>& self);
    static void finish(const std::shared_ptr<ExchangeState>& self);
    static void pump(const std::shared_ptr<ExchangeState>& self);
    static void install_consumer(const std::shared_ptr<ExchangeState>& self, BodyConsumer consumer);
    static void answer_question(const std::shared_ptr<ExchangeState>& self, std::uint64_t id, DelegateAnswer answer);
    static void run(const std::shared_ptr<ExchangeState>& self, Actions actions);
    static void schedule_question_timer(const std::shared_ptr<ExchangeState>& self, std::uint64_t question);

    // Locked helpers (the caller holds `mutex`).
    void complete_with_error_locked(HttpError error, Actions& actions);
    void deliver_head_locked(ResponseHead head, Actions& actions);
    void restart_locked(HttpRequest next, Actions& actions);
    void grant_credit_locked(std::uint32_t n, Actions& actions);
    void answer_challenge_locked(std::uint64_t challenge_id, ChallengeAnswer answer, Actions& actions);
    std::uint64_t put_question_locked(Question question);
    void wake_consumer_locked(Actions& actions);
    void hand_terminal_locked(Terminal terminal, Actions& actions);
    void cancel_actions_locked(Actions& actions);
    bool decision_question_pending() const;
};

// The handler of every transport event of an exchange (on the transport's thread).
void run_exchange(const std::shared_ptr<ExchangeState>& state, std::uint64_t attempt, TransportEvent event);

}  // namespace kiv::http
