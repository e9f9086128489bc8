/*
 * Checks the ambient layer. It covers how window widths and heights map to size classes, and how
 * an effect that reads the classes reruns only when a class actually changes. It also covers how a
 * forced override holds and ends, and how the safe-area top inset and the default window size are
 * read from a pending value or from environment variables. Cases that touch per-thread state run
 * on a fresh thread, so each one starts with an empty registry and runtime.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kiv/reactive/effect.hpp"
#include "windows_fixture.hpp"

namespace kiv::core::test {
namespace {

// Height classes break at 480 and 900, and width classes break at 600, 840, 1200 and 1600. The
// first field of SizeClasses is the height class, as the {1200, 0} case giving {0, 3} shows. NaN
// falls to class 0 and infinity falls to the top width class.
TEST(Ambient, Classification) {
    struct Case {
        double width, height;
        SizeClasses expected;
    };
    const Case cases[] = {
        {599.99, 479, {0, 0}},   {600, 480, {1, 1}},   {839.9, 899.9, {1, 1}}, {840, 900, {2, 2}},
        {1199, 2000, {2, 2}},    {1200, 0, {0, 3}},    {1600, 900, {2, 4}},    {NAN, NAN, {0, 0}},
        {INFINITY, -1, {0, 4}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ambient::classes_for_size(c.width, c.height), c.expected) << c.width << "x" << c.height;
    EXPECT_EQ(ambient::width_class_from_name("extra-large"), 4);
    // Height classes have no name large, so the lookup yields nothing rather than a number.
    EXPECT_EQ(ambient::height_class_from_name("large"), std::nullopt);
}

TEST(Ambient, ResizesWithinOneClassRerunNothing) {
    on_fresh_thread([] {
        WindowApp app = start_window_app(AppConfig::defaults().with_default_size(700, 500));
        std::vector<std::string> seen;
        reactive::with_owner(reactive::root_owner(), [&] {
            // The effect reads the classes once when it is created, before any resize, which is
            // why the first recorded entry is none.
            reactive::Effect::create([&, main = app.main()] {
                auto c = ambient::size_classes(main);
                seen.push_back(c ? std::to_string(c->height) + "/" + std::to_string(c->width) : "none");
            });
        });
        auto resize = [&](double w, double h) {
            tree::emit_event(app.main().to_u64(), BackendEvent::window_resized(w, h));
            reactive::flush_now();
        };
        resize(700, 500);
        // Counting placement calls after the first resize lets the next step show that a resize
        // within the same classes causes no layout pass.
        const std::size_t places = app.b().count("place");
        resize(800, 600);  // same classes
        EXPECT_EQ(app.b().count("place"), places) << "no layout pass within one class";
        // A width of 900 moves the width class to 2 while a height of 600 stays in height class 1,
        // giving 1/2; a height of 950 then lifts the height class to 2.
        resize(900, 600);
        resize(900, 950);
        EXPECT_EQ(seen, (std::vector<std::string>{"none", "1/1", "1/2", "2/2"}));
        EXPECT_EQ(ambient::record(app.main()).natural.get_untracked(), (SizeClasses{2, 2}));

        // Forced classes hold through resizes; ending the override restores the real ones.
        ambient::override_size_classes(0, 0);
        // Underneath the override, the natural classes follow this resize to {2, 4}, and these are
        // what reappear once the override ends.
        resize(1700, 950);
        EXPECT_EQ(ambient::peek_size_classes(app.main()), (SizeClasses{0, 0}));
        ambient::clear_size_class_override();
        reactive::flush_now();
        EXPECT_EQ(ambient::peek_size_classes(app.main()), (SizeClasses{2, 4}));
        EXPECT_EQ(seen.back(), "2/4");
    });
}

// Without any resize the window has no natural classes, so clearing the override leaves the forced
// values in place instead of falling back.
TEST(Ambient, OverrideWithoutRealClassesStays) {
    on_fresh_thread([] {
        EXPECT_EQ(ambient::current_size_classes(), std::nullopt) << "no tree installed";
        WindowApp app = start_window_app();
        ambient::override_size_classes(2, 3);
        ambient::clear_size_class_override();
        EXPECT_EQ(ambient::current_size_classes(), (SizeClasses{2, 3}));
    });
}

TEST(Ambient, SafeAreaFromThePendingValueOrTheEnvironment) {
    struct Case {
        const char* value;
        double top;
    };
    // The variable is parsed strictly: a leading space, non-numeric text, infinity and NaN each
    // give a zero top inset, while a negative number is kept.
    for (const Case c : {Case{"12.5", 12.5}, Case{" 12.5", 0}, Case{"abc", 0}, Case{"inf", 0}, Case{"NaN", 0},
                         Case{nullptr, 0}, Case{"-3", -3}}) {
        ScopedEnv env("KIV_SAFE_AREA_TOP", c.value);
        on_fresh_thread([&] {
            testing::install_recording_tree();
            EXPECT_EQ(ambient::record(NodeId{1, 100}).safe_area.get_untracked(), (SafeAreaInsets{c.top, 0, 0, 0}))
                << (c.value ? c.value : "unset");
        });
    }
    ScopedEnv env("KIV_SAFE_AREA_TOP", "7");
    on_fresh_thread([] {
        // A pending safe area is consumed by the next record created; later records, and
        // create_ambient_record, fall back to the variable's 7.
        ambient::set_pending_safe_area(SafeAreaInsets{30, 0, 0, 0});
        EXPECT_EQ(ambient::record(NodeId{1, 1}).safe_area.get_untracked().top, 30);
        EXPECT_EQ(ambient::record(NodeId{1, 2}).safe_area.get_untracked().top, 7) << "the pending value is used once";
        EXPECT_EQ(lib::create_ambient_record(reactive::root_owner()).safe_area.top, 7);
    });
}

TEST(Ambient, WindowSizeOverrideFromTheEnvironment) {
    struct Case {
        const char* value;
        Size size;
    };
    // Sizes are written width by height with a lowercase x. Surrounding whitespace, including
    // non-breaking and ideographic spaces, is skipped, and exponent notation is read. Zero,
    // negative or non-finite parts, an uppercase X, a missing height or a byte that is not valid
    // UTF-8 all leave the 480 by 640 default.
    for (const Case c : {Case{"1024x768", {1024, 768}}, Case{"infx768", {480, 640}}, Case{"1024xnan", {480, 640}},
                         Case{"0x768", {480, 640}}, Case{" 800 x\t600 ", {800, 600}},
                         Case{"\u00a0800\u3000x600", {800, 600}}, Case{"800X600", {480, 640}}, Case{"800x", {480, 640}},
                         Case{"-5x600", {480, 640}}, Case{"1e3x7e2", {1000, 700}}, Case{"\xff" "800x600", {480, 640}}}) {
        AppConfig config = AppConfig::defaults();
        lib::apply_window_env(config, c.value);
        EXPECT_EQ(config.default_size, c.size) << c.value;
    }
}

}  // namespace
}  // namespace kiv::core::test
