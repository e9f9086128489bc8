/*
 * Holds the node store and keeps a platform widget tree in step with it through a Backend. Nodes
 * live in versioned slots with a free list, so a removed node's id stops resolving, and operations
 * on a node mostly do nothing once it is gone. Structure changes attach or detach the nearest
 * native views and call invalidation_walk, which flags nodes up to a layout boundary and sets
 * layout_pending_. layout_if_needed then measures and arranges each root, lays out list and
 * outline rows, and only then releases the widgets that free_subtree queued. Side tables keyed by
 * NodeId hold handlers, gestures, links, context menus and list and outline records. Each node
 * also keeps a ContentSummary mirroring its props, without text for secure fields.
 */
#include "kiv/core/native_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kiv/base/log.hpp"
#include "kiv/base/number_text.hpp"
#include "kiv/base/panic.hpp"
#include "kiv/core/core_state.hpp"
#include "kiv/core/element_id.hpp"
#include "kiv/core/tree.hpp"
#include "reactive_link.hpp"
#include "tree/cells.hpp"

namespace kiv::core {

namespace {

// Log target for this tree's warnings and debug messages.
constexpr const char* kTarget = "kiv_core::tree";
// A parent index with this value ends invalidation_walk.
constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;
// Caps the single-child chain walks in native_host, wrapper_ancestors and set_state_flag at 16
// steps.
constexpr int kWalkLimit = 16;

const TreeServices* services_or_null() {
    // Returns null once the thread's CoreState has been destroyed, so the helpers below fall back
    // to defaults during teardown.
    CoreState* cs = CoreState::current();
    return cs ? &cs->services : nullptr;
}

bool rtl() {
    auto* s = services_or_null();
    // Left-to-right and full motion are the defaults when services or their callbacks are missing.
    return s && s->is_rtl && s->is_rtl();
}

bool motion_reduced() {
    auto* s = services_or_null();
    return s && s->reduce_motion && s->reduce_motion();
}

// Debug form of an optional text: None, or Some("...") with quotes and backslashes escaped.
std::string debug_optional_text(const std::optional<std::string>& text) {
    // Escapes quotes, backslashes, newlines, tabs and carriage returns: the text a"b followed by a
    // newline prints as Some("a\"b\n").
    if (!text) return "None";
    std::string out = "Some(\"";
    for (char c : *text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += "\")";
    return out;
}

void fill_summary(ContentSummary& s, const Props& props) {
    // Only the first props type that matches fills the summary; any other props leave it at its
    // defaults.
    if (auto* p = std::any_cast<LabelProps>(&props)) {
        s.value_text = p->text;
    } else if (auto* p = std::any_cast<NavMenuProps>(&props)) {
        // No selection is stored as index -1, and the number copies the index.
        s.index = p->selected.value_or(-1);
        s.number = static_cast<double>(s.index);
    } else if (auto* p = std::any_cast<ButtonProps>(&props)) {
        s.value_text = p->label;
        s.checked = p->checked;
        s.enabled = p->enabled ? 1 : 0;
    } else if (auto* p = std::any_cast<ToggleProps>(&props)) {
        s.checked = p->on ? 1 : 0;
        s.enabled = p->enabled ? 1 : 0;
    } else if (auto* p = std::any_cast<SliderProps>(&props)) {
        s.number = p->value;
        s.enabled = p->enabled ? 1 : 0;
    } else if (auto* p = std::any_cast<TextFieldProps>(&props)) {
        // Secure text fields never put their text into the summary.
        if (!p->secure) s.value_text = p->text;
        s.enabled = p->enabled ? 1 : 0;
    } else if (auto* p = std::any_cast<ProgressProps>(&props)) {
        s.number = p->fraction.value_or(0.0);
        // checked is 1 when there is no fraction, and number then falls back to 0.
        s.checked = p->fraction ? 0 : 1;
    } else if (auto* p = std::any_cast<PickerProps>(&props)) {
        s.option_texts = p->options;
        // A selection past the end gives empty text but keeps its number. Selected 2 with options
        // a and b yields text "", number 2 and index 2. The index is clamped to the largest int64.
        s.value_text = p->selected < p->options.size() ? p->options[p->selected] : std::string{};
        s.number = static_cast<double>(p->selected);
        s.index = p->selected > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? std::numeric_limits<std::int64_t>::max()
                      : static_cast<std::int64_t>(p->selected);
        s.enabled = p->enabled ? 1 : 0;
    } else if (auto* p = std::any_cast<TextAreaProps>(&props)) {
        s.value_text = p->text;
    }
}

void picker_value_text(ContentSummary& s) {
    // A negative index reads as the first option: index -1 with options x and y gives "x". An
    // index past the end gives empty text.
    std::size_t i = s.index < 0 ? 0 : static_cast<std::size_t>(s.index);
    s.value_text = i < s.option_texts.size() ? s.option_texts[i] : std::string{};
}

// Mirrors an update record into the content summary. `secure` nodes never mirror text.
void mirror_update(ContentSummary& s, const Props& props, bool secure) {
    if (auto* u = std::any_cast<LabelUpdate>(&props)) {
        if (auto* v = std::get_if<LabelUpdate::Plain>(&u->value)) s.value_text = v->text;
        else if (auto* v = std::get_if<StyledText>(&u->value)) s.value_text = v->text;
    } else if (auto* u = std::any_cast<ButtonUpdate>(&props)) {
        if (auto* v = std::get_if<ButtonUpdate::Label>(&u->value)) s.value_text = v->text;
        else if (auto* v = std::get_if<ButtonUpdate::Content>(&u->value)) s.value_text = v->text;
        else if (auto* v = std::get_if<ButtonUpdate::Enabled>(&u->value)) s.enabled = v->on;
        else if (auto* v = std::get_if<ButtonUpdate::Checked>(&u->value)) s.checked = v->on;
    } else if (auto* u = std::any_cast<ToggleUpdate>(&props)) {
        // The On variant sets checked; every other variant sets enabled.
        if (u->variant == ToggleUpdate::Variant::On) s.checked = u->value;
        else s.enabled = u->value;
    } else if (auto* u = std::any_cast<SliderUpdate>(&props)) {
        if (auto* v = std::get_if<SliderUpdate::Value>(&u->value)) s.number = v->value;
        else if (auto* v = std::get_if<SliderUpdate::Enabled>(&u->value)) s.enabled = v->on;
    } else if (auto* u = std::any_cast<PickerUpdate>(&props)) {
        if (auto* v = std::get_if<PickerUpdate::Selected>(&u->value)) {
            s.index = v->position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(v->position);
            s.number = static_cast<double>(v->position);
        } else if (auto* v = std::get_if<PickerUpdate::Options>(&u->value)) {
            s.option_texts = v->options;
        } else if (auto* v = std::get_if<PickerUpdate::Enabled>(&u->value)) {
            s.enabled = v->on;
        }
        // Recomputed after every picker update, so new options or a new selection keep value_text
        // in line with the index.
        picker_value_text(s);
    } else if (auto* u = std::any_cast<TextFieldUpdate>(&props)) {
        if (auto* v = std::get_if<TextFieldUpdate::Text>(&u->value)) {
            if (!secure) s.value_text = v->text;
        } else if (auto* v = std::get_if<TextFieldUpdate::Enabled>(&u->value)) {
            s.enabled = v->on;
        }
    } else if (auto* u = std::any_cast<TextFieldInput>(&props)) {
        // Typed input is mirrored like set text, again except on secure nodes.
        if (!secure) s.value_text = u->text;
    } else if (auto* u = std::any_cast<TextAreaUpdate>(&props)) {
        if (auto* v = std::get_if<TextAreaUpdate::Text>(&u->value)) s.value_text = v->text;
    } else if (auto* u = std::any_cast<TextAreaInput>(&props)) {
        s.value_text = u->text;
    } else if (auto* u = std::any_cast<ProgressUpdate>(&props)) {
        // Dropping the fraction sets checked and zeroes number, as fill_summary does.
        if (std::holds_alternative<ProgressUpdate::NoFraction>(u->value)) {
            s.checked = 1;
            s.number = 0;
        } else if (auto* v = std::get_if<ProgressUpdate::Fraction>(&u->value)) {
            s.checked = 0;
            s.number = v->value;
        }
    } else if (auto* u = std::any_cast<NavUpdate>(&props)) {
        if (auto* v = std::get_if<NavUpdate::Selection>(&u->value)) {
            s.index = v->position.value_or(-1);
            s.number = static_cast<double>(s.index);
        }
    }
}

bool props_secure(const Props& props) {
    // Only text field props can mark a node secure at creation.
    if (auto* p = std::any_cast<TextFieldProps>(&props)) return p->secure;
    return false;
}

}  // namespace

std::string debug_text(NodeId id) {
    // Puts the index in the high 32 bits and the version in the low 32: index 3 with version 5
    // prints NodeId(12884901893).
    std::uint64_t v = (std::uint64_t{id.index} << 32) | id.version;
    return "NodeId(" + base::format_int(v) + ")";
}

std::size_t NodeIdHash::operator()(NodeId id) const noexcept {
    // Uses the same mixing as CellHash, applied to the id's u64 form; each map is built with its
    // own keys.
    std::uint64_t x = id.to_u64() ^ k0;
    x += 0x9E3779B97F4A7C15ull + k1;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

std::uint64_t cache_key(std::optional<double> v) noexcept {
    // Proposals are keyed in tenths: 12.34 and 12.36 become 123 and 124. An absent value becomes
    // all ones, NaN and anything rounding below zero become 0, and huge values saturate.
    if (!v) return ~std::uint64_t{0};
    double scaled = *v * 10.0;
    if (std::isnan(scaled)) return 0;
    double r = std::round(scaled);
    if (r < 0) return 0;
    return base::saturating_cast<std::uint64_t>(r);
}

// ---------------------------------------------------------------------------
// The layout context handed to layout objects.

class NativeTree::Context final : public LayoutContext {
public:
    // The origin places this node's children in the coordinate space of the nearest native widget.
    // It is 0 for a node with a view and the node's own position for one without.
    Context(NativeTree& tree, NodeId id, double ox, double oy, double w, double h) : tree_(tree) {
        node = id;
        origin_x = ox;
        origin_y = oy;
        width = w;
        height = h;
    }
    Size measure_child(NodeId child, const SizeProposal& p) override { return tree_.measure(child, p); }
    void place_child(NodeId child, const Rect& rect) override {
        Rect r = rect;
        // Under right-to-left, x is mirrored within this node's width: with width 100, a child at
        // x 10 and width 30 lands at x 60.
        if (rtl()) r.x = width - r.x - r.width;
        tree_.arrange(child, r, false, origin_x, origin_y);
    }
    void place_child_unmirrored(NodeId child, const Rect& rect) override {
        // For layouts that place their children in visual order themselves.
        tree_.arrange(child, rect, false, origin_x, origin_y);
    }
    LayoutOptions child_options(NodeId child) override {
        const TreeNode* n = tree_.get(child);
        return n ? n->options : LayoutOptions{};
    }
    std::vector<NodeId> child_children(NodeId child) override {
        const TreeNode* n = tree_.get(child);
        return n ? n->children : std::vector<NodeId>{};
    }
    Size measure_native(const SizeProposal& p) override {
        TreeNode* n = tree_.get(node);
        if (!n || !n->native_view) return {};
        NativeView view = n->native_view;
        // View and kind are copied before the backend runs, so nothing points into the slot vector
        // during the call.
        std::string kind = n->kind;
        return tree_.backend_->measure_widget(view, kind, p);
    }
    std::optional<double> child_baseline(NodeId child, double w, double h) override {
        return tree_.child_baseline(child, w, h);
    }
    void set_content_size(double w, double h) override {
        TreeNode* n = tree_.get(node);
        if (!n) return;
        // The content size is made finite before it is stored and sent to the native view as a
        // size request.
        const Rect safe = layout::finite_rect(Rect{0, 0, w, h});
        n->content_size = Size{safe.width, safe.height};
        if (n->native_view) {
            NativeView view = n->native_view;
            tree_.backend_->set_size_request(view, safe.width, safe.height);
        }
    }
    // Layouts see no scroll bar thickness, and overflow reports are ignored.
    double scroll_bar_thickness(bool) override { return 0.0; }
    void report_overflow() override {}

private:
    NativeTree& tree_;
};

// ---------------------------------------------------------------------------
// Store.

NativeTree::NativeTree(std::unique_ptr<Backend> backend, NativeView content_view, double width, double height)
    : backend_(std::move(backend)),
      handlers_(0, [] { auto k = next_hash_keys(); return NodeIdHash{k.first, k.second}; }()),
      gestures_(0, [] { auto k = next_hash_keys(); return NodeIdHash{k.first, k.second}; }()),
      links_(0, [] { auto k = next_hash_keys(); return NodeIdHash{k.first, k.second}; }()),
      list_views_(0, [] { auto k = next_hash_keys(); return NodeIdHash{k.first, k.second}; }()),
      outline_views_(0, [] { auto k = next_hash_keys(); return NodeIdHash{k.first, k.second}; }()),
      context_menus_(0, [] { auto k = next_hash_keys(); return NodeIdHash{k.first, k.second}; }()) {
    // Slot 0 is never handed out, so an id with index 0 never resolves.
    slots_.push_back(Slot{});  // reserved slot 0, version 0
    // free_head_ equal to the slot count means the free list is empty.
    free_head_ = 1;
    TreeNode root;
    root.kind = "kiv.container";
    root.native_view = std::move(content_view);
    root.layout = layout::single_child();
    root.owner = detail::root_owner();
    root.summary.enabled = 0;
    root.layout_boundary = 1;
    // The main root takes slot 1 and becomes the first root entry, which root(), set_viewport_size
    // and other fallbacks read.
    NodeId id = store(std::move(root));
    roots_.push_back(RootEntry{id, width, height});
    // Nothing has been measured yet, so the first layout_if_needed runs a full pass.
    layout_pending_ = 1;
}

NativeTree::~NativeTree() = default;

TreeNode* NativeTree::get(NodeId id) noexcept {
    // An id resolves only when its slot is in range, occupied and of the same version. Removal
    // bumps the version, so stale ids return null even after the slot is reused.
    if (id.index >= slots_.size()) return nullptr;
    Slot& s = slots_[id.index];
    if (s.version != id.version || !s.node) return nullptr;
    return &*s.node;
}

const TreeNode* NativeTree::node(NodeId id) const noexcept {
    return const_cast<NativeTree*>(this)->get(id);
}

NodeId NativeTree::store(TreeNode node) {
    std::uint32_t index;
    // A freed slot is reused first. take_slot left its version even, and setting the low bit makes
    // it odd again: a slot goes 1 live, 2 free, 3 live, so an id from its first life no longer
    // matches.
    if (free_head_ < slots_.size()) {
        index = free_head_;
        Slot& s = slots_[index];
        free_head_ = s.next_free;
        s.version |= 1u;
        s.node.emplace(std::move(node));
    } else {
        // Past this many slots the store panics instead of growing.
        if (slots_.size() >= 0xFFFFFFFFull) kiv::panic("kiv: the node store is full (4294967295 slots)");
        index = static_cast<std::uint32_t>(slots_.size());
        Slot s;
        s.version = 1;
        s.node.emplace(std::move(node));
        slots_.push_back(std::move(s));
        // Appending keeps the free list empty, which free_head_ equal to the slot count marks.
        free_head_ = static_cast<std::uint32_t>(slots_.size());
    }
    ++live_count_;
    return NodeId{slots_[index].version, index};
}

TreeNode NativeTree::take_slot(NodeId id) {
    // The slot must hold a node. Only the slot is cleared; child lists, parents and side tables
    // keep any references to the id, and these stop resolving.
    Slot& s = slots_[id.index];
    TreeNode n = std::move(*s.node);
    s.node.reset();
    s.next_free = free_head_;
    free_head_ = id.index;
    --live_count_;
    s.version += 1;
    return n;
}

bool NativeTree::is_root(NodeId id) const noexcept {
    // Linear search over the root list.
    return std::any_of(roots_.begin(), roots_.end(), [&](const RootEntry& r) { return r.node == id; });
}

// ---------------------------------------------------------------------------
// Native structure helpers.

NodeId NativeTree::native_ancestor(NodeId id) {
    // Climbs the parents to the nearest node with a native view, the node itself included. The
    // walk ends at a missing parent or a self-parent, and the first root then stands in; an empty
    // root list panics.
    NodeId cur = id;
    for (TreeNode* n = get(cur); n; ) {
        if (n->native_view) return cur;
        if (n->parent == cur) break;
        cur = n->parent;
        n = get(cur);
    }
    if (roots_.empty()) kiv::panic("kiv: index out of bounds: the root list is empty");
    return roots_.front().node;
}

void NativeTree::collect_native_frontier(NodeId id, std::vector<NodeId>& out) {
    // Collects, in child order, the nearest descendants that have a native view, without
    // descending into them; the node itself is never included. Children are pushed in reverse so
    // the first child pops first.
    TreeNode* n = get(id);
    if (!n) return;
    std::vector<NodeId> stack(n->children.rbegin(), n->children.rend());
    while (!stack.empty()) {
        NodeId c = stack.back();
        stack.pop_back();
        TreeNode* cn = get(c);
        if (!cn) continue;
        if (cn->native_view) {
            out.push_back(c);
        } else {
            stack.insert(stack.end(), cn->children.rbegin(), cn->children.rend());
        }
    }
}

std::vector<NodeId> NativeTree::native_views_of(NodeId id) {
    std::vector<NodeId> out;
    TreeNode* n = get(id);
    if (!n) return out;
    // A node with a view stands for its whole subtree.
    if (n->native_view) out.push_back(id);
    else collect_native_frontier(id, out);
    return out;
}

bool NativeTree::count_native_before(NodeId id, NodeId target, std::size_t& counter) {
    // Counts each native view met before target in document order, descending only into children
    // without a view. Returns true once target is found.
    TreeNode* n = get(id);
    if (!n) return false;
    std::vector<NodeId> children = n->children;
    for (NodeId c : children) {
        if (c == target) return true;
        TreeNode* cn = get(c);
        if (!cn) continue;
        if (cn->native_view) {
            ++counter;
        } else if (count_native_before(c, target, counter)) {
            return true;
        }
    }
    return false;
}

std::size_t NativeTree::native_index(NodeId ancestor, NodeId node) {
    // `node` hangs below `ancestor` through view-less nodes only (the ancestor is the
    // nearest one with a view), so it is never inside a native child of the ancestor:
    // a native child counts one, and a view-less child is walked once, counting its
    // frontier until `node` turns up in it.
    std::size_t count = 0;
    // Suppose the children are A (native) and W (no view, children C native and N). N's index is
    // then 2: A counts 1, W is walked, C counts 2, and N stops the walk.
    TreeNode* a = get(ancestor);
    if (!a) return 0;
    std::vector<NodeId> children = a->children;
    for (NodeId c : children) {
        if (c == node) break;
        TreeNode* cn = get(c);
        if (!cn) continue;
        if (cn->native_view) {
            ++count;
            continue;
        }
        if (count_native_before(c, node, count)) break;
    }
    return count;
}

void NativeTree::insert_at(NodeId parent, NodeId child, std::size_t index) {
    // Everything is checked before anything changes, so a contained failure leaves no
    // dangling id in a child list.
    if (!get(parent)) kiv::panic("attach to missing parent");
    if (!get(child)) kiv::panic("attach missing child");
    // The native parent is the nearest view at or above parent, which may be parent itself.
    NodeId a = native_ancestor(parent);
    TreeNode* an = get(a);
    if (!an || !an->native_view) kiv::panic("native ancestor");
    NativeView parent_view = an->native_view;

    TreeNode* p = get(parent);
    // The index is clamped to the child count, so any large index appends.
    std::size_t at = std::min(index, p->children.size());
    p->children.insert(p->children.begin() + static_cast<std::ptrdiff_t>(at), child);
    get(child)->parent = parent;

    // Each view is attached after the child is in the list. Its position therefore counts the
    // views among its new siblings and, in a subtree with several frontier views, the ones
    // attached before it.
    for (NodeId n : native_views_of(child)) {
        std::size_t pos = native_index(a, n);
        NativeView view = get(n)->native_view;
        backend_->attach_child(parent_view, view, pos);
    }
    invalidation_walk(parent);
}

// ---------------------------------------------------------------------------
// Structure operations.

NodeId NativeTree::create_node(std::string_view kind, Props props, LayoutRef layout, const LayoutOptions& options,
                               bool make_native_view, std::uint8_t layout_boundary, OwnerKey owner) {
    TreeNode n;
    // The summary and the secure flag come from the initial props; a missing layout falls back to
    // native_leaf.
    fill_summary(n.summary, props);
    n.kind = std::string(kind);
    n.layout = layout ? std::move(layout) : layout::native_leaf();
    n.owner = owner;
    n.options = options;
    n.layout_boundary = layout_boundary;
    n.secure = props_secure(props) ? 1 : 0;
    NodeId id = store(std::move(n));
    // The widget is created after the node is stored, so the backend receives the node's id; the
    // node is then looked up again to take the view.
    if (make_native_view) {
        NativeView view = backend_->create_widget(kind, props, id.to_u64());
        if (TreeNode* stored = get(id)) stored->native_view = std::move(view);
    }
    return id;
}

void NativeTree::append_child(NodeId parent, NodeId child) {
    // A missing parent still reaches insert_at, which panics.
    TreeNode* p = get(parent);
    insert_at(parent, child, p ? p->children.size() : 0);
}

void NativeTree::insert_child(NodeId parent, NodeId child, std::size_t index) { insert_at(parent, child, index); }

bool NativeTree::reparent(NodeId node, NodeId new_parent) {
    TreeNode* n = get(node);
    // Returns true without any change when the node already sits under new_parent. Returns false
    // for missing nodes, for roots, and for moves into the node's own subtree, found by climbing
    // from new_parent.
    if (!n || !get(new_parent)) return false;
    NodeId old_parent = n->parent;
    if (old_parent == new_parent) return true;
    if (is_root(node)) return false;
    for (NodeId cur = new_parent;;) {
        if (cur == node) return false;
        TreeNode* cn = get(cur);
        if (!cn || cn->parent == cur) break;
        cur = cn->parent;
    }
    // Native views are detached from the old native ancestor before the child lists change;
    // insert_at then attaches them under the new one.
    NodeId a = native_ancestor(old_parent);
    TreeNode* an = get(a);
    if (an && an->native_view) {
        NativeView pv = an->native_view;
        for (NodeId v : native_views_of(node)) {
            NativeView cv = get(v)->native_view;
            backend_->remove_child(pv, cv);
        }
    }
    if (TreeNode* op = get(old_parent)) {
        std::erase(op->children, node);
        invalidation_walk(old_parent);
    }
    TreeNode* np = get(new_parent);
    insert_at(new_parent, node, np->children.size());
    layout_pending_ = 1;
    return true;
}

void NativeTree::touch_native_views(const std::vector<NodeId>& nodes) {
    std::vector<NativeView> held;
    for (NodeId id : nodes)
        if (TreeNode* n = get(id); n && n->native_view) held.push_back(n->native_view);
}

void NativeTree::set_children(NodeId node, std::vector<NodeId> children) {
    // Only the child list changes here, and equal lists return early without invalidating.
    if (TreeNode* n = get(node)) {
        if (n->children == children) return;
        n->children = std::move(children);
    }
    invalidation_walk(node);
}

void NativeTree::remove(NodeId node) { remove_node(node); }

void NativeTree::remove_node(NodeId node) {
    // A missing node has no parent, but free_subtree still runs and drops side-table entries keyed
    // by its id.
    TreeNode* n = get(node);
    std::optional<NodeId> parent;
    if (n) parent = n->parent;
    if (parent) {
        if (TreeNode* p = get(*parent)) std::erase(p->children, node);
        // The subtree's frontier views are detached from the parent's native ancestor before the
        // subtree is freed.
        NodeId a = native_ancestor(*parent);
        TreeNode* an = get(a);
        if (an && an->native_view && n) {
            NativeView pv = an->native_view;
            for (NodeId v : native_views_of(node)) {
                NativeView cv = get(v)->native_view;
                backend_->remove_child(pv, cv);
            }
        }
    }
    free_subtree(node);
    if (parent) invalidation_walk(*parent);
    layout_pending_ = 1;
}

void NativeTree::free_subtree(NodeId top) {
    // Walks with an explicit stack, so deep trees do not recurse.
    std::vector<NodeId> stack{top};
    while (!stack.empty()) {
        NodeId id = stack.back();
        stack.pop_back();
        // Context menus and list or outline records are dropped before the liveness check, so they
        // go even for an id that no longer resolves.
        context_menus_.erase(id);
        // Cells of a removed list or outline go with it, though no child list holds
        // their hosts; their rows' owners end once the tree access is over.
        if (auto it = list_views_.find(id); it != list_views_.end()) {
            ListViewRecord view = std::move(it->second);
            list_views_.erase(it);
            for (auto& [key, cell] : view.cells) {
                detail::defer_dispose(cell.row_owner);
                stack.push_back(cell.host);
            }
        }
        if (auto it = outline_views_.find(id); it != outline_views_.end()) {
            OutlineViewRecord view = std::move(it->second);
            outline_views_.erase(it);
            for (auto& [key, cell] : view.cells) {
                detail::defer_dispose(cell.row_owner);
                stack.push_back(cell.host);
            }
        }
        if (!get(id)) continue;
        TreeNode n = take_slot(id);
        handlers_.erase(id);
        gestures_.erase(id);
        links_.erase(id);
        // Keeps transitions_ equal to the number of live nodes with a transition;
        // transition_in_force uses this count to skip its walk.
        if (n.transition && transitions_ > 0) --transitions_;
        if (n.native_view) {
            // A cell host's view is the container it was given at creation; here its reference is
            // dropped rather than queued for release.
            if (n.kind == "kiv.list_cell") {
                n.native_view = NativeView{};
                // A detached cell host had an owner of its own.
                if (n.parent == NodeId::null()) detail::defer_dispose(n.owner);
            } else {
                // Other widgets are released only at the end of the next layout_if_needed, after
                // layout.
                pending_releases_.push_back(PendingRelease{n.kind, std::move(n.native_view)});
            }
        }
        stack.insert(stack.end(), n.children.begin(), n.children.end());
    }
}

bool NativeTree::contains(NodeId node) { return get(node) != nullptr; }

std::size_t NativeTree::child_count(NodeId node) {
    TreeNode* n = get(node);
    return n ? n->children.size() : 0;
}

std::optional<NodeId> NativeTree::first_child(NodeId node) {
    TreeNode* n = get(node);
    if (!n || n->children.empty()) return std::nullopt;
    return n->children.front();
}

std::optional<NodeId> NativeTree::parent(NodeId node) {
    TreeNode* n = get(node);
    if (!n) return std::nullopt;
    // A null parent, a version-0 parent, or a node that is its own parent all count as no parent.
    if (n->parent == NodeId::null() || n->parent.version == 0 || n->parent == node) return std::nullopt;
    return n->parent;
}

std::optional<std::string_view> NativeTree::kind(NodeId node) {
    TreeNode* n = get(node);
    if (!n) return std::nullopt;
    return std::string_view(n->kind);
}

std::optional<NativeView> NativeTree::native_view(NodeId node) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return std::nullopt;
    return n->native_view;
}

std::optional<Rect> NativeTree::frame(NodeId node) {
    TreeNode* n = get(node);
    return n ? n->frame : std::nullopt;
}

std::optional<NodeId> NativeTree::native_host(NodeId node) {
    // Follows single-child links down to a native view: a wrapper around a wrapper around a button
    // yields the button. A branching node, a leaf without a view, or a chain longer than 16 steps
    // yields nothing.
    NodeId cur = node;
    for (int i = 0; i < kWalkLimit; ++i) {
        TreeNode* n = get(cur);
        if (!n) return std::nullopt;
        if (n->native_view) return cur;
        if (n->children.size() != 1) return std::nullopt;
        cur = n->children.front();
    }
    return std::nullopt;
}

std::vector<NodeId> NativeTree::wrapper_ancestors(NodeId node) {
    // Climbs through parents that have no view and exactly one child. It stops at the first that
    // does not qualify, or after 16.
    std::vector<NodeId> out;
    TreeNode* n = get(node);
    NodeId cur = node;
    while (n && out.size() < static_cast<std::size_t>(kWalkLimit)) {
        NodeId p = n->parent;
        if (p == cur) break;
        TreeNode* pn = get(p);
        if (!pn || pn->native_view || pn->children.size() != 1) break;
        out.push_back(p);
        cur = p;
        n = pn;
    }
    return out;
}

void NativeTree::set_link(NodeId inner, NodeId outer) {
    // Self-links are ignored; route_event follows these links upward.
    if (inner == outer) return;
    links_[inner] = outer;
}

void NativeTree::copy_flag(NodeId node, NodeId source) {
    TreeNode* src = get(source);
    // A missing source copies 0.
    std::uint8_t v = src ? src->options.edge_to_edge : 0;
    if (TreeNode* n = get(node)) n->options.edge_to_edge = v;
}

void NativeTree::set_state_flag(NodeId node, std::uint8_t flag) {
    // The flag goes on the node and on its single-child wrapper ancestors. It also goes down the
    // node's single-child chain as far as the first native descendant, within 16 moves.
    if (TreeNode* n = get(node)) n->summary.focused = flag;
    for (NodeId w : wrapper_ancestors(node))
        if (TreeNode* wn = get(w)) wn->summary.focused = flag;
    NodeId cur = node;
    for (int moves = 0; moves <= kWalkLimit; ++moves) {
        TreeNode* n = get(cur);
        if (!n) break;
        if (n->native_view && !(cur == node)) {
            n->summary.focused = flag;
            break;
        }
        if (n->children.size() != 1 || moves == kWalkLimit) break;
        cur = n->children.front();
        if (TreeNode* cn = get(cur)) cn->summary.focused = flag;
    }
    // The thread's focused node is set when the flag is non-zero. Clearing resets it only when it
    // still names this node.
    if (CoreState* cs = CoreState::current()) {
        if (flag != 0) cs->focused = node;
        else if (cs->focused == node) cs->focused = NodeId{};
    }
}

std::optional<NodeId> NativeTree::view_of_cell_host(NodeId host) {
    // Linear scan over every cell of every list and outline.
    for (auto& [list, view] : list_views_)
        for (auto& [key, cell] : view.cells)
            if (cell.host == host) return list;
    for (auto& [outline, view] : outline_views_)
        for (auto& [key, cell] : view.cells)
            if (cell.host == host) return outline;
    return std::nullopt;
}

std::optional<NodeId> NativeTree::find_by_id(std::string_view id) {
    // A match is preferred when its chain of parents reaches the active root, which services
    // supply or the first root stands in for.
    std::optional<NodeId> active;
    if (auto* s = services_or_null(); s && s->active_root) active = s->active_root();
    if (!active) {
        if (roots_.empty()) kiv::panic("kiv: index out of bounds: the root list is empty");
        active = roots_.front().node;
    }
    std::optional<NodeId> fallback;
    // Slots are scanned in index order, so among equal matches the lowest slot wins. Stashed ids
    // are kept outside element_id and are not found.
    for (std::uint32_t i = 1; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (!s.node || !s.node->element_id || *s.node->element_id != id) continue;
        NodeId match{s.version, i};
        NodeId cur = match;
        // The climb is bounded by the slot count, so a cycle in parent links cannot loop forever.
        for (std::size_t steps = 0; steps <= slots_.size(); ++steps) {
            if (is_root(cur)) {
                if (cur == *active) return match;
                break;
            }
            TreeNode* cn = get(cur);
            if (!cn) break;
            // A detached cell host continues the climb from the list or outline that owns it; a
            // host that no record owns ends it.
            if (cn->kind == "kiv.list_cell" && cn->parent == NodeId::null()) {
                auto owner = view_of_cell_host(cur);
                if (!owner) break;
                cur = *owner;
                continue;
            }
            if (cn->parent == cur || !get(cn->parent)) break;
            cur = cn->parent;
        }
        // When no match lies under the active root, the first match anywhere is returned.
        if (!fallback) fallback = match;
    }
    return fallback;
}

std::vector<NodeSnapshot> NativeTree::node_snapshots() {
    std::vector<NodeSnapshot> out;
    for (std::uint32_t i = 1; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        // Only nodes with both an element id and a native view appear.
        if (!s.node || !s.node->element_id || !s.node->native_view) continue;
        NativeView view = s.node->native_view;
        NodeSnapshot snap;
        snap.element_id = *s.node->element_id;
        snap.kind = s.node->kind;
        snap.semantics = s.node->semantics;
        snap.native = backend_->describe_native(view);
        // Secure nodes report no texts.
        if (s.node && s.node->secure) snap.native.texts.clear();
        out.push_back(std::move(snap));
    }
    return out;
}

std::any NativeTree::widget_record(const NativeView& view) { return backend_->widget_record(view); }

std::optional<WindowFrame> NativeTree::window_frame(NodeId node) {
    if (TreeNode* n = get(node); n && n->native_view) {
        NativeView held = n->native_view;
        return backend_->window_frame(held);
    }
    return std::nullopt;
}

MenuFunction NativeTree::context_menu_source(NodeId node) {
    // Climbs from the node to the nearest node with a context menu. A fixed item list is wrapped
    // in a function that returns a copy of it.
    NodeId cur = node;
    for (std::size_t steps = 0; steps <= slots_.size(); ++steps) {
        TreeNode* n = get(cur);
        if (!n) return nullptr;
        if (auto it = context_menus_.find(cur); it != context_menus_.end()) {
            if (auto* f = std::get_if<MenuFunction>(&it->second)) return *f;
            auto items = std::get<std::vector<MenuItem>>(it->second);
            return std::make_shared<const std::function<std::vector<MenuItem>()>>(
                [items = std::move(items)] { return items; });
        }
        if (n->parent == cur) return nullptr;
        cur = n->parent;
    }
    return nullptr;
}

template <class F>
void NativeTree::for_each_in_subtree(NodeId top, F&& visit) {
    // Follows child lists only, so detached cell hosts under a list are not visited.
    std::vector<NodeId> stack{top};
    while (!stack.empty()) {
        NodeId id = stack.back();
        stack.pop_back();
        TreeNode* n = get(id);
        if (!n) continue;
        visit(*n);
        stack.insert(stack.end(), n->children.begin(), n->children.end());
    }
}

void NativeTree::stash_ids(NodeId top) {
    // Moves each id aside so that find_by_id and node_snapshots skip the node; nodes without an id
    // are left alone.
    for_each_in_subtree(top, [](TreeNode& n) {
        if (n.element_id) {
            n.stashed_id = std::move(n.element_id);
            n.element_id.reset();
        }
    });
}

void NativeTree::restore_ids(NodeId top) {
    for_each_in_subtree(top, [](TreeNode& n) {
        // An id set while another was stashed wins, and the stashed one is dropped.
        if (n.stashed_id) {
            if (!n.element_id) n.element_id = std::move(n.stashed_id);
            n.stashed_id.reset();
        }
    });
}

void NativeTree::invalidate_measures(NodeId top) {
    // Clears every measure cache in the subtree and marks each node measure-dirty, without
    // touching arrange flags or ancestors.
    for_each_in_subtree(top, [](TreeNode& n) {
        n.measure_dirty = 1;
        n.measure_cache.clear();
    });
}

std::optional<NodeId> NativeTree::link(NodeId inner) const {
    auto it = links_.find(inner);
    if (it == links_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::uint8_t> NativeTree::gestures(NodeId node) const {
    auto it = gestures_.find(node);
    return it == gestures_.end() ? std::vector<std::uint8_t>{} : it->second;
}

// ---------------------------------------------------------------------------
// Layout pass.

void NativeTree::invalidation_walk(NodeId from) {
    // Every node up the chain is marked for arrange. Measure dirtiness and caches are cleared up
    // to and including the first layout boundary. With a leaf under boundary B under the root, the
    // leaf and B are measured again, and the root is only arranged again. The walk stops at a
    // missing node, a parent index equal to kNoIndex, or a self-parent.
    NodeId cur = from;
    bool dirty = true;
    while (TreeNode* n = get(cur)) {
        n->needs_arrange = 1;
        if (dirty) {
            n->measure_dirty = 1;
            n->measure_cache.clear();
        }
        if (n->parent.index == kNoIndex) break;
        if (n->layout_boundary) dirty = false;
        if (n->parent == cur) break;
        cur = n->parent;
    }
    layout_pending_ = 1;
}

void NativeTree::invalidate_layout(NodeId node) { invalidation_walk(node); }

void NativeTree::request_layout() { layout_pending_ = 1; }

void NativeTree::invalidate_all() {
    // Also forgets each list and outline cell's laid-out width, so the next cell layout clears
    // that host's caches too.
    for (Slot& s : slots_) {
        if (!s.node) continue;
        s.node->measure_dirty = 1;
        s.node->needs_arrange = 1;
        s.node->measure_cache.clear();
    }
    for (auto& [node, view] : list_views_)
        for (auto& [key, cell] : view.cells) cell.laid_out_width.reset();
    for (auto& [node, view] : outline_views_)
        for (auto& [key, cell] : view.cells) cell.laid_out_width.reset();
    layout_pending_ = 1;
}

void NativeTree::set_viewport_size(double width, double height) {
    if (roots_.empty()) kiv::panic("kiv: index out of bounds: the root list is empty");
    RootEntry& r = roots_.front();
    // Only the first root is resized, and an unchanged size does nothing.
    if (width == r.width && height == r.height) return;
    r.width = width;
    r.height = height;
    invalidation_walk(r.node);
}

void NativeTree::layout_if_needed() {
    if (!layout_pending_) return;
    // The flag is cleared first, so anything invalidated during this pass sets it again and waits
    // for the next call.
    layout_pending_ = 0;
    std::size_t count = roots_.size();
    // Each entry is copied, and the loop is bounded by both the starting count and the current
    // size because layout may add or remove roots. Roots added during the pass wait for the next
    // one.
    for (std::size_t i = 0; i < count && i < roots_.size(); ++i) {
        RootEntry r = roots_[i];
        measure(r.node, SizeProposal{r.width, r.height});
        arrange(r.node, Rect{0, 0, r.width, r.height}, true, 0, 0);
    }
    relayout_rows();
    // The queue is moved out before any backend call, so releases queued by those calls go to the
    // next pass instead of into the vector being walked.
    std::vector<PendingRelease> releases = std::move(pending_releases_);
    pending_releases_.clear();
    for (PendingRelease& p : releases) {
        backend_->release_widget(p.kind, p.view);
        backend_->remove_from_stack(std::move(p.view));
    }
}

Size NativeTree::measure(NodeId node, const SizeProposal& proposal) {
    std::uint64_t wk = cache_key(proposal.width), hk = cache_key(proposal.height);
    TreeNode* n = get(node);
    if (!n) return {};
    // A cached size is used only while the node is not measure-dirty and the rounded proposal
    // matches.
    if (!n->measure_dirty) {
        for (const MeasureEntry& e : n->measure_cache)
            if (e.width_key == wk && e.height_key == hk) return Size{e.width, e.height};
    }
    LayoutRef layout = n->layout;
    // Layout and children are copied because the layout may change the node or the store while it
    // runs.
    std::vector<NodeId> children = n->children;
    Context cx(*this, node, 0, 0, 0, 0);
    Size result = layout->measure(cx, children, proposal);
    if (TreeNode* after = get(node)) {
        after->measure_dirty = 0;
        // The cache keeps up to four proposals; the fifth clears it and starts over.
        if (after->measure_cache.size() >= 4) after->measure_cache.clear();
        after->measure_cache.push_back(MeasureEntry{wk, hk, result.width, result.height});
    }
    return result;
}

void NativeTree::arrange(NodeId node, const Rect& rect, bool is_root, double origin_x, double origin_y) {
    TreeNode* n = get(node);
    if (!n) return;
    // Whatever arithmetic the parent's layout did, a node's rectangle is finite with a
    // non-negative size: frames reach the toolkit through placement, drawing,
    // animation and scrolling.
    const Rect safe = layout::finite_rect(Rect{origin_x + rect.x, origin_y + rect.y, rect.width, rect.height});
    const double ax = safe.x, ay = safe.y;
    const double w = safe.width, h = safe.height;
    LayoutRef layout = n->layout;
    std::vector<NodeId> children = n->children;
    const bool has_view = static_cast<bool>(n->native_view);
    // A node with a view gives its children a fresh origin at 0. A node without one passes its own
    // position, so its children land in the nearest native widget's space.
    const double cx0 = has_view ? 0 : ax, cy0 = has_view ? 0 : ay;

    // Roots and cover nodes are not placed through the backend here.
    if (has_view && !is_root && n->kind != "kiv.cover") {
        const Rect target{ax, ay, w, h};
        // A move is sent only when some edge differs by more than 0.25 from what was last sent,
        // which placed remembers.
        const bool unchanged = n->placed && std::abs(n->placed->x - target.x) <= 0.25 && std::abs(n->placed->y - target.y) <= 0.25 &&
                               std::abs(n->placed->width - target.width) <= 0.25 && std::abs(n->placed->height - target.height) <= 0.25;
        if (!unchanged) {
            NativeView view = n->native_view;
            const bool canvas = n->kind == "kiv.canvas";
            std::optional<Transition> t = transition_in_force(node);
            backend_->place_child(view, target, t);
            if (TreeNode* again = get(node)) again->placed = target;
            // Canvases get a resized event each time they are placed at a new rectangle.
            if (canvas) tree::emit_event(node.to_u64(), BackendEvent::resized(w, h));
        }
    }
    // The backend call may have changed the store, so the node is looked up again.
    n = get(node);
    if (!n) return;
    const std::optional<Rect> before = n->frame;
    n->frame = Rect{ax, ay, w, h};
    n->needs_arrange = 0;
    // Rows of a list rewrap when the list's width changes.
    if (before && n->kind == "kiv.list" && std::abs(before->width - w) > 0.25) {
        for (const NativeView& cell : measured_rows(node)) list_layout_cell(node, cell);
    }

    Context cx(*this, node, cx0, cy0, w, h);
    layout->place(cx, children, Rect{0, 0, w, h});
}

std::optional<double> NativeTree::child_baseline(NodeId child, double width, double height) {
    std::uint64_t wk = cache_key(width), hk = cache_key(height);
    TreeNode* n = get(child);
    if (!n) return std::nullopt;
    // A one-entry cache keyed by the rounded size. State 1 holds a value, 0 holds a known absence,
    // and 2 forces a new answer.
    if (!n->measure_dirty && n->baseline_state != 2 && n->baseline_wkey == wk && n->baseline_hkey == hk) {
        if (n->baseline_state == 0) return std::nullopt;
        return n->baseline_value;
    }
    std::optional<double> answer;
    // A leaf with a view asks the backend; anything else asks its layout.
    if (n->native_view && n->children.empty()) {
        NativeView view = n->native_view;
        std::string kind = n->kind;
        answer = backend_->measure_baseline(view, kind, width, height);
    } else {
        LayoutRef layout = n->layout;
        std::vector<NodeId> children = n->children;
        Context cx(*this, child, 0, 0, 0, 0);
        answer = layout->baseline(cx, children, width, height);
    }
    if (TreeNode* after = get(child)) {
        after->baseline_wkey = wk;
        after->baseline_hkey = hk;
        after->baseline_state = answer ? 1 : 0;
        after->baseline_value = answer.value_or(0);
    }
    return answer;
}

std::optional<Transition> NativeTree::transition_in_force(NodeId id) {
    // Reduced motion disables transitions. Otherwise an active animation from services wins over
    // node transitions.
    if (motion_reduced()) return std::nullopt;
    if (auto* s = services_or_null(); s && s->current_animation) {
        if (auto t = s->current_animation(); t && !t->is_none()) return t;
    }
    // When no node holds a transition, the walk up the parents is skipped.
    if (transitions_ == 0) return std::nullopt;
    NodeId cur = id;
    for (std::size_t steps = 0; steps <= slots_.size(); ++steps) {
        TreeNode* n = get(cur);
        if (!n) return std::nullopt;
        if (n->transition) return n->transition;
        if (n->parent == cur) return std::nullopt;
        cur = n->parent;
    }
    return std::nullopt;
}

void NativeTree::set_layout_flags(NodeId node, std::uint64_t packed) {
    TreeNode* n = get(node);
    if (!n) return;
    // Unpacks one word. Bits 0 to 15 give the span, where 0 keeps the old one. Bits 16 to 23 and
    // 24 to 31 give the two alignments, where 255 keeps the old one. Bit 32 sets grid_row to 1.
    // Span 3, cell alignment 2, row alignment kept and bit 32 set pack to 0x1FF020003.
    auto span = static_cast<std::uint16_t>(packed & 0xFFFF);
    auto first = static_cast<std::uint8_t>((packed >> 16) & 0xFF);
    auto second = static_cast<std::uint8_t>((packed >> 24) & 0xFF);
    if (span != 0) n->options.column_span = span;
    if (first != 255) n->options.cell_alignment = first;
    if (second != 255) n->options.row_alignment = second;
    if (packed & (std::uint64_t{1} << 32)) n->options.grid_row = 1;
}

void NativeTree::set_transition(NodeId node, const Transition& transition) {
    TreeNode* n = get(node);
    if (!n) return;
    // Only a change between none and some moves the transitions_ count.
    const bool was = n->transition.has_value();
    const bool now = !transition.is_none();
    if (now) n->transition = transition;
    else n->transition.reset();
    if (!was && now) ++transitions_;
    else if (was && !now && transitions_ > 0) --transitions_;
}

void NativeTree::animate_child(NodeId node, const MotionRecord& motion) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    // A node never arranged animates with a size of 0 by 0.
    double w = n->frame ? n->frame->width : 0, h = n->frame ? n->frame->height : 0;
    backend_->animate_position(view, motion, transition_in_force(node), w, h);
}

// ---------------------------------------------------------------------------
// Props and native adjustments.

void NativeTree::update_props(NodeId node, Props props, bool relayout) {
    TreeNode* n = get(node);
    if (!n) return;
    // The summary mirrors the update even for nodes without a native view.
    mirror_update(n->summary, props, n->secure != 0);
    if (n->native_view) {
        NativeView view = n->native_view;
        std::string kind = n->kind;
        backend_->update_widget(view, kind, props, transition_in_force(node));
    }
    // relayout marks the node and its ancestors through invalidation_walk.
    if (relayout) invalidation_walk(node);
}

void NativeTree::queue_draw(NodeId node, std::vector<CanvasCommand> commands) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    // The drawing is sized from the current frame, 0 by 0 before the first arrange.
    double w = n->frame ? n->frame->width : 0, h = n->frame ? n->frame->height : 0;
    backend_->redraw(view, commands, w, h);
}

TickHandle NativeTree::add_tick_callback(NodeId node, TickCallback callback) {
    TreeNode* n = get(node);
    // Without a native view an empty handle is returned.
    if (!n || !n->native_view) return TickHandle{};
    NativeView view = n->native_view;
    return backend_->add_tick_callback(view, std::move(callback));
}

void NativeTree::animate_opacity(NodeId node, double opacity) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    backend_->animate_opacity(view, transition_in_force(node), opacity);
}

void NativeTree::set_selectable(NodeId node, bool selectable) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    // The backend returns a replacement when the new setting needs another widget class. The
    // stored view is then swapped, and any earlier tweak is reported lost.
    auto replacement = backend_->set_selectable(view, selectable);
    if (!replacement) return;
    if (TreeNode* again = get(node)) {
        if (again->tweaked)
            log::warn(kTarget, "`.selectable()` rebuilt this widget as a different native class, discarding an earlier "
                               "tweak's changes — apply `.selectable()` BEFORE the tweak so it runs against the widget "
                               "that ships (docs/tweaks.md).");
        again->native_view = std::move(*replacement);
    }
}

