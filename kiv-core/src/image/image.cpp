/*
 * Starts image decode, encode, render and PDF export jobs on the tree and routes their results
 * back by request id. `begin` stores a pending entry in one of four tables and hands the id to the
 * tree. The matching `on_*_result` takes the entry out and either calls its callback or fills the
 * `ResultSlot` behind an `ImageFuture` and wakes the waiting task. A decoded or rendered image
 * whose future was abandoned is released, or queued for `drain_releases` when the tree is busy.
 */
#include "kiv/core/image.hpp"

#include "kiv/core/tree.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core::image {

namespace {

template <class R>
using Table = Part<std::unordered_map<std::uint64_t, ImageRequest<R>>>;

template <class R>
std::optional<ImageRequest<R>> take_request(Table<R>& table, std::uint64_t request) {
    // The entry is removed as it is taken, so a repeated or unknown request id is ignored by the
    // caller.
    return table.with([&](auto& map) -> std::optional<ImageRequest<R>> {
        auto it = map.find(request);
        if (it == map.end()) return std::nullopt;
        ImageRequest<R> out = std::move(it->second);
        map.erase(it);
        return out;
    });
}

// Hands the result to the callback, or stores it in the slot and wakes the awaiting
// task once the slot's guards are released.
template <class R>
void deliver(ImageRequest<R> request, R result) {
    // With a callback the slot is never touched.
    if (request.callback) {
        auto callback = std::move(request.callback);
        request.callback = nullptr;
        callback(std::move(result));
        return;
    }
    auto& slot = *request.slot;
    // A delivery while either flag is set means the slot is already being used, and this is fatal.
    if (slot.result_borrowed || slot.waker_borrowed) kiv::panic("kiv: image result slot already borrowed");
    struct Borrow {
        bool& flag;
        explicit Borrow(bool& f) : flag(f) { flag = true; }
        ~Borrow() { flag = false; }
    };
    {
        Borrow guard(slot.result_borrowed);
        slot.result = std::move(result);
    }
    std::optional<kiv::async::Waker> waker;
    {
        Borrow guard(slot.waker_borrowed);
        waker = std::move(slot.waker);
        slot.waker.reset();
    }
    // The request's reference to the slot is dropped before the waker runs.
    request.slot.reset();
    // Woken only with every guard released: the waker may poll the slot at once.
    if (waker) waker->wake();
}

// An abandoned image: released now when the tree is free, else at the next pump pass.
void release_abandoned(std::uint64_t image_id) {
    CoreState& cs = CoreState::get();
    if (cs.tree_borrowed) {
        // The tree is in use now, so the id is queued and the pump is told there is work.
        queue_release(image_id);
        tree::mark_events_pending();
        return;
    }
    if (!cs.tree) return;
    tree::with_tree_bare([&](Tree& t) { t.release_image(image_id); });
}

// The image description of a decode or render result; none when the result is a failure
// (no description, or the failure marker 2 in the has-alpha byte).
std::optional<ImageInfo> info_of(const BackendEvent& e) {
    // Example: bytes {3, 0} give format 3 without alpha, and bytes {3, 2} are a failure. With
    // fewer than two bytes, has_alpha defaults to true, and with no bytes the format is 255.
    if (e.reals.size() < 3) return std::nullopt;
    if (e.bytes.size() > 1 && e.bytes[1] == 2) return std::nullopt;
    ImageInfo info;
    info.width = e.reals[0];
    info.height = e.reals[1];
    info.scale = e.reals[2];
    info.format = e.bytes.size() > 0 ? e.bytes[0] : 255;
    info.has_alpha = e.bytes.size() > 1 ? e.bytes[1] != 0 : true;
    return info;
}

template <class R, class Start>
std::uint64_t begin(Table<R>& table, std::uint64_t image_id, std::shared_ptr<ResultSlot<R>> slot,
                    std::function<void(R)> callback, Start start) {
    AppParts& p = parts();
    // Ids come from one counter shared by all four kinds of request.
    const std::uint64_t request = p.next_image_request++;
    // The entry is stored before the tree sees the id, so the result always finds it.
    table.with([&](auto& map) { map[request] = ImageRequest<R>{image_id, std::move(slot), std::move(callback)}; });
    // `start` runs before begin returns, so the callers' by-reference captures of bytes, drawing
    // and pages are still live.
    tree::with_tree([&](Tree& t) { start(t, request); });
    return request;
}

}  // namespace

std::uint64_t decode(std::uint64_t image_id, std::vector<std::uint8_t> bytes, std::function<void(DecodeResult)> callback) {
    // The slot made here goes unused, since deliver prefers the callback.
    return begin<DecodeResult>(parts().decode_requests, image_id, std::make_shared<ResultSlot<DecodeResult>>(),
                               std::move(callback),
                               [&](Tree& t, std::uint64_t r) { t.decode_image(r, image_id, std::move(bytes)); });
}

ImageFuture<DecodeResult> decode_async(std::uint64_t image_id, std::vector<std::uint8_t> bytes) {
    auto slot = std::make_shared<ResultSlot<DecodeResult>>();
    begin<DecodeResult>(parts().decode_requests, image_id, slot, nullptr,
                        [&](Tree& t, std::uint64_t r) { t.decode_image(r, image_id, std::move(bytes)); });
    return ImageFuture<DecodeResult>(slot);
}

