/*
 * Renders a realized GTK window offscreen and encodes it as PNG bytes. The widget is snapshotted
 * through a paintable into a render node, the window's own renderer draws that node into a
 * texture, and the texture is saved as PNG. Each step that yields nothing returns an error string.
 */
#include <gtk/gtk.h>

#include "kiv/gtk/ref.hpp"
#include "kiv/gtk/toolkit.hpp"

namespace kiv::gtk::toolkit {

core::PngResult capture_window_png(GtkWindow* window) {
    GtkWidget* w = GTK_WIDGET(window);
    const int width = gtk_widget_get_width(w);
    const int height = gtk_widget_get_height(w);
    // A window that has not been allocated yet has zero size and fails here.
    if (width <= 0 || height <= 0) return std::unexpected(std::string("window has no size"));
    GtkNative* native = GTK_NATIVE(w);
    GskRenderer* renderer = gtk_native_get_renderer(native);
    // A native has a renderer only once it is realized.
    if (!renderer) return std::unexpected(std::string("window is not realized"));
    GdkPaintable* paintable = gtk_widget_paintable_new(w);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    // Snapshots at the allocated size, so the node covers exactly the bounds rendered below.
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    // The paintable is not needed once the node is taken.
    g_object_unref(paintable);
    if (!node) return std::unexpected(std::string("window rendered nothing"));
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
    if (!texture) return std::unexpected(std::string("rendering failed"));
    GBytes* bytes = gdk_texture_save_to_png_bytes(texture);
    g_object_unref(texture);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    // The bytes are copied into the vector so the GBytes can be released before returning.
    std::vector<std::uint8_t> out(data, data + size);
    g_bytes_unref(bytes);
    return out;
}

}  // namespace kiv::gtk::toolkit
