#pragma once
// Coroutine tasks over the poll model: `Task<T>` is a Future that runs a coroutine
// body. Inside it, `co_await` takes any pollable future (a Future<U>&, a BoxFuture<U>,
// another Task) and suspends until that future is ready; the task stays pending and
// is polled again when the awaited future wakes the task's waker.
//
//   kiv::async::Task<int> fetch() { auto r = co_await exchange; co_return r.status; }
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kiv/async/future.hpp"

namespace kiv::async {

template <class T>
class Task;

namespace detail {

template <class T>
using TaskOutput = std::conditional_t<std::is_void_v<T>, Unit, T>;

struct TaskPromiseBase {
    Context* cx = nullptr;
    // Set while the body waits on a future; polls it and answers true when ready.
    std::function<bool(Context&)> pending;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    // Holder: a reference to a pollable, an owned pollable, or an owning pointer.
    template <class Holder, class Out>
    struct Awaiter {
        TaskPromiseBase* promise;
        Holder holder;
        std::optional<Out> result;

        auto& target() {
            if constexpr (requires { *holder; typename std::remove_cvref_t<Holder>::element_type; })
                return *holder;
            else
                return holder;
        }
        bool await_ready() {
            result = target().poll(*promise->cx);
            return result.has_value();
        }
        void await_suspend(std::coroutine_handle<>) {
            promise->pending = [this](Context& cx) {
                result = target().poll(cx);
                return result.has_value();
            };
        }
        Out await_resume() { return std::move(*result); }
    };

    template <class U>
    Awaiter<Future<U>&, U> await_transform(std::unique_ptr<Future<U>>& f) {
        return {this, *f, std::nullopt};
    }
    template <class U>
    Awaiter<std::unique_ptr<Future<U>>, U> await_transform(std::unique_ptr<Future<U>>&& f) {
        return {this, std::move(f), std::nullopt};
    }
    template <Pollable F>
        requires(!std::is_reference_v<F>)
    Awaiter<F, PollOutput<F>> await_transform(F&& f) {
        return {this, std::move(f), std::nullopt};
    }
    template <Pollable F>
    Awaiter<F&, PollOutput<F>> await_transform(F& f) {
        return {this, f, std::nullopt};
    }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task final : public Future<detail::TaskOutput<T>> {
    using Out = detail::TaskOutput<T>;

public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct ValuePromise : detail::TaskPromiseBase {
        std::optional<Out> value;
        template <class V>
        void return_value(V&& v) {
            value.emplace(std::forward<V>(v));
        }
    };
    struct VoidPromise : detail::TaskPromiseBase {
        std::optional<Out> value;
        void return_void() { value.emplace(); }
    };

    struct promise_type : std::conditional_t<std::is_void_v<T>, VoidPromise, ValuePromise> {
        Task get_return_object() { return Task(Handle::from_promise(*this)); }
    };

    Task(Task&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(o.handle_, {});
        }
        return *this;
    }
    ~Task() override {
        if (handle_) handle_.destroy();
    }

    Poll<Out> poll(Context& cx) override {
        auto& p = handle_.promise();
        if (!handle_.done()) {
            p.cx = &cx;
            if (p.pending) {
                if (!p.pending(cx)) return std::nullopt;
                p.pending = nullptr;
            }
            handle_.resume();
            p.cx = nullptr;
        }
        if (!handle_.done()) return std::nullopt;
        if (p.error) std::rethrow_exception(std::exchange(p.error, nullptr));
        return std::move(p.value);
    }

    bool done() const noexcept { return !handle_ || handle_.done(); }

private:
    explicit Task(Handle h) : handle_(h) {}
    Handle handle_;
};

// Boxes a task for an executor that takes type-erased futures.
template <class T>
BoxFuture<detail::TaskOutput<T>> box(Task<T> task) {
    return std::make_unique<Task<T>>(std::move(task));
}

}  // namespace kiv::async
