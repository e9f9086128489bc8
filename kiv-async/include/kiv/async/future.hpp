#pragma once
// The poll/waker future model. A future is polled with a Context that carries the
// Waker of the task polling it; a pending future keeps that waker and wakes it (from
// any thread) when polling again can make progress.
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kiv::async {

// The value of a future that yields nothing.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class T>
using Poll = std::optional<T>;

class Waker {
public:
    Waker() = default;  // wakes nothing
    explicit Waker(std::shared_ptr<const std::function<void()>> wake) : wake_(std::move(wake)) {}
    static Waker from_fn(std::function<void()> fn) {
        return Waker(std::make_shared<const std::function<void()>>(std::move(fn)));
    }

    // Thread-safe; may be called any number of times.
    void wake() const {
        if (wake_ && *wake_) (*wake_)();
    }
    // True when both wake the same task.
    bool will_wake(const Waker& other) const noexcept { return wake_ == other.wake_; }
    explicit operator bool() const noexcept { return static_cast<bool>(wake_); }

private:
    std::shared_ptr<const std::function<void()>> wake_;
};

struct Context {
    Waker waker;
};

template <class T>
class Future {
public:
    using Output = T;
    virtual ~Future() = default;
    // Ready (a value) or pending (none). Not polled again once it was ready.
    virtual Poll<T> poll(Context& cx) = 0;
};

template <class T>
using BoxFuture = std::unique_ptr<Future<T>>;

// A future from a poll function.
template <class T, class F>
class PollFn final : public Future<T> {
public:
    explicit PollFn(F f) : f_(std::move(f)) {}
    Poll<T> poll(Context& cx) override { return f_(cx); }

private:
    F f_;
};

template <class T, class F>
BoxFuture<T> poll_fn(F f) {
    return std::make_unique<PollFn<T, F>>(std::move(f));
}

template <class T>
class Ready final : public Future<T> {
public:
    explicit Ready(T value) : value_(std::move(value)) {}
    Poll<T> poll(Context&) override { return std::move(value_); }

private:
    std::optional<T> value_;
};

template <class T>
BoxFuture<T> ready(T value) {
    return std::make_unique<Ready<T>>(std::move(value));
}

// Anything with `poll(Context&)` returning an optional.
template <class F>
concept Pollable = requires(F& f, Context& cx) {
    typename decltype(f.poll(cx))::value_type;
    { f.poll(cx).has_value() } -> std::convertible_to<bool>;
};

template <Pollable F>
using PollOutput = typename decltype(std::declval<F&>().poll(std::declval<Context&>()))::value_type;

// Polls `future` on the calling thread until it is ready, sleeping between wakes.
// For worker threads and tests; never on the UI thread.
template <class T>
T block_on(Future<T>& future);

}  // namespace kiv::async

#include "kiv/async/detail/block_on.hpp"
