// Child transforms inside a GtkFixed, and position animations on a real window.
#include <cmath>

#include "gtk_fixture.hpp"
#include "kiv/gtk/backend.hpp"
#include "kiv/gtk/kiv_cell.hpp"
#include "kiv/gtk/ref.hpp"
#include "lib/animation.hpp"

namespace kiv::gtk {
namespace {

using testing::ensure_gtk;

// Where the fixed's transform of `child` puts the child-space point (x, y).
std::pair<double, double> placed(GtkFixed* fixed, GtkWidget* child, float x, float y) {
    GskTransform* t = gtk_fixed_get_child_transform(fixed, child);
    graphene_point_t in = GRAPHENE_POINT_INIT(x, y), out;
    gsk_transform_transform_point(t, &in, &out);
    return {out.x, out.y};
}

struct FixedChild {
    Ref<GtkWidget> fixed = Ref<GtkWidget>::take(gtk_fixed_new());
    GtkWidget* child = gtk_label_new("x");

    FixedChild() { gtk_fixed_put(GTK_FIXED(fixed.get()), child, 0, 0); }
    GtkFixed* as_fixed() const { return GTK_FIXED(fixed.get()); }
};

TEST(ChildTransform, TurnsAboutTheAnchorFromTheStoredPosition) {
    ensure_gtk();
    struct Case {
        const char* what;
        std::optional<std::pair<float, float>> stored;
        core::MotionRecord transform;
        std::pair<float, float> probe;     // a point of the 100 × 40 child
        std::pair<double, double> expected;
    };
    core::MotionRecord turned;
    turned.rotation = 90;
    core::MotionRecord anchored_at_origin;
    anchored_at_origin.anchor_x = anchored_at_origin.anchor_y = 0;
    core::MotionRecord moved_scaled;
    moved_scaled.translate_x = 5;
    moved_scaled.scale_x = 2;
    moved_scaled.scale_y = 0.5;
    core::MotionRecord nan_rotation;
    nan_rotation.rotation = std::nan("");
    const Case cases[] = {
        {"a quarter turn keeps the centre", std::pair{10.f, 20.f}, turned, {50, 20}, {60, 40}},
        {"a quarter turn swings the corner", std::pair{10.f, 20.f}, turned, {0, 0}, {80, -10}},
        {"identity: a plain translation", std::pair{10.f, 20.f}, {}, {0, 0}, {10, 20}},
        {"no stored position: the origin", std::nullopt, {}, {3, 4}, {3, 4}},
        {"anchor alone changed: same place", std::pair{10.f, 20.f}, anchored_at_origin, {0, 0}, {10, 20}},
        {"scale about the centre, then moved", std::pair{0.f, 0.f}, moved_scaled, {0, 0}, {5 - 50, 10}},
    };
    for (const Case& c : cases) {
        FixedChild f;
        if (c.stored) toolkit::set_child_position(f.child, c.stored->first, c.stored->second);
        toolkit::apply_child_transform(f.as_fixed(), f.child, c.transform, 100, 40);
        const auto [x, y] = placed(f.as_fixed(), f.child, c.probe.first, c.probe.second);
        EXPECT_NEAR(x, c.expected.first, 1e-3) << c.what;
        EXPECT_NEAR(y, c.expected.second, 1e-3) << c.what;
    }
    // A NaN component is not the identity (it must take the full path, not be mistaken
    // for "no transform").
    EXPECT_FALSE(nan_rotation.is_identity());
}

TEST(ChildTransform, PositionAnimationsNeedAFixedParentAndEndAtTheTarget) {
    ensure_gtk();
    GtkBackend backend(std::vector<RendererEntry>{});
    // Not inside a GtkFixed: nothing happens, no transform is remembered.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* loose = gtk_label_new("loose");
    gtk_box_append(GTK_BOX(box), loose);
    Ref<GtkWidget> box_ref = Ref<GtkWidget>::take(box);
    core::MotionRecord target;
    target.translate_x = 30;
    target.rotation = 45;
    backend.animate_position(view_of(g_object_ref(loose)), target, core::Transition{0, 100}, 100, 40);
    EXPECT_TRUE(toolkit::current_transform(loose).is_identity());

    // In a mapped window's fixed: the first animation starts from the identity and
    // ends at the target.
    GtkWidget* window = gtk_window_new();
    GtkWidget* fixed = gtk_fixed_new();
    GtkWidget* child = gtk_label_new("moving");
    gtk_widget_set_size_request(child, 100, 40);
    gtk_fixed_put(GTK_FIXED(fixed), child, 0, 0);
    gtk_window_set_child(GTK_WINDOW(window), fixed);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(testing::spin_until([&] { return gtk_widget_get_mapped(child); }));
    toolkit::set_child_position(child, 10, 20);
    const core::NativeView view = view_of(g_object_ref(child));
    backend.animate_position(view, target, core::Transition{0, 150}, 100, 40);
    EXPECT_EQ(toolkit::current_transform(child), target);
    // Somewhere along the way the centre has moved only part of the 30 points, and
    // in the end all of them.
    const auto centre_x = [&] { return placed(GTK_FIXED(fixed), child, 50, 20).first; };
    EXPECT_TRUE(testing::spin_until([&] { return centre_x() > 60.5 && centre_x() < 89.5; }));
    EXPECT_TRUE(testing::spin_until([&] { return std::abs(centre_x() - 90) < 1e-3; }));
    // A new placement moves the turned child with its transform (the anchor follows
    // the new size).
    backend.place_child(view, core::Rect{50, 60, 200, 40}, std::nullopt);
    EXPECT_EQ(toolkit::child_position(child), (std::pair<float, float>{50, 60}));
    const auto [cx, cy] = placed(GTK_FIXED(fixed), child, 100, 20);
    EXPECT_NEAR(cx, 50 + 30 + 100, 1e-3);
    EXPECT_NEAR(cy, 60 + 20, 1e-3);
    // Without a transition the transform is set at once and remembered.
    core::MotionRecord back;
    backend.animate_position(view, back, std::nullopt, 100, 40);
    EXPECT_TRUE(toolkit::current_transform(child).is_identity());
    EXPECT_NEAR(placed(GTK_FIXED(fixed), child, 0, 0).first, 50, 1e-3);
    gtk_window_destroy(GTK_WINDOW(window));
}

// Set by the renderer's release: whether the widget's records were still there.
std::optional<bool> g_release_saw_records;

Renderer releasing_renderer() {
    Renderer r;
    r.kind = "test.releasing";
    r.create = [](const core::Props&, std::uint64_t) { return gtk_label_new("r"); };
    r.release = [](GtkWidget* w) { g_release_saw_records = toolkit::child_position(w).has_value(); };
    return r;
}

TEST(WidgetRelease, TheRendererFirstThenTheRecordsThenTheParent) {
    ensure_gtk();
    GtkBackend backend(std::vector<RendererEntry>{{&releasing_renderer}});
    for (const bool in_cell : {false, true}) {
        g_release_saw_records.reset();
        Ref<GtkWidget> parent = Ref<GtkWidget>::take(in_cell ? cell::create() : gtk_fixed_new());
        GtkWidget* child = gtk_label_new("child");
        if (in_cell) gtk_widget_set_parent(child, parent.get());
        else gtk_fixed_put(GTK_FIXED(parent.get()), child, 0, 0);
        const core::NativeView view = view_of(g_object_ref(child));
        toolkit::set_child_position(child, 3, 4);
        backend.release_widget("test.releasing", view);
        EXPECT_EQ(g_release_saw_records, std::optional<bool>(true)) << in_cell;
        backend.remove_from_stack(view);
        EXPECT_FALSE(toolkit::child_position(child).has_value()) << in_cell;
        EXPECT_EQ(gtk_widget_get_parent(child), nullptr) << in_cell;
    }
}

}  // namespace
}  // namespace kiv::gtk
