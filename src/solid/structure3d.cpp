#include "solid/structure3d.h"

#include <limits>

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

bool structure3d_equal(const Structure3D& a, const Structure3D& b) {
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
            return x.operation == y.operation && x.operand1.same_members(y.operand1) &&
                   x.operand2.same_members(y.operand2);
        }
        case Structure3D::PolyhedronKind: {
            const auto& x = static_cast<const Polyhedron&>(a);
            const auto& y = static_cast<const Polyhedron&>(b);
            return x.vertices == y.vertices && x.triangles == y.triangles;
        }
        default: return false;
    }
}

}  // namespace velt
