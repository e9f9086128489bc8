#pragma once
// Native-side values that the piece tree holds or passes through to the backend
// unchanged. Their contents are those the application core and the backend exchange.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/core/app_config.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/core/semantics.hpp"

namespace kiv::core {

// A counted reference to a native widget. Copying takes one more reference;
// destroying drops it. The backend decides what the pointer is (a GObject for GTK)
// and how the last reference is released.
class NativeView {
public:
    NativeView() = default;
    explicit NativeView(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}
    void* get() const noexcept { return handle_.get(); }
    const std::shared_ptr<void>& handle() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
    long use_count() const noexcept { return handle_.use_count(); }
    template <class T>
    T* as() const noexcept { return static_cast<T*>(handle_.get()); }
    bool operator==(const NativeView& o) const noexcept { return handle_.get() == o.handle_.get(); }

private:
    std::shared_ptr<void> handle_;
};

// Ends a per-frame callback; an inert handle does nothing.
// Runs once at the next frame with the frame time in seconds.
using TickCallback = std::move_only_function<void(double)>;

class TickHandle {
public:
    TickHandle() = default;
    explicit TickHandle(std::move_only_function<void()> end) : end_(std::move(end)) {}
    bool is_inert() const noexcept { return !end_; }
    void end() {
        if (end_) {
            auto f = std::move(end_);
            end_ = nullptr;
            f();
        }
    }

private:
    std::move_only_function<void()> end_;
};

// Outcome of opening a native window for a root node.
struct OpenWindowResult {
    enum class Kind : std::uint8_t { Opened, Deferred, Failed };
    Kind kind = Kind::Failed;
    NodeId node{};
    bool operator==(const OpenWindowResult&) const = default;
};

// What the backend answers when asked to open a window.
struct BackendWindow {
    enum class Kind : std::uint8_t { View, Later, Failed };
    Kind kind = Kind::Failed;
    NativeView view;
};

// An entry of a menu list: an item (optionally with an element id), a submenu, or a separator.
// `modifiers` are the shortcut's modifier flags (bit 0 the primary modifier); `check` is
// 2 for a plain item without check mark; `role` a standard command role (255 none);
// a submenu's `standard` is its standard menu code (255 none).
struct MenuItem {
    struct Item {
        std::string label;
        std::uint64_t action = 0;
        std::optional<std::string> element_id;
        std::optional<std::string> shortcut;
        bool enabled = true;
        std::uint8_t modifiers = 0;
        std::uint8_t check = 2;
        std::uint8_t role = 255;
        bool operator==(const Item&) const = default;
    };
    struct Submenu {
        std::string label;
        std::vector<MenuItem> items;
        std::uint8_t standard = 255;
        bool operator==(const Submenu&) const = default;
    };
    struct Separator {
        bool operator==(const Separator&) const = default;
    };
    std::variant<Item, Submenu, Separator> value;
    bool operator==(const MenuItem&) const = default;
};
using MenuFunction = std::shared_ptr<const std::function<std::vector<MenuItem>()>>;


// Reveal target of a scroll view.
struct ScrollTarget {
    struct Top {};
    struct Bottom {};
    struct Leading {};
    struct Trailing {};
    struct Offset { double x, y; };
    struct Element { std::string id; };
    std::variant<Top, Bottom, Leading, Trailing, Offset, Element> value;
};

struct EntryOptions {
    bool secure = false;
    std::uint8_t keyboard = 0;
    bool read_only = false;
    std::optional<std::uint32_t> max_length;
};

struct Cursor {
    std::string name;  // CSS cursor name
};

using DragPayloadProvider = std::shared_ptr<const std::function<std::any()>>;
struct DropTargetDescription {
    std::vector<std::string> accepted_types;
    std::shared_ptr<const std::function<bool(double, double)>> hover;
    std::shared_ptr<const std::function<bool(const std::any&)>> drop;
};

// Description of a native view for audits and automation.
struct NativeDescription {
    Rect bounds;
    bool visible = false, mapped = false, sensitive = false, drawable = false;
    std::vector<std::string> texts;
    bool operator==(const NativeDescription&) const = default;
};

struct NodeSnapshot {
    std::string element_id;
    std::string kind;
    Semantics semantics;
    NativeDescription native;
};

// Pass-through payloads: the tree never reads them.
struct WindowRequest { std::any value; };
struct DialogDescription { std::any value; };
struct StatusItemDescription { std::any value; };
struct Badge {
    std::variant<std::monostate, std::uint64_t, std::string> value;
};
struct MonitorInfo {
    std::string connector;
    Rect geometry;
    double scale = 1;
    std::string description;
    std::optional<Rect> work_area;  // none: the same as the geometry
    bool primary = false;
};
struct CanvasCommand { std::any value; };
struct Drawing { std::vector<CanvasCommand> commands; };
// A node's transform inside its parent: translation, scale, rotation (degrees) about an
// anchor given as a fraction of the node's size.
struct MotionRecord {
    double translate_x = 0, translate_y = 0;
    double scale_x = 1, scale_y = 1;
    double rotation = 0;
    double anchor_x = 0.5, anchor_y = 0.5;
    bool operator==(const MotionRecord&) const = default;
    // Any NaN component makes it differ from the identity.
    bool is_identity() const noexcept { return *this == MotionRecord{}; }
};
struct EncodeRequest { std::uint8_t format = 0; std::uint8_t quality = 90; };
struct PdfPage { double width = 0, height = 0; Drawing drawing; };
struct PdfMetadata { std::optional<std::string> title, author; };
struct TextStyle { std::string family; double size = 0; std::uint16_t weight = 400; };
struct FrameOffset { double x = 0, y = 0; };
struct WindowFrame { double x = 0, y = 0, width = 0, height = 0; bool maximized = false; };
struct PermissionRequest { std::any value; };

using PngResult = std::expected<std::vector<std::uint8_t>, std::string>;  // bytes or error text

// List and outline view sources. The list row model lives with the list code
// (kiv/core/list/list.hpp), the outline driver with kiv/core/tree_driver.hpp.
// A cell's binding is the callable that points content already built in a native
// cell at another row (a row index for lists, a row key for outlines).
struct RowBinding {
    std::shared_ptr<const std::function<void(std::uint64_t)>> bind;
};
// What a row builder answers for the cell host it built a row under: the reactive
// owner of the row's content (disposed when the cell is released) and its binding.
struct RowContent {
    OwnerKey owner;
    RowBinding binding;
};
// The host node of a native cell: the binding of content already built in the cell
// (host is then that content's host), or a fresh host (binding empty) that the caller
// builds a row under and binds. A none host: no cell could be made.
struct CellHost {
    std::optional<RowBinding> binding;
    NodeId host;
};
struct ListSource;
struct OutlineDriver;
struct OutlineNativeHandlers;
struct OutlineCommand;

}  // namespace kiv::core
