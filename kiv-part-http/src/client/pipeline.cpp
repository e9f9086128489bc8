// Every transport event of an exchange passes through run_exchange: cookies, redirects
// and delegate questions are decided here, before the caller sees anything.
#include <glib.h>

#include <algorithm>

#include "exchange_state.hpp"
#include "kiv/http/pinning.hpp"
#include "kiv/http/request.hpp"

namespace kiv::http {

namespace {

// Only these five statuses are followed as redirects; any other 3xx head, 300 and 304 among them,
// goes to the caller unchanged.
bool is_redirect_status(std::uint16_t s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Removes every header whose name matches any listed name, ignoring ASCII case, so repeated
// headers of one name all go.
void remove_headers(Headers& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const Header& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequals(h.first, n); });
    });
}

std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(url.substr(0, colon));
    for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// Unknown schemes give 0, which url_facts then reports as the port.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

// Facts the authentication steps need from a URL: host and port for the delegate, and path plus
// query as the request target Digest signs.
struct UrlFacts {
    std::string host;
    std::uint16_t port = 0;
    std::string uri;  // path and query
};

// When GLib cannot parse the URL, all three fields stay empty or zero; uri is not set to "/" in
// that case. The fragment is never copied into uri.
UrlFacts url_facts(std::string_view url) {
    UrlFacts out;
    std::string owned(url);
    GUri* uri = g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                            nullptr);
    if (!uri) return out;
    if (const char* h = g_uri_get_host(uri)) out.host = h;
    const int port = g_uri_get_port(uri);
    out.port = static_cast<std::uint16_t>(port > 0 ? port : default_port(scheme_of(url)));
    const char* path = g_uri_get_path(uri);
    // A request target cannot be empty, so a missing or empty path becomes "/".
    out.uri = path && *path ? path : "/";
    if (const char* q = g_uri_get_query(uri)) out.uri += std::string("?") + q;
    g_uri_unref(uri);
    return out;
}

}  // namespace

// Applies a credential to a 401/407 answer: restarts with an Authorization (or
// Proxy-Authorization) header, or fails with Cancelled; false when the head should be
// delivered as it is.
bool authenticate_locked(ExchangeState& s, const Challenge& challenge, const std::string& origin,
                         const std::optional<std::string>& realm, std::string_view url, const DelegateAnswer& credential,
                         std::uint16_t status, Actions& actions) {
    using K = DelegateAnswer::Kind;
    // Stays empty for Credentials under a scheme other than Digest or Basic and for any other
    // answer kind; the function then returns false.
    std::optional<std::string> value;
    switch (credential.kind) {
        // Cancel ends the exchange; true is returned because the 401/407 head must not be
        // delivered after that.
        case K::Cancel:
            s.complete_with_error_locked(HttpError::cancelled(), actions);
            return true;
        case K::Token:
            value = "Bearer " + credential.token;
            break;
        case K::Credentials:
            if (challenge.scheme.kind == AuthScheme::Kind::Digest) {
                // Digest signs the method of the request that got the challenge, together with the
                // path and query of the URL that answered.
                DigestInput in{credential.user, credential.password, std::string(method_name(s.current.method)),
                               url_facts(url).uri, std::nullopt};
                value = digest_authorization(challenge, in);
            } else if (challenge.scheme.kind == AuthScheme::Kind::Basic) {
                // A password goes out in the clear only where the server asked for Basic.
                value = basic_authorization(credential.user, credential.password);
            }
            break;
        default:
            break;
    }
    // An answer that yields no value, or a value holding CR, LF or NUL, changes nothing here and
    // leaves delivery of the head to the caller.
    if (!value || !valid_header_value(*value)) return false;
    const std::string_view name = status == 407 ? "Proxy-Authorization" : "Authorization";
    HttpRequest next = s.current;
    // Any earlier header of this name is dropped, so the retry carries exactly one credential
    // header and not the one that just failed.
    std::erase_if(next.headers, [&](const Header& h) { return ascii_iequals(h.first, name); });
    next.headers.emplace_back(std::string(name), std::move(*value));
    // on_head stops handling challenges once this count reaches 3.
    s.auth_attempts += 1;
    // Held only until the next head: settle_credential stores it in the client only when that head
    // is not another 401/407.
    s.credential_to_remember = CredentialCacheEntry{origin, realm, credential};
    s.restart_locked(std::move(next), actions);
    return true;
}

