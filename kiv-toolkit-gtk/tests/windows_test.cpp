// Window operations outside a run: cover relayout after the main content resizes,
// the content resize reports, the core's window commands, monitor records and the
// application-activity check.
#include <cmath>
#include <limits>

#include "gtk_fixture.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/gtk/shell.hpp"
#include "lib/registry.hpp"
#include "lib/windows.hpp"

namespace kiv::gtk {
namespace {

using testing::ensure_gtk;

// Test layer of covers. add places each cover at (0, 0) on a GtkFixed unless on_layer is false,
// records its node and half-sheet flag in the registry tables, and appends it to the toolkit cover
// list. The destructor takes every cover back out of that list.
struct CoverLayer {
    Ref<GtkWidget> layer = Ref<GtkWidget>::take(gtk_fixed_new());
    std::vector<Ref<GtkWidget>> covers;

    GtkWidget* add(std::uint64_t node, bool half_sheet, bool on_layer = true) {
        covers.push_back(Ref<GtkWidget>::take(gtk_fixed_new()));
        GtkWidget* c = covers.back().get();
        if (on_layer) gtk_fixed_put(GTK_FIXED(layer.get()), c, 0, 0);
        registry::tables().cover_nodes.insert(G_OBJECT(c), node);
        if (half_sheet) registry::tables().half_sheet_covers.insert(G_OBJECT(c), true);
        toolkit::add_cover(c, node);
        return c;
    }
    ~CoverLayer() {
        for (auto& c : covers) toolkit::remove_cover(c.get());
    }
};

// Read from the child's transform: this GTK's gtk_fixed_get_child_position answers (0, 0)
// for every translation.
double y_of(GtkWidget* layer, GtkWidget* cover) {
    float x = -1, y = -1;
    GskTransform* t = gtk_fixed_get_child_transform(GTK_FIXED(layer), cover);
    // A cover that was never translated has no transform, which reads as y = 0.
    if (!t) return 0;
    gsk_transform_to_translate(t, &x, &y);
    // Covers are only ever moved vertically, so x must stay 0.
    EXPECT_EQ(x, 0);
    return y;
}

std::pair<int, int> request_of(GtkWidget* w) {
    // -5 marks a size request that was never written; -1 is GTK's "unset".
    int rw = -5, rh = -5;
    gtk_widget_get_size_request(w, &rw, &rh);
    return {rw, rh};
}

// kNoNode selects the main-content handler. It reports window_resized for kNoNode, then resized
// for each cover in list order. A half sheet gets half the height rounded down (401 becomes 200)
// and is moved to 401 - 200 = 201.
TEST(CoverRelayout, MainContentResizeReportsThenLaysOutEveryCover) {
    ensure_gtk();
    testing::RecordingSink sink;
    CoverLayer l;
    GtkWidget* full = l.add(5, false);
    GtkWidget* half = l.add(6, true);
    auto handler = windows::content_resize_handler(kNoNode);
    (*handler)(800, 401);

    ASSERT_EQ(sink.events().size(), 3u);
    const core::BackendEvent resized = core::BackendEvent::window_resized(800, 401);
    EXPECT_EQ(sink.events()[0].node, kNoNode);
    EXPECT_EQ(sink.events()[0].event, resized);
    // Covers in list order, each with the height it was given.
    EXPECT_EQ(sink.events()[1].node, 5u);
    EXPECT_EQ(sink.events()[1].event, core::BackendEvent::resized(800, 401));
    EXPECT_EQ(sink.events()[2].node, 6u);
    EXPECT_EQ(sink.events()[2].event, core::BackendEvent::resized(800, 200));
    EXPECT_EQ(y_of(l.layer.get(), full), 0);
    EXPECT_EQ(y_of(l.layer.get(), half), 201);
    EXPECT_EQ(request_of(full), std::make_pair(800, 401));
    EXPECT_EQ(request_of(half), std::make_pair(800, 200));

    // The same size again reports nothing; empty sizes are ignored and not remembered.
    (*handler)(800, 401);
    (*handler)(0, 300);
    (*handler)(800, -1);
    // Neither the repeat of 800x401 nor the empty sizes added events. 600x300 then differs from
    // the remembered 800x401, giving three events: the window and two covers.
    EXPECT_EQ(sink.events().size(), 3u);
    (*handler)(600, 300);
    ASSERT_EQ(sink.events().size(), 6u);
    EXPECT_EQ(sink.events()[5].event, core::BackendEvent::resized(600, 150));
    // At height 300 the half sheet is 150 tall and sits at 300 - 150 = 150.
    EXPECT_EQ(y_of(l.layer.get(), half), 150);
}

TEST(CoverRelayout, AWindowWithANodeReportsWithoutTouchingTheCovers) {
    ensure_gtk();
    testing::RecordingSink sink;
    CoverLayer l;
    GtkWidget* cover = l.add(5, false);
    // A window that has its own node reports only its own resize and leaves the covers alone. The
    // cover's size request stays at GTK's unset (-1, -1).
    auto handler = windows::content_resize_handler(77);
    (*handler)(500, 300);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].node, 77u);
    EXPECT_EQ(sink.events()[0].event.kind, core::event_kind::kWindowResized);
    EXPECT_EQ(request_of(cover), std::make_pair(-1, -1));
}

