// The strict JSON reader on a large document (a forecast-like reply of ~2 MB), beside
// the general library it replaces for reading, and the request reader on one line.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kiv/json/value.hpp"
#include "kiv/script_protocol/request.hpp"

namespace {

// Four series and a time array of 20000 entries each sit under hourly; the document is built with
// nlohmann and dumped, so both parsers read the same text.
std::string large_document() {
    nlohmann::json doc;
    doc["latitude"] = 52.52;
    doc["timezone"] = "Europe/Berlin";
    auto hourly = nlohmann::json::object();
    for (const char* series : {"temperature_2m", "relative_humidity_2m", "wind_speed_10m", "uv_index"}) {
        auto values = nlohmann::json::array();
        for (int i = 0; i < 20000; ++i) values.push_back(i * 0.37 - 20.5);
        hourly[series] = values;
    }
    auto times = nlohmann::json::array();
    for (int i = 0; i < 20000; ++i) times.push_back("2026-12-16T" + std::to_string(i % 24) + ":00");
    hourly["time"] = times;
    doc["hourly"] = hourly;
    return doc.dump();
}

void BM_KivJsonParse(benchmark::State& state) {
    // The document is built before the timed loop, so only parsing is measured, reported as bytes
    // per second.
    const std::string text = large_document();
    for (auto _ : state) {
        auto v = kiv::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KivJsonParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    // Same text and measurement as BM_KivJsonParse, so the two throughputs compare directly.
    const std::string text = large_document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_RequestLine(benchmark::State& state) {
    // One request line with a nested step object and an args object; each iteration deserializes
    // it once.
    const std::string line =
        R"({"token":"secret-token","step":{"op":"assert_text","id":"city_rows:berlin","text":"Berlin","args":{"n":1},"timeout_secs":2.5}})";
    for (auto _ : state) {
        auto r = kiv::script_protocol::Request::deserialize(line);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RequestLine);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