void NativeTree::set_secure(NodeId node, const EntryOptions& options) {
    TreeNode* n = get(node);
    if (!n) return;
    // Setting secure only goes one way here: options without secure leave the flag as it was.
    // Mirrored text is cleared at once.
    if (options.secure) {
        n->secure = 1;
        n->summary.value_text.clear();
    }
    if (!n->native_view) return;
    NativeView view = n->native_view;
    auto replacement = backend_->set_entry_options(view, options);
    if (!replacement) return;
    if (TreeNode* again = get(node)) {
        if (again->tweaked)
            log::warn(kTarget, "a text field's `.secure()` rebuilt this widget as a different native class, discarding "
                               "an earlier tweak's changes (docs/tweaks.md).");
        again->native_view = std::move(*replacement);
        // Clearing frame and placed makes the next arrange place the new widget even if its
        // rectangle is unchanged; the walk schedules that arrange.
        again->frame.reset();
        again->placed.reset();
        invalidation_walk(node);
    }
}

void NativeTree::set_cursor(NodeId node, Cursor cursor) {
    // Cursor, drag region, focus and focusable settings go to the native host found down
    // single-child chains.
    auto host = native_host(node);
    if (!host) return;
    NativeView view = get(*host)->native_view;
    backend_->set_cursor(view, std::move(cursor));
}

