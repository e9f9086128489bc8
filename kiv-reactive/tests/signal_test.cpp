/*
 * Tests Signal's rules for writes, reads and disposal, plus SignalAccessor, using debug::turn()
 * and debug::node() to inspect the runtime's clock, pending queue, flush flag, subscription lists
 * and count of dropped writes. A write stamps the node with the clock as it was before the write,
 * then advances the clock, marks subscribers and asks the installed flush hook, at most once until
 * the flag is cleared. drain_effects runs the queued effects and clears that flag. Reading a
 * disposed signal panics with a message naming its creation place, while try_with and try_get
 * report absence, and writes to it are dropped and counted per call site.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kiv/reactive/reactive.hpp"
#include "support.hpp"

using namespace kiv::reactive;
using kivtest::on_fresh_thread;
using kivtest::panic_message;

namespace {

// Expected text of the panic raised when a signal is written while a with() or try_with() closure
// on it is still running.
constexpr const char* kWriteGuard =
    "kiv-reactive: wrote to a Signal while a with()/try_with() read of it is still in flight — the write would "
    "be lost. Finish the read closure first (copy the value out with get()) and write after it returns.";

// Rebuilds the disposed-read panic text from a source_location, so tests can compare the whole
// message against the place where a signal was created.
std::string disposed_message(const std::source_location& at) {
    return "kiv-reactive: read of disposed Signal created at " + std::string(at.file_name()) + ":" +
           std::to_string(at.line()) + ":" + std::to_string(at.column()) +
           " (use try_with in closures that can outlive their scope)";
}

// Counts calls of a flush hook installed on the calling thread's runtime.
std::shared_ptr<int> count_flushes() {
    // The counter lives in a shared_ptr so the hook closure and the test share one count after
    // this function returns.
    auto calls = std::make_shared<int>(0);
    install_flush_hook(std::make_shared<const std::function<void()>>([calls] { ++*calls; }));
    return calls;
}

}  // namespace

TEST(Signal, WriteKindsDifferInWhatCountsAsAChange) {
    on_fresh_thread([] {
        auto s = Signal<std::string>::create("a");
        int runs = 0;
        // The effect runs once at creation, so runs starts at 1.
        Effect::create([&] {
            (void)s.get();
            ++runs;
        });
        auto flushes = count_flushes();

        // set with an equal value is still a change: stamp, clock, mark, flush request.
        const auto before = debug::turn().clock;
        // Worked stamp: with the clock at before, set stamps changed_at = before and moves the
        // clock to before + 1, even though "a" equals the stored value.
        s.set("a");
        EXPECT_EQ(debug::node(s.key())->changed_at, before);
        EXPECT_EQ(debug::turn().clock, before + 1);
        EXPECT_EQ(debug::turn().pending, 1u);
        EXPECT_EQ(*flushes, 1);
        drain_effects();
        EXPECT_EQ(runs, 2);

        // set_if_changed with an equal value changes nothing.
        const auto clock = debug::turn().clock;
        // The drain above cleared the flush flag, so the checks below show that an equal
        // set_if_changed requests nothing.
        s.set_if_changed("a");
        EXPECT_EQ(debug::turn().clock, clock);
        EXPECT_EQ(debug::turn().pending, 0u);
        EXPECT_FALSE(debug::turn().flush_scheduled);
        EXPECT_EQ(*flushes, 1);

        // ... and with a different value behaves as set.
        s.set_if_changed("b");
        // "b" differs from "a", so the write stamps changed_at with the clock taken before it.
        EXPECT_EQ(debug::node(s.key())->changed_at, clock);
        EXPECT_EQ(*flushes, 2);
        drain_effects();
        EXPECT_EQ(runs, 3);

        // update is always a change, even when the function leaves the value alone.
        s.update([](std::string&) {});
        EXPECT_EQ(debug::turn().pending, 1u);
        drain_effects();
        EXPECT_EQ(runs, 4);
        s.update([](std::string& v) { v += "!"; });
        // The last update appends to the stored "b", which reads back as "b!".
        EXPECT_EQ(s.get(), "b!");
    });
}

TEST(Signal, FlushIsRequestedOncePerTurnAndNeverInsideBatchOrDrain) {
    on_fresh_thread([] {
        auto a = Signal<int>::create(0);
        auto b = Signal<int>::create(0);
        auto flushes = count_flushes();
        a.set(1);
        b.set(1);  // finds the flag set
        EXPECT_EQ(*flushes, 1);
        drain_effects();
        // The drain cleared the flag, so this write asks for a flush again.
        a.set(2);
        EXPECT_EQ(*flushes, 2);
        drain_effects();

        batch([&] {
            a.set(3);
            // Inside batch the write still stamps the node. The count staying at 2 afterwards
            // shows that batch requested no flush.
            EXPECT_GT(debug::node(a.key())->changed_at, 0u);
        });
        EXPECT_EQ(*flushes, 2);

        // During a drain (an effect body writing another signal).
        Effect::create([&] {
            // This write happens during drain_effects. The count staying at 3 below shows that
            // drains request no flush.
            if (a.get() == 4) b.set(9);
        });
        a.set(4);
        EXPECT_EQ(*flushes, 3);
        drain_effects();
        EXPECT_EQ(b.get_untracked(), 9);
        EXPECT_EQ(*flushes, 3);

        // A signal nobody reads still stamps and asks for a flush.
        auto lonely = Signal<int>::create(0);
        const auto clock = debug::turn().clock;
        lonely.set(1);
        EXPECT_EQ(debug::node(lonely.key())->changed_at, clock);
        EXPECT_EQ(debug::turn().clock, clock + 1);
        EXPECT_EQ(*flushes, 4);
    });
}

TEST(Signal, WithoutAHookTheFlagStillBlocksLaterRequestsUntilCleared) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(0);
        s.set(1);
        // With no hook installed, the write still raises the flag.
        EXPECT_TRUE(debug::turn().flush_scheduled);
        auto flushes = count_flushes();
        s.set(2);
        // A hook installed later does not fire, because the flag raised by s.set(1) is still up.
        EXPECT_EQ(*flushes, 0);
        // reset_turn_state lowers the flag, so the next write reaches the hook.
        reset_turn_state();
        s.set(3);
        EXPECT_EQ(*flushes, 1);
    });
}

TEST(Signal, DisposedReadsStopWithTheCreationPlaceAndTolerantReadsYieldNothing) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        Signal<int> s = with_owner(o, [] { return Signal<int>::create(5); });
        // While the signal is live, try_with returns the closure's result. With a void closure it
        // tests true, and after disposal false, as checked at the end.
        EXPECT_EQ(s.try_with([](int v) { return v * 2; }), 10);
        EXPECT_TRUE(s.try_with([](int) {}));
        Owner::dispose(o);

        // Without a location argument, create records the caller's place in this file.
        const std::string expected = disposed_message(s.location());
        EXPECT_NE(expected.find("signal_test.cpp:"), std::string::npos);
        EXPECT_EQ(panic_message([&] { (void)s.get(); }), expected);
        EXPECT_EQ(panic_message([&] { s.with([](int) {}); }), expected);
        EXPECT_EQ(panic_message([&] { (void)s.get_untracked(); }), expected);
        EXPECT_EQ(debug::turn().observers, 0u);  // the untracked marker was popped

        // Tolerant read inside an effect: nothing, and no subscription.
        int seen = -1;
        // value_or(-2) turns the empty result of the tolerant read into -2.
        Effect e = Effect::create([&] { seen = s.try_with([](int v) { return v; }).value_or(-2); });
        EXPECT_EQ(seen, -2);
        // A tolerant read that finds nothing records no source, so the effect will never rerun for
        // s.
        EXPECT_TRUE(debug::node(e.key())->sources.empty());
        EXPECT_FALSE(s.try_with([](int) {}));
    });
}

TEST(Signal, DisposedReadMessageNamesFileLineAndColumn) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        const std::source_location at{std::source_location::current()};
        Signal<int> s = with_owner(o, [&] { return Signal<int>::create(1, at); });
        Owner::dispose(o);
        const std::string msg = panic_message([&] { (void)s.get(); });
        const std::string middle = std::string(__FILE__) + ":" + std::to_string(at.line()) + ":" +
                                   std::to_string(at.column());
        EXPECT_EQ(msg, "kiv-reactive: read of disposed Signal created at " + middle +
                           " (use try_with in closures that can outlive their scope)");
        // __LINE__ - 8 points back to the line of the source_location::current() call, the place
        // the message must name.
        EXPECT_EQ(at.line(), static_cast<unsigned>(__LINE__ - 8));
    });
}

TEST(Signal, WriteGuardDuringAnInFlightRead) {
    on_fresh_thread([] {
        auto s = Signal<int>::create(1);
        auto other = Signal<int>::create(0);
        s.with([&](const int& v) {
            // A nested read of the same signal inside its with() is allowed. Only writes to it are
            // guarded.
            EXPECT_EQ(s.get(), v);  // nested read of the same signal works
            // Both write forms panic before changing anything, so s still reads 1 after the
            // closure.
            EXPECT_EQ(panic_message([&] { s.set(2); }), kWriteGuard);
            EXPECT_EQ(panic_message([&] { s.update([](int& x) { ++x; }); }), kWriteGuard);
            other.set(v + 1);  // another signal is fine
        });
        EXPECT_EQ(s.get(), 1);
        EXPECT_EQ(other.get(), 2);
        s.set(3);  // the counter is back to idle
        EXPECT_EQ(s.get(), 3);
    });
}

TEST(Signal, ValueOutlivesDisposalDuringARead) {
    on_fresh_thread([] {
        auto token = std::make_shared<int>(7);
        std::weak_ptr<int> watch = token;
        OwnerKey o = Owner::create();
        auto s = with_owner(o, [&] { return Signal<std::shared_ptr<int>>::create(std::move(token)); });
        s.with([&](const std::shared_ptr<int>& v) {
            // Disposing the owner mid-read does not free the value. The token stays alive as long
            // as the read is in flight.
            Owner::dispose(o);
            EXPECT_FALSE(watch.expired());
            EXPECT_EQ(*v, 7);
        });
        // The signal held the only owning copy of token, so once the read returns nothing keeps it
        // alive.
        EXPECT_TRUE(watch.expired());
    });
}

TEST(Signal, DisposedWritesAreDroppedAndRecordedOncePerCallSite) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        auto s = with_owner(o, [] { return Signal<int>::create(1); });
        Owner::dispose(o);
        auto base = debug::turn().disposed_writes;
        // Worked count: both loop iterations come from one call site, so together they add 1.
        for (int i = 0; i < 2; ++i) s.set(i);  // one call site, twice
        EXPECT_EQ(debug::turn().disposed_writes, base + 1);
        s.set(5);  // a second call site
        EXPECT_EQ(debug::turn().disposed_writes, base + 2);
        bool called = false;
        // update on a disposed signal never calls its function, and it counts as a third call
        // site.
        s.update([&](int&) { called = true; });
        EXPECT_FALSE(called);
        EXPECT_EQ(debug::turn().disposed_writes, base + 3);
        // Dropped writes do not ask for a flush.
        EXPECT_FALSE(debug::turn().flush_scheduled);
    });
}

TEST(Signal, UntrackedReadSubscribesNothingAndTrackedReadAfterItDoes) {
    on_fresh_thread([] {
        auto a = Signal<int>::create(1);
        auto b = Signal<int>::create(2);
        Effect e = Effect::create([&] {
            (void)a.get_untracked();
            (void)untrack([&] { return b.get(); });
            (void)b.get();
        });
        // Only the final tracked read of b subscribes. Neither get_untracked nor untrack records a
        // source.
        EXPECT_EQ(debug::node(e.key())->sources, (std::vector<NodeKey>{b.key()}));
        EXPECT_TRUE(debug::node(a.key())->subscribers.empty());
    });
}

TEST(SignalAccessor, ReadsAndWritesTheHeldSignalAndDiesWithItsOwner) {
    on_fresh_thread([] {
        OwnerKey signal_owner = Owner::create();
        auto s = with_owner(signal_owner, [] { return Signal<int>::create(1); });
        OwnerKey accessor_owner = Owner::create();
        // The accessor has an owner of its own, so the two disposals can be tested separately.
        auto acc = with_owner(accessor_owner, [&] { return SignalAccessor<int>::create(s); });

        int seen = 0;
        Effect e = Effect::create([&] { seen = acc.get(); });
        // The tracked read subscribes to the held signal, not to the accessor's node.
        EXPECT_EQ(debug::node(e.key())->sources, (std::vector<NodeKey>{s.key()}));
        // Writing through the accessor writes s itself, so the effect subscribed to s reruns.
        acc.set(4);
        drain_effects();
        EXPECT_EQ(seen, 4);
        EXPECT_EQ(s.get(), 4);

        // Disposing the held signal's owner leaves the accessor alive; reads through it
        // stop with the signal's creation place.
        Owner::dispose(signal_owner);
        // Once the signal's owner is gone, reads through the accessor panic naming s's creation
        // place, not the accessor's.
        EXPECT_EQ(panic_message([&] { (void)acc.get_untracked(); }), disposed_message(s.location()));
        acc.set(5);  // a dropped write, recorded at the accessor's fixed location

        // Disposing the accessor's owner ends the accessor.
        Owner::dispose(accessor_owner);
        // Once the accessor's own owner is disposed, try_get yields nothing and object() panics.
        // Only the message prefix is checked.
        EXPECT_FALSE(acc.try_get().has_value());
        EXPECT_NE(panic_message([&] { (void)acc.object(); }).find("read of disposed Signal created at "),
                  std::string::npos);
    });
}

TEST(Signal, ASignalReadAgainInTheSameRunAfterItsDisposalStopsTheProgram) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        auto s = with_owner(o, [] { return Signal<int>::create(7); });
        auto go = Signal<bool>::create(false);
        std::string msg;
        int sum = 0;
        // The effect is created outside o, so disposing o inside the effect ends s but not the
        // effect.
        Effect::create([&] {
            // Repeated reads of one signal in one run, then its disposal mid-run.
            sum = s.get() + s.get() + s.get();
            if (!go.get()) return;
            Owner::dispose(o);
            msg = panic_message([&] { (void)s.get(); });
        });
        // Worked: 7 + 7 + 7 = 21 from the first run, which then returns early because go is false.
        EXPECT_EQ(sum, 21);
        // Setting go to true reruns the effect. That run reads s three times, disposes it, then
        // reads it again.
        go.set(true);
        drain_effects();
        EXPECT_EQ(msg, disposed_message(s.location()));
        // The panic raised mid-run must still leave debug::subscriptions_consistent() holding.
        EXPECT_TRUE(debug::subscriptions_consistent());
    });
}
