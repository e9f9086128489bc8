/*
 * Checks the YAML script writer: the exact text of whole documents and single step entries, how a
 * ScriptDocument merges in extra members and its failure policy, and that text that is not UTF-8
 * panics. It also builds a document full of strings a YAML reader could take for something else
 * and checks that yaml-cpp and Python's YAML package both read back the same data. Those read-back
 * tests build the expected JSON with step_entry, write it with write_yaml, parse it back and
 * compare entry by entry. They therefore fix what the writer must quote or escape, not its exact
 * layout.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "kiv/base/number_text.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/script_protocol/format.hpp"

extern char** environ;

using namespace kiv::script_protocol;

// Keys inside each entry come out in alphabetical order, and a step with no fields is written as
// its op with value null. Tap's defaulted if_present and modifiers are written, while its unset
// repeat and at are not.
TEST(Kivscript, LayoutOfTheRecordedExample) {
    std::vector<Step> steps = {steps::Tap{.id = "save"}, steps::Select{.id = "picker", .index = 2}, steps::Undo{}};
    EXPECT_EQ(format::write_document(steps),
              "flow:\n"
              "- tap:\n"
              "    id: save\n"
              "    if_present: false\n"
              "    modifiers: []\n"
              "- select:\n"
              "    id: picker\n"
              "    index: 2\n"
              "- undo: null\n");
    // An empty step list still yields the flow key, written as a flow-style empty sequence.
    EXPECT_EQ(format::write_document({}), "flow: []\n");
}

TEST(Kivscript, EntriesOfSingleSteps) {
    struct Case {
        Step step;
        const char* text;
    };
    // These cases fix scalar styles. Doubles keep a fraction: 2 becomes 2.0 and 1e20 becomes
    // 1.0e+20. The key "n" is quoted, and an empty string is written as "". Multi-line text uses a
    // literal block: "|-" when there is no final newline and "|" when there is one.
    const Case cases[] = {
        {steps::Redo{}, "- redo: null\n"},
        {steps::AssertNotPresented{}, "- assert_not_presented: null\n"},
        {steps::NavBack{}, "- nav_back: null\n"},
        {steps::NavBack{.native = true}, "- nav_back:\n    native: true\n"},
        {steps::AssertFrame{.id = "a"}, "- assert_frame:\n    id: a\n"},
        {steps::Drag{.id = "d", .from = {1.5, 2}, .to = {3, 4}},
         "- drag:\n    from:\n    - 1.5\n    - 2.0\n    id: d\n    modifiers: []\n    to:\n    - 3.0\n    - 4.0\n"},
        {steps::Input{.id = "i", .text = "", .args = JsonMap{{"n", 0}, {"m", JsonMap{}}, {"l", nlohmann::json::array()}}},
         "- input:\n    args:\n      l: []\n      m: {}\n      \"n\": 0\n    id: i\n    text: \"\"\n"},
        {steps::Pinch{.id = "p", .scale = 1e20}, "- pinch:\n    id: p\n    scale: 1.0e+20\n"},
        {steps::AssertValue{.id = "v", .value = nlohmann::json::array({nlohmann::json::array({1, 2}), nlohmann::json{{"k", true}}})},
         "- assert_value:\n    id: v\n    value:\n    - - 1\n      - 2\n    - k: true\n"},
        {steps::AssertText{.id = "t", .text = "two\nlines"}, "- assert_text:\n    id: t\n    text: |-\n      two\n      lines\n"},
        {steps::AssertText{.id = "t", .text = "end\n"}, "- assert_text:\n    id: t\n    text: |\n      end\n"},
    };
    for (const auto& c : cases) {
        std::string doc = format::write_document(std::vector<Step>{c.step});
        // The op name labels a failing case.
        EXPECT_EQ(doc, std::string("flow:\n") + c.text) << c.step.op();
    }
}

TEST(Kivscript, ExtraMembersAndFailurePolicy) {
    ScriptDocument doc;
    // The extra "id" does not replace the step's own id, and the extra native on nav_back is not
    // written, so extras whose key matches a field of the step are dropped. The other extras, a
    // null among them, are merged in key order.
    ScriptStep tap{steps::Tap{.id = "save"}, nlohmann::json{{"note", nullptr}, {"id", "other"}, {"label", "Save"}}};
    ScriptStep back{steps::NavBack{}, nlohmann::json{{"native", true}}};
    doc.steps = {tap, back};
    // Of these document extras only "name" shows in the output. "flow" does not replace the steps,
    // and on_failure "continue" is not written while stop_on_failure is false.
    doc.extra = nlohmann::json{{"on_failure", "continue"}, {"name", "demo"}, {"flow", "replaced"}};
    EXPECT_EQ(doc.to_yaml(),
              "flow:\n"
              "- tap:\n"
              "    id: save\n"
              "    if_present: false\n"
              "    label: Save\n"
              "    modifiers: []\n"
              "    note: null\n"
              "- nav_back: null\n"
              "name: demo\n");
    // Setting stop_on_failure adds on_failure: stop among the top-level keys in sorted order,
    // after name. The last check requires a second call to give the same text.
    doc.stop_on_failure = true;
    std::string stop = doc.to_yaml();
    EXPECT_NE(stop.find("- nav_back: null\nname: demo\non_failure: stop\n"), std::string::npos) << stop;
    EXPECT_EQ(stop, doc.to_yaml());
}

TEST(Kivscript, TextThatIsNotUtf8IsAFatalError) {
    // The route holds a lone 0xFF byte, which is not UTF-8, and the writer throws kiv::Panic
    // instead of writing it.
    std::vector<Step> steps = {steps::Navigate{.route = "\xff"}};
    EXPECT_THROW(format::write_document(steps), kiv::Panic);
}

namespace {

// Strings that a YAML reader could take for something else, or that need care.
const char* const kTrickyStrings[] = {
    "true", "True", "FALSE", "null", "Null", "~", "on", "Off", "yes", "NO", "y", "n", "1.0", "1", "-1", "0x1F",
    "0o17", "1_000", "1e3", ".inf", ".nan", "2001-12-14", "12:30:00", "- x", "-x", "a: b", "a:b", "#", "a #b", "x#y",
    "", " lead", "trail ", "tab\there", "\x01\x7f ctl", "quote\"back\\", "'single'", "=", "<<", "@at", "`tick", "!tag",
    "&anchor", "*alias", "|pipe", ">fold", "{brace", "[bracket", "%pct", "?q", ",comma", "caf\xc3\xa9", "Z\xc3\xbcrich \xe5\x8c\x97\xe4\xba\xac",
    "\xc2\xa0nbsp", "line\xe2\x80\xa8sep", "nel\xc2\x85", "\xef\xbb\xbf" "bom", "two\nlines", "end\n", "a\n\n",
    "\nlead", " x\ny", "\n", "cr\r\nlf", "k\n  indented\nback", "tab\n\tline", "plain words here", "/path/to",
    "_under", "e", "E5", "nan", "inf", "no way", "off limits",
};

// Builds the expected data. There is one assert_text step per tricky string, with ids t0, t1 and
// so on. One input step uses every tricky string as an args key, with value n after its increment,
// so 1 for the first string. One assert_value step holds extreme numbers such as 5e-324,
// UINT64_MAX and INT64_MIN. Each step becomes a flow entry through step_entry with no extra
// members.
nlohmann::json tricky_document() {
    std::vector<Step> steps;
    auto args = JsonMap{};
    int n = 0;
    for (const char* s : kTrickyStrings) {
        steps.push_back(steps::AssertText{.id = "t" + std::to_string(n++), .text = std::string(s)});
        args[s] = n;
    }
    steps.push_back(steps::Input{.id = "keys", .args = args});
    steps.push_back(steps::AssertValue{.id = "v",
                                       .value = nlohmann::json{{"floats", {0.1, -2.0, 1e300, 5e-324, 123456789.125}},
                                                               {"ints", {0, UINT64_MAX, INT64_MIN}},
                                                               {"nested", {{"a", nlohmann::json::array()}, {"b", {{"c", nullptr}}}}}}});
    std::vector<nlohmann::json> flow;
    for (const auto& s : steps) flow.push_back(format::step_entry(ScriptStep{s, nlohmann::json::object()}));
    return nlohmann::json{{"flow", flow}};
}

// Both read-back tests parse this text, and it is made from the same data their comparisons
// expect.
std::string tricky_yaml() {
    nlohmann::json doc = tricky_document();
    return format::write_yaml(doc);
}

// Empty input is not a run of digits, so "-" alone or a bare "." is not taken as a number.
bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// -?[0-9]+
bool is_integer(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    return digits(s);
}

// -?[0-9]+\.[0-9]*([eE][-+]?[0-9]+)?
bool is_float(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    auto dot = s.find('.');
    // At least one digit must come before the dot. So ".inf" and ".5" stay strings, and "1e3",
    // having no dot, is not a float here.
    if (dot == std::string_view::npos || !digits(s.substr(0, dot))) return false;
    s.remove_prefix(dot + 1);
    auto e = s.find_first_of("eE");
    // The fraction may be empty, so "5." reads as a float, but it may not hold non-digits. For
    // "1.0e+20" the fraction is "0", the sign of the exponent is dropped and "20" passes.
    if (!s.substr(0, e).empty() && !digits(s.substr(0, e))) return false;
    if (e == std::string_view::npos) return true;
    s.remove_prefix(e + 1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return digits(s);
}

// Plain scalars resolved as a YAML core-schema reader does; quoted and block scalars
// are strings.
nlohmann::json from_yaml_cpp(const YAML::Node& node) {
    // Map keys are taken as the scalar text of each key, so the comparisons assume every key in
    // the written document is a string.
    switch (node.Type()) {
    case YAML::NodeType::Null: return nullptr;
    case YAML::NodeType::Sequence: {
        auto arr = nlohmann::json::array();
        for (const auto& item : node) arr.push_back(from_yaml_cpp(item));
        return arr;
    }
    case YAML::NodeType::Map: {
        auto obj = nlohmann::json::object();
        for (const auto& kv : node) obj[kv.first.as<std::string>()] = from_yaml_cpp(kv.second);
        return obj;
    }
    case YAML::NodeType::Scalar: {
        const std::string& s = node.Scalar();
        // yaml-cpp tags quoted scalars with "!", and that is what keeps a quoted "true" or "1" a
        // string here.
        if (node.Tag() == "!") return s;
        if (s == "null" || s == "~") return nullptr;
        if (s == "true" || s == "false") return s == "true";
        // Negative integers go through stoll and the rest through stoull, so both INT64_MIN and
        // UINT64_MAX read back exactly. A value beyond either range makes the conversion throw.
        if (is_integer(s)) return s[0] == '-' ? nlohmann::json(std::stoll(s)) : nlohmann::json(std::stoull(s));
        if (is_float(s)) return *kiv::base::parse_double(s);
        return s;
    }
    // Undefined nodes map to null.
    default: return nullptr;
    }
}

// Runs the YAML reader of Python's standard YAML package over `yaml` and returns what it
// read, as JSON text; none when python3 or the package is missing.
std::optional<std::string> read_with_python(const std::string& yaml) {
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing files.
    auto dir = std::filesystem::temp_directory_path() / ("kivscript-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto in = dir / "doc.yaml", out = dir / "doc.json";
    // Binary mode hands the bytes to Python exactly as the writer produced them.
    std::ofstream(in, std::ios::binary) << yaml;
    const char* script =
        "import json, sys, yaml\n"
        "data = yaml.safe_load(open(sys.argv[1], encoding='utf-8').read())\n"
        "open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(data, ensure_ascii=False))\n";
    std::string in_s = in.string(), out_s = out.string();
    const char* argv[] = {"python3", "-c", script, in_s.c_str(), out_s.c_str(), nullptr};
    pid_t pid;
    // posix_spawnp looks python3 up on PATH, and a failed spawn yields no result.
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    // A non-zero exit also yields no result, as when the yaml module cannot be imported or the
    // document does not load.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::stringstream ss;
    ss << std::ifstream(out).rdbuf();
    // The directory is removed only after the output has been read into memory.
    std::filesystem::remove_all(dir);
    return ss.str();
}

}  // namespace

TEST(Kivscript, YamlCppReadsBackTheSameData) {
    std::string yaml = tricky_yaml();
    // Goes through from_yaml_cpp because yaml-cpp keeps every scalar as text.
    nlohmann::json back = from_yaml_cpp(YAML::Load(yaml));
    nlohmann::json expected = tricky_document();
    // Checking sizes first keeps the indexed loop in range. Comparing entry by entry then names
    // each step that reads back differently.
    ASSERT_EQ(back["flow"].size(), expected["flow"].size());
    for (std::size_t i = 0; i < expected["flow"].size(); ++i)
        EXPECT_EQ(back["flow"][i], expected["flow"][i]) << expected["flow"][i].dump();
}

TEST(Kivscript, PythonYamlReadsBackTheSameData) {
    std::string yaml = tricky_yaml();
    auto text = read_with_python(yaml);
    // A missing python3 or yaml package fails this test rather than skipping it.
    ASSERT_TRUE(text) << "python3 with its yaml package (python3-yaml) is needed";
    nlohmann::json back = nlohmann::json::parse(*text);
    nlohmann::json expected = tricky_document();
    ASSERT_EQ(back["flow"].size(), expected["flow"].size());
    for (std::size_t i = 0; i < expected["flow"].size(); ++i)
        EXPECT_EQ(back["flow"][i], expected["flow"][i]) << expected["flow"][i].dump();
}
