/*
 * Declares every step kind as a small struct with fixed static traits (its op name, its CamelCase
 * name, whether it has no fields) and a constexpr fields() tuple that, for each JSON member, gives
 * its name, the data member it fills and its flags, listed in the same order as the data members
 * and so in the order the array form takes them. StepVariant gathers the kinds, and its
 * alternative order alone fixes each kind's position. Step::position(), op() and variant_name()
 * all index by value.index(), so op_names() and variant_names() must list their names in that same
 * order. Step wraps the variant and declares the readers and the JSON writer.
 */
#pragma once
// Automation steps: the 61 kinds of action or check a test driver can send, their
// JSON forms and readers.
//
// JSON form: an object holding "op" (the kind's snake_case name) and the kind's fields
// at the same level, in any order; or an array whose first element is the op name and
// whose further elements are the fields in declaration order. Readers match names
// exactly, skip unknown names, refuse a name given twice and stop at the first failure
// with one message (see kiv/json/read.hpp for the message forms).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/json/value.hpp"
#include "kiv/script_protocol/memory.hpp"

namespace kiv::script_protocol {

// A point or offset: JSON [x, y].
struct Point {
    double x = 0;
    double y = 0;
    // The defaulted == compares x and y with double ==, so 0.0 equals -0.0 and a point holding NaN
    // is not equal to itself. The same holds for every step whose fields hold doubles.
    bool operator==(const Point&) const = default;
};

// How the application's modals are handled (dialog_mode): "native" or "scripted".
enum class DialogHandling : std::uint8_t { Native, Scripted };
// When run_tests keeps screenshots: "never", "on-failure" or "always".
enum class Shots : std::uint8_t { Never, OnFailure, Always };
// The overloads are picked by argument type. Each returns one of the spellings listed with its
// enum above, which gives DialogMode::mode and RunTests::shots their text form.
std::string_view to_string(DialogHandling value);
std::string_view to_string(Shots value);

// Named arguments of a message key: JSON object kept sorted by key.
using JsonMap = nlohmann::json::object_t;

namespace steps {

// Field flags: required fields must be present; "usize" fields are positions and counts
// (their messages name that kind); "only when true" booleans are left out of the JSON
// form when false.
inline constexpr unsigned kRequired = 1;
// The flags are distinct bits so that a field can combine them. Activate::index carries kRequired
// | kUsize, which is 1 | 2 = 3, and a test of either bit still finds it.
inline constexpr unsigned kUsize = 2;
// In this file only Select::if_present and NavBack::native carry it. Every other boolean, such as
// Tap::if_present or Hover::leave, has flags 0 and is written even when false, as the tap entry
// with if_present: false in the Kivscript example shows.
inline constexpr unsigned kOnlyWhenTrue = 4;

// Describes one JSON member of step kind S: its text name, a pointer to the data member of type T
// that it fills, and its flags. A kind's fields() tuple holds one Field per member, and the
// tuple's element types differ from entry to entry because T does.
template <class S, class T>
struct Field {
    // Compared exactly with JSON member names and used as their spelling. The same name appears in
    // many kinds with a different T, e.g. row is a string in Expand but a u64 in DeleteRow.
    std::string_view name{};
    // A pointer to member, so one Field value serves every instance of S: for a step s, s.*member
    // is the slot to fill or read.
    T S::*member;
    // A bitwise OR of kRequired, kUsize and kOnlyWhenTrue. A value of 0 marks a member that may be
    // absent and follows no other rule.
    unsigned flags;
};

// Deduces S and T from the member pointer, so a kind writes field("id", &WaitFor::id, kRequired)
// with no template arguments. Being constexpr, it lets the fields() tuples be built in constant
// expressions.
template <class S, class T>
constexpr Field<S, T> field(std::string_view name, T S::*member, unsigned flags) {
    return Field<S, T>{name, member, flags};
}

// Every kind below has the same shape: kOp is its snake_case op name, kName its CamelCase variant
// name, kUnit whether it has no fields, and fields() its members. This step asks for the catalog.
// The catalog reply is the separate kiv::script_protocol::IdCatalog of response.hpp, which holds
// the declarations and a schema version.
struct IdCatalog {
    static constexpr std::string_view kOp = "id_catalog";
    static constexpr std::string_view kName = "IdCatalog";
    // True for exactly the kinds whose fields() is an empty tuple. In this file that is seven
    // kinds: IdCatalog, IdMounted, WaitIdle, Undo, Redo, AssertNotPresented and Tests. Kinds such
    // as Menu, whose fields are all optional, still have kUnit false.
    static constexpr bool kUnit = true;
    // An empty tuple, so a walk over the fields does nothing and the array form of this kind holds
    // only the op name.
    static constexpr auto fields() { return std::tuple<>{}; }
    // With no members, any two values compare equal. Two steps of this kind are therefore equal
    // exactly when both hold this alternative.
    bool operator==(const IdCatalog&) const = default;
};

struct IdMounted {
    static constexpr std::string_view kOp = "id_mounted";
    static constexpr std::string_view kName = "IdMounted";
    static constexpr bool kUnit = true;
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const IdMounted&) const = default;
};

struct WaitFor {
    static constexpr std::string_view kOp = "wait_for";
    // The CamelCase name that variant_names() lists at this kind's position, and the name
    // positional_expectation puts after "Step::".
    static constexpr std::string_view kName = "WaitFor";
    static constexpr bool kUnit = false;
    std::string id{};
    // Optional: when not given it stays nullopt, which Step::to_json writes as null. A non-finite
    // value is also written as null, so a NaN timeout and an absent one look alike in the JSON
    // form.
    std::optional<double> timeout_secs{};
    // Members are listed in the order of the data members, which is the order the array form
    // expects. For example, ["wait_for", "save", 2.5] gives id "save" and timeout_secs 2.5.
    static constexpr auto fields() {
        return std::tuple{field("id", &WaitFor::id, kRequired),
                          field("timeout_secs", &WaitFor::timeout_secs, 0)};
    }
    bool operator==(const WaitFor&) const = default;
};

struct WaitIdle {
    static constexpr std::string_view kOp = "wait_idle";
    static constexpr std::string_view kName = "WaitIdle";
    static constexpr bool kUnit = true;
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const WaitIdle&) const = default;
};

