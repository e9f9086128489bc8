// The tray menu object "/MenuBar": menu nodes made from the application's menu items,
// the dbusmenu methods, and the menu replacement.
#include <fmt/format.h>

#include "kiv/platform/tray.hpp"

namespace kiv::platform {

// Builds a node that carries only the id and the separator flag. Every other field keeps the
// MenuNode default, so node_properties reports the separator with its default visibility.
MenuNode MenuNode::separator_node(std::int32_t id) {
    MenuNode n;
    n.id = id;
    n.separator = true;
    return n;
}

}  // namespace kiv::platform

namespace kiv::platform::tray {

using dbus::MethodError;
using dbus::MethodResult;
using dbus::Value;

// Declared here so that serve_menu can hand over the menu's two property callbacks: one returns
// every name/value pair, and the other looks up a single name or returns nullopt.
MethodResult serve_properties(const dbus::IncomingCall& call, std::string_view own_interface,
                              const std::function<std::vector<std::pair<std::string, Value>>()>& all,
                              const std::function<std::optional<Value>(std::string_view)>& one);

namespace {

// A plain item with this role and no action still gets a command, so it appears in the menu. Items
// with neither an action nor this role are dropped by menu_layout.
constexpr std::uint8_t kQuitRole = 8;

// Wraps the message in the standard D-Bus InvalidArgs error name, which every argument failure in
// this file reports.
MethodError invalid_args(std::string text) {
    return MethodError{"org.freedesktop.DBus.Error.InvalidArgs", std::move(text)};
}

// For example, id 42 gives "no menu entry 42" as an InvalidArgs error.
MethodError no_entry(std::int32_t id) { return invalid_args(fmt::format("no menu entry {}", id)); }

// The string items of an argument (none when it is absent or not an array).
std::vector<std::string> string_items(const std::vector<Value>& args, std::size_t index) {
    std::vector<std::string> out;
    if (index >= args.size()) return out;
    // Any element that is not a string is skipped without an error, so an array holding "label"
    // and the integer 7 yields just one name.
    const dbus::Array* array = args[index].get_if<dbus::Array>();
    if (!array) return out;
    for (const Value& v : array->items())
        if (const auto* s = v.get_if<dbus::String>()) out.push_back(s->text);
    return out;
}

// Works like string_items but for int32 elements. An absent index, a non-array argument or
// elements of another type all contribute nothing.
std::vector<std::int32_t> int_items(const std::vector<Value>& args, std::size_t index) {
    std::vector<std::int32_t> out;
    if (index >= args.size()) return out;
    const dbus::Array* array = args[index].get_if<dbus::Array>();
    if (!array) return out;
    for (const Value& v : array->items())
        if (const auto* i = v.get_if<std::int32_t>()) out.push_back(*i);
    return out;
}

// Appends each node before its subtree, so the order matches the order menu_layout hands out ids.
// The pointers point into nodes and stay usable only while that vector is unchanged, which is why
// callers run it under the state lock.
void pre_order(const std::vector<MenuNode>& nodes, std::vector<const MenuNode*>& out) {
    for (const MenuNode& n : nodes) {
        out.push_back(&n);
        pre_order(n.children, out);
    }
}

// Doubles every underscore so that hosts do not read it as an access-key marker. For example,
// "Save_As" becomes "Save__As".
std::string escape_label(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

}  // namespace

// Converts the application's items recursively and takes ids from counter in pre-order. For each
// clickable item it appends a MenuCommand that pairs the id with what to run. counter and commands
// are shared across the whole recursion, so ids stay unique over the full tree.
std::vector<MenuNode> menu_layout(const std::vector<core::MenuItem>& items, std::int32_t& counter,
                                  std::vector<MenuCommand>& commands) {
    std::vector<MenuNode> nodes;
    for (const core::MenuItem& item : items) {
        // The id is taken before the kind is known, so items dropped further down still use up a
        // number and leave a gap in the ids.
        std::int32_t id = counter++;
        if (std::holds_alternative<core::MenuItem::Separator>(item.value)) {
            nodes.push_back(MenuNode::separator_node(id));
        } else if (const auto* sub = std::get_if<core::MenuItem::Submenu>(&item.value)) {
            MenuNode node;
            // The children are built before this node is finished, so counter moves past the whole
            // subtree. A submenu with id 5 and two plain children gives them 6 and 7, and its next
            // sibling gets 8.
            node.children = menu_layout(sub->items, counter, commands);
            node.label = sub->label;
            node.id = id;
            nodes.push_back(std::move(node));
        } else {
            const auto& it = std::get<core::MenuItem::Item>(item.value);
            MenuNode node;
            node.id = id;
            node.enabled = it.enabled;
            // A check value of 1 maps to toggle 1 (checked), 0 maps to 2 (an unchecked checkmark),
            // and any other value maps to 0 (no toggle). node_properties turns toggle 1 into state
            // 1 and toggle 2 into state 0.
            node.toggle = it.check == 1 ? 1 : it.check == 0 ? 2 : 0;
            // An action takes precedence, so an item with both an action and the quit role gets
            // kind 0 with that action. Kind 1 carries no action.
            if (it.action != 0) {
                commands.push_back(MenuCommand{id, 0, it.action});
                node.label = it.label;
            } else if (it.role == kQuitRole) {
                commands.push_back(MenuCommand{id, 1, 0});
                node.label = it.label.empty() ? "Quit" : it.label;
            } else {
                // The item is skipped without a node or a command, but its id has already been
                // spent.
                continue;
            }
            nodes.push_back(std::move(node));
        }
    }
    return nodes;
}

// Checks the node itself and then searches its children depth-first. The pointer it returns is
// only usable while the tree is not replaced.
const MenuNode* find_node(const MenuNode& node, std::int32_t id) {
    if (node.id == id) return &node;
    return find_node(node.children, id);
}

// Searches the forest in pre-order and returns the first match, or nullptr when no node has the
// id.
const MenuNode* find_node(const std::vector<MenuNode>& nodes, std::int32_t id) {
    for (const MenuNode& n : nodes)
        if (const MenuNode* found = find_node(n, id)) return found;
    return nullptr;
}

PropertyList node_properties(const MenuNode& node) {
    PropertyList props;
    // A separator reports only its type and visibility, never a label, enabled state or toggle.
    if (node.separator) {
        props.emplace_back("type", Value::str("separator"));
        props.emplace_back("visible", Value(node.visible));
        return props;
    }
    props.emplace_back("label", Value::str(escape_label(node.label)));
    props.emplace_back("enabled", Value(node.enabled));
    props.emplace_back("visible", Value(node.visible));
    if (node.toggle != 0) {
        props.emplace_back("toggle-type", Value::str("checkmark"));
        props.emplace_back("toggle-state", Value(std::int32_t(node.toggle == 1 ? 1 : 0)));
    }
    // Only nodes that have children announce a submenu. An empty submenu therefore shows as a
    // plain entry.
    if (!node.children.empty()) props.emplace_back("children-display", Value::str("submenu"));
    return props;
}

// Id 0 stands for the invisible root. It has no MenuNode of its own and only declares that its
// children form a submenu.
PropertyList root_properties() { return {{"children-display", Value::str("submenu")}}; }

// Builds the (ia{sv}av) layout struct. Each child is wrapped in a variant and recurses with the
// remaining depth. The property dictionary is filtered by names before it is added.
Value layout_value(std::int32_t id, const PropertyList& properties, const std::vector<MenuNode>& children,
                   std::int32_t depth, const std::vector<std::string>& names) {
    std::vector<Value> kids;
    if (depth != 0) {
        // A negative depth means unlimited and stays -1 at every level, while 0 stops at once.
        // With depth 1, the children are listed but each of them gets an empty child array.
        std::int32_t next = depth < 0 ? -1 : depth - 1;
        for (const MenuNode& child : children)
            kids.push_back(
                Value::variant(layout_value(child.id, node_properties(child), child.children, next, names)));
    }
    return Value::structure(
        {Value(id), Value::string_dict_filtered(properties, names), Value::array("v", std::move(kids))});
}

// Returns fixed values for the four read-only interface properties, with Version always 3. Any
// other name gives nullopt, which lets the Properties handler report the name as unknown.
std::optional<Value> menu_property(std::string_view name) {
    if (name == "Version") return Value(std::uint32_t{3});
    if (name == "TextDirection") return Value::str("ltr");
    if (name == "Status") return Value::str("normal");
    if (name == "IconThemePath") return Value::array("s", {});
    return std::nullopt;
}

// The return value says only whether the id exists. Id 0, the root, is accepted and does nothing.
// Disabled items, separators and events other than "clicked" are also accepted, but they emit
// nothing.
bool menu_event(const TrayShared& shared, std::int32_t id, std::string_view event_id) {
    if (id == 0) return true;
    std::optional<bool> clickable = shared.with_state([&](const TrayShared::State& s) -> std::optional<bool> {
        const MenuNode* node = find_node(s.menu, id);
        if (!node) return std::nullopt;
        return node->enabled && !node->separator;
    });
    // nullopt means the id is not in the menu, and the caller reports that as no_entry.
    if (!clickable) return false;
    // The state lock is released before the handler runs.
    if (*clickable && event_id == "clicked") emit_tray_event(shared, TrayEvent{TrayEvent::MenuItem{id}});
    return true;
}

// The introspection fragment for this object. Its method and property names must stay in step with
// menu_method and menu_property, or clients will call members that answer with an error.
std::string menu_interface_xml() {
    return " <interface name=\"com.canonical.dbusmenu\">\n"
           "  <property name=\"Version\" type=\"u\" access=\"read\"/>\n"
           "  <property name=\"TextDirection\" type=\"s\" access=\"read\"/>\n"
           "  <property name=\"Status\" type=\"s\" access=\"read\"/>\n"
           "  <property name=\"IconThemePath\" type=\"as\" access=\"read\"/>\n"
           "  <method name=\"GetLayout\"><arg type=\"i\" name=\"parentId\" direction=\"in\"/>"
           "<arg type=\"i\" name=\"recursionDepth\" direction=\"in\"/>"
           "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
           "<arg type=\"u\" name=\"revision\" direction=\"out\"/>"
           "<arg type=\"(ia{sv}av)\" name=\"layout\" direction=\"out\"/></method>\n"
           "  <method name=\"GetGroupProperties\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
           "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
           "<arg type=\"a(ia{sv})\" name=\"properties\" direction=\"out\"/></method>\n"
           "  <method name=\"GetProperty\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
           "<arg type=\"s\" name=\"name\" direction=\"in\"/>"
           "<arg type=\"v\" name=\"value\" direction=\"out\"/></method>\n"
           "  <method name=\"Event\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
           "<arg type=\"s\" name=\"eventId\" direction=\"in\"/>"
           "<arg type=\"v\" name=\"data\" direction=\"in\"/>"
           "<arg type=\"u\" name=\"timestamp\" direction=\"in\"/></method>\n"
           "  <method name=\"EventGroup\"><arg type=\"a(isvu)\" name=\"events\" direction=\"in\"/>"
           "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>\n"
           "  <method name=\"AboutToShow\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
           "<arg type=\"b\" name=\"needUpdate\" direction=\"out\"/></method>\n"
           "  <method name=\"AboutToShowGroup\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
           "<arg type=\"ai\" name=\"updatesNeeded\" direction=\"out\"/>"
           "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>\n"
           "  <signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\" name=\"updatedProps\"/>"
           "<arg type=\"a(ias)\" name=\"removedProps\"/></signal>\n"
           "  <signal name=\"LayoutUpdated\"><arg type=\"u\" name=\"revision\"/>"
           "<arg type=\"i\" name=\"parent\"/></signal>\n"
           "  <signal name=\"ItemActivationRequested\"><arg type=\"i\" name=\"id\"/>"
           "<arg type=\"u\" name=\"timestamp\"/></signal>\n"
           " </interface>\n"
           " <interface name=\"org.freedesktop.DBus.Properties\">\n"
           "  <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
           "<arg type=\"v\" direction=\"out\"/></method>\n"
           "  <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/>"
           "</method>\n"
           " </interface>\n";
}

namespace {

MethodResult menu_method(const std::shared_ptr<TrayShared>& shared, const dbus::IncomingCall& call) {
    const auto& args = call.args;
    const std::string& m = call.member;
    if (m == "GetLayout") {
        // The third argument is not checked here; if it is not an array, string_items gives an
        // empty name list.
        if (args.size() != 3 || !args[0].get_if<std::int32_t>() || !args[1].get_if<std::int32_t>())
            return std::unexpected(invalid_args("expected (iias)"));
        std::int32_t parent = *args[0].get_if<std::int32_t>();
        std::int32_t depth = *args[1].get_if<std::int32_t>();
        std::vector<std::string> names = string_items(args, 2);
        // The revision and the layout are read under a single lock, so the tree a client receives
        // always matches the revision sent with it.
        return shared->with_state([&](const TrayShared::State& s) -> MethodResult {
            // Parent 0 lays out the whole menu beneath the synthetic root rather than searching
            // the tree.
            if (parent == 0)
                return std::vector<Value>{Value(s.revision), layout_value(0, root_properties(), s.menu, depth, names)};
            const MenuNode* node = find_node(s.menu, parent);
            if (!node) return std::unexpected(no_entry(parent));
            return std::vector<Value>{Value(s.revision),
                                      layout_value(node->id, node_properties(*node), node->children, depth, names)};
        });
    }
    if (m == "Event") {
        if (args.size() < 2 || !args[0].get_if<std::int32_t>() || !args[1].get_if<dbus::String>())
            return std::unexpected(invalid_args("expected (isvu)"));
        std::int32_t id = *args[0].get_if<std::int32_t>();
        // menu_event returns false only for an unknown id, so events on disabled items still reply
        // with success.
        if (!menu_event(*shared, id, args[1].get_if<dbus::String>()->text)) return std::unexpected(no_entry(id));
        return std::vector<Value>{};
    }
    if (m == "EventGroup") {
        // Malformed elements are skipped without being reported, and only unknown ids go into
        // idErrors. Each event takes the state lock on its own, so the menu could be replaced
        // between two elements.
        std::vector<Value> errors;
        if (!args.empty())
            if (const dbus::Array* array = args[0].get_if<dbus::Array>())
                for (const Value& element : array->items()) {
                    const std::vector<Value>* fields = element.as_struct();
                    if (!fields || fields->size() < 2) continue;
                    auto* id = (*fields)[0].get_if<std::int32_t>();
                    auto* event_id = (*fields)[1].get_if<dbus::String>();
                    if (!id || !event_id) continue;
                    if (!menu_event(*shared, *id, event_id->text)) errors.emplace_back(*id);
                }
        return std::vector<Value>{Value::array("i", std::move(errors))};
    }
    if (m == "GetGroupProperties") {
        std::vector<std::int32_t> ids = int_items(args, 0);
        std::vector<std::string> names = string_items(args, 1);
        std::vector<std::pair<std::int32_t, PropertyList>> items;
        shared->with_state([&](const TrayShared::State& s) {
            // An empty id list means every node, in pre-order. The root, id 0, is left out unless
            // it is asked for by name.
            if (ids.empty()) {
                std::vector<const MenuNode*> all;
                pre_order(s.menu, all);
                for (const MenuNode* n : all) items.emplace_back(n->id, node_properties(*n));
                return;
            }
            // Unknown ids are dropped from the reply without an error.
            for (std::int32_t id : ids) {
                if (id == 0)
                    items.emplace_back(0, root_properties());
                else if (const MenuNode* n = find_node(s.menu, id))
                    items.emplace_back(id, node_properties(*n));
            }
        });
        return std::vector<Value>{Value::array("(ia{sv})", dbus::group_properties(items, names))};
    }
    if (m == "GetProperty") {
        if (args.size() != 2 || !args[0].get_if<std::int32_t>() || !args[1].get_if<dbus::String>())
            return std::unexpected(invalid_args("expected (is)"));
        std::int32_t id = *args[0].get_if<std::int32_t>();
        const std::string& name = args[1].get_if<dbus::String>()->text;
        std::optional<PropertyList> props = shared->with_state([&](const TrayShared::State& s) -> std::optional<PropertyList> {
            if (id == 0) return root_properties();
            if (const MenuNode* n = find_node(s.menu, id)) return node_properties(*n);
            return std::nullopt;
        });
        // The id check comes before the name check, so an unknown id is reported as no_entry even
        // when the name is also bad.
        if (!props) return std::unexpected(no_entry(id));
        const Value* v = dbus::find_named_value(*props, name);
        if (!v) return std::unexpected(dbus::unknown_property_reply(name));
        return std::vector<Value>{Value::variant(*v)};
    }
    // Always reports that no update is needed, because opening a menu never changes the tree.
    if (m == "AboutToShow") return std::vector<Value>{Value(false)};
    if (m == "AboutToShowGroup") {
        std::vector<std::int32_t> ids = int_items(args, 0);
        std::vector<Value> errors;
        shared->with_state([&](const TrayShared::State& s) {
            for (std::int32_t id : ids)
                if (id != 0 && !find_node(s.menu, id)) errors.emplace_back(id);
        });
        // updatesNeeded is always empty. idErrors lists only the nonzero ids that are not in the
        // tree.
        return std::vector<Value>{Value::array("i", {}), Value::array("i", std::move(errors))};
    }
    return std::unexpected(dbus::unknown_method_reply(call));
}

}  // namespace

// Introspect is answered whether or not the call names an interface. Any other call without an
// interface is treated as a dbusmenu call, and calls to the Properties interface go to the shared
// property handler.
MethodResult serve_menu(const std::shared_ptr<TrayShared>& shared, const dbus::IncomingCall& call) {
    const std::optional<std::string>& iface = call.interface;
    if ((iface && *iface == "org.freedesktop.DBus.Introspectable" && call.member == "Introspect") ||
        (!iface && call.member == "Introspect"))
        return std::vector<Value>{Value::str(dbus::introspection_xml(menu_interface_xml(), {}))};
    if (!iface || *iface == kMenuInterface) return menu_method(shared, call);
    if (*iface == "org.freedesktop.DBus.Properties")
        return serve_properties(
            call, kMenuInterface,
            [] {
                std::vector<std::pair<std::string, Value>> all;
                // Each of these names is one menu_property answers, so the dereference always has
                // a value. The list must match the properties declared in menu_interface_xml.
                for (std::string_view name : {"Version", "TextDirection", "Status", "IconThemePath"})
                    all.emplace_back(std::string(name), *menu_property(name));
                return all;
            },
            [](std::string_view name) { return menu_property(name); });
    return std::unexpected(dbus::unknown_method_reply(call));
}

// Replaces the tree and bumps the revision under one lock, then emits LayoutUpdated after the lock
// is released. If emitting fails, the error is returned, but the new menu is already in place.
dbus::Result<void> set_menu(TrayRegistration& reg, std::vector<MenuNode> nodes) {
    std::uint32_t revision = reg.shared->with_state([&](TrayShared::State& s) {
        s.menu = std::move(nodes);
        return ++s.revision;
    });
    // A parent of 0 tells hosts that the whole menu, from the root down, has changed, so they
    // should fetch it again with GetLayout.
    Value args[] = {Value(revision), Value(std::int32_t{0})};
    return reg.connection.emit_signal(kMenuPath, kMenuInterface, "LayoutUpdated", args);
}

}  // namespace kiv::platform::tray
