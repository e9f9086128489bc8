/*
 * Turns a caller's HttpRequest into a TransportRequest. The URL is checked and rewritten through
 * GLib's GUri: it is trimmed, the scheme is checked, the host is put into ASCII form, the path is
 * re-escaped and a default port is dropped. Default headers are merged under the request's own
 * headers, a Cookie header comes from the jar, file bodies are sized and multipart bodies become a
 * streamed reader of known length, and every header is checked before anything is sent. The same
 * URL helpers (normalize_url, resolve_url, same_origin) serve the redirect and cookie steps of the
 * exchange pipeline.
 */
#include "kiv/http/request.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "kiv/http/client.hpp"

namespace kiv::http {

namespace {

// Deleter for GLib-allocated strings, so early returns still free them.
struct GFree {
    void operator()(void* p) const noexcept { g_free(p); }
};
using GStr = std::unique_ptr<char, GFree>;
struct UriUnref {
    void operator()(GUri* u) const noexcept { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

// ENCODED keeps percent escapes as they were written; SCHEME_NORMALIZE applies GLib's scheme-based
// normalization during parsing.
constexpr GUriFlags parse_flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);

// Unicode white space at either end (ASCII and the other Zs/Zl/Zp characters).
std::string_view trim_unicode(std::string_view text) {
    auto is_space_at = [&](const char* p) { return g_unichar_isspace(g_utf8_get_char(p)); };
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // Invalid UTF-8 cannot be decoded character by character, so only ASCII white space is trimmed
    // from such text.
    if (!g_utf8_validate(begin, static_cast<gssize>(text.size()), nullptr)) {
        while (begin < end && g_ascii_isspace(*begin)) ++begin;
        while (end > begin && g_ascii_isspace(end[-1])) --end;
        return {begin, static_cast<std::size_t>(end - begin)};
    }
    while (begin < end && is_space_at(begin)) begin = g_utf8_next_char(begin);
    while (end > begin) {
        // Steps back one whole UTF-8 character at a time; a null result means nothing lies between
        // begin and end.
        const char* prev = g_utf8_find_prev_char(begin, end);
        if (!prev || !is_space_at(prev)) break;
        end = prev;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
}

UriPtr parse(std::string_view text) {
    std::string owned(text);
    // An embedded NUL would cut c_str() short, and a different, shorter URL would be parsed, so
    // such text is refused.
    if (owned.find('\0') != std::string::npos) return nullptr;
    return UriPtr(g_uri_parse(owned.c_str(), parse_flags, nullptr));
}

bool scheme_accepted(std::string_view scheme, bool websocket) {
    return websocket ? (scheme == "wss" || scheme == "ws") : (scheme == "https" || scheme == "http");
}

// -1 for other schemes matches GLib's value for "no port", which serialize passes to g_uri_join.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// The host in its ASCII form: IP literals as they are, names through IDNA, lower case.
std::optional<std::string> ascii_host(const char* encoded_host) {
    if (!encoded_host || !*encoded_host) return std::nullopt;
    GStr host(g_uri_unescape_string(encoded_host, nullptr));
    if (!host) return std::nullopt;
    if (g_hostname_is_ip_address(host.get())) {
        GStr lower(g_ascii_strdown(host.get(), -1));
        return std::string(lower.get());
    }
    GStr ascii(g_hostname_to_ascii(host.get()));
    if (!ascii || !*ascii) return std::nullopt;
    GStr lower(g_ascii_strdown(ascii.get(), -1));
    return std::string(lower.get());
}

// Path, query and fragment keep their escapes; anything a URL may not hold raw
// (spaces, controls, non-ASCII bytes, quotes, angle brackets) gets percent-encoded.
std::string escape_component(const char* text) {
    if (!text) return {};
    // '%' is among the allowed characters, so existing escapes such as "%41" pass through
    // unchanged while "a b" becomes "a%20b".
    GStr escaped(g_uri_escape_string(text, "!$&'()*+,;=:@/?%[]~-._", FALSE));
    return escaped ? std::string(escaped.get()) : std::string();
}

struct ParsedUrl {
    UriPtr uri;
    std::string scheme;
    std::string host;
    // The explicit port, or the scheme default when the URL names none.
    int port = -1;  // the effective port
};

// A relative reference, a scheme outside the accepted pair, or a missing host each give nullopt.
std::optional<ParsedUrl> parse_absolute(std::string_view text, bool websocket) {
    auto uri = parse(trim_unicode(text));
    if (!uri) return std::nullopt;
    const char* scheme = g_uri_get_scheme(uri.get());
    if (!scheme || !scheme_accepted(scheme, websocket)) return std::nullopt;
    auto host = ascii_host(g_uri_get_host(uri.get()));
    if (!host) return std::nullopt;
    ParsedUrl out;
    out.scheme = scheme;
    out.host = std::move(*host);
    out.port = g_uri_get_port(uri.get());
    if (out.port <= 0) out.port = default_port(out.scheme);
    out.uri = std::move(uri);
    return out;
}

std::string serialize(const ParsedUrl& url) {
    GUri* u = url.uri.get();
    std::string path = escape_component(g_uri_get_path(u));
    if (path.empty()) path = "/";
    const char* query = g_uri_get_query(u);
    const char* fragment = g_uri_get_fragment(u);
    std::string q = query ? escape_component(query) : std::string();
    std::string f = fragment ? escape_component(fragment) : std::string();
    const int port = url.port == default_port(url.scheme) ? -1 : url.port;
    GStr text(g_uri_join(G_URI_FLAGS_ENCODED, url.scheme.c_str(), g_uri_get_userinfo(u), url.host.c_str(), port,
                         path.c_str(), query ? q.c_str() : nullptr, fragment ? f.c_str() : nullptr));
    return text ? std::string(text.get()) : std::string();
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// The token characters allowed in an HTTP header name.
bool is_tchar(unsigned char c) {
    if (g_ascii_isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Quoted-string content of a Content-Disposition parameter: backslash and quote
// escaped, and line breaks percent-encoded so that they cannot start a new header.
std::string escape_disposition(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

// Move-only owner of a descriptor. A move leaves -1 behind, so only one object ever closes it.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    FdCloser(FdCloser&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FdCloser& operator=(FdCloser&&) = delete;
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads a queue of segments, bytes or open files, one after the other.
class MultipartReader final : public BodyReader {
public:
    struct Segment {
        Bytes bytes;
        std::size_t position = 0;
        std::optional<FdCloser> file;
    };
    explicit MultipartReader(std::deque<Segment> segments) : segments_(std::move(segments)) {}

    // Each call reads from at most one segment, so short reads happen at segment boundaries. EINTR
    // is retried, and a file reaching its end (read returns 0) moves on to the next segment. A
    // call with an empty buffer returns 0 without advancing past a file. The reader returns 0 only
    // once every segment is drained.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer) override {
        while (!segments_.empty()) {
            Segment& s = segments_.front();
            if (s.file) {
                ssize_t n;
                do {
                    n = ::read(s.file->get(), buffer.data(), buffer.size());
                } while (n < 0 && errno == EINTR);
                if (n < 0) return std::unexpected(errno_text(errno));
                if (n > 0 || buffer.empty()) return static_cast<std::size_t>(n);
            } else if (s.position < s.bytes.size()) {
                const std::size_t n = std::min(buffer.size(), s.bytes.size() - s.position);
                std::memcpy(buffer.data(), s.bytes.data() + s.position, n);
                s.position += n;
                return n;
            }
            segments_.pop_front();
        }
        return 0;
    }

private:
    std::deque<Segment> segments_;
};

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// Must be non-empty and made only of token characters, so spaces, colons and control bytes are
// refused.
bool valid_header_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_tchar(c)) return false;
    return true;
}

bool valid_header_value(std::string_view value) noexcept {
    // The length 3 is what includes the NUL; a literal without the length would stop before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> normalize_url(std::string_view text, bool websocket) {
    auto parsed = parse_absolute(text, websocket);
    if (!parsed) return std::nullopt;
    auto out = serialize(*parsed);
    if (out.empty()) return std::nullopt;
    return out;
}

// Only the reference is trimmed. The result is resolved but not normalized, so callers check its
// scheme themselves.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    std::string b(base), r(trim_unicode(reference));
    if (b.find('\0') != std::string::npos || r.find('\0') != std::string::npos) return std::nullopt;
    GStr resolved(g_uri_resolve_relative(b.c_str(), r.c_str(), parse_flags, nullptr));
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool same_origin(std::string_view a, std::string_view b) {
    auto pa = parse_absolute(a, false);
    if (!pa) pa = parse_absolute(a, true);
    auto pb = parse_absolute(b, false);
    if (!pb) pb = parse_absolute(b, true);
    if (!pa || !pb) return false;  // opaque origins are never equal to another
    if (pa->scheme != pb->scheme || pa->port != pb->port) return false;
    if (pa->host == pb->host) return true;
    // Addresses compare by value (::1 and 0:0::1 are the same host).
    GInetAddress* ia = g_inet_address_new_from_string(pa->host.c_str());
    GInetAddress* ib = g_inet_address_new_from_string(pb->host.c_str());
    const bool equal = ia && ib && g_inet_address_equal(ia, ib);
    if (ia) g_object_unref(ia);
    if (ib) g_object_unref(ib);
    return equal;
}

std::expected<StreamBody, HttpError> encode_multipart(const MultipartBody& body, Headers& headers) {
    std::deque<MultipartReader::Segment> segments;
    // Total byte count, worked out before anything is read. For example, boundary "B" with a
    // single part named "a" holding "hi" gives a 49-byte part head, plus 2, plus 2 for CRLF, plus
    // 7 for "--B--\r\n": 60 bytes.
    std::uint64_t length = 0;
    for (const MultipartPart& part : body.parts) {
        if (part.content_type && !valid_header_value(*part.content_type))
            return std::unexpected(HttpError::other("invalid multipart content type"));
        Bytes head;
        append_text(head, "--");
        append_text(head, body.boundary);
        append_text(head, "\r\nContent-Disposition: form-data; name=\"");
        append_text(head, escape_disposition(part.name));
        append_text(head, "\"");
        if (part.filename) {
            append_text(head, "; filename=\"");
            append_text(head, escape_disposition(*part.filename));
            append_text(head, "\"");
        }
        append_text(head, "\r\n");
        if (part.content_type) {
            append_text(head, "Content-Type: ");
            append_text(head, *part.content_type);
            append_text(head, "\r\n");
        }
        append_text(head, "\r\n");
        length += head.size();
        segments.push_back({std::move(head), 0, std::nullopt});

        if (const auto* bytes = std::get_if<Bytes>(&part.content)) {
            length += bytes->size();
            segments.push_back({*bytes, 0, std::nullopt});
        } else {
            const auto& path = std::get<std::filesystem::path>(part.content);
            // Files are opened now, so a missing file fails the request before sending;
            // descriptors already queued close when the deque is destroyed on that early return.
            // The length counts the size from fstat at this moment.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::unexpected(HttpError::other(errno_text(errno)));
            FdCloser file(fd);
            struct stat st {};
            if (::fstat(fd, &st) != 0) return std::unexpected(HttpError::other(errno_text(errno)));
            length += static_cast<std::uint64_t>(st.st_size);
            segments.push_back({{}, 0, std::move(file)});
        }
        segments.push_back({Bytes{'\r', '\n'}, 0, std::nullopt});
        length += 2;
    }
    Bytes closing;
    append_text(closing, "--");
    append_text(closing, body.boundary);
    append_text(closing, "--\r\n");
    length += closing.size();
    segments.push_back({std::move(closing), 0, std::nullopt});

    bool has_type = false;
    // A Content-Type set by the caller is kept as it is.
    for (const auto& h : headers) has_type = has_type || ascii_iequals(h.first, "Content-Type");
    if (!has_type) headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + body.boundary);

    StreamBody out;
    out.length_known = true;
    out.length = length;
    out.reader = std::make_shared<StreamSource>(std::make_unique<MultipartReader>(std::move(segments)));
    return out;
}

std::expected<TransportRequest, HttpError> build_transport_request(const HttpRequest& request,
                                                                    const BuildContext& context) {
    // Both the sent URL and the cookie lookup use this serialized form.
    auto parsed = parse_absolute(request.url, context.websocket);
    if (!parsed) return std::unexpected(HttpError::bad_url(request.url));
    std::string url = serialize(*parsed);
    if (url.empty()) return std::unexpected(HttpError::bad_url(request.url));

    TransportRequest out;
    if (context.default_headers) {
        for (const auto& d : *context.default_headers) {
            bool overridden = false;
            // A default header is dropped when the request names the same header in any case;
            // defaults come first, then the request's own headers.
            for (const auto& h : request.headers) overridden = overridden || ascii_iequals(h.first, d.first);
            if (!overridden) out.headers.push_back(d);
        }
    }
    out.headers.insert(out.headers.end(), request.headers.begin(), request.headers.end());

    if (context.cookie_jar) {
        bool has_cookie = false;
        for (const auto& h : out.headers) has_cookie = has_cookie || ascii_iequals(h.first, "Cookie");
        // An explicit Cookie header wins over the jar; redirect_request removes Cookie on
        // cross-origin moves so the jar is asked again for the new URL.
        if (!has_cookie) {
            if (auto value = context.cookie_jar->header_for(url)) out.headers.emplace_back("Cookie", std::move(*value));
        }
    }

    if (std::holds_alternative<EmptyBody>(request.body)) {
        out.body = EmptyBody{};
    } else if (const auto* shared = std::get_if<SharedBody>(&request.body)) {
        out.body = *shared;
    } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
        out.body = *stream;
    } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
        std::error_code ec;
        // A file body is sized now; a failure to read the size fails the request.
        const auto size = std::filesystem::file_size(file->path, ec);
        if (ec) return std::unexpected(HttpError::other(ec.message()));
        out.body = FileTransportBody{file->path, static_cast<std::uint64_t>(size)};
    } else {
        auto encoded = encode_multipart(std::get<MultipartBody>(request.body), out.headers);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        out.body = std::move(*encoded);
    }

    // A header that is not a token, or a value that could end the line, would let the
    // caller's data forge further headers: refuse the request instead.
    for (const auto& [name, value] : out.headers) {
        if (!valid_header_name(name)) return std::unexpected(HttpError::other("invalid request header name"));
        if (!valid_header_value(value))
            return std::unexpected(HttpError::other("invalid value of request header " + name));
    }

    out.method = std::string(method_name(request.method));
    out.url = std::move(url);
    // A per-request timeout overrides the context's timeout.
    out.connect_timeout = request.connect_timeout.value_or(context.connect_timeout);
    out.subprotocols = request.subprotocols;
    out.hint_number = request.hint_number;
    out.hint_a = request.hint_a;
    out.hint_b = request.hint_b;
    out.hint_c = request.hint_c;
    return out;
}

}  // namespace kiv::http
