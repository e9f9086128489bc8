// Run: ./build/bench/dbus/dbus-bench
// Counters: bytes_per_second is payload throughput; peak_ratio is the peak resident
// growth during one operation divided by the payload size.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include "kiv/platform/dbus/connection.hpp"

using namespace kiv::platform::dbus;

namespace {

// Peak resident memory of the process, reset before each measured operation.
long status_kib(const char* field) {
    // Answers the number after a status field name, e.g. "VmRSS:    1234 kB" gives 1234: the +1
    // skips the colon and atol skips the blanks and stops at " kB". Answers 0 when no line starts
    // with the field.
    std::ifstream in("/proc/self/status");
    std::string line;
    std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return 0;
}

class PeakMeter {
public:
    void start() {
        // Writing 5 to clear_refs resets the VmHWM peak to the current resident size, so the later
        // VmHWM reading is the peak reached since this point.
        std::ofstream("/proc/self/clear_refs") << "5";
        base_ = status_kib("VmRSS");
    }
    // Growth of the peak over base_, KiB to MiB, e.g. a peak 3072 KiB above the start gives 3.0.
    double stop_mib() const { return static_cast<double>(status_kib("VmHWM") - base_) / 1024.0; }

private:
    long base_ = 0;
};

// The bytes follow i * 31 truncated to 8 bits; gvariant_bytes builds the same sequence, so both
// libraries encode identical content.
Value bytes_value(std::size_t n) {
    std::vector<std::uint8_t> raw(n);
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<std::uint8_t>(i * 31);
    return Value::bytes(raw);
}

// The value type cycles on i % 4: string, int32, bool (true when i is also a multiple of 3),
// double i * 0.5; gvariant_dict builds the same entries in the same order as a{sv}.
Value big_dict(int entries) {
    std::vector<std::pair<std::string, Value>> pairs;
    pairs.reserve(entries);
    for (int i = 0; i < entries; ++i) {
        std::string key = "key-" + std::to_string(i);
        switch (i % 4) {
            case 0: pairs.emplace_back(key, Value::str("some label text " + std::to_string(i))); break;
            case 1: pairs.emplace_back(key, Value(std::int32_t{i})); break;
            case 2: pairs.emplace_back(key, Value(i % 3 == 0)); break;
            default: pairs.emplace_back(key, Value(i * 0.5)); break;
        }
    }
    return Value::string_dict(std::move(pairs));
}

Message message_with(Value v) {
    // The GIO builder below uses the same path, interface, member and serial 2, so both sides
    // encode the same header fields.
    Message m = Message::signal("/org/kiv/Bench", "org.kiv.Bench", "Data", {std::move(v)});
    m.serial = 2;
    return m;
}

GVariant* gvariant_bytes(std::size_t n) {
    std::vector<std::uint8_t> raw(n);
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<std::uint8_t>(i * 31);
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, raw.data(), n, 1);
}

GVariant* gvariant_dict(int entries) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (int i = 0; i < entries; ++i) {
        std::string key = "key-" + std::to_string(i);
        GVariant* v;
        switch (i % 4) {
            case 0: v = g_variant_new_string(("some label text " + std::to_string(i)).c_str()); break;
            case 1: v = g_variant_new_int32(i); break;
            case 2: v = g_variant_new_boolean(i % 3 == 0); break;
            default: v = g_variant_new_double(i * 0.5); break;
        }
        g_variant_builder_add(&b, "{sv}", key.c_str(), v);
    }
    return g_variant_builder_end(&b);
}

GDBusMessage* gio_message_with(GVariant* v) {
    GDBusMessage* m = g_dbus_message_new_signal("/org/kiv/Bench", "org.kiv.Bench", "Data");
    g_dbus_message_set_serial(m, 2);
    // The body must be a tuple, so the single value is wrapped in a one-element tuple before it is
    // set.
    g_dbus_message_set_body(m, g_variant_new_tuple(&v, 1));
    return m;
}

enum class Payload { Bytes1M, Bytes64M, Dict };

// The dictionary case answers 0; its size is taken from the encoded message in each benchmark
// instead.
std::size_t payload_bytes(Payload p) {
    switch (p) {
        case Payload::Bytes1M: return 1u << 20;
        case Payload::Bytes64M: return 64u << 20;
        default: return 0;
    }
}

Value our_value(Payload p) { return p == Payload::Dict ? big_dict(20000) : bytes_value(payload_bytes(p)); }
GVariant* gio_value(Payload p) { return p == Payload::Dict ? gvariant_dict(20000) : gvariant_bytes(payload_bytes(p)); }

void ours_marshal(benchmark::State& state, Payload p) {
    Message m = message_with(our_value(p));
    // A first encode only measures the payload size; it runs before the timed loop.
    std::size_t size = m.encode()->size();
    PeakMeter meter;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Pausing around the meter keeps the clear_refs write and the /proc reads out of the
        // measured time.
        meter.start();
        state.ResumeTiming();
        auto bytes = m.encode();
        benchmark::DoNotOptimize(bytes->data());
        state.PauseTiming();
        peak = std::max(peak, meter.stop_mib());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_MiB"] = peak;
    // Peak MiB per payload MiB, e.g. a 2 MiB peak while encoding a 1 MiB message gives 2.0.
    state.counters["peak_ratio"] = peak / (static_cast<double>(size) / (1 << 20));
}

