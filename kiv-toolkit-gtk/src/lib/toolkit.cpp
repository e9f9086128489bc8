/*
 * Starts the libadwaita application and connects it to the core. run_application registers the
 * bundled fonts and creates the AdwApplication, then wires its open, startup, activate and
 * shutdown signals and the quit action. It parks the backend, config and root piece in a heap
 * LaunchCell and runs the main loop. The first activation builds the main window and passes the
 * backend to activate, which installs the native tree, builds the root piece and delivers
 * DidLaunch. Later activations find the cell empty and do nothing. The toolkit namespace below
 * holds the helpers that turn environment values into an app id, arguments, a color scheme, a
 * window size and locales.
 */
#include "kiv/gtk/toolkit.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <memory>

#include "kiv/base/log.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/core/ambient.hpp"
#include "kiv/core/appearance.hpp"
#include "kiv/core/autodrive.hpp"
#include "kiv/core/dirs.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/native_tree.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/urls.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/gtk/bridge.hpp"
#include "kiv/gtk/shell.hpp"
#include "kiv/gtk/state.hpp"
#include "kiv/reactive/runtime.hpp"
#include "lib/desktop.hpp"
#include "lib/registry.hpp"
#include "lib/windows.hpp"

namespace kiv::gtk {

namespace {

// The automatic driver starts once the first frames are on screen.
constexpr std::uint32_t kAutodriveDelayMs = 800;
// Null both when the variable is unset and when its value is not valid UTF-8.
const char* env_text(const char* name) {
    const char* v = std::getenv(name);
    return v && g_utf8_validate(v, -1, nullptr) ? v : nullptr;
}

// What the first activation takes; empty afterwards.
struct LaunchCell {
    bool borrowed = false;
    std::unique_ptr<GtkBackend> backend;
    std::optional<core::AppConfig> config;
    core::BoxedPiece root;
};

// Set for the length of run_application and cleared before the application is released;
// application() returns it.
thread_local AdwApplication* g_app = nullptr;

// Only values from 0.5 to 4 are accepted, so "2" gives 2 and "8" gives none; NaN fails the negated
// range test.
std::optional<double> capture_scale() {
    const char* v = env_text("KIV_CAPTURE_SCALE");
    if (!v) return std::nullopt;
    auto s = base::parse_double(v);
    if (!s || !(*s >= 0.5 && *s <= 4)) return std::nullopt;
    return s;
}

void apply_size_classes(core::NodeId root, double width, double height) {
    const core::SizeClasses c = core::ambient::classes_for_size(width, height);
    // set_size_classes takes the height class before the width class.
    core::ambient::set_size_classes(root, c.height, c.width);
}

// The main root's own events: its content size, the core's byte and word events, and
// route requests.
class RootHandler final : public core::NodeHandler {
public:
    explicit RootHandler(core::NodeId root) : root_(root) {}
    void call(const core::BackendEvent& e) override {
        switch (e.kind) {
            case core::event_kind::kWindowResized:
                // A resize carrying fewer than two reals (width, height) is ignored.
                if (e.reals.size() < 2) return;
                core::tree::set_viewport_size(e.reals[0], e.reals[1]);
                apply_size_classes(root_, e.reals[0], e.reals[1]);
                return;
            case core::event_kind::kCoreByte: core::lib::deliver_core_byte(e.byte); return;
            // A word event with no values delivers 0.
            case core::event_kind::kCoreWord: core::lib::deliver_core_word(e.values.empty() ? 0 : e.values.front()); return;
            case core::event_kind::kRouteRequested: core::nav::request_route(e.text); return;
            default: return;
        }
    }

private:
    core::NodeId root_;
};

void activate(std::unique_ptr<GtkBackend> backend, GtkWidget* content, double width, double height,
              core::BoxedPiece root) {
    // The sink is set before the tree exists, so events the tree's first build causes already
    // reach receive_backend_event.
    backend->set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
        [](std::uint64_t node, core::BackendEvent e) { core::tree::receive_backend_event(node, std::move(e)); }));
    // The raw pointer is taken before the backend moves into the NativeTree, which then owns it.
    GtkBackend* raw = backend.get();
    GtkBackend::set_current(raw);
    auto tree = std::make_unique<core::NativeTree>(std::move(backend), view_of(content), width, height);
    core::tree::install(std::move(tree));
    core::lib::refresh_reduce_motion();
    const core::NodeId main_root = core::tree::root();
    apply_size_classes(main_root, width, height);
    core::lifecycle::check_registrations();
    core::tree::add_handler(main_root, std::make_shared<RootHandler>(main_root));
    core::tree::access_tail();
    // The root piece is built under a new owner that sits under the root owner and is registered
    // with the main window; an empty root builds nothing.
    const core::OwnerKey owner = reactive::Owner::new_under(reactive::root_owner());
    core::windows::register_main_window(main_root, owner);
    if (root) reactive::with_owner(owner, [&] { std::move(root).build(main_root); });
    core::tree::layout_now();
    toolkit::install_layout_hook();
    core::menu::install_launcher_menu();
    core::status::sync_status_item();
    core::lib::post_launch_handover();
    core::lifecycle::deliver(core::LifecyclePhase::DidLaunch);
    // Opens the launch deep link and from then on reports route changes to the tree.
    reactive::post_to_main([] { core::nav::open_launch_link(); });
    if (const char* script = env_text("KIV_AUTODRIVE"))
        reactive::post_delayed(kAutodriveDelayMs, [text = std::string(script)] { core::autodrive::run(text); });
}