TEST(CoverRelayout, SizesThatAreNotNumbersAndCoversOffTheLayer) {
    ensure_gtk();
    testing::RecordingSink sink;
    CoverLayer l;
    GtkWidget* half = l.add(6, true);
    auto box = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    GtkWidget* boxed = l.add(7, true, false);
    gtk_box_append(GTK_BOX(box.get()), boxed);

    // NaN sizes clamp to a 0x0 request and a y of 0.
    windows::layout_covers(std::nan(""), std::nan(""));
    EXPECT_EQ(request_of(half), std::make_pair(0, 0));
    EXPECT_EQ(y_of(l.layer.get(), half), 0);

    // A cover whose parent is no GtkFixed is sized but not moved.
    windows::layout_covers(1e12, 1001);
    // A width of 1e12 clamps to INT_MAX for the size request, while the event further down carries
    // the unclamped 1e12. A height of 1001 gives 500 for the half sheet, placed at 1001 - 500 =
    // 501.
    EXPECT_EQ(request_of(boxed), std::make_pair(std::numeric_limits<int>::max(), 500));
    EXPECT_EQ(y_of(l.layer.get(), half), 501);
    // Both calls report both covers, with the boxed cover (node 7) last.
    ASSERT_EQ(sink.events().size(), 4u);
    EXPECT_EQ(sink.events()[3].node, 7u);
    EXPECT_EQ(sink.events()[3].event, core::BackendEvent::resized(1e12, 500));
}

// Adding a cover that is already listed moves it to the end rather than duplicating it. Its
// release hook removes it from the list.
TEST(CoverList, PresentingAgainMovesACoverToTheEndAndReleaseTakesItOut) {
    ensure_gtk();
    auto a = Ref<GtkWidget>::take(gtk_fixed_new());
    auto b = Ref<GtkWidget>::take(gtk_fixed_new());
    toolkit::add_cover(a.get(), 1);
    toolkit::add_cover(b.get(), 2);
    toolkit::add_cover(a.get(), 1);
    ASSERT_EQ(toolkit::covers().size(), 2u);
    EXPECT_EQ(toolkit::covers().back().node, 1u);
    toolkit::run_release_hooks(widget_key(a.get()));
    ASSERT_EQ(toolkit::covers().size(), 1u);
    EXPECT_EQ(toolkit::covers()[0].node, 2u);
    toolkit::remove_cover(b.get());
    EXPECT_TRUE(toolkit::covers().empty());
    // A ref count back at 1 shows that the list dropped every reference it had taken.
    EXPECT_EQ(G_OBJECT(a.get())->ref_count, 1u);  // the list let go of its references
    EXPECT_EQ(G_OBJECT(b.get())->ref_count, 1u);
}

// State commands map to form 0 with state 0 to 3, in the order Normal, Minimized, Maximized,
// Fullscreen. Frame commands map to form 2, carrying the size only when one was given.
TEST(WindowCommands, TheCoresCommandsBecomeShellForms) {
    using core::WindowCommand;
    using core::WindowState;
    struct Case {
        WindowCommand command;
        std::uint8_t form, state;
        std::optional<core::Size> size;
    };
    const std::vector<Case> cases{
        {WindowCommand{WindowCommand::State{WindowState::Normal}}, 0, 0, std::nullopt},
        {WindowCommand{WindowCommand::State{WindowState::Minimized}}, 0, 1, std::nullopt},
        {WindowCommand{WindowCommand::State{WindowState::Maximized}}, 0, 2, std::nullopt},
        {WindowCommand{WindowCommand::State{WindowState::Fullscreen}}, 0, 3, std::nullopt},
        {WindowCommand{WindowCommand::Frame{std::make_pair(10.0, 20.0), core::Size{640, 480}}}, 2, 0,
         core::Size{640, 480}},
        {WindowCommand{WindowCommand::Frame{std::make_pair(10.0, 20.0), std::nullopt}}, 2, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const shell::WindowProps p = shell::props_from_command(c.command);
        EXPECT_EQ(p.form, c.form);
        EXPECT_EQ(p.state, c.state);
        ASSERT_EQ(p.size.has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_EQ(p.size->width, c.size->width);
            EXPECT_EQ(p.size->height, c.size->height);
        }
    }
}

// Only position 0 is primary. The id is the connector, or the position as a decimal string when
// there is none. The name is the model or empty. Scale, geometry and a work area as wide as the
// geometry pass through in every case.
TEST(Monitors, IdsNamesAndThePrimaryMonitor) {
    const GdkRectangle g{10, 20, 1920, 1080};
    struct Case {
        std::size_t position;
        const char* connector;
        const char* model;
        std::string id, name;
        bool primary;
    };
    const Case cases[] = {
        {0, nullptr, nullptr, "0", "", true},
        {1, "HDMI-1", "Panel 24", "HDMI-1", "Panel 24", false},
        {2, nullptr, "Panel 27", "2", "Panel 27", false},
    };
    for (const Case& c : cases) {
        const core::MonitorInfo m = windows::describe_monitor(c.position, c.connector, c.model, g, 2);
        EXPECT_EQ(m.connector, c.id);
        EXPECT_EQ(m.description, c.name);
        EXPECT_EQ(m.primary, c.primary);
        EXPECT_EQ(m.scale, 2.0);
        EXPECT_EQ(m.geometry.x, 10);
        EXPECT_EQ(m.geometry.height, 1080);
        ASSERT_TRUE(m.work_area);
        EXPECT_EQ(m.work_area->width, 1920);
    }
}

}  // namespace
}  // namespace kiv::gtk
