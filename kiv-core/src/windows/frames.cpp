/*
 * Remembers native window frames (position, size and a maximized flag) across runs in a
 * tab-separated text file in the config directory, one line per key. read_lines loads the file as
 * lines, and parse_line and format_line convert between a line and a SavedFrame. save rewrites the
 * whole file through write_file_atomically, dropping the key's old line and appending the new one.
 * restore applies a saved frame when a window opens, and remember and save_all capture current
 * frames when a window closes or the app terminates. The monitors fallback gives restore at least
 * one area to test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kiv/base/log.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/core/dirs.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/reactive/runtime.hpp"
#include "windows/window_parts.hpp"

namespace kiv::core::windows {

// When the tree reports no monitors, answers one primary monitor named "0" at scale 1. Its
// geometry and work area are the root frame's size placed at the origin, or an empty rect when
// there is no root frame.
std::vector<MonitorInfo> monitors() {
    std::vector<MonitorInfo> list = tree::monitors();
    if (!list.empty()) return list;
    Rect area{};
    if (auto f = tree::root_frame()) area = Rect{0, 0, f->width, f->height};
    MonitorInfo synthesized;
    synthesized.connector = "0";
    synthesized.geometry = area;
    synthesized.work_area = area;
    synthesized.scale = 1.0;
    synthesized.primary = true;
    return {synthesized};
}

}  // namespace kiv::core::windows

namespace kiv::core::frames {

namespace {

constexpr const char* kTarget = "kiv_core::frames";

// Without a config directory there is no file, so read_lines answers an empty list and lookup
// finds nothing.
std::optional<std::filesystem::path> file_path() {
    auto dir = dirs::config_dir();
    if (!dir) return std::nullopt;
    return *dir / kFileName;
}

// Splits at every tab and keeps empty fields, so "a\t\tb" gives "a", "", "b", and a line with no
// tab gives one field. The views point into line, which must outlive them.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// A key holding a tab or a line end would break the one-line, tab-separated record, so save
// refuses such keys.
bool key_is_storable(std::string_view key) {
    return key.find_first_of("\t\n\r") == std::string_view::npos;
}

// min and max that answer the other operand when one is not a number.
double min_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

}  // namespace

// Any failure reads as "nothing saved": no config dir, an unopenable file, a read error or invalid
// UTF-8 all answer an empty list. A trailing newline adds no empty last line, because the loop
// stops once start reaches the text size.
std::vector<std::string> read_lines() {
    std::vector<std::string> lines;
    auto path = file_path();
    if (!path) return lines;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return lines;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return lines;
    if (!kiv::base::is_utf8(text)) return lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        // Trims one '\r' so CRLF files parse, but only on lines ended by '\n'.
        if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Fields are key, x, y, width, height and, at index 5, the maximized flag, which is true only for
// exactly "1". Fields past the sixth are ignored. x and y may be negative.
std::optional<SavedFrame> parse_line(std::string_view line) {
    std::vector<std::string_view> fields = split_tabs(line);
    if (fields.size() < 6) return std::nullopt;
    double n[4];
    for (int i = 0; i < 4; ++i) {
        auto v = base::parse_double(fields[static_cast<std::size_t>(i) + 1]);
        if (!v) return std::nullopt;
        n[i] = *v;
    }
    // NaN compares false here, so it passes this test; the finiteness test below rejects it.
    if (n[2] <= 0 || n[3] <= 0) return std::nullopt;
    // A size that is not finite cannot be given to a window.
    if (!std::isfinite(n[2]) || !std::isfinite(n[3])) return std::nullopt;
    return SavedFrame{std::string(fields[0]), n[0], n[1], n[2], n[3], fields[5] == "1"};
}

// Writes the six fields that parse_line reads back, with maximized as "1" or "0".
std::string format_line(const SavedFrame& f) {
    return f.key + '\t' + base::format_double(f.x) + '\t' + base::format_double(f.y) + '\t' +
           base::format_double(f.width) + '\t' + base::format_double(f.height) + '\t' + (f.maximized ? "1" : "0");
}

// Re-reads the file on every call. Unparseable lines are skipped, and the first line whose key
// matches wins.
std::optional<SavedFrame> lookup(std::string_view key) {
    for (const std::string& line : read_lines()) {
        auto f = parse_line(line);
        if (f && f->key == key) return f;
    }
    return std::nullopt;
}

// Answers nullopt on success or the strerror text on failure. Writes a hidden temp file beside the
// target, syncs it, then renames it over the target, so the file is never seen half-written. For
// example, "/cfg/frames" uses "/cfg/.frames.XXXXXX". The temp file is unlinked on every failure
// after it is created.
std::optional<std::string> write_file_atomically(const std::string& path, std::string_view text) {
    const std::filesystem::path target(path);
    const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::string(std::strerror(errno));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::optional<std::string>(std::strerror(err));
    };
    // The replacement keeps the permissions of the file it replaces (mkstemp makes 0600).
    struct stat old {};
    ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from done. EINTR retries the
    // same chunk.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    // Handled apart from fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return std::string(std::strerror(err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return std::string(std::strerror(err));
    }
    // The rename itself reaches the disk with the folder.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

// Read-modify-write of the whole file. Lines of other keys and unparseable lines keep their order,
// every parseable line with this key is dropped, and the new line goes last. A failure to create
// the directory returns silently, and write errors are only logged at debug level.
void save(const SavedFrame& frame) {
    if (!key_is_storable(frame.key)) {
        kiv::log::debug(kTarget, "remembered window frame not saved: the key holds a tab or a line end");
        return;
    }
    auto dir = dirs::config_dir();
    if (!dir) return;
    const std::filesystem::path path = *dir / kFileName;
    std::vector<std::string> kept;
    for (std::string& line : read_lines()) {
        auto f = parse_line(line);
        if (!f || f->key != frame.key) kept.push_back(std::move(line));
    }
    kept.push_back(format_line(frame));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return;
    std::string text;
    for (const std::string& line : kept) {
        text += line;
        text += '\n';
    }
    if (auto error = write_file_atomically(path.string(), text))
        kiv::log::debug(kTarget, "remembered window frame not saved: {}", *error);
}

// The overlap of the saved rect with area must be at least 64 wide and 32 tall. For example,
// x=1900, width=800 against an area at x=0, width=1920 gives min(2700,1920)-max(1900,0)=20, which
// is too narrow. Disjoint rects give negative values.
bool position_fits(const SavedFrame& f, const Rect& a) {
    const double horizontal = min_num(f.x + f.width, a.x + a.width) - max_num(f.x, a.x);
    const double vertical = min_num(f.y + f.height, a.y + a.height) - max_num(f.y, a.y);
    return horizontal >= 64 && vertical >= 32;
}

// Stores the key on the entry first, so remember and save_all work even when nothing is saved yet.
void restore(NodeId node, std::string key) {
    windows::set_frame_key(node, key);
    std::optional<SavedFrame> saved = lookup(key);
    if (!saved) return;
    bool keep_position = false;
    // The position is kept only if the frame fits some monitor's work area, or its geometry when
    // there is no work area. The size is applied either way.
    for (const MonitorInfo& m : windows::monitors()) {
        if (position_fits(*saved, m.work_area.value_or(m.geometry))) {
            keep_position = true;
            break;
        }
    }
    std::optional<WindowEntry> e = windows::entry(node);
    if (e && std::holds_alternative<NativeHost>(e->host)) {
        WindowCommand::Frame command;
        if (keep_position) command.position = std::make_pair(saved->x, saved->y);
        command.size = Size{saved->width, saved->height};
        tree::set_window_mode(node, WindowRequest{WindowCommand{command}});
    }
    // Maximized goes through the state signal, whose effect in insert_entry sends it to a native
    // window.
    if (saved->maximized && e) e->state.set(WindowState::Maximized);
}

// Minimized and fullscreen states are not saved, which keeps the last normal or maximized frame.
void remember(NodeId node, std::string_view key, WindowState state) {
    if (state == WindowState::Minimized || state == WindowState::Fullscreen) return;
    std::optional<WindowFrame> native = tree::with_tree([&](Tree& t) { return t.window_frame(node); });
    if (!native) return;
    double width = native->width, height = native->height;
    // The position comes from the native frame, while the size prefers the tree's layout frame
    // when one exists.
    if (auto f = tree::frame(node)) {
        width = f->width;
        height = f->height;
    }
    save(SavedFrame{std::string(key), native->x, native->y, width, height, state == WindowState::Maximized});
}

// Snapshots the native entries that have a frame key inside the list borrow, then calls remember
// outside it, since the state read goes through windows::entry, which borrows the list again.
void save_all() {
    std::vector<std::pair<NodeId, std::string>> targets =
        window_parts().windows.with([](std::vector<WindowEntry>& list) {
            std::vector<std::pair<NodeId, std::string>> out;
            for (const WindowEntry& w : list)
                if (std::holds_alternative<NativeHost>(w.host) && w.frame_key) out.emplace_back(w.node, *w.frame_key);
            return out;
        });
    for (auto& [node, key] : targets) {
        WindowState state = WindowState::Normal;
        if (auto e = windows::entry(node))
            state = reactive::untrack([&] { return e->state.try_get(); }).value_or(WindowState::Normal);
        remember(node, key, state);
    }
}

}  // namespace kiv::core::frames
