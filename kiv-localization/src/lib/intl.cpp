// NUMBER, DATETIME and plural categories on ICU. The decimal arithmetic (percent
// scaling, rounding half to even, padding) is done here on exact decimal digits, so ICU
// only supplies the locale's digits, separators, grouping and date patterns.
#include "kiv/l10n/intl.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "kiv/base/number_text.hpp"

namespace kiv::l10n {

using fluent::Number;
using fluent::NumberOptions;
using fluent::Value;

namespace {

// value = digits × 10^scale; digits has no leading zeros except the single "0".
struct Decimal {
    // The sign is kept apart from the digits, so rounding and padding work on the magnitude alone.
    // Because from_double takes it from std::signbit, -0.0 counts as negative and text() prints
    // "-0".
    bool negative = false;
    std::string digits = "0";
    int scale = 0;

    // std::to_chars in scientific form with no precision writes the shortest text that reads back
    // as the same double. The value is therefore built from what the double prints as, not from
    // its exact binary expansion.
    static Decimal from_double(double v) {
        Decimal d;
        d.negative = std::signbit(v);
        char buf[64];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
        (void)ec;
        std::string_view s(buf, static_cast<std::size_t>(ptr - buf));
        auto e = s.find('e');
        std::string mant;
        for (char c : s.substr(0, e))
            if (c != '.') mant += c;
        // The exponent is written with an explicit sign, as in "e+02", so the parse must accept
        // '+'. A failed parse is read as exponent 0.
        int exp = kiv::base::parse_int<int>(s.substr(e + 1), {.allow_plus = true}).value_or(0);
        d.digits = mant;
        // The mantissa digits sit as one digit before the point and the rest after it, so the
        // exponent drops by their count minus one. For example, 0.125 prints as "1.25e-01", giving
        // digits "125" and scale -1 - 2 = -3.
        d.scale = exp - static_cast<int>(mant.size() - 1);
        d.normalize();
        return d;
    }

    bool is_zero() const { return digits == "0"; }

    // Only leading zeros are removed. Trailing zeros carry value while scale is at or above 0, so
    // they stay. Zero collapses to "0" but keeps its scale, which pad_fraction relies on to
    // remember how many fraction places zero should show.
    void normalize() {
        auto nz = digits.find_first_not_of('0');
        if (nz == std::string::npos) {
            digits = "0";
        } else {
            digits.erase(0, nz);
        }
    }

    // Magnitude of the leading digit (0 for zero).
    int magnitude() const { return is_zero() ? 0 : static_cast<int>(digits.size()) - 1 + scale; }

    int fraction_digits() const { return scale < 0 ? -scale : 0; }

    // Rounds half to even so that at most `places` fraction digits remain (negative
    // places round to tens, hundreds...).
    void round_to(int places) {
        // The target scale is the lowest power of ten that may remain. A scale already at or above
        // it means there are no excess fraction digits, and the value is left untouched.
        int target = -places;
        if (scale >= target) return;
        auto drop = static_cast<std::size_t>(target - scale);
        // Leading zeros are added so that `kept` keeps at least one digit. For example, 0.5
        // (digits "5", scale -1) rounded to 0 places becomes "05", with kept "0" and gone "5".
        // That is an exact half after an even digit, so the result is 0.
        if (digits.size() < drop + 1) digits.insert(0, drop + 1 - digits.size(), '0');
        std::string kept = digits.substr(0, digits.size() - drop);
        std::string_view gone = std::string_view(digits).substr(digits.size() - drop);
        bool up;
        // Half to even on the exact decimal. For example, 2.675 is "2675" at scale -3; rounded to
        // 2 places it keeps "267" and drops "5" with nothing after it. The tie goes up because 7
        // is odd, which gives 2.68. Any nonzero digit after a leading 5 makes the dropped part
        // more than half.
        if (gone[0] > '5') up = true;
        else if (gone[0] < '5') up = false;
        else if (gone.find_first_not_of('0', 1) != std::string_view::npos) up = true;
        else up = ((kept.back() - '0') % 2) == 1;
        if (up) {
            // Carry runs from the last kept digit toward the first. Each 9 becomes 0 and the carry
            // moves on. A carry out of the first digit prepends '1', so "99" becomes "100".
            std::size_t i = kept.size();
            while (i > 0) {
                --i;
                if (kept[i] == '9') {
                    kept[i] = '0';
                } else {
                    ++kept[i];
                    break;
                }
                if (i == 0) kept.insert(kept.begin(), '1');
            }
        }
        digits = std::move(kept);
        // The scale is set to the target even when the result is zero. The value then shows
        // exactly `places` fraction digits, or rounds to tens or hundreds when places is negative.
        scale = target;
        normalize();
    }

