/*
 * Runs HTTP exchanges for the client. HttpClient::create fixes the transport, cookie and policy
 * setup; submit and submit_streaming each create an ExchangeState; Exchange wraps a buffered
 * submission as a pollable result. ExchangeState methods change fields only while holding its
 * mutex and collect their side effects as Actions, which run() performs after the lock is
 * released, so transport calls, timers and user callbacks run outside the lock. Queued body chunks
 * leave through pump() to one consumer at a time, and credit keeps granted plus queued chunks near
 * four. An attempt number ties events and late handles to the attempt that produced them.
 */
#include <algorithm>

#include "exchange_state.hpp"
#include "kiv/base/boundary.hpp"
#include "kiv/base/log.hpp"
#include "kiv/http/curl.hpp"
#include "kiv/http/request.hpp"

namespace kiv::http {

namespace timer = kiv::async::timer;

namespace {

// Caps how much of the body buffer is reserved from Content-Length, so a large declared length
// reserves no more than 16 MiB up front.
constexpr std::uint64_t reserve_cap = 16777216;  // 16 MiB

timer::Delay delay_of(Duration d) { return {d.secs, d.nanos}; }

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Calls user code on a transport or timer thread; nothing escapes into C frames.
template <class F>
void guarded(F&& f) {
    kiv::base::contain(std::forward<F>(f));
}

}  // namespace

// ---- ExchangeState: locked helpers -------------------------------------------------

void ExchangeState::cancel_actions_locked(Actions& actions) {
    // Collects cancellation of the live attempt, the deadline timer and each pending question's
    // timer. The fields are cleared now, so the queued actions hold the only references left to
    // those handles and ids.
    if (handle) actions.emplace_back(action::CancelAttempt{std::move(handle)});
    handle.reset();
    if (deadline_timer) actions.emplace_back(action::CancelTimer{*deadline_timer});
    deadline_timer.reset();
    for (auto& q : questions)
        if (q.timer) actions.emplace_back(action::CancelTimer{*q.timer});
    questions.clear();
}

// Before the head, the error goes to the head completion and the exchange ends. After the head,
// the attempt is cancelled and the error waits as the body's terminal event, unless a terminal is
// already waiting or the end was delivered. Once Finished, nothing changes, so a second error is
// ignored.
void ExchangeState::complete_with_error_locked(HttpError error, Actions& actions) {
    if (state == Open) {
        state = Finished;
        early.clear();
        cancel_actions_locked(actions);
        if (completion) actions.emplace_back(action::CompleteWithError{std::move(completion), std::move(error)});
        completion = nullptr;
    } else if (state == HeadDelivered) {
        if (handle) actions.emplace_back(action::CancelAttempt{std::move(handle)});
        handle.reset();
        if (!pending_terminal && !end_delivered) pending_terminal = std::move(error);
        wake_consumer_locked(actions);
    }
}

// Hands the head on and opens the body window. When credit plus queued chunks has fallen to two or
// less it is topped up to four, granting only the difference: with credit 1 and nothing queued, 3
// chunks are granted and credit becomes 4.
void ExchangeState::deliver_head_locked(ResponseHead head, Actions& actions) {
    state = HeadDelivered;
    content_length = head.content_length;
    if (completion) {
        actions.emplace_back(action::DeliverHead{std::move(completion), std::move(head)});
        completion = nullptr;
    }
    const auto queued = static_cast<std::int32_t>(chunks.size());
    if (!pending_terminal && !end_delivered && !stop_credit && credit + queued <= 2) {
        const std::int32_t old_sum = credit + queued;
        credit = 4 - queued;
        grant_credit_locked(static_cast<std::uint32_t>(4 - old_sum), actions);
    }
    // An end that arrived before the head was delivered becomes the terminal event now.
    if (transport_ended) {
        if (!pending_terminal) pending_terminal = EndEvent{};
        wake_consumer_locked(actions);
    }
}

// Starts a new attempt in place. It cancels the old handle and bumps attempt_id, which each
// attempt's sink carries and start_attempt compares against. It then clears all per-attempt body
// state before queueing StartAttempt.
void ExchangeState::restart_locked(HttpRequest next, Actions& actions) {
    if (handle) actions.emplace_back(action::CancelAttempt{std::move(handle)});
    handle.reset();
    attempt_id += 1;
    transport_ended = false;
    early.clear();
    chunks.clear();
    pending_terminal.reset();
    credit = 0;
    bytes_received = 0;
    current = std::move(next);
    state = Open;
    actions.emplace_back(action::StartAttempt{});
}

// Before the transport handle exists, credit is kept in early and replayed in order by
// start_attempt; once the transport has ended, the grant is dropped.
void ExchangeState::grant_credit_locked(std::uint32_t n, Actions& actions) {
    if (handle) actions.emplace_back(action::GrantCredit{handle, n});
    else if (!transport_ended) early.emplace_back().command.emplace<std::uint32_t>(n);
}

// Buffers challenge answers the same way grant_credit_locked buffers credit.
void ExchangeState::answer_challenge_locked(std::uint64_t challenge_id, ChallengeAnswer answer, Actions& actions) {
    if (handle) actions.emplace_back(action::AnswerChallenge{handle, challenge_id, std::move(answer)});
    else if (!transport_ended)
        early.emplace_back().command.emplace<std::pair<std::uint64_t, ChallengeAnswer>>(challenge_id, std::move(answer));
}

// Ids increase per exchange from next_question_id; schedule_question_timer attaches the timer
// afterwards.
std::uint64_t ExchangeState::put_question_locked(Question question) {
    question.id = next_question_id++;
    const auto id = question.id;
    questions.push_back(std::move(question));
    return id;
}

// With a consumer installed or running, pump takes over, and a pump already running picks up the
// new state on its next pass. Otherwise a stored reader waker is woken once and cleared.
void ExchangeState::wake_consumer_locked(Actions& actions) {
    if (consumer || consumer_running) {
        actions.emplace_back(action::RunBodyPump{});
    } else if (reader_waker) {
        actions.emplace_back(action::WakeReader{std::move(reader_waker)});
        reader_waker = {};
    }
}

// The first terminal wins; later ones, and any that arrive after the end was delivered, are
// ignored.
void ExchangeState::hand_terminal_locked(Terminal terminal, Actions& actions) {
    if (!pending_terminal && !end_delivered) pending_terminal = std::move(terminal);
    wake_consumer_locked(actions);
}

// ---- ExchangeState: operations -----------------------------------------------------

void ExchangeState::run(const std::shared_ptr<ExchangeState>& self, Actions actions) {
    // Performs the collected actions in order, outside the lock.
    for (auto& a : actions) {
        std::visit(
            Overload{
                [&](action::GrantCredit& g) { g.handle->grant_credit(g.chunks); },
                [&](action::AnswerChallenge& c) { c.handle->answer_challenge(c.challenge_id, std::move(c.answer)); },
                [&](action::CancelAttempt& c) { c.handle->cancel(); },
                [&](action::StartAttempt&) { start_attempt(self); },
                [&](action::DeliverHead& d) { d.callback(self, std::move(d.head)); },
                [&](action::CompleteWithError& c) { c.callback(self, std::unexpected(std::move(c.error))); },
                [&](action::WakeReader& w) { w.waker.wake(); },
                [&](action::RunBodyPump&) { pump(self); },
                [&](action::AskRedirectObserver& a) {
                    // The timer is set before the delegate is asked, so a question that is never
                    // answered resolves to a default DelegateAnswer after question_timeout_.
                    schedule_question_timer(self, a.question);
                    guarded([&] { a.observer->on_redirect(a.info, Responder(self, a.question)); });
                },
                [&](action::AskAuthDelegate& a) {
                    schedule_question_timer(self, a.question);
                    guarded([&] { a.delegate->on_challenge(a.info, Responder(self, a.question)); });
                },
                [&](action::AskTrustDelegate& a) {
                    schedule_question_timer(self, a.question);
                    guarded([&] { a.delegate->on_server_trust(a.info, Responder(self, a.question)); });
                },
                [&](action::CancelTimer& t) { timer::cancel(t.id); },
                [&](action::ReportProgress& p) {
                    guarded([&] { (*p.callback)(p.progress.sent, p.progress.total); });
                },
            },
            a);
    }
}

// The timer holds only a weak reference, so it does not keep the exchange alive. If the question
// was removed before the id could be stored (for example by cancel_actions_locked), the timer is
// cancelled at once.
void ExchangeState::schedule_question_timer(const std::shared_ptr<ExchangeState>& self, std::uint64_t question) {
    std::weak_ptr<ExchangeState> weak = self;
    const auto id = timer::schedule(delay_of(self->context.client->question_timeout_), [weak, question] {
        if (auto s = weak.lock()) answer_question(s, question, DelegateAnswer{});
    });
    bool stored = false;
    {
        std::lock_guard lock(self->mutex);
        for (auto& q : self->questions) {
            if (q.id == question) {
                q.timer = id;
                stored = true;
            }
        }
    }
    if (!stored) timer::cancel(id);
}

// Snapshots the request and attempt number under the lock, then builds and starts outside it. The
// sink holds a strong reference to the state together with the attempt number, for run_exchange.
void ExchangeState::start_attempt(const std::shared_ptr<ExchangeState>& self) {
    HttpRequest request;
    std::uint64_t attempt;
    {
        std::lock_guard lock(self->mutex);
        if (self->state == Finished) return;
        request = self->current;
        attempt = self->attempt_id;
    }
    const HttpClient& client = *self->context.client;
    BuildContext build;
    build.default_headers = &client.default_headers_;
    build.cookie_jar = self->context.jar.get();
    build.connect_timeout = client.connect_timeout_;
    auto built = build_transport_request(request, build);
    // A build failure ends the exchange only if no newer attempt has started in the meantime.
    if (!built) {
        Actions actions;
        {
            std::lock_guard lock(self->mutex);
            if (self->attempt_id == attempt) self->complete_with_error_locked(std::move(built.error()), actions);
        }
        run(self, std::move(actions));
        return;
    }
    auto sink = std::make_shared<const std::function<void(TransportEvent)>>(
        [self, attempt](TransportEvent event) { run_exchange(self, attempt, std::move(event)); });
    auto handle = self->context.chosen.transport->start(std::move(*built), std::move(sink));
    Actions actions;
    {
        std::lock_guard lock(self->mutex);
        // The handle is kept only if this attempt is still current, the transport has not already
        // ended and the exchange is not finished. Buffered credit and challenge answers are then
        // replayed in the order they were made; otherwise the fresh handle is cancelled.
        if (self->attempt_id == attempt && !self->transport_ended && self->state != Finished) {
            for (auto& c : self->early) {
                if (auto* n = std::get_if<std::uint32_t>(&c.command))
                    actions.emplace_back(action::GrantCredit{handle, *n});
                else {
                    auto& [id, answer] = std::get<std::pair<std::uint64_t, ChallengeAnswer>>(c.command);
                    actions.emplace_back(action::AnswerChallenge{handle, id, std::move(answer)});
                }
            }
            self->early.clear();
            self->handle = std::move(handle);
        } else {
            actions.emplace_back(action::CancelAttempt{std::move(handle)});
        }
    }
    run(self, std::move(actions));
}

void ExchangeState::fail(const std::shared_ptr<ExchangeState>& self, HttpError error) {
    Actions actions;
    {
        std::lock_guard lock(self->mutex);
        self->complete_with_error_locked(std::move(error), actions);
    }
    run(self, std::move(actions));
}

// Ends the exchange from the consumer's side and does nothing once it has been abandoned. It
// discards queued chunks and any pending terminal and marks the end delivered, so nothing more
// reaches the consumer. The head completion and the consumer are moved out and destroyed after the
// lock is released, so anything they own is torn down without the mutex held.
void ExchangeState::abandon(const std::shared_ptr<ExchangeState>& self) {
    Actions actions;
    HeadCompletion completion;
    BodyConsumer consumer;
    {
        std::lock_guard lock(self->mutex);
        if (self->state == Finished && self->abandoned) return;
        self->abandoned = true;
        if (self->state != Finished) {
            self->state = Finished;
            self->end_delivered = true;
            self->pending_terminal.reset();
            self->chunks.clear();
            self->reader_waker = {};
            self->cancel_actions_locked(actions);
        }
        completion = std::move(self->completion);
        self->completion = nullptr;
        consumer = std::move(self->consumer);
        self->consumer = nullptr;
    }
    completion = nullptr;
    consumer = nullptr;
    run(self, std::move(actions));
}

// Cancels the attempt and timers but leaves the consumer and any queued body in place.
void ExchangeState::finish(const std::shared_ptr<ExchangeState>& self) {
    Actions actions;
    {
        std::lock_guard lock(self->mutex);
        if (self->state == Finished) return;
        self->state = Finished;
        self->cancel_actions_locked(actions);
    }
    run(self, std::move(actions));
}

// Ignored after abandon; otherwise pump immediately delivers whatever was queued before the
// consumer arrived.
void ExchangeState::install_consumer(const std::shared_ptr<ExchangeState>& self, BodyConsumer consumer) {
    {
        std::lock_guard lock(self->mutex);
        if (self->abandoned) return;
        self->consumer = std::move(consumer);
    }
    pump(self);
}

// Delivers one event per pass: queued chunks first, then the pending terminal, then another end if
// the end was already delivered. Only one pass runs the consumer at a time: consumer_running is
// set and the consumer is moved out while it runs, and it is put back only if it asks for more.
void ExchangeState::pump(const std::shared_ptr<ExchangeState>& self) {
    for (;;) {
        Actions actions;
        BodyConsumer consumer;
        BodyEvent event;
        bool terminal = false;
        {
            std::lock_guard lock(self->mutex);
            if (self->consumer_running || !self->consumer || self->abandoned) return;
            if (!self->chunks.empty()) {
                event = BodyChunk{std::move(self->chunks.front())};
                self->chunks.pop_front();
            } else if (self->pending_terminal) {
                auto t = std::move(*self->pending_terminal);
                self->pending_terminal.reset();
                self->end_delivered = true;
                terminal = true;
                if (auto* e = std::get_if<HttpError>(&t)) event = std::move(*e);
                else event = EndEvent{};
            } else if (self->end_delivered) {
                event = EndEvent{};
                terminal = true;
            } else {
                return;
            }
            const auto queued = static_cast<std::int32_t>(self->chunks.size());
            // Refills when granted plus queued chunks drops below three, back up to four: with 0
            // queued and credit 1, 3 are granted.
            if (!self->pending_terminal && !self->end_delivered && !self->stop_credit && queued + self->credit < 3) {
                const std::int32_t n = 4 - (queued + self->credit);
                self->credit += n;
                self->grant_credit_locked(static_cast<std::uint32_t>(n), actions);
            }
            self->consumer_running = true;
            consumer = std::move(self->consumer);
            self->consumer = nullptr;
        }
        run(self, std::move(actions));
        // A terminal event finishes the exchange before the consumer sees it, so the attempt and
        // timers are already cancelled when user code runs.
        if (terminal) finish(self);
        bool wants_more = false;
        // A consumer that fails inside contain counts as one that wants no more.
        if (!kiv::base::contain([&] { wants_more = consumer(std::move(event)); })) wants_more = false;
        {
            std::lock_guard lock(self->mutex);
            self->consumer_running = false;
            if (!terminal && wants_more && !self->abandoned) {
                self->consumer = std::move(consumer);
                continue;
            }
        }
        consumer = nullptr;
        // Declining a chunk abandons the exchange, which cancels the transfer. After a terminal
        // event the consumer is simply dropped.
        if (!terminal && !wants_more) abandon(self);
        return;
    }
}

// ---- Responder and Submission -------------------------------------------------------

void Responder::answer(DelegateAnswer answer) const {
    // Does nothing once the exchange has been destroyed.
    if (auto s = state_.lock()) ExchangeState::answer_question(s, question_id_, std::move(answer));
}

void Submission::abandon() {
    // state_ is cleared first, so a second call does nothing.
    if (auto s = std::exchange(state_, nullptr)) ExchangeState::abandon(s);
}

// ---- HttpClient ---------------------------------------------------------------------

std::shared_ptr<HttpClient> HttpClient::create(ClientConfig config) {
    // Capabilities come from the supplied transport, or else from the process curl runtime.
    // Automatic cookies on a transport that keeps no cookies become a client-owned jar, and a Jar
    // setting without a jar turns cookies off.
    std::shared_ptr<HttpClient> c(new HttpClient());
    c->capabilities_ = config.transport ? config.transport->capabilities() : curl::Runtime::process()->capabilities();
    c->cookies_ = config.cookies;
    if (c->cookies_.kind == CookieSetting::Kind::Automatic &&
        !c->capabilities_.has(TransportCapabilities::keeps_cookies))
        c->cookies_ = CookieSetting::use(std::make_shared<CookieJar>());
    if (c->cookies_.kind == CookieSetting::Kind::Jar && !c->cookies_.jar) c->cookies_ = CookieSetting::off();
    c->fallback_jar_ = std::make_shared<CookieJar>();
    c->pins_ = std::move(config.pins);
    c->default_headers_ = std::move(config.default_headers);
    c->redirects_ = config.redirects;
    c->connect_timeout_ = config.connect_timeout;
    c->question_timeout_ = config.question_timeout;
    c->total_timeout_ = config.total_timeout;
    c->size_limit_small_ = config.size_limit_small;

    TransportConfig& t = c->transport_config_;
    t.transport_flag = !config.transport_flag;
    t.size_limit_small = config.size_limit_small;
    t.size_limit_large = config.size_limit_large;
    t.identity = std::move(config.identity);
    t.redirects = config.redirects;
    t.extra_number = config.extra_number;
    t.connect_timeout = config.connect_timeout;
    t.total_timeout = config.total_timeout;
    // Cookies are left to the transport only for the Automatic setting on a transport that keeps
    // them.
    t.cookies_in_transport = config.cookies.kind == CookieSetting::Kind::Automatic &&
                             c->capabilities_.has(TransportCapabilities::keeps_cookies);
    t.has_auth_delegate = config.auth_delegate != nullptr;
    // Pins count as a trust policy even without a trust delegate.
    t.has_trust_policy = config.trust_delegate != nullptr || !c->pins_.empty();
    t.flag_z = config.flag_z;

    c->redirect_observer_ = std::move(config.redirect_observer);
    c->auth_delegate_ = std::move(config.auth_delegate);
    c->trust_delegate_ = std::move(config.trust_delegate);
    // An explicit transport is used for every request, with no hub. Otherwise the hub chooses a
    // transport per request, and transport_ is a curl transport built from this config.
    if (config.transport) {
        c->transport_ = std::move(config.transport);
    } else {
        c->hub_ = config.hub ? std::move(config.hub) : TransportHub::process();
        c->transport_ = std::make_shared<curl::CurlTransport>(t);
    }
    return c;
}

namespace {

// Stands in for a WebSocket whose request could not be built: every send and probe completes with
// the build error, and close and credit do nothing.
class RefusedWebSocket final : public WebSocketHandle {
public:
    explicit RefusedWebSocket(HttpError error) : error_(std::move(error)) {}
    void send(WsMessage, WsCompletion completion) override {
        if (completion) completion(std::unexpected(error_));
    }
    void probe(WsCompletion completion) override {
        if (completion) completion(std::unexpected(error_));
    }
    void close(std::uint16_t, std::string) override {}
    void grant_credit(std::uint32_t) override {}

private:
    HttpError error_;
};

}  // namespace

// Builds the upgrade request with the same defaults as HTTP exchanges, but attaches a cookie jar
// only for an explicit Jar setting. On a build error the handler gets one Error event, and the
// caller still receives a handle that refuses everything.
std::shared_ptr<WebSocketHandle> HttpClient::open_websocket(HttpRequest request, WsHandler handler) {
    BuildContext build;
    build.default_headers = &default_headers_;
    build.cookie_jar = cookies_.kind == CookieSetting::Kind::Jar ? cookies_.jar.get() : nullptr;
    build.connect_timeout = connect_timeout_;
    build.websocket = true;
    auto built = build_transport_request(request, build);
    if (!built) {
        if (handler && *handler) guarded([&] { (*handler)(WsEvent{built.error()}); });
        return std::make_shared<RefusedWebSocket>(built.error());
    }
    const ChosenTransport chosen =
        hub_ ? TransportChoice::choose(*hub_, transport_config_, cache_, built->url, built->method)
             : TransportChoice::fixed(transport_);
    return chosen.transport->open_websocket(std::move(*built), std::move(handler));
}

// A URL without a usable origin is silently ignored.
void HttpClient::add_credential(std::string_view url, std::optional<std::string> realm, DelegateAnswer credential) {
    auto origin = origin_key(url);
    if (!origin) return;
    remember_credential({std::move(*origin), std::move(realm), std::move(credential)});
}

// Keeps one entry per origin and realm: an older entry for the same pair is removed and the new
// one goes to the end.
void HttpClient::remember_credential(CredentialCacheEntry entry) {
    std::lock_guard lock(credentials_mutex_);
    std::erase_if(credentials_, [&](const CredentialCacheEntry& e) { return e.origin == entry.origin && e.realm == entry.realm; });
    credentials_.push_back(std::move(entry));
}

// The realm must match exactly, so an entry stored without a realm answers only lookups without a
// realm.
std::optional<DelegateAnswer> HttpClient::cached_credential(std::string_view origin,
                                                            const std::optional<std::string>& realm) const {
    std::lock_guard lock(credentials_mutex_);
    for (const auto& e : credentials_)
        if (e.origin == origin && e.realm == realm) return e.credential;
    return std::nullopt;
}

std::vector<CredentialCacheEntry> HttpClient::credentials() const {
    std::lock_guard lock(credentials_mutex_);
    return credentials_;
}

// The shared client has cookies off and the transport flag set. Because it is a function-local
// static, it is created only once, even with concurrent callers.
std::shared_ptr<HttpClient> HttpClient::shared() {
    // Never destroyed: the worker thread may still complete exchanges at exit.
    static auto* client = new std::shared_ptr<HttpClient>([] {
        ClientConfig config;
        config.transport_flag = true;
        config.cookies = CookieSetting::off();
        return create(std::move(config));
    }());
    return *client;
}

struct HttpClient::Impl {
    // Wires one exchange: chooses the transport through the hub by URL and method when there is a
    // hub, picks the cookie jar, and refuses up front what the chosen transport cannot honour.
    static Submission submit(const std::shared_ptr<HttpClient>& c, HttpRequest request, HeadCompletion completion) {
        ExchangeContext ctx;
        ctx.client = c;
        ctx.chosen = c->hub_ ? TransportChoice::choose(*c->hub_, c->transport_config_, c->cache_, request.url,
                                                       method_name(request.method))
                             : TransportChoice::fixed(c->transport_);
        ctx.capabilities = ctx.chosen.transport->capabilities();
        // Automatic cookies use the client's fallback jar only when the chosen transport keeps no
        // cookies itself.
        if (c->cookies_.kind == CookieSetting::Kind::Jar) ctx.jar = c->cookies_.jar;
        else if (c->cookies_.kind == CookieSetting::Kind::Automatic &&
                 !ctx.capabilities.has(TransportCapabilities::keeps_cookies))
            ctx.jar = c->fallback_jar_;

        const std::optional<Duration> deadline = request.total_timeout ? request.total_timeout : c->total_timeout_;
        const auto& caps = ctx.capabilities;
        // Refused when a redirect observer is set with a following policy on a transport without
        // client_redirects, when pins or a trust delegate meet a transport without server_trust,
        // or when a client identity meets a transport without client_identity.
        const bool refused =
            (c->redirect_observer_ && !caps.has(TransportCapabilities::client_redirects) &&
             c->redirects_.kind == RedirectPolicy::Kind::Follow) ||
            ((!c->pins_.empty() || c->trust_delegate_) && !caps.has(TransportCapabilities::server_trust)) ||
            (c->transport_config_.identity && !caps.has(TransportCapabilities::client_identity));

        auto state = std::make_shared<ExchangeState>();
        state->context = std::move(ctx);
        state->current = std::move(request);
        state->completion = std::move(completion);
        // The refusal reaches the completion during submit itself, before any transport is
        // started.
        if (refused) {
            ExchangeState::fail(state, HttpError::unsupported());
            return Submission(state);
        }
        // The request's total timeout takes precedence over the client's; when it fires, the
        // exchange fails with a timeout unless it has already ended.
        if (deadline) {
            std::weak_ptr<ExchangeState> weak = state;
            auto on_deadline = [weak] {
                if (auto s = weak.lock()) ExchangeState::fail(s, HttpError::timeout());
            };
            // The chosen transport's clock, when there is one, gets the deadline in its own time;
            // that task holds only a weak reference and is not cancelled here. Otherwise the real
            // timer id is stored for cancellation, or cancelled at once if the exchange has
            // already finished.
            if (state->context.chosen.clock) {
                state->context.chosen.clock->schedule(*deadline, std::move(on_deadline));
            } else {
                const auto id = timer::schedule(delay_of(*deadline), std::move(on_deadline));
                bool stored = false;
                {
                    std::lock_guard lock(state->mutex);
                    if (state->state != ExchangeState::Finished) {
                        state->deadline_timer = id;
                        stored = true;
                    }
                }
                if (!stored) timer::cancel(id);
            }
        }
        ExchangeState::start_attempt(state);
        return Submission(state);
    }
};

Submission HttpClient::submit(HttpRequest request, ResponseCallback callback) {
    auto shared_callback = std::make_shared<ResponseCallback>(std::move(callback));
    // In buffered mode, a body that declares or delivers more than size_limit_small_ bytes fails
    // with TooLarge carrying the limit.
    const std::uint64_t limit = size_limit_small_;
    HeadCompletion completion = [shared_callback, limit](const std::shared_ptr<ExchangeState>& state,
                                                         std::expected<ResponseHead, HttpError> head) mutable {
        if (!head) {
            (*shared_callback)(std::unexpected(std::move(head.error())));
            return;
        }
        // The declared length is over the limit, so the error is reported and the exchange
        // abandoned before any body is read.
        if (head->content_length && *head->content_length > limit) {
            (*shared_callback)(std::unexpected(HttpError::too_large(limit)));
            ExchangeState::abandon(state);
            return;
        }
        struct Collector {
            std::shared_ptr<ResponseCallback> callback;
            std::weak_ptr<ExchangeState> state;
            ResponseHead head;
            Bytes body;
            std::uint64_t limit;
        };
        auto collector = std::make_shared<Collector>();
        collector->callback = shared_callback;
        collector->state = state;
        collector->limit = limit;
        if (head->content_length) collector->body.reserve(std::min(*head->content_length, reserve_cap));
        collector->head = std::move(*head);
        ExchangeState::install_consumer(state, [collector](BodyEvent event) -> bool {
            auto& c = *collector;
            if (auto* chunk = std::get_if<BodyChunk>(&event)) {
                // Written as a subtraction so it cannot overflow, because body never exceeds
                // limit. With limit 8, 6 bytes held and a 3-byte chunk, 3 > 2 fails.
                if (chunk->bytes.size() > c.limit - c.body.size()) {
                    // Past the limit: stop the transfer instead of buffering without bound.
                    (*c.callback)(std::unexpected(HttpError::too_large(c.limit)));
                    return false;
                }
                c.body.insert(c.body.end(), chunk->bytes.begin(), chunk->bytes.end());
                return true;
            }
            if (auto* error = std::get_if<HttpError>(&event)) {
                (*c.callback)(std::unexpected(std::move(*error)));
                return false;
            }
            HttpResponse response;
            // Transfer facts are read under the state's lock, and are left absent if the exchange
            // is already gone.
            if (auto s = c.state.lock()) {
                std::lock_guard lock(s->mutex);
                response.transfer_facts = s->transfer_facts;
            }
            response.headers = std::move(c.head.headers);
            response.body = std::move(c.body);
            response.final_url = std::move(c.head.final_url);
            response.status = c.head.status;
            (*c.callback)(std::move(response));
            // Returning false after the end or an error only drops the consumer; pump does not
            // abandon after a terminal event.
            return false;
        });
    };
    return Impl::submit(shared_from_this(), std::move(request), std::move(completion));
}

// In streaming mode, on_head sees either the head or the error, and the consumer is installed only
// after a successful head.
Submission HttpClient::submit_streaming(HttpRequest request, HeadCallback on_head, BodyConsumer consumer) {
    auto shared_consumer = std::make_shared<BodyConsumer>(std::move(consumer));
    HeadCompletion completion = [on_head = std::move(on_head), shared_consumer](
                                    const std::shared_ptr<ExchangeState>& state,
                                    std::expected<ResponseHead, HttpError> head) mutable {
        const bool ok = head.has_value();
        on_head(std::move(head));
        if (ok)
            ExchangeState::install_consumer(state, [shared_consumer](BodyEvent e) { return (*shared_consumer)(std::move(e)); });
    };
    return Impl::submit(shared_from_this(), std::move(request), std::move(completion));
}

// ---- Exchange -----------------------------------------------------------------------

struct ExchangeSlot {
    // Hands the buffered outcome from the callback thread to the poller. The waker is the one
    // saved by the last pending poll, and cancelled causes a late outcome to be discarded.
    std::mutex mutex;
    std::optional<Outcome> outcome;  // none while pending
    kiv::async::Waker waker;
    bool cancelled = false;
};

Exchange Exchange::start(HttpRequest request) { return start_on(HttpClient::shared(), std::move(request)); }

Exchange Exchange::start_on(const std::shared_ptr<HttpClient>& client, HttpRequest request) {
    Exchange e;
    e.slot_ = std::make_shared<ExchangeSlot>();
    // The outcome is stored and the waker taken under the lock, and the waker is woken after the
    // lock is released; after cancel, the outcome is dropped.
    e.submission_ = client->submit(std::move(request), [slot = e.slot_](Outcome outcome) {
        kiv::async::Waker waker;
        {
            std::lock_guard lock(slot->mutex);
            if (slot->cancelled) return;
            slot->outcome = std::move(outcome);
            waker = std::move(slot->waker);
            slot->waker = {};
        }
        waker.wake();
    });
    return e;
}

// The moved-from Exchange is marked finished with no submission, so its destructor cancels
// nothing.
Exchange::Exchange(Exchange&& other) noexcept
    : slot_(std::move(other.slot_)), submission_(std::move(other.submission_)), finished_(other.finished_) {
    other.submission_.reset();
    other.finished_ = true;
}

Exchange& Exchange::operator=(Exchange&& other) noexcept {
    if (this != &other) {
        // The current exchange is cancelled before being replaced.
        cancel();
        slot_ = std::move(other.slot_);
        submission_ = std::move(other.submission_);
        finished_ = other.finished_;
        other.submission_.reset();
        other.finished_ = true;
    }
    return *this;
}

// Dropping an unfinished Exchange abandons its request.
Exchange::~Exchange() { cancel(); }

// Without a slot it stays pending. The outcome is taken once and cleared, so a later poll is
// pending again; while pending, the context's waker is saved for the callback.
kiv::async::Poll<Outcome> Exchange::poll(kiv::async::Context& cx) {
    if (!slot_) return std::nullopt;
    std::optional<Outcome> outcome;
    {
        std::lock_guard lock(slot_->mutex);
        outcome = std::move(slot_->outcome);
        slot_->outcome.reset();
        if (!outcome) {
            slot_->waker = cx.waker;
            return std::nullopt;
        }
    }
    finished_ = true;
    return outcome;
}

void Exchange::cancel() {
    // Only a running exchange is cancelled; one that has completed or been moved from is left
    // alone.
    if (finished_ || !slot_) return;
    finished_ = true;
    {
        std::lock_guard lock(slot_->mutex);
        // Marking the slot cancelled makes an outcome that arrives during abandon get dropped
        // instead of stored.
        slot_->cancelled = true;
        slot_->waker = {};
    }
    if (submission_) {
        auto s = std::move(*submission_);
        submission_.reset();
        s.abandon();
    }
}

}  // namespace kiv::http
