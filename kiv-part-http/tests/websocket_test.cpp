// WebSockets over libcurl against a local peer (tests/fixtures/ws_peer.py).
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <fmt/core.h>

#include "kiv/http/client.hpp"
#include "kiv/http/curl.hpp"
#include "test_server.hpp"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;

// The one WebSocket peer child. `stdin_fd` stays open for the peer's lifetime, and `port` comes
// from the peer's first stdout line.
struct WsPeerProcess {
    int pid = -1;
    int stdin_fd = -1;
    int port = 0;
};

// Null until the first ws_peer() call; StopWsPeer deletes it and resets it to null after all
// tests.
WsPeerProcess* peer_process = nullptr;

// Starts the peer on first use and blocks until it prints "ready <port>". If the spawn fails or
// the line does not match, it throws and leaves peer_process null, so a later call spawns again.
const WsPeerProcess& ws_peer() {
    if (peer_process) return *peer_process;
    auto* p = new WsPeerProcess();
    const std::string script = std::string(KIV_TEST_FIXTURES) + "/ws_peer.py";
    // Debian's interpreter: the websockets module is its package.
    const char* python = g_file_test("/usr/bin/python3", G_FILE_TEST_IS_EXECUTABLE) ? "/usr/bin/python3" : "python3";
    // G_SPAWN_SEARCH_PATH lets the bare "python3" fallback be found on PATH.
    const char* argv[] = {python, script.c_str(), nullptr};
    GPid pid = 0;
    int out_fd = -1;
    GError* error = nullptr;
    // The child's stdin and stdout become pipes; a null stderr pointer leaves the child writing to
    // the test's own stderr.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &pid, &p->stdin_fd, &out_fd, nullptr, &error)) {
        std::string message = error ? error->message : "spawn failed";
        g_clear_error(&error);
        throw std::runtime_error("could not start the WebSocket peer: " + message);
    }
    p->pid = pid;
    // fdopen wraps the stdout pipe for fgets; the fclose below also closes out_fd, so the parent
    // keeps only the stdin pipe.
    FILE* out = fdopen(out_fd, "r");
    char line[256] = {};
    // sscanf must fill exactly one field: a line "ready 8765" sets port to 8765, and anything else
    // throws.
    if (!out || !fgets(line, sizeof line, out) || std::sscanf(line, "ready %d", &p->port) != 1)
        throw std::runtime_error("the WebSocket peer did not start");
    fclose(out);
    peer_process = p;
    return *p;
}

class StopWsPeer : public ::testing::Environment {
public:
    // Closes the peer's stdin, sends SIGTERM, then reaps the child with waitpid so no zombie is
    // left.
    void TearDown() override {
        if (!peer_process) return;
        close(peer_process->stdin_fd);
        kill(peer_process->pid, SIGTERM);
        waitpid(peer_process->pid, nullptr, 0);
        delete peer_process;
        peer_process = nullptr;
    }
};
// Runs during static initialisation; gtest takes ownership of the environment and calls TearDown
// once after all tests.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new StopWsPeer());

// Collects the events of one WebSocket.
struct Events : std::enable_shared_from_this<Events> {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<WsEvent> events;

    // The lambda captures a shared_ptr to this object, so the collector outlives the test's own
    // pointer for as long as the transport holds the handler. shared_from_this requires that
    // Events is already owned by a shared_ptr, which is why every test uses make_shared.
    WsHandler handler() {
        return std::make_shared<const std::function<void(WsEvent)>>([self = shared_from_this()](WsEvent e) {
            std::lock_guard lock(self->mutex);
            self->events.push_back(std::move(e));
            self->cv.notify_all();
        });
    }
    // Waits until `n` events arrived (or a few seconds passed); returns them.
    std::vector<WsEvent> wait_for(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex);
        // On timeout it still returns what arrived, so callers check the size with ASSERT before
        // indexing.
        cv.wait_for(lock, limit, [&] { return events.size() >= n; });
        return events;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

struct SendResult : std::enable_shared_from_this<SendResult> {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::expected<void, HttpError>> results;
    // As in Events::handler, the capture keeps the object alive until the transport drops the
    // completion, which is why it too is created with make_shared.
    WsCompletion completion() {
        return [self = shared_from_this()](std::expected<void, HttpError> r) {
            std::lock_guard lock(self->mutex);
            self->results.push_back(std::move(r));
            self->cv.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return results.size();
    }
    // Every caller expects the results to come; the bound only keeps a broken run from
    // hanging, so it is generous for slow (sanitizer, loaded) machines.
    std::vector<std::expected<void, HttpError>> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 60s, [&] { return results.size() >= n; });
        return results;
    }
};

