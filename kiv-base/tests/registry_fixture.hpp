/*
 * Entry type shared by the registry fixture and its test; `order` gives the test a fixed sort key.
 */
#pragma once
#include <string>

struct FixtureEntry {
    std::string name;
    int order;
};
