/*
 * Helps the GTK host with its containers. It finds the content widget inside scrolled windows and
 * overlays, searches for a header bar, and forwards calls to KivCell only when the widget is one.
 * It also sets GtkPaned positions and minimum sizes. Split positioning runs from cell resize
 * handlers, some of which act once and then do nothing. Collapse checks change a side pane's
 * visibility on an idle source instead of during allocation.
 */
#include "kiv/gtk/hosts.hpp"

#include <adwaita.h>

#include <algorithm>
#include <cmath>

#include "kiv/gtk/backend.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/state.hpp"

namespace kiv::gtk::toolkit {

// Looks through a scrolled window to the widget that holds content: the viewport's child when a
// viewport sits between them, else the direct child. An empty scrolled window, or any other
// widget, comes back unchanged.
Ref<GtkWidget> container_of(GtkWidget* widget) {
    if (widget && GTK_IS_SCROLLED_WINDOW(widget)) {
        GtkWidget* child = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(widget));
        if (!child) return Ref<GtkWidget>::take(widget);
        if (GTK_IS_VIEWPORT(child)) {
            GtkWidget* inner = gtk_viewport_get_child(GTK_VIEWPORT(child));
            return Ref<GtkWidget>::take(inner ? inner : child);
        }
        return Ref<GtkWidget>::take(child);
    }
    return Ref<GtkWidget>::take(widget);
}

// Looks only one level deep: the widget itself, or an overlay's main child; anything else yields
// an empty Ref.
Ref<GtkWidget> scrolled_window_of(GtkWidget* widget) {
    if (!widget) return {};
    if (GTK_IS_SCROLLED_WINDOW(widget)) return Ref<GtkWidget>::take(widget);
    if (GTK_IS_OVERLAY(widget)) {
        GtkWidget* child = gtk_overlay_get_child(GTK_OVERLAY(widget));
        if (child && GTK_IS_SCROLLED_WINDOW(child)) return Ref<GtkWidget>::take(child);
    }
    return {};
}

// Depth-first in child order, starting with the widget itself; the first header bar found wins.
Ref<GtkWidget> find_header_bar(GtkWidget* widget) {
    if (!widget) return {};
    if (ADW_IS_HEADER_BAR(widget)) return Ref<GtkWidget>::take(widget);
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c))
        if (Ref<GtkWidget> found = find_header_bar(c)) return found;
    return {};
}

// Does nothing unless `cell` is a KivCell.
void unparent_widget(GtkWidget* cell, GtkWidget* child) {
    if (cell && child && KIV_IS_CELL(cell)) cell::unparent_child(cell, child);
}

void set_cell_size_callback(GtkWidget* c, cell::ResizeHandler callback) {
    if (c && KIV_IS_CELL(c)) cell::set_resize_handler(c, std::move(callback));
}

GtkWidget* new_fill_cell() {
    GtkWidget* c = cell::create();
    cell::set_fill(c, true);
    // Fill cells stretch children to at least their minimum size, so children are clipped to the
    // cell's bounds.
    gtk_widget_set_overflow(c, GTK_OVERFLOW_HIDDEN);
    return c;
}

void set_split_min_size(const SplitPolicy& split) {
    if (!split.paned) return;
    // The same rounded minimum applies to both children along the split axis; -1 leaves the other
    // axis free.
    const int m = gtk_round(split.min_pane);
    GtkPaned* paned = GTK_PANED(split.paned.get());
    for (GtkWidget* child : {gtk_paned_get_start_child(paned), gtk_paned_get_end_child(paned)}) {
        if (!child) continue;
        if (split.orientation == GTK_ORIENTATION_VERTICAL) gtk_widget_set_size_request(child, -1, m);
        else gtk_widget_set_size_request(child, m, -1);
    }
}

void apply_split_width(const SplitPolicy& split, int size) {
    if (!split.paned) return;
    const int w = gtk_round(split.side_width);
    if (split.side_at_end) {
        // A size of 0 or less means no allocation yet, so nothing is set.
        if (size <= 0) return;
        // With the side pane at the end, the position counts back from the far edge, e.g. size 800
        // and side_width 240 give 800 - 1 - 240 = 559. The arithmetic is in long long, and a
        // negative result clamps to 0.
        const long long position = static_cast<long long>(size) - 1 - w;
        gtk_paned_set_position(GTK_PANED(split.paned.get()), static_cast<int>(std::max<long long>(0, position)));
    } else {
        gtk_paned_set_position(GTK_PANED(split.paned.get()), w);
    }
}

