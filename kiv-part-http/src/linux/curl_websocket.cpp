// WebSockets on the worker: frames out through curl_ws_send, frames in through
// curl_ws_recv, paced by credit. Everything here runs on the worker thread.
#include <glib.h>

#include <limits>

#include "curl_internal.hpp"
#include "kiv/base/boundary.hpp"

namespace kiv::http::curl {

namespace {

using ws_send_fn = CURLcode (*)(CURL*, const void*, size_t, size_t*, curl_off_t, unsigned int);
using ws_recv_fn = CURLcode (*)(CURL*, void*, size_t, size_t*, const struct curl_ws_frame**);

HttpError closed_error() { return HttpError::other("the WebSocket is closed"); }

std::string valid_utf8(const Bytes& bytes) {
    char* valid = g_utf8_make_valid(reinterpret_cast<const char*>(bytes.data()), static_cast<gssize>(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

void finish_send(WsCompletion& completion, std::expected<void, HttpError> result) {
    if (completion) kiv::base::contain([&] { completion(std::move(result)); });
}

void deliver(Transfer& t, WsEvent event) {
    if (t.ws_handler && *t.ws_handler) kiv::base::contain([&] { (*t.ws_handler)(std::move(event)); });
}

}  // namespace

WsOutgoing ws_frame(WsMessage message, WsCompletion completion) {
    WsOutgoing out;
    out.completion = std::move(completion);
    if (auto* text = std::get_if<std::string>(&message.value)) {
        out.frame.assign(text->begin(), text->end());
        out.flags = CURLWS_TEXT;
    } else if (auto* bytes = std::get_if<Bytes>(&message.value)) {
        out.frame = std::move(*bytes);
        out.flags = CURLWS_BINARY;
    } else {
        const auto& close = std::get<WsClose>(message.value);
        out.frame.resize(2 + close.reason.size());
        out.frame[0] = static_cast<std::uint8_t>(close.code >> 8);
        out.frame[1] = static_cast<std::uint8_t>(close.code & 0xff);
        std::copy(close.reason.begin(), close.reason.end(), out.frame.begin() + 2);
        out.flags = CURLWS_CLOSE;
    }
    return out;
}

void ws_terminate(Transfer& t, WsEvent final) {
    t.ws_open = false;
    if (auto handler = std::move(t.ws_handler); handler && *handler)
        kiv::base::contain([&] { (*handler)(std::move(final)); });
    t.ws_handler = nullptr;
    while (!t.send_queue.empty()) {
        WsOutgoing entry = std::move(t.send_queue.front());
        t.send_queue.pop_front();
        finish_send(entry.completion, std::unexpected(closed_error()));
    }
}

void Worker::ws_send_pump(Transfer& t) {
    const auto send = reinterpret_cast<ws_send_fn>(lib->ws_send);
    if (!send) return;
    while (!t.send_queue.empty()) {
        WsOutgoing& e = t.send_queue.front();
        std::size_t sent = 0;
        const std::size_t remaining = e.frame.size() - e.offset;
        const CURLcode rc = send(t.easy, e.frame.data() + e.offset, remaining, &sent, 0, e.flags);
        if (rc == CURLE_AGAIN) return;  // the same bytes go again in a later turn
        if (rc != CURLE_OK) {
            WsOutgoing failed = std::move(e);
            t.send_queue.pop_front();
            finish_send(failed.completion, std::unexpected(map_error(*lib, rc)));
            continue;
        }
        // A frame the connection took only in part stays first in the queue, and its
        // sender hears of success only once all of it went.
        e.offset += std::min(sent, remaining);
        if (e.offset < e.frame.size()) return;
        WsOutgoing done = std::move(e);
        t.send_queue.pop_front();
        finish_send(done.completion, {});
    }
}

// Answers false when the transfer ended and is to be removed.
bool Worker::ws_receive(Transfer& t, std::vector<curl_waitfd>& wait) {
    ws_send_pump(t);
    const auto recv = reinterpret_cast<ws_recv_fn>(lib->ws_recv);
    if (!recv) return true;
    // One receive buffer for every WebSocket of the worker, made once.
    if (ws_buffer.size() != 65536) ws_buffer.assign(65536, 0);
    std::vector<std::uint8_t>& buffer = ws_buffer;
    while (t.credit > 0) {
        std::size_t received = 0;
        const curl_ws_frame* meta = nullptr;
        const CURLcode rc = recv(t.easy, buffer.data(), buffer.size(), &received, &meta);
        if (rc == CURLE_AGAIN) break;
        if (rc != CURLE_OK) {
            ws_terminate(t, WsEvent{map_error(*lib, rc)});
            return false;
        }
        // Without frame metadata there is nothing to act on yet: wait for the socket
        // instead of asking again at once.
        if (!meta) break;
        if (t.pending_message.empty()) t.message_flags = meta->flags;
        if (received > t.message_limit - std::min<std::uint64_t>(t.message_limit, t.pending_message.size())) {
            // Bounded memory whatever the peer sends: refuse the message with 1009.
            // Behind what is queued: a frame already begun must finish first.
            t.send_queue.push_back(ws_frame(WsMessage{WsClose{1009, "message too big"}}, nullptr));
            ws_send_pump(t);
            ws_terminate(t, WsEvent{HttpError::too_large(t.message_limit)});
            return false;
        }
        t.pending_message.insert(t.pending_message.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received));
        if (meta->bytesleft > 0 || (meta->flags & CURLWS_CONT)) continue;
        Bytes message = std::move(t.pending_message);
        t.pending_message.clear();
        const int flags = t.message_flags;
        if (flags & CURLWS_CLOSE) {
            std::uint16_t code = 1005;
            std::string reason;
            if (message.size() >= 2) {
                code = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
                reason = valid_utf8(Bytes(message.begin() + 2, message.end()));
            }
            ws_terminate(t, WsEvent{WsClose{code, std::move(reason)}});
            return false;
        }
        if (flags & CURLWS_TEXT) {
            t.credit -= 1;
            deliver(t, WsEvent{WsMessage{valid_utf8(message)}});
        } else if (flags & CURLWS_BINARY) {
            t.credit -= 1;
            deliver(t, WsEvent{WsMessage{std::move(message)}});
        }
        if (!t.ws_open) return false;  // the handler's turn may not end it, but be safe
    }
    // Wait on the socket only while something may be read: with data waiting and no
    // credit, a readable socket would wake the worker at once, turn after turn. A
    // credit grant wakes the worker anyway.
    if (t.credit > 0 && t.socket != CURL_SOCKET_BAD) wait.push_back(curl_waitfd{t.socket, CURL_WAIT_POLLIN, 0});
    return true;
}

void Worker::remove_transfer(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    by_easy.erase(t->easy);
    if (t->in_multi) {
        lib->multi_remove_handle(multi, t->easy);
        t->in_multi = false;
    }
}

}  // namespace kiv::http::curl