struct MemoryUsage {
    static constexpr std::string_view kOp = "memory_usage";
    static constexpr std::string_view kName = "MemoryUsage";
    static constexpr bool kUnit = false;
    // Read through memory::Input::deserialize, so it takes either a JSON whole number within u64,
    // such as 512, or a size text, such as "512MiB". Either way it ends up as a byte count.
    std::optional<memory::Input> fail_if_above{};
    static constexpr auto fields() {
        return std::tuple{field("fail_if_above", &MemoryUsage::fail_if_above, 0)};
    }
    bool operator==(const MemoryUsage&) const = default;
};

struct MemoryWatch {
    static constexpr std::string_view kOp = "memory_watch";
    static constexpr std::string_view kName = "MemoryWatch";
    static constexpr bool kUnit = false;
    // A required u64 without kUsize. Unlike Activate::index, its messages are not the ones that
    // name positions and counts.
    std::uint64_t interval_ms = 0;
    static constexpr auto fields() {
        return std::tuple{field("interval_ms", &MemoryWatch::interval_ms, kRequired)};
    }
    bool operator==(const MemoryWatch&) const = default;
};

struct ScrollTo {
    static constexpr std::string_view kOp = "scroll_to";
    static constexpr std::string_view kName = "ScrollTo";
    static constexpr bool kUnit = false;
    std::string id{};
    // edge, x and y are separate optionals. Nothing in this type ties them together, so any
    // combination, including none, makes a valid ScrollTo value.
    std::optional<std::string> edge{};
    std::optional<double> x{};
    std::optional<double> y{};
    static constexpr auto fields() {
        return std::tuple{field("id", &ScrollTo::id, kRequired),
                          field("edge", &ScrollTo::edge, 0),
                          field("x", &ScrollTo::x, 0),
                          field("y", &ScrollTo::y, 0)};
    }
    bool operator==(const ScrollTo&) const = default;
};

struct Tap {
    static constexpr std::string_view kOp = "tap";
    static constexpr std::string_view kName = "Tap";
    static constexpr bool kUnit = false;
    std::string id{};
    // A plain bool with flags 0, so the JSON form carries it whether it is true or false, unlike
    // Select::if_present.
    bool if_present = false;
    // Typed u32, so no repeat count above 4294967295 can be held. When not given it stays nullopt.
    std::optional<std::uint32_t> repeat{};
    // A point written as [x, y]. Because it is optional, an absent point is a different value from
    // [0, 0].
    std::optional<Point> at{};
    // Not optional, so the step has no separate absent state: the list is either empty or not, and
    // an empty one is written as [], as the tap entry in the Kivscript example shows.
    std::vector<std::string> modifiers{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Tap::id, kRequired),
                          field("if_present", &Tap::if_present, 0),
                          field("repeat", &Tap::repeat, 0),
                          field("at", &Tap::at, 0),
                          field("modifiers", &Tap::modifiers, 0)};
    }
    bool operator==(const Tap&) const = default;
};

struct Key {
    static constexpr std::string_view kOp = "key";
    static constexpr std::string_view kName = "Key";
    static constexpr bool kUnit = false;
    std::string key{};
    // Optional, unlike the id of most kinds, which is a required string.
    std::optional<std::string> id{};
    std::vector<std::string> modifiers{};
    static constexpr auto fields() {
        return std::tuple{field("key", &Key::key, kRequired),
                          field("id", &Key::id, 0),
                          field("modifiers", &Key::modifiers, 0)};
    }
    bool operator==(const Key&) const = default;
};

struct Drag {
    static constexpr std::string_view kOp = "drag";
    static constexpr std::string_view kName = "Drag";
    static constexpr bool kUnit = false;
    std::string id{};
    // Both ends are required points written as [x, y], so every drag holds a start and an end.
    Point from{};
    Point to{};
    // A u32 with flags 0, not kUsize, like Pan::steps and Pinch::steps. The u64 positions, such as
    // Reorder::from, do carry kUsize.
    std::optional<std::uint32_t> steps{};
    std::vector<std::string> modifiers{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Drag::id, kRequired),
                          field("from", &Drag::from, kRequired),
                          field("to", &Drag::to, kRequired),
                          field("steps", &Drag::steps, 0),
                          field("modifiers", &Drag::modifiers, 0)};
    }
    bool operator==(const Drag&) const = default;
};

