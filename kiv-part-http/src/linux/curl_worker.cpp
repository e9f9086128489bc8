/*
 * Loads libcurl at run time with dlopen and dlsym, runs the transfers of a runtime on one detached
 * worker thread, and hands out handles that reach that thread only through queued commands. A
 * Runtime loads the library, builds the worker with its multi handle and starts the thread, each
 * at most once and only when first needed. CurlTransport::start and open_websocket enqueue a
 * StartCommand and return a handle whose methods enqueue credit, cancel, send and close commands
 * under the same id. The worker drains the queue and drives libcurl once per turn, then waits in
 * multi_poll until enqueue wakes it or one second passes.
 */
#include <dlfcn.h>
#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "curl_internal.hpp"
#include "kiv/base/boundary.hpp"
#include "kiv/base/log.hpp"

namespace kiv::http::curl {

namespace {

constexpr std::string_view log_target = "kiv_part_http::curl";

// Shared by every transport in the process. It starts at 1, so the id 0 given to the inert handle
// returned when no worker exists never names a real exchange.
std::atomic<std::uint64_t> next_exchange_id{1};

template <class F>
bool resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}

// Copies a C string from libcurl as valid UTF-8. A null pointer gives an empty string. With -1,
// g_utf8_make_valid reads up to the terminating NUL and replaces invalid sequences, and its buffer
// is released with g_free after the copy.
std::string valid_utf8(const char* text) {
    if (!text) return {};
    char* valid = g_utf8_make_valid(text, -1);
    std::string out(valid);
    g_free(valid);
    return out;
}

// Builds a Library from an opened handle. It gives nothing when global set-up fails, when version
// data is missing, or when any required entry point cannot be resolved. curl_global_init runs
// first because every later libcurl call depends on it.
std::optional<Library> load_from(void* handle) {
    using global_init_fn = CURLcode (*)(long);
    using version_info_fn = curl_version_info_data* (*)(CURLversion);
    global_init_fn global_init = nullptr;
    if (!resolve(handle, "curl_global_init", global_init) || global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return std::nullopt;
    version_info_fn version_info = nullptr;
    if (!resolve(handle, "curl_version_info", version_info)) return std::nullopt;
    const curl_version_info_data* info = version_info(CURLVERSION_FOURTH);
    if (!info) return std::nullopt;

    Library lib;
    lib.version_num = info->version_num;
    lib.version = valid_utf8(info->version);
    bool has_ws = false;
    // Scans the NUL-terminated protocol list for an exact "ws" entry. A null list leaves has_ws
    // false.
    for (const char* const* p = info->protocols; p && *p; ++p) has_ws = has_ws || valid_utf8(*p) == "ws";
    // curl_multi_cleanup, curl_ws_recv and curl_ws_send are optional. Their absence does not fail
    // the load, and the two WebSocket calls only decide websockets_usable.
    resolve(handle, "curl_multi_cleanup", lib.multi_cleanup);
    lib.ws_recv = dlsym(handle, "curl_ws_recv");
    lib.ws_send = dlsym(handle, "curl_ws_send");
    // WebSockets need all three: a version_num above this threshold, a "ws" protocol entry, and
    // both frame functions.
    lib.websockets_usable = lib.version_num > 0x080AFF && has_ws && lib.ws_recv && lib.ws_send;

    // Short-circuit evaluation stops at the first missing symbol, and any miss rejects the whole
    // library.
    const bool all = resolve(handle, "curl_easy_init", lib.easy_init) &&
                     resolve(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                     resolve(handle, "curl_easy_setopt", lib.easy_setopt) &&
                     resolve(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                     resolve(handle, "curl_easy_pause", lib.easy_pause) &&
                     resolve(handle, "curl_easy_strerror", lib.easy_strerror) &&
                     resolve(handle, "curl_multi_init", lib.multi_init) &&
                     resolve(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
                     resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
                     resolve(handle, "curl_multi_perform", lib.multi_perform) &&
                     resolve(handle, "curl_multi_poll", lib.multi_poll) &&
                     resolve(handle, "curl_multi_wakeup", lib.multi_wakeup) &&
                     resolve(handle, "curl_multi_info_read", lib.multi_info_read) &&
                     resolve(handle, "curl_slist_append", lib.slist_append) &&
                     resolve(handle, "curl_slist_free_all", lib.slist_free_all);
    if (!all) return std::nullopt;

    // Capabilities follow the loaded library: client_identity depends on the version number, and
    // websockets and flag13 on websockets_usable. The other flags set here are always on.
    auto& f = lib.capabilities.flags;
    f[TransportCapabilities::flag0] = true;
    f[TransportCapabilities::flag1] = true;
    f[TransportCapabilities::reports_upload_progress] = true;
    f[TransportCapabilities::client_redirects] = true;
    f[TransportCapabilities::client_identity] = lib.version_num >= 0x074700;
    f[TransportCapabilities::flag10] = true;
    f[TransportCapabilities::websockets] = lib.websockets_usable;
    f[TransportCapabilities::flag13] = lib.websockets_usable;
    return lib;
}

void name_thread() { pthread_setname_np(pthread_self(), "kiv-http-curl"); }

// The workers are detached and never joined, but at exit the libraries under libcurl
// (OpenSSL among them) tear their state down from their own exit handlers. A worker
// turn that runs into that teardown (a WebSocket frame needs random bytes for its
// mask, a TLS connection is closed) crashes the exiting process. Each turn therefore
// runs under this lock, and an exit handler registered after libcurl's set-up takes
// it for good: workers stop between turns before anything below them is torn down.
std::recursive_mutex& turn_lock() {
    // Allocated and never freed, so static destruction at exit cannot destroy the mutex while a
    // worker or the exit handler still uses it.
    static auto* lock = new std::recursive_mutex();
    return *lock;
}

// Registers the exit handler once per process. spawn calls it only after get_worker has loaded the
// library, so the registration comes after libcurl's global set-up.
void hold_workers_at_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The lock is never released, so every worker blocks at the start of its next turn for the
        // rest of the exit.
        std::atexit([] { turn_lock().lock(); });
    });
}

}  // namespace

// Candidate names in the order load tries them; load stops at the first one that opens.
const std::vector<std::string>& default_library_names() {
    static const std::vector<std::string> names = {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so",
                                                   "libcurl.4.dylib"};
    return names;
}

// Each name is opened with RTLD_NOW, so unresolved symbols fail at dlopen rather than at a later
// call.
std::optional<Library> load(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        void* handle = dlopen(name.c_str(), RTLD_NOW);
        if (!handle) continue;
        // The library stays loaded for the life of the process, usable or not.
        auto lib = load_from(handle);
        // The first name that opens ends the search even when its library is unusable; later names
        // are not tried.
        if (!lib) kiv::log::warn(log_target, "{} lacks what the HTTP client needs", name);
        return lib;
    }
    // Reached when no name opened, including when the list is empty.
    return std::nullopt;
}

