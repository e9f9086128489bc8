// Native control registry, release hooks, event sink, placeholder notice, renderer
// registry and the capability table.
#include <cstdlib>
#include <optional>
#include <string>

#include "gtk_fixture.hpp"
#include "kiv/base/log_capture.hpp"
#include "kiv/gtk/backend.hpp"
#include "lib/registry.hpp"

namespace kiv::gtk {
namespace {

using testing::ensure_gtk;

TEST(NativeRegistry, InsertReplaceRemoveAndReleaseHooks) {
    ensure_gtk();
    auto removed = std::make_shared<std::vector<int>>();
    auto with_cb = NativeRegistry<int>::install(
        std::make_shared<const std::function<void(int)>>([removed](int v) { removed->push_back(v); }));
    auto plain = NativeRegistry<std::string>::install();
    auto a = Ref<GtkWidget>::take(gtk_label_new("a"));
    auto b = Ref<GtkWidget>::take(gtk_label_new("b"));
    const auto ka = widget_key(a.get()), kb = widget_key(b.get());

    EXPECT_FALSE(with_cb.insert(G_OBJECT(a.get()), 1));
    EXPECT_EQ(with_cb.insert(G_OBJECT(a.get()), 2), 1);  // replaced entries go back to the caller
    EXPECT_TRUE(removed->empty());
    with_cb.insert(G_OBJECT(b.get()), 3);
    plain.insert(G_OBJECT(a.get()), "text");
    EXPECT_EQ(with_cb.with_mut(ka, [](int& v) { return v += 10; }), 12);
    EXPECT_FALSE(with_cb.with_mut(12345, [](int& v) { return v; }));

    // Releasing a widget empties every registry of its entry.
    toolkit::run_release_hooks(ka);
    EXPECT_FALSE(with_cb.contains(ka));
    EXPECT_FALSE(plain.contains(ka));
    EXPECT_EQ(*removed, std::vector<int>{12});
    EXPECT_TRUE(with_cb.contains(kb));

    // remove: to on_remove when there is one, else back to the caller.
    EXPECT_FALSE(with_cb.remove(kb));
    EXPECT_EQ(*removed, (std::vector<int>{12, 3}));
    plain.insert(G_OBJECT(b.get()), "b");
    EXPECT_EQ(plain.remove(kb), "b");
    EXPECT_FALSE(plain.remove(kb));
}

TEST(NativeRegistry, EntriesLeaveWhenTheirWidgetIsFinalised) {
    ensure_gtk();
    auto reg = NativeRegistry<Ref<GtkWidget>>::install();
    GtkWidget* w = gtk_label_new("gone");
    g_object_ref_sink(w);
    const auto key = widget_key(w);
    auto held = Ref<GtkWidget>::take(gtk_label_new("held"));
    reg.insert(G_OBJECT(w), held);
    ASSERT_TRUE(reg.contains(key));
    g_object_unref(w);  // finalised without any release hook having run
    EXPECT_FALSE(reg.contains(key));
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_EQ(G_OBJECT(held.get())->ref_count, 1u);  // the entry's reference was dropped

    // A widget at whatever address comes next starts clean, and the registry still
    // cleans up after it.
    GtkWidget* next = gtk_label_new("next");
    g_object_ref_sink(next);
    EXPECT_FALSE(reg.contains(widget_key(next)));
    reg.insert(G_OBJECT(next), held);
    reg.insert(G_OBJECT(next), held);  // a second insert watches the widget once
    g_object_unref(next);
    EXPECT_EQ(reg.size(), 0u);
}

TEST(NativeRegistry, ReadersShareAndAWidgetFinalisedMeanwhileLeavesNothingBehind) {
    ensure_gtk();
    auto removed = std::make_shared<int>(0);
    auto reg = NativeRegistry<int>::install(
        std::make_shared<const std::function<void(int)>>([removed](int) { ++*removed; }));
    GtkWidget* a = g_object_ref_sink(gtk_label_new("a"));
    GtkWidget* b = g_object_ref_sink(gtk_label_new("b"));
    reg.insert(G_OBJECT(a), 1);
    reg.insert(G_OBJECT(b), 2);
    // Lookups inside a walk share the table; a widget finalised during the walk is not
    // seen again, by this walk's lookups or anyone else's.
    int seen = 0;
    reg.for_each([&](const int& v) {
        seen += v;
        if (v == 1 && b) {
            g_object_unref(b);
            EXPECT_FALSE(reg.contains(widget_key(b)));
            EXPECT_EQ(reg.get(widget_key(b)), std::nullopt);
            b = nullptr;
        }
    });
    EXPECT_GE(seen, 1);
    EXPECT_EQ(reg.size(), 1u);
    // Whatever widget takes the address later starts clean: its insert hands back no
    // previous entry, and the finalised entry never reaches the removal callback.
    GtkWidget* c = g_object_ref_sink(gtk_label_new("c"));
    EXPECT_EQ(reg.insert(G_OBJECT(c), 3), std::nullopt);
    EXPECT_EQ(*removed, 0);
    // A change during a walk is refused.
    try {
        reg.for_each([&](const int&) { reg.insert(G_OBJECT(c), 4); });
        ADD_FAILURE() << "a change during a walk went through";
    } catch (const kiv::Panic& p) {
        EXPECT_NE(std::string(p.what()).find("already borrowed"), std::string::npos) << p.what();
    }
    EXPECT_EQ(reg.get(widget_key(c)), std::optional<int>(3));
    g_object_unref(a);
    g_object_unref(c);
    EXPECT_EQ(reg.size(), 0u);
}

// Renderers that file their widgets in the backend's tables the way widget creation
// does for covers, windows and animated widgets.
Renderer cover_renderer() {
    Renderer r;
    r.kind = "test.cover";
    r.create = [](const core::Props&, std::uint64_t node) {
        GtkWidget* w = gtk_fixed_new();
        auto& t = registry::tables();
        t.cover_nodes.insert(G_OBJECT(w), node);
        (node % 2 ? t.half_sheet_covers : t.escape_covers).insert(G_OBJECT(w), true);
        toolkit::add_cover(w, node);
        return w;
    };
    return r;
}
Renderer headed_renderer() {
    Renderer r;
    r.kind = "test.headed";
    r.create = [](const core::Props&, std::uint64_t) {
        GtkWidget* w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        registry::tables().header_bars.insert(G_OBJECT(w), Ref<GtkWidget>::take(adw_header_bar_new()));
        return w;
    };
    return r;
}
Renderer plain_renderer() {
    Renderer r;
    r.kind = "test.plain";
    r.create = [](const core::Props&, std::uint64_t) { return gtk_label_new("plain"); };
    return r;
}

TEST(NativeRegistry, ReleasingWidgetsEmptiesEveryRegistry) {
    ensure_gtk();
    GtkBackend backend(std::vector<RendererEntry>{{cover_renderer}, {headed_renderer}, {plain_renderer}});
    const std::size_t before = toolkit::registered_entries();
    std::vector<std::pair<std::string, core::NativeView>> made;
    std::uint64_t node = 1;
    for (int round = 0; round < 2; ++round) {
        for (const auto& [kind, renderer] : backend.renderers()) {
            core::NativeView v = backend.create_widget(kind, core::Props{}, node++);
            // Every widget also gets an opacity animation entry.
            backend.animate_opacity(v, core::Transition{1, 200}, 0.5);
            made.emplace_back(kind, std::move(v));
        }
    }
    EXPECT_GT(toolkit::registered_entries(), before + made.size());
    EXPECT_EQ(toolkit::covers().size(), 2u);
    // As the tree releases them at the end of a layout pass: the renderer, then the rest.
    for (auto& [kind, view] : made) {
        backend.release_widget(kind, view);
        backend.remove_from_stack(view);
    }
    // Everything is gone although every widget is still alive (the views hold them).
    EXPECT_EQ(toolkit::registered_entries(), before);
    EXPECT_TRUE(toolkit::covers().empty());
    auto& t = registry::tables();
    EXPECT_EQ(t.header_bars.size() + t.cover_nodes.size() + t.escape_covers.size() + t.half_sheet_covers.size(), 0u);
}

TEST(EventSink, ASecondSinkReplacesTheFirst) {
    int first = 0, second = 0;
    toolkit::emit_event(1, core::BackendEvent::tapped(0, 0));  // no sink: dropped
    auto captured = std::make_shared<int>(0);
    toolkit::set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
        [&, captured](std::uint64_t, core::BackendEvent) { ++first; }));
    toolkit::emit_event(1, core::BackendEvent::tapped(0, 0));
    EXPECT_EQ(captured.use_count(), 2);
    toolkit::set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
        [&](std::uint64_t node, core::BackendEvent e) {
            ++second;
            // A sink may emit again and replace itself while it runs.
            if (node == 2) toolkit::set_event_sink(nullptr);
            (void)e;
        }));
    toolkit::emit_event(1, core::BackendEvent::tapped(0, 0));
    toolkit::emit_event(2, core::BackendEvent::tapped(0, 0));
    toolkit::emit_event(3, core::BackendEvent::tapped(0, 0));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(captured.use_count(), 1);  // the replaced sink was dropped
}

