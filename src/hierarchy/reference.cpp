/*
 * Computes where the repetitions of an array sit and composes new transformations onto a
 * reference's placement. Coordinates are integers combined with saturating arithmetic, so a result
 * past the int64 range clamps instead of wrapping. Transformations change the origin, rotation,
 * scaling and reflection flag but leave the repetition spacing alone. Mirroring is built from
 * transform calls, and splitting an array into single placements goes through the same
 * index-to-offset rule that reports bad indices.
 */
#include "hierarchy/reference.h"

#include <cmath>
#include <numbers>

#include "base/checked_math.h"
#include "base/text_format.h"
#include "core/units.h"
#include "geometry/shape_support.h"
#include "hierarchy/component.h"
#include "hierarchy/update_kwargs.h"

namespace velt {

namespace {
using std::numbers::pi;
}  // namespace

IntVec2 Repetition::offset(uint64_t index, ErrorHandler& error) const {
    if (rows == 0 || columns == 0 || index >= count()) {
        error.error("Index larger than the maximum repetition index");
        return {0, 0};
    }
    // With 3 columns, index 7 is column 7 % 3 = 1 of row 7 / 3 = 2. The check above also keeps a
    // zero column count away from these divisions.
    return {saturating_mul(spacing[0], index % columns), saturating_mul(spacing[1], index / columns)};
}

std::vector<IntVec2> Repetition::offsets() const {
    std::vector<IntVec2> result;
    result.reserve(count());
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c)
            result.push_back({saturating_mul(spacing[0], c), saturating_mul(spacing[1], r)});
    return result;
}

std::vector<IntVec2> Repetition::corner_offsets() const {
    // Without this return, a zero count minus one would wrap around in uint32_t and give a huge
    // offset.
    if (columns == 0 || rows == 0) return {};
    const int64_t dx = saturating_mul(spacing[0], columns - 1);
    const int64_t dy = saturating_mul(spacing[1], rows - 1);
    std::vector<IntVec2> result{{0, 0}};
    // A single row or column adds no far corner, so no offset is listed twice because of a count
    // of one.
    if (rows > 1) result.push_back({0, dy});
    if (columns > 1) result.push_back({dx, 0});
    if (columns > 1 && rows > 1) result.push_back({dx, dy});
    return result;
}

std::string Repetition::to_string(bool repr) const {
    if (repr) {
        return "Repetition(columns=" + std::to_string(columns) + ", rows=" + std::to_string(rows) +
               ", spacing=" + times_user_unit_point_text(spacing) + ")";
    }
    return std::to_string(columns) + "x" + std::to_string(rows) + " repetition";
}

Reference::Reference(std::shared_ptr<Component> component_)
    : BaseType(ReferenceTag), component(std::move(component_)) {}

Reference::~Reference() = default;

void Reference::transform(const IntVec2& translation, bool reflect, double angle, double magnification) {
    const int64_t x = origin[0];
    const int64_t y = reflect ? saturating_sub(0, origin[1]) : origin[1];
    int64_t turns = 0;
    // Quarter turns without magnification only swap and negate integers, so they stay exact. Other
    // cases go through double, which rounds and cannot hold every integer beyond 2^53.
    if (magnification == 1.0 && quarter_turn_count(angle, turns)) {
        // The double modulo brings negative counts into 0 to 3: -1 becomes 3, which takes (x, y)
        // to (y, -x).
        switch (((turns % 4) + 4) % 4) {
            case 0: origin = {saturating_add(translation[0], x), saturating_add(translation[1], y)}; break;
            case 1: origin = {saturating_sub(translation[0], y), saturating_add(translation[1], x)}; break;
            case 2: origin = {saturating_sub(translation[0], x), saturating_sub(translation[1], y)}; break;
            default: origin = {saturating_add(translation[0], y), saturating_sub(translation[1], x)}; break;
        }
    } else {
        const double theta = angle / 180.0 * pi;
        const double c = std::cos(theta), s = std::sin(theta);
        const double dx = double(x), dy = double(y);
        origin = {saturating_add(translation[0], round_to_int64((c * dx - s * dy) * magnification)),
                  saturating_add(translation[1], round_to_int64((s * dx + c * dy) * magnification))};
        scaling *= magnification;
    }
    // A reflection applied after a rotation reverses its sense, so the old angle changes sign
    // before the new one is added: 30 reflected and turned by 90 gives 60. The sum is not reduced
    // to one full turn.
    rotation = (reflect ? -rotation : rotation) + angle;
    x_reflection = x_reflection != reflect;
}

void Reference::mirror(const IntVec2& axis_endpoint, const IntVec2& axis_origin) {
    const IntVec2 d = saturating_sub(axis_endpoint, axis_origin);
    if (d[0] == 0 && d[1] == 0) return;
    // The origin is taken relative to a point on the axis; the last transform in either branch
    // adds that point back.
    origin = saturating_sub(origin, axis_origin);
    if (d[1] == 0) {
        transform(axis_origin, true, 0.0, 1.0);
        return;
    }
    const double theta = std::atan2(double(d[1]), double(d[0])) / pi * 180.0;
    // Turns the axis onto x, then reflects and turns back, so a rotation r ends as 2 * theta - r.
    // For an axis at 45 degrees, an unrotated reference ends at 90.
    transform({0, 0}, false, -theta, 1.0);
    transform(axis_origin, true, theta, 1.0);
}

std::string Reference::component_name() const { return component ? component->name : std::string(); }

bool Reference::is_empty() const { return !component || component->is_empty(false); }

std::string Reference::to_string(bool repr) const {
    if (repr) {
        return "Reference(component=\"" + component_name() + "\", origin=" + times_user_unit_point_text(origin) +
               ", rotation=" + format_g(rotation) + ", scaling=" + format_g(scaling) +
               ", x_reflection=" + (x_reflection ? "True" : "False") + ", repetition=" +
               repetition.to_string(true) + ")";
    }
    std::string text = "Reference to \"" + component_name() + "\" at " + times_user_unit_point_text(origin);
    if (repetition.count() != 1) text += " in a " + repetition.to_string(false);
    return text;
}

Reference Reference::get_repetition(uint64_t index, ErrorHandler& error) const {
    const IntVec2 offset = repetition.offset(index, error);
    // The new reference keeps the default 1x1 repetition. With an index out of range the offset is
    // (0, 0), so the result sits at the array's origin and only the error tells it apart.
    Reference single(component);
    single.origin = saturating_add(origin, offset);
    single.rotation = rotation;
    single.scaling = scaling;
    single.x_reflection = x_reflection;
    if (update_kwargs) single.update_kwargs = update_kwargs->select_repetition(index);
    return single;
}

void Reference::append_repetitions(std::vector<Reference>& out) const {
    ErrorHandler unused;  // every index below the count is in range
    const uint64_t count = repetition.count();
    for (uint64_t index = 0; index < count; ++index) out.push_back(get_repetition(index, unused));
}

std::vector<Reference> Reference::get_repetitions() const {
    std::vector<Reference> result;
    result.reserve(repetition.count());
    append_repetitions(result);
    return result;
}

}  // namespace velt
