// End-to-end exchanges against the local HTTPS peer: the whole client (pipeline,
// journal, libcurl worker) over real TLS with verification on.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kiv/async/task.hpp"
#include "kiv/http/client.hpp"
#include "kiv/http/curl.hpp"
#include "test_server.hpp"

using namespace kiv::http;
using kiv::http::test_peer::test_server;
namespace peer = kiv::http::test_peer;
using namespace std::chrono_literals;

namespace {

// Starts the exchange on the given client (the shared one by default) and blocks until it
// finishes, returning either the response or the HttpError.
Outcome fetch(HttpRequest request, const std::shared_ptr<HttpClient>& client = HttpClient::shared()) {
    auto exchange = Exchange::start_on(client, std::move(request));
    return kiv::async::block_on(exchange);
}

// Sets only the URL and a 15 s connect limit; the method and every other field keep their
// defaults.
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.connect_timeout = Duration::from_secs(15);
    return r;
}

// The Content-Type header set here tells the redirect tests whether the body was carried over to
// the next request.
HttpRequest post(std::string url, std::string_view body) {
    HttpRequest r = get(std::move(url));
    r.method = Method::Post;
    r.body = SharedBody{std::make_shared<const Bytes>(body.begin(), body.end())};
    r.headers = {{"Content-Type", "text/plain"}};
    return r;
}

// /echo answers with JSON describing the request it received; the response body is parsed as that
// JSON.
nlohmann::json echo_of(const HttpResponse& response) {
    return nlohmann::json::parse(std::string(response.body.begin(), response.body.end()));
}

