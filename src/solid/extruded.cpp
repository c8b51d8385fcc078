/*
 * Describes a planar face swept along one axis: its text, its copies and its bounding box. The
 * face lies in the plane of the two other axes, taken in cyclic order after the sweep axis. A
 * missing face is accepted by each of these operations.
 */
#include <algorithm>

#include "base/text_format.h"
#include "core/copy_context.h"
#include "core/units.h"
#include "geometry/point_text.h"
#include "geometry/polygon.h"
#include "geometry/polygon_offset.h"
#include "geometry/structure.h"
#include "solid/structure3d.h"

namespace velt {

namespace {

// The axis letter; an axis outside 0..2 reads as x, as the records write it.
char axis_letter(int32_t axis) { return axis == 1 ? 'y' : axis == 2 ? 'z' : 'x'; }

}  // namespace

Extruded::Extruded(std::shared_ptr<Structure> face_, std::array<int64_t, 2> limits_,
                   std::array<int64_t, 2> dilations_, int32_t axis_, std::shared_ptr<Medium> medium_)
    : Structure3D(ExtrudedTag, ExtrudedKind, std::move(medium_)),
      face(std::move(face_)),
      limits(limits_),
      dilations(dilations_),
      axis(axis_) {}

std::string Extruded::to_string(bool repr) const {
    TextStream text;
    if (repr) {
        text << "Extruded(face=" << (face ? face->to_string(true) : "None")
             << ", limits=" << RealVec2{{times_user_unit(limits[0]), times_user_unit(limits[1])}}
             << ", dilations=" << RealVec2{{times_user_unit(dilations[0]), times_user_unit(dilations[1])}}
             << ", axis=" << axis_letter(axis) << ", medium=" << medium_text(true) << ")";
    } else {
        text << "Extruded " << (face ? face->to_string(false) : "None") << ", with " << axis_letter(axis)
             << " between " << to_user(limits[0]) << " and " << to_user(limits[1]);
    }
    return text.str();
}

// A deep copy clones the face through the context, while the medium is shared in both cases. An
// earlier copy recorded in the context is returned first.
std::shared_ptr<Structure3D> Extruded::clone(bool deep, CopyContext& context) const {
    if (auto found = recorded_copy(context)) return found;
    std::shared_ptr<Structure> copied_face = deep && face ? clone_structure(*face, context) : face;
    return record_copy(std::make_shared<Extruded>(std::move(copied_face), limits, dilations, axis, medium), context);
}

IntBox3 Extruded::bounds3d(ErrorHandler& error) const {
    IntBox planar = IntBox::empty();
    if (face) {
        // One box must cover both ends, so the larger dilation decides: -5 and 3 give an offset of
        // 3.
        const int64_t d = std::max(dilations[0], dilations[1]);
        if (d == 0) {
            planar = face->bounds(error);
        } else {
            for (Polygon& polygon : offset({face->to_polygon(error)}, d, false, error))
                planar.unite(polygon.bounds(error));
        }
    }
    // Face x goes to the axis after the sweep axis and face y to the one after that. For axis 1,
    // (1 + 1) % 3 = 2 and (1 + 2) % 3 = 0, so face x becomes z and face y becomes x.
    const int a = axis == 1 || axis == 2 ? axis : 0;
    IntBox3 box;
    // The limits may be stored in either order.
    box.min[a] = std::min(limits[0], limits[1]);
    box.max[a] = std::max(limits[0], limits[1]);
    box.min[(a + 1) % 3] = planar.min[0];
    box.max[(a + 1) % 3] = planar.max[0];
    box.min[(a + 2) % 3] = planar.min[1];
    box.max[(a + 2) % 3] = planar.max[1];
    return box;
}

}  // namespace velt
