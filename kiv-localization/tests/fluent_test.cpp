/*
 * Tests the Fluent parser and resolver through a small bundle wrapper. Parse cases check either
 * the formatted text or the reported errors, their positions and the junk that was skipped.
 * Resolve cases cover arguments, missing references, term scoping, isolation marks, select
 * expressions with a stubbed plural rule, runaway expansion and duplicate ids. The Fixture parses
 * a source once, keeps its parse errors and adds the resource to an "en" bundle with isolation off
 * unless asked, so most expected strings carry no FSI/PDI marks.
 */
#include <gtest/gtest.h>

#include "kiv/l10n/fluent.hpp"

namespace fl = kiv::l10n::fluent;

namespace {

// These are the first-strong-isolate and pop-directional-isolate characters that an isolating
// bundle puts around some placeables.
const std::string FSI = "\u2068";
const std::string PDI = "\u2069";

// Formats message `id` (or `id.attr`) of `source` with `args`; errors collected.
struct Fixture {
    fl::Bundle bundle{"en"};
    std::vector<fl::ParseError> parse_errors;

    explicit Fixture(std::string_view source, bool isolating = false) {
        auto res = fl::parse(source);
        // The errors are copied out before res is moved into the bundle.
        parse_errors = res.errors;
        bundle.set_use_isolating(isolating);
        bundle.add_resource(std::move(res));
    }

    // The key is "id" or "id.attr". The "<no message>" and "<no pattern>" sentinels keep lookup
    // failures apart from formatted text.
    std::string format(std::string_view key, const fl::Args& args = {}, std::vector<std::string>* errors = nullptr) {
        auto dot = key.find('.');
        const fl::Message* m = bundle.message(key.substr(0, dot));
        if (!m) return "<no message>";
        // With no dot, substr(0, npos) is the whole key. A message without a value, or an unknown
        // attribute, gives a null pattern.
        const fl::Pattern* p = dot == std::string_view::npos ? (m->value ? &*m->value : nullptr) : m->attribute(key.substr(dot + 1));
        if (!p) return "<no pattern>";
        return bundle.format_pattern(*p, &args, errors);
    }
};

}  // namespace

TEST(FluentParse, PatternsTable) {
    struct Case {
        const char* source;
        const char* key;
        const char* expected;
    };
    // Trailing spaces are trimmed. Block text loses its common indent, so lines at 4 and 6 spaces
    // give "four\n  six". Blank lines inside are kept, -1.50 prints as -1.5, and CRLF becomes LF.
    const Case cases[] = {
        {"a = Hello", "a", "Hello"},
        {"a =    Hello   \n", "a", "Hello"},
        {"a =\n    Block\n    text\n", "a", "Block\ntext"},
        {"a = First\n  second\n\n  third\n", "a", "First\nsecond\n\nthird"},
        {"a =\n    four\n      six\n", "a", "four\n  six"},
        {"a = {\"lit\"}", "a", "lit"},
        {"a = {\"\\u00e9\\\"\\\\\"}", "a", "é\"\\"},
        {"a = {\"\\U01F600\"}", "a", "\U0001F600"},
        {"a = {42}", "a", "42"},
        {"a = {-1.50}", "a", "-1.5"},
        {"-t = Term\na = {-t}!", "a", "Term!"},
        {"b = B\na = <{b}>", "a", "<B>"},
        {"b =\n  .title = Tip\na = {b.title}", "a", "Tip"},
        {"a = Value\n  .tooltip = Attribute text\n", "a.tooltip", "Attribute text"},
        {"a = {{\"nested\"}}", "a", "nested"},
        {"a = x\r\n  y\r\n", "a", "x\ny"},
        {"# comment\n## group\n### resource\na = ok", "a", "ok"},
        {"a = { \"\" }", "a", ""},
    };
    for (const auto& c : cases) {
        Fixture f(c.source);
        // The message is indexed only when an error exists, so an empty vector is never read.
        EXPECT_TRUE(f.parse_errors.empty()) << c.source << ": " << (f.parse_errors.empty() ? "" : f.parse_errors[0].message);
        EXPECT_EQ(f.format(c.key), c.expected) << c.source;
    }
}

