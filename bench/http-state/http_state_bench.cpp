// Costs of the client's per-request work that grows with stored state:
//   - the Cookie header of a request against a jar filled to its bounds (3000 cookies),
//   - storing a response's Set-Cookie values,
//   - the SubjectPublicKeyInfo digest of a certificate chain (no allocation besides
//     the digest list),
//   - a Digest Authorization value,
//   - whole simulated exchanges (head, four chunks, end) on a manual clock.
//
//   ./build/bench/http-state/bench-http-state
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/http/auth.hpp"
#include "kiv/http/client.hpp"
#include "kiv/http/cookies.hpp"
#include "kiv/http/pinning.hpp"
#include "kiv/http/simulation.hpp"

using namespace kiv::http;

namespace {

CookieJar& full_jar() {
    // Built once on first use and kept for the life of the process: 60 hosts with 50 cookies each
    // gives 3000 cookies, with paths /p0 to /p4 by i % 5.
    static CookieJar* jar = [] {
        auto* j = new CookieJar();
        for (int d = 0; d < 60; ++d) {
            std::vector<std::string> values;
            for (int i = 0; i < 50; ++i)
                values.push_back("c" + std::to_string(i) + "=value" + std::to_string(i) + "; Path=/p" + std::to_string(i % 5));
            j->store(values, "https://host" + std::to_string(d) + ".example.com/");
        }
        return j;
    }();
    return *jar;
}

void CookieHeaderFullJar(benchmark::State& state) {
    CookieJar& jar = full_jar();
    // Among host30's cookies only those with Path=/p3 (i % 5 == 3, ten of the fifty) have a path
    // that is a prefix of /p3/x.
    for (auto _ : state) benchmark::DoNotOptimize(jar.header_for("https://host30.example.com/p3/x"));
    // The counter reports how many cookies the jar actually holds after filling.
    state.counters["cookies"] = static_cast<double>(jar.cookies().size());
}
BENCHMARK(CookieHeaderFullJar);

void StoreSetCookies(benchmark::State& state) {
    std::vector<std::string> values;
    for (int i = 0; i < 20; ++i)
        values.push_back("k" + std::to_string(i) + "=v; Path=/; Max-Age=3600; Secure; HttpOnly; Domain=example.com");
    CookieJar jar;
    // One jar is reused across iterations, so every store after the first sees cookies of the same
    // names already present.
    for (auto _ : state) benchmark::DoNotOptimize(jar.store(values, "https://www.example.com/a/b"));
}
BENCHMARK(StoreSetCookies);

void ChainDigests(benchmark::State& state) {
    std::vector<Bytes> chain;
    for (const char* name : {"rsa-v3", "rsa-v1", "ec-v3", "ec-v1"}) {
        // KIV_PIN_FIXTURES names the fixture directory; a file that cannot be opened yields an
        // empty entry, not an error.
        std::ifstream in(std::string(KIV_PIN_FIXTURES) + "/" + name + ".der", std::ios::binary);
        chain.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t bytes = 0;
    // The total size of all four certificates drives the bytes-per-second figure.
    for (const auto& c : chain) bytes += c.size();
    for (auto _ : state) benchmark::DoNotOptimize(chain_digests(chain));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(ChainDigests);

void DigestAnswer(benchmark::State& state) {
    const Challenge c{{{"realm", "http-auth@example.org"}, {"qop", "auth"}, {"algorithm", "SHA-256"},
                       {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"}, {"opaque", "FQhe"}},
                      AuthScheme{AuthScheme::Kind::Digest, {}}};
    const DigestInput in{"Mufasa", "Circle of Life", "GET", "/dir/index.html", std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(digest_authorization(c, in));
}
BENCHMARK(DigestAnswer);

void SimulatedExchanges(benchmark::State& state) {
    using namespace kiv::http::simulation;
    auto clock = std::make_shared<ManualClock>();
    auto sim = Simulator::create(clock, {1 << 20, Duration::from_millis(5), 0.0, 1});
    SimResponse r;
    for (int i = 0; i < 4; ++i) r.chunks.push_back(Bytes(16384, 'x'));
    // The route accepts every request and answers with a copy of r, four 16384-byte chunks.
    sim->add_route(std::make_shared<const std::function<bool(std::string_view, std::string_view)>>(
                       [](std::string_view, std::string_view) { return true; }),
                   std::make_shared<const std::function<SimAnswer(const TransportRequest&)>>(
                       [r](const TransportRequest&) { return SimAnswer{r}; }));
    auto hub = TransportHub::create();
    hub->set_simulator(sim);
    ClientConfig config;
    config.hub = hub;
    auto client = HttpClient::create(std::move(config));
    HttpRequest request;
    request.url = "https://sim.example/data";
    std::size_t received = 0;
    for (auto _ : state) {
        auto submission = client->submit(request, [&](Outcome o) { received += o ? o->body.size() : 0; });
        // Simulated time moves only through this manual clock, one second per iteration; received
        // sums the body size of each successful outcome and is reported as bytes processed.
        clock->advance(Duration::from_secs(1));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(received));
}
BENCHMARK(SimulatedExchanges);

}  // namespace
