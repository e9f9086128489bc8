#pragma once
// Helpers for the application-core tests: a fresh thread (so per-thread core state and
// the reactive runtime start empty, and set-once per-thread flags don't leak between
// cases), scoped environment variables, and the mock main loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "kiv/core/testing/mock_toolkit.hpp"

namespace kiv::core::test {

// Runs `f` on a new thread and rethrows what escaped it here.
template <class F>
void on_fresh_thread(F f) {
    std::exception_ptr failure;
    std::thread t([&] {
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Posters installed once; this thread's flush hook and spawner set.
inline testing::MockLoop& loop() {
    testing::install_mock_hooks();
    return testing::MockLoop::get();
}

}  // namespace kiv::core::test