// echo["headers"] is an array of [name, value] pairs. This returns the first pair whose name
// matches without regard to case, or nullopt when none does.
std::optional<std::string> echo_header(const nlohmann::json& echo, std::string_view name) {
    for (const auto& h : echo["headers"])
        if (ascii_iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
    return std::nullopt;
}

std::string echo_body(const nlohmann::json& echo) {
    gsize n = 0;
    // The echoed body is base64. The decoded buffer must be released with g_free, and n carries
    // its length, so bytes after an embedded NUL are kept.
    guchar* raw = g_base64_decode(echo["body"].get<std::string>().c_str(), &n);
    std::string out(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    return out;
}

// For example, pattern_url("/large", 300000) gives the peer URL for "/large?size=300000".
std::string pattern_url(std::string_view path, std::uint64_t size) {
    return test_server().url(std::string(path) + "?size=" + std::to_string(size));
}

// Waits until `done` holds, for at most 20 s (a bound against hanging, not a timing check).
template <class F>
bool eventually(F done) {
    // 2000 polls of 10 ms each give the 20 s bound, and one last check runs after the loop.
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::shared_ptr<HttpClient> client_with(ClientConfig config) { return HttpClient::create(std::move(config)); }

}  // namespace

TEST(Exchange, GetOverHttpsDeliversStatusHeadersFinalUrlAndBody) {
    const std::uint64_t size = 300000;
    const std::string url = pattern_url("/large", size);
    auto outcome = fetch(get(url));
    ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
    EXPECT_EQ(outcome->status, 200);
    // With no redirect, the final URL is the requested one unchanged.
    EXPECT_EQ(outcome->final_url, url);
    EXPECT_EQ(outcome->header("content-length"), "300000");
    // The body is checked by its SHA-256 against the peer's hash for a pattern of this size.
    EXPECT_EQ(peer::sha256_hex(outcome->body.data(), outcome->body.size()), peer::pattern_sha256(size));
    ASSERT_TRUE(outcome->transfer_facts.has_value());
    const TransferFacts& facts = *outcome->transfer_facts;
    EXPECT_EQ(facts.http_version, "http/1.1");
    EXPECT_EQ(facts.remote_ip, "127.0.0.1");
    EXPECT_EQ(facts.bytes_received, size);
    EXPECT_EQ(facts.redirect_count, 0u);
    // A new connection spent time on its TLS handshake; a reused one did not.
    EXPECT_EQ(facts.tls.has_value(), !facts.reused.value_or(false));
}

TEST(Exchange, AwaitedFromACoroutineTask) {
    // Exchange::start is awaited inside a coroutine task; a failed exchange maps to -1, and
    // block_on drives the task to completion.
    auto task = [](std::string url) -> kiv::async::Task<int> {
        auto outcome = co_await Exchange::start(get(url));
        co_return outcome ? outcome->status : -1;
    }(test_server().url("/status/204"));
    EXPECT_EQ(kiv::async::block_on(task), 204);
}

TEST(Exchange, PostSendsBodyAndHeadersAndReportsUploadProgress) {
    const std::string body(200000, 'p');
    auto request = post(test_server().url("/echo"), body);
    request.headers.emplace_back("X-Kiv-Test", "yes");
    std::mutex m;
    std::uint64_t last_sent = 0;
    std::optional<std::uint64_t> last_total;
    // The callback can run off the test thread, so it stores only the latest report, under m.
    request.progress = std::make_shared<const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>>(
        [&](std::uint64_t sent, std::optional<std::uint64_t> total) {
            std::lock_guard lock(m);
            last_sent = sent;
            last_total = total;
        });
    auto outcome = fetch(request);
    ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
    auto echo = echo_of(*outcome);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo_body(echo), body);
    EXPECT_EQ(echo_header(echo, "X-Kiv-Test"), "yes");
    std::lock_guard lock(m);
    // The final report must cover the whole 200000-byte body with a known total.
    EXPECT_EQ(last_sent, body.size());
    EXPECT_EQ(last_total, body.size());
}

TEST(Exchange, MethodsAndBodiesReachThePeerAsSent) {
    struct Case {
        Method method;
        const char* body;  // null: no body
        const char* content_length;  // as the peer saw it; null: none
    };
    // A null body sends none. POST without a body still announces "0", and GET with a body
    // announces its length, while OPTIONS and DELETE without a body send no Content-Length at all.
    const Case cases[] = {
        {Method::Post, nullptr, "0"},   {Method::Post, "abc", "3"}, {Method::Put, "put body", "8"},
        {Method::Delete, "gone", "4"},  {Method::Patch, "p", "1"},  {Method::Get, "odd", "3"},
        {Method::Options, nullptr, nullptr}, {Method::Delete, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(method_name(c.method)) + (c.body ? " with a body" : ""));
        auto request = get(test_server().url("/echo"));
        request.method = c.method;
        if (c.body) request.body = SharedBody{std::make_shared<const Bytes>(c.body, c.body + strlen(c.body))};
        auto outcome = fetch(request);
        ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
        auto echo = echo_of(*outcome);
        EXPECT_EQ(echo["method"], method_name(c.method));
        EXPECT_EQ(echo_body(echo), c.body ? c.body : "");
        EXPECT_EQ(echo_header(echo, "Content-Length"),
                  c.content_length ? std::optional<std::string>(c.content_length) : std::nullopt);
    }
}

TEST(Exchange, RedirectsChangeMethodAndBodyAsTheStatusSays) {
    struct Case {
        int status;
        Method method;
        const char* expected_method;
        bool body_kept;
    };
    const Case cases[] = {
        {302, Method::Post, "POST" /*unused*/, false}, {307, Method::Post, "POST", true},
        {308, Method::Put, "PUT", true},              {303, Method::Put, "GET", false},
        {301, Method::Post, "GET", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string target = test_server().url("/echo");
        auto request = post(test_server().url("/redirect?status=" + std::to_string(c.status) + "&to=/echo"), "payload");
        request.method = c.method;
        auto outcome = fetch(request);
        ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
        EXPECT_EQ(outcome->status, 200);
        EXPECT_EQ(outcome->final_url, target);
        ASSERT_TRUE(outcome->transfer_facts);
        EXPECT_EQ(outcome->transfer_facts->redirect_count, 1u);
        auto echo = echo_of(*outcome);
        EXPECT_EQ(echo["method"], c.status == 302 ? "GET" : c.expected_method);
        EXPECT_EQ(echo_body(echo), c.body_kept ? "payload" : "");
        // post() sets Content-Type together with the body, so the header must arrive exactly when
        // the body was kept.
        EXPECT_EQ(echo_header(echo, "Content-Type").has_value(), c.body_kept);
    }
}

TEST(Exchange, CrossOriginRedirectDropsAuthorizationSameOriginKeepsIt) {
    for (bool cross : {true, false}) {
        SCOPED_TRACE(cross);
        const std::string target = cross ? test_server().other_url("/echo") : test_server().url("/echo");
        // The target is escaped because its own ':' and '/' would otherwise break the redirect's
        // query string.
        gchar* escaped = g_uri_escape_string(target.c_str(), nullptr, FALSE);
        auto request = get(test_server().url(std::string("/redirect?status=302&to=") + escaped));
        g_free(escaped);
        request.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
        auto outcome = fetch(request);
        ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
        EXPECT_EQ(outcome->final_url, target);
        auto echo = echo_of(*outcome);
        // Authorization survives only a same-origin redirect, while X-Other reaches the target in
        // both cases.
        EXPECT_EQ(echo_header(echo, "Authorization").has_value(), !cross);
        EXPECT_EQ(echo_header(echo, "X-Other"), "kept");
    }
}

TEST(Exchange, TenRedirectsAreFollowedTheEleventhFails) {
    auto ten = fetch(get(test_server().url("/chain/10")));
    ASSERT_TRUE(ten.has_value()) << to_string(ten.error());
    EXPECT_EQ(std::string(ten->body.begin(), ten->body.end()), "end");
    // Ten hops are followed and the chain's final body is "end"; one more hop fails with
    // too_many_redirects instead.
    EXPECT_EQ(ten->transfer_facts->redirect_count, 10u);

    auto eleven = fetch(get(test_server().url("/chain/11")));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_EQ(eleven.error(), HttpError::too_many_redirects());
    EXPECT_EQ(to_string(eleven.error()), "too many redirects");
}

TEST(Exchange, RedirectsThatCannotBeFollowedAreDelivered) {
    // A Location with another scheme, and a client whose policy is never to follow.
    auto ftp = fetch(get(test_server().url("/redirect?status=301&to=ftp://127.0.0.1/file")));
    ASSERT_TRUE(ftp.has_value());
    EXPECT_EQ(ftp->status, 301);
    EXPECT_EQ(ftp->header("Location"), "ftp://127.0.0.1/file");

    ClientConfig config;
    config.redirects = RedirectPolicy::never();
    auto never = fetch(get(test_server().url("/redirect?status=302&to=/echo")), client_with(std::move(config)));
    ASSERT_TRUE(never.has_value());
    EXPECT_EQ(never->status, 302);
}

TEST(Exchange, RelativeLocationResolvesAgainstTheAnsweringUrl) {
    // The relative Location "a/b/../../echo?x=1" resolves against the /redirect URL: merging gives
    // /a/b/../../echo, and removing the dot segments leaves /echo?x=1.
    auto outcome = fetch(get(test_server().url("/redirect?status=302&to=a/b/../../echo%3Fx%3D1")));
    ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
    EXPECT_EQ(outcome->final_url, test_server().url("/echo?x=1"));
}

TEST(Exchange, StalledServerTimesOutOnTheConnectLimit) {
    auto request = get(test_server().url("/stall"));
    // A 1 s connect limit is enough to fail a server that stalls with a timeout.
    request.connect_timeout = Duration::from_secs(1);
    auto outcome = fetch(request);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), HttpError::timeout());
}