// The first call also starts the peer. The 5 s connect timeout keeps a dead peer from stalling a
// test.
TransportRequest ws_request(std::string_view path, std::vector<std::string> subprotocols = {}) {
    TransportRequest r;
    r.method = "GET";
    r.url = fmt::format("ws://127.0.0.1:{}{}", ws_peer().port, path);
    r.subprotocols = std::move(subprotocols);
    r.connect_timeout = Duration::from_secs(5);
    return r;
}

// `message_limit` becomes `size_limit_large`; MessagesAboveTheLargeLimitEndTheWebSocket shows it
// caps the size of incoming messages.
std::shared_ptr<curl::CurlTransport> transport(std::uint64_t message_limit = 67108864) {
    TransportConfig config;
    config.size_limit_large = message_limit;
    return std::make_shared<curl::CurlTransport>(config);
}

bool ws_available() { return curl::Runtime::process()->capabilities().has(TransportCapabilities::websockets); }

#define REQUIRE_WS()                                                                              \
    if (!ws_available()) GTEST_SKIP() << "the installed libcurl has no WebSocket support (needs " \
                                         "8.11 with ws; see kiv-part-http/setup-backports.sh)"

// Gives none for non-message events and for binary messages.
std::optional<std::string> text_of(const WsEvent& e) {
    if (const auto* m = std::get_if<WsMessage>(&e.value))
        if (const auto* t = std::get_if<std::string>(&m->value)) return *t;
    return std::nullopt;
}

TEST(CurlWebSocket, SubprotocolsAreOfferedInOneHeaderAndTheAnswerIsReported) {
    REQUIRE_WS();
    auto t = transport();
    auto offered = std::make_shared<Events>();
    // Both subprotocols are offered. Two credits let the peer's two replies through, so three
    // events arrive: the WsOpen, the offer header the peer received, and the protocol it chose.
    auto h1 = t->open_websocket(ws_request("/protocol", {"superchat", "chat"}), offered->handler());
    h1->grant_credit(2);
    auto e = offered->wait_for(3);
    ASSERT_EQ(e.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<WsOpen>(e[0].value));
    EXPECT_EQ(std::get<WsOpen>(e[0].value).subprotocol, std::optional<std::string>("chat"));
    // The two offers reach the peer as one comma-separated header, not as two headers.
    EXPECT_EQ(text_of(e[1]), "superchat, chat");
    EXPECT_EQ(text_of(e[2]), "chat");

    auto plain = std::make_shared<Events>();
    auto h2 = t->open_websocket(ws_request("/protocol"), plain->handler());
    h2->grant_credit(2);
    e = plain->wait_for(3);
    ASSERT_EQ(e.size(), 3u);
    // With nothing offered, the open event reports no subprotocol.
    EXPECT_EQ(std::get<WsOpen>(e[0].value).subprotocol, std::nullopt);
    EXPECT_EQ(text_of(e[1]), "-");  // no header was sent
}

TEST(CurlWebSocket, FragmentsArriveAsOneMessageWithTheFirstFramesKind) {
    REQUIRE_WS();
    auto events = std::make_shared<Events>();
    auto h = transport()->open_websocket(ws_request("/fragments"), events->handler());
    // The surplus credit is harmless. The first message is put together from several fragments as
    // text "abcdef", and the second is binary.
    h->grant_credit(5);
    auto e = events->wait_for(3);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(text_of(e[1]), "abcdef");
    const auto& binary = std::get<WsMessage>(e[2].value);
    EXPECT_EQ(std::get<Bytes>(binary.value), (Bytes{1, 2}));
}

TEST(CurlWebSocket, CloseFramesGiveTheirCodeAndReason) {
    REQUIRE_WS();
    struct Case {
        const char* path;
        std::uint16_t code;
        const char* reason;
    };
    // The last two paths give no usable close code, so the event reports 1005 with an empty
    // reason.
    for (const Case& c : {Case{"/close/4000", 4000, "bye"}, Case{"/close/1000", 1000, "bye"},
                          Case{"/close-empty", 1005, ""}, Case{"/close-one", 1005, ""}}) {
        SCOPED_TRACE(c.path);
        auto events = std::make_shared<Events>();
        auto h = transport()->open_websocket(ws_request(c.path), events->handler());
        // One credit is enough for the reader to reach the close frame; the two events are the
        // WsOpen and the WsClose.
        h->grant_credit(1);
        auto e = events->wait_for(2);
        ASSERT_EQ(e.size(), 2u);
        ASSERT_TRUE(std::holds_alternative<WsClose>(e[1].value));
        EXPECT_EQ(std::get<WsClose>(e[1].value).code, c.code);
        EXPECT_EQ(std::get<WsClose>(e[1].value).reason, c.reason);

        // Once ended, sends fail instead of waiting forever.
        auto sent = std::make_shared<SendResult>();
        // After the close, a send completes with an error instead of queueing.
        h->send(WsMessage{std::string("late")}, sent->completion());
        auto r = sent->wait_for(1);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_FALSE(r[0].has_value());
        EXPECT_EQ(to_string(r[0].error()), "the WebSocket is closed");
    }
}

