// Host widget helpers: container lookup, split divider policies and the collapsing
// side pane.
#include <cmath>

#include "gtk_fixture.hpp"
#include "kiv/gtk/hosts.hpp"

namespace kiv::gtk {
namespace {

using testing::ensure_gtk;

// container_of hands back the widget that actually holds children: the box inside a scrolled
// window, reached through the viewport GTK adds for a non-scrollable child, or the text view
// itself when the child scrolls on its own. A scrolled window with no child, and a widget that is
// not a scrolled window, are returned unchanged.
TEST(Hosts, ContainerAndScrolledWindowLookups) {
    ensure_gtk();
    auto box = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    auto scrolled = Ref<GtkWidget>::take(gtk_scrolled_window_new());
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled.get()), box.get());  // wrapped in a viewport
    EXPECT_EQ(toolkit::container_of(scrolled.get()).get(), box.get());
    auto empty = Ref<GtkWidget>::take(gtk_scrolled_window_new());
    EXPECT_EQ(toolkit::container_of(empty.get()).get(), empty.get());
    auto text = Ref<GtkWidget>::take(gtk_text_view_new());
    auto scrolled_text = Ref<GtkWidget>::take(gtk_scrolled_window_new());
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled_text.get()), text.get());  // scrollable: no viewport
    EXPECT_EQ(toolkit::container_of(scrolled_text.get()).get(), text.get());
    EXPECT_EQ(toolkit::container_of(box.get()).get(), box.get());

    auto overlay = Ref<GtkWidget>::take(gtk_overlay_new());
    gtk_overlay_set_child(GTK_OVERLAY(overlay.get()), empty.get());
    // scrolled_window_of finds the scrolled window set as an overlay's child, returns a scrolled
    // window as itself, and yields an empty Ref when the widget has none, as with the bare box.
    EXPECT_EQ(toolkit::scrolled_window_of(overlay.get()).get(), empty.get());
    EXPECT_EQ(toolkit::scrolled_window_of(scrolled.get()).get(), scrolled.get());
    EXPECT_FALSE(toolkit::scrolled_window_of(box.get()));

    // Depth first: the bar inside the first child's subtree wins over a later sibling.
    auto outer = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    // inner and both header bars stay floating until appended, and the box then owns them, so only
    // outer needs a Ref of its own.
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* deep_bar = adw_header_bar_new();
    gtk_box_append(GTK_BOX(inner), deep_bar);
    gtk_box_append(GTK_BOX(outer.get()), inner);
    gtk_box_append(GTK_BOX(outer.get()), adw_header_bar_new());
    EXPECT_EQ(toolkit::find_header_bar(outer.get()).get(), deep_bar);
    EXPECT_FALSE(toolkit::find_header_bar(box.get()));
}

