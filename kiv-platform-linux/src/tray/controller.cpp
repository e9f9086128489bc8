// The toolkit's tray controller: shown items kept in step with the wanted list, icon
// images, and the hop of tray events to the main loop.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "kiv/base/boundary.hpp"
#include "kiv/base/log.hpp"
#include "kiv/core/event.hpp"
#include "kiv/core/menu.hpp"
#include "kiv/core/tree.hpp"
#include "kiv/core/windows.hpp"
#include "kiv/platform/tray_controller.hpp"

namespace kiv::platform::tray {

namespace {

// Log target used by every message in this file.
constexpr std::string_view kTarget = "kiv_toolkit_gtk::shell::tray";

// Kept thread_local, so hooks and entries set on one thread are invisible to others. deliver_event
// reads this state on the thread that iterates the default GLib main context, so set_hooks and
// set_status_item must run on that thread.
struct ThreadState {
    TrayHooks hooks;
    std::vector<StatusItemEntry> entries;
    bool busy = false;
};

ThreadState& state() {
    thread_local ThreadState s;
    return s;
}

// Icons count as the same only when both the icon variant and the tint flag match. Flipping tint
// alone forces a re-render.
bool same_icon(const StatusItemSpec& a, const StatusItemSpec& b) { return a.icon == b.icon && a.tint == b.tint; }

// Two absent pictures are equal, and one absent against one present is not. The byte holders are
// compared by identity first, then by content. A null on one side only makes them differ.
bool same_picture(const std::optional<StatusItemSpec::Picture>& a, const std::optional<StatusItemSpec::Picture>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    auto bytes_equal = [](const auto& x, const auto& y) {
        if (x == y) return true;
        if (!x || !y) return false;
        return *x == *y;
    };
    return bytes_equal(a->bytes, b->bytes) && a->scale == b->scale && a->width == b->width && a->height == b->height;
}

// Overwrites the red, green and blue of every pixel with one colour and keeps alpha. The icon
// becomes a one-colour silhouette. Pixbufs without a 4-channel alpha layout are left untouched.
void default_tint(GdkPixbuf* pixbuf, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (!gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_n_channels(pixbuf) != 4) return;
    int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows start at multiples of the stride, which may include padding, while pixels
            // within a row are 4 bytes apart.
            guchar* p = px + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
}

}  // namespace

void set_hooks(TrayHooks hooks) { state().hooks = std::move(hooks); }
const TrayHooks& hooks() { return state().hooks; }
const std::vector<StatusItemEntry>& entries() { return state().entries; }

// The entries are moved into a local that is destroyed when the function returns. clear() is
// needed because a moved-from vector is not guaranteed to be empty.
void clear_entries() {
    auto taken = std::move(state().entries);
    state().entries.clear();
    // Destroying the entries unregisters their items.
}

// An empty title is filled from the tooltip. The item acts as a pure menu when it has no activate
// action (0). Status and category 0 are served as Active and ApplicationStatus by item_property.
TrayItemProperties build_shared(const StatusItemSpec& spec) {
    TrayItemProperties p;
    p.id = spec.id;
    p.title = spec.title.empty() ? spec.tooltip : spec.title;
    p.tooltip = spec.tooltip;
    ResolvedIcon icon = resolve_icon(spec);
    p.icon_name = std::move(icon.icon_name);
    p.icon_pixmaps = std::move(icon.pixmaps);
    p.item_is_menu = spec.activate_action == 0;
    p.status = 0;
    p.category = 0;
    return p;
}

// A Symbol icon may get both a theme name and an SVG from the hooks, and it is always tinted. An
// Asset looks for a vector SVG first, then any image, and is tinted only if spec.tint is set.
// Missing hooks simply contribute nothing.
ResolvedIcon resolve_icon(const StatusItemSpec& spec) {
    const TrayHooks& h = hooks();
    ResolvedIcon out;
    std::optional<ImageSource> source;
    bool tint = false;
    if (const auto* sym = std::get_if<StatusItemSpec::Symbol>(&spec.icon)) {
        if (h.themed_icon_name)
            if (auto name = h.themed_icon_name(sym->code)) out.icon_name = *name;
        if (h.symbol_svg)
            if (auto svg = h.symbol_svg(sym->code)) source = ImageSource{ImageSource::SvgText{*svg}};
        tint = true;
    } else if (const auto* asset = std::get_if<StatusItemSpec::Asset>(&spec.icon)) {
        std::optional<std::string> path;
        if (h.find_vector_svg) path = h.find_vector_svg(asset->name);
        if (!path && h.find_image_asset) path = h.find_image_asset(asset->name);
        if (path) source = ImageSource{ImageSource::File{*path}};
        tint = spec.tint;
    }
    // One pixmap is rendered per entry in kIconSizes. Sizes that fail to load or convert are
    // dropped, not reported.
    if (source)
        for (std::int32_t size : kIconSizes)
            if (auto pixmap = render_pixmap(*source, size, tint)) out.pixmaps.push_back(std::move(*pixmap));
    // The KIV_ICON_NAME environment variable is consulted only when neither a name nor any pixmap
    // was produced.
    if (out.icon_name.empty() && out.pixmaps.empty())
        if (const char* env = std::getenv("KIV_ICON_NAME")) out.icon_name = env;
    return out;
}

namespace {

// Deleter that lets a unique_ptr release a GdkPixbuf reference.
struct PixbufUnref {
    void operator()(GdkPixbuf* p) const noexcept { g_object_unref(p); }
};
using PixbufRef = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Scales into a size-by-size box, keeping the aspect ratio. Any load error is freed and only shows
// up as a null result. The memory stream reads text in place with no free function, so it is
// released before text goes out of scope.
PixbufRef load_pixbuf(const ImageSource& source, std::int32_t size) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (const auto* file = std::get_if<ImageSource::File>(&source.value)) {
        pixbuf = gdk_pixbuf_new_from_file_at_scale(file->path.c_str(), size, size, TRUE, &error);
    } else {
        const std::string& text = std::get<ImageSource::SvgText>(source.value).text;
        GInputStream* stream = g_memory_input_stream_new_from_data(text.data(), gssize(text.size()), nullptr);
        pixbuf = gdk_pixbuf_new_from_stream_at_scale(stream, size, size, TRUE, nullptr, &error);
        g_object_unref(stream);
    }
    if (error) g_error_free(error);
    return PixbufRef(pixbuf);
}

}  // namespace

