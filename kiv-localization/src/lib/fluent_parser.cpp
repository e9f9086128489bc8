// Recursive-descent parser of the Fluent syntax with the usual recovery: an entry that
// fails to parse is skipped up to the next line starting like an entry.
#include <algorithm>
#include <limits>

#include "kiv/base/number_text.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/l10n/fluent.hpp"

namespace kiv::l10n::fluent {

Expression::~Expression() = default;

namespace {

// Thrown from any depth of the parser and caught in run, which turns it into a ParseError.
struct Failure {
    std::size_t pos;
    std::string message;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
// After indentation, a line starting with one of these closes a placeable, starts an attribute, or
// starts a variant, so it never continues a pattern.
bool is_special_line_start(char c) { return c == '}' || c == '.' || c == '[' || c == '*'; }

// Raw pattern piece before dedenting.
struct RawElement {
    enum class Kind { Text, Indent, Placeable } kind;
    std::string text;        // text, or for an indent: the line breaks then the spaces
    std::size_t indent = 0;  // spaces of an indent
    std::unique_ptr<Expression> expression;
};

// A single pass over a borrowed string_view, whose only moving state is pos_ (and depth_ inside
// placeables). The source must outlive the parser.
class Parser {
public:
    explicit Parser(std::string_view src) : s_(src) {}

    // Each entry is parsed inside try. On failure, the parser skips ahead to a plausible entry
    // start and records the error, with the skipped text from the entry's start up to where
    // parsing resumes.
    Resource run() {
        Resource res;
        skip_blank_block();
        while (pos_ < s_.size()) {
            std::size_t start = pos_;
            // Reset per entry, because a failure inside nested placeables skips their decrements.
            depth_ = 0;
            try {
                parse_entry(res);
                expect_line_end();
            } catch (const Failure& f) {
                pos_ = f.pos;
                skip_to_next_entry_start(start);
                // Reports the failure point, not the entry start, as a 1-based line and column.
                auto [line, col] = line_col(f.pos);
                res.errors.push_back(ParseError{line, col, f.message, std::string(s_.substr(start, pos_ - start))});
            }
            skip_blank_block();
        }
        return res;
    }

private:
    static constexpr std::size_t kMaxNesting = 64;
    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;

    char cur() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    char at(std::size_t p) const { return p < s_.size() ? s_[p] : '\0'; }
    bool eof() const { return pos_ >= s_.size(); }

    // The position is clamped so an error past the end still reports a valid offset.
    [[noreturn]] void fail(std::string message) const { throw Failure{std::min(pos_, s_.size()), std::move(message)}; }
    [[noreturn]] void fail_at(std::size_t p, std::string message) const { throw Failure{p, std::move(message)}; }

    std::pair<std::size_t, std::size_t> line_col(std::size_t p) const {
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < p && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        return {line, col};
    }

    // cur() returns '\0' past the end, so a real NUL byte in the source is also described as the
    // end of input.
    static std::string describe(char c) {
        if (c == '\0') return "end of input";
        if (c == '\n') return "end of line";
        return std::string("\"") + c + "\"";
    }

    void expect(char c) {
        if (cur() != c) fail(std::string("expected \"") + c + "\", found " + describe(cur()));
        ++pos_;
    }

    // The end of input also counts as a line end, so the last entry needs no trailing line feed.
    void expect_line_end() {
        if (eof()) return;
        if (cur() == '\n') {
            ++pos_;
            return;
        }
        fail("expected the end of the line, found " + describe(cur()));
    }

    // Only spaces count as inline blanks; a tab is an ordinary character.
    std::size_t skip_blank_inline() {
        std::size_t start = pos_;
        while (cur() == ' ') ++pos_;
        return pos_ - start;
    }

    // Skips whole blank lines; returns how many line feeds were passed.
    std::size_t skip_blank_block() {
        std::size_t count = 0;
        while (true) {
            std::size_t line_start = pos_;
            skip_blank_inline();
            if (cur() == '\n') {
                ++pos_;
                ++count;
                continue;
            }
            pos_ = line_start;
            return count;
        }
    }

    // Crosses line feeds too, and is used where Fluent allows multiline blanks: inside placeables,
    // between variants and before attributes.
    void skip_blank() {
        while (cur() == ' ' || cur() == '\n') ++pos_;
    }

