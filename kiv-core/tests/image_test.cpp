/*
 * Tests how image requests are matched to backend results. Each decode, encode, render or PDF
 * request gets a request id, and a later event sent through tree::emit_event resolves it, either
 * by calling the request's callback or by filling the slot behind its future and waking that
 * future's waker. When a future is dropped before its success arrives, the image is released
 * through the backend. If the tree is busy at that point, the release is queued and drained at the
 * next tree access. Every case runs inside with_images.
 */
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "kiv/core/image.hpp"
#include "kiv/core/tree.hpp"

namespace kiv::core::test {
namespace {

// Builds a success event for a request; the other ImageInfo fields are fixed, so expectations
// compare against ImageInfo{w, h, 1.0, 0, true}.
BackendEvent decoded(std::uint64_t request, double w, double h) {
    return BackendEvent::image_decoded(request, ImageInfo{w, h, 1.0, 0, true});
}

// Each case on its own thread, so request ids start at 1.
template <class F>
void with_images(F body) {
    // The recording tree is installed before the core services, and body gets the recorder so a
    // case can count the backend calls it logged.
    on_fresh_thread([&] {
        testing::RecordingTree rt = testing::install_recording_tree();
        lib::install_core_services();
        body(rt);
    });
}

TEST(Images, CallbackGetsTheResultWithTheRequestsImageId) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
    std::vector<DecodeResult> got;
    // On a fresh thread these two calls get request ids 1 and 2.
    std::uint64_t r1 = image::decode(77, {1, 2, 3}, [&](DecodeResult r) { got.push_back(r); });
    std::uint64_t r2 = image::decode(78, {4}, [&](DecodeResult r) { got.push_back(r); });
    // r2's failure is delivered before r1's success, so it lands first in got.
    tree::emit_event(NodeId::kNoTarget, BackendEvent::image_decode_failed(r2));
    tree::emit_event(NodeId::kNoTarget, decoded(r1, 16, 8));
    tree::emit_event(NodeId::kNoTarget, decoded(r1, 16, 8));  // a second result for the same id
    tree::emit_event(NodeId::kNoTarget, decoded(999, 1, 1));  // never registered
    // The duplicate and the unknown id produced no callback, which leaves exactly two results.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], DecodeResult{DecodeFailure{0}});
    EXPECT_EQ(got[1], (DecodeResult{DecodedImage{77, ImageInfo{16, 8, 1.0, 0, true}}}));
    EXPECT_EQ(image::pending_count(), 0u);
    // A result handed to a callback is never released by the registry.
    EXPECT_EQ(rt.backend->count("release_image"), 0u);
    });
}

TEST(Images, AwaitedSlotIsFilledAndItsWakerWoken) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
    auto future = image::decode_async(5, {9});
    int wakes = 0;
    kiv::async::Context cx{kiv::async::Waker::from_fn([&] { ++wakes; })};
    // The first poll finds no result and leaves the waker with the slot.
    EXPECT_FALSE(future.poll(cx).has_value());
    tree::emit_event(NodeId::kNoTarget, decoded(1, 2, 3));
    EXPECT_EQ(wakes, 1);
    auto r = future.poll(cx);
    ASSERT_TRUE(r.has_value());
    // The image id comes from the request (5), not from the event, which carries only request id
    // 1.
    EXPECT_EQ(std::get<DecodedImage>(*r).image_id, 5u);
    });
}

TEST(Images, WakerMayPollItsFutureAtOnce) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
        auto future = image::decode_async(6, {1});
        std::optional<DecodeResult> got;
        kiv::async::Context cx;
        // The waker re-enters the slot: it must be woken after the slot's guards are released.
        cx.waker = kiv::async::Waker::from_fn([&] {
            // A default context is enough here: the value is read, and no further wake is needed.
            kiv::async::Context inner;
            got = future.poll(inner);
        });
        EXPECT_FALSE(future.poll(cx).has_value());
        tree::emit_event(NodeId::kNoTarget, decoded(1, 4, 4));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(std::get<DecodedImage>(*got).info.width, 4);
    });
}

TEST(Images, AbandonedDecodeReleasesItsImageAtOnceWhenTheTreeIsFree) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
    std::uint64_t request = 0;
    {
        auto future = image::decode_async(41, {1});
        // The request id is known without asking: it is the first request on this thread.
        request = 1;
    }  // stopped waiting
    tree::emit_event(NodeId::kNoTarget, decoded(request, 1, 1));
    // The release names the image id 41 given to decode_async.
    EXPECT_EQ(rt.backend->count("release_image 41"), 1u);
    });
}

