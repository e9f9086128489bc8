/*
 * Opens windows and the app's standard About, Preferences and New Window windows.
 * open_keyed_window reuses an existing window with the same key; otherwise it asks the tree for a
 * native window, registered as a native or deferred host, and falls back to a cover node under the
 * main root when that fails. Content is built inside in_window_scope, so during the builder the
 * current root and owner are the new window's. The standard windows store their config and
 * builder, register a menu action once and open through open_keyed_window.
 */
#include <utility>

#include "kiv/base/log.hpp"
#include "kiv/core/ambient.hpp"
#include "kiv/core/layout/panes.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"
#include "windows/window_parts.hpp"

namespace kiv::core::windows {

namespace {

constexpr const char* kTarget = "kiv_core::windows";

// Makes `node` the current root (and `owner` the current owner) around a build.
template <class F>
decltype(auto) in_window_scope(NodeId node, OwnerKey owner, F&& f) {
    WindowParts& p = window_parts();
    struct Restore {
        WindowParts& p;
        std::optional<NodeId> previous;
        ~Restore() { p.current_root = previous; }
    } restore{p, p.current_root};
    p.current_root = node;
    return reactive::with_owner(owner, std::forward<F>(f));
}

// An empty builder gives an empty piece, which the callers do not build.
BoxedPiece call_builder(const ContentBuilder& builder) {
    if (!builder || !*builder) return BoxedPiece();
    return (*builder)();
}

void send_style(NodeId cover, std::optional<Colour> background) {
    tree::update_props(cover, CoverUpdate{CoverUpdate::Style{background, 0}});
}

// The event handler of a cover node: resizes, dismiss requests and the dismissed report.
class CoverHandler final : public NodeHandler {
public:
    CoverHandler(layout::CoverSize size, NodeId cover, std::shared_ptr<bool> dismissing)
        : size_(std::move(size)), cover_(cover), dismissing_(std::move(dismissing)) {}
    // Repeated identical sizes are ignored. The first dismiss request starts dismissal, and the
    // dismissed report closes the cover only if it is still dismissing, so cancel_dismiss in
    // between keeps it open.
    void call(const BackendEvent& e) override {
        switch (e.kind) {
            case event_kind::kResized: {
                const Size s{e.reals.size() > 0 ? e.reals[0] : 0, e.reals.size() > 1 ? e.reals[1] : 0};
                const bool same = size_->with([&](std::optional<Size>& cell) {
                    if (cell && *cell == s) return true;
                    cell = s;
                    return false;
                });
                if (same) return;
                tree::set_root_size(cover_, s.width, s.height, true);
                tree::access_tail();
                break;
            }
            case event_kind::kDismissed:
                if (*dismissing_) return;
                *dismissing_ = true;
                tree::update_props(cover_, CoverUpdate{CoverUpdate::Dismiss{}});
                tree::access_tail();
                break;
            case event_kind::kCoverDismissed:
                if (*dismissing_) {
                    NodeId cover = cover_;
                    reactive::post_to_main([cover] { window_closed(cover); });
                }
                break;
            default: break;
        }
    }

private:
    layout::CoverSize size_;
    NodeId cover_;
    std::shared_ptr<bool> dismissing_;
};

// A slot of 0 means not yet registered. The action is registered once, but the app menu is
// refreshed on every call.
std::uint64_t register_action_once(std::uint64_t& slot, std::function<void()> handler) {
    if (slot == 0) {
        auto reg = window_parts().services.register_action;
        slot = reg ? reg(std::move(handler)) : menu::register_action(std::move(handler));
    }
    if (auto refresh = window_parts().services.refresh_app_menu) refresh();
    else menu::refresh_app_menu();
    return slot;
}

}  // namespace

// Indexes past the table answer nullopt.
std::optional<std::string_view> role_key(std::uint8_t role) noexcept {
    if (role >= kRoleKeys.size()) return std::nullopt;
    return kRoleKeys[role];
}

// window_key is taken out of config before the tree sees it. A window found by key is revived if
// dismissing and activated, and the builder is then unused.
NodeId open_keyed_window(AppConfig config, ContentBuilder builder) {
    std::optional<std::string> key = std::move(config.window_key);
    config.window_key.reset();
    if (key) {
        if (auto found = find_window(*key)) {
            cancel_dismiss(*found);
            mark_active(*found);
            return *found;
        }
    }
    const OwnerKey owner = reactive::Owner::new_under(reactive::root_owner());
    const OpenWindowResult opened = tree::open_window(config, config.dialog ? 1 : 0);
    switch (opened.kind) {
        case OpenWindowResult::Kind::Opened: {
            const NodeId node = opened.node;
            register_window(node, key, config.dialog, owner, NativeHost{});
            attach_window_handler(node);
            // The frame is restored before the content is built.
            if (config.frame_key) frames::restore(node, *config.frame_key);
            in_window_scope(node, owner, [&] {
                BoxedPiece piece = call_builder(builder);
                if (piece) std::move(piece).build(node);
            });
            tree::layout_if_needed();
            // Shrinks the height to the first child's bottom edge when that edge is smaller than
            // the default height. For example, a default height of 600 with a child at y=20,
            // height=400 gives 420.
            if (config.fit_to_content) {
                double edge = 0;
                if (auto f = tree::first_child_frame(node)) edge = f->y + f->height;
                if (edge > 0 && edge < config.default_size.height) {
                    tree::resize_window(node, config.default_size.width, edge);
                    tree::access_tail();
                }
            }
            changed_trigger().notify();
            return node;
        }
        case OpenWindowResult::Kind::Deferred: {
            const NodeId node = opened.node;
            // A deferred host keeps the title and builder, and no content is built now.
            register_window(node, key, config.dialog, owner, DeferredHost{config.title, std::move(builder)});
            attach_window_handler(node);
            return node;
        }
        case OpenWindowResult::Kind::Failed: break;
    }
    return open_cover(std::move(key), config.dialog, owner, std::move(builder));
}

// A dialog takes the dialog form when the main window has a nonzero width size class. It is built
// as an emulated sheet when the backend does not support the cover sheet capability, and emulated
// sheets get layered containers and an explicit background. The cover node is its own window
// entry.
NodeId open_cover(std::optional<std::string> key, bool dialog, OwnerKey owner, ContentBuilder builder) {
    layout::CoverSize size = layout::new_cover_size();
    const NodeId main = tree::root();
    bool dialog_form = false, emulated_sheet = false;
    if (dialog) {
        std::optional<SizeClasses> classes = ambient::peek_size_classes(main);
        if (classes && classes->width != 0) {
            dialog_form = true;
            emulated_sheet = tree::support(kCoverSheetCapability) == SupportLevel::Unsupported;
        }
    }
    const NodeId cover = tree::create_node("kiv.cover", CoverProps{dialog_form, false, false},
                                           std::make_shared<layout::CoverLayout>(size), LayoutOptions{}, 1);
    tree::access_tail();
    tree::append_child(main, cover);
    tree::add_root(cover);
    auto dismissing = std::make_shared<bool>(false);
    insert_entry(CoverHost{cover, dismissing}, cover, owner, std::move(key), dialog);
    changed_trigger().notify();
    tree::add_handler(cover, std::make_shared<CoverHandler>(size, cover, dismissing));
    tree::access_tail();
    in_window_scope(cover, owner, [&] {
        BoxedPiece piece = call_builder(builder);
        if (!piece) return;
        if (emulated_sheet) layout::build_layered_containers(layout::LayeredRequest{std::move(piece), false}, cover);
        else std::move(piece).build(cover);
    });
    send_style(cover, emulated_sheet ? std::optional<Colour>(Colour{0, 0, 0, 0}) : std::nullopt);
    tree::relayout_node(cover, true);
    tree::access_tail();
    changed_trigger().notify();
    return cover;
}

// Acts only on a cover that is dismissing: it clears the flag and resends the style with no
// background.
void cancel_dismiss(NodeId node) {
    const bool revived = window_parts().windows.with([&](std::vector<WindowEntry>& list) {
        for (WindowEntry& w : list) {
            if (w.node != node) continue;
            auto* c = std::get_if<CoverHost>(&w.host);
            if (c == nullptr || !*c->dismissing) return false;
            *c->dismissing = false;
            return true;
        }
        return false;
    });
    if (!revived) return;
    send_style(node, std::nullopt);
    tree::access_tail();
}

// Each call replaces the handler, while the menu action is registered only once.
void register_about(std::shared_ptr<const std::function<void()>> handler) {
    window_parts().about_handler.with([&](auto& slot) { slot = std::move(handler); });
    register_action_once(window_parts().about_action, [] { open_about(); });
}

void register_about(AppConfig config, ContentBuilder builder) {
    register_about(std::make_shared<const std::function<void()>>(
        [config = std::move(config), builder = std::move(builder)] { open_keyed_window(config, builder); }));
}

bool open_about() {
    auto handler = window_parts().about_handler.with([](auto& slot) { return slot; });
    if (!handler) {
        kiv::log::warn(kTarget, "open_about without register_about — ignored");
        return false;
    }
    (*handler)();
    return true;
}

void register_preferences(AppConfig config, ContentBuilder builder) {
    window_parts().preferences.with([&](auto& slot) { slot = std::make_pair(std::move(builder), std::move(config)); });
    register_action_once(window_parts().preferences_action, [] { open_preferences(); });
}

// Preferences always open as a dialog keyed "kiv.preferences", so a second call activates the
// existing window.
bool open_preferences() {
    auto registration = window_parts().preferences.with([](auto& slot) { return slot; });
    if (!registration) {
        kiv::log::warn(kTarget, "open_preferences without register_preferences — ignored");
        return false;
    }
    AppConfig config = registration->second;
    config.window_key = "kiv.preferences";
    config.dialog = true;
    open_keyed_window(std::move(config), registration->first);
    return true;
}

void register_new_window(ContentBuilder builder) {
    window_parts().new_window_builder.with([&](auto& slot) { slot = std::move(builder); });
    register_action_once(window_parts().new_window_action, [] { open_new_window(); });
}

// Answers nullopt until register_new_window has run. The size follows the root frame, or 800x600
// without one, and the listed app config fields are copied. Without an app config the title is
// cleared.
std::optional<NodeId> open_new_window() {
    ContentBuilder builder = window_parts().new_window_builder.with([](auto& slot) { return slot; });
    if (!builder) return std::nullopt;
    Size size{800, 600};
    if (auto f = tree::root_frame()) size = Size{f->width, f->height};
    AppConfig config = AppConfig::defaults();
    if (std::optional<AppConfig> app = app_config()) {
        config.title = app->title;
        config.name = app->name;
        config.version = app->version;
        config.min_size = app->min_size;
        config.extra_size_1 = app->extra_size_1;
        config.extra_size_2 = app->extra_size_2;
        config.frame_key = app->frame_key;
        config.window_key = app->window_key;
        config.start_hidden = app->start_hidden;
        config.decorated = app->decorated;
        config.resizable = app->resizable;
        config.title_bar_style = app->title_bar_style;
        config.dialog = app->dialog;
        config.window_style = app->window_style;
    } else {
        config.title.clear();
    }
    config.default_size = size;
    config.fit_to_content = false;
    return open_keyed_window(std::move(config), std::move(builder));
}

// Each id is 0 until its action is registered.
std::uint64_t about_action() { return window_parts().about_action; }
std::uint64_t preferences_action() { return window_parts().preferences_action; }
std::uint64_t new_window_action() { return window_parts().new_window_action; }
std::uint64_t check_for_updates_action() { return window_parts().check_for_updates_action; }

}  // namespace kiv::core::windows
