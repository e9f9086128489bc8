/*
 * Starts the application and wires the core into the toolkit. App::run reads services and a
 * toolkit factory from process-wide cells, set earlier through set_run_services and
 * set_toolkit_factory, and then hands over to toolkit_run. toolkit_run records the backend names,
 * applies environment overrides, stores the config, installs hooks and services, and runs the
 * toolkit between the WillLaunch and DidExit phases. The helpers below parse window sizes, deliver
 * events to single handlers, and build the dark-mode signal and ambient records.
 */
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "kiv/base/boundary.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/core/image.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/memory_profile.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/urls.hpp"
#include "kiv/reactive/hooks.hpp"
#include "kiv/reactive/runtime.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core {

namespace {

// Process-wide set-once cells and the run's collaborators; leaked (read at exit).
struct RunCells {
    // Guards every field below; readers copy values out while holding it.
    std::mutex mutex;
    std::optional<std::string> backend_name;
    std::optional<std::string> platform_name;
    RunServices services;
    std::function<std::unique_ptr<Toolkit>()> toolkit_factory;
};

RunCells& cells() {
    static RunCells* c = new RunCells();
    return *c;
}

void exit_hook() { lifecycle::teardown_at_exit(); }

}  // namespace

void App::run(AppConfig config, BoxedPiece root) {
    RunServices services;
    std::function<std::unique_ptr<Toolkit>()> factory;
    {
        // Copies are taken so the callbacks run without the lock held; a service that called
        // set_run_services would otherwise block on this same mutex.
        std::lock_guard lock(cells().mutex);
        services = cells().services;
        factory = cells().toolkit_factory;
    }
    // 1. automation hooks
    if (services.start_automation) services.start_automation();
    // 2. the backend
    if (!factory) kiv::panic("kiv: no toolkit installed (App::run needs a backend)");
    std::unique_ptr<Toolkit> toolkit = factory();
    // 3. preferred locales from the environment
    std::vector<std::string> locales = toolkit->system_locales();
    if (services.set_preferred_locales) services.set_preferred_locales(std::move(locales));
    // Puts the moved-from vector back into a known empty state.
    locales.clear();
    // 4. the navigation-state store, unless one is installed
    if (services.has_nav_store && services.install_nav_store && !services.has_nav_store()) services.install_nav_store();
    // 5. the application's catalogs
    if (config.catalogs && services.install_catalogs) services.install_catalogs(*config.catalogs);
    // 6. the title function, once, after the catalogs
    if (config.title_fn) config.title = config.title_fn();
    // 7. the toolkit run
    lib::toolkit_run(*toolkit, std::move(config), std::move(root));
}

namespace lib {

// Replaces all services at once; only App::run calls that start afterwards see the change.
void set_run_services(RunServices services) {
    std::lock_guard lock(cells().mutex);
    cells().services = std::move(services);
}

void set_toolkit_factory(std::function<std::unique_ptr<Toolkit>()> factory) {
    std::lock_guard lock(cells().mutex);
    cells().toolkit_factory = std::move(factory);
}

namespace {

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Drops Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t len = base::decode_utf8(text, i, c);
        // A failed decode still advances one byte, so the loop always ends.
        const std::size_t next = i + (len == 0 ? 1 : len);
        if (!is_unicode_space(c)) {
            if (!seen) start = i;
            seen = true;
            end = next;
        }
        i = next;
    }
    // Empty or all-space text gives an empty view.
    return seen ? text.substr(start, end - start) : std::string_view();
}

}  // namespace

// Reads "WIDTHxHEIGHT", split at the first 'x', with white space allowed around each number: " 800
// x 600 " sets 800 by 600. Any bad part leaves the config unchanged.
void apply_window_env(AppConfig& config, const char* value) {
    if (value == nullptr || !base::is_utf8(value)) return;
    std::string_view v(value);
    auto x = v.find('x');
    if (x == std::string_view::npos) return;
    auto w = base::parse_double(trim_unicode(v.substr(0, x)));
    auto h = base::parse_double(trim_unicode(v.substr(x + 1)));
    // Infinite sizes count as unset: no window can take them.
    if (!w || !h || !(*w > 0) || !(*h > 0) || !std::isfinite(*w) || !std::isfinite(*h)) return;
    // Reached only with two finite, positive numbers; the "> 0" tests also reject NaN.
    config.default_size = Size{*w, *h};
}

// Clamps to the int32 range instead of wrapping: 1e12 gives 2147483647.
std::int32_t window_px(double value) noexcept { return base::saturating_cast<std::int32_t>(value); }

std::optional<AppConfig> app_config() {
    return parts().app_config.with([](auto& c) { return c; });
}

void set_app_config(AppConfig config) {
    std::optional<AppConfig> previous;
    parts().app_config.with([&](auto& c) {
        // The old config is destroyed only after the borrow ends.
        previous = std::move(c);
        c = std::move(config);
    });
}

void install_core_services() {
    TreeServices& s = tree::services();
    s.retry_pending_loads = [] { image::drain_releases(); };
    // Unknown event kinds are ignored.
    s.deliver_image_result = [](std::uint8_t kind, std::uint64_t request, const BackendEvent& e) {
        switch (kind) {
            case event_kind::kImageDecoded: image::on_decode_result(request, e); break;
            case event_kind::kImageEncoded: image::on_encode_result(request, e); break;
            case event_kind::kImageRendered: image::on_render_result(request, e); break;
            case event_kind::kPdfExported: image::on_pdf_result(request, e); break;
            default: break;
        }
    };
    s.deliver_dialog_result = [](std::uint64_t id, const BackendEvent& e) { present::on_dialog_event(id, e); };
    s.deliver_lifecycle = [](std::uint32_t code) {
        // Codes that match no phase are dropped.
        if (auto phase = phase_from_code(code)) lifecycle::deliver(*phase);
    };
    s.record_opened_link = [](std::string_view uri) { return conformance::capture_opened(uri); };
    nav::install_tree_services();
}