TEST(Placeholder, EachKindIsNotedOnce) {
    ensure_gtk();
    kiv::log::LogCapture logs;
    GtkBackend backend(std::vector<RendererEntry>{});
    auto v1 = backend.create_widget("kiv.list_cell", core::Props{}, 1);
    auto v2 = backend.create_widget("kiv.list_cell", core::Props{}, 2);
    ASSERT_TRUE(GTK_IS_LABEL(v1.get()));
    EXPECT_TRUE(GTK_IS_LABEL(v2.get()));
    EXPECT_EQ(logs.count_containing("no renderer for piece kind \"kiv.list_cell\" on gtk"), 1u);
    EXPECT_EQ(placeholder_kinds(), std::vector<std::string>{"kiv.list_cell"});
}

Renderer first_label() {
    Renderer r;
    r.kind = "test.same";
    r.create = [](const core::Props&, std::uint64_t) { return gtk_label_new("first"); };
    return r;
}
Renderer second_label() {
    Renderer r;
    r.kind = "test.same";
    r.create = [](const core::Props&, std::uint64_t) { return gtk_button_new_with_label("second"); };
    return r;
}

TEST(RendererRegistry, LaterRegistrationWinsWithOneWarning) {
    ensure_gtk();
    kiv::log::LogCapture logs;
    ::setenv("KIV_GRESOURCE", "/nonexistent/bundle.gresource", 1);
    GtkBackend backend(std::vector<RendererEntry>{{first_label}, {second_label}});
    ::unsetenv("KIV_GRESOURCE");
    EXPECT_EQ(logs.count_containing("duplicate renderer for piece kind \"test.same\" — later registration wins"), 1u);
    EXPECT_EQ(backend.renderers().size(), 1u);
    auto view = backend.create_widget("test.same", core::Props{}, 1);
    EXPECT_TRUE(GTK_IS_BUTTON(view.get()));
    EXPECT_EQ(backend.renderer("test.other"), nullptr);
}