// Lengths must match, and letters are then compared ASCII case-insensitively.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return g_ascii_tolower(x) == g_ascii_tolower(y);
           });
}

// Gives none when the file can't be read; otherwise the GLib buffer is copied into a vector and
// freed.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    gchar* data = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &data, &size, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return out;
}

// Added to the window in the capture phase. Escape is handled only when the topmost cover is in
// escape_covers; it then sends dismissed(0) and returns TRUE to stop the key there.
gboolean on_key_pressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer) {
    return toolkit::guarded(FALSE, [&]() -> gboolean {
        if (keyval != GDK_KEY_Escape) return FALSE;
        auto& covers = toolkit::covers();
        if (covers.empty()) return FALSE;
        // A copy rather than a reference, since the emitted event may change the cover list.
        const toolkit::CoverEntry last = covers.back();
        if (!registry::tables().escape_covers.contains(widget_key(last.widget.get()))) return FALSE;
        toolkit::emit_event(last.node, core::BackendEvent::dismissed(0));
        return TRUE;
    });
}

// While held, only close_requested is sent to kNoNode; otherwise the application quits.
gboolean on_main_close_request(GtkWindow*, gpointer app) {
    toolkit::guarded([&] {
        if (toolkit::held()) toolkit::emit_event(kNoNode, core::BackendEvent::close_requested());
        else g_application_quit(G_APPLICATION(app));
    });
    return FALSE;
}

void on_main_active(GObject*, GParamSpec*, gpointer) {
    toolkit::guarded([] { windows::schedule_activity_check(); });
}

// Compares each bundled font's family name, ignoring ASCII case, against the families Pango lists
// and logs a warning for each one missing. Unreadable files and files whose names can't be parsed
// are skipped.
void check_app_fonts(GtkWindow* window) {
    const auto files = core::fonts::font_files();
    if (files.empty()) return;
    PangoContext* context = gtk_widget_get_pango_context(GTK_WIDGET(window));
    PangoFontFamily** families = nullptr;
    int n = 0;
    pango_font_map_list_families(pango_context_get_font_map(context), &families, &n);
    std::vector<std::string> known;
    for (int i = 0; i < n; ++i) known.emplace_back(pango_font_family_get_name(families[i]));
    g_free(families);
    for (const auto& path : files) {
        const auto bytes = read_file(path);
        if (!bytes) continue;
        const auto names = core::fonts::font_names(*bytes);
        if (!names) continue;
        const bool listed =
            std::any_of(known.begin(), known.end(), [&](const std::string& k) { return ascii_iequal(k, names->family); });
        if (!listed)
            kiv::log::warn("kiv_toolkit_gtk",
                           "bundled font family {} ({}) did not register with Pango — labels using it will fall back to "
                           "the default face",
                           names->family, path.string());
    }
}

