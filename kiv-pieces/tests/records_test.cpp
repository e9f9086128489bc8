/*
 * Tests the value rules of the record types. The checks cover RowSpec equality across every field,
 * including colour channels where NaN never compares equal and negative zero does, and the three
 * states of a row's destination. They also cover how ToolbarEntries copies share or duplicate
 * their entry list. entry_row builds an item row with a title, a colour and one menu item, and
 * each case changes one field of it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/pieces/records.hpp"

namespace kiv::pieces::test {
namespace {

// A null destination still yields an engaged destination that holds no string, and an id of
// "item:".
RowSpec entry_row(std::optional<std::string> destination) {
    RowSpec r;
    r.id = "item:" + destination.value_or("");
    r.destination = destination;
    r.title = "Paris";
    r.colour_a = Colour{0.0, 0.5, 1.0, 1.0};
    core::MenuItem::Item remove;
    remove.label = "Remove";
    remove.action = 7;
    r.menu = {core::MenuItem{remove}};
    return r;
}

TEST(RowSpecTest, EqualityFollowsEveryField) {
    const RowSpec base = entry_row("paris");
    struct Case {
        const char* name;
        std::function<void(RowSpec&)> change;
        bool equal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // -0.0 == 0.0 holds for doubles, so that row stays equal while a NaN channel makes it unequal;
    // assigning an empty optional engages the destination with no string, while reset leaves it
    // disengaged, the header state.
    const std::vector<Case> cases = {
        {"copy", [](RowSpec&) {}, true},
        {"negative zero colour", [](RowSpec& r) { r.colour_a->r = -0.0; }, true},
        {"NaN colour", [nan](RowSpec& r) { r.colour_a->g = nan; }, false},
        {"no destination", [](RowSpec& r) { r.destination = std::optional<std::string>(); }, false},
        {"header", [](RowSpec& r) { r.destination.reset(); }, false},
        {"empty live text is not absent", [](RowSpec& r) { r.text_live = ""; }, false},
        {"menu item", [](RowSpec& r) { std::get<core::MenuItem::Item>(r.menu[0].value).action = 8; }, false},
        {"colour presence", [](RowSpec& r) { r.colour_b = Colour{}; }, false},
        {"title bytes", [](RowSpec& r) { r.title = "paris"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RowSpec other = base;
        c.change(other);
        // Comparing through one-element vectors exercises the vector equality used for row lists.
        EXPECT_EQ(std::vector<RowSpec>{base} == std::vector<RowSpec>{other}, c.equal);
    }
    RowSpec with_nan = base;
    with_nan.colour_b = Colour{nan, 0, 0, 1};
    const std::vector<RowSpec> list{with_nan};
    const std::vector<RowSpec> copy = list;
    EXPECT_NE(list, copy);  // a NaN row list never equals even its own copy
    // A longer list of the same row is unequal.
    EXPECT_NE(std::vector<RowSpec>{base}, (std::vector<RowSpec>{base, base}));
}

TEST(RowSpecTest, DestinationKeepsItsThreeStates) {
    // A default row has no destination at all, which is what makes it a header.
    RowSpec header;
    header.id = "header:";
    const RowSpec no_destination = entry_row(std::nullopt);
    const RowSpec with_destination = entry_row("x");
    EXPECT_TRUE(header.is_header());
    EXPECT_FALSE(no_destination.is_header());
    EXPECT_EQ(no_destination.id, "item:");
    RowSpec copy = no_destination;
    EXPECT_TRUE(copy.destination.has_value());
    EXPECT_FALSE(copy.destination->has_value());
    EXPECT_EQ(copy, no_destination);
    EXPECT_NE(with_destination.destination, no_destination.destination);
}

TEST(ToolbarEntriesTest, SharedListsStayShared) {
    int calls = 0;
    ToolbarEntry entry;
    entry.id = "refresh";
    entry.handler = std::make_shared<const std::function<void()>>([&] { ++calls; });
    MenuEntry now;
    now.label = core::Text("Now");
    entry.content.value = ToolbarContent::Menu{{now}};

    auto slice = std::make_shared<const std::vector<ToolbarEntry>>(std::vector<ToolbarEntry>{entry});
    ToolbarEntries shared(slice);
    ToolbarEntries shared_copy = shared;
    EXPECT_TRUE(shared_copy.is_shared());
    EXPECT_EQ(&shared_copy.entries(), &shared.entries());
    // Three holders of the slice: the local pointer, shared and shared_copy.
    EXPECT_EQ(slice.use_count(), 3);

    ToolbarEntries owned(std::vector<ToolbarEntry>{entry});
    ToolbarEntries owned_copy = owned;
    EXPECT_FALSE(owned_copy.is_shared());
    // Copying an owned list copies its vector.
    EXPECT_NE(&owned_copy.entries(), &owned.entries());
    // Only the closures are shared between an owned list and its copy.
    EXPECT_EQ(owned_copy.entries()[0].handler, owned.entries()[0].handler);
    EXPECT_EQ(std::get<ToolbarContent::Menu>(owned_copy.entries()[0].content.value).entries[0].label.get(), "Now");
    (*owned_copy.entries()[0].handler)();
    EXPECT_EQ(calls, 1);

    // A default Shared holds no entries.
    ToolbarEntries none(ToolbarEntries::Shared{});
    EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace kiv::pieces::test
