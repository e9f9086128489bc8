/*
 * Tests element ids. element_id::build_registry merges declarations into one entry per id, sorted
 * by id. It collects the distinct source sites of repeated declarations, and fails with a message
 * when two declarations of an id differ in kind, package or version. element_id::declarations
 * builds the registry once from the table filled by KIV_REGISTER. element_id::base and
 * element_id::keyed define the id syntax: a base, then a lone colon and a percent-encoded key. The
 * IdsTest cases check how ids and semantics set on a node appear in the tree and on its widget.
 */
#include <gtest/gtest.h>

#include "kiv/core/element_id.hpp"
#include "tree_fixture.hpp"

// Two declarations of one id by this test program, collected through the table.
KIV_REGISTER(kiv::core::DeclaredId, "tree_test_probe", "kiv-core-tests", "0.0.1", "", 0,
             kiv::core::ElementIdKind::Keyed);
// This declaration is identical to the one above, so the two merge rather than conflict.
KIV_REGISTER(kiv::core::DeclaredId, "tree_test_probe", "kiv-core-tests", "0.0.1", "", 0,
             kiv::core::ElementIdKind::Keyed);

namespace kiv::core::test {
namespace {

// Short aliases that keep the table below readable.
constexpr auto S = ElementIdKind::Static;
constexpr auto K = ElementIdKind::Keyed;

// The declaration table of the application and the framework packages, in table order.
std::vector<DeclaredId> program_table() {
    std::vector<DeclaredId> t;
    auto add = [&](std::string_view pkg, std::string_view ver, std::initializer_list<std::pair<std::string_view, ElementIdKind>> ids) {
        for (auto& [id, kind] : ids) t.push_back(DeclaredId{id, pkg, ver, "", 0, kind});
    };
    add("nimbrel", "0.1.7",
        {{"app_title", S}, {"nav", S}, {"city_rows", S}, {"city_save", S}, {"city_clear", S}, {"city_locate", S},
         {"city_preset_picker", S}, {"city_name", S}, {"city_lat", S}, {"city_lon", S}, {"city_status", S},
         {"city_add_preset", S}, {"unit_picker", S}, {"settings_refresh", S}, {"host_field", S}, {"city_edit", K},
         {"city_remove", K}, {"data_source", S}, {"error", S}, {"hourly", S}, {"loading", S}, {"hero_city", S},
         {"hero_condition", S}, {"hero_hilo", S}, {"hero_temp", S}, {"ten_day", S}});
    add("kiv-piece-settings", "0.6.4",
        {{"pref_value", K}, {"about_name", S}, {"about_tagline", S}, {"about_privacy", S}, {"about_copyright", S},
         {"about_page", S}, {"about_version", S}, {"settings_about", S}, {"pref_value", K}, {"language_picker", S},
         {"theme_picker", S}, {"pref_decrement", K}, {"pref_increment", K}, {"settings_done", S},
         {"settings_stack", S}, {"settings_root", S}, {"prefs_group", K}, {"prefs_nav", S}, {"about_link", K},
         {"prefs_group", K}, {"about_done", S}, {"pref", K}});
    add("kiv-pieces", "0.6.4",
        {{"sidebar", K}, {"sidebar", K}, {"kiv_inspector_done", S}, {"nav_reorder_list", S}, {"nav_menu", S},
         {"nav_reorder_list", S}, {"nav_sections", S}, {"kiv::search", S}, {"kiv::search", S},
         {"kiv_menu_item", K}, {"document_tab", K}, {"document_close", K}, {"document_new", K},
         {"document_strip", K}, {"kiv::sidebar_toggle", S}, {"kiv_split_divider", S}, {"stepper_decrement", K},
         {"stepper_increment", K}, {"stepper", S}, {"color_picker_presets", S}, {"color_picker_shade", S},
         {"color_picker", S}, {"color_picker_opacity", S}, {"color_picker_cancel", S}, {"color_picker_panel", S},
         {"color_picker_done", S}, {"color_picker_value", S}, {"color_picker_hue", S}});
    return t;
}

TEST(ElementIdRegistryTest, ProgramTableMergesIntoSeventyOneSortedEntries) {
    auto table = program_table();
    // 26 + 22 + 28 = 76 declarations.
    ASSERT_EQ(table.size(), 76u);
    auto result = element_id::build_registry(table);
    auto* list = std::get_if<std::vector<ElementIdEntry>>(&result);
    ASSERT_NE(list, nullptr) << std::get<std::string>(result);
    // The five repeats merge: 76 - 5 = 71.
    EXPECT_EQ(list->size(), 71u);
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](auto& a, auto& b) { return a.id < b.id; }));
    for (const char* dup : {"pref_value", "prefs_group", "sidebar", "nav_reorder_list", "kiv::search"}) {
        auto it = std::find_if(list->begin(), list->end(), [&](auto& e) { return e.id == dup; });
        ASSERT_NE(it, list->end()) << dup;
        // Declarations without a source location leave the merged entry with no sites.
        EXPECT_TRUE(it->sites.empty()) << dup;
    }
    auto city_edit = std::find_if(list->begin(), list->end(), [](auto& e) { return e.id == "city_edit"; });
    EXPECT_EQ(city_edit->kind, K);
    EXPECT_EQ(city_edit->package, "nimbrel");
}

TEST(ElementIdRegistryTest, DeclarationsCollectTheRegisteredTableOnce) {
    const ElementIdRegistry& first = element_id::declarations();
    // The same object is returned on each call, so the registered table is collected only once.
    EXPECT_EQ(&element_id::declarations(), &first);
    auto* list = std::get_if<std::vector<ElementIdEntry>>(&first);
    ASSERT_NE(list, nullptr);
    auto n = std::count_if(list->begin(), list->end(), [](auto& e) { return e.id == "tree_test_probe"; });
    // The two identical KIV_REGISTER lines give a single entry.
    EXPECT_EQ(n, 1);
}

