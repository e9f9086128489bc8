// Formatting of parsed patterns: arguments, references, functions, selection.
#include <algorithm>

#include "kiv/base/number_text.hpp"
#include "kiv/l10n/fluent.hpp"

namespace kiv::l10n::fluent {

// Names stay unique: setting an existing name replaces its value in place and keeps its position,
// and a new name is appended. The scan is linear, so lookups cost grows with the number of
// arguments.
void Args::set(std::string name, Value value) {
    for (auto& item : items_) {
        if (item.first == name) {
            item.second = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::move(name), std::move(value));
}

// The returned pointer points into items_, so a later set that appends a name may reallocate the
// vector and leave the pointer dangling.
const Value* Args::get(std::string_view name) const {
    for (const auto& item : items_)
        if (item.first == name) return &item.second;
    return nullptr;
}

// Fallback number text, used when the bundle has no locale formatter or the formatter returns
// nothing.
std::string plain_number_text(double value) { return kiv::base::format_double(value); }

// Returns the first attribute whose id equals name, or null when there is none.
const Pattern* Message::attribute(std::string_view name) const {
    for (const auto& a : attributes)
        if (a.id == name) return &a.value;
    return nullptr;
}

// Returns the first attribute with that id, or null; terms and messages keep separate attribute
// lists.
const Pattern* Term::attribute(std::string_view name) const {
    for (const auto& a : attributes)
        if (a.id == name) return &a.value;
    return nullptr;
}

Bundle::Bundle(std::string locale) : locale_(std::move(locale)) {}

// The first definition wins: an id already in the bundle keeps its entry and the newcomer is only
// reported. Messages and terms are separate maps, so a message "a" and a term "-a" can coexist. An
// empty result means every entry was added. The resource's entries are moved out.
std::vector<std::string> Bundle::add_resource(Resource resource) {
    std::vector<std::string> errors;
    for (auto& m : resource.messages) {
        if (messages_.contains(m.id)) {
            errors.push_back("duplicate message id: " + m.id);
            continue;
        }
        // The key is a separate copy, so it does not depend on m.id while m itself is moved into
        // the map.
        std::string id = m.id;
        messages_.emplace(std::move(id), std::move(m));
    }
    for (auto& t : resource.terms) {
        if (terms_.contains(t.id)) {
            errors.push_back("duplicate term id: -" + t.id);
            continue;
        }
        std::string id = t.id;
        terms_.emplace(std::move(id), std::move(t));
    }
    return errors;
}

// Unlike resources, a function registered again under the same name replaces the earlier one.
void Bundle::add_function(std::string name, Function fn) { functions_[std::move(name)] = std::move(fn); }

const Message* Bundle::message(std::string_view id) const {
    auto it = messages_.find(id);
    return it == messages_.end() ? nullptr : &it->second;
}

const Term* Bundle::term(std::string_view id) const {
    auto it = terms_.find(id);
    return it == terms_.end() ? nullptr : &it->second;
}

namespace {

// Guards against patterns that expand without bound (a few messages referencing each
// other many times over).
constexpr std::size_t kMaxPlaceables = 100;

// Builds the short form used in error text and fallback output. For example, a term reference
// "brand" with attribute "gender" gives "-brand.gender", and a function "NUMBER" gives "NUMBER()".
std::string expression_display(const Expression& e) {
    using K = Expression::Kind;
    switch (e.kind) {
        case K::Variable: return "$" + e.text;
        case K::MessageReference: return e.attribute ? e.text + "." + *e.attribute : e.text;
        case K::TermReference: return "-" + (e.attribute ? e.text + "." + *e.attribute : e.text);
        case K::FunctionReference: return e.text + "()";
        default: return "???";
    }
}

// Counts the digits after the point: "1.50" has the dot at 1 and size 4, so 4 - 1 - 1 = 2, and "3"
// gives 0. This lets a literal keep its trailing zeros.
std::uint32_t decimal_places(std::string_view literal) {
    auto dot = literal.find('.');
    return dot == std::string_view::npos ? 0 : static_cast<std::uint32_t>(literal.size() - dot - 1);
}

}  // namespace

// Holds the state of one top-level formatting call. It tracks the arguments visible right now
// (swapped while inside a term), an optional error sink, one placeable count shared by all nested
// patterns, and the stack of patterns being expanded.
struct Resolver {
    Resolver(const Bundle& b, const Args* a, std::vector<std::string>* e) : bundle(b), args(a), errors(e) {}

    const Bundle& bundle;
    const Args* args;
    std::vector<std::string>* errors;
    // Counted across every nested message and term, not per pattern, so the limit bounds the total
    // expansion of one call.
    std::size_t placeables = 0;
    bool dirty = false;  // stopped early: too many placeables
    // Only patterns currently being expanded are listed. The same pattern reached twice side by
    // side is not a cycle.
    std::vector<const Pattern*> travelled;

    // When the caller passed no sink, errors are dropped and only the fallback text remains in the
    // output.
    void error(std::string e) {
        if (errors) errors->push_back(std::move(e));
    }

    // A string is written as is. A number goes through the locale formatter when there is one and
    // it gives text, otherwise through plain_number_text. A custom value formats itself, possibly
    // with a null formatter pointer. Any other alternative, such as an error value, writes
    // nothing.
    void write_value(std::string& out, const Value& v) {
        if (const auto* s = std::get_if<std::string>(&v)) {
            out += *s;
        } else if (const auto* n = std::get_if<Number>(&v)) {
            std::optional<std::string> t = bundle.intl_ ? bundle.intl_->format_number(*n) : std::nullopt;
            out += t ? *t : plain_number_text(n->value);
        } else if (const auto* c = std::get_if<std::shared_ptr<const CustomValue>>(&v)) {
            if (*c) out += (*c)->format(bundle.intl_.get());
        }
    }

    void pattern(std::string& out, const Pattern& p) {
        if (std::find(travelled.begin(), travelled.end(), &p) != travelled.end()) {
            error("cyclic reference");
            out += "{???}";
            return;
        }
        travelled.push_back(&p);
        // Isolation marks are added only when the pattern has more than one element. A pattern
        // that is a single placeable is written bare.
        const bool many = p.elements.size() > 1;
        for (const auto& el : p.elements) {
            if (dirty) break;
            if (!el.expression) {
                out += el.text;
                continue;
            }
            // At the 101st placeable the rest of this pattern is dropped. Because each enclosing
            // loop checks dirty first, every outer pattern stops too, so the output is left
            // partial.
            if (++placeables > kMaxPlaceables) {
                dirty = true;
                error("too many placeables");
                break;
            }
            using K = Expression::Kind;
            K k = el.expression->kind;
            // Message references, term references and string literals are not wrapped. Variables,
            // numbers, function calls, selections and nested placeables are.
            bool isolate = bundle.use_isolating_ && many && k != K::MessageReference && k != K::TermReference &&
                           k != K::StringLiteral;
            if (isolate) out += Bundle::kFirstStrongIsolate;
            expression(out, *el.expression);
            if (isolate) out += Bundle::kPopDirectionalIsolate;
        }
        // Popping here lets a later sibling reference to the same pattern expand normally. The
        // early break for too many placeables still reaches this pop.
        travelled.pop_back();
    }

    // A string selector matches only identifier keys with identical text. A number first compares
    // exactly with numeric keys, so 1 matches both [1] and [1.0]. Otherwise it compares its plural
    // category from the formatter, such as "one", with the key. Without a formatter no category
    // matches, and other selector values never match.
    bool matches(const Variant& v, const Value& selector) {
        if (const auto* s = std::get_if<std::string>(&selector)) return !v.numeric_key && v.key == *s;
        if (const auto* n = std::get_if<Number>(&selector)) {
            if (v.numeric_key) return v.key_number == n->value;
            if (!bundle.intl_) return false;
            return bundle.intl_->plural_category(*n) == v.key;
        }
        return false;
    }

    void expression(std::string& out, const Expression& e) {
        using K = Expression::Kind;
        switch (e.kind) {
            case K::Select: {
                // The first matching variant in source order wins. With no match, including when
                // the selector failed to resolve, the variant marked as default is used.
                Value sel = resolve(*e.inner);
                const Variant* chosen = nullptr;
                for (const auto& v : e.variants) {
                    if (matches(v, sel)) {
                        chosen = &v;
                        break;
                    }
                }
                if (!chosen)
                    for (const auto& v : e.variants)
                        if (v.is_default) chosen = &v;
                if (chosen) pattern(out, chosen->value);
                return;
            }
            case K::Placeable: expression(out, *e.inner); return;
            case K::MessageReference: {
                const Message* m = bundle.message(e.text);
                const Pattern* p = nullptr;
                // A message with only attributes has no value, so a bare reference to it takes the
                // error path below.
                if (m) p = e.attribute ? m->attribute(*e.attribute) : (m->value ? &*m->value : nullptr);
                if (!p) {
                    // The reference is reported, and its display form in braces stands in its
                    // place in the output.
                    error(m ? "unknown attribute or missing value: " + expression_display(e)
                            : "unknown message: " + e.text);
                    out += "{" + expression_display(e) + "}";
                    return;
                }
                pattern(out, *p);
                return;
            }
            case K::TermReference: {
                const Term* t = bundle.term(e.text);
                const Pattern* p = nullptr;
                if (t) p = e.attribute ? t->attribute(*e.attribute) : &t->value;
                if (!p) {
                    error("unknown term: " + expression_display(e));
                    out += "{" + expression_display(e) + "}";
                    return;
                }
                // A term sees only the named arguments of its call.
                Args local;
                if (e.arguments)
                    for (const auto& [name, arg] : e.arguments->named) local.set(name, resolve(arg));
                // The caller's arguments are restored once the term is done. A term called without
                // arguments gets the empty local set rather than the caller's, so any variable in
                // it is reported as unknown.
                const Args* saved = args;
                args = &local;
                pattern(out, *p);
                args = saved;
                return;
            }
            case K::Variable: {
                // With no argument set at all, every variable is unknown.
                const Value* v = args ? args->get(e.text) : nullptr;
                if (!v) {
                    error("unknown variable: $" + e.text);
                    out += "{$" + e.text + "}";
                    return;
                }
                write_value(out, *v);
                return;
            }
            case K::FunctionReference: {
                // An error value becomes "{NAME()}". Only an unknown function is reported; an
                // error value returned by a registered function adds no error message.
                Value v = call(e);
                if (std::holds_alternative<ErrorValue>(v)) {
                    out += "{" + e.text + "()}";
                    return;
                }
                write_value(out, v);
                return;
            }
            case K::StringLiteral: out += e.text; return;
            // Goes through resolve so that the literal's decimal places reach the formatter. For
            // example, {1.50} formats with at least 2 fraction digits.
            case K::NumberLiteral: write_value(out, resolve(e)); return;
        }
    }

    // Arguments are resolved in source order, positional first, then named into an Args. The
    // registered function receives both.
    Value call(const Expression& e) {
        auto it = bundle.functions_.find(e.text);
        if (it == bundle.functions_.end()) {
            error("unknown function: " + e.text + "()");
            return ErrorValue{};
        }
        std::vector<Value> positional;
        Args named;
        if (e.arguments) {
            for (const auto& a : e.arguments->positional) positional.push_back(resolve(a));
            for (const auto& [name, a] : e.arguments->named) named.set(name, resolve(a));
        }
        return it->second(positional, named);
    }

    // Produces a value rather than text, for selectors and call arguments. Literals, variables and
    // calls keep their type, so a number selector can still pick a plural variant. Every other
    // kind, such as a term attribute used as a selector, is formatted to a string through
    // expression and compared as text.
    Value resolve(const Expression& e) {
        using K = Expression::Kind;
        switch (e.kind) {
            case K::StringLiteral: return e.text;
            case K::NumberLiteral: {
                Number n{e.number, {}};
                if (auto places = decimal_places(e.text)) n.options.minimum_fraction_digits = places;
                return n;
            }
            case K::Variable: {
                const Value* v = args ? args->get(e.text) : nullptr;
                if (!v) {
                    error("unknown variable: $" + e.text);
                    // The resulting error value matches no variant key, so a selection falls back
                    // to its default.
                    return ErrorValue{};
                }
                return *v;
            }
            case K::FunctionReference: return call(e);
            default: {
                std::string s;
                expression(s, e);
                return s;
            }
        }
    }
};

// Appends to out without clearing it, so callers can build several patterns into one buffer.
void Bundle::format_pattern_into(std::string& out, const Pattern& pattern, const Args* args,
                                 std::vector<std::string>* errors) const {
    // The common case of one text element needs no resolver.
    if (pattern.elements.size() == 1 && !pattern.elements.front().expression) {
        out += pattern.elements.front().text;
        return;
    }
    // A new resolver is made per call, so the placeable limit and cycle tracking start fresh each
    // time.
    Resolver r{*this, args, errors};
    r.pattern(out, pattern);
}

std::string Bundle::format_pattern(const Pattern& pattern, const Args* args, std::vector<std::string>* errors) const {
    std::string out;
    format_pattern_into(out, pattern, args, errors);
    return out;
}

// Formats a single value the same way a placeable would, with no arguments, and discards any
// errors.
std::string Bundle::value_text(const Value& value) const {
    Resolver r{*this, nullptr, nullptr};
    std::string out;
    r.write_value(out, value);
    return out;
}

}  // namespace kiv::l10n::fluent
