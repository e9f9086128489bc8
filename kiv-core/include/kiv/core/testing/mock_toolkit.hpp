#pragma once
// The toolkit "mock": runs an application over the recording backend with a simple
// process-wide main loop (posted tasks in order, delayed tasks by deadline), so the run
// entry, lifecycle and posted deliveries can be exercised headless.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kiv/core/lib.hpp"
#include "kiv/core/testing/recording_backend.hpp"

namespace kiv::core::testing {

// The process-wide loop behind the mock posters.
class MockLoop {
public:
    static MockLoop& get();
    void post(std::move_only_function<void()> task);
    void post_delayed(std::uint32_t ms, std::move_only_function<void()> task);
    // Runs posted tasks (each inside the failure boundary) until none is ready; with
    // `wait_for_delayed` also waits for the delayed ones. Answers how many ran.
    std::size_t run_until_idle(bool wait_for_delayed = true);
    void quit();
    std::size_t pending() const;

private:
    struct State;
    State* state_;
    MockLoop();
};

// Installs the mock posters (once per process), this thread's flush hook and a spawner
// over the local tasks.
void install_mock_hooks();

class MockToolkit final : public Toolkit {
public:
    std::string_view platform_name() const override { return "mock"; }
    std::string_view toolkit_name() const override { return "mock"; }
    std::vector<std::string> system_locales() override { return locales; }
    void install_hooks() override { install_mock_hooks(); }
    // Activation over the recording backend, then the loop until it is idle.
    void run_application(const AppConfig& config, BoxedPiece root) override;

    std::vector<std::string> locales{"en-US"};
    // Called after DidLaunch was delivered, before the loop runs.
    std::function<void()> after_launch;
    RecordingTree tree;
};

}  // namespace kiv::core::testing
