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
// The idle check that emits DidBecomeActive / WillResignActive when activity changes.
void schedule_activity_check();
void activity_check_now();

}  // namespace kiv::gtk::windows

#include <memory>
#include <string>
#include <vector>

#include "kiv/core/node_id.hpp"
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
    Ref<GtkWidget> parent;
    bool is_dialog = false;
    bool closed = false;
    std::uint8_t kind = 1;
};

std::vector<std::shared_ptr<DialogRecord>>& pending_dialogs();
std::shared_ptr<DialogRecord> dialog_for_content(GtkWidget* content);
// Builds the dialog around the record's content and presents it on an idle turn.
void build_dialog(const std::shared_ptr<DialogRecord>& record);
void fit_dialog_size(DialogRecord& record);

}  // namespace kiv::gtk::windows
