/*
 * Checks how an HttpRequest becomes a TransportRequest. It covers URL trimming, normalisation and
 * rejection, merging request headers with defaults, asking a cookie jar, refusing unsafe header
 * names and values, carrying over timeouts and hints, measuring file bodies, and exact multipart
 * bytes. Each test calls build_transport_request or encode_multipart, sometimes with a
 * BuildContext holding defaults, a jar or the websocket flag. It then compares the returned
 * request or its HttpError. Origin comparison and relative URL resolution are checked at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "kiv/http/client.hpp"
#include "kiv/http/request.hpp"
#include "test_server.hpp"

using namespace kiv::http;

namespace {

// Only url is set, so every other field keeps its default and each test changes just what it
// checks.
HttpRequest request(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

// header_for logs each URL it is asked for and returns value unchanged. Tests can see whether the
// jar was asked at all, and with which normalised URL. store refuses everything and write_file
// does nothing.
struct FakeJar : CookieJar {
    std::optional<std::string> value;
    std::vector<std::string> asked;
    std::optional<std::string> header_for(std::string_view url) override {
        asked.emplace_back(url);
        return value;
    }
    bool store(const std::vector<std::string>&, std::string_view) override { return false; }
    void write_file() override {}
};

// Takes the reader out of the body and reads until read returns zero, which marks the end. A
// failed read fails the test through EXPECT_TRUE and returns what was read so far, so the test
// cannot loop forever.
std::string read_all(const StreamBody& body) {
    auto reader = body.reader->take();
    std::string out;
    std::uint8_t buf[7];  // small, to cross segment boundaries
    for (;;) {
        auto n = reader->read(buf);
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

// Returns the first header whose name matches case-insensitively, or nullopt. Tests use it so the
// result does not depend on how the builder spells or orders names.
std::optional<std::string> header(const TransportRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

}  // namespace

// Outer whitespace is trimmed, including a newline and the ideographic space U+3000. An inner
// space becomes %20, scheme and host are lowercased, and default ports 443 and 80 are dropped. An
// empty path becomes "/", and a non-ASCII host and path are turned into their ASCII forms.
TEST(RequestBuilding, UrlsAreTrimmedParsedAndNormalised) {
    const std::pair<const char*, const char*> good[] = {
        {"  https://example.com/a b \n", "https://example.com/a%20b"},
        {"HTTPS://Example.COM:443", "https://example.com/"},
        {"http://example.com:80/x", "http://example.com/x"},
        {"http://example.com:8080/x?q=1&r=%20#frag", "http://example.com:8080/x?q=1&r=%20#frag"},
        {"https://bücher.example/straße", "https://xn--bcher-kva.example/stra%C3%9Fe"},
        {"https://[::1]:8443/", "https://[::1]:8443/"},
        {"\u3000https://example.com/\u3000", "https://example.com/"},
    };
    for (const auto& [in, out] : good) {
        auto built = build_transport_request(request(in), {});
        ASSERT_TRUE(built.has_value()) << in;
        EXPECT_EQ(built->url, out);
    }
    // Each failure carries the input exactly as given, untrimmed. The rejected inputs are an
    // unsupported scheme, an empty host, text that is not a URL, an empty string, and wss without
    // the websocket flag.
    for (const char* bad : {"ftp://example.com/", "https:///nohost", "not a url", "", " wss://example.com/ "}) {
        auto built = build_transport_request(request(bad), {});
        ASSERT_FALSE(built.has_value()) << bad;
        EXPECT_EQ(built.error(), HttpError::bad_url(bad));
    }
    // The websocket flag swaps the allowed schemes: wss is accepted and https is refused.
    BuildContext ws;
    ws.websocket = true;
    EXPECT_TRUE(build_transport_request(request("wss://example.com/socket"), ws).has_value());
    EXPECT_FALSE(build_transport_request(request("https://example.com/"), ws).has_value());
}

TEST(RequestBuilding, RequestHeadersReplaceDefaultsOfTheSameName) {
    const Headers defaults = {{"Accept", "*/*"}, {"User-Agent", "kiv"}};
    auto r = request("https://example.com/");
    r.headers = {{"accept", "application/json"}, {"X-One", "1"}};
    BuildContext ctx;
    ctx.default_headers = &defaults;
    auto built = build_transport_request(r, ctx);
    ASSERT_TRUE(built.has_value());
    // The default Accept is dropped because "accept" matches it regardless of case. The remaining
    // defaults come first, then the request's headers in their own order and spelling.
    EXPECT_EQ(built->headers, (Headers{{"User-Agent", "kiv"}, {"accept", "application/json"}, {"X-One", "1"}}));
}

