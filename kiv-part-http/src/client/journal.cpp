/*
 * Records every HTTP exchange and WebSocket started through a RecordingTransport as a
 * JournalEntry, and counts its bytes and outcome in the hub's journal and in the process-wide
 * journal (the second is skipped when it is the same object). RecordingTransport::start and
 * open_websocket create the entry and add it to the journals. They then wrap the event sink so
 * that chunks, upload progress, messages and terminal events update the counters before being
 * forwarded, and wrap the returned handle so cancel and close also finish the entry.
 * TransportChoice picks a simulator's transport when it accepts the request; otherwise it uses a
 * cached or newly built real transport, keyed on the hub's generation. An entry finishes once, and
 * any bytes or outcome reported after that are dropped.
 */
#include "kiv/http/journal.hpp"

#include <atomic>

#include "kiv/http/curl.hpp"

namespace kiv::http {

namespace {

// Shared by all journals, so entry ids are distinct across the process and start at 1.
std::atomic<std::uint64_t> next_entry_id{1};

}  // namespace

// Byte counting shared by the recording sink, handle and WebSocket wrappers.
struct RecordingAccess {
    // Adds to the entry (unless finished) and then to both journals.
    static void add(const std::shared_ptr<JournalEntry>& entry, ExchangeJournal& journal, std::uint64_t sent,
                    std::uint64_t received) {
        // Read under the entry lock so the journal updates made after unlocking use the same flag
        // the entry used.
        bool simulated;
        {
            std::lock_guard lock(entry->mutex_);
            // A finished entry drops the bytes completely, so neither journal counts traffic
            // reported after a cancel or close either.
            if (entry->s_.finished) return;
            simulated = entry->s_.simulated;
            auto& c = entry->s_.counters;
            c.bytes_sent += sent;
            c.bytes_received += received;
            if (simulated) {
                c.simulated_bytes_sent += sent;
                c.simulated_bytes_received += received;
            }
        }
        // The journal lock is taken only after the entry lock is released, so the two are never
        // held together.
        journal.add_bytes(simulated, sent, received);
        // Skipped when the journal passed in is the process journal itself, which would otherwise
        // count the same bytes twice.
        if (auto process = ExchangeJournal::process(); process.get() != &journal)
            process->add_bytes(simulated, sent, received);
    }
    // Raises the entry's sent count to `target`, adding the difference everywhere.
    static void sent_up_to(const std::shared_ptr<JournalEntry>& entry, ExchangeJournal& journal,
                           std::uint64_t target) {
        std::uint64_t current;
        {
            std::lock_guard lock(entry->mutex_);
            current = entry->s_.counters.bytes_sent;
        }
        // Only ever raises the count. With a target of 1000 and 400 already sent it adds 600; a
        // target of 300 adds nothing.
        if (target > current) add(entry, journal, target - current, 0);
    }
};

std::chrono::nanoseconds journal_clock() {
    // The base is fixed on the first call, and every journal time is measured from it on the
    // steady clock.
    static const auto base = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - base);
}

JournalEntry::JournalEntry(std::string method, std::string url, bool simulated) {
    s_.method = std::move(method);
    s_.url = std::move(url);
    // The entry's own counters describe one exchange: started and in flight until record_outcome
    // moves it to succeeded or failed.
    s_.counters.started = 1;
    s_.counters.in_flight = 1;
    s_.id = next_entry_id.fetch_add(1);
    s_.simulated = simulated;
    s_.start = journal_clock();
}

JournalEntry::Snapshot JournalEntry::snapshot() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so a reader gets a consistent set of counters while
    // bytes keep arriving.
    return s_;
}

ExchangeJournal::ExchangeJournal() : created_(journal_clock()) {}

std::shared_ptr<ExchangeJournal> ExchangeJournal::create() {
    return std::shared_ptr<ExchangeJournal>(new ExchangeJournal());
}

std::shared_ptr<ExchangeJournal> ExchangeJournal::process() {
    // The heap shared_ptr is never destroyed, so the process journal stays usable even by code
    // running during static destruction.
    static auto* journal = new std::shared_ptr<ExchangeJournal>(create());
    return *journal;
}