TEST(Exchange, TotalTimeoutFailsAStalledExchange) {
    auto request = get(test_server().url("/stall"));
    // No connect limit is shortened here; a 300 ms total limit alone must end the stalled
    // exchange.
    request.total_timeout = Duration::from_millis(300);
    auto outcome = fetch(request);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), HttpError::timeout());
}

TEST(Exchange, DroppingTheHandleMidBodyCancelsTheTransfer) {
    const std::string url = test_server().url("/slow?size=4194304&delay_ms=20");
    auto journal = TransportHub::process()->journal();
    std::shared_ptr<JournalEntry> entry;
    {
        // A single poll with a fresh Context starts the transfer. The test then waits until this
        // URL's journal entry shows received bytes, and leaving the block destroys the exchange.
        auto exchange = Exchange::start(get(url));
        kiv::async::Context cx;
        EXPECT_FALSE(exchange.poll(cx).has_value());
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : journal->entries())
                if (e->snapshot().url == url && e->snapshot().counters.bytes_received > 0) entry = e;
            return entry != nullptr;
        }));
    }
    // Destroying the exchange must finish its entry as "cancelled" before all 4 MiB have arrived.
    ASSERT_TRUE(eventually([&] { return entry->snapshot().finished; }));
    EXPECT_EQ(entry->snapshot().outcome, "cancelled");
    EXPECT_LT(entry->snapshot().counters.bytes_received, 4194304u);
}