// Converts a loaded image into a tightly packed RGBA IconPixmap, adding an alpha channel and
// tinting first when needed. It returns nullopt whenever loading fails or the pixel layout is not
// the expected 4-channel one.
std::optional<IconPixmap> render_pixmap(const ImageSource& source, std::int32_t size, bool tint) {
    PixbufRef pixbuf = load_pixbuf(source, size);
    if (!pixbuf) return std::nullopt;
    if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
        // gdk_pixbuf_add_alpha returns a new pixbuf. Assigning it releases the old one through
        // PixbufUnref.
        pixbuf = PixbufRef(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
        if (!pixbuf) return std::nullopt;
    }
    if (tint) {
        const TrayHooks& h = hooks();
        bool dark = h.dark_style ? h.dark_style() : false;
        // The tint colour is white on a dark style and a near-black grey (26) otherwise. It is
        // passed as equal red, green and blue.
        std::uint8_t c = dark ? 255 : 26;
        if (h.tint_pixbuf)
            h.tint_pixbuf(pixbuf.get(), c, c, c);
        else
            default_tint(pixbuf.get(), c, c, c);
    }
    int w = gdk_pixbuf_get_width(pixbuf.get()), h = gdk_pixbuf_get_height(pixbuf.get());
    int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    gsize length = gdk_pixbuf_get_byte_length(pixbuf.get());
    if (w < 0 || h < 0 || stride < 0 || channels != 4 || !pixels) return std::nullopt;
    std::size_t row = std::size_t(w) * 4;
    // The last row of a pixbuf need not be padded to the full stride.
    std::size_t needed = h == 0 ? 0 : std::size_t(stride) * std::size_t(h - 1) + row;
    // Example: width 16, height 16, stride 68 gives row 64 and needed 68 * 15 + 64 = 1084. A
    // shorter buffer, or a stride below 64, would make the copy below read past the pixels.
    if (length < needed || std::size_t(stride) < row) return std::nullopt;
    std::vector<std::uint8_t> tight;
    tight.reserve(row * std::size_t(h));
    // Copies only the first row bytes of each line, dropping stride padding, because from_rgba
    // expects exactly width * height * 4 bytes.
    for (int y = 0; y < h; ++y) {
        const guint8* start = pixels + std::size_t(y) * std::size_t(stride);
        tight.insert(tight.end(), start, start + row);
    }
    return IconPixmap::from_rgba(w, h, tight);
}

