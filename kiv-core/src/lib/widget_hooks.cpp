/*
 * Keeps a per-thread list of widget hooks and runs each one against a widget pointer. The list
 * sits in a thread-local `BorrowCell`, so a nested borrow of the same list panics with
 * `kBorrowed`. `run_hooks` copies the list before calling anything, so hooks may register further
 * hooks. Hooks added during a run first take effect on the next call.
 */
#include "kiv/core/widget_hooks.hpp"

#include <optional>
#include <vector>

#include "kiv/base/borrow_cell.hpp"
#include "kiv/base/number_text.hpp"

namespace kiv::core::hooks {

namespace {

constexpr const char* kBorrowed = "kiv: the widget hook list is already in use on this thread";

// `dropped` is set by the destructor so that a use of the list during or after thread teardown
// panics instead of touching a destroyed vector.
struct HookList {
    kiv::BorrowCell<std::vector<WidgetHook>> cell{kBorrowed, std::in_place};
    bool dropped = false;
    ~HookList() { dropped = true; }
};

thread_local HookList t_hooks;

HookList& list() {
    HookList& l = t_hooks;
    if (l.dropped) kiv::panic("kiv: the widget hook list was dropped with its thread");
    return l;
}

}  // namespace

void push_hook(std::function<void(void*)> hook) {
    // Stored as a shared pointer to a const function, so copying the list in `run_hooks` copies
    // pointers rather than the callables.
    auto shared = std::make_shared<const std::function<void(void*)>>(std::move(hook));
    list().cell.with([&](auto& hooks) { hooks.push_back(std::move(shared)); });
}

void run_hooks(void* widget) {
    // Copying under a short borrow and calling outside it lets a hook call `push_hook` or
    // `hook_count` without hitting the already-borrowed panic.
    std::vector<WidgetHook> copy = list().cell.with([](auto& hooks) { return hooks; });
    for (auto& hook : copy) {
        WidgetHook h = std::move(hook);
        (*h)(widget);
    }
}

std::size_t hook_count() {
    return list().cell.with([](auto& hooks) { return hooks.size(); });
}

}  // namespace kiv::core::hooks

namespace kiv::core {

// Joins the four channels in the order red, green, blue, alpha with single spaces, each formatted
// by `base::format_double`.
std::string color_value_text(double red, double green, double blue, double alpha) {
    std::string out = base::format_double(red);
    for (double v : {green, blue, alpha}) {
        out.push_back(' ');
        out += base::format_double(v);
    }
    return out;
}

}  // namespace kiv::core
