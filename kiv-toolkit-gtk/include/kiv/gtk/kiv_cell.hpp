#pragma once
// KivCell: a container widget that does no layout of its own. Children sit at the
// frames the framework's layout wrote into the cell; in fill mode every child is
// stretched over the whole cell and each allocation is reported.
#include <gtk/gtk.h>

#include <functional>
#include <cstddef>
#include <memory>
#include <optional>

#include "kiv/core/node_id.hpp"

G_BEGIN_DECLS
#define KIV_TYPE_CELL (kiv_cell_get_type())
G_DECLARE_FINAL_TYPE(KivCell, kiv_cell, KIV, CELL, GtkWidget)
G_END_DECLS

namespace kiv::gtk::cell {

using WidthCallback = std::shared_ptr<const std::function<void(GtkWidget*, double)>>;
using MeasureCallback = std::shared_ptr<const std::function<double(GtkWidget*)>>;
using ResizeHandler = std::shared_ptr<const std::function<void(int, int)>>;

// A new cell (floating reference, as GTK constructors answer).
GtkWidget* create();
void set_width_callback(GtkWidget* cell, WidthCallback callback);
void set_measure_callback(GtkWidget* cell, MeasureCallback callback);
void set_resize_handler(GtkWidget* cell, ResizeHandler handler);
void set_fill(GtkWidget* cell, bool fill);
// Where `child` goes (it need not be a child yet).
void set_frame(GtkWidget* cell, GtkWidget* child, const core::Rect& frame);
std::optional<core::Rect> frame_of(GtkWidget* cell, GtkWidget* child);
// Forgets the child's frame and unparents it when the cell is its parent.
void unparent_child(GtkWidget* cell, GtkWidget* child);
bool in_width_callback(GtkWidget* cell);
// Frames held by the cell (placed children, finalised ones excluded).
std::size_t frame_count(GtkWidget* cell);

// Resize handlers reporting `Resized` to a node: on every positive allocation, or only
// when the positive size differs from the last one reported.
ResizeHandler on_every_resize(std::uint64_t node);
ResizeHandler on_changed_resize(std::uint64_t node);
// `WindowResized` for a window's or dialog's content area, when the positive size
// differs from the last one reported.
ResizeHandler on_window_resized(std::uint64_t node);

}  // namespace kiv::gtk::cell
