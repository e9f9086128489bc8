#include "kiv/prefs/file.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv/base/utf8.hpp"

namespace kiv::prefs::file {

namespace {

// One process-wide lock around every read-modify-write; other processes are kept out
// by an advisory lock on a companion file, so their saves never interleave either.
std::mutex& store_mutex() {
    static auto* m = new std::mutex;  // used until process exit, never destroyed
    return *m;
}

std::mutex& id_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::string& builtin_id() {
    static auto* id = new std::string("dev.kiv.app");
    return *id;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !kiv::base::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::string app_id() {
    auto id = env_utf8("KIV_APP_ID");
    if (id && !id->empty()) return *id;
    return builtin_app_id();
}

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
    std::filesystem::path out = p;
    out += std::string(suffix);
    return out;
}

// Advisory lock on "<store>.lock", released on destruction. Without the companion file
// (an unwritable folder) nothing is locked: writes there fail anyway, and readers only
// ever see whole files thanks to the rename.
class FileLock {
public:
    explicit FileLock(const std::optional<std::filesystem::path>& store) {
        if (!store) return;
        fd_ = ::open(with_suffix(*store, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Loaded load_from(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return {{}, LoadError::Unreadable};
    }
    std::string text;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return {{}, LoadError::Unreadable};
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!kiv::base::is_utf8(text)) return {{}, LoadError::NotUtf8};
    return {parse(text), std::nullopt};
}

bool save_to(const std::optional<std::filesystem::path>& path, const PrefStore& store) {
    if (!path) return false;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);  // a failure shows at the write
    const std::filesystem::path tmp = with_suffix(*path, ".tmp");
    const std::string text = serialize(store);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // Synced before the rename, so a crash never leaves a renamed but empty file.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) return false;
    if (::rename(tmp.c_str(), path->c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    sync_dir(path->parent_path());
    return true;
}

// Loads for a change. A read error refuses the change; an invalid file is moved aside
// first so the user can still recover it.
std::optional<PrefStore> load_for_write(const std::optional<std::filesystem::path>& path) {
    Loaded l = load_from(path);
    if (!l.error) return std::move(l.store);
    if (*l.error == LoadError::Unreadable) return std::nullopt;
    if (::rename(path->c_str(), with_suffix(*path, ".corrupt").c_str()) != 0) return std::nullopt;
    return PrefStore{};
}

}  // namespace

std::string builtin_app_id() {
    std::lock_guard g(id_mutex());
    return builtin_id();
}

void set_builtin_app_id(std::string id) {
    std::lock_guard g(id_mutex());
    builtin_id() = std::move(id);
}

std::string app_dir_name(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        bool bad = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
                   c == '|' || u < 0x20 || u == 0x7F;
        out += bad ? '_' : c;
    }
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!out.empty() && ws(out.back())) out.pop_back();
    std::size_t lead = 0;
    while (lead < out.size() && ws(out[lead])) ++lead;
    out.erase(0, lead);
    if (out.empty() || out == "." || out == "..") return "kiv-app";
    return out;
}

std::optional<std::filesystem::path> config_dir() {
    auto absolute = [](const char* name) -> std::optional<std::filesystem::path> {
        auto v = env_utf8(name);
        if (!v || v->empty() || v->front() != '/') return std::nullopt;
        return std::filesystem::path(*v);
    };
    if (auto d = absolute("KIV_DATA_DIR")) return *d / "config";
    std::string dir = app_dir_name(app_id());
    if (auto d = absolute("XDG_CONFIG_HOME")) return *d / dir;
    if (auto d = absolute("HOME")) return *d / ".config" / dir;
    return std::nullopt;
}

std::optional<std::filesystem::path> store_path() {
    auto prefs_dir = env_utf8("KIV_PREFS_DIR");
    if (prefs_dir && !prefs_dir->empty()) {
        // The id names a file inside the folder: it must not climb out of it.
        return std::filesystem::path(*prefs_dir) / (app_dir_name(app_id()) + ".store");
    }
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    return *dir / "preferences.store";
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '=': out += "\\e"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size()) break;  // a final lone backslash is dropped
        switch (text[i]) {
            case 'e': out += '='; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: out += text[i];  // "\\" and any other character stand for themselves
        }
    }
    return out;
}

std::string serialize(const PrefStore& store) {
    std::string out;
    for (const auto& [k, v] : store) {
        out += escape(k);
        out += '=';
        out += escape(v);
        out += '\n';
    }
    return out;
}

PrefStore parse(std::string_view text) {
    PrefStore store;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        store.insert_or_assign(unescape(line.substr(0, eq)), unescape(line.substr(eq + 1)));
    }
    return store;
}

std::string_view to_string(LoadError e) {
    switch (e) {
        case LoadError::Unreadable: return "the preference store cannot be read";
        case LoadError::NotUtf8: return "the preference store is not UTF-8 text";
    }
    return "unknown error";
}

Loaded load_checked() { return load_from(store_path()); }

PrefStore load() { return load_checked().store; }

bool save(const PrefStore& store) { return save_to(store_path(), store); }

std::optional<std::string> get(std::string_view key) {
    std::lock_guard g(store_mutex());
    // No file lock: a reader sees either the old or the new file, never a mix, since
    // every writer replaces it by renaming.
    Loaded l = load_from(store_path());
    auto it = l.store.find(key);
    if (it == l.store.end()) return std::nullopt;
    return std::move(it->second);
}

bool set(std::string_view key, std::string_view value) {
    std::lock_guard g(store_mutex());
    auto path = store_path();
    if (!path) return false;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    FileLock lock(path);
    auto store = load_for_write(path);
    if (!store) return false;
    store->insert_or_assign(std::string(key), std::string(value));
    return save_to(path, *store);
}

bool remove(std::string_view key) {
    std::lock_guard g(store_mutex());
    auto path = store_path();
    if (!path) return false;
    FileLock lock(path);
    Loaded l = load_from(path);
    // An invalid file holds no readable key, so nothing is removed and it stays as is.
    if (l.error) return false;
    auto it = l.store.find(key);
    if (it == l.store.end()) return false;
    l.store.erase(it);
    return save_to(path, l.store);
}

}  // namespace kiv::prefs::file
