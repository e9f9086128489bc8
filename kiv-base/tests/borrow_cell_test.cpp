/*
 * Tests that BorrowCell rejects re-entry and use after take, and that its guard clears the flag
 * while a panic unwinds.
 */
#include <gtest/gtest.h>

#include "kiv/base/borrow_cell.hpp"

TEST(BorrowCell, ReentrantUsePanicsWithTheOwnersMessageAndReleasesAfterwards) {
    kiv::BorrowCell<int> cell("kiv-test: state already borrowed", std::in_place, 5);
    EXPECT_EQ(cell.with([](int& v) { return v * 2; }), 10);
    try {
        // The inner `with` runs while the outer guard is set, so it panics. The outer guard's
        // destructor then clears the flag as the exception leaves.
        cell.with([&](int&) { cell.with([](int&) {}); });
        FAIL() << "re-entry was allowed";
    } catch (const kiv::Panic& p) {
        EXPECT_STREQ(p.what(), "kiv-test: state already borrowed");
    }
    // The guard was released while the panic unwound.
    EXPECT_FALSE(cell.borrowed());
    cell.with([](int& v) { v = 7; });
    EXPECT_EQ(cell.with([](int& v) { return v; }), 7);
}

TEST(BorrowCell, TakeLeavesItEmptyAndUseAfterwardsPanics) {
    kiv::BorrowCell<std::string> cell("kiv-test: gone", std::in_place, "value");
    auto v = cell.take();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "value");
    EXPECT_FALSE(cell.has_value());
    EXPECT_THROW(cell.with([](std::string&) {}), kiv::Panic);
}
