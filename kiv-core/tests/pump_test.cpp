/*
 * Checks the event pump: routing of emitted events to node handlers, parking of events while
 * with_tree borrows the tree, and flushing of the queue in order when that access ends. The
 * fixture's handler helper registers a RecordingHandler that appends entries such as "a:2"
 * (handler name, then event kind) to the shared seen vector. Most tests therefore compare seen
 * with an expected delivery order. Other tests cover panicking handlers, observers, deferred
 * callbacks, special kinds sent to services, list translation, and the per-thread core state,
 * which is checked on fresh threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kiv/base/log_capture.hpp"
#include "kiv/core/mount.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

class PumpTest : public TreeTest {
protected:
    // The handler is returned so a test can set on_call; all handlers append to the one seen
    // vector.
    std::shared_ptr<RecordingHandler> handler(NodeId node, std::string name) {
        auto h = std::make_shared<RecordingHandler>(std::move(name), &seen);
        tree::add_handler(node, h);
        return h;
    }
    std::vector<std::string> seen;
};

// Outside an access the event reaches the handler at once; inside with_tree it waits and is
// delivered when the access ends.
TEST_F(PumpTest, EventOutsideAnAccessIsDeliveredAtOnceInsideOneByTheTail) {
    NodeId a = leaf(root());
    handler(a, "a");
    tree::emit_event(a.to_u64(), BackendEvent::submitted());
    EXPECT_EQ(seen, std::vector<std::string>{"a:2"});
    tree::with_tree([&](Tree&) {
        tree::emit_event(a.to_u64(), BackendEvent::submitted());
        EXPECT_EQ(seen.size(), 1u);  // parked while the tree is borrowed
    });
    EXPECT_EQ(seen.size(), 2u);
}

// a and c are queued in that order. a's handler emits row_activated to c during the flush, and
// that event goes behind c's switch_toggled, giving a:2, c:3, c:7.
TEST_F(PumpTest, EventPostedByAHandlerFollowsThoseQueuedBeforeIt) {
    NodeId a = leaf(root()), c = leaf(root());
    auto ha = handler(a, "a");
    handler(c, "c");
    ha->on_call = [&](const BackendEvent& e) {
        if (e.kind == 2) tree::emit_event(c.to_u64(), BackendEvent::row_activated(0));
    };
    tree::with_tree([&](Tree&) {
        tree::emit_event(a.to_u64(), BackendEvent::submitted());
        tree::emit_event(c.to_u64(), BackendEvent::switch_toggled(false));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a:2", "c:3", "c:7"}));
}

// A focus gain queued after a loss on another node is moved ahead of it, so B:11/1 precedes A:11/0
// and the tap on C keeps its place after them. When the loss and gain target the same node, they
// keep their queued order.
TEST_F(PumpTest, FocusGainIsPairedAheadOfTheLossThatPrecedesIt) {
    NodeId a = leaf(root()), bn = leaf(root()), c = leaf(root());
    handler(a, "A");
    handler(bn, "B");
    handler(c, "C");
    struct Case {
        const char* name;
        std::vector<std::pair<NodeId, BackendEvent>> queued;
        std::vector<std::string> delivered;
    };
    const std::vector<Case> cases = {
        {"pair across nodes",
         {{a, BackendEvent::focus_changed(false)}, {c, BackendEvent::tapped(1, 1)}, {bn, BackendEvent::focus_changed(true)}},
         {"B:11/1", "A:11/0", "C:12"}},
        {"same node is not paired",
         {{a, BackendEvent::focus_changed(false)}, {a, BackendEvent::focus_changed(true)}},
         {"A:11/0", "A:11/1"}},
    };
    // All events of a case are queued inside one access, so the reordering happens during that
    // access's flush.
    for (const Case& c2 : cases) {
        seen.clear();
        tree::with_tree([&](Tree&) {
            for (auto& [node, ev] : c2.queued) tree::emit_event(node.to_u64(), ev);
        });
        EXPECT_EQ(seen, c2.delivered) << c2.name;
    }
    // B's flag was set before A's was cleared, and B is the focused node.
    EXPECT_EQ(t().node(bn)->summary.focused, 1);
    EXPECT_EQ(tree::focused_node(), a);  // the second case left A focused last
}

// A callback deferred from within a running deferred callback still runs in the same run_deferred
// call. Inside a borrowed tree, run_or_defer holds its callback until the access ends.
TEST_F(PumpTest, DeferredCallbacksChainWithinOneRun) {
    std::vector<int> order;
    tree::defer([&] {
        order.push_back(1);
        tree::defer([&] { order.push_back(2); });
    });
    tree::run_deferred();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    tree::with_tree([&](Tree&) { tree::run_or_defer([&] { order.push_back(3); }); EXPECT_EQ(order.size(), 2u); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// kiv::panic in a's handler is caught and logged once with its cause, and c's queued event is
// dropped with the rest of the queue. The tree is released, so later accesses and direct emits
// work.
TEST_F(PumpTest, ThrowingHandlerIsContainedAndDropsTheRestOfTheQueue) {
    log::LogCapture logs(log::Level::Warn);
    NodeId a = leaf(root()), c = leaf(root());
    auto ha = handler(a, "a");
    handler(c, "c");
    ha->on_call = [](const BackendEvent&) { kiv::panic("boom"); };
    tree::with_tree([&](Tree&) {
        tree::emit_event(a.to_u64(), BackendEvent::submitted());
        tree::emit_event(c.to_u64(), BackendEvent::submitted());
    });
    EXPECT_EQ(seen, std::vector<std::string>{"a:2"});
    EXPECT_EQ(logs.count_containing("a native event handler panicked and was contained — the app continues, but "
                                    "reactive/UI state may be inconsistent until the next interaction. Cause: boom"),
              1u);
    EXPECT_TRUE(CoreState::get().queue.empty());
    // The tree is free and the next access works normally.
    EXPECT_TRUE(tree::contains(c));
    tree::emit_event(c.to_u64(), BackendEvent::switch_toggled(false));
    EXPECT_EQ(seen.back(), "c:3");
}

// A thrown value that is not a Panic carries no message, so the logged cause is "unknown panic".
TEST_F(PumpTest, FailureWithoutAMessageIsReportedAsUnknownPanic) {
    log::LogCapture logs(log::Level::Warn);
    NodeId a = leaf(root());
    auto ha = handler(a, "a");
    ha->on_call = [](const BackendEvent&) { throw 42; };
    tree::emit_event(a.to_u64(), BackendEvent::submitted());
    EXPECT_EQ(logs.count_containing("Cause: unknown panic"), 1u);
}

// An event sent to NodeId::kNoTarget goes to the main root's handlers; a click is recorded as kind
// 0.
TEST_F(PumpTest, AllOnesTargetReachesTheMainRoot) {
    handler(root(), "root");
    tree::emit_event(NodeId::kNoTarget, BackendEvent::clicked());
    EXPECT_EQ(seen, std::vector<std::string>{"root:0"});
}

// A key event goes to the target and then to each wrapper ancestor, nearest first; a submitted
// event stops at the target.
TEST_F(PumpTest, KeyAndFocusEventsAlsoReachWrapperAncestorsNearestFirst) {
    NodeId outer = plain(root());
    NodeId inner = plain(outer);
    NodeId node = leaf(inner);
    handler(node, "node");
    handler(inner, "inner");
    handler(outer, "outer");
    tree::emit_event(node.to_u64(), BackendEvent::key_pressed("a", 0));
    EXPECT_EQ(seen, (std::vector<std::string>{"node:24", "inner:24", "outer:24"}));
    seen.clear();
    tree::emit_event(node.to_u64(), BackendEvent::submitted());
    EXPECT_EQ(seen, std::vector<std::string>{"node:2"});
}

// While the tree is borrowed, is_installed stays true, try_with_tree returns empty, is_dark
// answers 2 and a nested with_tree throws a Panic. After the access, both queries return to
// normal.
TEST_F(PumpTest, IsInstalledWhileBorrowedAndTryAccessIsRefusedThen) {
    tree::with_tree([&](Tree&) {
        EXPECT_TRUE(tree::is_installed());
        EXPECT_FALSE(tree::try_with_tree([](Tree& tr) { return tr.root(); }));
        EXPECT_EQ(tree::is_dark(), 2);
        EXPECT_THROW(tree::with_tree([](Tree&) {}), kiv::Panic);
    });
    EXPECT_EQ(tree::try_with_tree([](Tree& tr) { return tr.root(); }), root());
    EXPECT_EQ(tree::is_dark(), 0);
}

// type_text on a text field writes its props directly: the summary updates, one update call is
// made and no event is posted. input_text on a button instead posts a kiv:synthesized-text event,
// which waits for access_tail.
TEST_F(PumpTest, SynthesizedTextGoesToPropsOrAsANamedEventAfterTheAccess) {
    NodeId field = leaf(root(), "kiv.text_field", TextFieldProps{});
    NodeId button = leaf(root(), "kiv.button", ButtonProps{"Go"});
    std::vector<std::string> names;
    auto hb = handler(button, "button");
    hb->on_call = [&](const BackendEvent& e) { names.push_back(e.event_name() + "=" + e.text); };
    b().clear();
    tree::type_text(field, "hello");
    EXPECT_EQ(t().content_summary(field)->value_text, "hello");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(b().count("update " + wname(field)), 1u);
    tree::input_text(button, "x");
    EXPECT_TRUE(names.empty());  // parked until the tail
    tree::access_tail();
    EXPECT_EQ(names, std::vector<std::string>{"kiv:synthesized-text=x"});
}

// The observer sees each posted event until it clears itself; here it clears on the first call, so
// the second emit is not observed.
TEST_F(PumpTest, ObserverSeesEveryPostedEventAndMayClearItself) {
    NodeId a = leaf(root());
    std::vector<std::uint64_t> targets;
    tree::set_event_observer([&](std::uint64_t target, const BackendEvent&) {
        targets.push_back(target);
        tree::set_event_observer(std::nullopt);
    });
    tree::emit_event(a.to_u64(), BackendEvent::submitted());
    tree::emit_event(a.to_u64(), BackendEvent::submitted());
    EXPECT_EQ(targets, std::vector<std::uint64_t>{a.to_u64()});
}

// Menu, lifecycle and image events go to their services and not to the root handler. Each emit
// still raises event_generation by one, giving before + 3.
TEST_F(PumpTest, GenerationCountsPassesAndSpecialKindsGoToTheirServices) {
    std::vector<std::string> got;
    auto& s = tree::services();
    s.dispatch_menu_action = [&](std::uint64_t id) { got.push_back("menu " + std::to_string(id)); };
    s.deliver_lifecycle = [&](std::uint32_t p) { got.push_back("phase " + std::to_string(p)); };
    s.deliver_image_result = [&](std::uint8_t k, std::uint64_t id, const BackendEvent&) {
        got.push_back("image " + std::to_string(k) + " " + std::to_string(id));
    };
    handler(root(), "root");
    std::uint64_t before = tree::event_generation();
    tree::emit_event(NodeId::kNoTarget, BackendEvent::menu_action(4));
    tree::emit_event(NodeId::kNoTarget, BackendEvent::lifecycle(1));
    tree::emit_event(NodeId::kNoTarget, BackendEvent::image_encoded({}, 9));
    EXPECT_EQ(got, (std::vector<std::string>{"menu 4", "phase 1", "image 30 9"}));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(tree::event_generation(), before + 3);
}

// translate_event drops row activations and rewrites a selected index of 3 to 2. Both list
// handlers then receive only the rewritten selected event.
TEST_F(PumpTest, ListTranslationMayRewriteOrConsumeNativeEvents) {
    NodeId list = leaf(root(), "kiv.list");
    handler(list, "list");
    tree::services().translate_event = [](std::uint64_t, BackendEvent e) -> std::optional<BackendEvent> {
        if (e.kind == event_kind::kRowActivated) return std::nullopt;
        if (e.kind == event_kind::kSelected) e.values = {e.values.at(0) - 1};
        return e;
    };
    std::vector<std::uint64_t> indexes;
    auto h = std::make_shared<RecordingHandler>("idx", &seen);
    h->on_call = [&](const BackendEvent& e) { indexes.push_back(e.values.at(0)); };
    tree::add_handler(list, h);
    tree::receive_backend_event(list.to_u64(), BackendEvent::row_activated(3));
    tree::receive_backend_event(list.to_u64(), BackendEvent::selected(3));
    EXPECT_EQ(seen, (std::vector<std::string>{"list:6", "idx:6"}));
    EXPECT_EQ(indexes, std::vector<std::uint64_t>{2});
}

// The event emitted inside the access is flushed before any handler exists, so calls stays 0.
// Marking events pending and pushing onto the queue by hand lets add_owned_handler's own access
// flush that event to the new handler.
TEST_F(PumpTest, RegistrationDeliversEventsThatWerePending) {
    NodeId n = leaf(root());
    int calls = 0;
    tree::with_tree([&](Tree&) { tree::emit_event(n.to_u64(), BackendEvent::submitted()); });
    EXPECT_EQ(calls, 0);  // delivered already, before any handler existed
    // A handler registration whose access finds an event parked delivers it at once,
    // to the handler just added.
    tree::mark_events_pending();
    CoreState::get().queue.push_back(QueuedEvent{n.to_u64(), BackendEvent::submitted()});
    tree::add_owned_handler(n, [&](const BackendEvent&) { ++calls; });
    EXPECT_EQ(calls, 1);
}

// On a thread with no tree, tree access throws a Panic with the fixed message. emit_event does not
// throw; it contains the failure and logs the same cause.
TEST(TreeAccessWithoutTree, StopsWithTheFixedMessage) {
    std::thread([] {
        EXPECT_FALSE(tree::is_installed());
        try {
            tree::root();
            ADD_FAILURE();
        } catch (const kiv::Panic& p) {
            EXPECT_STREQ(p.what(), "kiv: no tree installed on this thread");
        }
        // An event without a tree fails in delivery and is contained.
        log::LogCapture logs(log::Level::Warn);
        tree::emit_event(5, BackendEvent::submitted());
        EXPECT_EQ(logs.count_containing("Cause: kiv: no tree installed on this thread"), 1u);
    }).join();
}

// current() returns the same pointer within a thread and a different one on another thread.
// Successive next_hash_keys calls raise the first key by one and keep the second.
TEST(CoreStateTest, EachThreadBuildsItsOwnStateAndMapsTakeConsecutiveKeys) {
    CoreState* here = CoreState::current();
    EXPECT_EQ(CoreState::current(), here);
    CoreState* there = nullptr;
    std::thread([&] { there = CoreState::current(); }).join();
    EXPECT_NE(there, here);
    auto k1 = next_hash_keys();
    auto k2 = next_hash_keys();
    EXPECT_EQ(k2.first, k1.first + 1);
    EXPECT_EQ(k2.second, k1.second);
}

// Probe is constructed before the core state, so its destructor runs after the core state has
// gone. It calls is_installed only when thread_state reports 2, so the test passes only if that
// state is reported and is_installed then answers false.
TEST(CoreStateTest, AfterThreadExitStartsTheStateAnswersNone) {
    struct Probe {
        bool* installed_answer;
        ~Probe() {
            // Runs during thread exit; the core state may already be destroyed.
            *installed_answer = CoreState::thread_state() == 2 ? tree::is_installed() : true;
        }
    };
    bool answer = true;
    std::thread([&] {
        // Built before the core state, so destroyed after it.
        thread_local Probe probe{&answer};
        (void)probe;
        CoreState::current();
    }).join();
    EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace kiv::core::test
