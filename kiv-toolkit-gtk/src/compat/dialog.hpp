#pragma once
// A dialog over a parent window: a modal window transient for the parent that emits
// "closed" once, however it was closed. Newer libadwaita has its own dialog widget; on
// older ones ours stands in.
#include <adwaita.h>
#include <gtk/gtk.h>

namespace kiv::gtk::compat {

GtkWidget* dialog_new();
void dialog_set_child(GtkWidget* dialog, GtkWidget* child);
void dialog_set_title(GtkWidget* dialog, const char* title);
void dialog_set_content_size(GtkWidget* dialog, int width, int height);
void dialog_present(GtkWidget* dialog, GtkWidget* parent);
void dialog_close(GtkWidget* dialog);

}  // namespace kiv::gtk::compat