void ExchangeJournal::add(const std::shared_ptr<JournalEntry>& entry) {
    std::lock_guard lock(mutex_);
    counters_.started += 1;
    counters_.in_flight += 1;
    ring_.push_back(entry);
    // The ring keeps at most `capacity` entries and drops the oldest. The totals in counters_ are
    // unaffected, and a dropped entry lives on while its wrappers still hold it.
    if (ring_.size() > capacity) ring_.pop_front();
}

void ExchangeJournal::add_bytes(bool simulated, std::uint64_t sent, std::uint64_t received) {
    std::lock_guard lock(mutex_);
    counters_.bytes_sent += sent;
    counters_.bytes_received += received;
    if (simulated) {
        counters_.simulated_bytes_sent += sent;
        counters_.simulated_bytes_received += received;
    }
}

void ExchangeJournal::count_outcome(bool success) {
    std::lock_guard lock(mutex_);
    // The guard keeps in_flight from wrapping below zero if an outcome is counted without a
    // matching add.
    if (counters_.in_flight > 0) counters_.in_flight -= 1;
    (success ? counters_.succeeded : counters_.failed) += 1;
}

void ExchangeJournal::record_outcome(const std::shared_ptr<JournalEntry>& entry, ExchangeJournal& journal,
                                     std::optional<std::string> text) {
    // No text means success; any text is the failure message, such as "cancelled" from
    // RecordingHandle::cancel.
    const bool success = !text.has_value();
    {
        std::lock_guard lock(entry->mutex_);
        // Makes the outcome one-shot. A cancel followed by a FailedEvent from the transport
        // records only "cancelled" and counts one failure.
        if (entry->s_.finished) return;
        entry->s_.finished = true;
        const auto now = journal_clock();
        // Elapsed is clamped to zero if the clock has not moved past the start.
        entry->s_.elapsed = now > entry->s_.start ? now - entry->s_.start : std::chrono::nanoseconds{0};
        entry->s_.outcome = std::move(text);
        auto& c = entry->s_.counters;
        if (c.in_flight > 0) c.in_flight -= 1;
        (success ? c.succeeded : c.failed) += 1;
    }
    // The journals are updated after the entry lock is released, in the same order as
    // RecordingAccess::add.
    journal.count_outcome(success);
    if (auto process = ExchangeJournal::process(); process.get() != &journal) process->count_outcome(success);
}

JournalCounters ExchangeJournal::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::vector<std::shared_ptr<JournalEntry>> ExchangeJournal::entries() const {
    std::lock_guard lock(mutex_);
    // Copies the pointers, oldest first.
    return {ring_.begin(), ring_.end()};
}

TransportHub::TransportHub() : journal_(ExchangeJournal::create()) {}

std::shared_ptr<TransportHub> TransportHub::create() { return std::shared_ptr<TransportHub>(new TransportHub()); }

std::shared_ptr<TransportHub> TransportHub::process() {
    static auto* hub = new std::shared_ptr<TransportHub>(create());
    return *hub;
}

void TransportHub::set_factory(TransportFactory factory) {
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
    // Bumping the generation invalidates every TransportCache, so the next choose builds a
    // transport from the new factory.
    generation_ += 1;
}

void TransportHub::set_simulator(std::shared_ptr<HubSimulator> simulator) {
    std::lock_guard lock(mutex_);
    simulator_ = std::move(simulator);
    // The simulator setter also bumps the generation, so cached real transports are rebuilt after
    // a simulator change.
    generation_ += 1;
}

std::uint64_t TransportHub::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

