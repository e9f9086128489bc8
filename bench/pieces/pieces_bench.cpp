// Input leaves over the recording backend: what one keystroke into a text field costs
// from the native event to the node update, and what a language switch costs a picker
// whose labels all follow the locale.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/pieces/inputs.hpp"

namespace {

using namespace kiv;

// The typed text grows by one character per iteration. At 60 characters it is cleared, so the next
// event carries "a". This keeps the text under the field's max_length of 64.
void text_field_keystroke(benchmark::State& state) {
    auto rt = core::testing::install_recording_tree(800, 600);
    reactive::OwnerKey owner = reactive::Owner::create();
    // The signal is created under the owner, so it is disposed with the owner at the end.
    auto value = reactive::with_owner(owner, [] { return reactive::Signal<std::string>::create(""); });
    pieces::TextField field{std::nullopt, std::nullopt, value, nullptr};
    field.max_length = 64;
    // The field is built under the same owner, so the reactive parts it creates while building
    // belong to that owner.
    core::NodeId node = reactive::with_owner(owner, [&] { return std::move(field).build(rt.root); });
    std::string text;
    for (auto _ : state) {
        if (text.size() >= 60) text.clear();
        text.push_back('a');
        // The text-changed event is emitted against the node's 64-bit id, as a native event would
        // arrive. Clearing the recording backend stops recorded calls from piling up across
        // iterations.
        core::tree::emit_event(node.to_u64(), core::BackendEvent::text_changed(text));
        rt.backend->clear();
    }
    benchmark::DoNotOptimize(value.get_untracked());
    reactive::Owner::dispose(owner);
}
BENCHMARK(text_field_keystroke);

// Every option label is a computed text that reads the locale signal. Setting the locale therefore
// invalidates all state.range(0) labels, which is 10, 100 or 1000, and flush_now drains them
// before the next iteration.
void picker_relabel(benchmark::State& state) {
    auto rt = core::testing::install_recording_tree(800, 600);
    reactive::OwnerKey owner = reactive::Owner::create();
    auto locale = reactive::with_owner(owner, [] { return reactive::Signal<int>::create(0); });
    // The initial choice is 3. Even the smallest run, with 10 options, includes value 3.
    auto choice = reactive::with_owner(owner, [] { return reactive::Signal<std::int64_t>::create(3); });
    std::vector<pieces::PickerOption<std::int64_t>> options;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        options.push_back({i, core::Text::computed([locale, i] {
                               return "option " + std::to_string(i) + " / " + std::to_string(locale.get());
                           })});
    }
    pieces::Picker<std::int64_t> picker{options, choice};
    reactive::with_owner(owner, [&] { return std::move(picker).build(rt.root); });
    int next = 0;
    for (auto _ : state) {
        locale.set(++next);
        reactive::flush_now();
        rt.backend->clear();
    }
    // One item here is one option label per locale change.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    reactive::Owner::dispose(owner);
}
BENCHMARK(picker_relabel)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
