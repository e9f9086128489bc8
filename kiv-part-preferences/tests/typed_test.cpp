/*
 * Tests typed preference bindings. typed::bind reads stored text into a signal and writes changes
 * back on flush, removing the key when the value is the default. Unparsable text falls back to the
 * default, an environment override is honoured, and one key bound with one type shares a signal.
 * Refused writes are reported through the log and changes_trigger, and navigation state is kept
 * under "kiv.nav." keys. Typed::run runs each body on a new thread, so the preference state, which
 * is per thread, starts empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kiv/base/log_capture.hpp"
#include "kiv/prefs/file.hpp"
#include "kiv/prefs/typed.hpp"
#include "kiv/reactive/reactive.hpp"

namespace fs = std::filesystem;
namespace rx = kiv::reactive;
using namespace kiv::prefs;

namespace {

// The stored text "f" means Fahrenheit; Celsius is the default, and at the default the key is
// removed from the file.
const PrefDecl<TemperatureUnit> kUnit{"nimbrel.unit", [] { return TemperatureUnit::Celsius; }};
// The empty default means that setting "" removes the key.
const PrefDecl<std::string> kHost{"nimbrel.host", [] { return std::string(); }};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own store folder, and runs its body on a new thread so the
// runtime and the per-thread preference state start empty.
class Typed : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kiv-typed-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("KIV_PREFS_DIR", dir_.c_str(), 1);
        setenv("KIV_APP_ID", "typed.test", 1);
        unsetenv("KIV_THEME");
        store_ = dir_ / "typed.test.store";
    }
    void TearDown() override {
        for (const char* v : {"KIV_PREFS_DIR", "KIV_APP_ID", "KIV_THEME"}) unsetenv(v);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    template <class F>
    void run(F&& f) {
        std::exception_ptr failure;
        std::thread t([&] {
            try {
                f();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        t.join();
        if (failure) std::rethrow_exception(failure);
    }
    fs::path dir_, store_;
};

// An in-memory replacement Store that counts set and remove calls, so tests see how many writes
// reached it; set always reports success.
class CountingStore : public Store {
public:
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> data;
    int sets = 0, removes = 0;
    std::optional<std::string> get(std::string_view key) override {
        auto it = data.find(key);
        return it == data.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool set(std::string_view key, std::string_view value) override {
        ++sets;
        data.insert_or_assign(std::string(key), std::string(value));
        return true;
    }
    void remove(std::string_view key) override {
        ++removes;
        data.erase(std::string(key));
    }
};

}  // namespace

// Binding alone does not rewrite the value it started from. Setting the default removes the key,
// and setting Fahrenheit writes "f" again.
TEST_F(Typed, UnitStartsFromTheFileAndWritesBack) {
    ASSERT_TRUE(file::set("nimbrel.unit", "f"));
    run([&] {
        auto unit = typed::bind(kUnit);
        EXPECT_EQ(unit.get_untracked(), TemperatureUnit::Fahrenheit);
        rx::flush_now();
        EXPECT_EQ(read_file(store_), "nimbrel.unit=f\n");  // the starting value is not rewritten
        unit.set(TemperatureUnit::Celsius);                // the default: the key goes
        rx::flush_now();
        EXPECT_EQ(file::get("nimbrel.unit"), std::nullopt);
        unit.set(TemperatureUnit::Fahrenheit);
        rx::flush_now();
        EXPECT_EQ(read_file(store_), "nimbrel.unit=f\n");
    });
}

TEST_F(Typed, UnparsableStoredTextGivesTheDefaultAndStays) {
    struct Case {
        const char* stored;
        TemperatureUnit expected;
    };
    // Only the exact text "f" gives Fahrenheit; "F", "", "f " and "c" all give Celsius.
    const Case cases[] = {{"F", TemperatureUnit::Celsius}, {"", TemperatureUnit::Celsius},
                          {"f ", TemperatureUnit::Celsius}, {"c", TemperatureUnit::Celsius},
                          {"f", TemperatureUnit::Fahrenheit}};
    for (const auto& c : cases) {
        ASSERT_TRUE(file::set("nimbrel.unit", c.stored));
        run([&] { EXPECT_EQ(typed::bind(kUnit).get_untracked(), c.expected) << "'" << c.stored << "'"; });
        // Binding leaves the stored text as it was, even when the text was not used.
        EXPECT_EQ(file::get("nimbrel.unit"), c.stored);
    }
}

// A non-empty KIV_THEME makes the binding start at System despite the stored "light", but a value
// set later is still saved. Once KIV_THEME is empty, the saved "dark" is read.
TEST_F(Typed, EnvironmentOverrideStartsAtTheDefault) {
    ASSERT_TRUE(file::set("kiv.appearance", "light"));
    setenv("KIV_THEME", "dark", 1);
    run([&] {
        auto appearance = typed::bind(decls::appearance);
        EXPECT_EQ(appearance.get_untracked(), Appearance::System);
        appearance.set(Appearance::Dark);  // a choice in the picker is still saved
        rx::flush_now();
        EXPECT_EQ(file::get("kiv.appearance"), "dark");
    });
    setenv("KIV_THEME", "", 1);  // set but empty: no override
    run([&] { EXPECT_EQ(typed::bind(decls::appearance).get_untracked(), Appearance::Dark); });
}

// Two binds of one declaration share a signal, so one change makes exactly one set. Setting the
// empty default makes one remove. Binding the key with another type replaces the cache entry, so
// binding kHost again yields a new signal.
TEST_F(Typed, BindingTwiceSharesOneSignalAndOneWriter) {
    run([&] {
        auto counting = std::make_shared<CountingStore>();
        counting->data["nimbrel.host"] = "stored.example";
        typed::set_store(counting);
        auto a = typed::bind(kHost);
        auto b = typed::bind(kHost);
        EXPECT_TRUE(a == b);
        EXPECT_EQ(a.get_untracked(), "stored.example");
        a.set("other.example");
        rx::flush_now();
        EXPECT_EQ(counting->sets, 1);
        EXPECT_EQ(counting->data["nimbrel.host"], "other.example");
        b.set("");
        rx::flush_now();
        EXPECT_EQ(counting->removes, 1);
        EXPECT_FALSE(counting->data.contains("nimbrel.host"));
        EXPECT_FALSE(fs::exists(store_));  // the file is not touched while a store is installed

        // The same key bound with another value type replaces the cached signal.
        const PrefDecl<TemperatureUnit> other{"nimbrel.host", [] { return TemperatureUnit::Celsius; }};
        auto c = typed::bind(other);
        EXPECT_EQ(c.get_untracked(), TemperatureUnit::Celsius);
        EXPECT_FALSE(typed::bind(kHost) == a);
    });
}

TEST_F(Typed, RefusedWritesAreLoggedListedAndRecovered) {
    // Pointing KIV_PREFS_DIR below this regular file later makes every write fail.
    std::ofstream(dir_ / "plain-file") << "x";
    run([&] {
        kiv::log::LogCapture capture;
        auto host = typed::bind(kHost);
        auto changes = typed::changes_trigger();
        auto seen = std::make_shared<std::vector<std::vector<std::string>>>();
        // The effect records each value of the list: [] at first, then ["nimbrel.host"] after the
        // first refusal. The second refusal leaves the list unchanged, and the later success
        // empties it, giving three entries.
        rx::Effect::create([changes, seen] { seen->push_back(changes.get()); });

        setenv("KIV_PREFS_DIR", (dir_ / "plain-file" / "below").c_str(), 1);
        host.set("a.example");
        rx::flush_now();
        host.set("b.example");
        rx::flush_now();
        EXPECT_EQ(host.get_untracked(), "b.example");  // the signal keeps the value
        const std::string warning =
            "kiv-part-preferences: the store refused to write `nimbrel.host`; the value will not survive a relaunch";
        // One warning for each refusal, so two, even though the key is listed only once.
        EXPECT_EQ(capture.messages(kiv::log::Level::Warn), (std::vector<std::string>{warning, warning}));
        EXPECT_EQ(capture.records().at(0).target, "kiv_part_preferences::typed");
        EXPECT_EQ(changes.get_untracked(), (std::vector<std::string>{"nimbrel.host"}));

        setenv("KIV_PREFS_DIR", dir_.c_str(), 1);  // writable again
        host.set("c.example");
        rx::flush_now();
        EXPECT_EQ(file::get("nimbrel.host"), "c.example");
        EXPECT_TRUE(changes.get_untracked().empty());
        EXPECT_EQ(*seen, (std::vector<std::vector<std::string>>{{}, {"nimbrel.host"}, {}}));
    });
}

// Once the store is a directory, removing the key for the default cannot be confirmed. The removal
// is counted as refused: one warning, the key listed, and the directory left alone.
TEST_F(Typed, RemovalFromAnUnreadableStoreIsNotReportedAsDone) {
    ASSERT_TRUE(file::set("nimbrel.unit", "f"));
    run([&] {
        kiv::log::LogCapture capture;
        auto unit = typed::bind(kUnit);
        EXPECT_EQ(unit.get_untracked(), TemperatureUnit::Fahrenheit);
        fs::remove(store_);
        fs::create_directory(store_);  // now reading fails with an error
        unit.set(TemperatureUnit::Celsius);
        rx::flush_now();
        EXPECT_EQ(capture.count_containing("refused to write `nimbrel.unit`"), 1u);
        EXPECT_EQ(typed::changes_trigger().get_untracked(), (std::vector<std::string>{"nimbrel.unit"}));
        EXPECT_TRUE(fs::is_directory(store_));
    });
}

// install_nav_store passes the installer the same store that nav_store() returns. Saved state is
// escaped like any other value, and saves still go to the file while a CountingStore is installed.
TEST_F(Typed, NavigationStateLivesUnderNavKeys) {
    run([&] {
        std::shared_ptr<NavStateStore> installed;
        preferences::set_nav_store_installer([&](std::shared_ptr<NavStateStore> s) { installed = std::move(s); });
        preferences::install_nav_store();
        ASSERT_NE(installed, nullptr);
        EXPECT_EQ(installed, preferences::nav_store());
        EXPECT_EQ(installed->load("main"), std::nullopt);
        installed->save("main", "city=paris\nline two");
        EXPECT_EQ(read_file(store_), "kiv.nav.main=city\\eparis\\nline two\n");
        EXPECT_EQ(installed->load("main"), "city=paris\nline two");
        // The navigation store writes the file even when a replacement store is installed.
        typed::set_store(std::make_shared<CountingStore>());
        installed->save("side", "x");
        EXPECT_EQ(file::get("kiv.nav.side"), "x");
    });
}
