/*
 * Keeps the app's appearance state: a lazily created reactive dark-mode signal, a motion override
 * read once from the environment, a cached text direction, and a per-window registry of search
 * fields. The dark signal is created on first demand from the tree's dark flag. After that,
 * set_appearance and refresh_dark update it whenever the tree can answer without waiting.
 * Reduce-motion combines the environment override with a byte refreshed from the native tree, and
 * publishes the result to a signal when one exists. Search fields are stored as (window, field)
 * pairs with the newest last, so a lookup for a window finds its latest registration.
 */
#include "kiv/core/appearance.hpp"

#include <cstdlib>
#include <mutex>

#include "kiv/core/lib.hpp"
#include "kiv/core/toolbar.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/reactive/runtime.hpp"
#include "windows/window_parts.hpp"

namespace kiv::core::appearance {

// Returns the shared dark signal, creating it at most once under the root owner so it is not tied
// to the scope of whichever component first asks for it.
reactive::Signal<bool> dark_signal_init() {
    AppParts& p = parts();
    if (p.dark_signal) return *p.dark_signal;
    const bool dark = tree::with_tree([](Tree& t) { return t.is_dark(); });
    // The tree call may run code that creates the signal itself; checking again turns that reentry
    // into a panic instead of silently replacing the first signal.
    if (p.dark_signal) kiv::panic("reentrant init");
    p.dark_signal = lib::create_dark_signal(reactive::root_owner(), dark);
    return *p.dark_signal;
}

}  // namespace kiv::core::appearance

namespace kiv::core::animation {

namespace {
std::once_flag g_once;
bool g_forced = false;
}  // namespace

// Only the exact string "1" counts, so "true", "01" or an empty value leave motion unforced;
// either variable alone is enough.
bool forced_by(const char* test_fast, const char* reduce_motion) noexcept {
    if (test_fast != nullptr && std::string_view(test_fast) == "1") return true;
    return reduce_motion != nullptr && std::string_view(reduce_motion) == "1";
}

void motion_flags_once() {
    // The environment is read once per process, so later changes to either variable have no effect
    // on motion_forced.
    std::call_once(g_once, [] { g_forced = forced_by(std::getenv("KIV_TEST_FAST"), std::getenv("KIV_REDUCE_MOTION")); });
}

bool motion_forced() {
    motion_flags_once();
    return g_forced;
}

}  // namespace kiv::core::animation

namespace kiv::core::lib {

namespace {

// Without a tree, or with the tree in use: none, and nothing waits for it.
std::optional<bool> try_dark() {
    const std::uint8_t d = tree::is_dark();
    if (d == 2) return std::nullopt;
    return d == 1;
}

void store_dark(bool dark) {
    // Goes through dark_signal_init so a value stored before anyone has read the signal still ends
    // up in it.
    reactive::Signal<bool> s = appearance::dark_signal_init();
    s.set(dark);
}

}  // namespace

// The scheme goes to the tree first, and the resulting dark flag is then mirrored into the signal;
// if the tree cannot answer, the signal keeps its old value until a later refresh_dark.
void set_appearance(std::uint8_t code) {
    tree::set_color_scheme(code);
    if (auto dark = try_dark()) store_dark(*dark);
}

// Reads through get(), so a caller inside a reactive scope is also subscribed to later changes.
bool is_dark() { return appearance::dark_signal_init().get(); }

void refresh_dark() {
    if (auto dark = try_dark()) store_dark(*dark);
}

// Only the primary subtag before the first "_" or "-" is checked, case-insensitively, and it must
// be exactly two characters: "AR_eg" gives "ar" and true, "ara" gives false, "en-US" gives "en"
// and false.
bool is_rtl_language(std::string_view tag) {
    const std::size_t cut = tag.find_first_of("_-");
    std::string_view primary = cut == std::string_view::npos ? tag : tag.substr(0, cut);
    if (primary.size() != 2) return false;
    std::string lower(primary);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::string_view kRtl[] = {"ar", "he", "iw", "fa", "ur", "ps", "sd", "ug", "yi", "dv", "ku"};
    for (std::string_view s : kRtl)
        if (s == lower) return true;
    return false;
}

bool is_rtl() {
    WindowParts& p = window_parts();
    // Direction values 0 and 1 are a cached answer; any larger value means not yet resolved, so
    // the locale is read once and the result stored. set_rtl overwrites this cache.
    if (p.direction <= 1) return p.direction == 1;
    bool rtl = false;
    // Without KIV_LOCALE the direction resolves to left-to-right.
    if (const char* locale = std::getenv("KIV_LOCALE")) rtl = is_rtl_language(locale);
    p.direction = rtl ? 1 : 0;
    return rtl;
}

void set_rtl(bool rtl) { window_parts().direction = rtl ? 1 : 0; }

bool reduce_motion() {
    // The environment override wins over the native setting; otherwise the byte last stored by
    // refresh_reduce_motion is used.
    if (animation::motion_forced()) return true;
    return window_parts().reduce_motion_byte;
}

void refresh_reduce_motion() {
    const std::uint8_t native = tree::reduce_motion();
    // A native answer of 2 leaves both the stored byte and the signal untouched.
    if (native == 2) return;
    WindowParts& p = window_parts();
    p.reduce_motion_byte = native == 1;
    // The signal receives the effective value, so with the environment override set it stays true
    // whatever the native setting says.
    const bool effective = reduce_motion();
    if (p.reduce_motion_signal) p.reduce_motion_signal->set(effective);
}

// The window comes from the service hook when one is installed and returns a window, otherwise
// from the toolbar's scope. Any earlier pair for the same field is removed first so each field
// belongs to one window, and the new pair is appended at the end.
void register_search_field(NodeId field) {
    std::optional<NodeId> window;
    if (auto target = window_parts().services.toolbar_scope_target) window = target();
    if (!window) window = toolbar::scope_target();
    window_parts().search_fields.with([&](std::vector<std::pair<NodeId, NodeId>>& list) {
        std::erase_if(list, [&](const auto& p) { return p.second == field; });
        list.emplace_back(*window, field);
    });
}

void unregister_search_field(NodeId field) {
    window_parts().search_fields.with([&](std::vector<std::pair<NodeId, NodeId>>& list) {
        std::erase_if(list, [&](const auto& p) { return p.second == field; });
    });
}

std::optional<NodeId> active_search_field() {
    const NodeId window = windows::active_window();
    return window_parts().search_fields.with([&](std::vector<std::pair<NodeId, NodeId>>& list) -> std::optional<NodeId> {
        // Scanning from the back returns the field most recently registered for the active window;
        // a window with no fields gives none.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (it->first == window) return it->second;
        return std::nullopt;
    });
}

// The text is written into the node and the tree's pending tail is run before text_changed is
// emitted, so handlers see the node already holding the new text.
void type_text(NodeId node, std::string text) {
    tree::input_text(node, text);
    tree::access_tail();
    tree::emit_event(node.to_u64(), BackendEvent::text_changed(std::move(text)));
}

}  // namespace kiv::core::lib
