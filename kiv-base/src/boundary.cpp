/*
 * Keeps the process-wide reset hook in an atomic and does the reporting half of `contain`: it logs
 * the contained failure, then runs the hook. Each step swallows its own exceptions, so nothing
 * leaves a noexcept boundary.
 */
#include "kiv/base/boundary.hpp"

#include <atomic>

#include "kiv/base/log.hpp"
#include "kiv/base/panic.hpp"

namespace kiv::base {

namespace {
std::atomic<ResetHook> g_reset_hook{nullptr};
}

void set_reset_hook(ResetHook hook) noexcept { g_reset_hook.store(hook, std::memory_order_release); }

ResetHook reset_hook() noexcept { return g_reset_hook.load(std::memory_order_acquire); }

void report_contained(std::string_view message) noexcept {
    try {
        kiv::log::error("kiv_spec::ffi_guard", "panic contained at an FFI boundary: {}", message);
    } catch (...) {
    }
    if (auto hook = reset_hook()) {
        try {
            hook();
        } catch (...) {
            // A failing reset must not escape a boundary either.
        }
    }
}

std::string current_exception_message() {
    try {
        // Rethrows the exception in flight so its type can be matched. Outside a catch block there
        // is none to rethrow, and std::terminate runs.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "<non-string panic>";
    }
}

}  // namespace kiv::base
