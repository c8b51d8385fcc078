// Exact layout arithmetic and the GDSII real encoder against Python's own int and fractions, on
// random tables with 64-bit and 130-bit terms.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "layout/exact_arithmetic.h"
#include "layout/gdsii_records.h"
#include "layout/layout_events.h"
#include "python_helpers.h"

namespace test_layout_arithmetic {

using velt::ErrorHandler;
using velt::layout::ExactInteger;
using velt::layout::ExactRational;

namespace {

// Each function answers with text, so that refusals such as "out" or "fail" compare in the same
// way as numbers. round_away rounds halves away from zero: 5/2 gives (2 * 5 + 2) // 4 = 3, and
// -5/2 gives -3. real looks for the e with 16^(e-1) <= q < 16^e and stores a 56-bit fraction of
// 16^e: for q = 1, e is 1 and m is 2^52. A fraction that rounds up to 2^56 is moved to the next e.
const char* reference_code = R"(
from fractions import Fraction

INT64 = (-(1 << 63), (1 << 63) - 1)

def round_away(q):
    q = Fraction(q)
    whole = (abs(q.numerator) * 2 + q.denominator) // (2 * q.denominator)
    return whole if q >= 0 else -whole

def make_rational(n, d):
    f = Fraction(n, d)
    return f"{f.numerator}/{f.denominator}"

def divide_rounded(n, d):
    return str(round_away(Fraction(n, d)))

def scale(v, n, d):
    t = round_away(Fraction(v * n, d))
    return str(t) if INT64[0] <= t <= INT64[1] else "out"

def offset(ax, ay, da, bx, by, db, i, j):
    if da * db == 0:
        return "fail"
    point = (Fraction(i * ax, da) + Fraction(j * bx, db), Fraction(i * ay, da) + Fraction(j * by, db))
    if any(c.denominator != 1 or not INT64[0] <= c <= INT64[1] for c in point):
        return "fail"
    return f"{point[0].numerator},{point[1].numerator}"

def real(n, d):
    q = Fraction(n, d)
    if q == 0:
        return "0"
    sign, q = (1 << 63 if q < 0 else 0), abs(q)
    e = 0
    while Fraction(16) ** e <= q:
        e += 1
    while Fraction(16) ** (e - 1) > q:
        e -= 1
    if e > 63:
        return "overflow"
    if e < -64:
        return "underflow"
    m = round_away(q * 2 ** 56 / Fraction(16) ** e)
    if m == 2 ** 56:
        m, e = 2 ** 52, e + 1
        if e > 63:
            return "range"
    return str(sign | (e + 64) << 56 | m)
)";

// A random integer of up to `bits` bits with a random sign.
ExactInteger random_integer(std::mt19937_64& random, int bits) {
    ExactInteger value = 0;
    // Each pass appends 64 random bits, so 130 bits take three draws; the mask below cuts off the
    // excess.
    for (int b = 0; b < bits; b += 64) value = (value << 64) | random();
    // A random width gives short values as good a chance as long ones, instead of nearly all of
    // them being close to the full size; zero remains possible.
    int width = std::uniform_int_distribution<int>(1, bits)(random);
    value &= (ExactInteger(1) << width) - 1;
    return random() & 1 ? ExactInteger(-value) : value;
}

std::string text(const ExactInteger& v) { return v.str(); }

struct Reference {
    kelvara::PyRef globals{PyDict_New()};
    Reference() {
        kelvara::PyRef done(PyRun_String(reference_code, Py_file_input, globals.get(), globals.get()));
        EXPECT_TRUE(done) << testing_support::take_error();
    }
    // An exception comes back as text, so the caller's comparison fails with the Python error in
    // its message. The expression must yield a str.
    std::string call(const std::string& expression) {
        kelvara::PyRef result(PyRun_String(expression.c_str(), Py_eval_input, globals.get(), globals.get()));
        if (!result) return "python error: " + testing_support::take_error();
        return PyUnicode_AsUTF8(result.get());
    }
};

}  // namespace

// An odd number over 2 lies exactly between two integers, where the direction of rounding shows: n
// = 2 gives 5/2 and 3, n = -3 gives -5/2 and -3.
TEST(LayoutArithmetic, RationalsAndRoundingMatchPython) {
    Reference python;
    std::mt19937_64 random(20240611);
    for (int k = 0; k < 400; ++k) {
        int bits = k % 2 ? 64 : 130;
        // d may be negative here: make_rational has to reduce and move the sign to the numerator,
        // as Fraction does.
        ExactInteger n = random_integer(random, bits), d = random_integer(random, bits);
        if (d == 0) d = 3;
        ExactRational r;
        ErrorHandler error;
        ASSERT_TRUE(velt::layout::make_rational(n, d, r, error, "ctx"));
        EXPECT_EQ(text(r.numerator) + "/" + text(r.denominator),
                  python.call("make_rational(" + text(n) + ", " + text(d) + ")"));
        ExactInteger positive = d < 0 ? ExactInteger(-d) : d;
        EXPECT_EQ(text(velt::layout::divide_rounded(n, positive)),
                  python.call("divide_rounded(" + text(n) + ", " + text(positive) + ")"));
        // Exact halves in both signs.
        EXPECT_EQ(text(velt::layout::divide_rounded(2 * n + 1, 2)),
                  python.call("divide_rounded(" + text(2 * n + 1) + ", 2)"));
    }
}

