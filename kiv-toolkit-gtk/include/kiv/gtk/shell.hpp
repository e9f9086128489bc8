#pragma once
// The window shell: header bar and content arrangement, the chrome record of each
// window, title-bar height, decoration layout, window props and edge resizing.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/core/app_config.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/gtk/backend.hpp"
#include "kiv/gtk/ref.hpp"

namespace kiv::gtk::shell {

// The natural header bar height used when it measures nothing yet.
inline constexpr double kDefaultHeaderHeight = 47;
inline constexpr double kResizeBorder = 6;

// What the shell applies to a window: form 0 a state code; 2 frame (size); 3 minimum
// size (none: no minimum); 7 resizable, 8 minimizable, 9 maximizable, 10 closable,
// 11 visible; every other form does nothing. The core's window commands map onto forms
// 0 and 2 (`props_from_command`).
struct WindowProps {
    std::uint8_t form = 1;
    std::uint8_t state = 0;          // form 0: 0 Normal, 1 Minimized, 2 Maximized, 3 Fullscreen
    std::optional<core::Size> size;  // forms 2 and 3
    std::uint8_t flag = 0;           // forms 7 to 11
};

// The shell's form of a core window command: a state to enter (form 0) or a remembered
// frame (form 2; its position is not used here).
WindowProps props_from_command(const core::WindowCommand& command);

struct ChromeRecord {
    std::optional<double> overlay_inset;
    std::vector<Ref<GtkWidget>> window_controls;
    WeakRef<GtkWindow> window;
    Ref<GtkWidget> header_bar;
    std::uint8_t header = 0;
    std::uint8_t minimizable = 1;
    std::uint8_t maximizable = 1;
};

struct AppWindow {
    Ref<GtkWindow> window;
    Ref<GtkWidget> content;     // GtkFixed
    Ref<GtkWidget> header_bar;  // AdwHeaderBar
};

// Creates an application window for `config`, its shell and state record (node: the
// window's root node, kNoNode for the main window).
AppWindow build_app_window(AdwApplication* app, const core::AppConfig& config, std::uint64_t node);
// Arranges the window for the config's title-bar style and registers its chrome.
void window_content(GtkWindow* window, GtkWidget* toolbar_view, GtkWidget* header_bar,
                    const core::AppConfig& config);
std::optional<double> title_bar_inset(GtkWindow* window);
const ChromeRecord* chrome_of(GtkWindow* window);
std::size_t chrome_count();
// Natural height for an unbounded width; the default when it measures below 1.
double natural_header_height(GtkWidget* header_bar);

// The layout text with "close", "minimize" and "maximize" dropped where not allowed.
std::string filter_decoration_layout(std::string_view layout, bool deletable, bool minimizable, bool maximizable);
std::string decoration_layout();
void apply_decoration_layout(GtkWindow* window, std::string_view layout);
void apply_window_props(GtkWindow* window, const WindowProps& props);

// The edge under (x, y) in a window of w × h, or none: GdkSurfaceEdge codes.
std::optional<GdkSurfaceEdge> edge_at(double x, double y, double w, double h);
const char* edge_cursor(GdkSurfaceEdge edge);

// Header bars registered per window (toolbars look them up).
GtkWidget* header_bar_of(GtkWindow* window);

// The desktop's title-bar double-click action ("gtk-titlebar-double-click", default
// "toggle-maximize"): "toggle-maximize", "minimize" or "menu"; anything else does nothing.
void title_bar_action(GtkWindow* window, GtkGesture* gesture);
// What a title-bar action text does to a window (the part above without the setting).
void run_title_bar_action(GtkWindow* window, GtkGesture* gesture, std::string_view action);
// The window manager's window menu for the gesture's current event.
void show_window_menu(GtkWindow* window, GtkGesture* gesture);
// Starts an interactive move of the widget's toplevel from (x, y) in the widget.
void begin_window_move(GtkWidget* widget, GtkGesture* gesture, int button, double x, double y);
// Whether windows can be transparent: a composited default display with an RGBA visual.
bool supports_transparency();

// The user's page switches of a view stack: pages are named "p1", "p2", …; a switch
// sends `Selected` with the 0-based page index to the container's node.
struct ViewStackWatch {
    bool guard = false;                 // raised while the backend switches pages itself
    std::optional<std::uint64_t> node;  // none until the container has its node
};
void watch_view_stack(GtkWidget* view_stack, std::shared_ptr<ViewStackWatch> watch);
// The page number n of a name "p" + decimal digits (an optional "+" after the "p"),
// n ≥ 1 and within 64 bits; none for any other name.
std::optional<std::uint64_t> page_number(std::string_view name);

}  // namespace kiv::gtk::shell
