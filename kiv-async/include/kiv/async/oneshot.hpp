/*
 * Implements a single-value channel. oneshot() creates one shared slot that a sender and a
 * receiver both own. The sender either sends a value, or it closes the slot when it is destroyed
 * or assigned over. Both paths mark the slot closed and take the stored waker under the mutex,
 * then wake it after unlocking. Polling the receiver hands over a value once, yields an empty
 * optional for a closed slot with no value, and otherwise stores the task's waker. The receiver's
 * destructor sets receiver_gone, so a later send drops its value and returns false.
 */
#pragma once
// A one-value channel between threads: the sender completes it once; the receiver is
// a future of the value, or of none when the sender was dropped without sending.
#include <memory>
#include <mutex>
#include <optional>

#include "kiv/async/future.hpp"

namespace kiv::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotSlot {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;  // sender gone (after sending or without)
    bool receiver_gone = false;
    Waker waker;
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotSlot<T>> slot) : slot_(std::move(slot)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    // Closes the slot held now, waking any receiver waiting on it, before taking over the other
    // one.
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            close();
            slot_ = std::move(o.slot_);
        }
        return *this;
    }
    ~OneshotSender() { close(); }

    // False when the receiver is already gone (the value is dropped).
    bool send(T value) {
        if (!slot_) return false;
        Waker w;
        bool delivered;
        {
            std::lock_guard lock(slot_->mutex);
            delivered = !slot_->receiver_gone;
            // When the receiver is already gone, the value is dropped, but the slot is still
            // marked closed.
            if (delivered) slot_->value = std::move(value);
            slot_->closed = true;
            w = std::move(slot_->waker);
        }
        // Releasing the slot makes the destructor's close do nothing and makes any later send
        // return false.
        slot_.reset();
        // The wake runs outside the lock, so a task it polls can lock the slot at once.
        w.wake();
        return delivered;
    }

    bool receiver_alive() const {
        if (!slot_) return false;
        std::lock_guard lock(slot_->mutex);
        return !slot_->receiver_gone;
    }

private:
    void close() {
        if (!slot_) return;
        Waker w;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->closed = true;
            w = std::move(slot_->waker);
        }
        slot_.reset();
        w.wake();
    }
    std::shared_ptr<detail::OneshotSlot<T>> slot_;
};

template <class T>
class OneshotReceiver final : public Future<std::optional<T>> {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotSlot<T>> slot) : slot_(std::move(slot)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() override {
        if (!slot_) return;
        std::lock_guard lock(slot_->mutex);
        slot_->receiver_gone = true;
    }

    Poll<std::optional<T>> poll(Context& cx) override {
        std::lock_guard lock(slot_->mutex);
        // A value takes priority over closed, because send sets both.
        if (slot_->value) {
            std::optional<T> v = std::move(slot_->value);
            slot_->value.reset();
            return Poll<std::optional<T>>(std::in_place, std::move(v));
        }
        if (slot_->closed) return Poll<std::optional<T>>(std::in_place, std::nullopt);
        // Only the waker from the most recent pending poll is kept.
        slot_->waker = cx.waker;
        return std::nullopt;
    }

    // Non-blocking look: the value if it has arrived.
    std::optional<T> try_take() {
        std::lock_guard lock(slot_->mutex);
        // Takes the value out so that a later poll no longer sees it.
        std::optional<T> v = std::move(slot_->value);
        slot_->value.reset();
        return v;
    }

private:
    std::shared_ptr<detail::OneshotSlot<T>> slot_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto slot = std::make_shared<detail::OneshotSlot<T>>();
    return {OneshotSender<T>(slot), OneshotReceiver<T>(slot)};
}

}  // namespace kiv::async