void on_app_activate(GApplication* app, gpointer data) {
    toolkit::guarded([&] {
        auto* cell = static_cast<LaunchCell*>(data);
        if (cell->borrowed) kiv::panic("kiv-toolkit-gtk: launch cell already borrowed");
        if (!cell->backend) return;  // later activations do nothing
        // The backend, config and root are moved out, which leaves the cell empty, so a later
        // activation returns at the check above.
        std::unique_ptr<GtkBackend> backend = std::move(cell->backend);
        core::AppConfig config = std::move(*cell->config);
        cell->config.reset();
        core::BoxedPiece root = std::move(cell->root);

        shell::AppWindow made = shell::build_app_window(ADW_APPLICATION(app), config, kNoNode);
        GtkWindow* window = made.window.get();
        if (const shell::ChromeRecord* r = shell::chrome_of(window); r && r->overlay_inset) {
            kiv::log::debug("kiv_toolkit_gtk::shell", "gtk: overlay title bar inset {}", *r->overlay_inset);
            // An overlay title bar's inset becomes the pending top safe-area inset.
            core::lib::set_pending_safe_area(core::lib::SafeAreaInsets{*r->overlay_inset, 0, 0, 0});
        }
        const double bar = shell::title_bar_inset(window).value_or(0);
        const auto scale = capture_scale();
        // With a capture scale and a title bar, the window's default height is the configured
        // height plus the header's natural height; the idle pass corrects this once the real
        // height is known. For example, 800×600 with a natural 47 starts at 800×647, and a real 50
        // then gives 800×650.
        if (scale && bar > 0) {
            const double natural = shell::natural_header_height(made.header_bar.get());
            gtk_window_set_default_size(window, gtk_trunc(config.default_size.width),
                                        gtk_trunc(config.default_size.height + natural));
            auto header = made.header_bar;
            auto win = made.window;
            const core::Size size = config.default_size;
            toolkit::post_idle([header, win, size, natural] {
                const int h = gtk_widget_get_height(header.get());
                if (h > 0 && h != natural) gtk_window_set_default_size(win.get(), gtk_trunc(size.width), gtk_trunc(size.height + h));
            });
        }
        check_app_fonts(window);
        GtkEventController* keys = gtk_event_controller_key_new();
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key_pressed), nullptr);
        gtk_widget_add_controller(GTK_WIDGET(window), keys);
        backend->set_main_content(made.content.get());
        backend->set_application(ADW_APPLICATION(app));
        // The closure holds its own reference to the application and drops it when disconnected.
        g_signal_connect_data(window, "close-request", G_CALLBACK(on_main_close_request), g_object_ref(app),
                              [](gpointer d, GClosure*) { g_object_unref(d); }, GConnectFlags{});
        // The full configured height is used with no title bar or with a capture scale; otherwise
        // the default header height is taken off, never going below 0.
        const double content_height =
            (bar == 0 || scale) ? config.default_size.height : std::max(0.0, config.default_size.height - shell::kDefaultHeaderHeight);
        activate(std::move(backend), made.content.get(), config.default_size.width, content_height, std::move(root));
        // Connected only after activate has installed the tree, just before the window is
        // presented.
        g_signal_connect(window, "notify::is-active", G_CALLBACK(on_main_active), nullptr);
        gtk_window_present(window);
    });
}

// Each file's URI is collected and posted to the documents layer, then the app is activated; on
// the first open that builds the window, and later it does nothing.
void on_app_open(GApplication* app, GFile** files, int n_files, const char*, gpointer) {
    toolkit::guarded([&] {
        std::vector<std::string> uris;
        for (int i = 0; i < n_files; ++i) {
            char* uri = g_file_get_uri(files[i]);
            uris.emplace_back(uri);
            g_free(uri);
        }
        std::string listed;
        for (const auto& u : uris) listed += (listed.empty() ? "\"" : ", \"") + u + "\"";
        kiv::log::debug("kiv_toolkit_gtk", "gtk: open request [{}]", listed);
        core::documents::post_opened_files(std::move(uris));
        g_application_activate(app);
    });
}

