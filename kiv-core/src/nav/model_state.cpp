/*
 * Gives each thread its own lazily built ModelState and hands out action ids.
 */
#include "nav/model_state.hpp"

#include "kiv/base/panic.hpp"

namespace kiv::core::detail {

namespace {

struct Slot {
    ModelState state;
    bool* destroyed_flag;
    explicit Slot(bool* flag) : destroyed_flag(flag) {}
    ~Slot() { *destroyed_flag = true; }
};

}  // namespace

ModelState& models() {
    // The flag is kept outside Slot so it can still be read after Slot's destructor has set it.
    thread_local bool destroyed = false;
    if (destroyed) kiv::panic("kiv: the core state of this thread is gone (thread teardown)");
    thread_local Slot slot(&destroyed);
    return slot.state;
}

std::uint64_t take_action_id(ModelState& m) {
    const std::uint64_t id = m.next_action_id;
    // Wraps from the maximum to 1, so 0 is skipped.
    m.next_action_id = id == ~std::uint64_t{0} ? 1 : id + 1;
    return id;
}

}  // namespace kiv::core::detail
