// The scroll piece's request effect.
#include <memory>

#include "kiv/core/tree.hpp"
#include "kiv/pieces/containers.hpp"
#include "kiv/reactive/effect.hpp"
#include "kiv/reactive/hooks.hpp"

namespace kiv::pieces {

void follow_scroll_requests(NodeId node, reactive::Signal<ScrollRequest> scroll_to) {
    // A target already waiting when the view is built is not a request made to it.
    auto has_run = std::make_shared<bool>(false);
    reactive::Effect::create(
        [node, scroll_to, has_run] {
            ScrollRequest request = scroll_to.get();
            if (!*has_run) {
                *has_run = true;
                return;
            }
            if (!request) return;
            // The scroll runs after this turn, once the layout the turn caused is in place.
            reactive::post_to_main([node, target = std::move(*request)] { core::tree::scroll(node, target); });
            // Consumed: the same target written again scrolls again.
            scroll_to.set(std::nullopt);
        },
        1);
}

}  // namespace kiv::pieces
