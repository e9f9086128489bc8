/*
 * Tests that panic throws its message unchanged. It also checks that contain turns a Panic, a
 * std::exception and a non-standard throw each into false, one error log line and one reset-hook
 * call, with or without a hook installed.
 */
#include <gtest/gtest.h>

#include "kiv/base/boundary.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/base/panic.hpp"

namespace {
// Counts reset-hook calls. A free function is used because ResetHook is a plain function pointer.
int g_resets = 0;
void count_reset() { ++g_resets; }
}  // namespace

TEST(Panic, ThrowsWithTheMessage) {
    try {
        kiv::panic("kiv: no tree installed on this thread");
        FAIL() << "panic returned";
    } catch (const kiv::Panic& p) {
        EXPECT_STREQ(p.what(), "kiv: no tree installed on this thread");
    }
}

TEST(Boundary, ContainsPanicsAndStdExceptionsLogsAndResets) {
    kiv::log::LogCapture capture;
    g_resets = 0;
    // The previous hook is saved and restored so the rest of the process keeps whatever hook was
    // installed.
    auto previous = kiv::base::reset_hook();
    kiv::base::set_reset_hook(&count_reset);

    bool ok = kiv::base::contain([] { kiv::panic("List built once"); });
    EXPECT_FALSE(ok);
    ok = kiv::base::contain([] { throw std::runtime_error("plain failure"); });
    EXPECT_FALSE(ok);
    ok = kiv::base::contain([] { throw 42; });
    EXPECT_FALSE(ok);
    int ran = 0;
    ok = kiv::base::contain([&] { ++ran; });
    EXPECT_TRUE(ok);
    EXPECT_EQ(ran, 1);

    kiv::base::set_reset_hook(previous);
    // Three calls failed and one succeeded, so the hook ran exactly three times; a normal finish
    // runs no hook.
    EXPECT_EQ(g_resets, 3);
    for (const auto& r : capture.records()) EXPECT_EQ(r.target, "kiv_spec::ffi_guard");
    auto msgs = capture.messages(kiv::log::Level::Error);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "panic contained at an FFI boundary: List built once");
    EXPECT_EQ(msgs[1], "panic contained at an FFI boundary: plain failure");
    EXPECT_EQ(msgs[2], "panic contained at an FFI boundary: <non-string panic>");
}

TEST(Boundary, WorksWithoutResetHook) {
    kiv::log::LogCapture capture;
    auto previous = kiv::base::reset_hook();
    kiv::base::set_reset_hook(nullptr);
    EXPECT_FALSE(kiv::base::contain([] { kiv::panic("x"); }));
    kiv::base::set_reset_hook(previous);
    EXPECT_EQ(capture.count_containing("panic contained at an FFI boundary: x"), 1u);
}
