// The simulated transport on a manual clock: seeded failure decisions, scripted
// exchanges paced by credit and bandwidth, hold and offline, WebSockets, and the
// client using it through a hub.
#include <gtest/gtest.h>

#include <mutex>

#include "kiv/http/client.hpp"
#include "kiv/http/simulation.hpp"

using namespace kiv::http;
using namespace kiv::http::simulation;

namespace {

// Shorthand for a Duration in milliseconds.
Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

// Matches every request whatever both strings are.
Matcher any() { return std::make_shared<const std::function<bool(std::string_view, std::string_view)>>([](auto, auto) { return true; }); }
// Ignores the first argument and matches only when the second equals url exactly.
Matcher url_is(std::string url) {
    return std::make_shared<const std::function<bool(std::string_view, std::string_view)>>(
        [url](std::string_view, std::string_view u) { return u == url; });
}
// Every request gets a copy of the same SimAnswer.
HttpResponder answer(SimAnswer a) {
    return std::make_shared<const std::function<SimAnswer(const TransportRequest&)>>([a](const TransportRequest&) { return a; });
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Events may be delivered while the test reads them, so m guards events in both the sink and
// names().
struct Recorder {
    std::mutex m;
    std::vector<TransportEvent> events;
    TransportEventSink sink() {
        return std::make_shared<const std::function<void(TransportEvent)>>([this](TransportEvent e) {
            std::lock_guard lock(m);
            events.push_back(std::move(e));
        });
    }
    // A short name per event: "head 200 len=3", "body abc", "end", "failed <text>", "upload 5".
    std::vector<std::string> names() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& e : events) {
            // A head with no content length is shown with "?". A length of 0 is shown as 0.
            if (const auto* h = std::get_if<ResponseHead>(&e))
                out.push_back("head " + std::to_string(h->status) + " len=" +
                              (h->content_length ? std::to_string(*h->content_length) : "?"));
            else if (const auto* b = std::get_if<BodyChunk>(&e)) out.push_back("body " + std::string(b->bytes.begin(), b->bytes.end()));
            else if (std::holds_alternative<EndEvent>(e)) out.push_back("end");
            else if (const auto* f = std::get_if<FailedEvent>(&e)) out.push_back("failed " + to_string(f->error));
            else if (const auto* u = std::get_if<UploadProgress>(&e)) out.push_back("upload " + std::to_string(u->sent));
        }
        return out;
    }
};

// The 5 s connect timeout is the limit that held traffic runs into later in these tests.
TransportRequest request(std::string method = "GET", std::string url = "https://sim.example/x") {
    TransportRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.connect_timeout = Duration::from_secs(5);
    return r;
}

// Each string becomes its own chunk, so each is delivered as a separate body event.
SimResponse response(std::vector<std::string> chunks, std::uint16_t status = 200) {
    SimResponse r;
    r.status = status;
    for (auto& c : chunks) r.chunks.push_back(bytes(c));
    return r;
}

using Names = std::vector<std::string>;

}  // namespace

