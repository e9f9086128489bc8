#pragma once
// Signals: typed reactive values in the per-thread runtime. A Signal is a plain key
// (trivially copyable, owns nothing); its node belongs to the owner it was created
// under and goes with it.
//
// Reads: tracked (with/get: subscribe the running effect or memo), tolerant (try_with:
// a disposed signal yields nothing) and untracked (get_untracked). Writes: replace
// (set: always a change), replace if different (set_if_changed: T's ==), and update in
// place (update: always a change). Only a change stamps the node, marks its readers
// and may ask for a flush.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "kiv/reactive/detail/cell.hpp"
#include "kiv/reactive/keys.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::reactive {

namespace detail {
NodeKey create_value_node(OwnerKey owner, CellRef cell, const std::source_location& loc);
NodeKey create_value_node_current(CellRef cell, const std::source_location& loc);
// Records the read with the running observer and answers a reference to the node's
// cell (none for a stale key or a node without value).
CellRef track_and_cell(NodeKey key);
// The same read without the extra reference, for copying out a trivially copyable
// value at once: nothing can run between the look-up and the copy.
const ValueCell* track_and_peek(NodeKey key);
// The write entry shared by every write kind. `step` runs with the runtime held and
// the cell's borrow counter at -1; it answers whether the value changed.
void write(NodeKey key, const std::source_location& loc, FunctionRef<bool(ValueCell&)> step);
[[noreturn]] void disposed_read(const std::source_location& created_at);
const std::source_location& accessor_location() noexcept;
const std::source_location& accessor_write_location() noexcept;
}  // namespace detail

template <class T>
class Signal {
    static_assert(!std::is_reference_v<T> && !std::is_const_v<T>, "Signal<T> holds a plain value type");

public:
    using value_type = T;

    // Under the current owner.
    static Signal create(T initial, std::source_location loc = std::source_location::current()) {
        return Signal(detail::create_value_node_current(detail::make_cell<T>(std::move(initial)), loc), loc);
    }
    static Signal create_under(OwnerKey owner, T initial,
                               std::source_location loc = std::source_location::current()) {
        return Signal(detail::create_value_node(owner, detail::make_cell<T>(std::move(initial)), loc), loc);
    }

    // Tracked read through `f(const T&)`; a disposed signal stops the program.
    template <class F>
    auto with(F&& f) const {
        detail::CellRef cell = detail::track_and_cell(key_);
        if (!cell || cell->type != detail::type_id<T>()) detail::disposed_read(location_);
        detail::ReadBorrow borrow(*cell);
        return std::invoke(std::forward<F>(f), static_cast<const detail::TypedCell<T>&>(*cell).value);
    }

    T get() const {
        if constexpr (std::is_trivially_copyable_v<T>) {
            const detail::ValueCell* cell = detail::track_and_peek(key_);
            if (!cell || cell->type != detail::type_id<T>()) detail::disposed_read(location_);
            return static_cast<const detail::TypedCell<T>*>(cell)->value;
        } else {
            return with([](const T& v) { return v; });
        }
    }

    // Tracked read that yields nothing for a disposed signal (true/false for a void `f`).
    template <class F>
    auto try_with(F&& f) const {
        using R = std::invoke_result_t<F&&, const T&>;
        detail::CellRef cell = detail::track_and_cell(key_);
        const bool usable = cell && cell->type == detail::type_id<T>();
        if constexpr (std::is_void_v<R>) {
            if (!usable) return false;
            detail::ReadBorrow borrow(*cell);
            std::invoke(std::forward<F>(f), static_cast<const detail::TypedCell<T>&>(*cell).value);
            return true;
        } else {
            if (!usable) return std::optional<R>();
            detail::ReadBorrow borrow(*cell);
            return std::optional<R>(
                std::invoke(std::forward<F>(f), static_cast<const detail::TypedCell<T>&>(*cell).value));
        }
    }

