#pragma once
// Per-thread localization state: the framework's, the application's and packages'
// message bundles, the preferred locales, the current locale; message lookup with its
// fallback order, missing-message texts and pseudo-localisation.
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/l10n/fluent.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::l10n {

// One catalog: a locale tag and its FTL source.
struct CatalogEntry {
    std::string_view tag;
    std::string_view source;
};
using CatalogTable = std::span<const CatalogEntry>;

// Messages a framework package owns. Identified by address, not by name: keep
// descriptors in static storage.
struct PackageCatalog {
    std::string_view name;
    std::string_view default_locale;
    CatalogTable table;
};

// Locale tag exactly as written in its table → bundle.
using BundleMap = std::map<std::string, std::shared_ptr<fluent::Bundle>, std::less<>>;

// Named message arguments in order; a later value of the same name wins.
using MessageArgs = std::vector<std::pair<std::string, fluent::Value>>;

namespace locale {
// Every "_" becomes "-"; nothing else changes.
std::string normalize_tag(std::string_view tag);
// Whether a tag parses as a language identifier (language, script, region, variants).
bool is_language_identifier(std::string_view tag);
}  // namespace locale

namespace pseudo {
// Accented vowels (A→Á, e→é, y→ý ...) and the suffix " ・ロング".
std::string localize(std::string_view text);
}  // namespace pseudo

// The text without U+2068 and U+2069.
std::string strip_isolation_marks(std::string_view text);

// The 7-entry table of the framework's own catalog (en, fr, es, de, ja, zh, ar).
CatalogTable framework_catalog();

class Catalogs {
public:
    // Builds the state on first use on this thread. Every other operation calls it.
    static void ensure_init();
    // Whether the state exists on this thread.
    static bool initialized();

    static void set_preferred_locales(std::span<const std::string> tags);
    static std::vector<std::string> preferred_locales();

    // Installs the application's catalogs and its default locale, then chooses the
    // current locale by negotiation.
    static void set_app_catalogs(std::string_view default_tag, CatalogTable table);
    static std::string app_default_locale();

    // The current locale, a signal owned by the runtime's root owner: read it tracked
    // to follow locale changes.
    static kiv::reactive::Signal<std::string> current_locale();
    // Sets the current locale (normalised), without negotiation.
    static void set_locale(std::string_view tag);

    static std::optional<std::string> negotiate(std::span<const std::string> candidates, const BundleMap& app,
                                                 const BundleMap& framework);
    static BundleMap build_bundles(CatalogTable table);
    static std::string strip_extension(std::string_view tag);

    // Message lookup: key forms "id", "id.attribute", "package::key".
    static std::string format(std::string_view locale, std::string_view key, const MessageArgs& args = {});
    static std::string format_in_package(const PackageCatalog& package, std::string_view locale, std::string_view key,
                                         const MessageArgs& args = {});
    static void package_bundles(const PackageCatalog& package);
    static std::optional<std::string> find_bundle(const BundleMap& map, std::string_view locale, std::string_view key,
                                                  const fluent::Args& args);
    // The key in the current locale, without arguments; reads the locale tracked.
    static std::string tr(std::string_view key);

    // The "NUMBER" and "DATETIME" functions and the number formatter every bundle gets
    // (see intl.hpp).
    static fluent::Value number_fn(std::span<const fluent::Value> positional, const fluent::Args& named);
    static fluent::Value datetime_fn(std::span<const fluent::Value> positional, const fluent::Args& named);
    static std::optional<std::string> format_custom(const fluent::Value& value, fluent::Intl& intl);
};

}  // namespace kiv::l10n
