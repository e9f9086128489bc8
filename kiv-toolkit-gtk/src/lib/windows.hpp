#pragma once
// Window-state records, activity and close handling shared by the main window and the
// application windows.
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

namespace kiv::gtk::windows {

// State codes: 0 Normal, 1 Minimized, 2 Maximized, 3 Fullscreen.
const char* state_name(std::uint8_t code);
// Registers the window's state record for `node` and connects its state tracking.
void register_state(GtkWindow* window, std::uint64_t node);
std::optional<std::uint8_t> window_state(GtkWindow* window);
// Reports the state to the record's node when it changed, or always when forced.
void sync_window_state(GtkWindow* window, bool force);
void set_minimized_mark(GtkWindow* window, bool mark);
std::size_t state_record_count();
// The node a live window reports to (the all-ones id for the main window); none for a
// window without a state record.
std::optional<std::uint64_t> node_of(GtkWindow* window);
// The idle check that emits DidBecomeActive / WillResignActive when activity changes.
void schedule_activity_check();
void activity_check_now();

}  // namespace kiv::gtk::windows

#include <memory>
#include <string>
#include <vector>

#include "kiv/core/native.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/gtk/kiv_cell.hpp"
#include "kiv/gtk/ref.hpp"

namespace kiv::gtk::windows {

// A window shown as a dialog over a parent window.
struct DialogRecord {
    std::string title;
    Ref<GtkWidget> dialog;
    core::Size size;
    std::optional<gint64> presented_at;  // monotonic microseconds
    std::uint64_t node = 0;
    Ref<GtkWidget> content;  // GtkFixed
    // Weak: a dialog must not keep the window it was presented over alive (it goes
    // with that window).
    WeakRef<GtkWidget> parent;
    bool is_dialog = false;
    bool closed = false;
    std::uint8_t kind = 1;
};

std::vector<std::shared_ptr<DialogRecord>>& pending_dialogs();
std::shared_ptr<DialogRecord> dialog_for_content(GtkWidget* content);
// Builds the dialog around the record's content and presents it on an idle turn.
void build_dialog(const std::shared_ptr<DialogRecord>& record);
void fit_dialog_size(DialogRecord& record);

// The resize handler of a window's content area: `WindowResized` (width, height) to
// `node` when the positive size differs from the last one; for the main window (no node)
// the covers are then laid out again.
cell::ResizeHandler content_resize_handler(std::uint64_t node);
// Lays out every cover of the cover list for a content area of w × h: a half sheet takes
// the lower half (floor(0.5 h) high), any other cover the whole height; each then gets
// `Resized` (w, height).
void layout_covers(double width, double height);

// One monitor as the core sees it: `position` counts the monitors before it.
core::MonitorInfo describe_monitor(std::size_t position, const char* connector, const char* model,
                                   const GdkRectangle& geometry, int scale);

}  // namespace kiv::gtk::windows
