/*
 * Simulates HTTP and WebSocket transport with all timing taken from a SimClock. Every response
 * step, body chunk, timeout check, open and message delivery is a callback scheduled on the clock,
 * run when it comes due, for instance by ManualClock::advance. A Simulator holds routes, bandwidth
 * and latency settings, hold and offline flags, and deterministic failure decisions keyed by point
 * and detail; its transport() hands out transports that consult it on each request. Scheduled
 * callbacks reach exchanges and sockets only through weak pointers, so dropping the last handle
 * silently stops them. Events are emitted after the per-object mutex is released.
 */
#include "kiv/http/simulation.hpp"

#include <cmath>
#include <deque>
#include <limits>

#include <fmt/core.h>

#include "kiv/base/boundary.hpp"

namespace kiv::http::simulation {

namespace {

// Retry interval while the hold flag is set: steps, deliveries and opens are put off by this much
// each time.
constexpr Duration hold_slice = Duration::from_millis(10);
// Most replies that may wait undelivered on one simulated socket; a send whose reply would go past
// it fails.
constexpr std::size_t ws_queue_limit = 64;

HttpError connection_failure() { return HttpError::other("simulated connection failure"); }

// Bytes a message costs for transfer timing. A close counts its reason plus two bytes for the
// code, so a close with reason "bye" costs 5.
std::uint64_t payload_length(const WsMessage& m) {
    if (const auto* t = std::get_if<std::string>(&m.value)) return t->size();
    if (const auto* b = std::get_if<Bytes>(&m.value)) return b->size();
    return std::get<WsClose>(m.value).reason.size() + 2;
}

// Saturating sum: b is clamped to what still fits after a, so a sum that would pass the int64
// nanosecond maximum yields exactly that maximum.
Duration add(Duration a, Duration b) { return from_nanos(to_nanos(a) + std::min(to_nanos(b), std::numeric_limits<std::int64_t>::max() - to_nanos(a))); }

// ---- HTTP exchanges -----------------------------------------------------------------

struct SimExchange : std::enable_shared_from_this<SimExchange> {
    std::string url;
    Duration timeout;
    std::int64_t start_ns = 0;
    std::uint64_t upload_size = 0;
    std::shared_ptr<Simulator> sim;
    TransportEventSink sink;

    std::mutex mutex;
    // The answer chosen at start; the first step turns it into the head or a failure and clears
    // it.
    std::optional<SimAnswer> pending;
    // Number of chunks delivered before the connection is made to fail; 0 fails before the head.
    std::optional<std::uint64_t> drop_after;
    std::deque<Bytes> chunks;
    std::uint64_t delivered = 0;
    // Each unit of credit lets one body chunk through.
    std::uint32_t credit = 0;
    std::int64_t last_step_ns = 0;
    bool head_sent = false;
    bool finished = false;
    // Starts true because start schedules the first step itself. It stays true while a step is
    // due, so schedule_next never queues a second one.
    bool step_scheduled = true;