// Failure decisions are a function of seed, rate and call sequence.
TEST(SimulatedFailures, SeededDecisionsRepeat) {
    auto clock = std::make_shared<ManualClock>();
    auto decide = [&](std::uint64_t seed, double rate) {
        auto sim = Simulator::create(clock, {std::nullopt, {}, rate, seed});
        std::vector<bool> out;
        // URLs repeat every 50 calls, so each URL is asked about four times, with rising
        // occurrence counts.
        for (int i = 0; i < 200; ++i) out.push_back(sim->failure_armed("GET", "https://h/" + std::to_string(i % 50)));
        return out;
    };
    const auto first = decide(42, 0.5), second = decide(42, 0.5), other = decide(43, 0.5);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    const auto failures = std::count(first.begin(), first.end(), true);
    // At rate 0.5 over 200 draws, the count must land between 50 and 150. Rate 0 never arms a
    // failure and rate 1 always does.
    EXPECT_GT(failures, 50);
    EXPECT_LT(failures, 150);
    for (bool f : decide(42, 0.0)) EXPECT_FALSE(f);
    for (bool f : decide(42, 1.0)) EXPECT_TRUE(f);

    auto sim = Simulator::create(clock, {std::nullopt, {}, 0.0, 7});
    sim->failure_armed("GET", "https://h/a");
    sim->failure_armed("GET", "https://h/a");
    EXPECT_EQ(sim->occurrences("GET", "https://h/a"), 2u);
    // Each decision records method, URL, the occurrence number for that pair and whether it was
    // armed.
    EXPECT_EQ(sim->decisions().back(), (FailureDecision{"GET", "https://h/a", 2, false}));
    sim->set_offline(true);
    // Offline arms a failure even at rate 0.
    EXPECT_TRUE(sim->failure_armed("GET", "https://h/a"));
    sim->set_offline(false);
    // 300 more decisions come after the three above, so the oldest are dropped. The record holds
    // details "44" through "299", which means record_capacity is 256.
    for (int i = 0; i < 300; ++i) sim->failure_armed("P", std::to_string(i));
    const auto record = sim->decisions();
    ASSERT_EQ(record.size(), Simulator::record_capacity);
    EXPECT_EQ(record.front().detail, "44");
    EXPECT_EQ(record.back().detail, "299");
}

TEST(SimulatedExchange, BodiesFollowCreditAndDropsAndHeadCutsTheBody) {
    auto clock = std::make_shared<ManualClock>();
    // With 100 ms latency, the head is due exactly at 100 ms and not before.
    auto sim = Simulator::create(clock, {std::nullopt, ms(100), 0.0, 1});
    sim->add_route(url_is("https://sim.example/x"), answer(response({"a", "b", "c"})));
    auto drop = [](std::uint64_t n) {
        auto r = response({"a", "b", "c"});
        r.drop_after = n;
        return r;
    };
    sim->add_route(url_is("https://sim.example/drop0"), answer(drop(0)));
    sim->add_route(url_is("https://sim.example/drop2"), answer(drop(2)));
    sim->add_route(url_is("https://sim.example/drop3"), answer(drop(3)));
    sim->add_route(url_is("https://sim.example/empty"), answer(response({"skipped"}, 204)));
    auto t = sim->transport();

    Recorder credit;
    auto h = t->start(request(), credit.sink());
    clock->advance(ms(99));
    EXPECT_TRUE(credit.names().empty());  // latency first
    clock->advance(ms(1));
    EXPECT_EQ(credit.names(), (Names{"head 200 len=3"}));
    clock->advance(ms(1000));
    EXPECT_EQ(credit.names(), (Names{"head 200 len=3"}));  // no credit, no body
    // One unit of credit releases one chunk. Time passing without credit releases nothing.
    h->grant_credit(1);
    clock->advance(ms(1000));
    EXPECT_EQ(credit.names(), (Names{"head 200 len=3", "body a"}));
    // Credit beyond the remaining chunks lets the end event follow the last chunk.
    h->grant_credit(5);
    clock->advance(ms(1));
    EXPECT_EQ(credit.names(), (Names{"head 200 len=3", "body a", "body b", "body c", "end"}));
    h->cancel();  // after the end: nothing more
    EXPECT_EQ(credit.names().size(), 5u);

    struct Case {
        std::string method, path;
        Names expected;
    };
    const std::string failure = "failed simulated connection failure";
    // drop_after n delivers the head and the first n chunks, then fails. With 0 it fails before
    // even the head. HEAD and 204 report length 0 and send no body, even though /empty has a
    // chunk. A URL no route matches fails with the URL in the message.
    for (const auto& c : {Case{"GET", "/drop0", {failure}},
                          Case{"GET", "/drop2", {"head 200 len=3", "body a", "body b", failure}},
                          Case{"GET", "/drop3", {"head 200 len=3", "body a", "body b", "body c", failure}},
                          Case{"HEAD", "/x", {"head 200 len=0", "end"}},
                          Case{"GET", "/empty", {"head 204 len=0", "end"}},
                          Case{"GET", "/nowhere", {"failed unexpected HTTP request: https://sim.example/nowhere"}}}) {
        SCOPED_TRACE(c.method + c.path);
        Recorder r;
        auto handle = t->start(request(c.method, "https://sim.example" + c.path), r.sink());
        handle->grant_credit(10);
        clock->advance(ms(200));
        EXPECT_EQ(r.names(), c.expected);
    }
}