void NativeTree::window_drag_region(NodeId node, std::uint8_t flag) {
    auto host = native_host(node);
    if (!host) {
        log::warn(kTarget, "window_drag_region found no native view under the target node; give the region a piece "
                           "with a native view (a background, a row)");
        return;
    }
    NativeView view = get(*host)->native_view;
    backend_->window_drag_region(view, flag);
}

void NativeTree::mark_tweaked(NodeId node) {
    // set_selectable and set_secure warn when they replace a widget marked here.
    if (TreeNode* n = get(node)) n->tweaked = 1;
}

bool NativeTree::toggle_split_pane(NodeId node) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return false;
    NativeView view = n->native_view;
    return backend_->toggle_split_pane(view);
}

void NativeTree::watch_overshoot(NodeId node, std::uint64_t target) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    backend_->on_edge_overshot(view, target);
}

void NativeTree::set_visible(NodeId node, bool visible) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    backend_->set_native_visible(view, visible);
}

void NativeTree::make_drag_source(NodeId node, DragPayloadProvider provider) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    backend_->make_drag_source(view, std::move(provider));
}

void NativeTree::make_drop_target(NodeId node, DropTargetDescription description) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    backend_->make_drop_target(view, std::move(description));
}

void NativeTree::set_selected_index(NodeId node, std::optional<std::int64_t> position) {
    TreeNode* n = get(node);
    if (!n) return;
    // No selection is stored as -1, and the number copies the index.
    n->summary.index = position.value_or(-1);
    n->summary.number = static_cast<double>(n->summary.index);
}

