/*
 * Checks how a time-domain model steps a pole-residue matrix through complex samples: the
 * recursion weights, the delay lines, and the saving and restoring of history. The tests build a
 * matrix with make_matrix, give it to a model with a time step, and mostly feed samples through
 * run, which moves the model's history on with each sample. Since that history carries over
 * between calls, two models can be compared only after both reach the same point. Expected values
 * come from closed forms, hand-worked numbers or a second model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../hierarchy/hierarchy_test_support.h"
#include "circuit/pole_residue_matrix.h"
#include "timedomain/time_domain_model.h"

namespace test_time_domain_model {

using namespace velt;
using Complex = std::complex<double>;

namespace {

constexpr double two_pi = 6.283185307179586;

// With the default scaling the scaled step equals the time step itself, so a pole times the step
// is directly the exponent of the recursion. Residue lists passed here hold one value more than
// there are poles; without poles the single value is the constant term.
std::shared_ptr<PoleResidueMatrix> make_matrix(std::vector<Complex> poles, ElementMap residues, DelayMap delays = {},
                                               double scaling = two_pi) {
    auto matrix = std::make_shared<PoleResidueMatrix>();
    matrix->poles = std::move(poles);
    matrix->residues = std::move(residues);
    matrix->delays = std::move(delays);
    matrix->frequency_scaling = scaling;
    return matrix;
}

// Outputs of `model` for a sequence of inputs on every key (one vector per sample).
std::vector<std::vector<Complex>> run(TimeDomainModel& model, const std::vector<std::vector<Complex>>& inputs) {
    std::vector<std::vector<Complex>> result;
    for (const auto& u : inputs) {
        // The 7+7j fill shows that advance overwrites its outputs: a key that no element leads to
        // must come back as zero, not keep the fill or have values added to it.
        std::vector<Complex> y(model.keys.size(), Complex(7.0, 7.0));
        // The last argument makes the model store the sample, so a second run on the same model
        // continues from here and does not start afresh.
        model.advance(u.data(), y.data(), true);
        result.push_back(y);
    }
    return result;
}

}  // namespace

TEST(TimeDomainModel, RecursionSeriesMatchesClosedFormWhereThatIsAccurate) {
    // Long-double closed forms keep about 13 digits at |z| = 1e-3 and all of them near |z| = 1.
    for (const Complex z : {Complex(1e-3, 0), Complex(-0.3, 0.4), Complex(0.0, -0.99), Complex(-0.999, 0.0),
                            Complex(-1.2, 0.5), Complex(3, -4)}) {
        Complex a, b, c;
        // A step of 1 with a scaling of 2π makes the exponent equal to the pole, so z can go
        // straight into the closed forms below.
        pole_recursion(z, 1.0, two_pi, a, b, c);
        const std::complex<long double> zl(z.real(), z.imag());
        const auto e = std::exp(zl);
        // The subtraction cancels leading digits: at z = 1e-3 the numerator is about 5e-7, left
        // over from terms near 1. That is why the reference is computed in long double and no
        // smaller z is tried in this loop.
        const auto bl = (e - 1.0L - zl) / (zl * zl);
        const auto cl = ((zl - 1.0L) * e + 1.0L) / (zl * zl);
        EXPECT_NEAR(std::abs(b - Complex(double(bl.real()), double(bl.imag()))), 0.0, 1e-12 * std::abs(b)) << z;
        EXPECT_NEAR(std::abs(c - Complex(double(cl.real()), double(cl.imag()))), 0.0, 1e-12 * std::abs(c)) << z;
    }
    // A pole at zero is an integrator: both weights are half the scaled step, all finite.
    Complex a, b, c;
    // The closed forms would be 0/0 here. With a scaling of 1 the scaled step is 2e-12 times 2π,
    // and half of that is expected for both weights.
    pole_recursion(0.0, 2e-12, 1.0, a, b, c);
    EXPECT_EQ(a, Complex(1.0));
    EXPECT_DOUBLE_EQ(b.real(), 2e-12 * two_pi / 2);
    EXPECT_DOUBLE_EQ(c.real(), 2e-12 * two_pi / 2);
    // A slow pole against a tiny step keeps its digits: B = k/2 + k·z/6 to first order.
    pole_recursion(-1e-8, 1.0, two_pi, a, b, c);
    const double z = -1e-8;
    // In double precision the closed form has nothing left at this z, since its numerator of about
    // 5e-17 is below the rounding of 1. The series terms give the reference, and the tolerance of
    // 1e-16 allows about one unit in the last place near 0.5.
    EXPECT_NEAR(b.real(), 0.5 + z / 6 + z * z / 24, 1e-16);
    EXPECT_NEAR(c.real(), 0.5 + z / 3 + z * z / 8, 1e-16);
}

TEST(TimeDomainModel, DelaySplitsAndWeights) {
    struct Case {
        double steps;
        uint64_t whole;
        double fraction;
        // Slots in the delay line: the whole steps alone when there is no fraction, two more for
        // four-point interpolation (1.5 steps need 3), and one for a delay below one step.
        uint64_t length;
        int taps;
        std::array<double, 4> weights;
    };
    // Position of a 2.4-step delay among its four samples, which lie 1, 2, 3 and 4 steps back: 2.4
    // - 1 = 1.4. The cubic Lagrange weights there are -0.064, 0.672, 0.448 and -0.056, which sum
    // to 1.
    const double t = 1.4;
    // Below one step the delay is interpolated linearly from two samples, above it from four. A
    // delay within rounding of a whole number, such as 3 + 1.5e-9 steps, counts as whole and uses
    // no taps, and a negative delay acts as none.
    const std::vector<Case> cases = {
        {0.5, 0, 0.5, 1, 2, {0.5, 0.5, 0, 0}},
        {1.5, 1, 0.5, 3, 4, {-0.0625, 0.5625, 0.5625, -0.0625}},
        {3.0, 3, 0.0, 3, 0, {1, 0, 0, 0}},
        {3.0 * (1 + 5e-10), 3, 0.0, 3, 0, {1, 0, 0, 0}},
        {2.4, 2, 0.4, 4, 4,
         {-(t - 1) * (t - 2) * (t - 3) / 6, t * (t - 2) * (t - 3) / 2, -t * (t - 1) * (t - 3) / 2,
          t * (t - 1) * (t - 2) / 6}},
        {-2.0, 0, 0.0, 0, 0, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto matrix = make_matrix({}, {{{"a", "b"}, {1.0}}}, {{{"a", "b"}, c.steps * 1e-12}});
        TimeDomainModel model(matrix, 1e-12);
        ASSERT_EQ(model.paths.size(), 1u);
        const auto& path = model.paths[0];
        EXPECT_EQ(path.whole_steps, c.whole) << c.steps;
        EXPECT_NEAR(path.fraction, c.fraction, 1e-9) << c.steps;
        EXPECT_EQ(model.step_paths[0].line_length, c.length) << c.steps;
        EXPECT_EQ(model.step_paths[0].taps, c.taps) << c.steps;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(path.weights[i], c.weights[i], 1e-9) << c.steps << " " << i;
    }
}

TEST(TimeDomainModel, FractionalDelayImpulseResponses) {
    // A constant-term element: the output is the input delayed with the interpolation weights.
    for (const double steps : {0.5, 1.5, 2.4, 3.0}) {
        auto matrix = make_matrix({}, {{{"a", "b"}, {1.0}}}, {{{"a", "b"}, steps * 1e-12}});
        TimeDomainModel model(matrix, 1e-12);
        // Eight samples cover the longest response: 2.4 steps reach back four samples, and even
        // the zero weights of the 3-step case would end at index 6.
        std::vector<std::vector<Complex>> inputs(8, {0.0, 0.0});
        inputs[0][0] = 1.0;
        const auto outputs = run(model, inputs);
        const auto& path = model.paths[0];
        // Weight w_i falls on the sample n - 1 + i steps back (n whole steps; n when no fraction
        // or no whole step).
        std::vector<double> expected(8, 0.0);
        // For 2.4 steps the first weight lands on sample 1 and the last on sample 4. For 0.5 there
        // is no earlier sample to use, so the weights start at sample 0.
        const int64_t first = path.fraction > 0 && path.whole_steps > 0 ? int64_t(path.whole_steps) - 1
                                                                         : int64_t(path.whole_steps);
        for (int i = 0; i < 4; ++i)
            if (path.weights[i] != 0) expected[size_t(first + i)] += path.weights[i];
        for (size_t s = 0; s < 8; ++s) {
            EXPECT_NEAR(outputs[s][1].real(), expected[s], 1e-15) << steps << " at " << s;
            EXPECT_EQ(outputs[s][0], Complex(0.0)) << steps;
        }
    }
}

TEST(TimeDomainModel, StepWithoutUpdateLeavesEveryTableAsItWas) {
    auto matrix = make_matrix({Complex(-0.3, 1.0)}, {{{"a", "b"}, {Complex(0.2, 0.1), 0.5}}, {{"b", "a"}, {1.0, 0.0}}},
                              {{{"a", "b"}, 2.4e-12}});
    TimeDomainModel model(matrix, 1e-12);
    // Two samples fill the states and the delay line first, so that the comparisons below do not
    // merely match zeros with zeros.
    run(model, {{1.0, 0.5}, {Complex(0, 2), 0.0}});
    const auto states = model.state_map();
    const auto lines = model.output_map();
    const auto heads = model.line_heads;
    std::vector<Complex> u = {0.7, -0.2}, first(2), second(2);
    model.advance(u.data(), first.data(), false);
    EXPECT_EQ(model.state_map(), states);
    EXPECT_EQ(model.output_map(), lines);
    EXPECT_EQ(model.line_heads, heads);
    model.advance(u.data(), second.data(), true);
    // The same input gives identical output with and without storing, so a caller may try a step
    // any number of times before committing it.
    EXPECT_EQ(first, second);
}

TEST(TimeDomainModel, ResiduesAreTheModelsOwnCopy) {
    auto matrix = make_matrix({Complex(-0.5, 0)}, {{{"a", "b"}, {Complex(1.0), Complex(0.25)}}});
    TimeDomainModel model(matrix, 1e-12 * two_pi);
    // The twin gets its own copy of the matrix before the rewrite below, which makes it the
    // reference for what the model should still produce.
    TimeDomainModel twin(matrix->copy(), 1e-12 * two_pi);
    // Rewriting the matrix in place (as passivity enforcement does) leaves the model unchanged.
    matrix->residues.clear();
    matrix->residues[{"a", "b"}] = {Complex(9.0)};
    const std::vector<std::vector<Complex>> inputs = {{1.0, 0.0}, {0.5, 0.0}, {0.0, 0.0}};
    EXPECT_EQ(run(model, inputs), run(twin, inputs));
}

TEST(TimeDomainModel, ChangingTheTimeStepResamplesTheLines) {
    auto matrix = make_matrix({}, {{{"a", "b"}, {1.0}}}, {{{"a", "b"}, 4e-12}});
    TimeDomainModel model(matrix, 1e-12);
    run(model, {{1.0, 0}, {2.0, 0}, {3.0, 0}, {4.0, 0}, {5.0, 0}});
    // A delay of 4 steps keeps four samples, listed oldest first, so the first of the five inputs
    // has already dropped out.
    EXPECT_EQ(model.output_map().begin()->second, (std::vector<Complex>{2.0, 3.0, 4.0, 5.0}));
    // The same step keeps everything.
    model.set_time_step(1e-12);
    EXPECT_EQ(model.output_map().begin()->second, (std::vector<Complex>{2.0, 3.0, 4.0, 5.0}));
    // Twice the step: half the length, aligned at the oldest value.
    model.set_time_step(2e-12);
    // The new slots lie 0 and 2e-12 after the oldest value, which picks 2 and 4; the samples 3 and
    // 5 are lost for good.
    EXPECT_EQ(model.output_map().begin()->second, (std::vector<Complex>{2.0, 4.0}));
    // Back to a finer step: linear interpolation between the kept values, the last one held.
    model.set_time_step(0.5e-12);
    // Each new slot is a quarter of the former spacing, so 2 to 4 is crossed in steps of 0.5. Past
    // the last kept value nothing is extrapolated.
    EXPECT_EQ(model.output_map().begin()->second,
              (std::vector<Complex>{2.0, 2.5, 3.0, 3.5, 4.0, 4.0, 4.0, 4.0}));
}

TEST(TimeDomainModel, DelaysThatDoNotFitAreRefusedAndTheModelKept) {
    auto matrix = make_matrix({Complex(-1.0)}, {{{"a", "b"}, {1.0, 0.0}}}, {{{"a", "b"}, 1e-6}});
    TimeDomainModel model(matrix, 1e-9);
    const auto coefficients = model.coefficients;
    // The delay of 1e-6 would need 1e12 slots at this step. The checks that follow require the
    // failed call to leave step, coefficients and paths untouched.
    EXPECT_THROW(model.set_time_step(1e-18), std::length_error);
    EXPECT_EQ(model.time_step, 1e-9);
    EXPECT_EQ(model.coefficients, coefficients);
    EXPECT_EQ(model.paths[0].whole_steps, 1000u);
    matrix->delays[{"a", "b"}] = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)std::make_shared<TimeDomainModel>(matrix, 1e-12), std::length_error);
}

TEST(TimeDomainModel, RestoreAndMaps) {
    auto matrix = make_matrix({Complex(-1.0)}, {{{"a", "b"}, {1.0, 0.0}}, {{"a", "c"}, {0.0, 0.0}}},
                              {{{"a", "b"}, 2e-12}});
    TimeDomainModel model(matrix, 1e-12);
    // An all-zero element makes no path; a key that never had input is not in the state map.
    EXPECT_EQ(model.paths.size(), 1u);
    EXPECT_EQ(model.keys, (std::vector<std::string>{"a", "b", "c"}));
    run(model, {{1.0, 0, 0}, {0.5, 0, 0}, {0.25, 0, 0}});
    // The two maps together hold the whole history: a model rebuilt from them must continue with
    // exactly the outputs of the one they came from.
    TimeDomainModel back(matrix, 1e-12, model.state_map(), model.output_map());
    EXPECT_EQ(back.state_map(), model.state_map());
    EXPECT_EQ(back.output_map(), model.output_map());
    const std::vector<std::vector<Complex>> more = {{0.0, 0, 0}, {2.0, 0, 0}, {0.0, 0, 0}};
    EXPECT_EQ(run(back, more), run(model, more));
    // Unknown keys and pairs are ignored; short lists fill the newest slots.
    TimeDomainModel partial(matrix, 1e-12, {{"zz", {1.0}}, {"b", {}}}, {{{"a", "b"}, {9.0}}, {{"x", "y"}, {1.0}}});
    EXPECT_EQ(partial.state_map().size(), 1u);
    // The 2-step line has two slots; the single value goes to the newest, last one and the older
    // slot stays zero.
    EXPECT_EQ(partial.output_map().begin()->second, (std::vector<Complex>{0.0, 9.0}));
}

TEST(TimeDomainModel, NativeEntryRefusesAnUnsetStep) {
    auto matrix = make_matrix({}, {{{"a", "b"}, {2.0}}});
    TimeDomainModel model(matrix, 0.0);
    std::vector<Complex> u = {1.0, 0.0}, y = {Complex(5.0), Complex(5.0)};
    // An unset step is reported by a return value of 1 and a message on the model, not by an
    // exception. The outputs keep their earlier contents.
    EXPECT_EQ(time_domain_model_native_step(u.data(), y.data(), 0, true, false, &model, nullptr, nullptr), 1);
    EXPECT_EQ(model.native_error, "Time-stepping requires setting 'time_step' non zero.");
    EXPECT_EQ(y[1], Complex(5.0));
    EXPECT_FALSE(model.stateless());
    EXPECT_TRUE(model.direct_matrix().empty());
    model.set_time_step(1e-12);
    EXPECT_EQ(time_domain_model_native_step(u.data(), y.data(), 0, true, false, &model, nullptr, nullptr), 0);
    EXPECT_EQ(y[1], Complex(2.0));
    EXPECT_TRUE(model.stateless());
    // The matrix is stored row by row with the output as row and the input as column, so b from a
    // is at 1 * 2 + 0 in this two-key model.
    EXPECT_EQ(model.direct_matrix()[1 * 2 + 0], Complex(2.0));
}

TEST(TimeDomainModel, RecordsRoundTripWithHistory) {
    auto matrix = make_matrix({Complex(-0.5, 2.0)}, {{{"a", "b"}, {Complex(0.1, 0.2), 0.3}}}, {{{"a", "b"}, 1.5e-12}});
    auto model = std::make_shared<TimeDomainModel>(matrix, 1e-12);
    run(*model, {{1.0, 0}, {Complex(0, 1), 0}});
    ErrorHandler error;
    auto back = hierarchy_test::kvx_round_trip<TimeDomainModel>({model}, error);
    ASSERT_TRUE(back[0]) << error.message;
    StoreDocument store(error);
    auto from_json = TimeDomainModel::from_json(TimeDomainModel::to_json(*model, store, error), store, error);
    ASSERT_TRUE(from_json) << error.message;
    const std::vector<std::vector<Complex>> more = {{0.5, 0}, {0.0, 0}, {0.0, 0}};
    // Both restored models were saved before this run, so they still stand at the second sample
    // and must follow the same three outputs from there.
    const auto expected = run(*model, more);
    EXPECT_EQ(run(*back[0], more), expected);
    EXPECT_EQ(run(*from_json, more), expected);

    std::string stream;
    const std::string record = hierarchy_test::record_of(model, &stream);
    hierarchy_test::expect_truncations_fail<TimeDomainModel>(record);
    // Each case edits a good record and names text expected in the report. A time step of 1e-300
    // turns the 1.5e-12 delay into about 1e288 slots, so the length check has to work on records
    // too.
    hierarchy_test::expect_store_reports<TimeDomainModel>(
        TimeDomainModel::to_json(*model, store, error),
        {{"other type", [](nlohmann::json& v) { v["type"] = 27; }, "Expected type 'TimeDomainModel', found 'SMatrix'."},
         {"no state", [](nlohmann::json& v) { v.erase("state"); }, "state"},
         {"short entry", [](nlohmann::json& v) { v["output"][0] = nlohmann::json::array({nlohmann::json::array({"a", "b"})}); }, ""},
         {"huge delay", [](nlohmann::json& v) { v["time_step"] = 1e-300; }, "too long"}});
}

TEST(TimeDomainModel, TextForms) {
    auto matrix = make_matrix({Complex(-1.0)}, {{{"a", "b"}, {1.0, 0.0}}});
    TimeDomainModel model(matrix, 1e-12);
    EXPECT_EQ(model.to_string(false), "Time-domain model with 1 poles and 0 ports");
    model.restore({{"a", {Complex(1, -2), Complex(0, -2.5)}}}, {});
    const std::string text = model.to_string(true);
    // Only the end of the text is compared, leaving the matrix's own text free to change. A zero
    // real part is left out, and an element without delay shows an empty line.
    EXPECT_NE(text.find(", state={a: [1-2j, -2.5j]}, output={('a', 'b'): []}, time_step=1e-12)"), std::string::npos)
        << text;
}

}  // namespace test_time_domain_model