// Lazy per-runtime state. Each once_flag guards one step (loading, building the worker, starting
// its thread), so concurrent callers share one result and a failure is never retried.
struct Runtime::Impl {
    RuntimeOptions options;
    std::once_flag load_once;
    std::optional<Library> library;
    std::once_flag worker_once;
    std::shared_ptr<Worker> worker;
    std::once_flag spawn_once;

    // Returns the loaded library or null; after the first call the answer never changes.
    const Library* lib() {
        std::call_once(load_once, [this] {
            library = load(options.library_names);
            if (!library) kiv::log::info(log_target, "libcurl is not available: HTTP exchanges are unsupported");
        });
        return library ? &*library : nullptr;
    }

    // The worker, or null when libcurl is absent or has no multi handle.
    std::shared_ptr<Worker> get_worker() {
        // A missing library or a failed curl_multi_init leaves worker null for good. This only
        // creates the worker; spawn starts its thread later.
        std::call_once(worker_once, [this] {
            const Library* l = lib();
            if (!l) return;
            CURLM* multi = l->multi_init();
            if (!multi) return;
            auto w = std::make_shared<Worker>();
            w->lib = l;
            w->multi = multi;
            worker = std::move(w);
        });
        return worker;
    }

    void spawn(const std::shared_ptr<Worker>& w) {
        // Starts the worker thread once. Commands enqueued before the thread runs wait in the
        // queue and are handled on its first turn.
        std::call_once(spawn_once, [&] {
            hold_workers_at_exit();
            // The thread body holds a shared_ptr to the worker, which keeps the worker alive for
            // as long as the thread runs.
            auto body = [w] {
                name_thread();
                w->loop();
            };
            bool started = false;
            std::string error = "thread creation failed";
            // A spawn_thread hook in the options replaces std::thread, and its return value says
            // whether the thread started.
            if (options.spawn_thread) {
                started = options.spawn_thread(body);
            } else {
                try {
                    std::thread(body).detach();
                    started = true;
                } catch (const std::system_error& e) {
                    error = e.what();
                }
            }
            // With no thread, the worker is marked dead and each queued command is passed back
            // through enqueue, which fails every start and drops the rest. This happens outside
            // the lock, because enqueue takes the same mutex.
            if (!started) {
                kiv::log::error(log_target, "the HTTP worker thread could not be started: {}", error);
                std::vector<Command> queued;
                {
                    std::lock_guard lock(w->mutex);
                    w->dead = "the HTTP worker thread could not be started: " + error;
                    queued.swap(w->queue);
                }
                for (auto& c : queued) w->enqueue(std::move(c));
            }
        });
    }
};