ChosenTransport TransportChoice::choose(TransportHub& hub, const TransportConfig& config, TransportCache& cache,
                                        std::string_view url, std::string_view method) {
    std::shared_ptr<HubSimulator> simulator;
    {
        std::lock_guard lock(hub.mutex_);
        simulator = hub.simulator_;
    }
    // The simulator is checked first and outside the hub lock. A simulated exchange bypasses the
    // cache and is recorded as simulated.
    if (simulator && simulator->accepts(method, url)) {
        ChosenTransport out;
        out.transport = std::make_shared<RecordingTransport>(simulator->transport(), hub.journal_, true);
        out.clock = simulator->clock();
        out.simulated = true;
        return out;
    }
    TransportFactory factory;
    std::uint64_t generation;
    {
        std::lock_guard lock(hub.mutex_);
        factory = hub.factory_;
        // The factory and generation are read under one lock, so the generation stored in the
        // cache matches the factory that built the transport.
        generation = hub.generation_;
    }
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(cache.mutex);
        // A hit needs a cached transport from the same generation. For example, a cache filled at
        // generation 2 is rebuilt once set_factory raises the hub to 3.
        if (cache.transport && cache.generation == generation) {
            transport = cache.transport;
        } else {
            // With no factory set, or an empty one, a curl transport is built from the config.
            transport = factory && *factory ? (*factory)(config) : std::make_shared<curl::CurlTransport>(config);
            cache.transport = transport;
            cache.generation = generation;
        }
    }
    ChosenTransport out;
    out.transport = std::make_shared<RecordingTransport>(std::move(transport), hub.journal_, false);
    return out;
}

ChosenTransport TransportChoice::fixed(const std::shared_ptr<Transport>& transport) {
    ChosenTransport out;
    // The transport is used as given, with no cache or simulator check, and is recorded as real
    // traffic in the process hub's journal.
    out.transport = std::make_shared<RecordingTransport>(transport, TransportHub::process()->journal(), false);
    return out;
}

RecordingTransport::RecordingTransport(std::shared_ptr<Transport> inner, std::shared_ptr<ExchangeJournal> journal,
                                       bool simulated)
    : inner_(std::move(inner)), journal_(std::move(journal)), simulated_(simulated) {}

namespace {

class RecordingHandle final : public ExchangeHandle {
public:
    RecordingHandle(std::shared_ptr<ExchangeHandle> inner, std::shared_ptr<JournalEntry> entry,
                    std::shared_ptr<ExchangeJournal> journal)
        : inner_(std::move(inner)), entry_(std::move(entry)), journal_(std::move(journal)) {}
    void grant_credit(std::uint32_t n) override { inner_->grant_credit(n); }
    void answer_challenge(std::uint64_t id, ChallengeAnswer answer) override {
        inner_->answer_challenge(id, std::move(answer));
    }
    void cancel() override {
        // The entry is finished as failed before the cancel is forwarded, so a failure the inner
        // transport reports afterwards is ignored.
        ExchangeJournal::record_outcome(entry_, *journal_, std::string("cancelled"));
        inner_->cancel();
    }

private:
    std::shared_ptr<ExchangeHandle> inner_;
    std::shared_ptr<JournalEntry> entry_;
    std::shared_ptr<ExchangeJournal> journal_;
};

class RecordingWebSocket final : public WebSocketHandle {
public:
    RecordingWebSocket(std::shared_ptr<WebSocketHandle> inner, std::shared_ptr<JournalEntry> entry,
                       std::shared_ptr<ExchangeJournal> journal)
        : inner_(std::move(inner)), entry_(std::move(entry)), journal_(std::move(journal)) {}
    void send(WsMessage message, WsCompletion completion) override {
        // Only text and binary payloads count toward the length; any other message value counts as
        // 0.
        std::uint64_t length = 0;
        if (const auto* t = std::get_if<std::string>(&message.value)) length = t->size();
        if (const auto* b = std::get_if<Bytes>(&message.value)) length = b->size();
        inner_->send(std::move(message),
                     [entry = entry_, journal = journal_, length,
                      completion = std::move(completion)](std::expected<void, HttpError> result) mutable {
                         // Sent bytes are counted only when the send completes successfully.
                         if (result) RecordingAccess::add(entry, *journal, length, 0);
                         if (completion) completion(std::move(result));
                     });
    }
    void probe(WsCompletion completion) override { inner_->probe(std::move(completion)); }
    void close(std::uint16_t code, std::string reason) override {
        // A close initiated locally finishes the entry as a success before it is forwarded.
        ExchangeJournal::record_outcome(entry_, *journal_, std::nullopt);
        inner_->close(code, std::move(reason));
    }
    void grant_credit(std::uint32_t n) override { inner_->grant_credit(n); }

private:
    std::shared_ptr<WebSocketHandle> inner_;
    std::shared_ptr<JournalEntry> entry_;
    std::shared_ptr<ExchangeJournal> journal_;
};

std::uint64_t body_length(const TransportBody& body) {
    if (const auto* s = std::get_if<SharedBody>(&body)) return s->bytes ? s->bytes->size() : 0;
    if (const auto* f = std::get_if<FileTransportBody>(&body)) return f->length;
    // A stream of unknown length counts as 0 bytes, as does any other body variant.
    if (const auto* s = std::get_if<StreamBody>(&body)) return s->length_known ? s->length : 0;
    return 0;
}

}  // namespace