struct Hover {
    static constexpr std::string_view kOp = "hover";
    static constexpr std::string_view kName = "Hover";
    static constexpr bool kUnit = false;
    std::string id{};
    std::optional<Point> at{};
    bool leave = false;
    static constexpr auto fields() {
        return std::tuple{field("id", &Hover::id, kRequired),
                          field("at", &Hover::at, 0),
                          field("leave", &Hover::leave, 0)};
    }
    bool operator==(const Hover&) const = default;
};

struct Pan {
    static constexpr std::string_view kOp = "pan";
    static constexpr std::string_view kName = "Pan";
    static constexpr bool kUnit = false;
    std::string id{};
    // A required offset, written in the same [x, y] form as any other Point.
    Point by{};
    std::optional<std::uint32_t> steps{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Pan::id, kRequired),
                          field("by", &Pan::by, kRequired),
                          field("steps", &Pan::steps, 0)};
    }
    bool operator==(const Pan&) const = default;
};

struct Pinch {
    static constexpr std::string_view kOp = "pinch";
    static constexpr std::string_view kName = "Pinch";
    static constexpr bool kUnit = false;
    std::string id{};
    // A required double. The 0 initializer only fills a default-constructed Pinch, and the type
    // sets no bound on the value.
    double scale = 0;
    std::optional<std::uint32_t> steps{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Pinch::id, kRequired),
                          field("scale", &Pinch::scale, kRequired),
                          field("steps", &Pinch::steps, 0)};
    }
    bool operator==(const Pinch&) const = default;
};

struct Submit {
    static constexpr std::string_view kOp = "submit";
    static constexpr std::string_view kName = "Submit";
    static constexpr bool kUnit = false;
    std::string id{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Submit::id, kRequired)};
    }
    bool operator==(const Submit&) const = default;
};

struct Input {
    static constexpr std::string_view kOp = "input";
    static constexpr std::string_view kName = "Input";
    static constexpr bool kUnit = false;
    std::string id{};
    std::optional<std::string> text{};
    std::optional<std::string> key{};
    std::optional<JsonMap> args{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Input::id, kRequired),
                          field("text", &Input::text, 0),
                          field("key", &Input::key, 0),
                          field("args", &Input::args, 0)};
    }
    bool operator==(const Input&) const = default;
};

struct SetValue {
    static constexpr std::string_view kOp = "set_value";
    static constexpr std::string_view kName = "SetValue";
    static constexpr bool kUnit = false;
    std::string id{};
    // Only a number here, while AssertValue::value takes any JSON value.
    double value = 0;
    static constexpr auto fields() {
        return std::tuple{field("id", &SetValue::id, kRequired),
                          field("value", &SetValue::value, kRequired)};
    }
    bool operator==(const SetValue&) const = default;
};

struct Toggle {
    static constexpr std::string_view kOp = "toggle";
    static constexpr std::string_view kName = "Toggle";
    static constexpr bool kUnit = false;
    std::string id{};
    // Three states: nullopt (written as null), true or false.
    std::optional<bool> value{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Toggle::id, kRequired),
                          field("value", &Toggle::value, 0)};
    }
    bool operator==(const Toggle&) const = default;
};

struct Activate {
    static constexpr std::string_view kOp = "activate";
    static constexpr std::string_view kName = "Activate";
    static constexpr bool kUnit = false;
    std::string id{};
    // kRequired | kUsize (3): a required position typed u64, so it cannot hold a negative or
    // fractional number.
    std::uint64_t index = 0;
    static constexpr auto fields() {
        return std::tuple{field("id", &Activate::id, kRequired),
                          field("index", &Activate::index, kRequired | kUsize)};
    }
    bool operator==(const Activate&) const = default;
};

struct Select {
    static constexpr std::string_view kOp = "select";
    static constexpr std::string_view kName = "Select";
    static constexpr bool kUnit = false;
    std::string id{};
    // A signed i64 without kUsize, unlike the u64 positions of Activate and Reorder, so the type
    // admits negative indexes.
    std::int64_t index = 0;
    // kOnlyWhenTrue: when false, Step::to_json leaves it out entirely, so the written form of a
    // select carries if_present only as true.
    bool if_present = false;
    static constexpr auto fields() {
        return std::tuple{field("id", &Select::id, kRequired),
                          field("index", &Select::index, kRequired),
                          field("if_present", &Select::if_present, kOnlyWhenTrue)};
    }
    bool operator==(const Select&) const = default;
};

struct Reorder {
    static constexpr std::string_view kOp = "reorder";
    static constexpr std::string_view kName = "Reorder";
    static constexpr bool kUnit = false;
    std::string id{};
    // from and to are both required u64 positions flagged kUsize, and they hold the same type as
    // Activate::index.
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    static constexpr auto fields() {
        return std::tuple{field("id", &Reorder::id, kRequired),
                          field("from", &Reorder::from, kRequired | kUsize),
                          field("to", &Reorder::to, kRequired | kUsize)};
    }
    bool operator==(const Reorder&) const = default;
};

struct Undo {
    static constexpr std::string_view kOp = "undo";
    static constexpr std::string_view kName = "Undo";
    static constexpr bool kUnit = true;
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const Undo&) const = default;
};

