/*
 * Tests the location request futures. A request from location::request() finishes with an
 * unsupported error on its first poll and wakes nobody. A request built with pending() stays
 * unanswered until its completer supplies a result. CountingWaker counts the calls to the wakers
 * it hands out through one shared atomic, so each test can tell which Context's waker a completion
 * reached and how many copies of that waker are still held. The permission variant follows the
 * same poll and complete pattern, but its answer is a single uint8 value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiv/platform/location.hpp"

using namespace kiv::platform;
using kiv::async::Context;
using kiv::async::Waker;

namespace {

// Every Waker made by waker() increments the same shared counter, and count.use_count() shows how
// many wakers still hold it.
struct CountingWaker {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    Waker waker() const {
        auto c = count;
        // The lambda captures a copy of the shared_ptr rather than this, so a stored waker stays
        // valid after the CountingWaker is gone.
        return Waker::from_fn([c] { ++*c; });
    }
};

}  // namespace

TEST(Location, ARequestAnswersUnsupportedOnItsFirstPoll) {
    LocationRequest request = location::request();
    EXPECT_FALSE(request.finished());
    CountingWaker w;
    Context cx{w.waker()};
    auto answer = request.poll(cx);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), LocationError::unsupported());
    EXPECT_EQ(to_string(answer->error()), "no location capability on this platform");
    EXPECT_TRUE(request.finished());
    // The count stays at zero because the answer is ready on the first poll, so no waker is ever
    // stored or woken.
    EXPECT_EQ(*w.count, 0);

    // Awaited the ordinary way, too.
    LocationRequest awaited = location::request();
    // block_on drives a second, fresh request to its end; only the error kind is compared here.
    EXPECT_EQ(kiv::async::block_on(awaited).error().kind(), LocationError::Kind::Unsupported);
}

TEST(Location, ErrorTexts) {
    struct Case {
        LocationError error;
        const char* text;
    };
    for (const Case& c : {Case{LocationError::permission_denied(), "location permission denied"},
                          Case{LocationError::services_off(), "location services are off"},
                          Case{LocationError::no_fix(), "no location fix in time"},
                          Case{LocationError::unsupported(), "no location capability on this platform"},
                          Case{LocationError::other("gps cable unplugged"), "gps cable unplugged"},
                          Case{LocationError::other(""), ""}})
        EXPECT_EQ(to_string(c.error), c.text);
}

TEST(Location, OnlyTheLastWakerIsWokenAndOnlyOnce) {
    // The second poll replaces the waker stored by the first, so the completion reaches second
    // exactly once and first never.
    auto [request, completer] = LocationRequest::pending();
    CountingWaker first, second;
    Context cx1{first.waker()};
    Context cx2{second.waker()};
    EXPECT_FALSE(request.poll(cx1).has_value());
    EXPECT_FALSE(request.poll(cx2).has_value());
    // The completer is copied into the thread, so completing from another thread only goes through
    // the shared state.
    std::thread side([c = completer]() mutable { c.complete(LocationFix{48.85, 2.35, std::nullopt, std::nullopt}); });
    side.join();
    EXPECT_EQ(*first.count, 0);
    EXPECT_EQ(*second.count, 1);
    auto answer = request.poll(cx2);
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_DOUBLE_EQ((*answer)->latitude, 48.85);
    EXPECT_DOUBLE_EQ((*answer)->longitude, 2.35);
}

TEST(Location, DroppingAWaitingRequestForgetsItsWaker) {
    std::optional<LocationCompleter> completer;
    CountingWaker w;
    {
        auto [request, c] = LocationRequest::pending();
        completer.emplace(c);
        Context cx{w.waker()};
        EXPECT_FALSE(request.poll(cx).has_value());
        EXPECT_EQ(w.count.use_count(), 2);  // the test and the stored waker
    }
    // The dropped request took its waker out of the slot: completing wakes nobody.
    EXPECT_EQ(w.count.use_count(), 1);
    // Completing with an error after the request is gone must not touch the removed waker.
    completer->complete(std::unexpected(LocationError::no_fix()));
    EXPECT_EQ(*w.count, 0);
}

TEST(Location, PermissionRequestsAnswerOnce) {
    auto [request, completer] = LocationPermissionRequest::pending();
    CountingWaker w;
    Context cx{w.waker()};
    EXPECT_FALSE(request.poll(cx).has_value());
    // The completion wakes the waker from the pending poll once, and the next poll returns the
    // stored value.
    completer.complete(0);
    EXPECT_EQ(*w.count, 1);
    EXPECT_EQ(request.poll(cx), std::optional<std::uint8_t>(0));
    EXPECT_TRUE(request.finished());

    auto [refused, refuser] = LocationPermissionRequest::pending();
    // Completing before any poll stores the answer, and the first poll returns it at once.
    refuser.complete(3);
    EXPECT_EQ(refused.poll(cx), std::optional<std::uint8_t>(3));
}