TEST(SimulatedExchange, BandwidthUploadHoldOfflineAndTimeouts) {
    auto clock = std::make_shared<ManualClock>();
    // With default options there is no latency, so delivery waits only on bandwidth.
    auto sim = Simulator::create(clock);
    sim->add_route(any(), answer(response({std::string(500, 'x')})));
    auto t = sim->transport();

    // With no bandwidth set, transfer takes no time. At 1000 B/s, 500 bytes take 500 ms.
    EXPECT_EQ(sim->transfer_time(500), ms(0));
    sim->set_bandwidth(1000);
    EXPECT_EQ(sim->transfer_time(500), ms(500));
    sim->set_bandwidth(0);
    EXPECT_EQ(sim->transfer_time(3), Duration::from_secs(3));  // 0 counts as 1 byte per second
    sim->set_bandwidth(1000);

    // 500 bytes up delay the head by 0.5 s; the 500-byte chunk takes another 0.5 s.
    Recorder r;
    auto req = request("POST");
    req.body = SharedBody{std::make_shared<const Bytes>(500, 'u')};
    // The upload progress and the head both arrive at 500 ms, upload first. The body chunk needs
    // another 500 ms at the same rate.
    auto h = t->start(std::move(req), r.sink());
    h->grant_credit(1);
    clock->advance(ms(499));
    EXPECT_TRUE(r.names().empty());
    clock->advance(ms(1));
    EXPECT_EQ(r.names(), (Names{"upload 500", "head 200 len=500"}));
    clock->advance(ms(499));
    EXPECT_EQ(r.names().size(), 2u);
    clock->advance(ms(1));
    EXPECT_EQ(r.names(), (Names{"upload 500", "head 200 len=500", "body " + std::string(500, 'x'), "end"}));
    // Clearing the bandwidth makes later transfers instant again.
    sim->set_bandwidth(std::nullopt);

    // Held traffic waits in 10 ms slices and times out at the connect limit.
    sim->set_hold(true);
    Recorder held;
    auto hh = t->start(request(), held.sink());
    // request() sets a 5 s connect timeout, so the held request fails at exactly 5000 ms and not
    // at 4999.
    clock->advance(ms(4999));
    EXPECT_TRUE(held.names().empty());
    clock->advance(ms(1));
    EXPECT_EQ(held.names(), (Names{"failed request timed out"}));

    Recorder released;
    auto hr = t->start(request(), released.sink());
    clock->advance(ms(1000));
    EXPECT_TRUE(released.names().empty());
    // Waiting 1000 ms is under the limit. Once hold is lifted, the next 10 ms slice delivers the
    // head.
    sim->set_hold(false);
    clock->advance(ms(10));
    EXPECT_EQ(released.names(), (Names{"head 200 len=500"}));

    // Offline fails what is due; a cancel fails once.
    Recorder cut;
    auto hc = t->start(request(), cut.sink());
    // The request is only due on the next clock step, so going offline for that step fails it.
    // Coming back online does not restart it.
    sim->set_offline(true);
    clock->advance(ms(1));
    sim->set_offline(false);
    EXPECT_EQ(cut.names(), (Names{"failed simulated connection failure"}));
    Recorder cancelled;
    auto hx = t->start(request(), cancelled.sink());
    // The second cancel adds nothing, and the clock running far past any timeout adds no timeout
    // event.
    hx->cancel();
    hx->cancel();
    clock->advance(ms(10000));
    EXPECT_EQ(cancelled.names(), (Names{"failed request cancelled"}));
}

