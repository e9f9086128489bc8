// The exchange pipeline driven event by event through a scripted transport.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "fake_transport.hpp"
#include "kiv/http/client.hpp"
#include "test_server.hpp"

using namespace kiv::http;
using namespace kiv::http::test_peer;
using namespace std::chrono_literals;

namespace {

// Collects the single outcome a submission delivers; calls counts deliveries so a test can detect
// a second one.
struct OutcomeBox {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Outcome> outcome;
    int calls = 0;

    ResponseCallback callback() {
        return [this](Outcome o) {
            std::lock_guard lock(m);
            outcome = std::move(o);
            calls += 1;
            cv.notify_all();
        };
    }
    // Returns false if no outcome arrived within the bound.
    bool wait(std::chrono::seconds bound = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] { return outcome.has_value(); });
    }
};

std::shared_ptr<HttpClient> client_over(std::shared_ptr<FakeTransport> t, ClientConfig config = {}) {
    // The fake replaces whatever transport the config carried.
    config.transport = std::move(t);
    return HttpClient::create(std::move(config));
}

HttpRequest get(std::string url = "https://example.com/start") {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

}  // namespace

// A scripted transport keeps each attempt's sink, and the sink keeps its exchange:
// forgetting the attempts at the end lets every exchange of the test go.
class Pipeline : public ::testing::Test {
protected:
    // Each fake is kept by the fixture so TearDown can release its attempts after the test.
    std::shared_ptr<FakeTransport> fake() { return fakes_.emplace_back(std::make_shared<FakeTransport>()); }
    void TearDown() override {
        for (auto& f : fakes_) {
            std::lock_guard lock(f->mutex);
            f->attempts.clear();
            // Hooks capture test locals by reference and must not outlive the test body.
            f->on_start = nullptr;
        }
    }

private:
    std::vector<std::shared_ptr<FakeTransport>> fakes_;
};

TEST(RedirectRequest, MethodBodyAndCredentialsFollowTheRules) {
    struct Case {
        std::uint16_t status;
        Method method;
        Method next;
        bool body_kept;
    };
    // Cases: 301 and 302 turn POST into GET and drop the body, while 302 keeps PUT. 303 turns PUT
    // into GET but leaves HEAD as it is. 307 and 308 keep both the method and the body.
    const Case cases[] = {
        {301, Method::Post, Method::Get, false}, {302, Method::Post, Method::Get, false},
        {302, Method::Put, Method::Put, true},   {303, Method::Put, Method::Get, false},
        {303, Method::Head, Method::Head, true}, {307, Method::Post, Method::Post, true},
        {308, Method::Delete, Method::Delete, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::string(method_name(c.method)));
        HttpRequest r = get("https://a.example/x");
        r.method = c.method;
        r.body = SharedBody{std::make_shared<const Bytes>(Bytes{'b'})};
        r.headers = {{"Content-Type", "text/plain"}, {"content-length", "1"}, {"X-Keep", "1"}};
        auto next = redirect_request(r, c.status, "https://a.example/x", "https://a.example/y");
        EXPECT_EQ(next.url, "https://a.example/y");
        EXPECT_EQ(next.method, c.next);
        EXPECT_EQ(std::holds_alternative<SharedBody>(next.body), c.body_kept);
        // When the body is dropped, Content-Type and content-length go with it whatever their
        // case, leaving only X-Keep: 3 headers become 1.
        EXPECT_EQ(next.headers.size(), c.body_kept ? 3u : 1u);
    }

    HttpRequest r = get("http://a.example/x");
    r.headers = {{"Authorization", "a"}, {"cookie", "c"}, {"Proxy-Authorization", "p"}, {"Accept", "*/*"}};
    // An explicit port 80 on http counts as the same origin, so all four headers are kept.
    EXPECT_EQ(redirect_request(r, 302, "http://a.example/x", "http://a.example:80/y").headers.size(), 4u);
    // A change of host strips Authorization, cookie and Proxy-Authorization and keeps Accept.
    EXPECT_EQ(redirect_request(r, 302, "http://a.example/x", "http://b.example/y").headers,
              (Headers{{"Accept", "*/*"}}));
    // A change of scheme from http to https strips the same three headers.
    EXPECT_EQ(redirect_request(r, 302, "http://a.example/x", "https://a.example/y").headers.size(), 1u);
}