    void emit(TransportEvent event) {
        if (sink && *sink) kiv::base::contain([&] { (*sink)(std::move(event)); });
    }
};

void schedule_step(const std::shared_ptr<SimExchange>& x, Duration delay);

// The first terminal outcome wins. A finished exchange ignores this; otherwise queued chunks and
// any pending answer are discarded before the failure is emitted.
void fail_exchange(const std::shared_ptr<SimExchange>& x, HttpError error) {
    {
        std::lock_guard lock(x->mutex);
        if (x->finished) return;
        x->finished = true;
        x->chunks.clear();
        x->pending.reset();
    }
    x->emit(FailedEvent{std::move(error)});
}

// Plans the next step once the head is out. With a chunk and credit it waits that chunk's transfer
// time, and with no chunks it steps at once to end the exchange. With chunks but no credit it
// plans nothing until grant_credit calls again.
void schedule_next(const std::shared_ptr<SimExchange>& x) {
    std::optional<Duration> delay;
    {
        std::lock_guard lock(x->mutex);
        if (x->finished || x->step_scheduled || !x->head_sent) return;
        if (!x->chunks.empty() && x->credit > 0) delay = x->sim->transfer_time(x->chunks.front().size());
        else if (x->chunks.empty()) delay = Duration{};
        if (delay) x->step_scheduled = true;
    }
    if (delay) schedule_step(x, *delay);
}

void step(const std::shared_ptr<SimExchange>& x) {
    {
        std::lock_guard lock(x->mutex);
        if (x->finished) return;
    }
    // Offline fails the exchange. Hold puts the step off by a slice while step_scheduled stays
    // true, so a credit grant cannot start a parallel step.
    const auto flags = x->sim->flags();
    if (flags.offline) return fail_exchange(x, connection_failure());
    if (flags.hold) return schedule_step(x, hold_slice);

    std::optional<TransportEvent> event;
    std::optional<UploadProgress> progress;
    {
        std::lock_guard lock(x->mutex);
        if (x->finished) return;
        x->step_scheduled = false;
        // First step: an error answer fails the exchange, and drop_after 0 fails it before any
        // head. Otherwise the chunks are queued and the head reports their total length.
        if (x->pending) {
            SimAnswer answer = std::move(*x->pending);
            x->pending.reset();
            if (auto* error = std::get_if<HttpError>(&answer)) {
                x->finished = true;
                event = FailedEvent{std::move(*error)};
            } else {
                auto& r = std::get<SimResponse>(answer);
                if (r.drop_after && *r.drop_after == 0) {
                    x->finished = true;
                    event = FailedEvent{connection_failure()};
                } else {
                    x->drop_after = r.drop_after;
                    std::uint64_t length = 0;
                    for (auto& c : r.chunks) {
                        length += c.size();
                        x->chunks.push_back(std::move(c));
                    }
                    x->head_sent = true;
                    event = ResponseHead{r.status, std::move(r.headers), x->url, length};
                    // Upload progress is only reported as complete, and it is emitted just before
                    // the head.
                    if (x->upload_size > 0) progress = UploadProgress{x->upload_size, x->upload_size};
                }
            }
        } else if (x->drop_after && *x->drop_after == x->delivered) {
            x->finished = true;
            x->chunks.clear();
            event = FailedEvent{connection_failure()};
        } else if (!x->chunks.empty()) {
            // A chunk is only sent against credit; without credit this step emits nothing.
            if (x->credit > 0) {
                x->credit -= 1;
                x->delivered += 1;
                event = BodyChunk{std::move(x->chunks.front())};
                x->chunks.pop_front();
            }
        } else {
            x->finished = true;
            event = EndEvent{};
        }
        x->last_step_ns = to_nanos(x->sim->clock()->now());
    }
    // Emitting after the mutex is released lets a sink call back into its handle.
    if (progress) x->emit(*progress);
    if (event) x->emit(std::move(*event));
    schedule_next(x);
}

void schedule_step(const std::shared_ptr<SimExchange>& x, Duration delay) {
    // The clock holds only a weak pointer, so a step that comes due after the last handle is gone
    // does nothing.
    std::weak_ptr<SimExchange> weak = x;
    x->sim->clock()->schedule(delay, [weak] {
        if (auto s = weak.lock()) step(s);
    });
}

// Checks the whole exchange against its timeout, measured from start. While time remains it
// reschedules itself for exactly the rest, and it stops once the exchange has finished.
void check_timeout(const std::weak_ptr<SimExchange>& weak) {
    auto x = weak.lock();
    if (!x) return;
    {
        std::lock_guard lock(x->mutex);
        if (x->finished) return;
    }
    // elapsed is floored at 0 in case the clock reads earlier than the start.
    const std::int64_t elapsed = std::max<std::int64_t>(0, to_nanos(x->sim->clock()->now()) - x->start_ns);
    const std::int64_t limit = to_nanos(x->timeout);
    if (elapsed >= limit) return fail_exchange(x, HttpError::timeout());
    x->sim->clock()->schedule(from_nanos(limit - elapsed), [weak] { check_timeout(weak); });
}

class SimHandle final : public ExchangeHandle {
public:
    explicit SimHandle(std::shared_ptr<SimExchange> x) : x_(std::move(x)) {}
    void grant_credit(std::uint32_t n) override {
        {
            std::lock_guard lock(x_->mutex);
            // Saturating add: credit one below the uint32 maximum plus 5 stays at the maximum.
            x_->credit = n > std::numeric_limits<std::uint32_t>::max() - x_->credit ? std::numeric_limits<std::uint32_t>::max()
                                                                                   : x_->credit + n;
        }
        schedule_next(x_);
    }
    void answer_challenge(std::uint64_t, ChallengeAnswer) override {}
    // Cancelling a finished exchange does nothing; otherwise the sink receives a cancelled
    // failure.
    void cancel() override { fail_exchange(x_, HttpError::cancelled()); }

private:
    std::shared_ptr<SimExchange> x_;
};

// ---- WebSockets ---------------------------------------------------------------------

struct SimWebSocket : std::enable_shared_from_this<SimWebSocket> {
    std::string url;
    std::shared_ptr<Simulator> sim;
    WsHandler handler;
    WsPeer peer;
    std::optional<std::string> subprotocol;
    // Absolute clock time, in nanoseconds, after which opening fails with a timeout.
    std::int64_t deadline_ns = 0;
    // Decided once, when the socket is created, from the failure schedule for its method and URL.
    bool failed_at_open = false;