TEST(ElementIdRegistryTest, ConflictsAnswerTheMessage) {
    struct Case {
        std::vector<DeclaredId> table;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"done", "kiv-pieces", "0.6.4", "", 0, S}, {"done", "nimbrel", "0.1.7", "", 0, S}},
         "conflicting element ID declaration: done (static in kiv-pieces 0.6.4; static in nimbrel 0.1.7)"},
        {{{"row", "nimbrel", "0.1.7", "", 0, S}, {"row", "nimbrel", "0.1.7", "", 0, K}},
         "conflicting element ID declaration: row (static in nimbrel 0.1.7; keyed in nimbrel 0.1.7)"},
        {{{"row", "nimbrel", "0.1.7", "b.rs", 9, S}, {"row", "nimbrel", "0.1.8", "a.rs", 3, S}},
         "conflicting element ID declaration: row (static in nimbrel 0.1.7 at b.rs:9; static in nimbrel 0.1.8 at a.rs:3)"},
    };
    for (const Case& c : cases) {
        auto result = element_id::build_registry(c.table);
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), c.message);
    }
}

TEST(ElementIdRegistryTest, SitesOfRepeatedDeclarationsAreSortedAndDeduplicated) {
    auto result = element_id::build_registry({{"row", "p", "1", "b.cpp", 2, S},
                                              {"row", "p", "1", "a.cpp", 10, S},
                                              {"row", "p", "1", "b.cpp", 2, S}});
    auto& list = std::get<std::vector<ElementIdEntry>>(result);
    ASSERT_EQ(list.size(), 1u);
    // Sites are file:line strings sorted as text, so a.cpp:10 comes before b.cpp:2, and the
    // repeated b.cpp:2 appears only once.
    EXPECT_EQ(list[0].sites, (std::vector<std::string>{"a.cpp:10", "b.cpp:2"}));
}

TEST(ElementIdSyntaxTest, BaseStopsAtTheFirstLoneColon) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"city_rows", "city_rows"}, {"kiv::sidebar_toggle", "kiv::sidebar_toggle"}, {"sidebar:abc", "sidebar"},
        {"x:", "x"}, {":x", ""}, {"a:::b", "a::"}, {"kiv::search:k%3Ay", "kiv::search"}};
    for (auto [id, base] : cases) EXPECT_EQ(element_id::base(id), base) << id;
}

TEST(ElementIdSyntaxTest, KeysArePercentEncodedSoTheBaseSurvives) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a b/c", "pref_value:a%20b%2Fc"}, {"\xC3\xA9", "pref_value:%C3%A9"}, {"k:1%", "pref_value:k%3A1%25"},
        {"A-z.0_~", "pref_value:A-z.0_~"}};
    for (auto [key, id] : cases) {
        std::string got = element_id::keyed("pref_value", key);
        EXPECT_EQ(got, id);
        // The encoded key never contains a raw colon, so base always recovers pref_value.
        EXPECT_EQ(element_id::base(got), "pref_value");
    }
}

class IdsTest : public TreeTest {};

TEST_F(IdsTest, SettingIdsKeepsTheLastAndRemembersEveryBase) {
    NodeId n = leaf(root());
    tree::set_id(n, "city_rows");
    // keyed joins the base and the key with a colon.
    tree::set_id(n, element_id::keyed("city_edit", "Paris"));
    EXPECT_EQ(t().element_id(n), "city_edit:Paris");
    // The node keeps only the last id, but mounted_ids keeps the bases of both, sorted.
    EXPECT_EQ(t().mounted_ids(), (std::vector<std::string>{"city_edit", "city_rows"}));
    EXPECT_EQ(widget(n)->accessible.identifier, "city_edit:Paris");
    // The id can also be read through the node's raw 64-bit value.
    EXPECT_EQ(tree::element_id(n.to_u64()), "city_edit:Paris");
}

TEST_F(IdsTest, SemanticsMergeFieldByField) {
    NodeId n = leaf(root());
    Semantics first;
    first.label = "Temp";
    first.role = Role::Heading;
    first.level = 0;
    first.hidden = true;
    tree::set_semantics(n, first);
    // Each later call changes only its own field; the label, role, level and hidden set by the
    // first call stay.
    tree::set_semantics_selected(n, 1);
    // The update is built from "x" through Semantics::with_description and merged like the others.
    tree::set_semantics_converted(n, "x", &Semantics::with_description);
    Semantics got = *t().semantics(n);
    EXPECT_EQ(got.label, "Temp");
    EXPECT_EQ(got.description, "x");
    EXPECT_EQ(got.role, Role::Heading);
    EXPECT_EQ(got.level, 0);
    EXPECT_TRUE(got.hidden);
    EXPECT_EQ(got.selected, 1);
    // The merged semantics are also pushed to the widget.
    EXPECT_EQ(widget(n)->accessible, got);
    EXPECT_STREQ(to_string(got.role), "Heading");
}

TEST_F(IdsTest, CanvasContentTextFollowsValueThenLabel) {
    NodeId canvas = leaf(root(), "kiv.canvas");
    // With only a label, the canvas's content text is the label; a value set later takes
    // precedence.
    tree::set_semantics_label(canvas, "Chart");
    EXPECT_EQ(t().content_summary(canvas)->value_text, "Chart");
    tree::set_semantics(canvas, Semantics::with_value("42 degrees"));
    EXPECT_EQ(t().content_summary(canvas)->value_text, "42 degrees");
}

}  // namespace
}  // namespace kiv::core::test