    void skip_to_next_entry_start(std::size_t junk_start) {
        // Resume at the last line feed before the failure when it lies inside the
        // broken entry, so that entry is never parsed twice, then look for a line that
        // starts like an entry.
        std::size_t p = std::min(pos_, s_.size());
        std::size_t last_nl = p == 0 ? std::string_view::npos : s_.rfind('\n', p == s_.size() ? p - 1 : p);
        // The resume point always lies at or after the start of the broken entry, and the loop
        // then moves at least one byte, so run keeps making progress. For example, an entry
        // starting at 10 that fails at 40, with its last line feed at 35, resumes at 35. Indented
        // lines and lines starting with "." are then skipped as part of the junk.
        pos_ = (last_nl != std::string_view::npos && junk_start < last_nl) ? last_nl : std::max(p, junk_start);
        while (pos_ < s_.size()) {
            if (s_[pos_] != '\n') {
                ++pos_;
                continue;
            }
            ++pos_;
            char first = cur();
            if (is_alpha(first) || first == '-' || first == '#') break;
        }
    }

    // ASCII only: a letter first, then letters, digits, "_" or "-".
    std::string identifier() {
        if (!is_alpha(cur())) fail("expected an identifier (a letter first), found " + describe(cur()));
        std::size_t start = pos_;
        while (is_id_char(cur())) ++pos_;
        return std::string(s_.substr(start, pos_ - start));
    }

    // The first character decides the kind of entry; anything else, including an indented line, is
    // an error.
    void parse_entry(Resource& res) {
        char c = cur();
        if (c == '#') return parse_comment();
        if (c == '-') return parse_term(res);
        if (is_alpha(c)) return parse_message(res);
        fail("expected a message, term or comment at the start of the line, found " + describe(c));
    }

    // Comments are checked for shape but add nothing to the Resource.
    void parse_comment() {
        // "#", "##" or "###", then a space and text, or the end of the line; lines of
        // the same level follow each other.
        std::size_t level = 0;
        // At most three "#" are taken, so "####" fails on its fourth "#", which is not a space.
        while (cur() == '#' && level < 3) {
            ++level;
            ++pos_;
        }
        std::size_t want = level;
        while (true) {
            if (cur() == ' ') {
                while (!eof() && cur() != '\n') ++pos_;
            } else if (!eof() && cur() != '\n') {
                fail("expected a space after \"#\" in a comment, found " + describe(cur()));
            }
            // Next line of the same comment?
            std::size_t p = pos_ + 1;
            if (cur() != '\n') return;
            std::size_t n = 0;
            while (n < want && at(p + n) == '#') ++n;
            // A following line belongs to this comment only if it has exactly the same number of
            // "#" followed by a space, a line feed or the end of input. A "#" line followed by a
            // "##" line therefore ends at the first, and the second is parsed as a new entry.
            if (n == want && at(p + n) != '#' && (at(p + n) == ' ' || at(p + n) == '\n' || p + n >= s_.size())) {
                pos_ = p + n;
                continue;
            }
            return;
        }
    }

    // A message needs a value, at least one attribute, or both.
    void parse_message(Resource& res) {
        Message msg;
        msg.id = identifier();
        skip_blank_inline();
        expect('=');
        msg.value = maybe_pattern();
        parse_attributes(msg.attributes);
        if (!msg.value && msg.attributes.empty())
            fail("message \"" + msg.id + "\" has neither a value nor attributes");
        res.messages.push_back(std::move(msg));
    }

    // Unlike a message, a term must have a value; its attributes are optional.
    void parse_term(Resource& res) {
        expect('-');
        Term term;
        term.id = identifier();
        skip_blank_inline();
        expect('=');
        auto value = maybe_pattern();
        if (!value) fail("term \"-" + term.id + "\" has no value");
        term.value = std::move(*value);
        parse_attributes(term.attributes);
        res.terms.push_back(std::move(term));
    }

    // Any blank lines and indentation may come before the ".". When the next non-blank character
    // is not ".", the position is restored, so run sees the line end it expects.
    void parse_attributes(std::vector<Attribute>& out) {
        while (true) {
            std::size_t save = pos_;
            skip_blank();
            if (cur() != '.') {
                pos_ = save;
                return;
            }
            ++pos_;
            Attribute attr;
            attr.id = identifier();
            skip_blank_inline();
            expect('=');
            auto value = maybe_pattern();
            if (!value) fail("attribute \"." + attr.id + "\" has no value");
            attr.value = std::move(*value);
            out.push_back(std::move(attr));
        }
    }

