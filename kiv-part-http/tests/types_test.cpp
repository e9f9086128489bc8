/*
 * Checks the HTTP value types. It covers the display text of each error kind, method names looked
 * up by enumerator index, and Duration's saturating conversion to milliseconds. It also checks
 * that copies of a request share one stream body reader, which only one of them can take.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kiv/http/types.hpp"
#include "test_server.hpp"

using namespace kiv::http;

TEST(HttpError, DisplayTexts) {
    const std::pair<HttpError, std::string> cases[] = {
        {HttpError::bad_url("ht tp://x"), "bad url: ht tp://x"},
        {HttpError::timeout(), "request timed out"},
        {HttpError::resolve(), "host name resolution failed"},
        {HttpError::connect(), "connection failed"},
        {HttpError::tls("bad certificate"), "TLS failure: bad certificate"},
        {HttpError::other("disk full"), "disk full"},
        {HttpError::other(""), ""},
        {HttpError::cancelled(), "request cancelled"},
        {HttpError::unsupported(), "not supported on this platform"},
        {HttpError::too_many_redirects(), "too many redirects"},
        {HttpError::status(404), "unexpected status 404"},
        {HttpError::too_large(8388608), "response exceeds 8388608 bytes"},
    };
    // An empty `other` message gives empty text, with no prefix added.
    for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

TEST(Method, NamesInTableOrder) {
    const char* names[] = {"GET",       "POST",  "PUT",  "DELETE", "PATCH", "HEAD",   "OPTIONS", "PROPFIND",
                           "PROPPATCH", "MKCOL", "COPY", "MOVE",   "LOCK",  "UNLOCK", "REPORT"};
    // The cast relies on the enumerators running from 0 in the same order as this table.
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(method_name(static_cast<Method>(i)), names[i]);
}

TEST(Duration, MillisecondsSaturate) {
    EXPECT_EQ(Duration::from_millis(400).millis_saturating(), 400);
    EXPECT_EQ(Duration::from_secs(90).millis_saturating(), 90000);
    // Nanoseconds are truncated, not rounded: 1 s plus 999,999,999 ns gives 1999 ms.
    EXPECT_EQ((Duration{1, 999'999'999}.millis_saturating()), 1999);
    EXPECT_EQ((Duration{std::numeric_limits<std::uint64_t>::max(), 0}.millis_saturating()),
              std::numeric_limits<std::int64_t>::max());
    // 9,223,372,036,854,775 s is 9,223,372,036,854,775,000 ms, and adding 999 ms passes the int64
    // maximum of 9,223,372,036,854,775,807, so the result saturates.
    EXPECT_EQ((Duration{9'223'372'036'854'775ull, 999'000'000}.millis_saturating()),
              std::numeric_limits<std::int64_t>::max());
}

TEST(HttpRequest, CopiesShareTheStreamReader) {
    struct Nothing : BodyReader {
        std::expected<std::size_t, std::string> read(std::span<std::uint8_t>) override { return 0; }
    };
    HttpRequest a;
    a.body = StreamBody{false, 0, std::make_shared<StreamSource>(std::make_unique<Nothing>())};
    // `b` copies the shared_ptr to the StreamSource, so both requests point at one reader: the
    // first take() gets it and any later take() returns null.
    HttpRequest b = a;
    EXPECT_NE(std::get<StreamBody>(b.body).reader->take(), nullptr);
    EXPECT_EQ(std::get<StreamBody>(a.body).reader->take(), nullptr);
}
