/*
 * Holds one pending deep link that any thread may post, and opens it on the main thread through
 * the router; a new link replaces one not yet opened. open_launch_link opens the startup link and
 * drops the pending one. It then reports the current route to the tree, and after that reports
 * each route change at the end of a turn.
 */
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "kiv/base/log.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"
#include "nav/model_state.hpp"

namespace kiv::core::nav {

namespace {

// Process-wide; any thread may set it. Leaked so late posts at exit still find it.
struct PendingLink {
    std::mutex mutex;
    std::optional<std::string> link;
};

PendingLink& pending_link() {
    static PendingLink* p = new PendingLink();
    return *p;
}

// True only when sanitizing changes nothing, i.e. the bytes are already valid UTF-8.
bool valid_utf8(std::string_view text) { return detail::to_valid_utf8(text) == text; }

}  // namespace

void set_pending_link(std::string_view link) {
    // Empty links are ignored. The lock is released before posting; without a main poster the link
    // waits to be taken.
    if (link.empty()) return;
    {
        std::lock_guard lock(pending_link().mutex);
        pending_link().link = std::string(link);
    }
    if (reactive::has_main_poster()) reactive::post_to_main([] { open_pending_link(); });
}

std::optional<std::string> take_pending_link() {
    std::lock_guard lock(pending_link().mutex);
    return std::exchange(pending_link().link, std::nullopt);
}

std::optional<std::string> launch_deep_link() {
    // A non-empty, valid UTF-8 environment value wins over the pending link.
    if (const char* env = std::getenv("KIV_DEEPLINK")) {
        std::string_view v(env);
        if (!v.empty() && valid_utf8(v)) return std::string(v);
    }
    std::lock_guard lock(pending_link().mutex);
    // Peeks without clearing; an empty stored string counts as none.
    if (pending_link().link && !pending_link().link->empty()) return pending_link().link;
    return std::nullopt;
}

bool has_launch_deep_link() { return launch_deep_link().has_value(); }

void open_pending_link() {
    if (auto link = take_pending_link()) request_route(*link);
}

void open_launch_link() {
    if (auto link = launch_deep_link()) {
        if (!open_route(*link)) log::warn("kiv_core", "launch deep link {} did not match a route", quoted(*link));
    }
    (void)take_pending_link();
    // The pending link was just cleared, so an already posted open_pending_link finds nothing.
    // remembered is shared with the callback so it persists between turns.
    auto remembered = std::make_shared<std::string>(current_route().value_or(std::string()));
    (void)tree::try_with_tree([&](Tree& t) { t.route_changed(*remembered); });
    reactive::on_turn_end(std::make_shared<const std::function<void()>>([remembered] {
        // Reports only when the route differs from the last one reported; a missing route counts
        // as an empty string.
        std::string now = current_route().value_or(std::string());
        if (now == *remembered) return;
        *remembered = now;
        (void)tree::try_with_tree([&](Tree& t) { t.route_changed(now); });
    }));
}

}  // namespace kiv::core::nav
