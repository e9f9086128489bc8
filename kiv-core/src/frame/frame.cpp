/*
 * Runs per-node frame callbacks on frames obtained from an installed scheduler, all state living
 * in `window_parts().frames` and `.ticks`. `add_registration` stores a callback and calls
 * `request_frame`, which asks the scheduler once per node with a fresh counter. The frame then
 * reaches `on_frame`, which drops stale fires by counter and runs the node's active callbacks
 * inside one reactive batch. It then withdraws or renews the node's request. Registry locks are
 * held only briefly: schedulers, callbacks, cancellations and closure destruction run after each
 * `with` call returns.
 */
#include "kiv/core/frame.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "kiv/base/boundary.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/runtime.hpp"
#include "windows/window_parts.hpp"

namespace kiv::core::frame {

namespace {

// 2^64, the exclusive upper bound for accepted frame times and targets.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Infinity fails the `< kTwoTo64` test, so NaN, negative and infinite times are all rejected.
bool usable_time(double t) { return !std::isnan(t) && t >= 0 && t < kTwoTo64; }

bool has_active(const FrameRegistry& r, NodeId node) {
    for (const auto& [key, reg] : r.registrations)
        if (reg.node == node && reg.active) return true;
    return false;
}

// Step 5 of a frame: withdraw the node's request when it is no longer needed.
void withdraw_if_unneeded(NodeId node) {
    std::optional<FrameRequest> cancelled;
    window_parts().frames.with([&](FrameRegistry& r) {
        // Kept while the registry is running and the node still has an active registration;
        // suspension withdraws every request.
        if (!r.suspended && has_active(r, node)) return;
        FrameRequestRecord* rec = r.record(node);
        if (rec == nullptr) return;
        // Bumping the counter makes a fire already in flight fail the counter check in on_frame.
        ++rec->counter;
        rec->scheduled = false;
        cancelled = std::move(rec->request);
        rec->request.reset();
    });
    if (cancelled) cancelled->cancel();
}

}  // namespace

void install_scheduler(FrameScheduler scheduler) {
    FrameScheduler previous;
    window_parts().frames.with([&](FrameRegistry& r) {
        // The old scheduler is moved into `previous` and destroyed only after `with` returns.
        previous = std::move(r.scheduler);
        r.scheduler = std::move(scheduler);
    });
}

FrameScheduler tree_scheduler() {
    return std::make_shared<const std::function<FrameRequest(NodeId, FrameClosure)>>(
        [](NodeId node, FrameClosure closure) {
            // The native tick callback holds only the tick id.
            const std::uint64_t id = register_tick(std::move(closure));
            // The native callback captures just the id and passes no target, so run_tick finds the
            // closure, or finds nothing once cancelled.
            TickHandle handle = tree::with_tree([&](Tree& t) {
                return t.add_tick_callback(node, [id](double frame_time) { run_tick(id, FramePayload{std::nullopt, frame_time}); });
            });
            // An inert handle means no tick will come, so the closure is dropped and an empty
            // request is returned.
            if (handle.is_inert()) {
                cancel_tick(id);
                return FrameRequest();
            }
            auto shared = std::make_shared<TickHandle>(std::move(handle));
            return FrameRequest([id, shared] {
                cancel_tick(id);
                shared->end();
            });
        });
}

std::uint64_t register_tick(FrameClosure closure) {
    FrameClosure replaced;
    const std::uint64_t id = window_parts().ticks.with([&](TickRegistry& r) {
        // Ids start after `last_id` and increase by one, and any closure already in the slot is
        // destroyed after `with` returns.
        const std::uint64_t next = ++r.last_id;
        auto& slot = r.closures[next];
        replaced = std::move(slot);
        slot = std::move(closure);
        return next;
    });
    return id;
}

void run_tick(std::uint64_t id, FramePayload payload) {
    // The closure is removed before it runs, so each id fires at most once and a later run_tick or
    // cancel_tick with it does nothing.
    FrameClosure closure = window_parts().ticks.with([&](TickRegistry& r) {
        FrameClosure out;
        if (auto it = r.closures.find(id); it != r.closures.end()) {
            out = std::move(it->second);
            r.closures.erase(it);
        }
        return out;
    });
    if (!closure) return;
    kiv::base::contain([&] { closure(payload); });
}

void cancel_tick(std::uint64_t id) {
    FrameClosure dropped = window_parts().ticks.with([&](TickRegistry& r) {
        FrameClosure out;
        if (auto it = r.closures.find(id); it != r.closures.end()) {
            out = std::move(it->second);
            r.closures.erase(it);
        }
        return out;
    });
}

bool add_registration(NodeId node, std::uint64_t key, FrameCallback callback) {
    const bool added = window_parts().frames.with([&](FrameRegistry& r) {
        // A duplicate key changes nothing and returns false.
        if (r.registrations.contains(key)) return false;
        FrameRegistration reg;
        reg.node = node;
        reg.callback = std::make_shared<FrameCallbackCell>(FrameCallbackCell{std::move(callback), false});
        reg.active = true;
        r.registrations.emplace(key, std::move(reg));
        return true;
    });
    if (added) request_frame(node);
    return added;
}

void request_frame(NodeId node) {
    FrameScheduler scheduler;
    std::uint64_t counter = 0;
    const bool ask = window_parts().frames.with([&](FrameRegistry& r) {
        // A frame is wanted only while not suspended, with a scheduler installed and an active
        // registration for the node; the record is created lazily at the end of `requests`.
        if (r.suspended || !r.scheduler || !has_active(r, node)) return false;
        FrameRequestRecord* rec = r.record(node);
        if (rec == nullptr) {
            r.requests.emplace_back(node, FrameRequestRecord{});
            rec = &r.requests.back().second;
        }
        // While a request is scheduled or on_frame is running the node, no second request is made;
        // on_frame's closing request_frame covers the ticking case.
        if (rec->scheduled || rec->ticking) return false;
        counter = ++rec->counter;
        rec->scheduled = true;
        scheduler = r.scheduler;
        return true;
    });
    if (!ask) return;
    // The scheduler runs outside the lock, and the captured counter lets on_frame tell this
    // request from any later one.
    FrameRequest request = (*scheduler)(node, [node, counter](FramePayload payload) { on_frame(node, counter, payload); });
    std::optional<FrameRequest> previous;
    const bool stored = window_parts().frames.with([&](FrameRegistry& r) {
        FrameRequestRecord* rec = r.record(node);
        if (rec == nullptr) return false;
        previous = std::move(rec->request);
        rec->request = std::move(request);
        return true;
    });
    (void)stored;  // a request whose record has gone is released with `request`
}

void on_frame(NodeId node, std::uint64_t counter, FramePayload payload) {
    struct Collected {
        std::uint64_t key;
        std::uint64_t generation;
        std::shared_ptr<FrameCallbackCell> callback;
    };
    std::vector<Collected> collected;
    std::optional<FrameRequest> fired;
    window_parts().frames.with([&](FrameRegistry& r) {
        FrameRequestRecord* rec = r.record(node);
        // These returns leave only the lambda, so a stale or unusable fire still reaches the
        // clean-up and re-request at the end with nothing collected.
        if (rec == nullptr || !rec->scheduled || rec->counter != counter) return;
        rec->scheduled = false;
        fired = std::move(rec->request);  // released, not cancelled: it has fired
        rec->request.reset();
        if (!usable_time(payload.frame_time)) return;
        rec->ticking = true;
        for (auto& [key, reg] : r.registrations)
            if (reg.node == node && reg.active) collected.push_back({key, reg.generation, reg.callback});
    });
    fired.reset();
    const bool ran = !collected.empty();
    if (ran) {
        reactive::batch([&] {
            for (const Collected& c : collected) {
                FrameInfo info;
                // Each callback is checked again just before it runs; suspension, removal,
                // deactivation or a generation bump by set_suspended skips it.
                const bool go = window_parts().frames.with([&](FrameRegistry& r) {
                    if (r.suspended) return false;
                    auto it = r.registrations.find(c.key);
                    if (it == r.registrations.end() || !it->second.active || it->second.generation != c.generation)
                        return false;
                    FrameRegistration& reg = it->second;
                    double now = payload.frame_time;
                    double delta = 0;
                    if (reg.started) {
                        // Time never runs backwards: with last_time 100 a frame at 98 gives now
                        // 100 and delta 0, and a frame at 116 gives delta 16. The first frame
                        // after a start always has delta 0.
                        now = std::max(now, reg.last_time);
                        delta = now - reg.last_time;
                    }
                    reg.started = true;
                    reg.last_time = now;
                    info.timestamp = FrameDuration(now);
                    info.delta = FrameDuration(delta);
                    if (payload.target && std::isfinite(*payload.target) && *payload.target >= 0 &&
                        *payload.target >= now && *payload.target < kTwoTo64)
                        info.target = FrameDuration(*payload.target);
                    return true;
                });
                if (!go) continue;
                bool finished = true;
                // A cell already running is not called again, and `finished` stays true, so that
                // registration is deactivated.
                if (!c.callback->running) {
                    c.callback->running = true;
                    struct Done {
                        FrameCallbackCell& cell;
                        ~Done() { cell.running = false; }
                    } done{*c.callback};
                    bool answer = true;
                    // A callback returns true when done and false to keep receiving frames; if
                    // `contain` reports failure, `finished` stays true.
                    if (kiv::base::contain([&] { answer = c.callback->callback(info); })) finished = answer;
                }
                if (!finished) continue;
                window_parts().frames.with([&](FrameRegistry& r) {
                    auto it = r.registrations.find(c.key);
                    // A registration removed or re-generationed while its callback ran is left as
                    // it is.
                    if (it == r.registrations.end() || it->second.generation != c.generation) return;
                    it->second.active = false;
                    it->second.started = false;
                });
            }
        });
        // Reactive updates made by the callbacks are flushed before the node's next request is
        // decided.
        reactive::flush_now();
    }
    window_parts().frames.with([&](FrameRegistry& r) {
        if (FrameRequestRecord* rec = r.record(node)) rec->ticking = false;
    });
    // Ticking is cleared first so that request_frame is allowed to schedule the next frame for any
    // registration still active.
    withdraw_if_unneeded(node);
    request_frame(node);
}

void set_suspended(bool suspended) {
    std::vector<NodeId> nodes;
    const bool changed = window_parts().frames.with([&](FrameRegistry& r) {
        if (r.suspended == suspended) return false;
        r.suspended = suspended;
        std::set<std::uint64_t> seen;
        auto add = [&](NodeId n) {
            if (seen.insert(n.to_u64()).second) nodes.push_back(n);
        };
        for (auto& [key, reg] : r.registrations) {
            // Bumping every generation makes callbacks collected before the change skip, and
            // clearing `started` restarts their delta at zero.
            ++reg.generation;
            reg.started = false;
            add(reg.node);
        }
        for (auto& [n, rec] : r.requests) add(n);
        return true;
    });
    if (!changed) return;
    // On suspend each node's request is cancelled and request_frame declines; on resume the nodes
    // with active registrations are scheduled again.
    for (NodeId n : nodes) {
        withdraw_if_unneeded(n);
        request_frame(n);
    }
}

bool is_suspended() {
    return window_parts().frames.with([](FrameRegistry& r) { return r.suspended; });
}

void forget_node(NodeId node) {
    std::vector<FrameRegistration> removed;
    std::optional<FrameRequest> request;
    window_parts().frames.with([&](FrameRegistry& r) {
        for (auto it = r.registrations.begin(); it != r.registrations.end();) {
            if (it->second.node == node) {
                removed.push_back(std::move(it->second));
                it = r.registrations.erase(it);
            } else {
                ++it;
            }
        }
        auto it = std::find_if(r.requests.begin(), r.requests.end(), [&](const auto& p) { return p.first == node; });
        if (it != r.requests.end()) {
            request = std::move(it->second.request);
            r.requests.erase(it);
        }
    });
    // Removed registrations and the request are released after the lock, and the request is
    // cancelled rather than left to fire.
    removed.clear();
    if (request) request->cancel();
}

std::optional<RequestState> request_state(NodeId node) {
    return window_parts().frames.with([&](FrameRegistry& r) -> std::optional<RequestState> {
        if (FrameRequestRecord* rec = r.record(node)) return RequestState{rec->scheduled, rec->ticking, rec->counter};
        return std::nullopt;
    });
}

}  // namespace kiv::core::frame
