/*
 * Runs a semicolon-separated script of test commands against the node tree. parse splits each
 * command into up to three colon-separated parts: first, an optional second, and a rest that keeps
 * any further colons. run treats "shot" as a window capture written to a file. Any other first
 * part is a node id, and the second part names an action that is turned into synthesized backend
 * events: taps at the node's centre, a three-event drag, clicks, text, values, toggles and
 * selections. Unknown ids and failed captures are logged and skipped without stopping the script.
 */
#include "kiv/core/autodrive.hpp"

#include <cstdio>
#include <limits>

#include "kiv/base/log.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"

namespace kiv::core::autodrive {

namespace {

constexpr const char* kTarget = "kiv_core";

std::string quoted(std::string_view id) {
    std::string out = "\"";
    for (unsigned char c : id) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Failure to open the file is silent and the write result is ignored; an empty byte vector still
// opens the file in "wb" mode, which truncates it.
void write_whole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (!bytes.empty()) (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

std::vector<Command> parse(std::string_view script) {
    std::vector<Command> out;
    std::size_t start = 0;
    // Using "<=" lets the loop reach the piece after the last ';', and empty pieces are skipped,
    // so "a;;b;" yields two commands. "btn:text:a:b" becomes first "btn", second "text", rest
    // "a:b".
    while (start <= script.size()) {
        std::size_t end = script.find(';', start);
        if (end == std::string_view::npos) end = script.size();
        std::string_view text = script.substr(start, end - start);
        start = end + 1;
        if (text.empty()) continue;
        Command c;
        const std::size_t a = text.find(':');
        if (a == std::string_view::npos) {
            c.first = std::string(text);
        } else {
            c.first = std::string(text.substr(0, a));
            std::string_view tail = text.substr(a + 1);
            const std::size_t b = tail.find(':');
            if (b == std::string_view::npos) {
                c.second = std::string(tail);
            } else {
                c.second = std::string(tail.substr(0, b));
                c.rest = std::string(tail.substr(b + 1));
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Empty text gives 0. Text with one optional sign followed only by digits is parsed, and anything
// else gives -1, as does a value the parser rejects. "-1" and invalid text therefore give the same
// result.
std::int64_t parse_select(std::string_view text) noexcept {
    if (text.empty()) return 0;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty()) return -1;
    for (char c : digits)
        if (c < '0' || c > '9') return -1;
    auto v = base::parse_int<std::int64_t>(text, base::ParseOptions{true});
    return v ? *v : -1;
}

// Text that does not parse as a number gives 0.0.
double parse_number(std::string_view text) noexcept {
    auto v = base::parse_double(text);
    return v ? *v : 0.0;
}

void run(std::string_view script) {
    for (const Command& c : parse(script)) {
        if (c.first == "shot") {
            // Everything after the first ":" is the path, ":" included.
            std::string path;
            // "shot:/tmp/a:b.png" is split into second "/tmp/a" and rest "b.png" and rejoined as
            // "/tmp/a:b.png"; with no second part the path stays empty.
            if (c.second) path = *c.second + (c.rest ? ":" + *c.rest : std::string());
            PngResult png = tree::capture_window();
            if (!png) {
                kiv::log::warn(kTarget, "kiv autodrive: snapshot failed: {}", png.error());
                continue;
            }
            write_whole(path, *png);
            continue;
        }
        std::optional<NodeId> node = tree::find_by_id(c.first);
        // The tail runs after every lookup, including ones that find nothing.
        tree::access_tail();
        if (!node) {
            kiv::log::warn(kTarget, "kiv autodrive: id {} not found", quoted(c.first));
            continue;
        }
        // An id with no action word only checks that the node exists.
        if (!c.second) continue;
        const std::string& word = *c.second;
        const std::uint64_t target = node->to_u64();
        if (word == "tap") {
            // Taps land at the centre in node-local coordinates: a 100×40 frame gives (50, 20). A
            // node without a frame gets no event.
            if (auto f = tree::frame(*node)) tree::emit_event(target, BackendEvent::tapped(f->width / 2, f->height / 2));
        } else if (word == "drag") {
            auto f = tree::frame(*node);
            if (!f) continue;
            const double cx = f->width / 2, cy = f->height / 2;
            // The offset comes from the rest as "dx:dy" and stays zero when either half fails to
            // parse. "drag:30:-10" on a 100×40 frame emits an event at (50, 20), then two at (80,
            // 10) with the last argument 1 and then 2.
            double dx = 0, dy = 0;
            if (c.rest) {
                const std::size_t colon = c.rest->find(':');
                if (colon != std::string::npos) {
                    auto x = base::parse_double(std::string_view(*c.rest).substr(0, colon));
                    auto y = base::parse_double(std::string_view(*c.rest).substr(colon + 1));
                    if (x && y) {
                        dx = *x;
                        dy = *y;
                    }
                }
            }
            tree::emit_event(target, BackendEvent::dragged(cx, cy, 0, 0, 0));
            tree::emit_event(target, BackendEvent::dragged(cx + dx, cy + dy, dx, dy, 1));
            tree::emit_event(target, BackendEvent::dragged(cx + dx, cy + dy, dx, dy, 2));
        } else if (word == "press") {
            tree::emit_event(target, BackendEvent::clicked());
        } else if (!c.rest) {
            continue;
        } else if (word == "text") {
            tree::input_text(*node, *c.rest);
            tree::access_tail();
            tree::emit_event(target, BackendEvent::text_changed(*c.rest));
        } else if (word == "value") {
            tree::emit_event(target, BackendEvent::value_changed(parse_number(*c.rest)));
        } else if (word == "toggle") {
            // Only the exact text "true" toggles on; "True" or "1" toggle off.
            tree::emit_event(target, BackendEvent::switch_toggled(*c.rest == "true"));
        } else if (word == "select") {
            // A negative selection wraps when cast, so invalid text (-1) arrives as the largest
            // 64-bit value.
            tree::emit_event(target, BackendEvent::selected(static_cast<std::uint64_t>(parse_select(*c.rest))));
        }
    }
}

}  // namespace kiv::core::autodrive
