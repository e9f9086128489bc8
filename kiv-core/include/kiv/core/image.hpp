#pragma once
// The core's side of the backend's image operations (decode, encode, render to image,
// render to PDF): per-thread tables of pending requests, the handling of their result
// events, and the release of images whose requester stopped waiting.
//
// Result events, as the backend queues them (no target node):
//   29 decode: values {request}; success: reals {width, height, scale}, bytes {format, has_alpha},
//      text empty; failure: reals empty, byte = reason code.
//   30 encode: values {request}; byte 0 with the encoded bytes in `bytes`, byte 1 = failure.
//   31 render: values {request}; success: reals {width, height, scale}, bytes {format, has_alpha};
//      failure: reals empty, text = message.
//   32 PDF: values {request}; byte 0 with the PDF in `bytes`, byte 1 with the message in text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/async/future.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/core/native.hpp"
#include "kiv/core/event.hpp"

namespace kiv::core {

// ImageFormat and ImageInfo come with the result events (kiv/core/event.hpp).

struct DecodedImage {
    std::uint64_t image_id = 0;
    ImageInfo info;
    bool operator==(const DecodedImage&) const = default;
};
struct DecodeFailure {
    std::uint8_t code = 0;
    bool operator==(const DecodeFailure&) const = default;
};
struct EncodeFailure {
    bool operator==(const EncodeFailure&) const = default;
};
struct MessageFailure {
    std::string message;
    bool operator==(const MessageFailure&) const = default;
};

using DecodeResult = std::variant<DecodedImage, DecodeFailure>;
using EncodeResult = std::variant<std::vector<std::uint8_t>, EncodeFailure>;
using RenderResult = std::variant<DecodedImage, MessageFailure>;
using PdfResult = std::variant<std::vector<std::uint8_t>, MessageFailure>;

// Shared between the pending request and the task that awaits it (UI thread only).
template <class R>
struct ResultSlot {
    std::optional<R> result;
    bool result_borrowed = false;
    std::optional<kiv::async::Waker> waker;
    bool waker_borrowed = false;
    bool abandoned = false;  // read for decode and render only
};

// Awaits a request's slot. Dropping it before the result arrived marks the slot
// abandoned, so a decoded or rendered image that nobody takes is released.
template <class R>
class ImageFuture final : public kiv::async::Future<R> {
public:
    explicit ImageFuture(std::shared_ptr<ResultSlot<R>> slot) : slot_(std::move(slot)) {}
    ~ImageFuture() override {
        if (slot_ && !done_) slot_->abandoned = true;
    }
    ImageFuture(ImageFuture&&) = default;
    kiv::async::Poll<R> poll(kiv::async::Context& cx) override;

private:
    std::shared_ptr<ResultSlot<R>> slot_;
    bool done_ = false;
};

}  // namespace kiv::core

namespace kiv::core::image {

// Starting requests. The request is entered in its table before the tree is asked, so
// no result can come before its entry. With a callback the result goes to it; else to
// the returned future.
std::uint64_t decode(std::uint64_t image_id, std::vector<std::uint8_t> bytes, std::function<void(DecodeResult)> callback);
ImageFuture<DecodeResult> decode_async(std::uint64_t image_id, std::vector<std::uint8_t> bytes);
std::uint64_t encode(std::uint64_t image_id, std::uint8_t format, std::uint8_t quality,
                     std::function<void(EncodeResult)> callback);
ImageFuture<EncodeResult> encode_async(std::uint64_t image_id, std::uint8_t format, std::uint8_t quality);
ImageFuture<RenderResult> render_async(std::uint64_t image_id, Drawing drawing, Size pixels);
ImageFuture<PdfResult> export_pdf_async(std::vector<PdfPage> pages, PdfMetadata metadata);

// The pump's handlers of kinds 29..32.
void on_decode_result(std::uint64_t request, const BackendEvent& event);
void on_encode_result(std::uint64_t request, const BackendEvent& event);
void on_render_result(std::uint64_t request, const BackendEvent& event);
void on_pdf_result(std::uint64_t request, const BackendEvent& event);

void queue_release(std::uint64_t image_id);
void drain_releases();
std::vector<std::uint64_t> queued_releases();
// Pending requests of each table (decode, encode, render, pdf), for checks.
std::size_t pending_count();

}  // namespace kiv::core::image

namespace kiv::core {

template <class R>
kiv::async::Poll<R> ImageFuture<R>::poll(kiv::async::Context& cx) {
    if (slot_->result_borrowed || slot_->waker_borrowed) kiv::panic("kiv: image result slot already borrowed");
    if (slot_->result) {
        done_ = true;
        R out = std::move(*slot_->result);
        slot_->result.reset();
        return out;
    }
    slot_->waker = cx.waker;
    return std::nullopt;
}

}  // namespace kiv::core
