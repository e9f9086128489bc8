/*
 * Drives widget animations through libadwaita timed animations and keeps per-widget records in two
 * thread-local registries. One registry holds the running opacity and transform animations plus
 * the last target transform; the other holds each GtkFixed child's stored position.
 * animate_opacity and animate_position start a play, then swap it into the record; the animation
 * being replaced is not cancelled but stopped by clearing its shared live flag.
 * apply_child_transform combines the stored position with a MotionRecord into a GskTransform, and
 * both animate_position and the backend's place_child rely on it. Two tick helpers wrap GTK
 * frame-clock callbacks: one runs once and comes with a cancel handle, the other repeats while its
 * step returns true.
 */
#include "lib/animation.hpp"

#include <cmath>

#include "kiv/gtk/backend.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/state.hpp"

namespace kiv::gtk {

namespace {

using core::MotionRecord;

// A running animation and the flag its target checks: an animation that was replaced
// stops touching the widget even while GTK still advances it.
struct Running {
    Ref<AdwAnimation> animation;
    std::shared_ptr<bool> live;

    void stop() {
        if (live) *live = false;
    }
};

struct WidgetAnimation {
    std::optional<Running> opacity;
    std::optional<Running> transform;
    MotionRecord current;
};

NativeRegistry<WidgetAnimation>& animations() {
    // The function given to install receives a record and stops both of its animations through
    // their live flags.
    thread_local auto reg = NativeRegistry<WidgetAnimation>::install(
        std::make_shared<const std::function<void(WidgetAnimation)>>([](WidgetAnimation a) {
            if (a.opacity) a.opacity->stop();
            if (a.transform) a.transform->stop();
        }));
    return reg;
}

NativeRegistry<std::pair<float, float>>& positions() {
    // Installed without a function; positions are keyed by widget, like the animation records.
    thread_local auto reg = NativeRegistry<std::pair<float, float>>::install();
    return reg;
}

// Stores `update` into the widget's record, creating the record on first use.
template <class F>
void with_record(GtkWidget* w, F&& update) {
    // Look-up uses widget_key while insert takes the GObject. A fresh record is created only when
    // no record exists under that key, so existing animations are kept.
    const std::uint64_t key = widget_key(w);
    if (!animations().contains(key)) animations().insert(G_OBJECT(w), WidgetAnimation{});
    animations().with_mut(key, [&](WidgetAnimation& a) {
        std::forward<F>(update)(a);
        // A placeholder result; the update works through the reference.
        return 0;
    });
}

// What an animation target gets for each value: the widget and the step to apply.
struct Target {
    GtkWidget* widget;
    std::shared_ptr<bool> live;
    // The setter for one value, e.g. gtk_widget_set_opacity for opacity, or a transform mix for
    // position.
    std::function<void(GtkWidget*, double)> apply;
};

// Plays from `from` to `to` over t.duration_ms, with the easing for t.curve. The Target is
// heap-allocated and handed to libadwaita with a destroy function, so it is freed together with
// the callback target. The live flag is shared with the returned Running, so stop can still reach
// the callback.
Running play(GtkWidget* w, double from, double to, const core::Transition& t, std::function<void(GtkWidget*, double)> apply) {
    auto live = std::make_shared<bool>(true);
    auto* target_data = new Target{w, live, std::move(apply)};
    AdwAnimationTarget* target = adw_callback_animation_target_new(
        [](double value, gpointer d) {
            auto* t = static_cast<Target*>(d);
            // A replaced animation keeps ticking inside GTK; this check drops its values.
            if (!*t->live) return;
            toolkit::guarded([&] { t->apply(t->widget, value); });
        },
        target_data, [](gpointer d) { delete static_cast<Target*>(d); });
    AdwAnimation* animation = adw_timed_animation_new(w, from, to, t.duration_ms, target);
    adw_timed_animation_set_easing(ADW_TIMED_ANIMATION(animation), easing_for(t.curve));
    adw_animation_play(animation);
    return Running{Ref<AdwAnimation>::adopt(animation), live};
}

}  // namespace

// Maps the curve code: 0 linear, 1 ease-in cubic, 2 ease-out cubic, 4 ease-out back; any unlisted
// value, e.g. 7, gets ease-in-out cubic.
AdwEasing easing_for(std::uint32_t curve) noexcept {
    switch (curve) {
        case 0: return ADW_LINEAR;
        case 1: return ADW_EASE_IN_CUBIC;
        case 2: return ADW_EASE_OUT_CUBIC;
        case 4: return ADW_EASE_OUT_BACK;
        default: return ADW_EASE_IN_OUT_CUBIC;
    }
}

void GtkBackend::animate_opacity(const NativeView& view, const std::optional<Transition>& t, double opacity) {
    GtkWidget* w = view.as<GtkWidget>();
    if (!w) return;
    // A NaN or infinite opacity becomes fully opaque rather than reaching GTK.
    if (!std::isfinite(opacity)) opacity = 1.0;
    // Without a transition, any running opacity animation is stopped and the value is set at once.
    if (!t || t->is_none()) {
        with_record(w, [](WidgetAnimation& a) {
            if (a.opacity) a.opacity->stop();
            a.opacity.reset();
        });
        gtk_widget_set_opacity(w, opacity);
        return;
    }
    // Starts from the opacity currently shown, which may be midway through an earlier animation.
    // For example, if a 0→1 fade is at 0.4 when a fade to 0 arrives, the new animation runs 0.4→0.
    const double start = gtk_widget_get_opacity(w);
    // The end value is set first; the animation then writes its intermediate values over it.
    gtk_widget_set_opacity(w, opacity);
    Running running = play(w, start, opacity, *t, [](GtkWidget* widget, double v) { gtk_widget_set_opacity(widget, v); });
    // The new animation is stored only after play has started; the one it replaces is stopped
    // through its flag.
    with_record(w, [&](WidgetAnimation& a) {
        if (a.opacity) a.opacity->stop();
        a.opacity = std::move(running);
    });
}

// Only children of a GtkFixed are transformed; any other widget is left alone. The old target is
// read before the new transform is applied. Without a transition that jump is final; with one, a
// 0→1 fraction mixes the old and new transforms.
void GtkBackend::animate_position(const NativeView& view, const MotionRecord& motion, const std::optional<Transition>& t,
                                  double w, double h) {
    GtkWidget* widget = view.as<GtkWidget>();
    if (!widget) return;
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (!parent || !GTK_IS_FIXED(parent)) return;
    const MotionRecord old = toolkit::current_transform(widget);
    toolkit::apply_child_transform(GTK_FIXED(parent), widget, motion, w, h);
    if (!t || t->is_none()) {
        with_record(widget, [&](WidgetAnimation& a) {
            if (a.transform) a.transform->stop();
            a.transform.reset();
            // `current` records the target, so a later call interpolates from this target rather
            // than from a transform shown midway through an animation.
            a.current = motion;
        });
        return;
    }
    // w and h are captured, so the anchor stays at the same point of the size for the whole
    // animation.
    Running running = play(widget, 0, 1, *t, [old, motion, w, h](GtkWidget* child, double v) {
        GtkWidget* fixed = gtk_widget_get_parent(child);
        // The child may leave its GtkFixed while the animation still runs; from then on nothing is
        // applied.
        if (!fixed || !GTK_IS_FIXED(fixed)) return;
        // Each field is mixed linearly by the eased fraction v, e.g. translate_x 0→100 at v = 0.25
        // gives 25; anchors and any other fields come from the target motion.
        auto mix = [v](double a, double b) { return a + (b - a) * v; };
        MotionRecord now = motion;
        now.translate_x = mix(old.translate_x, motion.translate_x);
        now.translate_y = mix(old.translate_y, motion.translate_y);
        now.scale_x = mix(old.scale_x, motion.scale_x);
        now.scale_y = mix(old.scale_y, motion.scale_y);
        now.rotation = mix(old.rotation, motion.rotation);
        toolkit::apply_child_transform(GTK_FIXED(fixed), child, now, w, h);
    });
    with_record(widget, [&](WidgetAnimation& a) {
        if (a.transform) a.transform->stop();
        a.transform = std::move(running);
        a.current = motion;
    });
}

// A view that is not a widget gets an empty TickHandle. The `fired` flag, shared by the tick and
// the handle, turns a cancel after the tick into a no-op, because GTK has already dropped that
// callback id.
TickHandle GtkBackend::add_tick_callback(const NativeView& view, core::TickCallback callback) {
    GtkWidget* w = view.as<GtkWidget>();
    if (!w) return TickHandle();
    // Runs once, at the next frame; the handle cancels it until then.
    struct Tick {
        core::TickCallback callback;
        std::shared_ptr<bool> fired;
    };
    auto fired = std::make_shared<bool>(false);
    auto* data = new Tick{std::move(callback), fired};
    const guint id = gtk_widget_add_tick_callback(
        w,
        [](GtkWidget*, GdkFrameClock* clock, gpointer d) -> gboolean {
            auto* tick = static_cast<Tick*>(d);
            *tick->fired = true;
            // Moved out and cleared before it runs; the Tick itself is freed by GTK's destroy
            // function after G_SOURCE_REMOVE.
            auto cb = std::move(tick->callback);
            tick->callback = nullptr;
            // Frame time is in microseconds, so 2'500'000 becomes 2.5 seconds.
            const double seconds = static_cast<double>(gdk_frame_clock_get_frame_time(clock)) / 1'000'000.0;
            if (cb) toolkit::guarded([&] { cb(seconds); });
            return G_SOURCE_REMOVE;
        },
        data, [](gpointer d) { delete static_cast<Tick*>(d); });
    // A weak reference, so cancelling after the widget is gone does nothing.
    WeakRef<GtkWidget> weak(w);
    return TickHandle([weak, id, fired]() {
        if (*fired) return;
        if (auto widget = weak.lock()) gtk_widget_remove_tick_callback(widget.get(), id);
    });
}

}  // namespace kiv::gtk

