// The cookie jar: Set-Cookie parsing, matching, ordering, bounds and the jar file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kiv/http/client.hpp"
#include "kiv/http/cookies.hpp"
#include "test_server.hpp"

using namespace kiv::http;

namespace {

constexpr CookieTime now{1'700'000'000, 500};

std::optional<Cookie> parse(std::string_view value, std::string_view url = "https://www.example.com/a/b/c") {
    return parse_set_cookie(value, url, now);
}

std::string header(CookieJar& jar, std::string_view url) { return jar.header_for_at(url, now).value_or("<none>"); }

}  // namespace

TEST(HttpDate, TheThreeFormsAndDashedFields) {
    const std::int64_t expected = 784111777;  // 1994-11-06 08:49:37 UTC
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(text);
        auto t = parse_http_date(text);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->secs, expected);
    }
    for (const char* bad : {"Sun, 06 Nov 1994 08:49:37 PST", "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:49:37 GMT", "yesterday", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_http_date(bad));
    }
    // The jar reads dates whose fields are joined by dashes by reading them again
    // with blanks.
    auto c = parse("a=1; Expires=Wed, 09-Jun-2038 10:18:14 GMT");
    ASSERT_TRUE(c && c->expiry);
    EXPECT_EQ(c->expiry->secs, parse_http_date("Wed, 09 Jun 2038 10:18:14 GMT")->secs);
}

TEST(SetCookie, DefaultsAndAttributes) {
    auto c = parse(" a = \"x y\" ; HttpOnly");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "a");
    EXPECT_EQ(c->value, "\"x y\"");
    EXPECT_EQ(c->domain, "www.example.com");
    EXPECT_EQ(c->path, "/a/b");
    EXPECT_TRUE(c->host_only);
    EXPECT_TRUE(c->http_only);
    EXPECT_FALSE(c->secure);
    EXPECT_FALSE(c->expiry);

    struct PathCase {
        const char* url;
        const char* attrs;
        const char* path;
    };
    for (const auto& p : {PathCase{"https://h.example/a", "", "/"}, PathCase{"https://h.example/", "", "/"},
                          PathCase{"https://h.example/a/b/c", "; Path=/x", "/x"},
                          PathCase{"https://h.example/a/b/c", "; Path=x", "/a/b"},
                          PathCase{"https://h.example/a/b/c", "; path=/p; Path=", "/p"}}) {
        SCOPED_TRACE(std::string(p.url) + p.attrs);
        auto pc = parse(std::string("a=1") + p.attrs, p.url);
        ASSERT_TRUE(pc);
        EXPECT_EQ(pc->path, p.path);
    }
}

TEST(SetCookie, ExpiryFromMaxAgeAndExpires) {
    const auto future = parse_http_date("Fri, 01 Jan 2038 00:00:00 GMT");
    struct Case {
        const char* attrs;
        std::optional<CookieTime> expiry;
    };
    const Case cases[] = {
        {"; Max-Age=60", CookieTime{now.secs + 60, now.nanos}},
        {"; Max-Age=+60", CookieTime{now.secs + 60, now.nanos}},
        {"; Max-Age=0", CookieTime{0, 0}},
        {"; Max-Age=-5", CookieTime{0, 0}},
        {"; Max-Age=abc; Expires=Fri, 01 Jan 2038 00:00:00 GMT", future},
        {"; Max-Age=60; Max-Age=x; Expires=Fri, 01 Jan 2038 00:00:00 GMT", future},
        {"; Max-Age=60; Max-Age=x", std::nullopt},
        {"; Max-Age=-", std::nullopt},
        {"; Max-Age=99999999999999999999", std::nullopt},
        {"; Max-Age=9223372036854775807", std::nullopt},  // past the end of time: no expiry
        {"; Expires=garbage", std::nullopt},
        {"; Expires=Fri, 01 Jan 2038 00:00:00 GMT; Max-Age=10", CookieTime{now.secs + 10, now.nanos}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attrs);
        auto cookie = parse(std::string("a=1") + c.attrs);
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->expiry, c.expiry);
    }
}