TEST_F(Pipeline, EventsOfARestartedAttemptAreIgnored) {
    auto t = fake();
    OutcomeBox box;
    auto submission = client_over(t)->submit(get(), box.callback());
    auto first = t->attempt(0);
    // The redirect is handled inside emit. The first attempt is cancelled and the second starts at
    // once, with Location resolved against the response URL.
    first->emit(head(302, {{"Location", "/next"}}, "https://example.com/start"));
    ASSERT_EQ(t->count(), 2u);
    EXPECT_TRUE(first->handle->cancelled);
    EXPECT_EQ(t->attempt(1)->request.url, "https://example.com/next");
    // Events from the replaced attempt reach the pipeline but are ignored.
    first->emit(chunk("stale"));
    first->emit(EndEvent{});
    auto second = t->attempt(1);
    second->emit(head(200, {}, "https://example.com/next"));
    // The head alone grants an initial window of four chunks of credit.
    EXPECT_EQ(second->handle->granted, 4u);
    second->emit(chunk("fresh"));
    second->emit(EndEvent{});
    // A failure from the old attempt after completion neither changes the outcome nor causes a
    // second delivery.
    first->emit(FailedEvent{HttpError::connect()});  // after completion: no effect
    ASSERT_TRUE(box.wait());
    ASSERT_TRUE(box.outcome->has_value());
    EXPECT_EQ(text((*box.outcome)->body), "fresh");
    EXPECT_EQ((*box.outcome)->final_url, "https://example.com/next");
    EXPECT_EQ(box.calls, 1);
}

TEST_F(Pipeline, TransportEndingWithoutAHeadIsAnError) {
    auto t = fake();
    OutcomeBox box;
    auto submission = client_over(t)->submit(get(), box.callback());
    t->attempt(0)->emit(EndEvent{});
    ASSERT_TRUE(box.wait());
    // An end with no head becomes an error outcome instead of an empty success.
    EXPECT_EQ(box.outcome->error(), HttpError::other("the exchange ended without a response"));
}

TEST_F(Pipeline, ATransferThatEndsInsideStartStillDelivers) {
    // Head, body and end arrive before the handle is stored: the consumer is
    // installed after the end was queued and still receives the chunk and the end.
    auto t = fake();
    t->on_start = [](FakeTransport::Attempt& a) {
        a.emit(head(200));
        a.emit(chunk("early"));
        a.emit(EndEvent{});
    };
    std::vector<std::string> events;
    auto submission = client_over(t)->submit_streaming(
        get(), [](auto h) { EXPECT_TRUE(h.has_value()); },
        [&](BodyEvent e) {
            if (auto* c = std::get_if<BodyChunk>(&e)) events.push_back(text(c->bytes));
            else events.push_back(std::holds_alternative<EndEvent>(e) ? "end" : "error");
            return true;
        });
    EXPECT_EQ(events, (std::vector<std::string>{"early", "end"}));
}

// Chunks are consumed synchronously inside emit, so credit is refreshed before emit returns.
TEST_F(Pipeline, CreditKeepsAtMostFourChunksOutstanding) {
    auto t = fake();
    std::size_t consumed = 0;
    auto submission = client_over(t)->submit_streaming(get(), [](auto) {}, [&](BodyEvent e) {
        if (std::holds_alternative<BodyChunk>(e)) consumed += 1;
        return true;
    });
    auto a = t->attempt(0);
    a->emit(head(200));
    for (std::uint32_t sent = 1; sent <= 20; ++sent) {
        a->emit(chunk("c"));
        // Granted minus emitted is the credit still open. For each of the 20 chunks it must stay
        // between 1 and 4.
        const std::uint32_t outstanding = a->handle->granted - sent;
        EXPECT_GE(outstanding, 1u);
        EXPECT_LE(outstanding, 4u);
    }
    EXPECT_EQ(consumed, 20u);
}

