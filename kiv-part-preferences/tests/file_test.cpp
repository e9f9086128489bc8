/*
 * Tests the key=value preference file module. The cases cover escaping and parsing tables,
 * resolving the store path from environment variables, round trips in sorted key order, and how
 * saves behave under killed processes, concurrent processes and threads, unwritable folders,
 * unreadable stores and non-UTF-8 content. Most tests use the StoreDir fixture, which points
 * KIV_PREFS_DIR at a fresh temporary folder and sets the application id to "test.app", so the
 * store is "test.app.store" in that folder. The tests based on fork let child processes write
 * while the parent checks that the file on disk stays whole.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "kiv/prefs/file.hpp"

namespace fs = std::filesystem;
namespace file = kiv::prefs::file;
using kiv::prefs::PrefStore;

namespace {

// Reads raw bytes; a missing file gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binary and truncating, so the bytes on disk are exactly `text` with no newline translation.
void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A fresh folder as KIV_PREFS_DIR and "test.app" as the application id.
class StoreDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/kiv-prefs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KIV_PREFS_DIR", dir_.c_str(), 1);
        setenv("KIV_APP_ID", "test.app", 1);
        store_ = dir_ / "test.app.store";
    }
    void TearDown() override {
        unsetenv("KIV_PREFS_DIR");
        unsetenv("KIV_APP_ID");
        std::error_code ec;
        // Gives the owner full permissions back before removal, so a folder whose permissions were
        // reduced can still be deleted; errors are swallowed through ec.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path dir_, store_;
};

}  // namespace

// Escape rules in the table: '=' becomes \e, a line feed \n, a carriage return \r, and a backslash
// is doubled, while multibyte UTF-8 passes through. Each case is checked in both directions.
TEST(PrefFormat, EscapesAndLinesTable) {
    struct Case {
        const char* raw;
        const char* escaped;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a=b", "a\\eb"},
        {"line\nbreak", "line\\nbreak"},
        {"cr\rhere", "cr\\rhere"},
        {"back\\slash", "back\\\\slash"},
        {"\\e", "\\\\e"},
        {"é=ü\n", "é\\eü\\n"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file::escape(c.raw), c.escaped) << c.raw;
        EXPECT_EQ(file::unescape(c.escaped), c.raw) << c.escaped;
    }
    // An unknown escape drops the backslash and keeps the letter; a lone trailing backslash is
    // dropped.
    EXPECT_EQ(file::unescape("a\\q"), "aq");
    EXPECT_EQ(file::unescape("a\\"), "a");

    struct Parse {
        const char* text;
        PrefStore expected;
    };
    // Parse rules in the table: lines without '=' are skipped, the first '=' splits key from
    // value, a later duplicate key wins, spaces are kept, and CRLF line ends are accepted.
    const Parse parses[] = {
        {"x\n\nk=\n=v\n", {{"k", ""}, {"", "v"}}},
        {"k=a\\q\nj=a\\", {{"k", "aq"}, {"j", "a"}}},
        {"k=1\nk=2\n", {{"k", "2"}}},
        {"k=a=b\n", {{"k", "a=b"}}},
        {"a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {" k = v ", {{" k ", " v "}}},
        {"k=v\r", {{"k", "v\r"}}},  // a carriage return is dropped only before a line feed
    };
    for (const auto& p : parses) EXPECT_EQ(file::parse(p.text), p.expected) << p.text;
}

TEST_F(StoreDir, RoundTripThroughTheFileInKeyOrder) {
    const PrefStore entries = {
        {"z.last", "value with = and \\ and\nnew line and \r"},
        {"a=key", "plain"},
        {"B", "upper case sorts first"},
        {"é", "non-ASCII key"},
        {"empty", ""},
    };
    // Written in reverse so the expected file shows that sorting is by key bytes, not by insertion
    // order: "B" comes before lowercase "a", and the two-byte "é" comes last.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) ASSERT_TRUE(file::set(it->first, it->second));
    EXPECT_EQ(read_file(store_),
              "B=upper case sorts first\n"
              "a\\ekey=plain\n"
              "empty=\n"
              "z.last=value with \\e and \\\\ and\\nnew line and \\r\n"
              "é=non-ASCII key\n");
    EXPECT_EQ(file::load(), entries);
    for (const auto& [k, v] : entries) EXPECT_EQ(file::get(k), v);
    // A finished save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir_ / "test.app.store.tmp"));

    EXPECT_TRUE(file::remove("empty"));
    EXPECT_EQ(file::get("empty"), std::nullopt);
    EXPECT_TRUE(file::set("a=key", "changed"));
    EXPECT_EQ(file::get("a=key"), "changed");
}

TEST_F(StoreDir, CrlfFileReadsCorrectly) {
    fs::copy_file(fs::path(KIV_TEST_FIXTURES) / "crlf.store", store_);
    EXPECT_EQ(file::load(), (PrefStore{{"a", "one"}, {"b", "two"}, {"c", "a\nb"}}));
    ASSERT_TRUE(file::set("d", "four"));
    EXPECT_EQ(read_file(store_), "a=one\nb=two\nc=a\\nb\nd=four\n");
}

TEST_F(StoreDir, RemovingAnAbsentKeyDoesNotWrite) {
    ASSERT_TRUE(file::set("k", "v"));
    auto before = fs::last_write_time(store_);
    // The pause makes a rewrite show a later modification time, even on file systems with coarse
    // timestamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(file::remove("absent"));
    EXPECT_EQ(fs::last_write_time(store_), before);
    EXPECT_FALSE(fs::exists(dir_ / "test.app.store.tmp"));
}

// The rows trace the resolution order. A non-empty KIV_PREFS_DIR gives "<dir>/<id>.store", with
// "dev.kiv.app" for a missing or empty id. Next comes an absolute KIV_DATA_DIR, giving
// "config/preferences.store", then XDG_CONFIG_HOME with "<id>/preferences.store", then HOME with
// ".config/<id>". Relative values are skipped, and with nothing else left the result is nullopt.
TEST(PrefPath, StorePathTable) {
    struct Case {
        const char* prefs_dir;
        const char* app_id;
        const char* data_dir;
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/p", "org.example.App", nullptr, nullptr, nullptr, "/p/org.example.App.store"},
        {"/p", nullptr, nullptr, nullptr, nullptr, "/p/dev.kiv.app.store"},
        {"/p", "", nullptr, nullptr, nullptr, "/p/dev.kiv.app.store"},
        // An id cannot move the file out of its folder.
        {"/p", "../../etc/passwd", nullptr, nullptr, nullptr, "/p/.._.._etc_passwd.store"},
        {"/p", "..", nullptr, nullptr, nullptr, "/p/kiv-app.store"},
        {"", "id", "/data", nullptr, nullptr, "/data/config/preferences.store"},
        {nullptr, "id", "relative", "/xdg", nullptr, "/xdg/id/preferences.store"},
        {nullptr, "a:b", nullptr, nullptr, "/home/u", "/home/u/.config/a_b/preferences.store"},
        {nullptr, "id", nullptr, "rel", "rel", std::nullopt},
    };
    auto set_or_unset = [](const char* name, const char* v) {
        if (v) setenv(name, v, 1);
        else unsetenv(name);
    };
    // The value is copied because the pointer from getenv may not survive the later setenv and
    // unsetenv calls.
    const char* saved_home = std::getenv("HOME");
    std::string home_copy = saved_home ? saved_home : "";
    for (const auto& c : cases) {
        set_or_unset("KIV_PREFS_DIR", c.prefs_dir);
        set_or_unset("KIV_APP_ID", c.app_id);
        set_or_unset("KIV_DATA_DIR", c.data_dir);
        set_or_unset("XDG_CONFIG_HOME", c.xdg);
        set_or_unset("HOME", c.home);
        auto p = file::store_path();
        EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.expected)
            << (c.app_id ? c.app_id : "(no id)");
    }
    for (const char* v : {"KIV_PREFS_DIR", "KIV_APP_ID", "KIV_DATA_DIR", "XDG_CONFIG_HOME"}) unsetenv(v);
    if (saved_home) setenv("HOME", home_copy.c_str(), 1);
    // Outer whitespace is trimmed, and the tab and the control byte each become '_'.
    EXPECT_EQ(file::app_dir_name(" my\tapp\x01 "), "my_app_");
}

// The stray temporary file is ignored on read and replaced by the next save.
TEST_F(StoreDir, LeftoverTemporaryFileFromACrashIsHarmless) {
    write_file(store_, "kept=yes\n");
    write_file(dir_ / "test.app.store.tmp", "half-writ");  // a save cut short before its rename
    EXPECT_EQ(file::get("kept"), "yes");
    EXPECT_EQ(file::get("half-writ"), std::nullopt);
    ASSERT_TRUE(file::set("new", "1"));
    EXPECT_EQ(read_file(store_), "kept=yes\nnew=1\n");
    EXPECT_FALSE(fs::exists(dir_ / "test.app.store.tmp"));
}

// Each round kills a child that is saving in a loop, at 15, 22, 29, 36 and then 43 ms, so the cut
// lands at different points. The parent then checks that the file is whole: the anchor is present,
// the text ends in a newline, and it serializes back to the same bytes.
TEST_F(StoreDir, ProcessKilledWhileSavingLeavesAWholeFile) {
    ASSERT_TRUE(file::set("anchor", "stays"));
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The 200-byte value makes each save take longer.
            for (int i = 0;; ++i) file::set("counter", std::string(200, 'x') + std::to_string(i));
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        PrefStore s = file::load();
        EXPECT_EQ(s["anchor"], "stays") << "round " << round;
        std::string text = read_file(store_);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(file::serialize(file::parse(text)), text);
    }
    EXPECT_TRUE(file::set("after", "crash"));
    EXPECT_EQ(file::get("anchor"), "stays");
}

// Each of two processes sets 40 distinct keys at the same time as the other. A final count of 80
// shows that neither process overwrote keys the other had added.
TEST_F(StoreDir, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kPerProcess = 40;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            bool ok = true;
            // The call comes before `&& ok`, so one failed set does not skip the sets that follow.
            for (int i = 0; i < kPerProcess; ++i) ok = file::set("p" + std::to_string(c) + "." + std::to_string(i), "v") && ok;
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // Exit status 0 means every set in that child returned true.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    PrefStore s = file::load();
    EXPECT_EQ(s.size(), 2u * kPerProcess);
}

// 4 threads × 20 distinct keys = 80 entries expected.
TEST_F(StoreDir, ThreadsOfOneProcessAreSerialised) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 20; ++i) file::set("t" + std::to_string(t) + "." + std::to_string(i), "v");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(file::load().size(), 80u);
}

TEST_F(StoreDir, UnwritableFolderRefusesWrites) {
    // CI runs as root, so permissions cannot block it: put the folder below a file.
    write_file(dir_ / "plain-file", "x");
    // The folder path runs through a regular file, so creating it fails even for root.
    setenv("KIV_PREFS_DIR", (dir_ / "plain-file" / "prefs").c_str(), 1);
    EXPECT_FALSE(file::set("k", "v"));
    EXPECT_FALSE(file::remove("k"));
    EXPECT_EQ(file::get("k"), std::nullopt);
    EXPECT_TRUE(file::load().empty());
    // The file in the way is left unchanged.
    EXPECT_EQ(read_file(dir_ / "plain-file"), "x");
}

TEST_F(StoreDir, UnreadableStoreIsNeverOverwritten) {
    // The store path is a directory, so loading reports Unreadable. Set and remove then refuse to
    // write, rather than replace what is there.
    fs::create_directory(store_);  // reading a folder fails with an error, not "missing"
    write_file(store_ / "inside", "precious");
    auto loaded = file::load_checked();
    ASSERT_TRUE(loaded.error.has_value());
    EXPECT_EQ(*loaded.error, file::LoadError::Unreadable);
    EXPECT_FALSE(file::set("k", "v"));
    EXPECT_FALSE(file::remove("k"));
    EXPECT_EQ(read_file(store_ / "inside"), "precious");
}

// A store that is not UTF-8 loads as empty, and remove refuses and leaves its bytes alone. The
// first set copies the old bytes to ".corrupt" and then writes the new store.
TEST_F(StoreDir, NonUtf8StoreIsKeptAsideBeforeBeingReplaced) {
    const std::string bad = "name=caf\xE9\nunit=f\n";  // Latin-1, not UTF-8
    write_file(store_, bad);
    EXPECT_EQ(file::load_checked().error, file::LoadError::NotUtf8);
    EXPECT_TRUE(file::load().empty());
    EXPECT_EQ(file::get("unit"), std::nullopt);
    EXPECT_FALSE(file::remove("unit"));
    EXPECT_EQ(read_file(store_), bad);  // nothing removed, nothing lost
    ASSERT_TRUE(file::set("k", "v"));
    EXPECT_EQ(read_file(dir_ / "test.app.store.corrupt"), bad);
    EXPECT_EQ(read_file(store_), "k=v\n");
}
