/*
 * Tests Resource, which turns the value of a reactive source into an asynchronous load and
 * publishes that load's outcome in a state signal. Harness is a hand-driven executor. Its spawner
 * stores each task in a map under a rising id, polls it once on arrival, and polls it again
 * whenever the test calls run(). Its loader records each requested source and returns a future
 * that stays pending until the test sends on that load's oneshot. Tests complete loads with
 * finish(i, result) and count cancellations through the task handle. Every test runs inside
 * on_fresh_thread, so an installed spawner belongs to that test's runtime alone.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/async/oneshot.hpp"
#include "kiv/reactive/reactive.hpp"
#include "support.hpp"

using namespace kiv::reactive;
using kivtest::on_fresh_thread;
using kivtest::panic_message;
using kiv::async::BoxFuture;
using kiv::async::Unit;

namespace {

using Result = std::expected<int, std::string>;
using R = Resource<std::string, int, std::string>;

// A hand-driven executor: spawned tasks are polled once at spawn and again when the
// test calls run(); each load waits on a oneshot the test completes.
struct Harness {
    // Holds only live tasks: a task leaves when it completes or when its handle's cancel runs, so
    // size() counts the loads still in flight.
    std::map<std::uint64_t, BoxFuture<Unit>> tasks;
    std::uint64_t next = 0;
    int cancels = 0;
    std::vector<std::string> loads;  // source of each load started
    std::vector<kiv::async::OneshotSender<Result>> senders;

    Harness() {
        install_spawner(std::make_shared<const std::function<TaskHandle(BoxFuture<Unit>)>>(
            [this](BoxFuture<Unit> f) {
                // Pre-increment, so the first task gets id 1 and no id repeats within one harness.
                const std::uint64_t id = ++next;
                tasks[id] = std::move(f);
                // Polling at spawn lets a task that is already ready finish and be erased before
                // spawn returns.
                poll(id);
                // The cancel callback erases the task and with it the future, so a cancelled load
                // can never complete, even if its oneshot is sent later.
                return TaskHandle([this, id] {
                    ++cancels;
                    tasks.erase(id);
                });
            }));
    }
    void poll(std::uint64_t id) {
        auto it = tasks.find(id);
        // An id that was cancelled or has finished is ignored, which run() relies on.
        if (it == tasks.end()) return;
        kiv::async::Context cx{};
        // A ready poll erases the task, so no future is polled after it completes.
        if (it->second->poll(cx)) tasks.erase(id);
    }
    void run() {
        std::vector<std::uint64_t> ids;
        // Ids are copied first because poll() erases from the map, which would invalidate a
        // range-for over it.
        for (auto& [id, _] : tasks) ids.push_back(id);
        for (auto id : ids) poll(id);
    }
    R::Loader loader() {
        return [this](const std::string& source) -> BoxFuture<Result> {
            loads.push_back(source);
            auto [tx, rx] = kiv::async::oneshot<Result>();
            // Senders stay in start order, cancelled loads included, so finish(i) addresses the
            // i-th load ever started.
            senders.push_back(std::move(tx));
            return kiv::async::poll_fn<Result>(
                [rx = std::make_shared<kiv::async::OneshotReceiver<Result>>(std::move(rx))](
                    kiv::async::Context& cx) -> kiv::async::Poll<Result> {
                    auto v = rx->poll(cx);
                    // Nothing means still pending. Once ready, an empty inner value means no
                    // result came through, and it is mapped to a failure carrying "sender
                    // dropped".
                    if (!v) return std::nullopt;
                    if (!*v) return Result(std::unexpected(std::string("sender dropped")));
                    return std::move(**v);
                });
        };
    }
    // Completes load `i` (in start order) and lets the executor see it.
    void finish(std::size_t i, Result r) {
        // at() throws on an index past the last started load instead of reading out of range.
        senders.at(i).send(std::move(r));
        run();
    }
};

}  // namespace

// The loader runs once during create, before any finish. The state then reads as loading until
// load 0 is sent 7, and the completed task leaves the map.
TEST(Resource, CreationStartsExactlyOneLoadAndStaysLoading) {
    on_fresh_thread([] {
        Harness h;
        auto src = Signal<std::string>::create("a");
        R r = R::create([src] { return src.get(); }, h.loader());
        EXPECT_EQ(h.loads, (std::vector<std::string>{"a"}));
        EXPECT_TRUE(r.state().get().is_loading());
        EXPECT_EQ(h.tasks.size(), 1u);
        h.finish(0, 7);
        ASSERT_NE(r.state().get().ready(), nullptr);
        EXPECT_EQ(*r.state().get().ready(), 7);
        EXPECT_TRUE(h.tasks.empty());
    });
}

TEST(Resource, SameKeyAgainStartsAndWritesNothing) {
    on_fresh_thread([] {
        Harness h;
        auto src = Signal<std::string>::create("a");
        R r = R::create([src] { return src.get(); }, h.loader());
        h.finish(0, 1);
        // changed_at is saved to show that the state signal is not written at all, not merely
        // written with an equal value.
        const auto changed = debug::node(r.state().key())->changed_at;
        src.set("b");
        src.set("a");  // back before the drain
        // The drain sees only the final key "a", which equals the key of the finished load, so no
        // load starts.
        drain_effects();
        EXPECT_EQ(h.loads.size(), 1u);
        EXPECT_EQ(debug::node(r.state().key())->changed_at, changed);
        EXPECT_EQ(*r.state().get().ready(), 1);
    });
}

TEST(Resource, OnlyTheLatestLoadIsPublished) {
    on_fresh_thread([] {
        Harness h;
        auto src = Signal<std::string>::create("a");
        R r = R::create([src] { return src.get(); }, h.loader());
        src.set("b");
        // Each drained change of key starts a new load and cancels the previous one, so after "c"
        // only task 2 is live.
        drain_effects();
        src.set("c");
        drain_effects();
        EXPECT_EQ(h.loads, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(h.cancels, 2);  // the first and the second load
        EXPECT_EQ(h.tasks.size(), 1u);
        h.finish(2, 3);
        EXPECT_EQ(*r.state().get().ready(), 3);

        // A → B → A: two new loads; B's result is never published.
        src.set("d");
        drain_effects();
        src.set("c2");
        drain_effects();
        // Returning to "d" still loads, unlike the same-key case, because "c2" was drained in
        // between and is the last key the resource saw.
        src.set("d");
        drain_effects();
        EXPECT_EQ(h.loads, (std::vector<std::string>{"a", "b", "c", "d", "c2", "d"}));
        h.finish(4, 99);  // cancelled already: never reaches completion
        // Load 4 was the one for "c2", and its send reaches no future. Load 5, for "d", is still
        // pending.
        EXPECT_TRUE(r.state().get().is_loading());
        h.finish(5, 4);
        EXPECT_EQ(*r.state().get().ready(), 4);
    });
}

TEST(Resource, StaleResultFromANonCancellingExecutorIsDropped) {
    on_fresh_thread([] {
        // An executor whose cancel does not remove the task: the generation check alone
        // keeps the old result out.
        std::vector<BoxFuture<Unit>> kept;
        install_spawner(std::make_shared<const std::function<TaskHandle(BoxFuture<Unit>)>>(
            [&](BoxFuture<Unit> f) {
                kept.push_back(std::move(f));
                // The no-op cancel keeps every superseded task alive in kept.
                return TaskHandle([] {});
            }));
        std::vector<kiv::async::OneshotSender<Result>> senders;
        auto src = Signal<std::string>::create("a");
        R r = R::create([src] { return src.get(); }, [&](const std::string&) -> BoxFuture<Result> {
            auto [tx, rx] = kiv::async::oneshot<Result>();
            senders.push_back(std::move(tx));
            return kiv::async::poll_fn<Result>(
                [rx = std::make_shared<kiv::async::OneshotReceiver<Result>>(std::move(rx))](
                    kiv::async::Context& cx) -> kiv::async::Poll<Result> {
                    auto v = rx->poll(cx);
                    if (!v) return std::nullopt;
                    return std::move(v->value());
                });
        });
        // Both loads have started by here, although no task has been polled yet, so the loader
        // runs outside the task.
        src.set("b");
        drain_effects();
        senders[0].send(1);
        kiv::async::Context cx{};
        // Load 0 completes its task, but the state stays loading because "b" is now the current
        // key.
        EXPECT_TRUE(kept[0]->poll(cx).has_value());
        EXPECT_TRUE(r.state().get().is_loading());
        senders[1].send(2);
        EXPECT_TRUE(kept[1]->poll(cx).has_value());
        // Only the load for the latest key publishes its value.
        EXPECT_EQ(*r.state().get().ready(), 2);
    });
}

TEST(Resource, FailureIsPublishedAndRefetchLoadsTheSameSourceAgain) {
    on_fresh_thread([] {
        Harness h;
        auto src = Signal<std::string>::create("a");
        R r = R::create([src] { return src.get(); }, h.loader());
        // A failure is published through failed() with its error text.
        h.finish(0, std::unexpected(std::string("offline")));
        ASSERT_NE(r.state().get().failed(), nullptr);
        EXPECT_EQ(*r.state().get().failed(), "offline");
        drain_effects();
        EXPECT_EQ(h.loads.size(), 1u);  // no retry by itself

        // refetch forces a new load of the current source "a". It starts during the drain, and the
        // state reads as loading until load 1 finishes.
        r.refetch();
        drain_effects();
        EXPECT_TRUE(r.state().get().is_loading());
        EXPECT_EQ(h.loads, (std::vector<std::string>{"a", "a"}));
        h.finish(1, 5);
        EXPECT_EQ(*r.state().get().ready(), 5);
    });
}

TEST(Resource, DisposingTheOwnerCancelsTheLoadAndWritesNothing) {
    on_fresh_thread([] {
        Harness h;
        auto src = Signal<std::string>::create("a");
        OwnerKey o = Owner::create();
        R r = with_owner(o, [&] { return R::create([src] { return src.get(); }, h.loader()); });
        // Disposal cancels the in-flight load once and ends the state signal, so try_get yields
        // nothing.
        Owner::dispose(o);
        EXPECT_EQ(h.cancels, 1);
        EXPECT_TRUE(h.tasks.empty());
        EXPECT_FALSE(r.state().try_get().has_value());
        src.set("b");
        drain_effects();
        EXPECT_EQ(h.loads.size(), 1u);  // the effect went with its owner
    });
}

// on_fresh_thread gives a runtime with no spawner installed, so create must stop with this panic.
TEST(Resource, CreatingWithoutASpawnerStops) {
    on_fresh_thread([] {
        EXPECT_EQ(panic_message([] {
                      R::create([] { return std::string("a"); },
                                [](const std::string&) { return kiv::async::ready(Result(1)); });
                  }),
                  "kiv-reactive: no spawner installed (backend not started)");
    });
}