std::shared_ptr<ExchangeHandle> RecordingTransport::start(TransportRequest request, TransportEventSink sink) {
    auto entry = std::make_shared<JournalEntry>(request.method, request.url, simulated_);
    journal_->add(entry);
    if (auto process = ExchangeJournal::process(); process != journal_) process->add(entry);
    // If the transport reports upload progress, the progress events raise the sent count and the
    // head adds nothing. Otherwise the whole body is counted when the head arrives; for a
    // 1000-byte body, sent rises to 1000 then.
    const std::uint64_t account = inner_->capabilities().has(TransportCapabilities::reports_upload_progress)
                                      ? 0
                                      : body_length(request.body);
    auto wrapped = std::make_shared<const std::function<void(TransportEvent)>>(
        [entry, journal = journal_, inner_sink = std::move(sink), account](TransportEvent event) {
            if (std::holds_alternative<ResponseHead>(event)) {
                RecordingAccess::sent_up_to(entry, *journal, account);
            } else if (const auto* chunk = std::get_if<BodyChunk>(&event)) {
                RecordingAccess::add(entry, *journal, 0, chunk->bytes.size());
            } else if (const auto* progress = std::get_if<UploadProgress>(&event)) {
                RecordingAccess::sent_up_to(entry, *journal, progress->sent);
            } else if (std::holds_alternative<EndEvent>(event)) {
                ExchangeJournal::record_outcome(entry, *journal, std::nullopt);
            } else if (const auto* failed = std::get_if<FailedEvent>(&event)) {
                ExchangeJournal::record_outcome(entry, *journal, to_string(failed->error));
            }
            // Every event is forwarded after counting, including events that arrive after the
            // entry has finished.
            if (inner_sink && *inner_sink) (*inner_sink)(std::move(event));
        });
    auto handle = inner_->start(std::move(request), std::move(wrapped));
    return std::make_shared<RecordingHandle>(std::move(handle), std::move(entry), journal_);
}

std::shared_ptr<WebSocketHandle> RecordingTransport::open_websocket(TransportRequest request, WsHandler handler) {
    auto entry = std::make_shared<JournalEntry>(request.method, request.url, simulated_);
    journal_->add(entry);
    if (auto process = ExchangeJournal::process(); process != journal_) process->add(entry);
    auto wrapped = std::make_shared<const std::function<void(WsEvent)>>(
        [entry, journal = journal_, inner = std::move(handler)](WsEvent event) {
            if (const auto* m = std::get_if<WsMessage>(&event.value)) {
                std::uint64_t length = 0;
                if (const auto* t = std::get_if<std::string>(&m->value)) length = t->size();
                if (const auto* b = std::get_if<Bytes>(&m->value)) length = b->size();
                // Only received messages are counted here; outgoing messages are counted by
                // RecordingWebSocket::send.
                RecordingAccess::add(entry, *journal, 0, length);
            } else if (std::holds_alternative<WsClose>(event.value)) {
                // A close from the peer finishes the entry as a success, and an error event
                // finishes it as a failure.
                ExchangeJournal::record_outcome(entry, *journal, std::nullopt);
            } else if (const auto* e = std::get_if<HttpError>(&event.value)) {
                ExchangeJournal::record_outcome(entry, *journal, to_string(*e));
            }
            if (inner && *inner) (*inner)(std::move(event));
        });
    auto handle = inner_->open_websocket(std::move(request), std::move(wrapped));
    return std::make_shared<RecordingWebSocket>(std::move(handle), std::move(entry), journal_);
}

}  // namespace kiv::http
