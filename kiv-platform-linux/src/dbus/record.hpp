/*
 * Holds the state that every Connection handle shares. A ConnectionRecord keeps the bus unique
 * name, the writer and shutdown descriptors, the serial counter, and a ConnectionState of
 * subscriptions, pending replies and exported objects, which sits next to its own mutex. Each
 * pending call keeps a ReplySender in pending_replies, and the sender shares a ReplySlot with the
 * receiving side. That side wakes on the condition variable when the sender either stores a reply
 * or is dropped, in which case it only sets closed.
 */
#pragma once
// The shared record behind Connection handles.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/platform/dbus/connection.hpp"

namespace kiv::platform::dbus::detail {

// The receiving half of a one-message reply channel; the sending half closes it when
// dropped without sending.
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Message> reply;
    bool closed = false;
};

class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&&) noexcept = default;
    // Closes the slot this sender already holds before taking the other one. A waiter on the
    // replaced slot then wakes with closed set and no reply instead of waiting forever.
    ReplySender& operator=(ReplySender&& o) noexcept {
        if (this != &o) {
            close();
            slot_ = std::move(o.slot_);
        }
        return *this;
    }
    ~ReplySender() { close(); }
    // Stores the reply and sets closed under the lock, then notifies outside it. Afterwards slot_
    // is null, so a second send, a move or the destructor does nothing.
    void send(Message m) {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->reply = std::move(m);
            slot_->closed = true;
        }
        slot_->cv.notify_all();
        slot_.reset();
    }

private:
    void close() {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->closed = true;
        }
        slot_->cv.notify_all();
        slot_.reset();
    }
    std::shared_ptr<ReplySlot> slot_;
};

struct Subscription {
    MatchRule rule;
    std::uint64_t id;
    SignalHandler handler;
};

struct ConnectionState {
    std::vector<Subscription> subscriptions;
    std::map<std::uint32_t, ReplySender> pending_replies;
    std::map<std::string, MethodHandler, std::less<>> exported_objects;
    std::uint64_t next_subscription_id = 1;
    bool closed = false;
};

struct ConnectionRecord {
    ConnectionRecord(std::string name, int writer, int shutdown)
        : unique_name(std::move(name)), shutdown_fd(shutdown), writer_fd(writer) {}
    ~ConnectionRecord();
    ConnectionRecord(const ConnectionRecord&) = delete;
    ConnectionRecord& operator=(const ConnectionRecord&) = delete;

    std::uint32_t next_serial_value();

    const std::string unique_name;
    const int shutdown_fd;

    std::mutex writer_mutex;
    int writer_fd;

    std::mutex state_mutex;
    ConnectionState state;

    std::atomic<std::thread::id> reader_id{};
    // Starts at 2 because Connection::hello sends Hello with serial 1 before the record exists.
    std::atomic<std::uint32_t> next_serial{2};
};

// Writes all of `bytes`; a failure is a Socket error.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);
// Starts the reader thread of a freshly set-up connection.
Result<void> start_reader(const std::shared_ptr<ConnectionRecord>& record, int reader_fd);

inline constexpr std::string_view kLogTarget = "kiv_platform_linux::dbus";
inline constexpr const char* kReaderThreadName = "kiv-platform-linux";

}  // namespace kiv::platform::dbus::detail
