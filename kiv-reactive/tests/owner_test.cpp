/*
 * Tests the per-thread runtime and its owner tree. Keys are index and version pairs: the root
 * owner and the first node are {1, 1}, and a reused slot has its version raised by 2. It checks
 * that re-entrant use and use after thread exit stop the program. It covers disposal order, child
 * removal, failing cleanups, context lookup up the tree, detached and stale owners, and the rule
 * that values released by the runtime are destroyed only after it is free again. TouchesRuntime's
 * destructor calls into the runtime, so it detects values destroyed while the runtime is held.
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

// A value whose destructor uses the runtime, as a value holding a handle to other
// reactive state may do.
thread_local int g_touched = 0;

// Copies share the destroyed counter, so only the last surviving copy (use_count 1) touches the
// runtime and bumps g_touched. Equality is always false, so set_if_changed always replaces.
struct TouchesRuntime {
    std::shared_ptr<int> destroyed = std::make_shared<int>(0);
    TouchesRuntime() = default;
    TouchesRuntime(const TouchesRuntime&) = default;
    TouchesRuntime& operator=(const TouchesRuntime&) = default;
    ~TouchesRuntime() {
        if (destroyed.use_count() == 1) {
            (void)current_owner();  // stops the program if the runtime is still held
            auto s = Signal<int>::create_under(OwnerKey::null(), 1);
            (void)s;
            ++g_touched;
        }
    }
    bool operator==(const TouchesRuntime&) const { return false; }
};

}  // namespace

// A fresh runtime: the root owner is {1, 1}, the first node is {1, 1} under root with created_seq
// and changed_at 0, and the turn clock is 1.
TEST(Runtime, FreshRuntimeHasRootOwnerAndFirstNodeAtIndexOne) {
    on_fresh_thread([] {
        EXPECT_EQ(root_owner(), (OwnerKey{1, 1}));
        EXPECT_EQ(current_owner(), root_owner());
        auto root = debug::owner(root_owner());
        ASSERT_TRUE(root);
        EXPECT_EQ(root->depth, 0u);
        EXPECT_EQ(root->parent, OwnerKey::null());

        auto s = Signal<int>::create(1);
        EXPECT_EQ(s.key(), (NodeKey{1, 1}));
        auto info = debug::node(s.key());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->created_seq, 0u);
        EXPECT_EQ(info->owner, root_owner());
        EXPECT_EQ(info->changed_at, 0u);
        EXPECT_EQ(debug::turn().clock, 1u);
    });
}

// The disposed signal's slot is reused with version + 2, and the old key's try_get is then empty.
// Owner slots behave the same way.
TEST(Runtime, DisposedNodeSlotIsReusedWithVersionPlusTwo) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        Signal<int> old = with_owner(o, [] { return Signal<int>::create(1); });
        Owner::dispose(o);
        Signal<int> fresh = Signal<int>::create(2);
        EXPECT_EQ(fresh.key().index, old.key().index);
        EXPECT_EQ(fresh.key().version, old.key().version + 2);
        EXPECT_FALSE(old.try_get().has_value());
        EXPECT_EQ(fresh.get(), 2);

        // Owners reuse slots the same way.
        OwnerKey o2 = Owner::create();
        EXPECT_EQ(o2.index, o.index);
        EXPECT_EQ(o2.version, o.version + 2);
        EXPECT_FALSE(Owner::is_alive(o));
    });
}

// The update step runs with the runtime held, so b.get() inside it panics. The write is abandoned:
// a is still 1 and the runtime works afterwards.
TEST(Runtime, ReentrantAccessStops) {
    on_fresh_thread([] {
        auto a = Signal<int>::create(1);
        auto b = Signal<int>::create(2);
        // An update step runs with the runtime held: reading a signal inside it is a
        // re-entrant access.
        EXPECT_EQ(panic_message([&] { a.update([&](int& v) { v = b.get(); }); }),
                  "kiv-reactive: re-entrant access to the reactive runtime (it is already in use on this thread)");
        // The runtime is usable again afterwards and the signal was not corrupted.
        EXPECT_EQ(a.get(), 1);
        a.set(5);
        EXPECT_EQ(a.get(), 5);
    });
}

// LateUser is constructed before Signal::create brings up the thread's runtime. Thread-locals are
// destroyed in reverse order, so its destructor runs after the runtime is gone and records the
// resulting panic message.
TEST(Runtime, AccessAfterThreadRuntimeWasDestroyedStops) {
    std::string message;
    {
        struct LateUser {
            std::string* out;
            ~LateUser() { *out = panic_message([] { (void)root_owner(); }); }
        };
        std::thread t([&] {
            // Constructed before the runtime, so destroyed after it at thread exit.
            thread_local LateUser late{&message};
            (void)late;
            (void)Signal<int>::create(1);
        });
        t.join();
    }
    EXPECT_EQ(message,
              "kiv-reactive: the reactive runtime of this thread was used after it was destroyed (thread exit)");
}

// Depths are owner 1, A 2 and A.child 3. Disposal goes child by child, each subtree deepest first:
// A.child, A, B.child, B, then owner.
TEST(Owner, DisposalRunsCleanupsDeepestFirstChildByChild) {
    on_fresh_thread([] {
        std::vector<std::string> order;
        OwnerKey owner = Owner::create();
        OwnerKey a = Owner::new_child_of(owner);
        OwnerKey a1 = Owner::new_child_of(a);
        OwnerKey b = Owner::new_child_of(owner);
        OwnerKey b1 = Owner::new_child_of(b);
        for (auto [key, name] : {std::pair{owner, "owner"}, {a, "A"}, {a1, "A.child"}, {b, "B"}, {b1, "B.child"}})
            Owner::on_cleanup(key, [&order, n = std::string(name)] { order.push_back(n); });
        EXPECT_EQ(debug::owner(a1)->depth, 3u);

        Owner::dispose(owner);
        EXPECT_EQ(order, (std::vector<std::string>{"A.child", "A", "B.child", "B", "owner"}));
        for (OwnerKey k : {owner, a, a1, b, b1}) EXPECT_FALSE(Owner::is_alive(k));

        Owner::dispose(owner);  // a second dispose runs nothing
        EXPECT_EQ(order.size(), 5u);
    });
}

// Removing c1 moves the last child, c3, into its place: {c3, c2}.
TEST(Owner, DisposedChildLeavesParentListWithLastMovedIntoItsPlace) {
    on_fresh_thread([] {
        OwnerKey p = Owner::create();
        OwnerKey c1 = Owner::new_child_of(p);
        OwnerKey c2 = Owner::new_child_of(p);
        OwnerKey c3 = Owner::new_child_of(p);
        Owner::dispose(c1);
        EXPECT_EQ(debug::owner(p)->children, (std::vector<OwnerKey>{c3, c2}));
    });
}

// The child's cleanup disposes the parent, which is already being disposed. The parent is finished
// at once, and its own cleanup still runs only once.
TEST(Owner, CleanupDisposingTheOwnerUnderDisposalCompletesItOnce) {
    on_fresh_thread([] {
        OwnerKey p = Owner::create();
        OwnerKey c = Owner::new_child_of(p);
        int parent_cleanups = 0;
        Owner::on_cleanup(p, [&] { ++parent_cleanups; });
        Owner::on_cleanup(c, [&] {
            Owner::dispose(p);
            EXPECT_FALSE(Owner::is_alive(p));  // completed at once
        });
        Owner::dispose(p);
        EXPECT_EQ(parent_cleanups, 1);
    });
}

// The child's cleanup fails first; p1 fails too and p2 still runs. Only the first failure's
// message propagates, and both owners end up dead.
TEST(Owner, FailingCleanupDoesNotSkipTheOthersAndTheFirstFailurePropagates) {
    on_fresh_thread([] {
        OwnerKey p = Owner::create();
        OwnerKey c = Owner::new_child_of(p);
        std::vector<std::string> ran;
        Owner::on_cleanup(c, [&] {
            ran.push_back("child");
            kiv::panic("first failure");
        });
        Owner::on_cleanup(p, [&] {
            ran.push_back("p1");
            kiv::panic("second failure");
        });
        Owner::on_cleanup(p, [&] { ran.push_back("p2"); });
        EXPECT_EQ(panic_message([&] { Owner::dispose(p); }), "first failure");
        EXPECT_EQ(ran, (std::vector<std::string>{"child", "p1", "p2"}));
        EXPECT_FALSE(Owner::is_alive(p));
        EXPECT_FALSE(Owner::is_alive(c));
    });
}

// Lookup walks from the owner up through its parents. After child is disposed, grandchild's walk
// stops at the stale parent and never reaches root's value, and a null key finds nothing.
TEST(Owner, ContextLookupWalksUpAndEndsAtStaleOwners) {
    on_fresh_thread([] {
        Owner::provide_context<std::string>(root_owner(), "root");
        OwnerKey child = Owner::create();
        OwnerKey grandchild = Owner::new_child_of(child);
        EXPECT_EQ(Owner::use_context<std::string>(grandchild), "root");
        EXPECT_FALSE(Owner::use_context<int>(grandchild).has_value());

        Owner::provide_context<std::string>(child, "child");
        EXPECT_EQ(Owner::use_context<std::string>(grandchild), "child");
        EXPECT_EQ(Owner::use_context<std::string>(root_owner()), "root");

        Owner::dispose(child);
        EXPECT_FALSE(Owner::use_context<std::string>(grandchild).has_value());
        EXPECT_FALSE(Owner::use_context<std::string>(OwnerKey::null()).has_value());
    });
}

// Replacing a context value destroys the old one at once. A value or cleanup given to a disposed
// owner is destroyed at once, and the cleanup never runs.
TEST(Owner, ReplacedContextAndValuesGivenToStaleOwnersAreDestroyedAtOnce) {
    on_fresh_thread([] {
        auto first = std::make_shared<int>(1);
        std::weak_ptr<int> watch = first;
        OwnerKey o = Owner::create();
        Owner::provide_context(o, std::move(first));
        EXPECT_FALSE(watch.expired());
        Owner::provide_context(o, std::make_shared<int>(2));
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(*Owner::use_context<std::shared_ptr<int>>(o).value(), 2);

        Owner::dispose(o);
        auto gone = std::make_shared<int>(3);
        std::weak_ptr<int> watch_gone = gone;
        Owner::provide_context(o, std::move(gone));
        EXPECT_TRUE(watch_gone.expired());

        bool ran = false;
        auto token = std::make_shared<int>(4);
        std::weak_ptr<int> watch_cleanup = token;
        Owner::on_cleanup(o, [&ran, t = std::move(token)] { ran = true; });
        EXPECT_TRUE(watch_cleanup.expired());
        EXPECT_FALSE(ran);
    });
}

// new_root makes an owner at depth 0 with no parent that is not among root's children, so
// disposing root leaves it alive. Afterwards Owner::create under the stale root still records root
// as parent, at depth 1.
TEST(Owner, DetachedOwnerIsOutsideTheRootTree) {
    on_fresh_thread([] {
        OwnerKey detached = Owner::new_root();
        auto info = debug::owner(detached);
        EXPECT_EQ(info->depth, 0u);
        EXPECT_EQ(info->parent, OwnerKey::null());
        auto root_children = debug::owner(root_owner())->children;
        EXPECT_EQ(std::count(root_children.begin(), root_children.end(), detached), 0);
        Owner::dispose(root_owner());
        EXPECT_TRUE(Owner::is_alive(detached));
        // With the root gone the current owner is stale: new owners get depth 1.
        OwnerKey orphan = Owner::create();
        EXPECT_EQ(debug::owner(orphan)->depth, 1u);
        EXPECT_EQ(debug::owner(orphan)->parent, root_owner());
    });
}

// A node made under a disposed owner records that owner but has depth 0 and is in no owner's node
// list, so no disposal reaches it. with_owner still restores root.
TEST(Owner, NodesCreatedUnderStaleOwnerBelongToNobody) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        Owner::dispose(o);
        auto s = with_owner(o, [] { return Signal<int>::create(1); });
        auto info = debug::node(s.key());
        EXPECT_EQ(info->depth, 0u);
        EXPECT_EQ(info->owner, o);
        EXPECT_EQ(current_owner(), root_owner());
        // No disposal reaches it.
        Owner::dispose(o);
        EXPECT_EQ(s.get(), 1);
        auto root_nodes = debug::owner(root_owner())->nodes;
        EXPECT_EQ(std::count(root_nodes.begin(), root_nodes.end(), s.key()), 0);
    });
}

// with_owner restores root after the panic. new_under(o) places the child under o at depth 2,
// since o itself is at depth 1.
TEST(Owner, WithOwnerRestoresThePreviousOwnerOnUnwind) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        EXPECT_EQ(panic_message([&] { with_owner(o, [] { kiv::panic("boom"); }); }), "boom");
        EXPECT_EQ(current_owner(), root_owner());
        OwnerKey child = Owner::new_under(o);
        EXPECT_EQ(debug::owner(child)->parent, o);
        EXPECT_EQ(debug::owner(child)->depth, 2u);
    });
}

// Each TouchesRuntime destructor calls into the runtime, so these counts pass only if the runtime
// is free when released values are destroyed. After the reset to 0: the replaced context value
// gives 1, the signal set gives 2 and set_if_changed gives 3. Disposal then adds 5: two signal
// values, the memo's value, the effect closure and the context value.
TEST(Owner, ValuesReleasedByTheRuntimeAreDestroyedAfterItIsFree) {
    on_fresh_thread([] {
        OwnerKey o = Owner::create();
        auto s = with_owner(o, [&] { return Signal<TouchesRuntime>::create(TouchesRuntime{}); });
        auto t = with_owner(o, [&] { return Signal<TouchesRuntime>::create(TouchesRuntime{}); });
        Owner::provide_context(o, TouchesRuntime{});
        g_touched = 0;
        Owner::provide_context(o, TouchesRuntime{});  // replaces the first context value
        EXPECT_EQ(g_touched, 1);                      // the replaced value
        s.set(TouchesRuntime{});                       // replace: the old value goes
        EXPECT_EQ(g_touched, 2);
        t.set_if_changed(TouchesRuntime{});  // never equal: replaced
        EXPECT_EQ(g_touched, 3);
        auto m = with_owner(o, [] { return Memo<TouchesRuntime>::create([] { return TouchesRuntime{}; }); });
        (void)m.get();
        Effect::new_in_owner(o, [keep = TouchesRuntime{}] { (void)keep; });
        g_touched = 0;
        Owner::dispose(o);  // two signals, the memo's value, the effect closure, the context
        EXPECT_EQ(g_touched, 5);
        EXPECT_EQ(current_owner(), root_owner());

        // Left alive until the thread ends: destroyed with the runtime, which must not
        // stop the program either.
        (void)Signal<TouchesRuntime>::create(TouchesRuntime{});
        Owner::provide_context(root_owner(), TouchesRuntime{});
    });
}
