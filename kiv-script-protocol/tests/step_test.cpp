/*
 * Tests reading and writing steps for all 61 kinds. Op names, variant names and array-form
 * expectation texts are indexed by kind position, so kAllOps must list the ops in declaration
 * order. The failure cases fix serde-style wording for tag dispatch, missing and duplicate
 * members, value types and ranges, and the array form. The default cases fix what absent, null and
 * unknown members read as. The round-trip tests fill every field of every kind through each kind's
 * fields() descriptors and require to_json, deserialize_content and from_text to agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kiv/json/read.hpp"
#include "kiv/script_protocol/step.hpp"

using namespace kiv::script_protocol;
namespace json = kiv::json;

namespace {

// Reads a step from text the way the conformance runner does (no position suffix).
std::string message_of(std::string_view text) {
    // A syntax error gets a "syntax: " prefix so it cannot be mistaken for a step error.
    auto value = json::parse(text);
    if (!value) return "syntax: " + value.error().to_string();
    auto step = Step::from_value(*value);
    if (step) return "<read>";
    // A step read from a held value must fail without a position, since positions come only from
    // text.
    EXPECT_FALSE(step.error().position) << text;
    return step.error().message;
}

// On failure the EXPECTs record the problem and a default Step is returned, so the caller's
// comparison fails too instead of crashing.
Step read(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    auto step = Step::from_value(*value);
    // The error message is read only when reading failed.
    EXPECT_TRUE(step) << text << ": " << (step ? "" : step.error().message);
    return step ? *step : Step{};
}

// Holds one name per kind, 61 in all, in the variant order that op_names and position_of use.
const char* const kAllOps[] = {
    "id_catalog", "id_mounted", "wait_for", "wait_idle", "memory_usage", "memory_watch", "scroll_to", "tap", "key",
    "drag", "hover", "pan", "pinch", "submit", "input", "set_value", "toggle", "activate", "select", "reorder", "undo",
    "redo", "expand", "tree_move", "delete_row", "swipe_row", "web_eval", "context_menu", "menu", "toolbar",
    "assert_visible", "assert_missing", "assert_hidden", "assert_text", "assert_value", "assert_frame",
    "sample_pixel", "assert_opened_url", "assert_announced", "assert_native", "assert_no_placeholders",
    "close_window", "screenshot", "pause", "deep_link", "open_url", "navigate", "nav_back", "assert_route",
    "dialog_mode", "assert_not_presented", "assert_presented", "respond", "a11y_audit", "tests", "run_tests", "focus",
    "assert_focused", "expect_exit", "size_class", "resize"};

}  // namespace

TEST(StepNames, OpNamesInDeclarationOrder) {
    // position_of must invert op_names for every kind.
    ASSERT_EQ(kStepKinds, 61u);
    for (std::size_t i = 0; i < kStepKinds; ++i) {
        EXPECT_EQ(op_names()[i], kAllOps[i]);
        EXPECT_EQ(position_of(kAllOps[i]), i);
    }
    // variant_names holds CamelCase type names: a11y_audit at position 53 becomes A11yAudit.
    EXPECT_EQ(variant_names()[53], "A11yAudit");
    EXPECT_EQ(variant_names()[37], "AssertOpenedUrl");
    // An unknown op lists all 61 names, backtick-quoted and comma-separated in declaration order.
    // Matching is case-sensitive, so the variant name "Tap" is unknown.
    std::string expected = "unknown variant `Tap`, expected one of ";
    for (std::size_t i = 0; i < 61; ++i) expected += (i ? ", `" : "`") + std::string(kAllOps[i]) + "`";
    EXPECT_EQ(message_of(R"({"op":"Tap","id":"x"})"), expected);
    EXPECT_EQ(message_of(R"({"op":"AssertFrame"})").substr(0, 37), "unknown variant `AssertFrame`, expect");
}

TEST(StepNames, PositionalExpectationTexts) {
    struct Case {
        const char* op;
        const char* text;
    };
    // The text names the variant and its field count, with the singular "element" for one. It
    // appears when an array-form step is too short.
    const Case cases[] = {
        {"wait_for", "struct variant Step::WaitFor with 2 elements"},
        {"memory_watch", "struct variant Step::MemoryWatch with 1 element"},
        {"tap", "struct variant Step::Tap with 5 elements"},
        {"swipe_row", "struct variant Step::SwipeRow with 6 elements"},
        {"toolbar", "struct variant Step::Toolbar with 7 elements"},
        {"assert_frame", "struct variant Step::AssertFrame with 7 elements"},
        {"screenshot", "struct variant Step::Screenshot with 3 elements"},
        {"pause", "struct variant Step::Pause with 1 element"},
        {"dialog_mode", "struct variant Step::DialogMode with 1 element"},
        {"assert_focused", "struct variant Step::AssertFocused with 2 elements"},
        {"size_class", "struct variant Step::SizeClass with 2 elements"},
        // Unit kinds and kinds whose every field has a default have none.
        {"undo", ""}, {"menu", ""}, {"memory_usage", ""}, {"nav_back", ""}, {"respond", ""}, {"run_tests", ""},
        {"a11y_audit", ""}, {"resize", ""}, {"close_window", ""}, {"assert_no_placeholders", ""},
        {"expect_exit", ""}, {"assert_presented", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(positional_expectation(*position_of(c.op)), c.text) << c.op;
    std::size_t with_text = 0;
    // Exactly 43 of the 61 kinds have a text, so 18 have none.
    for (std::size_t i = 0; i < kStepKinds; ++i) with_text += !positional_expectation(i).empty();
    EXPECT_EQ(with_text, 43u);
}

TEST(StepReader, FailureMessages) {
    // Some value shapes have their own wording. A point array shorter than 2 reads "expected an
    // array of length 2", one longer reads "expected 2 elements in sequence". dialog_mode takes a
    // string or a map with a single key whose value is a unit.
    struct Case {
        const char* text;
        const char* message;
    };
    // The first missing field in declaration order is reported: sample_pixel lacks both x and y,
    // and x is named. A bad value is reported before any missing field, as drag with steps -1,
    // which also lacks from. A repeat counts as a duplicate even when the first value is null or
    // of another type. Member names are case-sensitive. Ranges follow the field type: 4294967296
    // exceeds u32, 256 exceeds u8 and 2^63 exceeds i64. Integer fields refuse floats even when
    // whole.
    const Case cases[] = {
        // Tag dispatch.
        {R"("tap")", "invalid type: string \"tap\", expected internally tagged enum Step"},
        {"7", "invalid type: integer `7`, expected internally tagged enum Step"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum Step"},
        {"null", "invalid type: null, expected internally tagged enum Step"},
        {R"({"id":"x"})", "missing field `op`"},
        {"[]", "missing field `op`"},
        {R"({"op":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"([7])", "invalid type: integer `7`, expected variant identifier"},
        {R"({"op":"tap","op":"tap","id":"x"})", "duplicate field `op`"},
        // Object form: missing, duplicate, skipped, case-sensitive.
        {R"({"op":"tap"})", "missing field `id`"},
        {R"({"op":"tap","ID":"x"})", "missing field `id`"},
        {R"({"op":"tap","id":"x","id":"y"})", "duplicate field `id`"},
        {R"({"op":"submit","id":"x","id":5})", "duplicate field `id`"},
        {R"({"op":"wait_for","id":"x","timeout_secs":null,"timeout_secs":5})", "duplicate field `timeout_secs`"},
        {R"({"op":"web_eval","contains":null,"contains":null})", "duplicate field `contains`"},
        {R"({"op":"web_eval"})", "missing field `id`"},
        {R"({"op":"web_eval","id":"w"})", "missing field `script`"},
        {R"({"op":"sample_pixel","id":"p","color":"#000000"})", "missing field `x`"},
        {R"({"op":"sample_pixel","id":"p","x":0,"y":0,"Color":"#000000"})", "missing field `color`"},
        {R"({"op":"drag","id":"d"})", "missing field `from`"},
        {R"({"op":"drag","id":"d","from":[0,0]})", "missing field `to`"},
        {R"({"op":"drag","id":"d","steps":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"op":"reorder"})", "missing field `id`"},
        // Value kinds.
        {R"({"op":"tap","id":"x","if_present":null})", "invalid type: null, expected a boolean"},
        {R"({"op":"hover","id":"x","leave":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"op":"tap","id":"x","repeat":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"op":"tap","id":"x","repeat":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"op":"tap","id":"x","repeat":2.0})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"op":"tap","id":"x","at":[10]})", "invalid length 1, expected an array of length 2"},
        {R"({"op":"tap","id":"x","at":[1,2,3]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"op":"tap","id":"x","at":["a",2]})", "invalid type: string \"a\", expected f64"},
        {R"({"op":"tap","id":"x","at":"here"})", "invalid type: string \"here\", expected an array of length 2"},
        {R"({"op":"key","key":"a","modifiers":null})", "invalid type: null, expected a sequence"},
        {R"({"op":"key","key":"a","modifiers":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"op":"key"})", "missing field `key`"},
        {R"({"op":"pinch","id":"p","scale":null})", "invalid type: null, expected f64"},
        {R"({"op":"pinch","id":"p"})", "missing field `scale`"},
        {R"({"op":"memory_watch","interval_ms":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"op":"memory_watch","interval_ms":250.5})", "invalid type: floating point `250.5`, expected u64"},
        {R"({"op":"memory_watch","interval_ms":"250"})", "invalid type: string \"250\", expected u64"},
        {R"({"op":"memory_watch"})", "missing field `interval_ms`"},
        {R"({"op":"scroll_to","id":"s","edge":5})", "invalid type: integer `5`, expected a string"},
        {R"({"op":"input","id":"i","args":[]})", "invalid type: sequence, expected a map"},
        {R"({"op":"toolbar","item":"t","index":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"op":"toolbar","item":"t","index":1.0})", "invalid type: floating point `1.0`, expected usize"},
        {R"({"op":"toolbar"})", "missing field `item`"},
        {R"({"op":"sample_pixel","id":"p","x":0,"y":0,"color":"c","tolerance":256})",
         "invalid value: integer `256`, expected u8"},
        {R"({"op":"sample_pixel","id":"p","x":0,"y":0,"color":"c","tolerance":1.5})",
         "invalid type: floating point `1.5`, expected u8"},
        {R"({"op":"sample_pixel","id":"p","x":null,"y":0,"color":"c"})", "invalid type: null, expected f64"},
        {R"({"op":"assert_frame","id":"f","tolerance":"2"})", "invalid type: string \"2\", expected f64"},
        {R"({"op":"assert_native","id":"n","checked":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"op":"assert_no_placeholders","allow":null})", "invalid type: null, expected a sequence"},
        {R"({"op":"assert_no_placeholders","allow":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"op":"screenshot","name":"s","in_process":null})", "invalid type: null, expected a boolean"},
        {R"({"op":"screenshot"})", "missing field `name`"},
        {R"({"op":"assert_value","id":"v"})", "missing field `value`"},
        {R"({"op":"context_menu","id":"c","path":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"op":"expand","id":"t","row":1})", "invalid type: integer `1`, expected a string"},
        {R"({"op":"expand","id":"t","row":"r","expanded":null})", "invalid type: null, expected a boolean"},
        {R"({"op":"delete_row","id":"l","row":"3"})", "invalid type: string \"3\", expected usize"},
        {R"({"op":"delete_row","id":"l","row":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"op":"swipe_row","id":"l"})", "missing field `row`"},
        {R"({"op":"select","id":"s","index":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"op":"select","id":"s","index":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"op":"set_value","id":"s","value":null})", "invalid type: null, expected f64"},
        {R"({"op":"set_value","id":"s"})", "missing field `value`"},
        {R"({"op":"toggle","id":"t","value":null,"value":true})", "duplicate field `value`"},
        {R"({"op":"activate","id":"a","index":2.5})", "invalid type: floating point `2.5`, expected usize"},
        {R"({"op":"resize","restore":null})", "invalid type: null, expected a boolean"},
        {R"({"op":"size_class"})", "missing field `width`"},
        {R"({"op":"memory_usage","fail_if_above":true})", "data did not match any variant of untagged enum Input"},
        {R"({"op":"memory_usage","fail_if_above":1.5})", "data did not match any variant of untagged enum Input"},
        {R"({"op":"memory_usage","fail_if_above":-1})", "data did not match any variant of untagged enum Input"},
        {R"({"op":"memory_usage","fail_if_above":"lots"})",
         "memory size must be a non-negative whole byte count within u64, e.g. 500MB, 1G, or 512MiB"},
        {R"({"op":"nav_back","native":null})", "invalid type: null, expected a boolean"},
        {R"({"op":"respond","button":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"op":"respond","button":"1"})", "invalid type: string \"1\", expected i64"},
        {R"({"op":"respond","button":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"op":"deep_link"})", "missing field `url`"},
        {R"({"op":"navigate","route":"a","route":1})", "duplicate field `route`"},
        {R"({"op":"dialog_mode"})", "missing field `mode`"},
        {R"({"op":"dialog_mode","mode":"Native"})", "unknown variant `Native`, expected `native` or `scripted`"},
        {R"({"op":"dialog_mode","mode":{}})", "invalid value: map, expected map with a single key"},
        {R"({"op":"dialog_mode","mode":{"native":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"op":"dialog_mode","mode":true})", "invalid type: boolean `true`, expected string or map"},
        {R"({"op":"run_tests","shots":"sometimes"})",
         "unknown variant `sometimes`, expected one of `never`, `on-failure`, `always`"},
        {R"({"op":"run_tests","filter":null})", "invalid type: null, expected a sequence"},
        {R"({"op":"run_tests","filter":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"op":"run_tests","timeout_secs":null,"timeout_secs":5})", "duplicate field `timeout_secs`"},
        {R"({"op":"pause","secs":"2"})", "invalid type: string \"2\", expected f64"},
        {R"({"op":"pause"})", "missing field `secs`"},
        {R"({"op":"assert_focused","id":"f","focused":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        // Array form.
        {R"(["wait_for"])", "invalid length 0, expected struct variant Step::WaitFor with 2 elements"},
        {R"(["wait_for","a",1,2])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["toolbar"])", "invalid length 0, expected struct variant Step::Toolbar with 7 elements"},
        {R"(["assert_hidden","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["web_eval","w"])", "invalid length 1, expected struct variant Step::WebEval with 5 elements"},
        {R"(["sample_pixel","p",0,0])", "invalid length 3, expected struct variant Step::SamplePixel with 5 elements"},
        {R"(["assert_frame"])", "invalid length 0, expected struct variant Step::AssertFrame with 7 elements"},
        {R"(["pause"])", "invalid length 0, expected struct variant Step::Pause with 1 element"},
        {R"(["navigate"])", "invalid length 0, expected struct variant Step::Navigate with 1 element"},
        {R"(["navigate","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["close_window","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["run_tests",[],"never",1,2,3])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["focus"])", "invalid length 0, expected struct variant Step::Focus with 2 elements"},
        {R"(["tap","x",null])", "invalid type: null, expected a boolean"},
    };
    // In array form, a short array names the kind and its field count from positional_expectation.
    // Extra elements are counted against all fields, as 3 against wait_for's 2. A null where a
    // boolean belongs is refused rather than defaulted.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(StepReader, DefaultsAndSkippedFields) {
    // Some defaults differ from a zero value: screenshot's in_process and expand's expanded
    // default to true, and run_tests' shots to on-failure.
    struct Case {
        const char* text;
        Step expected;
    };
    // Null reads as absent for optional members, and unknown members are skipped even when
    // repeated. An integer is accepted for an f64. A repeated key inside args keeps its last
    // value. An absent path stays distinct from an empty one. Unit kinds such as undo ignore extra
    // members and extra array elements.
    const Case cases[] = {
        {R"({"op":"undo","count":3})", steps::Undo{}},
        {R"(["undo","x",[1]])", steps::Undo{}},
        {R"({"op":"menu"})", steps::Menu{}},
        {R"(["menu"])", steps::Menu{}},
        {R"({"id":"x","op":"tap"})", steps::Tap{.id = "x"}},
        {R"(["tap","x"])", steps::Tap{.id = "x"}},
        {R"({"op":"tap","id":"x","other":{"a":[1,{}]},"other":null})", steps::Tap{.id = "x"}},
        {R"({"op":"tap","id":"x","at":[10,20],"repeat":null,"at2":1})", steps::Tap{.id = "x", .at = Point{10, 20}}},
        {R"({"op":"tap","id":"x","at":null,"modifiers":["ctrl"]})", steps::Tap{.id = "x", .modifiers = {"ctrl"}}},
        {R"({"op":"key","key":"Return"})", steps::Key{.key = "Return"}},
        {R"({"op":"pinch","id":"p","scale":2})", steps::Pinch{.id = "p", .scale = 2.0}},
        {R"({"op":"memory_watch","interval_ms":99})", steps::MemoryWatch{.interval_ms = 99}},
        {R"({"op":"wait_for","id":"w","timeout_secs":3})", steps::WaitFor{.id = "w", .timeout_secs = 3.0}},
        {R"({"op":"input","id":"i","args":{"k":1,"k":2}})",
         steps::Input{.id = "i", .args = JsonMap{{"k", 2}}}},
        {R"({"op":"context_menu","id":"c"})", steps::ContextMenu{.id = "c"}},
        {R"({"op":"context_menu","id":"c","path":[]})", steps::ContextMenu{.id = "c", .path = std::vector<std::string>{}}},
        {R"({"op":"screenshot","name":"s"})", steps::Screenshot{.name = "s", .in_process = true}},
        {R"(["screenshot","s"])", steps::Screenshot{.name = "s", .in_process = true}},
        {R"({"op":"assert_value","id":"v","value":null})", steps::AssertValue{.id = "v", .value = nullptr}},
        {R"({"op":"assert_value","id":"v","value":{"b":[1,2.5],"a":-3}})",
         steps::AssertValue{.id = "v", .value = nlohmann::json{{"a", -3}, {"b", {1, 2.5}}}}},
        {R"({"op":"assert_native","id":"n","checked":null})", steps::AssertNative{.id = "n"}},
        {R"({"op":"sample_pixel","id":"p","x":1,"y":0,"color":"red","tolerance":255})",
         steps::SamplePixel{.id = "p", .x = 1.0, .y = 0.0, .color = "red", .tolerance = 255}},
        {R"(["assert_frame","f"])", steps::AssertFrame{.id = "f"}},
        {R"({"op":"assert_text","id":"t"})", steps::AssertText{.id = "t"}},
        {R"(["assert_text","t"])", steps::AssertText{.id = "t"}},
        {R"({"op":"expand","id":"t","row":"r"})", steps::Expand{.id = "t", .row = "r", .expanded = true}},
        {R"({"op":"expand","id":"t","row":"r","expanded":false})", steps::Expand{.id = "t", .row = "r", .expanded = false}},
        {R"({"op":"swipe_row","id":"l","row":2})", steps::SwipeRow{.id = "l", .row = 2, .action = 0}},
        {R"({"op":"select","id":"s","index":-1})", steps::Select{.id = "s", .index = -1}},
        {R"({"op":"activate","id":"a","index":18446744073709551615})",
         steps::Activate{.id = "a", .index = UINT64_MAX}},
        {R"(["tree_move","t","r"])", steps::TreeMove{.id = "t", .row = "r"}},
        {R"({"op":"resize","width":800})", steps::Resize{.width = 800.0}},
        {R"({"op":"size_class","width":"gigantic"})", steps::SizeClass{.width = "gigantic"}},
        {R"({"op":"memory_usage"})", steps::MemoryUsage{}},
        {R"({"op":"memory_usage","fail_if_above":null})", steps::MemoryUsage{}},
        {R"({"op":"memory_usage","fail_if_above":1000})", steps::MemoryUsage{memory::Input{1000}}},
        {R"({"op":"memory_usage","fail_if_above":"512MiB"})", steps::MemoryUsage{memory::Input{536870912}}},
        {R"({"op":"nav_back"})", steps::NavBack{}},
        {R"({"op":"respond"})", steps::Respond{}},
        {R"(["respond"])", steps::Respond{}},
        {R"({"op":"respond","button":-1})", steps::Respond{.button = -1}},
        {R"({"op":"deep_link","url":""})", steps::DeepLink{.url = ""}},
        {R"({"op":"dialog_mode","mode":{"scripted":{}}})", steps::DialogMode{.mode = DialogHandling::Scripted}},
        {R"({"op":"assert_presented","title":null})", steps::AssertPresented{}},
        {R"({"op":"run_tests"})", steps::RunTests{.shots = Shots::OnFailure}},
        {R"(["run_tests"])", steps::RunTests{.shots = Shots::OnFailure}},
        {R"({"op":"run_tests","shots":"always","filter":["a"]})",
         steps::RunTests{.filter = {"a"}, .shots = Shots::Always}},
        {R"(["focus","f",false])", steps::Focus{.id = "f", .focused = false}},
        {R"({"op":"expect_exit","within":null})", steps::ExpectExit{}},
        {R"({"op":"close_window"})", steps::CloseWindow{}},
        {R"({"op":"assert_no_placeholders"})", steps::AssertNoPlaceholders{}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(StepReader, TextAndHeldValueReadersAgree) {
    // The same malformed step from text carries a position, from a held value none.
    auto from_text = Step::from_text(R"({"op":"tap"})");
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().to_string(), "missing field `id` at line 1 column 12");
    // deserialize_content reads a held value, so its error has no position.
    auto held = Step::deserialize_content(nlohmann::json{{"op", "tap"}});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().to_string(), "missing field `id`");
    auto no_op = Step::deserialize_content(nlohmann::json{{"id", "x"}});
    ASSERT_FALSE(no_op);
    EXPECT_EQ(no_op.error().to_string(), "missing field `op`");
    // Problems of the tag are found while the text is read, before later members.
    auto early = Step::from_text(R"({"op":"bogus","id":[)");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message.substr(0, 25), "unknown variant `bogus`, ");
    EXPECT_EQ(early.error().position, (json::Position{1, 13}));
}

namespace {

// A sample value of every field type, so each kind can be filled generically.
template <class T>
void fill(T& v, int n);
// Strings carry a non-ASCII é, so every text field goes through UTF-8 in both writers and both
// readers.
void fill(std::string& v, int n) { v = "s" + std::to_string(n) + " \xc3\xa9"; }
void fill(bool& v, int) { v = true; }
// n + 0.5 is exact in binary, so doubles compare equal after a round trip.
void fill(double& v, int n) { v = n + 0.5; }
// Integer samples sit near the top of their ranges: 200+n for u8, just above 4e9 for u32,
// UINT64_MAX minus n, and a negative i64. A reader that narrowed a value or lost its sign would
// not read them back equal.
void fill(std::uint8_t& v, int n) { v = static_cast<std::uint8_t>(200 + n); }
void fill(std::uint32_t& v, int n) { v = 4000000000u + static_cast<std::uint32_t>(n); }
void fill(std::uint64_t& v, int n) { v = UINT64_MAX - static_cast<std::uint64_t>(n); }
void fill(std::int64_t& v, int n) { v = -1000 - n; }
void fill(Point& v, int n) { v = Point{n + 1.5, 2.0}; }
void fill(std::vector<std::string>& v, int n) { v = {"a", std::to_string(n)}; }
// Two keys, one holding a nested object with a null, exercise nesting inside the map.
void fill(JsonMap& v, int n) { v = JsonMap{{"b", n}, {"a", {{"x", nullptr}}}}; }
void fill(nlohmann::json& v, int n) { v = nlohmann::json{{"k", {1, -2, 2.5, "t", n}}}; }
void fill(memory::Input& v, int n) { v = memory::Input{1000u + static_cast<unsigned>(n)}; }
void fill(DialogHandling& v, int) { v = DialogHandling::Scripted; }
// Always differs from the on-failure default that run_tests reads when shots is absent.
void fill(Shots& v, int) { v = Shots::Always; }
template <class T>
void fill(std::optional<T>& v, int n) {
    // An optional is given a value, so it is written out instead of null.
    T inner{};
    fill(inner, n);
    v = inner;
}

template <std::size_t I>
Step filled_step() {
    using S = std::variant_alternative_t<I, StepVariant>;
    S record{};
    int n = 0;
    // S::fields() yields one descriptor per field with a pointer to member. The fold fills the
    // fields left to right with ordinals 1, 2 and so on, so two fields of the same type get
    // different values.
    std::apply([&](const auto&... f) { (fill(record.*(f.member), ++n), ...); }, S::fields());
    return Step{record};
}

template <std::size_t... I>
std::vector<Step> all_filled(std::index_sequence<I...>) {
    // Makes one filled step per index in kind order, so filled[i] is kind i.
    return {filled_step<I>()...};
}

}  // namespace

TEST(StepJson, EveryKindRoundTripsThroughJson) {
    auto filled = all_filled(std::make_index_sequence<kStepKinds>{});
    ASSERT_EQ(filled.size(), 61u);
    for (const Step& step : filled) {
        nlohmann::json j = step.to_json();
        ASSERT_TRUE(j.is_object());
        // The written object names its kind under "op".
        EXPECT_EQ(j["op"], step.op());
        auto back = Step::deserialize_content(j);
        ASSERT_TRUE(back) << j.dump() << ": " << back.error().message;
        EXPECT_EQ(*back, step) << j.dump();
        // The same JSON also goes through the text reader via its dump, so both readers must agree
        // with the writer.
        auto from_text = Step::from_text(j.dump());
        ASSERT_TRUE(from_text) << j.dump();
        EXPECT_EQ(*from_text, step);
    }
    // Kinds with their defaults (absent optionals written as null) read back too.
    for (std::size_t i = 0; i < kStepKinds; ++i) {
        Step step = filled[i];
        // Resets the held record to its kind's default while keeping the kind.
        std::visit([](auto& r) { r = std::decay_t<decltype(r)>{}; }, step.value);
        // Defaults must round-trip too: absent optionals are written as null and read back as
        // absent.
        auto back = Step::deserialize_content(step.to_json());
        ASSERT_TRUE(back) << step.to_json().dump();
        EXPECT_EQ(*back, step);
    }
}

TEST(StepJson, WrittenForms) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Step step;
        const char* json;
    };
    // Keys are sorted with "op" among them, absent optionals are written as null, and NaN or
    // infinity become null. Doubles keep a fraction, as 2.0. Some defaulted fields are left out,
    // such as nav_back's native false and select's if_present false, while tap's if_present and
    // modifiers are always written. Kinds without fields write only op, and enum values use
    // lowercase or kebab-case names.
    const Case cases[] = {
        {steps::IdCatalog{}, R"({"op":"id_catalog"})"},
        {steps::Tests{}, R"({"op":"tests"})"},
        {steps::NavBack{}, R"({"op":"nav_back"})"},
        {steps::NavBack{.native = true}, R"({"native":true,"op":"nav_back"})"},
        {steps::Select{.id = "s", .index = 2}, R"({"id":"s","index":2,"op":"select"})"},
        {steps::Select{.id = "s", .index = -1, .if_present = true}, R"({"id":"s","if_present":true,"index":-1,"op":"select"})"},
        {steps::Tap{.id = "t"}, R"({"at":null,"id":"t","if_present":false,"modifiers":[],"op":"tap","repeat":null})"},
        {steps::Drag{.id = "d", .from = {1.5, 2}, .to = {3, 4}},
         R"({"from":[1.5,2.0],"id":"d","modifiers":[],"op":"drag","steps":null,"to":[3.0,4.0]})"},
        {steps::Pinch{.id = "p", .scale = nan}, R"({"id":"p","op":"pinch","scale":null,"steps":null})"},
        {steps::SamplePixel{.id = "p", .x = inf, .y = 0, .color = "#fff"},
         R"({"color":"#fff","id":"p","op":"sample_pixel","tolerance":null,"x":null,"y":0.0})"},
        {steps::Activate{.id = "a", .index = 3}, R"({"id":"a","index":3,"op":"activate"})"},
        {steps::MemoryUsage{}, R"({"fail_if_above":null,"op":"memory_usage"})"},
        {steps::MemoryUsage{memory::Input{1000}}, R"({"fail_if_above":1000,"op":"memory_usage"})"},
        {steps::DialogMode{.mode = DialogHandling::Native}, R"({"mode":"native","op":"dialog_mode"})"},
        {steps::RunTests{.shots = Shots::OnFailure},
         R"({"case_timeout_secs":null,"filter":[],"op":"run_tests","shots":"on-failure","timeout_secs":null})"},
        {steps::Input{.id = "i", .args = JsonMap{{"b", 1}, {"a", 2}}},
         R"({"args":{"a":2,"b":1},"id":"i","key":null,"op":"input","text":null})"},
        {steps::AssertFrame{.id = "a"},
         R"({"height":null,"id":"a","op":"assert_frame","relative_to":null,"tolerance":null,"width":null,"x":null,"y":null})"},
    };
    // dump() with no indent is compact, so the text is compared exactly.
    for (const auto& c : cases) EXPECT_EQ(c.step.to_json().dump(), c.json) << c.json;
}
