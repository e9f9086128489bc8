// The HTTP client side by side with the curl command line, both against the same
// local HTTPS peer: 1,000 sequential GETs over one reused connection (p50/p99), and
// a 64 MiB download with the peak memory it took. Ratios are printed at the end.
//
//   ./build/bench/http/bench-http
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "kiv/base/number_text.hpp"
#include "kiv/http/client.hpp"
#include "kiv/http/request.hpp"

using namespace kiv::http;
using Clock = std::chrono::steady_clock;

namespace {

// The HTTPS peer's process, the write end of its standard input, its port and the path of its CA
// file.
struct Peer {
    GPid pid = 0;
    int stdin_fd = -1;
    int port = 0;
    std::string ca;
    std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port, path); }
};

Peer& peer() {
    // Started once on first use; the peer's first output line must read "ready <port> <number> <ca
    // path>", the path capped at 3999 characters to fit ca, and it is exported as SSL_CERT_FILE.
    static Peer* p = [] {
        auto* peer = new Peer();
        const char* argv[] = {"python3", KIV_HTTP_PEER, nullptr};
        int out_fd = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                      nullptr, &peer->pid, &peer->stdin_fd, &out_fd, nullptr, nullptr))
            throw std::runtime_error("could not start the HTTPS peer");
        FILE* out = fdopen(out_fd, "r");
        char line[4096] = {}, ca[4000] = {};
        // The second number on the ready line is read and then ignored.
        int other = 0;
        if (!fgets(line, sizeof line, out) || std::sscanf(line, "ready %d %d %3999s", &peer->port, &other, ca) != 3)
            throw std::runtime_error("the HTTPS peer did not start");
        fclose(out);
        peer->ca = ca;
        setenv("SSL_CERT_FILE", ca, 1);
        return peer;
    }();
    return *p;
}

void stop_peer() {
    Peer& p = peer();
    // Closing the peer's standard input, then sending SIGTERM, then waitpid reaps it.
    close(p.stdin_fd);
    kill(p.pid, SIGTERM);
    waitpid(p.pid, nullptr, 0);
}

