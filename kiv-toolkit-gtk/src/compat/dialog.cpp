/*
 * Provides a modal dialog that emits a "closed" signal once. On libadwaita older than 1.5, a
 * KivDialog subclass of AdwWindow is used; on newer versions the calls forward to AdwDialog. In
 * KivDialog, the close request, unrealize and dispose paths, plus dialog_close for a dialog never
 * shown, all pass through emit_closed_once, so listeners hear the signal at most once, whichever
 * path runs first. Presenting makes the dialog transient for the parent widget's root when that
 * root is a window. Because destroy-with-parent is set at init, the dialog goes when that window
 * does.
 */
#include "compat/dialog.hpp"

#if !ADW_CHECK_VERSION(1, 5, 0)

G_BEGIN_DECLS
#define KIV_TYPE_DIALOG (kiv_dialog_get_type())
G_DECLARE_FINAL_TYPE(KivDialog, kiv_dialog, KIV, DIALOG, AdwWindow)
G_END_DECLS

struct _KivDialog {
    AdwWindow parent_instance;
    // Set once the signal has gone out and never cleared, so the later destroy paths stay silent.
    gboolean closed;
};

G_DEFINE_FINAL_TYPE(KivDialog, kiv_dialog, ADW_TYPE_WINDOW)

static guint closed_signal = 0;

// The single gate for the signal. The flag is set before emitting, so a handler that closes or
// destroys the dialog from inside "closed" cannot trigger a second emission.
static void emit_closed_once(KivDialog* self) {
    if (self->closed) return;
    self->closed = TRUE;
    g_signal_emit(self, closed_signal, 0);
}

// Returning FALSE lets GTK go on and close the window; listeners have already been told by then.
static gboolean kiv_dialog_close_request(GtkWindow* window) {
    emit_closed_once(KIV_DIALOG(window));
    return FALSE;
}

static void kiv_dialog_unrealize(GtkWidget* widget) {
    GTK_WIDGET_CLASS(kiv_dialog_parent_class)->unrealize(widget);
    // Destroyed (with its parent, or by closing): either way it is gone.
    emit_closed_once(KIV_DIALOG(widget));
}

static void kiv_dialog_dispose(GObject* object) {
    // Destroyed without a close request (its parent went away): still closed.
    emit_closed_once(KIV_DIALOG(object));
    // Chained after the emission, so "closed" handlers run before the parent class disposes
    // anything.
    G_OBJECT_CLASS(kiv_dialog_parent_class)->dispose(object);
}

static void kiv_dialog_class_init(KivDialogClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = kiv_dialog_dispose;
    GTK_WINDOW_CLASS(klass)->close_request = kiv_dialog_close_request;
    GTK_WIDGET_CLASS(klass)->unrealize = kiv_dialog_unrealize;
    // No class handler and no arguments: listeners learn only that the dialog closed.
    closed_signal = g_signal_new("closed", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                 G_TYPE_NONE, 0);
}

static void kiv_dialog_init(KivDialog* self) {
    self->closed = FALSE;
    gtk_window_set_modal(GTK_WINDOW(self), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(self), TRUE);
}

namespace kiv::gtk::compat {

GtkWidget* dialog_new() { return GTK_WIDGET(g_object_new(KIV_TYPE_DIALOG, nullptr)); }
void dialog_set_child(GtkWidget* dialog, GtkWidget* child) { adw_window_set_content(ADW_WINDOW(dialog), child); }
void dialog_set_title(GtkWidget* dialog, const char* title) { gtk_window_set_title(GTK_WINDOW(dialog), title); }
void dialog_set_content_size(GtkWidget* dialog, int width, int height) {
    gtk_window_set_default_size(GTK_WINDOW(dialog), width, height);
}
void dialog_present(GtkWidget* dialog, GtkWidget* parent) {
    // With no parent, or when the parent's root is not a window, the dialog is presented without a
    // transient parent.
    if (parent) {
        GtkRoot* root = gtk_widget_get_root(parent);
        if (root && GTK_IS_WINDOW(root)) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(root));
    }
    gtk_window_present(GTK_WINDOW(dialog));
}
void dialog_close(GtkWidget* dialog) {
    // A dialog not shown yet takes no close request; it is closed all the same.
    if (!gtk_widget_get_visible(dialog)) {
        emit_closed_once(KIV_DIALOG(dialog));
        gtk_window_destroy(GTK_WINDOW(dialog));
        return;
    }
    gtk_window_close(GTK_WINDOW(dialog));
}

}  // namespace kiv::gtk::compat

#else

namespace kiv::gtk::compat {

// With libadwaita 1.5 or newer, each call forwards directly to AdwDialog.
GtkWidget* dialog_new() { return adw_dialog_new(); }
void dialog_set_child(GtkWidget* dialog, GtkWidget* child) { adw_dialog_set_child(ADW_DIALOG(dialog), child); }
void dialog_set_title(GtkWidget* dialog, const char* title) { adw_dialog_set_title(ADW_DIALOG(dialog), title); }
void dialog_set_content_size(GtkWidget* dialog, int width, int height) {
    adw_dialog_set_content_width(ADW_DIALOG(dialog), width);
    adw_dialog_set_content_height(ADW_DIALOG(dialog), height);
}
void dialog_present(GtkWidget* dialog, GtkWidget* parent) { adw_dialog_present(ADW_DIALOG(dialog), parent); }
void dialog_close(GtkWidget* dialog) { adw_dialog_close(ADW_DIALOG(dialog)); }

}  // namespace kiv::gtk::compat

#endif