void NativeTree::set_value(NodeId node, std::string text, double number) {
    TreeNode* n = get(node);
    if (!n) return;
    n->summary.number = number;
    // The number is always stored; the text only for non-secure nodes.
    if (!n->secure) n->summary.value_text = std::move(text);
}

// ---------------------------------------------------------------------------
// Element ids and semantics.

void NativeTree::apply_semantics(NodeId id) {
    TreeNode* n = get(id);
    if (!n || !n->native_view) return;
    NativeView view = n->native_view;
    // The semantics are copied before the backend call.
    Semantics copy = n->semantics;
    backend_->set_accessible_identity(view, copy);
}

void NativeTree::set_id(NodeId node, std::string id) {
    TreeNode* n = get(node);
    if (!n) return;
    // mounted_ids_ records the base of every id ever set here and is never trimmed in this code.
    mounted_ids_.insert(std::string(element_id::base(id)));
    n->element_id = id;
    Semantics ident;
    ident.identifier = std::move(id);
    // The id also becomes the semantics identifier that is pushed to the native view.
    n->semantics.merge(ident);
    apply_semantics(node);
}

std::vector<std::string> NativeTree::mounted_ids() { return {mounted_ids_.begin(), mounted_ids_.end()}; }

void NativeTree::set_semantics(NodeId node, Semantics semantics) {
    TreeNode* n = get(node);
    if (!n) return;
    n->semantics.merge(semantics);
    // For a canvas, the summary text comes from its semantic value, or else from its label.
    if (n->kind == "kiv.canvas") {
        if (n->semantics.value) n->summary.value_text = *n->semantics.value;
        else if (n->semantics.label) n->summary.value_text = *n->semantics.label;
    }
    apply_semantics(node);
}

