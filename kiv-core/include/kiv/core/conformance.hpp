#pragma once
// The test runner's footing on the UI thread: the ordered table of registered tests,
// the running test's context and failure text, the rebuild hook, and the capture
// switches that record opened URLs and announcements instead of performing them.
#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::core {

// What the runner needs of one test. `display_name` is filled by sorted_tests.
struct TestDescriptor {
    std::string path;      // module path and function, "a::b::some_test"
    std::any record;       // the runner's own record
    std::string display_name;
};

// An entry of the TESTS table (KIV_REGISTER(kiv::core::TestEntry, name, describe)) or of
// the run-time list.
struct TestEntry {
    std::string name;
    std::function<TestDescriptor()> describe;
};

}  // namespace kiv::core

namespace kiv::core::conformance {

// TESTS entries, then run-time tests whose name is new; named and sorted by display name.
std::vector<TestDescriptor> sorted_tests();
// The TESTS entries as one table; a name used twice stops the program.
std::vector<TestEntry> tests_table();
// Adds a run-time test.
void add_runtime_test(TestEntry entry);
// "a::b::some_test" -> "some-test".
std::string display_name(std::string_view path);

bool begin_test(std::any context);
void end_test();
bool has_current_test();
void set_failure(std::string text);
std::optional<std::string> take_failure();
// The text of a test's failure: the message of a text-carrying failure, else
// "a panic with no message".
std::string failure_text(std::exception_ptr failure);
void set_rebuild_hook(std::shared_ptr<const std::function<void()>> hook);

void set_captures(bool on);
bool capture_opened(std::string_view url);
bool capture_announced(std::string_view text);
std::vector<std::string> opened();
std::vector<std::string> announced();

}  // namespace kiv::core::conformance
