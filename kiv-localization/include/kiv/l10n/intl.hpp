#pragma once
// Locale-aware numbers, dates and plural categories for message bundles, on ICU's CLDR
// data: the "NUMBER" and "DATETIME" message functions and the number formatter.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kiv/l10n/fluent.hpp"

namespace kiv::l10n {

// The value "DATETIME" produces: a calendar date and/or a time of day, in UTC, with the
// styles to show them in.
class FluentDateTime final : public fluent::CustomValue {
public:
    enum class Style : std::uint8_t { Long, Medium, Short, None };
    struct Date {
        std::int32_t year = 1970;
        std::uint8_t month = 1;  // 1..12
        std::uint8_t day = 1;    // 1..31
        bool operator==(const Date&) const = default;
    };
    struct Time {
        std::uint8_t hour = 0, minute = 0, second = 0;
        bool operator==(const Time&) const = default;
    };

    std::optional<Date> date;
    std::optional<Time> time;
    Style date_style = Style::None;
    Style time_style = Style::None;

    bool operator==(const FluentDateTime& o) const {
        return date == o.date && time == o.time && date_style == o.date_style && time_style == o.time_style;
    }

    // Rendered with the bundle's formatters, or as `fallback_text` without them.
    std::string format(fluent::Intl* intl) const override;
    bool equals(const fluent::CustomValue& other) const override;

    // "2024-03-05 09:05", "2024-03-05 14:30:07", "14:30".
    std::string fallback_text() const;
};

// Number, date and plural formatting of one bundle, in the bundle's own language.
// Formatters are created on first use and kept per option set.
class IcuIntl final : public fluent::Intl {
public:
    // `tag`: the language identifier of the bundle, written as a tag ("fr", "fr-CH").
    explicit IcuIntl(std::string tag);
    ~IcuIntl() override;

    const std::string& tag() const { return tag_; }

    std::optional<std::string> format_number(const fluent::Number& n) override;
    std::string plural_category(const fluent::Number& n) override;
    // None when no formatter can be built for the styles.
    std::optional<std::string> format_datetime(const FluentDateTime& value);

private:
    struct Impl;
    std::string tag_;
    std::unique_ptr<Impl> impl_;
};

// "NUMBER": the first positional argument as a number (a number, or a text holding a
// decimal number) with the named options merged in; anything else gives the error value.
fluent::Value number_fn(std::span<const fluent::Value> positional, const fluent::Args& named);
// "DATETIME": the first positional argument as a `FluentDateTime`; an argument that is
// not a date, a time or a finite number of seconds since 1970 is passed back unchanged.
fluent::Value datetime_fn(std::span<const fluent::Value> positional, const fluent::Args& named);

// The bundle's number formatter: the text of a number value, none for other values.
std::optional<std::string> format_custom(const fluent::Value& value, IcuIntl& intl);

// The decimal a number shows before the locale's digits and separators are applied:
// percent scaling, significant or fraction digit rounding (half to even) and padding.
// "3.142", "26", "0012.50".
std::string decimal_text(double value, const fluent::NumberOptions& options);

// Text before and after a formatted percentage for a bundle language tag.
std::pair<std::string, std::string> percent_affixes(std::string_view tag, std::string_view formatted_number);

}  // namespace kiv::l10n