    std::mutex mutex;
    std::deque<WsMessage> incoming;
    std::uint32_t credit = 0;
    bool opened = false;  // replies wait for the Open event
    bool closed = false;
    // At most one delivery is due at a time, and the flag stays set through hold retries.
    bool delivery_scheduled = false;

    void emit(WsEvent event) {
        if (handler && *handler) kiv::base::contain([&] { (*handler)(std::move(event)); });
    }
};

// ws_fail and ws_close share one rule: the first terminal event wins, later ones are ignored, and
// undelivered replies are dropped.
void ws_fail(const std::shared_ptr<SimWebSocket>& ws, HttpError error) {
    {
        std::lock_guard lock(ws->mutex);
        if (ws->closed) return;
        ws->closed = true;
        ws->incoming.clear();
    }
    ws->emit(WsEvent{std::move(error)});
}

void ws_close(const std::shared_ptr<SimWebSocket>& ws, std::uint16_t code, std::string reason) {
    {
        std::lock_guard lock(ws->mutex);
        if (ws->closed) return;
        ws->closed = true;
        ws->incoming.clear();
    }
    ws->emit(WsEvent{WsClose{code, std::move(reason)}});
}

void ws_deliver(const std::weak_ptr<SimWebSocket>& weak);

// Schedules one delivery, delayed by the front reply's transfer time, only when the socket is open
// and not closed, has credit and a queued reply, and has no delivery already due. A retry after
// hold skips those checks, keeps delivery_scheduled set and waits one hold slice.
void ws_plan_delivery(const std::shared_ptr<SimWebSocket>& ws, bool again_after_hold = false) {
    Duration delay;
    {
        std::lock_guard lock(ws->mutex);
        if (!again_after_hold) {
            if (ws->closed || !ws->opened || ws->delivery_scheduled || ws->credit == 0 || ws->incoming.empty()) return;
            ws->delivery_scheduled = true;
            delay = ws->sim->transfer_time(payload_length(ws->incoming.front()));
        } else {
            delay = hold_slice;
        }
    }
    std::weak_ptr<SimWebSocket> weak = ws;
    ws->sim->clock()->schedule(delay, [weak] { ws_deliver(weak); });
}

// Offline fails the socket and hold retries later. Otherwise one reply is delivered per unit of
// credit and the next delivery is planned.
void ws_deliver(const std::weak_ptr<SimWebSocket>& weak) {
    auto ws = weak.lock();
    if (!ws) return;
    const auto flags = ws->sim->flags();
    if (flags.offline) return ws_fail(ws, connection_failure());
    if (flags.hold) return ws_plan_delivery(ws, true);
    std::optional<WsMessage> message;
    {
        std::lock_guard lock(ws->mutex);
        // The flag is cleared even when nothing can be delivered, so a later grant or reply can
        // plan again.
        ws->delivery_scheduled = false;
        if (!ws->closed && ws->credit > 0 && !ws->incoming.empty()) {
            ws->credit -= 1;
            message = std::move(ws->incoming.front());
            ws->incoming.pop_front();
        }
    }
    if (message) ws->emit(WsEvent{std::move(*message)});
    ws_plan_delivery(ws);
}

// The deadline is checked first, so a socket held past its connect timeout fails with a timeout on
// its next retry. A missing peer or an armed failure makes it a connection failure.
void ws_open(const std::weak_ptr<SimWebSocket>& weak) {
    auto ws = weak.lock();
    if (!ws) return;
    {
        std::lock_guard lock(ws->mutex);
        if (ws->closed) return;
    }
    if (to_nanos(ws->sim->clock()->now()) >= ws->deadline_ns) return ws_fail(ws, HttpError::timeout());
    const auto flags = ws->sim->flags();
    if (flags.offline || ws->failed_at_open || !ws->peer) return ws_fail(ws, connection_failure());
    if (flags.hold) {
        ws->sim->clock()->schedule(hold_slice, [weak] { ws_open(weak); });
        return;
    }
    {
        std::lock_guard lock(ws->mutex);
        if (ws->closed) return;
        ws->opened = true;
    }
    ws->emit(WsEvent{WsOpen{ws->subprotocol}});
    // Replies queued by sends made before the open start to flow now.
    ws_plan_delivery(ws);
}

class SimWsHandle final : public WebSocketHandle {
public:
    explicit SimWsHandle(std::shared_ptr<SimWebSocket> ws) : ws_(std::move(ws)) {}

