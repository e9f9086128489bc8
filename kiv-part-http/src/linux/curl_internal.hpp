#pragma once
// libcurl as loaded at run time: its headers give the types and constants only; every
// function is resolved with dlsym.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiv/http/curl.hpp"

namespace kiv::http::curl {

struct Library {
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    // Optional: only a worker whose thread never started is ever torn down.
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    void* ws_recv = nullptr;  // absent in builds without WebSocket support
    void* ws_send = nullptr;
    bool websockets_usable = false;  // 8.11.0 or later with "ws" and both functions
    unsigned version_num = 0;
    std::string version;
    TransportCapabilities capabilities;
};

// Loads the first library of `names` that has everything required; none when absent.
std::optional<Library> load(const std::vector<std::string>& names);

struct Request {
    TransportRequest request;
    std::optional<ClientIdentity> identity;
    std::optional<Duration> overall_timeout;
    std::uint64_t id = 0;
    TransportEventSink sink;
    WsHandler ws_handler;
    bool is_websocket = false;
    std::uint64_t message_limit = 67108864;  // largest WebSocket message accepted
};

struct StartCommand {
    Request request;
};
struct CreditCommand {
    std::uint64_t id;
    std::uint32_t n;
};
struct CancelCommand {
    std::uint64_t id;
};
struct WsSendCommand {
    std::uint64_t id;
    WsMessage message;
    WsCompletion completion;
};
struct WsCloseCommand {
    std::uint64_t id;
    std::uint16_t code;
    std::string reason;
    bool drop = false;  // the last handle went away: close and forget the WebSocket
};
using Command = std::variant<StartCommand, CreditCommand, CancelCommand, WsSendCommand, WsCloseCommand>;

// A frame waiting to be sent; `offset` bytes of it already went.
struct WsOutgoing {
    Bytes frame;
    std::size_t offset = 0;
    unsigned flags = 0;
    WsCompletion completion;
};

struct SharedUpload {
    SharedBytes bytes;
    std::size_t offset = 0;
};
struct FileUpload {
    int fd = -1;
};
using UploadSource = std::variant<std::monostate, SharedUpload, FileUpload, std::unique_ptr<BodyReader>>;

struct Transfer {
    std::string url;
    Headers headers;
    UploadSource upload;
    const Library* lib = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    TransportEventSink sink;
    WsHandler ws_handler;
    std::uint64_t last_upload = 0;
    std::uint32_t credit = 0;
    std::uint16_t status = 0;
    bool is_websocket = false;
    bool in_multi = false;
    bool head_delivered = false;
    bool paused = false;
    // WebSockets only.
    std::optional<std::string> subprotocol;
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool ws_open = false;
    std::deque<WsOutgoing> send_queue;
    Bytes pending_message;
    int message_flags = 0;
    std::uint64_t message_limit = 67108864;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();
    void emit(TransportEvent event) const {
        if (sink && *sink) (*sink)(std::move(event));
    }
};

struct Worker {
    const Library* lib = nullptr;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<Command> queue;
    // Set when the thread could not be started: commands then fail at once.
    std::optional<std::string> dead;
    // Owned by the worker thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
    std::unordered_map<CURL*, std::uint64_t> by_easy;
    std::vector<std::uint8_t> ws_buffer;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Only reached when the thread never started (a running thread keeps its worker).
    ~Worker() {
        if (multi && lib && lib->multi_cleanup) lib->multi_cleanup(multi);
    }
    void enqueue(Command command);
    void loop();
    void handle(Command& command);
    void setup(Request request);
    void complete(CURL* easy, CURLcode result);
    // WebSockets: the frames of the send queue, as far as the connection takes them;
    // one receive pass (collecting the sockets to wait on); the end of a WebSocket.
    void ws_send_pump(Transfer& t);
    bool ws_receive(Transfer& t, std::vector<curl_waitfd>& wait);
    void remove_transfer(std::uint64_t id);
};

// The frame of a message (close: the code, most significant byte first, then the reason).
WsOutgoing ws_frame(WsMessage message, WsCompletion completion);
// Ends a WebSocket: its handler gets `final`, queued sends fail.
void ws_terminate(Transfer& t, WsEvent final);

// Result code to error, with libcurl's own text where the error carries one.
HttpError map_error(const Library& lib, CURLcode code);
// The transfer facts of a completed transfer.
TransferFacts read_facts(const Library& lib, CURL* easy);
// Header line handling (status lines, header block ends, name/value pairs).
void handle_header_line(Transfer& t, std::string_view raw);

}  // namespace kiv::http::curl
