/*
 * Tests how a response is written as one compact JSON line. It covers member order, the members
 * that are always present, escaping, the fallback when a reply cannot be encoded, and the JSON
 * shape of an ID catalog.
 */
#include <gtest/gtest.h>

#include "kiv/script_protocol/response.hpp"

using namespace kiv::script_protocol;

TEST(Response, WrittenCompactInDeclarationOrder) {
    Response ok;
    ok.ok = true;
    // ok, retryable and screenshot_unsupported are written even at their defaults, and unset
    // optional members are left out.
    EXPECT_EQ(ok.to_line(), R"({"ok":true,"retryable":false,"screenshot_unsupported":false})");

    Response full;
    full.id_evidence = {{"city_rows", EvidenceClass::Interaction}, {"kiv::search", EvidenceClass::Negative}};
    full.ok = false;
    full.error = "bad \"id\"\n\t\x01\x7f\xc3\xa9";
    full.retryable = true;
    full.png_base64 = "iVBORw0KGgo=";
    full.screenshot_unsupported = true;
    full.capture_revision = 0;
    full.fast_animations = false;
    full.data = nlohmann::json{{"b", {1, 2.5, nullptr}}, {"a", "x"}};
    full.memory_sample = MemorySample{123, "resident_set"};
    full.main_thread_stalled = true;
    full.retry_soon = true;
    // Members follow declaration order with id_evidence first, and keys inside data come out
    // sorted. Control characters such as \n, \t and 0x01 are escaped, while 0x7F and é pass as raw
    // UTF-8. capture_revision 0 and fast_animations false appear because they are set.
    EXPECT_EQ(full.to_line(),
              R"({"id_evidence":[{"family":"city_rows","class":"interaction"},{"family":"kiv::search","class":"negative"}],)"
              R"("ok":false,"error":"bad \"id\"\n\t\u0001)"
              "\x7f\xc3\xa9"
              R"(","retryable":true,"png_base64":"iVBORw0KGgo=","screenshot_unsupported":true,"capture_revision":0,)"
              R"("fast_animations":false,"data":{"a":"x","b":[1,2.5,null]},)"
              R"("memory_sample":{"bytes":123,"metric":"resident_set"},"main_thread_stalled":true})");
}

TEST(Response, OptionalMembersOnlyWhenPresent) {
    Response sample;
    sample.ok = true;
    // An unknown byte count inside the memory sample is written as null rather than left out.
    sample.memory_sample = MemorySample{std::nullopt, "resident_set"};
    EXPECT_EQ(sample.to_line(),
              R"({"ok":true,"retryable":false,"screenshot_unsupported":false,"memory_sample":{"bytes":null,"metric":"resident_set"}})");
    Response with_null_data;
    // data set to JSON null counts as present and is written as null.
    with_null_data.data = nlohmann::json(nullptr);
    with_null_data.fast_animations = true;
    EXPECT_EQ(with_null_data.to_line(),
              R"({"ok":false,"retryable":false,"screenshot_unsupported":false,"fast_animations":true,"data":null})");
}

TEST(Response, UnwritableReplyFallsBack) {
    Response bad;
    bad.ok = true;
    // Invalid UTF-8 in any written text makes write() fail. to_line() then falls back to a bare
    // {"ok":false}, even though ok was set true.
    bad.error = std::string("\xff\xfe");
    EXPECT_FALSE(bad.write());
    EXPECT_EQ(bad.to_line(), R"({"ok":false})");
    Response bad_data;
    bad_data.data = nlohmann::json{{"k", std::string("\xc3")}};
    EXPECT_EQ(bad_data.to_line(), R"({"ok":false})");
}

TEST(Response, IdCatalogJson) {
    IdCatalog empty;
    // An empty catalog still carries its schema version.
    EXPECT_EQ(empty.to_json().dump(), R"({"declarations":[],"schema_version":1})");
    IdCatalog catalog;
    catalog.declarations.push_back({"city_rows", true, "nimbrel", "0.1.7", {"app/src/ui.rs:10"}});
    catalog.declarations.push_back({"a_first", false, "kiv-core", "0.1.7", {}});
    Response r;
    r.ok = true;
    r.data = catalog.to_json();
    // Members inside each declaration are sorted by key, while the declarations keep the order in
    // which they were pushed.
    EXPECT_EQ(r.to_line(),
              R"({"ok":true,"retryable":false,"screenshot_unsupported":false,"data":{"declarations":[)"
              R"({"family":"city_rows","keyed":true,"locations":["app/src/ui.rs:10"],"package":"nimbrel","version":"0.1.7"},)"
              R"({"family":"a_first","keyed":false,"locations":[],"package":"kiv-core","version":"0.1.7"}],"schema_version":1}})");
}