TEST(RequestBuilding, CookieHeaderComesFromTheJarUnlessOneIsGiven) {
    FakeJar jar;
    BuildContext ctx;
    ctx.cookie_jar = &jar;
    jar.value = "a=1; b=2";
    // Leading and trailing spaces and the upper-case host are normalised before the jar is asked,
    // as the recorded URL shows.
    auto built = build_transport_request(request(" https://Example.com/p "), ctx);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(header(*built, "Cookie"), "a=1; b=2");
    EXPECT_EQ(jar.asked, std::vector<std::string>{"https://example.com/p"});

    // A caller's Cookie header in any case wins. The jar is not asked again, so asked keeps one
    // entry, and no second Cookie header is added.
    auto own = request("https://example.com/");
    own.headers = {{"COOKIE", "mine=1"}};
    built = build_transport_request(own, ctx);
    EXPECT_EQ(built->headers, (Headers{{"COOKIE", "mine=1"}}));
    EXPECT_EQ(jar.asked.size(), 1u);

    // When the jar returns nullopt, no Cookie header is sent at all, not even an empty one.
    jar.value.reset();
    built = build_transport_request(request("https://example.com/"), ctx);
    EXPECT_FALSE(header(*built, "Cookie").has_value());
}

TEST(RequestBuilding, HeadersThatCouldForgeOthersAreRefused) {
    // Refused names are empty, contain a space or colon, or hold a non-ASCII byte. Refused values
    // hold CR LF, a bare LF or a NUL. Any of these could end a header line early.
    const Header bad[] = {{"", "v"},         {"Bad Name", "v"},     {"X:Y", "v"},         {"Caf\xc3\xa9", "v"},
                          {"X-A", "1\r\n2"}, {"X-A", "line\nnext"}, {std::string("X-A"), std::string("a\0b", 3)}};
    for (const auto& h : bad) {
        auto r = request("https://example.com/");
        r.headers = {h};
        auto built = build_transport_request(r, {});
        ASSERT_FALSE(built.has_value()) << h.first;
        EXPECT_EQ(built.error().kind, HttpError::Kind::Other);
    }
    auto fine = request("https://example.com/");
    // Name characters such as _ . ~ ! are allowed. Values may hold spaces, tabs and non-ASCII
    // bytes.
    fine.headers = {{"X-Token_1.a~!", "value with spaces, tabs\tand UTF-8 \xc3\xa9"}};
    EXPECT_TRUE(build_transport_request(fine, {}).has_value());
}

TEST(RequestBuilding, TimeoutsHintsAndMethodCarryOver) {
    BuildContext ctx;
    ctx.connect_timeout = Duration::from_secs(30);
    auto r = request("https://example.com/");
    r.method = Method::Propfind;
    r.hint_number = 7;
    r.hint_a = true;
    r.hint_c = true;
    r.subprotocols = {"chat"};
    auto built = build_transport_request(r, ctx);
    // With no timeout on the request, the context's 30 s is used. Setting one on the request at
    // the end overrides it.
    EXPECT_EQ(built->connect_timeout, Duration::from_secs(30));
    EXPECT_EQ(built->method, "PROPFIND");
    EXPECT_EQ(built->hint_number, 7u);
    EXPECT_TRUE(built->hint_a);
    // hint_b was never set, so it stays false. Only the hints set on the request carry over.
    EXPECT_FALSE(built->hint_b);
    EXPECT_TRUE(built->hint_c);
    EXPECT_EQ(built->subprotocols, std::vector<std::string>{"chat"});
    r.connect_timeout = Duration::from_millis(400);
    EXPECT_EQ(build_transport_request(r, ctx)->connect_timeout, Duration::from_millis(400));
}

TEST(RequestBuilding, FileBodiesAreMeasured) {
    char path[] = "/tmp/kiv-http-file-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path then names the real file that unlink removes.
    const int fd = mkstemp(path);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    close(fd);
    auto r = request("https://example.com/");
    r.body = FileBody{path};
    auto built = build_transport_request(r, {});
    unlink(path);
    ASSERT_TRUE(built.has_value());
    // The length comes from the file's size at build time: five bytes written gives 5.
    EXPECT_EQ(std::get<FileTransportBody>(built->body).length, 5u);

    r.body = FileBody{"/nonexistent/kiv"};
    auto missing = build_transport_request(r, {});
    ASSERT_FALSE(missing.has_value());
    // A missing file fails at build time with the system's error text, not later while sending.
    EXPECT_EQ(missing.error(), HttpError::other("No such file or directory"));
}

