#pragma once
// Width and offset profiles of path sections: a value and its derivative along the section's
// normalised parameter u in [0, 1], in database units.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/error_handler.h"
#include "core/expression.h"

namespace velt {

// Path values (parameters, profile values, limits) that agree within 1e-16.
inline bool nearly_equal(double a, double b) { return std::fabs(a - b) < 1e-16; }

class PathInterpolator {
  public:
    enum Kind : int32_t { Constant = 0, Linear = 1, Smooth = 2, Parametric = 3, Slice = 4 };

    int32_t kind;
    uint32_t min_evals;

    PathInterpolator(const PathInterpolator&) = delete;
    PathInterpolator& operator=(const PathInterpolator&) = delete;
    virtual ~PathInterpolator() = default;

    virtual std::shared_ptr<PathInterpolator> clone() const = 0;
    virtual void scale(double factor) = 0;
    // Width profiles pass clamp_at_zero: a value never changes sign, it stops at 0.
    virtual void add_offset(bool clamp_at_zero, double delta) = 0;
    virtual bool is_constant(double& mean) const = 0;
    virtual void evaluate(double& value, double& derivative, ErrorHandler& error, double u) = 0;
    virtual std::string repr() const = 0;

  protected:
    PathInterpolator(int32_t kind_, uint32_t min_evals_) : kind(kind_), min_evals(min_evals_) {}
};

class ConstantPathInterpolator : public PathInterpolator {
  public:
    double value;

    explicit ConstantPathInterpolator(int64_t value_)
        : PathInterpolator(Constant, 1), value(static_cast<double>(value_)) {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override { value *= factor; }
    void add_offset(bool clamp_at_zero, double delta) override;
    bool is_constant(double& mean) const override {
        mean = value;
        return true;
    }
    void evaluate(double& v, double& derivative, ErrorHandler&, double) override {
        v = value;
        derivative = 0.0;
    }
    std::string repr() const override;
};

// A blend between two end values: the values and their edits are the same for every blend.
class EndValuesPathInterpolator : public PathInterpolator {
  public:
    double values[2];

    void scale(double factor) override;
    void add_offset(bool clamp_at_zero, double delta) override;
    bool is_constant(double& mean) const override;

  protected:
    EndValuesPathInterpolator(int32_t kind_, uint32_t min_evals_, double a, double b)
        : PathInterpolator(kind_, min_evals_), values{a, b} {}
    // "<type_name>(a, b, min_evals=n)"
    std::string repr_as(const char* type_name) const;
};

class LinearPathInterpolator : public EndValuesPathInterpolator {
  public:
    LinearPathInterpolator(double a, double b) : EndValuesPathInterpolator(Linear, 2, a, b) {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void evaluate(double& value, double& derivative, ErrorHandler&, double u) override {
        double d = values[1] - values[0];
        value = values[0] + d * u;
        derivative = d;
    }
    std::string repr() const override;
};

// Cubic blend with zero slope at both ends.
class SmoothPathInterpolator : public EndValuesPathInterpolator {
  public:
    SmoothPathInterpolator(double a, double b) : EndValuesPathInterpolator(Smooth, 5, a, b) {}

    std::shared_ptr<PathInterpolator> clone() const override;
    void evaluate(double& value, double& derivative, ErrorHandler&, double u) override {
        double d = values[1] - values[0];
        value = values[0] + d * (3.0 - 2.0 * u) * u * u;
        derivative = 6.0 * d * u * (1.0 - u);
    }
    std::string repr() const override;
};

// Values from the last two entries of a one-parameter expression, in user units: entry -2 is
// the value and entry -1 its derivative.
class ParametricPathInterpolator : public PathInterpolator {
  public:
    Expression expression;
    double scaling;
    double offset;
    double* value_slot = nullptr;
    double* derivative_slot = nullptr;
    bool valid = false;
    // An evaluation writes the expression's slots: paths that share this interpolator may be
    // turned into outlines on several threads at once.
    std::mutex evaluation_mutex;

    ParametricPathInterpolator(const Expression& expression_, double scaling_, double offset_);

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override {
        scaling *= factor;
        offset *= factor;
    }
    void add_offset(bool, double delta) override { offset += delta; }
    bool is_constant(double&) const override { return false; }
    void evaluate(double& value, double& derivative, ErrorHandler& error, double u) override;
    std::string repr() const override;
};

// Deepest chain of slices over slices that is built or read; every operation on a slice walks
// its chain, so the bound keeps that walk (and the chain's destruction) off the end of the stack.
constexpr uint32_t max_slice_depth = 256;

// The part [a, b] of another profile, stretched over [0, 1].
class SlicePathInterpolator : public PathInterpolator {
  public:
    std::shared_ptr<PathInterpolator> base;
    double limits[2];
    // Number of slices in the chain from this one down to the first profile that is no slice.
    uint32_t depth;

