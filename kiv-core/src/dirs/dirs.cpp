/*
 * Resolves per-app directories and font files. The dirs part builds a filesystem-safe app
 * directory name from KIV_APP_ID or a built-in id. It then picks cache, data or config locations
 * from kiv variables, then XDG variables, then HOME, and accepts only absolute values. The fonts
 * part finds a font folder from KIV_FONT_ROOT or beside the executable, lists .ttf, .otf and .ttc
 * files in sorted order, and reads a font's family and PostScript names from its name table using
 * bounds-checked big-endian reads. A small UTF-8 decoder and a Unicode white-space test serve both
 * parts.
 */
#include "kiv/core/dirs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "kiv/base/utf8.hpp"

namespace kiv::core::dirs {

namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes come back as U+FFFD of length 1.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // Requires i < s.size(). Lead bytes C2–DF start two-byte sequences, E0–EF three-byte and F0–F4
    // four-byte ones, while 80–C1 give U+FFFD. On a bad continuation, i advances by one byte only,
    // so the next byte is decoded afresh. "\xC3\xA9" gives 0xE9 and advances by 2.
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        // Returns -1 when the sequence runs past the end or the byte is not a continuation byte.
        if (i + k >= s.size()) return -1;
        auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) { ++i; return b0; }
    int len = (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC2 && b0 < 0xE0) ? 2 : 0;
    if (len == 0) { ++i; return 0xFFFD; }
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; ++k) {
        int c = cont(static_cast<std::size_t>(k));
        if (c < 0) { ++i; return 0xFFFD; }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t before = i;
        char32_t cp = next_code_point(s, i);
        // Invalid bytes also decode to U+FFFD, so a replacement character is accepted only when
        // the input really held its three-byte encoding EF BF BD.
        if (cp == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

// A variable's value when it is set and absolute.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return std::nullopt;
    return std::filesystem::path(v);
}

}  // namespace

// Quotes, *, /, :, <, >, ?, \, |, C0 controls and 0x7F–0x9F become '_', and bytes that fail to
// decode are copied unchanged. cps keeps each code point's byte offset so trimming by code point
// can cut the byte string. Replacement happens before trimming, so "  My:App  " gives "My_App" but
// "App\t" gives "App_".
std::string sanitize_dir_name(std::string_view id) {
    // Replace the forbidden characters, keeping everything else as it is.
    std::string replaced;
    std::vector<std::pair<std::size_t, char32_t>> cps;  // start offset in `replaced`, code point
    for (std::size_t i = 0; i < id.size();) {
        std::size_t start = i;
        char32_t cp = next_code_point(id, i);
        const bool bad = cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' ||
                         cp == '\\' || cp == '|' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        cps.emplace_back(replaced.size(), bad ? U'_' : cp);
        if (bad) replaced.push_back('_');
        else replaced.append(id.substr(start, i - start));
    }
    // Trim Unicode white space at both ends.
    std::size_t first = 0, last = cps.size();
    while (first < last && is_unicode_space(cps[first].second)) ++first;
    while (last > first && is_unicode_space(cps[last - 1].second)) --last;
    std::string out;
    if (first < last) {
        std::size_t from = cps[first].first;
        std::size_t to = last < cps.size() ? cps[last].first : replaced.size();
        out = replaced.substr(from, to - from);
    }
    // An empty result, "." or ".." falls back to kFallbackName, so the name never refers to the
    // current or parent directory.
    if (out.empty() || out == "." || out == "..") return kFallbackName;
    return out;
}

std::string app_dir_name() {
    const char* v = std::getenv("KIV_APP_ID");
    std::string_view id = kAppId;
    // KIV_APP_ID is used only when it is non-empty valid UTF-8; otherwise the built-in id is
    // sanitized.
    if (v != nullptr && *v != '\0' && valid_utf8(v)) id = v;
    return sanitize_dir_name(id);
}

