// One HTTP attempt on the worker: set-up of the easy handle, the four callbacks,
// credit-paced body delivery and completion. Everything here runs on the worker.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/core.h>

#include "curl_internal.hpp"
#include "kiv/base/number_text.hpp"

namespace kiv::http::curl {

namespace {

// g_utf8_make_valid replaces invalid sequences and returns a newly allocated string, which is
// copied here and then freed with g_free.
std::string valid_utf8(std::string_view text) {
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// Returns an empty view when s is all whitespace; "  42\r\n" becomes "42". The result views s, so
// s must outlive it.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// Splits on any Unicode whitespace, decoding one UTF-8 character at a time with GLib. Runs of
// spaces produce no empty tokens, so "HTTP/1.1  200 OK" gives "HTTP/1.1", "200" and "OK". The
// views point into text.
std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> out;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    const char* start = nullptr;
    while (p < end) {
        const char* next = g_utf8_next_char(p);
        const bool space = g_unichar_isspace(g_utf8_get_char(p));
        if (space && start) {
            out.emplace_back(start, static_cast<std::size_t>(p - start));
            start = nullptr;
        } else if (!space && !start) {
            start = p;
        }
        p = next;
    }
    if (start) out.emplace_back(start, static_cast<std::size_t>(end - start));
    return out;
}

// Clamps to the size_t maximum instead of wrapping when libcurl's size*count would overflow.
std::size_t saturated_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
    return a * b;
}

// The length is reported only when the first content-encoding header is absent or "identity"; any
// other encoding gives none. The first content-length header is the one used, and a value that
// fails to parse (after trimming, with a leading '+' allowed) also gives none.
std::optional<std::uint64_t> content_length_of(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (ascii_iequals(name, "content-encoding")) {
            if (!ascii_iequals(value, "identity")) return std::nullopt;
            break;
        }
    }
    for (const auto& [name, value] : headers) {
        if (ascii_iequals(name, "content-length"))
            return kiv::base::parse_int<std::uint64_t>(trim(value), {.allow_plus = true});
    }
    return std::nullopt;
}

// Returning the full byte count tells libcurl that the line was consumed; libcurl treats any other
// count as an error and aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t n = saturated_mul(size, count);
    handle_header_line(*static_cast<Transfer*>(user), std::string_view(data, n));
    return n;
}

// One unit of credit pays for one chunk, whatever its size. With no credit left,
// CURL_WRITEFUNC_PAUSE makes libcurl hold the same chunk and deliver it again once the transfer is
// unpaused; paused records that state.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = saturated_mul(size, count);
    // Body bytes without a final head (an unreadable status line) have no one to go
    // to; pausing for credit that never comes would hang the transfer.
    if (!t.head_delivered) return n;
    if (t.credit == 0) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.credit -= 1;
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    t.emit(BodyChunk{Bytes(bytes, bytes + n)});
    return n;
}

// Fills libcurl's buffer from the upload source; returning 0 ends the body. An absent source
// (monostate) therefore sends an empty body, and a read error from a file or reader aborts the
// transfer.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t want = saturated_mul(size, count);
    return std::visit(
        [&](auto& src) -> std::size_t {
            using S = std::decay_t<decltype(src)>;
            if constexpr (std::is_same_v<S, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<S, SharedUpload>) {
                const std::size_t total = src.bytes ? src.bytes->size() : 0;
                // Cannot underflow even if offset passed the end. With total 10, offset 8 and want
                // 16384, n is 2; a later call then gives 0, which ends the upload.
                const std::size_t n = std::min(want, total - std::min(src.offset, total));
                if (n) std::memcpy(buffer, src.bytes->data() + src.offset, n);
                src.offset += n;
                return n;
            } else if constexpr (std::is_same_v<S, FileUpload>) {
                ssize_t r;
                do {
                    // A read interrupted by a signal is retried rather than reported as a failure.
                    r = ::read(src.fd, buffer, want);
                } while (r < 0 && errno == EINTR);
                return r < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(r);
            } else {
                auto r = src->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), want));
                return r ? *r : CURL_READFUNC_ABORT;
            }
        },
        t.upload);
}