std::uint64_t encode(std::uint64_t image_id, std::uint8_t format, std::uint8_t quality,
                     std::function<void(EncodeResult)> callback) {
    return begin<EncodeResult>(parts().encode_requests, image_id, std::make_shared<ResultSlot<EncodeResult>>(),
                               std::move(callback), [&](Tree& t, std::uint64_t r) {
                                   t.encode_image(r, image_id, EncodeRequest{format, quality});
                               });
}

ImageFuture<EncodeResult> encode_async(std::uint64_t image_id, std::uint8_t format, std::uint8_t quality) {
    auto slot = std::make_shared<ResultSlot<EncodeResult>>();
    begin<EncodeResult>(parts().encode_requests, image_id, slot, nullptr, [&](Tree& t, std::uint64_t r) {
        t.encode_image(r, image_id, EncodeRequest{format, quality});
    });
    return ImageFuture<EncodeResult>(slot);
}

ImageFuture<RenderResult> render_async(std::uint64_t image_id, Drawing drawing, Size pixels) {
    auto slot = std::make_shared<ResultSlot<RenderResult>>();
    begin<RenderResult>(parts().render_requests, image_id, slot, nullptr,
                        [&](Tree& t, std::uint64_t r) { t.export_image(r, std::move(drawing), pixels); });
    return ImageFuture<RenderResult>(slot);
}

ImageFuture<PdfResult> export_pdf_async(std::vector<PdfPage> pages, PdfMetadata metadata) {
    auto slot = std::make_shared<ResultSlot<PdfResult>>();
    // A PDF has no image id, so it uses 0 and never takes the release path.
    begin<PdfResult>(parts().pdf_requests, 0, slot, nullptr, [&](Tree& t, std::uint64_t r) {
        t.export_pdf(r, std::move(pages), std::move(metadata));
    });
    return ImageFuture<PdfResult>(slot);
}

void on_decode_result(std::uint64_t request, const BackendEvent& event) {
    auto entry = take_request(parts().decode_requests, request);
    if (!entry) return;
    auto info = info_of(event);
    // Delivery happens when someone can still receive the result. Otherwise only a successful
    // decode has an image to release, and a failure is dropped.
    if (entry->callback || !entry->slot->abandoned) {
        DecodeResult r = info ? DecodeResult{DecodedImage{entry->image_id, *info}} : DecodeResult{DecodeFailure{event.byte}};
        deliver(std::move(*entry), std::move(r));
        return;
    }
    if (info) release_abandoned(entry->image_id);
}

void on_render_result(std::uint64_t request, const BackendEvent& event) {
    auto entry = take_request(parts().render_requests, request);
    if (!entry) return;
    auto info = info_of(event);
    if (entry->callback || !entry->slot->abandoned) {
        RenderResult r = info ? RenderResult{DecodedImage{entry->image_id, *info}} : RenderResult{MessageFailure{event.text}};
        deliver(std::move(*entry), std::move(r));
        return;
    }
    if (info) release_abandoned(entry->image_id);
}

void on_encode_result(std::uint64_t request, const BackendEvent& event) {
    auto entry = take_request(parts().encode_requests, request);
    if (!entry) return;
    // Encode and PDF results are delivered whether or not the future was abandoned, with byte 0
    // meaning success.
    EncodeResult r = event.byte == 0 ? EncodeResult{event.bytes} : EncodeResult{EncodeFailure{}};
    deliver(std::move(*entry), std::move(r));
}

void on_pdf_result(std::uint64_t request, const BackendEvent& event) {
    auto entry = take_request(parts().pdf_requests, request);
    if (!entry) return;
    PdfResult r = event.byte == 0 ? PdfResult{event.bytes} : PdfResult{MessageFailure{event.text}};
    deliver(std::move(*entry), std::move(r));
}

void queue_release(std::uint64_t image_id) {
    parts().image_releases.with([&](auto& list) { list.push_back(image_id); });
}

void drain_releases() {
    AppParts& p = parts();
    // The list is swapped out whole, so ids queued during the loop land in the new list.
    std::vector<std::uint64_t> taken = p.image_releases.with([](auto& list) { return std::exchange(list, {}); });
    for (std::uint64_t id : taken) {
        CoreState& cs = CoreState::get();
        // Ids that still cannot be released, because the tree is borrowed or absent, go back on
        // the queue.
        if (!cs.tree_borrowed && cs.tree) {
            tree::with_tree_bare([&](Tree& t) { t.release_image(id); });
        } else {
            queue_release(id);
        }
    }
}

std::vector<std::uint64_t> queued_releases() {
    return parts().image_releases.with([](auto& list) { return list; });
}

std::size_t pending_count() {
    AppParts& p = parts();
    // Each table is read under its own `with` call, so the sum is not one atomic snapshot.
    return p.decode_requests.with([](auto& m) { return m.size(); }) +
           p.encode_requests.with([](auto& m) { return m.size(); }) +
           p.render_requests.with([](auto& m) { return m.size(); }) +
           p.pdf_requests.with([](auto& m) { return m.size(); });
}

}  // namespace kiv::core::image
