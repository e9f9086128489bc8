#include "kiv/core/core_state.hpp"

#include <sys/random.h>

#include <optional>

#include "kiv/base/panic.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core {

namespace {

// One slot per thread. The state byte turns 2 before the value is dropped, so code
// that runs during the drop and asks for the state gets none instead of a dead object.
struct Slot {
    std::uint8_t state = 0;
    std::optional<CoreState> value;
    ~Slot() {
        state = 2;
        value.reset();
    }
};

thread_local Slot t_slot;

struct HashKeys {
    bool seeded = false;
    std::uint64_t k0 = 0, k1 = 0;
};
thread_local HashKeys t_keys;

}  // namespace

CoreState::CoreState() : app(std::make_unique<AppParts>()) {}
CoreState::~CoreState() = default;

CoreState* CoreState::current() {
    Slot& s = t_slot;
    if (s.state == 1) return &*s.value;
    if (s.state == 2) return nullptr;
    s.value.emplace();
    s.state = 1;
    return &*s.value;
}

CoreState& CoreState::get() {
    CoreState* cs = current();
    if (cs == nullptr) kiv::panic("cannot access a Thread Local Storage value during or after destruction");
    return *cs;
}

std::uint8_t CoreState::thread_state() noexcept { return t_slot.state; }

std::pair<std::uint64_t, std::uint64_t> next_hash_keys() {
    HashKeys& k = t_keys;
    if (!k.seeded) {
        std::uint64_t buf[2] = {0, 0};
        if (getrandom(buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) {
            buf[0] = reinterpret_cast<std::uintptr_t>(&k) * 0x9E3779B97F4A7C15ull;
            buf[1] = ~buf[0];
        }
        k.k0 = buf[0];
        k.k1 = buf[1];
        k.seeded = true;
    }
    auto out = std::make_pair(k.k0, k.k1);
    ++k.k0;
    return out;
}

}  // namespace kiv::core