void NativeTree::announce(std::string text, std::uint8_t priority) { backend_->announce(text, priority); }

std::optional<std::string> NativeTree::element_id(NodeId node) {
    TreeNode* n = get(node);
    return n ? n->element_id : std::nullopt;
}

std::optional<ContentSummary> NativeTree::content_summary(NodeId node) {
    TreeNode* n = get(node);
    if (!n) return std::nullopt;
    return n->summary;
}

std::optional<Semantics> NativeTree::semantics(NodeId node) {
    TreeNode* n = get(node);
    if (!n) return std::nullopt;
    return n->semantics;
}

// ---------------------------------------------------------------------------
// Handlers, gestures, focus, menus, toolbars, scrolling.

void NativeTree::add_handler(NodeId node, NodeHandlerRef handler) { handlers_[node].push_back(std::move(handler)); }

std::vector<NodeHandlerRef> NativeTree::handlers(NodeId node) {
    // Returns a copy of the node's handler list.
    auto it = handlers_.find(node);
    return it == handlers_.end() ? std::vector<NodeHandlerRef>{} : it->second;
}

std::optional<NodeId> NativeTree::route_event(NodeId node, std::uint8_t code) {
    // Matches a node whose enabled gesture list holds the code.
    auto has = [&](NodeId id) {
        auto it = gestures_.find(id);
        return it != gestures_.end() && std::find(it->second.begin(), it->second.end(), code) != it->second.end();
    };
    if (has(node)) return node;
    // Without a link, only the node and its single-child wrapper ancestors are tried.
    NodeId from = node;
    // A linked node climbs its parents and returns the first one with the gesture. Reaching the
    // current link target moves the target on to that node's own link. A target with no link ends
    // the climb, and the wrapper search continues from where it stopped.
    if (auto link = links_.find(node); link != links_.end()) {
        NodeId target = link->second;
        NodeId cur = node;
        for (std::size_t steps = 0; steps <= slots_.size(); ++steps) {
            TreeNode* n = get(cur);
            if (!n) break;
            NodeId p = n->parent;
            if (p == cur || !get(p)) break;
            if (has(p)) return p;
            cur = p;
            if (p == target) {
                auto next = links_.find(target);
                if (next == links_.end()) break;
                target = next->second;
            }
        }
        from = cur;
    }
    for (NodeId w : wrapper_ancestors(from))
        if (has(w)) return w;
    return std::nullopt;
}