struct Redo {
    static constexpr std::string_view kOp = "redo";
    static constexpr std::string_view kName = "Redo";
    static constexpr bool kUnit = true;
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const Redo&) const = default;
};

struct Expand {
    static constexpr std::string_view kOp = "expand";
    static constexpr std::string_view kName = "Expand";
    static constexpr bool kUnit = false;
    std::string id{};
    std::string row{};
    // Starts true, as Screenshot::in_process does. Every other plain bool field in this file
    // starts false.
    bool expanded = true;
    static constexpr auto fields() {
        return std::tuple{field("id", &Expand::id, kRequired),
                          field("row", &Expand::row, kRequired),
                          field("expanded", &Expand::expanded, 0)};
    }
    bool operator==(const Expand&) const = default;
};

struct TreeMove {
    static constexpr std::string_view kOp = "tree_move";
    static constexpr std::string_view kName = "TreeMove";
    static constexpr bool kUnit = false;
    std::string id{};
    std::string row{};
    std::optional<std::string> parent{};
    // kUsize without kRequired, held in an optional: a u64 position when given, otherwise nullopt,
    // which is written as null.
    std::optional<std::uint64_t> index{};
    static constexpr auto fields() {
        return std::tuple{field("id", &TreeMove::id, kRequired),
                          field("row", &TreeMove::row, kRequired),
                          field("parent", &TreeMove::parent, 0),
                          field("index", &TreeMove::index, kUsize)};
    }
    bool operator==(const TreeMove&) const = default;
};

struct DeleteRow {
    static constexpr std::string_view kOp = "delete_row";
    static constexpr std::string_view kName = "DeleteRow";
    static constexpr bool kUnit = false;
    std::string id{};
    // A u64 position here, while Expand::row and TreeMove::row are strings. The same member name
    // has different types across kinds.
    std::uint64_t row = 0;
    static constexpr auto fields() {
        return std::tuple{field("id", &DeleteRow::id, kRequired),
                          field("row", &DeleteRow::row, kRequired | kUsize)};
    }
    bool operator==(const DeleteRow&) const = default;
};

struct SwipeRow {
    static constexpr std::string_view kOp = "swipe_row";
    static constexpr std::string_view kName = "SwipeRow";
    static constexpr bool kUnit = false;
    std::string id{};
    std::uint64_t row = 0;
    std::optional<std::string> edge{};
    // kUsize without kRequired, and not optional. The step always holds a number here, 0 in a
    // default-constructed SwipeRow, and Step::to_json writes that number.
    std::uint64_t action = 0;
    std::optional<std::string> label{};
    std::optional<std::string> key{};
    static constexpr auto fields() {
        return std::tuple{field("id", &SwipeRow::id, kRequired),
                          field("row", &SwipeRow::row, kRequired | kUsize),
                          field("edge", &SwipeRow::edge, 0),
                          field("action", &SwipeRow::action, kUsize),
                          field("label", &SwipeRow::label, 0),
                          field("key", &SwipeRow::key, 0)};
    }
    bool operator==(const SwipeRow&) const = default;
};

struct WebEval {
    static constexpr std::string_view kOp = "web_eval";
    static constexpr std::string_view kName = "WebEval";
    static constexpr bool kUnit = false;
    std::string id{};
    std::string script{};
    std::optional<std::string> contains{};
    std::optional<std::string> text{};
    std::optional<double> timeout_secs{};
    static constexpr auto fields() {
        return std::tuple{field("id", &WebEval::id, kRequired),
                          field("script", &WebEval::script, kRequired),
                          field("contains", &WebEval::contains, 0),
                          field("text", &WebEval::text, 0),
                          field("timeout_secs", &WebEval::timeout_secs, 0)};
    }
    bool operator==(const WebEval&) const = default;
};

struct ContextMenu {
    static constexpr std::string_view kOp = "context_menu";
    static constexpr std::string_view kName = "ContextMenu";
    static constexpr bool kUnit = false;
    std::string id{};
    bool if_present = false;
    // When given, step_element_ids reports it after id, so it is an element id of the kind ids.hpp
    // describes.
    std::optional<std::string> item_id{};
    std::optional<std::string> item{};
    std::optional<std::string> key{};
    // An optional list: nullopt is written as null and an empty list as [], so the two stay
    // distinct, unlike Tap::modifiers.
    std::optional<std::vector<std::string>> path{};
    static constexpr auto fields() {
        return std::tuple{field("id", &ContextMenu::id, kRequired),
                          field("if_present", &ContextMenu::if_present, 0),
                          field("item_id", &ContextMenu::item_id, 0),
                          field("item", &ContextMenu::item, 0),
                          field("key", &ContextMenu::key, 0),
                          field("path", &ContextMenu::path, 0)};
    }
    bool operator==(const ContextMenu&) const = default;
};

struct Menu {
    static constexpr std::string_view kOp = "menu";
    static constexpr std::string_view kName = "Menu";
    static constexpr bool kUnit = false;
    // Every Menu field is optional, so Menu has no required field. positional_expectation
    // therefore returns empty text for it even though kUnit is false.
    std::optional<std::string> id{};
    std::optional<std::string> item{};
    std::optional<std::string> key{};
    std::optional<std::vector<std::string>> path{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Menu::id, 0),
                          field("item", &Menu::item, 0),
                          field("key", &Menu::key, 0),
                          field("path", &Menu::path, 0)};
    }
    bool operator==(const Menu&) const = default;
};