    // The base must be present and no deeper than max_slice_depth - 1 (make_slice_interpolator
    // checks both).
    SlicePathInterpolator(std::shared_ptr<PathInterpolator> base_, double a, double b);

    std::shared_ptr<PathInterpolator> clone() const override;
    void scale(double factor) override { base->scale(factor); }
    void add_offset(bool clamp_at_zero, double delta) override { base->add_offset(clamp_at_zero, delta); }
    bool is_constant(double& mean) const override { return base->is_constant(mean); }
    void evaluate(double& value, double& derivative, ErrorHandler& error, double u) override {
        base->evaluate(value, derivative, error, (1.0 - u) * limits[0] + u * limits[1]);
        derivative *= limits[1] - limits[0];
    }
    std::string repr() const override;
};

// Holds a profile of any other kind for InPlaceProfile; never handed out by it.
class SharedPathInterpolator final : public PathInterpolator {
  public:
    static constexpr int32_t shared_kind = -1;
    std::shared_ptr<PathInterpolator> target;

    explicit SharedPathInterpolator(std::shared_ptr<PathInterpolator> target_)
        : PathInterpolator(shared_kind, 0), target(std::move(target_)) {}

    std::shared_ptr<PathInterpolator> clone() const override { return target->clone(); }
    void scale(double factor) override { target->scale(factor); }
    void add_offset(bool clamp_at_zero, double delta) override { target->add_offset(clamp_at_zero, delta); }
    bool is_constant(double& mean) const override { return target->is_constant(mean); }
    void evaluate(double& value, double& derivative, ErrorHandler& error, double u) override {
        target->evaluate(value, derivative, error, u);
    }
    std::string repr() const override { return target->repr(); }
};

// A profile kept inside its owner: a constant, linear or smooth profile (what nearly every path
// section has) is a copy in place, with no heap block of its own; any other kind stays shared
// through its pointer. It reads like the pointer it is made from.
class InPlaceProfile {
  public:
    explicit InPlaceProfile(std::shared_ptr<PathInterpolator> profile) { hold(std::move(profile)); }
    InPlaceProfile(const InPlaceProfile&) = delete;
    InPlaceProfile& operator=(const InPlaceProfile&) = delete;
    ~InPlaceProfile() { stored()->~PathInterpolator(); }

    InPlaceProfile& operator=(std::shared_ptr<PathInterpolator> profile) {
        stored()->~PathInterpolator();
        hold(std::move(profile));
        return *this;
    }

    PathInterpolator* get() const {
        PathInterpolator* held = stored();
        if (held->kind != SharedPathInterpolator::shared_kind) return held;
        return static_cast<SharedPathInterpolator*>(held)->target.get();
    }
    PathInterpolator* operator->() const { return get(); }
    PathInterpolator& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }

  private:
    static constexpr size_t capacity = 32;
    alignas(8) mutable std::byte storage_[capacity];

    PathInterpolator* stored() const { return std::launder(reinterpret_cast<PathInterpolator*>(storage_)); }
    // Constructs the copy or the holder of `profile` in the storage.
    // Kept out of line: inlined where the source's kind is known, GCC 12 reads the other kinds'
    // branches as out-of-bounds reads of that source.
    [[gnu::noinline]] void hold(std::shared_ptr<PathInterpolator> profile);
};

// The constant profile of 0 that the sections of every path may share as their offset (nearly
// every path keeps offset 0). It is never changed in place: a path about to change its offsets in
// place gives such a section a copy of its own first (Path::place).
const std::shared_ptr<PathInterpolator>& shared_zero_offset();

// Number of slices above the first profile that is no slice (0 for any other kind or null).
uint32_t slice_depth(const PathInterpolator* interpolator);

// A slice over `base`; an empty pointer and an error when the base is missing or the chain
// would nest deeper than max_slice_depth.
std::shared_ptr<PathInterpolator> make_slice_interpolator(std::shared_ptr<PathInterpolator> base, double a,
                                                          double b, ErrorHandler& error);

// Same kind and values within 1e-16 (expressions by expression_equal), down any chain of
// slices; evaluation budgets take no part.
bool interpolator_equal(const PathInterpolator* p, const PathInterpolator* q);
inline bool interpolator_equal(const std::shared_ptr<PathInterpolator>& p,
                               const std::shared_ptr<PathInterpolator>& q) {
    return interpolator_equal(p.get(), q.get());
}

// Same parameters by name, same named expressions by name and text (plain values by value).
bool expression_equal(const Expression& e, const Expression& f);

}  // namespace velt