namespace {

// Turns each WebSocket event into a string. An open with no agreed subprotocol shows "-".
struct WsRecorder {
    std::mutex m;
    std::vector<std::string> events;
    WsHandler handler() {
        return std::make_shared<const std::function<void(WsEvent)>>([this](WsEvent e) {
            std::lock_guard lock(m);
            if (const auto* o = std::get_if<WsOpen>(&e.value)) events.push_back("open " + o->subprotocol.value_or("-"));
            else if (const auto* msg = std::get_if<WsMessage>(&e.value))
                events.push_back("message " + std::get<std::string>(msg->value));
            else if (const auto* c = std::get_if<WsClose>(&e.value))
                events.push_back("closed " + std::to_string(c->code) + " " + c->reason);
            else events.push_back("error " + to_string(std::get<HttpError>(e.value)));
        });
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m);
        return events;
    }
};

struct Completions {
    std::vector<std::string> results;
    // Each completion appends "ok" or the error text, in the order the completions run.
    WsCompletion next() {
        return [this](std::expected<void, HttpError> r) { results.push_back(r ? "ok" : to_string(r.error())); };
    }
};

// "bye" makes the peer close with 4001, "boom" makes it fail, and anything else is echoed with an
// "echo " prefix.
WsPeer echo_peer() {
    return std::make_shared<const std::function<std::expected<WsMessage, HttpError>(const WsMessage&)>>(
        [](const WsMessage& m) -> std::expected<WsMessage, HttpError> {
            const auto& text = std::get<std::string>(m.value);
            if (text == "bye") return WsMessage{WsClose{4001, "asked"}};
            if (text == "boom") return std::unexpected(HttpError::other("peer broke"));
            return WsMessage{"echo " + text};
        });
}

}  // namespace

TEST(SimulatedWebSocket, OpenEchoCreditQueueAndClose) {
    auto clock = std::make_shared<ManualClock>();
    auto sim = Simulator::create(clock, {std::nullopt, ms(50), 0.0, 3});
    sim->add_websocket_route(url_is("wss://sim.example/ws"), echo_peer());
    // A route with a null peer accepts the match, but the open then fails.
    sim->add_websocket_route(url_is("wss://sim.example/nopeer"), nullptr);
    auto t = sim->transport();

    WsRecorder r;
    auto req = request("GET", "wss://sim.example/ws");
    req.subprotocols = {"first", "second"};
    auto ws = t->open_websocket(req, r.handler());
    clock->advance(ms(49));
    EXPECT_TRUE(r.get().empty());
    clock->advance(ms(1));
    // Of the offered subprotocols, the open reports the first one.
    EXPECT_EQ(r.get(), (Names{"open first"}));

    Completions done;
    // All 65 completions have run right after the sends, before the clock moves. The queue takes
    // 64 messages and the 65th is refused.
    for (int i = 0; i < 64; ++i) ws->send(WsMessage{std::to_string(i)}, done.next());
    ws->send(WsMessage{std::string("65th")}, done.next());
    EXPECT_EQ(done.results.size(), 65u);
    EXPECT_EQ(done.results[63], "ok");
    EXPECT_EQ(done.results[64], "simulated WebSocket queue full");
    clock->advance(ms(10));
    EXPECT_EQ(r.get().size(), 1u);  // nothing delivered without credit
    // Credit works as it does for HTTP bodies: two units deliver exactly two echoes.
    ws->grant_credit(2);
    clock->advance(ms(1));
    EXPECT_EQ(r.get(), (Names{"open first", "message echo 0", "message echo 1"}));
    ws->probe(done.next());
    EXPECT_EQ(done.results.back(), "ok");

    // "bye" is accepted, but once credit and time let things proceed, only the close is reported.
    // The 62 echoes still queued are dropped with it.
    ws->send(WsMessage{std::string("bye")}, done.next());
    EXPECT_EQ(done.results.back(), "ok");
    ws->grant_credit(100);
    clock->advance(ms(10));
    EXPECT_EQ(r.get().back(), "closed 4001 asked");
    EXPECT_EQ(r.get().size(), 4u);  // the queue went with the close
    // After the close, send and probe both fail with the cancelled error. A further close reports
    // nothing.
    ws->send(WsMessage{std::string("late")}, done.next());
    EXPECT_EQ(done.results.back(), "request cancelled");
    ws->probe(done.next());
    EXPECT_EQ(done.results.back(), "request cancelled");
    ws->close(1000, "again");
    EXPECT_EQ(r.get().size(), 4u);  // closing twice reports once

    WsRecorder broken;
    auto b = t->open_websocket(request("GET", "wss://sim.example/ws"), broken.handler());
    clock->advance(ms(50));
    // A peer error reaches the send's own completion and is also reported to the handler as an
    // error event.
    b->send(WsMessage{std::string("boom")}, done.next());
    EXPECT_EQ(done.results.back(), "peer broke");
    EXPECT_EQ(broken.get(), (Names{"open -", "error peer broke"}));

    WsRecorder lonely;
    auto l = t->open_websocket(request("GET", "wss://sim.example/nopeer"), lonely.handler());
    clock->advance(ms(50));
    EXPECT_EQ(lonely.get(), (Names{"error simulated connection failure"}));

    sim->set_hold(true);
    WsRecorder late;
    auto lt = t->open_websocket(request("GET", "wss://sim.example/ws"), late.handler());
    // A held open is bound by the same 5 s connect limit as HTTP, so by 6000 ms it has failed.
    clock->advance(ms(6000));
    EXPECT_EQ(late.get(), (Names{"error request timed out"}));
}

