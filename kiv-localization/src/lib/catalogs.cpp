/*
 * Keeps each thread's localization state in borrow cells: framework bundles, application bundles,
 * bundles per package descriptor, the application's default locale, and a current-locale signal
 * created under the runtime's root owner. Operations that touch the state call ensure_init first;
 * it builds the framework bundles and seeds the locale from KIV_LOCALE or "en". set_app_catalogs
 * negotiates a locale from KIV_LOCALE or the preferred list. format resolves a key through app,
 * app default, framework locale and framework English, in that order, and routes package keys to
 * format_in_package. Parsing and signal writes happen outside state borrows; lookups happen inside
 * one.
 */
#include "kiv/l10n/catalogs.hpp"

#include <algorithm>
#include <cstdlib>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/l10n/intl.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::l10n {

namespace {

constexpr std::string_view kTarget = "kiv_localization";

// KIV_LOCALE when set and valid UTF-8 (an empty value counts).
std::optional<std::string> env_locale() {
    const char* v = std::getenv("KIV_LOCALE");
    if (!v || !kiv::base::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Packages are keyed by descriptor address, so two descriptors with the same name are separate
// entries. current is set by ensure_init before the state is stored.
struct State {
    std::string app_default = "en";
    std::map<const PackageCatalog*, BundleMap> packages;
    BundleMap app;
    BundleMap framework;
    std::optional<kiv::reactive::Signal<std::string>> current;
};

// Preferred locales have their own cell, so they can be set and read before the localization state
// exists.
struct ThreadBlock {
    kiv::BorrowCell<State> state{"kiv-localization: localization state already borrowed"};
    kiv::BorrowCell<std::vector<std::string>> preferred{"kiv-localization: preferred locales already borrowed",
                                                        std::in_place};
};

ThreadBlock& block() {
    // One block per thread, created on the first call; no state is shared between threads.
    thread_local ThreadBlock b;
    return b;
}

// Returns the text before the first '-', so "zh-Hant-TW" gives "zh". '_' is not a separator here,
// so callers pass normalised tags.
std::string_view primary_subtag(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// Drops a Unicode extension: "de-DE-u-co-phonebk" gives "de-DE".
std::string_view before_extension(std::string_view tag) {
    auto u = tag.find("-u-");
    return u == std::string_view::npos ? tag : tag.substr(0, u);
}

bool is_pseudo(std::string_view tag) { return tag.size() >= 3 && tag.ends_with("-XA"); }

fluent::Args to_fluent_args(const MessageArgs& args) {
    fluent::Args out;
    for (const auto& [name, value] : args) out.set(name, value);
    return out;
}

std::string missing(std::string_view key) { return "\u27E8" + std::string(key) + "\u27E9"; }

// Tries the exact tag, then the tag without its -u- extension, then the primary subtag. Chinese
// script and region forms map to zh-CN or zh-TW only when none of these match. For example,
// "zh-Hans" with no "zh-Hans" or "zh" entry gives the zh-CN bundle, or null if that is absent too.
const fluent::Bundle* choose_bundle(const BundleMap& map, std::string_view locale) {
    auto find = [&](std::string_view k) -> const fluent::Bundle* {
        auto it = map.find(k);
        return it == map.end() ? nullptr : it->second.get();
    };
    if (auto* b = find(locale)) return b;
    std::string_view base = before_extension(locale);
    if (auto* b = find(base)) return b;
    if (auto* b = find(primary_subtag(locale))) return b;
    if (base == "zh-SG" || base == "zh-Hans" || base == "zh-Hans-CN") return find("zh-CN");
    if (base == "zh-Hant" || base == "zh-Hant-TW") return find("zh-TW");
    return nullptr;
}

// True when the length is within [lo, hi] and every character is an ASCII letter.
bool is_alpha_n(std::string_view s, std::size_t lo, std::size_t hi) {
    if (s.size() < lo || s.size() > hi) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace locale {

std::string normalize_tag(std::string_view tag) {
    std::string out(tag);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Splits on '-' and '_', keeping empty parts. It accepts a language of 2-3 or 5-8 letters, an
// optional 4-letter script, an optional 2-letter or 3-digit region, then variants of 5-8
// alphanumerics or of 4 starting with a digit. For example, "fa_IR" passes, while "en-" fails
// because its empty trailing part is not a valid variant.
bool is_language_identifier(std::string_view tag) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto sep = tag.find_first_of("-_", start);
        parts.push_back(tag.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    std::size_t i = 0;
    // parts always has at least one element; an empty first part fails this check.
    if (!(is_alpha_n(parts[0], 2, 3) || is_alpha_n(parts[0], 5, 8))) return false;
    ++i;
    if (i < parts.size() && is_alpha_n(parts[i], 4, 4)) ++i;
    if (i < parts.size() && (is_alpha_n(parts[i], 2, 2) || (parts[i].size() == 3 && is_digits(parts[i])))) ++i;
    for (; i < parts.size(); ++i) {
        std::string_view v = parts[i];
        bool all_alnum = std::all_of(v.begin(), v.end(), is_alnum);
        bool ok = all_alnum && ((v.size() >= 5 && v.size() <= 8) || (v.size() == 4 && v[0] >= '0' && v[0] <= '9'));
        if (!ok) return false;
    }
    return true;
}

}  // namespace locale

namespace pseudo {

std::string localize(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4 + 13);
    // Works byte by byte: only ASCII vowels and y change, and the bytes of multi-byte UTF-8
    // sequences pass through unchanged.
    for (char c : text) {
        switch (c) {
            case 'A': out += "\u00C1"; break;
            case 'E': out += "\u00C9"; break;
            case 'I': out += "\u00CD"; break;
            case 'O': out += "\u00D3"; break;
            case 'U': out += "\u00DA"; break;
            case 'Y': out += "\u00DD"; break;
            case 'a': out += "\u00E1"; break;
            case 'e': out += "\u00E9"; break;
            case 'i': out += "\u00ED"; break;
            case 'o': out += "\u00F3"; break;
            case 'u': out += "\u00FA"; break;
            case 'y': out += "\u00FD"; break;
            default: out += c;
        }
    }
    out += " \u30FB\u30ED\u30F3\u30B0";
    return out;
}

}  // namespace pseudo

std::string strip_isolation_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // U+2068 and U+2069 are E2 81 A8 and E2 81 A9.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x81 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // Skips the two continuation bytes as well, so the whole three-byte mark is dropped.
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Runs once per thread. The signal is created under the root owner, so it does not belong to
// whatever owner is current at the first call, such as an effect.
void Catalogs::ensure_init() {
    auto& b = block();
    if (b.state.has_value()) return;
    auto initial = env_locale();
    State s;
    s.framework = build_bundles(framework_catalog());
    s.current = kiv::reactive::with_owner(kiv::reactive::root_owner(), [&] {
        return kiv::reactive::Signal<std::string>::create(initial ? locale::normalize_tag(*initial) : std::string("en"));
    });
    b.state.emplace(std::move(s));
}

bool Catalogs::initialized() { return block().state.has_value(); }

void Catalogs::set_preferred_locales(std::span<const std::string> tags) {
    // Appends only tags not already in the list and never clears it, so the order is that of first
    // appearance across calls.
    block().preferred.with([&](std::vector<std::string>& list) {
        for (const auto& t : tags)
            if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
    });
}

std::vector<std::string> Catalogs::preferred_locales() {
    return block().preferred.with([](const std::vector<std::string>& list) { return list; });
}

std::string Catalogs::app_default_locale() {
    ensure_init();
    return block().state.with([](State& s) { return s.app_default; });
}

void Catalogs::set_app_catalogs(std::string_view default_tag, CatalogTable table) {
    ensure_init();
    // Parsing happens before the state is borrowed, so its warnings can be logged freely.
    BundleMap app = build_bundles(table);
    // When KIV_LOCALE is present it is the only candidate, and the preferred locales are ignored.
    std::vector<std::string> candidates;
    if (auto env = env_locale()) candidates.push_back(*env);
    else candidates = preferred_locales();
    std::optional<kiv::reactive::Signal<std::string>> current;
    // The borrow swaps in the app bundles, records the default and copies the signal handle. If no
    // candidate matches, the default tag is chosen: preferred de with en and fr catalogs gives en.
    std::string chosen = block().state.with([&](State& s) {
        s.app = std::move(app);
        s.app_default = std::string(default_tag);
        current = s.current;
        return negotiate(candidates, s.app, s.framework).value_or(s.app_default);
    });
    // Set outside the borrow: readers re-run later, on the next drain.
    current->set(std::move(chosen));
}

kiv::reactive::Signal<std::string> Catalogs::current_locale() {
    ensure_init();
    return block().state.with([](State& s) { return *s.current; });
}

void Catalogs::set_locale(std::string_view tag) {
    // No negotiation here: any tag is accepted, even one with no catalog, and lookup falls back at
    // format time.
    current_locale().set(locale::normalize_tag(tag));
}

std::optional<std::string> Catalogs::negotiate(std::span<const std::string> candidates, const BundleMap& app,
                                               const BundleMap& framework) {
    // Negotiates against the app catalogs when any are installed, otherwise against the
    // framework's. A candidate matches on its exact tag, its tag without extension, or its primary
    // subtag, and is returned normalised but otherwise whole: "ar_EG" with an ar catalog gives
    // "ar-EG". A -XA tag is accepted even without a catalog.
    const BundleMap& map = app.empty() ? framework : app;
    for (const auto& c : candidates) {
        std::string tag = locale::normalize_tag(c);
        if (map.contains(tag) || map.contains(before_extension(tag)) || map.contains(primary_subtag(tag))) return tag;
        if (is_pseudo(tag)) return tag;
    }
    return std::nullopt;
}

BundleMap Catalogs::build_bundles(CatalogTable table) {
    BundleMap map;
    for (const auto& entry : table) {
        // A tag that is not a language identifier gets English as its bundle and formatter locale,
        // but the map still keys it under the tag as written.
        std::string lang = locale::is_language_identifier(entry.tag) ? locale::normalize_tag(entry.tag) : "en";
        auto bundle = std::make_shared<fluent::Bundle>(lang);
        bundle->set_intl(std::make_shared<IcuIntl>(lang));
        bundle->add_function("NUMBER", &Catalogs::number_fn);
        bundle->add_function("DATETIME", &Catalogs::datetime_fn);
        fluent::Resource res = fluent::parse(entry.source);
        // Only the error count is logged. The remaining entries are still added, and duplicate-id
        // reports are discarded.
        if (!res.errors.empty())
            kiv::log::warn(kTarget, "kiv-localization: {}: {} syntax error(s)", entry.tag, res.errors.size());
        (void)bundle->add_resource(std::move(res));
        // A tag listed twice keeps its later entry.
        map.insert_or_assign(std::string(entry.tag), std::move(bundle));
    }
    return map;
}

std::string Catalogs::strip_extension(std::string_view tag) { return std::string(before_extension(tag)); }

std::optional<std::string> Catalogs::find_bundle(const BundleMap& map, std::string_view locale, std::string_view key,
                                                 const fluent::Args& args) {
    const fluent::Bundle* bundle = choose_bundle(map, locale);
    if (!bundle) return std::nullopt;
    // Splits at the first dot, so "menu.title" looks up attribute title of message menu. Without a
    // dot the message value is used, and a message with no value yields none, which sends the
    // caller to the next fallback.
    auto dot = key.find('.');
    std::string_view id = key.substr(0, dot);
    const fluent::Message* msg = bundle->message(id);
    if (!msg) return std::nullopt;
    const fluent::Pattern* pattern = nullptr;
    if (dot != std::string_view::npos) pattern = msg->attribute(key.substr(dot + 1));
    else if (msg->value) pattern = &*msg->value;
    if (!pattern) return std::nullopt;
    // Resolution errors are not collected; they appear as placeholders inside the text, and the
    // message still counts as found.
    return bundle->format_pattern(*pattern, &args);
}

std::string Catalogs::format(std::string_view locale, std::string_view key, const MessageArgs& args) {
    ensure_init();
    // A key of the form package::key splits at the last "::". The package is found by name among
    // those already loaded on this thread, and zero or several matches give the missing-message
    // text.
    if (auto sep = key.rfind("::"); sep != std::string_view::npos) {
        std::string_view package = key.substr(0, sep);
        const PackageCatalog* found = nullptr;
        std::size_t matches = 0;
        block().state.with([&](State& s) {
            for (const auto& [desc, map] : s.packages) {
                if (desc->name == package) {
                    found = desc;
                    ++matches;
                }
            }
        });
        if (matches != 1) return missing(key);
        return format_in_package(*found, locale, key.substr(sep + 2), args);
    }
    fluent::Args fargs = to_fluent_args(args);
    // The -XA suffix is removed before lookup, and the accents are applied to whatever text is
    // found, at any fallback level.
    bool pseudo_on = is_pseudo(locale);
    if (pseudo_on) locale.remove_suffix(3);
    // The first bundle with the message wins, even if a later bundle in the chain also has it.
    auto result = block().state.with([&](State& s) -> std::optional<std::string> {
        if (auto r = find_bundle(s.app, locale, key, fargs)) return r;
        if (auto r = find_bundle(s.app, s.app_default, key, fargs)) return r;
        if (auto r = find_bundle(s.framework, locale, key, fargs)) return r;
        return find_bundle(s.framework, "en", key, fargs);
    });
    if (!result) return missing(key);
    return pseudo_on ? pseudo::localize(*result) : std::move(*result);
}

void Catalogs::package_bundles(const PackageCatalog& package) {
    ensure_init();
    // Bundles are built once per descriptor address and thread. The build runs between two
    // borrows, so its warnings are logged while no borrow is held.
    bool present = block().state.with([&](State& s) { return s.packages.contains(&package); });
    if (present) return;
    BundleMap map = build_bundles(package.table);
    block().state.with([&](State& s) { s.packages.emplace(&package, std::move(map)); });
}

std::string Catalogs::format_in_package(const PackageCatalog& package, std::string_view locale, std::string_view key,
                                        const MessageArgs& args) {
    package_bundles(package);
    fluent::Args fargs = to_fluent_args(args);
    bool pseudo_on = is_pseudo(locale);
    if (pseudo_on) locale.remove_suffix(3);
    auto result = block().state.with([&](State& s) -> std::optional<std::string> {
        // package_bundles above has just ensured this entry exists.
        const BundleMap& map = s.packages.at(&package);
        if (auto r = find_bundle(map, locale, key, fargs)) return r;
        // Falls back only to the package's own default locale, never to the app default or the
        // framework bundles.
        return find_bundle(map, package.default_locale, key, fargs);
    });
    if (!result) return "\u27E8" + std::string(package.name) + "::" + std::string(key) + "\u27E9";
    return pseudo_on ? pseudo::localize(*result) : std::move(*result);
}

fluent::Value Catalogs::number_fn(std::span<const fluent::Value> positional, const fluent::Args& named) {
    return kiv::l10n::number_fn(positional, named);
}

fluent::Value Catalogs::datetime_fn(std::span<const fluent::Value> positional, const fluent::Args& named) {
    return kiv::l10n::datetime_fn(positional, named);
}

// Only number values go to the formatter; other values return none, so the resolver renders them
// itself.
std::optional<std::string> Catalogs::format_custom(const fluent::Value& value, fluent::Intl& intl) {
    const auto* n = std::get_if<fluent::Number>(&value);
    if (!n) return std::nullopt;
    return intl.format_number(*n);
}

// Reads the locale tracked, so an effect calling tr re-runs when the locale changes; no arguments
// are passed.
std::string Catalogs::tr(std::string_view key) { return format(current_locale().get(), key); }

}  // namespace kiv::l10n
