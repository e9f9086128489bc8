#pragma once
// Helpers for the widgets that host framework nodes: finding the widget that really holds
// a widget's children, fill cells, and the divider policies and collapsing of split
// panes. (Positions and transforms of GtkFixed children live with the animations.)
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "kiv/gtk/kiv_cell.hpp"
#include "kiv/gtk/ref.hpp"

namespace kiv::gtk::toolkit {

// The widget holding `widget`'s children: a scrolled window's child (a viewport's child
// when that child is a viewport with one); every other widget itself.
Ref<GtkWidget> container_of(GtkWidget* widget);
// The widget itself when it is a scrolled window, an overlay's scrolled-window child, or none.
Ref<GtkWidget> scrolled_window_of(GtkWidget* widget);
// The first header bar in `widget` or below it, depth first.
Ref<GtkWidget> find_header_bar(GtkWidget* widget);
// Forgets the child's frame in the cell and unparents it when the cell is its parent.
void unparent_widget(GtkWidget* cell, GtkWidget* child);

// Replaces the cell's size callback.
void set_cell_size_callback(GtkWidget* cell, cell::ResizeHandler callback);
// A cell in fill mode with its overflow hidden (floating reference).
GtkWidget* new_fill_cell();

// The divider policy of a split: a fraction of the size, or a side width at the start or
// the end, and the minimum size of each pane.
struct SplitPolicy {
    Ref<GtkWidget> paned;  // GtkPaned
    GtkOrientation orientation = GTK_ORIENTATION_HORIZONTAL;
    double min_pane = 0;
    double fraction = 0.5;  // kept within 0..1
    double side_width = 0;
    bool side_at_end = false;
    bool fraction_applied[2] = {false, false};
};
void set_split_min_size(const SplitPolicy& split);
// Puts the divider `side_width` from the start, or from the end for a `size` > 0.
void apply_split_width(const SplitPolicy& split, int size);
// Puts the divider at the fraction of the paned's current size (when it has one).
void apply_split_fraction(SplitPolicy& split);
// Size callbacks applying a policy once: the width policy at the first report whatever
// it brings, the fraction policy at the first report with room.
cell::ResizeHandler split_width_once(std::shared_ptr<SplitPolicy> split);
cell::ResizeHandler split_fraction_once(std::shared_ptr<SplitPolicy> split);

// The collapsing side pane of a split.
struct SplitPaneState {
    Ref<GtkWidget> paned;
    Ref<GtkWidget> primary;
    Ref<GtkWidget> side;
    int position = 0;  // the divider position the side pane comes back to
    bool hidden_by_request = false;
    bool collapsed = false;
};
// The side pane collapses when the split is narrower than both panes' minimum widths
// and comes back once there is room for the primary pane, the saved divider position
// and 25 more; the change is applied on an idle turn.
void check_split_collapse(const std::shared_ptr<SplitPaneState>& split, int width);
cell::ResizeHandler split_collapse_check(std::shared_ptr<SplitPaneState> split);

}  // namespace kiv::gtk::toolkit