void NativeTree::enable_gesture(NodeId node, std::uint8_t code) {
    // The code is recorded even when no native host exists, so route_event can still find it.
    auto& list = gestures_[node];
    if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
    auto host = native_host(node);
    if (!host) {
        log::warn(kTarget,
                  "enable_gesture({}) found no native view under the target node — the gesture will not fire natively "
                  "(attach it to a piece with a native handle)",
                  to_string(static_cast<GestureKind>(code)));
        return;
    }
    TreeNode* h = get(*host);
    // A tap on a native button still attaches, after a warning.
    if (code == static_cast<std::uint8_t>(GestureKind::Tap) && h->kind == "kiv.button") {
        log::warn(kTarget,
                  "tap gesture attached to native button NodeId({}) (id: {}): use .action(...) instead of "
                  ".on_tap(...) or .on_tap_at(...). A separate gesture recognizer can delay pressed feedback and "
                  "bypass native keyboard, accessibility, and disabled behavior",
                  host->to_u64(), debug_optional_text(h->element_id));
    }
    NativeView view = h->native_view;
    backend_->attach_canvas_gestures(view, host->to_u64(), code);
}

void NativeTree::focus(NodeId node, bool focused) {
    auto host = native_host(node);
    if (!host) return;
    NativeView view = get(*host)->native_view;
    backend_->focus(view, host->to_u64(), focused);
}