// Nearest rank after rounding, e.g. 1000 samples and q = 0.99 give index 0.99 * 999 + 0.5 =
// 989.51, truncated to 989; callers pass a non-empty vector.
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Runs curl with its configuration on standard input; answers its standard output.
std::string run_curl(const std::string& config) {
    const char* argv[] = {"curl", "--silent", "--show-error", "--config", "-", nullptr};
    GPid pid = 0;
    int in_fd = -1, out_fd = -1;
    // DO_NOT_REAP_CHILD keeps the child for the waitpid below, and g_spawn_close_pid then releases
    // the pid.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                  nullptr, &pid, &in_fd, &out_fd, nullptr, nullptr))
        throw std::runtime_error("could not run curl");
    // Partial writes are resumed until the whole config is sent, and standard input is closed so
    // curl sees the end of its config before the output is read.
    for (std::size_t done = 0; done < config.size();) {
        const ssize_t n = write(in_fd, config.data() + done, config.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(in_fd);
    std::string out;
    char buf[65536];
    // Collects curl's standard output until end of file.
    for (ssize_t n; (n = read(out_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(out_fd);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    return out;
}

std::vector<double> curl_times(const std::string& config) {
    std::vector<double> times;
    std::istringstream lines(run_curl(config));
    // Each write-out line is one time_total in seconds; lines that do not parse as a number are
    // dropped.
    for (std::string line; std::getline(lines, line);)
        if (auto v = kiv::base::parse_double(line)) times.push_back(*v);
    return times;
}

std::uint64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // For "VmHWM:   5120 kB" the six-character prefix is dropped, leading blanks skipped, and
        // the digits up to the next space parse as 5120; 0 if no such line.
        if (!line.starts_with("VmHWM:")) continue;
        std::string_view v(line);
        v.remove_prefix(6);
        v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
        return kiv::base::parse_int<std::uint64_t>(v.substr(0, v.find(' '))).value_or(0);
    }
    return 0;
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

constexpr int requests = 1000;
// 64 shifted left by 20 is 64 MiB, 67108864 bytes, the download size whose timings main compares.
constexpr std::uint64_t big = 64ull << 20;

// Filled by the benchmarks and read by main after all runs; a field still 0 means that comparison
// is not printed.
struct Results {
    double kiv_p50 = 0, kiv_p99 = 0, curl_p50 = 0, curl_p99 = 0;
    double kiv_download = 0, curl_download = 0;
} results;

void BM_KivSequentialGets(benchmark::State& state) {
    const std::string url = peer().url("/large?size=100");
    for (auto _ : state) {
        std::vector<double> times;
        for (int i = 0; i < requests; ++i) {
            HttpRequest r;
            r.url = url;
            // Each sample times both the start of the exchange and blocking on it until the
            // outcome arrives.
            const auto t0 = Clock::now();
            auto e = Exchange::start(r);
            auto outcome = kiv::async::block_on(e);
            times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            // A failed request or a body other than 100 bytes marks the run as failed, but the
            // loop still collects all 1000 samples.
            if (!outcome || outcome->body.size() != 100) state.SkipWithError("a request failed");
        }
        results.kiv_p50 = percentile(times, 0.5);
        results.kiv_p99 = percentile(times, 0.99);
    }
    state.counters["p50_us"] = results.kiv_p50 * 1e6;
    state.counters["p99_us"] = results.kiv_p99 * 1e6;
}
BENCHMARK(BM_KivSequentialGets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CurlSequentialGets(benchmark::State& state) {
    // Doubled braces escape fmt, so curl receives %{time_total}; one config carries 1000 url and
    // output pairs for a single curl process.
    std::string config = fmt::format("cacert = \"{}\"\nwrite-out = \"%{{time_total}}\\n\"\n", peer().ca);
    for (int i = 0; i < requests; ++i)
        config += fmt::format("url = \"{}\"\noutput = \"/dev/null\"\n", peer().url("/large?size=100"));
    for (auto _ : state) {
        auto times = curl_times(config);
        if (times.size() != requests) state.SkipWithError("curl did not answer every request");
        // Without any times the percentiles are skipped, since percentile needs a non-empty
        // vector.
        if (times.empty()) return;
        results.curl_p50 = percentile(times, 0.5);
        results.curl_p99 = percentile(times, 0.99);
    }
    state.counters["p50_us"] = results.curl_p50 * 1e6;
    state.counters["p99_us"] = results.curl_p99 * 1e6;
}
BENCHMARK(BM_CurlSequentialGets)->Iterations(1)->Unit(benchmark::kMillisecond);

// Streams the body, counting bytes; memory must not follow the body's size.
void BM_KivDownload(benchmark::State& state) {
    const auto size = static_cast<std::uint64_t>(state.range(0));
    const std::string url = peer().url("/large?size=" + std::to_string(size));
    std::uint64_t peak_growth = 0;
    double best = 1e9;
    for (auto _ : state) {
        reset_peak_rss();
        const auto before = peak_rss_kib();
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::uint64_t received = 0;
        const auto t0 = Clock::now();
        HttpRequest request;
        request.url = url;
        // The head callback ignores its argument; the body callback adds each chunk's size and
        // returns true, and on any other event sets done under the mutex, wakes the waiting thread
        // and returns false.
        auto submission = HttpClient::shared()->submit_streaming(
            std::move(request), [](auto) {},
            [&](BodyEvent event) {
                if (auto* c = std::get_if<BodyChunk>(&event)) {
                    received += c->bytes.size();
                    return true;
                }
                std::lock_guard lock(m);
                done = true;
                cv.notify_all();
                return false;
            });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        // The peak grows from the reset above, so this is KiB of growth during one download; the
        // largest of the three runs is kept, and best keeps the fastest time.
        peak_growth = std::max(peak_growth, peak_rss_kib() - before);
        if (received != size) state.SkipWithError("short body");
    }
    // Only the 64 MiB argument feeds the ratio printed by main.
    if (size == big) results.kiv_download = best;
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_growth);
    state.counters["best_s"] = best;
}
BENCHMARK(BM_KivDownload)->Arg(16 << 20)->Arg(64 << 20)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CurlDownload(benchmark::State& state) {
    const std::string config =
        fmt::format("cacert = \"{}\"\nwrite-out = \"%{{time_total}}\\n\"\nurl = \"{}\"\noutput = \"/dev/null\"\n",
                    peer().ca, peer().url("/large?size=" + std::to_string(big)));
    double best = 1e9;
    for (auto _ : state) {
        auto times = curl_times(config);
        if (times.size() != 1) state.SkipWithError("curl failed");
        else best = std::min(best, times[0]);
    }
    results.curl_download = best;
    state.counters["best_s"] = best;
}
BENCHMARK(BM_CurlDownload)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BuildTransportRequest(benchmark::State& state) {
    HttpRequest r;
    // Surrounding spaces, a non-ASCII host, a space in the path, a non-ASCII query value and a
    // fragment are all present in one URL.
    r.url = "  https://bücher.example:8443/a/b c/?q=1&r=ü#frag ";
    r.headers = {{"Accept", "application/json"}, {"X-Request-Id", "12345"}};
    // The default accept differs from the request's Accept only in case.
    const Headers defaults = {{"User-Agent", "kiv"}, {"accept", "*/*"}};
    BuildContext ctx;
    ctx.default_headers = &defaults;
    for (auto _ : state) benchmark::DoNotOptimize(build_transport_request(r, ctx));
}
BENCHMARK(BM_BuildTransportRequest);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio answers 0 when the denominator is not positive.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    if (results.kiv_p50 > 0 && results.curl_p50 > 0)
        fmt::print("sequential GETs, kiv/curl: p50 {:.2f}x (target 1.5x), p99 {:.2f}x\n",
                   ratio(results.kiv_p50, results.curl_p50), ratio(results.kiv_p99, results.curl_p99));
    if (results.kiv_download > 0 && results.curl_download > 0)
        fmt::print("64 MiB download, kiv/curl: {:.2f}x (target 1.2x)\n",
                   ratio(results.kiv_download, results.curl_download));
    // The peer is stopped last, after the ratio lines; peer() would start it here if no benchmark
    // had.
    stop_peer();
    return 0;
}
