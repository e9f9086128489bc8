#pragma once
// BackendEvent: what the native toolkit (and the core itself, for automation and the
// list and outline drivers) reports about a node or about the application. Kinds are
// numbered 0..53 and named once, in `event_kind` below; every kind that something
// creates has a typed constructor on BackendEvent, and producers use only those.
//
// The payload lives in a few generic fields. A kind's fields, in their order, are
// spread over them by type, each generic field keeping that order:
//   - an owned text                  -> `text`      (kind 33 also: its static name -> `name`)
//   - 64-bit floats                  -> `reals`
//   - unsigned 64-bit values, lists  -> `values`
//   - the kind's one byte            -> `byte`
//   - lists of texts                 -> `texts`
//   - byte strings                   -> `bytes`
// The two tagged payloads (kinds 28 and 35) keep their tag in `byte`; a byte inside the
// tagged value goes to `bytes`. An image description (kinds 29, 31) is its three reals
// (width, height, scale) followed by its two bytes in `bytes` (format, has-alpha); the
// has-alpha byte 2 marks a failure. Application-level kinds that carry a request,
// action or item id (28 to 32, 34, 35) carry it as their last value.
//
// Copies are deep (every text, byte string and list gets its own storage).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::core {

namespace event_kind {
inline constexpr std::uint8_t kClicked = 0;
inline constexpr std::uint8_t kTextChanged = 1;
inline constexpr std::uint8_t kSubmitted = 2;
inline constexpr std::uint8_t kSwitchToggled = 3;
inline constexpr std::uint8_t kValueChanged = 4;
inline constexpr std::uint8_t kValueCommitted = 5;
inline constexpr std::uint8_t kSelected = 6;
inline constexpr std::uint8_t kRowActivated = 7;
inline constexpr std::uint8_t kCoreByte = 8;       // byte for the core's single byte handler
inline constexpr std::uint8_t kCoreWord = 9;       // 64-bit value for the core's single word handler
inline constexpr std::uint8_t kSelectedRows = 10;
inline constexpr std::uint8_t kFocusChanged = 11;
inline constexpr std::uint8_t kTapped = 12;
inline constexpr std::uint8_t kLinkActivated = 13;
inline constexpr std::uint8_t kLongPressed = 14;   // point of a long press
inline constexpr std::uint8_t kContextMenuRequested = 15;  // two points
inline constexpr std::uint8_t kDragged = 16;
inline constexpr std::uint8_t kPinched = 17;
inline constexpr std::uint8_t kScrolled = 18;
inline constexpr std::uint8_t kPointer = 19;
inline constexpr std::uint8_t kUnused20 = 20;      // two 8-byte values, no consumer
inline constexpr std::uint8_t kResized = 21;
inline constexpr std::uint8_t kDismissed = 22;
inline constexpr std::uint8_t kNavMode = 23;       // navigation display mode byte
inline constexpr std::uint8_t kKeyPressed = 24;
inline constexpr std::uint8_t kUnused25 = 25;      // three 8-byte values, no consumer
inline constexpr std::uint8_t kWindowResized = 26;
inline constexpr std::uint8_t kRouteRequested = 27;  // route text for the main root
inline constexpr std::uint8_t kDialogResult = 28;
inline constexpr std::uint8_t kImageDecoded = 29;
inline constexpr std::uint8_t kImageEncoded = 30;
inline constexpr std::uint8_t kImageRendered = 31;
inline constexpr std::uint8_t kPdfExported = 32;
inline constexpr std::uint8_t kNamed = 33;
inline constexpr std::uint8_t kMenuAction = 34;
inline constexpr std::uint8_t kToolbarControlEvent = 35;
inline constexpr std::uint8_t kSearchText = 36;
inline constexpr std::uint8_t kSearchValue = 37;   // 64-bit value of the sidebar search
inline constexpr std::uint8_t kUnused38 = 38;      // 8-byte value, no consumer
inline constexpr std::uint8_t kSearchSubmitted = 39;
inline constexpr std::uint8_t kLifecycle = 40;
inline constexpr std::uint8_t kCloseRequested = 41;
inline constexpr std::uint8_t kWindowActive = 42;
inline constexpr std::uint8_t kWindowState = 43;
inline constexpr std::uint8_t kRowMoved = 44;
inline constexpr std::uint8_t kRegroupRequested = 45;  // moving row, section start, optional landing row
inline constexpr std::uint8_t kRowDeleted = 46;
inline constexpr std::uint8_t kNavMenuFlag = 47;   // navigation menu's flag action
inline constexpr std::uint8_t kSwipeAction = 48;
inline constexpr std::uint8_t kCoverDismissed = 49;
inline constexpr std::uint8_t kUnused50 = 50;      // byte, no consumer
inline constexpr std::uint8_t kRowExpanded = 51;
inline constexpr std::uint8_t kOutlineRowMoved = 52;
inline constexpr std::uint8_t kOutlineSelection = 53;
inline constexpr std::uint8_t kCount = 54;

// The kind's name for log lines and test messages; "?" past the last kind.
constexpr std::string_view name(std::uint8_t kind) noexcept {
    constexpr std::array<std::string_view, kCount> kNames = {
        "Clicked",        "TextChanged",      "Submitted",       "SwitchToggled",   "ValueChanged",
        "ValueCommitted", "Selected",         "RowActivated",    "CoreByte",        "CoreWord",
        "SelectedRows",   "FocusChanged",     "Tapped",          "LinkActivated",   "LongPressed",
        "ContextMenuRequested", "Dragged",    "Pinched",         "Scrolled",        "Pointer",
        "Unused20",       "Resized",          "Dismissed",       "NavMode",         "KeyPressed",
        "Unused25",       "WindowResized",    "RouteRequested",  "DialogResult",    "ImageDecoded",
        "ImageEncoded",   "ImageRendered",    "PdfExported",     "Named",           "MenuAction",
        "ToolbarControlEvent", "SearchText",  "SearchValue",     "Unused38",        "SearchSubmitted",
        "Lifecycle",      "CloseRequested",   "WindowActive",    "WindowState",     "RowMoved",
        "RegroupRequested", "RowDeleted",     "NavMenuFlag",     "SwipeAction",     "CoverDismissed",
        "Unused50",       "RowExpanded",      "OutlineRowMoved", "OutlineSelection",
    };
    return kind < kCount ? kNames[kind] : std::string_view("?");
}
}  // namespace event_kind

