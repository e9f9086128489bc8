#pragma once
// An asynchronous value bound to a source key. Whenever the key (the refetch counter
// and the source value) changes, the load in flight is cancelled, the state goes to
// Loading and a new load is spawned on the main thread's task executor; only the
// latest load's result (a value or an error) is ever published.
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

#include "kiv/async/future.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::reactive {

template <class V, class E>
struct ResourceState {
    struct Loading {};
    struct Ready {
        V value;
    };
    struct Failed {
        std::shared_ptr<const E> error;
    };

    std::variant<Loading, Ready, Failed> state = Loading{};

    bool is_loading() const noexcept { return std::holds_alternative<Loading>(state); }
    const V* ready() const noexcept {
        auto* r = std::get_if<Ready>(&state);
        return r ? &r->value : nullptr;
    }
    const E* failed() const noexcept {
        auto* f = std::get_if<Failed>(&state);
        return f ? f->error.get() : nullptr;
    }
    std::shared_ptr<const E> error() const {
        auto* f = std::get_if<Failed>(&state);
        return f ? f->error : nullptr;
    }
};

namespace detail {
[[noreturn]] void resource_cell_in_use();
}

// S: source value (copyable, ==), V: value, E: error.
template <class S, class V, class E>
class Resource {
public:
    using State = ResourceState<V, E>;
    using Result = std::expected<V, E>;
    using Loader = std::function<kiv::async::BoxFuture<Result>(const S&)>;
    using Source = std::function<S()>;

    // Under the current owner: creates the state signal (Loading) and the refetch
    // counter (0), runs the resource effect once (which starts the first load) and
    // registers an owner cleanup that cancels the load in flight.
    static Resource create(Source source, Loader loader,
                           std::source_location loc = std::source_location::current()) {
        auto shared = std::make_shared<Shared>(std::move(source), std::move(loader),
                                               Signal<State>::create(State{}, loc),
                                               Signal<std::uint64_t>::create(0, loc));
        Resource r(shared->state, shared->refetch);
        Effect::create([shared] { run(*shared); }, 1, loc);
        Owner::on_cleanup(current_owner(), [record = shared->record] { bump_generation(*record); });
        return r;
    }

    Signal<State> state() const noexcept { return state_; }
    Signal<std::uint64_t> refetch_counter() const noexcept { return refetch_; }

    // A new load even when the source is unchanged.
    void refetch(std::source_location loc = std::source_location::current()) const {
        refetch_.update([](std::uint64_t& n) { ++n; }, loc);
    }

private:
    using Key = std::pair<std::uint64_t, S>;

    struct Shared {
        Shared(Source src, Loader ld, Signal<State> st, Signal<std::uint64_t> rf)
            : source(std::move(src)), loader(std::move(ld)), state(st), refetch(rf) {}
        Source source;
        Loader loader;
        Signal<State> state;
        Signal<std::uint64_t> refetch;
        std::shared_ptr<GenerationRecord> record = std::make_shared<GenerationRecord>();
        std::optional<Key> key;
        long key_use = 0;  // 0 free, > 0 shared readers, -1 exclusive
    };

    class LoadTask final : public kiv::async::Future<kiv::async::Unit> {
    public:
        LoadTask(std::shared_ptr<GenerationRecord> record, kiv::async::BoxFuture<Result> load, Signal<State> state,
                 std::uint64_t generation, Key key)
            : record_(std::move(record)), load_(std::move(load)), state_(state), generation_(generation),
              key_(std::move(key)) {}

        kiv::async::Poll<kiv::async::Unit> poll(kiv::async::Context& cx) override {
            if (!load_) return kiv::async::Unit{};
            auto result = load_->poll(cx);
            if (!result) return std::nullopt;
            load_.reset();
            complete(std::move(*result));
            record_.reset();
            return kiv::async::Unit{};
        }

    private:
        void complete(Result result) {
            if (record_->generation() != generation_) return;  // stale: dropped silently
            // The task is finishing anyway: release its handle without calling it.
            std::optional<TaskHandle> finished = record_->take_handle();
            finished.reset();
            if (result) {
                state_.set(State{typename State::Ready{std::move(*result)}});
            } else {
                state_.set(State{typename State::Failed{std::make_shared<const E>(std::move(result.error()))}});
            }
        }

        std::shared_ptr<GenerationRecord> record_;
        kiv::async::BoxFuture<Result> load_;
        Signal<State> state_;
        std::uint64_t generation_;
        Key key_;
    };

    static void run(Shared& sh) {
        const std::uint64_t counter = sh.refetch.get();
        S value = sh.source();
        untrack([&] {
            std::shared_ptr<GenerationRecord> record = sh.record;
            {
                if (sh.key_use < 0) detail::resource_cell_in_use();
                ++sh.key_use;
                struct Release {
                    long& use;
                    ~Release() { --use; }
                } release{sh.key_use};
                if (sh.key && sh.key->first == counter && sh.key->second == value) return;
            }
            if (sh.key_use != 0) detail::resource_cell_in_use();
            sh.key_use = -1;
            sh.key.emplace(counter, value);
            sh.key_use = 0;

            const std::uint64_t generation = bump_generation(*record);
            sh.state.set(State{});
            kiv::async::BoxFuture<Result> load = sh.loader(value);
            TaskHandle handle = spawn_local(std::make_unique<LoadTask>(record, std::move(load), sh.state, generation,
                                                                       Key{counter, std::move(value)}));
            record->store_handle(std::move(handle));
        });
    }

    Resource(Signal<State> state, Signal<std::uint64_t> refetch) : state_(state), refetch_(refetch) {}
    Signal<State> state_;
    Signal<std::uint64_t> refetch_;
};

}  // namespace kiv::reactive