std::shared_ptr<Runtime> Runtime::process() {
    // A heap-allocated shared_ptr that is never freed, so the process-wide runtime survives static
    // destruction. It uses default options.
    static auto* runtime = new std::shared_ptr<Runtime>(create({}));
    return *runtime;
}

// Only stores the options; nothing is loaded until a method asks for the library.
std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
    auto r = std::make_shared<Runtime>();
    r->impl = std::make_shared<Impl>();
    r->impl->options = std::move(options);
    return r;
}

// Without libcurl, every capability is off.
TransportCapabilities Runtime::capabilities() {
    const Library* l = impl->lib();
    return l ? l->capabilities : TransportCapabilities{};
}

bool Runtime::library_loaded() { return impl->lib() != nullptr; }

std::string Runtime::version() {
    const Library* l = impl->lib();
    return l ? l->version : std::string();
}

// Under the mutex, a live worker queues the command and wakes multi_poll. The worker thread then
// picks it up without waiting for the poll timeout.
void Worker::enqueue(Command command) {
    {
        std::lock_guard lock(mutex);
        if (!dead) {
            queue.push_back(std::move(command));
            lib->multi_wakeup(multi);
            return;
        }
    }
    // No thread will ever carry the command out: a start fails now, the rest is moot.
    if (auto* start = std::get_if<StartCommand>(&command)) {
        // The start fails with the reason stored in dead, delivered to whichever of the sink or
        // the WebSocket handler is set.
        const auto error = HttpError::other(*dead);
        if (start->request.sink && *start->request.sink) (*start->request.sink)(FailedEvent{error});
        if (start->request.ws_handler && *start->request.ws_handler) (*start->request.ws_handler)(WsEvent{error});
    }
}

// Runs forever on the worker thread, one turn at a time inside kiv::base::contain. Each turn
// drains the queue, lets libcurl advance all transfers, completes finished ones, reads open
// WebSockets, and then waits.
void Worker::loop() {
    for (;;) {
        kiv::base::contain([&] {
            // The turn lock is held until the WebSocket reads are done, so the exit handler can
            // only take it while the worker is between turns or waiting.
            std::unique_lock turn(turn_lock());
            std::vector<Command> commands;
            {
                std::lock_guard lock(mutex);
                // Swapping under the mutex lets handle run without it. Commands enqueued meanwhile
                // wait for the next turn instead of blocking their callers.
                commands.swap(queue);
            }
            for (auto& c : commands) handle(c);
            int running = 0;
            lib->multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = lib->multi_info_read(multi, &left)) {
                // Only CURLMSG_DONE messages end a transfer here; other message kinds are skipped.
                if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
            }
            std::vector<curl_waitfd> wait;
            std::vector<std::uint64_t> ended;
            // ws_receive adds descriptors to wait on, and a false result marks the transfer as
            // ended. Removal waits until after the loop so the map is not changed while it is
            // being walked.
            for (auto& [id, t] : transfers)
                if (t->ws_open && !ws_receive(*t, wait)) ended.push_back(id);
            for (auto id : ended) remove_transfer(id);
            // The lock is released before waiting, so an exiting process can take it while the
            // worker sleeps. multi_poll returns on activity, on multi_wakeup from enqueue, or
            // after 1000 ms.
            turn.unlock();
            lib->multi_poll(multi, wait.data(), static_cast<unsigned>(wait.size()), 1000, nullptr);
        });
    }
}

