#include "registry.hpp"

namespace kiv::gtk::registry {

Tables& tables() {
    thread_local Tables t{
        NativeRegistry<std::uint64_t>::install(),
        NativeRegistry<bool>::install(),
        NativeRegistry<bool>::install(),
        NativeRegistry<Ref<GtkWidget>>::install(),
        NativeRegistry<std::shared_ptr<toolkit::SidebarHostEntry>>::install(),
        NativeRegistry<std::pair<float, float>>::install(),
    };
    return t;
}

}  // namespace kiv::gtk::registry
