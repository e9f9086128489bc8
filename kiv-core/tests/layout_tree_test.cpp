// Layouts inside the piece tree: what reaches the backend, and the sheet's layered
// containers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/core/element.hpp"
#include "kiv/core/layout/panes.hpp"
#include "kiv/core/layout/stack.hpp"
#include "tree_fixture.hpp"

namespace kiv::core::test {
namespace {

class LayoutTreeTest : public TreeTest {};

// FrameLayout is given NaN, infinite and negative widths and heights. In each case both the
// label's native rectangle and the frame of framed must come out finite and non-negative.
TEST_F(LayoutTreeTest, OnlyFiniteNonNegativeSizesReachTheBackend) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<double> width, height;
    };
    const Case cases[] = {{"NaN", std::nan(""), std::nan("")}, {"infinite", inf, inf}, {"negative", -40.0, -1.0}};
    for (const Case& c : cases) {
        NodeId framed = tree::mount_layout_child(root(), std::make_shared<FrameLayout>(c.width, c.height), {}, 0);
        NodeId label = tree::mount_child(framed, "kiv.label", LabelProps{}, LayoutOptions{});
        tree::layout_now();
        auto placed = widget(label)->placed;
        ASSERT_TRUE(placed) << c.name;
        for (double v : {placed->x, placed->y, placed->width, placed->height}) {
            EXPECT_TRUE(std::isfinite(v)) << c.name;
        }
        EXPECT_GE(placed->width, 0) << c.name;
        EXPECT_GE(placed->height, 0) << c.name;
        auto frame = t().frame(framed);
        ASSERT_TRUE(frame) << c.name;
        EXPECT_TRUE(std::isfinite(frame->width) && frame->width >= 0) << c.name;
        EXPECT_TRUE(std::isfinite(frame->height) && frame->height >= 0) << c.name;
        // Removing framed after each case means the next case starts from a root without the
        // earlier frame.
        tree::remove(framed);
    }
}

TEST_F(LayoutTreeTest, ScrollContentSizeReachesTheNativeView) {
    // Every kiv.label is given a size of 300x1000 on the recording backend.
    b().set_kind_size("kiv.label", Size{300, 1000});
    NodeId scroll = tree::mount_child(root(), "kiv.scroll", EmptyProps{}, std::make_shared<layout::ScrollLayout>(false),
                                      LayoutOptions{}, 1);
    tree::mount_child(scroll, "kiv.label", LabelProps{}, LayoutOptions{});
    b().clear();
    tree::layout_now();
    // The content takes the label's height of 1000 but is 800 wide, not the label's 300.
    EXPECT_EQ(t().node(scroll)->content_size, (Size{800, 1000}));
    // On failure, the output prints every recorded call.
    EXPECT_EQ(b().count("size_request " + widget(scroll)->name() + " 800x1000"), 1u) << ::testing::PrintToString(b().calls());
}

// build_layered_containers returns a host with a backdrop and a layer, in that order, and builds
// the piece under the layer. host and layer are layout boundaries, while backdrop is not.
TEST_F(LayoutTreeTest, LayeredContainersHostASheetOverTheWindow) {
    NodeId built_under{};
    NodeId host = layout::build_layered_containers(
        layout::LayeredRequest{BoxedPiece([&](NodeId parent) {
                                   built_under = parent;
                                   return tree::mount_child(parent, "kiv.label", LabelProps{}, LayoutOptions{});
                               }),
                               false},
        root());
    ASSERT_EQ(t().node(host)->children.size(), 2u);
    const NodeId backdrop = t().node(host)->children[0], layer = t().node(host)->children[1];
    EXPECT_EQ(built_under, layer);
    EXPECT_EQ(t().node(host)->layout_boundary, 1);
    EXPECT_EQ(t().node(backdrop)->layout_boundary, 0);
    EXPECT_EQ(t().node(layer)->layout_boundary, 1);
    for (NodeId n : {host, backdrop, layer}) {
        EXPECT_EQ(*t().kind(n), "kiv.container");
        EXPECT_TRUE(t().node(n)->options.grows_horizontally && t().node(n)->options.grows_vertically);
    }
    // props is a std::any; any_cast on its address gives null when the stored type differs, which
    // the ASSERT catches.
    auto* backdrop_props = std::any_cast<ContainerProps>(&widget(backdrop)->props);
    ASSERT_TRUE(backdrop_props && backdrop_props->fill);
    EXPECT_EQ(*backdrop_props->fill, (Rgba{0, 0, 0, 0.32}));
    auto* layer_props = std::any_cast<ContainerProps>(&widget(layer)->props);
    ASSERT_TRUE(layer_props);
    EXPECT_EQ(layer_props->corner_radius, 12.0);
    EXPECT_EQ(layer_props->clip, 1);
    EXPECT_EQ(layer_props->surface_style, 1);

    // At 500x400 the backdrop covers the whole viewport, and the layer is inset 20 on each side
    // and 40 at top and bottom: 500 - 2*20 = 460 and 400 - 2*40 = 320.
    tree::set_viewport_size(500, 400);
    tree::layout_now();
    EXPECT_EQ(t().frame(backdrop), (Rect{0, 0, 500, 400}));
    EXPECT_EQ(t().frame(layer), (Rect{20, 40, 460, 320}));
}

}  // namespace
}  // namespace kiv::core::test
