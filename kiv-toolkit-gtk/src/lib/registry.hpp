#pragma once
// The registries of the toolkit state whose entries are plain values or GTK objects:
// covers and their two sets, pane sides, list row positions, focus wiring, surface style
// providers, sidebar hosts and the header bar of each window. Registries
// whose entries are records of a widget kind live with that kind.
#include "kiv/gtk/state.hpp"

namespace kiv::gtk::registry {

// A pane marker's node id and side.
using PaneSide = std::pair<std::uint64_t, std::uint8_t>;

struct Tables {
    NativeRegistry<bool> focus_wiring;                   // focus handlers already connected
    NativeRegistry<Ref<GtkCssProvider>> surface_styles;  // widget → its own provider
    NativeRegistry<PaneSide> inspector_pane_sides;       // inspector pane marker → (node, side)
    NativeRegistry<PaneSide> split_pane_sides;           // split pane marker → (node, side)
    NativeRegistry<std::uint64_t> cell_positions;        // row cell → the list position it shows
    NativeRegistry<std::uint64_t> cover_nodes;           // cover widget → node id
    NativeRegistry<bool> half_sheet_covers;              // first cover set
    NativeRegistry<bool> escape_covers;                  // second cover set: closed by Escape
    NativeRegistry<Ref<GtkWidget>> header_bars;          // window → AdwHeaderBar
    NativeRegistry<std::shared_ptr<toolkit::SidebarHostEntry>> sidebar_hosts;  // host → its entry
};
// Made together, in this order, at the first use on the thread.
Tables& tables();

// A spinner's edge length (48 large, 24 otherwise); made at the first spinner.
NativeRegistry<double>& spinner_sizes();

// What leaving the surface style table does to a provider: it is taken off the default
// display (when there is one) and released.
void drop_surface_style(Ref<GtkCssProvider> provider);

}  // namespace kiv::gtk::registry
