/*
 * Tests level filtering, target pass-through, the Off level, restoring the previous logger and
 * concurrent logging, each through a LogCapture.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/base/log_capture.hpp"

TEST(Log, LevelsFilterAndTargetsArePassedThrough) {
    kiv::log::LogCapture capture(kiv::log::Level::Info);
    kiv::log::info("kiv_core::tree", "mounted {} nodes", 3);
    // Debug (4) is above the capture's Info (3) maximum, so this line is dropped before it is
    // formatted.
    kiv::log::debug("kiv_core::tree", "hidden");
    kiv::log::warn("kiv_reactive", "w");
    EXPECT_FALSE(kiv::log::enabled(kiv::log::Level::Debug, "x"));
    EXPECT_TRUE(kiv::log::enabled(kiv::log::Level::Error, "x"));
    auto r = capture.records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].target, "kiv_core::tree");
    EXPECT_EQ(r[0].message, "mounted 3 nodes");
    EXPECT_EQ(r[0].level, kiv::log::Level::Info);
    EXPECT_EQ(r[1].level, kiv::log::Level::Warn);
}

TEST(Log, OffDisablesEverythingAndCaptureRestoresThePreviousLogger) {
    auto before = kiv::log::logger();
    {
        // With the maximum at Off (0), every record level compares greater, so even the error is
        // dropped.
        kiv::log::LogCapture capture(kiv::log::Level::Off);
        kiv::log::error("t", "dropped");
        EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_EQ(kiv::log::logger(), before);
}

TEST(Log, ManyThreadsMayLogAtOnce) {
    kiv::log::LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) kiv::log::info("t", "line");
        });
    for (auto& th : threads) th.join();
    // Four threads each log 100 lines; the sink's mutex keeps any push_back from being lost.
    EXPECT_EQ(capture.records().size(), 400u);
}
