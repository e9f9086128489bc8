#pragma once
// The one place where a fatal error is stopped from unwinding through a C frame
// (GTK/GLib callback, posted task, native handler, thread body).
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::base {

// Called after a contained failure so the reactive turn state goes back to idle.
// The reactive runtime is a higher package, so it installs itself here.
using ResetHook = void (*)();
void set_reset_hook(ResetHook hook) noexcept;
ResetHook reset_hook() noexcept;

// Logs "panic contained at an FFI boundary: <message>" and runs the reset hook.
void report_contained(std::string_view message) noexcept;

// Runs `f`; a kiv::Panic or std::exception (or anything else) escaping it is contained
// and reported. Returns true when `f` finished normally.
template <class F>
bool contain(F&& f) noexcept {
    try {
        std::forward<F>(f)();
        return true;
    } catch (const std::exception& e) {
        report_contained(e.what());
    } catch (...) {
        report_contained("<non-string panic>");
    }
    return false;
}

// Message of the exception currently being handled ("<non-string panic>" for
// non-standard ones). Call only inside a catch block.
std::string current_exception_message();

}  // namespace kiv::base