TEST(LayoutArithmetic, ScalingMatchesPython) {
    Reference python;
    std::mt19937_64 random(77);
    int in_range = 0;
    for (int k = 0; k < 600; ++k) {
        // Terms within 127 bits take the 128-bit path, wider ones the exact path.
        int bits = (k % 3 == 0) ? 130 : (k % 3 == 1 ? 64 : 20);
        int64_t value = int64_t(random());
        // Every fourth value shrinks to 24 bits including the sign, so that more products fit the
        // output range.
        if (k % 4 == 0) value >>= 40;
        ExactRational scale;
        scale.numerator = random_integer(random, bits);
        scale.denominator = random_integer(random, k % 5 == 0 ? 130 : bits);
        // The scale is neither reduced nor given a positive denominator, so the function has to
        // cope with both.
        if (scale.denominator == 0) scale.denominator = -7;
        int64_t out = 0;
        ErrorHandler error;
        bool ok = velt::layout::scale_by_rational(value, scale, INT64_MIN, INT64_MAX, out, error, "ctx");
        std::string expected = python.call("scale(" + std::to_string(value) + ", " + text(scale.numerator) + ", " +
                                           text(scale.denominator) + ")");
        if (expected == "out") {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.message, "ctx at byte 0: scaled value is outside the output range");
        } else {
            EXPECT_TRUE(ok) << error.message;
            EXPECT_EQ(std::to_string(out), expected);
            ++in_range;
        }
    }
    // Both outcomes are well represented.
    EXPECT_GT(in_range, 100);
    EXPECT_LT(in_range, 500);
}

TEST(LayoutArithmetic, RepetitionOffsetsMatchPython) {
    Reference python;
    std::mt19937_64 random(5);
    int integral = 0;
    for (int k = 0; k < 600; ++k) {
        velt::layout::detail::Repetition r;
        r.kind = 1;
        // Every third round keeps coordinates of up to 64 bits, which can leave the output range;
        // the others are shifted by 40 to 47 places, leaving 17 to 24 bits.
        int shift = k % 3 == 0 ? 0 : 40;
        auto coordinate = [&] { return int64_t(random()) >> (shift + int(random() % 8)); };
        // Zero can be drawn here, and a zero divisor must be refused, as offset does with "fail".
        // divisor_b starts at 1, so only this side meets the case.
        r.divisor_a = uint32_t(random() % 5);
        r.divisor_b = uint32_t(1 + random() % 6);
        // Multiples of the divisors, wrapping (not overflowing) when a coordinate is large.
        auto times = [](int64_t value, uint32_t factor) { return int64_t(uint64_t(value) * factor); };
        // Only the x of step_a and the y of step_b are made divisible; the other two components
        // give whole offsets just by chance or through a fitting index, such as i = 3 with divisor
        // 3, which brings both outcomes about. With divisor_a = 0 the factor is 1, so the step is
        // not flattened to zero.
        r.step_a = velt::IntVec2{{times(coordinate(), r.divisor_a ? r.divisor_a : 1), coordinate()}};
        r.step_b = velt::IntVec2{{coordinate(), times(coordinate(), r.divisor_b)}};
        uint32_t i = uint32_t(random() % 7), j = uint32_t(random() % 7);
        velt::IntVec2 out{{0, 0}};
        ErrorHandler error;
        bool ok = velt::layout::repetition_offset(error, r, i, j, out);
        std::ostringstream call;
        call << "offset(" << r.step_a[0] << ", " << r.step_a[1] << ", " << r.divisor_a << ", " << r.step_b[0]
             << ", " << r.step_b[1] << ", " << r.divisor_b << ", " << i << ", " << j << ")";
        std::string expected = python.call(call.str());
        // The reason for a refusal is not compared: zero divisor, fractional offset and overflow
        // all count as "fail".
        EXPECT_EQ(ok ? std::to_string(out[0]) + "," + std::to_string(out[1]) : "fail", expected) << call.str();
        integral += ok;
    }
    EXPECT_GT(integral, 100);
    EXPECT_LT(integral, 500);
}

// Denominators from 16^60 to 16^66 are mixed in to reach the lower limit: 1 / 16^64 gives e = -63
// and is encoded, 1 / 16^66 gives e = -65 and is an underflow.
TEST(LayoutArithmetic, GdsiiRealsMatchPython) {
    Reference python;
    std::mt19937_64 random(9);
    velt::layout::MemoryOutputStream stream;
    int encoded = 0;
    for (int k = 0; k < 800; ++k) {
        int bits = k % 2 ? 64 : 130;
        ExactRational value;
        value.numerator = random_integer(random, bits);
        value.denominator = random_integer(random, k % 3 ? bits : 300);
        if (value.denominator < 0) value.denominator = -value.denominator;
        if (value.denominator == 0) value.denominator = 1;
        // Powers of 16 near the ends of the range.
        if (k % 50 == 0) value.denominator = ExactInteger(1) << (4 * (60 + k % 8));
        ErrorHandler error;
        velt::layout::GdsiiWriterContext context;
        context.stream = &stream;
        context.handler = &error;
        uint64_t pattern = 0;
        bool ok = velt::layout::gdsii_rational_to_real(context, value, pattern);
        std::string expected =
            python.call("real(" + text(value.numerator) + ", " + text(value.denominator) + ")");
        if (expected == "overflow" || expected == "underflow") {
            EXPECT_EQ(error.message, "GDSII real at byte 0: " + expected);
        } else if (expected == "range") {
            EXPECT_EQ(error.message, "GDSII real at byte 0: value is outside the representable range");
        } else {
            ASSERT_TRUE(ok) << error.message;
            EXPECT_EQ(std::to_string(pattern), expected) << value.numerator << "/" << value.denominator;
            ++encoded;
        }
    }
    // Guards against a run in which refusals crowd out the comparison of bit patterns: more than
    // half of the 800 values have to be encoded.
    EXPECT_GT(encoded, 400);
}

}  // namespace test_layout_arithmetic
