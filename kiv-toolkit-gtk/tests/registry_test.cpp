// Native control registry, release hooks, event sink, placeholder notice, renderer
// registry and the capability table.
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

TEST(NativeRegistry, ReleasingWidgetsEmptiesTheBackendTables) {
    ensure_gtk();
    GtkBackend backend(std::vector<RendererEntry>{});
    auto window = Ref<GtkWidget>::take(gtk_window_new());
    auto cover = Ref<GtkWidget>::take(gtk_label_new("cover"));
    auto& t = registry::tables();
    t.header_bars.insert(G_OBJECT(window.get()), Ref<GtkWidget>::take(adw_header_bar_new()));
    t.cover_nodes.insert(G_OBJECT(cover.get()), 42);
    t.escape_covers.insert(G_OBJECT(cover.get()), true);
    t.half_sheet_covers.insert(G_OBJECT(cover.get()), true);
    backend.release_widget("kiv.cover", view_of(cover.get()));
    backend.release_widget("kiv.window", view_of(window.get()));
    EXPECT_EQ(t.header_bars.size(), 0u);
    EXPECT_EQ(t.cover_nodes.size(), 0u);
    EXPECT_EQ(t.escape_covers.size(), 0u);
    EXPECT_EQ(t.half_sheet_covers.size(), 0u);
    gtk_window_destroy(GTK_WINDOW(window.get()));
}

TEST(EventSink, ASecondSinkReplacesTheFirst) {
    int first = 0, second = 0;
    toolkit::emit_event(1, core::BackendEvent::tapped(0, 0));  // no sink: dropped
    toolkit::set_event_sink(std::make_shared<const std::function<void(std::uint64_t, core::BackendEvent)>>(
        [&](std::uint64_t, core::BackendEvent) { ++first; }));
    toolkit::emit_event(1, core::BackendEvent::tapped(0, 0));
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
}

}  // namespace
}  // namespace kiv::gtk
