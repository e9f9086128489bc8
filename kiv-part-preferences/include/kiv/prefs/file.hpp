#pragma once
// The preference store file: text keys and values, one "key=value" line per entry in
// key order, with backslash escapes. Every operation reads the whole file; every change
// rewrites it through a temporary file that is synced and renamed over it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::prefs {

// Ordered by byte-wise comparison of the UTF-8 keys.
using PrefStore = std::map<std::string, std::string, std::less<>>;

namespace file {

// The application's built-in identifier, used when KIV_APP_ID is unset or empty. The
// application core sets it at start; until then it is "dev.kiv.app".
std::string builtin_app_id();
void set_builtin_app_id(std::string id);

// The directory name made of an application id: the double quote, * / : < > ? \ |
// and control characters become "_", white space is trimmed; "", "." and ".." give
// "kiv-app".
std::string app_dir_name(std::string_view id);

// The per-user configuration directory (KIV_DATA_DIR/config, XDG_CONFIG_HOME/<app>,
// HOME/.config/<app>; each only when absolute), or none.
std::optional<std::filesystem::path> config_dir();

// KIV_PREFS_DIR/<app id>.store when KIV_PREFS_DIR is set and not empty, else
// <config dir>/preferences.store, else none.
std::optional<std::filesystem::path> store_path();

std::string escape(std::string_view text);
std::string unescape(std::string_view text);

// The file's text for a store, and a store read from text (CR LF accepted, lines
// without "=" skipped, a later duplicate key wins).
std::string serialize(const PrefStore& store);
PrefStore parse(std::string_view text);

enum class LoadError { Unreadable, NotUtf8 };
std::string_view to_string(LoadError e);

// The stored entries; a missing file is an empty store.
struct Loaded {
    PrefStore store;
    std::optional<LoadError> error;
};
Loaded load_checked();

// Entries of the file; empty when there is no path or the file cannot be read.
PrefStore load();
// Replaces the file with `store`; true when it was replaced.
bool save(const PrefStore& store);

// Locked read-modify-write operations. A file that cannot be read refuses every write
// (the user's preferences are never wiped by a transient error); a file that is not
// UTF-8 is kept beside the store with ".corrupt" appended before it is replaced.
std::optional<std::string> get(std::string_view key);
bool set(std::string_view key, std::string_view value);
// False without writing when the key is absent.
bool remove(std::string_view key);

}  // namespace file
}  // namespace kiv::prefs
