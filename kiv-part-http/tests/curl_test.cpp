// The libcurl transport on its own: capabilities, events in order, credit pacing,
// cancellation and error mapping, against the local HTTPS peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kiv/http/curl.hpp"
#include "kiv/http/request.hpp"
#include "test_server.hpp"

using namespace kiv::http;
using kiv::http::test_peer::test_server;
using namespace std::chrono_literals;

namespace {

// Records every event a transport hands to its sink.
struct Recorder {
    // The sink can be called from a thread other than the test's, so every read or write of events
    // takes m, and cv wakes any wait() once a new event has arrived.
    std::mutex m;
    std::condition_variable cv;
    std::vector<TransportEvent> events;

    // The callback captures this, so the Recorder must outlive every call the transport makes
    // through the sink. Each event is appended under the lock and then every waiter is woken to
    // re-check its predicate.
    TransportEventSink sink() {
        return std::make_shared<const std::function<void(TransportEvent)>>([this](TransportEvent e) {
            std::lock_guard lock(m);
            events.push_back(std::move(e));
            cv.notify_all();
        });
    }
    // The predicate sees the whole event list under the lock and is re-checked after each notify.
    // A false return means the bound ran out, so the ASSERT around a wait fails instead of the
    // test hanging.
    template <class P>
    bool wait(P predicate, std::chrono::seconds bound = 20s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, bound, [&] { return predicate(events); });
    }
    // Counts the recorded events that hold alternative E at the moment of the call; later events
    // are not waited for.
    template <class E>
    std::size_t count() {
        std::lock_guard lock(m);
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<E>(e); });
    }
    bool terminal() {
        std::lock_guard lock(m);
        return !events.empty() &&
               (std::holds_alternative<EndEvent>(events.back()) || std::holds_alternative<FailedEvent>(events.back()));
    }
};

// Builds a GET-style request with only the URL and the connect limit set (15 s unless a test
// passes a shorter one), then turns it into the transport's form with an empty second argument.
TransportRequest request_for(std::string url, Duration connect = Duration::from_secs(15)) {
    HttpRequest r;
    r.url = std::move(url);
    r.connect_timeout = connect;
    auto built = build_transport_request(r, {});
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
}

// A new transport with the default config for each call, so tests do not share transport state.
std::shared_ptr<curl::CurlTransport> transport() {
    return std::make_shared<curl::CurlTransport>(TransportConfig{});
}

// Makes a predicate for Recorder::wait that holds once at least n events of type E are recorded;
// for example, has<BodyChunk>(2) turns true on the second chunk.
template <class E>
auto has(std::size_t n = 1) {
    return [n](const std::vector<TransportEvent>& events) {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
                   return std::holds_alternative<E>(e);
               })) >= n;
    };
}

// The same terminal check as Recorder::terminal, written as a free function over the event list so
// it can be passed straight to wait.
bool ended(const std::vector<TransportEvent>& events) {
    return !events.empty() &&
           (std::holds_alternative<EndEvent>(events.back()) || std::holds_alternative<FailedEvent>(events.back()));
}

}  // namespace

TEST(CurlTransport, CapabilitiesOfTheInstalledLibrary) {
    auto caps = transport()->capabilities();
    using C = TransportCapabilities;
    // Streaming i into the expectation prints the flag's value when a check fails.
    for (auto i : {C::flag0, C::flag1, C::reports_upload_progress, C::client_redirects, C::flag10})
        EXPECT_TRUE(caps.has(i)) << i;
    for (auto i : {C::handles_http_auth, C::flag5, C::server_trust, C::keeps_cookies, C::flag9, C::flag12, C::flag14})
        EXPECT_FALSE(caps.has(i)) << i;
    EXPECT_TRUE(caps.has(C::client_identity));  // 7.71 or later
    // WebSockets from 8.11 on (Debian's builds carry "ws").
    int major = 0, minor = 0;
    // Reads the leading "major.minor" of the loaded library's version; "8.11.1", for example,
    // gives 8 and 11, and sscanf must fill both numbers.
    ASSERT_EQ(std::sscanf(curl::Runtime::process()->version().c_str(), "%d.%d", &major, &minor), 2);
    EXPECT_EQ(caps.has(C::websockets), major > 8 || (major == 8 && minor >= 11));
    // flag13 must be set exactly when websockets is.
    EXPECT_EQ(caps.has(C::flag13), caps.has(C::websockets));
}

