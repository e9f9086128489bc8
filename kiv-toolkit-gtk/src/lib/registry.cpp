/*
 * Builds this thread's registry tables the first time they are asked for and hands back the same
 * tables on every later call. It also supplies the callback the surface style table runs on a
 * provider that leaves it.
 */
#include "registry.hpp"

namespace kiv::gtk::registry {

void drop_surface_style(Ref<GtkCssProvider> provider) {
    if (!provider) return;
    if (GdkDisplay* display = gdk_display_get_default())
        gtk_style_context_remove_provider_for_display(display, GTK_STYLE_PROVIDER(provider.get()));
}

Tables& tables() {
    // Only the surface style table is given a release action, drop_surface_style, so each provider
    // it lets go is taken off the display. The other tables keep plain values and get none.
    thread_local Tables t{
        NativeRegistry<bool>::install(),
        NativeRegistry<Ref<GtkCssProvider>>::install(
            std::make_shared<const std::function<void(Ref<GtkCssProvider>)>>(drop_surface_style), true),
        NativeRegistry<PaneSide>::install(),
        NativeRegistry<PaneSide>::install(),
        NativeRegistry<std::uint64_t>::install(),
        NativeRegistry<std::uint64_t>::install(),
        NativeRegistry<bool>::install(),
        NativeRegistry<bool>::install(),
        NativeRegistry<Ref<GtkWidget>>::install(),
        NativeRegistry<std::shared_ptr<toolkit::SidebarHostEntry>>::install(),
    };
    return t;
}

NativeRegistry<double>& spinner_sizes() {
    // Kept apart from Tables, so it is made at its own first use rather than together with the
    // others.
    thread_local auto t = NativeRegistry<double>::install();
    return t;
}

}  // namespace kiv::gtk::registry