    // At the start of a line (after a line feed): is the line a continuation of the
    // pattern? Leaves the position unchanged.
    bool is_value_continuation(std::size_t p) const {
        std::size_t q = p;
        while (at(q) == ' ') ++q;
        if (at(q) == '{') return true;
        if (q == p) return false;
        if (q >= s_.size()) return false;
        return !is_special_line_start(at(q)) && at(q) != '\n';
    }

    // After a line feed at `p`... returns the position after the blank lines that
    // follow, and how many line feeds that spans (the first included).
    std::pair<std::size_t, std::size_t> peek_blank_block(std::size_t p) const {
        // p points at a line feed.
        std::size_t count = 1;
        std::size_t q = p + 1;
        while (true) {
            std::size_t r = q;
            while (at(r) == ' ') ++r;
            if (at(r) == '\n') {
                ++count;
                q = r + 1;
                continue;
            }
            return {q, count};
        }
    }

    // A value on the same line after "=" is an inline pattern. Otherwise the pattern may begin on
    // a later, continuing line, past blank lines. When there is no value, this returns nullopt and
    // leaves the position at the line feed.
    std::optional<Pattern> maybe_pattern() {
        skip_blank_inline();
        if (!eof() && cur() != '\n') return parse_pattern(false);
        if (eof()) return std::nullopt;
        // Pattern starting on a following line?
        auto [after, count] = peek_blank_block(pos_);
        (void)count;
        if (is_value_continuation(after)) {
            pos_ = after;
            return parse_pattern(true);
        }
        return std::nullopt;
    }

    // The smallest indentation of the continuation lines is stripped from every line. For example,
    // "a =\n    one\n      two" gives "one\n  two", and "a = one\n  two" gives "one\ntwo". The
    // first line of an inline pattern does not count toward the smallest indentation.
    Pattern parse_pattern(bool block) {
        std::vector<RawElement> raw;
        std::size_t common = std::numeric_limits<std::size_t>::max();
        if (block) {
            std::size_t n = skip_blank_inline();
            raw.push_back(RawElement{RawElement::Kind::Indent, std::string(n, ' '), n, nullptr});
            common = n;
        }
        while (!eof()) {
            char c = cur();
            if (c == '\n') {
                auto [after, count] = peek_blank_block(pos_);
                if (!is_value_continuation(after)) break;
                pos_ = after;
                std::size_t n = skip_blank_inline();
                common = std::min(common, n);
                // The indent keeps all the line feeds it spans, so blank lines inside a pattern
                // survive. Its spaces sit at the end, where the common indentation is later cut.
                raw.push_back(RawElement{RawElement::Kind::Indent, std::string(count, '\n') + std::string(n, ' '), n, nullptr});
                continue;
            }
            if (c == '{') {
                raw.push_back(RawElement{RawElement::Kind::Placeable, {}, 0, placeable()});
                continue;
            }
            if (c == '}') fail("unbalanced closing brace \"}\" in text");
            std::size_t start = pos_;
            while (!eof() && cur() != '{' && cur() != '}' && cur() != '\n') ++pos_;
            raw.push_back(RawElement{RawElement::Kind::Text, std::string(s_.substr(start, pos_ - start)), 0, nullptr});
        }
        // A pattern on a single inline line has no indents, so nothing is removed.
        if (common == std::numeric_limits<std::size_t>::max()) common = 0;

        Pattern out;
        for (auto& e : raw) {
            if (e.kind == RawElement::Kind::Placeable) {
                out.elements.push_back(PatternElement{{}, std::move(e.expression)});
                continue;
            }
            if (e.kind == RawElement::Kind::Indent) {
                // This cuts exactly common trailing spaces, since every indent has at least that
                // many. An indent with nothing left, such as the first line of a block pattern,
                // disappears.
                e.text.resize(e.text.size() - common);
                if (e.text.empty()) continue;
            }
            // Adjacent text pieces merge, so text elements and placeables alternate.
            if (!out.elements.empty() && !out.elements.back().expression) out.elements.back().text += e.text;
            else out.elements.push_back(PatternElement{std::move(e.text), nullptr});
        }
        // Trailing spaces and line feeds are trimmed only when the pattern ends in text.
        // Whitespace before a placeable is kept.
        if (!out.elements.empty() && !out.elements.back().expression) {
            auto& t = out.elements.back().text;
            while (!t.empty() && (t.back() == ' ' || t.back() == '\n')) t.pop_back();
            if (t.empty()) out.elements.pop_back();
        }
        return out;
    }