TEST(CurlTransport, HiddenLibraryFailsStartBeforeItReturns) {
    curl::RuntimeOptions options;
    // Neither name can be loaded, so the runtime ends up with no library and the transport reports
    // an empty capability set.
    options.library_names = {"libkiv-absent-1.so", "libkiv-absent-2.so"};
    auto runtime = curl::Runtime::create(options);
    curl::CurlTransport t(TransportConfig{}, runtime);
    EXPECT_EQ(t.capabilities(), TransportCapabilities{});
    EXPECT_FALSE(runtime->library_loaded());
    Recorder r;
    // With no library, start fails before it returns: exactly one FailedEvent is already recorded,
    // so the test reads the list without waiting, and port 1 is never contacted.
    auto handle = t.start(request_for("https://127.0.0.1:1/"), r.sink());
    {
        std::lock_guard lock(r.m);
        ASSERT_EQ(r.events.size(), 1u);
        EXPECT_EQ(std::get<FailedEvent>(r.events[0]).error, HttpError::unsupported());
    }
    handle->grant_credit(4);  // harmless on a handle without a worker
    handle->cancel();
}

TEST(CurlTransport, BodyWaitsForCreditAndEachUnitLetsOneChunkThrough) {
    Recorder r;
    // The body is 1048576 bytes, so at 65536 bytes at most per chunk it needs at least 16 chunks.
    auto handle = transport()->start(request_for(test_server().url("/large?size=1048576")), r.sink());
    ASSERT_TRUE(r.wait(has<ResponseHead>()));
    {
        std::lock_guard lock(r.m);
        const auto& head = std::get<ResponseHead>(r.events.front());
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.content_length, 1048576u);
    }
    // Without credit nothing follows the head.
    std::this_thread::sleep_for(300ms);
    // The head arrives without credit, but no chunk may follow it until credit is granted.
    EXPECT_EQ(r.count<BodyChunk>(), 0u);

    // Two units of credit must let exactly two chunks through. The second sleep gives a third
    // chunk time to show up if the pacing were wrong.
    handle->grant_credit(2);
    ASSERT_TRUE(r.wait(has<BodyChunk>(2)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.count<BodyChunk>(), 2u);

    // 1000 units is far more than the number of chunks this body needs, so the transfer can run to
    // its end.
    handle->grant_credit(1000);
    ASSERT_TRUE(r.wait(ended));
    std::lock_guard lock(r.m);
    std::uint64_t bytes = 0;
    for (const auto& e : r.events)
        if (auto* c = std::get_if<BodyChunk>(&e)) {
            EXPECT_LE(c->bytes.size(), 65536u);
            bytes += c->bytes.size();
        }
    EXPECT_EQ(bytes, 1048576u);
    // The last two events must be TransferFacts and then EndEvent, and the head comes before both,
    // so at least three events are needed.
    ASSERT_GE(r.events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<EndEvent>(r.events.back()));
    EXPECT_TRUE(std::holds_alternative<TransferFacts>(r.events[r.events.size() - 2]));
}

TEST(CurlTransport, CancelMidBodyEndsWithCancelled) {
    Recorder r;
    // A 4 MiB body sent slowly, with one unit of credit, ensures the cancel lands while the body
    // is still arriving.
    auto handle = transport()->start(request_for(test_server().url("/slow?size=4194304&delay_ms=20")), r.sink());
    handle->grant_credit(1);
    ASSERT_TRUE(r.wait(has<BodyChunk>()));
    handle->cancel();
    ASSERT_TRUE(r.wait(ended));
    // The pause lets any late event arrive after the terminal one. The last event must still be
    // the cancellation, and no EndEvent may appear anywhere.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(r.m);
    EXPECT_EQ(std::get<FailedEvent>(r.events.back()).error, HttpError::cancelled());
    EXPECT_EQ(std::count_if(r.events.begin(), r.events.end(),
                            [](const auto& e) { return std::holds_alternative<EndEvent>(e); }),
              0);
}

TEST(CurlTransport, CancelBeforeTheWorkerStartedStillEndsOnce) {
    Recorder r;
    // Cancelling right after start, against a path that never completes on its own, must yield a
    // single FailedEvent with no head before it.
    auto handle = transport()->start(request_for(test_server().url("/stall")), r.sink());
    handle->cancel();
    ASSERT_TRUE(r.wait(ended));
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(r.m);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(std::get<FailedEvent>(r.events[0]).error, HttpError::cancelled());
}