namespace {

// Step 4 of a head: true when the 401/407 answer was taken over (retry, question or
// cancel), false when it goes on to the caller.
bool on_auth_challenge(ExchangeState& s, ResponseHead& head, const std::string& url, Actions& actions) {
    // The proxy flag goes to parse_challenges and to the delegate, so a 407 is answered with
    // Proxy-Authorization and a 401 with Authorization.
    const bool proxy = head.status == 407;
    const auto chosen =
        choose_challenge(parse_challenges(head.headers, proxy), s.context.capabilities.has(TransportCapabilities::handles_http_auth));
    // With no usable challenge, or no origin key below, the head goes to the caller unchanged.
    if (!chosen) return false;
    std::optional<std::string> realm;
    if (auto r = chosen->param("realm")) realm = std::string(*r);
    const auto origin = origin_key(url);
    if (!origin) return false;
    const auto& client = *s.context.client;
    // The cache is consulted only on the first attempt; once a credential has been tried and
    // rejected, the delegate is asked rather than resending the same cached value.
    if (s.auth_attempts == 0) {
        if (auto cached = client.cached_credential(*origin, realm))
            return authenticate_locked(s, *chosen, *origin, realm, url, *cached, head.status, actions);
    }
    // Without a delegate there is no one left to ask, so the 401/407 is delivered.
    if (!client.auth_delegate()) return false;
    const UrlFacts facts = url_facts(url);
    AuthChallengeInfo info;
    info.url = url;
    info.host = facts.host;
    info.port = facts.port;
    info.realm = realm;
    info.http_challenge = chosen;
    info.proxy = proxy;
    info.attempts = s.auth_attempts;
    Question q;
    q.kind = Question::Kind::Authentication;
    // The head moves into the question so answer_question can still deliver it if the delegate
    // declines; on_head's head is left moved-from, which is why true must be returned here.
    q.head = std::move(head);
    q.auth_challenge = chosen;
    q.realm = realm;
    q.origin = *origin;
    q.url = url;
    // The returned id is what answer_question later uses to find this question again.
    const auto id = s.put_question_locked(std::move(q));
    actions.emplace_back(action::AskAuthDelegate{client.auth_delegate(), std::move(info), id});
    return true;
}

// Step 5 of a head: credentials that led to an answer other than 401/407 are kept.
void settle_credential(ExchangeState& s, std::uint16_t status) {
    // Taken and cleared on every head, so a pending credential is judged by exactly one response.
    auto pending = std::move(s.credential_to_remember);
    s.credential_to_remember.reset();
    if (!pending || status == 401 || status == 407) return;
    s.context.client->remember_credential(std::move(*pending));
}

// Order per head: store cookies, then possibly follow a redirect, then possibly answer a
// challenge, and only then settle the credential and deliver the head.
void on_head(ExchangeState& s, ResponseHead head, Actions& actions) {
    // The URL that answered, else the one asked.
    std::optional<std::string> url = normalize_url(head.final_url);
    if (!url) url = normalize_url(s.current.url);

    const auto& client = *s.context.client;
    // Cookies are stored before any redirect or challenge handling, so Set-Cookie on a 3xx or 401
    // still reaches the jar.
    if (s.context.jar && url) {
        std::vector<std::string> values;
        for (const auto& [name, value] : head.headers)
            if (ascii_iequals(name, "set-cookie")) values.push_back(value);
        // The jar writes its file itself when a value produced a cookie.
        if (!values.empty()) s.context.jar->store(values, *url);
    }

    const RedirectPolicy& policy = client.redirect_policy();
    // Redirects are followed here only when the transport reports the client_redirects capability
    // and the policy is Follow; otherwise the 3xx head is delivered as it is.
    if (url && s.context.capabilities.has(TransportCapabilities::client_redirects) &&
        is_redirect_status(head.status) && policy.kind == RedirectPolicy::Kind::Follow) {
        std::optional<std::string> target;
        // Only the first Location header counts; if it cannot be resolved against the answering
        // URL, the head is delivered.
        for (const auto& [name, value] : head.headers) {
            if (ascii_iequals(name, "location")) {
                target = resolve_url(*url, value);
                break;
            }
        }
        if (target) {
            const std::string scheme = scheme_of(*target);
            // A Location with any scheme other than http or https is not followed, and the 3xx
            // head is delivered.
            if (scheme == "http" || scheme == "https") {
                // The limit is checked before counting: with limit 5 and five redirects already
                // followed, the sixth fails, so at most limit redirects are ever followed.
                if (s.redirect_count >= policy.limit) {
                    s.complete_with_error_locked(HttpError::too_many_redirects(), actions);
                    return;
                }
                HttpRequest next = redirect_request(s.current, head.status, *url, *target);
                // Without an observer, the redirect is followed at once and counted here.
                if (!client.redirect_observer()) {
                    s.redirect_count += 1;
                    s.restart_locked(std::move(next), actions);
                    return;
                }
                // The observer sees the method after redirect_request rewrote it and the count
                // before this redirect is added.
                RedirectInfo info{*url, *target, std::string(method_name(next.method)), s.redirect_count,
                                  head.status};
                Question q;
                q.kind = Question::Kind::Redirect;
                // Both the next request and the head are kept so the answer can either follow the
                // redirect or deliver the 3xx.
                q.next_request = std::move(next);
                q.head = std::move(head);
                const auto id = s.put_question_locked(std::move(q));
                actions.emplace_back(action::AskRedirectObserver{client.redirect_observer(), std::move(info), id});
                return;
            }
        }
    }
    // Challenges are answered here only while the transport has not been told to handle them, with
    // attempts 0 to 2 allowed; with auth_attempts at 3 the 401/407 goes to the caller.
    if ((head.status == 401 || head.status == 407) && !s.challenges_left_to_transport && s.auth_attempts < 3 && url) {
        if (on_auth_challenge(s, head, *url, actions)) return;
    }
    // Runs for every delivered head, including a 401/407 that was not taken over, which drops the
    // pending credential.
    settle_credential(s, head.status);
    s.deliver_head_locked(std::move(head), actions);
}

void on_challenge(ExchangeState& s, ChallengeEvent event, Actions& actions) {
    const auto& client = *s.context.client;
    // A transport credential challenge goes to the delegate only when one exists and the kind
    // passes the `<= 2` check; otherwise the challenge is left to the transport.
    if (auto* cred = std::get_if<CredentialChallenge>(&event.challenge)) {
        if (client.auth_delegate() && cred->kind <= 2) {
            Question q;
            q.kind = Question::Kind::TransportCredential;
            q.challenge_id = cred->challenge_id;
            const auto id = s.put_question_locked(std::move(q));
            AuthChallengeInfo info;
            info.url = s.current.url;
            info.challenge = *cred;
            actions.emplace_back(action::AskAuthDelegate{client.auth_delegate(), std::move(info), id});
        } else {
            // While this flag is set, on_head skips its own 401/407 handling.
            s.challenges_left_to_transport = true;
            // An empty brace list sends a default-constructed ChallengeAnswer.
            s.answer_challenge_locked(cred->challenge_id, {}, actions);
        }
        return;
    }
    // Any challenge that is not a CredentialChallenge is taken to be a certificate chain.
    auto& chain = std::get<CertificateChain>(event.challenge);
    // Pins decide first; only a chain the pins leave undecided reaches the trust delegate.
    switch (decide_pins(client.pins(), chain)) {
        case PinDecision::Accept:
            s.answer_challenge_locked(chain.challenge_id, {ChallengeAnswer::Kind::Accept, {}, {}}, actions);
            return;
        case PinDecision::Reject:
            s.answer_challenge_locked(chain.challenge_id, {ChallengeAnswer::Kind::Reject, {}, {}}, actions);
            return;
        case PinDecision::Undecided:
            break;
    }
    if (client.trust_delegate()) {
        Question q;
        q.kind = Question::Kind::ServerTrust;
        q.challenge_id = chain.challenge_id;
        const auto id = s.put_question_locked(std::move(q));
        // The certificates move into the question info, so `chain` must not be read after this.
        actions.emplace_back(action::AskTrustDelegate{
            client.trust_delegate(), {chain.host, std::move(chain.certificates), chain.chain_verified}, id});
    } else {
        s.answer_challenge_locked(chain.challenge_id, {}, actions);
    }
}

}  // namespace

