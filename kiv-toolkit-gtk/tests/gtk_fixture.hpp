#pragma once
// Shared set-up of the GTK tests: a real display (Xvfb) and an event sink that records.
#include <adwaita.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kiv/gtk/state.hpp"

namespace kiv::gtk::testing {

inline void ensure_gtk() {
    static bool done = [] {
        gtk_init();
        adw_init();
        return true;
    }();
    (void)done;
}

struct Emitted {
    std::uint64_t node;
    core::BackendEvent event;
};

// Installs a sink that records every event; restores no sink at the end.
class RecordingSink {
public:
    RecordingSink() : events_(std::make_shared<std::vector<Emitted>>()) {
        auto ev = events_;
        toolkit::set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
            [ev](std::uint64_t node, core::BackendEvent e) { ev->push_back({node, std::move(e)}); }));
    }
    ~RecordingSink() { toolkit::set_event_sink(nullptr); }
    const std::vector<Emitted>& events() const { return *events_; }

private:
    std::shared_ptr<std::vector<Emitted>> events_;
};

// Runs the default main context until `done` answers true or `ms` milliseconds pass.
template <class F>
bool spin_until(F&& done, int ms = 5000) {
    const gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

}  // namespace kiv::gtk::testing