void post_launch_handover() {
    // Delivery is queued on the main loop instead of running here.
    documents::post_opened_files(documents::open_files_from_args());
    reactive::post_to_main([] { documents::deliver_pending(); });
    if (const char* url = std::getenv("KIV_OPEN_URL")) urls::post_incoming_url(url);
    reactive::post_to_main([] { urls::deliver_pending(); });
}

namespace {

template <class T>
void deliver_to(Part<std::shared_ptr<const std::function<void(T)>>>& slot, T value) {
    // The handler is copied out first, so it can replace itself through install_in while it runs;
    // the copy keeps it alive until the call ends.
    auto handler = slot.with([](auto& h) { return h; });
    if (!handler) return;
    reactive::batch([&] { (*handler)(value); });
}

template <class T>
void install_in(Part<std::shared_ptr<const std::function<void(T)>>>& slot, std::function<void(T)> handler) {
    std::shared_ptr<const std::function<void(T)>> next;
    // An empty handler clears the slot.
    if (handler) next = std::make_shared<const std::function<void(T)>>(std::move(handler));
    // The replaced handler is released after the slot is free again.
    auto previous = slot.with([&](auto& h) { return std::exchange(h, std::move(next)); });
}

}  // namespace

void set_core_byte_handler(std::function<void(std::uint8_t)> handler) { install_in(parts().core_byte_handler, std::move(handler)); }
void set_core_word_handler(std::function<void(std::uint64_t)> handler) { install_in(parts().core_word_handler, std::move(handler)); }
void deliver_core_byte(std::uint8_t value) { deliver_to(parts().core_byte_handler, value); }
void deliver_core_word(std::uint64_t value) { deliver_to(parts().core_word_handler, value); }

void toolkit_run(Toolkit& toolkit, AppConfig config, BoxedPiece root) {
    init_logger();
    {
        std::lock_guard lock(cells().mutex);
        // Each name is set only once; a later toolkit_run keeps the first value.
        if (!cells().platform_name) cells().platform_name = std::string(toolkit.platform_name());
        if (!cells().backend_name) cells().backend_name = std::string(toolkit.toolkit_name());
    }
    // An unnamed app takes its title as its name when the title is not empty.
    if (!config.name && !config.title.empty()) config.name = config.title;
    apply_window_env(config, std::getenv("KIV_WINDOW"));
    // Stored after the KIV_WINDOW override, so the kept config carries that size.
    set_app_config(config);
    reactive::install_reset_hook();
    install_core_services();
    toolkit.install_hooks();
    // The exit hook is not registered for the mock toolkit.
    if (toolkit.toolkit_name() != "mock") std::atexit(exit_hook);
    set_app_identity(config.name.value_or(std::string()), config.version);
    lifecycle::deliver(LifecyclePhase::WillLaunch);
    toolkit.run_application(config, std::move(root));
    // Delivered only after run_application returns.
    lifecycle::deliver(LifecyclePhase::DidExit);
}

// ---- core batches and owner-scoped state ----

reactive::Signal<bool> create_dark_signal(OwnerKey owner, bool initial) {
    return reactive::with_owner(owner, [&] { return reactive::Signal<bool>::create(initial); });
}

reactive::Signal<bool> dark_signal() {
    AppParts& p = parts();
    // Created once per thread under the root owner, starting from tree::is_dark() at first use;
    // later calls return the same signal.
    if (!p.dark_signal) {
        const bool dark = tree::is_dark() == 1;
        p.dark_signal = create_dark_signal(reactive::root_owner(), dark);
    }
    return *p.dark_signal;
}

AmbientRecord create_ambient_record(OwnerKey owner) {
    (void)owner;  // built under `owner`, but its signals belong to the root owner
    const OwnerKey root = reactive::root_owner();
    AmbientRecord r{reactive::Signal<SizeClass>::create_under(root, kUnmeasured),
                    reactive::Signal<SizeClass>::create_under(root, kUnmeasured),
                    reactive::Signal<std::uint8_t>::create_under(root, 0), SafeAreaInsets{}};
    AppParts& p = parts();
    // A pending safe area is used once and then cleared. Otherwise only the top inset can come
    // from KIV_SAFE_AREA_TOP, and non-finite values are ignored.
    if (p.pending_safe_area) {
        r.safe_area = *p.pending_safe_area;
        p.pending_safe_area.reset();
    } else if (const char* top = std::getenv("KIV_SAFE_AREA_TOP")) {
        if (auto v = base::parse_double(top); v && std::isfinite(*v)) r.safe_area.top = *v;
    }
    return r;
}

// Kept until the next create_ambient_record uses it.
void set_pending_safe_area(SafeAreaInsets insets) { parts().pending_safe_area = insets; }

}  // namespace lib

namespace toolkit {

// None until toolkit_run has recorded the name.
std::optional<std::string> backend_name() {
    std::lock_guard lock(cells().mutex);
    return cells().backend_name;
}

std::optional<std::string> platform_name() {
    std::lock_guard lock(cells().mutex);
    return cells().platform_name;
}

}  // namespace toolkit

}  // namespace kiv::core