// Order: KIV_CACHE_DIR (cache only, used as is), then KIV_DATA_DIR with "cache", itself or
// "config", then the XDG variable plus app_dir, then HOME with its conventional subfolder plus
// app_dir. Relative values are ignored. HOME=/home/u for config and app "demo" gives
// /home/u/.config/demo. With none set, the result is none.
std::optional<std::filesystem::path> base_dir(DirKind kind, const std::string& app_dir) {
    if (kind == DirKind::Cache) {
        if (auto d = absolute_env("KIV_CACHE_DIR")) return d;
    }
    if (auto d = absolute_env("KIV_DATA_DIR")) {
        switch (kind) {
            case DirKind::Cache: return *d / "cache";
            case DirKind::Data: return d;
            case DirKind::Config: return *d / "config";
        }
    }
    const char* xdg = kind == DirKind::Cache ? "XDG_CACHE_HOME" : kind == DirKind::Data ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME";
    if (auto d = absolute_env(xdg)) return *d / app_dir;
    if (auto home = absolute_env("HOME")) {
        const char* sub = kind == DirKind::Cache ? ".cache" : kind == DirKind::Data ? ".local/share" : ".config";
        return *home / sub / app_dir;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() { return base_dir(DirKind::Config, app_dir_name()); }

}  // namespace kiv::core::dirs

namespace kiv::core::fonts {

namespace {

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    // The executable is found through the Linux /proc/self/exe link; any failure gives none.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

// Big-endian readers over the whole file; every bound checked in 64-bit arithmetic.
struct Reader {
    std::span<const std::uint8_t> bytes;
    // Compares the length with what remains after offset instead of adding them, so large offsets
    // read from the file cannot wrap around.
    bool has(std::uint64_t offset, std::uint64_t length) const {
        return offset <= bytes.size() && length <= bytes.size() - offset;
    }
    std::optional<std::uint16_t> u16(std::uint64_t at) const {
        if (!has(at, 2)) return std::nullopt;
        return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    }
    std::optional<std::uint32_t> u32(std::uint64_t at) const {
        if (!has(at, 4)) return std::nullopt;
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    }
};

// Each surrogate pair combines into one code point (D83D DE00 gives 0x1F600); unpaired surrogates
// and a trailing odd byte each become U+FFFD.
std::u32string utf16be(std::span<const std::uint8_t> s) {
    std::u32string out;
    std::size_t n = s.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t u = static_cast<char32_t>((s[2 * i] << 8) | s[2 * i + 1]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                char32_t l = static_cast<char32_t>((s[2 * i + 2] << 8) | s[2 * i + 3]);
                if (l >= 0xDC00 && l <= 0xDFFF) {
                    out.push_back(0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
                    ++i;
                    continue;
                }
            }
            out.push_back(0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(u);
        }
    }
    if (s.size() % 2 != 0) out.push_back(0xFFFD);
    return out;
}

// Strips Unicode white space from both ends before encoding to UTF-8, so a name made only of
// spaces comes out empty.
std::string trimmed_utf8(const std::u32string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && dirs::is_unicode_space(s[a])) ++a;
    while (b > a && dirs::is_unicode_space(s[b - 1])) --b;
    std::string out;
    for (std::size_t i = a; i < b; ++i) kiv::base::append_utf8(out, s[i]);
    return out;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// KIV_FONT_ROOT is used only when it is valid UTF-8 and an existing directory. Otherwise three
// paths relative to the executable's folder are tried in order.
std::optional<std::filesystem::path> font_root() {
    const char* v = std::getenv("KIV_FONT_ROOT");
    if (v != nullptr && dirs::valid_utf8(v) && is_dir(v)) return std::filesystem::path(v);
    auto exe = executable_dir();
    if (!exe) return std::nullopt;
    for (const char* rel : {"../Resources/fonts", "Resources/fonts", "fonts"}) {
        auto p = *exe / rel;
        if (is_dir(p)) return p;
    }
    return std::nullopt;
}

// The listing is not recursive and extensions match case-insensitively, so "A.TTF" is included. An
// iteration error stops the scan and keeps the files found so far. Sorting gives the same order
// whatever order the directory yields.
std::vector<std::filesystem::path> font_files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        std::string ext = path.extension().string();
        // A length below 2 skips files with no extension or a bare ".".
        if (ext.size() < 2 || !dirs::valid_utf8(ext)) continue;
        ext = lower_ascii(ext.substr(1));
        if (ext != "ttf" && ext != "otf" && ext != "ttc") continue;
        std::error_code fe;
        if (!std::filesystem::is_regular_file(path, fe)) continue;  // follows symbolic links
        out.push_back(path);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::vector<std::filesystem::path> font_files() {
    auto root = font_root();
    if (!root) return {};
    return font_files_in(*root);
}

// For a collection ("ttcf") only the first font is read, using the offset stored at byte 12. The
// name table is located through 16-byte directory entries. Within it, record count is at 2, string
// storage at 4, and 12-byte records start at 6. A record past the table's end rejects the whole
// font, while a string past the end skips only that record.
std::optional<FontNames> font_names(std::span<const std::uint8_t> bytes) {
    Reader r{bytes};
    if (bytes.size() < 4) return std::nullopt;
    std::uint64_t base = 0;
    if (bytes[0] == 't' && bytes[1] == 't' && bytes[2] == 'c' && bytes[3] == 'f') {
        if (bytes.size() < 16) return std::nullopt;
        // The size check of 16 guarantees the four bytes at 12 exist.
        base = *r.u32(12);
    }
    auto version = r.u32(base);
    if (!version) return std::nullopt;
    if (*version != 0x00010000u && *version != 0x4F54544Fu /* OTTO */ && *version != 0x74727565u /* true */)
        return std::nullopt;
    auto count = r.u16(base + 4);
    if (!count) return std::nullopt;
    std::optional<std::uint64_t> table_offset, table_length;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint64_t entry = base + 12 + i * 16;
        if (!r.has(entry, 16)) break;  // only the entries that fit
        if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(entry), bytes.begin() + static_cast<std::ptrdiff_t>(entry + 4), "name")) {
            table_offset = *r.u32(entry + 8);
            table_length = *r.u32(entry + 12);
            break;
        }
    }
    // A length of at least 6 guarantees the header reads at offsets 2 and 4 below succeed.
    if (!table_offset || !r.has(*table_offset, *table_length) || *table_length < 6) return std::nullopt;
    const std::uint64_t t = *table_offset, len = *table_length;
    Reader table{bytes.subspan(t, len)};
    const std::uint16_t records = *table.u16(2);
    const std::uint16_t strings = *table.u16(4);
    struct Best {
        int priority = -1;
        std::string text;
    };
    Best family, typographic, postscript;
    for (std::uint64_t i = 0; i < records; ++i) {
        const std::uint64_t rec = 6 + i * 12;
        if (!table.has(rec, 12)) return std::nullopt;
        const std::uint16_t platform = *table.u16(rec), encoding = *table.u16(rec + 2), language = *table.u16(rec + 4),
                            name_id = *table.u16(rec + 6), length = *table.u16(rec + 8), offset = *table.u16(rec + 10);
        // Name IDs 1, 16 and 6 fill the family, typographic-family and PostScript slots; other IDs
        // are ignored.
        Best* slot = name_id == 1 ? &family : name_id == 16 ? &typographic : name_id == 6 ? &postscript : nullptr;
        if (slot == nullptr) continue;
        const std::uint64_t at = std::uint64_t{strings} + offset;
        if (!table.has(at, length)) continue;
        auto raw = table.bytes.subspan(at, length);
        int priority;
        std::u32string text;
        if (platform == 3 || platform == 0) {
            // Windows records in language 0x0409 rank 3, other Windows records 2, Unicode-platform
            // records 1, Macintosh encoding 0 records 0; other platforms are skipped.
            priority = platform == 0 ? 1 : (language == 0x0409 ? 3 : 2);
            text = utf16be(raw);
        } else if (platform == 1 && encoding == 0) {
            priority = 0;
            // Each Macintosh byte becomes the code point with the same number.
            for (std::uint8_t b : raw) text.push_back(b);
        } else {
            continue;
        }
        std::string value = trimmed_utf8(text);
        if (value.empty()) continue;
        // A strictly higher priority is required, so among equal-priority records the first one
        // kept wins.
        if (priority > slot->priority) *slot = Best{priority, std::move(value)};
    }
    FontNames out;
    // The typographic family is preferred over the plain family, a font with neither yields none,
    // and the PostScript name is optional.
    if (typographic.priority >= 0) out.family = typographic.text;
    else if (family.priority >= 0) out.family = family.text;
    else return std::nullopt;
    if (postscript.priority >= 0) out.postscript_name = postscript.text;
    return out;
}

}  // namespace kiv::core::fonts