TEST(CurlWebSocket, InvalidUtf8TextIsDeliveredWithReplacements) {
    REQUIRE_WS();
    auto events = std::make_shared<Events>();
    auto h = transport()->open_websocket(ws_request("/invalid-utf8"), events->handler());
    h->grant_credit(1);
    auto e = events->wait_for(2);
    ASSERT_EQ(e.size(), 2u);
    const auto text = text_of(e[1]);
    ASSERT_TRUE(text);
    // The whole delivered text must be valid UTF-8, and at least one replacement character must
    // appear.
    EXPECT_TRUE(g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr));
    EXPECT_NE(text->find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD
}

TEST(CurlWebSocket, NothingIsReadWithoutCredit) {
    REQUIRE_WS();
    auto events = std::make_shared<Events>();
    auto h = transport()->open_websocket(ws_request("/count"), events->handler());
    // This first event is the WsOpen, which arrives without any credit.
    events->wait_for(1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events->count(), 1u);  // Open only
    h->grant_credit(1);
    auto e = events->wait_for(2);
    // The pause confirms that one credit let exactly one message through.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(events->count(), 2u);
    EXPECT_EQ(text_of(e[1]), "1");
    // Ten credits let the rest through; event 5 is the fifth message, "5".
    h->grant_credit(10);
    e = events->wait_for(6);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(text_of(e[5]), "5");

    // A ping is not a message: it uses no credit and the text after it arrives.
    auto pinged = std::make_shared<Events>();
    auto p = transport()->open_websocket(ws_request("/ping-then-text"), pinged->handler());
    p->grant_credit(1);
    e = pinged->wait_for(2);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(text_of(e[1]), "after ping");
}

// The three sends are issued before the upgrade completes; they are queued and must reach the echo
// peer in order. The 4 MiB binary message must come back byte for byte.
TEST(CurlWebSocket, SendsQueuedBeforeTheUpgradeGoInOrderAndLargeFramesGoWhole) {
    REQUIRE_WS();
    auto events = std::make_shared<Events>();
    auto sent = std::make_shared<SendResult>();
    auto h = transport()->open_websocket(ws_request("/echo"), events->handler());
    h->send(WsMessage{std::string("one")}, sent->completion());
    h->send(WsMessage{std::string("two")}, sent->completion());
    Bytes big(4 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = test_peer::pattern_byte(i);
    h->send(WsMessage{big}, sent->completion());
    h->grant_credit(3);
    auto r = sent->wait_for(3);
    ASSERT_EQ(r.size(), 3u);
    for (const auto& x : r) EXPECT_TRUE(x.has_value());
    // Four events: the WsOpen and the three echoes. The longer limit allows for the 4 MiB round
    // trip.
    auto e = events->wait_for(4, 15000ms);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(text_of(e[1]), "one");
    EXPECT_EQ(text_of(e[2]), "two");
    EXPECT_EQ(std::get<Bytes>(std::get<WsMessage>(e[3].value).value), big);
}

TEST(CurlWebSocket, ASendIsDoneOnlyWhenAllOfItWent) {
    REQUIRE_WS();
    // 16 MiB cannot all sit in the socket buffers while the peer reads nothing.
    auto events = std::make_shared<Events>();
    auto sent = std::make_shared<SendResult>();
    // The peer reads nothing for 4 s, far longer than the check below waits.
    auto h = transport()->open_websocket(ws_request("/slow-read?delay=4"), events->handler());
    Bytes big(16 << 20);
    // Indexing with i * 7 makes the contents differ from the 4 MiB test's pattern.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = test_peer::pattern_byte(i * 7);
    h->send(WsMessage{big}, sent->completion());
    h->send(WsMessage{std::string("after")}, sent->completion());
    std::this_thread::sleep_for(700ms);
    // No completion has fired yet, because the large frame is not fully written; "after" waits
    // behind it.
    EXPECT_EQ(sent->count(), 0u);  // still going out
    auto r = sent->wait_for(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].has_value());
    EXPECT_TRUE(r[1].has_value());
    // The credits are granted only after both sends completed, so the echoes are read later.
    h->grant_credit(2);
    auto e = events->wait_for(3, 20000ms);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(std::get<Bytes>(std::get<WsMessage>(e[1].value).value), big);
    EXPECT_EQ(text_of(e[2]), "after");
}