void on_app_shutdown(GApplication*, gpointer) {
    toolkit::guarded([] {
        // Status items leave the panel with the application.
        platform::tray::clear_entries();
        toolkit::emit_event(kNoNode, core::BackendEvent::lifecycle(
                                                static_cast<std::uint8_t>(core::LifecyclePhase::WillTerminate)));
    });
}

void on_dark_changed(GObject*, GParamSpec*, gpointer) {
    toolkit::guarded([] { core::lib::refresh_dark(); });
}

void on_animations_changed(GObject*, GParamSpec*, gpointer) {
    toolkit::guarded([] { core::lib::refresh_reduce_motion(); });
}

// Animations are switched off when KIV_SCRIPT is set and non-empty or reduce motion is on.
// KIV_THEME set to "light" or "dark" forces the color scheme, and the CSS provider is added once
// for the whole display.
void startup_hook(GApplication*, gpointer) {
    const char* script = env_text("KIV_SCRIPT");
    GtkSettings* settings = gtk_settings_get_default();
    if (settings && ((script && *script) || core::lib::reduce_motion()))
        g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
    g_signal_connect(adw_style_manager_get_default(), "notify::dark", G_CALLBACK(on_dark_changed), nullptr);
    if (settings) g_signal_connect(settings, "notify::gtk-enable-animations", G_CALLBACK(on_animations_changed), nullptr);
    if (auto scheme = toolkit::theme_scheme(std::getenv("KIV_THEME")))
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(), *scheme);
    if (GdkDisplay* display = gdk_display_get_default()) {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "viewport { background-color: @view_bg_color; }", -1);
        gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The display keeps its own reference to the provider, so the local one is released.
        g_object_unref(css);
    }
    if (core::lib::is_rtl()) gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    desktop::install_tray_hooks();
}

void on_quit_action(GSimpleAction*, GVariant*, gpointer app) {
    toolkit::guarded([&] { g_application_quit(G_APPLICATION(app)); });
}

void register_fonts() {
    FcConfig* fc = FcConfigGetCurrent();
    for (const auto& path : core::fonts::font_files()) {
        const std::string text = path.string();
        // A path with an embedded NUL is skipped, since the C string would end early; a failed
        // registration is only logged.
        if (text.find('\0') != std::string::npos) continue;
        if (!FcConfigAppFontAddFile(fc, reinterpret_cast<const FcChar8*>(text.c_str())))
            kiv::log::warn("kiv_toolkit_gtk", "could not register bundled font {}", text);
    }
}

}  // namespace

std::vector<std::string> GtkToolkit::system_locales() { return toolkit::env_locales(); }

void GtkToolkit::install_hooks() { toolkit::install_hooks(); }

void GtkToolkit::run_application(const core::AppConfig& given, core::BoxedPiece root) {
    core::AppConfig config = given;
    // A missing, non-finite or non-positive size falls back to AppConfig's default.
    config.default_size = toolkit::sane_window_size(config.default_size, core::AppConfig{}.default_size);
    register_fonts();
    platform::unity::set_builtin_app_id(kDefaultAppId);
    const std::optional<std::string> id = toolkit::app_id(std::getenv("KIV_APP_ID"));
    AdwApplication* app = adw_application_new(id ? id->c_str() : nullptr, G_APPLICATION_HANDLES_OPEN);
    g_app = app;
    g_signal_connect(app, "open", G_CALLBACK(on_app_open), nullptr);
    g_signal_connect(app, "startup", G_CALLBACK(startup_hook), nullptr);
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect_data(quit, "activate", G_CALLBACK(on_quit_action), g_object_ref(app),
                          [](gpointer d, GClosure*) { g_object_unref(d); }, GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);
    g_signal_connect(app, "shutdown", G_CALLBACK(on_app_shutdown), nullptr);
    // The activate handler's destroy notify deletes the cell when the handler is disconnected.
    auto* cell = new LaunchCell{false, std::make_unique<GtkBackend>(), std::move(config), std::move(root)};
    g_signal_connect_data(app, "activate", G_CALLBACK(on_app_activate), cell,
                          [](gpointer d, GClosure*) { delete static_cast<LaunchCell*>(d); }, GConnectFlags{});
    std::vector<std::string> args = toolkit::gtk_arguments(core::documents::open_files_from_args());
    std::vector<char*> argv;
    // argv points into `args`, which lives until g_application_run returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Blocks until the application quits; the quit action and the application are released only
    // afterwards.
    g_application_run(G_APPLICATION(app), static_cast<int>(args.size()), argv.data());
    g_object_unref(quit);
    g_app = nullptr;
    g_object_unref(app);
}

