/*
 * Implements the profiles that give a section its width and offset: functions of u, ending at u =
 * 1, that yield a value and a derivative. The kind tag decides the static casts made here, so it
 * has to match the object's real class. Slices wrap another profile and can be nested, which is
 * why make_slice_interpolator limits their depth. InPlaceProfile keeps small kinds in its own
 * storage and other kinds behind a shared pointer, while interpolator_equal tells a path whether a
 * new segment can join the last one.
 */
#include "geometry/path_interpolator.h"
#include "core/units.h"

#include <cmath>

#include "base/text_format.h"

namespace velt {

namespace {

// v + delta, or 0 when clamping and the shift would carry a non-zero value across zero.
double shifted(double v, double delta, bool clamp_at_zero) {
    double r = v + delta;
    // With clamping, 3 shifted by -5 gives 0 instead of -2. A value that starts at 0 has no sign
    // to keep and moves freely.
    if (clamp_at_zero && v != 0.0 && r != 0.0 && ((v > 0.0) != (r > 0.0))) return 0.0;
    return r;
}


}  // namespace

// Constant

std::shared_ptr<PathInterpolator> ConstantPathInterpolator::clone() const {
    auto copy = std::make_shared<ConstantPathInterpolator>(0);
    // Assigned to the field directly, so the copy has exactly the same double whatever the
    // constructor does with its argument.
    copy->value = value;
    return copy;
}

void ConstantPathInterpolator::add_offset(bool clamp_at_zero, double delta) {
    value = shifted(value, delta, clamp_at_zero);
}

std::string ConstantPathInterpolator::repr() const {
    TextStream out;
    out << "ConstantPathInterpolator(" << value << ", min_evals=" << min_evals << ')';
    return out.str();
}

// Two end values

void EndValuesPathInterpolator::scale(double factor) {
    values[0] *= factor;
    values[1] *= factor;
}

void EndValuesPathInterpolator::add_offset(bool clamp_at_zero, double delta) {
    // The ends are clamped separately, so (3, 10) shifted by -5 becomes (0, 5) and the slope
    // changes.
    values[0] = shifted(values[0], delta, clamp_at_zero);
    values[1] = shifted(values[1], delta, clamp_at_zero);
}

bool EndValuesPathInterpolator::is_constant(double& mean) const {
    // Written even when the answer is false: (4, 10) gives a mean of 7 and returns false.
    mean = (values[0] + values[1]) / 2.0;
    return nearly_equal(values[0], values[1]);
}

std::string EndValuesPathInterpolator::repr_as(const char* type_name) const {
    TextStream out;
    out << type_name << '(' << values[0] << ", " << values[1] << ", min_evals=" << min_evals << ')';
    return out.str();
}

// Linear

std::shared_ptr<PathInterpolator> LinearPathInterpolator::clone() const {
    return std::make_shared<LinearPathInterpolator>(values[0], values[1]);
}

std::string LinearPathInterpolator::repr() const { return repr_as("LinearPathInterpolator"); }

// Smooth

std::shared_ptr<PathInterpolator> SmoothPathInterpolator::clone() const {
    return std::make_shared<SmoothPathInterpolator>(values[0], values[1]);
}

std::string SmoothPathInterpolator::repr() const { return repr_as("SmoothPathInterpolator"); }

// Parametric

ParametricPathInterpolator::ParametricPathInterpolator(const Expression& expression_, double scaling_,
                                                       double offset_)
    : PathInterpolator(Parametric, 5), expression(expression_), scaling(scaling_), offset(offset_) {
    // The expression needs one parameter and at least two entries, because its last two entries
    // are read as the value and the derivative. evaluate tests this flag before it dereferences
    // the two slots.
    valid = expression.parameter_count == 1 && expression.entries.size() >= 2;
    value_slot = expression.value_at(-2);
    derivative_slot = expression.value_at(-1);
}

std::shared_ptr<PathInterpolator> ParametricPathInterpolator::clone() const {
    return std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
}

void ParametricPathInterpolator::evaluate(double& value, double& derivative, ErrorHandler& error, double u) {
    if (!valid) {
        error.error("Invalid parametric interpolator expression.");
        return;
    }
    // Evaluation leaves its results in the slots, so the lock has to cover the reads as well;
    // otherwise two threads using this profile could mix their results. The offset is a constant
    // and so is missing from the derivative.
    const std::lock_guard<std::mutex> lock(evaluation_mutex);
    expression.evaluate_single(u);
    value = to_database(*value_slot) * scaling + offset;
    derivative = to_database(*derivative_slot) * scaling;
}

std::string ParametricPathInterpolator::repr() const {
    TextStream out;
    out << "ParametricPathInterpolator(" << expression.to_string(false) << ", " << scaling << ", " << offset
        << ", min_evals=" << min_evals << ')';
    return out.str();
}

// Slice

SlicePathInterpolator::SlicePathInterpolator(std::shared_ptr<PathInterpolator> base_, double a, double b)
    : PathInterpolator(Slice, base_ ? base_->min_evals : 1),
      base(std::move(base_)),
      limits{a, b},
      depth(slice_depth(base.get()) + 1) {}

std::shared_ptr<PathInterpolator> SlicePathInterpolator::clone() const {
    auto copy = std::make_shared<SlicePathInterpolator>(base->clone(), limits[0], limits[1]);
    // The constructor takes min_evals from the base, so a value set on the slice itself has to be
    // copied separately.
    copy->min_evals = min_evals;
    return copy;
}

std::string SlicePathInterpolator::repr() const {
    TextStream out;
    out << "SlicePathInterpolator(" << base->repr() << ", " << limits[0] << ", " << limits[1]
        << ", min_evals=" << min_evals << ')';
    return out.str();
}

// Every caller gets the same object, created on the first call. Changing it in place, for example
// with add_offset, would change the offset of all its holders.
const std::shared_ptr<PathInterpolator>& shared_zero_offset() {
    static const std::shared_ptr<PathInterpolator> zero = std::make_shared<ConstantPathInterpolator>(0);
    return zero;
}

// Counts the slices stacked on top of each other: 0 for null or another kind, 1 for a slice of a
// plain profile. The depth is stored, so no chain is walked.
uint32_t slice_depth(const PathInterpolator* interpolator) {
    if (interpolator == nullptr || interpolator->kind != PathInterpolator::Slice) return 0;
    return static_cast<const SlicePathInterpolator*>(interpolator)->depth;
}

// Returns null and reports an error if the base is missing or already at max_slice_depth. The
// limit also bounds the recursion of clone and repr, which call themselves through the base.
std::shared_ptr<PathInterpolator> make_slice_interpolator(std::shared_ptr<PathInterpolator> base, double a,
                                                          double b, ErrorHandler& error) {
    if (!base) {
        error.error("Missing base interpolator for slice.");
        return nullptr;
    }
    if (slice_depth(base.get()) >= max_slice_depth) {
        error.error("Slice interpolators nested too deeply.");
        return nullptr;
    }
    return std::make_shared<SlicePathInterpolator>(std::move(base), a, b);
}

// In place

void InPlaceProfile::hold(std::shared_ptr<PathInterpolator> profile) {
    // The objects are constructed directly in storage_, so these checks stop the build if a kind
    // outgrows the space or needs stricter alignment.
    static_assert(sizeof(ConstantPathInterpolator) <= capacity && alignof(ConstantPathInterpolator) <= 8);
    static_assert(sizeof(LinearPathInterpolator) <= capacity && alignof(LinearPathInterpolator) <= 8);
    static_assert(sizeof(SmoothPathInterpolator) <= capacity && alignof(SmoothPathInterpolator) <= 8);
    static_assert(sizeof(SharedPathInterpolator) <= capacity && alignof(SharedPathInterpolator) <= 8);
    const PathInterpolator* source = profile.get();
    PathInterpolator* copy = nullptr;
    // A null profile is sent to the default case, which wraps it like any other kind that is not
    // copied. Copied kinds no longer follow later changes to the caller's object.
    switch (source ? source->kind : SharedPathInterpolator::shared_kind) {
        case PathInterpolator::Constant: {
            auto* constant = new (storage_) ConstantPathInterpolator(0);
            constant->value = static_cast<const ConstantPathInterpolator*>(source)->value;
            copy = constant;
            break;
        }
        case PathInterpolator::Linear: {
            const double* values = static_cast<const LinearPathInterpolator*>(source)->values;
            copy = new (storage_) LinearPathInterpolator(values[0], values[1]);
            break;
        }
        case PathInterpolator::Smooth: {
            const double* values = static_cast<const SmoothPathInterpolator*>(source)->values;
            copy = new (storage_) SmoothPathInterpolator(values[0], values[1]);
            break;
        }
        // Returns early because source may be null here, and the line after the switch reads from
        // it.
        default:
            new (storage_) SharedPathInterpolator(std::move(profile));
            return;
    }
    copy->min_evals = source->min_evals;
}

// Equality

bool expression_equal(const Expression& e, const Expression& f) {
    if (&e == &f) return true;
    if (e.parameter_count != f.parameter_count || e.entries.size() != f.entries.size()) return false;
    for (size_t i = 0; i < e.entries.size(); ++i) {
        const ExpressionEntry& a = e.entries[i];
        const ExpressionEntry& b = f.entries[i];
        if (a.name != b.name) return false;
        // Parameters are compared by name alone; their current values do not matter.
        if (i < e.parameter_count) continue;
        if (a.text != b.text) return false;
        // Values count just for entries without text. For the others the text decides, whatever
        // the last evaluation left in them.
        if (a.text.empty() && a.value != b.value) return false;
    }
    return true;
}

// Two nulls are equal, and a null never equals a profile. Kinds must match, so a linear profile
// from 5 to 5 differs from a constant 5. Numbers are compared with nearly_equal, and min_evals is
// ignored.
bool interpolator_equal(const PathInterpolator* p, const PathInterpolator* q) {
    // Iterative down chains of slices: each slice compares its limits and hands on its base.
    while (true) {
        if (p == q) return true;
        if (p == nullptr || q == nullptr || p->kind != q->kind) return false;
        switch (p->kind) {
            case PathInterpolator::Constant:
                return nearly_equal(static_cast<const ConstantPathInterpolator*>(p)->value,
                             static_cast<const ConstantPathInterpolator*>(q)->value);
            case PathInterpolator::Linear:
            case PathInterpolator::Smooth: {
                auto a = static_cast<const EndValuesPathInterpolator*>(p);
                auto b = static_cast<const EndValuesPathInterpolator*>(q);
                return nearly_equal(a->values[0], b->values[0]) && nearly_equal(a->values[1], b->values[1]);
            }
            case PathInterpolator::Parametric: {
                auto a = static_cast<const ParametricPathInterpolator*>(p);
                auto b = static_cast<const ParametricPathInterpolator*>(q);
                return expression_equal(a->expression, b->expression) && nearly_equal(a->scaling, b->scaling) &&
                       nearly_equal(a->offset, b->offset);
            }
            case PathInterpolator::Slice: {
                auto a = static_cast<const SlicePathInterpolator*>(p);
                auto b = static_cast<const SlicePathInterpolator*>(q);
                if (!nearly_equal(a->limits[0], b->limits[0]) || !nearly_equal(a->limits[1], b->limits[1])) return false;
                p = a->base.get();
                q = b->base.get();
                break;
            }
            default:
                return false;
        }
    }
}

}  // namespace velt
