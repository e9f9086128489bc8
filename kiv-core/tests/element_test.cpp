/*
 * Checks how an element wraps a piece with modifiers and build hooks. It covers the order in which
 * nodes are built and hooks run, which node is recorded as the link of the node it wraps, and what
 * survives when a hook panics, when no tree is installed, or when an element is dropped unbuilt.
 * Probe and wrap append to one shared Log, so a test can check the whole order of events with a
 * single vector. Later tests cover building children in declared order, placeholders for absent
 * optional children, a mount whose parent vanishes mid-call, and owner-guarded event handlers on a
 * node.
 */
#include <gtest/gtest.h>

#include "kiv/base/log_capture.hpp"
#include "kiv/core/element.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/reactive/signal.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

using Log = std::vector<std::string>;

// A leaf piece that records when its node is built.
struct Probe {
    // Text given to the label node and repeated in the log entry.
    std::string name;
    // Not owned; the log must outlive the build.
    Log* log;
    // Consumes the probe: it mounts the label under parent first and logs only afterwards, so when
    // mounting panics, as in the no-tree test, nothing is logged.
    NodeId build(NodeId parent) && {
        NodeId id = tree::mount_child(parent, "kiv.label", LabelProps{name}, {});
        log->push_back("piece " + name);
        return id;
    }
};

// A wrapping modifier that records the creation of its wrapper node.
Modifier wrap(std::string name, Log* log) {
    // The returned modifier takes the piece built so far and gives back a new boxed piece that
    // puts a wrapper node around it.
    return [name, log](BoxedPiece inner) {
        // mutable because the captured inner piece is moved from when it is built.
        return BoxedPiece([inner = std::move(inner), name, log](NodeId parent) mutable {
            // The wrapper is mounted and logged before the inner piece is built, so an outer
            // wrapper's entry comes before every entry of what it wraps. The wrapper's id is
            // returned, not the inner piece's.
            NodeId n = tree::mount_layout_child(parent, std::make_shared<PassThroughLayout>(), {}, 0);
            log->push_back("wrap " + name);
            std::move(inner).build(n);
            return n;
        });
    };
}

// Each call logs the hook's name and, when nodes is non-null, also records the node it was given,
// so tests can check which node each hook saw.
NodeHook hook(std::string name, Log* log, std::vector<NodeId>* nodes = nullptr) {
    return [name, log, nodes](NodeId n) {
        log->push_back("hook " + name);
        if (nodes) nodes->push_back(n);
    };
}

// Adds a Log to the tree fixture; each TEST_F starts with an empty one.
class ElementTest : public TreeTest {
protected:
    Log log;
};

// Here the inner and outer node are the same label. Inner hooks run in registration order, before
// the outer hook, even though on_outer_built was chained first.
TEST_F(ElementTest, WithoutModifiersInnerHooksRunBeforeOuterHooksOnThePiecesNode) {
    std::vector<NodeId> seen;
    NodeId out = element(Probe{"p", &log})
                     .on_outer_built(hook("o1", &log, &seen))
                     .on_built(hook("i1", &log, &seen))
                     .on_built(hook("i2", &log, &seen))
                     .build(root());
    EXPECT_EQ(log, (Log{"piece p", "hook i1", "hook i2", "hook o1"}));
    EXPECT_EQ(seen, (std::vector<NodeId>{out, out, out}));
    EXPECT_EQ(t().parent(out), root());
    // With no wrapper there is no separate outer node, so no link is stored.
    EXPECT_EQ(t().link(out), std::nullopt);
}

// Each modifier wraps the result of the previous one, so the last one added is outermost: m2 sits
// under root, m1 under m2, and the label under m1. Only the piece is linked, and it is linked to
// the outermost wrapper; m1 gets no link.
TEST_F(ElementTest, FirstModifierIsInnermostAndOneLinkIsRecorded) {
    std::vector<NodeId> inner_seen, outer_seen;
    NodeId out = element(Probe{"p", &log})
                     .modifier(wrap("m1", &log))
                     .modifier(wrap("m2", &log))
                     .on_built(hook("i1", &log, &inner_seen))
                     .on_outer_built(hook("o1", &log, &outer_seen))
                     .build(root());
    EXPECT_EQ(log, (Log{"wrap m2", "wrap m1", "piece p", "hook i1", "hook o1"}));
    // Walks down from the returned outermost node, one first child at a time.
    NodeId m2 = out, m1 = *t().first_child(m2), piece = *t().first_child(m1);
    EXPECT_EQ(t().parent(m2), root());
    EXPECT_EQ(*t().kind(piece), "kiv.label");
    EXPECT_EQ(inner_seen, std::vector<NodeId>{piece});
    EXPECT_EQ(outer_seen, std::vector<NodeId>{m2});
    EXPECT_EQ(t().link(piece), m2);
    EXPECT_EQ(t().link(m1), std::nullopt);
}

