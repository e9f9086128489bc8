// One-shot location and permission requests.
#include <mutex>

#include "kiv/platform/location.hpp"

namespace kiv::platform {

namespace detail {

// Shared between one LocationRequest and its LocationCompleter through the shared_ptr made in
// pending(). The mutex guards both fields: complete() fills result once, and poll() takes it out
// once.
struct LocationSlot {
    std::mutex mutex;
    std::optional<LocationResult> result;
    std::optional<kiv::async::Waker> waker;
};

struct PermissionSlot {
    std::mutex mutex;
    // The value 255 means "no answer yet". poll() puts 255 back after taking an answer, so a
    // completer that passes 255 itself looks unanswered and the request keeps waiting.
    std::uint8_t answer = 255;
    std::optional<kiv::async::Waker> waker;
};

}  // namespace detail

std::string to_string(const LocationError& error) {
    switch (error.kind()) {
        case LocationError::Kind::PermissionDenied: return "location permission denied";
        case LocationError::Kind::ServicesOff: return "location services are off";
        case LocationError::Kind::NoFix: return "no location fix in time";
        case LocationError::Kind::Unsupported: return "no location capability on this platform";
        case LocationError::Kind::Other: return error.text();
    }
    return error.text();
}

// Stores the result and takes the waker under the lock, then wakes after the lock is released. A
// woken task that polls at once can then lock the same mutex. A second call before poll() replaces
// the untaken result.
void LocationCompleter::complete(LocationResult result) {
    std::optional<kiv::async::Waker> waker;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->result = std::move(result);
        waker = std::exchange(slot_->waker, std::nullopt);
    }
    if (waker) waker->wake();
}

// Drops any stored waker so a later complete() does not wake a task whose request is gone. Skipped
// once poll() has returned a result, and for a moved-from request with no slot.
LocationRequest::~LocationRequest() {
    if (slot_ && !finished_) {
        std::lock_guard lock(slot_->mutex);
        slot_->waker.reset();
    }
}

// Only the newest waker is kept, because each pending poll overwrites it. complete() therefore
// wakes the context that polled last.
kiv::async::Poll<LocationResult> LocationRequest::poll(kiv::async::Context& cx) {
    std::lock_guard lock(slot_->mutex);
    if (auto result = std::exchange(slot_->result, std::nullopt)) {
        finished_ = true;
        return result;
    }
    slot_->waker = cx.waker;
    return std::nullopt;
}

std::pair<LocationRequest, LocationCompleter> LocationRequest::pending() {
    auto slot = std::make_shared<detail::LocationSlot>();
    return {LocationRequest(slot), LocationCompleter(slot)};
}

void PermissionCompleter::complete(std::uint8_t answer) {
    std::optional<kiv::async::Waker> waker;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->answer = answer;
        waker = std::exchange(slot_->waker, std::nullopt);
    }
    if (waker) waker->wake();
}

LocationPermissionRequest::~LocationPermissionRequest() {
    if (slot_ && !finished_) {
        std::lock_guard lock(slot_->mutex);
        slot_->waker.reset();
    }
}

// Same protocol as LocationRequest::poll, with 255 in place of an empty optional.
kiv::async::Poll<std::uint8_t> LocationPermissionRequest::poll(kiv::async::Context& cx) {
    std::lock_guard lock(slot_->mutex);
    std::uint8_t answer = std::exchange(slot_->answer, std::uint8_t{255});
    if (answer == 255) {
        slot_->waker = cx.waker;
        return std::nullopt;
    }
    finished_ = true;
    return answer;
}

std::pair<LocationPermissionRequest, PermissionCompleter> LocationPermissionRequest::pending() {
    auto slot = std::make_shared<detail::PermissionSlot>();
    return {LocationPermissionRequest(slot), PermissionCompleter(slot)};
}

}  // namespace kiv::platform

namespace kiv::platform::location {

// No location source is wired up here. The request is completed before it is returned, so its
// first poll is ready with the Unsupported error.
LocationRequest request() {
    auto [request, completer] = LocationRequest::pending();
    completer.complete(std::unexpected(LocationError::unsupported()));
    return std::move(request);  // a structured binding is not moved implicitly
}

}  // namespace kiv::platform::location
