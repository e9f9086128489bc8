#pragma once
// The window registry (open windows, covers, the active window, the last-window and quit
// rules), the remembered window frames ("kiv-windows.txt") and the standard windows
// (keyed windows, covers, about, preferences, New Window, the standard command roles).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/core/app_config.hpp"
#include "kiv/core/element.hpp"
#include "kiv/core/event.hpp"
#include "kiv/core/native.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/core/owner_key.hpp"
#include "kiv/reactive/signal.hpp"
#include "kiv/reactive/trigger.hpp"

namespace kiv::core {

enum class WindowState : std::uint8_t { Normal = 0, Minimized = 1, Maximized = 2, Fullscreen = 3 };

// What the core sends with Tree::set_window_state, inside WindowRequest::value.
struct WindowCommand {
    struct State {
        WindowState state = WindowState::Normal;
    };
    struct Frame {
        std::optional<std::pair<double, double>> position;
        std::optional<Size> size;
    };
    std::variant<State, Frame> value;
};

// A window's content: a shared callable answering the piece built under the window.
using ContentBuilder = std::shared_ptr<const std::function<BoxedPiece()>>;

struct NativeHost {
    bool closing = false;
};
struct CoverHost {
    NodeId cover{};
    std::shared_ptr<bool> dismissing;
};
struct DeferredHost {
    std::string title;
    ContentBuilder builder;
};
using WindowHost = std::variant<NativeHost, CoverHost, DeferredHost>;

struct WindowEntry {
    std::optional<std::string> key;
    std::optional<std::string> frame_key;
    WindowHost host;
    NodeId node{};
    OwnerKey owner{};
    kiv::reactive::Signal<WindowState> state;
    std::shared_ptr<WindowState> reported_state;
    bool dialog = false;
    bool active = false;
};

// Props of a "kiv.cover" node: dialog form, then two flags that are always false.
struct CoverProps {
    bool dialog_form = false;
    bool flag_1 = false;
    bool flag_2 = false;
    bool operator==(const CoverProps&) const = default;
};
struct Colour {
    double red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Colour&) const = default;
};
// Updates sent to a "kiv.cover" node after its creation.
struct CoverUpdate {
    struct Style {
        std::optional<Colour> background;
        std::uint8_t byte = 0;
        bool operator==(const Style&) const = default;
    };
    struct Dismiss {
        bool operator==(const Dismiss&) const = default;
    };
    std::variant<Style, Dismiss> value;
    bool operator==(const CoverUpdate&) const = default;
};

// Cover-sheet capability code of Tree::support.
inline constexpr std::uint8_t kCoverSheetCapability = 47;

// Replacements for what the registry asks of the menu, toolbar and status models (tests
// and other backends); an unset entry calls the model itself.
struct WindowServices {
    std::function<std::uint64_t(std::function<void()>)> register_action;
    std::function<void()> refresh_app_menu;
    std::function<void(NodeId)> forget_toolbar_window;
    // The status item keeps the application running without windows.
    std::function<bool()> status_keeps_running;
    // The window of the innermost toolbar scope (search fields register under it).
    std::function<std::optional<NodeId>()> toolbar_scope_target;
};

}  // namespace kiv::core

namespace kiv::core::windows {

void set_services(WindowServices services);

// ---- registry ----
void insert_entry(WindowHost host, NodeId node, OwnerKey owner, std::optional<std::string> key, bool dialog);
void register_window(NodeId node, std::optional<std::string> key, bool dialog, OwnerKey owner, WindowHost host);
void register_main_window(NodeId node, OwnerKey owner);
void attach_window_handler(NodeId node);
std::optional<NodeId> find_window(std::string_view key);
std::optional<NodeId> host_node(std::string_view key);
NodeId active_window();
std::optional<NodeId> try_active_window();
std::optional<NodeId> main_window();
std::vector<NodeId> all_windows();
kiv::reactive::Trigger changed_trigger();
void mark_active(NodeId node);
void close_window(NodeId node);
void window_closed(NodeId node);
void quit();
std::optional<WindowEntry> take_entry(NodeId node);
void set_frame_key(NodeId node, std::string name);
void set_app_config(AppConfig config);
std::optional<AppConfig> app_config();
// A copy of the node's first entry (none when it has none).
std::optional<WindowEntry> entry(NodeId node);
std::vector<MonitorInfo> monitors();

// The window root in whose scope content is being built (none outside).
std::optional<NodeId> current_root();

// ---- standard windows ----
NodeId open_keyed_window(AppConfig config, ContentBuilder builder);
NodeId open_cover(std::optional<std::string> key, bool dialog, OwnerKey owner, ContentBuilder builder);
void cancel_dismiss(NodeId node);
void register_about(std::shared_ptr<const std::function<void()>> handler);
void register_about(AppConfig config, ContentBuilder builder);
bool open_about();
void register_preferences(AppConfig config, ContentBuilder builder);
bool open_preferences();
void register_new_window(ContentBuilder builder);
std::optional<NodeId> open_new_window();
std::uint64_t about_action();
std::uint64_t preferences_action();
std::uint64_t new_window_action();
std::uint64_t check_for_updates_action();

// The fifteen standard command roles: the message key of each role's label.
inline constexpr std::array<std::string_view, 15> kRoleKeys{
    "kiv_cut",   "kiv_copy",     "kiv_paste",       "kiv_select_all", "kiv_undo",
    "kiv_redo",  "kiv_delete",   "kiv_about",       "kiv_quit",       "kiv_preferences",
    "kiv_minimize", "kiv_close", "kiv_fullscreen",  "kiv_new_window", "kiv_check_for_updates"};
// The role's message key; none for codes above 14.
std::optional<std::string_view> role_key(std::uint8_t role) noexcept;

}  // namespace kiv::core::windows

namespace kiv::core::frames {

inline constexpr const char* kFileName = "kiv-windows.txt";

struct SavedFrame {
    std::string key;
    double x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
    bool operator==(const SavedFrame&) const = default;
};

std::vector<std::string> read_lines();
std::optional<SavedFrame> parse_line(std::string_view line);
std::string format_line(const SavedFrame& frame);
std::optional<SavedFrame> lookup(std::string_view key);
void save(const SavedFrame& frame);
// The whole-file write: a temporary file in the same folder, written, flushed to disk
// and renamed over `path`. Answers the error text on failure (the old file is kept).
std::optional<std::string> write_file_atomically(const std::string& path, std::string_view text);
// Whether a saved rectangle overlaps the work area enough to keep its position.
bool position_fits(const SavedFrame& frame, const Rect& work_area);
void restore(NodeId node, std::string key);
void remember(NodeId node, std::string_view key, WindowState state);
void save_all();

}  // namespace kiv::core::frames