TEST(SetCookie, DomainsSecureAndRefusals) {
    struct Case {
        const char* value;
        const char* url;
        std::optional<std::string> domain;  // none: refused
        bool host_only;
    };
    const Case cases[] = {
        {"a=1; Domain=.EXAMPLE.com", "https://www.example.com/", "example.com", false},
        {"a=1; Domain=www.example.com", "https://www.example.com/", "www.example.com", false},
        {"a=1; Domain=com", "https://www.example.com/", std::nullopt, false},
        {"a=1; Domain=co.uk", "https://shop.example.co.uk/", std::nullopt, false},
        {"a=1; Domain=other.com", "https://www.example.com/", std::nullopt, false},
        {"a=1; Domain=ample.com", "https://www.example.com/", std::nullopt, false},
        {"a=1; Domain=0.0.1", "http://127.0.0.1/", std::nullopt, false},
        {"a=1; Domain=127.0.0.1", "http://127.0.0.1/", "127.0.0.1", false},
        {"a=1; Domain=1", "http://[::1]/", std::nullopt, false},
        {"a=1; Domain=::1", "http://[::1]/", "::1", false},
        {"a=1; Domain=.", "https://www.example.com/", "www.example.com", true},  // empty: ignored
        {"a=1; Secure", "http://www.example.com/", std::nullopt, false},
        {"a=1; Secure", "wss://www.example.com/", "www.example.com", true},
        {"=1", "https://www.example.com/", std::nullopt, false},
        {"novalue", "https://www.example.com/", std::nullopt, false},
        {"a=1", "file:///tmp/x", std::nullopt, false},
        {"a=1", "not a url", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " from " + c.url);
        auto cookie = parse(c.value, c.url);
        ASSERT_EQ(cookie.has_value(), c.domain.has_value());
        if (!cookie) continue;
        EXPECT_EQ(cookie->domain, *c.domain);
        EXPECT_EQ(cookie->host_only, c.host_only);
    }
    // One cookie may carry at most 4096 bytes, name, value and attributes together.
    EXPECT_TRUE(parse("a=" + std::string(4094, 'v')));
    EXPECT_FALSE(parse("a=" + std::string(4095, 'v')));
}

TEST(PublicSuffix, DecisionsComeFromTheList) {
    for (const char* suffix : {"com", "co.uk", "github.io", "localhost-no-such-tld"}) EXPECT_TRUE(is_public_suffix(suffix)) << suffix;
    for (const char* name : {"example.com", "example.co.uk", "me.github.io"}) EXPECT_FALSE(is_public_suffix(name)) << name;
}

TEST(CookieJar, MatchingAndOrder) {
    CookieJar jar;
    EXPECT_TRUE(jar.store_at({"a=1; Path=/", "b=2; Path=/x/y", "c=3; Path=/x", "d=4; Path=/x"},
                             "https://example.com/", now));
    EXPECT_EQ(header(jar, "https://example.com/x/y/z"), "b=2; c=3; d=4; a=1");

    // Replacing c keeps its place among cookies of the same path length.
    jar.store_at({"c=33; Path=/x"}, "https://example.com/", now);
    EXPECT_EQ(header(jar, "https://example.com/x/y/z"), "b=2; c=33; d=4; a=1");

    CookieJar paths;
    paths.store_at({"docs=1; Path=/docs", "slash=1; Path=/docs/"}, "https://example.com/", now);
    EXPECT_EQ(header(paths, "https://example.com/docs"), "docs=1");
    EXPECT_EQ(header(paths, "https://example.com/docs/x"), "slash=1; docs=1");
    EXPECT_EQ(header(paths, "https://example.com/docsx"), "<none>");

    CookieJar domains;
    domains.store_at({"d=1; Domain=Example.COM", "h=1"}, "https://www.example.com/", now);
    EXPECT_EQ(header(domains, "https://a.b.example.com/"), "d=1");
    EXPECT_EQ(header(domains, "https://example.com/"), "d=1");
    EXPECT_EQ(header(domains, "https://www.example.com/"), "d=1; h=1");
    EXPECT_EQ(header(domains, "https://badexample.com/"), "<none>");

    CookieJar secure;
    secure.store_at({"s=1; Secure", "p=1"}, "https://example.com/", now);
    EXPECT_EQ(header(secure, "https://example.com/"), "s=1; p=1");
    EXPECT_EQ(header(secure, "wss://example.com/"), "s=1; p=1");
    EXPECT_EQ(header(secure, "http://example.com/"), "p=1");
    EXPECT_EQ(header(secure, "ws://example.com/"), "p=1");
}