    // The peer's reply is computed synchronously and queued. The completion reports whether that
    // worked, not whether the reply was delivered.
    void send(WsMessage message, WsCompletion completion) override {
        auto done = [&](std::expected<void, HttpError> r) {
            if (completion) completion(std::move(r));
        };
        {
            std::lock_guard lock(ws_->mutex);
            if (ws_->closed) return done(std::unexpected(HttpError::cancelled()));
        }
        // Every send consumes one occurrence of the WS-SEND failure point for this URL, and when
        // it fires the whole socket fails.
        if (ws_->sim->failure_armed("WS-SEND", ws_->url)) {
            ws_fail(ws_, connection_failure());
            return done(std::unexpected(connection_failure()));
        }
        if (!ws_->peer || !*ws_->peer) {
            ws_fail(ws_, HttpError::unsupported());
            return done(std::unexpected(HttpError::unsupported()));
        }
        // The reply starts as an error and is only replaced when the peer call returns inside
        // contain; otherwise the socket fails with that error.
        std::expected<WsMessage, HttpError> reply = std::unexpected(HttpError::other("the simulated peer failed"));
        kiv::base::contain([&] { reply = (*ws_->peer)(message); });
        if (!reply) {
            ws_fail(ws_, reply.error());
            return done(std::unexpected(reply.error()));
        }
        // A close reply closes the socket with the peer's code and reason and still counts as a
        // successful send.
        if (auto* c = std::get_if<WsClose>(&reply->value)) {
            ws_close(ws_, c->code, std::move(c->reason));
            return done({});
        }
        {
            std::lock_guard lock(ws_->mutex);
            // A full queue fails this send but leaves the socket open, and the reply is dropped.
            if (ws_->incoming.size() >= ws_queue_limit)
                return done(std::unexpected(HttpError::other("simulated WebSocket queue full")));
            ws_->incoming.push_back(std::move(*reply));
        }
        done({});
        ws_plan_delivery(ws_);
    }
    void probe(WsCompletion completion) override {
        bool closed;
        {
            std::lock_guard lock(ws_->mutex);
            closed = ws_->closed;
        }
        if (!completion) return;
        if (closed) completion(std::unexpected(HttpError::cancelled()));
        else completion({});
    }
    // Closing is local: the handler receives the close event at once, without asking the peer.
    void close(std::uint16_t code, std::string reason) override { ws_close(ws_, code, std::move(reason)); }
    void grant_credit(std::uint32_t n) override {
        {
            std::lock_guard lock(ws_->mutex);
            ws_->credit = n > std::numeric_limits<std::uint32_t>::max() - ws_->credit ? std::numeric_limits<std::uint32_t>::max()
                                                                                     : ws_->credit + n;
        }
        ws_plan_delivery(ws_);
    }

private:
    std::shared_ptr<SimWebSocket> ws_;
};

class SimulatedTransport final : public Transport {
public:
    explicit SimulatedTransport(std::shared_ptr<Simulator> sim) : sim_(std::move(sim)) {}

