#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/checked_math.h"
#include "base/nesting.h"
#include "base/text_format.h"
#include "core/copy_context.h"
#include "solid/structure3d.h"

namespace velt {

namespace {

// Per call, by solid identity: a sub-solid shared along many paths of a tree is visited once.
using BoxMemo = std::unordered_map<const Structure3D*, IntBox3>;
using CountMemo = std::unordered_map<const ConstructiveSolid*, uint64_t>;

IntBox3 solid_bounds(const Structure3D& solid, BoxMemo& memo, ErrorHandler& error);

IntBox3 set_bounds(const SolidSet& set, BoxMemo& memo, ErrorHandler& error) {
    IntBox3 box = empty_box3();
    for (const auto& member : set)
        if (member) box.unite(solid_bounds(*member, memo, error));
    return box;
}

IntBox3 combined_bounds(const ConstructiveSolid& solid, BoxMemo& memo, ErrorHandler& error) {
    IntBox3 box = set_bounds(solid.operand1, memo, error);
    switch (solid.operation) {
        case 0:
        case 3: box.unite(set_bounds(solid.operand2, memo, error)); break;
        case 1: {
            if (solid.operand2.empty()) break;
            const IntBox3 other = set_bounds(solid.operand2, memo, error);
            for (int k = 0; k < 3; ++k) {
                box.min[k] = std::max(box.min[k], other.min[k]);
                box.max[k] = std::min(box.max[k], other.max[k]);
            }
            for (int k = 0; k < 3; ++k)
                if (!(box.min[k] < box.max[k])) return IntBox3{};
            break;
        }
        default: break;
    }
    return box;
}

IntBox3 solid_bounds(const Structure3D& solid, BoxMemo& memo, ErrorHandler& error) {
    auto found = memo.find(&solid);
    if (found != memo.end()) return found->second;
    const NestingLevel level;
    if (!level.ok) {
        error.error(nesting_message("Solid"));
        return IntBox3{};
    }
    const IntBox3 box = solid.kind == Structure3D::ConstructiveSolidKind
                            ? combined_bounds(static_cast<const ConstructiveSolid&>(solid), memo, error)
                            : solid.bounds3d(error);
    memo.emplace(&solid, box);
    return box;
}

uint64_t recursive_count(const ConstructiveSolid& solid, CountMemo& memo) {
    auto found = memo.find(&solid);
    if (found != memo.end()) return found->second;
    uint64_t count = 0;
    for (const SolidSet* set : {&solid.operand1, &solid.operand2})
        for (const auto& member : *set) {
            if (member && member->kind == Structure3D::ConstructiveSolidKind)
                count = saturating_sum(count, recursive_count(static_cast<const ConstructiveSolid&>(*member), memo));
            else
                count = saturating_sum(count, 1);
        }
    memo.emplace(&solid, count);
    return count;
}

// The member text one outermost repr may print: a member shared at many places prints at each, so
// a crafted chain of shared operands would double the text with every level. Past the bound the
// remaining members print as "...".
constexpr size_t repr_text_bound = size_t(1) << 20;

struct ReprBudget {
    size_t left = repr_text_bound;
    uint32_t depth = 0;
};

thread_local ReprBudget repr_budget;

// Opens one repr; the outermost one starts a fresh budget.
struct ReprScope {
    ReprScope() {
        if (repr_budget.depth++ == 0) repr_budget.left = repr_text_bound;
    }
    ~ReprScope() { --repr_budget.depth; }
    ReprScope(const ReprScope&) = delete;
    ReprScope& operator=(const ReprScope&) = delete;
};

// Takes a copy of the set: a member's text may run code that replaces the solid's operands, and the
// copy keeps the members being written alive.
void append_members(TextStream& text, const SolidSet set) {
    text << "[";
    bool first = true;
    for (const auto& member : set) {
        if (!first) text << ", ";
        first = false;
        if (repr_budget.left == 0) {
            text << "...";
            break;
        }
        const std::string part = member ? member->to_string(true) : "None";
        // Nested solids are charged through their own members.
        if (!member || member->kind != Structure3D::ConstructiveSolidKind)
            repr_budget.left -= std::min(repr_budget.left, part.size());
        text << part;
    }
    text << "]";
}

}  // namespace

uint64_t ConstructiveSolid::operand_count(bool recursive) const {
    if (!recursive) return uint64_t(operand1.size()) + uint64_t(operand2.size());
    CountMemo memo;
    return recursive_count(*this, memo);
}

char ConstructiveSolid::operation_symbol() const {
    static const char symbols[] = "+*-^";
    return operation >= 0 && operation < 4 ? symbols[operation] : '\0';
}

std::string ConstructiveSolid::to_string(bool repr) const {
    TextStream text;
    const char symbol = operation_symbol();
    if (!repr) {
        text << "ConstructiveSolid from " << operand1.size() << " " << symbol << " " << operand2.size()
             << " operands";
        return text.str();
    }
    // Text nested beyond the bound is elided, so that any solid prints.
    const ReprScope scope;
    const NestingLevel level;
    if (!level.ok) return "ConstructiveSolid(...)";
    text << "ConstructiveSolid(operation='" << symbol << "', operand1=";
    append_members(text, operand1);
    text << ", operand2=";
    append_members(text, operand2);
    text << ", medium=" << medium_text(true) << ")";
    return text.str();
}

std::shared_ptr<Structure3D> ConstructiveSolid::clone(bool deep, CopyContext& context) const {
    if (auto found = recorded_copy(context)) return found;
    SolidSet first, second;
    if (deep) {
        const NestingLevel level;
        if (!level.ok) {
            context.failure = nesting_message("Solid");
            return nullptr;
        }
        // Copies of the sets keep their members alive while cloning a medium runs code that may
        // replace this solid's operands.
        const SolidSet members1 = operand1, members2 = operand2;
        for (const auto& [members, target] : {std::pair{&members1, &first}, std::pair{&members2, &second}}) {
            for (const auto& member : *members) {
                if (!member) continue;
                std::shared_ptr<Structure3D> copy = member->clone(true, context);
                if (!copy) return nullptr;
                target->insert(std::move(copy));
            }
        }
    } else {
        first = operand1;
        second = operand2;
    }
    return record_copy(std::make_shared<ConstructiveSolid>(std::move(first), std::move(second), operation, medium),
                       context);
}

IntBox3 ConstructiveSolid::bounds3d(ErrorHandler& error) const {
    BoxMemo memo;
    return combined_bounds(*this, memo, error);
}

}  // namespace velt
