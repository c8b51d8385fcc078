/*
 * Checks the one-dimensional profiles that give a path section a value and a derivative at a
 * parameter u, and the operations that edit, copy, print and compare them. Small factories build
 * the profiles, and each test compares results with numbers worked out by hand. Slices are the
 * delicate kind: they refer to another profile through a shared pointer, so editing a slice edits
 * its base, while a clone must carry a base of its own. The last tests build chains of slices,
 * once up to the permitted depth and once far beyond it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/expression.h"
#include "geometry/path_interpolator.h"

namespace test_path_interpolator {

using namespace velt;

namespace {

std::shared_ptr<PathInterpolator> linear(double a, double b) { return std::make_shared<LinearPathInterpolator>(a, b); }
std::shared_ptr<PathInterpolator> smooth(double a, double b) { return std::make_shared<SmoothPathInterpolator>(a, b); }
// Takes a whole number, so tests that need a fractional constant scale the profile afterwards or
// write its value field.
std::shared_ptr<PathInterpolator> constant(int64_t v) { return std::make_shared<ConstantPathInterpolator>(v); }

// Returns nothing because ASSERT_EQ needs a void function, hence the reference outputs. A failed
// assertion leaves only this helper; the calling test runs on with whatever v and d hold.
void value_at(PathInterpolator& p, double u, double& v, double& d) {
    ErrorHandler error;
    p.evaluate(v, d, error, u);
    ASSERT_EQ(error.level, 0);
}

// Entry order matters to the parametric profile: it reads its value from the last entry but one
// and its derivative from the last. Compile errors are dropped here, so a mistyped formula only
// shows up later in the test that uses it.
Expression one_parameter(const std::vector<std::pair<const char*, const char*>>& entries) {
    Expression e({"u"});
    for (auto& [name, text] : entries) e.append_entry(name, text, 0);
    ErrorHandler error;
    e.compile(error);
    return e;
}

}  // namespace

TEST(PathInterpolator, ValuesAndDerivatives) {
    struct Case {
        std::shared_ptr<PathInterpolator> profile;
        double u, value, derivative;
    };
    // The slice maps u onto 0.5 to 1 of its base: u = 0.5 reads the base at 0.75, giving 75, and
    // the chain rule halves the slope from 100 to 50.
    std::shared_ptr<PathInterpolator> slice = std::make_shared<SlicePathInterpolator>(linear(0, 100), 0.5, 1.0);
    // The smooth profile follows a + (b - a)(3 - 2u)u². For 10 to 30 at u = 0.25 that is 10 + 20 *
    // 0.15625 = 13.125, with derivative 6 * 20 * 0.25 * 0.75 = 22.5.
    std::vector<Case> cases = {
        {constant(30), 0.3, 30, 0},
        {linear(10, 30), 0.0, 10, 20},
        {linear(10, 30), 0.5, 20, 20},
        {linear(10, 30), 1.0, 30, 20},
        {linear(10, 30), 1.5, 40, 20},  // no clamping: extrapolates
        {smooth(10, 30), 0.0, 10, 0},
        {smooth(10, 30), 0.5, 20, 30},
        {smooth(10, 30), 0.25, 10 + 20 * 2.5 * 0.0625, 6 * 20 * 0.25 * 0.75},
        {smooth(10, 30), 1.0, 30, 0},
        {slice, 0.5, 75, 50},
        {slice, 0.0, 50, 50},
        {std::make_shared<SlicePathInterpolator>(smooth(0, 100), 0.0, 0.5), 1.0, 50, 75},
    };
    for (const Case& c : cases) {
        // No case expects -1, so an evaluation that leaves its outputs unwritten fails.
        double v = -1, d = -1;
        value_at(*c.profile, c.u, v, d);
        EXPECT_DOUBLE_EQ(v, c.value) << c.profile->repr() << " at " << c.u;
        EXPECT_DOUBLE_EQ(d, c.derivative) << c.profile->repr() << " at " << c.u;
    }
}

TEST(PathInterpolator, AddOffsetClampsWidthsAtZero) {
    struct Case {
        double start, delta;
        bool clamp;
        double expected;
    };
    // With the flag set, a result whose sign is opposite to the old value's becomes 0, from either
    // side: 30 - 40 and -5 + 10 both give 0, while -5 + 3 stays at -2.
    std::vector<Case> cases = {
        {30, -40, true, 0},   {30, -40, false, -10}, {0, -40, true, -40},  // 0 before: no clamp
        {30, -30, true, 0},   {-5, 10, true, 0},     {-5, 3, true, -2},
        {10, 5, true, 15},
    };
    for (const Case& c : cases) {
        auto p = std::make_shared<ConstantPathInterpolator>(0);
        p->value = c.start;
        p->add_offset(c.clamp, c.delta);
        EXPECT_EQ(p->value, c.expected) << c.start << " + " << c.delta;
    }
    // Each end is clamped by itself: 10 - 25 stops at 0 while 30 - 25 gives 5, so the slope
    // changes from 20 to 5.
    LinearPathInterpolator l(10, 30);
    l.add_offset(true, -25);
    EXPECT_EQ(l.values[0], 0);
    EXPECT_EQ(l.values[1], 5);
    // A slice shifts and scales its base.
    auto base = std::make_shared<LinearPathInterpolator>(10, 30);
    // The edits reach the base in call order: (10 + 5) * 2 = 30 and (30 + 5) * 2 = 70. Scaling
    // first would give 25 and 65.
    SlicePathInterpolator s(base, 0, 1);
    s.add_offset(false, 5);
    s.scale(2);
    EXPECT_EQ(base->values[0], 30);
    EXPECT_EQ(base->values[1], 70);
}

TEST(PathInterpolator, IsConstant) {
    double mean = 0;
    EXPECT_TRUE(LinearPathInterpolator(7, 7).is_constant(mean));
    EXPECT_EQ(mean, 7);
    // The mean is written even when the answer is false: (7 + 9) / 2 = 8.
    EXPECT_FALSE(SmoothPathInterpolator(7, 9).is_constant(mean));
    EXPECT_EQ(mean, 8);
    EXPECT_TRUE(SlicePathInterpolator(constant(4), 0.2, 0.3).is_constant(mean));
    EXPECT_EQ(mean, 4);
    // A parametric profile answers false even for a formula that is plainly constant, and leaves
    // the mean alone; the -1 shows that it was not written.
    mean = -1;
    ParametricPathInterpolator p(one_parameter({{"v", "2"}, {"d", "0"}}), 1, 0);
    EXPECT_FALSE(p.is_constant(mean));
    EXPECT_EQ(mean, -1);
}

TEST(PathInterpolator, ReprTexts) {
    auto c = std::make_shared<ConstantPathInterpolator>(250000);
    EXPECT_EQ(c->repr(), "ConstantPathInterpolator(250000, min_evals=1)");
    // Real numbers print with six significant digits, so different profiles can share one text;
    // equality has to be tested with interpolator_equal.
    EXPECT_EQ(LinearPathInterpolator(0.5, 1234567).repr(), "LinearPathInterpolator(0.5, 1.23457e+06, min_evals=2)");
    EXPECT_EQ(SmoothPathInterpolator(-3, 4).repr(), "SmoothPathInterpolator(-3, 4, min_evals=5)");
    EXPECT_EQ(SlicePathInterpolator(linear(0, 100), 0.5, 1).repr(),
              "SlicePathInterpolator(LinearPathInterpolator(0, 100, min_evals=2), 0.5, 1, min_evals=2)");
    ParametricPathInterpolator p(one_parameter({{"w", "1 + u"}, {"dw", "1"}}), 2, 3);
    EXPECT_EQ(p.repr(), "ParametricPathInterpolator(w = 1 + u\ndw = 1, 2, 3, min_evals=5)");
}

TEST(PathInterpolator, CloneIsDeepAndEqual) {
    auto c = std::make_shared<ConstantPathInterpolator>(5);
    c->scale(1.5);
    auto cc = c->clone();
    EXPECT_EQ(static_cast<ConstantPathInterpolator&>(*cc).value, 7.5);
    EXPECT_EQ(cc->min_evals, 1u);

    auto base = linear(0, 10);
    auto slice = std::make_shared<SlicePathInterpolator>(base, 0.25, 0.75);
    // Equality ignores the evaluation budget, so the copy's budget is set to an unusual value and
    // checked separately.
    slice->min_evals = 9;
    auto copy = slice->clone();
    EXPECT_TRUE(interpolator_equal(slice, copy));
    EXPECT_EQ(copy->min_evals, 9u);
    auto& copied = static_cast<SlicePathInterpolator&>(*copy);
    EXPECT_NE(copied.base.get(), base.get());
    base->scale(2);  // the copy shares nothing with the source
    // Scaling the base changed the original slice to run over 0 to 20, while the copy still runs
    // over 0 to 10.
    EXPECT_FALSE(interpolator_equal(slice, copy));

    ParametricPathInterpolator p(one_parameter({{"w", "u"}, {"dw", "1"}}), 1, 0);
    auto pc = p.clone();
    EXPECT_TRUE(interpolator_equal(&p, pc.get()));
    double v, d;
    // The clone is evaluated without another compile call: 0.25 * 100000 * 1 + 0 = 25000.
    value_at(*pc, 0.25, v, d);
    EXPECT_DOUBLE_EQ(v, 25000);
}

TEST(PathInterpolator, Equality) {
    EXPECT_TRUE(interpolator_equal(linear(1, 2), linear(1, 2)));
    EXPECT_FALSE(interpolator_equal(linear(1, 2), smooth(1, 2)));
    EXPECT_FALSE(interpolator_equal(linear(1, 2), linear(1, 2.001)));
    EXPECT_TRUE(interpolator_equal(constant(3), constant(3)));
    auto a = constant(3);
    a->min_evals = 8;  // budgets take no part
    EXPECT_TRUE(interpolator_equal(a, constant(3)));
    ParametricPathInterpolator p(one_parameter({{"w", "u"}, {"dw", "1"}}), 1, 0);
    ParametricPathInterpolator q(one_parameter({{"w", "u"}, {"dw", "1"}}), 1, 0);
    // r differs from p in its formulas alone, and s in its offset alone, so each part is shown to
    // count.
    ParametricPathInterpolator r(one_parameter({{"w", "2*u"}, {"dw", "2"}}), 1, 0);
    ParametricPathInterpolator s(one_parameter({{"w", "u"}, {"dw", "1"}}), 1, 1);
    EXPECT_TRUE(interpolator_equal(&p, &q));
    EXPECT_FALSE(interpolator_equal(&p, &r));
    EXPECT_FALSE(interpolator_equal(&p, &s));
}

TEST(PathInterpolator, ExpressionEquality) {
    Expression a({"u"});
    a.append_entry("k", "", 2);
    a.append_entry("w", "k*u", 0);
    Expression b({"u"});
    b.append_entry("k", "", 2);
    b.append_entry("w", "k*u", 5);  // values of computed entries do not count
    EXPECT_TRUE(expression_equal(a, b));
    // Here the plain value k differs, which does count, unlike the value stored beside the formula
    // of w.
    Expression c({"u"});
    c.append_entry("k", "", 3);
    c.append_entry("w", "k*u", 0);
    EXPECT_FALSE(expression_equal(a, c));
    // Only the parameter's name differs, and that is enough to make the expressions unequal.
    Expression d({"t"});
    d.append_entry("k", "", 2);
    d.append_entry("w", "k*u", 0);
    EXPECT_FALSE(expression_equal(a, d));
}

// Constant, linear and smooth profiles are copied in place, bit for bit and with their budget;
// the other kinds are held by their pointer. Reassigning replaces the profile.
TEST(PathInterpolator, InPlaceProfileHoldsCopiesOrSharedProfiles) {
    auto scaled = constant(7);
    scaled->scale(0.1);  // 0.7000000000000001: no whole number of database units
    scaled->min_evals = 4;
    auto parametric = std::make_shared<ParametricPathInterpolator>(one_parameter({{"w", "u"}, {"dw", "1"}}), 1, 0);
    auto slice = std::make_shared<SlicePathInterpolator>(linear(0, 10), 0.25, 0.75);
    for (const auto& given : std::vector<std::shared_ptr<PathInterpolator>>{scaled, linear(0.1, -2e300),
                                                                           smooth(7, 1e-300), parametric, slice}) {
        InPlaceProfile held(given);
        // The flag also predicts the effect of the scaling below: a shared profile changes
        // together with the given one and stays equal, whereas a copy drifts apart.
        const bool shared = given->kind == PathInterpolator::Parametric || given->kind == PathInterpolator::Slice;
        EXPECT_EQ(held.get() == given.get(), shared);
        EXPECT_EQ(held->kind, given->kind);
        EXPECT_EQ(held->min_evals, given->min_evals);
        EXPECT_EQ(held->repr(), given->repr());
        EXPECT_TRUE(interpolator_equal(held.get(), given.get()));
        held->scale(2.0);  // a copy in place leaves the given profile alone
        EXPECT_EQ(interpolator_equal(held.get(), given.get()), shared);
        held = linear(1, 2);
        EXPECT_EQ(held->repr(), "LinearPathInterpolator(1, 2, min_evals=2)");
    }
    // The list and every holder are gone by now, so a count of 1 shows that reassigning and
    // destroying a holder both release the shared profile.
    EXPECT_EQ(parametric.use_count(), 1);
}

TEST(PathInterpolator, Parametric) {
    // Two entries in all (u and e): valid; value from u, derivative from e.
    ParametricPathInterpolator p(one_parameter({{"e", "3*u"}}), 2, 7);
    EXPECT_TRUE(p.valid);
    double v, d;
    // The value is 0.5 * 100000 * 2 + 7 = 100007. The derivative takes the same factors but not
    // the offset: 1.5 * 200000 = 300000.
    value_at(p, 0.5, v, d);
    EXPECT_DOUBLE_EQ(v, 0.5 * 100000 * 2 + 7);
    EXPECT_DOUBLE_EQ(d, 1.5 * 100000 * 2);
    // Scaling doubles the offset as well as the factor, so the later shift gives 200000 + 14 -
    // 1000 = 199014.
    p.scale(2);
    p.add_offset(true, -1000);  // the flag is ignored
    value_at(p, 0.5, v, d);
    EXPECT_DOUBLE_EQ(v, 0.5 * 100000 * 4 + 14 - 1000);

    // Two parameters make the profile invalid, although the entries would otherwise serve as value
    // and derivative.
    Expression two({"u", "v"});
    two.append_entry("w", "u", 0);
    two.append_entry("dw", "1", 0);
    ErrorHandler compile_error;
    two.compile(compile_error);
    ParametricPathInterpolator bad(two, 1, 0);
    EXPECT_FALSE(bad.valid);
    for (double u : {0.0, 0.5}) {
        ErrorHandler error;
        // Known values in v and d show that a failed evaluation leaves its outputs untouched.
        v = 11;
        d = 12;
        bad.evaluate(v, d, error, u);
        EXPECT_EQ(error.level, 2);
        EXPECT_EQ(error.message, "Invalid parametric interpolator expression.");
        EXPECT_EQ(v, 11);
        EXPECT_EQ(d, 12);
    }
    // The parameter alone is one entry, and two are needed, one for the value and one for the
    // derivative.
    Expression only_parameter({"u"});
    EXPECT_FALSE(ParametricPathInterpolator(only_parameter, 1, 0).valid);
}

TEST(PathInterpolator, SliceNestingIsBounded) {
    ErrorHandler error;
    std::shared_ptr<PathInterpolator> p = linear(0, 1000);
    for (uint32_t i = 0; i < max_slice_depth; ++i) {
        p = make_slice_interpolator(p, 0.0, 1.0, error);
        ASSERT_TRUE(p);
    }
    EXPECT_EQ(slice_depth(p.get()), max_slice_depth);
    // This has to come before the refused call, which reports into the same handler.
    EXPECT_EQ(error.level, 0);
    EXPECT_FALSE(make_slice_interpolator(p, 0.0, 1.0, error));
    EXPECT_EQ(error.message, "Slice interpolators nested too deeply.");
    // The deepest allowed chain still evaluates, clones and compares.
    double v, d;
    // Every slice spans 0 to 1 and so passes u on unchanged; the result is 0.25 * 1000 whatever
    // the depth.
    value_at(*p, 0.25, v, d);
    EXPECT_DOUBLE_EQ(v, 250);
    auto copy = p->clone();
    EXPECT_TRUE(interpolator_equal(p, copy));
    // A fresh handler is needed, since the other one already holds the depth error.
    ErrorHandler missing;
    EXPECT_FALSE(make_slice_interpolator(nullptr, 0.0, 1.0, missing));
    EXPECT_EQ(missing.level, 2);
}

TEST(PathInterpolator, EqualityIsIterativeOverLongChains) {
    // Chains built directly (as a careless caller could) are compared without recursion.
    std::shared_ptr<PathInterpolator> a = linear(0, 1), b = linear(0, 1);
    // These vectors own every slice as well, which lets the chains be taken apart one link at a
    // time at the end.
    std::vector<std::shared_ptr<SlicePathInterpolator>> keep_a, keep_b;
    for (int i = 0; i < 200000; ++i) {
        auto sa = std::make_shared<SlicePathInterpolator>(nullptr, 0.0, 1.0);
        // Setting the base directly goes round the depth limit that make_slice_interpolator
        // enforces.
        sa->base = a;
        auto sb = std::make_shared<SlicePathInterpolator>(nullptr, 0.0, 1.0);
        sb->base = b;
        keep_a.push_back(sa);
        keep_b.push_back(sb);
        a = sa;
        b = sb;
    }
    EXPECT_TRUE(interpolator_equal(a, b));
    // The first slice added holds the linear profile, so the only difference lies at the very
    // bottom, beneath 200000 slices.
    static_cast<LinearPathInterpolator&>(*keep_b.front()->base).values[1] = 2;
    EXPECT_FALSE(interpolator_equal(a, b));
    // Release from the top down without a deep recursive destruction.
    a.reset();
    b.reset();
    // Each pop destroys just the topmost slice, because its base is still owned by the element
    // before it. Clearing from the front would free nothing until the last slice went, and its
    // destructor would then recurse through the whole chain and could exhaust the stack.
    while (!keep_a.empty()) {
        keep_a.pop_back();
        keep_b.pop_back();
    }
}

}  // namespace test_path_interpolator