struct Toolbar {
    static constexpr std::string_view kOp = "toolbar";
    static constexpr std::string_view kName = "Toolbar";
    static constexpr bool kUnit = false;
    // Required, and the element id that step_element_ids takes from a toolbar step, since Toolbar
    // has no id member.
    std::string item{};
    std::optional<std::string> text{};
    std::optional<std::string> key{};
    std::optional<JsonMap> args{};
    std::optional<bool> on{};
    // kUsize without kRequired, held in an optional, so it is nullopt when not given.
    std::optional<std::uint64_t> index{};
    // A plain bool with flags 0, so it is written even when false.
    bool submit = false;
    static constexpr auto fields() {
        return std::tuple{field("item", &Toolbar::item, kRequired),
                          field("text", &Toolbar::text, 0),
                          field("key", &Toolbar::key, 0),
                          field("args", &Toolbar::args, 0),
                          field("on", &Toolbar::on, 0),
                          field("index", &Toolbar::index, kUsize),
                          field("submit", &Toolbar::submit, 0)};
    }
    bool operator==(const Toolbar&) const = default;
};

struct AssertVisible {
    static constexpr std::string_view kOp = "assert_visible";
    static constexpr std::string_view kName = "AssertVisible";
    static constexpr bool kUnit = false;
    std::string id{};
    static constexpr auto fields() {
        return std::tuple{field("id", &AssertVisible::id, kRequired)};
    }
    bool operator==(const AssertVisible&) const = default;
};

struct AssertMissing {
    static constexpr std::string_view kOp = "assert_missing";
    static constexpr std::string_view kName = "AssertMissing";
    static constexpr bool kUnit = false;
    std::string id{};
    static constexpr auto fields() {
        return std::tuple{field("id", &AssertMissing::id, kRequired)};
    }
    bool operator==(const AssertMissing&) const = default;
};

struct AssertHidden {
    static constexpr std::string_view kOp = "assert_hidden";
    static constexpr std::string_view kName = "AssertHidden";
    static constexpr bool kUnit = false;
    std::string id{};
    static constexpr auto fields() {
        return std::tuple{field("id", &AssertHidden::id, kRequired)};
    }
    bool operator==(const AssertHidden&) const = default;
};

struct AssertText {
    static constexpr std::string_view kOp = "assert_text";
    static constexpr std::string_view kName = "AssertText";
    static constexpr bool kUnit = false;
    std::string id{};
    std::optional<std::string> text{};
    std::optional<std::string> key{};
    std::optional<JsonMap> args{};
    std::optional<double> timeout_secs{};
    static constexpr auto fields() {
        return std::tuple{field("id", &AssertText::id, kRequired),
                          field("text", &AssertText::text, 0),
                          field("key", &AssertText::key, 0),
                          field("args", &AssertText::args, 0),
                          field("timeout_secs", &AssertText::timeout_secs, 0)};
    }
    bool operator==(const AssertText&) const = default;
};

struct AssertValue {
    static constexpr std::string_view kOp = "assert_value";
    static constexpr std::string_view kName = "AssertValue";
    static constexpr bool kUnit = false;
    std::string id{};
    // Holds any JSON value, so the defaulted == compares the whole tree with nlohmann::json
    // equality.
    nlohmann::json value{};
    static constexpr auto fields() {
        return std::tuple{field("id", &AssertValue::id, kRequired),
                          field("value", &AssertValue::value, kRequired)};
    }
    bool operator==(const AssertValue&) const = default;
};

struct AssertFrame {
    static constexpr std::string_view kOp = "assert_frame";
    static constexpr std::string_view kName = "AssertFrame";
    static constexpr bool kUnit = false;
    std::string id{};
    std::optional<double> width{};
    std::optional<double> height{};
    std::optional<double> x{};
    std::optional<double> y{};
    // When given, the second element id that step_element_ids reports for an assert_frame step,
    // after id.
    std::optional<std::string> relative_to{};
    std::optional<double> tolerance{};
    static constexpr auto fields() {
        return std::tuple{field("id", &AssertFrame::id, kRequired),
                          field("width", &AssertFrame::width, 0),
                          field("height", &AssertFrame::height, 0),
                          field("x", &AssertFrame::x, 0),
                          field("y", &AssertFrame::y, 0),
                          field("relative_to", &AssertFrame::relative_to, 0),
                          field("tolerance", &AssertFrame::tolerance, 0)};
    }
    bool operator==(const AssertFrame&) const = default;
};

struct SamplePixel {
    static constexpr std::string_view kOp = "sample_pixel";
    static constexpr std::string_view kName = "SamplePixel";
    static constexpr bool kUnit = false;
    std::string id{};
    double x = 0;
    double y = 0;
    std::string color{};
    // A u8, so only tolerances from 0 to 255 can be held. AssertFrame::tolerance, by contrast, is
    // a double.
    std::optional<std::uint8_t> tolerance{};
    static constexpr auto fields() {
        return std::tuple{field("id", &SamplePixel::id, kRequired),
                          field("x", &SamplePixel::x, kRequired),
                          field("y", &SamplePixel::y, kRequired),
                          field("color", &SamplePixel::color, kRequired),
                          field("tolerance", &SamplePixel::tolerance, 0)};
    }
    bool operator==(const SamplePixel&) const = default;
};