TEST(SimulatedExchange, TheClientUsesAnInstalledSimulator) {
    auto clock = std::make_shared<ManualClock>();
    auto sim = Simulator::create(clock, {std::nullopt, ms(20), 0.0, 9});
    sim->add_route(url_is("https://sim.example/data"), answer(response({"hel", "lo"})));
    SimResponse slow = response({"x"});
    slow.extra_delay = Duration::from_secs(60);
    sim->add_route(url_is("https://sim.example/slow"), answer(slow));
    auto hub = TransportHub::create();
    // With the simulator installed on the hub, the client's requests go to it rather than to a
    // real transport.
    hub->set_simulator(sim);
    ClientConfig config;
    config.hub = hub;
    auto client = HttpClient::create(std::move(config));

    std::optional<Outcome> outcome;
    HttpRequest r;
    r.url = "https://sim.example/data";
    auto submission = client->submit(r, [&](Outcome o) { outcome = std::move(o); });
    clock->advance(ms(100));
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(std::string((*outcome)->body.begin(), (*outcome)->body.end()), "hello");
    // A simulated exchange carries no transfer_facts. The journal entry for it is marked
    // simulated.
    EXPECT_FALSE((*outcome)->transfer_facts);
    const auto entries = hub->journal()->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0]->snapshot().simulated);

    // The exchange's deadline runs on the simulator's clock.
    std::optional<Outcome> late;
    r.url = "https://sim.example/slow";
    r.total_timeout = Duration::from_secs(2);
    auto s2 = client->submit(r, [&](Outcome o) { late = std::move(o); });
    // The 60 s extra delay is far off, so only the client's 2 s total timeout, counted on the
    // manual clock, can end this exchange.
    clock->advance(Duration::from_secs(2));
    ASSERT_TRUE(late && !late->has_value());
    EXPECT_EQ(late->error(), HttpError::timeout());
    // WebSockets take the same road.
    sim->add_websocket_route(url_is("wss://sim.example/ws"), echo_peer());
    WsRecorder ws_events;
    HttpRequest ws_request;
    ws_request.url = "wss://sim.example/ws";
    auto ws = client->open_websocket(ws_request, ws_events.handler());
    // A null completion is allowed when the test does not need the send's result.
    ws->send(WsMessage{std::string("hi")}, nullptr);
    ws->grant_credit(1);
    clock->advance(ms(100));
    EXPECT_EQ(ws_events.get(), (Names{"open -", "message echo hi"}));
    // Three entries: the data request, the timed-out request and the WebSocket.
    EXPECT_EQ(hub->journal()->entries().size(), 3u);

    EXPECT_FALSE(sim->accepts("GET", "https://elsewhere.example/"));
    sim->set_strict(true);
    // With strict set, accepts returns true even for a URL that no route matches.
    EXPECT_TRUE(sim->accepts("GET", "https://elsewhere.example/"));
}