// Builds the request to send next for a redirect. For example, a POST answered with 302 becomes a
// GET with no body and no Content-Length or Content-Type headers, while 307 and 308 keep the
// method and body.
HttpRequest redirect_request(const HttpRequest& current, std::uint16_t status, std::string_view current_url,
                             std::string_view new_url) {
    HttpRequest next = current;
    next.url = std::string(new_url);
    bool change = false;
    if ((status == 301 || status == 302) && current.method == Method::Post) change = true;
    // Under 303, HEAD stays HEAD and every other method becomes GET.
    if (status == 303 && current.method != Method::Head && current.method != Method::Get) change = true;
    if (status == 303 && current.method == Method::Get) change = false;
    if (change) {
        next.method = Method::Get;
        next.body = EmptyBody{};
        remove_headers(next.headers, {"content-length", "content-type"});
    }
    // On a move to another origin, credentials and cookies are stripped; build_transport_request
    // then asks the jar afresh for the new URL, because no Cookie header is left.
    if (!same_origin(current_url, new_url)) remove_headers(next.headers, {"authorization", "cookie", "proxy-authorization"});
    return next;
}

// Events of an attempt that a restart replaced carry a stale attempt id and are dropped. Actions
// are only collected under the mutex and run after it is released.
void run_exchange(const std::shared_ptr<ExchangeState>& state, std::uint64_t attempt, TransportEvent event) {
    Actions actions;
    {
        std::lock_guard lock(state->mutex);
        ExchangeState& s = *state;
        if (attempt != s.attempt_id || s.state == ExchangeState::Finished) return;
        std::visit(
            [&](auto&& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, ResponseHead>) {
                    on_head(s, std::move(e), actions);
                } else if constexpr (std::is_same_v<E, BodyChunk>) {
                    // While the head is undelivered, chunks are kept only if a redirect or
                    // authentication question could still deliver that head; otherwise they are
                    // dropped.
                    if (s.state == ExchangeState::Open && !s.decision_question_pending()) return;
                    s.bytes_received += e.bytes.size();
                    // One unit of credit is used per chunk, never going below zero.
                    if (s.credit > 0) s.credit -= 1;
                    s.chunks.push_back(std::move(e.bytes));
                    s.wake_consumer_locked(actions);
                } else if constexpr (std::is_same_v<E, UploadProgress>) {
                    if (s.current.progress) actions.emplace_back(action::ReportProgress{s.current.progress, e});
                } else if constexpr (std::is_same_v<E, TransferFacts>) {
                    s.transfer_facts = std::move(e);
                    // The count from the exchange replaces whatever the transport reported.
                    s.transfer_facts->redirect_count = s.redirect_count;
                } else if constexpr (std::is_same_v<E, EndEvent>) {
                    s.transport_ended = true;
                    s.handle.reset();
                    // Once the head has been delivered, the end is queued for the consumer unless
                    // a terminal event is already waiting; before that, a pending redirect or
                    // authentication question keeps the exchange alive so its answer can still
                    // deliver the head.
                    if (s.state == ExchangeState::HeadDelivered) {
                        if (!s.pending_terminal) s.pending_terminal = EndEvent{};
                        s.wake_consumer_locked(actions);
                    } else if (!s.decision_question_pending()) {
                        s.complete_with_error_locked(HttpError::other("the exchange ended without a response"),
                                                     actions);
                    }
                } else if constexpr (std::is_same_v<E, FailedEvent>) {
                    // A failure ends the exchange in any state, even with questions pending.
                    s.transport_ended = true;
                    s.handle.reset();
                    s.complete_with_error_locked(std::move(e.error), actions);
                } else if constexpr (std::is_same_v<E, ChallengeEvent>) {
                    on_challenge(s, std::move(e), actions);
                }
            },
            std::move(event));
    }
    // Runs the collected actions, such as delegate calls, progress reports and wakeups, without
    // holding the exchange mutex.
    ExchangeState::run(state, std::move(actions));
}

