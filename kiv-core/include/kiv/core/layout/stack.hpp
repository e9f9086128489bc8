#pragma once
// Stack layout: children one after another along one axis. Fixed children are sized
// first, content that is too long is shrunk child by child in order, and flexible
// children and spacers share what is left.
#include <cstdint>
#include <optional>
#include <vector>

#include "kiv/core/layout.hpp"

namespace kiv::core::layout {

namespace stack_alignment {
inline constexpr std::uint8_t kStart = 0;
inline constexpr std::uint8_t kCentre = 1;
inline constexpr std::uint8_t kEnd = 2;
// Rows align their children's first text baselines; a column treats it as centre.
inline constexpr std::uint8_t kBaseline = 3;
}  // namespace stack_alignment

// One size per child (children as given, already collected), in child order.
std::vector<Size> stack_measure(bool horizontal, LayoutContext& cx, double spacing, const std::vector<NodeId>& children,
                                const SizeProposal& proposal);

class StackLayout final : public Layout {
public:
    StackLayout(double spacing, std::uint8_t alignment, bool horizontal)
        : spacing_(spacing), alignment_(alignment), horizontal_(horizontal) {}
    Size measure(LayoutContext& cx, const std::vector<NodeId>& children, const SizeProposal& p) const override;
    void place(LayoutContext& cx, const std::vector<NodeId>& children, const Rect& bounds) const override;
    std::optional<double> baseline(LayoutContext& cx, const std::vector<NodeId>& children, double w, double h) const override;

    double spacing() const noexcept { return spacing_; }
    std::uint8_t alignment() const noexcept { return alignment_; }
    bool horizontal() const noexcept { return horizontal_; }

private:
    double spacing_;
    std::uint8_t alignment_;
    bool horizontal_;
};

}  // namespace kiv::core::layout