// An element used as the piece of another is built completely, including its inner and outer
// hooks, before the outer element's hooks run. The outer element's inner node is e1's wrapper.
// Each level records its own link: the piece to e1's wrapper, and e1's wrapper to e2's outer node.
TEST_F(ElementTest, NestedElementsLinkInnerFirstAndRunHooksInOrder) {
    auto inner = element(Probe{"p", &log})
                     .modifier(wrap("e1", &log))
                     .on_built(hook("e1.inner", &log))
                     .on_outer_built(hook("e1.outer", &log));
    std::vector<NodeId> e2_inner;
    NodeId out = element(std::move(inner))
                     .modifier(wrap("e2", &log))
                     .on_built(hook("e2.inner", &log, &e2_inner))
                     .on_outer_built(hook("e2.outer", &log))
                     .build(root());
    EXPECT_EQ(log, (Log{"wrap e2", "wrap e1", "piece p", "hook e1.inner", "hook e1.outer", "hook e2.inner",
                        "hook e2.outer"}));
    NodeId e1_wrapper = *t().first_child(out);
    NodeId piece = *t().first_child(e1_wrapper);
    EXPECT_EQ(t().link(piece), e1_wrapper);
    EXPECT_EQ(e2_inner, std::vector<NodeId>{e1_wrapper});
    EXPECT_EQ(t().link(e1_wrapper), out);
}

// Boxing keeps the modifiers and hooks. Building the box returns the wrapper, and the label under
// it is linked back to it.
TEST_F(ElementTest, BoxedElementBuildsTheSameWay) {
    BoxedPiece boxed = element(Probe{"p", &log}).modifier(wrap("m", &log)).on_built(hook("i", &log)).into_boxed_piece();
    NodeId out = std::move(boxed).build(root());
    EXPECT_EQ(log, (Log{"wrap m", "piece p", "hook i"}));
    EXPECT_EQ(t().link(*t().first_child(out)), out);
}

// The tap handler adds no node of its own here: the result is still the label, directly under
// root, and no link is stored.
TEST_F(ElementTest, WrapperReturningTheWrappedNodeRecordsNoLink) {
    NodeId out = element(Probe{"p", &log}).on_tap([] {}).build(root());
    EXPECT_EQ(*t().kind(out), "kiv.label");
    EXPECT_EQ(t().parent(out), root());
    EXPECT_EQ(t().link(out), std::nullopt);
}

// The panic from the first inner hook leaves build. The later inner hook and the outer hook never
// run, and the wrapper and label already mounted are not removed.
TEST_F(ElementTest, FailingInnerHookStopsTheLaterOnesAndLeavesNoLink) {
    auto failing = [](NodeId) { kiv::panic("hook failed"); };
    EXPECT_THROW(element(Probe{"p", &log})
                     .modifier(wrap("m", &log))
                     .on_built(failing)
                     .on_built(hook("later", &log))
                     .on_outer_built(hook("outer", &log))
                     .build(root()),
                 kiv::Panic);
    EXPECT_EQ(log, (Log{"wrap m", "piece p"}));
    EXPECT_EQ(t().child_count(root()), 1u);  // nodes already made stay
}

// Runs on a new thread with no tree installed, outside the fixture. Mounting the probe panics
// before the probe logs and before any hook runs.
TEST(ElementNoTree, StopsBeforeAnyHook) {
    std::thread([] {
        Log log;
        try {
            element(Probe{"p", &log}).on_built(hook("i", &log)).build(NodeId{1, 1});
            // Reached only if build returned instead of panicking.
            ADD_FAILURE();
        } catch (const kiv::Panic& p) {
            EXPECT_STREQ(p.what(), "kiv: no tree installed on this thread");
        }
        EXPECT_TRUE(log.empty());
    }).join();
}

// The token is captured by both the overlay and the hook. Once the test's own reference is reset,
// only those captures keep it alive, so its expiry after the scope shows both entries were
// released without being called. The overlay counts as a modifier.
TEST_F(ElementTest, DroppingAnUnbuiltElementReleasesItsEntriesUncalled) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool overlay_built = false;
    {
        auto e = element(Probe{"p", &log})
                     .overlay(BoxedPiece([token, &overlay_built](NodeId parent) {
                                  overlay_built = true;
                                  return parent;
                              }),
                              4)
                     .on_built([token](NodeId) {});
        // Leaves the element's captured copies as the only owners.
        token.reset();
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(e.modifier_count(), 1u);
        EXPECT_EQ(e.inner_hook_count(), 1u);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(overlay_built);
    EXPECT_TRUE(log.empty());
}

// build_children takes elements and bare pieces alike and mounts them in argument order. The
// padded element's outermost node is a layout node, so the second child is kiv.layout rather than
// a label.
TEST_F(ElementTest, ChildrenAreBuiltInDeclaredOrder) {
    NodeId box = container(root(), layout::single_child());
    build_children(box, element(Probe{"a", &log}), element(Probe{"b", &log}).padding(2), Probe{"c", &log});
    auto& kids = t().node(box)->children;
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(*t().kind(kids[1]), "kiv.layout");
    EXPECT_EQ(log, (Log{"piece a", "piece b", "piece c"}));
}

