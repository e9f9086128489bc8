#pragma once
// Peers for the tray tests: a GIO client playing the desktop's panel, and a watcher
// service on the private bus that records the items registering with it.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "kiv/platform/dbus/connection.hpp"

namespace kiv_test {

// Owns a GVariant reference.
struct VariantRef {
    GVariant* v = nullptr;
    VariantRef() = default;
    explicit VariantRef(GVariant* variant) : v(variant) {}
    VariantRef(const VariantRef& o) : v(o.v ? g_variant_ref(o.v) : nullptr) {}
    VariantRef& operator=(const VariantRef& o) {
        if (this != &o) {
            if (v) g_variant_unref(v);
            v = o.v ? g_variant_ref(o.v) : nullptr;
        }
        return *this;
    }
    ~VariantRef() {
        if (v) g_variant_unref(v);
    }
    // The GVariant text form, e.g. "(uint32 2, 0)".
    std::string text() const;
    GVariant* get() const { return v; }
};

struct CallOutcome {
    std::optional<VariantRef> reply;
    std::string error_name;
    std::string error_message;
    bool ok() const { return reply.has_value(); }
    std::string text() const { return reply ? reply->text() : error_name + ": " + error_message; }
};

struct SeenSignal {
    std::string sender, path, interface, member;
    std::string body;  // text form
};

// A GIO connection to the private bus.
class GioPeer {
public:
    explicit GioPeer(const std::string& address);
    ~GioPeer();
    GioPeer(const GioPeer&) = delete;
    GioPeer& operator=(const GioPeer&) = delete;

    // `params` is floating or null; parsed from text when given as a string.
    CallOutcome call(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& member, GVariant* params);
    CallOutcome call(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& member, const std::string& params_text);
    std::string unique_name() const;

    // Records every signal from now on.
    void watch_signals();
    // Pumps until `count` recorded signals satisfy `pred` (or `limit` passes); gives those.
    std::vector<SeenSignal> signals_where(const std::function<bool(const SeenSignal&)>& pred, std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
    // Pumps for a short while and gives what came.
    std::vector<SeenSignal> settle(std::chrono::milliseconds span = std::chrono::milliseconds(300));

private:
    static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                          const gchar* member, GVariant* params, gpointer self);
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::vector<SeenSignal> signals_;
};

// A status-notifier watcher served with the framework's own client on a connection of
// its own; it records the argument and the sender of each registration.
class Watcher {
public:
    struct Registration {
        std::string service;
        std::string sender;
    };
    explicit Watcher(const std::string& address);
    ~Watcher();
    std::vector<Registration> registrations();
    // Waits until at least `count` registrations arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
    // Gives the name up (the watcher goes away) and closes.
    void leave();
    std::string unique_name() const;

private:
    std::optional<kiv::platform::dbus::Connection> connection_;
    std::mutex mutex_;
    std::vector<Registration> seen_;
};

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        g_usleep(5000);
    }
    return pred();
}

}  // namespace kiv_test