TEST(FluentParse, BrokenEntriesAreReportedAndSkipped) {
    // 100000 unclosed braces must yield one "nested too deeply" error instead of unbounded
    // recursion.
    const std::string deep = "a = " + std::string(100000, '{');
    struct Case {
        const char* source;
        std::size_t errors;
        const char* message_part;  // part of the first error's message
    };
    // In the last case, a and c parse, while b, the indented "[d]" line and e each give an error;
    // the first error is b's.
    const Case cases[] = {
        {"a = }", 1, "closing brace"},
        {"a = {", 1, "expected"},
        {"a = { $x", 1, "\"}\""},
        {"a", 1, "\"=\""},
        {"a =", 1, "neither a value nor attributes"},
        {"-t =\n  .attr = x", 1, "has no value"},
        {"1a = x", 1, "start of the line"},
        {"a = {\"open", 1, "unterminated"},
        {"a = {\"\\q\"}", 1, "escape"},
        {"a = { $n ->\n  [one] One\n }", 1, "default variant"},
        {"a = { $n ->\n *[one] One\n *[other] Other\n }", 1, "only one default"},
        {"a = { $n -> }", 1, "end of the line"},
        {"m = x\na = { m -> \n *[x] y\n }", 1, "selectors"},
        {"-t = x\na = { -t -> \n *[x] y\n }", 1, "term attribute"},
        {"-t = x\n  .a = y\nb = { -t.a }", 1, "only be used as selectors"},
        {"a = { lower() }", 1, "upper case"},
        {"a = { F(x: 1, x: 2) }", 1, "twice"},
        {"a = { F(x: 1, 2) }", 1, "before named"},
        {"a = { F(x: $y) }", 1, "literal"},
        {"#bad comment", 1, "space"},
        {deep.c_str(), 1, "nested too deeply"},
        {"a = ok\nb = }\nc = fine\n  [d] indented junk\ne = { \n", 3, "closing brace"},
    };
    for (const auto& c : cases) {
        auto res = fl::parse(c.source);
        // ASSERT ends the case on a count mismatch, so errors[0] is never read from an empty
        // vector.
        ASSERT_EQ(res.errors.size(), c.errors) << c.source;
        EXPECT_NE(res.errors[0].message.find(c.message_part), std::string::npos)
            << c.source << " -> " << res.errors[0].message;
    }
}

TEST(FluentParse, RecoveryKeepsTheEntriesAroundJunk) {
    // b's unclosed placeable turns b and its indented continuation into one junk entry that ends
    // at "c = three". "-t = {" is junk too, and a term never appears among the messages.
    auto res = fl::parse("a = one\nb = { broken\n  still broken\nc = three\n-t = { \nd = four\n");
    EXPECT_EQ(res.errors.size(), 2u);
    std::vector<std::string> ids;
    for (const auto& m : res.messages) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
    // The error points at the line and column where parsing failed.
    EXPECT_EQ(res.errors[0].line, 3u);
    EXPECT_EQ(res.errors[0].column, 3u);
    // The junk keeps the failed entry's raw text, including its final newline.
    EXPECT_EQ(res.errors[0].junk, "b = { broken\n  still broken\n");
}

TEST(FluentResolve, ArgumentsReferencesAndPlaceholders) {
    // -greet is defined after term-args uses it, so references resolve no matter where the entry
    // sits in the file.
    Fixture f(R"(
hello = Hello, {$name}!
missing-var = Hi {$who}
missing-msg = See {nowhere}
missing-term = Use {-nothing}
missing-fn = Call {NOPE()}
-brand = Kiv
    .gender = neuter
uses-term = Made with {-brand}
term-args = {-greet(who: "you")}
-greet = Hello {$who}
term-no-outer = {-greet}
self = A {self}
)");
    ASSERT_TRUE(f.parse_errors.empty());
    fl::Args args;
    args.set("name", fl::text("Ada"));
    std::vector<std::string> errors;
    EXPECT_EQ(f.format("hello", args, &errors), "Hello, Ada!");
    EXPECT_TRUE(errors.empty());

    struct Case {
        const char* key;
        const char* expected;
        std::size_t errors;
    };
    const Case cases[] = {
        {"missing-var", "Hi {$who}", 1},
        {"missing-msg", "See {nowhere}", 1},
        {"missing-term", "Use {-nothing}", 1},
        {"missing-fn", "Call {NOPE()}", 1},
        {"uses-term", "Made with Kiv", 0},
        {"term-args", "Hello you", 0},
        // A term never sees the caller's arguments, only its own.
        {"term-no-outer", "Hello {$who}", 1},
        {"self", "A {???}", 1},
    };
    fl::Args outer;
    outer.set("who", fl::text("outer"));
    for (const auto& c : cases) {
        std::vector<std::string> errs;
        // The outer args with "who" go only to term-no-outer, which shows that the term ignores
        // them; every other case gets empty args.
        EXPECT_EQ(f.format(c.key, outer.size() && std::string(c.key) == "term-no-outer" ? outer : fl::Args{}, &errs),
                  c.expected)
            << c.key;
        EXPECT_EQ(errs.size(), c.errors) << c.key;
    }
}

TEST(FluentResolve, LaterArgumentOfTheSameNameWins) {
    fl::Args args;
    args.set("count", fl::number(1));
    // A second set() with the same name replaces the first value, so the size stays 1.
    args.set("count", fl::number(5));
    ASSERT_EQ(args.size(), 1u);
    Fixture f("a = {$count}");
    EXPECT_EQ(f.format("a", args), "5");
}

