/*
 * Provides the GIO-side peers for the tray tests. VariantRef and CallOutcome turn replies into the
 * typed GVariant text the tests compare. GioPeer sends raw method calls and records signals on a
 * GMainContext of its own, which only signals_where, settle and the destructor pump. Signals are
 * recorded only after watch_signals, so signals_ stays empty until it is called. Watcher serves a
 * status-notifier watcher through the framework's Connection, recording each registration under a
 * mutex. Its constructor throws if it cannot export the object or own the watcher name.
 */
#include "tray_support.hpp"

#include <stdexcept>
#include <thread>

namespace kiv_test {

using namespace kiv::platform::dbus;

std::string VariantRef::text() const {
    if (!v) return "";
    // TRUE asks for type annotations, which is why replies read "uint32 1" and "@av []" rather
    // than bare values.
    gchar* t = g_variant_print(v, TRUE);
    std::string out = t;
    g_free(t);
    return out;
}

GioPeer::GioPeer(const std::string& address) {
    // The context is private: only this class iterates it, so signal callbacks run only while a
    // test pumps it.
    context_ = g_main_context_new();
    GError* error = nullptr;
    // The message-bus flag makes GIO register with the bus, so the connection has a unique name
    // before the constructor returns.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
        std::string msg = error->message;
        g_error_free(error);
        throw std::runtime_error("GIO cannot connect: " + msg);
    }
}

GioPeer::~GioPeer() {
    if (subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // Drains whatever is still queued on the private context before its last reference is dropped.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
}

std::string GioPeer::unique_name() const { return g_dbus_connection_get_unique_name(connection_); }

CallOutcome GioPeer::call(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& member, GVariant* params) {
    // A message of our own: calls without an interface are part of what is tested.
    GDBusMessage* message = g_dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                                           interface.empty() ? nullptr : interface.c_str(),
                                                           member.c_str());
    // If params is floating, the message takes it over, so the caller keeps no reference.
    if (params) g_dbus_message_set_body(message, params);
    GError* error = nullptr;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 3000, nullptr, nullptr, &error);
    g_object_unref(message);
    CallOutcome out;
    if (!reply) {
        out.error_name = "(no reply)";
        out.error_message = error->message;
        g_error_free(error);
        return out;
    }
    if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
        out.error_name = g_dbus_message_get_error_name(reply);
        GVariant* body = g_dbus_message_get_body(reply);
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
            const gchar* text;
            // &s borrows the string from body, which reply owns, so it is copied before reply is
            // unreffed.
            g_variant_get(body, "(&s)", &text);
            out.error_message = text;
        }
    } else {
        GVariant* body = g_dbus_message_get_body(reply);
        // A reply without a body becomes an owned empty tuple, so text() gives "()" as the Event
        // cases expect. The body is reffed because reply is released below.
        out.reply = VariantRef(body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)));
    }
    g_object_unref(reply);
    return out;
}

CallOutcome GioPeer::call(const std::string& destination, const std::string& path, const std::string& interface,
                          const std::string& member, const std::string& params_text) {
    GError* error = nullptr;
    // No expected type is given, so the text alone fixes the types: "0" parses as int32, while
    // "uint32 0" parses as uint32. The floating result is handed to the overload above.
    GVariant* params = g_variant_parse(nullptr, params_text.c_str(), nullptr, nullptr, &error);
    if (!params) {
        std::string msg = error->message;
        g_error_free(error);
        throw std::runtime_error("bad GVariant text " + params_text + ": " + msg);
    }
    return call(destination, path, interface, member, params);
}

void GioPeer::on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                        const gchar* member, GVariant* params, gpointer self) {
    // Runs only while context_ is pumped. Null fields are stored as empty strings.
    gchar* body = g_variant_print(params, TRUE);
    static_cast<GioPeer*>(self)->signals_.push_back(
        SeenSignal{sender ? sender : "", path ? path : "", iface ? iface : "", member ? member : "", body});
    g_free(body);
}

void GioPeer::watch_signals() {
    // GIO dispatches signal callbacks to the context that was thread-default at subscription time.
    // Pushing context_ here ties on_signal to the loops in signals_where and settle.
    g_main_context_push_thread_default(context_);
    // With every filter null, the subscription matches all signals.
    subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    // Subscribing is enough to get broadcasts from the bus; make sure the match is in.
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping", nullptr);
}

std::vector<SeenSignal> GioPeer::signals_where(const std::function<bool(const SeenSignal&)>& pred,
                                              std::size_t count, std::chrono::milliseconds limit) {
    // Re-filters all recorded signals on each pass, so signals that arrived before the call also
    // count.
    auto matching = [&] {
        std::vector<SeenSignal> out;
        for (const auto& s : signals_)
            if (pred(s)) out.push_back(s);
        return out;
    };
    auto end = std::chrono::steady_clock::now() + limit;
    // Iterates without blocking and sleeps 2 ms when nothing was dispatched. Once limit passes, a
    // shorter list is returned, and the caller must check its size.
    while (matching().size() < count && std::chrono::steady_clock::now() < end)
        if (!g_main_context_iteration(context_, FALSE)) g_usleep(2000);
    return matching();
}

std::vector<SeenSignal> GioPeer::settle(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    // Pumps for the whole span even if signals already arrived. It returns every signal recorded
    // so far, not only the new ones.
    while (std::chrono::steady_clock::now() < end)
        if (!g_main_context_iteration(context_, FALSE)) g_usleep(2000);
    return signals_;
}

Watcher::Watcher(const std::string& address) {
    auto conn = Connection::connect(address);
    if (!conn) throw std::runtime_error(to_string(conn.error()));
    connection_ = *conn;
    // Accepts only RegisterStatusNotifierItem with a single string argument. seen_ is shared with
    // registrations(), so both take mutex_.
    auto exported = connection_->export_object("/StatusNotifierWatcher", [this](const IncomingCall& call) -> MethodResult {
        if (call.member != "RegisterStatusNotifierItem" || call.args.size() != 1 || !call.args[0].as_str())
            return std::unexpected(MethodError{"org.freedesktop.DBus.Error.InvalidArgs", "expected (s)"});
        std::lock_guard lock(mutex_);
        seen_.push_back({std::string(*call.args[0].as_str()), call.sender.value_or("")});
        return std::vector<Value>{};
    });
    if (!exported) throw std::runtime_error(to_string(exported.error()));
    auto owned = connection_->request_name("org.kde.StatusNotifierWatcher", 4);
    // Any reply other than 1 is treated as not owning the name, and the constructor throws.
    if (!owned || *owned != 1) throw std::runtime_error("watcher name not owned");
}

Watcher::~Watcher() { leave(); }

void Watcher::leave() {
    // Returns early once the watcher has left, so calling leave and then the destructor releases
    // the name only once.
    if (!connection_) return;
    (void)connection_->release_name("org.kde.StatusNotifierWatcher");
    connection_.reset();
}

// Gives an empty string after leave.
std::string Watcher::unique_name() const { return connection_ ? connection_->unique_name() : ""; }

std::vector<Watcher::Registration> Watcher::registrations() {
    std::lock_guard lock(mutex_);
    return seen_;
}

bool Watcher::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    // Polls every 5 ms through eventually, with one final check once limit passes.
    return eventually([&] { return registrations().size() >= count; }, limit);
}

}  // namespace kiv_test