void install() {
    // Registers a factory that makes a new GtkToolkit each time it is called.
    core::lib::set_toolkit_factory([] { return std::make_unique<GtkToolkit>(); });
}

}  // namespace kiv::gtk

namespace kiv::gtk::toolkit {

AdwApplication* application() { return g_app; }

// An unset or non-UTF-8 value gives kDefaultAppId, an empty one gives none (no id), an invalid id
// gives kDefaultAppId with a warning, and any other value is used as given.
std::optional<std::string> app_id(const char* env_value) {
    if (!env_value || !g_utf8_validate(env_value, -1, nullptr)) return std::string(kDefaultAppId);
    if (*env_value == '\0') return std::nullopt;
    if (!g_application_id_is_valid(env_value)) {
        kiv::log::warn("kiv_toolkit_gtk", "KIV_APP_ID \"{}\" is not a valid application id; using {}", env_value,
                       kDefaultAppId);
        return std::string(kDefaultAppId);
    }
    return std::string(env_value);
}

// The files follow "--", so a name starting with '-' is not read as an option: {"a.txt"} becomes
// {"kiv", "--", "a.txt"}.
std::vector<std::string> gtk_arguments(const std::vector<std::string>& files) {
    std::vector<std::string> out{"kiv"};
    if (!files.empty()) {
        out.emplace_back("--");
        out.insert(out.end(), files.begin(), files.end());
    }
    return out;
}

// Only exact lowercase "light" and "dark" are recognised; anything else leaves the scheme alone.
std::optional<AdwColorScheme> theme_scheme(const char* v) {
    if (!v) return std::nullopt;
    const std::string_view s(v);
    if (s == "light") return ADW_COLOR_SCHEME_FORCE_LIGHT;
    if (s == "dark") return ADW_COLOR_SCHEME_FORCE_DARK;
    return std::nullopt;
}

core::Size sane_window_size(core::Size size, core::Size fallback) {
    auto fix = [](double v, double fb) {
        // NaN, infinities, zero and negatives take the fallback; any other value is capped at
        // kMaxWindowSize.
        if (!std::isfinite(v) || !(v > 0)) return fb;
        return std::min(v, kMaxWindowSize);
    };
    return core::Size{fix(size.width, fallback.width), fix(size.height, fallback.height)};
}

// Collects locale tags in order: KIV_LOCALE, then each LANGUAGE entry, then the first non-empty of
// LC_ALL, LC_MESSAGES and LANG. Duplicates, "C" and "POSIX" are dropped. For example, LANGUAGE
// "de_DE:fr" with LANG "de_DE.UTF-8" gives ["de-DE", "fr"].
std::vector<std::string> env_locales() {
    std::vector<std::string> out;
    auto add = [&](std::string_view tag) {
        // "fr_FR.UTF-8@euro" → "fr-FR"
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") return;
        std::string t(tag);
        for (char& c : t)
            if (c == '_') c = '-';
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    };
    if (const char* v = env_text("KIV_LOCALE"); v && *v) add(v);
    if (const char* v = env_text("LANGUAGE"); v && *v) {
        std::string_view s(v);
        // Splits on ':'; an empty segment, as in "fr::de", yields an empty tag, which add() skips.
        for (std::size_t start = 0;;) {
            const auto colon = s.find(':', start);
            add(s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = env_text(name); v && *v) {
            add(v);
            break;
        }
    }
    return out;
}

}  // namespace kiv::gtk::toolkit
