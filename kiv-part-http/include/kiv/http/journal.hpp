#pragma once
// Transport choice and the exchange journal. Every exchange goes through a hub: a
// simulator that accepts the request, else a cached transport made by the hub's factory
// (or libcurl); whichever it is gets wrapped in a RecordingTransport that counts the
// exchange in the hub's journal and in the process-wide journal.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/http/transport.hpp"

namespace kiv::http {

struct JournalCounters {
    std::uint64_t started = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t simulated_bytes_sent = 0;
    std::uint64_t simulated_bytes_received = 0;
    bool operator==(const JournalCounters&) const = default;
};

// Durations since one process-wide base instant, taken on first use.
std::chrono::nanoseconds journal_clock();

class JournalEntry {
public:
    struct Snapshot {
        std::string method;
        std::string url;
        JournalCounters counters;
        std::optional<std::chrono::nanoseconds> elapsed;
        std::optional<std::string> outcome;  // absent for success (and while in flight)
        std::uint64_t id = 0;
        bool simulated = false;
        std::chrono::nanoseconds start{};
        bool finished = false;
    };

    JournalEntry(std::string method, std::string url, bool simulated);
    Snapshot snapshot() const;

private:
    friend class ExchangeJournal;
    friend class RecordingTransport;
    friend struct RecordingAccess;
    mutable std::mutex mutex_;
    Snapshot s_;
};

class ExchangeJournal {
public:
    static constexpr std::size_t capacity = 256;

    static std::shared_ptr<ExchangeJournal> create();
    // The one journal every exchange of the process is counted in.
    static std::shared_ptr<ExchangeJournal> process();

    // Counts the entry as started and in flight and adds it to the ring.
    void add(const std::shared_ptr<JournalEntry>& entry);
    void add_bytes(bool simulated, std::uint64_t sent, std::uint64_t received);
    // Only the first outcome of an entry counts: in the entry, `journal` and the
    // process-wide journal. No text means success.
    static void record_outcome(const std::shared_ptr<JournalEntry>& entry, ExchangeJournal& journal,
                               std::optional<std::string> text);

    JournalCounters counters() const;
    std::vector<std::shared_ptr<JournalEntry>> entries() const;  // oldest first
    std::chrono::nanoseconds created() const { return created_; }

private:
    ExchangeJournal();
    void count_outcome(bool success);
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<JournalEntry>> ring_;
    std::chrono::nanoseconds created_;
    JournalCounters counters_;
};

// A clock that drives simulated exchanges (time-outs are scheduled on it).
class SimClock {
public:
    virtual ~SimClock() = default;
    // Time passed since the clock's origin.
    virtual Duration now() = 0;
    // Runs `callback` once `delay` has passed on this clock, on a thread of its choosing.
    virtual void schedule(Duration delay, std::move_only_function<void()> callback) = 0;
};

// A scripted stand-in for the network, installed in a hub.
class HubSimulator {
public:
    virtual ~HubSimulator() = default;
    virtual bool accepts(std::string_view method, std::string_view url) = 0;
    virtual std::shared_ptr<Transport> transport() = 0;
    virtual std::shared_ptr<SimClock> clock() = 0;
};

using TransportFactory = std::shared_ptr<const std::function<std::shared_ptr<Transport>(const TransportConfig&)>>;

class TransportHub {
public:
    static std::shared_ptr<TransportHub> create();
    static std::shared_ptr<TransportHub> process();

    const std::shared_ptr<ExchangeJournal>& journal() const { return journal_; }
    // Each change starts a new generation, so cached transports are made again.
    void set_factory(TransportFactory factory);
    void set_simulator(std::shared_ptr<HubSimulator> simulator);
    std::uint64_t generation() const;

private:
    friend struct TransportChoice;
    TransportHub();
    std::shared_ptr<ExchangeJournal> journal_;
    mutable std::mutex mutex_;
    TransportFactory factory_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<HubSimulator> simulator_;
};

// A client's transport made for one hub generation.
struct TransportCache {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::shared_ptr<Transport> transport;
};

class RecordingTransport final : public Transport, public std::enable_shared_from_this<RecordingTransport> {
public:
    RecordingTransport(std::shared_ptr<Transport> inner, std::shared_ptr<ExchangeJournal> journal, bool simulated);

    TransportCapabilities capabilities() override { return inner_->capabilities(); }
    std::shared_ptr<ExchangeHandle> start(TransportRequest request, TransportEventSink sink) override;
    std::shared_ptr<WebSocketHandle> open_websocket(TransportRequest request, WsHandler handler) override;
    std::vector<std::string> list_entries() override { return inner_->list_entries(); }
    void notify_a() override { inner_->notify_a(); }
    void notify_b() override { inner_->notify_b(); }

    const std::shared_ptr<Transport>& inner() const { return inner_; }
    bool simulated() const { return simulated_; }

private:
    std::shared_ptr<Transport> inner_;
    std::shared_ptr<ExchangeJournal> journal_;
    bool simulated_;
};

struct ChosenTransport {
    std::shared_ptr<RecordingTransport> transport;
    std::shared_ptr<SimClock> clock;  // the simulator's, for simulated exchanges
    bool simulated = false;
};

struct TransportChoice {
    // For a client with a hub.
    static ChosenTransport choose(TransportHub& hub, const TransportConfig& config, TransportCache& cache,
                                  std::string_view url, std::string_view method);
    // For a client given a fixed transport: recorded in the process-wide hub's journal.
    static ChosenTransport fixed(const std::shared_ptr<Transport>& transport);
};

}  // namespace kiv::http
