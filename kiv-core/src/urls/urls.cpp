/*
 * Receives URLs and opened documents from any thread, queues them under mutexes in a process-wide
 * store, and hands them out on the main thread. A post wakes the main thread when a main poster
 * exists; otherwise items wait for the next deliver_pending. URLs go to handlers newest first, and
 * one that no handler takes becomes the pending navigation link, without its scheme. Document
 * batches wait until a document handler is set. Command-line arguments are read once and split
 * into URLs and document paths.
 */
#include "kiv/core/urls.hpp"

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

#include "kiv/core/nav.hpp"
#include "kiv/reactive/hooks.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core {

namespace {

// Process-wide queues, filled from any thread; leaked so late posts never meet a dead object.
struct Queues {
    std::mutex url_mutex;
    std::deque<std::string> urls;
    std::mutex doc_mutex;
    std::deque<std::vector<std::string>> batches;
    std::atomic<bool> args_taken{false};
};

Queues& queues() {
    // Never deleted.
    static Queues* q = new Queues();
    return *q;
}

bool is_scheme_char(char c) {
    // The characters allowed in a URI scheme: letters, digits, plus, minus and dot.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace urls {

void post_incoming_url(std::string_view url) {
    if (url.empty()) return;
    {
        std::lock_guard lock(queues().url_mutex);
        queues().urls.emplace_back(url);
    }
    // With no main poster, the URL stays queued until deliver_pending runs.
    if (kiv::reactive::has_main_poster()) kiv::reactive::post_to_main([] { deliver_pending(); });
}

void deliver_pending() {
    // Pops one URL at a time under the lock and calls handlers outside it, so a handler may post
    // more URLs; the loop ends once the queue is empty.
    for (;;) {
        std::optional<std::string> url;
        {
            std::lock_guard lock(queues().url_mutex);
            if (queues().urls.empty()) return;
            url = std::move(queues().urls.front());
            queues().urls.pop_front();
        }
        // Copied in reverse, so the handler added last is asked first, and the first one to return
        // true stops the search.
        std::vector<UrlHandler> handlers =
            parts().url_handlers.with([](auto& list) { return std::vector<UrlHandler>(list.rbegin(), list.rend()); });
        bool taken = false;
        for (const UrlHandler& h : handlers) {
            if ((*h)(*url)) {
                taken = true;
                break;
            }
        }
        if (!taken) set_pending_link(strip_url_scheme(*url));
    }
}

void add_handler(UrlHandler handler) {
    parts().url_handlers.with([&](auto& list) { list.push_back(std::move(handler)); });
}

std::string strip_url_scheme(std::string_view url) {
    auto at = url.find("://");
    // Only the first "://" splits the string; without one, the URL comes back unchanged.
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(at + 3));
}

// A link nobody handled waits in the navigation model's pending slot, which the launch
// step and the route machinery read; keeping a second slot here would lose it.
void set_pending_link(std::string link) { nav::set_pending_link(link); }

std::optional<std::string> take_pending_link() { return nav::take_pending_link(); }

}  // namespace urls

namespace documents {

std::vector<std::string> collect_open_items(std::span<const std::string> args) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every argument after this flag is taken as it is, even one that starts with a dash.
        if (a == "--kiv-open-files") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (a == "--kiv-open-url" || a == "--kiv-open-file") {
            // The flag is skipped when it comes last and has no value.
            if (i + 1 < args.size()) out.push_back(args[++i]);
            continue;
        }
        if (a.empty() || a.front() == '-') continue;
        // Other plain arguments are kept only if they contain "://" or name an existing regular
        // file; for example, a "notes.txt" that doesn't exist is dropped.
        if (a.find("://") != std::string::npos || is_regular_file(a)) out.push_back(a);
    }
    return out;
}

std::vector<std::string> open_files_from_args() {
    // Only the first call reads the arguments; every later call, from any thread, gets an empty
    // list.
    if (queues().args_taken.exchange(true)) return {};
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());  // the program name
    return collect_open_items(args);
}

std::vector<std::string> classify_opened(std::vector<std::string> items) {
    std::vector<std::string> documents;
    for (std::string& item : items) {
        if (item.empty()) continue;
        const auto colon = item.find(':');
        // The scheme needs at least two characters, so a one-letter prefix such as "C:" never
        // counts as a URL.
        bool is_url = colon != std::string::npos && colon >= 2;
        if (is_url) {
            for (std::size_t i = 0; i < colon; ++i)
                if (!is_scheme_char(item[i])) is_url = false;
        }
        // "file:" items are treated as documents rather than posted as URLs.
        if (is_url && (item.starts_with("file:") || item.starts_with("/"))) is_url = false;
        if (is_url) urls::post_incoming_url(item);
        else documents.push_back(std::move(item));
    }
    return documents;
}

void post_opened_files(std::vector<std::string> items) {
    std::vector<std::string> docs = classify_opened(std::move(items));
    // An empty batch is not queued.
    if (docs.empty()) return;
    {
        std::lock_guard lock(queues().doc_mutex);
        queues().batches.push_back(std::move(docs));
    }
    if (kiv::reactive::has_main_poster()) kiv::reactive::post_to_main([] { deliver_pending(); });
}

void deliver_pending() {
    for (;;) {
        // The handler is read first in each round. Without one, batches stay queued until
        // set_handler is called and a later delivery runs. Each batch is popped under the lock and
        // handed over outside it.
        DocumentHandler handler = parts().document_handler.with([](auto& h) { return h; });
        if (!handler) return;
        std::vector<std::string> batch;
        {
            std::lock_guard lock(queues().doc_mutex);
            if (queues().batches.empty()) return;
            batch = std::move(queues().batches.front());
            queues().batches.pop_front();
        }
        (*handler)(std::move(batch));
    }
}

void set_handler(DocumentHandler handler) {
    parts().document_handler.with([&](auto& h) { h = std::move(handler); });
}

std::size_t queued_batches() {
    // The number of batches still waiting for a handler.
    std::lock_guard lock(queues().doc_mutex);
    return queues().batches.size();
}

}  // namespace documents

}  // namespace kiv::core