void NativeTree::set_focusable(NodeId node, bool focusable) {
    auto host = native_host(node);
    if (!host) {
        log::warn(kTarget, "set_focusable found no native view under the target node — the piece will not join the "
                           "focus order");
        return;
    }
    NativeView view = get(*host)->native_view;
    backend_->set_focusable(view, host->to_u64(), focusable);
}

void NativeTree::register_menu_ids(const std::vector<MenuItem>& items) {
    // Recurses into submenus, recording the base of every item id.
    for (const MenuItem& item : items) {
        if (auto* i = std::get_if<MenuItem::Item>(&item.value)) {
            if (i->element_id) mounted_ids_.insert(std::string(element_id::base(*i->element_id)));
        } else if (auto* s = std::get_if<MenuItem::Submenu>(&item.value)) {
            register_menu_ids(s->items);
        }
    }
}

void NativeTree::set_menu_bar(std::vector<MenuItem> items) {
    register_menu_ids(items);
    backend_->set_menu_bar(items);
}

std::optional<NodeId> NativeTree::menu_target(NodeId node) {
    TreeNode* n = get(node);
    if (!n) return std::nullopt;
    // Returns the node itself when it has a view, otherwise the first native descendant in child
    // order.
    if (n->native_view) return node;
    std::vector<NodeId> frontier;
    collect_native_frontier(node, frontier);
    if (frontier.empty()) return std::nullopt;
    return frontier.front();
}

void NativeTree::context_menu(NodeId node, std::vector<MenuItem> items) {
    auto target = menu_target(node);
    if (!target) {
        log::warn(kTarget, "context_menu on a subtree with no native view — menu dropped");
        return;
    }
    register_menu_ids(items);
    // The menu is stored under both the node and the widget's node, so context_menu_source finds
    // it from either.
    context_menus_[node] = items;
    context_menus_[*target] = items;
    NativeView view = get(*target)->native_view;
    backend_->context_menu(view, target->to_u64(), items);
}

void NativeTree::context_menu_fn(NodeId node, MenuFunction function) {
    auto target = menu_target(node);
    if (!target) {
        log::warn(kTarget, "context_menu_fn on a subtree with no native view — menu dropped");
        return;
    }
    context_menus_[node] = function;
    context_menus_[*target] = function;
    NativeView view = get(*target)->native_view;
    backend_->context_menu_fn(view, target->to_u64(), std::move(function));
}

bool NativeTree::set_toolbar(NodeId node, std::vector<ToolbarOp> ops) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return false;
    // Records the ids of inserted entries before sending; returns false when the node has no view.
    for (const ToolbarOp& op : ops)
        if (auto* insert = std::get_if<ToolbarOp::Insert>(&op.value))
            mounted_ids_.insert(std::string(element_id::base(insert->entry.id)));
    NativeView view = n->native_view;
    return backend_->set_toolbar(view, ops);
}

bool NativeTree::update_toolbar_item(NodeId node, ToolbarItemChange change) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return false;
    NativeView view = n->native_view;
    backend_->update_toolbar_item(view, change);
    // Returns true once the change is sent; the backend gives no result.
    return true;
}

bool NativeTree::scroll(NodeId node, const ScrollTarget& target, bool animate) {
    // An element target ignores node and reveals the element with that id wherever find_by_id
    // finds it.
    if (auto* e = std::get_if<ScrollTarget::Element>(&target.value)) {
        auto found = find_by_id(e->id);
        if (!found) return false;
        return scroll_reveal(*found, animate);
    }
    TreeNode* s = get(node);
    if (!s || s->kind != "kiv.scroll" || !s->native_view) return false;
    double vw = s->frame ? s->frame->width : 0, vh = s->frame ? s->frame->height : 0;
    double cw = s->content_size ? s->content_size->width : vw;
    double ch = s->content_size ? s->content_size->height : vh;
    // The remaining targets need a scroll node with a view; without a content size, the viewport
    // size stands in. Bottom and trailing scroll to a 1 by 1 rectangle at the far edge of the
    // content, so content 500 high gives y 499. An offset scrolls a viewport-sized rectangle to
    // that offset, and any other target goes to the origin.
    Rect r{0, 0, 1, 1};
    if (std::holds_alternative<ScrollTarget::Bottom>(target.value)) r = Rect{0, std::max(ch - 1, 0.0), 1, 1};
    else if (std::holds_alternative<ScrollTarget::Trailing>(target.value)) r = Rect{std::max(cw - 1, 0.0), 0, 1, 1};
    else if (auto* o = std::get_if<ScrollTarget::Offset>(&target.value)) r = Rect{o->x, o->y, vw, vh};
    bool flag = animate && !motion_reduced();
    NativeView view = s->native_view;
    backend_->scroll_to(view, r, flag);
    return true;
}

bool NativeTree::scroll_reveal(NodeId node, bool animate) {
    TreeNode* n = get(node);
    // The node must already have been arranged.
    if (!n || !n->frame) return false;
    Rect r = *n->frame;
    NodeId cur = node;
    for (std::size_t steps = 0; steps <= slots_.size(); ++steps) {
        TreeNode* cn = get(cur);
        if (!cn || cn->parent == cur) return false;
        NodeId a = cn->parent;
        TreeNode* an = get(a);
        if (!an) return false;
        if (an->kind == "kiv.scroll") {
            if (!an->native_view) return false;
            NativeView view = an->native_view;
            backend_->scroll_to(view, r, animate && !motion_reduced());
            return true;
        }
        // Frames are relative to the nearest native widget, so each native ancestor's origin is
        // added while climbing toward the scroll view.
        if (an->native_view && an->frame) {
            r.x += an->frame->x;
            r.y += an->frame->y;
        }
        cur = a;
    }
    // Returns false when no scroll view is reached.
    return false;
}