TEST(Exchange, AbandonedStreamNeverSeesAnEnd) {
    std::mutex m;
    std::condition_variable cv;
    int chunks = 0;
    bool ended = false;
    Submission submission = HttpClient::shared()->submit_streaming(
        get(test_server().url("/slow?size=4194304&delay_ms=20")), [](auto) {},
        [&](BodyEvent event) {
            std::lock_guard lock(m);
            if (std::holds_alternative<BodyChunk>(event)) chunks += 1;
            else ended = true;
            cv.notify_all();
            return true;
        });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return chunks > 0; }));
    }
    // After abandon, the test waits 300 ms; no terminal event may reach the callback in that time.
    submission.abandon();
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(m);
    EXPECT_FALSE(ended);
}

TEST(Exchange, LargeBodyStreamsWithIdenticalBytes) {
    // A 64 MiB body is hashed chunk by chunk as it arrives, so it is never held whole.
    const std::uint64_t size = 64ull << 20;
    std::mutex m;
    std::condition_variable cv;
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    std::uint64_t received = 0;
    std::size_t largest_chunk = 0;
    std::optional<std::expected<ResponseHead, HttpError>> head;
    std::optional<BodyEvent> last;
    auto submission = HttpClient::shared()->submit_streaming(
        get(pattern_url("/large", size)),
        [&](std::expected<ResponseHead, HttpError> h) {
            std::lock_guard lock(m);
            head = std::move(h);
        },
        [&](BodyEvent event) {
            std::lock_guard lock(m);
            if (auto* chunk = std::get_if<BodyChunk>(&event)) {
                g_checksum_update(sum, chunk->bytes.data(), static_cast<gssize>(chunk->bytes.size()));
                received += chunk->bytes.size();
                largest_chunk = std::max(largest_chunk, chunk->bytes.size());
                return true;
            }
            last = std::move(event);
            cv.notify_all();
            // The first event that is not a chunk is stored as last, and the waiting thread is
            // woken.
            return false;
        });
    std::unique_lock lock(m);
    // The bound is 120 s because of the body size; it only guards against hanging.
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return last.has_value(); }));
    ASSERT_TRUE(head && head->has_value());
    EXPECT_EQ((*head)->content_length, size);
    EXPECT_TRUE(std::holds_alternative<EndEvent>(*last));
    EXPECT_EQ(received, size);
    EXPECT_LE(largest_chunk, 65536u);
    EXPECT_EQ(std::string(g_checksum_get_string(sum)), peer::pattern_sha256(size));
    g_checksum_free(sum);
}

TEST(Exchange, BodiesPastTheSmallLimitFailTooLarge) {
    // Announced by Content-Length, and found while collecting a body of unknown length.
    ClientConfig small;
    // The 200000-byte body is announced by Content-Length and exceeds this 100000-byte limit.
    small.size_limit_small = 100000;
    auto announced = fetch(get(pattern_url("/large", 200000)), client_with(std::move(small)));
    ASSERT_FALSE(announced.has_value());
    EXPECT_EQ(announced.error(), HttpError::too_large(100000));

    // With the default config, 9000000 unannounced bytes exceed the 8388608-byte (8 × 1048576)
    // limit. The 100000-byte case below stays within it.
    auto unannounced = fetch(get(pattern_url("/nolength", 9000000)), client_with(ClientConfig{}));
    ASSERT_FALSE(unannounced.has_value());
    EXPECT_EQ(unannounced.error(), HttpError::too_large(8388608));
    EXPECT_EQ(to_string(unannounced.error()), "response exceeds 8388608 bytes");

    auto within = fetch(get(pattern_url("/nolength", 100000)), client_with(ClientConfig{}));
    ASSERT_TRUE(within.has_value()) << to_string(within.error());
    EXPECT_EQ(within->body.size(), 100000u);
}

TEST(Exchange, WithoutLibcurlEveryExchangeIsUnsupported) {
    curl::RuntimeOptions options;
    options.library_names = {"libkiv-no-such-curl.so.4"};
    auto runtime = curl::Runtime::create(options);
    ClientConfig config;
    config.transport = std::make_shared<curl::CurlTransport>(TransportConfig{}, runtime);
    auto client = client_with(std::move(config));
    EXPECT_EQ(client->capabilities(), TransportCapabilities{});
    // Two rounds show that the failure persists after the first exchange.
    for (int i = 0; i < 2; ++i) {
        auto outcome = fetch(get(test_server().url("/echo")), client);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), HttpError::unsupported());
        EXPECT_EQ(to_string(outcome.error()), "not supported on this platform");
    }
}