    // depth_ counts every placeable open at once, including those inside variant patterns of a
    // selection, up to 64.
    std::unique_ptr<Expression> placeable() {
        // Bounded, so hostile input cannot exhaust the stack.
        if (depth_ >= kMaxNesting) fail("placeables nested too deeply");
        ++depth_;
        expect('{');
        skip_blank();
        auto expr = std::make_unique<Expression>(expression());
        skip_blank();
        expect('}');
        --depth_;
        return expr;
    }

    // An inline expression followed by "->", possibly after line feeds, becomes a selection. A
    // message reference, a plain term reference or a nested placeable cannot be a selector. A term
    // attribute is accepted only in that role.
    Expression expression() {
        std::size_t start = pos_;
        Expression selector = inline_expression();
        skip_blank();
        if (cur() == '-' && at(pos_ + 1) == '>') {
            using K = Expression::Kind;
            if (selector.kind == K::MessageReference)
                fail_at(start, selector.attribute ? "message attributes cannot be used as selectors"
                                                  : "messages cannot be used as selectors");
            if (selector.kind == K::TermReference && !selector.attribute)
                fail_at(start, "terms cannot be used as selectors; use a term attribute");
            if (selector.kind == K::Placeable) fail_at(start, "a nested placeable cannot be used as a selector");
            pos_ += 2;
            skip_blank_inline();
            // Only spaces may follow "->" on its line; the variants start on the lines below.
            expect_line_end();
            Expression sel;
            sel.kind = K::Select;
            sel.inner = std::make_unique<Expression>(std::move(selector));
            sel.variants = variants();
            return sel;
        }
        if (selector.kind == Expression::Kind::TermReference && selector.attribute)
            fail_at(start, "term attributes can only be used as selectors");
        return selector;
    }

    // Each variant is "[key]" or "*[key]" followed by a pattern. Exactly one default is required,
    // and a second "*" fails at once.
    std::vector<Variant> variants() {
        std::vector<Variant> out;
        bool has_default = false;
        skip_blank();
        while (cur() == '[' || (cur() == '*' && at(pos_ + 1) == '[')) {
            Variant v;
            if (cur() == '*') {
                if (has_default) fail("a select expression can have only one default variant");
                v.is_default = true;
                has_default = true;
                ++pos_;
            }
            expect('[');
            skip_blank();
            if (is_digit(cur()) || (cur() == '-' && is_digit(at(pos_ + 1)))) {
                Expression n = number_literal();
                v.numeric_key = true;
                // A numeric key keeps both its text and its value, so [1.0] has the key "1.0" and
                // the number 1.
                v.key = n.text;
                v.key_number = n.number;
            } else {
                v.key = identifier();
            }
            skip_blank();
            expect(']');
            auto value = maybe_pattern();
            if (!value) fail("the variant [" + v.key + "] has no value");
            v.value = std::move(*value);
            out.push_back(std::move(v));
            expect_line_end();
            skip_blank();
        }
        if (out.empty()) fail("a select expression needs at least one variant");
        if (!has_default) fail("a select expression needs a default variant marked with \"*\"");
        return out;
    }

    // An optional minus, digits, and an optional fraction with at least one digit, with no
    // exponent. The text is kept verbatim for decimal places, and the value falls back to 0 if it
    // cannot be parsed.
    Expression number_literal() {
        std::size_t start = pos_;
        if (cur() == '-') ++pos_;
        if (!is_digit(cur())) fail("expected a digit, found " + describe(cur()));
        while (is_digit(cur())) ++pos_;
        if (cur() == '.') {
            ++pos_;
            if (!is_digit(cur())) fail("expected a digit after the decimal point, found " + describe(cur()));
            while (is_digit(cur())) ++pos_;
        }
        Expression e;
        e.kind = Expression::Kind::NumberLiteral;
        e.text = std::string(s_.substr(start, pos_ - start));
        e.number = kiv::base::parse_double(e.text).value_or(0);
        return e;
    }

    Expression string_literal() {
        expect('"');
        Expression e;
        e.kind = Expression::Kind::StringLiteral;
        while (true) {
            char c = cur();
            if (eof() || c == '\n') fail("unterminated string literal");
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c != '\\') {
                e.text += c;
                ++pos_;
                continue;
            }
            ++pos_;
            char esc = cur();
            if (esc == '\\' || esc == '"') {
                e.text += esc;
                ++pos_;
            } else if (esc == 'u' || esc == 'U') {
                std::size_t digits = esc == 'u' ? 4 : 6;
                ++pos_;
                std::uint32_t cp = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    char h = cur();
                    int v = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                    if (v < 0) fail("invalid unicode escape sequence: expected " + std::to_string(digits) + " hexadecimal digits");
                    cp = cp * 16 + static_cast<std::uint32_t>(v);
                    ++pos_;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
                kiv::base::append_utf8(e.text, cp);
            } else {
                fail("unknown escape sequence \"\\" + std::string(1, esc) + "\" in a string literal");
            }
        }
        return e;
    }