// Each policy gets a fresh horizontal paned with two labels, so that gtk_paned_get_position reads
// only what the helper under test set.
TEST(Hosts, SplitDividerPolicies) {
    ensure_gtk();
    auto make = [] {
        auto s = std::make_shared<toolkit::SplitPolicy>();
        s->paned = Ref<GtkWidget>::take(gtk_paned_new(GTK_ORIENTATION_HORIZONTAL));
        gtk_paned_set_start_child(GTK_PANED(s->paned.get()), gtk_label_new("a"));
        gtk_paned_set_end_child(GTK_PANED(s->paned.get()), gtk_label_new("b"));
        return s;
    };
    auto position = [](const toolkit::SplitPolicy& s) { return gtk_paned_get_position(GTK_PANED(s.paned.get())); };

    auto end = make();
    end->side_width = 250.4;
    end->side_at_end = true;
    // With the side pane at the end, the divider sits at total width minus side width: 801 − 250.4
    // = 550.6, and the expected 550 shows that the fraction is dropped.
    toolkit::apply_split_width(*end, 801);
    EXPECT_EQ(position(*end), 550);
    // 100 − 250.4 is negative, so the position is clamped to 0.
    toolkit::apply_split_width(*end, 100);
    EXPECT_EQ(position(*end), 0);  // never before the start
    auto start = make();
    start->side_width = 180;
    // With the side pane at the start, the position is the side width itself, so the reported
    // width, 0 here, plays no part.
    toolkit::apply_split_width(*start, 0);
    EXPECT_EQ(position(*start), 180);

    // Applied once: at the first report, even when that report brings no room.
    auto once = make();
    once->side_width = 100;
    once->side_at_end = true;
    // The helper returns a shared callable that takes a width and a height. The expectation below
    // shows that the first call with width 0 uses up the one application, so 501 never yields 501
    // − 100 = 400.
    auto width_once = toolkit::split_width_once(once);
    (*width_once)(0, 300);
    (*width_once)(501, 300);
    EXPECT_NE(position(*once), 400);

    // Unlike the width helper, the fraction is held back while a report has no room: width 1
    // leaves fraction_applied[0] false, and the later report of 401 gives position 100 for a
    // fraction of 0.25.
    auto frac = make();
    frac->fraction = 0.25;
    auto fraction_once = toolkit::split_fraction_once(frac);
    (*fraction_once)(1, 300);  // no room yet
    EXPECT_FALSE(frac->fraction_applied[0]);
    (*fraction_once)(401, 300);
    EXPECT_EQ(position(*frac), 100);
    EXPECT_TRUE(frac->fraction_applied[0] && frac->fraction_applied[1]);
    (*fraction_once)(801, 300);
    EXPECT_EQ(position(*frac), 100);

    // set_split_min_size puts min_pane on the end child as a width request: 79.5 comes out as 80,
    // and the height stays −1, meaning no request.
    frac->min_pane = 79.5;
    toolkit::set_split_min_size(*frac);
    int w = 0, h = 0;
    gtk_widget_get_size_request(gtk_paned_get_end_child(GTK_PANED(frac->paned.get())), &w, &h);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, -1);
}

// The side pane requests 200 and the primary 300, so 500 is the combined minimum. The steps show
// that the pane collapses only at or below 500 and returns only at 575: widths from 501 to 574
// keep whichever state came before, and a report of width 0 changes nothing.
TEST(Hosts, SidePaneCollapsesWhenNarrowAndComesBackWithRoom) {
    ensure_gtk();
    auto split = std::make_shared<toolkit::SplitPaneState>();
    split->paned = Ref<GtkWidget>::take(gtk_paned_new(GTK_ORIENTATION_HORIZONTAL));
    split->primary = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    split->side = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    gtk_widget_set_size_request(split->primary.get(), 300, -1);
    gtk_widget_set_size_request(split->side.get(), 200, -1);
    gtk_paned_set_start_child(GTK_PANED(split->paned.get()), split->side.get());
    gtk_paned_set_end_child(GTK_PANED(split->paned.get()), split->primary.get());
    split->position = 250;
    auto check = toolkit::split_collapse_check(split);
    struct Step {
        int width;
        bool collapsed;
    };
    const Step steps[] = {{1000, false}, {501, false}, {0, false}, {500, true}, {574, true}, {575, false}};
    for (const Step& s : steps) {
        (*check)(s.width, 300);
        EXPECT_EQ(split->collapsed, s.collapsed) << s.width;
        // Drains pending main-context sources before reading visibility, so any visibility change
        // queued by the check has already run.
        testing::spin_until([] { return !g_main_context_pending(nullptr); }, 500);
        EXPECT_EQ(gtk_widget_get_visible(split->side.get()), !s.collapsed) << s.width;
    }
    // Collapsing and returning leave the divider at the position that was stored, 250.
    EXPECT_EQ(gtk_paned_get_position(GTK_PANED(split->paned.get())), 250);
    // A pane hidden on request never counts as collapsed, even at a width of 100, far below the
    // 500 minimum.
    split->hidden_by_request = true;
    (*check)(100, 300);
    EXPECT_FALSE(split->collapsed);
}

}  // namespace
}  // namespace kiv::gtk
