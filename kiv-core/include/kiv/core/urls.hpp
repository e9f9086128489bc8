#pragma once
// URLs and files from outside the process. Any thread may queue them; posted tasks
// drain the two process-wide queues on the UI thread: a URL goes to the registered URL
// handlers (last registered first) or else becomes the pending deep link, a batch of
// documents goes to the document handler.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::urls {

using UrlHandler = std::shared_ptr<const std::function<bool(const std::string&)>>;

void post_incoming_url(std::string_view url);
void deliver_pending();
void add_handler(UrlHandler handler);
// The part of `url` after its first "://", or the whole text.
std::string strip_url_scheme(std::string_view url);

// The pending deep link that URLs nobody handled leave for the navigation model.
void set_pending_link(std::string link);
std::optional<std::string> take_pending_link();

}  // namespace kiv::core::urls

namespace kiv::core::documents {

using DocumentHandler = std::shared_ptr<const std::function<void(std::vector<std::string>)>>;

// The open items named by `args` (without the program name).
std::vector<std::string> collect_open_items(std::span<const std::string> args);
// The items of this process's command line, once; empty on later calls.
std::vector<std::string> open_files_from_args();
std::vector<std::string> classify_opened(std::vector<std::string> items);
void post_opened_files(std::vector<std::string> items);
void deliver_pending();
// Installs the document handler; batches already queued wait for the next delivery.
void set_handler(DocumentHandler handler);
// Batches waiting in the queue.
std::size_t queued_batches();

}  // namespace kiv::core::documents