// 0 PNG, 1 JPEG, 2 WebP, 3 GIF, 4 BMP, 5 TIFF, 6 HEIF, 255 none.
using ImageFormat = std::uint8_t;

struct ImageInfo {
    double width = 0;
    double height = 0;
    double scale = 1;
    ImageFormat format = 255;
    bool has_alpha = true;
    bool operator==(const ImageInfo&) const = default;
};

// The answer a dialog sends back (kind 28); the alternative's index is its tag.
struct DialogResponse {
    struct Button {
        std::int64_t index = 0;  // the chosen response id
    };
    struct Entered {
        std::string text;  // a prompt's text, confirmed with "ok"
    };
    struct Files {
        std::vector<std::string> paths;
    };
    struct Nothing {};  // cancelled, dismissed, failed or nothing chosen
    std::variant<Button, Entered, Files, Nothing> value;
};

// What a header-bar toolbar control reports (kind 35); the alternative's index is its tag.
struct ToolbarControlChange {
    struct TextEdited {
        std::string text;
    };
    struct TextEntered {
        std::string text;
    };
    struct Toggled {
        bool on = false;
    };
    struct OptionChosen {
        std::uint64_t index = 0;
    };
    std::variant<TextEdited, TextEntered, Toggled, OptionChosen> value;
};

struct BackendEvent {
    std::uint8_t kind = 0;
    std::string text;                   // the owned text of text-carrying kinds
    std::string name;                   // kind 33: the static name ("" = use `text`)
    std::vector<std::uint64_t> values;  // 8-byte values: ids, positions, keys, lists
    std::vector<double> reals;          // 64-bit floats: points, sizes, scales
    std::uint8_t byte = 0;              // the kind's byte (phase, flag, code, tag)
    std::vector<std::uint8_t> bytes;    // byte strings, and bytes inside compound payloads
    std::vector<std::string> texts;     // lists of texts (file dialogs)

    bool operator==(const BackendEvent&) const = default;

    // Kind 33: the static name when not empty, else the owned text.
    const std::string& event_name() const { return name.empty() ? text : name; }

