#pragma once
// The run entry and the toolkit run, the process logger, contained main-thread tasks,
// and the dark-style and ambient records the core creates under chosen owners.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/core/app_config.hpp"
#include "kiv/core/element.hpp"
#include "kiv/core/owner_key.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::core {

// The toolkit a run hands over to: the GTK backend, or the recording one ("mock").
class Toolkit {
public:
    virtual ~Toolkit() = default;
    virtual std::string_view platform_name() const = 0;  // "linux-gtk"
    virtual std::string_view toolkit_name() const = 0;   // "gtk", "mock"
    // The user's preferred locales from the environment, in preference order.
    virtual std::vector<std::string> system_locales() = 0;
    // Main and delayed posters, flush hook, spawner, frame scheduler.
    virtual void install_hooks() = 0;
    // Runs the application: activation (tree, root piece, launch hand-over, DidLaunch)
    // and the main loop; returns when the application has quit.
    virtual void run_application(const AppConfig& config, BoxedPiece root) = 0;
};

// What App::run asks of packages above the core before the toolkit run. Unset entries
// skip their step.
struct RunServices {
    std::function<void()> start_automation;
    std::function<void(std::vector<std::string>)> set_preferred_locales;
    std::function<bool()> has_nav_store;
    std::function<void()> install_nav_store;
    std::function<void(const AppCatalogs&)> install_catalogs;
};

class App {
public:
    // Runs the application to its end with the installed toolkit.
    static void run(AppConfig config, BoxedPiece root);
};

}  // namespace kiv::core

namespace kiv::core::lib {

// ---- run entry ----
void set_run_services(RunServices services);
// The toolkit App::run hands over to; a factory so the toolkit is built at run time.
void set_toolkit_factory(std::function<std::unique_ptr<Toolkit>()> factory);
// The toolkit run: logger, name cells, name from title, KIV_WINDOW, kept config,
// hooks, exit hook (unless "mock"), identity, WillLaunch, the application, DidExit.
void toolkit_run(Toolkit& toolkit, AppConfig config, BoxedPiece root);
// KIV_WINDOW "<w>x<h>": both parts greater than 0 replace the default size.
void apply_window_env(AppConfig& config, const char* value);
// Window sizes as whole numbers: clamped to the signed 32-bit range, NaN 0.
std::int32_t window_px(double value) noexcept;
// The configuration kept for the window code.
std::optional<AppConfig> app_config();
void set_app_config(AppConfig config);
// The activation's hand-over of launch files and the KIV_OPEN_URL link: queue them and
// post their deliveries (run before DidLaunch; the deliveries run after it).
void post_launch_handover();
// The single handlers of the byte and the word events that reach the main root
// (replacing any earlier one; none removes it), and their delivery inside a batch.
void set_core_byte_handler(std::function<void(std::uint8_t)> handler);
void set_core_word_handler(std::function<void(std::uint64_t)> handler);
void deliver_core_byte(std::uint8_t value);
void deliver_core_word(std::uint64_t value);
// Installs the core's entries of the tree services (image results, dialog answers,
// lifecycle events, captured links) on this thread.
void install_core_services();

// ---- logger ----
// Sets the maximum level from KIV_LOG and installs the framework logger once.
void init_logger();
// Level of a KIV_LOG value (case-insensitive names; anything else info).
kiv::log::Level parse_log_level(const char* value) noexcept;
// The line without its line feed: level word padded to five, blank, target, ": ",
// message; the level word between colour codes when `colour`.
std::string format_log_line(kiv::log::Level level, std::string_view target, std::string_view message, bool colour);

// ---- contained failures ----
// The cause of a failure: its text, or "unknown panic".
std::string cause_text(std::exception_ptr failure);
// Runs the task inside the containment boundary; a failure is logged as a warning
// (target kiv_core) and the reactive turn state is reset.
void run_boxed_task(std::move_only_function<void()> task);

// ---- core batches and owner-scoped state ----
// A one-byte boolean signal under `owner`.
kiv::reactive::Signal<bool> create_dark_signal(OwnerKey owner, bool initial);
// The thread's dark-style signal, created once under the root owner on first use.
kiv::reactive::Signal<bool> dark_signal();

struct SafeAreaInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const SafeAreaInsets&) const = default;
};
// A size class: first byte 255 while not yet measured.
using SizeClass = std::array<std::uint8_t, 2>;
inline constexpr SizeClass kUnmeasured{255, 0};
// A window's ambient record; its signals belong to the root owner, whichever owner it
// is built under.
struct AmbientRecord {
    kiv::reactive::Signal<SizeClass> width_class;
    kiv::reactive::Signal<SizeClass> height_class;
    kiv::reactive::Signal<std::uint8_t> flag;
    SafeAreaInsets safe_area;
};
AmbientRecord create_ambient_record(OwnerKey owner);
// Used once, by the next ambient record built on this thread.
void set_pending_safe_area(SafeAreaInsets insets);

}  // namespace kiv::core::lib

namespace kiv::core::toolkit {

// "gtk", "mock", ... once a toolkit run has recorded it.
std::optional<std::string> backend_name();
std::optional<std::string> platform_name();

}  // namespace kiv::core::toolkit
