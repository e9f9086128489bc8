// HTTP authentication: challenges, Basic, Bearer, Digest, the credential cache and
// retries, through a scripted transport and against the local peer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_transport.hpp"
#include "kiv/async/future.hpp"
#include "kiv/http/auth.hpp"
#include "kiv/http/client.hpp"
#include "test_server.hpp"

using namespace kiv::http;
using namespace kiv::http::test_peer;

namespace {

Challenge challenge(AuthScheme::Kind kind, std::vector<std::pair<std::string, std::string>> params = {},
                    std::string other = {}) {
    return Challenge{std::move(params), AuthScheme{kind, std::move(other)}};
}

// RFC 7616 section 3.9.1.
Challenge rfc7616(std::string algorithm) {
    return challenge(AuthScheme::Kind::Digest, {{"realm", "http-auth@example.org"},
                                                {"qop", "auth, auth-int"},
                                                {"algorithm", std::move(algorithm)},
                                                {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
                                                {"opaque", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"}});
}
DigestInput mufasa() {
    return {"Mufasa", "Circle of Life", "GET", "/dir/index.html", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"};
}

}  // namespace

TEST(Challenges, ParsingTable) {
    using K = AuthScheme::Kind;
    struct Case {
        std::vector<std::string> values;
        std::vector<Challenge> expected;
    };
    const Case cases[] = {
        {{R"(Basic realm="a", Digest realm="d", nonce="n", qop="auth,auth-int")"},
         {challenge(K::Basic, {{"realm", "a"}}),
          challenge(K::Digest, {{"realm", "d"}, {"nonce", "n"}, {"qop", "auth,auth-int"}})}},
        {{R"(Basic realm="a, b")"}, {challenge(K::Basic, {{"realm", "a, b"}})}},
        {{R"(Basic realm="say \"hi\"\\")"}, {challenge(K::Basic, {{"realm", "say \"hi\"\\"}})}},
        {{"Bearer"}, {challenge(K::Bearer)}},
        {{"Negotiate YIIB=="}, {challenge(K::Negotiate, {{"yiib", "="}})}},
        {{"NTLM abc"}, {challenge(K::Ntlm, {{"token68", "abc"}})}},
        {{"Custom X=1, , BASIC"}, {challenge(K::Other, {{"x", "1"}}, "Custom"), challenge(K::Basic)}},
        {{"realm=orphan, Basic"}, {challenge(K::Basic)}},
        {{R"(Basic realm="one")", R"(Basic realm="two")"},
         {challenge(K::Basic, {{"realm", "one"}}), challenge(K::Basic, {{"realm", "two"}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.front());
        Headers headers;
        for (const auto& v : c.values) headers.emplace_back("WWW-Authenticate", v);
        headers.emplace_back("Proxy-Authenticate", "Basic realm=\"proxy\"");
        EXPECT_EQ(parse_challenges(headers, false), c.expected);
    }
    EXPECT_EQ(parse_challenges({{"proxy-AUTHENTICATE", "Digest realm=p"}}, true),
              std::vector<Challenge>{challenge(K::Digest, {{"realm", "p"}})});
}

TEST(Challenges, ChoiceByPriorityLaterWinsTies) {
    using K = AuthScheme::Kind;
    const std::vector<Challenge> offered = {challenge(K::Basic, {{"realm", "one"}}), challenge(K::Bearer),
                                            challenge(K::Basic, {{"realm", "two"}}), challenge(K::Ntlm)};
    auto chosen = choose_challenge(offered, false);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->param("realm"), "two");
    auto with_digest = offered;
    with_digest.insert(with_digest.begin(), challenge(K::Digest));
    EXPECT_EQ(choose_challenge(with_digest, false)->scheme.kind, K::Digest);
    // A transport that answers the classic schemes itself leaves only Bearer and unknown ones.
    EXPECT_EQ(choose_challenge(with_digest, true)->scheme.kind, K::Bearer);
    EXPECT_FALSE(choose_challenge({challenge(K::Basic)}, true));
    EXPECT_FALSE(choose_challenge({}, false));
}

TEST(Credentials, Base64AndBasicAsPublished) {
    // RFC 4648 section 10 and RFC 7617 section 2.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : vectors) EXPECT_EQ(base64::encode_standard(std::string_view(in)), out) << in;
    const std::uint8_t high[] = {0xfb, 0xff, 0xfe};
    EXPECT_EQ(base64::encode_standard(high), "+//+");
    EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(basic_authorization("test", "123\xC2\xA3"), "Basic dGVzdDoxMjPCow==");
}

TEST(Credentials, DigestMatchesTheWorkedExamples) {
    const std::string common =
        R"(Digest username="Mufasa", realm="http-auth@example.org", )"
        R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", uri="/dir/index.html", )";
    const std::string tail =
        R"(qop=auth, nc=00000001, cnonce="f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", )"
        R"(opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
    EXPECT_EQ(digest_authorization(rfc7616("MD5"), mufasa()),
              common + R"(algorithm=MD5, response="8ca523f5e9506fed4657c9700eebdbec", )" + tail);
    EXPECT_EQ(digest_authorization(rfc7616("SHA-256"), mufasa()),
              common + R"(algorithm=SHA-256, response="753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", )" +
                  tail);
    // The algorithm name is matched in any case and written back as the server wrote it.
    auto lower = digest_authorization(rfc7616("md5"), mufasa());
    ASSERT_TRUE(lower);
    EXPECT_NE(lower->find("algorithm=md5, response=\"8ca523f5e9506fed4657c9700eebdbec\""), std::string::npos);
}

TEST(Credentials, DigestVariantsAndRefusals) {
    using K = AuthScheme::Kind;
    // Without qop: H(HA1:nonce:HA2) and no qop, nc or cnonce.
    auto plain = digest_authorization(challenge(K::Digest, {{"realm", "r"}, {"nonce", "n"}}), {"u", "p", "GET", "/", {}});
    ASSERT_TRUE(plain);
    const auto ha1 = *digest_algorithm("MD5", "u:r:p"), ha2 = *digest_algorithm("MD5", "GET:/");
    EXPECT_EQ(*plain, R"(Digest username="u", realm="r", nonce="n", uri="/", algorithm=MD5, response=")" +
                          *digest_algorithm("MD5", ha1 + ":n:" + ha2) + "\"");

    for (const char* algorithm : {"MD5-sess", "SHA-256-sess", "SHA-512-256", "MD5, evil=1"})
        EXPECT_FALSE(digest_authorization(rfc7616(algorithm), mufasa())) << algorithm;
    EXPECT_FALSE(digest_authorization(challenge(K::Digest, {{"realm", "r"}}), mufasa()));
    EXPECT_FALSE(digest_authorization(challenge(K::Digest, {{"nonce", "n"}}), mufasa()));

    // Server text and the user name stay inside their quotes; line breaks are refused.
    auto quoted = digest_authorization(challenge(K::Digest, {{"realm", R"(a"b\c)"}, {"nonce", "n"}, {"opaque", "o\""}}),
                                       {R"(us"er)", "p", "GET", "/", {}});
    ASSERT_TRUE(quoted);
    EXPECT_NE(quoted->find(R"(username="us\"er", realm="a\"b\\c")"), std::string::npos) << *quoted;
    EXPECT_NE(quoted->find(R"(opaque="o\"")"), std::string::npos) << *quoted;
    EXPECT_FALSE(digest_authorization(challenge(K::Digest, {{"realm", "r"}, {"nonce", "n\r\nX-Evil: 1"}}), mufasa()));
    EXPECT_FALSE(digest_authorization(challenge(K::Digest, {{"realm", "r"}, {"nonce", "n"}}), {"u\n", "p", "GET", "/", {}}));

    // Client nonces come from the system's random source: 16 hex digits, never repeated.
    DigestInput random = mufasa();
    random.cnonce.reset();
    auto a = digest_authorization(rfc7616("MD5"), random), b = digest_authorization(rfc7616("MD5"), random);
    ASSERT_TRUE(a && b);
    const auto cnonce_of = [](const std::string& h) {
        const auto at = h.find("cnonce=\"") + 8;
        return h.substr(at, h.find('"', at) - at);
    };
    EXPECT_EQ(cnonce_of(*a).size(), 16u);
    EXPECT_EQ(cnonce_of(*a).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(cnonce_of(*a), cnonce_of(*b));
}

namespace {

struct AuthScript : AuthDelegate {
    std::mutex m;
    std::vector<AuthChallengeInfo> asked;
    std::optional<DelegateAnswer> answer;
    void on_challenge(const AuthChallengeInfo& info, Responder r) override {
        {
            std::lock_guard lock(m);
            asked.push_back(info);
        }
        if (answer) r.answer(*answer);
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return asked.size();
    }
};

DelegateAnswer credentials(std::string user = "user", std::string password = "pw") {
    return {DelegateAnswer::Kind::Credentials, std::move(user), std::move(password), {}};
}

std::optional<std::string> header_of(const TransportRequest& r, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [n, v] : r.headers) {
        if (!ascii_iequals(n, name)) continue;
        EXPECT_FALSE(found) << "header " << name << " sent twice";
        found = v;
    }
    return found;
}

// Every attempt of a scripted transport is answered with the next head of `heads`
// (the last one repeating), then ends.
struct Scripted {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<AuthScript> delegate = std::make_shared<AuthScript>();
    std::shared_ptr<HttpClient> client;
    std::vector<ResponseHead> heads;

    explicit Scripted(std::vector<ResponseHead> h, bool with_delegate = true) : heads(std::move(h)) {
        transport->on_start = [this](FakeTransport::Attempt& a) {
            const std::size_t n = transport->attempts.size() - 1;
            a.emit(heads[std::min(n, heads.size() - 1)]);
            a.emit(EndEvent{});
        };
        ClientConfig config;
        config.transport = transport;
        if (with_delegate) config.auth_delegate = delegate;
        client = HttpClient::create(std::move(config));
    }
    ~Scripted() {
        std::lock_guard lock(transport->mutex);
        transport->attempts.clear();
        transport->on_start = nullptr;
    }
    Outcome run(HttpRequest request) {
        std::promise<Outcome> done;
        auto result = done.get_future();
        auto submission = client->submit(std::move(request), [&](Outcome o) { done.set_value(std::move(o)); });
        return result.get();
    }
    std::vector<TransportRequest> requests() {
        std::lock_guard lock(transport->mutex);
        std::vector<TransportRequest> out;
        for (auto& a : transport->attempts) out.push_back(a->request);
        return out;
    }
};

HttpRequest get(std::string url = "https://example.com/p?x=1") {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

ResponseHead unauthorized(std::string challenge_value, std::uint16_t status = 401) {
    return head(status, {{status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", std::move(challenge_value)}},
                "https://example.com/p?x=1");
}

}  // namespace

TEST(Authentication, DigestRetryCarriesTheRequestUriAndWorkingCredentialsAreCached) {
    Scripted s({unauthorized(R"(Basic realm="r", Digest realm="r", nonce="n", qop="auth,auth-int")"), head(200)});
    s.delegate->answer = credentials();
    auto outcome = s.run(get());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, 200);
    auto requests = s.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(header_of(requests[0], "Authorization"));
    const auto auth = header_of(requests[1], "Authorization");
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->starts_with("Digest username=\"user\", realm=\"r\", nonce=\"n\", uri=\"/p?x=1\"")) << *auth;
    EXPECT_NE(auth->find("qop=auth, nc=00000001"), std::string::npos);
    ASSERT_EQ(s.delegate->count(), 1u);
    EXPECT_EQ(s.delegate->asked[0].realm, "r");
    EXPECT_EQ(s.delegate->asked[0].host, "example.com");
    EXPECT_EQ(s.delegate->asked[0].port, 443);
    EXPECT_FALSE(s.delegate->asked[0].proxy);

    const auto cache = s.client->credentials();
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].origin, "https://example.com");
    EXPECT_EQ(cache[0].realm, "r");

    // A later exchange to the same origin and realm answers from the cache, unasked.
    s.heads = {unauthorized(R"(Digest realm="r", nonce="n2")"), head(200)};
    {
        std::lock_guard lock(s.transport->mutex);
        s.transport->attempts.clear();
    }
    ASSERT_TRUE(s.run(get("https://example.com/other")).has_value());
    EXPECT_EQ(s.delegate->count(), 1u);
    EXPECT_EQ(s.requests().size(), 2u);
}

TEST(Authentication, ProxyChallengesAndReplacedHeaders) {
    Scripted s({unauthorized(R"(Basic realm="proxy")", 407), head(200)});
    s.delegate->answer = credentials("Aladdin", "open sesame");
    auto request = get();
    request.headers = {{"proxy-authorization", "stale"}, {"Authorization", "kept"}};
    ASSERT_TRUE(s.run(request).has_value());
    auto requests = s.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header_of(requests[1], "Proxy-Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(header_of(requests[1], "Authorization"), "kept");
    EXPECT_TRUE(s.delegate->asked[0].proxy);

    Scripted bearer({unauthorized(R"(Bearer realm="api")"), head(200)});
    bearer.delegate->answer = DelegateAnswer{DelegateAnswer::Kind::Token, {}, {}, "t0k"};
    auto with_auth = get();
    with_auth.headers = {{"AUTHORIZATION", "old"}};
    ASSERT_TRUE(bearer.run(with_auth).has_value());
    EXPECT_EQ(header_of(bearer.requests()[1], "Authorization"), "Bearer t0k");
}

TEST(Authentication, PasswordsGoOnlyToBasicOrDigestChallenges) {
    for (const char* offered : {"NTLM", "Negotiate", "Bearer realm=\"r\"", "Custom realm=\"r\""}) {
        SCOPED_TRACE(offered);
        Scripted s({unauthorized(offered)});
        s.delegate->answer = credentials();
        auto outcome = s.run(get());
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->status, 401);
        EXPECT_EQ(s.requests().size(), 1u);  // no Basic header was ever sent
    }
}

TEST(Authentication, RetriesStopAfterThreeAndOtherEndings) {
    Scripted stubborn({unauthorized(R"(Basic realm="r")")});
    stubborn.delegate->answer = credentials();
    auto outcome = stubborn.run(get());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, 401);
    EXPECT_EQ(stubborn.requests().size(), 4u);
    EXPECT_TRUE(stubborn.client->credentials().empty());  // they never worked

    Scripted cancelled({unauthorized(R"(Basic realm="r")")});
    cancelled.delegate->answer = DelegateAnswer{DelegateAnswer::Kind::Cancel, {}, {}, {}};
    auto c = cancelled.run(get());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), HttpError::cancelled());

