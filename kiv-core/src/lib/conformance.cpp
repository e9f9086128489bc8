/*
 * Keeps the thread's conformance-test list and the state of the test in progress. Tests come from
 * the static registry plus tests added at run time, merged by name and sorted by display name.
 * begin_test and end_test swap the current context, clear the failure and rerun the rebuild hook.
 * set_failure and take_failure carry a message out of a test, and the capture lists record opened
 * links and announcements while they are on.
 */
#include "kiv/core/conformance.hpp"

#include <algorithm>
#include <set>

#include "kiv/base/panic.hpp"
#include "kiv/base/registry.hpp"
#include "lib/app_parts.hpp"

namespace kiv::core::conformance {

// Keeps the segment after the last "::" and swaps underscores for hyphens: "suite::open_file"
// becomes "open-file".
std::string display_name(std::string_view path) {
    auto at = path.rfind("::");
    std::string last(at == std::string_view::npos ? path : path.substr(at + 2));
    std::replace(last.begin(), last.end(), '_', '-');
    return last;
}

std::vector<TestEntry> tests_table() {
    std::vector<TestEntry> out;
    std::set<std::string> seen;
    for (const TestEntry& e : kiv::Registry<TestEntry>::entries()) {
        // Static names must be unique; a clash stops the program instead of running either test.
        if (!seen.insert(e.name).second)
            kiv::panic("duplicate conformance test name " + e.name + "; rename one before running");
        out.push_back(e);
    }
    return out;
}

void add_runtime_test(TestEntry entry) {
    parts().runtime_tests.with([&](auto& list) { list.push_back(std::move(entry)); });
}

std::vector<TestDescriptor> sorted_tests() {
    std::vector<TestEntry> entries = tests_table();
    // Copies the runtime list so the borrow ends before any describe callback runs.
    std::vector<TestEntry> runtime = parts().runtime_tests.with([](auto& list) { return list; });
    std::set<std::string> names;
    for (auto& e : entries) names.insert(e.name);
    // A runtime test whose name is already taken, by a static test or by an earlier runtime one,
    // is dropped.
    for (auto& e : runtime)
        if (names.insert(e.name).second) entries.push_back(e);
    std::vector<TestDescriptor> out;
    for (auto& e : entries) {
        TestDescriptor d = e.describe ? e.describe() : TestDescriptor{e.name, {}, {}};
        d.display_name = display_name(d.path);
        out.push_back(std::move(d));
    }
    // Stable, so tests with equal display names keep table order, with static tests before runtime
    // ones.
    std::stable_sort(out.begin(), out.end(),
                     [](const TestDescriptor& a, const TestDescriptor& b) { return a.display_name < b.display_name; });
    return out;
}

namespace {
bool run_rebuild_hook() {
    // The hook is copied out and run after the part is released, so it may borrow this or other
    // parts itself. Returns whether a hook ran.
    auto hook = parts().rebuild_hook.with([](auto& h) { return h; });
    if (!hook) return false;
    (*hook)();
    return true;
}
}  // namespace

bool begin_test(std::any context) {
    AppParts& p = parts();
    std::optional<std::any> previous;
    p.current_test.with([&](auto& c) {
        previous = std::move(c);
        c = std::move(context);
    });
    // The old context is destroyed outside the borrow, since its destructor may reach current_test
    // again.
    previous.reset();
    // Clearing before the rebuild keeps a failure left by an earlier test from being read as this
    // test's.
    p.failure.with([](auto& f) { f.reset(); });
    return run_rebuild_hook();
}

void end_test() {
    std::optional<std::any> previous = parts().current_test.with([](auto& c) { return std::exchange(c, std::nullopt); });
    previous.reset();
    run_rebuild_hook();
}

bool has_current_test() {
    return parts().current_test.with([](auto& c) { return c.has_value(); });
}

void set_failure(std::string text) {
    parts().failure.with([&](auto& f) { f = std::move(text); });
}

// Reading the failure also clears it, so each message is taken once.
std::optional<std::string> take_failure() {
    return parts().failure.with([](auto& f) { return std::exchange(f, std::nullopt); });
}

// Turns a thrown value into text. std::exception gives what(), and strings and C strings give
// their text. Null, other types and a null C string give a fixed message.
std::string failure_text(std::exception_ptr failure) {
    if (!failure) return "a panic with no message";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string("a panic with no message");
    } catch (...) {
        return "a panic with no message";
    }
}

void set_rebuild_hook(std::shared_ptr<const std::function<void()>> hook) {
    parts().rebuild_hook.with([&](auto& h) { h = std::move(hook); });
}

void set_captures(bool on) {
    AppParts& p = parts();
    // Turning captures on starts a fresh empty list, dropping anything captured before; turning
    // them off discards the list.
    auto set = [on](auto& c) { c = on ? std::optional<std::vector<std::string>>(std::in_place) : std::nullopt; };
    p.opened_capture.with(set);
    p.announced_capture.with(set);
}

// Returns false when not capturing, so the caller knows the link was not recorded.
bool capture_opened(std::string_view url) {
    return parts().opened_capture.with([&](auto& c) {
        if (!c) return false;
        c->emplace_back(url);
        return true;
    });
}

bool capture_announced(std::string_view text) {
    return parts().announced_capture.with([&](auto& c) {
        if (!c) return false;
        c->emplace_back(text);
        return true;
    });
}

// Returns a copy, which is empty when captures are off.
std::vector<std::string> opened() {
    return parts().opened_capture.with([](auto& c) { return c ? *c : std::vector<std::string>{}; });
}

std::vector<std::string> announced() {
    return parts().announced_capture.with([](auto& c) { return c ? *c : std::vector<std::string>{}; });
}

}  // namespace kiv::core::conformance
