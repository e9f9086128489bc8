#pragma once
// The per-thread list of hooks the backend runs for every native widget it finally
// lets go of, and the text in which the colour picker reports a colour.
#include <functional>
#include <memory>
#include <string>

namespace kiv::core::hooks {

// Takes a borrowed native widget (the toolkit's widget pointer).
using WidgetHook = std::shared_ptr<const std::function<void(void* widget)>>;

// Appends at the end of this thread's list; never removed.
void push_hook(std::function<void(void* widget)> hook);
// Calls every hook registered so far, in order, on a copy of the list: hooks may
// register hooks (first called in the next run) or release further widgets.
void run_hooks(void* widget);
std::size_t hook_count();

}  // namespace kiv::core::hooks

namespace kiv::core {

// "r g b a": each the shortest round-trip decimal text, plain notation.
std::string color_value_text(double red, double green, double blue, double alpha);

}  // namespace kiv::core