TEST(CookieJar, ExpiredCookiesAreDeletedOrSkipped) {
    CookieJar jar;
    jar.store_at({"a=1", "b=2", "c=3; Max-Age=10"}, "https://example.com/", now);
    // Max-Age 0 and a past Expires delete the cookie of the same name, domain and path.
    EXPECT_TRUE(jar.store_at({"a=gone; Max-Age=0", "b=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
                             "https://example.com/", now));
    EXPECT_EQ(header(jar, "https://example.com/"), "c=3");
    // Past its expiry a cookie is no longer sent, then removed at the next store.
    EXPECT_EQ(jar.header_for_at("https://example.com/", CookieTime{now.secs + 11, 0}), std::nullopt);
    jar.store_at({"z=1"}, "https://example.com/", CookieTime{now.secs + 11, 0});
    ASSERT_EQ(jar.cookies().size(), 1u);
    EXPECT_EQ(jar.cookies()[0].name, "z");
    EXPECT_FALSE(jar.store_at({"broken", "=x"}, "https://example.com/", now));
}

TEST(CookieJar, ServersCannotGrowTheJarWithoutBound) {
    CookieJar jar;
    std::vector<std::string> values;
    for (int i = 0; i < 60; ++i) values.push_back("c" + std::to_string(i) + "=v");
    jar.store_at(values, "https://one.example/", now);
    auto cookies = jar.cookies();
    ASSERT_EQ(cookies.size(), CookieJar::max_per_domain);
    EXPECT_EQ(cookies.front().name, "c10");  // the oldest went first
    EXPECT_EQ(cookies.back().name, "c59");

    for (int d = 0; d < 70; ++d) {
        values.clear();
        for (int i = 0; i < 50; ++i) values.push_back("c" + std::to_string(i) + "=v");
        jar.store_at(values, "https://d" + std::to_string(d) + ".example/", now);
    }
    cookies = jar.cookies();
    EXPECT_EQ(cookies.size(), CookieJar::max_total);
    EXPECT_EQ(cookies.back().domain, "d69.example");
    EXPECT_EQ(header(jar, "https://one.example/"), "<none>");  // the oldest domain went first
}

TEST(CookieJar, FileHoldsPersistentCookiesPrivatelyAndReadsBack) {
    const auto dir = std::filesystem::temp_directory_path() / ("kiv-jar-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto file = dir / "sub" / "cookies.txt";
    {
        CookieJar jar(file);
        jar.store({"keep=1; Max-Age=3600; Secure; HttpOnly", "session=1", "wide=2; Max-Age=3600; Domain=example.com",
                   "tab=a\tb; Max-Age=3600"},
                  "https://www.example.com/p/q");
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    // name, value, domain, path, expiry, flags; no session cookie, no line with a tab inside a field.
    EXPECT_NE(content.find("keep\t1\twww.example.com\t/p\t"), std::string::npos) << content;
    EXPECT_NE(content.find("\tsho\n"), std::string::npos) << content;
    EXPECT_NE(content.find("wide\t2\texample.com\t/p\t"), std::string::npos) << content;
    EXPECT_EQ(content.find("session"), std::string::npos);
    EXPECT_EQ(content.find("tab"), std::string::npos);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "cookies.partial"));

    CookieJar again(file);
    EXPECT_EQ(again.header_for("https://www.example.com/p/x"), "keep=1; wide=2");
    EXPECT_EQ(again.header_for("http://sub.example.com/p"), "wide=2");
    std::filesystem::remove_all(dir);
}

TEST(CookieJar, RealPeerSetsAndReceivesCookies) {
    using kiv::http::test_peer::test_server;
    ClientConfig config;
    auto jar = std::make_shared<CookieJar>();
    config.cookies = CookieSetting::use(jar);
    auto client = HttpClient::create(std::move(config));
    auto fetch = [&](std::string path) {
        HttpRequest r;
        r.url = test_server().url(path);
        auto exchange = Exchange::start_on(client, std::move(r));
        return kiv::async::block_on(exchange);
    };
    auto cookie_sent = [&]() -> std::string {
        auto echo = fetch("/echo");
        EXPECT_TRUE(echo.has_value());
        if (!echo) return {};
        const auto json = nlohmann::json::parse(echo->body);
        for (const auto& h : json["headers"])
            if (h[0] == "Cookie") return h[1].get<std::string>();
        return "<none>";
    };
    ASSERT_TRUE(fetch("/cookies").has_value());
    EXPECT_EQ(jar->cookies().size(), 5u);  // the foreign domain and the malformed value are dropped
    EXPECT_EQ(cookie_sent(), "scoped=1; session=abc; persist=1; secureonly=1");
    ASSERT_TRUE(fetch("/cookies/clear").has_value());
    EXPECT_EQ(cookie_sent(), "scoped=1; secureonly=1");

    // The process-wide client keeps no cookies.
    HttpRequest r;
    r.url = test_server().url("/cookies");
    auto set = Exchange::start(r);
    ASSERT_TRUE(kiv::async::block_on(set).has_value());
    r.url = test_server().url("/echo");
    auto get = Exchange::start(r);
    auto echo = kiv::async::block_on(get);
    ASSERT_TRUE(echo.has_value());
    const auto json = nlohmann::json::parse(echo->body);
    for (const auto& h : json["headers"]) EXPECT_NE(h[0], "Cookie");
}
