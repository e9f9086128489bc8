#pragma once
// Ref<T>: one strong GObject reference, released with the holder.
#include <glib-object.h>

#include <utility>

namespace kiv::gtk {

template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already owns (a "transfer full" result).
    static Ref adopt(T* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Takes a new reference (sinking a floating one).
    static Ref take(T* p) noexcept {
        Ref r;
        if (p) r.p_ = reinterpret_cast<T*>(g_object_ref_sink(G_OBJECT(p)));
        return r;
    }
    Ref(const Ref& o) noexcept : p_(o.p_) {
        if (p_) g_object_ref(G_OBJECT(p_));
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { reset(); }
    void reset() noexcept {
        if (auto* p = std::exchange(p_, nullptr)) g_object_unref(G_OBJECT(p));
    }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* release() noexcept { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// A weak GObject reference: reads as null once the object is finalised.
template <class T>
class WeakRef {
public:
    WeakRef() { g_weak_ref_init(&w_, nullptr); }
    explicit WeakRef(T* p) { g_weak_ref_init(&w_, p); }
    WeakRef(const WeakRef& o) {
        g_weak_ref_init(&w_, nullptr);
        Ref<T> p = o.lock();
        g_weak_ref_set(&w_, p.get());
    }
    WeakRef& operator=(const WeakRef& o) {
        Ref<T> p = o.lock();
        g_weak_ref_set(&w_, p.get());
        return *this;
    }
    ~WeakRef() { g_weak_ref_clear(&w_); }
    Ref<T> lock() const { return Ref<T>::adopt(reinterpret_cast<T*>(g_weak_ref_get(const_cast<GWeakRef*>(&w_)))); }
    void set(T* p) { g_weak_ref_set(&w_, p); }

private:
    GWeakRef w_;
};

}  // namespace kiv::gtk
