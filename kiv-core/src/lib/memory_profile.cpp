/*
 * Samples the process's resident memory once a second and summarises it at the end, but only when
 * KIV_MEMORY_PROFILE is exactly "1". start takes the first reading and launches a detached sampler
 * thread. summary records a final reading, stops sampling and formats min, max, average and last
 * values in decimal megabytes. All of this state sits in one leaked Samples guarded by its mutex
 * and moves from NotStarted to Running to Stopped. The application identity is kept here too, and
 * setting it starts profiling.
 */
#include "kiv/core/memory_profile.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "kiv/base/log.hpp"
#include "kiv/base/panic.hpp"

namespace kiv::core::memory_profile {

namespace {

enum class State : std::uint8_t { NotStarted, Running, Stopped };

struct Samples {
    std::mutex mutex;
    State state = State::NotStarted;
    std::optional<std::uint64_t> last;
    std::optional<std::uint64_t> min;
    std::optional<std::uint64_t> max;
    // 128 bits, so the sum of 64-bit byte counts cannot overflow before the average is taken.
    unsigned __int128 total = 0;
    std::uint64_t count = 0;

    void record(std::optional<std::uint64_t> r) {
        // last follows every reading, missing ones included, while min, max, total and count use
        // only successful readings.
        last = r;
        if (!r) return;
        ++count;
        total += *r;
        min = min ? std::min(*min, *r) : *r;
        max = max ? std::max(*max, *r) : *r;
    }
};

// Leaked: the sampler thread is detached and the exit hook runs during static destruction.
Samples& samples() {
    static Samples* s = new Samples();
    return *s;
}

}  // namespace

// Returns the second whitespace-separated field, the resident page count: "1234 567 89" gives 567.
// It returns none for fewer than two fields, for anything but digits after an optional '+', or for
// a value beyond 64 bits.
std::optional<std::uint64_t> parse_resident_pages(std::string_view statm) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t i = 0;
    std::string_view fields[2];
    for (int f = 0; f < 2; ++f) {
        while (i < statm.size() && is_space(statm[i])) ++i;
        std::size_t start = i;
        while (i < statm.size() && !is_space(statm[i])) ++i;
        if (start == i) return std::nullopt;
        fields[f] = statm.substr(start, i - start);
    }
    std::string_view v = fields[1];
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Rejects n * 10 + d before computing it if the result would exceed UINT64_MAX.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<std::uint64_t> resident_bytes() {
    std::ifstream in("/proc/self/statm", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto pages = parse_resident_pages(text);
    if (!pages) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    // A failed page-size query falls back to 4096. A product that would overflow gives none
    // instead of wrapping.
    const std::uint64_t size = page < 0 ? 4096u : static_cast<std::uint64_t>(page);
    if (size != 0 && *pages > UINT64_MAX / size) return std::nullopt;
    return *pages * size;
}

std::string megabytes(std::optional<std::uint64_t> bytes) {
    if (!bytes) return "unknown";
    // Decimal megabytes with two places: 1,500,000 bytes gives "1.50".
    return fmt::format("{:.2f}", static_cast<double>(*bytes) / 1'000'000.0);
}

void start() {
    const char* v = std::getenv("KIV_MEMORY_PROFILE");
    if (v == nullptr || std::string_view(v) != "1") return;
    Samples& s = samples();
    std::lock_guard lock(s.mutex);
    // Only the first call starts sampling; later calls do nothing, including after summary.
    if (s.state != State::NotStarted) return;
    s.record(resident_bytes());
    s.state = State::Running;
    try {
        std::thread([] {
            try {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    Samples& st = samples();
                    // The file is read before the lock is taken, so a slow read does not hold up
                    // summary.
                    auto reading = resident_bytes();
                    std::lock_guard l(st.mutex);
                    // The thread ends at its next wake-up once summary has moved the state out of
                    // Running.
                    if (st.state != State::Running) return;
                    st.record(reading);
                }
            } catch (...) {
                kiv::log::error("kiv_core", "memory sampler stopped: {}", "unexpected failure");
            }
        }).detach();
    } catch (const std::system_error&) {
        // Failing to create the thread is fatal; by then the state is Running with its first
        // sample.
        kiv::panic("failed to spawn thread");
    }
}

std::optional<std::string> summary(std::optional<std::uint64_t> final_reading) {
    Samples& s = samples();
    std::lock_guard lock(s.mutex);
    if (s.state == State::NotStarted) return std::nullopt;
    // Only the first summary records the final reading and stops sampling; later calls repeat the
    // same figures.
    if (s.state == State::Running) {
        s.record(final_reading);
        s.state = State::Stopped;
    }
    std::string avg = "unknown";
    if (s.count > 0)
        avg = fmt::format("{:.2f}", static_cast<double>(s.total) / static_cast<double>(s.count) / 1'000'000.0);
    return fmt::format("Memory profile: min {} MB, max {} MB, avg {} MB, end {} MB ({} samples; 1s interval)",
                       megabytes(s.min), megabytes(s.max), avg, megabytes(s.last), s.count);
}

}  // namespace kiv::core::memory_profile

namespace kiv::core::lib {

namespace {
struct Identity {
    std::mutex mutex;
    AppIdentity value;
};
// Leaked: read by the exit hook, which may run during static destruction.
Identity& identity() {
    static Identity* i = new Identity();
    return *i;
}
}  // namespace

void set_app_identity(std::string name, std::optional<std::string> version) {
    // Setting the identity also starts memory profiling when the environment asks for it.
    memory_profile::start();
    Identity& id = identity();
    std::lock_guard lock(id.mutex);
    id.value.name = std::move(name);
    id.value.version = std::move(version);
    // started is stamped with a monotonic clock on every call.
    id.value.started = std::chrono::steady_clock::now();
}

AppIdentity app_identity() {
    Identity& id = identity();
    std::lock_guard lock(id.mutex);
    // Returns a copy taken under the lock.
    return id.value;
}

}  // namespace kiv::core::lib
