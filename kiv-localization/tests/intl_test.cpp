/*
 * Tests the locale-aware parts of the library. These are decimal_text's digit shaping under
 * NumberOptions, NUMBER and DATETIME inside messages for several locales, CLDR plural and ordinal
 * selection, and the argument parsing of datetime_fn and number_fn called directly. render builds
 * a bundle the way Catalogs does for one tag and FTL source, turns isolation off so expected
 * strings carry no direction marks, and formats the value of message m. with_n passes a single
 * argument named n.
 */
#include <gtest/gtest.h>

#include "kiv/l10n/catalogs.hpp"
#include "kiv/l10n/intl.hpp"

namespace fl = kiv::l10n::fluent;
using kiv::l10n::FluentDateTime;

namespace {

// A bundle built like the catalogs build theirs, for one FTL source.
std::string render(std::string_view tag, std::string_view ftl, const fl::Args& args = {}) {
    kiv::l10n::CatalogEntry entry{tag, ftl};
    // build_bundles takes a span, here of exactly one entry.
    auto map = kiv::l10n::Catalogs::build_bundles(std::span(&entry, 1));
    // The map is looked up by the exact tag given, including "not a tag" in a case below.
    auto& bundle = *map.at(std::string(tag));
    bundle.set_use_isolating(false);
    // Each source must define m with a value, or this dereferences null.
    return bundle.format_pattern(*bundle.message("m")->value, &args);
}

std::string with_n(std::string_view tag, std::string_view ftl, fl::Value n) {
    fl::Args args;
    args.set("n", std::move(n));
    return render(tag, ftl, args);
}

}  // namespace

TEST(Number, DecimalShaping) {
    using S = fl::NumberOptions::Style;
    struct Case {
        double value;
        fl::NumberOptions options;
        const char* expected;
    };
    // Builds NumberOptions by applying a lambda to a default-constructed one, so each case sets
    // only the fields it tests.
    auto opts = [](auto f) {
        fl::NumberOptions o;
        f(o);
        return o;
    };
    // The default is at most 3 fraction digits (3.14159 gives 3.142), with trailing zeros dropped
    // (1.0 gives "1"). Ties round to even: 2.5 gives 2, 3.5 gives 4, 0.125 gives 0.12 and 125
    // gives 120. Rounding carries (9.9996 gives 10). Percent multiplies by 100 with no fraction by
    // default, so 0.256 gives 26. Significant digits outside 1..21 are clamped, so 400 gives 21
    // digits and 0 gives 1 (987 gives 1000). A value that rounds to zero keeps its sign. 0.1+0.2
    // with 40 digits prints the shortest round-trip form.
    const Case cases[] = {
        {3.14159, {}, "3.142"},
        {1.0, {}, "1"},
        {1.0, opts([](auto& o) { o.minimum_fraction_digits = 2; }), "1.00"},
        {2.5, opts([](auto& o) { o.maximum_fraction_digits = 0; }), "2"},
        {3.5, opts([](auto& o) { o.maximum_fraction_digits = 0; }), "4"},
        {0.125, opts([](auto& o) { o.maximum_fraction_digits = 2; }), "0.12"},
        {0.135, {}, "0.135"},
        {9.9996, {}, "10"},
        {1234567.891, {}, "1234567.891"},
        {0.256, opts([](auto& o) { o.style = S::Percent; }), "26"},
        {0.125, opts([](auto& o) { o.style = S::Percent; o.maximum_fraction_digits = 1; }), "12.5"},
        {123456, opts([](auto& o) { o.maximum_significant_digits = 2; }), "120000"},
        {0.0012345, opts([](auto& o) { o.maximum_significant_digits = 3; }), "0.00123"},
        {125, opts([](auto& o) { o.maximum_significant_digits = 2; }), "120"},
        {1.5, opts([](auto& o) { o.minimum_significant_digits = 4; }), "1.500"},
        {99.99, opts([](auto& o) { o.maximum_significant_digits = 2; }), "100"},
        // Out-of-range significant digits are clamped to 1..21 instead of failing.
        {987, opts([](auto& o) { o.maximum_significant_digits = 0; }), "1000"},
        {1.5, opts([](auto& o) { o.minimum_significant_digits = 400; }), "1.50000000000000000000"},
        {12.5, opts([](auto& o) { o.minimum_integer_digits = 4; o.minimum_fraction_digits = 2; }), "0012.50"},
        {-0.0001, {}, "-0"},
        {1e21, {}, "1000000000000000000000"},
        {0.1 + 0.2, opts([](auto& o) { o.maximum_fraction_digits = 40; }), "0.30000000000000004"},
    };
    // Expected strings here have no grouping and use '.', unlike the formatted messages below.
    for (const auto& c : cases) EXPECT_EQ(kiv::l10n::decimal_text(c.value, c.options), c.expected) << c.value;
}

