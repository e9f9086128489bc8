#pragma once
// Message references and localized texts: a key with named arguments (plain values or
// signals) turned into a Text that formats in the current locale on every read, so
// whatever shows it re-renders when the locale or a signal argument changes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/l10n/catalogs.hpp"
#include "kiv/l10n_ui/text.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::l10n_ui {

using ArgValue = std::variant<std::string, double, kiv::reactive::Signal<std::string>,
                              kiv::reactive::Signal<std::int64_t>, kiv::reactive::Signal<double>>;

// The message value of an argument. Signal values are read tracked; a disposed signal
// stops the program with the runtime's message.
kiv::l10n::fluent::Value to_fluent(const ArgValue& value);

struct MessageRef {
    std::string key;
    std::vector<std::pair<std::string, ArgValue>> args;
    const kiv::l10n::PackageCatalog* package = nullptr;

    explicit MessageRef(std::string message_key) : key(std::move(message_key)) {}
    MessageRef(const kiv::l10n::PackageCatalog& catalog, std::string message_key)
        : key(std::move(message_key)), package(&catalog) {}

    // Appends an argument (an earlier one of the same name stays; the later wins when
    // the message is formatted).
    MessageRef&& arg(std::string name, ArgValue value) && {
        args.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
};

struct MessageArgs {
    static MessageRef set_text(MessageRef ref, std::string name, std::string text);
    // The integer becomes a number (64-bit float).
    static MessageRef set_number(MessageRef ref, std::string name, std::int64_t number);
};

struct LocalizedText {
    // The message in the current locale; the locale and signal arguments are read tracked.
    static std::string read(const MessageRef& ref);
};

// A Text whose every read formats `ref` again.
Text localized_text(MessageRef ref);

// Installs the application's catalogs (negotiating the locale) and fixes the layout
// direction from the chosen locale. Later locale changes keep the direction.
void install_app(std::string_view default_tag, kiv::l10n::CatalogTable table);

// True when the tag's language (before the first "_" or "-", ASCII case-insensitive)
// is one of ar, he, iw, fa, ur, ps, sd, ug, yi, dv, ku.
bool is_rtl_language(std::string_view tag);

enum class LayoutDirection : std::uint8_t { Unknown, LeftToRight, RightToLeft };
// The layout direction of this thread, as the last installation set it.
LayoutDirection layout_direction();
void set_rtl(bool rtl);
// The stored direction; before any was stored, that of KIV_LOCALE (left to right when
// unset), which is then stored.
bool is_rtl();

}  // namespace kiv::l10n_ui
