#pragma once
// The simulated transport: HTTP exchanges and WebSockets answered from scripted routes
// on a clock its owner supplies, with latency, bandwidth, seeded failure injection and
// switches that hold or cut all traffic. Placed in a TransportHub's simulator slot it
// takes the exchanges it accepts; the client cannot tell it from the network.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/http/journal.hpp"
#include "kiv/http/transport.hpp"

namespace kiv::http::simulation {

// A scripted answer: status, headers and body chunks (each one Body event).
struct SimResponse {
    std::optional<std::uint64_t> drop_after;  // chunks after which the connection fails
    Headers headers;
    std::vector<Bytes> chunks;
    Duration extra_delay;
    std::uint16_t status = 200;
};
using SimAnswer = std::variant<SimResponse, HttpError>;

using Matcher = std::shared_ptr<const std::function<bool(std::string_view method, std::string_view url)>>;
using HttpResponder = std::shared_ptr<const std::function<SimAnswer(const TransportRequest&)>>;
// Answers each message sent on a simulated WebSocket.
using WsPeer = std::shared_ptr<const std::function<std::expected<WsMessage, HttpError>(const WsMessage&)>>;

struct FailureDecision {
    std::string point;
    std::string detail;
    std::uint64_t occurrence = 0;
    bool failed = false;
    bool operator==(const FailureDecision&) const = default;
};

struct SimSettings {
    std::optional<std::uint64_t> bandwidth;  // bytes per second; absent: payloads take no time
    Duration latency;
    double failure_rate = 0.0;
    std::uint64_t seed = 0;
};

class Simulator final : public HubSimulator, public std::enable_shared_from_this<Simulator> {
public:
    static constexpr std::size_t record_capacity = 256;

    static std::shared_ptr<Simulator> create(std::shared_ptr<SimClock> clock, SimSettings settings = {});

    void set_bandwidth(std::optional<std::uint64_t> bytes_per_second);
    void set_latency(Duration latency);
    void set_failure_rate(double rate);
    void set_seed(std::uint64_t seed);
    // While held, due steps, openings and deliveries wait in 10 ms slices of clock time.
    void set_hold(bool hold);
    // While offline, every failure decision and every due step fails.
    void set_offline(bool offline);
    // When strict, every request is accepted, matched by a route or not.
    void set_strict(bool strict);
    void add_route(Matcher matcher, HttpResponder responder);
    // A route without a peer accepts the request but fails to open.
    void add_websocket_route(Matcher matcher, WsPeer peer);

    // The seeded decision for one failure point: same seed, rate and sequence of keys,
    // same decisions. Recorded (the last 256) and counted per key.
    bool failure_armed(std::string_view point, std::string_view detail);
    std::vector<FailureDecision> decisions() const;
    std::uint64_t occurrences(std::string_view point, std::string_view detail) const;

    bool accepts(std::string_view method, std::string_view url) override;
    std::shared_ptr<Transport> transport() override;
    std::shared_ptr<SimClock> clock() override { return clock_; }

    struct Route {
        Matcher matcher;
        HttpResponder responder;
    };
    struct WsRoute {
        Matcher matcher;
        WsPeer peer;
    };
    struct Flags {
        bool hold = false;
        bool offline = false;
    };
    Flags flags() const;
    std::vector<Route> routes() const;
    std::vector<WsRoute> websocket_routes() const;
    SimSettings settings() const;
    // Time to move `bytes` at the configured bandwidth (a bandwidth of 0 counts as 1).
    Duration transfer_time(std::uint64_t bytes) const;

private:
    Simulator(std::shared_ptr<SimClock> clock, SimSettings settings);
    std::shared_ptr<SimClock> clock_;
    mutable std::mutex mutex_;
    SimSettings settings_;
    Flags flags_;
    bool strict_ = false;
    std::vector<Route> routes_;
    std::vector<WsRoute> ws_routes_;
    std::vector<FailureDecision> record_;  // oldest first
    std::map<std::string, std::uint64_t, std::less<>> occurrences_;
};

// A clock that moves only when told: advance() runs every task that falls due, in time
// order (equal times in scheduling order), on the calling thread.
class ManualClock final : public SimClock {
public:
    Duration now() override;
    void schedule(Duration delay, std::move_only_function<void()> callback) override;
    void advance(Duration by);
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::int64_t now_ns_ = 0;
    std::uint64_t sequence_ = 0;
    std::map<std::pair<std::int64_t, std::uint64_t>, std::move_only_function<void()>> tasks_;
};

// Nanoseconds of a duration, saturating.
std::int64_t to_nanos(Duration d) noexcept;
Duration from_nanos(std::int64_t ns) noexcept;

}  // namespace kiv::http::simulation
