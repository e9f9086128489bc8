#include <gtest/gtest.h>

#include <string>

#include "kiv/reactive/reactive.hpp"
#include "support.hpp"

using namespace kiv::reactive;

TEST(ResourceCompile, Instantiates) {
    kivtest::on_fresh_thread([] {
        auto r = [] {
            return Resource<std::string, int, std::string>::create(
                [] { return std::string("x"); },
                [](const std::string&) { return kiv::async::ready(std::expected<int, std::string>(1)); });
        };
        (void)r;
        auto acc = SignalAccessor<int>::create(Signal<int>::create(1));
        EXPECT_EQ(acc.get(), 1);
        auto m = Memo<int>::create([] { return 3; });
        EXPECT_EQ(m.get(), 3);
    });
}