    std::optional<T> try_get() const {
        return try_with([](const T& v) { return v; });
    }

    T get_untracked() const {
        return untrack([&] { return get(); });
    }

    // Replace: always a change. The old value is destroyed after the runtime is released.
    void set(T value, std::source_location loc = std::source_location::current()) const {
        detail::write(key_, loc, [&value](detail::ValueCell& c) {
            if (c.type != detail::type_id<T>()) return false;
            using std::swap;
            swap(static_cast<detail::TypedCell<T>&>(c).value, value);
            return true;
        });
    }

    // Replace if different (T's ==); an equal value changes nothing.
    void set_if_changed(T value, std::source_location loc = std::source_location::current()) const
        requires std::equality_comparable<T>
    {
        detail::write(key_, loc, [&value](detail::ValueCell& c) {
            if (c.type != detail::type_id<T>()) return false;
            T& stored = static_cast<detail::TypedCell<T>&>(c).value;
            if (stored == value) return false;
            using std::swap;
            swap(stored, value);
            return true;
        });
    }

    // Update in place: `f(T&)` runs with the runtime held, so it must not use signals.
    // Always a change. On a disposed signal `f` is never called.
    template <class F>
    void update(F&& f, std::source_location loc = std::source_location::current()) const {
        detail::write(key_, loc, [&f](detail::ValueCell& c) {
            if (c.type != detail::type_id<T>()) return false;
            std::invoke(f, static_cast<detail::TypedCell<T>&>(c).value);
            return true;
        });
    }

    NodeKey key() const noexcept { return key_; }
    const std::source_location& location() const noexcept { return location_; }
    bool operator==(const Signal& o) const noexcept { return key_ == o.key_; }

private:
    Signal(NodeKey key, std::source_location loc) : key_(key), location_(loc) {}
    template <class>
    friend class SignalAccessor;

    NodeKey key_;
    std::source_location location_;
};

// The shared object behind a SignalAccessor: read and write access to one signal.
template <class T>
class AccessorObject {
public:
    explicit AccessorObject(Signal<T> signal) : signal_(signal) {}
    T get() const { return signal_.get(); }
    T get_untracked() const { return signal_.get_untracked(); }
    void set(T value) const { signal_.set(std::move(value), detail::accessor_write_location()); }
    void set_if_changed(T value) const { set(std::move(value)); }
    void update_value(T value) const { set(std::move(value)); }
    void discard(T value) const { (void)value; }
    Signal<T> signal() const noexcept { return signal_; }

private:
    Signal<T> signal_;
};

// Shared, type-erased access to a signal, itself stored as the value of a signal node
// under the current owner, so it lives and dies with that owner.
template <class T>
class SignalAccessor {
public:
    using Object = std::shared_ptr<const AccessorObject<T>>;

    static SignalAccessor create(Signal<T> signal) {
        Object obj = std::make_shared<const AccessorObject<T>>(signal);
        const std::source_location& loc = detail::accessor_location();
        return SignalAccessor(Signal<Object>(
            detail::create_value_node_current(detail::make_cell<Object>(std::move(obj)), loc), loc));
    }

    // Untracked read of the accessor's node; a disposed accessor stops the program.
    Object object() const { return node_.get_untracked(); }
    // Tracked read of the accessor's node; a disposed accessor yields nothing.
    std::optional<Object> try_object() const {
        return node_.try_with([](const Object& o) { return o; });
    }

    T get() const { return object()->get(); }
    T get_untracked() const { return object()->get_untracked(); }
    void set(T value) const { object()->set(std::move(value)); }
    // Tracked read through the accessor; nothing when the accessor is disposed.
    std::optional<T> try_get() const {
        if (auto o = try_object()) return (*o)->get();
        return std::nullopt;
    }

    NodeKey key() const noexcept { return node_.key(); }

private:
    explicit SignalAccessor(Signal<Object> node) : node_(node) {}
    Signal<Object> node_;
};

}  // namespace kiv::reactive
