/*
 * A scripted Transport for tests. Each start records the attempt: the request, the event sink and
 * a new FakeHandle. It does this under the mutex, runs the optional on_start hook, and then
 * returns the handle. Tests call Attempt::emit to push events into the pipeline in any order they
 * choose. They then read the FakeHandle to see the credit granted, the challenge answers and
 * whether the exchange was cancelled. WebSockets are not offered: open_websocket returns null.
 * head and chunk build response heads and body chunks from short literals.
 */
#pragma once
// A transport whose events the test emits by hand, to drive the pipeline exactly.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/http/transport.hpp"

namespace kiv::http::test_peer {

// Records what the pipeline asks of an exchange instead of acting on it. The fields are atomic or
// guarded by the mutex because tests read them while the pipeline may write from another thread.
struct FakeHandle : ExchangeHandle {
    std::atomic<std::uint32_t> granted{0};
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, ChallengeAnswer>> answers;
    // Credit accumulates, so tests can compare granted with the number of chunks emitted to see
    // how many chunks may still be sent.
    void grant_credit(std::uint32_t n) override { granted += n; }
    void answer_challenge(std::uint64_t id, ChallengeAnswer answer) override {
        std::lock_guard lock(mutex);
        answers.emplace_back(id, std::move(answer));
    }
    void cancel() override { cancelled = true; }
};

struct FakeTransport : Transport {
    struct Attempt {
        TransportRequest request;
        TransportEventSink sink;
        std::shared_ptr<FakeHandle> handle;
        // The sink is called synchronously on the emitting thread, so the pipeline has handled the
        // event by the time emit returns.
        void emit(TransportEvent e) const { (*sink)(std::move(e)); }
    };

    TransportCapabilities caps;
    std::mutex mutex;
    std::vector<std::shared_ptr<Attempt>> attempts;
    std::function<void(Attempt&)> on_start;  // runs inside start, before it returns

    FakeTransport() {
        // The defaults advertise client redirects and upload progress; individual tests switch
        // flags on or off before starting.
        caps.flags[TransportCapabilities::client_redirects] = true;
        caps.flags[TransportCapabilities::reports_upload_progress] = true;
    }
    TransportCapabilities capabilities() override { return caps; }
    std::shared_ptr<ExchangeHandle> start(TransportRequest request, TransportEventSink sink) override {
        // Each attempt gets its own handle, so credit and cancellation of a restarted attempt are
        // tracked apart from its successor.
        auto a = std::make_shared<Attempt>(Attempt{std::move(request), std::move(sink), std::make_shared<FakeHandle>()});
        {
            std::lock_guard lock(mutex);
            attempts.push_back(a);
        }
        // The hook runs after the attempt is stored and outside the lock, so it may call attempt
        // or count without deadlocking on the non-recursive mutex.
        if (on_start) on_start(*a);
        return a->handle;
    }
    std::shared_ptr<WebSocketHandle> open_websocket(TransportRequest, WsHandler) override { return nullptr; }

    std::shared_ptr<Attempt> attempt(std::size_t i) {
        std::lock_guard lock(mutex);
        // An index past the end yields null instead of throwing.
        return i < attempts.size() ? attempts[i] : nullptr;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return attempts.size();
    }
};

inline ResponseHead head(std::uint16_t status, Headers headers = {}, std::string url = "https://example.com/") {
    return ResponseHead{status, std::move(headers), std::move(url), std::nullopt};
}

inline BodyChunk chunk(std::string_view text) { return BodyChunk{Bytes(text.begin(), text.end())}; }

}  // namespace kiv::http::test_peer
