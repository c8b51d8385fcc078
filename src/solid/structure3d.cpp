#include "solid/structure3d.h"

#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/nesting.h"
#include "core/copy_context.h"
#include "geometry/structure.h"

namespace velt {

IntBox3 empty_box3() { return IntBox3::empty(); }

std::shared_ptr<Structure3D> Structure3D::recorded_copy(CopyContext& context) const {
    auto found = context.structures_3d.find(this);
    return found == context.structures_3d.end() ? nullptr : found->second;
}

std::shared_ptr<Structure3D> Structure3D::record_copy(std::shared_ptr<Structure3D> copy,
                                                      CopyContext& context) const {
    context.structures_3d.emplace(this, copy);
    copy->copy_properties_from(*this);
    return copy;
}

std::string Structure3D::medium_text(bool repr) const { return medium ? medium->to_string(repr) : "None"; }

namespace {

bool same_medium(const std::shared_ptr<Medium>& a, const std::shared_ptr<Medium>& b) {
    if (!a || !b) return !a && !b;
    return a->equals(b);
}

}  // namespace

namespace {

// One comparison of two solids, with the verdict on every pair of sub-solids it has compared: an
// operand shared by several constructive solids of a tree is compared once per pair, not once per
// path to it.
class SolidComparison {
  public:
    bool equal(const Structure3D& a, const Structure3D& b) {
        if (&a == &b) return true;
        if (a.kind != b.kind) return false;
        if (!same_medium(a.medium, b.medium)) return false;
        switch (a.kind) {
            case Structure3D::ExtrudedKind: {
                const auto& x = static_cast<const Extruded&>(a);
                const auto& y = static_cast<const Extruded&>(b);
                if (x.face != y.face) {
                    if (!x.face || !y.face) return false;
                    if (!structure_equal(*x.face, *y.face)) return false;
                }
                return x.limits == y.limits && x.dilations == y.dilations && x.axis == y.axis;
            }
            case Structure3D::ConstructiveSolidKind: {
                const auto& x = static_cast<const ConstructiveSolid&>(a);
                const auto& y = static_cast<const ConstructiveSolid&>(b);
                if (x.operation != y.operation) return false;
                const Pair key{&a, &b};
                auto found = known_.find(key);
                if (found != known_.end()) return found->second;
                // A tree deeper than any walk may go cannot be shown equal.
                const NestingLevel level;
                const bool same = level.ok && same_operands(x.operand1, y.operand1) &&
                                  same_operands(x.operand2, y.operand2);
                known_.emplace(key, same);
                return same;
            }
            case Structure3D::PolyhedronKind: {
                const auto& x = static_cast<const Polyhedron&>(a);
                const auto& y = static_cast<const Polyhedron&>(b);
                return x.vertices == y.vertices && x.triangles == y.triangles;
            }
            default: return false;
        }
    }

  private:
    using Pair = std::pair<const Structure3D*, const Structure3D*>;
    struct PairHash {
        size_t operator()(const Pair& p) const {
            return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
        }
    };

    // Sets of equal solids: each member of `b` matched with an equal member of `a` not matched
    // before. Copies and records keep the order of the members, so the member at the same place
    // is tried first.
    bool same_operands(const SolidSet& a, const SolidSet& b) {
        if (a.size() != b.size()) return false;
        if (a.same_members(b)) return true;
        const std::vector<SolidSet::value_type> left(a.begin(), a.end());
        std::vector<bool> matched(left.size(), false);
        size_t index = 0;
        for (const auto& member : b) {
            auto matches = [&](size_t i) {
                if (matched[i] || !left[i] || !member || !equal(*left[i], *member)) return false;
                matched[i] = true;
                return true;
            };
            bool found = matches(index);
            for (size_t i = 0; !found && i < left.size(); ++i) found = i != index && matches(i);
            if (!found) return false;
            ++index;
        }
        return true;
    }

    std::unordered_map<Pair, bool, PairHash> known_;
};

}  // namespace

bool structure3d_equal(const Structure3D& a, const Structure3D& b) {
    if (&a == &b) return true;
    SolidComparison comparison;
    return comparison.equal(a, b);
}

}  // namespace velt
