/*
 * Checks the toggle and slider pieces bound to signals. A user switch writes the signal once; the
 * write comes back to the node once as an On update, and events of other kinds are ignored. Code
 * writes reach the node only when the value changes. An enabled value is watched only when it is a
 * computed Source, for toggles and sliders alike. The slider snaps reported values to its step and
 * range, and disposing a piece's owner stops both directions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/pieces/inputs.hpp"
#include "pieces_fixture.hpp"

namespace kiv::pieces::test {
namespace {

using core::BackendEvent;
using core::SliderUpdate;
using core::ToggleUpdate;

class InputsTest : public PiecesTest {
protected:
    // Creates the signal under the fixture owner so it outlives the pieces built in the test.
    template <class T>
    reactive::Signal<T> signal(T v) {
        return reactive::with_owner(owner, [&] { return reactive::Signal<T>::create(std::move(v)); });
    }
};

TEST_F(InputsTest, ToggleUserSwitchWritesTheSignalOnceAndIsNotEchoedAsAChange) {
    auto on = signal(false);
    int writes = 0;
    reactive::with_owner(owner, [&] {
        reactive::Effect::create([&] { on.get(); ++writes; }, 0);
    });
    // Resets after the effect's first run so only later writes are counted.
    writes = 0;
    NodeId n = build(Toggle{on});
    EXPECT_EQ(kind(n), "kiv.toggle");
    EXPECT_FALSE(props<core::ToggleProps>(n).on);
    EXPECT_TRUE(props<core::ToggleProps>(n).enabled);
    // A toggle asks for no growth: default layout options.
    EXPECT_EQ(options(n), core::LayoutOptions{});

    send(n, BackendEvent::switch_toggled(true));
    EXPECT_TRUE(on.get_untracked());
    EXPECT_EQ(writes, 1);
    // The effect sends set-on once; the widget already shows it.
    auto sent = updates<ToggleUpdate>(n);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].variant, ToggleUpdate::Variant::On);
    EXPECT_TRUE(sent[0].value);

    // Other kinds are ignored.
    send(n, BackendEvent::value_changed(0));
    send(n, BackendEvent::submitted());
    EXPECT_TRUE(on.get_untracked());
    EXPECT_EQ(writes, 1);
}

TEST_F(InputsTest, ToggleFollowsCodeWritesOnlyWhenTheValueChanges) {
    auto on = signal(true);
    NodeId n = build(Toggle{on});
    EXPECT_TRUE(props<core::ToggleProps>(n).on);
    flush();
    // The first run only reads the initial value, which is already in the props.
    EXPECT_EQ(update_count(n), 0u);  // the first run sends nothing
    on.set(false);
    flush();
    on.set(false);
    flush();
    auto sent = updates<ToggleUpdate>(n);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].value);
    // The accessible checked state follows the code write.
    EXPECT_FALSE(t().node(n)->summary.checked);
}

TEST_F(InputsTest, EnabledEffectOnlyForAComputedSource) {
    auto on = signal(false);
    NodeId fixed = build(Toggle{on, false});
    flush();
    EXPECT_FALSE(props<core::ToggleProps>(fixed).enabled);
    // A fixed false enabled value lands in the props; there is no effect and no update.
    EXPECT_EQ(update_count(fixed), 0u);

    auto allowed = signal(true);
    NodeId live = build(Toggle{on, Source<bool>::computed([allowed] { return allowed.get(); })});
    flush();
    // Sent once at build, then on each change.
    auto sent = updates<ToggleUpdate>(live);
    // A computed enabled value sends one Enabled update at build, then one more per change; the
    // equal second false adds none.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].variant, ToggleUpdate::Variant::Enabled);
    EXPECT_TRUE(sent[0].value);
    allowed.set(false);
    flush();
    allowed.set(false);
    flush();
    sent = updates<ToggleUpdate>(live);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].value);

    // The slider and the text field share the rule.
    auto level = signal(0.5);
    // `allowed` is already false here, so the slider's single update carries Enabled off.
    NodeId slider = build(Slider{std::nullopt, level, 0, 1, Source<bool>::computed([allowed] { return allowed.get(); })});
    flush();
    auto slider_sent = updates<SliderUpdate>(slider);
    ASSERT_EQ(slider_sent.size(), 1u);
    EXPECT_FALSE(std::get<SliderUpdate::Enabled>(slider_sent[0].value).on);
}

TEST_F(InputsTest, DisposedOwnerSilencesTheToggle) {
    auto on = signal(false);
    reactive::OwnerKey piece_owner = reactive::with_owner(owner, [] { return reactive::Owner::create(); });
    NodeId n = reactive::with_owner(piece_owner, [&] { return Toggle{on}.build(root()); });
    // Disposed before any event, so the switch event writes nothing and later signal writes send
    // nothing.
    reactive::Owner::dispose(piece_owner);
    send(n, BackendEvent::switch_toggled(true));
    EXPECT_FALSE(on.get_untracked());
    on.set(true);
    flush();
    EXPECT_EQ(update_count(n), 0u);
}

TEST_F(InputsTest, SliderSnapsToItsStep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> step;
        double min, max, in, out;
    };
    // The value is snapped as min + round((in - min) / step) × step and clamped to [min, max]. For
    // example, 0.37 gives 1.48 steps, rounded to 1, so 0.25; 0.38 gives 1.52, so 0.5. 3.25 gives
    // 6.5 steps, rounded away from zero to 7, so 3.5. -4.2 with min -5 and step 2 gives 0.4 steps,
    // so -5. With no step, or a zero or negative one, the value is kept unsnapped and unclamped
    // (12 stays 12).
    const std::vector<Case> cases = {
        {0.25, 0, 1, 0.37, 0.25},
        {0.25, 0, 1, 0.38, 0.5},
        {0.25, 0, 1, 1.2, 1.0},
        {0.25, 0, 1, -3, 0},
        {0.5, 0, 10, 3.26, 3.5},
        {0.5, 0, 10, 3.25, 3.5},  // halves away from zero
        {0.5, 0, 10, 12, 10},
        {2, -5, 5, -4.2, -5},     // steps count from min
        {std::nullopt, 0, 10, 12, 12},
        {0, 0, 10, 12, 12},
        {-1, 0, 10, 3.3, 3.3},
        // A range that cannot be snapped to writes the reported value.
        {0.5, 10, 0, 3.26, 3.26},
        {0.5, nan, 10, 3.26, 3.26},
        {0.5, 0, nan, 3.26, 3.26},
    };
    for (const auto& c : cases) {
        // A missing step is printed as -99 in the trace.
        SCOPED_TRACE(testing::Message() << "step " << c.step.value_or(-99) << " [" << c.min << ", " << c.max << "] " << c.in);
        auto v = signal(0.0);
        NodeId n = build(Slider{c.step, v, c.min, c.max});
        send(n, BackendEvent::value_changed(c.in));
        EXPECT_DOUBLE_EQ(v.get_untracked(), c.out);
        // Resets the signal so the committed value is checked on its own write, not left over from
        // value_changed.
        v.set(0.0);
        send(n, BackendEvent::value_committed(c.in));
        EXPECT_DOUBLE_EQ(v.get_untracked(), c.out);
    }
}

TEST_F(InputsTest, SliderNodeAndValueUpdates) {
    auto v = signal(0.4);
    NodeId n = build(Slider{0.1, v, 0, 2});
    const auto& p = props<core::SliderProps>(n);
    EXPECT_EQ(p.value, 0.4);
    EXPECT_EQ(p.min, 0);
    EXPECT_EQ(p.max, 2);
    EXPECT_EQ(p.step, 0.1);
    EXPECT_EQ(options(n).grows_horizontally, 1);
    flush();
    // The build puts value, min, max and step in the props, so the first flush sends nothing; the
    // equal second 1.5 write adds no update.
    EXPECT_EQ(update_count(n), 0u);
    v.set(1.5);
    flush();
    v.set(1.5);
    flush();
    auto sent = updates<SliderUpdate>(n);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<SliderUpdate::Value>(sent[0].value).value, 1.5);
    EXPECT_EQ(t().node(n)->summary.number, 1.5);
}

}  // namespace
}  // namespace kiv::pieces::test