// Emits UploadProgress only when the sent count grows, so repeated calls with an unchanged upload
// count (for example during the download) stay silent. The total is set only when libcurl knows
// it, and returning 0 lets the transfer continue.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
    auto& t = *static_cast<Transfer*>(user);
    if (upload_now >= 0 && static_cast<std::uint64_t>(upload_now) > t.last_upload) {
        t.last_upload = static_cast<std::uint64_t>(upload_now);
        UploadProgress p;
        p.sent = t.last_upload;
        if (upload_total > 0) p.total = static_cast<std::uint64_t>(upload_total);
        t.emit(p);
    }
    return 0;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

// Releases what the Transfer owns: the header list, the easy handle, and the file descriptor that
// setup opened for a file body.
Transfer::~Transfer() {
    if (header_list) lib->slist_free_all(header_list);
    if (easy) lib->easy_cleanup(easy);
    if (auto* f = std::get_if<FileUpload>(&upload); f && f->fd >= 0) ::close(f->fd);
}

// A status line starts a new header block: it sets status and clears the collected headers, so an
// interim "HTTP/1.1 100 Continue" block is discarded. A blank line ends a block, and the head is
// delivered only for a final status (200 or more) or for 101. Lines arriving after that are
// trailers and are ignored.
void handle_header_line(Transfer& t, std::string_view raw) {
    std::string line = valid_utf8(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();

    // Also matches "HTTP/2 200". A missing or unparsable code gives status 0, so that block is
    // never delivered and on_write drops its body.
    if (line.size() >= 5 && line.starts_with("HTTP/")) {
        const auto tokens = split_unicode_space(line);
        t.status = tokens.size() >= 2
                       ? kiv::base::parse_int<std::uint16_t>(tokens[1], {.allow_plus = true}).value_or(0)
                       : 0;
        t.headers.clear();
        return;
    }
    if (t.head_delivered) return;  // trailers
    if (line.empty()) {
        if (t.status > 199 || t.status == 101) {
            t.head_delivered = true;
            // A WebSocket emits no ResponseHead. Only the server's chosen subprotocol is kept, for
            // the WsOpen event in complete; an empty value leaves it unset.
            if (t.is_websocket) {
                for (const auto& [name, value] : t.headers) {
                    if (ascii_iequals(name, "sec-websocket-protocol")) {
                        if (!value.empty()) t.subprotocol = value;
                        break;
                    }
                }
                return;
            }
            ResponseHead head;
            head.status = t.status;
            head.headers = std::move(t.headers);
            // A moved-from vector is only in a valid but unspecified state, so clearing it gives
            // the next block a known empty start.
            t.headers.clear();
            char* effective = nullptr;
            // Reports the URL libcurl actually used, and falls back to the requested one when
            // libcurl cannot tell.
            if (t.lib->easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
                head.final_url = valid_utf8(effective);
            else
                head.final_url = t.url;
            head.content_length = content_length_of(head.headers);
            t.emit(std::move(head));
        }
        return;
    }
    const auto colon = line.find(':');
    // A line without a colon is skipped. Names and values are trimmed, and duplicate names are
    // kept in arrival order.
    if (colon == std::string::npos) return;
    t.headers.emplace_back(std::string(trim(std::string_view(line).substr(0, colon))),
                           std::string(trim(std::string_view(line).substr(colon + 1))));
}

// libcurl's text is read first but kept only by the bad-URL, TLS and catch-all errors; resolve,
// connect and timeout errors drop it.
HttpError map_error(const Library& lib, CURLcode code) {
    const char* text = lib.easy_strerror(code);
    std::string message = text ? valid_utf8(text) : std::string();
    switch (code) {
        case CURLE_URL_MALFORMAT: return HttpError::bad_url(std::move(message));
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return HttpError::resolve();
        case CURLE_COULDNT_CONNECT: return HttpError::connect();
        case CURLE_OPERATION_TIMEDOUT: return HttpError::timeout();
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return HttpError::tls(std::move(message));
        default: return HttpError::other(std::move(message));
    }
}

// libcurl's times are cumulative microseconds from the start of the transfer, so each phase is the
// difference of two of them, clamped at 0. With lookup 1200, connect 5200 and appconnect 25200,
// connect is 4000 µs and tls is 20000 µs. A missing or negative value leaves the fact unset.
TransferFacts read_facts(const Library& lib, CURL* easy) {
    TransferFacts f;
    auto off = [&](CURLINFO info) -> std::optional<std::uint64_t> {
        curl_off_t v = -1;
        if (lib.easy_getinfo(easy, info, &v) != CURLE_OK || v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    };
    auto micros = [](std::uint64_t us) { return Duration::from_micros(us); };
    const auto lookup = off(CURLINFO_NAMELOOKUP_TIME_T);
    const auto connect = off(CURLINFO_CONNECT_TIME_T);
    const auto app = off(CURLINFO_APPCONNECT_TIME_T);
    if (lookup) f.name_lookup = micros(*lookup);
    if (lookup && connect) f.connect = micros(*connect > *lookup ? *connect - *lookup : 0);
    // An appconnect time of 0 means no TLS handshake took place (plain http), so tls stays unset.
    if (connect && app && *app > 0) f.tls = micros(*app > *connect ? *app - *connect : 0);
    if (auto v = off(CURLINFO_STARTTRANSFER_TIME_T)) f.first_byte = micros(*v);
    if (auto v = off(CURLINFO_TOTAL_TIME_T)) f.total = micros(*v);
    long version = 0;
    if (lib.easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
        // These are libcurl's CURL_HTTP_VERSION_1_0, 1_1, 2_0 and 3 values; any other value leaves
        // http_version unset.
        switch (version) {
            case 1: f.http_version = "http/1.0"; break;
            case 2: f.http_version = "http/1.1"; break;
            case 3: f.http_version = "h2"; break;
            case 30: f.http_version = "h3"; break;
            default: break;
        }
    }
    long connects = 0;
    // No new connection during the transfer means an existing one was reused.
    if (lib.easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) f.reused = connects == 0;
    char* ip = nullptr;
    if (lib.easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) f.remote_ip = valid_utf8(ip);
    f.bytes_sent = off(CURLINFO_SIZE_UPLOAD_T);
    f.bytes_received = off(CURLINFO_SIZE_DOWNLOAD_T);
    return f;
}

// Builds a Transfer from the request, configures its easy handle and adds it to the multi handle.
// A failure before that point is reported to both the sink and the WebSocket handler, whichever is
// set, and nothing is registered. Once the Transfer exists it owns the easy handle, so the failure
// paths release the handle through its destructor.
void Worker::setup(Request request) {
    auto fail = [&](HttpError error) {
        if (request.sink && *request.sink) (*request.sink)(FailedEvent{error});
        if (request.ws_handler && *request.ws_handler) (*request.ws_handler)(WsEvent{std::move(error)});
    };
    CURL* easy = lib->easy_init();
    if (!easy) return fail(HttpError::other("libcurl could not start a transfer"));

    UploadSource upload;
    // Defaults to 0 for an empty body; a stream of unknown length becomes nullopt, which later
    // turns into -1 (size unknown).
    std::optional<std::uint64_t> length = 0;
    TransportRequest& r = request.request;
    if (auto* shared = std::get_if<SharedBody>(&r.body)) {
        length = shared->bytes ? shared->bytes->size() : 0;
        upload = SharedUpload{shared->bytes, 0};
    } else if (auto* file = std::get_if<FileTransportBody>(&r.body)) {
        const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            lib->easy_cleanup(easy);
            return fail(HttpError::other(errno_text(err)));
        }
        upload = FileUpload{fd};
        length = file->length;
    } else if (auto* stream = std::get_if<StreamBody>(&r.body)) {
        // take() hands the reader over only once, so a second attempt with the same stream body
        // gets null and fails here.
        auto reader = stream->reader ? stream->reader->take() : nullptr;
        if (!reader) {
            lib->easy_cleanup(easy);
            return fail(HttpError::other("the request body stream was already sent"));
        }
        upload = std::move(reader);
        length = stream->length_known ? std::optional(stream->length) : std::nullopt;
    }

    auto t = std::make_unique<Transfer>();
    t->url = r.url;
    t->upload = std::move(upload);
    t->lib = lib;
    t->easy = easy;
    t->sink = request.sink;
    t->ws_handler = request.ws_handler;
    t->is_websocket = request.is_websocket;
    t->message_limit = request.message_limit;
    // Resetting the Transfer runs its destructor, which frees the header list, cleans up the easy
    // handle and closes any opened file.
    auto fail_transfer = [&](HttpError error) {
        t.reset();
        fail(std::move(error));
    };

    // An embedded NUL would silently shorten the URL that c_str() passes to libcurl.
    if (r.url.find('\0') != std::string::npos) return fail_transfer(HttpError::bad_url(r.url));
    const auto setopt = lib->easy_setopt;
    setopt(easy, CURLOPT_URL, r.url.c_str());
    // NOSIGNAL keeps libcurl from using signals for timeouts on this worker thread. FOLLOWLOCATION
    // 0 means libcurl follows no redirects, so each response comes back as it is.
    setopt(easy, CURLOPT_NOSIGNAL, 1L);
    setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    setopt(easy, CURLOPT_HEADERDATA, t.get());
    // The connect timeout also sets the stall limit further down: 10 s becomes a 10 s low-speed
    // window, and 500 ms divides to 0 and is raised to 1 s.
    const std::int64_t connect_ms = r.connect_timeout.millis_saturating();
    setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
    if (request.overall_timeout)
        setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.overall_timeout->millis_saturating()));
    // The trust store: the common SSL_CERT_FILE convention when set, else libcurl's own.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) setopt(easy, CURLOPT_CAINFO, ca);

    // Subprotocols are offered as one header, so {"chat", "v2"} becomes "chat, v2". CONNECT_ONLY 2
    // makes libcurl perform the WebSocket upgrade and then keep the connection for curl_ws_send
    // and curl_ws_recv. No write or progress callbacks are set for it.
    if (request.is_websocket) {
        if (!r.subprotocols.empty()) {
            std::string value;
            for (const auto& p : r.subprotocols) {
                if (!value.empty()) value += ", ";
                value += p;
            }
            r.headers.emplace_back("Sec-WebSocket-Protocol", std::move(value));
        }
        setopt(easy, CURLOPT_CONNECT_ONLY, 2L);
    } else {
    setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    setopt(easy, CURLOPT_WRITEDATA, t.get());
    setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
    // With a limit of 1 byte per second, a transfer that moves less than that for the whole window
    // is aborted.
    setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(connect_ms / 1000, 1)));
    // Asks for HTTP/2 over TLS only; plain http stays on HTTP/1.1.
    setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    setopt(easy, CURLOPT_NOPROGRESS, 0L);
    setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    setopt(easy, CURLOPT_XFERINFODATA, t.get());

    // -1 tells libcurl the size is unknown. This covers a stream without a length and a length too
    // large for curl_off_t.
    const curl_off_t upload_size =
        length && *length <= static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())
            ? static_cast<curl_off_t>(*length)
            : -1;
    const bool empty = std::holds_alternative<EmptyBody>(r.body);
    // HEAD uses NOBODY, and POST reads its body through on_read. GET without a body needs nothing
    // more. Any other method either uploads through on_read (with the method name set unless it is
    // PUT) or, without a body, only sets the method name.
    if (r.method == "HEAD") {
        setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST") {
        setopt(easy, CURLOPT_POST, 1L);
        setopt(easy, CURLOPT_READFUNCTION, &on_read);
        setopt(easy, CURLOPT_READDATA, t.get());
        setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, upload_size);
    } else if (!(r.method == "GET" && empty)) {
        // A method name containing NUL cannot be passed to libcurl, so it is refused.
        if (r.method.find('\0') != std::string::npos) return fail_transfer(HttpError::unsupported());
        if (!empty) {
            setopt(easy, CURLOPT_UPLOAD, 1L);
            setopt(easy, CURLOPT_READFUNCTION, &on_read);
            setopt(easy, CURLOPT_READDATA, t.get());
            setopt(easy, CURLOPT_INFILESIZE_LARGE, upload_size);
            if (r.method != "PUT") setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else {
            setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
    }
    }

    // A header line containing NUL is skipped. If appending fails, the headers added so far are
    // still sent.
    for (const auto& [name, value] : r.headers) {
        std::string line = fmt::format("{}: {}", name, value);
        if (line.find('\0') != std::string::npos) continue;
        curl_slist* next = lib->slist_append(t->header_list, line.c_str());
        if (!next) break;
        t->header_list = next;
    }
    if (t->header_list) setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

    // CURL_BLOB_COPY makes libcurl keep its own copy of the PKCS#12 bytes, and a password
    // containing NUL is not passed on.
    if (request.identity && request.identity->pkcs12) {
        curl_blob blob{};
        blob.data = const_cast<std::uint8_t*>(request.identity->pkcs12->data());
        blob.len = request.identity->pkcs12->size();
        blob.flags = CURL_BLOB_COPY;
        setopt(easy, CURLOPT_SSLCERT_BLOB, &blob);
        setopt(easy, CURLOPT_SSLCERTTYPE, "P12");
        if (request.identity->password.find('\0') == std::string::npos)
            setopt(easy, CURLOPT_KEYPASSWD, request.identity->password.c_str());
    }

    // Only after this step is the transfer registered, under both its id and its easy handle;
    // complete looks transfers up by the handle.
    if (const CURLMcode rc = lib->multi_add_handle(multi, easy); rc != CURLM_OK)
        return fail_transfer(HttpError::other(fmt::format("libcurl refused the transfer ({})", static_cast<int>(rc))));
    t->in_multi = true;
    by_easy[easy] = request.id;
    transfers[request.id] = std::move(t);
}

