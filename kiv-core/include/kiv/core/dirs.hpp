#pragma once
// Per-user directories resolved afresh from the environment on every call, and the
// application's own font files with the family names read from their 'name' table.
// Nothing here creates a directory or a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::core::dirs {

inline constexpr const char* kAppId = "dev.tolvane.nimbrel";
inline constexpr const char* kFallbackName = "kiv-app";

enum class DirKind : std::uint8_t { Data, Cache, Config };

std::string app_dir_name();
// The derivation of app_dir_name from an identifier.
std::string sanitize_dir_name(std::string_view id);
std::optional<std::filesystem::path> base_dir(DirKind kind, const std::string& app_dir);
std::optional<std::filesystem::path> config_dir();

}  // namespace kiv::core::dirs

namespace kiv::core::fonts {

struct FontNames {
    std::string family;
    std::optional<std::string> postscript_name;
    bool operator==(const FontNames&) const = default;
};

std::optional<std::filesystem::path> font_root();
// ttf, otf and ttc regular files of `folder` (not its subfolders), in path order.
std::vector<std::filesystem::path> font_files_in(const std::filesystem::path& folder);
std::vector<std::filesystem::path> font_files();
// Family (typographic family first) and PostScript name from the bytes of a font
// file; none for anything malformed. Every offset is checked against the file.
std::optional<FontNames> font_names(std::span<const std::uint8_t> bytes);

}  // namespace kiv::core::fonts