TEST(CurlWebSocket, UpgradeRefusedIsAnError) {
    REQUIRE_WS();
    auto events = std::make_shared<Events>();
    auto h = transport()->open_websocket(ws_request("/reject"), events->handler());
    // The peer answers the upgrade with 200. The only event is that error, with no WsOpen before
    // it.
    auto e = events->wait_for(1);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<HttpError>(e[0].value));
    EXPECT_EQ(std::get<HttpError>(e[0].value), HttpError::other("the server answered 200 to the upgrade"));
}

TEST(CurlWebSocket, MessagesAboveTheLargeLimitEndTheWebSocket) {
    REQUIRE_WS();
    auto events = std::make_shared<Events>();
    // A 5000-byte message against a 1000-byte limit ends the WebSocket with too_large after the
    // WsOpen.
    auto h = transport(1000)->open_websocket(ws_request("/big?size=5000"), events->handler());
    h->grant_credit(1);
    auto e = events->wait_for(2);
    ASSERT_EQ(e.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<HttpError>(e[1].value));
    EXPECT_EQ(std::get<HttpError>(e[1].value), HttpError::too_large(1000));

    auto within = std::make_shared<Events>();
    // A message of exactly the limit is delivered, so the limit is inclusive.
    auto w = transport(1000)->open_websocket(ws_request("/big?size=1000"), within->handler());
    w->grant_credit(1);
    e = within->wait_for(2);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(std::get<Bytes>(std::get<WsMessage>(e[1].value).value).size(), 1000u);
}

TEST(CurlWebSocket, DroppingTheHandleClosesTheConnection) {
    REQUIRE_WS();
    auto events = std::make_shared<Events>();
    auto h = transport()->open_websocket(ws_request("/echo"), events->handler());
    events->wait_for(1);
    // Dropping the last handle makes the transport close the WebSocket normally, with code 1000.
    h.reset();
    auto e = events->wait_for(2);
    ASSERT_EQ(e.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<WsClose>(e[1].value));
    EXPECT_EQ(std::get<WsClose>(e[1].value).code, 1000);
}

TEST(CurlWebSocket, TheClientOpensWebSocketsAndRefusesOtherUrls) {
    REQUIRE_WS();
    auto client = HttpClient::create(ClientConfig{});
    HttpRequest request;
    // The spaces around the URL are accepted by the client.
    request.url = fmt::format(" ws://127.0.0.1:{}/echo ", ws_peer().port);
    auto events = std::make_shared<Events>();
    auto h = client->open_websocket(request, events->handler());
    // A null completion is allowed for a send.
    h->send(WsMessage{std::string("through the client")}, nullptr);
    h->grant_credit(1);
    auto e = events->wait_for(2);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(text_of(e[1]), "through the client");

    auto refused = std::make_shared<Events>();
    request.url = "https://127.0.0.1/echo";
    auto r = client->open_websocket(request, refused->handler());
    // The refusal is delivered before open_websocket returns. That is why the count and the events
    // are read here without waiting.
    ASSERT_EQ(refused->count(), 1u);
    EXPECT_EQ(std::get<HttpError>(refused->events[0].value), HttpError::bad_url("https://127.0.0.1/echo"));
    auto sent = std::make_shared<SendResult>();
    r->send(WsMessage{std::string("x")}, sent->completion());
    // A send on the refused handle fails at once as well.
    ASSERT_EQ(sent->results.size(), 1u);
    EXPECT_FALSE(sent->results[0].has_value());
}

TEST(CurlWebSocket, ALibcurlWithoutWebSocketsReportsUnsupported) {
    // An older libcurl (when one is installed) and no libcurl at all.
    for (const char* name : {"libcurl-gnutls.so.4", "libkiv-no-such-curl.so.4"}) {
        SCOPED_TRACE(name);
        curl::RuntimeOptions options;
        options.library_names = {name};
        auto runtime = curl::Runtime::create(options);
        // A library that loads and supports WebSockets is skipped: this test covers only a libcurl
        // without WebSockets and a missing libcurl.
        if (runtime->library_loaded() && runtime->capabilities().has(TransportCapabilities::websockets)) continue;
        EXPECT_FALSE(runtime->capabilities().has(TransportCapabilities::flag13));
        curl::CurlTransport t(TransportConfig{}, runtime);
        auto events = std::make_shared<Events>();
        auto h = t.open_websocket(ws_request("/echo"), events->handler());
        // Unsupported is reported synchronously, so the event is already there when open_websocket
        // returns.
        ASSERT_EQ(events->count(), 1u);  // at once
        EXPECT_EQ(std::get<HttpError>(events->events[0].value), HttpError::unsupported());
        auto sent = std::make_shared<SendResult>();
        h->send(WsMessage{std::string("x")}, sent->completion());
        ASSERT_EQ(sent->results.size(), 1u);
        EXPECT_EQ(sent->results[0].error(), HttpError::unsupported());
    }
}

}  // namespace
}  // namespace kiv::http
