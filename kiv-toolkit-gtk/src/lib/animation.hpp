#pragma once
// Per-widget animations, child transforms inside a GtkFixed and frame-clock ticks.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kiv/core/native.hpp"
#include "kiv/gtk/ref.hpp"

namespace kiv::gtk::toolkit {

// Where a GtkFixed child was last placed (as GTK keeps it, in 32-bit floats).
void set_child_position(GtkWidget* child, float x, float y);
std::optional<std::pair<float, float>> child_position(GtkWidget* child);

// The child's transform inside its GtkFixed, from its stored position and the size
// (the child's current width or height where the given one is not positive).
void apply_child_transform(GtkFixed* fixed, GtkWidget* child, const core::MotionRecord& t, double width, double height);

// The widget's current transform (the identity when none was set).
core::MotionRecord current_transform(GtkWidget* widget);

// A frame-clock tick with its own state: runs at every frame while `step` answers true.
struct TickRef {
    WeakRef<GtkWidget> widget;
    guint id = 0;
};
TickRef add_tick(GtkWidget* widget, std::function<bool(GtkWidget*, GdkFrameClock*)> step);

}  // namespace kiv::gtk::toolkit
