/*
 * Keeps per-window ambient values as reactive signals in a node-keyed list in
 * window_parts().ambient: the current and natural size classes, an override flag and the safe-area
 * insets. record() creates a node's entry lazily on its first lookup, so any query or setter can
 * come first. The backend reports natural classes through set_size_classes. An override pins the
 * tree root's current classes until it is cleared. Each real change of the current classes runs a
 * pending layout.
 */
#include "kiv/core/ambient.hpp"

#include <cmath>
#include <cstdlib>

#include "kiv/base/number_text.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/reactive/runtime.hpp"
#include "windows/window_parts.hpp"

namespace kiv::core::ambient {

namespace {

NodeId current_window() {
    if (auto r = window_parts().current_root) return *r;
    return tree::root();
}

void layout_and_tail() { tree::layout_if_needed(); }

std::optional<std::uint8_t> class_index(std::string_view name, std::size_t count) {
    // count limits the search to the first names, so heights accept only compact, medium and
    // expanded: with count 3, "large" answers none, while with count 5 it answers 3.
    static constexpr std::string_view kNames[] = {"compact", "medium", "expanded", "large", "extra-large"};
    for (std::size_t i = 0; i < count; ++i)
        if (kNames[i] == name) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

}  // namespace

SizeClasses classes_for_size(double width, double height) noexcept {
    SizeClasses c;
    // Lower bounds are inclusive. Width 900 with height 500 gives width class 2 (840 ≤ 900 < 1200)
    // and height class 1, while width 599.9 gives 0.
    c.width = width >= 1600 ? 4 : width >= 1200 ? 3 : width >= 840 ? 2 : width >= 600 ? 1 : 0;
    c.height = height >= 900 ? 2 : height >= 480 ? 1 : 0;
    return c;
}

std::optional<std::uint8_t> width_class_from_name(std::string_view name) noexcept { return class_index(name, 5); }
std::optional<std::uint8_t> height_class_from_name(std::string_view name) noexcept { return class_index(name, 3); }

std::optional<double> safe_area_top_from_env(const char* value) noexcept {
    if (value == nullptr) return std::nullopt;
    auto v = base::parse_double(value);
    // Infinities and not-a-number would poison every layout that pads by the inset.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return *v;
}

SafeAreaInsets initial_safe_area() {
    AppParts& p = parts();
    // A pending value is used once: the first record created after set_pending_safe_area takes it.
    // Later records fall back to KIV_SAFE_AREA_TOP, which sets only the top inset.
    if (p.pending_safe_area) {
        SafeAreaInsets out = *p.pending_safe_area;
        p.pending_safe_area.reset();
        return out;
    }
    SafeAreaInsets out;
    if (auto top = safe_area_top_from_env(std::getenv("KIV_SAFE_AREA_TOP"))) out.top = *top;
    return out;
}

void set_pending_safe_area(SafeAreaInsets insets) { parts().pending_safe_area = insets; }

AmbientRecord record(NodeId node) {
    return window_parts().ambient.with([&](std::vector<std::pair<NodeId, AmbientRecord>>& list) {
        for (auto& [n, r] : list)
            if (n == node) return r;
        // Signals are created under the root owner, so they are not disposed along with whatever
        // reactive scope first asked for the record.
        AmbientRecord r = reactive::with_owner(reactive::root_owner(), [] {
            using Classes = std::optional<SizeClasses>;
            auto current = reactive::Signal<Classes>::create(std::nullopt);
            auto natural = reactive::Signal<Classes>::create(std::nullopt);
            auto overridden = reactive::Signal<bool>::create(false);
            auto safe = reactive::Signal<SafeAreaInsets>::create(initial_safe_area());
            return AmbientRecord{current, natural, overridden, safe};
        });
        list.emplace_back(node, r);
        return r;
    });
}

std::optional<SizeClasses> size_classes(NodeId node) { return record(node).current.get(); }
std::optional<SizeClasses> peek_size_classes(NodeId node) { return record(node).current.get_untracked(); }

std::optional<SizeClasses> current_size_classes() {
    if (CoreState::thread_state() == 2) return std::nullopt;
    if (!tree::is_installed()) return std::nullopt;
    return size_classes(current_window());
}

void set_size_classes(NodeId node, std::uint8_t height_class, std::uint8_t width_class) {
    const AmbientRecord r = record(node);
    const SizeClasses value{height_class, width_class};
    // The natural value is stored even under an override, so clear_size_class_override can fall
    // back to it.
    r.natural.set(value);
    if (r.overridden.get_untracked()) return;
    // An unchanged value neither notifies readers nor triggers layout.
    if (r.current.get_untracked() == std::optional<SizeClasses>(value)) return;
    r.current.set(value);
    layout_and_tail();
}

// The override always targets the tree root, not the window being built. It sets the flag even
// when the value is already current.
void override_size_classes(std::uint8_t height_class, std::uint8_t width_class) {
    const NodeId root = tree::root();
    const AmbientRecord r = record(root);
    r.overridden.set(true);
    const SizeClasses value{height_class, width_class};
    if (r.current.get_untracked() == std::optional<SizeClasses>(value)) return;
    r.current.set(value);
    layout_and_tail();
}

void clear_size_class_override() {
    const NodeId root = tree::root();
    const AmbientRecord r = record(root);
    r.overridden.set(false);
    const std::optional<SizeClasses> natural = r.natural.get_untracked();
    // If no natural value has been reported yet, the flag is cleared but the overridden classes
    // stay current.
    if (!natural) return;
    if (r.current.get_untracked() == natural) return;
    r.current.set(natural);
    layout_and_tail();
}

SafeAreaInsets safe_area() { return record(current_window()).safe_area.get(); }

void set_safe_area(NodeId node, SafeAreaInsets insets) { record(node).safe_area.set(insets); }

// After erasing, the next lookup for this node builds a fresh record with no classes and a newly
// computed initial safe area.
void forget(NodeId node) {
    window_parts().ambient.with([&](std::vector<std::pair<NodeId, AmbientRecord>>& list) {
        std::erase_if(list, [&](const auto& pair) { return pair.first == node; });
    });
}

}  // namespace kiv::core::ambient