TEST(FluentResolve, IsolationMarks) {
    Fixture f(R"(
version = Version {$version}
only = {$version}
-brand = Kiv
with-term = About {-brand}
with-literal = Say {"hi"}
other = x
with-ref = See {other}
with-fn = N {NUMBER($version)}
)",
              /*isolating=*/true);
    // This NUMBER stub returns its first positional argument unchanged, or an error value when it
    // gets none.
    f.bundle.add_function("NUMBER", [](std::span<const fl::Value> pos, const fl::Args&) {
        return pos.empty() ? fl::Value{fl::ErrorValue{}} : pos[0];
    });
    fl::Args args;
    args.set("version", fl::text("1.2"));
    // A variable or function placeable beside other text is wrapped in FSI…PDI; terms, literals
    // and message references are not.
    EXPECT_EQ(f.format("version", args), "Version " + FSI + "1.2" + PDI);
    EXPECT_EQ(f.format("only", args), "1.2");  // a lone placeable is not wrapped
    EXPECT_EQ(f.format("with-term", args), "About Kiv");
    EXPECT_EQ(f.format("with-literal", args), "Say hi");
    EXPECT_EQ(f.format("with-ref", args), "See x");
    EXPECT_EQ(f.format("with-fn", args), "N " + FSI + "1.2" + PDI);
}

TEST(FluentResolve, SelectExpressions) {
    // This plural rule maps 1 to "one" and every other value to "other", so selection does not
    // depend on real locale data.
    struct FakeIntl : fl::Intl {
        std::optional<std::string> format_number(const fl::Number&) override { return std::nullopt; }
        std::string plural_category(const fl::Number& n) override { return n.value == 1 ? "one" : "other"; }
    };
    Fixture f(R"(
items = { $n ->
    [0] no items
    [one] one item
   *[other] {$n} items
}
gender = { $g ->
    [masculine] il
    [feminine] elle
   *[other] iel
}
-brand = Kiv
    .gender = feminine
about = { -brand.gender ->
    [feminine] Elle
   *[other] Il
}
missing = { $nope ->
    [a] A
   *[b] B
}
multi = Before { $n ->
    [one]
        One
        line
   *[other] Other
} after
numeric = { $n ->
    [1.0] exactly one
   *[other] not one
}
)");
    ASSERT_TRUE(f.parse_errors.empty()) << f.parse_errors[0].message;
    f.bundle.set_intl(std::make_shared<FakeIntl>());
    struct Case {
        const char* key;
        fl::Value arg;
        const char* expected;
    };
    // The exact key [0] wins over the plural category. Text matches keys by string. The number 1
    // against gender keys finds no "one" and falls to the default. about selects on a term
    // attribute. A missing variable picks the default B. The key [1.0] equals the number 1 but not
    // the text "1".
    const Case cases[] = {
        {"items", fl::number(0), "no items"},
        {"items", fl::number(1), "one item"},
        {"items", fl::number(7), "7 items"},
        {"gender", fl::text("feminine"), "elle"},
        {"gender", fl::text("unknown"), "iel"},
        {"gender", fl::number(1), "iel"},
        {"about", fl::text(""), "Elle"},
        {"missing", fl::text(""), "B"},
        {"multi", fl::number(1), "Before One\nline after"},
        {"multi", fl::number(7), "Before Other after"},
        {"numeric", fl::number(1), "exactly one"},
        {"numeric", fl::text("1"), "not one"},
    };
    for (const auto& c : cases) {
        fl::Args args;
        std::string k = c.key;
        // Number messages read "n" and the others "g"; about and missing are given a "g" that they
        // never use.
        args.set(k == "items" || k == "multi" || k == "numeric" ? "n" : "g", c.arg);
        EXPECT_EQ(f.format(c.key, args), c.expected) << c.key;
    }
}

TEST(FluentResolve, RunawayExpansionStops) {
    // Each level references the previous one ten times: 10^5 expansions unchecked.
    std::string src = "l0 = x\n";
    for (int i = 1; i <= 5; ++i) {
        src += "l" + std::to_string(i) + " =";
        for (int k = 0; k < 10; ++k) src += " {l" + std::to_string(i - 1) + "}";
        src += "\n";
    }
    Fixture f(src);
    ASSERT_TRUE(f.parse_errors.empty());
    std::vector<std::string> errors;
    std::string out = f.format("l5", {}, &errors);
    EXPECT_LT(out.size(), 400u);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "too many placeables");
}

TEST(FluentResolve, DuplicateIdsKeepTheFirst) {
    fl::Bundle b("en");
    b.add_resource(fl::parse("a = first"));
    auto errs = b.add_resource(fl::parse("a = second\n-t = x\n-t = y"));
    // add_resource returns the duplicates of the resource being added, and a term id keeps its
    // leading dash.
    EXPECT_EQ(errs, (std::vector<std::string>{"duplicate message id: a", "duplicate term id: -t"}));
    EXPECT_EQ(b.format_pattern(*b.message("a")->value, nullptr), "first");
}