TEST(Exchange, WorkerThatCannotStartFailsExchangesAtOnce) {
    curl::RuntimeOptions options;
    // A spawn hook that always refuses means the worker thread never starts. Both exchanges must
    // then fail at once with an Other error naming that cause.
    options.spawn_thread = [](std::function<void()>) { return false; };
    ClientConfig config;
    config.transport = std::make_shared<curl::CurlTransport>(TransportConfig{}, curl::Runtime::create(options));
    auto client = client_with(std::move(config));
    for (int i = 0; i < 2; ++i) {
        auto outcome = fetch(get(test_server().url("/echo")), client);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, HttpError::Kind::Other);
        EXPECT_NE(outcome.error().text.find("could not be started"), std::string::npos) << outcome.error().text;
    }
}

TEST(Exchange, RequestsThatCannotBeBuiltFailBeforeAnythingIsSent) {
    // The spaces and the gopher scheme make the URL unusable, and the error reports it exactly as
    // given.
    auto bad = fetch(get("  gopher://127.0.0.1/  "));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), HttpError::bad_url("  gopher://127.0.0.1/  "));

    auto injected = get(test_server().url("/echo"));
    // A CR LF in a header value must be refused before anything is sent.
    injected.headers = {{"X-Note", "a\r\nX-Forged: 1"}};
    auto refused = fetch(injected);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Other);

    auto missing = get(test_server().url("/echo"));
    missing.method = Method::Put;
    missing.body = FileBody{"/nonexistent/kiv-body"};
    auto no_file = fetch(missing);
    ASSERT_FALSE(no_file.has_value());
    // A missing file body fails with the system's error text.
    EXPECT_EQ(no_file.error(), HttpError::other("No such file or directory"));
}

TEST(Exchange, FileAndMultipartBodiesArriveWhole) {
    char path[] = "/tmp/kiv-http-body-XXXXXX";
    // mkstemp replaces the X characters in path, so path then names the created file.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content = "file content\nline two\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);

    auto put = get(test_server().url("/echo"));
    put.method = Method::Put;
    put.body = FileBody{path};
    auto put_outcome = fetch(put);
    ASSERT_TRUE(put_outcome.has_value()) << to_string(put_outcome.error());
    EXPECT_EQ(echo_body(echo_of(*put_outcome)), content);

    auto form = get(test_server().url("/echo"));
    form.method = Method::Post;
    form.body = MultipartBody{"XyZ",
                              {MultipartPart{"a", std::nullopt, std::nullopt, Bytes{'1', '2', '3'}},
                               MultipartPart{"f", "notes.txt", "text/plain", std::filesystem::path(path)}}};
    auto form_outcome = fetch(form);
    // The file is removed before the ASSERT, which could return early and skip the cleanup.
    unlink(path);
    ASSERT_TRUE(form_outcome.has_value()) << to_string(form_outcome.error());
    auto echo = echo_of(*form_outcome);
    EXPECT_EQ(echo_header(echo, "Content-Type"), "multipart/form-data; boundary=XyZ");
    // Each part sits between "--XyZ" lines with its headers, a blank line and its bytes. The
    // filename and Content-Type appear only for the file part, and "--XyZ--" closes the body.
    EXPECT_EQ(echo_body(echo),
              "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n123\r\n"
              "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"notes.txt\"\r\n"
              "Content-Type: text/plain\r\n\r\n" +
                  content + "\r\n--XyZ--\r\n");
}

TEST(Exchange, StatusesAndOddHeadsReachTheCaller) {
    // An error status still comes back as a response, not an HttpError.
    auto missing = fetch(get(test_server().url("/status/404")));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);

    auto interim = fetch(get(test_server().url("/interim")));
    ASSERT_TRUE(interim.has_value()) << to_string(interim.error());
    EXPECT_EQ(interim->status, 200);
    EXPECT_EQ(interim->header("X-Final"), "yes");
    EXPECT_FALSE(interim->header("X-Interim").has_value());

    // libcurl itself refuses a status line without a number.
    auto no_status = fetch(get(test_server().url("/badstatus")));
    ASSERT_FALSE(no_status.has_value());
    EXPECT_EQ(no_status.error().kind, HttpError::Kind::Other);

    // A HEAD response has an empty body but keeps the Content-Length the GET would have.
    auto head = get(pattern_url("/large", 5000));
    head.method = Method::Head;
    auto head_outcome = fetch(head);
    ASSERT_TRUE(head_outcome.has_value());
    EXPECT_TRUE(head_outcome->body.empty());
    EXPECT_EQ(head_outcome->header("Content-Length"), "5000");
}