TEST(CurlTransport, HeadsCarryOnlyTheFinalBlockAndAKnownLengthOnlyWithoutEncoding) {
    struct Case {
        const char* path;
        std::uint16_t status;
        std::optional<std::uint64_t> length;
        const char* present;
        const char* absent;
    };
    // /interim must show only the final head (X-Final, a length of 2). Content-Encoding suppresses
    // the known length unless the encoding is IDENTITY, which keeps 120. A 301 is delivered as its
    // own head rather than followed here.
    const Case cases[] = {
        {"/interim", 200, 2, "X-Final", "X-Interim"},
        {"/encoded", 200, std::nullopt, "Content-Encoding", "X-Final"},
        {"/encoded?enc=IDENTITY", 200, 120, "Content-Encoding", "X-Final"},
        {"/redirect?status=301&to=/echo", 301, 5, "Location", "X-Final"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Recorder r;
        auto handle = transport()->start(request_for(test_server().url(c.path)), r.sink());
        handle->grant_credit(100);
        ASSERT_TRUE(r.wait(ended));
        std::lock_guard lock(r.m);
        // Exactly one head per exchange, and it is the first event, so front() is that head.
        ASSERT_EQ(std::count_if(r.events.begin(), r.events.end(),
                                [](const auto& e) { return std::holds_alternative<ResponseHead>(e); }),
                  1);
        const auto& head = std::get<ResponseHead>(r.events.front());
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.content_length, c.length);
        // Header names are compared without regard to ASCII case.
        auto named = [&](const char* n) {
            return std::any_of(head.headers.begin(), head.headers.end(),
                               [&](const Header& h) { return ascii_iequals(h.first, n); });
        };
        EXPECT_TRUE(named(c.present));
        EXPECT_FALSE(named(c.absent));
    }
}

TEST(CurlTransport, FailuresMapToTheirErrors) {
    // A port with nothing listening.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // The zero-filled address asks for port 0 on loopback, so bind takes a free port from the
    // kernel, and getsockname reads which one. The socket is closed without ever listening, which
    // leaves a port that refuses connections.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const int closed_port = ntohs(addr.sin_port);
    close(s);

    struct Case {
        std::string url;
        HttpError::Kind kind;
    };
    // A refused connection must map to Connect. The stalling path with a 1 s connect limit must
    // map to Timeout.
    const Case cases[] = {
        {"https://127.0.0.1:" + std::to_string(closed_port) + "/", HttpError::Kind::Connect},
        {test_server().url("/stall"), HttpError::Kind::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Recorder r;
        auto handle = transport()->start(request_for(c.url, Duration::from_secs(1)), r.sink());
        ASSERT_TRUE(r.wait(ended));
        std::lock_guard lock(r.m);
        EXPECT_EQ(std::get<FailedEvent>(r.events.back()).error.kind, c.kind);
    }
}

TEST(CurlTransport, StreamBodyIsSentOnce) {
    // Writes the 8 bytes of "streamed" on the first read, then reports 0 bytes on every later
    // read.
    struct Once : BodyReader {
        bool done = false;
        std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
            if (done) return 0;
            done = true;
            const std::string_view text = "streamed";
            std::copy(text.begin(), text.end(), buffer.begin());
            return text.size();
        }
    };
    HttpRequest req;
    req.method = Method::Post;
    req.url = test_server().url("/echo");
    req.body = StreamBody{true, 8, std::make_shared<StreamSource>(std::make_unique<Once>())};
    // The copy holds the same StreamSource as req.
    HttpRequest copy = req;  // shares the one reader
    auto t = transport();
    for (int i = 0; i < 2; ++i) {
        Recorder r;
        // The first start drains the shared reader. The second, built from the copy, must fail
        // with the "already sent" error instead of sending an empty body.
        auto handle = t->start(*build_transport_request(i == 0 ? req : copy, {}), r.sink());
        handle->grant_credit(100);
        ASSERT_TRUE(r.wait(ended));
        std::lock_guard lock(r.m);
        if (i == 0) {
            EXPECT_TRUE(std::holds_alternative<EndEvent>(r.events.back()));
        } else {
            EXPECT_EQ(std::get<FailedEvent>(r.events.back()).error,
                      HttpError::other("the request body stream was already sent"));
        }
    }
}
