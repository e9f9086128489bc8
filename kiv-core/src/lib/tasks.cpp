/*
 * Turns an exception that escaped a posted main-thread task into a logged warning instead of a
 * crash. `run_boxed_task` runs the task and captures whatever it throws. It then logs a readable
 * cause built by `cause_text` and resets the reactive turn state the task may have left half-done.
 */
#include <string>

#include "kiv/base/log.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/core/lib.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::core::lib {

// The order of the handlers matters: a `kiv::Panic` yields its own message, and other thrown types
// fall back to `what()`, the string itself, or "unknown panic" for a null pointer, an empty
// `exception_ptr` or anything unrecognised.
std::string cause_text(std::exception_ptr failure) {
    if (!failure) return "unknown panic";
    try {
        std::rethrow_exception(failure);
    } catch (const kiv::Panic& p) {
        return p.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string("unknown panic");
    } catch (...) {
        return "unknown panic";
    }
}

void run_boxed_task(std::move_only_function<void()> task) {
    std::exception_ptr failure;
    try {
        // Moved into the frame so its storage goes whether it finishes or fails.
        auto owned = std::move(task);
        owned();
    } catch (...) {
        failure = std::current_exception();
    }
    // A task that returned normally costs nothing beyond the call.
    if (!failure) return;
    kiv::log::warn("kiv_core",
                   "a posted main-thread task panicked and was contained — the app continues, but reactive/UI state "
                   "may be inconsistent until the next interaction. Cause: {}",
                   cause_text(failure));
    // Reset only after a failure, since a thrown task may have left a reactive turn open or partly
    // applied.
    kiv::reactive::reset_turn_state();
}

}  // namespace kiv::core::lib
