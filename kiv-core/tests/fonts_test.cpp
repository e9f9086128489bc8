/*
 * Tests fonts::font_names against font bytes assembled in memory. make_font lays out a minimal
 * file: a header, one table-directory entry, and a name table built from NameRecord entries, all
 * written big-endian by put16 and put32. Tests then patch single fields to check which record
 * supplies each name, how a collection is read, and that bad offsets, lengths and counts give no
 * result. Another test lists font files in a temporary directory. The last compares names read
 * from installed fonts with fc-query output, which it captures and cuts with run and split.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core_fixture.hpp"
#include "kiv/core/dirs.hpp"

namespace kiv::core::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Writes the low 16 bits big-endian, dropping any higher bits of v; the caller must keep at + 1
// inside b.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
// High half first, so 0x12345678 lands as the bytes 12 34 56 78.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

// One entry of the name table; text holds the stored bytes as made by utf16 or latin.
struct NameRecord {
    std::uint16_t platform, encoding, language, name_id;
    Bytes text;
};

// Each UTF-16 code unit becomes two bytes, high byte first; surrogate pairs pass through as their
// two units.
Bytes utf16(std::u16string s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}
// Copies each char as one byte, with no conversion.
Bytes latin(std::string s) { return Bytes(s.begin(), s.end()); }

// A font with one table, 'name', holding `records`.
Bytes make_font(const std::vector<NameRecord>& records, std::uint32_t version = 0x00010000) {
    // A 12-byte header followed by one 16-byte directory entry: the tag goes at offset 12, the
    // table's offset at 20 and its length at 24.
    Bytes font(12 + 16, 0);
    put32(font, 0, version);
    // Number of directory entries, at offset 4.
    put16(font, 4, 1);
    std::memcpy(font.data() + 12, "name", 4);
    // A 6-byte name header, holding a zero field, the record count and the offset of the strings,
    // then 12 bytes per record. The strings follow the records, so the strings offset equals this
    // size; two records give 6 + 24 = 30.
    Bytes table(6 + 12 * records.size(), 0);
    put16(table, 2, static_cast<std::uint16_t>(records.size()));
    put16(table, 4, static_cast<std::uint16_t>(table.size()));
    Bytes strings;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        std::size_t at = 6 + 12 * i;
        put16(table, at, r.platform);
        put16(table, at + 2, r.encoding);
        put16(table, at + 4, r.language);
        put16(table, at + 6, r.name_id);
        put16(table, at + 8, static_cast<std::uint16_t>(r.text.size()));
        // Relative to the start of the strings, and grown as each text is appended.
        put16(table, at + 10, static_cast<std::uint16_t>(strings.size()));
        strings.insert(strings.end(), r.text.begin(), r.text.end());
    }
    table.insert(table.end(), strings.begin(), strings.end());
    // font.size() is still 28 here, so the table begins right after the directory.
    put32(font, 12 + 8, static_cast<std::uint32_t>(font.size()));
    put32(font, 12 + 12, static_cast<std::uint32_t>(table.size()));
    font.insert(font.end(), table.begin(), table.end());
    return font;
}

// For the family, the platform 3 record with language 0x0409 is chosen over the platform 1 record
// and the 0x040C one, with its surrounding spaces trimmed. For name id 6, the platform 3 record is
// chosen over the platform 0 one. The name id 2 record plays no part.
TEST(FontNames, PriorityTypographicFamilyAndPostScriptName) {
    Bytes font = make_font({
        {1, 0, 0, 1, latin("Mac Family")},
        {3, 1, 0x0409, 1, utf16(u"  Win Family  ")},
        {3, 1, 0x040C, 1, utf16(u"Famille")},
        {0, 3, 0, 6, utf16(u"Uni-PS")},
        {3, 1, 0x0409, 6, utf16(u"Win-PS")},
        {3, 1, 0x0409, 2, utf16(u"Regular")},
    });
    EXPECT_EQ(fonts::font_names(font), (fonts::FontNames{"Win Family", "Win-PS"}));

    Bytes typographic = make_font({
        {3, 1, 0x0409, 1, utf16(u"Sans Light")},
        {1, 0, 0, 16, latin("Sans")},
    });
    // A name id 16 record is taken over the name id 1 record, even from platform 1. With no name
    // id 6 record, the PostScript name is absent.
    EXPECT_EQ(fonts::font_names(typographic), (fonts::FontNames{"Sans", std::nullopt}));

    Bytes odd = make_font({
        {3, 1, 0x0409, 1, utf16(u"   ")},                      // empty after trimming: skipped
        {3, 1, 0x0411, 1, Bytes{0xD8, 0x00, 0x00, 0x41}},      // lone surrogate
        {2, 0, 0, 1, latin("ISO")},                            // other platform: skipped
        {1, 1, 0, 1, latin("MacJapanese")},                    // other Mac encoding: skipped
    });
    // Every other record is skipped, so the family comes from the language 0x0411 record: its
    // unpaired high surrogate turns into the bytes shown, followed by A.
    EXPECT_EQ(fonts::font_names(odd), (fonts::FontNames{"\xEF\xBF\xBD" "A", std::nullopt}));
}

TEST(FontNames, CollectionReadsItsFirstFont) {
    Bytes inner = make_font({{3, 1, 0x0409, 1, utf16(u"First")}}, 0x4F54544F);
    Bytes ttc(16, 0);
    std::memcpy(ttc.data(), "ttcf", 4);
    // Offset of the first font, right after the 16-byte collection header.
    put32(ttc, 12, 16);
    // The inner font's table offsets are absolute: shift them by the header.
    put32(inner, 12 + 8, static_cast<std::uint32_t>(12 + 16 + 16));
    ttc.insert(ttc.end(), inner.begin(), inner.end());
    EXPECT_EQ(fonts::font_names(ttc), (fonts::FontNames{"First", std::nullopt}));
}

// Each case alters one field of a valid font, and every one must give nullopt.
TEST(FontNames, MalformedAndHostileFilesGiveNone) {
    Bytes good = make_font({{3, 1, 0x0409, 1, utf16(u"Good")}});
    ASSERT_TRUE(fonts::font_names(good).has_value());
    std::vector<std::pair<std::string, Bytes>> cases;
    cases.push_back({"short", Bytes{0, 1, 0}});
    cases.push_back({"short collection", latin("ttcf\0\0\0\0")});
    Bytes v = good; put32(v, 0, 0x12345678); cases.push_back({"bad version", v});
    // This offset plus the table length goes past 32 bits, so the bounds check must not wrap
    // around to a small value.
    Bytes t = good; put32(t, 12 + 8, 0xFFFFFFF0u); cases.push_back({"table offset near 4 GiB", t});
    Bytes l = good; put32(l, 12 + 12, 0xFFFFFFFFu); cases.push_back({"table length beyond the file", l});
    Bytes s = good; put32(s, 12 + 12, 5); cases.push_back({"name table under 6 bytes", s});
    // 28 + 2 is the record-count field of the name table.
    Bytes n = good; put16(n, 12 + 16 + 2, 0xFFFF); cases.push_back({"record count beyond the table", n});
    Bytes c = good; std::memcpy(c.data() + 12, "head", 4); cases.push_back({"no name table", c});
    Bytes ttc(16, 0); std::memcpy(ttc.data(), "ttcf", 4); put32(ttc, 12, 0xFFFFFFFFu);
    cases.push_back({"collection offset beyond the file", ttc});
    for (auto& [what, bytes] : cases) EXPECT_EQ(fonts::font_names(bytes), std::nullopt) << what;

    // A directory count beyond the file reads only the entries that fit.
    Bytes d = good;
    // A directory count of 0xFFFF at offset 4; only the entries that fit are read, so the name
    // table, which is the first entry, is still found.
    put16(d, 4, 0xFFFF);
    EXPECT_EQ(fonts::font_names(d), (fonts::FontNames{"Good", std::nullopt}));

    // A string pointing outside the table is skipped, not read.
    Bytes o = make_font({{3, 1, 0x0409, 1, utf16(u"Outside")}, {1, 0, 0, 1, latin("Mac")}});
    // 28 + 6 + 10 is the first record's string offset. Pointing it past the table skips that
    // record, so the Mac record supplies the family.
    put16(o, 12 + 16 + 6 + 10, 0xFFF0);
    EXPECT_EQ(fonts::font_names(o), (fonts::FontNames{"Mac", std::nullopt}));
}

// Files ending in ttf, otf or ttc in any letter case are listed, sorted by path, and a symlink to
// an existing font is kept. A directory named like a font, a dangling symlink, woff, a double
// extension and a name without an extension are all left out.
TEST(FontFiles, FontExtensionsInAnyCaseAreListedInPathOrder) {
    char tmpl[] = "/tmp/kiv-fonts-XXXXXX";
    // mkdtemp replaces the X characters in tmpl and creates the directory.
    fs::path dir = ::mkdtemp(tmpl);
    for (const char* name : {"b.TTF", "a.otf", "c.TtC", "d.woff", "e.ttf.txt", "noext"}) std::ofstream(dir / name) << "x";
    fs::create_directory(dir / "sub.ttf");
    fs::create_symlink(dir / "a.otf", dir / "link.ttf");
    fs::create_symlink(dir / "missing.ttf", dir / "dangling.ttf");
    auto files = fonts::font_files_in(dir);
    std::vector<std::string> names;
    for (auto& f : files) names.push_back(f.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"a.otf", "b.TTF", "c.TtC", "link.ttf"}));
    {
        // While env lives, font_root reports dir and font_files finds the same four files.
        ScopedEnv env("KIV_FONT_ROOT", dir.c_str());
        EXPECT_EQ(fonts::font_root(), dir);
        EXPECT_EQ(fonts::font_files().size(), 4u);
    }
    // A missing directory gives an empty list.
    EXPECT_TRUE(fonts::font_files_in(dir / "nowhere").empty());
    fs::remove_all(dir);
}

// Returns the command's standard output, or an empty string when popen fails; the exit status is
// ignored.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Always returns at least one element, and a trailing separator gives a final empty string:
// splitting "a\n" on newline gives {"a", ""}.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// The names read from the system's own fonts agree with what fontconfig reads from them.
TEST(FontNames, AgreeWithFcQueryForInstalledFonts) {
    std::vector<std::string> files;
    // One file per line; only lower-case ttf, otf and ttc endings are kept, since ends_with is
    // case-sensitive.
    for (auto& line : split(run("fc-list --format '%{file}\\n' 2>/dev/null"), '\n')) {
        if (line.ends_with(".ttf") || line.ends_with(".otf") || line.ends_with(".ttc")) files.push_back(line);
    }
    if (files.empty()) GTEST_SKIP() << "no TrueType or OpenType fonts installed";
    // Sorting and then keeping the first 12 bounds the run time and picks the same files on each
    // run.
    std::sort(files.begin(), files.end());
    if (files.size() > 12) files.resize(12);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto names = fonts::font_names(bytes);
        ASSERT_TRUE(names.has_value()) << file;
        // Index 0 only: a collection is read through its first font.
        std::string q = run("fc-query --index 0 --format '%{family}\\t%{postscriptname}\\n' '" + file + "'");
        // Only the first output line is used. The family field may hold several comma-separated
        // names, and the name read must be one of them.
        auto fields = split(split(q, '\n').front(), '\t');
        ASSERT_EQ(fields.size(), 2u) << q;
        auto families = split(fields[0], ',');
        EXPECT_NE(std::find(families.begin(), families.end(), names->family), families.end())
            << file << ": " << names->family << " not in " << fields[0];
        // A font without a PostScript name is compared as the empty string.
        EXPECT_EQ(names->postscript_name.value_or(""), fields[1]) << file;
    }
}

}  // namespace
}  // namespace kiv::core::test
