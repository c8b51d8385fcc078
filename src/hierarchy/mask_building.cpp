// The polygons a mask specification selects from a component and everything it places.
#include <cstdint>
#include <utility>

#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "technology/mask_spec.h"

namespace velt {

namespace {

void translate_all(std::vector<Polygon>& polygons, const std::array<int64_t, 2>& translation, ErrorHandler& error) {
    if (translation[0] == 0 && translation[1] == 0) return;
    for (Polygon& polygon : polygons) polygon.translate(translation[0], translation[1], error);
}

// The boolean of the two operand lists, skipping it where the outcome is known: an empty
// operand and a lone polygon against nothing.
std::vector<Polygon> combine(std::vector<Polygon>&& a, std::vector<Polygon>&& b, uint32_t operation) {
    switch (operation) {
        case MaskIntersection:
            if (a.empty() || b.empty()) return {};
            break;
        case MaskDifference:
            if (a.empty()) return {};
            // Nothing to subtract: one polygon is returned as it is, while two or more still go
            // through the boolean.
            if (a.size() == 1 && b.empty()) return std::move(a);
            break;
        default:
            // Takes every other operation. With one side empty, the other is returned directly
            // when it holds at most one polygon, so both sides empty gives an empty list.
            if (a.empty()) {
                if (b.size() <= 1) return std::move(b);
                break;
            }
            if (a.size() == 1 && b.empty()) return std::move(a);
            break;
    }
    return boolean(a, b, int(operation));
}

}  // namespace

size_t MaskSpecHash::operator()(const MaskSpec& mask) const { return static_cast<size_t>(mask.hash()); }

// Builds the mask recursively, looking each specification up in `memo` first. The memo key is the
// mask alone, so one memo must serve a single component and a single `heal_size`. Dilation runs
// before healing, and translation comes last.
std::vector<Polygon> Component::build_mask(const MaskSpec& mask, int64_t heal_size, MaskMemo& memo,
                                           ErrorHandler& error) {
    auto found = memo.find(mask);
    if (found != memo.end()) return found->second;

    std::vector<Polygon> result;
    if (mask.mask_type == MaskLayer) {
        result = collect_polygons(true, mask.layer, UINT32_MAX, NameSet{}, error);
        if (!result.empty()) {
            if (mask.dilation != 0) result = offset(result, mask.dilation, false, error);
            // The union is needed only when neither dilation nor healing has processed the
            // polygons: two shapes with both values 0 are united, a single shape is left alone.
            if (heal_size != 0)
                result = heal(result, heal_size, error);
            else if (result.size() >= 2 && mask.dilation == 0)
                result = boolean(result, {}, BooleanUnion);
            translate_all(result, mask.translation, error);
        }
    } else if (mask.mask_type == MaskBoolean && mask.operands0.empty() && mask.operands1.empty()) {
        // The bounds of the component; dilation and healing do not apply.
        result.push_back(Rectangle(bounds(true, false, error), 0.0).to_polygon(error));
        translate_all(result, mask.translation, error);
    } else if (mask.mask_type == MaskBoolean) {
        std::vector<Polygon> operands[2];
        for (int side = 0; side < 2; ++side) {
            for (const MaskSpec& operand : side == 0 ? mask.operands0 : mask.operands1) {
                // Each operand arrives with its own dilation, healing and translation applied. The
                // call returns a copy, so moving the polygons out of `part` leaves the memo entry
                // intact.
                std::vector<Polygon> part = build_mask(operand, heal_size, memo, error);
                operands[side].insert(operands[side].end(), std::make_move_iterator(part.begin()),
                                      std::make_move_iterator(part.end()));
            }
        }
        result = combine(std::move(operands[0]), std::move(operands[1]), mask.operation);
        if (!result.empty()) {
            if (mask.dilation != 0) result = offset(result, mask.dilation, false, error);
            if (heal_size != 0) result = heal(result, heal_size, error);
            translate_all(result, mask.translation, error);
        }
    }
    // Empty results are stored too, including that of a mask type that neither branch handles, so
    // a repeated specification is not built again.
    memo.emplace(mask, result);
    return result;
}

}  // namespace velt
