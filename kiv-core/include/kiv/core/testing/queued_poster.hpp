#pragma once
// A main poster for headless tests: posted tasks wait in a queue until the test runs
// them, as the main loop would after the current turn. The main poster is process-wide
// and set once, so a process that installs this keeps it.
#include <cstddef>

namespace kiv::core::testing {

// Installs the queueing poster (no effect when a main poster is already installed).
void install_queued_main_poster();
// Runs the queued tasks, also those they post, until the queue is empty; answers how
// many ran.
std::size_t run_queued_tasks();

}  // namespace kiv::core::testing
