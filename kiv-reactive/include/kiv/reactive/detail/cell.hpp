#pragma once
// The shared cell that holds one node's boxed value with its type identity and a
// borrow counter. Single-thread, intrusively counted (the runtime is per thread).
#include <cstdint>
#include <limits>
#include <source_location>
#include <type_traits>
#include <utility>

namespace kiv::reactive::detail {

template <class T>
inline constexpr char type_tag = 0;

// One address per type: the identity a cell carries and readers compare with.
template <class T>
constexpr const void* type_id() noexcept {
    return &type_tag<std::remove_cvref_t<T>>;
}

struct ValueCell {
    explicit ValueCell(const void* t) noexcept : type(t) {}
    virtual ~ValueCell() = default;
    ValueCell(const ValueCell&) = delete;
    ValueCell& operator=(const ValueCell&) = delete;

    std::uint32_t strong = 1;
    std::uint32_t weak = 1;
    // 0 idle, n > 0 reads in flight, -1 while a write step holds the value.
    std::int64_t borrow = 0;
    const void* type;
};

template <class T>
struct TypedCell final : ValueCell {
    template <class... A>
    explicit TypedCell(A&&... args) : ValueCell(type_id<T>()), value(std::forward<A>(args)...) {}
    T value;
};

// Strong reference to a ValueCell.
class CellRef {
public:
    CellRef() noexcept = default;
    // Adopts a new cell (strong count already 1).
    static CellRef adopt(ValueCell* c) noexcept {
        CellRef r;
        r.p_ = c;
        return r;
    }
    // A further reference to a cell someone already holds.
    static CellRef share(ValueCell* c) noexcept {
        if (c) ++c->strong;
        return adopt(c);
    }
    CellRef(const CellRef& o) noexcept : p_(o.p_) {
        if (p_) ++p_->strong;
    }
    CellRef(CellRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    CellRef& operator=(CellRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~CellRef() { reset(); }

    void reset() noexcept {
        if (ValueCell* c = std::exchange(p_, nullptr)) {
            if (--c->strong == 0) delete c;
        }
    }
    ValueCell* get() const noexcept { return p_; }
    ValueCell* operator->() const noexcept { return p_; }
    ValueCell& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    ValueCell* p_ = nullptr;
};

template <class T, class... A>
CellRef make_cell(A&&... args) {
    return CellRef::adopt(new TypedCell<T>(std::forward<A>(args)...));
}

[[noreturn]] void read_during_write();

// Raises the borrow counter of a cell for the span of a read; lowers it again on exit,
// also when the reader unwinds.
class ReadBorrow {
public:
    explicit ReadBorrow(ValueCell& c) : c_(c) {
        if (c_.borrow < 0 || c_.borrow == std::numeric_limits<std::int64_t>::max()) read_during_write();
        ++c_.borrow;
    }
    ~ReadBorrow() { --c_.borrow; }
    ReadBorrow(const ReadBorrow&) = delete;
    ReadBorrow& operator=(const ReadBorrow&) = delete;

private:
    ValueCell& c_;
};

// Non-owning reference to a callable, for steps that run inside the runtime.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

}  // namespace kiv::reactive::detail
