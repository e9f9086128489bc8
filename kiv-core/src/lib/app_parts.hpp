#pragma once
// The application core's parts of the per-thread core state. Each part has its own
// borrow guard: borrow one part, copy out or change what is needed, release it, and
// only then call out.
#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/core/app_config.hpp"
#include "kiv/core/conformance.hpp"
#include "kiv/core/core_state.hpp"
#include "kiv/core/image.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/present.hpp"
#include "kiv/core/urls.hpp"

namespace kiv::core {

template <class T>
struct Part : kiv::BorrowCell<T> {
    Part() : kiv::BorrowCell<T>("kiv: core state part already borrowed", std::in_place) {}
};

template <class R>
struct ImageRequest {
    std::uint64_t image_id = 0;
    std::shared_ptr<ResultSlot<R>> slot;
    std::function<void(R)> callback;
};

struct PendingDialog {
    DialogSpec spec;
    std::shared_ptr<AnswerSlot> slot;
    bool native = false;
};

struct AppParts {
    // lifecycle
    Part<std::map<std::uint8_t, std::vector<LifecycleHandler>>> lifecycle_handlers;
    Part<std::set<std::uint8_t>> warned_phases;
    std::function<void()> frame_saver;
    bool frames_suspended = false;

    // conformance runner
    Part<std::vector<TestEntry>> runtime_tests;
    Part<std::optional<std::any>> current_test;
    Part<std::optional<std::string>> failure;
    Part<std::shared_ptr<const std::function<void()>>> rebuild_hook;
    Part<std::optional<std::vector<std::string>>> opened_capture;
    Part<std::optional<std::vector<std::string>>> announced_capture;

    // images
    Part<std::vector<std::uint64_t>> image_releases;
    Part<std::unordered_map<std::uint64_t, ImageRequest<DecodeResult>>> decode_requests;
    Part<std::unordered_map<std::uint64_t, ImageRequest<EncodeResult>>> encode_requests;
    Part<std::unordered_map<std::uint64_t, ImageRequest<RenderResult>>> render_requests;
    Part<std::unordered_map<std::uint64_t, ImageRequest<PdfResult>>> pdf_requests;
    std::uint64_t next_image_request = 1;

    // presentation and tasks
    Part<std::map<std::uint64_t, PendingDialog>> pending_dialogs;
    std::uint64_t next_presentation_id = 1;
    std::uint8_t dialog_mode = 2;
    Part<std::unordered_map<std::uint64_t, std::optional<LocalTask>>> tasks;
    std::uint64_t next_task_id = 1;
    Part<std::vector<std::uint64_t>> repoll;
    bool shutting_down = false;

    // shield
    std::optional<kiv::reactive::Signal<std::uint8_t>> shield_signal;
    Part<std::vector<std::uint64_t>> raised_shields;

    // incoming URLs and opened documents
    Part<std::vector<urls::UrlHandler>> url_handlers;
    Part<documents::DocumentHandler> document_handler;

    // windows: the kept configuration
    Part<std::optional<AppConfig>> app_config;

    // appearance and ambient values
    std::optional<kiv::reactive::Signal<bool>> dark_signal;
    std::optional<lib::SafeAreaInsets> pending_safe_area;

    // the single handlers of the main root's byte and word events
    Part<std::shared_ptr<const std::function<void(std::uint8_t)>>> core_byte_handler;
    Part<std::shared_ptr<const std::function<void(std::uint64_t)>>> core_word_handler;
};

// The thread's parts; a fatal error after the thread's state was released.
inline AppParts& parts() { return *CoreState::get().app; }
// None after release (and never creates the state).
inline AppParts* parts_if_alive() {
    if (CoreState::thread_state() != 1) return nullptr;
    return CoreState::current()->app.get();
}

}  // namespace kiv::core

namespace kiv::core {
// None once the thread's state was released; builds it on first use otherwise.
inline AppParts* parts_unless_released() {
    CoreState* cs = CoreState::current();
    return cs ? cs->app.get() : nullptr;
}
}  // namespace kiv::core