    // ---- widget kinds (addressed to the node whose widget reports them) ----
    static BackendEvent clicked() { return of(event_kind::kClicked); }
    static BackendEvent text_changed(std::string text) { return with_text(event_kind::kTextChanged, std::move(text)); }
    static BackendEvent submitted() { return of(event_kind::kSubmitted); }
    static BackendEvent switch_toggled(bool on) { return with_byte(event_kind::kSwitchToggled, on ? 1 : 0); }
    static BackendEvent value_changed(double value) { return with_reals(event_kind::kValueChanged, {value}); }
    static BackendEvent value_committed(double value) { return with_reals(event_kind::kValueCommitted, {value}); }
    // All ones: nothing selected.
    static BackendEvent selected(std::uint64_t index) { return with_values(event_kind::kSelected, {index}); }
    static BackendEvent row_activated(std::uint64_t position) {
        return with_values(event_kind::kRowActivated, {position});
    }
    static BackendEvent selected_rows(std::vector<std::uint64_t> positions) {
        return with_values(event_kind::kSelectedRows, std::move(positions));
    }
    static BackendEvent focus_changed(bool focused) { return with_byte(event_kind::kFocusChanged, focused ? 1 : 0); }
    static BackendEvent tapped(double x, double y) { return with_reals(event_kind::kTapped, {x, y}); }
    static BackendEvent link_activated(std::string uri) {
        return with_text(event_kind::kLinkActivated, std::move(uri));
    }
    // Phases of the gesture kinds: 0 begin, 1 update, 2 end.
    static BackendEvent dragged(double x, double y, double dx, double dy, std::uint8_t phase) {
        BackendEvent e = with_reals(event_kind::kDragged, {x, y, dx, dy});
        e.byte = phase;
        return e;
    }
    static BackendEvent pinched(double scale, double x, double y, std::uint8_t phase) {
        BackendEvent e = with_reals(event_kind::kPinched, {scale, x, y});
        e.byte = phase;
        return e;
    }
    // The two trailing reals of a scroll are always 0.
    static BackendEvent scrolled(double dx, double dy, std::uint8_t phase) {
        BackendEvent e = with_reals(event_kind::kScrolled, {dx, dy, 0.0, 0.0});
        e.byte = phase;
        return e;
    }
    static BackendEvent pointer(double x, double y, std::uint8_t phase) {
        BackendEvent e = with_reals(event_kind::kPointer, {x, y});
        e.byte = phase;
        return e;
    }
    static BackendEvent resized(double width, double height) {
        return with_reals(event_kind::kResized, {width, height});
    }
    // Source 0: Escape on a closable cover; 1: a navigation view's pop.
    static BackendEvent dismissed(std::uint8_t source) { return with_byte(event_kind::kDismissed, source); }
    static BackendEvent key_pressed(std::string key, std::uint8_t modifiers) {
        BackendEvent e = with_text(event_kind::kKeyPressed, std::move(key));
        e.byte = modifiers;
        return e;
    }
    static BackendEvent window_resized(double width, double height) {
        return with_reals(event_kind::kWindowResized, {width, height});
    }
    static BackendEvent named(std::string text, std::string name, double number = 0.0) {
        BackendEvent e = with_text(event_kind::kNamed, std::move(text));
        e.name = std::move(name);
        e.reals = {number};
        return e;
    }
    static BackendEvent search_text(std::string text) { return with_text(event_kind::kSearchText, std::move(text)); }
    static BackendEvent search_submitted(std::string text) {
        return with_text(event_kind::kSearchSubmitted, std::move(text));
    }

    // ---- windows, covers and the application ----
    // Application-level kinds go to no node; the id they carry is their last value.
    static BackendEvent dialog_result(DialogResponse response, std::uint64_t request) {
        BackendEvent e = of(event_kind::kDialogResult);
        e.byte = static_cast<std::uint8_t>(response.value.index());
        if (auto* b = std::get_if<DialogResponse::Button>(&response.value))
            e.values.push_back(static_cast<std::uint64_t>(b->index));
        else if (auto* t = std::get_if<DialogResponse::Entered>(&response.value))
            e.text = std::move(t->text);
        else if (auto* f = std::get_if<DialogResponse::Files>(&response.value))
            e.texts = std::move(f->paths);
        e.values.push_back(request);
        return e;
    }
    static BackendEvent image_decoded(std::uint64_t request, const ImageInfo& info) {
        return with_image(event_kind::kImageDecoded, request, info);
    }
    // A failed decode carries no message: only the failure marker.
    static BackendEvent image_decode_failed(std::uint64_t request) {
        return with_image_failure(event_kind::kImageDecoded, request);
    }
    static BackendEvent image_encoded(std::vector<std::uint8_t> encoded, std::uint64_t request) {
        BackendEvent e = with_values(event_kind::kImageEncoded, {request});
        e.bytes = std::move(encoded);
        return e;
    }
    // Codes: 1 the encoding failed, 3 no image with that id.
    static BackendEvent image_encode_failed(std::uint8_t code, std::uint64_t request) {
        BackendEvent e = with_values(event_kind::kImageEncoded, {request});
        e.byte = code;
        return e;
    }
    static BackendEvent image_rendered(std::uint64_t request, const ImageInfo& info) {
        return with_image(event_kind::kImageRendered, request, info);
    }
    static BackendEvent image_render_failed(std::uint64_t request, std::string message) {
        BackendEvent e = with_image_failure(event_kind::kImageRendered, request);
        e.text = std::move(message);
        return e;
    }
    static BackendEvent pdf_exported(std::vector<std::uint8_t> pdf, std::uint64_t request) {
        BackendEvent e = with_values(event_kind::kPdfExported, {request});
        e.bytes = std::move(pdf);
        return e;
    }
    static BackendEvent pdf_export_failed(std::string message, std::uint64_t request) {
        BackendEvent e = with_values(event_kind::kPdfExported, {request});
        e.byte = 1;
        e.text = std::move(message);
        return e;
    }
    static BackendEvent menu_action(std::uint64_t action) { return with_values(event_kind::kMenuAction, {action}); }
    static BackendEvent toolbar_control(ToolbarControlChange change, std::uint64_t item) {
        BackendEvent e = of(event_kind::kToolbarControlEvent);
        e.byte = static_cast<std::uint8_t>(change.value.index());
        if (auto* t = std::get_if<ToolbarControlChange::TextEdited>(&change.value))
            e.text = std::move(t->text);
        else if (auto* s = std::get_if<ToolbarControlChange::TextEntered>(&change.value))
            e.text = std::move(s->text);
        else if (auto* g = std::get_if<ToolbarControlChange::Toggled>(&change.value))
            e.bytes = {static_cast<std::uint8_t>(g->on ? 1 : 0)};
        else if (auto* o = std::get_if<ToolbarControlChange::OptionChosen>(&change.value))
            e.values.push_back(o->index);
        e.values.push_back(item);
        return e;
    }
    // A LifecyclePhase code.
    static BackendEvent lifecycle(std::uint8_t phase) { return with_byte(event_kind::kLifecycle, phase); }
    static BackendEvent close_requested() { return of(event_kind::kCloseRequested); }
    static BackendEvent window_active(bool active) { return with_byte(event_kind::kWindowActive, active ? 1 : 0); }
    // 0 normal, 1 minimized, 2 maximized, 3 fullscreen.
    static BackendEvent window_state(std::uint8_t code) { return with_byte(event_kind::kWindowState, code); }
    static BackendEvent cover_dismissed() { return of(event_kind::kCoverDismissed); }