// Applies one command to the worker's transfers. A command for an id that is no longer present is
// ignored, except a WebSocket send, whose completion fails.
void Worker::handle(Command& command) {
    if (auto* start = std::get_if<StartCommand>(&command)) {
        setup(std::move(start->request));
    } else if (auto* credit = std::get_if<CreditCommand>(&command)) {
        auto it = transfers.find(credit->id);
        if (it == transfers.end()) return;
        Transfer& t = *it->second;
        // Credit accumulates, and a paused transfer resumes through curl_easy_pause with
        // CURLPAUSE_CONT.
        t.credit += credit->n;
        if (t.paused) {
            t.paused = false;
            lib->easy_pause(t.easy, CURLPAUSE_CONT);
        }
    } else if (auto* cancel = std::get_if<CancelCommand>(&command)) {
        auto it = transfers.find(cancel->id);
        if (it == transfers.end()) return;
        // The transfer leaves both maps and the multi handle before any event is emitted for it.
        std::unique_ptr<Transfer> t = std::move(it->second);
        transfers.erase(it);
        if (t->in_multi) {
            by_easy.erase(t->easy);
            lib->multi_remove_handle(multi, t->easy);
            t->in_multi = false;
        }
        t->emit(FailedEvent{HttpError::cancelled()});
        // The sink is cleared after the single cancelled event. A WebSocket then also ends with a
        // normal 1000 close toward its handler.
        t->sink = nullptr;
        if (t->is_websocket) ws_terminate(*t, WsEvent{WsClose{1000, {}}});
    } else if (auto* send = std::get_if<WsSendCommand>(&command)) {
        auto it = transfers.find(send->id);
        // A send to an unknown id, or to a transfer without a WebSocket handler, completes at once
        // with an error.
        if (it == transfers.end() || !it->second->ws_handler) {
            if (send->completion) send->completion(std::unexpected(HttpError::other("the WebSocket is closed")));
            return;
        }
        Transfer& t = *it->second;
        WsOutgoing out = ws_frame(std::move(send->message), std::move(send->completion));
        // Frames queue in order and are only pushed out while the connection is open; until then
        // they wait in send_queue.
        t.send_queue.push_back(std::move(out));
        if (t.ws_open) ws_send_pump(t);
    } else if (auto* close = std::get_if<WsCloseCommand>(&command)) {
        auto it = transfers.find(close->id);
        if (it == transfers.end()) return;
        Transfer& t = *it->second;
        // A close frame is queued like any other message, but with no completion.
        WsOutgoing out = ws_frame(WsMessage{WsClose{close->code, close->reason}}, nullptr);
        t.send_queue.push_back(std::move(out));
        if (t.ws_open) ws_send_pump(t);
        if (close->drop) {
            // Nobody can read or send any more: end it here rather than keep the
            // connection until a peer's close frame that no credit would ever read.
            ws_terminate(t, WsEvent{WsClose{close->code, close->reason}});
            remove_transfer(close->id);
        }
    }
}

