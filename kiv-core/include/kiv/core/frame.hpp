#pragma once
// Frame ticks: per-node callbacks run once per display frame with timing, one native
// frame request per node at a time, suspended while the application is in the
// background. Native tick callbacks hold ids of the tick registry, never closures.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kiv/core/node_id.hpp"

namespace kiv::core {

using FrameDuration = std::chrono::duration<double>;

// What a native frame notification carries (seconds).
struct FramePayload {
    std::optional<double> target;
    double frame_time = 0;
};

// What a frame callback receives.
struct FrameInfo {
    std::optional<FrameDuration> target;
    FrameDuration timestamp{0};
    FrameDuration delta{0};
};

// An outstanding native frame request: cancel withdraws it; dropping it (release) does not.
class FrameRequest {
public:
    FrameRequest() = default;
    explicit FrameRequest(std::move_only_function<void()> cancel) : cancel_(std::move(cancel)) {}
    void cancel() {
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }

private:
    std::move_only_function<void()> cancel_;
};

using FrameClosure = std::move_only_function<void(FramePayload)>;
using FrameScheduler = std::shared_ptr<const std::function<FrameRequest(NodeId, FrameClosure)>>;
// Answers true when it has finished.
using FrameCallback = std::function<bool(const FrameInfo&)>;

}  // namespace kiv::core

namespace kiv::core::frame {

void install_scheduler(FrameScheduler scheduler);
// A scheduler over Tree::add_tick_callback (the recording and GTK trees).
FrameScheduler tree_scheduler();

std::uint64_t register_tick(FrameClosure closure);
void run_tick(std::uint64_t id, FramePayload payload);
void cancel_tick(std::uint64_t id);

// Adds an active, not started registration under a key unique to the thread (callbacks
// of one node run in ascending key order) and asks for the node's frame. False when the
// key is taken.
bool add_registration(NodeId node, std::uint64_t key, FrameCallback callback);
void request_frame(NodeId node);
void on_frame(NodeId node, std::uint64_t counter, FramePayload payload);
// set_suspended / is_suspended are declared in lifecycle.hpp.
void forget_node(NodeId node);

// For inspection: whether the node has a native request outstanding, and its counter.
struct RequestState {
    bool scheduled = false;
    bool ticking = false;
    std::uint64_t counter = 0;
};
std::optional<RequestState> request_state(NodeId node);

}  // namespace kiv::core::frame
