/*
 * Tests saving and restoring window frames in a tab-separated file under the configuration
 * directory. Each line holds a key, x, y, width, height and a flag; frames::parse_line reads a
 * line and frames::format_line writes one. frames::save rewrites the file atomically, replacing
 * every valid line of its key and keeping all other lines. Restoring, directly or at window
 * startup, drops a saved position that overlaps the monitor too little. FramesFile points the
 * configuration home at a private temporary directory, so each test works on its own copy of the
 * file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kiv/core/dirs.hpp"
#include "windows_fixture.hpp"

namespace kiv::core::test {
namespace {

namespace fs = std::filesystem;

// A private configuration home for one test.
class FramesFile {
public:
    // home_ is named by process id and object address, so two test processes or two instances use
    // different directories. home_ must stay declared before env_, because env_ is built from
    // home_.c_str() and members are initialized in declaration order.
    FramesFile()
        : home_(fs::temp_directory_path() / ("kiv-frames-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(reinterpret_cast<std::uintptr_t>(this)))),
          env_("XDG_CONFIG_HOME", home_.c_str()),
          app_id_("KIV_APP_ID", "test.frames") {
        // Clears any leftover directory of the same name so the test starts without a frames file.
        fs::remove_all(home_);
    }
    ~FramesFile() { fs::remove_all(home_); }
    // Depends on the XDG_CONFIG_HOME and KIV_APP_ID values set by the members, so it only points
    // here while this object lives.
    fs::path path() const { return *dirs::config_dir() / frames::kFileName; }
    void write(const std::string& text) const {
        fs::create_directories(path().parent_path());
        // Binary mode writes line endings as given, so a test can plant a \r\n line.
        std::ofstream(path(), std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream in(path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    fs::path home_;
    ScopedEnv env_;
    ScopedEnv app_id_;
};

TEST(FrameFile, LineParsing) {
    struct Case {
        const char* line;
        std::optional<frames::SavedFrame> expected;
    };
    const Case cases[] = {
        {"main\t120\t80\t960\t640\t0", frames::SavedFrame{"main", 120, 80, 960, 640, false}},
        {"b\t1\t2\t3\t4\t1\textra", frames::SavedFrame{"b", 1, 2, 3, 4, true}},
        {"\t-5\t1e2\t3.5\t4\ttrue", frames::SavedFrame{"", -5, 100, 3.5, 4, false}},
        {"b\t1\t2\t3\t4", std::nullopt},               // five fields
        {"a\t0\t0\t-5\t100\t0", std::nullopt},         // width not positive
        {"a\t0\t0\t5\t0\t0", std::nullopt},            // height not positive
        {"a\t 1\t0\t5\t5\t0", std::nullopt},           // numbers are not trimmed
        {"a\t0\t0\tNaN\t5\t0", std::nullopt},          // a size that no window can take
        {"a\t0\t0\t5\tinf\t0", std::nullopt},
        {"a\tinf\t0\t5\t5\t0", frames::SavedFrame{"a", INFINITY, 0, 5, 5, false}},
    };
    // The cases show the rules. Exactly six fields are needed and any extra is ignored; the word
    // true reads as a false flag. Numbers accept exponents but not leading spaces. Width and
    // height must be finite and positive, while x may be infinite.
    for (const Case& c : cases) EXPECT_EQ(frames::parse_line(c.line), c.expected) << c.line;
    // 80.5 keeps its fraction and a true flag is written as 1.
    EXPECT_EQ(frames::format_line(frames::SavedFrame{"main", 120, 80.5, 960, 640, true}), "main\t120\t80.5\t960\t640\t1");
}

TEST(FrameFile, SaveKeepsMalformedLinesAndReplacesEveryLineOfTheKey) {
    FramesFile file;
    file.write("a\t0\t0\t-5\t100\t0\na\t10\t20\t300\t200\t1\r\nnot a frame\nb\t1\t2\t3\t4\t0\na\t5\t5\t50\t50\t0");
    EXPECT_EQ(frames::lookup("a"), (frames::SavedFrame{"a", 10, 20, 300, 200, true})) << "the first is rejected by its width";
    // save removes every valid a line, including the one ending in \r\n and the last one without a
    // newline. It keeps the rejected a line and the other lines in place, and appends the new
    // frame with a trailing newline.
    frames::save(frames::SavedFrame{"a", 1, 2, 640, 480, false});
    EXPECT_EQ(file.read(), "a\t0\t0\t-5\t100\t0\nnot a frame\nb\t1\t2\t3\t4\t0\na\t1\t2\t640\t480\t0\n");

    // Keys that would inject lines are never written.
    frames::save(frames::SavedFrame{"x\ty", 1, 2, 3, 4, false});
    // A key containing a tab or a newline is refused, so the file below is unchanged.
    frames::save(frames::SavedFrame{"x\ny", 1, 2, 3, 4, false});
    EXPECT_EQ(file.read(), "a\t0\t0\t-5\t100\t0\nnot a frame\nb\t1\t2\t3\t4\t0\na\t1\t2\t640\t480\t0\n");
    std::vector<std::string> leftovers;
    for (auto& e : fs::directory_iterator(file.path().parent_path())) leftovers.push_back(e.path().filename().string());
    EXPECT_EQ(leftovers, std::vector<std::string>{frames::kFileName}) << "no temporary file is left behind";
}

TEST(FrameFile, RoundTripThroughAWindowAndTheOverlapRule) {
    on_fresh_thread([] {
        FramesFile file;
        {
            // A default size of 960x640 and no saved frame yet.
            WindowApp app = start_window_app(AppConfig::defaults().with_frame_key("main").with_default_size(960, 640));
            EXPECT_TRUE(window_commands(app.b()).empty()) << "nothing remembered yet";
            // The backend will report a 1x1 frame at 100,60 when asked, after which the window
            // state changes through event 2.
            app.b().frame_answer = WindowFrame{100, 60, 1, 1, false};
            tree::emit_event(app.main().to_u64(), BackendEvent::window_state(2));
            tree::layout_now();  // the laid-out size replaces the native one
            // Termination saves the position from the backend and the size from layout: 100,60 and
            // 960x640, with flag 1.
            lifecycle::deliver(LifecyclePhase::WillTerminate);
            EXPECT_EQ(file.read(), "main\t100\t60\t960\t640\t1\n");
        }
        struct Case {
            double x;
            bool keeps_position;
        };
        // Monitor 0..1920 wide: a 960-wide frame at x overlaps 1920 - x points.
        for (const Case c : {Case{1920 - 63, false}, Case{1920 - 64, true}}) {
            frames::save(frames::SavedFrame{"main", c.x, 60, 960, 640, true});
            on_fresh_thread([&] {
                // No default size is given, so 960x640 comes from the file, and the saved flag 1
                // appears as the state 2 command.
                WindowApp app = start_window_app(AppConfig::defaults().with_frame_key("main"));
                reactive::flush_now();
                const std::string position = c.keeps_position ? base::format_double(c.x) + ",60" : "-";
                EXPECT_EQ(window_commands(app.b()), (std::vector<std::string>{"frame " + position + " 960x640", "state 2"}));
            });
        }
    });
}

TEST(FrameFile, NothingSavedWhenTheBackendCannotTellOrTheWindowIsMinimized) {
    on_fresh_thread([] {
        FramesFile file;
        file.write("main\t1\t2\t300\t200\t0\n");
        WindowApp app = start_window_app(AppConfig::defaults().with_frame_key("main"));
        app.b().monitor_list.clear();  // the synthesized monitor: the unlaid main root is 0 x 0
        frames::restore(app.main(), "main");
        // The position is dropped and only the saved size 300x200 is applied.
        EXPECT_EQ(window_commands(app.b()).back(), "frame - 300x200");
        frames::save_all();  // the backend reports no frame
        app.b().frame_answer = WindowFrame{5, 5, 10, 10, false};
        // Minimized and fullscreen windows are not remembered, so the file keeps its original
        // line.
        frames::remember(app.main(), "main", WindowState::Minimized);
        frames::remember(app.main(), "main", WindowState::Fullscreen);
        EXPECT_EQ(file.read(), "main\t1\t2\t300\t200\t0\n");
    });
}

// A child process rewrites the frame file over and over and is killed at some point of
// a write: the file is always the whole old or the whole new text, never a cut one.
TEST(FrameFile, SurvivesACrashInTheMiddleOfASave) {
    FramesFile file;
    auto text_with = [](double x) {
        std::string text;
        // Sixty thousand lines make each write large enough that a kill can land in the middle of
        // one.
        for (int i = 0; i < 60000; ++i)
            text += frames::format_line(frames::SavedFrame{"window-" + std::to_string(i), x, 2, 300, 200, false}) + "\n";
        return text;
    };
    const std::string a = text_with(1), b = text_with(2);
    file.write(a);
    for (int delay_ms : {5, 20, 45, 80, 130}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop; it alternates b and a until it is killed.
            for (int i = 0;; ++i) (void)frames::write_file_atomically(file.path().string(), i % 2 ? a : b);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const std::string after = file.read();
        EXPECT_TRUE(after == a || after == b) << "a cut file of " << after.size() << " bytes after " << delay_ms << " ms";
    }
    // Saving through the file keeps every other window's line and the file's permissions.
    fs::permissions(file.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    frames::save(frames::SavedFrame{"main", 0, 0, 640, 480, false});
    // The 60000 window lines plus the new main line.
    EXPECT_EQ(frames::read_lines().size(), 60001u);
    EXPECT_EQ(fs::status(file.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace kiv::core::test
