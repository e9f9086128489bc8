#pragma once
// Fluent message syntax: a parser with error recovery (broken entries become junk and
// are reported, the rest of the resource stays usable) and a resolver that formats
// patterns with arguments, functions, terms, attributes and select expressions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::l10n::fluent {

// ---------------------------------------------------------------- values

// Options of a number value; every field unset by default, grouping on.
struct NumberOptions {
    enum class Style : std::uint8_t { Decimal, Currency, Percent };
    Style style = Style::Decimal;
    std::optional<std::string> currency;
    std::optional<std::string> currency_display;
    bool use_grouping = true;
    std::optional<std::uint32_t> minimum_integer_digits;
    std::optional<std::uint32_t> minimum_fraction_digits;
    std::optional<std::uint32_t> maximum_fraction_digits;
    std::optional<std::uint32_t> minimum_significant_digits;
    std::optional<std::uint32_t> maximum_significant_digits;
    bool ordinal = false;  // plural categories of ordinals in select expressions

    bool operator==(const NumberOptions&) const = default;
};

struct Number {
    double value = 0;
    NumberOptions options;
};

class Intl;

// A value of a type the resolver does not know (dates, for instance); it renders itself.
class CustomValue {
public:
    virtual ~CustomValue() = default;
    // `intl` is the bundle's formatting provider, or null when there is none.
    virtual std::string format(Intl* intl) const = 0;
    virtual bool equals(const CustomValue& other) const = 0;
};

struct ErrorValue {};
struct NoneValue {};

using Value = std::variant<NoneValue, ErrorValue, std::string, Number, std::shared_ptr<const CustomValue>>;

inline Value number(double v) { return Number{v, {}}; }
inline Value text(std::string s) { return Value{std::move(s)}; }

// Named values handed to a format call. Setting a name twice keeps the later value.
class Args {
public:
    Args() = default;
    void set(std::string name, Value value);
    const Value* get(std::string_view name) const;
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<std::pair<std::string, Value>> items_;
};

// Locale-dependent formatting of a bundle: numbers, plural categories.
class Intl {
public:
    virtual ~Intl() = default;
    // Text of a number; none means the resolver's own rendering.
    virtual std::optional<std::string> format_number(const Number& n) = 0;
    // CLDR plural category ("zero", "one", "two", "few", "many", "other").
    virtual std::string plural_category(const Number& n) = 0;
};

// The resolver's own text of a number: the shortest decimal that reads back to it.
std::string plain_number_text(double value);

// ---------------------------------------------------------------- syntax tree

struct Expression;
struct Pattern;

struct Variant;

struct CallArguments {
    std::vector<Expression> positional;
    std::vector<std::pair<std::string, Expression>> named;
};

struct Expression {
    enum class Kind : std::uint8_t {
        StringLiteral,     // text: unescaped value
        NumberLiteral,     // text: as written, number: its value
        Variable,          // text: name
        MessageReference,  // text: id, attribute
        TermReference,     // text: id, attribute, arguments
        FunctionReference, // text: name, arguments
        Placeable,         // inner: the nested expression
        Select,            // inner: selector, variants
    };
    Kind kind = Kind::StringLiteral;
    std::string text;
    std::optional<std::string> attribute;
    double number = 0;
    std::optional<CallArguments> arguments;
    std::unique_ptr<Expression> inner;
    std::vector<Variant> variants;

    Expression() = default;
    Expression(Expression&&) noexcept = default;
    Expression& operator=(Expression&&) noexcept = default;
    ~Expression();
};

struct PatternElement {
    // Text when `expression` is empty.
    std::string text;
    std::unique_ptr<Expression> expression;
};

struct Pattern {
    std::vector<PatternElement> elements;
};

struct Variant {
    bool numeric_key = false;
    std::string key;       // identifier or number as written
    double key_number = 0; // when numeric
    bool is_default = false;
    Pattern value;
};

struct Attribute {
    std::string id;
    Pattern value;
};

struct Message {
    std::string id;
    std::optional<Pattern> value;
    std::vector<Attribute> attributes;

    const Pattern* attribute(std::string_view name) const;
};

struct Term {
    std::string id;  // without the leading "-"
    Pattern value;
    std::vector<Attribute> attributes;

    const Pattern* attribute(std::string_view name) const;
};

struct ParseError {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in bytes
    std::string message;
    std::string junk;        // the text skipped because of the error
};

struct Resource {
    std::vector<Message> messages;
    std::vector<Term> terms;
    std::vector<ParseError> errors;
};

// Parses FTL source. Never fails: each broken entry is skipped up to the next line that
// can start an entry and reported in `errors`.
Resource parse(std::string_view source);

// ---------------------------------------------------------------- bundle

using Function = std::function<Value(std::span<const Value> positional, const Args& named)>;

// Hash for maps keyed by text that are searched with string views.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Bundle {
public:
    // Unicode bidirectional isolation marks put around placeables.
    static constexpr std::string_view kFirstStrongIsolate = "\u2068";
    static constexpr std::string_view kPopDirectionalIsolate = "\u2069";

    explicit Bundle(std::string locale);
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    const std::string& locale() const { return locale_; }

    // Adds the messages and terms of a resource; an id already present stays and is
    // reported as "duplicate message id: <id>" (or term).
    std::vector<std::string> add_resource(Resource resource);

    // A function with the same name replaces the earlier one.
    void add_function(std::string name, Function fn);
    void set_intl(std::shared_ptr<Intl> intl) { intl_ = std::move(intl); }
    Intl* intl() const { return intl_.get(); }
    void set_use_isolating(bool on) { use_isolating_ = on; }

    const Message* message(std::string_view id) const;
    const Term* term(std::string_view id) const;

    // Formats a pattern of this bundle. Resolution errors (missing arguments,
    // messages, terms or functions, cycles) are appended to `errors` when given; the
    // failed part shows as a placeholder such as "{$name}" or "{NUMBER()}".
    std::string format_pattern(const Pattern& pattern, const Args* args,
                               std::vector<std::string>* errors = nullptr) const;
    void format_pattern_into(std::string& out, const Pattern& pattern, const Args* args,
                             std::vector<std::string>* errors = nullptr) const;

    // Text of a value as it appears in a message.
    std::string value_text(const Value& value) const;

private:
    friend struct Resolver;
    std::string locale_;
    std::unordered_map<std::string, Message, TextHash, std::equal_to<>> messages_;
    std::unordered_map<std::string, Term, TextHash, std::equal_to<>> terms_;
    std::unordered_map<std::string, Function, TextHash, std::equal_to<>> functions_;
    std::shared_ptr<Intl> intl_;
    bool use_isolating_ = true;
};

}  // namespace kiv::l10n::fluent
