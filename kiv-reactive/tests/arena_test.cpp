/*
 * Checks the generational arena's key rules: index 0 is reserved, each slot's version is odd while
 * occupied and even while free, and freed slots come back last-freed first before the arena
 * appends.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime_impl.hpp"
#include "support.hpp"

using kiv::reactive::NodeKey;
using kiv::reactive::OwnerKey;
using kiv::reactive::impl::Arena;

TEST(Arena, FirstInsertTakesIndexOneVersionOne) {
    Arena<int, NodeKey> a;
    EXPECT_EQ(a.insert(7), (NodeKey{1, 1}));
    EXPECT_EQ(a.insert(8), (NodeKey{2, 1}));
    EXPECT_EQ(a.live(), 2u);
}

TEST(Arena, ReusedSlotGetsVersionPlusTwoAndOldKeyStaysStale) {
    Arena<std::string, NodeKey> a;
    NodeKey k = a.insert("a");
    EXPECT_EQ(a.remove(k), "a");
    EXPECT_EQ(a.get(k), nullptr);
    NodeKey k2 = a.insert("b");
    EXPECT_EQ(k2.index, k.index);
    // The remove takes version 1 to 2 (free) and the reuse takes it to 3, so the old key with
    // version 1 can never match the slot again.
    EXPECT_EQ(k2.version, k.version + 2);
    EXPECT_EQ(a.get(k), nullptr);
    ASSERT_NE(a.get(k2), nullptr);
    EXPECT_EQ(*a.get(k2), "b");
    EXPECT_EQ(a.live(), 1u);
}

TEST(Arena, FreedSlotsAreReusedLastFreedFirst) {
    Arena<int, NodeKey> a;
    for (int i = 1; i <= 6; ++i) a.insert(i);
    // Removing 3 then 5 leaves the free list as 5, then 3, then the slot count 7, which is why the
    // inserts below take 5, 3 and then append.
    a.remove(NodeKey{3, 1});
    a.remove(NodeKey{5, 1});
    EXPECT_EQ(a.insert(50).index, 5u);
    EXPECT_EQ(a.insert(30).index, 3u);
    EXPECT_EQ(a.insert(70).index, 7u);  // free list exhausted: appended
}

TEST(Arena, VersionZeroAndNullKeyAreNeverLive) {
    Arena<int, OwnerKey> a;
    a.insert(1);
    EXPECT_FALSE(a.contains(OwnerKey{1, 0}));
    // Slot 0 keeps version 0, which is even, so even an exact match on the reserved slot never
    // counts as live.
    EXPECT_FALSE(a.contains(OwnerKey{0, 0}));
    EXPECT_FALSE(a.contains(OwnerKey::null()));
    EXPECT_EQ(a.get(OwnerKey::null()), nullptr);
    EXPECT_TRUE(a.contains(OwnerKey{1, 1}));
}
