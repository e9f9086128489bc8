#pragma once
// A toolbar view: top bars, the content, bottom bars, stacked vertically. Newer
// libadwaita has its own; on older ones ours stands in.
#include <adwaita.h>
#include <gtk/gtk.h>

namespace kiv::gtk::compat {

GtkWidget* toolbar_view_new();
void toolbar_view_add_top_bar(GtkWidget* view, GtkWidget* bar);
void toolbar_view_add_bottom_bar(GtkWidget* view, GtkWidget* bar);
void toolbar_view_set_content(GtkWidget* view, GtkWidget* content);

}  // namespace kiv::gtk::compat