    TransportCapabilities capabilities() override {
        TransportCapabilities c;
        // A fixed set, independent of the settings; client_identity and flag10 are not among them.
        for (auto i : {TransportCapabilities::flag0, TransportCapabilities::flag1,
                       TransportCapabilities::reports_upload_progress, TransportCapabilities::client_redirects,
                       TransportCapabilities::websockets, TransportCapabilities::flag12, TransportCapabilities::flag13})
            c.flags[i] = true;
        return c;
    }

    std::shared_ptr<ExchangeHandle> start(TransportRequest request, TransportEventSink sink) override {
        // The failure decision comes before route matching, so every start consumes one occurrence
        // for its method and URL.
        const bool failed = sim_->failure_armed(request.method, request.url);
        std::uint64_t upload = 0;
        // Upload size for timing and progress: a shared body's byte count, a file body's length,
        // or a stream's length only when known. Any other body counts as 0.
        if (const auto* s = std::get_if<SharedBody>(&request.body)) upload = s->bytes ? s->bytes->size() : 0;
        else if (const auto* f = std::get_if<FileTransportBody>(&request.body)) upload = f->length;
        else if (const auto* st = std::get_if<StreamBody>(&request.body)) upload = st->length_known ? st->length : 0;

        SimAnswer answer = connection_failure();
        if (!failed) {
            // Routes are tried in order and the first match answers. With no match, or when the
            // responder does not return, this unexpected-request error stands.
            answer = HttpError::other(fmt::format("unexpected HTTP request: {}", request.url));
            for (const auto& route : sim_->routes()) {
                bool match = false;
                kiv::base::contain([&] { match = route.matcher && (*route.matcher)(request.method, request.url); });
                if (!match) continue;
                kiv::base::contain([&] { answer = (*route.responder)(request); });
                break;
            }
        }
        // Delay before the head is latency plus upload time plus the response's extra delay, each
        // sum saturating.
        Duration delay = add(sim_->settings().latency, sim_->transfer_time(upload));
        if (auto* r = std::get_if<SimResponse>(&answer)) {
            // HEAD requests and 204 or 304 responses carry no body, so their head reports length
            // 0.
            if (request.method == "HEAD" || r->status == 204 || r->status == 304) r->chunks.clear();
            delay = add(delay, r->extra_delay);
        }
        auto x = std::make_shared<SimExchange>();
        x->url = request.url;
        // connect_timeout bounds the whole simulated exchange, head and body alike.
        x->timeout = request.connect_timeout;
        x->start_ns = to_nanos(sim_->clock()->now());
        x->upload_size = upload;
        x->sim = sim_;
        x->sink = std::move(sink);
        x->pending = std::move(answer);
        // The first step and the timeout check are both scheduled now; whichever finishes the
        // exchange first turns the other into a no-op.
        schedule_step(x, delay);
        std::weak_ptr<SimExchange> weak = x;
        sim_->clock()->schedule(x->timeout, [weak] { check_timeout(weak); });
        return std::make_shared<SimHandle>(std::move(x));
    }

