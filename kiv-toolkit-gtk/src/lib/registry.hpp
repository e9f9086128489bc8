#pragma once
// The spine's registries of the toolkit state: covers and their Escape set, and the
// header bar of each window.
#include "kiv/gtk/state.hpp"

namespace kiv::gtk::registry {

struct Tables {
    NativeRegistry<std::uint64_t> cover_nodes;   // cover widget → node id
    NativeRegistry<bool> half_sheet_covers;      // first cover set
    NativeRegistry<bool> escape_covers;          // second cover set: closed by Escape
    NativeRegistry<Ref<GtkWidget>> header_bars;  // window → AdwHeaderBar
    NativeRegistry<std::shared_ptr<toolkit::SidebarHostEntry>> sidebar_hosts;  // host → its entry
    NativeRegistry<std::pair<float, float>> child_positions;  // child of a GtkFixed → its position
};
Tables& tables();

}  // namespace kiv::gtk::registry