namespace kiv::gtk::toolkit {

void set_child_position(GtkWidget* child, float x, float y) { positions().insert(G_OBJECT(child), {x, y}); }

std::optional<std::pair<float, float>> child_position(GtkWidget* child) { return positions().get(widget_key(child)); }

MotionRecord current_transform(GtkWidget* widget) {
    auto record = animations().get(widget_key(widget));
    return record ? record->current : MotionRecord{};
}

// An identity motion is only a translation to the stored position. Otherwise the transform moves
// to position plus translation plus the anchor point, rotates and scales, then moves back by the
// anchor, so rotation and scale pivot at the anchor. For example, anchor 0.5, 0.5 on a 100×40
// child pivots at 50, 20.
void apply_child_transform(GtkFixed* fixed, GtkWidget* child, const MotionRecord& t, double width, double height) {
    // A child that was never positioned is treated as sitting at 0, 0.
    const auto [x, y] = child_position(child).value_or(std::pair<float, float>{0.0f, 0.0f});
    GskTransform* transform = nullptr;
    if (t.is_identity()) {
        graphene_point_t at = GRAPHENE_POINT_INIT(x, y);
        transform = gsk_transform_translate(nullptr, &at);
    } else {
        const double w = width > 0 ? width : gtk_widget_get_width(child);
        const double h = height > 0 ? height : gtk_widget_get_height(child);
        const float px = static_cast<float>(t.anchor_x * w);
        const float py = static_cast<float>(t.anchor_y * h);
        graphene_point_t to = GRAPHENE_POINT_INIT(static_cast<float>(x + t.translate_x + px),
                                                  static_cast<float>(y + t.translate_y + py));
        transform = gsk_transform_translate(nullptr, &to);
        transform = gsk_transform_rotate(transform, static_cast<float>(t.rotation));
        transform = gsk_transform_scale(transform, static_cast<float>(t.scale_x), static_cast<float>(t.scale_y));
        graphene_point_t back = GRAPHENE_POINT_INIT(-px, -py);
        transform = gsk_transform_translate(transform, &back);
    }
    gtk_fixed_set_child_transform(fixed, child, transform);
    // gtk_fixed_set_child_transform takes its own reference, so the local one is dropped.
    gsk_transform_unref(transform);
}

// The step is heap-copied and freed by GTK's destroy function once the callback is removed,
// whether the step returned false or the id was removed.
TickRef add_tick(GtkWidget* widget, std::function<bool(GtkWidget*, GdkFrameClock*)> step) {
    auto* data = new std::function<bool(GtkWidget*, GdkFrameClock*)>(std::move(step));
    const guint id = gtk_widget_add_tick_callback(
        widget,
        [](GtkWidget* w, GdkFrameClock* clock, gpointer d) -> gboolean {
            auto& f = *static_cast<std::function<bool(GtkWidget*, GdkFrameClock*)>*>(d);
            return guarded(G_SOURCE_REMOVE, [&]() -> gboolean { return f(w, clock) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; });
        },
        data, [](gpointer d) { delete static_cast<std::function<bool(GtkWidget*, GdkFrameClock*)>*>(d); });
    // The id and a weak widget let a holder remove the tick later, provided the widget still
    // exists.
    return TickRef{WeakRef<GtkWidget>(widget), id};
}

}  // namespace kiv::gtk::toolkit