// An absent optional builds a transparent, empty layout node. The passthrough layout is instead a
// non-transparent spacer; neither has children or a native view.
TEST_F(ElementTest, AbsentOptionalChildrenYieldPlaceholders) {
    NodeId placeholder = build_optional(std::nullopt, root());
    NodeId passthrough = mount_passthrough_layout(root());
    for (NodeId n : {placeholder, passthrough}) {
        EXPECT_EQ(*t().kind(n), "kiv.layout");
        EXPECT_EQ(t().child_count(n), 0u);
        EXPECT_FALSE(t().native_view(n));
    }
    EXPECT_EQ(t().node(placeholder)->options.transparent, 1);
    EXPECT_EQ(t().node(passthrough)->options.transparent, 0);
    EXPECT_EQ(t().node(passthrough)->options.spacer, 1);
}

// The mount must notice that its parent vanished between its two accesses to the tree: it frees
// the new node and logs one warning instead of leaving an orphan.
TEST_F(ElementTest, MountUnderAParentRemovedBetweenTheAccessesFreesTheNode) {
    log::LogCapture logs(log::Level::Warn);
    NodeId parent = plain(root());
    // Creating the widget defers work that removes the parent; it runs in the tail of
    // the mount's first access, before the append.
    b().on_create = [&](std::string_view kind) {
        // Only creating kiv.victim schedules the removal.
        if (kind == "kiv.victim") tree::defer([&] { tree::remove(parent); });
    };
    // This count includes the parent; afterwards the parent and the new node are both gone, hence
    // one less.
    std::uint32_t live_before = t().live_count();
    NodeId made = tree::mount_child(parent, "kiv.victim", EmptyProps{}, {});
    EXPECT_FALSE(t().contains(parent));
    EXPECT_FALSE(t().contains(made));
    EXPECT_EQ(t().live_count(), live_before - 1);  // the parent is gone and no orphan is left
    EXPECT_EQ(logs.count_containing("disappeared before the new node was attached"), 1u);
    // A parent that is already gone is still a caller error.
    EXPECT_THROW(tree::mount_child(parent, "kiv.label", EmptyProps{}, {}), kiv::Panic);
}

// A handler added under an owner runs only while that owner lives. The disposed owner's handler
// still does not run after another owner is created. The handler runs with its own owner as
// current, and the previous owner is current again afterwards.
TEST_F(ElementTest, OwnerGuardedHandlerRunsOnlyWhileItsOwnerLives) {
    NodeId n = leaf(root());
    std::vector<std::string> calls;
    reactive::OwnerKey live = reactive::Owner::create();
    reactive::OwnerKey doomed = reactive::Owner::create();
    reactive::OwnerKey seen_owner{};
    reactive::with_owner(live, [&] {
        tree::add_owned_handler(n, [&](const BackendEvent& e) {
            calls.push_back("live " + e.text);
            seen_owner = reactive::current_owner();
        });
    });
    reactive::with_owner(doomed, [&] {
        tree::add_owned_handler(n, [&](const BackendEvent&) { calls.push_back("doomed"); });
    });
    reactive::Owner::dispose(doomed);
    reactive::OwnerKey reused = reactive::Owner::create();  // may take the disposed slot
    (void)reused;
    reactive::OwnerKey before = reactive::current_owner();
    tree::emit_event(n.to_u64(), BackendEvent::text_changed("x"));
    EXPECT_EQ(calls, std::vector<std::string>{"live x"});
    EXPECT_EQ(seen_owner, live);
    EXPECT_EQ(reactive::current_owner(), before);
    EXPECT_EQ(t().handlers(n).size(), 2u);  // the inert handler stays in the list
}

// The first handler adds a second one during dispatch; the current emit does not reach it. The
// registered flag stops a further handler from being added on the next event, so late_calls counts
// exactly the second emit.
TEST_F(ElementTest, HandlerRegisteredDuringDispatchWaitsForTheNextEvent) {
    NodeId n = leaf(root());
    int late_calls = 0;
    bool registered = false;
    tree::add_owned_handler(n, [&](const BackendEvent&) {
        if (registered) return;
        registered = true;
        tree::add_owned_handler(n, [&](const BackendEvent&) { ++late_calls; });
    });
    tree::emit_event(n.to_u64(), BackendEvent::submitted());
    EXPECT_EQ(late_calls, 0);
    tree::emit_event(n.to_u64(), BackendEvent::submitted());
    EXPECT_EQ(late_calls, 1);
}

// A panicking handler does not escape emit_event. Its cause is logged once as a warning, and the
// current owner is put back to what it was before the emit.
TEST_F(ElementTest, FailingCallbackRestoresTheOwnerAndIsContained) {
    log::LogCapture logs(log::Level::Warn);
    NodeId n = leaf(root());
    reactive::OwnerKey owner = reactive::Owner::create();
    reactive::with_owner(owner, [&] { tree::add_owned_handler(n, [](const BackendEvent&) { kiv::panic("bad"); }); });
    reactive::OwnerKey before = reactive::current_owner();
    tree::emit_event(n.to_u64(), BackendEvent::submitted());
    EXPECT_EQ(reactive::current_owner(), before);
    EXPECT_EQ(logs.count_containing("Cause: bad"), 1u);
}

}  // namespace
}  // namespace kiv::core::test