namespace {

// Handle for an HTTP exchange. With the null worker used when libcurl is unavailable, credit and
// cancel do nothing; challenge answers are ignored in every case.
class CurlHandle final : public ExchangeHandle {
public:
    CurlHandle(std::uint64_t id, std::shared_ptr<Worker> worker) : id_(id), worker_(std::move(worker)) {}
    void grant_credit(std::uint32_t n) override {
        if (worker_) worker_->enqueue(CreditCommand{id_, n});
    }
    void answer_challenge(std::uint64_t, ChallengeAnswer) override {}
    void cancel() override {
        if (worker_) worker_->enqueue(CancelCommand{id_});
    }

private:
    std::uint64_t id_;
    std::shared_ptr<Worker> worker_;
};

// Handle for a WebSocket. Every method but probe becomes a command for the worker, so no call
// touches libcurl on the caller's thread; probe is always unsupported.
class CurlWebSocket final : public WebSocketHandle {
public:
    CurlWebSocket(std::uint64_t id, std::shared_ptr<Worker> worker) : id_(id), worker_(std::move(worker)) {}
    // The last handle gone: nobody can use the connection any more, so it is closed.
    ~CurlWebSocket() override { worker_->enqueue(WsCloseCommand{id_, 1000, {}, true}); }
    void send(WsMessage message, WsCompletion completion) override {
        worker_->enqueue(WsSendCommand{id_, std::move(message), std::move(completion)});
    }
    void probe(WsCompletion completion) override {
        if (completion) completion(std::unexpected(HttpError::unsupported()));
    }
    void close(std::uint16_t code, std::string reason) override {
        worker_->enqueue(WsCloseCommand{id_, code, std::move(reason), false});
    }
    void grant_credit(std::uint32_t n) override { worker_->enqueue(CreditCommand{id_, n}); }

private:
    std::uint64_t id_;
    std::shared_ptr<Worker> worker_;
};

// Returned when WebSockets cannot be used: sends and probes fail as unsupported, while close and
// credit do nothing.
class NoWebSocket final : public WebSocketHandle {
public:
    void send(WsMessage, WsCompletion completion) override {
        if (completion) completion(std::unexpected(HttpError::unsupported()));
    }
    void probe(WsCompletion completion) override {
        if (completion) completion(std::unexpected(HttpError::unsupported()));
    }
    void close(std::uint16_t, std::string) override {}
    void grant_credit(std::uint32_t) override {}
};

}  // namespace

// size_limit_large becomes the per-message limit of WebSockets opened by this transport.
CurlTransport::CurlTransport(const TransportConfig& config, std::shared_ptr<Runtime> runtime)
    : identity_(config.identity),
      total_timeout_(config.total_timeout),
      message_limit_(config.size_limit_large),
      runtime_(std::move(runtime)) {}

TransportCapabilities CurlTransport::capabilities() { return runtime_->capabilities(); }

std::shared_ptr<ExchangeHandle> CurlTransport::start(TransportRequest request, TransportEventSink sink) {
    auto worker = runtime_->impl->get_worker();
    // Without a worker, the sink gets an unsupported failure before start returns.
    if (!worker) {
        if (sink && *sink) (*sink)(FailedEvent{HttpError::unsupported()});
        return std::make_shared<CurlHandle>(0, nullptr);
    }
    // If the thread cannot be started, spawn marks the worker dead first, so the enqueue below
    // fails this start at once.
    runtime_->impl->spawn(worker);
    const std::uint64_t id = next_exchange_id.fetch_add(1);
    Request r;
    r.request = std::move(request);
    r.identity = identity_;
    // Only HTTP exchanges get the overall timeout; WebSocket requests get a message limit instead.
    r.overall_timeout = total_timeout_;
    r.id = id;
    r.sink = std::move(sink);
    worker->enqueue(StartCommand{std::move(r)});
    return std::make_shared<CurlHandle>(id, std::move(worker));
}

std::shared_ptr<WebSocketHandle> CurlTransport::open_websocket(TransportRequest request, WsHandler handler) {
    auto worker = runtime_->impl->get_worker();
    // A worker and a library with usable WebSockets are both needed. Otherwise the handler hears
    // an unsupported error before this returns.
    if (!worker || !worker->lib->websockets_usable) {
        if (handler && *handler) (*handler)(WsEvent{HttpError::unsupported()});
        return std::make_shared<NoWebSocket>();
    }
    runtime_->impl->spawn(worker);
    const std::uint64_t id = next_exchange_id.fetch_add(1);
    Request r;
    r.request = std::move(request);
    r.identity = identity_;
    r.id = id;
    r.ws_handler = std::move(handler);
    r.is_websocket = true;
    r.message_limit = message_limit_;
    worker->enqueue(StartCommand{std::move(r)});
    return std::make_shared<CurlWebSocket>(id, std::move(worker));
}

}  // namespace kiv::http::curl