// Looks at the first entry whose spec id matches and stops there. Activate maps to RunAction only
// when the item has an activate action. A menu click is matched against that entry's commands,
// where kind 1 means Quit. Secondary clicks, context menus, scrolls, unknown command ids and
// unknown items all give Nothing.
TrayCommand command_for_event(const std::string& item_id, const TrayEvent& event) {
    for (const StatusItemEntry& e : state().entries) {
        if (e.spec.id != item_id) continue;
        if (std::holds_alternative<TrayEvent::Activate>(event.value)) {
            if (e.spec.activate_action != 0) return {TrayCommand::Kind::RunAction, e.spec.activate_action};
            return {};
        }
        if (const auto* m = std::get_if<TrayEvent::MenuItem>(&event.value)) {
            for (const MenuCommand& c : e.commands)
                if (c.id == m->id)
                    return c.kind == 1 ? TrayCommand{TrayCommand::Kind::Quit, 0}
                                       : TrayCommand{TrayCommand::Kind::MenuAction, c.action};
        }
        return {};
    }
    return {};
}

// Each command uses its hook when one is set and otherwise falls back to the core quit, action
// dispatch or menu-action event. Events that map to Nothing are not logged.
void deliver_event(const std::string& item_id, const TrayEvent& event) {
    TrayCommand command = command_for_event(item_id, event);
    if (command.kind == TrayCommand::Kind::Nothing) return;
    kiv::log::debug(kTarget, "gtk: status item {} event {}", item_id, debug_text(event));
    const TrayHooks& h = hooks();
    switch (command.kind) {
        case TrayCommand::Kind::Quit:
            if (h.quit)
                h.quit();
            else
                core::windows::quit();
            break;
        case TrayCommand::Kind::RunAction:
            if (h.dispatch_action)
                h.dispatch_action(command.action);
            else
                core::menu::dispatch_action(command.action);
            break;
        case TrayCommand::Kind::MenuAction:
            if (h.emit_menu_action)
                h.emit_menu_action(command.action);
            else
                core::tree::emit_event(~std::uint64_t{0}, core::BackendEvent::menu_action(command.action));
            break;
        case TrayCommand::Kind::Nothing: break;
    }
}

namespace {

// Owns copies of the id and event so they stay valid until the idle callback runs on the main
// loop.
struct EventJob {
    std::string id;
    TrayEvent event;
};

// Returning G_SOURCE_REMOVE makes the callback run once. GLib then calls free_event_job, which
// deletes the job.
gboolean run_event_job(gpointer data) {
    auto* job = static_cast<EventJob*>(data);
    kiv::base::contain([&] { deliver_event(job->id, job->event); });
    return G_SOURCE_REMOVE;
}

void free_event_job(gpointer data) { delete static_cast<EventJob*>(data); }

}  // namespace

// Queues delivery as an idle source on the default GLib main context. The D-Bus handler can call
// this from any thread, while deliver_event and the thread_local state it reads run on the thread
// that iterates that context.
void forward_event(const std::string& item_id, const TrayEvent& event) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_event_job, new EventJob{item_id, event}, free_event_job);
}

// Returns 0 when a session bus can be opened and the watcher name has an owner, and 2 in every
// other case.
std::uint8_t is_available() {
    const TrayHooks& h = hooks();
    auto conn = h.open_session ? h.open_session() : dbus::Connection::session();
    if (!conn) return 2;
    bool present = watcher_present(*conn);
    return present ? 0 : 2;
}

}  // namespace kiv::platform::tray