// Only redirect and authentication questions count; transport-credential and server-trust
// questions do not keep a head waiting.
bool ExchangeState::decision_question_pending() const {
    return std::any_of(questions.begin(), questions.end(), [](const Question& q) {
        return q.kind == Question::Kind::Redirect || q.kind == Question::Kind::Authentication;
    });
}

// An unknown id, for example one already answered, is ignored. The question is erased before
// acting, so a second answer with the same id does nothing.
void ExchangeState::answer_question(const std::shared_ptr<ExchangeState>& self, std::uint64_t id,
                                    DelegateAnswer answer) {
    Actions actions;
    {
        std::lock_guard lock(self->mutex);
        auto it = std::find_if(self->questions.begin(), self->questions.end(),
                               [&](const Question& q) { return q.id == id; });
        if (it == self->questions.end()) return;
        Question q = std::move(*it);
        self->questions.erase(it);
        if (q.timer) actions.emplace_back(action::CancelTimer{*q.timer});
        using K = DelegateAnswer::Kind;
        switch (q.kind) {
            case Question::Kind::Redirect:
                // Once the exchange has left Open, the answer is dropped. Decline delivers the
                // stored 3xx, Cancel fails the exchange, and any other kind follows the redirect.
                if (self->state != Open) break;
                if (answer.kind == K::Decline) {
                    self->deliver_head_locked(std::move(*q.head), actions);
                } else if (answer.kind == K::Cancel) {
                    self->complete_with_error_locked(HttpError::cancelled(), actions);
                } else {
                    self->redirect_count += 1;
                    self->restart_locked(std::move(*q.next_request), actions);
                }
                break;
            case Question::Kind::Authentication: {
                if (self->state != Open || !q.head || !q.auth_challenge) break;
                const std::uint16_t status = q.head->status;
                // The stored status is always 401 or 407 here, so a waiting credential would never
                // be kept; it is cleared directly before the head is delivered.
                if (!authenticate_locked(*self, *q.auth_challenge, q.origin, q.realm, q.url, answer, status, actions)) {
                    self->credential_to_remember.reset();
                    self->deliver_head_locked(std::move(*q.head), actions);
                }
                break;
            }
            case Question::Kind::TransportCredential:
                // Credentials are passed to the transport, Cancel cancels the challenge, and any
                // other kind hands challenges back to the transport and sets the flag that makes
                // on_head stop answering them.
                if (answer.kind == K::Credentials) {
                    self->answer_challenge_locked(
                        q.challenge_id,
                        {ChallengeAnswer::Kind::UseCredential, std::move(answer.user), std::move(answer.password)},
                        actions);
                } else if (answer.kind == K::Cancel) {
                    self->answer_challenge_locked(q.challenge_id, {ChallengeAnswer::Kind::Cancel, {}, {}}, actions);
                } else {
                    self->challenges_left_to_transport = true;
                    self->answer_challenge_locked(q.challenge_id, {}, actions);
                }
                break;
            case Question::Kind::ServerTrust: {
                ChallengeAnswer a;
                // Trust accepts and Distrust or Cancel rejects; any other kind sends a
                // default-constructed answer.
                if (answer.kind == K::Trust) a.kind = ChallengeAnswer::Kind::Accept;
                else if (answer.kind == K::Distrust || answer.kind == K::Cancel) a.kind = ChallengeAnswer::Kind::Reject;
                self->answer_challenge_locked(q.challenge_id, std::move(a), actions);
                break;
            }
        }
    }
    run(self, std::move(actions));
}

}  // namespace kiv::http
