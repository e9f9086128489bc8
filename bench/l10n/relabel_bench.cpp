// A locale change re-renders every localized text on the next drain: 500 labels, each
// an effect that reads its text, switched between two locales.
#include <benchmark/benchmark.h>

#include "kiv/l10n_ui/localized.hpp"
#include "kiv/l10n_ui/res.hpp"
#include "kiv/reactive/reactive.hpp"

namespace {

void BM_Relabel500OnLocaleChange(benchmark::State& state) {
    namespace rx = kiv::reactive;
    using namespace kiv::l10n_ui;
    auto owner = rx::Owner::new_root();
    auto shown = std::make_shared<std::vector<std::string>>(500);
    rx::with_owner(owner, [&] {
        for (std::size_t i = 0; i < shown->size(); ++i) {
            Text text = i % 2 ? localized_text(res::str::kiv_preferences())
                              : localized_text(MessageArgs::set_text(res::str::kiv_about_app(), "app", "Nimbrel"));
            rx::Effect::create([text, shown, i] { (*shown)[i] = text.get(); });
        }
    });
    bool french = false;
    for (auto _ : state) {
        french = !french;
        kiv::l10n::Catalogs::set_locale(french ? "fr" : "de");
        rx::flush_now();
        benchmark::DoNotOptimize(shown->back());
    }
    rx::Owner::dispose(owner);
    state.SetItemsProcessed(state.iterations() * 500);
}

}  // namespace

BENCHMARK(BM_Relabel500OnLocaleChange);