// Called with the easy handle libcurl reports as finished and its result; a handle that is not
// registered is ignored. For a plain HTTP transfer the sink gets exactly one outcome: FailedEvent,
// or the transfer facts followed by EndEvent.
void Worker::complete(CURL* easy, CURLcode result) {
    auto e = by_easy.find(easy);
    if (e == by_easy.end()) return;
    const std::uint64_t id = e->second;
    by_easy.erase(e);
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    if (it->second->is_websocket && result == CURLE_OK && it->second->status == 101) {
        // The upgraded connection belongs to the easy handle only while it stays in
        // the multi handle (removing a connect-only transfer closes its connection),
        // so it stays there, finished, until the WebSocket ends.
        by_easy[easy] = id;
        Transfer& t = *it->second;
        curl_socket_t socket = CURL_SOCKET_BAD;
        // This socket is the one ws_receive waits on; it stays CURL_SOCKET_BAD if libcurl cannot
        // report it.
        if (lib->easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK) t.socket = socket;
        t.ws_open = true;
        if (t.ws_handler && *t.ws_handler) (*t.ws_handler)(WsEvent{WsOpen{t.subprotocol}});
        ws_send_pump(t);
        return;
    }
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    lib->multi_remove_handle(multi, easy);
    t->in_multi = false;
    if (t->is_websocket) {
        // libcurl fails an upgrade answered with another status itself (as "HTTP
        // response code said error"); the status the server gave says more.
        if (t->head_delivered && t->status != 101)
            ws_terminate(*t, WsEvent{HttpError::other(fmt::format("the server answered {} to the upgrade", t->status))});
        else if (result != CURLE_OK)
            ws_terminate(*t, WsEvent{map_error(*lib, result)});
        else
            ws_terminate(*t, WsEvent{HttpError::other("the server sent no response")});
        return;
    }
    // A transfer can succeed at the libcurl level without a final head, for example when only an
    // interim response or an unreadable status line arrived; that case is reported as a failure.
    if (result != CURLE_OK) {
        t->emit(FailedEvent{map_error(*lib, result)});
    } else if (t->head_delivered) {
        t->emit(read_facts(*lib, easy));
        t->emit(EndEvent{});
    } else {
        t->emit(FailedEvent{HttpError::other("the server sent no response")});
    }
}

}  // namespace kiv::http::curl
