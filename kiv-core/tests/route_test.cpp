/*
 * Tests the route grammar and the navigation registry built on it. Route::parse splits text into
 * segments and query pairs, Route::to_string writes them back, and a table fixture checks percent
 * decoding. FakeHandler plays a scripted handler, logging each call into a shared vector so the
 * tests can assert the exact order in which nav offers segments. Later tests cover the route
 * observer, warnings for unmatched requests, and the replaceable state store.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/base/log_capture.hpp"
#include "kiv/core/nav.hpp"
#include "model_fixture.hpp"

namespace kiv::core::test {
namespace {

using Segments = std::vector<std::string>;
using Query = std::vector<std::pair<std::string, std::string>>;

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped because the loop
// needs i + 1 < size, and a non-hex pair makes std::stoi throw.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The cases show that empty path segments and empty '&' pieces are dropped, that only the first
// '?' and the first '=' split, and that decoding runs after splitting, so %2F stays inside its
// segment.
TEST(RouteGrammar, ParsesSegmentsAndQuery) {
    struct Case {
        const char* text;
        Segments segments;
        Query query;
    } cases[] = {
        {"a//b/", {"a", "b"}, {}},
        {"/a/b", {"a", "b"}, {}},
        {"a/b", {"a", "b"}, {}},
        {"", {}, {}},
        {"?x=1", {}, {{"x", "1"}}},
        {"p?x=1&y&&z=", {"p"}, {{"x", "1"}, {"y", ""}, {"z", ""}}},
        {"p?a=b=c&q?r", {"p"}, {{"a", "b=c"}, {"q?r", ""}}},
        {"a%2Fb%3F/c", {"a/b?", "c"}, {}},
        {"%3D%26?k%3D=v%26", {"=&"}, {{"k=", "v&"}}},
    };
    for (const Case& c : cases) {
        Route r = Route::parse(c.text);
        EXPECT_EQ(r.segments, c.segments) << c.text;
        EXPECT_EQ(r.query, c.query) << c.text;
    }
}

TEST(RouteGrammar, PrintingRoundTrips) {
    EXPECT_EQ(Route::to_string({"a/b?"}), "a%2Fb%3F");
    EXPECT_EQ(Route::parse("a%2Fb%3F").segments, Segments{"a/b?"});
    EXPECT_EQ(Route::to_string({"x", "y"}, {{"k", ""}, {"a&b", "c=d"}}), "x/y?k=&a%26b=c%3Dd");
    // An empty segment is printed but parse drops it, so round trips only hold for routes without
    // empty segments, like those below.
    EXPECT_EQ(Route::to_string({"a", "", "b"}), "a//b");
    EXPECT_EQ(Route::parse("a//b").segments, (Segments{"a", "b"}));

    const std::vector<Route> routes = {
        {{"weather", "city 7"}, {}},
        {{"100%", "a&b=c?d", "ü/€"}, {{"q", "x%y"}, {"empty", ""}}},
        {{"settings"}, {{"", "v"}}},
    };
    // Both a raw '%' in a segment and "x%y" in a value must be escaped on output for the parse to
    // return the same route.
    for (const Route& r : routes) EXPECT_EQ(Route::parse(Route::to_string(r.segments, r.query)), r);
    // Only the five reserved bytes are written in percent form.
    EXPECT_EQ(Route::encode_component("%&/=?+ é#"), "%25%26%2F%3D%3F+ é#");
}

// The expected column was produced once with Python's
// urllib.parse.unquote_to_bytes(input).decode('utf-8', 'replace').
TEST(RouteGrammar, DecodingAgreesWithTheReferenceTable) {
    // KIV_TEST_FIXTURES is a build-time path; each row holds hex input, a tab, then hex expected
    // output, and lines starting with '#' are skipped.
    std::ifstream in(std::string(KIV_TEST_FIXTURES) + "/percent_decoding.tsv");
    ASSERT_TRUE(in.good());
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("#")) continue;
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string input = from_hex(line.substr(0, tab));
        const std::string expected = from_hex(line.substr(tab + 1));
        EXPECT_EQ(Route::decode_component(input), expected) << "input hex " << line.substr(0, tab);
        ++rows;
    }
    // A floor on the row count keeps an empty or truncated fixture from passing with no checks.
    EXPECT_GT(rows, 40);
}

// The inputs cover escaped invalid bytes, a truncated raw sequence, a raw surrogate encoding and a
// truncated escaped sequence; each must come out holding the replacement-character bytes.
TEST(RouteGrammar, DecodedTextIsAlwaysValidUtf8) {
    // Raw invalid bytes and escapes of them alike never reach a title unchecked.
    for (const std::string& input : {std::string("%FF%FE"), std::string("a\xC3"), std::string("\xED\xA0\x80"),
                                    std::string("%F0%9F%98")}) {
        const std::string out = Route::decode_component(input);
        EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos) << input;
        EXPECT_EQ(Route::decode_component(out), out);  // valid text decodes to itself
    }
    // Splitting happens before decoding, so one bad escape replaces only its own segment.
    EXPECT_EQ(Route::parse("%FF/ok").segments, (Segments{"\xEF\xBF\xBD", "ok"}));
}

// A scripted handler: its root, a shown segment, a stack of accepted pages.
struct FakeHandler {
    std::string name;
    // Raw pointer to the test's call log, which must outlive every registered handler.
    std::vector<std::string>* calls;
    std::vector<std::string> openable;  // segments `open` accepts
    std::vector<std::string> acceptable;  // segments `accept_pending` takes
    std::string shown;
    std::vector<std::string> pages;
    std::uint64_t priority = 0;
    // Copied into the RouteHandler when handler() runs, unlike priority and active, which are read
    // live through lambdas; a depth change takes effect only after registering again.
    std::uint64_t depth = 0;
    bool active = true;

    // Each lambda captures the shared_ptr, so the fake stays alive as long as the registry holds
    // the handler.
    RouteHandler handler(std::shared_ptr<FakeHandler> self) {
        RouteHandler h;
        h.open = [self](std::string_view s) {
            self->calls->push_back(self->name + ".open(" + std::string(s) + ")");
            // An empty segment means open the root: it drops the stacked pages but keeps the shown
            // segment.
            if (s.empty()) {
                self->pages.clear();
                return true;
            }
            for (const auto& o : self->openable)
                if (o == s) {
                    self->shown = std::string(s);
                    return true;
                }
            return false;
        };
        h.back = [self] {
            self->calls->push_back(self->name + ".back");
            if (self->pages.empty()) return false;
            self->pages.pop_back();
            return true;
        };
        // The top page if there is one, else the shown segment, so back can expose the shown
        // segment again.
        h.current = [self] { return self->pages.empty() ? self->shown : self->pages.back(); };
        h.accept_pending = [self](std::string_view s) {
            self->calls->push_back(self->name + ".accept(" + std::string(s) + ")");
            for (const auto& a : self->acceptable)
                if (a == s) {
                    self->pages.emplace_back(s);
                    return true;
                }
            return false;
        };
        // Shown segment first, then pages oldest to newest; an empty shown segment adds nothing,
        // so a fresh fake contributes an empty path.
        h.path = [self] {
            std::vector<std::string> p;
            if (!self->shown.empty()) p.push_back(self->shown);
            for (const auto& page : self->pages) p.push_back(page);
            return p;
        };
        h.priority = [self] { return self->priority; };
        h.is_active = [self] { return self->active; };
        h.depth = depth;
        return h;
    }
};

std::shared_ptr<FakeHandler> make(std::string name, std::vector<std::string>* calls, std::uint64_t depth) {
    auto h = std::make_shared<FakeHandler>();
    h->name = std::move(name);
    h->calls = calls;
    h->depth = depth;
    return h;
}

// Returns the registry id that unregister_route_handler takes.
std::uint64_t add(const std::shared_ptr<FakeHandler>& h) { return nav::register_route_handler(h->handler(h)); }

MODEL_TEST(Routes, OrderOfOfferingSingleSegments) {
    std::vector<std::string> calls;
    auto older = make("older", &calls, 1);
    auto newer = make("newer", &calls, 1);
    older->openable = newer->openable = {"x"};
    add(older);
    add(newer);
    EXPECT_TRUE(nav::open_route("x"));
    EXPECT_EQ(calls, std::vector<std::string>{"newer.open(x)"});  // equal keys: newest first

    calls.clear();
    // reset_on_install empties the registry, so older is registered again below with depth 0 and
    // ranks after deep (depth 5) although it is newer.
    older->depth = 0;
    auto deep = make("deep", &calls, 5);
    deep->openable = {"x"};
    nav::reset_on_install();
    add(deep);
    add(older);  // newer, but shallower
    EXPECT_TRUE(nav::open_route("/x/"));
    EXPECT_EQ(calls, std::vector<std::string>{"deep.open(x)"});

    calls.clear();
    deep->priority = 0;
    older->priority = 9;  // priority before depth
    older->openable = {};
    // Both refuse, so each is offered "y" once, highest priority first, and open_route returns
    // false.
    EXPECT_FALSE(nav::open_route("y"));
    EXPECT_EQ(calls, (std::vector<std::string>{"older.open(y)", "deep.open(y)"}));

    calls.clear();
    older->active = false;  // inactive handlers are skipped; the root goes to active ones
    // A route of only a query has no segments, so only root opens happen.
    EXPECT_TRUE(nav::open_route("?x=1"));
    EXPECT_EQ(calls, std::vector<std::string>{"deep.open()"});
}

MODEL_TEST(Routes, MultiSegmentRouteKeepsTheShowingSidebar) {
    std::vector<std::string> calls;
    auto sidebar = make("sidebar", &calls, 0);
    sidebar->openable = {"weather", "cities"};
    sidebar->shown = "weather";
    auto stack = make("stack", &calls, 1);
    stack->acceptable = {"detail"};
    stack->pages = {"old"};
    auto inner = make("inner", &calls, 2);
    inner->acceptable = {"chart"};
    add(sidebar);
    add(stack);
    add(inner);

    // sidebar already shows "weather", so it is not reopened. Both deeper handlers get a root open
    // first, which clears stack's "old" page. "chart" is refused by stack and moves to inner;
    // "extra" is refused by inner and stays pending.
    EXPECT_TRUE(nav::open_route("weather/detail/chart/extra"));
    EXPECT_EQ(calls, (std::vector<std::string>{"inner.open()", "stack.open()", "stack.accept(detail)",
                                               "stack.accept(chart)", "inner.accept(chart)", "inner.accept(extra)"}));
    EXPECT_EQ(sidebar->shown, "weather");
    // Built from the active handlers' paths in depth order: weather, then detail, then chart.
    EXPECT_EQ(nav::current_route(), "weather/detail/chart");
    EXPECT_EQ(nav::pending_segments(), Segments{"extra"});

    // The segment nobody took is replayed to the next handler, after its root is opened.
    calls.clear();
    auto late = make("late", &calls, 3);
    late->acceptable = {"extra"};
    add(late);
    // Registering replays the pending segment at once, so the route grows to four segments without
    // another open_route.
    EXPECT_EQ(calls, (std::vector<std::string>{"late.open()", "late.accept(extra)"}));
    EXPECT_TRUE(nav::pending_segments().empty());
    EXPECT_EQ(nav::current_route(), "weather/detail/chart/extra");
}

MODEL_TEST(Routes, MultiSegmentRouteOpensItsFirstSegment) {
    std::vector<std::string> calls;
    auto sidebar = make("sidebar", &calls, 0);
    sidebar->openable = {"cities"};
    auto stack = make("stack", &calls, 1);
    stack->acceptable = {"edit"};
    add(stack);
    add(sidebar);
    EXPECT_TRUE(nav::open_route("cities/edit"));
    // Offered in registration order: the stack refuses, the sidebar opens it.
    EXPECT_EQ(calls, (std::vector<std::string>{"stack.open(cities)", "sidebar.open(cities)", "stack.open()",
                                               "stack.accept(edit)"}));
    EXPECT_EQ(nav::current_route(), "cities/edit");

    calls.clear();
    // When no handler opens the first segment, the rest is discarded rather than kept pending.
    EXPECT_FALSE(nav::open_route("nowhere/edit"));
    EXPECT_TRUE(nav::pending_segments().empty());
}

MODEL_TEST(Routes, CurrentRouteBackAndUnregister) {
    // With no handler registered the route is nullopt, unlike the empty string that inactive
    // handlers give below.
    EXPECT_EQ(nav::current_route(), std::nullopt);
    std::vector<std::string> calls;
    auto sidebar = make("sidebar", &calls, 0);
    sidebar->shown = "a b";
    auto stack = make("stack", &calls, 1);
    stack->pages = {"p/q"};
    add(sidebar);
    const auto id = add(stack);
    // Each segment is percent-encoded, so the space stays raw and the slash in "p/q" becomes %2F.
    EXPECT_EQ(nav::current_route(), "a b/p%2Fq");
    EXPECT_TRUE(nav::go_back());
    // stack's only page is gone and sidebar has none, so nothing remains to go back to.
    EXPECT_FALSE(nav::go_back());
    EXPECT_EQ(nav::current_route(), "a b");

    sidebar->active = stack->active = false;
    EXPECT_EQ(nav::current_route(), "");
    nav::unregister_route_handler(id);
    // An unknown id is ignored.
    nav::unregister_route_handler(999);
    sidebar->active = true;
    EXPECT_EQ(nav::current_route(), "a b");
}

MODEL_TEST(Routes, HandlersMayReenterTheRegistry) {
    std::vector<std::string> calls;
    auto sidebar = make("sidebar", &calls, 0);
    RouteHandler h = sidebar->handler(sidebar);
    std::uint64_t self_id = 0;
    h.open = [&](std::string_view s) {
        // Registering and unregistering from inside a handler call is allowed.
        nav::unregister_route_handler(self_id);
        auto other = make("other", &calls, 1);
        nav::register_route_handler(other->handler(other));
        return s == "go";
    };
    self_id = nav::register_route_handler(std::move(h));
    EXPECT_TRUE(nav::open_route("go"));
    // Its own handler is gone, and the newly registered one has neither shown segment nor pages,
    // so the route is empty.
    EXPECT_EQ(nav::current_route(), "");
}

MODEL_TEST(Routes, ObserverSeesOnlyChanges) {
    std::vector<std::string> calls;
    auto sidebar = make("sidebar", &calls, 0);
    sidebar->openable = {"a", "b"};
    sidebar->shown = "a";
    add(sidebar);

    std::vector<std::string> seen;
    // A missing detail is logged as "-" so it can be told apart from an empty one.
    nav::set_route_observer([&](const std::string& route, const std::optional<std::string>& detail) {
        seen.push_back(route + "|" + detail.value_or("-"));
    });
    nav::notify_route_changed();
    EXPECT_TRUE(seen.empty());  // nothing changed since the observer came
    EXPECT_TRUE(nav::open_route("b"));
    nav::notify_route_changed();
    // Same route as the last report, so it is suppressed although a detail is given.
    nav::notify_visit("b", "row");  // equal to the last report
    nav::notify_visit("c", "City C");
    EXPECT_EQ(seen, (std::vector<std::string>{"b|-", "c|City C"}));

    nav::reset_on_install();  // no handlers: reported as the empty route
    nav::notify_route_changed();
    EXPECT_EQ(seen.back(), "|-");
    nav::set_route_observer(std::nullopt);
    nav::notify_visit("d", "");
    // Clearing the observer stops all reports; the count stays at the three seen before.
    EXPECT_EQ(seen.size(), 3u);
}

MODEL_TEST(Routes, RequestedRouteThatMatchesNothingWarns) {
    log::LogCapture logs;
    std::vector<std::string> calls;
    auto sidebar = make("sidebar", &calls, 0);
    sidebar->shown = "here";
    add(sidebar);
    // The route equals current_route, so no handler is called at all.
    nav::request_route("here");  // already current: not opened
    EXPECT_TRUE(calls.empty());
    nav::request_route("no\"where");
    // The quote inside the route is backslash-escaped in the warning text.
    EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{"requested route \"no\\\"where\" did not match"});
}

// Keeps saved states in a map, one per key; load returns a copy or nullopt for a key never saved.
class CountingStore final : public NavStateStore {
public:
    std::optional<std::string> load(std::string_view key) override {
        auto it = saved.find(std::string(key));
        if (it == saved.end()) return std::nullopt;
        return it->second;
    }
    void save(std::string_view key, std::string_view state) override { saved[std::string(key)] = std::string(state); }
    std::map<std::string, std::string> saved;
};

MODEL_TEST(StateStore, SlotAnswersTheInstalledStore) {
    EXPECT_FALSE(nav::has_state_store());
    EXPECT_EQ(nav::load_state("k"), std::nullopt);
    // With no store installed, load gives nullopt and save is a no-op.
    nav::save_state("k", "v");  // nothing to save into

    auto first = std::make_shared<CountingStore>();
    auto second = std::make_shared<CountingStore>();
    nav::install_state_store(first);
    EXPECT_TRUE(nav::has_state_store());
    nav::save_state("sidebar", "weather");
    EXPECT_EQ(nav::load_state("sidebar"), "weather");
    EXPECT_EQ(nav::load_state("other"), std::nullopt);
    nav::install_state_store(second);
    nav::save_state("sidebar", "cities");
    // Installing a second store leaves the first one's data untouched; nav only talks to the
    // newest.
    EXPECT_EQ(first->saved.at("sidebar"), "weather");
    EXPECT_EQ(second->saved.at("sidebar"), "cities");
    EXPECT_EQ(nav::load_state("sidebar"), "cities");
    nav::reset_on_install();  // a tree install leaves the store alone
    EXPECT_TRUE(nav::has_state_store());
}

MODEL_TEST(StateStore, StoreMayReinstallFromInsideItsCall) {
    // Replaces itself with an empty CountingStore during load, yet its own answer still reaches
    // the caller.
    struct Swapping final : NavStateStore {
        std::optional<std::string> load(std::string_view) override {
            nav::install_state_store(std::make_shared<CountingStore>());
            return "old";
        }
        void save(std::string_view, std::string_view) override {}
    };
    nav::install_state_store(std::make_shared<Swapping>());
    EXPECT_EQ(nav::load_state("k"), "old");
    // The second call goes to the replacement, which holds nothing for "k".
    EXPECT_EQ(nav::load_state("k"), std::nullopt);  // the new store has nothing
}

}  // namespace
}  // namespace kiv::core::test