    // Positional arguments come first. A named argument is a bare identifier, then ":", then a
    // string or number literal, and a name may appear only once. A comma right before ")" is
    // accepted.
    CallArguments call_arguments() {
        expect('(');
        CallArguments args;
        std::vector<std::string> seen;
        skip_blank();
        while (cur() != ')') {
            if (eof()) fail("expected \")\" to close the argument list");
            std::size_t arg_start = pos_;
            Expression e = inline_expression();
            skip_blank();
            if (cur() == ':') {
                if (e.kind != Expression::Kind::MessageReference || e.attribute)
                    fail_at(arg_start, "the name of a named argument must be a plain identifier");
                ++pos_;
                skip_blank();
                Expression value = inline_expression();
                if (value.kind != Expression::Kind::StringLiteral && value.kind != Expression::Kind::NumberLiteral)
                    fail_at(arg_start, "named argument \"" + e.text + "\" must be a string or number literal");
                if (std::find(seen.begin(), seen.end(), e.text) != seen.end())
                    fail_at(arg_start, "named argument \"" + e.text + "\" is given twice");
                seen.push_back(e.text);
                args.named.emplace_back(e.text, std::move(value));
            } else {
                if (!args.named.empty()) fail_at(arg_start, "positional arguments must come before named arguments");
                args.positional.push_back(std::move(e));
            }
            skip_blank();
            if (cur() == ',') {
                ++pos_;
                skip_blank();
            } else if (cur() != ')') {
                fail("expected \",\" or \")\" in an argument list, found " + describe(cur()));
            }
        }
        // Consumes the ")" that ended the loop.
        ++pos_;
        return args;
    }

    Expression inline_expression() {
        using K = Expression::Kind;
        char c = cur();
        if (c == '{') {
            Expression e;
            e.kind = K::Placeable;
            e.inner = placeable();
            return e;
        }
        // A "-" followed by a digit is a number, so "-5" is a literal while "-brand" is a term
        // reference.
        if (is_digit(c) || (c == '-' && is_digit(at(pos_ + 1)))) return number_literal();
        if (c == '"') return string_literal();
        if (c == '$') {
            ++pos_;
            Expression e;
            e.kind = K::Variable;
            e.text = identifier();
            return e;
        }
        if (c == '-') {
            ++pos_;
            Expression e;
            e.kind = K::TermReference;
            e.text = identifier();
            if (cur() == '.') {
                ++pos_;
                e.attribute = identifier();
            }
            // Blanks are consumed only if an argument list follows; otherwise the position is
            // restored.
            std::size_t save = pos_;
            skip_blank();
            if (cur() == '(') e.arguments = call_arguments();
            else pos_ = save;
            return e;
        }
        if (is_alpha(c)) {
            std::size_t start = pos_;
            std::string id = identifier();
            std::size_t save = pos_;
            skip_blank();
            if (cur() == '(') {
                // The name may contain only A to Z, digits, "_" and "-", so "number(" fails.
                // identifier has already ensured the first character is a letter.
                bool upper = std::all_of(id.begin(), id.end(), [](char ch) {
                    return (ch >= 'A' && ch <= 'Z') || is_digit(ch) || ch == '_' || ch == '-';
                });
                if (!upper) fail_at(start, "function names must be upper case: \"" + id + "\"");
                Expression e;
                e.kind = K::FunctionReference;
                e.text = std::move(id);
                e.arguments = call_arguments();
                return e;
            }
            // Without "(", the identifier is a message reference; the blanks skipped in looking
            // for "(" are given back.
            pos_ = save;
            Expression e;
            e.kind = K::MessageReference;
            e.text = std::move(id);
            if (cur() == '.') {
                ++pos_;
                e.attribute = identifier();
            }
            return e;
        }
        fail("expected an expression, found " + describe(c));
    }
};

}  // namespace

Resource parse(std::string_view source) {
    // Line ends are normalised once, so positions count line feeds only.
    if (source.find('\r') == std::string_view::npos) return Parser(source).run();
    std::string normalised;
    normalised.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
        normalised += source[i];
    }
    return Parser(normalised).run();
}

}  // namespace kiv::l10n::fluent
