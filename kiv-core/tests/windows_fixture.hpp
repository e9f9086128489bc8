#pragma once
// An application over the recording tree with its launch window registered, for the
// window registry, covers and frame tests.
#include <any>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/core/ambient.hpp"
#include "kiv/core/lifecycle.hpp"
#include "kiv/core/testing/recording_backend.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/reactive/runtime.hpp"

namespace kiv::core::test {

struct WindowApp {
    testing::RecordingTree rt;
    OwnerKey main_owner{};
    std::shared_ptr<int> will_terminate = std::make_shared<int>(0);

    testing::RecordingBackend& b() const { return *rt.backend; }
    NodeId main() const { return rt.root; }
};

inline WindowApp start_window_app(AppConfig config = AppConfig::defaults()) {
    loop();  // posters, flush hook and spawner
    WindowApp app;
    app.rt = testing::install_recording_tree(config.default_size.width, config.default_size.height);
    lib::set_app_config(config);
    app.main_owner = reactive::Owner::new_under(reactive::root_owner());
    windows::register_main_window(app.rt.root, app.main_owner);
    auto counter = app.will_terminate;
    lifecycle::on_lifecycle(LifecyclePhase::WillTerminate, [counter] { ++*counter; });
    return app;
}

// A content builder whose piece is one label under the window.
inline ContentBuilder label_content(std::shared_ptr<int> builds = nullptr) {
    return std::make_shared<const std::function<BoxedPiece()>>([builds] {
        if (builds) ++*builds;
        return BoxedPiece([](NodeId parent) {
            NodeId id = tree::create_node("kiv.label", EmptyProps{}, LayoutOptions{});
            tree::append_child(parent, id);
            return id;
        });
    });
}

// The window commands sent to the backend, as text: "state 2", "frame 10,20 300x200", "frame - 300x200".
inline std::vector<std::string> window_commands(const testing::RecordingBackend& b) {
    std::vector<std::string> out;
    for (const WindowRequest& r : b.window_requests) {
        const auto* c = std::any_cast<WindowCommand>(&r.value);
        if (c == nullptr) {
            out.push_back("?");
            continue;
        }
        if (auto* s = std::get_if<WindowCommand::State>(&c->value)) {
            out.push_back("state " + std::to_string(static_cast<int>(s->state)));
        } else {
            const auto& f = std::get<WindowCommand::Frame>(c->value);
            std::string text = "frame ";
            text += f.position ? base::format_double(f.position->first) + "," + base::format_double(f.position->second) : "-";
            text += " ";
            text += f.size ? base::format_double(f.size->width) + "x" + base::format_double(f.size->height) : "-";
            out.push_back(text);
        }
    }
    return out;
}

}  // namespace kiv::core::test
