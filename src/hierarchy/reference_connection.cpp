// Placing a reference so that one of its ports meets another port face to face.
#include <optional>

#include "base/checked_math.h"
#include "geometry/primitives.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

bool profiles_match(const std::shared_ptr<PortSpec>& a, const std::shared_ptr<PortSpec>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return a->profile_matches(*b);
}

bool is_electrical(const std::shared_ptr<PortSpec>& spec) { return spec && spec->electrical(); }

// The port `name` as repetition `index` (in range) places it; absent when the component has no
// such port. Only this one placement is made, however large the array: every repetition
// shares the port profile and the flags, and differs only by its offset. A placement that
// leaves the coordinate range is reported into `error`.
std::optional<Port> placed_port(const Reference& reference, const std::string& name, uint64_t index,
                                ErrorHandler& error) {
    if (!reference.component) return std::nullopt;
    auto found = reference.component->ports.find(name);
    if (found == reference.component->ports.end() || !found->second) return std::nullopt;
    ErrorHandler unused;  // the index is in range
    const IntVec2 t = saturating_add(reference.origin, reference.repetition.offset(index, unused));
    return found->second->transformed(t[0], t[1], reference.x_reflection, reference.rotation, reference.scaling,
                                      error);
}

}  // namespace

bool Reference::connect(const std::string& port_name, const Port& to_port, uint64_t repetition_index,
                        ErrorHandler& error) {
    if (repetition_index >= repetition.count()) {
        error.error("Index larger than the number of repetitions in this reference.");
        return false;
    }
    ErrorHandler placing;
    std::optional<Port> placed = placed_port(*this, port_name, repetition_index, placing);
    if (placing.failed()) {
        error.error(placing.message);
        return false;
    }
    if (!placed) {
        error.error("Port not found in this reference's component (3D ports not included).");
        return false;
    }

    // Every repetition shares the component port's specification.
    const std::shared_ptr<PortSpec>& spec = placed->spec;
    const std::shared_ptr<PortSpec>& target = to_port.spec;
    if (is_electrical(spec) != is_electrical(target) && !error.failed())
        error.warning("Incompatible connection between an electrical with an optical port.");

    const char* incompatible = "Connecting ports with incompatible specifications.";
    bool reflect = false;
    if (target && target->symmetric()) {
        if (!profiles_match(spec, target) && !error.failed()) error.warning(incompatible);
    } else if (profiles_match(spec, target)) {
        reflect = placed->inverted == to_port.inverted;
    } else if (target && spec && spec->profile_matches(target->inverted())) {
        reflect = placed->inverted != to_port.inverted;
    } else if (!error.failed()) {
        error.warning(incompatible);
    }
    // What a refused connection puts back.
    const IntVec2 origin_before = origin;
    const double rotation_before = rotation;
    const bool reflection_before = x_reflection;
    const auto refuse = [&](const std::string& message) {
        origin = origin_before;
        rotation = rotation_before;
        x_reflection = reflection_before;
        error.error(message);
        return false;
    };
    if (reflect) {
        transform({0, 0}, true, 0.0, 1.0);
        placed = placed_port(*this, port_name, repetition_index, placing);
        if (placing.failed()) return refuse(placing.message);
    }

    // Turn until the port faces the target, then move it onto it. The turn keeps the port of
    // repetition k in place: the array's offsets never turn with the reference, so the pivot is
    // the port's centre less the offset of its repetition (the centre itself for the first).
    const Port& port = *placed;
    const double d = to_port.input_direction - port.input_direction;
    double angle = d + 180.0;
    if (angle >= 360.0) angle = d - 180.0;
    const IntVec2 center = port.center;
    ErrorHandler unused;  // the index is in range
    const IntVec2 pivot = saturating_sub(center, repetition.offset(repetition_index, unused));
    origin = saturating_sub(origin, pivot);
    transform(pivot, false, angle, 1.0);
    // The move onto the target is refused, not clamped, when it takes the origin outside the
    // coordinate range.
    IntVec2 moved;
    for (int i = 0; i < 2; ++i) {
        const __int128 value = __int128(origin[i]) + to_port.center[i] - center[i];
        if (!fits_int64(value)) return refuse(transform_range_message);
        moved[i] = int64_t(value);
    }
    origin = moved;
    return true;
}

}  // namespace velt