TEST(Images, AbandonedFailureReleasesNothing) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
    { auto future = image::decode_async(42, {1}); }
    // A failure carries no image, so an abandoned failure has nothing to release.
    tree::emit_event(NodeId::kNoTarget, BackendEvent::image_decode_failed(1));
    EXPECT_EQ(rt.backend->count("release_image"), 0u);
    });
}

TEST(Images, AbandonedResultWhileTheTreeIsBusyIsReleasedAtTheNextPass) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
    { auto future = image::render_async(43, Drawing{}, Size{10, 10}); }
    BackendEvent rendered = BackendEvent::image_rendered(1, ImageInfo{10, 10, 2, 255, true});
    // The handler runs while a tree access is under way (as inside a backend callback).
    tree::with_tree_bare([&](Tree&) { image::on_render_result(1, rendered); });
    // With the tree held, the release of image 43 is only queued and nothing reaches the backend
    // yet.
    EXPECT_EQ(image::queued_releases(), std::vector<std::uint64_t>{43});
    EXPECT_EQ(rt.backend->count("release_image"), 0u);
    // The pending-events flag makes the next access end with a pump pass.
    tree::with_tree([](Tree&) {});
    EXPECT_TRUE(image::queued_releases().empty());
    EXPECT_EQ(rt.backend->count("release_image 43"), 1u);
    });
}

TEST(Images, QueuedReleaseWaitsForAnInstalledTree) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
    image::queue_release(7);
    CoreState& cs = CoreState::get();
    // Moving the tree out leaves CoreState with no installed tree, so the drain below must keep
    // image 7 queued.
    std::unique_ptr<Tree> held = std::move(cs.tree);
    image::drain_releases();
    EXPECT_EQ(image::queued_releases(), std::vector<std::uint64_t>{7});
    cs.tree = std::move(held);
    image::drain_releases();
    EXPECT_TRUE(image::queued_releases().empty());
    EXPECT_EQ(rt.backend->count("release_image 7"), 1u);
    });
}

TEST(Images, CallbackMayStartAnotherRequestOfTheSameKind) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
    std::vector<std::uint64_t> ids;
    // Records the size of each encoded payload; the first call starts a second encode from inside
    // the callback, which gets request id 2.
    std::function<void(EncodeResult)> again = [&](EncodeResult r) {
        ids.push_back(std::get<std::vector<std::uint8_t>>(r).size());
        if (ids.size() == 1) image::encode(3, 0, 90, again);
    };
    image::encode(3, 0, 90, again);
    tree::emit_event(NodeId::kNoTarget, BackendEvent::image_encoded({1, 2, 3}, 1));
    // Resolves the request that was registered while the first callback was running.
    tree::emit_event(NodeId::kNoTarget, BackendEvent::image_encoded({1}, 2));
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 1}));
    });
}

TEST(Images, EncodeRenderAndPdfFailuresReachTheAwaitingSide) {
    with_images([&]([[maybe_unused]] testing::RecordingTree& rt) {
    // On a fresh thread these get request ids 1, 2 and 3, matching the request ids in the three
    // failure events below.
    auto enc = image::encode_async(1, 4, 90);
    auto pdf = image::export_pdf_async({}, {});
    auto render = image::render_async(8, Drawing{}, Size{10, 10});
    tree::emit_event(NodeId::kNoTarget, BackendEvent::image_encode_failed(1, 1));
    tree::emit_event(NodeId::kNoTarget, BackendEvent::pdf_export_failed("no pages", 2));
    tree::emit_event(NodeId::kNoTarget, BackendEvent::image_render_failed(3, "surface too large"));
    kiv::async::Context cx;
    // The results are already stored, so a context with no waker gets them on the first poll.
    EXPECT_EQ(enc.poll(cx), EncodeResult{EncodeFailure{}});
    EXPECT_EQ(pdf.poll(cx), PdfResult{MessageFailure{"no pages"}});
    EXPECT_EQ(render.poll(cx), RenderResult{MessageFailure{"surface too large"}});
    });
}

}  // namespace
}  // namespace kiv::core::test