TEST_F(Pipeline, DroppingTheExchangeCancelsAndDiscardsLateOutcomes) {
    auto t = fake();
    auto client = client_over(t);
    auto request = get();
    // A 60-second total timeout keeps the deadline from firing during the test.
    request.total_timeout = Duration::from_secs(60);
    std::shared_ptr<FakeTransport::Attempt> a;
    {
        auto exchange = Exchange::start_on(client, request);
        kiv::async::Context cx;
        // One poll starts the transport attempt and reports the exchange as still pending.
        EXPECT_FALSE(exchange.poll(cx).has_value());
        a = t->attempt(0);
        EXPECT_FALSE(a->handle->cancelled);
    }
    // Destroying the exchange at the end of its scope cancels the transport handle.
    EXPECT_TRUE(a->handle->cancelled);
    a->emit(head(200));  // late: ignored
    a->emit(EndEvent{});
    // No credit was granted for the late head, which shows the dropped exchange did not process
    // it.
    EXPECT_EQ(a->handle->granted, 0u);
}

TEST_F(Pipeline, ZeroDeadlineTimesOut) {
    auto t = fake();
    OutcomeBox box;
    auto request = get();
    // A zero total timeout fails with a timeout at once; the attempt was already started and is
    // cancelled.
    request.total_timeout = Duration{};
    auto submission = client_over(t)->submit(request, box.callback());
    ASSERT_TRUE(box.wait());
    EXPECT_EQ(box.outcome->error(), HttpError::timeout());
    EXPECT_TRUE(t->attempt(0)->handle->cancelled);
}

TEST_F(Pipeline, UnsupportedRequirementsNeverStartTheTransport) {
    struct Trust : TrustDelegate {
        void on_server_trust(const TrustInfo&, Responder) override {}
    };
    for (int i = 0; i < 2; ++i) {
        auto t = fake();
        ClientConfig config;
        // The fake does not advertise server_trust, so either a pin or a trust delegate makes the
        // request unsupported before start is called.
        if (i == 0) config.pins = {Pin{"example.com", std::nullopt}};
        else config.trust_delegate = std::make_shared<Trust>();
        OutcomeBox box;
        auto submission = client_over(t, std::move(config))->submit(get(), box.callback());
        ASSERT_TRUE(box.wait());
        EXPECT_EQ(box.outcome->error(), HttpError::unsupported());
        EXPECT_EQ(t->count(), 0u);
    }
}

TEST_F(Pipeline, CookiesSetOnARedirectGoWithTheNextRequest) {
    struct Jar : CookieJar {
        std::mutex m;
        std::vector<std::string> stored;
        int writes = 0;
        std::optional<std::string> header_for(std::string_view) override {
            std::lock_guard lock(m);
            if (stored.empty()) return std::nullopt;
            std::string out;
            // Joins the name=value part of each stored cookie, cut at its first semicolon, with ";
            // ".
            for (const auto& s : stored) out += (out.empty() ? "" : "; ") + s.substr(0, s.find(';'));
            return out;
        }
        bool store(const std::vector<std::string>& values, std::string_view) override {
            std::lock_guard lock(m);
            stored.insert(stored.end(), values.begin(), values.end());
            write_file();
            return true;
        }
        void write_file() override { writes += 1; }
    };
    auto jar = std::make_shared<Jar>();
    auto t = fake();
    ClientConfig config;
    config.cookies = CookieSetting::use(jar);
    OutcomeBox box;
    auto submission = client_over(t, std::move(config))->submit(get(), box.callback());
    // The Set-Cookie on the redirect is stored before the redirect is followed, so the second
    // request already carries it.
    t->attempt(0)->emit(head(302, {{"Set-Cookie", "a=1; Path=/"}, {"Location", "/next"}}));
    ASSERT_EQ(t->count(), 2u);
    const auto& headers = t->attempt(1)->request.headers;
    // The plain GET has no other headers, so Cookie is the only one.
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0], (Header{"Cookie", "a=1"}));
    EXPECT_EQ(jar->writes, 1);
}

