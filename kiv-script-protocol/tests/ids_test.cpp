/*
 * Tests element ID handling in three parts. IDs are split into family and key at the first lone
 * colon. An ID is resolved against declarations, checking the static or keyed shape and the
 * canonical percent-encoded key. The element IDs a step names are listed.
 */
#include <gtest/gtest.h>

#include "kiv/script_protocol/ids.hpp"

using namespace kiv::script_protocol;

TEST(ElementIds, SplitAtFirstLoneColon) {
    struct Case {
        const char* id;
        const char* family;
        const char* key;
        bool keyed;
    };
    // A "::" pair belongs to the family, so "a:::b" splits at the third colon. An ID without a
    // lone colon is static. A trailing lone colon makes a keyed ID with an empty key.
    const Case cases[] = {
        {"a::b", "a::b", "", false}, {"a::b:c", "a::b", "c", true}, {"a:::b", "a::", "b", true},
        {":x", "", "x", true},       {"rows:", "rows", "", true},   {"kiv::search", "kiv::search", "", false},
        {"a:b:c", "a", "b:c", true}, {"a::", "a::", "", false},
    };
    for (const auto& c : cases) {
        auto s = ids::split_element_id(c.id);
        EXPECT_EQ(s.family, c.family) << c.id;
        EXPECT_EQ(s.key, c.key) << c.id;
        EXPECT_EQ(s.keyed, c.keyed) << c.id;
    }
}

TEST(ElementIds, ResolveAndCheckKeys) {
    const std::vector<Declaration> decls = {
        {"kiv::search", false, "kiv-core", "0.1.7", {}},
        {"rows", true, "app", "0.1.7", {}},
        {"twice", false, "app", "0.1.7", {}},
        {"twice", true, "app", "0.1.7", {}},
    };
    const std::vector<Declaration> keyed_search = {{"kiv::search", true, "kiv-core", "0.1.7", {}}};
    struct Case {
        const char* id;
        const char* error;  // empty: resolves
    };
    // Letters, digits and -._~ may appear in a key unescaped. Anything else, a lone colon
    // included, needs a %XX escape in uppercase hex. Escaping an unreserved character, as %41 for
    // "A", is refused. The decoded bytes must be UTF-8: %C3%A9 passes, a lone %C3 does not. With
    // the static declaration of "twice" listed first, the keyed use "twice:k" is refused even
    // though a keyed declaration follows.
    const Case cases[] = {
        {"kiv::search", ""},
        {"rows:a%20b", ""},
        {"rows:", ""},
        {"rows:%C3%A9", ""},
        {"rows:Az09-._~", ""},
        {"rows:a b", "noncanonical element key; use percent-encoded UTF-8"},
        {"rows:x:y", "noncanonical element key; use percent-encoded UTF-8"},
        {"rows:%2", "noncanonical element key; use percent-encoded UTF-8"},
        {"rows:%", "noncanonical element key; use percent-encoded UTF-8"},
        {"rows:%2f", "element key escapes require uppercase hexadecimal"},
        {"rows:%41", "unnecessary element key escape"},
        {"rows:%FF", "element key is not UTF-8"},
        {"rows:%C3", "element key is not UTF-8"},
        {"rows:%2f%41", "element key escapes require uppercase hexadecimal"},  // first offence decides
        {"rows", "element ID rows has wrong static/keyed shape"},
        {"kiv::search:x", "element ID kiv::search:x has wrong static/keyed shape"},
        {"missing:x", "undeclared element ID missing"},
        {"twice:k", "element ID twice:k has wrong static/keyed shape"},
    };
    for (const auto& c : cases) {
        auto r = ids::parse_element_key(decls, c.id);
        // An empty error text marks a case that must resolve. On success the result points at the
        // declaration whose family matches.
        if (*c.error == 0) {
            ASSERT_TRUE(r) << c.id << ": " << r.error();
            EXPECT_EQ((*r)->family, ids::split_element_id(c.id).family);
        } else {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error(), c.error) << c.id;
        }
    }
    // The same ID that resolves above is refused once its only declaration is keyed.
    auto r = ids::parse_element_key(keyed_search, "kiv::search");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "element ID kiv::search has wrong static/keyed shape");
}

// IDs come back as written, keys included, in field order (id, then relative_to or item_id), with
// duplicates kept. Steps that name no element give an empty list.
TEST(ElementIds, IdsNamedByASteps) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ids::step_element_ids(steps::AssertFrame{.id = "a", .relative_to = "b"}), (V{"a", "b"}));
    EXPECT_EQ(ids::step_element_ids(steps::AssertFrame{.id = "a", .relative_to = "a"}), (V{"a", "a"}));
    EXPECT_EQ(ids::step_element_ids(steps::AssertFrame{.id = "a"}), (V{"a"}));
    EXPECT_EQ(ids::step_element_ids(steps::ContextMenu{.id = "c", .item_id = "m"}), (V{"c", "m"}));
    EXPECT_EQ(ids::step_element_ids(steps::Toolbar{.item = "t"}), (V{"t"}));
    EXPECT_EQ(ids::step_element_ids(steps::Key{.key = "a", .id = "k"}), (V{"k"}));
    EXPECT_EQ(ids::step_element_ids(steps::Key{.key = "a"}), V{});
    EXPECT_EQ(ids::step_element_ids(steps::Menu{}), V{});
    EXPECT_EQ(ids::step_element_ids(steps::Navigate{.route = "/x"}), V{});
    EXPECT_EQ(ids::step_element_ids(steps::Undo{}), V{});
    EXPECT_EQ(ids::step_element_ids(steps::Tap{.id = "rows:a%20b"}), (V{"rows:a%20b"}));
}
