/*
 * Tests localized texts and layout direction. Each test body runs on a new thread through
 * on_fresh_thread, because catalogs, preferred locales and direction are all per thread.
 * KIV_LOCALE is cleared first, so negotiation starts from the preferred list. Label stands in for
 * a bound widget: an effect copies the text into shown and counts renders. This lets the tests
 * check exactly when effects re-run after rx::flush_now.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "kiv/base/panic.hpp"
#include "kiv/l10n_ui/localized.hpp"
#include "kiv/l10n_ui/res.hpp"
#include "kiv/reactive/reactive.hpp"

using kiv::l10n::CatalogEntry;
using kiv::l10n::Catalogs;
using namespace kiv::l10n_ui;
namespace rx = kiv::reactive;

namespace {

// These are the isolation marks the bundles put around each placeable, such as a $count or $name
// value.
const std::string FSI = "\u2068", PDI = "\u2069";

template <class F>
void on_fresh_thread(F&& f) {
    // Cleared before the thread starts, so env_locale finds nothing and negotiation uses the
    // preferred locales.
    unsetenv("KIV_LOCALE");
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            f();
        } catch (...) {
            // Exceptions, including panics, are captured and rethrown on the test thread, because
            // an exception escaping a std::thread's function terminates the process.
            failure = std::current_exception();
        }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
}

// Application catalogs in three locales. Only en has hello and temp, and only the ar cities
// message has a zero variant.
constexpr CatalogEntry kApp[] = {
    {"ar", "cities = { $count ->\n  [zero] لا مدن\n  [one] مدينة واحدة\n *[other] {$count} مدن\n}\n"},
    {"en", "cities = { $count ->\n  [one] one city\n *[other] {$count} cities\n}\nhello = Hello, {$name}!\n"
           "temp = {NUMBER($t, maximumFractionDigits: 1)}°\n"},
    {"fr", "cities = { $count ->\n  [one] {$count} ville\n *[other] {$count} villes\n}\nhello = Bonjour, {$name} !\n"},
};

// What a label bound to `text` shows: an effect keeps `shown` in step with it.
struct Label {
    // The effect captures its own copies of these pointers, so what it writes stays reachable
    // through the label's members.
    std::shared_ptr<std::string> shown = std::make_shared<std::string>();
    std::shared_ptr<int> renders = std::make_shared<int>(0);
    explicit Label(Text text) {
        // The effect runs once at creation, which makes renders 1. It runs again at each drain
        // that follows a change to anything text.get() read.
        rx::Effect::create([text, shown = shown, renders = renders] {
            *shown = text.get();
            ++*renders;
        });
    }
};

}  // namespace

TEST(LocalizedText, ReRendersOnLocaleChangeWithoutRebuilding) {
    on_fresh_thread([] {
        install_app("en", kApp);
        // This framework key is not in the app catalogs, so lookup falls through to the framework
        // bundle for the current locale.
        Label label(localized_text(res::str::kiv_settings_general()));
        Label count(localized_text(MessageArgs::set_number(MessageRef("cities"), "count", 1)));
        EXPECT_EQ(*label.shown, "General");
        EXPECT_EQ(*count.shown, "one city");
        Catalogs::set_locale("fr");
        EXPECT_EQ(*label.shown, "General");  // effects run at the next drain, never inside the write
        rx::flush_now();
        EXPECT_EQ(*label.shown, "Général");
        // The French variant contains the placeable {$count}, so the number appears between
        // isolation marks; the English one variant has no placeable.
        EXPECT_EQ(*count.shown, FSI + "1" + PDI + " ville");
        // One initial render plus one re-run after the locale change.
        EXPECT_EQ(*label.renders, 2);
        Catalogs::set_locale("en-XA");
        rx::flush_now();
        // The -XA suffix is dropped for lookup and the framework's English text is found.
        // pseudo::localize then accents its vowels and appends the suffix.
        EXPECT_EQ(*label.shown, "Générál \u30FB\u30ED\u30F3\u30B0");  // English, pseudo-localised
    });
}

TEST(LocalizedText, SignalArgumentsReRender) {
    on_fresh_thread([] {
        install_app("en", kApp);
        auto name = rx::Signal<std::string>::create("Ada");
        auto count = rx::Signal<std::int64_t>::create(1);
        auto temp = rx::Signal<double>::create(21.44);
        Label hello(localized_text(MessageRef("hello").arg("name", name)));
        Label cities(localized_text(MessageRef("cities").arg("count", count)));
        Label t(localized_text(MessageRef("temp").arg("t", temp)));
        EXPECT_EQ(*hello.shown, "Hello, " + FSI + "Ada" + PDI + "!");
        EXPECT_EQ(*cities.shown, "one city");
        // NUMBER with maximumFractionDigits 1 rounds 21.44 to 21.4; after the change, -2.06 shows
        // as -2.1.
        EXPECT_EQ(*t.shown, FSI + "21.4" + PDI + "°");
        name.set("Grace");
        // A count of 3 selects the other variant, whose text includes the isolated number.
        count.set(3);
        temp.set(-2.06);
        rx::flush_now();
        EXPECT_EQ(*hello.shown, "Hello, " + FSI + "Grace" + PDI + "!");
        EXPECT_EQ(*cities.shown, FSI + "3" + PDI + " cities");
        EXPECT_EQ(*t.shown, FSI + "-2.1" + PDI + "°");
    });
}

TEST(LocalizedText, LaterArgumentWinsAndPlainTexts) {
    on_fresh_thread([] {
        install_app("en", kApp);
        // set_number appends, so both count values stay in the list. Formatting keeps the later
        // value, 5, which selects the other variant.
        MessageRef ref = MessageArgs::set_number(MessageArgs::set_number(MessageRef("cities"), "count", 1), "count", 5);
        ASSERT_EQ(ref.args.size(), 2u);
        EXPECT_EQ(LocalizedText::read(ref), FSI + "5" + PDI + " cities");
        EXPECT_EQ(LocalizedText::read(MessageArgs::set_text(MessageRef("hello"), "name", "Zoë")),
                  "Hello, " + FSI + "Zoë" + PDI + "!");
        // An unknown key formats as the key wrapped in U+27E8 and U+27E9.
        EXPECT_EQ(LocalizedText::read(MessageRef("absent")), "\u27E8absent\u27E9");
        Text plain("fixed");
        EXPECT_FALSE(plain.is_dynamic());
        EXPECT_EQ(plain.clone().get_untracked(), "fixed");
    });
}

TEST(LocalizedText, DisposedSignalArgumentIsFatal) {
    on_fresh_thread([] {
        install_app("en", kApp);
        auto owner = rx::Owner::new_root();
        // The signal belongs to an owner that is disposed before the read, so formatting reads a
        // disposed signal and the runtime panics.
        auto name = rx::with_owner(owner, [] { return rx::Signal<std::string>::create("x"); });
        Text text = localized_text(MessageRef("hello").arg("name", name));
        rx::Owner::dispose(owner);
        try {
            (void)text.get_untracked();
            FAIL() << "no panic";
        } catch (const kiv::Panic& p) {
            EXPECT_TRUE(p.message().starts_with("kiv-reactive: read of disposed Signal created at")) << p.message();
        }
    });
}

TEST(LocalizedText, PackageMessages) {
    static constexpr CatalogEntry table[] = {{"en", "greet = Hi from the package\n"}, {"fr", "greet = Salut\n"}};
    static const kiv::l10n::PackageCatalog pkg{"kiv-demo", "en", table};
    on_fresh_thread([] {
        // No install_app here: package lookup needs only ensure_init and the package's own
        // bundles.
        Label label(localized_text(MessageRef(pkg, "greet")));
        EXPECT_EQ(*label.shown, "Hi from the package");
        // fr_FR normalises to fr-FR, and choose_bundle then falls back to the primary subtag fr.
        Catalogs::set_locale("fr_FR");
        rx::flush_now();
        EXPECT_EQ(*label.shown, "Salut");
        // A missing package key shows the package name and the key, joined by "::".
        EXPECT_EQ(LocalizedText::read(MessageRef(pkg, "nope")), "\u27E8kiv-demo::nope\u27E9");
    });
}

TEST(LayoutDirection, FixedAtInstallation) {
    on_fresh_thread([] {
        // Without KIV_LOCALE, negotiation picks ar-EG, because the app table has ar, which matches
        // its primary subtag.
        Catalogs::set_preferred_locales(std::vector<std::string>{"ar-EG"});
        // layout_direction only reports the cached value; it does not compute one.
        EXPECT_EQ(layout_direction(), LayoutDirection::Unknown);
        install_app("en", kApp);
        EXPECT_EQ(Catalogs::current_locale().get_untracked(), "ar-EG");
        EXPECT_TRUE(is_rtl());
        Catalogs::set_locale("fr");  // the language picker keeps the direction
        rx::flush_now();
        EXPECT_TRUE(is_rtl());
        EXPECT_EQ(layout_direction(), LayoutDirection::RightToLeft);
    });
    on_fresh_thread([] {
        // de matches no app catalog, so negotiation yields nothing, the default en is chosen, and
        // the direction is left to right.
        Catalogs::set_preferred_locales(std::vector<std::string>{"de"});
        install_app("en", kApp);
        EXPECT_EQ(layout_direction(), LayoutDirection::LeftToRight);
    });
    // Before any installation the direction comes from KIV_LOCALE.
    setenv("KIV_LOCALE", "he_IL", 1);
    // A new thread has no cached direction, so is_rtl reads he_IL from KIV_LOCALE.
    std::thread([] { EXPECT_TRUE(is_rtl()); }).join();
    unsetenv("KIV_LOCALE");
    // With the variable unset, the new thread's first query gives left to right.
    std::thread([] { EXPECT_FALSE(is_rtl()); }).join();
}

TEST(LayoutDirection, RtlLanguagesTable) {
    struct Case {
        const char* tag;
        bool rtl;
    };
    // "ara" is not listed, "-ar" has an empty primary subtag, and "fr-ar" has the primary subtag
    // fr, so all three are left to right.
    const Case cases[] = {{"ar", true},     {"AR-eg", true}, {"he-IL", true}, {"fa_IR", true}, {"iw", true},
                          {"ur", true},     {"ku", true},    {"dv", true},    {"ara", false},  {"en", false},
                          {"", false},      {"-ar", false},  {"fr-ar", false}};
    for (const auto& c : cases) EXPECT_EQ(is_rtl_language(c.tag), c.rtl) << c.tag;
}

// The generated key list must equal the message ids of the framework's first catalog entry, in the
// same order.
TEST(ResourceAccessors, EveryFrameworkKeyHasOne) {
    auto table = kiv::l10n::framework_catalog();
    std::vector<std::string> english;
    for (const auto& m : kiv::l10n::fluent::parse(table[0].source).messages) english.push_back(m.id);
    std::vector<std::string> generated(std::begin(res::str::keys), std::end(res::str::keys));
    EXPECT_EQ(generated, english);
    EXPECT_EQ(res::str::kiv_theme_dark().key, "kiv_theme_dark");
    EXPECT_EQ(res::str::kiv_about_acknowledgements().key, "kiv_about_acknowledgements");
    EXPECT_TRUE(res::str::kiv_settings_language().args.empty());
}

TEST(LocalizedText, InstallingInsideAnEffectDoesNotTrackTheLocale) {
    on_fresh_thread([] {
        auto runs = std::make_shared<int>(0);
        // install_app reads the locale untracked, so this effect never subscribes to it, and
        // set_locale does not re-run it.
        rx::Effect::create([runs] {
            install_app("en", kApp);
            ++*runs;
        });
        Catalogs::set_locale("fr");
        rx::flush_now();
        EXPECT_EQ(*runs, 1);
    });
}
