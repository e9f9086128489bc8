/*
 * Checks the autodrive script parser and runner against a recording tree, then the appearance
 * helpers. Those helpers are right-to-left detection from a locale tag, the search field of the
 * active window, the forced-motion rule, and the dark and reduce-motion flags. The runner case
 * builds one slider and records every event it receives as text through event_text. It compares
 * that list with the commands of a single script, so the order of commands in the script and of
 * entries in the expected list must match.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kiv/base/log_capture.hpp"
#include "kiv/core/appearance.hpp"
#include "kiv/core/autodrive.hpp"
#include "kiv/reactive/effect.hpp"
#include "tree_fixture.hpp"
#include "windows_fixture.hpp"

namespace kiv::core::test {
namespace {

using autodrive::Command;

// Commands split on semicolons, with empty ones dropped, then on colons into an id, an action and
// an optional argument. The argument keeps any further colons, an empty argument differs from an
// absent one, and no spaces are trimmed.
TEST(Autodrive, ParserTable) {
    struct Case {
        const char* script;
        std::vector<Command> expected;
    };
    const Case cases[] = {
        {"city_rows;;shot:/tmp/a.png;", {{"city_rows", {}, {}}, {"shot", "/tmp/a.png", {}}}},
        {"shot:/tmp/x:y.png", {{"shot", "/tmp/x", "y.png"}}},
        {";;", {}},
        {"pane:drag:10:20:30", {{"pane", "drag", "10:20:30"}}},
        {"list:select:", {{"list", "select", ""}}},
        {" id: tap", {{" id", " tap", {}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(autodrive::parse(c.script), c.expected) << c.script;

    struct Select {
        const char* text;
        std::int64_t value;
    };
    // parse_select accepts an optional sign before digits and reads an empty text as 0. A lone
    // sign, trailing text, a leading space or a value beyond the int64 range yields -1.
    for (const Select s : {Select{"", 0}, Select{"+3", 3}, Select{"-12", -12}, Select{"-", -1}, Select{"+", -1},
                           Select{"2x", -1}, Select{" 2", -1}, Select{"99999999999999999999", -1}})
        EXPECT_EQ(autodrive::parse_select(s.text), s.value) << s.text;
    // Unparsable numbers read as 0, which the runner case relies on for value:abc.
    EXPECT_EQ(autodrive::parse_number("abc"), 0);
    EXPECT_EQ(autodrive::parse_number("2.5"), 2.5);
}

// Events a node received, as text.
std::string event_text(const BackendEvent& e) {
    std::string out = std::to_string(e.kind);
    for (double r : e.reals) out += " " + base::format_double(r);
    for (auto v : e.values) out += " v" + std::to_string(static_cast<std::int64_t>(v));
    if (!e.text.empty()) out += " '" + e.text + "'";
    // The byte is printed only for toggle and drag events, which are the ones whose byte the
    // runner case checks.
    if (e.kind == event_kind::kSwitchToggled || e.kind == event_kind::kDragged) out += " b" + std::to_string(e.byte);
    return out;
}

TEST(Autodrive, RunPostsTheEventsAndWritesScreenshots) {
    on_fresh_thread([] {
        auto rt = testing::install_recording_tree(800, 600);
        // The 100 by 40 slider sits at the root's origin, which puts its centre at 50, 20; that is
        // the position posted for taps and for the start of each drag.
        rt.backend->set_kind_size("kiv.slider", Size{100, 40});
        const NodeId slider = tree::create_node("kiv.slider", EmptyProps{}, LayoutOptions{});
        tree::append_child(rt.root, slider);
        tree::set_id(slider, "slider");
        tree::layout_now();
        std::vector<std::string> events;
        auto handler = std::make_shared<RecordingHandler>("s", &events);
        std::vector<std::string> received;
        handler->on_call = [&](const BackendEvent& e) { received.push_back(event_text(e)); };
        tree::add_handler(slider, handler);

        const auto dir = std::filesystem::temp_directory_path() / ("kiv-autodrive-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // The colon in the file name makes the parser split the path into an argument and extra
        // text. Finding the file at the full path shows the runner joins the two again.
        const std::string shot = (dir / "x:y.png").string();
        kiv::log::LogCapture logs(kiv::log::Level::Trace);
        // Commands map to entries in order. value:abc posts 0, and toggle is true only for the
        // exact text true. Each drag posts three events with bytes 0 to 2; drag:10 keeps a zero
        // offset, while drag:4:-2 moves to 54, 18. The unknown id only logs a warning, and text
        // posts two events carrying the whole of hi:there.
        autodrive::run("slider:tap;missing\"id:tap;slider:value:abc;slider:select:-;slider:select:+3;"
                       "slider:toggle:True;slider:toggle:true;slider:drag:10;slider:drag:4:-2;slider:press;"
                       "slider: tap;slider:text:hi:there;slider:select;shot:" + shot);
        EXPECT_EQ(received, (std::vector<std::string>{
                                "12 50 20", "4 0", "6 v-1", "6 v3", "3 b0", "3 b1",
                                "16 50 20 0 0 b0", "16 50 20 0 0 b1", "16 50 20 0 0 b2",
                                "16 50 20 0 0 b0", "16 54 18 4 -2 b1", "16 54 18 4 -2 b2",
                                "0", "33 0 'hi:there'", "1 'hi:there'"}));
        // The warning escapes the quote inside the id.
        EXPECT_EQ(logs.messages(kiv::log::Level::Warn),
                  std::vector<std::string>{"kiv autodrive: id \"missing\\\"id\" not found"});
        std::ifstream in(shot, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file must hold exactly the four bytes expected here, the PNG signature.
        EXPECT_EQ(bytes, std::string("\x89PNG", 4));
        std::filesystem::remove_all(dir);
    });
}

TEST(Appearance, RightToLeftLanguages) {
    struct Case {
        const char* tag;
        bool rtl;
    };
    // The primary language subtag is compared case-insensitively, with either an underscore or a
    // hyphen after it. A three-letter code, or a tag that starts with a separator, does not count.
    for (const Case c : {Case{"ar_EG", true}, Case{"AR", true}, Case{"he-IL", true}, Case{"fa", true},
                         Case{"ku", true}, Case{"ara", false}, Case{"en_US", false}, Case{"", false},
                         Case{"-ar", false}}) {
        EXPECT_EQ(lib::is_rtl_language(c.tag), c.rtl) << c.tag;
        ScopedEnv env("KIV_LOCALE", c.tag);
        // A fresh thread makes is_rtl read the locale just set rather than a value left over from
        // an earlier case.
        on_fresh_thread([&] { EXPECT_EQ(lib::is_rtl(), c.rtl) << c.tag; });
    }
    ScopedEnv env("KIV_LOCALE", "en_US");
    on_fresh_thread([] {
        // set_rtl overrides what the en_US locale would give.
        lib::set_rtl(true);
        EXPECT_TRUE(lib::is_rtl());
    });
}

TEST(Appearance, SearchFieldOfTheActiveWindow) {
    on_fresh_thread([] {
        WindowApp app = start_window_app();
        const NodeId field_a{1, 900}, field_b{1, 901};
        lib::register_search_field(field_a);
        lib::register_search_field(field_b);
        // Registering an existing field keeps a single pair and moves it to the newest position,
        // so field_a wins over field_b.
        lib::register_search_field(field_a);  // again: one pair, now the newest
        EXPECT_EQ(lib::active_search_field(), field_a);
        // Opening another window makes it the active one, and that window has no registered field.
        const NodeId other = windows::open_keyed_window(AppConfig::defaults(), label_content());
        EXPECT_EQ(lib::active_search_field(), std::nullopt) << "the other window has none";
        windows::mark_active(app.main());
        // Once field_a is removed, the older field_b of the main window becomes the active field
        // again.
        lib::unregister_search_field(field_a);
        EXPECT_EQ(lib::active_search_field(), field_b);
        lib::unregister_search_field(field_b);
        EXPECT_EQ(lib::active_search_field(), std::nullopt);
        (void)other;
    });
}

TEST(Appearance, ForcedMotionNeedsExactlyOne) {
    struct Case {
        const char* fast;
        const char* reduce;
        bool forced;
    };
    // Motion is forced only when exactly one of the two values is the exact text 1. A 1 with a
    // trailing space, or words such as yes and true, do not count.
    for (const Case c : {Case{"1", nullptr, true}, Case{"0", "1", true}, Case{"yes", nullptr, false},
                         Case{"true", "1 ", false}, Case{nullptr, nullptr, false}})
        EXPECT_EQ(animation::forced_by(c.fast, c.reduce), c.forced);
}

TEST(Appearance, DarkFlagFollowsTheBackend) {
    on_fresh_thread([] {
        // The mock loop's hooks let the effect below run once when it is created and again on
        // flush_now.
        loop();
        auto rt = testing::install_recording_tree();
        int runs = 0;
        bool last = true;
        reactive::with_owner(reactive::root_owner(), [&] {
            reactive::Effect::create([&] {
                ++runs;
                last = lib::is_dark();
            });
        });
        EXPECT_FALSE(last);
        rt.backend->dark = true;
        // Setting the appearance sends color_scheme 1 to the backend once and picks up its dark
        // flag, which reruns the effect for a second time.
        lib::set_appearance(1);
        reactive::flush_now();
        EXPECT_TRUE(last);
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(rt.backend->count("color_scheme 1"), 1u);

        rt.backend->motion_off = true;
        // The reduce-motion value is read again from the backend on this refresh.
        lib::refresh_reduce_motion();
        EXPECT_TRUE(lib::reduce_motion());
    });
}

}  // namespace
}  // namespace kiv::core::test