TEST(Number, MessagesTable) {
    // The narrow no-break space (U+202F) and the no-break space (U+00A0) separate digits or the
    // percent sign in some locales.
    const std::string nnbsp = "\u202F", nbsp = "\u00A0";
    struct Case {
        const char* tag;
        const char* ftl;
        fl::Value arg;
        std::string expected;
    };
    // NUMBER accepts a numeric string, and useGrouping is given as the text "false". The percent
    // sign's place and spacing differ by locale. Currency style ignores the currency and prints a
    // plain number. minimumSignificantDigits 3 on 0 gives "0.00". A non-numeric string or a
    // missing argument gives the "{NUMBER()}" fallback, and infinity prints as "inf".
    const Case cases[] = {
        {"en", "m = {NUMBER(\"3.14159\")}", fl::number(0), "3.142"},
        {"en", "m = {NUMBER($n, maximumFractionDigits: 0)}", fl::number(2.5), "2"},
        {"en", "m = {NUMBER($n, maximumFractionDigits: 0)}", fl::number(3.5), "4"},
        {"en", "m = {$n}", fl::number(1.0), "1"},
        {"en", "m = {NUMBER($n, minimumFractionDigits: 2)}", fl::number(1.0), "1.00"},
        {"en", "m = {$n}", fl::number(1234567.891), "1,234,567.891"},
        {"en", "m = {NUMBER($n, useGrouping: \"false\")}", fl::number(1234567), "1234567"},
        {"de", "m = {$n}", fl::number(1234567.891), "1.234.567,891"},
        {"fr", "m = {$n}", fl::number(1234.5), "1" + nnbsp + "234,5"},
        {"fr", "m = {NUMBER($n, style: \"percent\")}", fl::number(0.256), "26" + nnbsp + "%"},
        {"fr-CH", "m = {NUMBER($n, style: \"percent\")}", fl::number(0.256), "26%"},
        {"de", "m = {NUMBER($n, style: \"percent\")}", fl::number(0.256), "26" + nbsp + "%"},
        {"es", "m = {NUMBER($n, style: \"percent\")}", fl::number(0.256), "26" + nbsp + "%"},
        {"tr", "m = {NUMBER($n, style: \"percent\")}", fl::number(0.256), "%26"},
        {"eu", "m = {NUMBER($n, style: \"percent\")}", fl::number(0.256), "%" + nbsp + "26"},
        {"en", "m = {NUMBER($n, style: \"percent\")}", fl::number(0.256), "26%"},
        {"ar-EG", "m = {NUMBER($n, style: \"percent\")}", fl::number(0.256), "\u0662\u0666\u066A"},
        // Currency renders as a plain decimal.
        {"en", "m = {NUMBER($n, style: \"currency\", currency: \"EUR\")}", fl::number(5), "5"},
        {"en", "m = {NUMBER($n, minimumIntegerDigits: 3)}", fl::number(7), "007"},
        {"en", "m = {NUMBER($n, minimumSignificantDigits: 3)}", fl::number(0), "0.00"},
        {"en", "m = {NUMBER($n, maximumFractionDigits: 2)}", fl::number(0.5), "0.5"},
        {"en", "m = {$n}", fl::number(-0.25), "-0.25"},
        {"en", "m = {$n}", fl::number(1e21), "1,000,000,000,000,000,000,000"},
        {"ar", "m = {$n}", fl::number(1234.5), "\u0661\u066C\u0662\u0663\u0664\u066B\u0665"},
        {"en", "m = {NUMBER(\"abc\")}", fl::number(0), "{NUMBER()}"},
        {"en", "m = {NUMBER()}", fl::number(0), "{NUMBER()}"},
        {"en", "m = {$n}", fl::number(std::numeric_limits<double>::infinity()), "inf"},
        // An unparsable catalog tag gets English rules.
        {"not a tag", "m = {$n}", fl::number(1234.5), "1,234.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_n(c.tag, c.ftl, c.arg), c.expected) << c.tag << " " << c.ftl;
}

TEST(Number, PluralSelectionFollowsCldr) {
    const char* ftl = R"(m = { $n ->
    [zero] zero
    [one] one
    [two] two
    [few] few
    [many] many
   *[other] other
})";
    const char* ordinal = R"(m = { NUMBER($n, type: "ordinal") ->
    [one] st
    [two] nd
    [few] rd
   *[other] th
})";
    const char* shown = R"(m = { NUMBER($n, minimumFractionDigits: 2) ->
    [one] one
   *[other] other
})";
    struct Case {
        const char* tag;
        const char* ftl;
        double n;
        const char* expected;
    };
    // en treats 1.5 as other and fr treats 0 and 1.5 as one; ja has only other. Ordinals pick nd
    // for 22 but th for 13. With minimumFractionDigits 2, 1 is shown as "1.00", and en then
    // selects other.
    const Case cases[] = {
        {"en", ftl, 1, "one"},   {"en", ftl, 0, "other"},  {"en", ftl, 1.5, "other"},
        {"fr", ftl, 0, "one"},   {"fr", ftl, 1.5, "one"},  {"fr", ftl, 2, "other"},
        {"ar", ftl, 0, "zero"},  {"ar", ftl, 2, "two"},    {"ar", ftl, 5, "few"},
        {"ar", ftl, 11, "many"}, {"ar", ftl, 100, "other"}, {"ja", ftl, 1, "other"},
        {"en", ordinal, 1, "st"}, {"en", ordinal, 22, "nd"}, {"en", ordinal, 13, "th"},
        {"en", shown, 1, "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_n(c.tag, c.ftl, fl::number(c.n)), c.expected) << c.tag << " " << c.n;
}

TEST(DateTime, FunctionParsesItsArgument) {
    using S = FluentDateTime::Style;
    struct Case {
        fl::Value arg;
        std::vector<std::pair<std::string, std::string>> options;
        // When none is expected, datetime_fn must hand back the argument unchanged: text stays
        // text and a number stays a number.
        std::optional<FluentDateTime> expected;  // none: the argument comes back unchanged
    };
    auto dt = [](std::optional<FluentDateTime::Date> d, std::optional<FluentDateTime::Time> t, S ds, S ts) {
        FluentDateTime v;
        v.date = d;
        v.time = t;
        v.date_style = ds;
        v.time_style = ts;
        return v;
    };
    // Date-only text defaults to a Medium date with no time, and ignores a requested timeStyle.
    // Spaces around the value are trimmed, and "T" or a space separates date and time. Time-only
    // text keeps dateStyle None even when asked. "Short" does not match, so Medium stays, and
    // "full" maps to Long. Numbers are epoch seconds at UTC, so 0 is 1970-01-01 00:00, the
    // fraction of 1.9 is dropped, and 951782400 is the leap day 2000-02-29.
    const Case cases[] = {
        {fl::text("2024-03-05"), {}, dt(FluentDateTime::Date{2024, 3, 5}, {}, S::Medium, S::None)},
        {fl::text("2024-03-05"), {{"timeStyle", "short"}}, dt(FluentDateTime::Date{2024, 3, 5}, {}, S::Medium, S::None)},
        {fl::text(" 2024-03-05T14:30 "), {}, dt(FluentDateTime::Date{2024, 3, 5}, FluentDateTime::Time{14, 30, 0}, S::Medium, S::Short)},
        {fl::text("2024-03-05 14:30:07"), {{"dateStyle", "full"}, {"timeStyle", "medium"}},
         dt(FluentDateTime::Date{2024, 3, 5}, FluentDateTime::Time{14, 30, 7}, S::Long, S::Medium)},
        {fl::text("14:30"), {{"dateStyle", "short"}}, dt({}, FluentDateTime::Time{14, 30, 0}, S::None, S::Short)},
        {fl::text("2024-03-05"), {{"dateStyle", "Short"}}, dt(FluentDateTime::Date{2024, 3, 5}, {}, S::Medium, S::None)},
        {fl::number(0), {}, dt(FluentDateTime::Date{1970, 1, 1}, FluentDateTime::Time{0, 0, 0}, S::Medium, S::Short)},
        {fl::number(-1), {}, dt(FluentDateTime::Date{1969, 12, 31}, FluentDateTime::Time{23, 59, 59}, S::Medium, S::Short)},
        {fl::number(1.9), {}, dt(FluentDateTime::Date{1970, 1, 1}, FluentDateTime::Time{0, 0, 1}, S::Medium, S::Short)},
        {fl::number(951782400), {}, dt(FluentDateTime::Date{2000, 2, 29}, FluentDateTime::Time{0, 0, 0}, S::Medium, S::Short)},
        {fl::text("2024-13-01"), {}, std::nullopt},
        {fl::text("2024-03-05T25:00"), {}, std::nullopt},
        {fl::text("24-03-05"), {}, std::nullopt},
        {fl::text("2024-03-05-01"), {}, std::nullopt},
        {fl::text("14h30"), {}, std::nullopt},
        {fl::number(std::numeric_limits<double>::quiet_NaN()), {}, std::nullopt},
        // Years far beyond the formatter's span: shown as given.
        {fl::number(1e18), {}, std::nullopt},
        {fl::number(-1e300), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        fl::Args named;
        for (const auto& [k, v] : c.options) named.set(k, fl::text(v));
        fl::Value arg = c.arg;
        fl::Value out = kiv::l10n::datetime_fn(std::span(&arg, 1), named);
        // A parse that succeeds returns a shared CustomValue holding a FluentDateTime.
        auto* custom = std::get_if<std::shared_ptr<const fl::CustomValue>>(&out);
        if (!c.expected) {
            EXPECT_EQ(custom, nullptr);
            if (auto* s = std::get_if<std::string>(&c.arg)) {
                EXPECT_EQ(std::get<std::string>(out), *s);
            } else {
                EXPECT_TRUE(std::holds_alternative<fl::Number>(out));
            }
            continue;
        }
        ASSERT_NE(custom, nullptr);
        const auto* v = dynamic_cast<const FluentDateTime*>(custom->get());
        ASSERT_NE(v, nullptr);
        // fallback_text is printed only when a date is set, as a diagnostic.
        EXPECT_TRUE(*v == *c.expected) << (v->date ? v->fallback_text() : "");
    }
    // With no positional argument the result is an ErrorValue.
    EXPECT_TRUE(std::holds_alternative<fl::ErrorValue>(kiv::l10n::datetime_fn({}, {})));
}

TEST(DateTime, RenderingAndFallbackText) {
    FluentDateTime v;
    v.date = FluentDateTime::Date{2024, 3, 5};
    v.time = FluentDateTime::Time{9, 5, 0};
    // The fallback is the date as YYYY-MM-DD, then the zero-padded hour and minute, with seconds
    // added only when they are nonzero.
    EXPECT_EQ(v.fallback_text(), "2024-03-05 09:05");
    v.time->second = 7;
    EXPECT_EQ(v.fallback_text(), "2024-03-05 09:05:07");
    v.date.reset();
    EXPECT_EQ(v.fallback_text(), "09:05:07");
    EXPECT_EQ(v.format(nullptr), "09:05:07");  // no formatter: the fallback

    struct Case {
        const char* tag;
        const char* ftl;
        const char* arg;
        const char* expected;
    };
    // In en, the default Medium date is "Mar 5, 2024" and the short time puts U+202F before PM. A
    // date and time are joined with ", ". An invalid date prints its raw text, because datetime_fn
    // returned the text unchanged.
    const Case cases[] = {
        {"en", "m = {DATETIME($n)}", "2024-03-05", "Mar 5, 2024"},
        {"en", "m = {DATETIME($n, dateStyle: \"long\")}", "2024-03-05", "March 5, 2024"},
        {"en", "m = {DATETIME($n, dateStyle: \"short\")}", "2024-03-05", "3/5/24"},
        {"en", "m = {DATETIME($n)}", "14:30", "2:30\u202FPM"},
        {"en", "m = {DATETIME($n, timeStyle: \"medium\")}", "14:30:07", "2:30:07\u202FPM"},
        {"en", "m = {DATETIME($n)}", "2024-03-05T14:30", "Mar 5, 2024, 2:30\u202FPM"},
        {"de", "m = {DATETIME($n)}", "2024-03-05", "05.03.2024"},
        {"fr", "m = {DATETIME($n, dateStyle: \"long\")}", "2024-03-05", "5 mars 2024"},
        {"ja", "m = {DATETIME($n)}", "2024-03-05", "2024/03/05"},
        {"en", "m = {DATETIME($n)}", "2024-13-01", "2024-13-01"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_n(c.tag, c.ftl, fl::text(c.arg)), c.expected) << c.tag << " " << c.arg;
}

TEST(Number, NumberFunctionArguments) {
    fl::Args named;
    named.set("minimumFractionDigits", fl::number(2));
    named.set("style", fl::text("percent"));
    // An option of the wrong kind is skipped and the option stays unset, as checked below.
    named.set("maximumFractionDigits", fl::text("4"));  // wrong kind: ignored
    // A numeric string with a leading plus is accepted as a number.
    fl::Value arg = fl::text("+0.5");
    fl::Value out = kiv::l10n::number_fn(std::span(&arg, 1), named);
    const auto* n = std::get_if<fl::Number>(&out);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value, 0.5);
    EXPECT_EQ(n->options.minimum_fraction_digits, 2u);
    EXPECT_EQ(n->options.style, fl::NumberOptions::Style::Percent);
    EXPECT_FALSE(n->options.maximum_fraction_digits);
    // NUMBER rejects a custom value such as a date with an ErrorValue.
    fl::Value custom = std::shared_ptr<const fl::CustomValue>(std::make_shared<FluentDateTime>());
    EXPECT_TRUE(std::holds_alternative<fl::ErrorValue>(kiv::l10n::number_fn(std::span(&custom, 1), {})));
}