struct AssertOpenedUrl {
    static constexpr std::string_view kOp = "assert_opened_url";
    static constexpr std::string_view kName = "AssertOpenedUrl";
    static constexpr bool kUnit = false;
    std::string url{};
    static constexpr auto fields() {
        return std::tuple{field("url", &AssertOpenedUrl::url, kRequired)};
    }
    bool operator==(const AssertOpenedUrl&) const = default;
};

struct AssertAnnounced {
    static constexpr std::string_view kOp = "assert_announced";
    static constexpr std::string_view kName = "AssertAnnounced";
    static constexpr bool kUnit = false;
    std::string text{};
    static constexpr auto fields() {
        return std::tuple{field("text", &AssertAnnounced::text, kRequired)};
    }
    bool operator==(const AssertAnnounced&) const = default;
};

struct AssertNative {
    static constexpr std::string_view kOp = "assert_native";
    static constexpr std::string_view kName = "AssertNative";
    static constexpr bool kUnit = false;
    std::string id{};
    std::optional<std::string> text{};
    std::optional<double> number{};
    std::optional<bool> checked{};
    std::optional<bool> enabled{};
    std::optional<bool> visible{};
    static constexpr auto fields() {
        return std::tuple{field("id", &AssertNative::id, kRequired),
                          field("text", &AssertNative::text, 0),
                          field("number", &AssertNative::number, 0),
                          field("checked", &AssertNative::checked, 0),
                          field("enabled", &AssertNative::enabled, 0),
                          field("visible", &AssertNative::visible, 0)};
    }
    bool operator==(const AssertNative&) const = default;
};

struct AssertNoPlaceholders {
    static constexpr std::string_view kOp = "assert_no_placeholders";
    static constexpr std::string_view kName = "AssertNoPlaceholders";
    static constexpr bool kUnit = false;
    // Not optional: there is no absent state apart from an empty list, and an empty list is
    // written as [].
    std::vector<std::string> allow{};
    static constexpr auto fields() {
        return std::tuple{field("allow", &AssertNoPlaceholders::allow, 0)};
    }
    bool operator==(const AssertNoPlaceholders&) const = default;
};

struct CloseWindow {
    static constexpr std::string_view kOp = "close_window";
    static constexpr std::string_view kName = "CloseWindow";
    static constexpr bool kUnit = false;
    std::optional<std::string> window{};
    static constexpr auto fields() {
        return std::tuple{field("window", &CloseWindow::window, 0)};
    }
    bool operator==(const CloseWindow&) const = default;
};

struct Screenshot {
    static constexpr std::string_view kOp = "screenshot";
    static constexpr std::string_view kName = "Screenshot";
    static constexpr bool kUnit = false;
    std::string name{};
    std::optional<std::string> window{};
    // Starts true and has flags 0, so it is written whether it is true or false.
    bool in_process = true;
    static constexpr auto fields() {
        return std::tuple{field("name", &Screenshot::name, kRequired),
                          field("window", &Screenshot::window, 0),
                          field("in_process", &Screenshot::in_process, 0)};
    }
    bool operator==(const Screenshot&) const = default;
};

struct Pause {
    static constexpr std::string_view kOp = "pause";
    static constexpr std::string_view kName = "Pause";
    static constexpr bool kUnit = false;
    double secs = 0;
    static constexpr auto fields() {
        return std::tuple{field("secs", &Pause::secs, kRequired)};
    }
    bool operator==(const Pause&) const = default;
};

struct DeepLink {
    static constexpr std::string_view kOp = "deep_link";
    static constexpr std::string_view kName = "DeepLink";
    static constexpr bool kUnit = false;
    std::string url{};
    static constexpr auto fields() {
        return std::tuple{field("url", &DeepLink::url, kRequired)};
    }
    bool operator==(const DeepLink&) const = default;
};

struct OpenUrl {
    static constexpr std::string_view kOp = "open_url";
    static constexpr std::string_view kName = "OpenUrl";
    static constexpr bool kUnit = false;
    std::string url{};
    static constexpr auto fields() {
        return std::tuple{field("url", &OpenUrl::url, kRequired)};
    }
    bool operator==(const OpenUrl&) const = default;
};

struct Navigate {
    static constexpr std::string_view kOp = "navigate";
    static constexpr std::string_view kName = "Navigate";
    static constexpr bool kUnit = false;
    std::string route{};
    static constexpr auto fields() {
        return std::tuple{field("route", &Navigate::route, kRequired)};
    }
    bool operator==(const Navigate&) const = default;
};

struct NavBack {
    static constexpr std::string_view kOp = "nav_back";
    static constexpr std::string_view kName = "NavBack";
    static constexpr bool kUnit = false;
    // kOnlyWhenTrue, so a nav_back with native false is written as {"op":"nav_back"} alone.
    bool native = false;
    static constexpr auto fields() {
        return std::tuple{field("native", &NavBack::native, kOnlyWhenTrue)};
    }
    bool operator==(const NavBack&) const = default;
};

struct AssertRoute {
    static constexpr std::string_view kOp = "assert_route";
    static constexpr std::string_view kName = "AssertRoute";
    static constexpr bool kUnit = false;
    std::string route{};
    static constexpr auto fields() {
        return std::tuple{field("route", &AssertRoute::route, kRequired)};
    }
    bool operator==(const AssertRoute&) const = default;
};

