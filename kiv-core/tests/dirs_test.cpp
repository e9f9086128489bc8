/*
 * Tests how the per-app directory name and the base directories are derived from the environment.
 * Names are trimmed, path and shell characters become '_', and names that are empty or only dots
 * fall back to "kiv-app". For base directories, KIV_CACHE_DIR (cache only) wins, then KIV_DATA_DIR
 * with config and cache below it, then an absolute XDG_*_HOME, then HOME; with no usable base the
 * result is nullopt.
 */
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "kiv/core/dirs.hpp"

namespace kiv::core::test {
namespace {

TEST(Dirs, AppDirNameDerivation) {
    struct Case {
        const char* id;
        std::string name;
    };
    const Case cases[] = {
        {"  org/example:app  ", "org_example_app"},
        {"my app", "my app"},
        {"..", "kiv-app"},
        {".", "kiv-app"},
        {"   ", "kiv-app"},
        {"a\tb|c*?\"<>\\", "a_b_c______"},
        {"\xc2\x85x\xc2\xa0", "_x"},  // U+0085 is replaced, U+00A0 is trimmed
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    // Traced: in "a\tb|c*?\"<>\\" the tab, '|' and each of the six trailing characters become one
    // '_' apiece. A non-ASCII letter such as é is kept.
    for (const Case& c : cases) EXPECT_EQ(dirs::sanitize_dir_name(c.id), c.name) << c.id;
    {
        // An empty KIV_APP_ID counts as unset and gives the built-in default name.
        ScopedEnv env("KIV_APP_ID", "");
        EXPECT_EQ(dirs::app_dir_name(), "dev.tolvane.nimbrel");
    }
    {
        ScopedEnv env("KIV_APP_ID", "org.test/x");
        EXPECT_EQ(dirs::app_dir_name(), "org.test_x");
    }
}

TEST(Dirs, BaseDirectoryTable) {
    struct Env {
        const char* kiv_cache;
        const char* kiv_data;
        const char* xdg;  // XDG_<kind>_HOME of the kind asked
        const char* home;
    };
    struct Case {
        Env env;
        dirs::DirKind kind;
        std::optional<std::string> path;
    };
    using K = dirs::DirKind;
    // A relative XDG value is skipped in favour of HOME. With every value empty and KIV_DATA_DIR
    // relative ("rel"), no base can be found.
    const Case cases[] = {
        {{nullptr, nullptr, nullptr, "/home/u"}, K::Config, "/home/u/.config/app"},
        {{nullptr, nullptr, nullptr, "/home/u"}, K::Data, "/home/u/.local/share/app"},
        {{nullptr, nullptr, nullptr, "/home/u"}, K::Cache, "/home/u/.cache/app"},
        {{nullptr, nullptr, "relative/cfg", "/home/u"}, K::Config, "/home/u/.config/app"},
        {{nullptr, nullptr, "/xdg", "/home/u"}, K::Config, "/xdg/app"},
        {{nullptr, "/data", "/xdg", "/home/u"}, K::Data, "/data"},
        {{nullptr, "/data", "/xdg", "/home/u"}, K::Config, "/data/config"},
        {{nullptr, "/data", "/xdg", "/home/u"}, K::Cache, "/data/cache"},
        {{"/c", "/data", "/xdg", "/home/u"}, K::Cache, "/c"},
        {{"/c", nullptr, nullptr, "/home/u"}, K::Config, "/home/u/.config/app"},
        {{"", "rel", "", ""}, K::Config, std::nullopt},
        {{nullptr, nullptr, nullptr, nullptr}, K::Data, std::nullopt},
    };
    for (const Case& c : cases) {
        const char* xdg_name = c.kind == K::Cache ? "XDG_CACHE_HOME" : c.kind == K::Data ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME";
        ScopedEnv a("KIV_CACHE_DIR", c.env.kiv_cache), b("KIV_DATA_DIR", c.env.kiv_data);
        // All three XDG variables are cleared first so that only the asked kind's one is set.
        ScopedEnv x1("XDG_CACHE_HOME", nullptr), x2("XDG_DATA_HOME", nullptr), x3("XDG_CONFIG_HOME", nullptr);
        ScopedEnv x(xdg_name, c.env.xdg), h("HOME", c.env.home);
        auto got = dirs::base_dir(c.kind, "app");
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path)
            << static_cast<int>(c.kind) << " " << (c.env.xdg ? c.env.xdg : "-");
    }
}

}  // namespace
}  // namespace kiv::core::test