// ---------------------------------------------------------------------------
// Roots, windows and application services.

NodeId NativeTree::root() {
    if (roots_.empty()) kiv::panic("kiv: index out of bounds: the root list is empty");
    return roots_.front().node;
}

OpenWindowResult NativeTree::open_window(const AppConfig& description, std::uint8_t flag) {
    // The node is stored before the backend call so the window can be tied to its id.
    TreeNode n;
    n.kind = "kiv.container";
    n.layout = layout::single_child();
    n.owner = detail::root_owner();
    n.layout_boundary = 1;
    NodeId id = store(std::move(n));
    BackendWindow w = backend_->open_window(id, description, flag);
    switch (w.kind) {
        case BackendWindow::Kind::View:
            if (TreeNode* stored = get(id)) stored->native_view = std::move(w.view);
            // An opened window becomes a root at its default size.
            roots_.push_back(RootEntry{id, description.default_size.width, description.default_size.height});
            layout_pending_ = 1;
            return OpenWindowResult{OpenWindowResult::Kind::Opened, id};
        case BackendWindow::Kind::Later:
            // A deferred window keeps its node but is not yet a root; add_window_root completes
            // it.
            return OpenWindowResult{OpenWindowResult::Kind::Deferred, id};
        case BackendWindow::Kind::Failed:
            break;
    }
    // A failed window frees its slot and returns a default id.
    if (get(id)) take_slot(id);
    return OpenWindowResult{OpenWindowResult::Kind::Failed, NodeId{}};
}

bool NativeTree::add_window_root(NodeId node, NativeView view, double width, double height) {
    TreeNode* n = get(node);
    // Adds to the root list without checking is_root.
    if (!n) return false;
    n->native_view = std::move(view);
    n->measure_dirty = 1;
    n->measure_cache.clear();
    roots_.push_back(RootEntry{node, width, height});
    layout_pending_ = 1;
    return true;
}

void NativeTree::destroy_root(NodeId node) {
    if (roots_.size() < 2 && !roots_.empty() && roots_.front().node == node) {
        // Freeing it would leave the main-root entry naming a dead node, and events to
        // no node still arrive while the application ends. The window registry tears
        // the main window down this way at every quit, so this is not worth a warning.
        log::debug(kTarget, "destroy_root refused: the main root is the only root");
        return;
    }
    // Entries leave the root list only while at least two exist; the subtree is freed either way.
    if (roots_.size() >= 2) std::erase_if(roots_, [&](const RootEntry& r) { return r.node == node; });
    free_subtree(node);
    layout_pending_ = 1;
}

void NativeTree::set_root_size(NodeId node, double width, double height) {
    auto it = std::find_if(roots_.begin(), roots_.end(), [&](const RootEntry& r) { return r.node == node; });
    // Unknown nodes and unchanged sizes do nothing.
    if (it == roots_.end()) return;
    if (it->width == width && it->height == height) return;
    it->width = width;
    it->height = height;
    invalidation_walk(node);
}

void NativeTree::set_window_size(NodeId node, double width, double height) {
    // The window is asked to resize first, then the root entry is updated to match.
    if (TreeNode* n = get(node); n && n->native_view) {
        NativeView view = n->native_view;
        backend_->resize_window(view, width, height);
    }
    set_root_size(node, width, height);
}

void NativeTree::add_root(NodeId node, double width, double height) {
    // A node already in the root list keeps its old size.
    if (is_root(node)) return;
    roots_.push_back(RootEntry{node, width, height});
    layout_pending_ = 1;
}

void NativeTree::remove_root(NodeId node) {
    // Only the root list changes; the subtree stays in the store.
    std::erase_if(roots_, [&](const RootEntry& r) { return r.node == node; });
}

// A missing node, or one without a view, returns from the calling function before the call runs.
#define KIV_VIEW_FORWARD(node, call)                 \
    do {                                             \
        TreeNode* n_ = get(node);                    \
        if (!n_ || !n_->native_view) return;         \
        NativeView view = n_->native_view;           \
        call;                                        \
    } while (0)

void NativeTree::close_dialog(NodeId node) { KIV_VIEW_FORWARD(node, backend_->close_window(view)); }
void NativeTree::present_dialog(NodeId node) { KIV_VIEW_FORWARD(node, backend_->present_window(view)); }
void NativeTree::set_title(NodeId node, std::string title) {
    KIV_VIEW_FORWARD(node, backend_->set_window_title(view, title));
}
void NativeTree::set_window_state(NodeId node, WindowRequest request) {
    KIV_VIEW_FORWARD(node, backend_->set_window_state(view, request));
}
#undef KIV_VIEW_FORWARD

bool NativeTree::is_dark() { return backend_->is_dark(); }
bool NativeTree::reduce_motion() { return backend_->reduce_motion(); }
void NativeTree::set_color_scheme(std::uint8_t scheme) { backend_->set_color_scheme(scheme); }
void NativeTree::set_badge(Badge badge) { backend_->set_badge(badge); }
void NativeTree::quit() { backend_->quit(); }
void NativeTree::set_status_item(StatusItemDescription item) { backend_->set_status_item(item); }
void NativeTree::set_progress(std::uint8_t state, double fraction) { backend_->set_progress(state, fraction); }
void NativeTree::hold_application(bool hold) { backend_->hold_application(hold); }
std::vector<MonitorInfo> NativeTree::monitors() { return backend_->monitors(); }
SupportLevel NativeTree::support(std::uint8_t code) { return backend_->support(code); }
SupportLevel NativeTree::support_33() { return backend_->support(33); }
void NativeTree::show_alert(std::uint64_t dialog_id, DialogDescription dialog) {
    backend_->present_alert(dialog_id, dialog);
}
void NativeTree::dismiss_alert(std::uint64_t dialog_id) { backend_->withdraw_dialog(dialog_id); }
void NativeTree::open_uri(std::string_view uri) { backend_->open_url(uri); }

std::optional<NativeDescription> NativeTree::describe_native(NodeId node) {
    TreeNode* n = get(node);
    if (!n || !n->native_view) return std::nullopt;
    NativeView view = n->native_view;
    NativeDescription d = backend_->describe_native(view);
    if (TreeNode* again = get(node); again && again->secure) d.texts.clear();
    return d;
}

// ---------------------------------------------------------------------------
// Capture, images, export.

std::expected<void, std::string> NativeTree::on_after_paint(std::optional<NodeId> window, std::uint32_t request) {
    NodeId main = root();
    // The main window, or no window at all, reaches the backend without a view.
    if (!window || *window == main) return backend_->after_paint(std::nullopt, request);
    TreeNode* n = get(*window);
    if (!n || !n->native_view) return std::unexpected(std::string("window is gone"));
    NativeView view = n->native_view;
    return backend_->after_paint(view, request);
}

PngResult NativeTree::capture_window() { return backend_->capture_window(); }
PngResult NativeTree::capture_toplevel() { return backend_->capture_root(); }

std::optional<FrameOffset> NativeTree::capture_frame_offset() {
    (void)root();
    return std::nullopt;
}

PngResult NativeTree::capture_dialog(NodeId node) {
    // The main root is captured as the whole window.
    if (node == root()) return capture_window();
    TreeNode* n = get(node);
    if (!n || !n->native_view) return std::unexpected(std::string("window is gone"));
    NativeView view = n->native_view;
    return backend_->capture_dialog(view);
}

void NativeTree::decode_image(std::uint64_t request, std::uint64_t key, std::vector<std::uint8_t> bytes) {
    // Image, export and text queries pass to the backend unchanged.
    backend_->texture_pixels(request, key, std::move(bytes));
}
void NativeTree::encode_image(std::uint64_t request, std::uint64_t key, EncodeRequest encode) {
    backend_->encode_image(request, key, encode);
}
std::vector<std::uint8_t> NativeTree::supported_formats() { return backend_->supported_formats(); }
void NativeTree::release_image(std::uint64_t key) { backend_->release_image(key); }
void NativeTree::export_image(std::uint64_t request, Drawing drawing, Size pixels) {
    backend_->render_to_image(request, drawing, pixels);
}
void NativeTree::export_pdf(std::uint64_t request, std::vector<PdfPage> pages, PdfMetadata meta) {
    backend_->export_pdf(request, pages, meta);
}
std::vector<std::string> NativeTree::font_families() { return backend_->font_families(); }
Size NativeTree::text_size(std::string_view text, const TextStyle& style, std::optional<double> wrap) {
    return backend_->text_size(text, style, wrap);
}

}  // namespace kiv::core