struct DialogMode {
    static constexpr std::string_view kOp = "dialog_mode";
    static constexpr std::string_view kName = "DialogMode";
    static constexpr bool kUnit = false;
    // A required enum held as DialogHandling. Its spellings are the two listed with that enum.
    DialogHandling mode = DialogHandling::Native;
    static constexpr auto fields() {
        return std::tuple{field("mode", &DialogMode::mode, kRequired)};
    }
    bool operator==(const DialogMode&) const = default;
};

struct AssertNotPresented {
    static constexpr std::string_view kOp = "assert_not_presented";
    static constexpr std::string_view kName = "AssertNotPresented";
    // A unit kind, while its counterpart AssertPresented has an optional title and so is not.
    static constexpr bool kUnit = true;
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const AssertNotPresented&) const = default;
};

struct AssertPresented {
    static constexpr std::string_view kOp = "assert_presented";
    static constexpr std::string_view kName = "AssertPresented";
    static constexpr bool kUnit = false;
    std::optional<std::string> title{};
    static constexpr auto fields() {
        return std::tuple{field("title", &AssertPresented::title, 0)};
    }
    bool operator==(const AssertPresented&) const = default;
};

struct Respond {
    static constexpr std::string_view kOp = "respond";
    static constexpr std::string_view kName = "Respond";
    static constexpr bool kUnit = false;
    // Signed and optional. The dismiss member beside it is a plain bool written even when false.
    std::optional<std::int64_t> button{};
    std::optional<std::string> text{};
    std::optional<std::string> path{};
    bool dismiss = false;
    static constexpr auto fields() {
        return std::tuple{field("button", &Respond::button, 0),
                          field("text", &Respond::text, 0),
                          field("path", &Respond::path, 0),
                          field("dismiss", &Respond::dismiss, 0)};
    }
    bool operator==(const Respond&) const = default;
};

struct A11yAudit {
    static constexpr std::string_view kOp = "a11y_audit";
    static constexpr std::string_view kName = "A11yAudit";
    static constexpr bool kUnit = false;
    std::optional<std::string> id{};
    static constexpr auto fields() {
        return std::tuple{field("id", &A11yAudit::id, 0)};
    }
    bool operator==(const A11yAudit&) const = default;
};

struct Tests {
    static constexpr std::string_view kOp = "tests";
    static constexpr std::string_view kName = "Tests";
    static constexpr bool kUnit = true;
    static constexpr auto fields() { return std::tuple<>{}; }
    bool operator==(const Tests&) const = default;
};

struct RunTests {
    static constexpr std::string_view kOp = "run_tests";
    static constexpr std::string_view kName = "RunTests";
    static constexpr bool kUnit = false;
    std::vector<std::string> filter{};
    // Starts as OnFailure in a default-constructed RunTests. Its flags are 0, so the member may be
    // absent.
    Shots shots = Shots::OnFailure;
    std::optional<double> timeout_secs{};
    std::optional<double> case_timeout_secs{};
    static constexpr auto fields() {
        return std::tuple{field("filter", &RunTests::filter, 0),
                          field("shots", &RunTests::shots, 0),
                          field("timeout_secs", &RunTests::timeout_secs, 0),
                          field("case_timeout_secs", &RunTests::case_timeout_secs, 0)};
    }
    bool operator==(const RunTests&) const = default;
};

struct Focus {
    static constexpr std::string_view kOp = "focus";
    static constexpr std::string_view kName = "Focus";
    static constexpr bool kUnit = false;
    std::string id{};
    // An optional bool, so absent, true and false are three distinct values.
    // AssertFocused::focused has the same shape.
    std::optional<bool> focused{};
    static constexpr auto fields() {
        return std::tuple{field("id", &Focus::id, kRequired),
                          field("focused", &Focus::focused, 0)};
    }
    bool operator==(const Focus&) const = default;
};

struct AssertFocused {
    static constexpr std::string_view kOp = "assert_focused";
    static constexpr std::string_view kName = "AssertFocused";
    static constexpr bool kUnit = false;
    std::string id{};
    std::optional<bool> focused{};
    static constexpr auto fields() {
        return std::tuple{field("id", &AssertFocused::id, kRequired),
                          field("focused", &AssertFocused::focused, 0)};
    }
    bool operator==(const AssertFocused&) const = default;
};

struct ExpectExit {
    static constexpr std::string_view kOp = "expect_exit";
    static constexpr std::string_view kName = "ExpectExit";
    static constexpr bool kUnit = false;
    std::optional<double> within{};
    static constexpr auto fields() {
        return std::tuple{field("within", &ExpectExit::within, 0)};
    }
    bool operator==(const ExpectExit&) const = default;
};

struct SizeClass {
    static constexpr std::string_view kOp = "size_class";
    static constexpr std::string_view kName = "SizeClass";
    static constexpr bool kUnit = false;
    // A required string here, while Resize::width is an optional double. The member name alone
    // does not tell the type.
    std::string width{};
    std::optional<std::string> height{};
    static constexpr auto fields() {
        return std::tuple{field("width", &SizeClass::width, kRequired),
                          field("height", &SizeClass::height, 0)};
    }
    bool operator==(const SizeClass&) const = default;
};

