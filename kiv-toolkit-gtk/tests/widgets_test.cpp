// KivCell: measuring from frames or the measure callback, allocation at the frames,
// fill mode with its resize reports, and dispose.
#include <cmath>
#include <limits>

#include "kiv/base/panic.hpp"

#include "gtk_fixture.hpp"
#include "kiv/gtk/kiv_cell.hpp"
#include "kiv/gtk/ref.hpp"

namespace kiv::gtk {
namespace {

using testing::ensure_gtk;

// Measures the cell vertically with no width constraint (-1). The outputs start at -5 so that a
// measure that never writes them shows up, and minimum and natural are expected to match because
// the cell reports a single height.
int measured_height(GtkWidget* w) {
    int min = -5, nat = -5;
    gtk_widget_measure(w, GTK_ORIENTATION_VERTICAL, -1, &min, &nat, nullptr, nullptr);
    EXPECT_EQ(min, nat);
    return nat;
}

// Returns only the natural horizontal size. Unlike the height helper, it does not check minimum
// against natural.
int measured_width(GtkWidget* w) {
    int min = -5, nat = -5;
    gtk_widget_measure(w, GTK_ORIENTATION_HORIZONTAL, -1, &min, &nat, nullptr, nullptr);
    return nat;
}

TEST(KivCell, MeasuresFromFramesOrCallback) {
    ensure_gtk();
    struct Case {
        std::vector<core::Rect> frames;
        std::optional<double> callback;
        int height;
    };
    // Expected heights are the lowest frame bottom rounded up. Frames ending at 20 and at 30 +
    // 15.2 = 45.2 give 46, and a callback answer of 12.1 gives 13. A NaN height or a frame lying
    // wholly above y = 0 contributes nothing, so those cases measure 0.
    const std::vector<Case> cases{
        {{}, std::nullopt, 0},
        {{{0, 0, 100, 20}, {0, 30, 100, 15.2}}, std::nullopt, 46},
        {{{0, 0, 100, 20}, {0, 30, 100, 15.2}}, 0.0, 46},  // a callback answering 0 falls back
        {{{0, 0, 100, 20}}, 12.1, 13},
        {{{0, -50, 10, 20}}, std::nullopt, 0},            // frames entirely above the top
        {{{0, 0, 10, std::nan("")}}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        // Each case builds a fresh cell, so frames and callbacks from earlier cases cannot leak
        // into its measurement.
        auto cell = Ref<GtkWidget>::take(cell::create());
        std::vector<Ref<GtkWidget>> kids;
        // The boxes only receive frames and are never parented to the cell. The expected heights
        // show that measurement reads the recorded frames, not the actual children.
        for (const auto& f : c.frames) {
            kids.push_back(Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0)));
            cell::set_frame(cell.get(), kids.back().get(), f);
        }
        if (c.callback) {
            const double answer = *c.callback;
            // The answer is captured by value, so the lambda does not depend on the loop variable
            // once the iteration ends.
            cell::set_measure_callback(cell.get(), std::make_shared<const std::function<double(GtkWidget*)>>(
                                                       [answer](GtkWidget*) { return answer; }));
        }
        EXPECT_EQ(measured_height(cell.get()), c.height) << "frames " << c.frames.size();
        // Width is 0 in every case, with or without frames or a callback.
        EXPECT_EQ(measured_width(cell.get()), 0);
    }
}

// Frame {10.4, 5.6, 20.5, 10.49} keeps its fractional origin through the transform. The size is
// rounded to whole pixels, so 20.5 becomes 21 and 10.49 becomes 10.
TEST(KivCell, AllocatesChildrenAtTheirFramesAndCallsTheWidthCallbackOncePerWidth) {
    ensure_gtk();
    auto cell = Ref<GtkWidget>::take(cell::create());
    GtkWidget* child = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* unplaced = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_parent(child, cell.get());
    gtk_widget_set_parent(unplaced, cell.get());
    cell::set_frame(cell.get(), child, core::Rect{10.4, 5.6, 20.5, 10.49});
    int calls = 0;
    double seen = 0;
    cell::set_width_callback(cell.get(), std::make_shared<const std::function<void(GtkWidget*, double)>>(
                                             [&](GtkWidget* c, double w) {
                                                 EXPECT_TRUE(cell::in_width_callback(c));
                                                 ++calls;
                                                 seen = w;
                                             }));
    gtk_widget_allocate(cell.get(), 320, 200, -1, nullptr);
    // A second allocation at the same 320 width must not call the callback again. Only the change
    // to 200 produces the second call.
    gtk_widget_allocate(cell.get(), 320, 200, -1, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 320);
    EXPECT_FALSE(cell::in_width_callback(cell.get()));
    gtk_widget_allocate(cell.get(), 200, 200, -1, nullptr);
    EXPECT_EQ(calls, 2);

    graphene_rect_t b;
    ASSERT_TRUE(gtk_widget_compute_bounds(child, cell.get(), &b));
    EXPECT_FLOAT_EQ(b.origin.x, 10.4f);
    EXPECT_FLOAT_EQ(b.origin.y, 5.6f);
    EXPECT_EQ(gtk_widget_get_width(child), 21);
    EXPECT_EQ(gtk_widget_get_height(child), 10);
    // A child that is parented but has no frame lands at the origin with zero width.
    ASSERT_TRUE(gtk_widget_compute_bounds(unplaced, cell.get(), &b));
    EXPECT_EQ(b.origin.x, 0);
    EXPECT_EQ(gtk_widget_get_width(unplaced), 0);
}

// Each non-finite coordinate falls back to 0 on its own axis while the other axis keeps its value.
// 1e300 and -1e300 overflow a float and are treated the same way.
TEST(KivCell, PositionsThatAreNoFiniteNumbersPlaceAtTheOrigin) {
    ensure_gtk();
    auto cell = Ref<GtkWidget>::take(cell::create());
    struct Case {
        core::Rect frame;
        float x, y;
    };
    const Case cases[] = {
        {{std::nan(""), 5, 10, 10}, 0, 5},
        {{3, std::numeric_limits<double>::infinity(), 10, 10}, 3, 0},
        {{1e300, -1e300, 10, 10}, 0, 0},  // beyond what a float holds
    };
    for (const Case& c : cases) {
        GtkWidget* child = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        gtk_widget_set_parent(child, cell.get());
        cell::set_frame(cell.get(), child, c.frame);
        // The allocation width follows c.x (100, 103, 100), so consecutive cases never allocate
        // the same size twice in a row.
        gtk_widget_allocate(cell.get(), 100 + static_cast<int>(c.x), 100, -1, nullptr);
        graphene_rect_t b;
        ASSERT_TRUE(gtk_widget_compute_bounds(child, cell.get(), &b));
        EXPECT_EQ(b.origin.x, c.x);
        EXPECT_EQ(b.origin.y, c.y);
        EXPECT_EQ(gtk_widget_get_width(child), 10);
        // Takes the child and its frame out before the next case, so only one child is placed at a
        // time.
        cell::unparent_child(cell.get(), child);
    }
}

// Replacing the resize handler from inside that same handler must raise kiv::Panic. The handler
// still counts as having run once.
TEST(KivCell, AHandlerReplacingItselfWhileItRunsIsAProgrammingError) {
    ensure_gtk();
    auto cell = Ref<GtkWidget>::take(cell::create());
    cell::set_fill(cell.get(), true);
    GtkWidget* raw = cell.get();
    int calls = 0;
    // The lambda captures the raw pointer rather than the Ref, so the handler does not hold the
    // cell itself.
    cell::set_resize_handler(raw, std::make_shared<const std::function<void(int, int)>>([raw, &calls](int, int) {
        ++calls;
        EXPECT_THROW(cell::set_resize_handler(raw, nullptr), kiv::Panic);
    }));
    gtk_widget_allocate(raw, 50, 50, -1, nullptr);
    EXPECT_EQ(calls, 1);
    cell::set_resize_handler(raw, nullptr);  // fine once it has returned
}

// The child's size request of 50x30 wins over both the frame width of 10 and the NaN frame height.
TEST(KivCell, ChildIsNeverAllocatedBelowItsMinimumSize) {
    ensure_gtk();
    auto cell = Ref<GtkWidget>::take(cell::create());
    GtkWidget* child = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(child, 50, 30);
    gtk_widget_set_parent(child, cell.get());
    cell::set_frame(cell.get(), child, core::Rect{0, 0, 10, std::nan("")});
    gtk_widget_allocate(cell.get(), 100, 100, -1, nullptr);
    EXPECT_EQ(gtk_widget_get_width(child), 50);
    EXPECT_EQ(gtk_widget_get_height(child), 30);
}

// on_changed_resize(7) reports node 7 only when the size differs from the last one it reported.
// The repeated 300x200 is dropped, and the 0-wide allocation is not reported, yet it still
// stretches the child to 0.
TEST(KivCell, FillModeStretchesChildrenAndReportsChangedSizesOnce) {
    ensure_gtk();
    testing::RecordingSink sink;
    auto cell = Ref<GtkWidget>::take(cell::create());
    cell::set_fill(cell.get(), true);
    cell::set_resize_handler(cell.get(), cell::on_changed_resize(7));
    GtkWidget* child = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_parent(child, cell.get());
    gtk_widget_allocate(cell.get(), 300, 200, -1, nullptr);
    gtk_widget_allocate(cell.get(), 300, 200, -1, nullptr);
    gtk_widget_allocate(cell.get(), 0, 200, -1, nullptr);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].node, 7u);
    EXPECT_EQ(sink.events()[0].event, core::BackendEvent::resized(300, 200));
    EXPECT_EQ(gtk_widget_get_width(child), 0);  // last allocation was 0 wide
    // The 310x200 allocation is a new non-empty size, so it yields the second event and the child
    // fills the whole cell.
    gtk_widget_allocate(cell.get(), 310, 200, -1, nullptr);
    EXPECT_EQ(gtk_widget_get_width(child), 310);
    EXPECT_EQ(gtk_widget_get_height(child), 200);
    EXPECT_EQ(sink.events().size(), 2u);
    EXPECT_EQ(measured_height(cell.get()), 0);  // fill cells ask for nothing

    // The every-allocation handler reports each allocation GTK performs (GTK itself
    // skips re-allocating an unchanged size), skipping empty ones.
    cell::set_resize_handler(cell.get(), cell::on_every_resize(9));
    gtk_widget_allocate(cell.get(), 320, 200, -1, nullptr);
    gtk_widget_allocate(cell.get(), 0, 0, -1, nullptr);
    gtk_widget_allocate(cell.get(), 320, 200, -1, nullptr);
    // 320x200 is reported, 0x0 is skipped, and 320x200 is reported again, which brings the total
    // from 2 to 4.
    ASSERT_EQ(sink.events().size(), 4u);
    EXPECT_EQ(sink.events()[3].node, 9u);
}

