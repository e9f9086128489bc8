/*
 * Tests localization catalogs: the built-in framework catalog, how a locale is negotiated and
 * changed, the lookup fallback chain, catalogs scoped to a package, tag and text helpers, and
 * reactive updates of translations. Catalog state lives per thread and is built on first use.
 * Every test that depends on it therefore runs its body through on_fresh_thread, which sets or
 * clears KIV_LOCALE before the thread starts. Tests that only build bundle maps, or call static
 * helpers with explicit maps, run directly on the test thread.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "kiv/base/log_capture.hpp"
#include "kiv/l10n/catalogs.hpp"
#include "kiv/reactive/effect.hpp"

using kiv::l10n::BundleMap;
using kiv::l10n::CatalogEntry;
using kiv::l10n::Catalogs;
namespace fl = kiv::l10n::fluent;

namespace {

// First-strong-isolate and pop-directional-isolate marks; the expected outputs show each placeable
// argument wrapped in them.
const std::string FSI = "\u2068", PDI = "\u2069";

// The localization state is per thread and built once: each scenario runs on a new
// thread, with the environment it needs.
template <class F>
void on_fresh_thread(const char* kiv_locale, F&& f) {
    // The variable is set before the thread starts, so the state built on that thread sees it; it
    // is cleared again after the join.
    if (kiv_locale) setenv("KIV_LOCALE", kiv_locale, 1);
    else unsetenv("KIV_LOCALE");
    std::exception_ptr failure;
    // An exception thrown inside the thread is captured and rethrown on the test thread. If it
    // escaped the std::thread function, std::terminate would be called.
    std::thread t([&] {
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    t.join();
    unsetenv("KIV_LOCALE");
    if (failure) std::rethrow_exception(failure);
}

// English holds keys that the others lack: an attribute-only message, a message with an attribute,
// and a plural. Arabic and French override the framework key kiv_settings_done, and zh-CN defines
// only the title.
constexpr CatalogEntry kApp[] = {
    {"ar", "app_title = الطقس\nkiv_settings_done = حفظ\n"},
    {"en", "app_title = Weather\nonly_en = English only\nkiv_settings_done = Apply\n"
           "city = City\n  .tooltip = Pick a city\nattrs_only =\n  .label = Label\n"
           "count = { $n ->\n  [one] {$n} city\n *[other] {$n} cities\n}\n"},
    {"fr", "app_title = Météo\nkiv_settings_done = Appliquer\n"},
    {"zh-CN", "app_title = 天气\n"},
};

// This returns message ids in source order, so comparing two lists checks both the set of keys and
// their order.
std::vector<std::string> keys_of(std::string_view ftl) {
    std::vector<std::string> keys;
    for (const auto& m : fl::parse(ftl).messages) keys.push_back(m.id);
    return keys;
}

}  // namespace

TEST(FrameworkCatalog, SevenLocalesLoadWithoutWarningsAndDefineEveryKey) {
    auto table = kiv::l10n::framework_catalog();
    // The framework ships seven locales in a fixed order, with English first; the key count check
    // below uses English as the reference.
    ASSERT_EQ(table.size(), 7u);
    std::vector<std::string> tags;
    for (const auto& e : table) tags.emplace_back(e.tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"en", "fr", "es", "de", "ja", "zh", "ar"}));

    kiv::log::LogCapture capture;
    BundleMap map = Catalogs::build_bundles(table);
    EXPECT_TRUE(capture.messages().empty()) << capture.messages().front();

    auto english = keys_of(table[0].source);
    ASSERT_EQ(english.size(), 58u);
    for (const auto& e : table) {
        auto res = fl::parse(e.source);
        EXPECT_TRUE(res.errors.empty()) << e.tag;
        EXPECT_EQ(keys_of(e.source), english) << e.tag << ": keys differ or are out of order";
        for (const auto& m : res.messages) {
            EXPECT_TRUE(m.value.has_value()) << e.tag << " " << m.id;
            // Each framework message must have a value and no attributes.
            EXPECT_TRUE(m.attributes.empty()) << e.tag << " " << m.id;
        }
    }
}

TEST(FrameworkCatalog, StartUpLogsNothing) {
    kiv::log::LogCapture capture;
    on_fresh_thread(nullptr, [] {
        Catalogs::ensure_init();
        // With KIV_LOCALE unset, first use on a new thread builds the framework bundles and
        // formats Arabic without logging anything.
        EXPECT_EQ(Catalogs::format("ar", "kiv_settings"), "الإعدادات");
    });
    EXPECT_TRUE(capture.messages().empty());
}

TEST(FrameworkCatalog, TranslationsAcrossLocales) {
    on_fresh_thread(nullptr, [] {
        struct Case {
            const char* locale;
            const char* key;
            std::string expected;
        };
        const Case cases[] = {
            {"en", "kiv_save", "Save"},
            {"en", "kiv_check_for_updates", "Check for Updates…"},
            {"fr", "kiv_done", "Terminé"},
            {"fr", "kiv_settings_done", "OK"},
            {"de", "kiv_settings_done", "Fertig"},
            {"es", "kiv_preferences", "Preferencias"},
            {"ja", "kiv_settings", "設定"},
            {"zh", "kiv_theme_system", "跟随系统"},
            {"ar", "kiv_done", "تم"},
            {"en", "kiv_about_app", "About " + FSI + "Nimbrel" + PDI},
            {"de", "kiv_quit_app", FSI + "Nimbrel" + PDI + " beenden"},
            {"ja", "kiv_about_app", FSI + "Nimbrel" + PDI + "について"},
            {"zh", "kiv_about_app", "关于" + FSI + "Nimbrel" + PDI},
        };
        for (const auto& c : cases)
            EXPECT_EQ(Catalogs::format(c.locale, c.key, {{"app", fl::text("Nimbrel")}}), c.expected) << c.locale << " " << c.key;
    });
}

TEST(Catalogs, MalformedEntryWarnsOnceAndKeepsTheRest) {
    constexpr CatalogEntry table[] = {
        {"en", "a = A\nb = B\n"},
        {"fr", "a = Un\nb = { oops\nc = Trois\n"},
    };
    kiv::log::LogCapture capture;
    BundleMap map = Catalogs::build_bundles(table);
    // The broken message b costs only itself. The warning is logged once per locale with an error
    // count, and a and c still resolve.
    EXPECT_EQ(capture.messages(kiv::log::Level::Warn),
              (std::vector<std::string>{"kiv-localization: fr: 1 syntax error(s)"}));
    EXPECT_EQ(capture.records().at(0).target, "kiv_localization");
    fl::Args none;
    EXPECT_EQ(Catalogs::find_bundle(map, "fr", "a", none), "Un");
    EXPECT_EQ(Catalogs::find_bundle(map, "fr", "c", none), "Trois");
    EXPECT_EQ(Catalogs::find_bundle(map, "fr", "b", none), std::nullopt);
}

TEST(Catalogs, NegotiationTable) {
    auto map_of = [](std::initializer_list<const char*> tags) {
        BundleMap m;
        for (const char* t : tags) m.emplace(t, std::make_shared<fl::Bundle>(t));
        return m;
    };
    BundleMap app = map_of({"ar", "en", "fr", "zh-CN"});
    BundleMap framework = map_of({"en", "fr", "es", "de", "ja", "zh", "ar"});
    BundleMap none;
    BundleMap serbian = map_of({"sr-Latn"});
    struct Case {
        std::vector<std::string> candidates;
        const BundleMap* app;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"fr-CA", "en-US"}, &app, "fr-CA"},
        {{"de-DE"}, &app, std::nullopt},
        {{"de-DE"}, &none, "de-DE"},  // no app catalogs: the framework's are consulted
        {{"zh_CN"}, &app, "zh-CN"},
        {{"en-XA"}, &app, "en-XA"},
        {{"qq-XA"}, &app, "qq-XA"},
        {{"-XA"}, &app, "-XA"},
        {{""}, &app, std::nullopt},
        {{"sr-Latn-u-nu-latn"}, &serbian, "sr-Latn-u-nu-latn"},
        {{"xx", "ar-EG"}, &app, "ar-EG"},
    };
    for (const auto& c : cases) {
        // The Serbian case gets an empty framework map, so its match can only come from stripping
        // the "-u-..." extension and finding sr-Latn.
        auto got = Catalogs::negotiate(c.candidates, *c.app, c.app == &serbian ? none : framework);
        EXPECT_EQ(got, c.expected) << c.candidates.front();
    }
}

TEST(Catalogs, LocaleChoiceAtInstallation) {
    struct Case {
        const char* kiv_locale;
        std::vector<std::string> preferred;
        bool install;
        const char* initial;
        const char* chosen;
    };
    // The initial locale is KIV_LOCALE when set, even an empty string, and "en" otherwise.
    // Installing app catalogs renegotiates from the preferred list only when KIV_LOCALE is unset;
    // an unusable KIV_LOCALE ends at "en".
    const Case cases[] = {
        {nullptr, {"fr-CA", "en-US"}, true, "en", "fr-CA"},
        {nullptr, {"de-DE"}, true, "en", "en"},
        {nullptr, {"de-DE"}, false, "en", "en"},
        {"zh_CN", {"fr"}, true, "zh-CN", "zh-CN"},
        {"en-XA", {}, true, "en-XA", "en-XA"},
        {"", {"fr"}, true, "", "en"},
        {"xx", {"fr"}, true, "xx", "en"},
        {"fr", {}, false, "fr", "fr"},
    };
    for (const auto& c : cases) {
        on_fresh_thread(c.kiv_locale, [&] {
            Catalogs::set_preferred_locales(c.preferred);
            EXPECT_EQ(Catalogs::current_locale().get_untracked(), c.initial);
            if (c.install) Catalogs::set_app_catalogs("en", kApp);
            EXPECT_EQ(Catalogs::current_locale().get_untracked(), c.chosen) << (c.kiv_locale ? c.kiv_locale : "(unset)");
        });
    }
    on_fresh_thread(nullptr, [] {
        Catalogs::set_preferred_locales(std::vector<std::string>{"fr", "de", "fr"});
        Catalogs::set_preferred_locales(std::vector<std::string>{"de", "ar"});
        // Later preferred lists are appended, and repeated tags keep only their first position.
        EXPECT_EQ(Catalogs::preferred_locales(), (std::vector<std::string>{"fr", "de", "ar"}));
        Catalogs::set_locale("pt_BR");
        EXPECT_EQ(Catalogs::current_locale().get_untracked(), "pt-BR");
    });
}

TEST(Catalogs, LookupAndFallbackTable) {
    on_fresh_thread(nullptr, [] {
        Catalogs::set_app_catalogs("en", kApp);
        struct Case {
            const char* locale;
            const char* key;
            const char* expected;
        };
        // Lookup tries the locale's app bundle, then the app's default locale, then the framework
        // in the same locale, then framework English. The app default comes before framework
        // German. A missing key, a missing attribute, or a message that has only attributes
        // renders as the key in angle brackets. XA locales are pseudo-localized.
        const Case cases[] = {
            {"fr", "app_title", "Météo"},
            {"fr-CH", "app_title", "Météo"},
            {"fr", "only_en", "English only"},           // app default locale
            {"de", "kiv_save", "Speichern"},             // framework, same locale
            {"pt", "kiv_save", "Save"},                  // framework English
            {"fr", "kiv_settings_done", "Appliquer"},    // the application overrides a framework key
            {"ar", "kiv_settings_done", "حفظ"},
            {"de", "kiv_settings_done", "Apply"},        // app default wins over framework German
            {"zh-Hans", "app_title", "天气"},
            {"zh-SG", "app_title", "天气"},
            {"zh-Hans-CN-u-ca-chinese", "app_title", "天气"},
            {"en", "city.tooltip", "Pick a city"},
            {"en", "city.nope", "\u27E8city.nope\u27E9"},
            {"en", "attrs_only", "\u27E8attrs_only\u27E9"},
            {"en", "attrs_only.label", "Label"},
            {"en", "no_such_key", "\u27E8no_such_key\u27E9"},
            {"en-XA", "kiv_save", "Sávé \u30FB\u30ED\u30F3\u30B0"},
            {"en-XA", "no_such_key", "\u27E8no_such_key\u27E9"},
            {"fr-XA", "app_title", "Météó \u30FB\u30ED\u30F3\u30B0"},
            {"en", "a::b::c", "\u27E8a::b::c\u27E9"},
        };
        for (const auto& c : cases) EXPECT_EQ(Catalogs::format(c.locale, c.key), c.expected) << c.locale << " " << c.key;

        EXPECT_EQ(Catalogs::format("en", "count", {{"n", fl::number(1)}}), FSI + "1" + PDI + " city");
        // When the same argument name is given twice, the later value is used.
        EXPECT_EQ(Catalogs::format("en", "count", {{"n", fl::number(1)}, {"n", fl::number(3)}}),
                  FSI + "3" + PDI + " cities");
        Catalogs::set_locale("fr");
        EXPECT_EQ(Catalogs::tr("app_title"), "Météo");
    });
}

TEST(Catalogs, ChineseMappingAndPrimarySubtag) {
    BundleMap tw;
    tw.emplace("zh-TW", std::make_shared<fl::Bundle>("zh-TW"));
    tw["zh-TW"]->add_resource(fl::parse("m = 繁體"));
    BundleMap zh;
    zh.emplace("zh", std::make_shared<fl::Bundle>("zh"));
    zh["zh"]->add_resource(fl::parse("m = 中文"));
    fl::Args none;
    // Traditional Chinese tags reach the zh-TW bundle, but zh-CN does not. A plain "zh" bundle
    // serves any Chinese tag through its primary subtag.
    EXPECT_EQ(Catalogs::find_bundle(tw, "zh-Hant-TW", "m", none), "繁體");
    EXPECT_EQ(Catalogs::find_bundle(tw, "zh-Hant", "m", none), "繁體");
    EXPECT_EQ(Catalogs::find_bundle(tw, "zh-CN", "m", none), std::nullopt);
    EXPECT_EQ(Catalogs::find_bundle(zh, "zh-Hant-TW", "m", none), "中文");
}

namespace {
constexpr CatalogEntry kPkgTable[] = {{"en", "hello = Hello from a::b\n"}, {"fr", "hello = Bonjour\n"}};
const kiv::l10n::PackageCatalog kPkg{"a::b", "en", kPkgTable};
constexpr CatalogEntry kOtherTable[] = {{"en", "x = X\n"}};
// Two descriptors with the same name and the same entries, used to show that a shared package name
// makes a qualified key ambiguous.
const kiv::l10n::PackageCatalog kTwinA{"twin", "en", kOtherTable};
const kiv::l10n::PackageCatalog kTwinB{"twin", "en", kOtherTable};
}  // namespace

TEST(Catalogs, PackageCatalogs) {
    on_fresh_thread(nullptr, [] {
        // Not built yet on this thread: the package key is missing.
        EXPECT_EQ(Catalogs::format("fr", "a::b::hello"), "\u27E8a::b::hello\u27E9");
        // format_in_package registers the package's bundles on this thread. After that, the
        // qualified "a::b::hello" key resolves through Catalogs::format, falling back to the
        // package's English and being pseudo-localized for XA.
        EXPECT_EQ(Catalogs::format_in_package(kPkg, "fr", "hello"), "Bonjour");
        EXPECT_EQ(Catalogs::format("fr", "a::b::hello"), "Bonjour");
        EXPECT_EQ(Catalogs::format("de", "a::b::hello"), "Hello from a::b");
        EXPECT_EQ(Catalogs::format("de-XA", "a::b::hello"), "Hélló fróm á::b \u30FB\u30ED\u30F3\u30B0");
        // A missing key in a package is reported with the package name prefixed.
        EXPECT_EQ(Catalogs::format_in_package(kPkg, "de", "nope"), "\u27E8a::b::nope\u27E9");
        // The framework catalog is not consulted for package keys.
        EXPECT_EQ(Catalogs::format_in_package(kPkg, "en", "kiv_save"), "\u27E8a::b::kiv_save\u27E9");
        // Two descriptors with one name: ambiguous, so missing.
        Catalogs::package_bundles(kTwinA);
        Catalogs::package_bundles(kTwinB);
        EXPECT_EQ(Catalogs::format("en", "twin::x"), "\u27E8twin::x\u27E9");
        // Through its own descriptor the package still resolves, even though the qualified name is
        // ambiguous.
        EXPECT_EQ(Catalogs::format_in_package(kTwinA, "en", "x"), "X");
    });
}

TEST(Catalogs, HelpersTable) {
    // Pseudo-localization accents vowels and y, and appends a marker after a space.
    EXPECT_EQ(kiv::l10n::pseudo::localize("AEIOUY aeiouy xyz"), "ÁÉÍÓÚÝ áéíóúý xýz \u30FB\u30ED\u30F3\u30B0");
    // The marker is a space plus four characters of three bytes each in UTF-8, 13 bytes in all.
    EXPECT_EQ(std::string(" \u30FB\u30ED\u30F3\u30B0").size(), 13u);
    // Only the isolate marks that wrap placeables are removed; U+2067 is kept.
    EXPECT_EQ(kiv::l10n::strip_isolation_marks("Version " + FSI + "1.0" + PDI + " \u2067x"), "Version 1.0 \u2067x");
    EXPECT_EQ(kiv::l10n::locale::normalize_tag("zh_Hans_CN"), "zh-Hans-CN");
    // Normalization only replaces underscores with hyphens; letter case is left as given.
    EXPECT_EQ(kiv::l10n::locale::normalize_tag("EN_us"), "EN-us");
    EXPECT_EQ(Catalogs::strip_extension("sr-Latn-u-nu-latn"), "sr-Latn");
    EXPECT_EQ(Catalogs::strip_extension("fr-CA"), "fr-CA");
    for (const char* good : {"en", "fr-CH", "zh-Hans-CN", "sr_Latn", "es-419", "de-DE-1996", "und"})
        EXPECT_TRUE(kiv::l10n::locale::is_language_identifier(good)) << good;
    // Empty strings, single letters, stray hyphens, leading digits, extensions and over-long
    // subtags are all rejected.
    for (const char* bad : {"", "e", "not a tag", "en-", "1en", "en-u-nu-latn", "toolongtag"})
        EXPECT_FALSE(kiv::l10n::locale::is_language_identifier(bad)) << bad;
}


TEST(Catalogs, TrFollowsTheCurrentLocale) {
    on_fresh_thread(nullptr, [] {
        auto seen = std::make_shared<std::vector<std::string>>();
        // The effect runs once at creation, reading English. Both locale changes happen before the
        // flush, so it runs once more and records only the Japanese text; the German value is
        // never seen.
        kiv::reactive::Effect::create([seen] { seen->push_back(Catalogs::tr("kiv_quit")); });
        Catalogs::set_locale("de");
        Catalogs::set_locale("ja_JP");
        kiv::reactive::flush_now();
        EXPECT_EQ(*seen, (std::vector<std::string>{"Quit", "終了"}));
    });
}
