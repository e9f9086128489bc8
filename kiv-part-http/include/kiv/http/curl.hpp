#pragma once
// The libcurl transport. libcurl is loaded at run time, so the program runs without it
// (every exchange then fails with Unsupported). One worker thread per runtime,
// "kiv-http-curl", owns the multi handle and every transfer; other threads only queue
// commands for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/http/transport.hpp"

namespace kiv::http::curl {

// The names tried, in order, by the process-wide runtime.
const std::vector<std::string>& default_library_names();

struct RuntimeOptions {
    std::vector<std::string> library_names = default_library_names();
    // Starts the worker thread running `body`; answers false when no thread could be
    // started. Empty: a detached std::thread named "kiv-http-curl".
    std::function<bool(std::function<void()> body)> spawn_thread;
};

struct Library;
struct Worker;

// The loaded library (or its absence) and the worker built on it.
class Runtime {
public:
    // The runtime of the process, loading the default names once.
    static std::shared_ptr<Runtime> process();
    // A separate runtime (for hosts that must choose the library themselves).
    static std::shared_ptr<Runtime> create(RuntimeOptions options);

    // Loads the library on first call; all false when it is absent.
    TransportCapabilities capabilities();
    bool library_loaded();
    // The loaded library's version ("7.88.1"), empty when absent.
    std::string version();

    struct Impl;
    std::shared_ptr<Impl> impl;
};

class CurlTransport final : public Transport {
public:
    // Reads the client identity, the overall time-out and the large size limit (the
    // largest WebSocket message accepted) of `config`.
    explicit CurlTransport(const TransportConfig& config, std::shared_ptr<Runtime> runtime = Runtime::process());

    TransportCapabilities capabilities() override;
    std::shared_ptr<ExchangeHandle> start(TransportRequest request, TransportEventSink sink) override;
    std::shared_ptr<WebSocketHandle> open_websocket(TransportRequest request, WsHandler handler) override;

private:
    std::optional<ClientIdentity> identity_;
    std::optional<Duration> total_timeout_;
    std::uint64_t message_limit_;
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace kiv::http::curl
