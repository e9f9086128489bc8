/*
 * Tests the locale-independent number helpers: the exact text of format_double across magnitudes
 * and non-finite values, and whole-text parse_double under a decimal-comma locale. It also covers
 * integer parsing limits and bases, and saturating float-to-integer conversion at each edge.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "kiv/base/number_text.hpp"

using kiv::base::format_double;
using kiv::base::parse_double;

TEST(NumberText, ShortestRoundTripWithoutExponent) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1"},       {0.1, "0.1"},        {-2.5, "-2.5"},
        {1e20, "100000000000000000000"},      {1e-7, "0.0000001"},
        {-0.0, "-0"},     {0.30000000000000004, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"},
    };
    for (auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
    EXPECT_EQ(kiv::base::format_double_general(1e20), "1e+20");
    // DBL_MAX in fixed notation is 309 digits, and it must read back exactly.
    double big = std::numeric_limits<double>::max();
    EXPECT_EQ(parse_double(format_double(big)), big);
}

TEST(NumberText, ParsingIsWholeTextAndIgnoresTheLocale) {
    // A locale with a decimal comma must not change anything.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    // If this locale is not installed, setlocale fails and leaves the previous one in place, so
    // the checks still run.
    std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");

    EXPECT_EQ(parse_double("3.25"), 3.25);
    EXPECT_EQ(parse_double("-1e3"), -1000.0);
    EXPECT_EQ(parse_double(".5"), 0.5);
    EXPECT_FALSE(parse_double("3,25"));
    EXPECT_FALSE(parse_double(""));
    EXPECT_FALSE(parse_double("1.5x"));
    // A leading '+' is refused unless allow_plus is set. '+-1' stays refused because only one sign
    // is taken.
    EXPECT_FALSE(parse_double("+1.5"));
    EXPECT_EQ(parse_double("+1.5", {.allow_plus = true}), 1.5);
    EXPECT_FALSE(parse_double("+-1", {.allow_plus = true}));
    EXPECT_FALSE(parse_double("--1"));
    // 1e400 overflows and 1e-400 underflows. Both take the out-of-range path and come back as
    // infinity and zero rather than as none.
    EXPECT_TRUE(std::isinf(*parse_double("1e400")));
    EXPECT_EQ(*parse_double("1e-400"), 0.0);
    EXPECT_EQ(*parse_double("-Infinity"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*parse_double("nan")));

    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(NumberText, Integers) {
    EXPECT_EQ(kiv::base::parse_int<int>("42"), 42);
    EXPECT_EQ(kiv::base::parse_int<int>("-42"), -42);
    EXPECT_FALSE(kiv::base::parse_int<int>("+42"));
    EXPECT_EQ(kiv::base::parse_int<int>("+42", {.allow_plus = true}), 42);
    // 256 is one past uint8_t's maximum, so from_chars reports out of range.
    EXPECT_FALSE(kiv::base::parse_int<std::uint8_t>("256"));
    EXPECT_FALSE(kiv::base::parse_int<int>("4 2"));
    EXPECT_EQ(kiv::base::parse_int<std::uint32_t>("ff", {}, 16), 255u);
    EXPECT_EQ(kiv::base::format_int(-17), "-17");
}

TEST(NumberText, SaturatingCast) {
    using kiv::base::saturating_cast;
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_cast<int>(std::nan("")), 0);
    EXPECT_EQ(saturating_cast<int>(inf), std::numeric_limits<int>::max());
    EXPECT_EQ(saturating_cast<int>(-inf), std::numeric_limits<int>::min());
    EXPECT_EQ(saturating_cast<int>(3.9), 3);
    EXPECT_EQ(saturating_cast<int>(-3.9), -3);
    EXPECT_EQ(saturating_cast<std::uint32_t>(-5.0), 0u);
    // 9.3e18 is above the int64 maximum of about 9.22e18, so it clamps. The next value,
    // 1.8446744073709552e19, is exactly 2^64, the exclusive upper bound computed for uint64, so it
    // clamps to the maximum as well.
    EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
}