    // Appending zeros while lowering the scale leaves the value unchanged and only adds visible
    // fraction places. A negative `places` never adds anything.
    void pad_fraction(int places) {
        if (fraction_digits() >= places) return;
        int add = places - fraction_digits();
        digits.append(static_cast<std::size_t>(add), '0');
        scale -= add;
        // Zero turns into "000..." when padded, so it is collapsed back to "0". The lowered scale
        // still records how many fraction places text() should print.
        if (digits.size() > 1 && digits[0] == '0') normalize();
    }

    // Only fraction zeros are dropped. The loop stops at scale 0, so zeros in the integer part,
    // such as 100, survive.
    void trim_fraction_zeros() {
        while (scale < 0 && digits.size() > 1 && digits.back() == '0') {
            digits.pop_back();
            ++scale;
        }
        // A rounded-away fraction can leave zero with a negative scale, which would print "0.000".
        // Resetting the scale makes it print "0".
        if (scale < 0 && digits == "0") scale = 0;
    }

    // With a non-negative scale, the integer part is the digits followed by scale zeros. Otherwise
    // the last -scale digits form the fraction. `min_integer` zero-fills the integer part on the
    // left.
    std::string text(std::uint32_t min_integer = 0) const {
        std::string out;
        if (negative) out += '-';
        std::string ip, fp;
        if (scale >= 0) {
            ip = digits + std::string(static_cast<std::size_t>(scale), '0');
            // Zero with a positive scale would otherwise print as "000".
            if (is_zero()) ip = "0";
        } else {
            auto f = static_cast<std::size_t>(-scale);
            std::string d = digits;
            // The digits are padded until at least one is left for the integer part. For example,
            // digits "5" at scale -3 become "0005", giving "0" and "005", so the text is "0.005".
            if (d.size() <= f) d.insert(0, f + 1 - d.size(), '0');
            ip = d.substr(0, d.size() - f);
            fp = d.substr(d.size() - f);
        }
        if (ip.size() < min_integer) ip.insert(0, min_integer - ip.size(), '0');
        out += ip;
        if (!fp.empty()) out += "." + fp;
        return out;
    }
};

// Applies the number options to the exact decimal of the value.
Decimal shaped_decimal(double value, const NumberOptions& o) {
    Decimal d = Decimal::from_double(value);
    // Percent scaling moves the decimal point instead of multiplying the double, so it adds no
    // binary error. For example, 0.07 (digits "7", scale -2) becomes 7 at scale 0.
    if (o.style == NumberOptions::Style::Percent) d.scale += 2;
    // When either significant-digit option is present, the fraction-digit options are ignored
    // entirely.
    if (o.minimum_significant_digits || o.maximum_significant_digits) {
        // The places are measured from the leading digit's magnitude before rounding. For example,
        // 1234.5 has m = 3, so max 2 significant digits calls round_to(2 - 1 - 3 = -2). That
        // rounds to hundreds and gives 1200.
        int m = d.magnitude();
        // Significant digits beyond 1..21 have no meaning; clamp instead of failing.
        auto clamp_sig = [](std::uint32_t s) { return static_cast<int>(std::clamp<std::uint32_t>(s, 1, 21)); };
        if (o.maximum_significant_digits) d.round_to(clamp_sig(*o.maximum_significant_digits) - 1 - m);
        // Minimum significant digits only ever add fraction zeros. For example, 1.5 with a minimum
        // of 3 calls pad_fraction(2) and gives 1.50. When the needed places are zero or negative,
        // nothing changes.
        if (o.minimum_significant_digits) d.pad_fraction(clamp_sig(*o.minimum_significant_digits) - 1 - m);
    } else {
        int min_frac = static_cast<int>(std::min<std::uint32_t>(o.minimum_fraction_digits.value_or(0), 20));
        int max_frac;
        if (o.maximum_fraction_digits) max_frac = static_cast<int>(std::min<std::uint32_t>(*o.maximum_fraction_digits, 20));
        else if (o.style == NumberOptions::Style::Percent) max_frac = min_frac;
        else max_frac = std::max(min_frac, 3);
        // Rounding comes first, then trailing zeros are trimmed, then the fraction is padded back
        // up to the minimum. This way 1.0004 with max 3 shows "1", while minimum 2 restores
        // "1.00".
        d.round_to(max_frac);
        d.trim_fraction_zeros();
        d.pad_fraction(min_frac);
    }
    return d;
}

std::uint32_t min_integer_of(const NumberOptions& o) {
    // Zero means no integer padding is requested. Requests are capped at 21 digits.
    return o.minimum_integer_digits ? std::min<std::uint32_t>(*o.minimum_integer_digits, 21) : 0;
}

std::string utf8(const icu::UnicodeString& u) {
    std::string s;
    u.toUTF8String(s);
    return s;
}

bool has_arabic_indic_digit(std::string_view s) {
    // U+0660..U+0669 are D9 A0..D9 A9 in UTF-8.
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) == 0xD9 && static_cast<unsigned char>(s[i + 1]) >= 0xA0 &&
            static_cast<unsigned char>(s[i + 1]) <= 0xA9)
            return true;
    return false;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifting by 719468 days moves the count so that it starts on a March 1st. The leap day then
    // falls at the end of each shifted year, which keeps the month arithmetic regular.
    z += 719468;
    // Eras are 400-year blocks of 146097 days. Subtracting 146096 before dividing makes the
    // division round toward negative infinity for days before the shifted start.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The year of the era is derived by removing the leap days accumulated every 4, 100 and 400
    // years from the day of the era. For z = 0 the trace gives doe 135080, yoe 369 and doy 306.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, so the day-of-year 306 from the z = 0 trace gives mp 10.
    // That maps to month 1 and day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year, because the shifted year starts in
    // March.
    if (m <= 2) ++y;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February are counted in the previous year. This puts the leap day at the end of
    // the shifted year, as in civil_from_days.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // This gives the day of the year counted from March 1 of the shifted year. It is the inverse
    // of the mp formula in civil_from_days.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date formatter works on milliseconds as a double; beyond this span (about
// 275 000 years either side of 1970) its calendar arithmetic is not reliable.
constexpr double kMaxMillis = 8.64e15;

bool two_digits(std::string_view s, std::size_t at, unsigned& out) {
    // This checks that both characters exist before reading them, so a short string fails instead
    // of being read past its end.
    if (at + 2 > s.size()) return false;
    char a = s[at], b = s[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    out = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
    return true;
}

std::optional<FluentDateTime::Date> parse_date(std::string_view s) {
    // Only the fixed form "YYYY-MM-DD" is accepted, so years are 0000..9999 and never negative.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned month = 0, day = 0;
    if (!two_digits(s, 5, month) || !two_digits(s, 8, day)) return std::nullopt;
    // Months must be 1..12 and days 1..31; these two range checks are the only checks on the date.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    return FluentDateTime::Date{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

std::optional<FluentDateTime::Time> parse_time(std::string_view s) {
    // Two forms are accepted, "HH:MM" and "HH:MM:SS". Seconds default to 0 when absent.
    if (s.size() != 5 && s.size() != 8) return std::nullopt;
    unsigned h = 0, m = 0, sec = 0;
    if (!two_digits(s, 0, h) || s[2] != ':' || !two_digits(s, 3, m)) return std::nullopt;
    if (s.size() == 8 && (s[5] != ':' || !two_digits(s, 6, sec))) return std::nullopt;
    if (h >= 24 || m >= 60 || sec >= 60) return std::nullopt;
    return FluentDateTime::Time{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(sec)};
}

std::optional<FluentDateTime::Style> style_option(const fluent::Args& named, std::string_view name) {
    const Value* v = named.get(name);
    const auto* s = v ? std::get_if<std::string>(v) : nullptr;
    if (!s) return std::nullopt;
    using S = FluentDateTime::Style;
    // "full" and "long" both map to Long. Any other string, a non-string value or a missing option
    // gives nullopt, so the caller's default applies.
    if (*s == "full" || *s == "long") return S::Long;
    if (*s == "medium") return S::Medium;
    if (*s == "short") return S::Short;
    if (*s == "none") return S::None;
    return std::nullopt;
}

void merge_options(NumberOptions& o, const fluent::Args& named) {
    // Arguments are applied in order, so a later one overrides an earlier one. Unknown names are
    // ignored, and so are string values that the named option does not recognise.
    for (const auto& [name, v] : named) {
        const auto* s = std::get_if<std::string>(&v);
        const auto* n = std::get_if<Number>(&v);
        auto count = [&](std::optional<std::uint32_t>& field) {
            // Count options are taken only from numbers; a string value leaves the field as it
            // was. The saturating cast keeps negative or huge numbers inside the uint32 range.
            if (n) field = kiv::base::saturating_cast<std::uint32_t>(n->value);
        };
        if (name == "style" && s) {
            if (*s == "decimal") o.style = NumberOptions::Style::Decimal;
            else if (*s == "currency") o.style = NumberOptions::Style::Currency;
            else if (*s == "percent") o.style = NumberOptions::Style::Percent;
        } else if (name == "currency" && s) {
            o.currency = *s;
        } else if (name == "currencyDisplay" && s) {
            o.currency_display = *s;
        } else if (name == "useGrouping" && s) {
            // Only the exact string "false" turns grouping off; any other string turns it on.
            o.use_grouping = *s != "false";
        } else if (name == "minimumIntegerDigits") {
            count(o.minimum_integer_digits);
        } else if (name == "minimumFractionDigits") {
            count(o.minimum_fraction_digits);
        } else if (name == "maximumFractionDigits") {
            count(o.maximum_fraction_digits);
        } else if (name == "minimumSignificantDigits") {
            count(o.minimum_significant_digits);
        } else if (name == "maximumSignificantDigits") {
            count(o.maximum_significant_digits);
        } else if (name == "type" && s) {
            // Any "type" string other than "ordinal" turns ordinal selection off.
            o.ordinal = *s == "ordinal";
        }
    }
}

icu::DateFormat::EStyle icu_style(FluentDateTime::Style s) {
    switch (s) {
        case FluentDateTime::Style::Long: return icu::DateFormat::kLong;
        case FluentDateTime::Style::Medium: return icu::DateFormat::kMedium;
        case FluentDateTime::Style::Short: return icu::DateFormat::kShort;
        case FluentDateTime::Style::None: break;
    }
    return icu::DateFormat::kNone;
}

}  // namespace

std::string decimal_text(double value, const NumberOptions& options) {
    // This gives the shaped decimal as plain ASCII digits with a '.' point. No locale separators,
    // grouping or percent sign are added.
    return shaped_decimal(value, options).text(min_integer_of(options));
}

std::pair<std::string, std::string> percent_affixes(std::string_view tag, std::string_view formatted) {
    // A formatted number that shows Arabic-Indic digits gets the Arabic percent sign as a suffix,
    // whatever the tag says.
    if (has_arabic_indic_digit(formatted)) return {"", "\u066A"};
    std::string_view lang = tag.substr(0, tag.find('-'));
    std::string_view region;
    if (auto dash = tag.find('-'); dash != std::string_view::npos) {
        std::string_view rest = tag.substr(dash + 1);
        std::string_view second = rest.substr(0, rest.find('-'));
        // The second subtag counts as a region only when it has two characters. In "zh-Hans-CN"
        // the script subtag is seen, so there is no region.
        if (second.size() == 2) region = second;
    }
    // A language subtag that does not have exactly two letters, such as "und" or an empty tag,
    // gets a bare "%" suffix.
    if (lang.size() != 2) return {"", "%"};
    // French uses a narrow no-break space before the sign, except for Switzerland. German uses a
    // no-break space, except for Switzerland and Liechtenstein.
    if (lang == "fr") return region == "CH" ? std::pair<std::string, std::string>{"", "%"} : std::pair<std::string, std::string>{"", "\u202F%"};
    if (lang == "de")
        return (region == "CH" || region == "LI") ? std::pair<std::string, std::string>{"", "%"}
                                                  : std::pair<std::string, std::string>{"", "\u00A0%"};
    for (std::string_view l : {"es", "ca", "sv", "nb", "nn", "no", "da", "fi", "ru", "cs", "sk"})
        if (lang == l) return {"", "\u00A0%"};
    // Turkish and Basque put the sign before the number; Basque adds a no-break space after it.
    if (lang == "tr") return {"%", ""};
    if (lang == "eu") return {"%\u00A0", ""};
    return {"", "%"};
}

// ---------------------------------------------------------------- IcuIntl

struct IcuIntl::Impl {
    icu::Locale locale;
    // Formatters are cached by fraction digits, minimum integer width and grouping. The three are
    // packed into one key: fraction in the high 32 bits, min_int shifted left by one, and grouping
    // in bit 0.
    std::unordered_map<std::uint64_t, icu::number::LocalizedNumberFormatter> numbers;
    std::unique_ptr<icu::PluralRules> cardinal, ordinal;
    // These flags record that loading the rules failed, so later calls go straight to "other" and
    // do not try ICU again.
    bool cardinal_failed = false, ordinal_failed = false;
    // Date formatters are cached by their pair of ICU styles. A failed creation is stored as null,
    // so it is not retried.
    std::map<std::pair<int, int>, std::unique_ptr<icu::DateFormat>> dates;

    const icu::number::LocalizedNumberFormatter& number_formatter(int fraction, std::uint32_t min_int, bool grouping) {
        std::uint64_t key = (static_cast<std::uint64_t>(fraction) << 32) | (static_cast<std::uint64_t>(min_int) << 1) |
                            (grouping ? 1u : 0u);
        auto it = numbers.find(key);
        if (it != numbers.end()) return it->second;
        // The digits passed to this formatter are already rounded. minFraction only makes ICU show
        // exactly those fraction digits, and sets no maximum that could round them again.
        auto f = icu::number::NumberFormatter::withLocale(locale)
                     .precision(icu::number::Precision::minFraction(fraction))
                     .grouping(grouping ? UNUM_GROUPING_AUTO : UNUM_GROUPING_OFF)
                     // At least one integer digit: "0.5", never ".5".
                     .integerWidth(icu::number::IntegerWidth::zeroFillTo(std::max<int32_t>(1, static_cast<int32_t>(min_int))));
        return numbers.emplace(key, std::move(f)).first->second;
    }
};

IcuIntl::IcuIntl(std::string tag) : tag_(std::move(tag)), impl_(std::make_unique<Impl>()) {
    UErrorCode status = U_ZERO_ERROR;
    // The tag stays in tag_ as given, because percent_affixes reads it. When the tag cannot be
    // parsed, ICU falls back to the "en" locale.
    impl_->locale = icu::Locale::forLanguageTag(tag_, status);
    if (U_FAILURE(status) || impl_->locale.isBogus()) impl_->locale = icu::Locale("en");
}

IcuIntl::~IcuIntl() = default;

std::optional<std::string> IcuIntl::format_number(const Number& n) {
    // NaN and infinities skip ICU and use the plain text form.
    if (!std::isfinite(n.value)) return fluent::plain_number_text(n.value);
    Decimal d = shaped_decimal(n.value, n.options);
    std::string dec = d.text();
    UErrorCode status = U_ZERO_ERROR;
    const auto& f = impl_->number_formatter(d.fraction_digits(), min_integer_of(n.options), n.options.use_grouping);
    // ICU receives the decimal as a string, so its output keeps exactly the digits that
    // shaped_decimal chose. A percent value arrives here already multiplied by 100.
    auto formatted = f.formatDecimal(icu::StringPiece(dec.data(), static_cast<int32_t>(dec.size())), status);
    if (U_FAILURE(status)) return fluent::plain_number_text(n.value);
    std::string text = utf8(formatted.toString(status));
    if (U_FAILURE(status)) return fluent::plain_number_text(n.value);
    // ICU formats a percent as a plain number; the sign and its spacing come from percent_affixes,
    // chosen by the tag.
    if (n.options.style == NumberOptions::Style::Percent) {
        auto [before, after] = percent_affixes(tag_, text);
        return before + text + after;
    }
    return text;
}

std::string IcuIntl::plural_category(const Number& n) {
    // Cardinal and ordinal rules are loaded lazily, each on its first use, and kept separately.
    auto& rules = n.options.ordinal ? impl_->ordinal : impl_->cardinal;
    bool& failed = n.options.ordinal ? impl_->ordinal_failed : impl_->cardinal_failed;
    if (!rules && !failed) {
        UErrorCode status = U_ZERO_ERROR;
        rules.reset(icu::PluralRules::forLocale(impl_->locale, n.options.ordinal ? UPLURAL_TYPE_ORDINAL : UPLURAL_TYPE_CARDINAL,
                                                status));
        if (U_FAILURE(status)) {
            rules.reset();
            failed = true;
        }
    }
    if (!rules) return "other";
    // Without a minimum fraction count, the category is selected from the double itself.
    if (!n.options.minimum_fraction_digits || !std::isfinite(n.value)) return utf8(rules->select(n.value));
    // Visible trailing zeros change the category in many languages ("1.00" is not "one"
    // in English), so select on the number as shown with its minimum fraction digits.
    Decimal d = Decimal::from_double(n.value);
    d.pad_fraction(static_cast<int>(std::min<std::uint32_t>(*n.options.minimum_fraction_digits, 20)));
    std::string dec = d.text();
    UErrorCode status = U_ZERO_ERROR;
    // The number is formatted with no grouping and no integer padding, so that only the visible
    // fraction digits influence the selection.
    auto formatted = impl_->number_formatter(d.fraction_digits(), 0, false)
                         .formatDecimal(icu::StringPiece(dec.data(), static_cast<int32_t>(dec.size())), status);
    // If either ICU step fails, the category falls back to selection on the plain double.
    if (U_FAILURE(status)) return utf8(rules->select(n.value));
    auto keyword = rules->select(formatted, status);
    if (U_FAILURE(status)) return utf8(rules->select(n.value));
    return utf8(keyword);
}

std::optional<std::string> IcuIntl::format_datetime(const FluentDateTime& v) {
    int ds = v.date ? icu_style(v.date_style) : icu::DateFormat::kNone;
    int ts = v.time ? icu_style(v.time_style) : icu::DateFormat::kNone;
    // Returning nullopt when neither a date nor a time is present makes FluentDateTime::format use
    // fallback_text.
    if (ds == icu::DateFormat::kNone && ts == icu::DateFormat::kNone) return std::nullopt;
    auto key = std::make_pair(ds, ts);
    auto it = impl_->dates.find(key);
    if (it == impl_->dates.end()) {
        std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateTimeInstance(
            static_cast<icu::DateFormat::EStyle>(ds), static_cast<icu::DateFormat::EStyle>(ts), impl_->locale));
        // The UTC zone makes the formatter print the millisecond value's fields unshifted, so a
        // parsed date and time read back as given.
        if (f) f->adoptTimeZone(icu::TimeZone::createTimeZone("Etc/UTC"));
        it = impl_->dates.emplace(key, std::move(f)).first;
    }
    if (!it->second) return std::nullopt;
    std::int64_t days = 0;
    if (v.date) days = days_from_civil(v.date->year, v.date->month, v.date->day);
    double secs = v.time ? v.time->hour * 3600.0 + v.time->minute * 60.0 + v.time->second : 0.0;
    // Days and seconds are combined into milliseconds from the epoch, which is the value the ICU
    // formatter takes.
    double millis = static_cast<double>(days) * 86400000.0 + secs * 1000.0;
    if (std::fabs(millis) > kMaxMillis) return std::nullopt;
    icu::UnicodeString out;
    it->second->format(static_cast<UDate>(millis), out);
    return utf8(out);
}

// ---------------------------------------------------------------- FluentDateTime

std::string FluentDateTime::format(fluent::Intl* intl) const {
    // Only an IcuIntl gives locale formatting. Any other Intl, or a null one or a failed format,
    // yields fallback_text.
    if (auto* icu_intl = dynamic_cast<IcuIntl*>(intl))
        if (auto s = icu_intl->format_datetime(*this)) return *s;
    return fallback_text();
}

bool FluentDateTime::equals(const fluent::CustomValue& other) const {
    const auto* o = dynamic_cast<const FluentDateTime*>(&other);
    return o && *o == *this;
}

// The result looks like "YYYY-MM-DD HH:MM[:SS]". Years are zero-padded to four digits, so year 5
// gives "0005", and a negative year gets a leading '-'. Seconds appear only when they are nonzero,
// so 9:05:00 gives "09:05".
std::string FluentDateTime::fallback_text() const {
    std::string out;
    auto two = [&](unsigned v) {
        out += static_cast<char>('0' + v / 10 % 10);
        out += static_cast<char>('0' + v % 10);
    };
    if (date) {
        std::string y = kiv::base::format_int(date->year < 0 ? -static_cast<std::int64_t>(date->year) : date->year);
        if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
        if (date->year < 0) out += '-';
        out += y;
        out += '-';
        two(date->month);
        out += '-';
        two(date->day);
    }
    if (time) {
        if (date) out += ' ';
        two(time->hour);
        out += ':';
        two(time->minute);
        if (time->second != 0) {
            out += ':';
            two(time->second);
        }
    }
    return out;
}

// ---------------------------------------------------------------- functions

Value number_fn(std::span<const Value> positional, const fluent::Args& named) {
    if (positional.empty()) return fluent::ErrorValue{};
    const Value& arg = positional.front();
    Number n;
    // A Number argument keeps its existing options, and the named arguments are merged over them.
    if (const auto* num = std::get_if<Number>(&arg)) {
        n = *num;
    } else if (const auto* s = std::get_if<std::string>(&arg)) {
        // A string argument must parse as a double, with a leading '+' allowed. A string that
        // fails to parse, or any other type, gives an error value.
        auto parsed = kiv::base::parse_double(*s, {.allow_plus = true});
        if (!parsed) return fluent::ErrorValue{};
        n.value = *parsed;
    } else {
        return fluent::ErrorValue{};
    }
    merge_options(n.options, named);
    return n;
}

Value datetime_fn(std::span<const Value> positional, const fluent::Args& named) {
    if (positional.empty()) return fluent::ErrorValue{};
    const Value& arg = positional.front();
    FluentDateTime dt;
    // This trims surrounding whitespace and then splits on the first 'T' or space into a date and
    // a time. If either half fails to parse, the original argument is returned unformatted rather
    // than an error.
    if (const auto* s = std::get_if<std::string>(&arg)) {
        std::string_view t = *s;
        auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!t.empty() && ws(t.front())) t.remove_prefix(1);
        while (!t.empty() && ws(t.back())) t.remove_suffix(1);
        auto split = t.find_first_of("T ");
        if (split != std::string_view::npos) {
            dt.date = parse_date(t.substr(0, split));
            dt.time = parse_time(t.substr(split + 1));
            if (!dt.date || !dt.time) return arg;
        } else if (t.find('-') != std::string_view::npos) {
            dt.date = parse_date(t);
            if (!dt.date) return arg;
        } else {
            dt.time = parse_time(t);
            if (!dt.time) return arg;
        }
    } else if (const auto* n = std::get_if<Number>(&arg)) {
        if (!std::isfinite(n->value)) return arg;
        // Numbers are seconds from the epoch. The saturating cast keeps out-of-range values inside
        // int64.
        auto secs = kiv::base::saturating_cast<std::int64_t>(n->value);
        std::int64_t days = secs / 86400;
        std::int64_t rem = secs % 86400;
        // C++ division truncates toward zero, so a negative remainder is moved up into the
        // previous day. For example, -1 gives days -1 and rem 86399, which is 23:59:59.
        if (rem < 0) {
            rem += 86400;
            --days;
        }
        // Outside the formatter's span of years the argument is shown as it came.
        if (std::fabs(static_cast<double>(days) * 86400000.0) > kMaxMillis) return arg;
        std::int64_t y = 0;
        unsigned m = 0, d = 0;
        civil_from_days(days, y, m, d);
        dt.date = FluentDateTime::Date{static_cast<std::int32_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
        dt.time = FluentDateTime::Time{static_cast<std::uint8_t>(rem / 3600), static_cast<std::uint8_t>(rem % 3600 / 60),
                                       static_cast<std::uint8_t>(rem % 60)};
    } else {
        return arg;
    }
    auto date_style = style_option(named, "dateStyle");
    auto time_style = style_option(named, "timeStyle");
    // A missing or unrecognised style defaults to Medium for a date and Short for a time. A part
    // that is absent gets None, whatever option was given.
    dt.date_style = dt.date ? date_style.value_or(FluentDateTime::Style::Medium) : FluentDateTime::Style::None;
    dt.time_style = dt.time ? time_style.value_or(FluentDateTime::Style::Short) : FluentDateTime::Style::None;
    return std::shared_ptr<const fluent::CustomValue>(std::make_shared<const FluentDateTime>(std::move(dt)));
}

std::optional<std::string> format_custom(const Value& value, IcuIntl& intl) {
    const auto* n = std::get_if<Number>(&value);
    // Only numbers are formatted here; any other value gives nullopt.
    if (!n) return std::nullopt;
    return intl.format_number(*n);
}

}  // namespace kiv::l10n
