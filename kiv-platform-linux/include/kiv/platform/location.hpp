#pragma once
// The device location, as one-shot awaitable requests. This platform has no location
// source: every request completes at once with `Unsupported`, and no permission request
// is ever needed. The completing side is shared with platforms that have a source.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/async/future.hpp"

namespace kiv::platform {

class LocationError {
public:
    enum class Kind : std::uint8_t { PermissionDenied = 0, ServicesOff = 1, NoFix = 2, Unsupported = 3, Other = 4 };

    static LocationError permission_denied() { return LocationError(Kind::PermissionDenied); }
    static LocationError services_off() { return LocationError(Kind::ServicesOff); }
    static LocationError no_fix() { return LocationError(Kind::NoFix); }
    static LocationError unsupported() { return LocationError(Kind::Unsupported); }
    static LocationError other(std::string text) { return LocationError(Kind::Other, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    bool operator==(const LocationError&) const = default;

private:
    explicit LocationError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// "location permission denied", ..., or the text itself for Other.
std::string to_string(const LocationError& error);

struct LocationFix {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> altitude;
    std::optional<double> accuracy;
    bool operator==(const LocationFix&) const = default;
};

using LocationResult = std::expected<LocationFix, LocationError>;

namespace detail {
struct LocationSlot;
struct PermissionSlot;
}  // namespace detail

// Completes one location request from the side that has the answer.
class LocationCompleter {
public:
    explicit LocationCompleter(std::shared_ptr<detail::LocationSlot> slot) : slot_(std::move(slot)) {}
    // Stores the result, then wakes the waiting task after the lock is released.
    void complete(LocationResult result);

private:
    std::shared_ptr<detail::LocationSlot> slot_;
};

class LocationRequest final : public kiv::async::Future<LocationResult> {
public:
    explicit LocationRequest(std::shared_ptr<detail::LocationSlot> slot) : slot_(std::move(slot)) {}
    LocationRequest(LocationRequest&&) noexcept = default;
    LocationRequest& operator=(LocationRequest&&) noexcept = default;
    ~LocationRequest() override;

    kiv::async::Poll<LocationResult> poll(kiv::async::Context& cx) override;
    bool finished() const noexcept { return finished_; }

    // A request and the side that completes it.
    static std::pair<LocationRequest, LocationCompleter> pending();

private:
    std::shared_ptr<detail::LocationSlot> slot_;
    bool finished_ = false;
};

// Permission answers: 0 granted, any other value refused.
class PermissionCompleter {
public:
    explicit PermissionCompleter(std::shared_ptr<detail::PermissionSlot> slot) : slot_(std::move(slot)) {}
    void complete(std::uint8_t answer);

private:
    std::shared_ptr<detail::PermissionSlot> slot_;
};

class LocationPermissionRequest final : public kiv::async::Future<std::uint8_t> {
public:
    explicit LocationPermissionRequest(std::shared_ptr<detail::PermissionSlot> slot) : slot_(std::move(slot)) {}
    LocationPermissionRequest(LocationPermissionRequest&&) noexcept = default;
    LocationPermissionRequest& operator=(LocationPermissionRequest&&) noexcept = default;
    ~LocationPermissionRequest() override;

    kiv::async::Poll<std::uint8_t> poll(kiv::async::Context& cx) override;
    bool finished() const noexcept { return finished_; }

    static std::pair<LocationPermissionRequest, PermissionCompleter> pending();

private:
    std::shared_ptr<detail::PermissionSlot> slot_;
    bool finished_ = false;
};

}  // namespace kiv::platform

namespace kiv::platform::location {

// Starts a location request; here it completes at once with `Unsupported`.
LocationRequest request();

}  // namespace kiv::platform::location
