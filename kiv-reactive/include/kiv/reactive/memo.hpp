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
using MemoCompute = std::shared_ptr<const std::function<CellRef()>>;
using MemoEquals = bool (*)(const ValueCell&, const ValueCell&);
// A memo node under the current owner, not yet computed.
NodeKey create_memo_node(MemoCompute compute, MemoEquals equals, const std::source_location& loc);
// Brings a memo up to date; does nothing for other nodes or stale keys.
void update_if_necessary(NodeKey key);

template <class T>
bool cells_equal(const ValueCell& a, const ValueCell& b) {
    if (a.type != type_id<T>() || b.type != type_id<T>()) return false;
    return static_cast<const TypedCell<T>&>(a).value == static_cast<const TypedCell<T>&>(b).value;
}
}  // namespace detail

template <class T>
class Memo {
public:
    using value_type = T;

    // Under the current owner; `compute` runs on the first read.
    template <class F>
        requires std::convertible_to<std::invoke_result_t<F&>, T>
    static Memo create(F compute, std::source_location loc = std::source_location::current()) {
        auto fn = std::make_shared<const std::function<detail::CellRef()>>(
            [c = std::move(compute)]() mutable { return detail::make_cell<T>(c()); });
        detail::MemoEquals eq = nullptr;
        if constexpr (std::equality_comparable<T>) eq = &detail::cells_equal<T>;
        return Memo(detail::create_memo_node(std::move(fn), eq, loc), loc);
    }

    template <class F>
    auto with(F&& f) const {
        detail::update_if_necessary(key_);
        detail::CellRef cell = detail::track_and_cell(key_);
        if (!cell || cell->type != detail::type_id<T>()) detail::disposed_read(location_);
        detail::ReadBorrow borrow(*cell);
        return std::invoke(std::forward<F>(f), static_cast<const detail::TypedCell<T>&>(*cell).value);
    }
    T get() const {
        return with([](const T& v) { return v; });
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
