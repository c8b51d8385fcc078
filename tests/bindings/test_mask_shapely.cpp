// Masks over a small random hierarchy checked against shapely in the embedded interpreter:
// unions, intersections, differences, symmetric differences and mitred dilations.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "python_helpers.h"
#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace test_mask_shapely {

using testing_support::take_error;

namespace {

// mismatch rebuilds both operands from polygon lists and returns the area in which the two results
// differ, so vertex order and the way a shape is split into polygons do not matter. The mitre
// limit of 5 leaves square corners sharp, since they need only a ratio of about 1.41; a negative
// amount shrinks the shape.
constexpr char reference_source[] = R"(
import shapely
import shapely.geometry as sg

def shape(polygons):
    return shapely.union_all([sg.Polygon(exterior, holes) for exterior, holes in polygons])

def expected(kind, a, b, amount):
    a, b = shape(a), shape(b)
    result = {"a": a, "union": a.union(b), "intersection": a.intersection(b), "difference": a.difference(b),
              "xor": a.symmetric_difference(b)}[kind]
    if amount:
        result = result.buffer(amount, join_style="mitre", mitre_limit=5.0)
    return result

def mismatch(kind, a, b, amount, got):
    want = expected(kind, a, b, amount)
    ours = shape(got)
    return want.symmetric_difference(ours).area, want.area, want.length
)";

// Writes the polygons as a Python list of (exterior, holes) pairs; a ring becomes
// "[(0,0),(100,0),(100,100),]". The trailing commas are valid Python, so the last item needs no
// special case.
std::string literal(std::vector<velt::Polygon>& polygons) {
    auto ring = [](const velt::Ring& points) {
        std::string text = "[";
        for (const auto& p : points) text += "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "),";
        return text + "]";
    };
    std::string text = "[";
    for (const velt::Polygon& polygon : polygons) {
        text += "(" + ring(polygon.vertices) + ",[";
        for (const auto& hole : polygon.holes) text += ring(hole) + ",";
        text += "]),";
    }
    return text + "]";
}

// Corners are multiples of 100 between 0 and 8500, with sides from 200 to 2500. The coarse steps
// make shared edges and touching corners more likely.
std::shared_ptr<velt::Rectangle> random_box(std::mt19937& random) {
    std::uniform_int_distribution<int64_t> position(0, 60), size(2, 25);
    const int64_t x = position(random) * 100, y = position(random) * 100;
    return std::make_shared<velt::Rectangle>(velt::IntBox{{x, y}, {x + size(random) * 100, y + size(random) * 100}},
                                             0.0);
}

}  // namespace

TEST(MaskShapely, BooleansAndMitredDilations) {
    kelvara::PyRef globals(PyDict_New());
    kelvara::PyRef done(PyRun_String(reference_source, Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(done) << take_error();

    // One generator with a fixed seed runs through all rounds, so each gets different boxes and a
    // failing round can be repeated.
    std::mt19937 random(17);
    const velt::Layer one{1, 0}, two{2, 0};
    for (int round = 0; round < 6; ++round) {
        auto technology = std::make_shared<velt::Technology>();
        auto top = std::make_shared<velt::Component>("top", technology);
        auto sub = std::make_shared<velt::Component>("sub", technology);
        for (int i = 0; i < 6; ++i) {
            top->structures[one].push_back(random_box(random));
            top->structures[two].push_back(random_box(random));
            sub->structures[i % 2 ? one : two].push_back(random_box(random));
        }
        // Placed twice: a quarter turn with reflection, and an array.
        auto turned = std::make_shared<velt::Reference>(sub);
        turned->origin = {3000, 1000};
        turned->rotation = 90;
        turned->x_reflection = true;
        auto array = std::make_shared<velt::Reference>(sub);
        array->repetition = {2, 1, {2500, 0}};
        top->references = {turned, array};

        velt::ErrorHandler error;
        // The layer polygons, taken once per round, are the operands on the Python side. They may
        // overlap, since shape unites them before any operation.
        auto a = top->collect_polygons(true, one, UINT32_MAX, {}, error);
        auto b = top->collect_polygons(true, two, UINT32_MAX, {}, error);
        const std::string a_text = literal(a), b_text = literal(b);
        struct Case {
            const char* kind;
            velt::MaskSpec mask;
            // Must repeat the dilation written into mask, because the Python side cannot read it
            // from there.
            int64_t amount;
        };
        using M = velt::MaskSpec;
        // Union lists both layers in its first operand group, while the other operations take one
        // layer in each, and for difference that order matters. An amount of -200 removes parts up
        // to 400 wide, and 300 closes gaps up to 600.
        const std::vector<Case> cases{
            {"a", M(one), 0},
            {"union", M({M(one), M(two)}, {}, velt::MaskUnion, 0, 0, 0), 0},
            {"intersection", M({M(one)}, {M(two)}, velt::MaskIntersection, 0, 0, 0), 0},
            {"difference", M({M(one)}, {M(two)}, velt::MaskDifference, 0, 0, 0), 0},
            {"xor", M({M(one)}, {M(two)}, velt::MaskXor, 0, 0, 0), 0},
            {"union", M({M(one), M(two)}, {}, velt::MaskUnion, 300, 0, 0), 300},
            {"difference", M({M(one)}, {M(two)}, velt::MaskDifference, -200, 0, 0), -200},
        };
        for (const Case& c : cases) {
            // A new memo for each case keeps the results of one mask from answering the next.
            velt::MaskMemo memo;
            auto got = top->build_mask(c.mask, 0, memo, error);
            ASSERT_EQ(error.level, 0) << error.message;
            const std::string call = std::string("mismatch('") + c.kind + "', " + a_text + ", " + b_text + ", " +
                                     std::to_string(c.amount) + ", " + literal(got) + ")";
            kelvara::PyRef result(PyRun_String(call.c_str(), Py_eval_input, globals.get(), globals.get()));
            ASSERT_TRUE(result) << take_error();
            double difference = 0, area = 0, length = 0;  // length: perimeter, for the message
            ASSERT_TRUE(PyArg_ParseTuple(result.get(), "ddd", &difference, &area, &length));
            // Every input lies on the grid and every corner is square, so the results are exact.
            EXPECT_LE(difference, 1.0) << round << " " << c.kind << " " << c.amount << " area " << area;
        }
    }
}

}  // namespace test_mask_shapely
