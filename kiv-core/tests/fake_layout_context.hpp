/*
 * Stands in for LayoutContext in layout tests. Children are registered through add or one of the
 * sizing helpers, which return NodeIds whose index is the registration count. The layout under
 * test then calls the overrides, which look each child up by index and append every measure and
 * placement to public vectors. Tests set native, bar and rtl before running a layout, read the
 * results through proposals_to, rect_of, content and overflows, and call clear between runs;
 * registered children stay.
 */
#pragma once
// A LayoutContext over made-up children, for checking layout arithmetic without a
// tree: each child answers a size from a rule, and every call is recorded.
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "kiv/core/layout.hpp"

namespace kiv::core::test {

class FakeContext final : public LayoutContext {
public:
    struct Child {
        std::function<Size(const SizeProposal&)> size;
        LayoutOptions options;
        std::vector<NodeId> children;
        std::optional<double> baseline;  // distance from the top, at any size
    };
    struct Placement {
        NodeId child;
        Rect rect;
        // True when place_child mirrored the rect in rtl mode; place_child_unmirrored always
        // records false.
        bool mirrored;
        bool operator==(const Placement&) const = default;
    };

    // A child of fixed natural size that gives way to a smaller offer on each axis.
    NodeId shrinking(double w, double h, LayoutOptions options = {}) {
        // Example: shrinking(100, 20) offered width 60 and no height answers 60 by 20.
        return add(Child{[w, h](const SizeProposal& p) {
                             return Size{p.width ? std::min(w, *p.width) : w, p.height ? std::min(h, *p.height) : h};
                         },
                         options, {}, std::nullopt});
    }
    // A child that answers its fixed size whatever it is offered.
    NodeId rigid(double w, double h, LayoutOptions options = {}, std::optional<double> baseline = std::nullopt) {
        return add(Child{[w, h](const SizeProposal&) { return Size{w, h}; }, options, {}, baseline});
    }
    // A child that takes every offer and answers `w`/`h` on an unconstrained axis.
    NodeId taking(double w, double h, LayoutOptions options = {}) {
        return add(Child{[w, h](const SizeProposal& p) { return Size{p.width.value_or(w), p.height.value_or(h)}; },
                         options, {}, std::nullopt});
    }
    // Text-like: wraps to the offered width; height grows as the width shrinks.
    NodeId wrapping(double natural_w, double line_h, LayoutOptions options = {}) {
        // lines is how many slices of the offered width the natural width needs, rounded up. With
        // natural width 100 and line height 10, an offer of 30 gives ceil(3.33) = 4 lines, so the
        // size is 30 by 40. A zero width counts as one line, which avoids the division by zero.
        return add(Child{[=](const SizeProposal& p) {
                             double w = p.width ? std::min(natural_w, *p.width) : natural_w;
                             double lines = w > 0 ? std::ceil(natural_w / w) : 1;
                             return Size{w, lines * line_h};
                         },
                         options, {}, std::nullopt});
    }
    // Measures as zero size; its ids are reported through child_children for layouts that look at
    // grandchildren.
    NodeId group(std::vector<NodeId> children, LayoutOptions options = {}) {
        return add(Child{[](const SizeProposal&) { return Size{}; }, options, std::move(children), std::nullopt});
    }
    NodeId add(Child c) {
        // The first field is fixed at 1 and the index is the count plus one, so the first child
        // has index 1. kids is keyed by index alone.
        NodeId id{1, static_cast<std::uint32_t>(kids.size() + 1)};
        kids[id.index] = std::move(c);
        return id;
    }

    // ---- LayoutContext ----
    Size measure_child(NodeId child, const SizeProposal& p) override {
        // Records the request before answering, even for an unknown child, which answers a zero
        // size.
        measured.emplace_back(child, p);
        auto it = kids.find(child.index);
        return it == kids.end() ? Size{} : it->second.size(p);
    }
    void place_child(NodeId child, const Rect& rect) override {
        Rect r = rect;
        // Mirrors x across width: with width 200, a rect at x 10 and width 50 is recorded at x
        // 140.
        if (rtl) r.x = width - r.x - r.width;
        placed.push_back(Placement{child, r, rtl});
    }
    void place_child_unmirrored(NodeId child, const Rect& rect) override {
        placed.push_back(Placement{child, rect, false});
    }
    LayoutOptions child_options(NodeId child) override {
        auto it = kids.find(child.index);
        return it == kids.end() ? LayoutOptions{} : it->second.options;
    }
    std::vector<NodeId> child_children(NodeId child) override {
        auto it = kids.find(child.index);
        return it == kids.end() ? std::vector<NodeId>{} : it->second.children;
    }
    Size measure_native(const SizeProposal& p) override {
        native_asked.push_back(p);
        return native;
    }
    // The offered size is ignored because the fixture's baseline is the same at any size.
    std::optional<double> child_baseline(NodeId child, double, double) override {
        auto it = kids.find(child.index);
        return it == kids.end() ? std::nullopt : it->second.baseline;
    }
    void set_content_size(double w, double h) override { content = Size{w, h}; }
    // The same thickness is returned for both orientations.
    double scroll_bar_thickness(bool) override { return bar; }
    void report_overflow() override { ++overflows; }

    // ---- what the layout did ----
    std::vector<SizeProposal> proposals_to(NodeId child) const {
        // Every proposal made to one child, in call order, so tests can see each pass of a
        // multi-pass measure.
        std::vector<SizeProposal> out;
        for (auto& [c, p] : measured)
            if (c == child) out.push_back(p);
        return out;
    }
    // If a child was placed more than once, the last placement wins.
    std::optional<Rect> rect_of(NodeId child) const {
        std::optional<Rect> out;
        for (auto& p : placed)
            if (p.child == child) out = p.rect;
        return out;
    }
    // Resets what the layout did, but keeps kids and the settings native, bar and rtl.
    void clear() {
        measured.clear();
        placed.clear();
        native_asked.clear();
        overflows = 0;
        content.reset();
    }

    std::map<std::uint32_t, Child> kids;
    std::vector<std::pair<NodeId, SizeProposal>> measured;
    std::vector<Placement> placed;
    std::vector<SizeProposal> native_asked;
    Size native{};
    double bar = 0;
    bool rtl = false;
    int overflows = 0;
    std::optional<Size> content;
};

// Builds options in one expression from a captureless lambda, e.g. opts([](LayoutOptions& o) { ...
// }); only a lambda without captures converts to this function pointer.
inline LayoutOptions opts(void (*set)(LayoutOptions&)) {
    LayoutOptions o;
    set(o);
    return o;
}

}  // namespace kiv::core::test