TEST(Capabilities, TableAndFormats) {
    ensure_gtk();
    using enum core::SupportLevel;
    const std::vector<std::pair<int, core::SupportLevel>> cases{
        {0, Native}, {33, Native}, {87, Native}, {3, Emulated}, {89, Emulated}, {14, Unsupported},
        {88, Unsupported}, {90, Unsupported}, {255, Unsupported},
        // This GTK has no announcement API.
        {63, Unsupported},
    };
    for (const auto& [code, level] : cases)
        EXPECT_EQ(GtkBackend::support_of(static_cast<std::uint8_t>(code)), level) << code;
    EXPECT_EQ(GtkBackend::formats(), (std::vector<std::uint8_t>{0, 1, 5, 4}));

    // The status item: asked again at every query. Without a session bus there is no
    // watcher to show it.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> saved_address = address ? std::optional<std::string>(address) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-test-bus", 1);
    EXPECT_EQ(GtkBackend::support_of(84), Unsupported);
    bool watcher = true;
    int asked = 0;
    GtkBackend::set_status_item_probe([&] {
        ++asked;
        return watcher;
    });
    EXPECT_EQ(GtkBackend::support_of(84), Native);
    watcher = false;
    EXPECT_EQ(GtkBackend::support_of(84), Unsupported);
    EXPECT_EQ(asked, 2);
    GtkBackend::set_status_item_probe(nullptr);
    EXPECT_EQ(GtkBackend::support_of(84), Unsupported);
    if (saved_address)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace kiv::gtk

namespace kiv::gtk {
namespace {

TEST(SidebarHost, ChildrenGetTheirPaneSizes) {
    testing::ensure_gtk();
    struct Case {
        int host_width;
        bool shown;
        int pane_width;  // 0: the pane has no width yet
        double configured;
        double sidebar, content;
    };
    const Case cases[] = {
        {800, true, 250, 200, 250, 549},
        {800, false, 0, 250, 250, 800},
        {800, true, 0, 300.5, 300.5, 498.5},
        {100, true, 250, 250, 250, 0},  // narrower than the reserve: never negative
    };
    for (const Case& c : cases) {
        testing::RecordingSink sink;
        auto host = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
        auto pane = Ref<GtkWidget>::take(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
        auto entry = std::make_shared<toolkit::SidebarHostEntry>();
        entry->children = {{11, 1, Ref<GtkWidget>::take(gtk_label_new("s"))}, {12, 0, Ref<GtkWidget>::take(gtk_label_new("c"))}};
        entry->host.set(host.get());
        entry->sidebar = pane;
        entry->sidebar_width = c.configured;
        entry->shown = c.shown;
        toolkit::emit_widget_size(host.get());  // not registered: nothing
        registry::tables().sidebar_hosts.insert(G_OBJECT(host.get()), entry);
        toolkit::emit_widget_size(host.get());  // no size yet: nothing
        EXPECT_TRUE(sink.events().empty());
        if (c.pane_width > 0) gtk_widget_allocate(pane.get(), c.pane_width, 600, -1, nullptr);
        gtk_widget_allocate(host.get(), c.host_width, 600, -1, nullptr);
        toolkit::emit_widget_size(host.get());
        ASSERT_EQ(sink.events().size(), 2u) << c.host_width;
        EXPECT_EQ(sink.events()[0].node, 11u);
        EXPECT_EQ(sink.events()[0].event, core::BackendEvent::resized(c.sidebar, 600)) << c.host_width;
        EXPECT_EQ(sink.events()[1].node, 12u);
        EXPECT_EQ(sink.events()[1].event, core::BackendEvent::resized(c.content, 600)) << c.host_width;
    }
}

}  // namespace
}  // namespace kiv::gtk

namespace kiv::gtk {
namespace {

Ref<GtkCssProvider> display_provider() {
    auto p = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(p.get(), "label.kiv-surface-1 { color: red; }", -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(p.get()), 600);
    return p;
}

TEST(SurfaceStyles, ProvidersLeaveTheDisplayWithTheirWidget) {
    testing::ensure_gtk();
    auto& styles = registry::tables().surface_styles;
    // Our reference plus the display's: only the display's goes when the entry leaves.
    auto released = Ref<GtkCssProvider>(display_provider());
    auto replaced = Ref<GtkCssProvider>(display_provider());
    auto finalised = Ref<GtkCssProvider>(display_provider());
    auto widget = Ref<GtkWidget>::take(gtk_label_new("styled"));
    styles.insert(G_OBJECT(widget.get()), replaced);
    // Styled again: the replaced provider is handed back and stays on the display.
    EXPECT_TRUE(styles.insert(G_OBJECT(widget.get()), released));
    EXPECT_EQ(G_OBJECT(replaced.get())->ref_count, 2u);
    toolkit::run_release_hooks(widget_key(widget.get()));
    EXPECT_EQ(G_OBJECT(released.get())->ref_count, 1u);
    toolkit::run_release_hooks(widget_key(widget.get()));  // a second release changes nothing
    EXPECT_EQ(G_OBJECT(released.get())->ref_count, 1u);

    GtkWidget* gone = gtk_label_new("finalised");
    g_object_ref_sink(gone);
    styles.insert(G_OBJECT(gone), finalised);
    g_object_unref(gone);  // finalised without a release
    EXPECT_EQ(G_OBJECT(finalised.get())->ref_count, 1u);
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(replaced.get()));
}

}  // namespace
}  // namespace kiv::gtk