    Scripted declined({unauthorized(R"(Basic realm="r")")});
    declined.delegate->answer = DelegateAnswer{DelegateAnswer::Kind::Decline, {}, {}, {}};
    EXPECT_EQ(declined.run(get())->status, 401);

    // A token that would end the header line is not sent at all.
    Scripted forged({unauthorized(R"(Bearer realm="r")")});
    forged.delegate->answer = DelegateAnswer{DelegateAnswer::Kind::Token, {}, {}, "t\r\nX-Evil: 1"};
    EXPECT_EQ(forged.run(get())->status, 401);
    EXPECT_EQ(forged.requests().size(), 1u);

    Scripted unasked({unauthorized(R"(Basic realm="r")")}, false);
    EXPECT_EQ(unasked.run(get())->status, 401);
    EXPECT_EQ(unasked.requests().size(), 1u);

    // Credentials given to the client beforehand answer the first challenge.
    Scripted given({unauthorized(R"(Basic realm="r")"), head(200)}, false);
    given.client->add_credential("https://example.com:443/any", "r", credentials("a", "b"));
    EXPECT_EQ(given.run(get())->status, 200);
    EXPECT_EQ(header_of(given.requests()[1], "Authorization"), basic_authorization("a", "b"));
}

TEST(Authentication, LivePeerChecksBasicAndDigest) {
    auto delegate = std::make_shared<AuthScript>();
    ClientConfig config;
    config.auth_delegate = delegate;
    config.cookies = CookieSetting::off();
    auto client = HttpClient::create(std::move(config));
    auto fetch = [&](std::string path) {
        HttpRequest r;
        r.url = test_server().url(path);
        auto exchange = Exchange::start_on(client, std::move(r));
        return kiv::async::block_on(exchange);
    };
    delegate->answer = credentials("Aladdin", "open sesame");
    auto basic = fetch("/auth/basic");
    ASSERT_TRUE(basic.has_value()) << to_string(basic.error());
    EXPECT_EQ(basic->status, 200);
    EXPECT_EQ(std::string(basic->body.begin(), basic->body.end()), "welcome");
    EXPECT_EQ(delegate->asked.back().realm, "kiv, basic");

    delegate->answer = credentials("Mufasa", "Circle of Life");
    for (const char* algorithm : {"MD5", "SHA-256"}) {
        SCOPED_TRACE(algorithm);
        auto digest = fetch(std::string("/auth/digest?algorithm=") + algorithm);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(digest->status, 200);
        EXPECT_EQ(std::string(digest->body.begin(), digest->body.end()), "digest ok");
    }
}
