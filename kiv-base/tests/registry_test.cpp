/*
 * Checks that entries from this file and from the unreferenced fixture file both reach the same
 * table.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kiv/base/registry.hpp"
#include "registry_fixture.hpp"

KIV_REGISTER(FixtureEntry, "local", 0);

TEST(Registry, CollectsEntriesFromWholeArchiveAndLocalTranslationUnits) {
    auto entries = kiv::Registry<FixtureEntry>::entries();
    ASSERT_EQ(entries.size(), 3u);
    // Static initialisation order across translation units is unspecified, so the entries are
    // sorted by `order` before the checks.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.order < b.order; });
    EXPECT_EQ(entries[0].name, "local");
    EXPECT_EQ(entries[1].name, "alpha");
    EXPECT_EQ(entries[2].name, "beta");
}
