/*
 * Connects reactive UI text to the message catalogs. A Text holds either a fixed string or a
 * shared closure, and localized_text builds a closure that formats a MessageRef in the current
 * locale each time it is read. A tracked read therefore subscribes to the locale signal and to any
 * signal arguments. to_fluent converts argument values at format time. The layout direction is
 * cached per thread: it is set when app catalogs are installed, and otherwise taken once from
 * KIV_LOCALE on the first query.
 */
#include "kiv/l10n_ui/localized.hpp"

#include <cstdlib>

#include "kiv/reactive/runtime.hpp"

namespace kiv::l10n_ui {

namespace fl = kiv::l10n::fluent;

// A plain string is returned as it is. A dynamic text calls its closure, and a null closure yields
// an empty string.
std::string Text::get() const {
    if (const auto* s = std::get_if<std::string>(&value_)) return *s;
    const auto& source = std::get<Source>(value_);
    return source ? (*source)() : std::string();
}

std::string Text::get_untracked() const {
    // Runs get() with tracking suspended, so neither the closure's locale read nor its signal
    // reads subscribe the running effect.
    return kiv::reactive::untrack([&] { return get(); });
}

// Signal arguments are read with get(), so a format run inside an effect subscribes to them.
// 64-bit integer signals are passed on as double numbers.
fl::Value to_fluent(const ArgValue& value) {
    struct Visitor {
        fl::Value operator()(const std::string& s) const { return fl::text(s); }
        fl::Value operator()(double d) const { return fl::number(d); }
        fl::Value operator()(const kiv::reactive::Signal<std::string>& s) const { return fl::text(s.get()); }
        fl::Value operator()(const kiv::reactive::Signal<std::int64_t>& s) const {
            return fl::number(static_cast<double>(s.get()));
        }
        fl::Value operator()(const kiv::reactive::Signal<double>& s) const { return fl::number(s.get()); }
    };
    return std::visit(Visitor{}, value);
}

// Appends rather than replaces. An earlier argument of the same name stays in the list, and the
// later one wins when the arguments are handed to the bundle.
MessageRef MessageArgs::set_text(MessageRef ref, std::string name, std::string text) {
    ref.args.emplace_back(std::move(name), ArgValue{std::move(text)});
    return ref;
}

MessageRef MessageArgs::set_number(MessageRef ref, std::string name, std::int64_t number) {
    ref.args.emplace_back(std::move(name), ArgValue{static_cast<double>(number)});
    return ref;
}

// Reads the locale signal tracked, so an effect calling this re-runs on a locale change. A ref
// with a package goes to that package's catalogs; any other ref goes to the application and
// framework lookup.
std::string LocalizedText::read(const MessageRef& ref) {
    std::string locale = kiv::l10n::Catalogs::current_locale().get();
    kiv::l10n::MessageArgs args;
    args.reserve(ref.args.size());
    for (const auto& [name, value] : ref.args) args.emplace_back(name, to_fluent(value));
    if (ref.package) return kiv::l10n::Catalogs::format_in_package(*ref.package, locale, ref.key, args);
    return kiv::l10n::Catalogs::format(locale, ref.key, args);
}

Text localized_text(MessageRef ref) {
    // The ref is moved into shared storage, so clones of the Text share one copy and each read
    // formats it again.
    auto shared = std::make_shared<const MessageRef>(std::move(ref));
    return Text(std::make_shared<const std::function<std::string()>>([shared] { return LocalizedText::read(*shared); }));
}

namespace {

// Each thread starts as Unknown and keeps that value until set_rtl runs on that thread.
thread_local LayoutDirection t_direction = LayoutDirection::Unknown;

}  // namespace

bool is_rtl_language(std::string_view tag) {
    // Only the primary subtag counts. For example, "AR-eg" lowercases to "ar" and matches, while
    // "ara" and "-ar" (whose primary subtag is empty) do not.
    std::string lang(tag.substr(0, tag.find_first_of("_-")));
    for (char& c : lang)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view rtl : {"ar", "he", "iw", "fa", "ur", "ps", "sd", "ug", "yi", "dv", "ku"})
        if (lang == rtl) return true;
    return false;
}

LayoutDirection layout_direction() { return t_direction; }

void set_rtl(bool rtl) { t_direction = rtl ? LayoutDirection::RightToLeft : LayoutDirection::LeftToRight; }

// With no direction yet on this thread, the first query falls back to KIV_LOCALE, and an unset
// variable means left to right. The result is cached, so later changes to the environment do not
// affect this thread.
bool is_rtl() {
    if (t_direction == LayoutDirection::Unknown) {
        const char* env = std::getenv("KIV_LOCALE");
        set_rtl(env && is_rtl_language(env));
    }
    return t_direction == LayoutDirection::RightToLeft;
}

void install_app(std::string_view default_tag, kiv::l10n::CatalogTable table) {
    kiv::l10n::Catalogs::set_app_catalogs(default_tag, table);
    // Untracked: an effect that installs catalogs must not come to depend on the locale.
    std::string chosen = kiv::l10n::Catalogs::current_locale().get_untracked();
    // The direction follows the negotiated locale only at installation; later set_locale calls
    // leave it unchanged.
    set_rtl(is_rtl_language(chosen));
}

}  // namespace kiv::l10n_ui
