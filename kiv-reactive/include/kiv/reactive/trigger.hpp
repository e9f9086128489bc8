#pragma once
// A value-less signal (an unsigned 64-bit counter inside): notifying it makes every
// effect or memo that tracked it run again.
#include <source_location>

#include "kiv/reactive/keys.hpp"

namespace kiv::reactive {

class Trigger {
public:
    // Under the current owner.
    static Trigger create(std::source_location loc = std::source_location::current());

    // A stale trigger only records the (fixed) notify location as a disposed write.
    void notify() const;
    // Subscribes the running effect or memo.
    void track() const;

    NodeKey key() const noexcept { return key_; }
    const std::source_location& location() const noexcept { return location_; }
    bool operator==(const Trigger& o) const noexcept { return key_ == o.key_; }

private:
    Trigger(NodeKey key, std::source_location loc) : key_(key), location_(loc) {}
    NodeKey key_;
    std::source_location location_;
};

}  // namespace kiv::reactive
