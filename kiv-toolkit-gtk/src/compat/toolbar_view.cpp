#include "compat/toolbar_view.hpp"

#if !ADW_CHECK_VERSION(1, 4, 0)

G_BEGIN_DECLS
#define KIV_TYPE_TOOLBAR_VIEW (kiv_toolbar_view_get_type())
G_DECLARE_FINAL_TYPE(KivToolbarView, kiv_toolbar_view, KIV, TOOLBAR_VIEW, GtkWidget)
G_END_DECLS

// Three boxes in a vertical box: top bars, content (expanding), bottom bars.
struct _KivToolbarView {
    GtkWidget parent_instance;
    // The view's only direct child, and so the only widget dispose has to unparent.
    GtkWidget* box;
    GtkWidget* top;
    // Null until content is set; kept so the old content can be removed when it is replaced.
    GtkWidget* content;
    GtkWidget* bottom;
};

G_DEFINE_FINAL_TYPE(KivToolbarView, kiv_toolbar_view, GTK_TYPE_WIDGET)

static void kiv_toolbar_view_dispose(GObject* object) {
    auto* self = KIV_TOOLBAR_VIEW(object);
    // Dispose may run more than once; clearing box stops a second run from unparenting again.
    if (self->box) {
        gtk_widget_unparent(self->box);
        self->box = nullptr;
    }
    G_OBJECT_CLASS(kiv_toolbar_view_parent_class)->dispose(object);
}

static void kiv_toolbar_view_class_init(KivToolbarViewClass* klass) {
    G_OBJECT_CLASS(klass)->dispose = kiv_toolbar_view_dispose;
    // The bin layout hands the single box the whole allocation of the view.
    gtk_widget_class_set_layout_manager_type(GTK_WIDGET_CLASS(klass), GTK_TYPE_BIN_LAYOUT);
}

static void kiv_toolbar_view_init(KivToolbarView* self) {
    self->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    self->top = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    self->content = nullptr;
    self->bottom = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(self->box), self->top);
    gtk_box_append(GTK_BOX(self->box), self->bottom);
    gtk_widget_set_parent(self->box, GTK_WIDGET(self));
}

namespace kiv::gtk::compat {

GtkWidget* toolbar_view_new() { return GTK_WIDGET(g_object_new(KIV_TYPE_TOOLBAR_VIEW, nullptr)); }

void toolbar_view_add_top_bar(GtkWidget* view, GtkWidget* bar) {
    gtk_box_append(GTK_BOX(KIV_TOOLBAR_VIEW(view)->top), bar);
}

void toolbar_view_add_bottom_bar(GtkWidget* view, GtkWidget* bar) {
    gtk_box_append(GTK_BOX(KIV_TOOLBAR_VIEW(view)->bottom), bar);
}

void toolbar_view_set_content(GtkWidget* view, GtkWidget* content) {
    auto* self = KIV_TOOLBAR_VIEW(view);
    // The old content leaves the box before the new one enters, so at most one content widget sits
    // between the bar boxes; passing null just clears it.
    if (self->content) gtk_box_remove(GTK_BOX(self->box), self->content);
    self->content = content;
    if (content) {
        gtk_widget_set_vexpand(content, TRUE);
        gtk_widget_set_hexpand(content, TRUE);
        // Inserting after `top` always lands the content in the middle, whatever bars were added
        // earlier.
        gtk_box_insert_child_after(GTK_BOX(self->box), content, self->top);
    }
}

}  // namespace kiv::gtk::compat

#else

namespace kiv::gtk::compat {

GtkWidget* toolbar_view_new() { return adw_toolbar_view_new(); }
void toolbar_view_add_top_bar(GtkWidget* view, GtkWidget* bar) { adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), bar); }
void toolbar_view_add_bottom_bar(GtkWidget* view, GtkWidget* bar) {
    adw_toolbar_view_add_bottom_bar(ADW_TOOLBAR_VIEW(view), bar);
}
void toolbar_view_set_content(GtkWidget* view, GtkWidget* content) {
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), content);
}

}  // namespace kiv::gtk::compat

#endif