namespace kiv::platform::shell {



// Brings the registered items in line with specs, matched by id. Unwanted items are removed,
// changed items are updated piece by piece, and new items are registered. Items that fail to
// register are only logged, so the next call tries them again.
void set_status_item(const std::vector<StatusItemSpec>& specs) {
    auto& entries = tray::state().entries;
    // Items whose id is no longer wanted go first; destroying an entry unregisters it.
    std::erase_if(entries, [&](const StatusItemEntry& e) {
        return std::none_of(specs.begin(), specs.end(), [&](const StatusItemSpec& s) { return s.id == e.spec.id; });
    });
    for (const StatusItemSpec& spec : specs) {
        // The counter restarts at 1 for each spec, so menu ids are numbered per item. The layout
        // and commands are rebuilt even for unchanged items, whose copies are simply dropped.
        std::int32_t counter = 1;
        std::vector<MenuCommand> commands;
        std::vector<MenuNode> layout = tray::menu_layout(spec.menu, counter, commands);
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const StatusItemEntry& e) { return e.spec.id == spec.id; });
        if (found != entries.end()) {
            StatusItemEntry& entry = *found;
            const StatusItemSpec& old = entry.spec;
            bool menu_same = old.menu == spec.menu;
            bool icon_same = tray::same_icon(old, spec);
            // The shown title falls back to the tooltip, so a new tooltip under an
            // empty title is a new title too.
            auto shown_title = [](const StatusItemSpec& s) { return s.title.empty() ? s.tooltip : s.title; };
            // Both the raw title and the shown title must match. Example: old title "" with
            // tooltip "A", new title "" with tooltip "B" gives equal raw titles but different
            // shown titles, so the title is resent.
            bool title_same = old.title == spec.title && shown_title(old) == shown_title(spec);
            bool tooltip_same = old.tooltip == spec.tooltip;
            if (menu_same && icon_same && title_same && tooltip_same && old.activate_action == spec.activate_action &&
                tray::same_picture(old.picture, spec.picture))
                continue;
            // The layout and the commands come from the same menu_layout call, so they are
            // replaced together. That keeps menu click ids and command ids in step.
            if (!menu_same) {
                (void)tray::set_menu(entry.registration, std::move(layout));
                entry.commands = std::move(commands);
            }
            if (!icon_same) {
                tray::ResolvedIcon icon = tray::resolve_icon(spec);
                (void)tray::set_icon(entry.registration, std::move(icon.icon_name), std::move(icon.pixmaps));
            }
            if (!title_same) (void)tray::set_title(entry.registration, shown_title(spec));
            if (!tooltip_same) (void)tray::set_tooltip(entry.registration, spec.tooltip);
            // Whether the item is only a menu follows the activate action. The protocol
            // has no signal for it; panels read it on their next query.
            if ((old.activate_action == 0) != (spec.activate_action == 0))
                entry.registration.shared->with_state(
                    [&](TrayShared::State& st) { st.properties.item_is_menu = spec.activate_action == 0; });
            // The stored spec becomes the baseline for the next comparison, including fields whose
            // update calls failed.
            entry.spec = spec;
            continue;
        }
        const TrayHooks& h = tray::hooks();
        auto conn = h.open_session ? h.open_session() : dbus::Connection::session();
        if (!conn) {
            kiv::log::warn(tray::kTarget, "gtk: no session bus for status item {}: {}", spec.id,
                           dbus::to_string(conn.error()));
            continue;
        }
        std::string id = spec.id;
        // The handler captures a copy of the id, so it stays valid after spec is gone. It only
        // queues the event, and all handling happens on the main loop.
        auto handler = std::make_shared<const std::function<void(const TrayEvent&)>>(
            [id](const TrayEvent& event) { tray::forward_event(id, event); });
        auto reg = tray::register_item(*conn, tray::build_shared(spec), std::move(layout), std::move(handler));
        if (!reg) {
            kiv::log::warn(tray::kTarget, "gtk: status item {} not shown: {}", spec.id, dbus::to_string(reg.error()));
            continue;
        }
        kiv::log::debug(tray::kTarget, "gtk: status item {} on {}", spec.id, reg->service_name);
        // Only successfully registered items become entries. Removing an entry later is what
        // unregisters it.
        entries.push_back(StatusItemEntry{std::move(*reg), spec, std::move(commands)});
    }
}

}  // namespace kiv::platform::shell