namespace {
void fraction_at(SplitPolicy& split, int extent) {
    // Uses extent - 1 as the span, e.g. extent 801 with fraction 0.25 gives position round(800 ×
    // 0.25) = 200. Extents of 1 or less set nothing.
    const int s = extent - 1;
    if (s <= 0) return;
    split.fraction_applied[0] = split.fraction_applied[1] = true;
    // NaN becomes 0, and values outside 0..1 are clamped.
    const double fraction = std::isnan(split.fraction) ? 0 : std::clamp(split.fraction, 0.0, 1.0);
    gtk_paned_set_position(GTK_PANED(split.paned.get()), gtk_round(s * fraction));
}
}  // namespace

void apply_split_fraction(SplitPolicy& split) {
    if (!split.paned) return;
    GtkWidget* p = split.paned.get();
    // Reads the current allocation along the split axis; before allocation that is 0, so nothing
    // happens.
    fraction_at(split, split.orientation == GTK_ORIENTATION_VERTICAL ? gtk_widget_get_height(p) : gtk_widget_get_width(p));
}

cell::ResizeHandler split_width_once(std::shared_ptr<SplitPolicy> split) {
    auto spent = std::make_shared<bool>(false);
    return std::make_shared<const std::function<void(int, int)>>([split, spent](int w, int) {
        // Only the first call acts; spent is set before apply_split_width, so later resizes leave
        // the position alone.
        if (*spent) return;
        *spent = true;
        apply_split_width(*split, w);
    });
}

cell::ResizeHandler split_fraction_once(std::shared_ptr<SplitPolicy> split) {
    auto spent = std::make_shared<bool>(false);
    return std::make_shared<const std::function<void(int, int)>>([split, spent](int w, int h) {
        if (*spent || !split->paned) return;
        const int extent = split->orientation == GTK_ORIENTATION_VERTICAL ? h : w;
        // Unlike split_width_once, this stays armed until an extent above 1 arrives.
        if (extent - 1 <= 0) return;
        *spent = true;
        fraction_at(*split, extent);
    });
}

void check_split_collapse(const std::shared_ptr<SplitPaneState>& split, int width) {
    // Collapse is not checked while the side is hidden on request.
    if (!split || width <= 0 || split->hidden_by_request) return;
    auto min_width = [](GtkWidget* w) {
        int m = 0;
        if (w) gtk_widget_measure(w, GTK_ORIENTATION_HORIZONTAL, -1, &m, nullptr, nullptr, nullptr);
        return static_cast<long long>(m);
    };
    const long long m1 = min_width(split->primary.get());
    const bool was = split->collapsed;
    if (was) {
        // Hysteresis: reopening needs 25 px more than the primary minimum plus the stored
        // position. For example, m1 300 and position 250 reopen at width 575 or more.
        if (width >= m1 + split->position + 25) split->collapsed = false;
    } else {
        const long long m2 = min_width(split->side.get());
        // Collapses once the width cannot fit both minimums, e.g. m1 300 and m2 200 collapse below
        // 501.
        if (width < m1 + m2 + 1) split->collapsed = true;
    }
    // A handler that finds no change posts nothing.
    if (split->collapsed == was) return;
    std::shared_ptr<SplitPaneState> keep = split;
    // The visibility change is deferred to an idle source, and `keep` holds the state alive until
    // it runs; on showing, the stored position is restored.
    post_idle([keep] {
        const bool visible = !keep->hidden_by_request && !keep->collapsed;
        if (keep->side && gtk_widget_get_visible(keep->side.get()) != visible) gtk_widget_set_visible(keep->side.get(), visible);
        if (visible && keep->paned) gtk_paned_set_position(GTK_PANED(keep->paned.get()), keep->position);
    });
}

// Builds a resize handler that runs the collapse check on every resize, using only the width.
cell::ResizeHandler split_collapse_check(std::shared_ptr<SplitPaneState> split) {
    return std::make_shared<const std::function<void(int, int)>>(
        [split](int w, int) { check_split_collapse(split, w); });
}

}  // namespace kiv::gtk::toolkit
