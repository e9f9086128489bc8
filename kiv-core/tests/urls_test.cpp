/*
 * Checks how launch arguments and opened items are sorted into documents and links, and how each
 * kind is delivered. Links are posted to the URL handlers, and a link no handler takes ends up in
 * the navigation pending-link slot. Document batches wait in a queue until a handler is set.
 * Queued work arrives only when the mock loop from loop() runs or a deliver_pending call is made,
 * so the tests that need the loop run inside on_fresh_thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core_fixture.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/core/nav.hpp"
#include "kiv/core/urls.hpp"

namespace kiv::core::test {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing X's of the mutable template in place to create a fresh directory.
// The destructor uses the error_code overload of remove_all, so a failed cleanup cannot throw out
// of a destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kiv-core-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(OpenedItems, CommandLineWalk) {
    TempDir dir;
    const std::string file = (dir.path / "notes.txt").string();
    std::ofstream(file) << "x";
    fs::create_directory(dir.path / "folder");
    const std::string folder = (dir.path / "folder").string();
    const std::string missing = (dir.path / "missing.txt").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> items;
    };
    // Plain arguments survive only as existing files or URLs, so the option, folder, missing file
    // and empty string drop out. After --kiv-open-files every later argument is kept.
    // --kiv-open-url and --kiv-open-file take just the next argument as is, even an option, and
    // the walk then reverts to plain rules, which drop "x". An option with nothing after it adds
    // nothing.
    const Case cases[] = {
        {{"--verbose", file, folder, missing, "", "https://a.example/x"}, {file, "https://a.example/x"}},
        {{"--kiv-open-files", "-dash", "nimbrel://city", "plain"}, {"-dash", "nimbrel://city", "plain"}},
        {{"--kiv-open-url", "--kiv-open-files", "x"}, {"--kiv-open-files"}},
        {{"--kiv-open-file", "-not-an-option"}, {"-not-an-option"}},
        {{"--kiv-open-url"}, {}},
        {{file, "--kiv-open-file"}, {file}},
    };
    for (const Case& c : cases) EXPECT_EQ(documents::collect_open_items(c.args), c.items);
}

// Documents come back in input order while links are only posted, so seen stays empty until the
// mock loop runs. mailto, web+app and a1.b-c count as links. The file: URL, the drive path, the
// underscore scheme and the colon-less name stay documents, and the empty item is dropped.
TEST(OpenedItems, ClassificationQueuesUrlsAndKeepsDocumentsInOrder) {
    on_fresh_thread([] {
        loop();
        std::vector<std::string> seen;
        urls::add_handler(std::make_shared<const std::function<bool(const std::string&)>>([&](const std::string& u) {
            seen.push_back(u);
            return true;
        }));
        auto docs = documents::classify_opened({"file:///home/a.txt", "/abs/path", "c:\\win", "", "mailto:x@y",
                                                "web+app://go", "a1.b-c:rest", "bad_scheme:x", "notes.txt"});
        EXPECT_EQ(docs, (std::vector<std::string>{"file:///home/a.txt", "/abs/path", "c:\\win", "bad_scheme:x",
                                                  "notes.txt"}));
        testing::MockLoop::get().run_until_idle(false);
        EXPECT_EQ(seen, (std::vector<std::string>{"mailto:x@y", "web+app://go", "a1.b-c:rest"}));
    });
}

TEST(IncomingUrls, LastHandlerFirstAndUnhandledBecomesTheNavigationsPendingLink) {
    on_fresh_thread([] {
        auto& l = loop();
        (void)urls::take_pending_link();
        kiv::log::LogCapture capture;
        std::vector<std::string> calls;
        auto handler = [&](std::string name, bool takes) {
            return std::make_shared<const std::function<bool(const std::string&)>>([&calls, name, takes](const std::string& u) {
                calls.push_back(name + " " + u);
                return takes && u.starts_with("https:");
            });
        };
        urls::add_handler(handler("first", true));
        urls::add_handler(handler("second", false));
        urls::post_incoming_url("https://x.example/a");
        urls::post_incoming_url("");
        urls::post_incoming_url("nimbrel:city/paris");
        urls::post_incoming_url("nimbrel://settings");
        // Deliver the queue without running what it posts: the unhandled links wait in
        // the navigation model's slot (the later one replaces the earlier).
        urls::deliver_pending();
        // Handlers are asked newest first, and the next one is tried only when a handler returns
        // false. The empty URL reaches no handler, and the https link stops at first.
        EXPECT_EQ(calls, (std::vector<std::string>{"second https://x.example/a", "first https://x.example/a",
                                                   "second nimbrel:city/paris", "first nimbrel:city/paris",
                                                   "second nimbrel://settings", "first nimbrel://settings"}));
        // Both nimbrel links went unhandled. The slot holds only the later one, with its scheme
        // stripped.
        EXPECT_EQ(nav::take_pending_link(), "settings");
        // Once the main loop runs, a pending link is handed to the route machinery: with
        // no route taking it, that is a warning naming it, and the slot is empty.
        urls::post_incoming_url("nimbrel:city/paris");
        // With no route registered, handing the link over logs one warning naming it and leaves
        // the slot empty.
        l.run_until_idle(false);
        EXPECT_EQ(urls::take_pending_link(), std::nullopt);
        EXPECT_EQ(capture.count_containing("nimbrel:city/paris"), 1u);
        // Only the text up to the first "://" is removed.
        EXPECT_EQ(urls::strip_url_scheme("a://b://c"), "b://c");
    });
}

// A post is queued only when it holds at least one document, so the URL-only post adds no batch.
// The count is compared with before because earlier batches may be queued. Setting the handler
// delivers nothing by itself; deliver_pending hands over the queued batches and empties the queue,
// hence got.back().
TEST(OpenedDocuments, BatchesWaitForAHandler) {
    on_fresh_thread([] {
        auto& l = loop();
        const std::size_t before = documents::queued_batches();
        documents::post_opened_files({"/tmp/one.txt", "/tmp/two.txt"});
        documents::post_opened_files({"https://only.example/url"});  // no document: no batch
        l.run_until_idle(false);
        EXPECT_EQ(documents::queued_batches(), before + 1);
        std::vector<std::vector<std::string>> got;
        documents::set_handler(std::make_shared<const std::function<void(std::vector<std::string>)>>(
            [&](std::vector<std::string> b) { got.push_back(std::move(b)); }));
        documents::deliver_pending();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), (std::vector<std::string>{"/tmp/one.txt", "/tmp/two.txt"}));
        EXPECT_EQ(documents::queued_batches(), 0u);
        (void)urls::take_pending_link();
    });
}

}  // namespace
}  // namespace kiv::core::test
