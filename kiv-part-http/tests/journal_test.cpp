/*
 * Checks ExchangeJournal as fed by a RecordingTransport that wraps a FakeTransport, and checks how
 * TransportChoice picks transports from a TransportHub. Each journal test starts exchanges through
 * the recorder and emits events on the fake. It then reads the per-exchange snapshots and the
 * journal-wide counters. The hub tests count factory calls to show that a TransportCache reuses
 * one transport until the hub's generation changes. They also show that an accepting simulator
 * takes over matching URLs.
 */
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "kiv/http/journal.hpp"
#include "kiv/http/request.hpp"

using namespace kiv::http;
using namespace kiv::http::test_peer;

namespace {

// Every test request is a POST; the body defaults to empty, so only the test that passes one
// counts sent bytes.
TransportRequest request(std::string url, TransportBody body = EmptyBody{}) {
    TransportRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

// A sink that discards every event, so that only the journal observes the exchange.
TransportEventSink ignore() { return std::make_shared<const std::function<void(TransportEvent)>>([](auto) {}); }

}  // namespace

TEST(Journal, RingKeepsTheLatest256AndCountersKeepCounting) {
    auto journal = ExchangeJournal::create();
    auto fake = std::make_shared<FakeTransport>();
    // Every attempt ends inside start, so each exchange is finished before start returns.
    fake->on_start = [](FakeTransport::Attempt& a) { a.emit(EndEvent{}); };
    RecordingTransport recording(fake, journal, false);
    // 257 exchanges is one more than the ring holds, so the first (URL /0) is evicted. The front
    // entry is /1 and the back is /256, and because ids are consecutive the back id is the front
    // id plus 255.
    for (int i = 0; i < 257; ++i) recording.start(request("https://example.com/" + std::to_string(i)), ignore());
    const auto entries = journal->entries();
    ASSERT_EQ(entries.size(), 256u);
    EXPECT_EQ(entries.front()->snapshot().url, "https://example.com/1");
    EXPECT_EQ(entries.back()->snapshot().url, "https://example.com/256");
    EXPECT_EQ(entries.back()->snapshot().id, entries.front()->snapshot().id + 255);
    const auto c = journal->counters();
    // The counters are not bounded by the ring, so all 257 exchanges are counted.
    EXPECT_EQ(c.started, 257u);
    EXPECT_EQ(c.succeeded, 257u);
    EXPECT_EQ(c.in_flight, 0u);
}

TEST(Journal, FirstOutcomeWinsAndBytesAreCountedOnce) {
    auto journal = ExchangeJournal::create();
    auto fake = std::make_shared<FakeTransport>();
    // With upload progress not reported, the test expects the 100-byte body size itself to be
    // counted as sent.
    fake->caps.flags[TransportCapabilities::reports_upload_progress] = false;
    RecordingTransport recording(fake, journal, false);
    auto body = SharedBody{std::make_shared<const Bytes>(Bytes(100, 'x'))};
    auto handle = recording.start(request("https://example.com/", body), ignore());
    auto a = fake->attempt(0);
    a->emit(head(200));
    a->emit(chunk("12345"));
    // The end fixes success. The later cancel and the late chunk change neither the outcome nor
    // the byte count, which stays at 5 rather than 9.
    a->emit(EndEvent{});
    handle->cancel();  // after the end: keeps success
    a->emit(chunk("late"));
    const auto entry = journal->entries().at(0)->snapshot();
    EXPECT_TRUE(entry.finished);
    // A missing outcome text marks success.
    EXPECT_FALSE(entry.outcome.has_value());
    EXPECT_TRUE(entry.elapsed.has_value());
    EXPECT_EQ(entry.counters.bytes_sent, 100u);
    EXPECT_EQ(entry.counters.bytes_received, 5u);
    EXPECT_EQ(entry.counters.succeeded, 1u);
    EXPECT_EQ(entry.counters.failed, 0u);
    EXPECT_EQ(journal->counters().bytes_received, 5u);
    // The journal ignores the cancel for its record, but it still passes the cancel to the inner
    // handle.
    EXPECT_TRUE(fake->attempt(0)->handle->cancelled);  // still forwarded
}

TEST(Journal, FailuresAndCancelsRecordTheirTexts) {
    auto journal = ExchangeJournal::create();
    auto fake = std::make_shared<FakeTransport>();
    RecordingTransport recording(fake, journal, true);
    recording.start(request("https://example.com/a"), ignore());
    // This recorder counts the 40 bytes of upload progress as simulated bytes sent, both in the
    // entry and in the journal total.
    fake->attempt(0)->emit(UploadProgress{std::nullopt, 40});
    fake->attempt(0)->emit(FailedEvent{HttpError::timeout()});
    auto handle = recording.start(request("https://example.com/b"), ignore());
    // Cancelling before any event records the text "cancelled" and counts as a failure, so
    // together with the timeout the failed count is 2.
    handle->cancel();
    const auto entries = journal->entries();
    EXPECT_EQ(entries[0]->snapshot().outcome, "request timed out");
    EXPECT_EQ(entries[0]->snapshot().counters.simulated_bytes_sent, 40u);
    EXPECT_EQ(entries[1]->snapshot().outcome, "cancelled");
    EXPECT_EQ(journal->counters().failed, 2u);
    EXPECT_EQ(journal->counters().simulated_bytes_sent, 40u);
}

TEST(TransportHub, FactoryTransportsAreCachedPerGeneration) {
    auto hub = TransportHub::create();
    int made = 0;
    // The factory counts its calls so the test can tell a cached transport from a new one.
    hub->set_factory(std::make_shared<const std::function<std::shared_ptr<Transport>(const TransportConfig&)>>(
        [&](const TransportConfig&) {
            made += 1;
            return std::make_shared<FakeTransport>();
        }));
    TransportCache cache;
    auto a = TransportChoice::choose(*hub, {}, cache, "https://example.com/", "GET");
    // The second choice with the same hub and cache reuses the transport. inner() is compared
    // because choose hands back a wrapper around it.
    auto b = TransportChoice::choose(*hub, {}, cache, "https://example.com/", "GET");
    EXPECT_EQ(made, 1);
    EXPECT_EQ(a.transport->inner(), b.transport->inner());
    EXPECT_FALSE(a.simulated);
    EXPECT_EQ(a.clock, nullptr);
    // Setting the simulator, even to null, starts a new generation, which makes the cached
    // transport stale, so the factory runs again.
    hub->set_simulator(nullptr);  // a new generation
    TransportChoice::choose(*hub, {}, cache, "https://example.com/", "GET");
    EXPECT_EQ(made, 2);
}

TEST(TransportHub, AnAcceptingSimulatorTakesTheExchange) {
    // The clock only has to exist; the test checks its identity, never its time.
    struct Clock : SimClock {
        Duration now() override { return {}; }
        void schedule(Duration, std::move_only_function<void()>) override {}
    };
    struct Sim : HubSimulator {
        std::shared_ptr<Transport> t = std::make_shared<FakeTransport>();
        std::shared_ptr<SimClock> c = std::make_shared<Clock>();
        bool accepts(std::string_view, std::string_view url) override { return url.starts_with("https://sim/"); }
        std::shared_ptr<Transport> transport() override { return t; }
        std::shared_ptr<SimClock> clock() override { return c; }
    };
    auto hub = TransportHub::create();
    auto sim = std::make_shared<Sim>();
    hub->set_simulator(sim);
    TransportCache cache;
    auto simulated = TransportChoice::choose(*hub, {}, cache, "https://sim/x", "GET");
    EXPECT_TRUE(simulated.simulated);
    EXPECT_EQ(simulated.transport->inner(), sim->t);
    EXPECT_EQ(simulated.clock, sim->c);
    auto real = TransportChoice::choose(*hub, {}, cache, "https://example.com/", "GET");
    EXPECT_FALSE(real.simulated);
    EXPECT_FALSE(real.transport->simulated());
}
