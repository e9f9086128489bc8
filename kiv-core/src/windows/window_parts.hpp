#pragma once
// Per-thread state of the window registry, the standard windows, the ambient values,
// frame ticks and appearance. Each part has its own borrow guard; nothing is called
// out while one is held.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/core/ambient.hpp"
#include "kiv/core/frame.hpp"
#include "kiv/core/windows.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core {

struct FrameCallbackCell {
    FrameCallback callback;
    bool running = false;
};

struct FrameRegistration {
    bool started = false;
    double last_time = 0;
    NodeId node{};
    std::shared_ptr<FrameCallbackCell> callback;
    std::uint64_t generation = 0;
    bool active = true;
};

struct FrameRequestRecord {
    std::optional<FrameRequest> request;
    std::uint64_t counter = 0;
    bool scheduled = false;
    bool ticking = false;
};

struct TickRegistry {
    std::uint64_t last_id = 0;
    std::unordered_map<std::uint64_t, FrameClosure> closures;
};

struct FrameRegistry {
    std::map<std::uint64_t, FrameRegistration> registrations;
    std::vector<std::pair<NodeId, FrameRequestRecord>> requests;
    FrameScheduler scheduler;
    bool suspended = false;

    FrameRequestRecord* record(NodeId node) {
        for (auto& [n, r] : requests)
            if (n == node) return &r;
        return nullptr;
    }
};

struct WindowParts {
    // registry
    Part<std::vector<WindowEntry>> windows;
    std::optional<kiv::reactive::Trigger> changed;
    bool creating_trigger = false;
    std::optional<NodeId> main_window;
    bool quitting = false;
    std::optional<NodeId> current_root;
    WindowServices services;

    // standard windows
    Part<std::shared_ptr<const std::function<void()>>> about_handler;
    std::uint64_t about_action = 0;
    Part<std::optional<std::pair<ContentBuilder, AppConfig>>> preferences;
    std::uint64_t preferences_action = 0;
    Part<ContentBuilder> new_window_builder;
    std::uint64_t new_window_action = 0;
    std::uint64_t check_for_updates_action = 0;

    // ambient values
    Part<std::vector<std::pair<NodeId, ambient::AmbientRecord>>> ambient;

    // frame ticks
    Part<TickRegistry> ticks;
    Part<FrameRegistry> frames;

    // appearance, direction, motion
    std::optional<kiv::reactive::Signal<bool>> reduce_motion_signal;
    bool reduce_motion_byte = false;
    std::uint8_t direction = 2;
    Part<std::vector<std::pair<NodeId, NodeId>>> search_fields;  // (window, field)
};

// The thread's parts; a fatal error once the thread's state was released.
WindowParts& window_parts();

}  // namespace kiv::core