// After ref_sink, raw holds the cell's only reference taken here, so the unref below disposes it.
// The kids stay alive through their Refs, so their parents can still be checked afterwards.
TEST(KivCell, DisposeUnparentsEveryChildAndUnparentForgetsTheFrame) {
    ensure_gtk();
    GtkWidget* raw = cell::create();
    g_object_ref_sink(raw);
    std::vector<Ref<GtkWidget>> kids;
    for (int i = 0; i < 3; ++i) {
        kids.push_back(Ref<GtkWidget>::take(gtk_label_new("x")));
        gtk_widget_set_parent(kids.back().get(), raw);
        cell::set_frame(raw, kids.back().get(), core::Rect{0, double(i) * 10, 10, 10});
    }
    // unparent_child detaches the child and also drops its frame, while the other children keep
    // theirs.
    cell::unparent_child(raw, kids[0].get());
    EXPECT_EQ(gtk_widget_get_parent(kids[0].get()), nullptr);
    EXPECT_FALSE(cell::frame_of(raw, kids[0].get()));
    EXPECT_TRUE(cell::frame_of(raw, kids[1].get()));
    g_object_unref(raw);
    for (auto& k : kids) EXPECT_EQ(gtk_widget_get_parent(k.get()), nullptr);
}

// Only the child's own finalisation is allowed to clear its frame; the cell is never told
// directly.
TEST(KivCell, AFinalisedChildTakesItsFrameAlong) {
    ensure_gtk();
    auto cell = Ref<GtkWidget>::take(cell::create());
    GtkWidget* child = gtk_label_new("x");
    g_object_ref_sink(child);
    gtk_widget_set_parent(child, cell.get());
    cell::set_frame(cell.get(), child, core::Rect{40, 50, 60, 70});
    cell::set_frame(cell.get(), child, core::Rect{40, 50, 60, 70});  // one watch per child
    const void* address = child;
    // The child goes away without the cell being told (its parent let go, then its
    // last holder).
    gtk_widget_unparent(child);
    g_object_unref(child);
    // The frame entry must be gone once the child is finalised; a second set_frame must not leave
    // a stale duplicate behind.
    EXPECT_EQ(cell::frame_count(cell.get()), 0u);

    // A widget made at the same address starts without the old frame (allocators that
    // never hand an address out again, as under sanitizers, leave only the check above).
    std::vector<Ref<GtkWidget>> made;
    GtkWidget* reused = nullptr;
    // Every label created is held in made, so each one occupies a new allocation until one happens
    // to land at the freed address.
    for (int i = 0; i < 10000 && !reused; ++i) {
        made.push_back(Ref<GtkWidget>::take(gtk_label_new("y")));
        if (made.back().get() == address) reused = made.back().get();
    }
    if (reused) {
        EXPECT_FALSE(cell::frame_of(cell.get(), reused));
        gtk_widget_set_parent(reused, cell.get());
        // A frame that survived from the old child would have moved the reused widget to (40, 50).
        // It must land at (0, 0).
        gtk_widget_allocate(cell.get(), 300, 300, -1, nullptr);
        graphene_rect_t b;
        ASSERT_TRUE(gtk_widget_compute_bounds(reused, cell.get(), &b));
        EXPECT_EQ(b.origin.x, 0);
        EXPECT_EQ(b.origin.y, 0);
        gtk_widget_unparent(reused);
    }

    // Frames of live children outlast the cell without harm.
    auto kept = Ref<GtkWidget>::take(gtk_label_new("kept"));
    // release hands the reference over to raw, so the explicit unref below is what drops the cell
    // before kept is finalised.
    GtkWidget* raw = cell.release();
    cell::set_frame(raw, kept.get(), core::Rect{1, 2, 3, 4});
    g_object_unref(raw);
    kept = {};  // finalising it must not reach the cell's freed state
}

}  // namespace
}  // namespace kiv::gtk
