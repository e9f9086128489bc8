#pragma once
// A derived value: recomputed from what its computation read, lazily, when something
// needs its value or verifies it. A recomputation that yields an equal value (T's ==)
// keeps the memo's change stamp, so readers that depend only on it do not re-run.
#include <concepts>
#include <functional>
#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>

#include "kiv/reactive/detail/cell.hpp"
#include "kiv/reactive/keys.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::reactive {

namespace detail {
// A memo's computation, shared by the node and a recomputation in progress (which
// keeps it alive should the memo be disposed from inside its own computation).
// Single-thread reference count.
struct MemoFn {
    MemoFn() = default;
    MemoFn(const MemoFn&) = delete;
    MemoFn& operator=(const MemoFn&) = delete;
    virtual ~MemoFn() = default;
    // The new value in a new cell; none when it equals the current one (`old`), or
    // `old` itself when the value could be replaced in place (nobody else holds the
    // cell), so that recomputations allocate nothing.
    virtual CellRef compute(ValueCell* old) = 0;
    std::uint32_t refs = 1;
};

class MemoCompute {
public:
    MemoCompute() noexcept = default;
    explicit MemoCompute(MemoFn* f) noexcept : p_(f) {}
    MemoCompute(const MemoCompute& o) noexcept : p_(o.p_) {
        if (p_) ++p_->refs;
    }
    MemoCompute(MemoCompute&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    MemoCompute& operator=(MemoCompute o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~MemoCompute() {
        if (p_ && --p_->refs == 0) delete p_;
    }
    MemoFn* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    MemoFn* p_ = nullptr;
};

// A memo node under the current owner, not yet computed.
NodeKey create_memo_node(MemoCompute compute, const std::source_location& loc);
// Brings a memo up to date; does nothing for other nodes or stale keys.
void update_if_necessary(NodeKey key);
// Brings `key` up to date and answers whether it changed after `verified`; a stale key
// answers false.
bool refresh_changed(NodeKey key, std::uint64_t verified);
// update_if_necessary, then the tracked read's first step (track_and_cell).
CellRef memo_read(NodeKey key);
// memo_read without the extra reference (see track_and_peek).
const ValueCell* memo_peek(NodeKey key);

template <class T, class F>
struct TypedMemoFn final : MemoFn {
    explicit TypedMemoFn(F f) : fn(std::move(f)) {}
    CellRef compute(ValueCell* old) override {
        T value = fn();
        if (old && old->type == type_id<T>()) {
            auto& cell = static_cast<TypedCell<T>&>(*old);
            if constexpr (std::equality_comparable<T>) {
                ReadBorrow borrow(cell);
                if (cell.value == value) return {};
            }
            if constexpr (std::is_move_assignable_v<T> && std::is_swappable_v<T>) {
                // Only the node and this recomputation hold the cell and nobody reads it:
                // replacing the value in place is the same as a new cell. The old value
                // goes at the end of this scope, with the runtime free.
                if (old->strong == 2 && old->borrow == 0) {
                    using std::swap;
                    swap(cell.value, value);
                    return CellRef::share(old);
                }
            }
        }
        return make_cell<T>(std::move(value));
    }
    F fn;
};
}  // namespace detail

template <class T>
class Memo {
public:
    using value_type = T;

    // Under the current owner; `compute` runs on the first read.
    template <class F>
        requires std::convertible_to<std::invoke_result_t<F&>, T>
    static Memo create(F compute, std::source_location loc = std::source_location::current()) {
        detail::MemoCompute fn(new detail::TypedMemoFn<T, F>(std::move(compute)));
        return Memo(detail::create_memo_node(std::move(fn), loc), loc);
    }

    template <class F>
    auto with(F&& f) const {
        detail::CellRef cell = detail::memo_read(key_);
        if (!cell || cell->type != detail::type_id<T>()) detail::disposed_read(location_);
        detail::ReadBorrow borrow(*cell);
        return std::invoke(std::forward<F>(f), static_cast<const detail::TypedCell<T>&>(*cell).value);
    }
    T get() const {
        if constexpr (std::is_trivially_copyable_v<T>) {
            const detail::ValueCell* cell = detail::memo_peek(key_);
            if (!cell || cell->type != detail::type_id<T>()) detail::disposed_read(location_);
            return static_cast<const detail::TypedCell<T>*>(cell)->value;
        } else {
            return with([](const T& v) { return v; });
        }
    }
    T get_untracked() const {
        return untrack([&] { return get(); });
    }

    NodeKey key() const noexcept { return key_; }
    const std::source_location& location() const noexcept { return location_; }

private:
    Memo(NodeKey key, std::source_location loc) : key_(key), location_(loc) {}
    NodeKey key_;
    std::source_location location_;
};

}  // namespace kiv::reactive