namespace {

// Answers every question with what the test scripted, from the asking thread.
struct Delegates : AuthDelegate, TrustDelegate {
    std::optional<DelegateAnswer> answer;  // none: never answers
    std::vector<std::string> asked;
    void on_challenge(const AuthChallengeInfo& info, Responder r) override {
        // asked is written on the asking thread without a lock; the test reads it only after the
        // answer reached the handle.
        asked.push_back("auth " + info.challenge.realm);
        if (answer) r.answer(*answer);
    }
    void on_server_trust(const TrustInfo& info, Responder r) override {
        asked.push_back("trust " + info.host);
        if (answer) r.answer(*answer);
    }
};

}  // namespace

TEST_F(Pipeline, TransportChallengesGoToTheDelegatesAndAnswersReachTheTransport) {
    using A = ChallengeAnswer::Kind;
    using D = DelegateAnswer::Kind;
    struct Case {
        bool credential;  // else a certificate chain
        bool with_delegate;
        std::optional<D> answer;
        A expected;
    };
    // Credential challenges map Credentials to UseCredential, Cancel to Cancel, and Proceed or no
    // delegate to DefaultHandling. Trust challenges map Trust to Accept and Distrust or Cancel to
    // Reject. An unanswered question falls back to DefaultHandling after question_timeout.
    const Case cases[] = {
        {true, true, D::Credentials, A::UseCredential}, {true, true, D::Cancel, A::Cancel},
        {true, true, D::Proceed, A::DefaultHandling},   {true, false, std::nullopt, A::DefaultHandling},
        {false, true, D::Trust, A::Accept},             {false, true, D::Distrust, A::Reject},
        {false, true, D::Cancel, A::Reject},            {false, true, std::nullopt, A::DefaultHandling},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.credential) + std::to_string(c.with_delegate) + std::to_string(int(c.expected)));
        auto t = fake();
        t->caps.flags[TransportCapabilities::server_trust] = true;
        auto delegates = std::make_shared<Delegates>();
        if (c.answer) delegates->answer = DelegateAnswer{*c.answer, "user", "pw", {}};
        ClientConfig config;
        config.question_timeout = Duration::from_millis(50);  // unanswered: the default answer
        if (c.with_delegate) {
            config.auth_delegate = delegates;
            config.trust_delegate = delegates;
        }
        // Raised inside start, before the handle exists: the answer waits for it.
        t->on_start = [&](FakeTransport::Attempt& a) {
            if (c.credential) a.emit(ChallengeEvent{CredentialChallenge{0, "example.com", "realm", 7}});
            else a.emit(ChallengeEvent{CertificateChain{"example.com", {}, true, 7}});
        };
        auto submission = client_over(t, std::move(config))->submit(get(), [](Outcome) {});
        auto handle = t->attempt(0)->handle;
        // The answer may arrive from another thread after the 50 ms question timeout, so the test
        // polls for up to 5 seconds.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(handle->mutex);
                if (!handle->answers.empty()) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(handle->mutex);
        ASSERT_EQ(handle->answers.size(), 1u);
        // The answer carries the challenge's id 7 back to the transport.
        EXPECT_EQ(handle->answers[0].first, 7u);
        EXPECT_EQ(handle->answers[0].second.kind, c.expected);
        if (c.expected == A::UseCredential) {
            EXPECT_EQ(handle->answers[0].second.user, "user");
            EXPECT_EQ(handle->answers[0].second.password, "pw");
        }
        // A configured delegate is asked exactly once; without delegates nothing is asked.
        EXPECT_EQ(delegates->asked.size(), c.with_delegate ? 1u : 0u);
    }
}
