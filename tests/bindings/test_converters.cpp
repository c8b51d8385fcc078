/*
 * Checks the converters between Python objects and the core's C++ values: points, numbers, layers,
 * expressions, iterables and dicts, and the way back to Python. Most tests walk a table of Python
 * expressions: eval builds the object, the converter reads it, and the return value, the error
 * text and the values read are compared with the row. An empty error text in a row means that the
 * call must succeed and leave no exception pending. The error is taken after each such call, which
 * also clears it, so that one row cannot disturb the next.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/expression.h"
#include "core/layer.h"
#include "geometry/rectangle.h"
#include "python/module/converters.h"
#include "python_helpers.h"
#include "technology/layer_spec.h"
#include "technology/path_profile.h"
#include "technology/technology.h"

namespace test_converters {

using testing_support::eval;
using testing_support::take_error;

namespace {

// One row for the point converters. The coordinates are compared only when the error text is
// empty, so the zeros in failing rows are fillers.
struct PointCase {
    const char* python;
    double x, y;
    const char* error;
};

// A complex number is read as a point, real part first, while a string is treated as a sequence
// whose first item fails, so the error names p[0] and not p.
TEST(Converters, ParsePoint) {
    const PointCase cases[] = {
        {"(1, 2)", 1, 2, ""},
        {"[1.0, 2.0]", 1, 2, ""},
        {"np.array([1, 2])", 1, 2, ""},
        {"1+2j", 1, 2, ""},
        {"[1, 2, 3]", 0, 0, "TypeError: 'p' must be a sequence of 2 numbers."},
        {"'ab'", 0, 0, "RuntimeError: Error parsing item 'p[0]'."},
        {"(1, 'x')", 0, 0, "RuntimeError: Error parsing item 'p[1]'."},
        {"None", 0, 0, ""},
    };
    for (const PointCase& c : cases) {
        kelvara::PyRef object = eval(c.python);
        ASSERT_TRUE(object) << c.python;
        kelvara::Point point;
        // The expected result comes from the row itself: true when the first character of the
        // error text is the terminator, that is, when the text is empty.
        EXPECT_EQ(kelvara::parse_point(object.get(), "p", false, point), !*c.error) << c.python;
        EXPECT_EQ(take_error(), c.error) << c.python;
        if (!*c.error) {
            EXPECT_EQ(point.first, c.x) << c.python;
            EXPECT_EQ(point.second, c.y) << c.python;
        }
    }
    // Starts away from the origin, so the final (0, 0) shows that the converter writes a default
    // for an absent optional argument instead of leaving the old value.
    kelvara::Point point{5, 5};
    EXPECT_FALSE(kelvara::parse_point(Py_None, "p", true, point));
    EXPECT_EQ(take_error(), "TypeError: 'p' cannot be 'None'.");
    EXPECT_TRUE(kelvara::parse_point(nullptr, "p", false, point));
    EXPECT_EQ(take_error(), "");
    EXPECT_EQ(point, kelvara::Point(0, 0));
}

// A lone real number fills both coordinates, so 2.5 gives (2.5, 2.5). Unlike in parse_point, a
// bare complex number is refused here.
TEST(Converters, ParseScalarOrPoint) {
    const PointCase cases[] = {
        {"3", 3, 3, ""},
        {"np.float64(2.5)", 2.5, 2.5, ""},
        {"np.array([1, 2])", 1, 2, ""},
        {"(4, 5)", 4, 5, ""},
        {"1j", 0, 0, "RuntimeError: Unable to get value from 's'."},
    };
    for (const PointCase& c : cases) {
        kelvara::PyRef object = eval(c.python);
        kelvara::Point point;
        EXPECT_EQ(kelvara::parse_scalar_or_point(object.get(), "s", true, point), !*c.error) << c.python;
        EXPECT_EQ(take_error(), c.error) << c.python;
        if (!*c.error) {
            EXPECT_EQ(point, kelvara::Point(c.x, c.y)) << c.python;
        }
    }
}

// The values a converter read, or an empty vector with the error left pending when it failed.
template <class T, class Parse>
std::vector<T> values_of(const char* python, Parse parse) {
    std::vector<T> out;
    // The temporary from eval lives until the end of this statement, so the object stays alive
    // during the parse. Partial output is cleared on failure; since a valid empty input gives the
    // same empty vector, callers must look at the pending error to tell the two apart.
    if (!parse(eval(python).get(), out)) out.clear();
    return out;
}

std::vector<double> real_values(const char* python) {
    return values_of<double>(python, [](PyObject* object, std::vector<double>& out) {
        return kelvara::parse_real_values(object, "v", true, out);
    });
}

std::vector<std::complex<double>> number_array(const char* python) {
    return values_of<std::complex<double>>(python, [](PyObject* object, std::vector<std::complex<double>>& out) {
        return kelvara::parse_number_array(object, "n", true, out);
    });
}

TEST(Converters, RealValuesAndSequences) {
    // A bare number counts as a sequence of one here, whereas parse_number_array and
    // parse_real_sequence refuse it.
    EXPECT_EQ(real_values("7"), std::vector<double>{7.0});
    EXPECT_EQ(real_values("[1, 2]"), (std::vector<double>{1, 2}));
    EXPECT_EQ(real_values("np.arange(3, dtype=np.int8)"), (std::vector<double>{0, 1, 2}));
    // A single check covers the three reads above, since an error left by one of them would still
    // be pending.
    EXPECT_EQ(take_error(), "");
    const struct {
        const char* python;
        const char* error;
    } failures[] = {
        {"[1, 2j]", "RuntimeError: Expected real values. 'v[1]' is complex."},
        {"[np.zeros(2)]", "RuntimeError: Cannot convert array 'v[0]' to number."},
        {"[1, 'x']", "RuntimeError: Error parsing item 'v[1]'."},
        {"{1: 2}", "TypeError: 'v' must be a sequence of numbers."},
    };
    for (const auto& f : failures) {
        std::vector<double> out;
        EXPECT_FALSE(kelvara::parse_real_values(eval(f.python).get(), "v", true, out)) << f.python;
        EXPECT_EQ(take_error(), f.error) << f.python;
    }
    // Holds a stale value first, so the empty list must clear the output and not merely add
    // nothing to it.
    std::vector<double> out{1.0};
    EXPECT_TRUE(kelvara::parse_real_values(eval("[]").get(), "v", true, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(take_error(), "");
}

// Real input gains a zero imaginary part. Two-dimensional input fails at its first row, with a
// different message for an array row than for a nested list.
TEST(Converters, NumberArray) {
    using C = std::complex<double>;
    EXPECT_EQ(number_array("np.array([1, 2])"), (std::vector<C>{C(1, 0), C(2, 0)}));
    EXPECT_EQ(number_array("[1, 2j]"), (std::vector<C>{C(1, 0), C(0, 2)}));
    EXPECT_TRUE(number_array("[]").empty());
    EXPECT_EQ(take_error(), "");
    number_array("np.zeros((2, 2))");
    EXPECT_EQ(take_error(), "RuntimeError: Cannot convert array 'n[0]' to complex number.");
    number_array("[[1, 2]]");
    EXPECT_EQ(take_error(), "RuntimeError: Error parsing item 'n[0]'.");
    number_array("3");
    EXPECT_EQ(take_error(), "TypeError: 'n' must be a sequence of numbers.");
}

TEST(Converters, Layers) {
    velt::Technology technology;
    auto spec = std::make_shared<velt::LayerSpec>();
    spec->layer = {3, 1};
    // The one named layer, so 'WG' must resolve to (3, 1) and 'XX' must fail the lookup.
    technology.layers["WG"] = spec;

    const struct {
        const char* python;
        velt::Layer layer;
        const char* error;
    } cases[] = {
        {"(1, 0)", {1, 0}, ""},
        {"(2**32 - 1, 0)", {4294967295u, 0}, ""},
        {"(2**32 + 5, 0)", {0, 0}, "RuntimeError: Error converting 'l[0]' to positive integer."},
        {"'WG'", {3, 1}, ""},
        {"(1, -1)", {0, 0}, "RuntimeError: Error converting 'l[1]' to positive integer."},
        {"(np.int64(1), 0)", {0, 0}, "RuntimeError: Error converting 'l[0]' to positive integer."},
        {"'XX'", {0, 0}, "ValueError: Layer name not found in technology."},
        {"3", {0, 0}, "TypeError: 'l' must be a sequence of 2 non-negative integers or layer name."},
    };
    // The rows include the edge of the 32-bit range: 2**32 - 1 is accepted as 4294967295, while
    // 2**32 + 5 must be refused, where plain truncation would give 5. A numpy integer is refused
    // as well, although its value would fit.
    for (const auto& c : cases) {
        velt::Layer layer;
        EXPECT_EQ(kelvara::parse_layer(eval(c.python).get(), &technology, "l", true, layer), !*c.error)
            << c.python;
        EXPECT_EQ(take_error(), c.error) << c.python;
        if (!*c.error) {
            EXPECT_EQ(layer, c.layer) << c.python;
        }
    }

    velt::Layer out;
    // An unknown name returns false without an exception, but the malformed pair below returns
    // false with one pending. A caller therefore has to check for a pending error before treating
    // false as "not a layer".
    EXPECT_FALSE(kelvara::try_parse_layer(eval("'XX'").get(), &technology, out));
    EXPECT_EQ(take_error(), "");
    EXPECT_FALSE(kelvara::try_parse_layer(eval("(1, 'a')").get(), &technology, out));
    EXPECT_NE(take_error(), "");
    EXPECT_TRUE(kelvara::try_parse_layer(eval("'WG'").get(), &technology, out));
    EXPECT_EQ(out, (velt::Layer{3, 1}));

    std::set<velt::Layer> layers;
    EXPECT_TRUE(kelvara::parse_layer_set(eval("[(1, 0), (1, 0), (2, 0)]").get(), &technology, "s", layers));
    // The repeated (1, 0) collapses in the set, so three items give two layers.
    EXPECT_EQ(layers, (std::set<velt::Layer>{{1, 0}, {2, 0}}));
    EXPECT_FALSE(kelvara::parse_layer_set(eval("5").get(), &technology, "s", layers));
    EXPECT_EQ(take_error(), "TypeError: Argument 's' must be an iterable of layers.");
    EXPECT_TRUE(kelvara::parse_layer_set(eval("[]").get(), &technology, "s", layers));

    // Deliberately not a technology. It is held in a variable because both calls below use it: the
    // numeric layer succeeds without consulting it, and only the layer name, which needs a lookup,
    // brings up the type error.
    kelvara::PyRef three = eval("3");
    velt::Layer layer;
    EXPECT_TRUE(kelvara::parse_layer_with_technology(eval("(1, 0)").get(), three.get(), "l", true, layer));
    EXPECT_EQ(layer, (velt::Layer{1, 0}));
    EXPECT_EQ(take_error(), "");
    EXPECT_FALSE(kelvara::parse_layer_with_technology(eval("'WG'").get(), three.get(), "l", true, layer));
    EXPECT_EQ(take_error(), "TypeError: Argument 'technology' must be a Technology instance or None.");
}

TEST(Converters, DatabasePoints) {
    using Read = kelvara::PointsRead;
    const char* range = "ValueError: Coordinates and lengths must be finite numbers within the coordinate range.";
    const struct {
        const char* python;
        Read read;
        std::vector<velt::IntVec2> points;
        const char* error;
    } cases[] = {
        {"[(0.000025, -0.000025), (1, 2)]", Read::read, {{3, -3}, {100000, 200000}}, ""},
        {"np.array([[0.000035, 1e-5]])", Read::read, {{3, 1}}, ""},
        {"np.array([[1, 2]], dtype=np.int8)", Read::read, {{100000, 200000}}, ""},
        {"None", Read::read, {}, ""},
        {"[(float('nan'), 0), 'x']", Read::malformed, {}, "RuntimeError: Error parsing item 'p[1]'."},
        {"5", Read::malformed, {}, "TypeError: 'p' must be a sequence."},
        {"np.array([[0, 0], [np.inf, 0]])", Read::out_of_range, {}, range},
        {"[(0, 0), (0, 1e15)]", Read::out_of_range, {}, range},
    };
    // Malformed input outranks a bad range: the row with nan in its first point and a string as
    // its second reports the string. The value 1e15 is finite but scales to 1e20, beyond a 64-bit
    // integer.
    for (const auto& c : cases) {
        // Starts with a leftover point, so the None row passes only if the converter empties the
        // output.
        std::vector<velt::IntVec2> points{{7, 7}};
        EXPECT_EQ(kelvara::read_database_points(eval(c.python).get(), "p", false, points), c.read) << c.python;
        EXPECT_EQ(take_error(), c.error) << c.python;
        if (c.read == Read::read) {
            EXPECT_EQ(points, c.points) << c.python;
        }
    }
}

TEST(Converters, UserValuesAreTheNearestDoubles) {
    // Multiplying by 1e-5 would give 3.0000000000000004 and 0.7000000000000001.
    kelvara::PyRef points(kelvara::user_points_array({{300000, -70000}}));
    kelvara::PyRef list(PyObject_CallMethod(points.get(), "tolist", nullptr));
    kelvara::PyRef text(PyObject_Repr(list.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "[[3.0, -0.7]]");
    kelvara::PyRef value(kelvara::user_float(int64_t{-290000}));
    // Exact equality is intended: the result must be the same double as the literal, with no
    // tolerance.
    EXPECT_EQ(PyFloat_AsDouble(value.get()), -2.9);
}

// An absent optional argument succeeds and a None for a required one fails, and the single entry
// of the expression must survive both calls.
TEST(Converters, OptionalExpressionArgument) {
    velt::Expression expression(std::vector<std::string>{"u"});
    EXPECT_TRUE(kelvara::parse_expression_argument(expression, nullptr, "e", false));
    EXPECT_FALSE(kelvara::parse_expression_argument(expression, Py_None, "e", true));
    EXPECT_EQ(take_error(), "TypeError: 'e' cannot be 'None'.");
    EXPECT_EQ(expression.entries.size(), 1u);
}

TEST(Converters, TuplesBackToPython) {
    // Lengths return in user units, 150000 as 1.5 and -20000 as -0.2, while the layer numbers are
    // passed on unscaled as a nested tuple.
    velt::PathProfile profile{150000, -20000, {3, 1}};
    kelvara::PyRef tuple(kelvara::path_profile_to_tuple(profile));
    kelvara::PyRef text(PyObject_Repr(tuple.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "(1.5, -0.2, (3, 1))");
}

struct SequenceCase {
    const char* python;
    std::vector<double> values;
    const char* error;
};

// The accepted rows cover integer, boolean and half-precision arrays, a reversed view with a
// negative stride, and a list mixing Python and numpy scalars. A generator and a dict are refused
// although both can be iterated, because a sequence is required.
TEST(Converters, RealSequenceInputs) {
    const SequenceCase cases[] = {
        {"np.array([1, -2, 3], dtype=np.int64)", {1, -2, 3}, ""},
        {"np.array([True, False])", {1, 0}, ""},
        {"np.array([0.5, 1.5], dtype=np.float16)", {0.5, 1.5}, ""},
        {"np.array([0.5, 1.5])[::-1]", {1.5, 0.5}, ""},
        {"[True, 2, 2.5, np.float32(0.25), np.array(4.0)]", {1, 2, 2.5, 0.25, 4}, ""},
        // Every item of a complex array is complex, even with a zero imaginary part.
        {"np.array([1, 2j])", {}, "RuntimeError: Expected real values. 's[0]' is complex."},
        {"[0.5, 2j]", {}, "RuntimeError: Expected real values. 's[1]' is complex."},
        {"np.zeros((2, 3))", {}, "RuntimeError: Cannot convert array 's[0]' to number."},
        {"'12'", {}, "RuntimeError: Error parsing item 's[0]'."},
        {"[1, None]", {}, "RuntimeError: Error parsing item 's[1]'."},
        {"{0: 1}", {}, "TypeError: 's' must be a sequence of numbers."},
        {"(v for v in [1, 2])", {}, "TypeError: 's' must be a sequence of numbers."},
        {"3", {}, "TypeError: 's' must be a sequence of numbers."},
        {"None", {}, "TypeError: 's' cannot be 'None'."},
    };
    for (const SequenceCase& c : cases) {
        kelvara::PyRef object = eval(c.python);
        // Stops on a null object, so a mistake in the expression is not mistaken for a refusal by
        // the converter.
        ASSERT_TRUE(object) << c.python;
        std::vector<double> out;
        EXPECT_EQ(kelvara::parse_real_sequence(object.get(), "s", true, out), !*c.error) << c.python;
        EXPECT_EQ(take_error(), c.error) << c.python;
        if (!*c.error) {
            EXPECT_EQ(out, c.values) << c.python;
        }
    }
    // None for an optional argument must succeed and also drop the value already in the output.
    std::vector<double> out{1};
    EXPECT_TRUE(kelvara::parse_real_sequence(Py_None, "s", false, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(take_error(), "");
}

// The not-iterable error replaces Python's own (as a text or a function that names the argument);
// an error raised while iterating, or by an item, stays as it was; reading stops at the first
// item refused.
TEST(Converters, IterableItems) {
    // Runs the iterable reader with a callback that records integers. The list of seen values is
    // filled through a reference, so it also shows how far a failed read got.
    auto read = [](const char* python, auto not_iterable, std::vector<long>& seen) {
        kelvara::PyRef object = eval(python);
        EXPECT_TRUE(object) << python;
        return kelvara::parse_iterable_items(object.get(), not_iterable, [&](PyObject* item) {
            const long value = PyLong_AsLong(item);
            // PyLong_AsLong returns -1 both for an error and for a genuine -1, so only the pending
            // exception tells them apart.
            if (value == -1 && PyErr_Occurred()) return false;
            seen.push_back(value);
            // Zero is recorded before it is refused, so [4, 0, 5] leaves 4 and 0 in the list, and
            // the read returns false with no exception set.
            return value != 0;
        });
    };
    auto named = [] { PyErr_Format(PyExc_TypeError, "'%s' must be iterable.", "values"); };
    const struct {
        const char* python;
        bool parsed;
        std::vector<long> seen;
        const char* error;
    } cases[] = {
        {"(v for v in [3, 1, 2])", true, {3, 1, 2}, ""},
        {"{}", true, {}, ""},
        {"[4, 0, 5]", false, {4, 0}, ""},
        {"[4, 'x', 5]", false, {4}, "TypeError: 'str' object cannot be interpreted as an integer"},
        {"(v if v else 1 // v for v in [2, 0])", false, {2}, "ZeroDivisionError: integer division or modulo by zero"},
        {"3", false, {}, "TypeError: not iterable"},
    };
    for (const auto& c : cases) {
        std::vector<long> seen;
        EXPECT_EQ(read(c.python, "not iterable", seen), c.parsed) << c.python;
        EXPECT_EQ(take_error(), c.error) << c.python;
        EXPECT_EQ(seen, c.seen) << c.python;
    }
    std::vector<long> seen;
    EXPECT_FALSE(read("None", named, seen));
    EXPECT_EQ(take_error(), "TypeError: 'values' must be iterable.");
}

// The walk goes over a snapshot in order and stops at the first item refused: a callback that
// empties the dict still sees every item alive, and no reference is left behind.
TEST(Converters, DictItems) {
    kelvara::PyRef dict = eval("{'a': [1], 'b': [2], 'c': [3]}");
    ASSERT_TRUE(dict);
    kelvara::PyRef value = kelvara::PyRef::borrow(PyDict_GetItemString(dict.get(), "b"));
    // The count is two here, one reference from the dict and one from this variable, so it must be
    // one after the dict is emptied during the walk.
    const Py_ssize_t before = Py_REFCNT(value.get());
    std::string keys;
    EXPECT_TRUE(kelvara::for_each_dict_item(dict.get(), [&](PyObject* key, PyObject* item) {
        // Already empties the dict at the first item; the remaining keys and values stay usable
        // only because the walk holds its own references to them.
        PyDict_Clear(dict.get());
        keys += PyUnicode_AsUTF8(key);
        return PyList_Check(item) && PyList_GET_SIZE(item) == 1;
    }));
    EXPECT_EQ(keys, "abc");
    EXPECT_EQ(Py_REFCNT(value.get()), before - 1);  // only the dict's own reference went with it

    dict = eval("{'a': 1, 'b': 0, 'c': 2}");
    keys.clear();
    // The key is added before its value is judged, so the text ends with b, whose value 0 stops
    // the walk, and c is not reached.
    EXPECT_FALSE(kelvara::for_each_dict_item(dict.get(), [&](PyObject* key, PyObject* item) {
        keys += PyUnicode_AsUTF8(key);
        return PyLong_AsLong(item) != 0;
    }));
    EXPECT_EQ(keys, "ab");

    // The name with an embedded null needs an explicit length of 4, or the expected string would
    // end after "xy". The row with an integer key still sees "x", so names are checked one at a
    // time during the walk and not all in advance. A lone surrogate has no UTF-8 form, and
    // Python's own encoding error is kept.
    const struct {
        const char* python;
        bool walked;
        std::string names;
        const char* error;
    } cases[] = {
        {"{'x': 1, 'y\\x00z': 2}", true, std::string("xy\0z", 4), ""},
        {"{'x': 1, 2: 3}", false, "x", "TypeError: keys must be names"},
        {"{'\\udc80': 1}", false, "",
         "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"},
    };
    for (const auto& c : cases) {
        std::string names;
        EXPECT_EQ(kelvara::for_each_named_item(eval(c.python).get(), "keys must be names",
                                               [&](std::string&& name, PyObject*) {
                                                   names += name;
                                                   return true;
                                               }),
                  c.walked)
            << c.python;
        EXPECT_EQ(take_error(), c.error) << c.python;
        EXPECT_EQ(names, c.names) << c.python;
    }
}

// The output vector is shared by the calls, so the second successful read must replace the points
// of the first: appending would give four points, not two. A row of three numbers is reported as a
// bad item, not as a bad sequence.
TEST(Converters, PointSequenceInputs) {
    using P = velt::RealVec2;
    std::vector<P> out;
    EXPECT_TRUE(kelvara::parse_point_sequence(eval("[1+2j, (3, 4)]").get(), "p", true, out));
    EXPECT_EQ(out, (std::vector<P>{{1, 2}, {3, 4}}));
    EXPECT_TRUE(kelvara::parse_point_sequence(eval("np.array([[1, 2], [3, 4]], dtype=np.int32)").get(), "p",
                                              true, out));
    EXPECT_EQ(out, (std::vector<P>{{1, 2}, {3, 4}}));
    EXPECT_FALSE(kelvara::parse_point_sequence(eval("np.zeros((2, 3))").get(), "p", true, out));
    EXPECT_EQ(take_error(), "RuntimeError: Error parsing item 'p[0]'.");
    EXPECT_FALSE(kelvara::parse_point_sequence(eval("[(0, 0), None]").get(), "p", true, out));
    EXPECT_EQ(take_error(), "RuntimeError: Error parsing item 'p[1]'.");
    EXPECT_FALSE(kelvara::parse_point_sequence(eval("{1: 2}").get(), "p", true, out));
    EXPECT_EQ(take_error(), "TypeError: 'p' must be a sequence.");
    EXPECT_TRUE(kelvara::parse_point_sequence(Py_None, "p", false, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(take_error(), "");
}

// With the factor 100000, 0.000005 becomes 0.5 and rounds to 1, and its negative rounds to -1;
// rounding halves to even would give 0 for both.
TEST(Converters, IntegerPointsRoundHalvesAwayFromZero) {
    const std::vector<velt::RealVec2> points{{0.000025, -0.000025}, {0.000005, -0.000005}, {1.5, -2}};
    const std::vector<velt::IntVec2> expected{{3, -3}, {1, -1}, {150000, -200000}};
    EXPECT_EQ(velt::to_integer_points(points, 1e5), expected);
}

TEST(Converters, LayerPairs) {
    velt::Technology technology;
    auto spec = std::make_shared<velt::LayerSpec>();
    spec->layer = {3, 1};
    technology.layers["WG"] = spec;
    using Pairs = std::set<std::pair<velt::Layer, velt::Layer>>;
    Pairs pairs;
    EXPECT_TRUE(kelvara::parse_layer_pairs(eval("[((2, 0), (1, 0)), ((1, 0), (2, 0)), ('WG', (1, 5))]").get(),
                                           &technology, "c", pairs));
    EXPECT_EQ(take_error(), "");
    // Each pair is stored with its smaller layer first, so the two orders of (1, 0) and (2, 0)
    // merge into one entry, and 'WG' with (1, 5) becomes (1, 5), (3, 1). Three inputs thus give
    // two pairs.
    EXPECT_EQ(pairs, (Pairs{{{1, 0}, {2, 0}}, {{1, 5}, {3, 1}}}));
    const std::pair<const char*, const char*> failures[] = {
        {"[((1, 0), (1, 0))]",
         "ValueError: A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."},
        {"[((1, 0), (2, 0), (3, 0))]", "TypeError: All objects in 'c' must be sequences with 2 layers."},
        {"[5]", "TypeError: All objects in 'c' must be sequences with 2 layers."},
        {"[((1, 0), 'XX')]", "ValueError: Layer name not found in technology."},
        {"[((1, 0), None)]", "TypeError: 'layer[1]' cannot be 'None'."},
        {"5", "TypeError: Argument 'c' must be an iterable of layer pairs."},
        {"(1 / 0 for _ in [1])", "ZeroDivisionError: division by zero"},
    };
    for (const auto& [python, error] : failures) {
        // A fresh set for each failure keeps pairs from one row out of the next.
        Pairs out;
        EXPECT_FALSE(kelvara::parse_layer_pairs(eval(python).get(), &technology, "c", out)) << python;
        EXPECT_EQ(take_error(), error) << python;
    }
}

TEST(Converters, PointArraysAndStructureLists) {
    kelvara::PyRef array(kelvara::point_to_python_array({1.5, -2}));
    ASSERT_TRUE(array);
    auto* values = reinterpret_cast<PyArrayObject*>(array.get());
    // The shape and element type are asserted, not just expected, because the reads below treat
    // the data as two doubles and would be invalid for another layout.
    ASSERT_EQ(PyArray_NDIM(values), 1);
    ASSERT_EQ(PyArray_DIM(values, 0), 2);
    ASSERT_EQ(PyArray_TYPE(values), NPY_DOUBLE);
    EXPECT_EQ(static_cast<double*>(PyArray_DATA(values))[0], 1.5);
    EXPECT_EQ(static_cast<double*>(PyArray_DATA(values))[1], -2.0);
    auto rectangle = std::make_shared<velt::Rectangle>(velt::IntBox{{0, 0}, {10, 20}}, 0.0);
    kelvara::PyRef list(kelvara::structures_to_python_list({rectangle, rectangle}));
    ASSERT_TRUE(list);
    ASSERT_EQ(PyList_GET_SIZE(list.get()), 2);
    // The same shared structure appears twice, and both list positions must hold the same Python
    // object, not two equal wrappers.
    EXPECT_EQ(PyList_GET_ITEM(list.get(), 0), PyList_GET_ITEM(list.get(), 1));
    EXPECT_STREQ(Py_TYPE(PyList_GET_ITEM(list.get(), 0))->tp_name, "kelvara.Rectangle");
    kelvara::PyRef empty(kelvara::structures_to_python_list({}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(PyList_GET_SIZE(empty.get()), 0);
    // An empty pointer placed after a valid structure makes the conversion fail when part of the
    // list has already been handled; the result must be null, not a shorter list.
    std::shared_ptr<velt::Structure> missing;
    EXPECT_FALSE(kelvara::PyRef(kelvara::structures_to_python_list({rectangle, missing})));
    EXPECT_EQ(take_error(), "RuntimeError: Unrecognized structure type.");
}

}  // namespace

}  // namespace test_converters