    // ---- list and outline drivers ----
    static BackendEvent row_moved(std::uint64_t from, std::uint64_t to) {
        return with_values(event_kind::kRowMoved, {from, to});
    }
    static BackendEvent row_deleted(std::uint64_t index) { return with_values(event_kind::kRowDeleted, {index}); }
    static BackendEvent swipe_action(std::uint64_t position, std::uint64_t action, bool trailing_edge) {
        BackendEvent e = with_values(event_kind::kSwipeAction, {position, action});
        e.byte = trailing_edge ? 1 : 0;
        return e;
    }
    static BackendEvent row_expanded(std::uint64_t key, bool expanded) {
        BackendEvent e = with_values(event_kind::kRowExpanded, {key});
        e.byte = expanded ? 1 : 0;
        return e;
    }
    // The two target-position words are the caller's own; they pass through unread.
    static BackendEvent outline_row_moved(bool has_parent, std::uint64_t parent_key, std::uint64_t position_first,
                                          std::uint64_t position_second, std::uint64_t key) {
        return with_values(event_kind::kOutlineRowMoved,
                           {has_parent ? 1u : 0u, parent_key, position_first, position_second, key});
    }
    static BackendEvent outline_selection(std::vector<std::uint64_t> keys) {
        return with_values(event_kind::kOutlineSelection, std::move(keys));
    }

private:
    static BackendEvent of(std::uint8_t kind) {
        BackendEvent e;
        e.kind = kind;
        return e;
    }
    static BackendEvent with_byte(std::uint8_t kind, std::uint8_t b) {
        BackendEvent e = of(kind);
        e.byte = b;
        return e;
    }
    static BackendEvent with_text(std::uint8_t kind, std::string t) {
        BackendEvent e = of(kind);
        e.text = std::move(t);
        return e;
    }
    static BackendEvent with_values(std::uint8_t kind, std::vector<std::uint64_t> v) {
        BackendEvent e = of(kind);
        e.values = std::move(v);
        return e;
    }
    static BackendEvent with_reals(std::uint8_t kind, std::vector<double> r) {
        BackendEvent e = of(kind);
        e.reals = std::move(r);
        return e;
    }
    static BackendEvent with_image(std::uint8_t kind, std::uint64_t request, const ImageInfo& info) {
        BackendEvent e = with_values(kind, {request});
        e.reals = {info.width, info.height, info.scale};
        e.bytes = {info.format, static_cast<std::uint8_t>(info.has_alpha ? 1 : 0)};
        return e;
    }
    static BackendEvent with_image_failure(std::uint8_t kind, std::uint64_t request) {
        BackendEvent e = with_values(kind, {request});
        e.bytes = {255, 2};
        return e;
    }
};

// Gesture codes kept per node; each is asked for one event kind.
enum class GestureKind : std::uint8_t { Tap = 0, LongPress = 1, Drag = 2, Hover = 3, Pinch = 4, Pan = 5 };
const char* to_string(GestureKind g) noexcept;

}  // namespace kiv::core