TEST(Exchange, TrustStoreWithoutThePeersCaFailsTls) {
    const std::string ca = test_server().ca_file;
    // The system bundle lacks the peer's CA, so verification must fail as Tls. The variable is
    // restored before the ASSERTs so that later tests see the peer's CA again even if this one
    // fails.
    setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    auto outcome = fetch(get(test_server().url("/echo")));
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, HttpError::Kind::Tls) << to_string(outcome.error());
}

namespace {

// Records each redirect it is asked about and answers with the preset kind. When answer is empty
// it never answers, leaving the client to wait for its question timeout.
struct ScriptedObserver : RedirectObserver {
    std::optional<DelegateAnswer::Kind> answer;  // none: never answers
    std::mutex m;
    std::vector<RedirectInfo> seen;
    void on_redirect(const RedirectInfo& info, Responder responder) override {
        {
            std::lock_guard lock(m);
            seen.push_back(info);
        }
        if (answer) responder.answer(DelegateAnswer{*answer, {}, {}, {}});
    }
};

}  // namespace

TEST(Exchange, RedirectObserverDecides) {
    using K = DelegateAnswer::Kind;
    struct Case {
        std::optional<K> answer;
        std::optional<int> status;  // none: cancelled
    };
    // Proceed follows to 200, Decline delivers the 302 itself, and Cancel fails the exchange. With
    // no answer, the 100 ms question timeout runs out and the redirect is followed.
    const Case cases[] = {{K::Proceed, 200}, {K::Decline, 302}, {K::Cancel, std::nullopt}, {std::nullopt, 200}};
    for (const auto& c : cases) {
        auto observer = std::make_shared<ScriptedObserver>();
        observer->answer = c.answer;
        ClientConfig config;
        config.redirect_observer = observer;
        config.question_timeout = Duration::from_millis(100);  // an unanswered question follows
        auto outcome = fetch(get(test_server().url("/redirect?status=302&to=/echo")), client_with(std::move(config)));
        if (c.status) {
            ASSERT_TRUE(outcome.has_value()) << to_string(outcome.error());
            EXPECT_EQ(outcome->status, *c.status);
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), HttpError::cancelled());
        }
        // Exactly one question per exchange, describing the 302 from the GET to /echo.
        std::lock_guard lock(observer->m);
        ASSERT_EQ(observer->seen.size(), 1u);
        EXPECT_EQ(observer->seen[0].to_url, test_server().url("/echo"));
        EXPECT_EQ(observer->seen[0].method, "GET");
        EXPECT_EQ(observer->seen[0].status, 302);
    }
}

TEST(Exchange, PinsWithoutServerTrustSupportAreRefused) {
    ClientConfig config;
    // The capability test shows that server_trust is absent from this transport, so any pin makes
    // the exchange fail as unsupported.
    config.pins = {Pin{"127.0.0.1", std::nullopt}};
    auto outcome = fetch(get(test_server().url("/echo")), client_with(std::move(config)));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), HttpError::unsupported());
}

TEST(Exchange, JournalRecordsEachExchange) {
    // A private hub keeps the counters and entries limited to the two exchanges below.
    auto hub = TransportHub::create();
    ClientConfig config;
    config.hub = hub;
    auto client = client_with(std::move(config));
    auto ok = fetch(post(test_server().url("/echo"), "12345"), client);
    ASSERT_TRUE(ok.has_value());
    auto failed = fetch(get(test_server().url("/badstatus")), client);
    ASSERT_FALSE(failed.has_value());
    const auto counters = hub->journal()->counters();
    EXPECT_EQ(counters.started, 2u);
    EXPECT_EQ(counters.in_flight, 0u);
    EXPECT_EQ(counters.succeeded, 1u);
    EXPECT_EQ(counters.failed, 1u);
    // At least the 5 body bytes count as sent.
    EXPECT_GE(counters.bytes_sent, 5u);
    EXPECT_EQ(counters.bytes_received, ok->body.size());
    // Entries are in start order. The successful one carries no outcome text, while the failed one
    // carries its error's string.
    EXPECT_EQ(counters.simulated_bytes_received, 0u);
    const auto entries = hub->journal()->entries();
    ASSERT_EQ(entries.size(), 2u);
    const auto first = entries[0]->snapshot();
    EXPECT_EQ(first.method, "POST");
    EXPECT_FALSE(first.simulated);
    EXPECT_FALSE(first.outcome.has_value());
    EXPECT_EQ(entries[1]->snapshot().outcome, to_string(failed.error()));
}
