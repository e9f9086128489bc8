// Cost of formatting messages through the catalogs (every render of a localized text
// formats again, with no cache of formatted texts) and of building the bundles.
#include <benchmark/benchmark.h>

#include "kiv/l10n/catalogs.hpp"

using kiv::l10n::CatalogEntry;
using kiv::l10n::Catalogs;
namespace fl = kiv::l10n::fluent;

namespace {

// The English catalog holds one message for each case measured below: plain text, a variable,
// NUMBER, a plural selector, DATETIME, and a private term (-brand) that only the message about
// references. The French catalog holds only plain and greeting.
constexpr CatalogEntry kApp[] = {
    {"en", R"(
plain = Weather
greeting = Hello, {$name}!
temperature = {NUMBER($t, maximumFractionDigits: 1)}°
cities = { $n ->
    [one] {$n} city
   *[other] {$n} cities
}
updated = Updated {DATETIME($when, timeStyle: "short")}
-brand = Nimbrel
about = About {-brand}
)"},
    {"fr", "plain = Météo\ngreeting = Bonjour, {$name} !\n"},
};

void install() {
    // The static local's initializer runs set_app_catalogs once per process, however many
    // benchmarks call install(). Only the first caller pays for installing the catalogs, and that
    // happens outside any timed loop.
    static bool done = [] {
        Catalogs::set_app_catalogs("en", kApp);
        return true;
    }();
    (void)done;
}

// install() runs before the loop, so only Catalogs::format is timed. Each iteration formats the
// text again, and DoNotOptimize stops the compiler from dropping the result.
void run(benchmark::State& state, const char* locale, const char* key, const kiv::l10n::MessageArgs& args) {
    install();
    for (auto _ : state) {
        std::string s = Catalogs::format(locale, key, args);
        benchmark::DoNotOptimize(s);
    }
}

void BM_Plain(benchmark::State& s) { run(s, "en", "plain", {}); }
// Neither app catalog has kiv_preferences, so this times a French lookup of a key that the shown
// catalogs lack.
void BM_FrameworkFallback(benchmark::State& s) { run(s, "fr", "kiv_preferences", {}); }
void BM_Variable(benchmark::State& s) { run(s, "en", "greeting", {{"name", fl::text("Ada")}}); }
void BM_Number(benchmark::State& s) { run(s, "en", "temperature", {{"t", fl::number(21.456)}}); }
void BM_Plural(benchmark::State& s) { run(s, "en", "cities", {{"n", fl::number(3)}}); }
// The DATETIME argument is passed as a plain number.
void BM_DateTime(benchmark::State& s) { run(s, "en", "updated", {{"when", fl::number(1700000000)}}); }
void BM_Term(benchmark::State& s) { run(s, "en", "about", {}); }
// No shown catalog has this key, so this times the path taken for a missing message.
void BM_Missing(benchmark::State& s) { run(s, "en", "no_such_key", {}); }
void BM_Pseudo(benchmark::State& s) { run(s, "en-XA", "kiv_check_for_updates", {}); }

// This builds the bundles from framework_catalog() from scratch in every iteration. It does not
// depend on install() or on the app catalogs.
void BM_BuildFrameworkBundles(benchmark::State& state) {
    for (auto _ : state) {
        auto map = Catalogs::build_bundles(kiv::l10n::framework_catalog());
        benchmark::DoNotOptimize(map);
    }
}

}  // namespace

BENCHMARK(BM_Plain);
BENCHMARK(BM_FrameworkFallback);
BENCHMARK(BM_Variable);
BENCHMARK(BM_Number);
BENCHMARK(BM_Plural);
BENCHMARK(BM_DateTime);
BENCHMARK(BM_Term);
BENCHMARK(BM_Missing);
BENCHMARK(BM_Pseudo);
BENCHMARK(BM_BuildFrameworkBundles);
