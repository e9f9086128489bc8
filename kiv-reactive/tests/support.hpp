#pragma once
// Helpers shared by the kiv-reactive tests.
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "kiv/base/panic.hpp"

namespace kivtest {

// Runs `f` on a new thread, so it starts with a fresh runtime (ids, clock, hooks and
// turn state of its own) and the runtime is destroyed when the thread ends. An
// exception escaping `f` is rethrown on the calling thread.
template <class F>
void on_fresh_thread(F&& f) {
    std::exception_ptr error;
    std::thread t([&] {
        try {
            f();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
}

// The message of the kiv::Panic that `f` stops with, or "<no panic>".
template <class F>
std::string panic_message(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const kiv::Panic& p) {
        return p.message();
    }
    return "<no panic>";
}

}  // namespace kivtest