struct Resize {
    static constexpr std::string_view kOp = "resize";
    static constexpr std::string_view kName = "Resize";
    static constexpr bool kUnit = false;
    std::optional<double> width{};
    std::optional<double> height{};
    bool restore = false;
    static constexpr auto fields() {
        return std::tuple{field("width", &Resize::width, 0),
                          field("height", &Resize::height, 0),
                          field("restore", &Resize::restore, 0)};
    }
    bool operator==(const Resize&) const = default;
};
}  // namespace steps

// Alternatives in declaration order: the index of an alternative is the kind's position.
using StepVariant = std::variant<
    steps::IdCatalog,
    steps::IdMounted,
    steps::WaitFor,
    steps::WaitIdle,
    steps::MemoryUsage,
    steps::MemoryWatch,
    steps::ScrollTo,
    steps::Tap,
    steps::Key,
    steps::Drag,
    steps::Hover,
    steps::Pan,
    steps::Pinch,
    steps::Submit,
    steps::Input,
    steps::SetValue,
    steps::Toggle,
    steps::Activate,
    steps::Select,
    steps::Reorder,
    steps::Undo,
    steps::Redo,
    steps::Expand,
    steps::TreeMove,
    steps::DeleteRow,
    steps::SwipeRow,
    steps::WebEval,
    steps::ContextMenu,
    steps::Menu,
    steps::Toolbar,
    steps::AssertVisible,
    steps::AssertMissing,
    steps::AssertHidden,
    steps::AssertText,
    steps::AssertValue,
    steps::AssertFrame,
    steps::SamplePixel,
    steps::AssertOpenedUrl,
    steps::AssertAnnounced,
    steps::AssertNative,
    steps::AssertNoPlaceholders,
    steps::CloseWindow,
    steps::Screenshot,
    steps::Pause,
    steps::DeepLink,
    steps::OpenUrl,
    steps::Navigate,
    steps::NavBack,
    steps::AssertRoute,
    steps::DialogMode,
    steps::AssertNotPresented,
    steps::AssertPresented,
    steps::Respond,
    steps::A11yAudit,
    steps::Tests,
    steps::RunTests,
    steps::Focus,
    steps::AssertFocused,
    steps::ExpectExit,
    steps::SizeClass,
    steps::Resize>;

// Counts the alternatives of StepVariant (61) and sizes the arrays that op_names() and
// variant_names() return. Adding a kind to the variant grows it, and each array must then hold a
// name for the new position.
inline constexpr std::size_t kStepKinds = std::variant_size_v<StepVariant>;

// The op names in position order.
const std::array<std::string_view, kStepKinds>& op_names();
// The variant names (CamelCase) in position order.
const std::array<std::string_view, kStepKinds>& variant_names();
// Position of an op name, exact and case-sensitive.
std::optional<std::size_t> position_of(std::string_view op);
// "struct variant Step::{Name} with {N} elements" ("element" for one field); empty for
// unit kinds and for kinds without a required field.
std::string positional_expectation(std::size_t position);

// Wraps one StepVariant alternative and looks up its names by position. The static readers build
// it, and to_json writes it.
class Step {
public:
    // Public, so code may change the kind by assigning here. op() and variant_name() follow at
    // once, because they look the name up on each call.
    StepVariant value;

    // A default-constructed Step holds steps::IdCatalog, because std::variant default-constructs
    // its first alternative.
    Step() = default;
    // Implicit from any kind struct, so steps::Undo{} converts to a Step wherever one is expected.
    // The requires-clause keeps the template to arguments the variant can hold, so a Step argument
    // falls to the copy or move constructor instead.
    template <class V>
        requires std::is_constructible_v<StepVariant, V&&>
    Step(V&& v) : value(std::forward<V>(v)) {}

    // The alternative's index in StepVariant, the same number that op_names() and variant_names()
    // are indexed by. For example, a Tap step gives 7.
    std::size_t position() const { return value.index(); }
    // Indexes op_names() with that same position, so a Tap step gives "tap", the kind's kOp.
    std::string_view op() const { return op_names()[value.index()]; }
    std::string_view variant_name() const { return variant_names()[value.index()]; }

    // Returns a pointer to the held step when it is of kind V, otherwise nullptr. The pointer
    // stays valid only while this Step keeps holding that alternative.
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }

    // The step as a JSON object: "op" and every field (absent optional values as null,
    // non-finite floats as null), except select's if_present and nav_back's native,
    // which are written only when true. Keys come out sorted.
    nlohmann::json to_json() const;

    // Reads a step at the reader's position (the "step" member of a request). Problems
    // found while the text is read carry their position; problems found afterwards,
    // while the kept fields are converted, carry the position just after the step.
    static json::Result<Step> deserialize_json(json::Reader& reader);
    // Reads one step from JSON text (nothing but white space may follow).
    static json::Result<Step> from_text(std::string_view text);
    // Reads a step from a JSON value held in memory; messages have no position.
    static json::Result<Step> deserialize_content(const nlohmann::json& value);
    // The same over a value tree.
    static json::Result<Step> from_value(const json::Value& value);

    // Equal when both hold the same alternative and its members compare equal, so it inherits the
    // NaN and -0.0 behaviour of the double members.
    bool operator==(const Step&) const = default;
};

}  // namespace kiv::script_protocol
