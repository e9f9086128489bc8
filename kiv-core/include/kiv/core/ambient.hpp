#pragma once
// Ambient values of each window root: size classes (with an automation override that
// keeps the real classes apart) and the safe-area insets, kept in signals so pieces
// that read them re-run when a window crosses a threshold.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/core/lib.hpp"
#include "kiv/core/node_id.hpp"
#include "kiv/reactive/signal.hpp"

namespace kiv::core {

struct SizeClasses {
    std::uint8_t height = 0;  // 0 compact, 1 medium, 2 expanded
    std::uint8_t width = 0;   // 0 compact, 1 medium, 2 expanded, 3 large, 4 extra-large
    bool operator==(const SizeClasses&) const = default;
};

using SafeAreaInsets = lib::SafeAreaInsets;  // top, leading, bottom, trailing

}  // namespace kiv::core

namespace kiv::core::ambient {

struct AmbientRecord {
    kiv::reactive::Signal<std::optional<SizeClasses>> current;
    kiv::reactive::Signal<std::optional<SizeClasses>> natural;
    kiv::reactive::Signal<bool> overridden;
    kiv::reactive::Signal<SafeAreaInsets> safe_area;
};

SizeClasses classes_for_size(double width, double height) noexcept;
// "compact", "medium", "expanded", "large", "extra-large" (the height takes the first three).
std::optional<std::uint8_t> width_class_from_name(std::string_view name) noexcept;
std::optional<std::uint8_t> height_class_from_name(std::string_view name) noexcept;

AmbientRecord record(NodeId node);
std::optional<SizeClasses> size_classes(NodeId node);
std::optional<SizeClasses> peek_size_classes(NodeId node);
std::optional<SizeClasses> current_size_classes();
void set_size_classes(NodeId node, std::uint8_t height_class, std::uint8_t width_class);
void override_size_classes(std::uint8_t height_class, std::uint8_t width_class);
void clear_size_class_override();
SafeAreaInsets safe_area();
void set_safe_area(NodeId node, SafeAreaInsets insets);
void set_pending_safe_area(SafeAreaInsets insets);
SafeAreaInsets initial_safe_area();
// KIV_SAFE_AREA_TOP as a top inset: a finite number, else none.
std::optional<double> safe_area_top_from_env(const char* value) noexcept;
void forget(NodeId node);

}  // namespace kiv::core::ambient
