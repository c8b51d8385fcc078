/*
 * Holds masks as trees of values: a mask is a layer, or an operation over two lists of masks, and
 * carries a dilation and a translation. The constructor for operations passes its lists through
 * normalize, which drops repeated members and folds away needless wrappers. That step relies on
 * the hash and on equality, which have to agree: both ignore the order and repetition of members
 * within a list. Formatting walks the tree recursively, while destruction and the nesting check
 * use work lists of their own.
 */
#include "technology/mask_spec.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "core/copy_context.h"
#include "core/hash.h"
#include "core/units.h"
#include "geometry/point_text.h"
#include "geometry/vector.h"

namespace velt {

namespace {

// Indexed by the operation's value, so the order here must follow that of the operation constants.
const char operation_chars[] = "+*-^";

char operation_char(uint32_t operation) { return operation < 4 ? operation_chars[operation] : '+'; }

// Zero has no sign, so an undilated mask is never opposite to anything.
bool opposite_signs(int64_t a, int64_t b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

// Indices of the distinct members of `list` (the first of equal members), in list order,
// found through their hashes so that the work stays linear in the list length.
std::vector<size_t> distinct_members(const std::vector<MaskSpec>& list, std::vector<uint64_t>* hashes = nullptr) {
    std::vector<size_t> result;
    // The shortcut skips the map but still hands out the hash, because callers pair each index
    // with the hash at the same place. The hash list is appended to and must come in empty.
    if (list.size() < 2) {
        for (size_t i = 0; i < list.size(); ++i) {
            result.push_back(i);
            if (hashes) hashes->push_back(list[i].hash());
        }
        return result;
    }
    std::unordered_multimap<uint64_t, size_t> seen(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        uint64_t h = list[i].hash();
        bool repeated = false;
        auto [first, last] = seen.equal_range(h);
        // Equal hashes are only a hint; the comparison decides.
        for (auto it = first; it != last && !repeated; ++it) repeated = list[it->second] == list[i];
        if (repeated) continue;
        seen.emplace(h, i);
        result.push_back(i);
        if (hashes) hashes->push_back(h);
    }
    return result;
}

// The members of `list` at `indices`, moved out in that order.
std::vector<MaskSpec> take_members(std::vector<MaskSpec>& list, const std::vector<size_t>& indices) {
    std::vector<MaskSpec> result;
    result.reserve(indices.size());
    // The indices must not repeat, as a second move would take an emptied mask.
    for (size_t i : indices) result.push_back(std::move(list[i]));
    return result;
}

// Both lists hold the same distinct members: as many distinct members on each side, and each
// distinct member of `a` equal to some member of `b`.
bool same_member_sets(const std::vector<MaskSpec>& a, const std::vector<MaskSpec>& b) {
    std::vector<uint64_t> hashes_a, hashes_b;
    std::vector<size_t> distinct_a = distinct_members(a, &hashes_a);
    std::vector<size_t> distinct_b = distinct_members(b, &hashes_b);
    // With equal counts it is enough to look from one side: distinct members of a match different
    // members of b, so none of b is left over. {1,1,2} equals {2,1}, while {1,2} against {1,3}
    // passes the count and fails at 2.
    if (distinct_a.size() != distinct_b.size()) return false;
    std::unordered_multimap<uint64_t, size_t> members_b(distinct_b.size());
    for (size_t k = 0; k < distinct_b.size(); ++k) members_b.emplace(hashes_b[k], distinct_b[k]);
    for (size_t k = 0; k < distinct_a.size(); ++k) {
        const MaskSpec& member = a[distinct_a[k]];
        bool found = false;
        auto [first, last] = members_b.equal_range(hashes_a[k]);
        for (auto it = first; it != last && !found; ++it) found = member == b[it->second];
        if (!found) return false;
    }
    return true;
}

bool same_members_in_order(const std::vector<MaskSpec>& a, const std::vector<MaskSpec>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// Moves the operand lists of `mask` onto `pending` and leaves them empty.
void detach_operands(MaskSpec& mask, std::vector<MaskSpec>& pending) {
    for (auto* list : {&mask.operands1, &mask.operands0}) {
        for (MaskSpec& member : *list) pending.push_back(std::move(member));
        // Swapping with a temporary releases the storage as well, which clear() would keep.
        std::vector<MaskSpec>().swap(*list);
    }
}

}  // namespace

// Takes over both lists. The result need not stay an operation: one undilated layer in the first
// list comes out as a plain layer mask.
MaskSpec::MaskSpec(std::vector<MaskSpec>&& first, std::vector<MaskSpec>&& second, uint32_t operation_,
                   int64_t dilation_, int64_t translation_x, int64_t translation_y)
    : BaseType(MaskSpecTag),
      mask_type(MaskBoolean),
      operation(operation_),
      operands0(std::move(first)),
      operands1(std::move(second)),
      dilation(dilation_),
      translation{translation_x, translation_y} {
    normalize();
}

// Written out because declaring the move constructor deletes the implicit copy. A new field has to
// be added here, in the move constructor and in swap_contents.
MaskSpec::MaskSpec(const MaskSpec& other)
    : BaseType(other),
      mask_type(other.mask_type),
      operation(other.operation),
      operands0(other.operands0),
      operands1(other.operands1),
      layer(other.layer),
      dilation(other.dilation),
      translation(other.translation) {}

// Being noexcept lets a growing vector of masks move its elements instead of copying whole trees.
// The source is left with empty lists.
MaskSpec::MaskSpec(MaskSpec&& other) noexcept
    : BaseType(std::move(other)),
      mask_type(other.mask_type),
      operation(other.operation),
      operands0(std::move(other.operands0)),
      operands1(std::move(other.operands1)),
      layer(other.layer),
      dilation(other.dilation),
      translation(other.translation) {}

MaskSpec::~MaskSpec() {
    if (operands0.empty() && operands1.empty()) return;
    // Members are taken off into a work list and emptied there, so a mask nested many levels
    // deep is freed with a bounded stack.
    std::vector<MaskSpec> pending;
    detach_operands(*this, pending);
    while (!pending.empty()) {
        // Its operands go to the work list before it dies, so its own destructor returns at once
        // and does not recurse.
        MaskSpec member = std::move(pending.back());
        pending.pop_back();
        detach_operands(member, pending);
    }
}

MaskSpec& MaskSpec::operator=(MaskSpec&& other) noexcept {
    if (this != &other) {
        // The source may be an operand of this very mask. Its contents are taken out first, and
        // the old tree, source included, is freed only when the local goes.
        MaskSpec taken(std::move(other));
        swap_contents(taken);
    }
    return *this;
}

void MaskSpec::swap_contents(MaskSpec& other) noexcept {
    if (this == &other) return;
    properties.swap(other.properties);
    std::swap(mask_type, other.mask_type);
    std::swap(operation, other.operation);
    operands0.swap(other.operands0);
    operands1.swap(other.operands1);
    std::swap(layer, other.layer);
    std::swap(dilation, other.dilation);
    std::swap(translation, other.translation);
}

// Brings the mask to a simpler equal form. It runs when a mask is built from lists; code that
// changes the lists later does not pass through here.
void MaskSpec::normalize() {
    if (is_layer()) return;
    if (operands0.empty() && operands1.empty()) {
        operation = MaskUnion;
        dilation = 0;
        return;
    }
    // A lone second list becomes a union whatever the operation was: nothing minus {A} turns into
    // {A}. A complement therefore needs the bounds as an explicit member of the first list.
    if (operands0.empty()) {
        operands0.swap(operands1);
        operation = MaskUnion;
    }
    if (operation == MaskUnion) {
        if (operands0.size() + operands1.size() > 1) {
            std::vector<uint64_t> first_hashes;
            std::vector<size_t> first = distinct_members(operands0, &first_hashes);
            // A union with an empty second list and no repeats is left in place, without moving
            // its members.
            bool refill = !operands1.empty() || first.size() != operands0.size();
            if (refill) {
                std::vector<uint64_t> hashes;
                // The hashes of both lists are taken before any member moves, since a moved-from
                // mask no longer hashes as it did.
                std::vector<size_t> second = distinct_members(operands1, &hashes);
                std::vector<MaskSpec> gathered = take_members(operands0, first);
                // Maps hashes to indices, which stay valid when the gathered list grows. Newly
                // joined members need no entry, as the second list has been reduced to distinct
                // ones. {1,1,2} with {2,3} gathers 1 and 2, skips the second 2 and adds 3.
                std::unordered_multimap<uint64_t, size_t> present(gathered.size() + second.size());
                for (size_t k = 0; k < gathered.size(); ++k) present.emplace(first_hashes[k], k);
                // Members of the second list join unless they equal one gathered already.
                for (size_t k = 0; k < second.size(); ++k) {
                    MaskSpec& member = operands1[second[k]];
                    bool found = false;
                    auto [begin, end] = present.equal_range(hashes[k]);
                    for (auto it = begin; it != end && !found; ++it) found = gathered[it->second] == member;
                    if (!found) gathered.push_back(std::move(member));
                }
                operands0 = std::move(gathered);
                std::vector<MaskSpec>().swap(operands1);
            }
        }
    } else {
        // Repeats are dropped within each list but not across the two, because a member on both
        // sides matters to these operations.
        for (auto* list : {&operands0, &operands1}) {
            if (list->size() < 2) continue;
            std::vector<size_t> distinct = distinct_members(*list);
            if (distinct.size() != list->size()) *list = take_members(*list, distinct);
        }
    }
    if (operands0.size() == 1 && operands1.empty()) {
        operation = MaskUnion;
        MaskSpec& member = operands0.front();
        // Growing and then shrinking is not the same as the net amount, since small gaps may close
        // on the way. Dilation 5 over a member with -3 stays as two steps, while 5 over 3 folds to
        // 8.
        if (opposite_signs(dilation, member.dilation)) return;
        dilation = wrapping_add(dilation, member.dilation);
        translation[0] = wrapping_add(translation[0], member.translation[0]);
        translation[1] = wrapping_add(translation[1], member.translation[1]);
        if (member.is_layer()) {
            mask_type = MaskLayer;
            // Copied before the lists are cleared, because the member lives in one of them.
            layer = member.layer;
            std::vector<MaskSpec>().swap(operands0);
            std::vector<MaskSpec>().swap(operands1);
            return;
        }
        // The member's lists replace ours; the member (and its properties) goes with the old list.
        MaskSpec lifted = std::move(member);
        operation = lifted.operation;
        operands0 = std::move(lifted.operands0);
        operands1 = std::move(lifted.operands1);
    }
}

// Must give equal masks equal hashes. Properties take no part, here or in the comparison.
uint64_t MaskSpec::hash() const {
    uint64_t h = mask_type;
    hash_combine(h, static_cast<uint64_t>(dilation));
    hash_combine(h, static_cast<uint64_t>(translation[0]));
    hash_combine(h, static_cast<uint64_t>(translation[1]));
    if (is_layer()) {
        uint64_t g = layer.layer;
        hash_combine(g, layer.datatype);
        hash_combine(h, g);
        return h;
    }
    hash_combine(h, operation);
    for (const auto* list : {&operands0, &operands1}) {
        std::vector<uint64_t> hashes;
        // Distinct members only, and a plain sum that wraps freely, so neither repeats nor order
        // change the result.
        distinct_members(*list, &hashes);
        uint64_t sum = 0;
        for (uint64_t value : hashes) sum += value;
        hash_combine(h, sum);
    }
    return h;
}

// The mask itself is level 1, so a layer needs 1 level and a union of layers 2. An explicit stack
// keeps very deep masks from exhausting the call stack.
bool MaskSpec::nested_within(uint32_t levels) const {
    std::vector<std::pair<const MaskSpec*, uint32_t>> stack{{this, 1}};
    while (!stack.empty()) {
        const auto [mask, depth] = stack.back();
        stack.pop_back();
        if (depth > levels) return false;
        for (const auto* list : {&mask->operands0, &mask->operands1})
            for (const MaskSpec& member : *list) stack.emplace_back(&member, depth + 1);
    }
    return true;
}

bool MaskSpec::operator==(const MaskSpec& other) const {
    if (this == &other) return true;
    if (dilation != other.dilation || translation != other.translation) return false;
    if (is_layer()) return other.is_layer() && layer == other.layer;
    if (other.is_layer() || operation != other.operation) return false;
    // Lists in the same order are settled here without hashing; the set comparison is for the
    // rest. The two sides are not exchanged, so {A}^{B} and {B}^{A} differ, while unions of A and
    // B are equal in either order.
    if (same_members_in_order(operands0, other.operands0) && same_members_in_order(operands1, other.operands1))
        return true;
    return same_member_sets(operands0, other.operands0) && same_member_sets(operands1, other.operands1);
}

namespace {

// How a mask joins a union: as itself, as a bare layer, as the bounds, or through its members.
enum class UnionPart { Itself, Layer, Bounds, Members };

UnionPart union_part(const MaskSpec& mask) {
    // A dilation or translation applies to the mask as a whole, so its members cannot be handed
    // over one by one.
    if (mask.dilation != 0 || mask.translation[0] != 0 || mask.translation[1] != 0) return UnionPart::Itself;
    if (mask.is_layer()) return UnionPart::Layer;
    if (mask.operands0.empty() && mask.operands1.empty()) return UnionPart::Bounds;
    // With a single member the operation has no effect, so that member can stand for the mask.
    if (mask.operation == MaskUnion || mask.operands0.size() + mask.operands1.size() == 1) return UnionPart::Members;
    return UnionPart::Itself;
}

}  // namespace

// The target must not be one of this mask's own lists, as growing it would invalidate the loop
// over them.
void MaskSpec::append_union_operands(std::vector<MaskSpec>& list) const& {
    switch (union_part(*this)) {
        case UnionPart::Itself: list.push_back(*this); break;
        // Built anew from the layer numbers, so the properties of this mask do not go along.
        case UnionPart::Layer: list.emplace_back(layer); break;
        case UnionPart::Bounds: list.emplace_back(); break;
        case UnionPart::Members:
            list.reserve(list.size() + operands0.size() + operands1.size());
            for (const auto* own : {&operands0, &operands1})
                for (const MaskSpec& member : *own) list.push_back(member);
    }
}

// Moves the members out where the other overload copies them; the mask should only be destroyed or
// assigned to afterwards.
void MaskSpec::append_union_operands(std::vector<MaskSpec>& list) && {
    switch (union_part(*this)) {
        case UnionPart::Itself: list.push_back(std::move(*this)); break;
        case UnionPart::Layer: list.emplace_back(layer); break;
        // Adds an explicit empty mask. Without it the complement of (1, 0) would have an empty
        // first list, and normalize would turn it into (1, 0) itself.
        case UnionPart::Bounds: list.emplace_back(); break;
        case UnionPart::Members:
            list.reserve(list.size() + operands0.size() + operands1.size());
            for (auto* own : {&operands0, &operands1})
                for (MaskSpec& member : *own) list.push_back(std::move(member));
    }
}

std::shared_ptr<MaskSpec> MaskSpec::clone(const std::shared_ptr<MaskSpec>& source, CopyContext& context) {
    if (!source) return nullptr;
    // Operands are held by value, so copying the mask copies the whole tree.
    return CopyContext::clone(context.mask_specs, source.get(), [&] { return std::make_shared<MaskSpec>(*source); });
}

std::string MaskSpec::to_string(bool repr) const { return format(LayerNameMap(), repr, false); }

std::string MaskSpec::format(const LayerNameMap& names, bool repr, bool parenthesize) const {
    std::string out;
    format_into(out, names, repr, parenthesize);
    return out;
}

// Appends to one string all the way down the tree, so nested masks create no strings to be joined.
// The last argument says that the surrounding text needs this mask enclosed if it has an operator
// of its own.
void MaskSpec::format_into(std::string& out, const LayerNameMap& names, bool repr, bool parenthesize) const {
    auto layer_text = [&] {
        auto found = names.find(layer);
        if (found != names.end()) {
            out += found->second;
        } else {
            out += '(' + std::to_string(layer.layer) + ", " + std::to_string(layer.datatype) + ')';
        }
    };
    auto translation_text = [&] {
        TextStream text;
        text << Vector<double, 2>{times_user_unit(translation[0]), times_user_unit(translation[1])};
        out += text.str();
    };
    const bool translated = translation[0] != 0 || translation[1] != 0;

    if (repr) {
        out += "MaskSpec(";
        if (is_layer()) {
            layer_text();
        } else {
            const std::vector<MaskSpec>* lists[2] = {&operands0, &operands1};
            for (int n = 0; n < 2; ++n) {
                out += n == 0 ? "operand1=[" : "operand2=[";
                for (size_t i = 0; i < lists[n]->size(); ++i) {
                    if (i > 0) out += ", ";
                    (*lists[n])[i].format_into(out, names, true, false);
                }
                out += "], ";
            }
            out += "operation='";
            out += operation_char(operation);
            out += '\'';
        }
        if (dilation != 0) out += ", dilation=" + format_g(to_user(dilation));
        if (translated) {
            out += ", translation=";
            translation_text();
        }
        out += ')';
        return;
    }

    auto suffix = [&] {
        if (dilation > 0) out += "**" + format_g(to_user(dilation));
        // The parentheses keep the minus sign inside the number, and parse_number accepts that
        // form.
        if (dilation < 0) out += "**(" + format_g(to_user(dilation)) + ')';
        if (translated) {
            out += '@';
            translation_text();
        }
    };
    // Members separated by " + ", in parentheses when asked to be.
    auto members = [&](const std::vector<MaskSpec>& list, bool enclose) {
        if (enclose) out += '(';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out += " + ";
            // Asks for parentheses, so a member that is an operation encloses itself.
            list[i].format_into(out, names, false, true);
        }
        if (enclose) out += ')';
    };
    const bool has_suffix = dilation != 0 || translated;
    if (is_layer()) {
        layer_text();
        suffix();
    } else if (operands0.empty() && operands1.empty()) {
        out += "()";
    } else if (operands0.empty() || operands1.empty()) {
        const std::vector<MaskSpec>& list = operands0.empty() ? operands1 : operands0;
        // A suffix after the members must apply to all of them (and a member may carry its own).
        members(list, (parenthesize && list.size() > 1) || has_suffix);
        suffix();
    } else {
        const bool outer = parenthesize || has_suffix;
        if (outer) out += '(';
        // A list is enclosed only when it holds several members: {1,2} minus {3} gives "((1, 0) +
        // (2, 0)) - (3, 0)".
        members(operands0, operands0.size() > 1);
        out += ' ';
        out += operation_char(operation);
        out += ' ';
        members(operands1, operands1.size() > 1);
        // A suffix always comes with the outer parentheses, so writing it only in this branch
        // loses none.
        if (outer) {
            out += ')';
            suffix();
        }
    }
}

// Two equal layers come out as a single layer mask, since normalize drops the repeat and then
// folds the union.
MaskSpec layer_union_mask(Layer a, Layer b) {
    std::vector<MaskSpec> members;
    members.emplace_back(a);
    members.emplace_back(b);
    return MaskSpec(std::move(members), {}, MaskUnion, 0, 0, 0);
}

MaskSpec dilated_mask(MaskSpec mask, int64_t amount) {
    // Adding 3 to a mask with -5 wraps it in a union of one, so the shrinking is done before the
    // growing; adding -3 gives -8 directly.
    if (opposite_signs(amount, mask.dilation)) {
        std::vector<MaskSpec> members;
        members.push_back(std::move(mask));
        return MaskSpec(std::move(members), {}, MaskUnion, amount, 0, 0);
    }
    mask.dilation = wrapping_add(mask.dilation, amount);
    return mask;
}

}  // namespace velt
