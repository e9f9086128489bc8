/*
 * Tests the toolbar model: applying single changes to entries, diffing two bars into insert/remove
 * operations plus in-place changes, and the registration layer that merges pieces' items into one
 * bar per window. install_model_tree installs a fake tree whose toolbar_calls and changes record
 * what would go to the native bar, and whose no_bar set marks windows without one. Registrations
 * are routed by the current scope, fallback node or target cell, then ordered, deduplicated and
 * filtered by visibility. The result is sent as one rebuild per reactive turn. Stable action ids
 * stay fixed across re-registration and resolve to the current handler.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/base/log_capture.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/core/toolbar.hpp"
#include "kiv/reactive/runtime.hpp"
#include "model_fixture.hpp"

namespace kiv::core::test {
namespace {

// The label starts equal to the id, so tests can match ops and labels by the same string.
ToolbarEntry button(std::string id, std::uint64_t action = 0, std::uint8_t placement = 0) {
    ToolbarEntry e;
    e.id = std::move(id);
    e.label = e.id;
    e.action = action;
    e.placement = placement;
    return e;
}

ToolbarEntry toggle(std::string id, bool on, std::uint64_t action = 0) {
    // toggle, search and segmented all start from a button, sharing its id, label and action, and
    // only swap the content.
    ToolbarEntry e = button(std::move(id), action);
    e.content.value = ToolbarContent::Toggle{on};
    return e;
}

ToolbarEntry search(std::string id, std::string text = "", std::uint64_t action = 0) {
    ToolbarEntry e = button(std::move(id), action);
    e.content.value = ToolbarContent::SearchField{std::move(text), "", {}};
    return e;
}

ToolbarEntry segmented(std::string id, std::size_t count, std::uint64_t action = 0) {
    ToolbarEntry e = button(std::move(id), action);
    ToolbarContent::Segmented s;
    // Segments are named s0, s1 and so on; `count` sets how many indices Select accepts.
    for (std::size_t i = 0; i < count; ++i) s.segments.push_back({"s" + std::to_string(i), {}});
    e.content.value = s;
    return e;
}

// "-id" for a Remove, "+id@index" for an Insert.
std::vector<std::string> op_text(const std::vector<ToolbarOp>& ops) {
    std::vector<std::string> out;
    for (const ToolbarOp& op : ops) {
        if (auto* r = std::get_if<ToolbarOp::Remove>(&op.value)) {
            out.push_back("-" + r->id);
        } else {
            // Any op that is not a Remove is read as an Insert.
            const auto& i = std::get<ToolbarOp::Insert>(op.value);
            out.push_back("+" + i.entry.id + "@" + std::to_string(i.index));
        }
    }
    return out;
}

// "kind:id" for each change.
std::vector<std::string> change_text(const std::vector<ToolbarChange>& changes) {
    std::vector<std::string> out;
    // The kind is printed as its number, so the expected strings in the tests use those numbers.
    for (const ToolbarChange& c : changes) out.push_back(std::to_string(c.kind()) + ":" + c.id);
    return out;
}

std::vector<ToolbarEntry> bar(std::initializer_list<const char*> ids) {
    std::vector<ToolbarEntry> out;
    // Every entry is a default button, so differences between two bars come only from ids and
    // order.
    for (const char* id : ids) out.push_back(button(id));
    return out;
}

TEST(ToolbarChanges, ApplyRule) {
    std::vector<ToolbarEntry> entries = {segmented("seg", 3), toggle("tog", false), search("find", "old")};
    entries[2].tooltip = "tip";
    struct Case {
        ToolbarChange change;
        bool took;
    } cases[] = {
        {{"seg", ToolbarChange::Select{3}}, false},
        {{"seg", ToolbarChange::Select{2}}, true},
        {{"tog", ToolbarChange::SetText{"x"}}, false},
        {{"tog", ToolbarChange::SetToggled{true}}, true},
        {{"tog", ToolbarChange::SetEnabled{false}}, true},
        {{"find", ToolbarChange::Focus{}}, true},
        {{"tog", ToolbarChange::Focus{}}, false},
        {{"find", ToolbarChange::SetLabel{"Find", std::nullopt}}, true},
        {{"find", ToolbarChange::SetText{"new"}}, true},
        {{"find", ToolbarChange::SetSuggestions{{"a", "b"}}}, true},
        {{"seg", ToolbarChange::SetPlaceholder{"p"}}, false},
        {{"nobody", ToolbarChange::SetEnabled{false}}, false},
    };
    // Each case is applied in order to the same entries, so later checks see the accumulated
    // result.
    for (const Case& c : cases) EXPECT_EQ(apply_toolbar_change(c.change, entries), c.took) << int(c.change.kind()) << c.change.id;
    // Select{3} was refused with three segments, so the accepted Select{2} is what remains.
    EXPECT_EQ(std::get<ToolbarContent::Segmented>(entries[0].content.value).selected, 2u);
    EXPECT_TRUE(std::get<ToolbarContent::Toggle>(entries[1].content.value).on);
    EXPECT_FALSE(entries[1].enabled);
    const auto& f = std::get<ToolbarContent::SearchField>(entries[2].content.value);
    EXPECT_EQ(f.text, "new");
    EXPECT_EQ(f.suggestions, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(entries[2].label, "Find");
    // SetLabel with no tooltip clears the earlier "tip" as well as setting the label.
    EXPECT_EQ(entries[2].tooltip, std::nullopt);
    std::vector<ToolbarEntry> empty;
    // With no entries, no id can match, so the change is refused.
    EXPECT_FALSE(apply_toolbar_change({"x", ToolbarChange::SetEnabled{true}}, empty));
}

TEST(ToolbarDiff, MinimalOperations) {
    struct Case {
        const char* name;
        std::vector<ToolbarEntry> old_bar, new_bar;
        std::vector<std::string> ops;
    } cases[] = {
        {"first pass", {}, bar({"a", "b", "c"}), {"+a@0", "+b@1", "+c@2"}},
        {"last to front", bar({"a", "b", "c"}), bar({"c", "a", "b"}), {"-c", "+c@0"}},
        {"first to back", bar({"a", "b", "c"}), bar({"b", "c", "a"}), {"-a", "+a@2"}},
        {"swap ends", bar({"a", "b", "c", "d"}), bar({"d", "b", "c", "a"}), {"-a", "-d", "+d@0", "+a@3"}},
        {"removed and added", bar({"a", "b", "c"}), bar({"a", "x", "c"}), {"-b", "+x@1"}},
        {"all gone", bar({"a", "b"}), {}, {"-a", "-b"}},
        {"unchanged", bar({"a", "b"}), bar({"a", "b"}), {}},
        {"reversed", bar({"a", "b", "c"}), bar({"c", "b", "a"}), {"-b", "-c", "+c@0", "+b@1"}},
    };
    for (const Case& c : cases) {
        const auto diff = toolbar::diff_bars(c.old_bar, c.new_bar);
        EXPECT_EQ(op_text(diff.ops), c.ops) << c.name;
        // Identical contents give no in-place changes; only order and membership differ.
        EXPECT_TRUE(diff.changes.empty()) << c.name;
    }
}

TEST(ToolbarDiff, ShapeChangesReplaceAndStateChangesUpdate) {
    const auto replaced = [](auto&& edit) {
        std::vector<ToolbarEntry> old_bar = {button("a", 0), button("b", 0)};
        std::vector<ToolbarEntry> new_bar = old_bar;
        // Only the first entry is edited, so any op touching b would be a mistake.
        edit(new_bar[0]);
        return op_text(toolbar::diff_bars(old_bar, new_bar).ops);
    };
    const std::vector<std::string> replace_a = {"-a", "+a@0"};
    // Icon, placement, action and content kind each count as shape, so the entry is removed and
    // reinserted rather than updated.
    EXPECT_EQ(replaced([](ToolbarEntry& e) { e.icon.value = ToolbarIcon::Named{"view-refresh"}; }), replace_a);
    EXPECT_EQ(replaced([](ToolbarEntry& e) { e.placement = 1; }), replace_a);
    EXPECT_EQ(replaced([](ToolbarEntry& e) { e.action = 7; }), replace_a);
    EXPECT_EQ(replaced([](ToolbarEntry& e) { e.content.value = ToolbarContent::Menu{{}}; }), replace_a);

    auto old_bar = std::vector<ToolbarEntry>{button("a"), search("find", "x"), toggle("t", false), segmented("g", 3)};
    auto new_bar = old_bar;
    new_bar[0].label = "A";
    new_bar[0].enabled = false;
    auto& f = std::get<ToolbarContent::SearchField>(new_bar[1].content.value);
    f.text = "y";
    f.suggestions = {"yes"};
    f.placeholder = "Search";
    std::get<ToolbarContent::Toggle>(new_bar[2].content.value).on = true;
    new_bar[2].tooltip = "on";
    std::get<ToolbarContent::Segmented>(new_bar[3].content.value).selected = 1;
    // Label, enabled state, tooltip, field text, suggestions, placeholder, toggle state and
    // selection are all changed in place, so no ops are needed.
    const auto diff = toolbar::diff_bars(old_bar, new_bar);
    EXPECT_TRUE(diff.ops.empty());
    EXPECT_EQ(change_text(diff.changes),
              (std::vector<std::string>{"6:a", "4:a", "1:find", "5:find", "7:find", "2:t", "6:t", "3:g"}));
    // The tooltip change travels inside a SetLabel that repeats the unchanged label "t".
    EXPECT_EQ(diff.changes[6], (ToolbarChange{"t", ToolbarChange::SetLabel{"t", "on"}}));
}

// A window node of the fake tree that is not the root.
NodeId window_two() { return NodeId{1, 2}; }

MODEL_TEST(ToolbarScopes, TargetsHostsAndFallback) {
    ModelTree& t = install_model_tree();
    const NodeId root = NodeId{1, 0};
    // With no scope pushed, the host is kind 0 on the model root.
    EXPECT_EQ(toolbar::scope_host(), (ToolbarHost{0, root}));
    EXPECT_EQ(toolbar::scope_kind(), 0);
    // Popping with no scope pushed is harmless.
    toolbar::pop_scope();  // nothing to pop
    const auto first = toolbar::register_items(toolbar::scope_host(), {button("a")});
    // Registration ids start at 1 and increase.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(t.toolbar_calls.back().first, root);

    const NodeId w = window_two();
    const NodeId page{3, 9};
    NodeId built = toolbar::build_with_fallback_node(w, BoxedPiece([&](NodeId parent) {
        // While the fallback build runs, the current root is the secondary window.
        EXPECT_EQ(toolbar::current_root(), w);
        EXPECT_EQ(toolbar::register_items(toolbar::scope_host(), {button("b")}), 2u);
        // A scope inside the secondary window.
        return toolbar::build_in_scope(page, nullptr, 4, w, BoxedPiece([&](NodeId) {
            EXPECT_EQ(toolbar::scope_host(), (ToolbarHost{1, page}));
            EXPECT_EQ(toolbar::scope_kind(), 4);
            toolbar::register_items(toolbar::scope_host(), {button("c")});
            return parent;
        }), parent);
    }), root);
    // The build returns the node given by the inner piece unchanged.
    EXPECT_EQ(built, root);
    EXPECT_EQ(toolbar::current_root(), root);
    EXPECT_EQ(toolbar::scope_kind(), 0);
    EXPECT_EQ(t.toolbar_calls.back().first, w);
    // b was already in w's bar from an earlier rebuild, so only c is inserted, after it.
    EXPECT_EQ(op_text(t.toolbar_calls.back().second), std::vector<std::string>{"+c@1"});

    // A failing build still pops its scope and restores the fallback node.
    EXPECT_THROW(toolbar::build_with_fallback_node(w, BoxedPiece([&](NodeId) -> NodeId {
        // A scope pushed by hand inside the build, which the panic below leaves in place.
        toolbar::push_scope(page, 2, w, nullptr);
        return toolbar::build_in_scope(page, nullptr, 5, w, BoxedPiece([](NodeId) -> NodeId { kiv::panic("build failed"); }), root);
    }), root), kiv::Panic);
    // Removes the hand-pushed scope, after which no scope is left.
    toolbar::pop_scope();
    EXPECT_EQ(toolbar::scope_kind(), 0);
    EXPECT_EQ(toolbar::current_root(), root);
}

MODEL_TEST(ToolbarScopes, TargetCellRedirectsRegistrations) {
    ModelTree& t = install_model_tree();
    const auto owner = reactive::Owner::new_root();
    auto cell = std::make_shared<NodeId>(window_two());
    // The cell provided on the owner is seen by any descendant owner.
    reactive::Owner::provide_context<ToolbarTargetCell>(owner, cell);
    const auto child = reactive::Owner::new_child_of(owner);
    // Registering under a child owner routes the items to the cell's node instead of the default
    // root.
    reactive::with_owner(child, [] { toolbar::register_items(toolbar::scope_host(), {button("a")}); });
    EXPECT_EQ(t.toolbar_calls.back().first, window_two());
}

MODEL_TEST(ToolbarRegistrations, OneRebuildPerTurn) {
    ModelTree& t = install_model_tree();
    reactive::batch([&] {
        toolbar::register_items({}, {button("a")});
        toolbar::register_items({}, {button("b")});
        // Replacing registration 1 keeps its place in registration order, so a and a2 still come
        // before b.
        toolbar::replace_items(1, {button("a"), button("a2")});
        // Inside the batch nothing is sent; the three calls produce one rebuild when the batch
        // ends.
        EXPECT_TRUE(t.toolbar_calls.empty());
    });
    ASSERT_EQ(t.toolbar_calls.size(), 1u);
    EXPECT_EQ(op_text(t.toolbar_calls[0].second), (std::vector<std::string>{"+a@0", "+a2@1", "+b@2"}));
    // An explicit rebuild with no change sends neither ops nor changes.
    toolbar::rebuild();  // nothing changed: nothing sent
    EXPECT_EQ(t.toolbar_calls.size(), 1u);
    EXPECT_TRUE(t.changes.empty());
}

MODEL_TEST(ToolbarRegistrations, HandlersLiveWhileSomeRegistrationUsesThem) {
    install_model_tree();
    const auto shared = toolbar::register_handler([](const ToolbarEvent&) {});
    const auto dropped = toolbar::register_handler([](const ToolbarEvent&) {});
    const auto button_action = menu::register_action([] {});
    const auto first = toolbar::register_items({}, {toggle("t", false, shared), toggle("u", false, dropped),
                                                     button("b", button_action)});
    const auto second = toolbar::register_items({}, {toggle("t2", false, shared)});
    // Replacing the first registration drops the toggle that used `dropped` and the button that
    // used button_action, releasing both handlers.
    toolbar::replace_items(first, {toggle("t", true, shared)});
    EXPECT_NE(toolbar::handler_for(shared), nullptr);
    EXPECT_EQ(toolbar::handler_for(dropped), nullptr);
    EXPECT_EQ(menu::action_handler(button_action), nullptr);  // buttons are menu actions
    // `shared` is still used by the second registration, so it stays alive.
    toolbar::unregister_items(first);
    EXPECT_NE(toolbar::handler_for(shared), nullptr);  // still used by the second
    toolbar::unregister_items(second);
    EXPECT_EQ(toolbar::handler_for(shared), nullptr);
    // An unknown registration id is ignored.
    toolbar::unregister_items(12345);

    // A toggle's id is only in the toolbar map: the menu action under the same id stays.
    const auto both = menu::register_action([] {});
    // Here the same id serves as a toggle's handler id.
    const auto third = toolbar::register_items({}, {toggle("x", false, both)});
    toolbar::unregister_items(third);
    // Releasing the toggle's registration does not remove the menu action registered under the
    // same id.
    EXPECT_NE(menu::action_handler(both), nullptr);
}

MODEL_TEST(ToolbarRegistrations, RelabelTouchesOnlyPairedEntries) {
    install_model_tree();
    const auto id = toolbar::register_items({}, {button("a"), button("b")});
    // Labels pair with entries by position; the third pair has no entry and is ignored.
    toolbar::relabel_items(id, {{"A", "tip"}, {"B", std::nullopt}, {"C", std::nullopt}});
    auto items = *toolbar::registration_items(id);
    EXPECT_EQ(items[0].label, "A");
    EXPECT_EQ(items[0].tooltip, "tip");
    EXPECT_EQ(items[1].label, "B");
    // A shorter list relabels only the first entry and leaves b's label as set before.
    toolbar::relabel_items(id, {{"A2", std::nullopt}});
    items = *toolbar::registration_items(id);
    EXPECT_EQ(items[0].label, "A2");
    EXPECT_EQ(items[1].label, "B");
    // Relabelling an unknown registration does nothing.
    toolbar::relabel_items(999, {{"x", std::nullopt}});
}

MODEL_TEST(ToolbarRebuild, OrderDuplicatesAndVisibility) {
    ModelTree& t = install_model_tree();
    log::LogCapture logs;
    auto visible = std::make_shared<bool>(true);
    VisibilityPredicate pred = std::make_shared<const std::function<bool()>>([visible] { return *visible; });
    reactive::batch([&] {
        toolbar::register_items({}, {button("trail2"), button("lead1", 0, 1), button("refresh")});
        // The predicate guards this whole registration: lead5, p4 and p3 show only while it
        // returns true.
        toolbar::register_items({}, {button("lead5", 0, 1), button("p4", 0, 4), button("p3", 0, 3)}, pred);
        toolbar::register_items({}, {button("refresh", 0, 5), button("mid", 0, 2)});
    });
    ASSERT_EQ(t.toolbar_calls.size(), 1u);
    // Entries are grouped by placement, in the order 1, 2, 0, 3, 4 for these values, and keep
    // registration order within a group. The second "refresh", with placement 5, is dropped as a
    // duplicate.
    EXPECT_EQ(op_text(t.toolbar_calls[0].second),
              (std::vector<std::string>{"+lead1@0", "+lead5@1", "+mid@2", "+trail2@3", "+refresh@4", "+p3@5", "+p4@6"}));
    // The duplicate is reported once and the first registered entry wins.
    EXPECT_EQ(logs.messages(log::Level::Warn),
              std::vector<std::string>{"toolbar item id \"refresh\" appears twice in one window's bar; only the first is "
                                       "shown (docs/toolbars.md: ids are unique within a bar)"});

    *visible = false;
    toolbar::mark_dirty();
    // Hiding the guarded registration removes its three entries and leaves the others in place.
    EXPECT_EQ(op_text(t.toolbar_calls.back().second), (std::vector<std::string>{"-lead5", "-p3", "-p4"}));
}

MODEL_TEST(ToolbarRebuild, StableIdsSurviveReregistrationAndRedirectsFollow) {
    ModelTree& t = install_model_tree();
    std::vector<std::string> ran;
    const auto h1 = menu::register_action([&] { ran.push_back("h1"); });
    const auto reg = toolbar::register_items({}, {button("share", h1)});
    const auto shown1 = toolbar::shown_bar(NodeId{1, 0});
    ASSERT_EQ(shown1.size(), 1u);
    // The bar shows a stable id, not the handler's own id, so native items keep their action
    // across rebuilds.
    const auto stable = shown1[0].action;
    EXPECT_NE(stable, h1);
    // Dispatching the stable id runs h1 now.
    menu::dispatch_action(stable);

    // The piece is rebuilt: a new handler under a new id, same item id.
    toolbar::unregister_items(reg);
    const auto h2 = menu::register_action([&] { ran.push_back("h2"); });
    reactive::batch([&] {
        toolbar::unregister_items(reg);
        toolbar::register_items({}, {button("share", h2)});
    });
    // The item id "share" is unchanged, so the new registration keeps the same stable id.
    EXPECT_EQ(toolbar::shown_bar(NodeId{1, 0})[0].action, stable);
    // The stable id now resolves to the new handler h2.
    EXPECT_EQ(toolbar::resolve_action(stable), h2);
    menu::dispatch_action(stable);
    EXPECT_EQ(ran, (std::vector<std::string>{"h1", "h2"}));
    // The item came back after an empty pass: one Remove then one Insert, nothing more.
    EXPECT_EQ(op_text(t.toolbar_calls.back().second), std::vector<std::string>{"+share@0"});
}

MODEL_TEST(ToolbarRebuild, MenuEntriesAreKeyedByPath) {
    install_model_tree();
    ToolbarEntry m = button("share");
    auto menu_item = [](std::string label, std::uint64_t action) {
        MenuItem::Item i;
        i.label = std::move(label);
        i.action = action;
        return i;
    };
    // The numbers are arbitrary distinct action ids used to see which menu entry a stable id
    // resolves to.
    MenuItem::Item mail = menu_item("Mail", 501);
    MenuItem::Item link = menu_item("Link", 502);
    MenuItem::Item deep = menu_item("Deep", 503);
    m.content.value = ToolbarContent::Menu{{MenuItem{mail}, MenuItem{link}, MenuItem{MenuItem::Submenu{"More", {MenuItem{deep}}}}}};
    const auto reg = toolbar::register_items({}, {m});
    const NodeId root{1, 0};
    // Menu entries are keyed by the item id plus their index path: "share/1" is the second entry
    // and "share/2/0" is the first child of the submenu.
    EXPECT_EQ(toolbar::resolve_action(toolbar::stable_action_id(root, "share/1")), 502u);
    EXPECT_EQ(toolbar::resolve_action(toolbar::stable_action_id(root, "share/2/0")), 503u);
    const auto link_stable = toolbar::stable_action_id(root, "share/1");

    // Moving Link to the front gives it the stable id of position 0.
    std::swap(std::get<ToolbarContent::Menu>(m.content.value).entries[0], std::get<ToolbarContent::Menu>(m.content.value).entries[1]);
    toolbar::replace_items(reg, {m});
    EXPECT_EQ(toolbar::resolve_action(toolbar::stable_action_id(root, "share/0")), 502u);
    // The old stable id of path share/1 now names the entry at that position, Mail.
    EXPECT_EQ(toolbar::resolve_action(link_stable), 501u);
}

MODEL_TEST(ToolbarRebuild, WindowWithoutNativeBarGetsItAgain) {
    ModelTree& t = install_model_tree();
    // Window index 0 has no native bar, so nothing is applied to it.
    t.no_bar.insert(0);
    const auto reg = toolbar::register_items({}, {button("a")});
    EXPECT_EQ(toolbar::applied_bar(NodeId{1, 0}), std::nullopt);
    t.no_bar.clear();
    toolbar::replace_items(reg, {button("a"), button("b")});
    // Once the bar exists again, the full bar is sent as inserts, not just the newly added b.
    EXPECT_EQ(op_text(t.toolbar_calls.back().second), (std::vector<std::string>{"+a@0", "+b@1"}));
    ASSERT_TRUE(toolbar::applied_bar(NodeId{1, 0}));
    EXPECT_EQ(toolbar::applied_bar(NodeId{1, 0})->size(), 2u);
}

MODEL_TEST(ToolbarRebuild, RequestFromInsideTheRebuildIsOneMorePass) {
    ModelTree& t = install_model_tree();
    int predicate_calls = 0;
    VisibilityPredicate pred = std::make_shared<const std::function<bool()>>([&] {
        // Registering from inside the predicate, which runs during the rebuild, asks for another
        // pass.
        if (++predicate_calls == 1) toolbar::register_items({}, {button("late")});
        return true;
    });
    toolbar::register_items({}, {button("a")}, pred);
    // The first rebuild sends a; the second pass adds late after it.
    EXPECT_EQ(t.toolbar_calls.size(), 2u);
    EXPECT_EQ(op_text(t.toolbar_calls[1].second), std::vector<std::string>{"+late@1"});
    // The predicate runs once per pass.
    EXPECT_EQ(predicate_calls, 2);
}

MODEL_TEST(ToolbarRebuild, ForgettingAWindowKeepsOthers) {
    ModelTree& t = install_model_tree();
    const NodeId w = window_two();
    const auto other = toolbar::register_handler([](const ToolbarEvent&) {});
    const auto mine = toolbar::register_handler([](const ToolbarEvent&) {});
    toolbar::register_items({}, {toggle("t", false, other)});
    // This registration runs with w as the fallback node, so its items go to w's bar.
    toolbar::build_with_fallback_node(w, BoxedPiece([&](NodeId p) {
        toolbar::register_items({}, {toggle("t", false, mine)});
        return p;
    }), NodeId{1, 0});
    const auto stable = toolbar::shown_bar(w)[0].action;
    const auto calls = t.toolbar_calls.size();
    // Forgetting the window drops its state without sending anything to any native bar.
    toolbar::forget_window(w);
    EXPECT_EQ(t.toolbar_calls.size(), calls);  // no rebuild
    // mine was used only in w's bar, so its handler is released; other is still used by the root's
    // bar.
    EXPECT_EQ(toolbar::handler_for(mine), nullptr);
    EXPECT_NE(toolbar::handler_for(other), nullptr);
    EXPECT_TRUE(toolbar::shown_bar(w).empty());
    EXPECT_EQ(toolbar::applied_bar(w), std::nullopt);
    // A stable id that no longer names an item resolves to itself.
    EXPECT_EQ(toolbar::resolve_action(stable), stable);
    EXPECT_EQ(toolbar::shown_bar(NodeId{1, 0}).size(), 1u);
}

MODEL_TEST(ToolbarEvents, UserToggleReachesEveryCopyAndTheHandlerOnce) {
    ModelTree& t = install_model_tree();
    std::vector<bool> seen;
    const auto h = toolbar::register_handler([&](const ToolbarEvent& e) { seen.push_back(std::get<ToolbarEvent::Toggled>(e.value).on); });
    const auto reg = toolbar::register_items({}, {toggle("t", false, h)});
    const auto s = toolbar::shown_entries()[0].action;
    tree::emit_event(NodeId::kNoTarget, toolbar::to_backend_event(s, ToolbarEvent{ToolbarEvent::Toggled{true}}));
    nav::install_tree_services();
    // Of the two emits, one before and one after the services are installed, only one reaches the
    // handler.
    tree::emit_event(NodeId::kNoTarget, toolbar::to_backend_event(s, ToolbarEvent{ToolbarEvent::Toggled{true}}));
    EXPECT_EQ(seen, std::vector<bool>{true});
    const NodeId root{1, 0};
    // The toggle state is written into the registration, the shown bar and the applied bar alike.
    EXPECT_TRUE(std::get<ToolbarContent::Toggle>(toolbar::registration_items(reg)->at(0).content.value).on);
    EXPECT_TRUE(std::get<ToolbarContent::Toggle>(toolbar::shown_bar(root)[0].content.value).on);
    EXPECT_TRUE(std::get<ToolbarContent::Toggle>(toolbar::applied_bar(root)->at(0).content.value).on);
    const auto sent = t.changes.size();
    toolbar::mark_dirty();
    // The native bar already shows the new state, so the next rebuild has no change to send.
    EXPECT_EQ(t.changes.size(), sent);  // nothing to undo
}

MODEL_TEST(ToolbarEvents, TextSubmitAndSelection) {
    install_model_tree();
    std::vector<std::string> seen;
    const auto h = toolbar::register_handler([&](const ToolbarEvent& e) {
        if (auto* x = std::get_if<ToolbarEvent::Text>(&e.value)) seen.push_back("text " + x->text);
        if (auto* x = std::get_if<ToolbarEvent::Submit>(&e.value)) seen.push_back("submit " + x->text);
        if (auto* x = std::get_if<ToolbarEvent::Selected>(&e.value)) seen.push_back("select " + std::to_string(x->index));
    });
    const auto g = toolbar::register_handler([&](const ToolbarEvent& e) {
        seen.push_back("segment " + std::to_string(std::get<ToolbarEvent::Selected>(e.value).index));
    });
    const auto reg = toolbar::register_items({}, {search("find", "", h), segmented("seg", 3, g)});
    const auto bar = toolbar::shown_entries();
    toolbar::on_item_event(bar[0].action, ToolbarEvent{ToolbarEvent::Submit{"paris"}});
    // A submit reaches the handler but leaves the field's stored text unchanged.
    EXPECT_EQ(std::get<ToolbarContent::SearchField>(toolbar::registration_items(reg)->at(0).content.value).text, "");
    toolbar::on_item_event(bar[0].action, ToolbarEvent{ToolbarEvent::Text{"par"}});
    // A text event writes the text into the registration's copy.
    EXPECT_EQ(std::get<ToolbarContent::SearchField>(toolbar::registration_items(reg)->at(0).content.value).text, "par");

    // An index past the item's segments changes nothing and reaches no handler.
    log::LogCapture logs;
    // s0 to s2 exist, so index 5 is refused with a warning and reaches no handler.
    toolbar::on_item_event(bar[1].action, ToolbarEvent{ToolbarEvent::Selected{5}});
    toolbar::on_item_event(bar[1].action, ToolbarEvent{ToolbarEvent::Selected{2}});
    // The accepted selection is stored in the shown entry.
    EXPECT_EQ(std::get<ToolbarContent::Segmented>(toolbar::shown_entries()[1].content.value).selected, 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"submit paris", "text par", "segment 2"}));
    EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{"toolbar item \"seg\" has no segment 5; the selection is dropped"});

    // An id no shown item carries still reaches its handler.
    toolbar::on_item_event(h, ToolbarEvent{ToolbarEvent::Selected{9}});
    EXPECT_EQ(seen.back(), "select 9");
}

MODEL_TEST(ToolbarEvents, AutomationTextShowsInTheFieldBeforeTheHandler) {
    ModelTree& t = install_model_tree();
    std::size_t changes_at_handler = 0;
    const auto h = toolbar::register_handler([&](const ToolbarEvent&) { changes_at_handler = t.changes.size(); });
    toolbar::register_items({}, {search("find", "", h)});
    const auto s = toolbar::shown_entries()[0].action;
    // The automation path sends SetText to the native bar before calling the handler.
    toolbar::automation_set(s, ToolbarEvent{ToolbarEvent::Text{"oslo"}});
    ASSERT_EQ(t.changes.size(), 1u);
    EXPECT_EQ(t.changes[0].second, (ToolbarChange{"find", ToolbarChange::SetText{"oslo"}}));
    // The handler sees the one change already sent, so the field shows the text first.
    EXPECT_EQ(changes_at_handler, 1u);
    // The applied bar is updated to match what was sent.
    EXPECT_EQ(std::get<ToolbarContent::SearchField>(toolbar::applied_bar(NodeId{1, 0})->at(0).content.value).text, "oslo");
}

MODEL_TEST(ToolbarEvents, PieceChangesByHost) {
    ModelTree& t = install_model_tree();
    const ToolbarHost host{1, NodeId{5, 3}};
    toolbar::register_items(host, {button("a")});
    // A host that registered nothing matches no entry, so nothing is sent.
    toolbar::apply_item_change(ToolbarHost{1, NodeId{7, 7}}, {"a", ToolbarChange::SetEnabled{false}});
    EXPECT_TRUE(t.changes.empty());
    const auto calls = t.toolbar_calls.size();
    toolbar::apply_item_change(host, {"a", ToolbarChange::SetEnabled{false}});
    // A piece's change goes out as one in-place change, with no rebuild.
    EXPECT_EQ(t.toolbar_calls.size(), calls);  // never a rebuild
    ASSERT_EQ(t.changes.size(), 1u);
    EXPECT_FALSE(toolbar::applied_bar(NodeId{1, 0})->at(0).enabled);
    EXPECT_FALSE(toolbar::shown_entries()[0].enabled);

    // Without a native bar only the model's copies change; the next rebuild resends it.
    t.no_bar.insert(0);
    // With no bar, the shown copy takes the label and the applied copy keeps the old one.
    toolbar::apply_item_change(host, {"a", ToolbarChange::SetLabel{"A", std::nullopt}});
    EXPECT_EQ(toolbar::shown_entries()[0].label, "A");
    EXPECT_EQ(toolbar::applied_bar(NodeId{1, 0})->at(0).label, "a");
    t.no_bar.clear();
    // The next rebuild sees the applied bar differs and sends the label change.
    toolbar::mark_dirty();
    EXPECT_EQ(t.changes.back().second, (ToolbarChange{"a", ToolbarChange::SetLabel{"A", std::nullopt}}));
    // The request is passed through to the fake tree's toggled list.
    toolbar::toggle_node(NodeId{1, 4});
    ASSERT_EQ(t.toggled.size(), 1u);
    EXPECT_EQ(t.toggled[0], (NodeId{1, 4}));
}

}  // namespace
}  // namespace kiv::core::test

namespace kiv::core::test {
namespace {

MODEL_TEST(ToolbarScopes, RootScopesTargetTheCurrentRoot) {
    ModelTree& t = install_model_tree();
    const NodeId w = window_two();
    const NodeId host{5, 1};
    // With a fallback node set, a plain root scope registers into that window's bar.
    toolbar::set_fallback_node(w);
    bool filled = false;
    toolbar::build_in_plain_root_scope(host, BoxedPiece([&](NodeId parent) {
        // The fill wrapper sits between the scope and the child.
        filled = !(parent == NodeId{1, 0});
        // A plain root scope has kind 3 and no scope handler.
        EXPECT_EQ(toolbar::scope_kind(), 3);
        EXPECT_EQ(toolbar::scope_handler(), nullptr);
        toolbar::register_items(toolbar::scope_host(), {button("x")});
        return parent;
    }), NodeId{1, 0});
    // Clears the fallback node so later code sees no window set.
    toolbar::set_fallback_node(std::nullopt);
    EXPECT_TRUE(filled);
    // The item went to w's bar, the current root during the build.
    EXPECT_EQ(t.toolbar_calls.back().first, w);
    // When the scope ends, the kind returns to the default, 0.
    EXPECT_EQ(toolbar::scope_kind(), 0);
}

// Queued menu and toolbar events and the route reports reach the models through the
// piece tree's pump once the services are installed.
MODEL_TEST(ToolbarEvents, PumpDeliversMenuActionsAndRouteReports) {
    install_model_tree();
    nav::install_tree_services();
    std::vector<std::string> seen;
    const auto id = menu::register_action([&] { seen.push_back("action"); });
    // The route observer and the action append to the same list, so the order of delivery can be
    // checked.
    nav::set_route_observer([&](const std::string& r, const std::optional<std::string>&) { seen.push_back("route " + r); });
    std::string shown;
    RouteHandler h;
    h.path = [&] { return shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{shown}; };
    h.current = [&] { return shown; };
    nav::register_route_handler(std::move(h));
    // Set after registration, so the route reported is the current one when the event is pumped.
    shown = "cities";
    tree::emit_event(NodeId::kNoTarget, BackendEvent::menu_action(id));
    // The pump reports the route before running the menu action.
    EXPECT_EQ(seen, (std::vector<std::string>{"route cities", "action"}));
}

}  // namespace
}  // namespace kiv::core::test
