/*
 * Checks the solids' observable behaviour: closedness, bounding boxes, texts, PLY output, cloning,
 * equality and limits on nesting. Small factories build the operands, and the tests compare
 * results with hand-worked boxes and strings. Coordinates are integers with 100000 to a user unit,
 * so texts and PLY files show them divided by that. Cloning passes a CopyContext down the tree to
 * remember finished copies, while bounds and writers report problems through an ErrorHandler.
 * Tests that change the global locale or the working directory restore it before they go on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>

#include "base/nesting.h"
#include "base/properties.h"
#include "core/copy_context.h"
#include "geometry/circle.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "solid_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_structure3d {

using namespace velt;
using test_support::cube;
using test_support::make_medium;
using test_support::tetrahedron;

namespace {

// An empty extent is written inverted, with big as its minimum and small as its maximum, so that
// taking the minimum and maximum with a real box gives that real box.
constexpr int64_t big = std::numeric_limits<int64_t>::max();
constexpr int64_t small = std::numeric_limits<int64_t>::min();

IntBox3 box3(int64_t x0, int64_t y0, int64_t z0, int64_t x1, int64_t y1, int64_t z1) {
    return IntBox3{{{x0, y0, z0}}, {{x1, y1, z1}}};
}

// Two opposite corners and no triangles are enough for the bounds tests, because the expected
// boxes follow from the vertices alone. Passing the same corner twice gives a box of zero size.
std::shared_ptr<Polyhedron> box_solid(int64_t x0, int64_t y0, int64_t z0, int64_t x1, int64_t y1, int64_t z1) {
    return std::make_shared<Polyhedron>(make_medium(),
                                        std::vector<Polyhedron::Vertex>{{x0, y0, z0}, {x1, y1, z1}},
                                        std::vector<Polyhedron::Triangle>{});
}

// The limits are passed in descending order, so tests that use this helper also show that bounds
// sort them.
std::shared_ptr<Extruded> extruded(std::shared_ptr<Structure> face, int32_t axis = 2,
                                   std::array<int64_t, 2> dilations = {0, 0}) {
    return std::make_shared<Extruded>(std::move(face), std::array<int64_t, 2>{200000, 0}, dilations, axis,
                                      make_medium());
}

// A 10 by 8 rectangle centred at the origin.
std::shared_ptr<Structure> rectangle_face() {
    // The sizes are full widths: 1000000 by 800000 reaches 500000 and 400000 to either side of the
    // centre, the half-sizes the bounds tests start from.
    return std::make_shared<Rectangle>(IntVec2{{0, 0}}, IntVec2{{1000000, 800000}}, 0.0);
}

// A temporary folder removed with everything in it.
struct TemporaryFolder {
    std::filesystem::path path;
    TemporaryFolder() {
        // mkdtemp writes the chosen name over the X characters in place, so the pattern must be a
        // writable string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "solids_XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
};

// Binary mode keeps the bytes as they are on disk, so the result can be compared with generated
// text exactly. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A locale that groups digits and writes a decimal comma.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string holds one character of value 3, not the digit, which means groups of three: 1234
    // would print as 1.234 under this locale.
    std::string do_grouping() const override { return "\3"; }
};

}  // namespace

// A mesh is closed when its directed edges pair off with their reverses. Two facing triangles
// pass: 0-1, 1-2, 2-0 from the first meet 1-0, 2-1, 0-2 from the second. Reversing one face of a
// tetrahedron breaks the pairing although the edges still touch.
TEST(Polyhedron, Closedness) {
    auto solid = tetrahedron();
    EXPECT_TRUE(solid->is_closed());
    struct Case {
        const char* name;
        std::vector<Polyhedron::Triangle> triangles;
        bool closed;
    };
    // The large indices guard against narrowing. Cut to 32 bits, 2^40 and 2^41 would both become
    // 0, and the open case could no longer tell the two vertices apart.
    const Case cases[] = {
        {"one triangle reversed", {{0, 1, 2}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}}, false},
        {"odd count", {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}}, false},
        {"no triangles", {}, true},
        {"two identical", {{0, 1, 2}, {0, 1, 2}}, false},
        {"two facing triangles", {{0, 1, 2}, {0, 2, 1}}, true},
        {"an edge used twice in one direction", {{0, 1, 2}, {0, 1, 3}, {1, 0, 2}, {1, 0, 3}}, false},
        // Edges from a vertex to itself are their own reverse: the count of pairs still matches.
        {"degenerate pair", {{0, 0, 1}, {2, 2, 3}}, true},
        {"degenerate edge twice", {{0, 0, 1}, {0, 0, 1}}, false},
        {"indices beyond 2^31", {{0, 1ull << 40, 2}, {0, 2, 1ull << 40}}, true},
        {"indices beyond 2^31, open", {{0, 1ull << 40, 2}, {0, 2, 1ull << 41}}, false},
    };
    for (const Case& c : cases) {
        // Replaces the triangles and leaves the four vertices, so some cases hold indices past the
        // vertex list. Closedness is still expected to give an answer there; range is the business
        // of indices_valid.
        solid->triangles = c.triangles;
        EXPECT_EQ(solid->is_closed(), c.closed) << c.name;
    }
    EXPECT_TRUE(cube(7)->is_closed());
    EXPECT_TRUE(cube(7)->indices_valid());
    auto bad = cube(7);
    // A cube's eight vertices are numbered 0 to 7, so 8 is the first index out of range.
    bad->triangles[5][2] = 8;
    EXPECT_FALSE(bad->indices_valid());
}

TEST(Polyhedron, BoundsAndTexts) {
    ErrorHandler error;
    Polyhedron none;
    // A mesh without vertices gives a zero box at the origin, unlike an extrusion without a face,
    // which gives the inverted extremes.
    EXPECT_EQ(none.bounds3d(error), box3(0, 0, 0, 0, 0, 0));
    auto single = box_solid(5, -3, 2, 5, -3, 2);
    EXPECT_EQ(single->bounds3d(error), box3(5, -3, 2, 5, -3, 2));
    EXPECT_EQ(tetrahedron()->bounds3d(error), box3(0, 0, 0, 100000, 100000, 100000));

    EXPECT_EQ(tetrahedron()->to_string(false), "Polyhedron with 4 vertices and 4 triangles");
    auto solid = std::make_shared<Polyhedron>(
        make_medium("si"), std::vector<Polyhedron::Vertex>{{0, -150000, 123456789}, {1, 2, 3}},
        std::vector<Polyhedron::Triangle>{{0, 1, 1}});
    // Values are divided by 100000 and printed with six significant digits: 123456789 becomes
    // 1234.56789 and prints as 1234.57, while 1 prints as 1e-05.
    const std::string repr =
        "Polyhedron(vertices=[(0, -1.5, 1234.57), (1e-05, 2e-05, 3e-05)], triangles=[(0, 1, 1)], "
        "medium=ByteMedium('si'))";
    EXPECT_EQ(solid->to_string(true), repr);
    // Neither the global locale nor a missing medium changes the texts.
    std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    EXPECT_EQ(solid->to_string(true), repr);
    // The global locale belongs to the whole process, so it is put back before anything else
    // formats numbers.
    std::locale::global(saved);
    EXPECT_EQ(Polyhedron().to_string(true), "Polyhedron(vertices=[], triangles=[], medium=None)");
}

TEST(Polyhedron, PlyText) {
    // Every face line starts with its corner count, 3, followed by the vertex indices in stored
    // order, which keeps the winding.
    const std::string expected =
        "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
        "element face 4\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 1 2 3\n3 0 3 2\n";
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(), new CommaPunct));  // digits stay plain
    EXPECT_TRUE(tetrahedron()->write_ply_text(out));
    EXPECT_EQ(out.str(), expected);

    auto far = std::make_shared<Polyhedron>(make_medium(),
                                            std::vector<Polyhedron::Vertex>{{123456789, -1, 1234567890123}},
                                            std::vector<Polyhedron::Triangle>{{0, 0, 0}});
    std::ostringstream text;
    far->write_ply_text(text);
    // PLY coordinates round to six significant digits as well: 1234567890123 is 12345678.90123
    // units and comes out as 1.23457e+07. The indices stay plain integers.
    EXPECT_NE(text.str().find("end_header\n1234.57 -1e-05 1.23457e+07\n3 0 0 0\n"), std::string::npos);

    std::ostringstream failed;
    // Setting badbit beforehand stands in for a failed write, which must show in the return value.
    failed.setstate(std::ios::badbit);
    EXPECT_FALSE(tetrahedron()->write_ply_text(failed));
}

TEST(Polyhedron, PlyFiles) {
    TemporaryFolder folder;
    auto solid = tetrahedron();
    std::string path = (folder.path / "tetra.ply").string();
    {
        // The old content is longer than the PLY text, so any bytes left from it would show in the
        // comparison. The inner scope closes the stream, and so flushes it, before write_ply runs.
        std::ofstream old(path);
        old << std::string(5000, 'x');  // replaced whole
    }
    // A fatal check, since the comparisons below mean nothing without the file.
    ASSERT_TRUE(solid->write_ply(path));
    std::ostringstream text;
    solid->write_ply_text(text);
    EXPECT_EQ(read_file(path), text.str());
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), std::filesystem::directory_iterator()), 1);

    // The default name is written back to the caller's string.
    const auto previous = std::filesystem::current_path();
    // The default name has no folder part, so the file lands in the working directory. That is
    // switched to the temporary folder for this call and back before the folder is deleted.
    std::filesystem::current_path(folder.path);
    std::string unnamed;
    EXPECT_TRUE(solid->write_ply(unnamed));
    std::filesystem::current_path(previous);
    // rfind with position 0 can match at the start alone, which makes this a prefix test. The
    // digits after 0x are left open.
    EXPECT_EQ(unnamed.rfind("polyhedron_0x", 0), 0u) << unnamed;
    EXPECT_EQ(unnamed.substr(unnamed.size() - 4), ".ply");
    EXPECT_TRUE(std::filesystem::exists(folder.path / unnamed));

    // The parent folder does not exist. The write must fail and must not create it.
    std::string nowhere = (folder.path / "missing" / "x.ply").string();
    EXPECT_FALSE(solid->write_ply(nowhere));
    EXPECT_FALSE(std::filesystem::exists(folder.path / "missing"));
}

// The meshes below were written to PLY files by write_ply and read back with trimesh
// (process=False): vertex and face counts, is_watertight, is_winding_consistent and volume (in
// cubic user units) as trimesh gave them.
TEST(Polyhedron, MeshesAgreeWithTrimesh) {
    struct Case {
        const char* name;
        std::shared_ptr<Polyhedron> solid;
        bool watertight, winding_consistent;
        double volume;
    };
    auto flipped = cube(200000);
    // Swapping two corners reverses one face. The surface has no hole, but three edges now run the
    // same way in both of their faces, so the winding is inconsistent.
    std::swap(flipped->triangles[3][0], flipped->triangles[3][1]);
    const Case cases[] = {
        {"tetrahedron", tetrahedron(), true, true, 0.16666666666666666},
        {"cube", cube(200000), true, true, 8.0},
        {"flipped face", flipped, true, false, 0.0},  // no volume to compare
    };
    for (const Case& c : cases) {
        // is_closed looks at edge directions, so it must agree with both trimesh answers together
        // and not with watertightness alone.
        EXPECT_EQ(c.solid->is_closed(), c.watertight && c.winding_consistent) << c.name;
        if (c.winding_consistent) {
            // The divisor is 6 times 100000 cubed, which turns six times the volume in cubic
            // internal units into cubic user units. The cube of side 2 units gives 8.
            EXPECT_NEAR(double(test_support::volume6(*c.solid)) / 6e15, c.volume, 1e-12) << c.name;
        }
    }
}

TEST(Structure3D, CloneProtocol) {
    auto face = rectangle_face();
    face->ensure_properties().entries["name"] = {std::string("face")};
    auto solid = extruded(face);
    solid->ensure_properties().entries["k"] = {1.0};

    CopyContext context;
    auto first = solid->clone(true, context);
    // The context remembers what was copied, so a second clone through it returns the same object
    // instead of a new one.
    EXPECT_EQ(solid->clone(true, context), first);
    auto copy = std::static_pointer_cast<Extruded>(first);
    EXPECT_NE(copy->face, face);
    // The face was recorded in the same context while the solid was cloned, so cloning it directly
    // finds that copy.
    EXPECT_EQ(clone_structure(*face, context), copy->face);
    ASSERT_TRUE(copy->face->properties);
    EXPECT_EQ(*copy->face->properties, *face->properties);
    // Even a deep clone shares the medium, whereas the properties become a separate object with
    // equal content.
    EXPECT_EQ(copy->medium, solid->medium);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties, solid->properties);
    EXPECT_EQ(*copy->properties, *solid->properties);
    EXPECT_TRUE(structure3d_equal(*copy, *solid));  // the copied face compares equal

    // A fresh context knows no earlier copies, so the clone is a new object.
    CopyContext other;
    EXPECT_NE(solid->clone(true, other), first);
    CopyContext shallow;
    // A shallow clone keeps pointing at the original face.
    EXPECT_EQ(std::static_pointer_cast<Extruded>(solid->clone(false, shallow))->face, face);

    auto mesh = tetrahedron();
    CopyContext mesh_context;
    auto mesh_copy = std::static_pointer_cast<Polyhedron>(mesh->clone(true, mesh_context));
    EXPECT_EQ(mesh_copy->medium, mesh->medium);
    EXPECT_EQ(mesh_copy->vertices, mesh->vertices);
    EXPECT_EQ(mesh_copy->triangles, mesh->triangles);
    // The remembered copy wins over the deep flag: asking for a shallow clone here still returns
    // the earlier deep one.
    EXPECT_EQ(mesh->clone(false, mesh_context), mesh_copy);
    EXPECT_FALSE(mesh_copy->properties);

    // One operand in both sets, and in a nested solid: one copy takes every place.
    auto inner = std::make_shared<ConstructiveSolid>(SolidSet{solid}, SolidSet{}, 0, make_medium());
    // The solid sits in three places: both sets here and the first set of the inner solid. Copying
    // it separately for each place would lose the sharing that the checks below look for.
    ConstructiveSolid outer(SolidSet{solid, inner}, SolidSet{solid}, 2, make_medium());
    CopyContext deep;
    auto outer_copy = std::static_pointer_cast<ConstructiveSolid>(outer.clone(true, deep));
    // Fatal, because the next line dereferences the first member.
    ASSERT_EQ(outer_copy->operand2.size(), 1u);
    auto shared = *outer_copy->operand2.begin();
    EXPECT_NE(shared, solid);
    EXPECT_EQ(outer_copy->operand1.count(shared), 1u);
    // The context is keyed by the address of the original, which gives the inner copy without
    // searching an unordered operand list.
    auto inner_copy = deep.structures_3d.at(inner.get());
    EXPECT_EQ(outer_copy->operand1.count(inner_copy), 1u);
    EXPECT_EQ(std::static_pointer_cast<ConstructiveSolid>(inner_copy)->operand1.count(shared), 1u);
    EXPECT_TRUE(structure3d_equal(*outer_copy, outer));
    CopyContext shallow_solid;
    EXPECT_TRUE(structure3d_equal(*outer.clone(false, shallow_solid), outer));
}

TEST(Structure3D, Equality) {
    auto a = extruded(rectangle_face());
    auto b = extruded(rectangle_face());
    EXPECT_TRUE(structure3d_equal(*a, *b));
    b->axis = 0;
    EXPECT_FALSE(structure3d_equal(*a, *b));
    b->axis = 2;
    b->medium = make_medium("other");
    EXPECT_FALSE(structure3d_equal(*a, *b));
    // With a medium on one side alone the solids differ, and this is checked in both argument
    // orders because either side can be the null one.
    b->medium = nullptr;
    EXPECT_FALSE(structure3d_equal(*a, *b));
    EXPECT_FALSE(structure3d_equal(*b, *a));
    a->medium = nullptr;
    EXPECT_TRUE(structure3d_equal(*a, *b));  // no medium on either side: nothing to tell them apart
    // A face missing on one side makes the solids unequal, and the comparison must not dereference
    // it.
    b->face = nullptr;
    EXPECT_FALSE(structure3d_equal(*a, *b));
    EXPECT_FALSE(structure3d_equal(*tetrahedron(), *extruded(rectangle_face())));
    EXPECT_TRUE(structure3d_equal(*tetrahedron(), *tetrahedron()));
    auto moved = tetrahedron();
    moved->vertices[3][2] += 1;
    EXPECT_FALSE(structure3d_equal(*moved, *tetrahedron()));
    auto shorter = tetrahedron();
    shorter->triangles.pop_back();
    EXPECT_FALSE(structure3d_equal(*shorter, *tetrahedron()));

    // Operands by value, each matched once.
    auto operand = tetrahedron();
    ConstructiveSolid x(SolidSet{operand}, SolidSet{}, 1, make_medium());
    ConstructiveSolid y(SolidSet{operand}, SolidSet{}, 1, make_medium());
    // The operand here is a separate object with the same content, so equality between solids goes
    // by value although SolidSet itself goes by identity.
    ConstructiveSolid z(SolidSet{tetrahedron()}, SolidSet{}, 1, make_medium());
    ConstructiveSolid other(SolidSet{moved}, SolidSet{}, 1, make_medium());
    ConstructiveSolid pair(SolidSet{operand, moved}, SolidSet{}, 1, make_medium());
    // Both members equal the unmoved operand of pair. If one operand could be matched twice, both
    // would find a partner and moved would go unnoticed; hence the two argument orders below.
    ConstructiveSolid twice(SolidSet{tetrahedron(), tetrahedron()}, SolidSet{}, 1, make_medium());
    EXPECT_TRUE(structure3d_equal(x, y));
    EXPECT_TRUE(structure3d_equal(x, z));
    EXPECT_FALSE(structure3d_equal(x, other));
    EXPECT_FALSE(structure3d_equal(pair, twice));
    EXPECT_FALSE(structure3d_equal(twice, pair));
    y.operation = 2;
    EXPECT_FALSE(structure3d_equal(x, y));
}

// The larger dilation decides how far the face's box moves outward. Of (100, -300) that is 100,
// and of (-300, -100) it is -100. With (-500000, -400000) the half-height is 400000 - 400000 = 0,
// so nothing is left across.
TEST(Extruded, BoundsOnEveryAxis) {
    ErrorHandler error;
    struct Case {
        int32_t axis;
        std::array<int64_t, 2> dilations;
        int64_t grow;
    };
    const Case cases[] = {
        {2, {0, 0}, 0},       {2, {100, -300}, 100}, {2, {-300, -100}, -100}, {2, {-5, 0}, 0},
        {0, {0, 0}, 0},       {0, {100, -300}, 100}, {0, {-300, -100}, -100}, {0, {-5, 0}, 0},
        {1, {0, 0}, 0},       {1, {100, -300}, 100}, {1, {-300, -100}, -100}, {1, {-5, 0}, 0},
    };
    for (const Case& c : cases) {
        auto solid = extruded(rectangle_face(), c.axis, c.dilations);
        const int64_t u = 500000 + c.grow, v = 400000 + c.grow;
        IntBox3 expected;
        expected.min[c.axis] = 0;
        expected.max[c.axis] = 200000;  // the limits (200000, 0) sorted
        // The face's x runs along the axis after the extrusion axis and its y along the one after
        // that, wrapping round. For axis 1, x maps to z and y maps to x.
        expected.min[(c.axis + 1) % 3] = -u;
        expected.max[(c.axis + 1) % 3] = u;
        expected.min[(c.axis + 2) % 3] = -v;
        expected.max[(c.axis + 2) % 3] = v;
        EXPECT_EQ(solid->bounds3d(error), expected) << c.axis << " " << c.dilations[0] << " " << c.dilations[1];
    }
    // Written-out boxes for axes 0 and 1 check the mapping without relying on the modular formula
    // above.
    EXPECT_EQ(extruded(rectangle_face(), 0)->bounds3d(error), box3(0, -500000, -400000, 200000, 500000, 400000));
    EXPECT_EQ(extruded(rectangle_face(), 1)->bounds3d(error), box3(-400000, 0, -500000, 400000, 200000, 500000));
    // Eroded away, or without a face: the empty extremes across, the limits along.
    EXPECT_EQ(extruded(rectangle_face(), 2, {-500000, -400000})->bounds3d(error),
              box3(big, big, 0, small, small, 200000));
    EXPECT_EQ(extruded(nullptr, 0)->bounds3d(error), box3(0, big, big, 200000, small, small));
    // Neither an eroded nor a missing face counts as an error; the inverted box is the whole
    // answer.
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST(Extruded, Texts) {
    auto circle = std::make_shared<Circle>(IntVec2{{100000, 100000}}, IntVec2{{0, 0}}, IntVec2{{0, 0}}, RealVec2{{0, 0}}, 0.0, 0);
    Extruded solid(circle, {-50000, 50000}, {0, 0}, 2, make_medium());
    const std::string repr = solid.to_string(true);
    EXPECT_EQ(repr, "Extruded(face=" + circle->to_string(true) +
                        ", limits=(-0.5, 0.5), dilations=(0, 0), axis=z, medium=ByteMedium('glass'))");
    EXPECT_EQ(solid.to_string(false), "Extruded " + circle->to_string(false) + ", with z between -0.5 and 0.5");
    Extruded bare(nullptr, {123456789, 1}, {-100, 7}, 1, nullptr);
    EXPECT_EQ(bare.to_string(true), "Extruded(face=None, limits=(1234.57, 1e-05), dilations=(-0.001, 7e-05), axis=y, medium=None)");
    // Texts show the limits in stored order, unlike the bounds, which sort them.
    EXPECT_EQ(bare.to_string(false), "Extruded None, with y between 1234.57 and 1e-05");
}

TEST(ConstructiveSolid, CountsAndTexts) {
    auto nested = std::make_shared<ConstructiveSolid>(SolidSet{tetrahedron(), tetrahedron()}, SolidSet{tetrahedron()},
                                                      0, make_medium());
    ConstructiveSolid solid(SolidSet{nested, extruded(rectangle_face())}, SolidSet{tetrahedron()}, 2, make_medium());
    // The flat count takes the direct operands of both sets, 2 + 1. The recursive count replaces
    // the nested solid by its own three operands, giving 3 + 1 + 1 = 5.
    EXPECT_EQ(solid.operand_count(false), 3u);
    EXPECT_EQ(solid.operand_count(true), 5u);

    ConstructiveSolid pair(SolidSet{tetrahedron(), cube(1)}, SolidSet{tetrahedron()}, 0, make_medium());
    EXPECT_EQ(pair.to_string(false), "ConstructiveSolid from 2 + 1 operands");
    const std::string repr = pair.to_string(true);
    const std::string tetra = tetrahedron()->to_string(true), cube_text = cube(1)->to_string(true);
    const std::string tail = "], operand2=[" + tetra + "], medium=ByteMedium('glass'))";
    // Either order of the two first operands is accepted, so the test does not depend on how the
    // set orders them.
    EXPECT_TRUE(repr == "ConstructiveSolid(operation='+', operand1=[" + tetra + ", " + cube_text + tail ||
                repr == "ConstructiveSolid(operation='+', operand1=[" + cube_text + ", " + tetra + tail)
        << repr;
    ConstructiveSolid odd(SolidSet{}, SolidSet{}, 7, nullptr);
    // An operation without a symbol puts a NUL character in the text. The explicit length of 71
    // keeps the expected string from ending at that NUL.
    EXPECT_EQ(odd.to_string(true), std::string("ConstructiveSolid(operation='\0', operand1=[], operand2=[], medium=None)", 71));
    EXPECT_EQ(odd.to_string(false), std::string("ConstructiveSolid from 0 \0 0 operands", 37));
    // A value below the range must give the NUL symbol too, just as 7 does above it.
    odd.operation = -1;
    EXPECT_EQ(odd.operation_symbol(), '\0');
}

TEST(ConstructiveSolid, BoundsPerOperation) {
    ErrorHandler error;
    auto a = box_solid(0, 0, 0, 10, 10, 10);
    auto b = box_solid(5, 5, 5, 20, 20, 20);
    auto touching = box_solid(10, 0, 0, 20, 10, 10);
    // The sets are taken by value and moved into a temporary solid, so each expectation below
    // starts from a new one.
    auto bounds = [&](SolidSet first, SolidSet second, int32_t operation) {
        return ConstructiveSolid(std::move(first), std::move(second), operation, make_medium()).bounds3d(error);
    };
    // Operations 0 and 3 join the boxes of both sets, 1 intersects them, and 2 and the unknown 9
    // keep the box of the first set.
    EXPECT_EQ(bounds({a}, {b}, 0), box3(0, 0, 0, 20, 20, 20));
    EXPECT_EQ(bounds({a}, {b}, 3), box3(0, 0, 0, 20, 20, 20));
    EXPECT_EQ(bounds({a}, {b}, 1), box3(5, 5, 5, 10, 10, 10));
    EXPECT_EQ(bounds({a}, {b}, 2), box3(0, 0, 0, 10, 10, 10));
    EXPECT_EQ(bounds({a}, {b}, 9), box3(0, 0, 0, 10, 10, 10));
    // The boxes share just the plane x = 10. An overlap without thickness counts as empty and
    // gives the zero box.
    EXPECT_EQ(bounds({a}, {touching}, 1), box3(0, 0, 0, 0, 0, 0));
    // An empty second set does not narrow the intersection, whereas an empty first set makes the
    // result the zero box.
    EXPECT_EQ(bounds({a}, {}, 1), box3(0, 0, 0, 10, 10, 10));
    EXPECT_EQ(bounds({}, {b}, 1), box3(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(bounds({}, {b}, 0), box3(5, 5, 5, 20, 20, 20));
    // With nothing to subtract from, the result is the inverted box, not the zero box that
    // operation 1 gives.
    EXPECT_EQ(bounds({}, {b}, 2), box3(big, big, big, small, small, small));
    EXPECT_EQ(bounds({a, b}, {}, 0), box3(0, 0, 0, 20, 20, 20));
}

TEST(ConstructiveSolid, SharedChainsAreVisitedOncePerSolid) {
    // Each solid holds the previous one in both sets: 2^60 places, 61 solids.
    ErrorHandler error;
    std::shared_ptr<Structure3D> chain = box_solid(-1, -2, -3, 4, 5, 6);
    // Every fourth level is an intersection and the others are unions. Both leave the box
    // unchanged when the two sets hold the same solid, so the first box must come out at the top.
    for (int i = 0; i < 60; ++i)
        chain = std::make_shared<ConstructiveSolid>(SolidSet{chain}, SolidSet{chain}, i % 4 == 1 ? 1 : 0, make_medium());
    const auto& top = static_cast<const ConstructiveSolid&>(*chain);
    EXPECT_EQ(top.bounds3d(error), box3(-1, -2, -3, 4, 5, 6));
    // Each level doubles the count, giving 2^60 after 60 levels. Walking every place would not
    // finish in practice, so results must be kept per solid.
    EXPECT_EQ(top.operand_count(true), uint64_t(1) << 60);
    EXPECT_EQ(top.operand_count(false), 2u);
    // Ten more levels would make 2^70, which does not fit in 64 bits. The count must stop at the
    // maximum and not wrap round to 0.
    for (int i = 0; i < 10; ++i)
        chain = std::make_shared<ConstructiveSolid>(SolidSet{chain}, SolidSet{chain}, 0, make_medium());
    EXPECT_EQ(static_cast<const ConstructiveSolid&>(*chain).operand_count(true), std::numeric_limits<uint64_t>::max());
    // The text prints the shared members at every place until its bound, then elides the rest.
    const std::string text = chain->to_string(true);
    // The limit is 4 MiB. Printing every place in full would grow the text exponentially with
    // depth.
    EXPECT_LT(text.size(), size_t(4) << 20);
    EXPECT_NE(text.find("[...]"), std::string::npos);
    EXPECT_EQ(text.rfind("ConstructiveSolid(operation='+', operand1=[ConstructiveSolid(", 0), 0u);
}

TEST(ConstructiveSolid, DeepChainsEndWithTheNestingError) {
    // Each solid holds the one before: 20000 levels, far past what any walk follows.
    std::shared_ptr<Structure3D> solid = tetrahedron();
    // One medium is shared by all the levels, so the depth comes from the solids alone.
    auto medium = make_medium();
    for (int i = 0; i < 20000; ++i)
        solid = std::make_shared<ConstructiveSolid>(SolidSet{solid}, SolidSet{}, 0, medium);
    const auto& top = static_cast<const ConstructiveSolid&>(*solid);
    const std::string message = nesting_message("Solid");

    // Separate handlers keep the messages of the separate walks apart, so an earlier error cannot
    // pass for a later one.
    ErrorHandler bounds;
    top.bounds3d(bounds);
    EXPECT_EQ(bounds.message, message);
    // The text has no way to report an error, so it shortens the solids beyond its depth to a
    // placeholder.
    EXPECT_NE(top.to_string(true).find("ConstructiveSolid(...)"), std::string::npos);
    CopyContext context;
    // A clone that goes too deep returns null and leaves the reason in the context, so callers
    // have to check the pointer.
    EXPECT_FALSE(top.clone(true, context));
    EXPECT_EQ(context.failure, message);
    ErrorHandler json;
    StoreDocument store(json);
    store.save_object(solid, true, json);
    EXPECT_EQ(json.message, message);
    ErrorHandler native;
    KvxContainer writer(native);
    writer.write_object(solid, native);
    // This writer reports its own record limit of 1000 levels instead of the shared nesting
    // message for solids.
    EXPECT_EQ(native.message, "Records nested too deeply: more than 1000 levels cannot be written.");
}

}  // namespace test_structure3d
