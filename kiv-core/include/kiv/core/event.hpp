#pragma once
// BackendEvent: what the native toolkit reports about a node. Kinds are numbered
// 0..53; the payload is kept in a few generic fields whose use depends on the kind.
// Copies are deep (every text, byte string and list gets its own storage).
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::core {

namespace event_kind {
inline constexpr std::uint8_t kEditedText = 1;
inline constexpr std::uint8_t kSubmit = 2;
inline constexpr std::uint8_t kToggle = 3;
inline constexpr std::uint8_t kRangeValue = 4;
inline constexpr std::uint8_t kChosenIndex = 6;
inline constexpr std::uint8_t kActivatedRow = 7;
inline constexpr std::uint8_t kSelectedRows = 10;
inline constexpr std::uint8_t kFocus = 11;
inline constexpr std::uint8_t kTap = 12;
inline constexpr std::uint8_t kLongPress = 14;
inline constexpr std::uint8_t kDrag = 16;
inline constexpr std::uint8_t kPinch = 17;
inline constexpr std::uint8_t kPan = 18;
inline constexpr std::uint8_t kHover = 19;
inline constexpr std::uint8_t kResize = 21;
inline constexpr std::uint8_t kKey = 24;
inline constexpr std::uint8_t kFileDialogResult = 28;
inline constexpr std::uint8_t kImageDecoded = 29;
inline constexpr std::uint8_t kImageEncoded = 30;
inline constexpr std::uint8_t kImageRendered = 31;
inline constexpr std::uint8_t kPdfExported = 32;
inline constexpr std::uint8_t kNamed = 33;
inline constexpr std::uint8_t kMenuAction = 34;
inline constexpr std::uint8_t kToolbarItem = 35;
inline constexpr std::uint8_t kLifecycle = 40;
inline constexpr std::uint8_t kCount = 54;
}  // namespace event_kind

struct BackendEvent {
    std::uint8_t kind = 0;
    std::string text;                   // the owned text of text-carrying kinds
    std::string name;                   // kind 33: the static name ("" = use `text`)
    std::vector<std::uint64_t> values;  // 8-byte values: ids, positions, pairs, lists
    std::vector<double> reals;          // reals, and pairs of reals (positions)
    std::uint8_t byte = 0;              // the trailing byte of kinds that carry one
    std::vector<std::uint8_t> bytes;    // byte strings (image results)
    std::vector<std::string> texts;     // lists of texts (file dialogs)

    bool operator==(const BackendEvent&) const = default;

    // Kind 33: the static name when not empty, else the owned text.
    const std::string& event_name() const { return name.empty() ? text : name; }

    static BackendEvent plain(std::uint8_t kind) { BackendEvent e; e.kind = kind; return e; }
    static BackendEvent with_byte(std::uint8_t kind, std::uint8_t b) {
        BackendEvent e; e.kind = kind; e.byte = b; return e;
    }
    static BackendEvent with_text(std::uint8_t kind, std::string t) {
        BackendEvent e; e.kind = kind; e.text = std::move(t); return e;
    }
    static BackendEvent with_value(std::uint8_t kind, std::uint64_t v) {
        BackendEvent e; e.kind = kind; e.values = {v}; return e;
    }
    static BackendEvent with_real(std::uint8_t kind, double v) {
        BackendEvent e; e.kind = kind; e.reals = {v}; return e;
    }
    static BackendEvent focus(bool gained) { return with_byte(event_kind::kFocus, gained ? 1 : 0); }
    static BackendEvent tap(double x, double y) {
        BackendEvent e; e.kind = event_kind::kTap; e.reals = {x, y}; return e;
    }
    static BackendEvent resize(double w, double h) {
        BackendEvent e; e.kind = event_kind::kResize; e.reals = {w, h}; return e;
    }
    static BackendEvent key(std::string key_text, std::uint8_t modifiers) {
        BackendEvent e; e.kind = event_kind::kKey; e.text = std::move(key_text); e.byte = modifiers; return e;
    }
    static BackendEvent named(std::string name_text, double value) {
        BackendEvent e; e.kind = event_kind::kNamed; e.name = std::move(name_text); e.reals = {value}; return e;
    }
    static BackendEvent named_text(std::string name_text, std::string payload) {
        BackendEvent e; e.kind = event_kind::kNamed; e.name = std::move(name_text);
        e.text = std::move(payload); e.reals = {0.0}; return e;
    }
};

// Gesture codes kept per node; each is asked for one event kind.
enum class GestureKind : std::uint8_t { Tap = 0, LongPress = 1, Drag = 2, Hover = 3, Pinch = 4, Pan = 5 };
const char* to_string(GestureKind g) noexcept;

}  // namespace kiv::core