TEST(Multipart, LengthAndBytesOfTheSmallestForm) {
    Headers headers;
    auto body = encode_multipart(MultipartBody{"B", {MultipartPart{"n", {}, {}, Bytes{'x', 'y', 'z'}}}}, headers);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(body->length_known);
    // 61 bytes break down as 5 for "--B\r\n", 42 for the Content-Disposition line, 2 for the blank
    // line, 3 for "xyz", 2 for its CRLF and 7 for "--B--\r\n". The test checks both the reported
    // length and the bytes read.
    EXPECT_EQ(body->length, 61u);
    const std::string text = read_all(*body);
    EXPECT_EQ(text, "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nxyz\r\n--B--\r\n");
    EXPECT_EQ(text.size(), 61u);
    // encode_multipart adds the Content-Type header itself, naming the boundary, into the headers
    // it is given.
    EXPECT_EQ(headers, (Headers{{"Content-Type", "multipart/form-data; boundary=B"}}));
}

TEST(Multipart, NamesAreEscapedAndCannotBreakTheHead) {
    struct Case {
        std::string name;
        std::string sent;
    };
    // A quote and a backslash are escaped with a backslash. CR and LF are percent-encoded as
    // %0D%0A, so a name cannot start a new header line inside the part.
    const Case cases[] = {
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"x\r\nContent-Type: evil", "x%0D%0AContent-Type: evil"},
    };
    for (const auto& c : cases) {
        Headers headers;
        auto body = encode_multipart(MultipartBody{"Q", {MultipartPart{c.name, c.name, {}, Bytes{}}}}, headers);
        ASSERT_TRUE(body.has_value());
        const std::string text = read_all(*body);
        EXPECT_NE(text.find("name=\"" + c.sent + "\"; filename=\"" + c.sent + "\"\r\n"), std::string::npos) << text;
        // Escaping changes the size, yet the stated length still equals the bytes produced.
        EXPECT_EQ(text.size(), body->length);
    }
    Headers headers;
    auto refused =
        encode_multipart(MultipartBody{"Q", {MultipartPart{"a", {}, "text/plain\r\nX-Evil: 1", Bytes{}}}}, headers);
    EXPECT_FALSE(refused.has_value());
}

TEST(Multipart, OwnContentTypeIsKeptAndMissingFilesFail) {
    auto r = request("https://example.com/");
    r.headers = {{"content-type", "multipart/mixed; boundary=Z"}};
    r.body = MultipartBody{"Z", {MultipartPart{"a", {}, {}, Bytes{'1'}}}};
    auto built = build_transport_request(r, {});
    ASSERT_TRUE(built.has_value());
    // The caller's content-type is kept as given, and no second Content-Type is added for the
    // multipart body.
    EXPECT_EQ(built->headers, (Headers{{"content-type", "multipart/mixed; boundary=Z"}}));

    // A part backed by a missing file fails the whole build, with the same error a FileBody gives.
    r.body = MultipartBody{"Z", {MultipartPart{"a", {}, {}, std::filesystem::path("/nonexistent/kiv")}}};
    auto missing = build_transport_request(r, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), HttpError::other("No such file or directory"));
}

TEST(Urls, OriginsAndResolution) {
    // Hosts compare lowercased and ports compare as effective ports. IPv6 literals compare in
    // normalised form, so [0:0::1] equals [::1]. A data URL never shares an origin, even with an
    // identical URL.
    EXPECT_TRUE(same_origin("http://example.com/a", "http://example.com:80/b"));
    EXPECT_TRUE(same_origin("https://EXAMPLE.com/", "https://example.com:443/x"));
    EXPECT_TRUE(same_origin("http://[::1]/", "http://[0:0::1]:80/"));
    EXPECT_FALSE(same_origin("http://example.com/", "https://example.com/"));
    EXPECT_FALSE(same_origin("http://example.com/", "http://example.com:8080/"));
    EXPECT_FALSE(same_origin("http://example.com/", "http://www.example.com/"));
    EXPECT_FALSE(same_origin("data:text/plain,x", "data:text/plain,x"));

    // "../d" drops the last two segments of the base. "//other" keeps only the scheme, and "/abs"
    // keeps scheme and host.
    EXPECT_EQ(resolve_url("https://h/a/b/c", "../d?x=1"), "https://h/a/d?x=1");
    EXPECT_EQ(resolve_url("https://h/a/b", "//other/p"), "https://other/p");
    EXPECT_EQ(resolve_url("https://h/a/b", "/abs"), "https://h/abs");
}