void ours_unmarshal(benchmark::State& state, Payload p) {
    // The message is encoded once up front, and each iteration decodes the same buffer.
    auto bytes = *message_with(our_value(p)).encode();
    PeakMeter meter;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        meter.start();
        state.ResumeTiming();
        auto m = Message::decode(bytes);
        benchmark::DoNotOptimize(m->body.data());
        state.PauseTiming();
        peak = std::max(peak, meter.stop_mib());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["peak_MiB"] = peak;
    state.counters["peak_ratio"] = peak / (static_cast<double>(bytes.size()) / (1 << 20));
}

void gio_marshal(benchmark::State& state, Payload p) {
    GDBusMessage* m = gio_message_with(gio_value(p));
    gsize size = 0;
    // This first serialization only learns the blob size; the blob is freed at once.
    g_free(g_dbus_message_to_blob(m, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
    PeakMeter meter;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        meter.start();
        state.ResumeTiming();
        gsize n = 0;
        guchar* blob = g_dbus_message_to_blob(m, &n, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
        benchmark::DoNotOptimize(blob);
        state.PauseTiming();
        peak = std::max(peak, meter.stop_mib());
        state.ResumeTiming();
        // The blob is freed only after the peak was read, so the reading includes it; the free
        // itself falls in the timed span.
        g_free(blob);
    }
    g_object_unref(m);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_MiB"] = peak;
    state.counters["peak_ratio"] = peak / (static_cast<double>(size) / (1 << 20));
}

void gio_unmarshal(benchmark::State& state, Payload p) {
    GDBusMessage* source = gio_message_with(gio_value(p));
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(source, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    // Only the blob is needed in the loop, so the source message is released before timing.
    g_object_unref(source);
    PeakMeter meter;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        meter.start();
        state.ResumeTiming();
        GDBusMessage* m = g_dbus_message_new_from_blob(blob, size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
        benchmark::DoNotOptimize(g_dbus_message_get_body(m));
        state.PauseTiming();
        peak = std::max(peak, meter.stop_mib());
        state.ResumeTiming();
        // As in gio_marshal, the decoded message is released after the peak reading and inside the
        // timed span.
        g_object_unref(m);
    }
    g_free(blob);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["peak_MiB"] = peak;
    state.counters["peak_ratio"] = peak / (static_cast<double>(size) / (1 << 20));
}

// A private daemon for the round-trip benchmark, started once.
struct Daemon {
    pid_t pid = -1;
    std::string address;
    Daemon() {
        int out[2];
        // If pipe or mkdtemp fails, pid stays -1 and address stays empty, and the destructor has
        // nothing to stop.
        if (::pipe(out) != 0) return;
        std::string dir = "/tmp/kiv-dbus-bench-XXXXXX";
        if (!::mkdtemp(dir.data())) return;
        std::string listen = "--address=unix:path=" + dir + "/bus";
        pid = ::fork();
        // In the child, standard output is the pipe so --print-address=1 writes the bus address
        // there, and standard error goes to /dev/null; _exit(127) runs only when execlp returns.
        if (pid == 0) {
            ::dup2(out[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
    }
    ~Daemon() {
        // Only a child that was actually forked is signalled and then reaped.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

Daemon& daemon_instance() {
    // A function-local static: the daemon starts on the first benchmark that asks for it and is
    // stopped by the destructor at program exit.
    static Daemon d;
    return d;
}

void BM_CallToDaemon(benchmark::State& state) {
    auto conn = Connection::connect(daemon_instance().address);
    if (!conn) {
        state.SkipWithError(to_string(conn.error()).c_str());
        return;
    }
    for (auto _ : state) {
        // GetId is addressed to the bus name itself, so each iteration is one call answered by the
        // daemon.
        auto r = conn->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {});
        benchmark::DoNotOptimize(r);
    }
}

void BM_CallBetweenConnections(benchmark::State& state) {
    auto server = Connection::connect(daemon_instance().address);
    auto client = Connection::connect(daemon_instance().address);
    if (!server || !client) {
        state.SkipWithError("cannot connect");
        return;
    }
    (void)server->export_object("/echo", [](const IncomingCall& call) -> MethodResult { return call.args; });
    std::vector<Value> args = {Value::str("hello"), Value(std::int32_t{42})};
    // The client addresses the server by the unique name the daemon gave the server connection.
    std::string dest = server->unique_name();
    for (auto _ : state) {
        auto r = client->call(dest, "/echo", "org.kiv.Echo", "Echo", args);
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

// Each payload runs through our encoder and GIO in turn; the 64 MiB cases report in milliseconds,
// the rest in microseconds.
BENCHMARK_CAPTURE(ours_marshal, bytes_1MiB, Payload::Bytes1M)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(gio_marshal, bytes_1MiB, Payload::Bytes1M)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ours_unmarshal, bytes_1MiB, Payload::Bytes1M)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(gio_unmarshal, bytes_1MiB, Payload::Bytes1M)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ours_marshal, bytes_64MiB, Payload::Bytes64M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(gio_marshal, bytes_64MiB, Payload::Bytes64M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours_unmarshal, bytes_64MiB, Payload::Bytes64M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(gio_unmarshal, bytes_64MiB, Payload::Bytes64M)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours_marshal, dict_20000, Payload::Dict)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(gio_marshal, dict_20000, Payload::Dict)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ours_unmarshal, dict_20000, Payload::Dict)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(gio_unmarshal, dict_20000, Payload::Dict)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallToDaemon)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallBetweenConnections)->Unit(benchmark::kMicrosecond);