    std::shared_ptr<WebSocketHandle> open_websocket(TransportRequest request, WsHandler handler) override {
        WsPeer peer;
        // The first matching WebSocket route supplies the peer. With none, the peer stays empty
        // and opening fails as a connection failure.
        for (const auto& route : sim_->websocket_routes()) {
            bool match = false;
            kiv::base::contain([&] { match = route.matcher && (*route.matcher)(request.method, request.url); });
            if (match) {
                peer = route.peer;
                break;
            }
        }
        auto ws = std::make_shared<SimWebSocket>();
        ws->failed_at_open = sim_->failure_armed(request.method, request.url);
        ws->url = request.url;
        ws->sim = sim_;
        ws->handler = std::move(handler);
        ws->peer = std::move(peer);
        // Only the first requested subprotocol is ever reported in the Open event.
        if (!request.subprotocols.empty()) ws->subprotocol = request.subprotocols.front();
        const std::int64_t now = to_nanos(sim_->clock()->now());
        const std::int64_t limit = to_nanos(request.connect_timeout);
        ws->deadline_ns = now > std::numeric_limits<std::int64_t>::max() - limit ? std::numeric_limits<std::int64_t>::max()
                                                                                 : now + limit;
        std::weak_ptr<SimWebSocket> weak = ws;
        // Opening happens one latency after this call, never synchronously.
        sim_->clock()->schedule(sim_->settings().latency, [weak] { ws_open(weak); });
        return std::make_shared<SimWsHandle>(std::move(ws));
    }

private:
    std::shared_ptr<Simulator> sim_;
};

// Byte-wise xor-then-multiply hash of the failure key, one input to each failure decision.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace

// Saturates to the int64 maximum when the seconds part would overflow; otherwise it gives seconds
// times 1e9 plus nanos.
std::int64_t to_nanos(Duration d) noexcept {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    if (d.secs > static_cast<std::uint64_t>((max - d.nanos) / 1'000'000'000)) return max;
    return static_cast<std::int64_t>(d.secs) * 1'000'000'000 + d.nanos;
}

Duration from_nanos(std::int64_t ns) noexcept {
    // Zero and negative counts give a zero duration, so no Duration produced here is negative.
    if (ns <= 0) return {};
    return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// ---- Simulator ----------------------------------------------------------------------

Simulator::Simulator(std::shared_ptr<SimClock> clock, SimSettings settings)
    : clock_(std::move(clock)), settings_(settings) {}

// Built inside a shared_ptr so transport() can call shared_from_this.
std::shared_ptr<Simulator> Simulator::create(std::shared_ptr<SimClock> clock, SimSettings settings) {
    return std::shared_ptr<Simulator>(new Simulator(std::move(clock), settings));
}

// Bandwidth and the flags take effect at the next step or delivery of running exchanges; latency
// only affects later starts and opens.
void Simulator::set_bandwidth(std::optional<std::uint64_t> b) {
    std::lock_guard lock(mutex_);
    settings_.bandwidth = b;
}
void Simulator::set_latency(Duration latency) {
    std::lock_guard lock(mutex_);
    settings_.latency = latency;
}
void Simulator::set_failure_rate(double rate) {
    std::lock_guard lock(mutex_);
    settings_.failure_rate = rate;
}
void Simulator::set_seed(std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    settings_.seed = seed;
}
void Simulator::set_hold(bool hold) {
    std::lock_guard lock(mutex_);
    flags_.hold = hold;
}
void Simulator::set_offline(bool offline) {
    std::lock_guard lock(mutex_);
    flags_.offline = offline;
}
void Simulator::set_strict(bool strict) {
    std::lock_guard lock(mutex_);
    strict_ = strict;
}
void Simulator::add_route(Matcher matcher, HttpResponder responder) {
    std::lock_guard lock(mutex_);
    routes_.push_back({std::move(matcher), std::move(responder)});
}
void Simulator::add_websocket_route(Matcher matcher, WsPeer peer) {
    std::lock_guard lock(mutex_);
    ws_routes_.push_back({std::move(matcher), std::move(peer)});
}

Simulator::Flags Simulator::flags() const {
    std::lock_guard lock(mutex_);
    return flags_;
}
// Returns copies so that matchers and responders can run without holding the mutex.
std::vector<Simulator::Route> Simulator::routes() const {
    std::lock_guard lock(mutex_);
    return routes_;
}
std::vector<Simulator::WsRoute> Simulator::websocket_routes() const {
    std::lock_guard lock(mutex_);
    return ws_routes_;
}
SimSettings Simulator::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Time to move bytes at the bandwidth in bytes per second. No bandwidth means instant, and 0 is
// treated as 1. Whole seconds and the remainder are computed apart so no product overflows: 2500
// bytes at 1000 gives 2 s plus 500 bytes, or 0.5 s, for 2.5 s in all.
Duration Simulator::transfer_time(std::uint64_t bytes) const {
    std::optional<std::uint64_t> bandwidth;
    {
        std::lock_guard lock(mutex_);
        bandwidth = settings_.bandwidth;
    }
    if (!bandwidth) return {};
    const std::uint64_t b = std::max<std::uint64_t>(*bandwidth, 1);
    const std::uint64_t whole = bytes / b;
    const std::uint64_t rest_ns =
        static_cast<std::uint64_t>(static_cast<long double>(bytes % b) * 1e9L / static_cast<long double>(b));
    return {whole + rest_ns / 1'000'000'000, static_cast<std::uint32_t>(rest_ns % 1'000'000'000)};
}

// Counts calls per key (point and detail joined by a space), starting from 1. Offline always
// fails. Otherwise the key's hash, the occurrence and the seed are mixed into a 53-bit fraction u
// in [0, 1), and the call fails when the rate exceeds u. The same seed thus repeats the same
// decisions; rate 0 never fails, and 1 or more always does.
bool Simulator::failure_armed(std::string_view point, std::string_view detail) {
    std::string key;
    key.reserve(point.size() + 1 + detail.size());
    key.append(point).append(" ").append(detail);
    std::lock_guard lock(mutex_);
    const std::uint64_t occurrence = ++occurrences_[key];
    bool failed;
    if (flags_.offline) {
        failed = true;
    } else {
        std::uint64_t z = fnv1a(key) ^ (0x9e3779b97f4a7c15ULL * occurrence) ^ settings_.seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z = z ^ (z >> 31);
        const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
        failed = settings_.failure_rate > u;
    }
    // Each decision is logged with its occurrence; beyond record_capacity the oldest entry is
    // dropped.
    record_.push_back({std::string(point), std::string(detail), occurrence, failed});
    if (record_.size() > record_capacity) record_.erase(record_.begin());
    return failed;
}

std::vector<FailureDecision> Simulator::decisions() const {
    std::lock_guard lock(mutex_);
    return record_;
}

// Gives 0 for a key never armed; the count includes calls made while offline.
std::uint64_t Simulator::occurrences(std::string_view point, std::string_view detail) const {
    std::string key = std::string(point) + " " + std::string(detail);
    std::lock_guard lock(mutex_);
    auto it = occurrences_.find(key);
    return it == occurrences_.end() ? 0 : it->second;
}

// With strict set this returns true without looking at routes. Otherwise it is true when any HTTP
// or WebSocket route matches, with matchers run on copies outside the mutex.
bool Simulator::accepts(std::string_view method, std::string_view url) {
    std::vector<Route> routes;
    std::vector<WsRoute> ws;
    {
        std::lock_guard lock(mutex_);
        if (strict_) return true;
        routes = routes_;
        ws = ws_routes_;
    }
    for (const auto& r : routes)
        if (r.matcher && (*r.matcher)(method, url)) return true;
    for (const auto& r : ws)
        if (r.matcher && (*r.matcher)(method, url)) return true;
    return false;
}

std::shared_ptr<Transport> Simulator::transport() { return std::make_shared<SimulatedTransport>(shared_from_this()); }

// ---- ManualClock --------------------------------------------------------------------

Duration ManualClock::now() {
    std::lock_guard lock(mutex_);
    return from_nanos(now_ns_);
}

// Tasks are keyed by due time and then by a sequence number, so tasks due at the same time run in
// scheduling order; the due time saturates.
void ManualClock::schedule(Duration delay, std::move_only_function<void()> callback) {
    std::lock_guard lock(mutex_);
    const std::int64_t d = to_nanos(delay);
    const std::int64_t due = now_ns_ > std::numeric_limits<std::int64_t>::max() - d ? std::numeric_limits<std::int64_t>::max()
                                                                                    : now_ns_ + d;
    tasks_.emplace(std::pair{due, sequence_++}, std::move(callback));
}

// Runs every task due by the target, including tasks scheduled by other tasks during this call.
// Each runs with the mutex released, so it can schedule more work or read the clock.
void ManualClock::advance(Duration by) {
    std::int64_t target;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t d = to_nanos(by);
        target = now_ns_ > std::numeric_limits<std::int64_t>::max() - d ? std::numeric_limits<std::int64_t>::max()
                                                                        : now_ns_ + d;
    }
    for (;;) {
        std::move_only_function<void()> task;
        {
            std::lock_guard lock(mutex_);
            auto it = tasks_.begin();
            if (it == tasks_.end() || it->first.first > target) {
                // When nothing more is due by the target, the clock jumps to it.
                now_ns_ = target;
                return;
            }
            // now() reads the task's due time while it runs and never moves backwards.
            now_ns_ = std::max(now_ns_, it->first.first);
            task = std::move(it->second);
            tasks_.erase(it);
        }
        kiv::base::contain([&] { task(); });
    }
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace kiv::http::simulation
