// OASIS element records of a cell body and whole files: record order, START, END, CBLOCK, name
// tables, the entry's checks, reference cycles and what a failed export leaves on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../hex_text.h"
#include "../hierarchy/component_test_support.h"
#include "core/config.h"
#include "geometry/circle.h"
#include "geometry/path.h"
#include "hierarchy/export_preparation.h"
#include "layout/layout_stream.h"
#include "layout/oasis_element_records.h"
#include "layout/oasis_writer.h"

namespace test_oasis_writer {

using namespace velt::layout;
using hierarchy_test::box;
using hierarchy_test::component;
using hierarchy_test::label;
using hierarchy_test::reference;
using test_support::hex;
using velt::IntVec2;

namespace {

// A cell body being written, with the given components numbered as cells.
struct Body {
    velt::ErrorHandler error;
    MemoryOutputStream stream;
    // The context keeps raw pointers to the members around it, so a Body has to stay where it was
    // built: a copy would still write into the original's stream and error handler.
    OasWriterContext context;
    std::vector<std::shared_ptr<velt::Component>> components;
    velt::ExportMap map;
    // Read when the Body is built and put back by the destructor. A test that changes the grid
    // must therefore do so after building its Body, or the changed value is what gets restored.
    int64_t saved_grid = velt::config.grid;

    // Each component goes into two tables: the preparation map, which says it was made ready for
    // export, and the cell index, which gives the number that placements write. With {top, leaf},
    // leaf becomes cell 1. The tables are filled separately so that a test can put a component
    // into one and not the other.
    explicit Body(std::vector<std::shared_ptr<velt::Component>> cells = {}) : components(std::move(cells)) {
        context.handler = &error;
        context.stream = &stream;
        context.components = &components;
        context.preparation_map = &map;
        for (size_t i = 0; i < components.size(); ++i) {
            map[components[i].get()] = components[i];
            context.cell_index[components[i].get()] = i;
        }
    }
    ~Body() { velt::config.grid = saved_grid; }
    // Gives everything written so far, not just the last record. Expected strings after a second
    // write therefore begin with the bytes of the first.
    std::string text() const { return hex(std::string(stream.bytes.begin(), stream.bytes.end())); }
};

std::shared_ptr<velt::Polygon> polygon(velt::Ring ring, std::vector<velt::Ring> holes = {}) {
    return std::make_shared<velt::Polygon>(std::move(ring), std::move(holes));
}

// Layer 1 and datatype 2, which show up as the "01 02" near the start of the expected records.
const velt::Layer key{1, 2};

TEST(OasisElementRecords, RingsBecomeRectanglesOrPolygons) {
    Body b;
    ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *box(0, 0, 1000, 1000), key));
    // 14 is RECTANGLE and DB flags a square with width, x, y, datatype and layer present. Then
    // come layer 1, datatype 2, width 0A (1000 units on a grid of 100 make 10 steps) and the
    // position 0, 0.
    EXPECT_EQ(b.text(), "14 DB 01 02 0A 00 00");
    // Same layer and datatype: both left out; width and height both written.
    ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *box(-1000, 500, 0, 2500), key));
    // In the second record, 78 flags width, height, x and y, with the square bit off. Width is 0A
    // (10) and height 14 (20). Signed numbers keep the sign in bit 0, so x = 15 hex = 21 reads as
    // -10, while y = 0A reads as +5.
    EXPECT_EQ(b.text(), "14 DB 01 02 0A 00 00 14 78 0A 14 15 0A");

    Body rhombus;
    ASSERT_TRUE(oasis_write_structure(rhombus.context, rhombus.stream,
                                      *polygon({{0, 0}, {1000, 1000}, {2000, 0}, {1000, -1000}}), key));
    // Point list type 04 holds three steps; the edge back to the start is implied. A8 01 is 168:
    // the upper bits, 168 >> 4, give length 10, and the three direction bits, (168 >> 1) & 7 = 4,
    // mean up and right. AE 01 and AC 01 are the same length down-right and down-left.
    EXPECT_EQ(rhombus.text(), "15 3B 01 02 04 03 A8 01 AE 01 AC 01 00 00");
}

TEST(OasisElementRecords, SnappedRingsThatCollapse) {
    Body two_points;
    // Snaps to (0, 0), (1, 0), (0, 0): two distinct points, nothing written.
    ASSERT_TRUE(oasis_write_structure(two_points.context, two_points.stream, *polygon({{0, 0}, {100, 10}, {10, 20}}), key));
    EXPECT_EQ(two_points.stream.total(), 0u);
    Body collinear;
    // The last point (1000, 10) snaps to (10, 0), so the ring has three distinct points on one
    // line and no area. Unlike the ring with only two distinct points, which is skipped with
    // success, this one is an error.
    EXPECT_FALSE(oasis_write_structure(collinear.context, collinear.stream,
                                       *polygon({{0, 0}, {1000, 0}, {2000, 0}, {1000, 10}}), key));
    EXPECT_EQ(collinear.error.message, "OASIS polygon is degenerate after grid quantization");
}

TEST(OasisElementRecords, HolesAreUnitedThenTriangulated) {
    Body b;
    auto ring = polygon({{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}}, {{{1000, 1000}, {2000, 1000}, {2000, 2000}, {1000, 2000}}});
    // A property on the source polygon, so that the loop below can see whether it is repeated
    // after every triangle and not only after the last one.
    ring->ensure_properties().entries["p"] = {velt::PropertyValue(int64_t(7))};
    b.context.propnames = {{"p", 0}};
    ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *ring, key));
    // Only POLYGON records of three vertices, each followed by the polygon's property.
    std::string bytes(b.stream.bytes.begin(), b.stream.bytes.end());
    size_t position = 0, triangles = 0;
    // 1C is PROPERTY. 16 says one value follows and the name is given by number, here 0 from the
    // propnames set above. 08 marks an unsigned integer value, and 07 is the value.
    const std::string property = test_support::unhex("1C 16 00 08 07");
    // Steps over one variable-length integer. A byte with its top bit set has another byte after
    // it, so the loop stops on the last byte and the extra increment passes it.
    auto skip_varint = [&]() {
        while (position < bytes.size() && (uint8_t(bytes[position]) & 0x80)) ++position;
        ++position;
    };
    while (position < bytes.size()) {
        ASSERT_EQ(uint8_t(bytes[position]), 21u) << position;
        uint8_t info = uint8_t(bytes[position + 1]);
        // Skips the record type and the info byte, then layer and datatype where their bits are
        // set. One byte for each is enough because both values are below 128. After the first
        // triangle they may be left out, as they have not changed.
        position += 2 + ((info & 1) ? 1 : 0) + ((info & 2) ? 1 : 0);
        ASSERT_EQ(bytes[position], 4);
        ASSERT_EQ(bytes[position + 1], 2);  // three vertices
        position += 2;
        for (int delta = 0; delta < 2; ++delta) {
            // Bit 0 of a step tells its form. When clear, one integer holds direction and length;
            // when set, x is in this integer and y follows in a second one.
            const bool two_parts = uint8_t(bytes[position]) & 1;
            skip_varint();
            if (two_parts) skip_varint();
        }
        // The x and y of the triangle, after which its PROPERTY record has to start at once.
        skip_varint();
        skip_varint();
        ASSERT_EQ(bytes.substr(position, property.size()), property);
        position += property.size();
        ++triangles;
    }
    // Splitting a polygon with n corners and h holes at its own corners gives n + 2h - 2
    // triangles: 8 + 2 - 2 = 8 here. Added points could only raise the count.
    EXPECT_GE(triangles, 8u);
}

// Reads one unsigned integer of a record at `position`.
uint64_t read_unsigned(const std::string& bytes, size_t& position) {
    // Seven bits per byte, lowest group first. For example E8 07 gives 0x68 + (7 << 7) = 104 + 896
    // = 1000. Reading through at() makes a record that ends too early throw instead of running
    // past the string.
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        uint8_t byte = uint8_t(bytes.at(position++));
        value |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return value;
    }
}

int64_t read_signed(const std::string& bytes, size_t& position) {
    // The sign sits in bit 0 and the magnitude above it: 21 reads as -10 and 20 as +10.
    uint64_t raw = read_unsigned(bytes, position);
    return (raw & 1) ? -int64_t(raw >> 1) : int64_t(raw >> 1);
}

// The vertices of the POLYGON records of a body written with every modal field present or not.
std::vector<std::vector<IntVec2>> decode_polygons(const std::string& bytes) {
    // Unit steps indexed by the three direction bits: right, up, left, down, then the diagonals
    // up-right, up-left, down-left and down-right.
    static const int64_t dx[8] = {1, 0, -1, 0, 1, -1, -1, 1}, dy[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    std::vector<std::vector<IntVec2>> polygons;
    size_t position = 0;
    while (position < bytes.size()) {
        EXPECT_EQ(read_unsigned(bytes, position), 21u);
        const uint8_t info = uint8_t(bytes.at(position++));
        // Layer and datatype are read only to move past them. The other fields are read without
        // looking at their bits, so this decoder fits only bodies whose polygons all carry a point
        // list, x and y, with no repetition and no properties.
        if (info & 1) read_unsigned(bytes, position);
        if (info & 2) read_unsigned(bytes, position);
        EXPECT_EQ(read_unsigned(bytes, position), 4u);
        const uint64_t count = read_unsigned(bytes, position);
        // The first vertex is implied and not stored. A record with a count of 2 therefore yields
        // three points, and the closing edge is not stored either.
        std::vector<IntVec2> points{{0, 0}};
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t raw = read_unsigned(bytes, position);
            IntVec2 step;
            if (raw & 1) {
                // Here bit 1 is the sign of x and the bits from 2 up are its magnitude. The y part
                // is a separate signed integer with its own sign bit.
                step = {(raw & 2) ? -int64_t(raw >> 2) : int64_t(raw >> 2), read_signed(bytes, position)};
            } else {
                const unsigned direction = unsigned(raw >> 1) & 7;
                const int64_t magnitude = int64_t(raw >> 4);
                step = {dx[direction] * magnitude, dy[direction] * magnitude};
            }
            points.push_back({points.back()[0] + step[0], points.back()[1] + step[1]});
        }
        // The position comes after the point list, so the points are first collected relative to
        // (0, 0) and moved once x and y are known.
        const int64_t x = read_signed(bytes, position), y = read_signed(bytes, position);
        for (IntVec2& p : points) p = {p[0] + x, p[1] + y};
        polygons.push_back(std::move(points));
    }
    return polygons;
}

TEST(OasisElementRecords, HoleTrianglesTileThePolygonWithItsOwnVertices) {
    // A slanted edge whose midpoint is off the database grid: a triangulation that adds points
    // on the edges would move them off the outline.
    const velt::Ring outer = {{0, 0}, {3000100, 1000300}, {3000000, 1200000}, {0, 200000}};
    // All coordinates of both rings are multiples of 100, so snapping moves no corner. In steps
    // the outline's first edge runs from (0, 0) to (30001, 10003), with its midpoint at (15000.5,
    // 5001.5).
    const velt::Ring hole = {{1000000, 400000}, {2000000, 750000}, {2000000, 800000}, {1000000, 450000}};
    Body b;
    ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *polygon(outer, {hole}), key)) << b.error.message;
    // The shoelace sum without the division by two, so that it stays an exact integer. The
    // absolute value makes the result independent of the ring's direction.
    auto doubled_area = [](const std::vector<IntVec2>& ring) {
        __int128 sum = 0;
        for (size_t i = 0; i < ring.size(); ++i) {
            const IntVec2& p = ring[i];
            const IntVec2& q = ring[(i + 1) % ring.size()];
            sum += (__int128)p[0] * q[1] - (__int128)q[0] * p[1];
        }
        return sum < 0 ? -sum : sum;
    };
    std::vector<IntVec2> corners;
    // The outer ring's four corners go in first and the hole's four after them; the split into
    // outer_steps and hole_steps below depends on that order.
    for (const velt::Ring* ring : {&outer, &hole})
        for (const IntVec2& p : *ring) corners.push_back({p[0] / 100, p[1] / 100});
    __int128 covered = 0;
    const auto triangles = decode_polygons(std::string(b.stream.bytes.begin(), b.stream.bytes.end()));
    ASSERT_FALSE(triangles.empty());
    for (const auto& triangle : triangles) {
        ASSERT_EQ(triangle.size(), 3u);
        for (const IntVec2& p : triangle)
            EXPECT_NE(std::find(corners.begin(), corners.end(), p), corners.end()) << p[0] << ", " << p[1];
        covered += doubled_area(triangle);
    }
    std::vector<IntVec2> outer_steps(corners.begin(), corners.begin() + 4), hole_steps(corners.begin() + 4, corners.end());
    // In doubled square steps the outline measures 119922000 and the hole 10000000, so the
    // triangles must add up to 109922000. The comparison has no tolerance: a single sliver lost or
    // counted twice changes the sum.
    EXPECT_TRUE(covered == doubled_area(outer_steps) - doubled_area(hole_steps));
}

TEST(OasisElementRecords, CirclesAndTheirPolygons) {
    Body b;
    // A negative ry means the same radius in both directions. Equal start and end angles stand for
    // a full circle.
    auto circle = [](int64_t r, int64_t inner = 0, double start = 0, double end = 0, int64_t ry = -1) {
        return std::make_shared<velt::Circle>(IntVec2{r, ry < 0 ? r : ry}, IntVec2{inner, inner}, IntVec2{0, 0},
                                              velt::RealVec2{start, end}, 0.0, 0);
    };
    ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *circle(40), key));
    // A radius of 40 on a grid of 100 rounds to 0 steps. The shape vanishes, which counts as
    // success and not as an error.
    EXPECT_EQ(b.stream.total(), 0u);
    ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *circle(50), key));
    // A radius of 50 rounds up to 1 step, the smallest circle that is kept. 1B is CIRCLE, and the
    // 01 after layer and datatype is the radius.
    EXPECT_EQ(b.text(), "1B 3B 01 02 01 00 00");
    // An ellipse, a ring and a sector become polygons.
    for (auto shape : {circle(5000, 0, 0, 0, 3000), circle(5000, 2000), circle(5000, 0, 0, 90)}) {
        Body p;
        ASSERT_TRUE(oasis_write_structure(p.context, p.stream, *shape, key)) << p.error.message;
        ASSERT_GT(p.stream.total(), 0u);
        EXPECT_EQ(p.stream.bytes[0], 21);
    }
}

TEST(OasisElementRecords, PathSchemesAndPolygonFallbacks) {
    // A path 200 wide that goes 10 steps right and 10 steps up. Its half-width is 1 step, and
    // start and end are cap extensions as a fraction of the width.
    auto path = [](double start, double end, bool round = false) {
        auto p = std::make_shared<velt::Path>(IntVec2{0, 0}, 200, 0, velt::RealVec2{start, end}, round, round, false);
        velt::ErrorHandler error;
        p->segment({{1000, 0}, {1000, 1000}}, false, false, 0, 10000, nullptr, nullptr, -1.0, error);
        EXPECT_FALSE(error.failed());
        return p;
    };
    struct Case {
        double start, end;
        const char* expected;
    };
    // The byte after the half-width 01 is the extension scheme. 0A means both ends extend by the
    // half-width and 05 means both are flush. Unequal ends use 0F, which writes both lengths out:
    // 0.5 * 200 = 100 units is 1 step, stored as the signed value 02, and the flush end is 00.
    const Case cases[] = {
        {0.5, 0.5, "16 FB 01 02 01 0A 04 02 A0 01 A2 01 00 00"},
        {0.0, 0.0, "16 FB 01 02 01 05 04 02 A0 01 A2 01 00 00"},
        {0.5, 0.0, "16 FB 01 02 01 0F 02 00 04 02 A0 01 A2 01 00 00"},
    };
    for (const Case& c : cases) {
        Body b;
        b.context.paths_to_polygons = false;
        ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *path(c.start, c.end), key)) << b.error.message;
        EXPECT_EQ(b.text(), c.expected);
    }
    // Round caps, or the export option, give polygons.
    for (bool round : {true, false}) {
        Body b;
        // Each pass turns on just one of the two reasons for the polygon fallback, round caps or
        // the option, so both are shown to work alone.
        b.context.paths_to_polygons = !round;
        ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *path(0.5, 0.5, round), key));
        ASSERT_GT(b.stream.total(), 0u);
        EXPECT_NE(b.stream.bytes[0], 22);
    }
    // A centre line that snaps closed keeps its last vertex.
    Body closed;
    closed.context.paths_to_polygons = false;
    auto loop = std::make_shared<velt::Path>(IntVec2{0, 0}, 200, 0, velt::RealVec2{0, 0}, false, false, false);
    velt::ErrorHandler error;
    loop->segment({{1000, 0}, {1000, 1000}, {10, 10}}, false, false, 0, 10000, nullptr, nullptr, -1.0, error);
    ASSERT_TRUE(oasis_write_structure(closed.context, closed.stream, *loop, key)) << closed.error.message;
    // The vertex (10, 10) snaps to the start point. The count is 3, and the last step AC 01 leads
    // 10 steps down-left back to the origin. A polygon could leave that edge implied, but a path
    // would lose a piece of its line.
    EXPECT_EQ(closed.text(), "16 FB 01 02 01 05 04 03 A0 01 A2 01 AC 01 00 00");
}

TEST(OasisElementRecords, PlacementsPlainAndTransformed) {
    auto top = component("top"), leaf = component("leaf");
    struct Case {
        double rotation, scaling;
        bool reflect;
        const char* expected;
    };
    // Multiples of 90 degrees at scale 1 fit the short record 11, with the quarter turns in two
    // info bits: -90 is stored as 270 and 450 as 90. Other angles or scales need record 12, where
    // 07 introduces an eight-byte double, low byte first. When both are present, magnification
    // comes before angle, as in the last case with 0.5 and then 90. Reflection is bit 0 in both
    // records.
    const Case cases[] = {
        {0, 1, false, "11 F0 01 00 00"},
        {90, 1, false, "11 F2 01 00 00"},
        {-90, 1, false, "11 F6 01 00 00"},
        {180, 1, true, "11 F5 01 00 00"},
        {450, 1, false, "11 F2 01 00 00"},
        {45, 1, false, "12 F2 01 07 00 00 00 00 00 80 46 40 00 00"},
        {0, 2, false, "12 F4 01 07 00 00 00 00 00 00 00 40 00 00"},
        {90, 0.5, true, "12 F7 01 07 00 00 00 00 00 00 E0 3F 07 00 00 00 00 00 80 56 40 00 00"},
    };
    for (const Case& c : cases) {
        Body b({top, leaf});
        ASSERT_TRUE(oasis_write_placement(b.context, b.stream, *reference(leaf, {0, 0}, c.rotation, c.scaling, c.reflect)));
        EXPECT_EQ(b.text(), c.expected) << c.rotation << " " << c.scaling;
    }
    // The second placement of the same cell leaves the reference out; a 1 by 1 array has none.
    Body b({top, leaf});
    ASSERT_TRUE(oasis_write_placement(b.context, b.stream, *reference(leaf, {100, -100})));
    ASSERT_TRUE(oasis_write_placement(b.context, b.stream, *reference(leaf, {200, 0})));
    // The info byte drops from F0 to 30 when the cell is the same as before, and its number 01 is
    // left out with it. (100, -100) is stored as 02 03, that is +1 and -1.
    EXPECT_EQ(b.text(), "11 F0 01 02 03 11 30 04 00");
    // An empty repetition writes nothing.
    ASSERT_TRUE(oasis_write_placement(b.context, b.stream, *reference(leaf, {0, 0}, 0, 1, false, 0, 3)));
    EXPECT_EQ(b.stream.total(), 9u);

    struct Failure {
        std::shared_ptr<velt::Reference> ref;
        const char* message;
    };
    auto stranger = component("stranger");
    // The repetition cases fail on size alone. 5000 by 5000 would be 25 million instances. Three
    // columns spaced 2^62 apart put the last one at 2 * 2^62 = 2^63, one more than int64_t can
    // hold.
    const Failure failures[] = {
        {reference(stranger), "OASIS reference target was not prepared for export"},
        {reference(leaf, {0, 0}, 0, 0), "OASIS placement transform must have positive finite magnification and finite rotation"},
        {reference(leaf, {0, 0}, std::nan(""), 1), "OASIS placement transform must have positive finite magnification and finite rotation"},
        {reference(leaf, {0, 0}, 0, 1, false, 5000, 5000, {100, 100}), "OASIS repetition exceeds the configured instance bound"},
        {reference(leaf, {0, 0}, 0, 1, false, 3, 1, {int64_t(1) << 62, 0}), "OASIS repetition endpoint exceeds the coordinate range"},
    };
    for (const Failure& f : failures) {
        Body fail({top, leaf});
        // Picks out the endpoint case. On a grid of 100 the spacing would be divided by 100 and
        // the endpoint would fit, so only a grid of 1 reaches the limit. The Body was built first
        // and restores the grid at the end of the pass.
        if (f.ref->repetition.columns == 3) velt::config.grid = 1;
        EXPECT_FALSE(oasis_write_placement(fail.context, fail.stream, *f.ref));
        EXPECT_EQ(fail.error.message, f.message);
    }
    // The leaf is in the preparation map but has no cell number, which takes the writer past the
    // first check and into the second one.
    Body unnumbered({top});
    unnumbered.map[leaf.get()] = leaf;
    EXPECT_FALSE(oasis_write_placement(unnumbered.context, unnumbered.stream, *reference(leaf)));
    EXPECT_EQ(unnumbered.error.message, "OASIS reference target is missing from the cell table");
}

TEST(OasisElementRecords, RepetitionTypesFollowCountsAndSigns) {
    auto top = component("top"), leaf = component("leaf");
    struct Case {
        uint32_t columns, rows;
        IntVec2 spacing;
        const char* repetition;
    };
    // Counts are stored minus 2, so 3 columns give 01. Single rows and columns with positive
    // spacing use types 02 and 03, and a grid with both spacings positive uses 01. Those types
    // hold unsigned distances, so a negative spacing needs type 09 for a line or 08 for a grid,
    // which store steps with a direction: A4 01 is 10 to the left and 56 is 5 down.
    const Case cases[] = {
        {3, 1, {-1000, 0}, "09 01 A4 01"}, {1, 4, {0, 500}, "03 02 05"},         {2, 2, {1000, 2000}, "01 00 00 0A 14"},
        {3, 1, {1000, 0}, "02 01 0A"},     {1, 3, {0, -500}, "09 01 56"},        {2, 2, {-1000, 2000}, "08 00 00 A4 01 C2 02"},
        {2, 3, {1000, -500}, "08 00 01 A0 01 56"},
    };
    for (const Case& c : cases) {
        Body b({top, leaf});
        ASSERT_TRUE(oasis_write_placement(b.context, b.stream, *reference(leaf, {0, 0}, 0, 1, false, c.columns, c.rows, c.spacing)));
        EXPECT_EQ(b.text(), std::string("11 F8 01 00 00 ") + c.repetition) << c.columns << "x" << c.rows;
    }
}

TEST(OasisElementRecords, TextsKeepTheirOwnModalVariables) {
    Body b;
    b.context.textstrings = {{"", 0}, {"hi", 1}};
    ASSERT_TRUE(oasis_write_structure(b.context, b.stream, *box(0, 0, 1000, 1000), {3, 4}));
    ASSERT_TRUE(oasis_write_text(b.context, b.stream, *label("hi", {100, 200}), {3, 4}));
    ASSERT_TRUE(oasis_write_text(b.context, b.stream, *label("hi", {100, 200}), {3, 5}));
    ASSERT_TRUE(oasis_write_text(b.context, b.stream, *label("", {0, 0}), {3, 5}));
    // The first text writes layer 3 and type 4 although the rectangle has just used the same
    // numbers, because texts do not share the rectangle's remembered values. The second text (1A)
    // repeats only the changed type 5 and the position. The third (78) names string 0 and its
    // position.
    EXPECT_EQ(b.text(), "14 DB 03 04 0A 00 00 13 7B 01 03 04 02 04 13 1A 05 02 04 13 78 00 00 00");
    Body missing;
    EXPECT_FALSE(oasis_write_text(missing.context, missing.stream, *label("x", {0, 0}), key));
    EXPECT_EQ(missing.error.message, "OASIS text is missing from its table");
}

// --- whole files ---------------------------------------------------------------------------------

struct Folder {
    std::string path;
    int64_t saved_grid = velt::config.grid;
    Folder() {
        std::string pattern = ::testing::TempDir() + "oasis_writer_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
        // zero byte.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        path = ::mkdtemp(buffer.data());
    }
    ~Folder() {
        velt::config.grid = saved_grid;
        // rmdir removes only empty directories, so the files go first.
        for (const std::string& name : entries()) std::remove((path + "/" + name).c_str());
        ::rmdir(path.c_str());
    }
    // Names come in whatever order the directory yields them. The tests compare against at most
    // one name, so no sorting is needed.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* entry = ::readdir(dir))
                if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
            ::closedir(dir);
        }
        return names;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_all(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a missing export shows up in the
    // comparison that follows.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write(const std::string& path, std::vector<velt::Component*> components, velt::ErrorHandler& error,
           uint8_t level = 0, std::shared_ptr<velt::Properties> library = nullptr) {
    return write_oasis_file(path, components, true, level, std::move(library), nullptr, error);
}

const std::string magic_hex = "25 53 45 4D 49 2D 4F 41 53 49 53 0D 0A";

TEST(OasisWriter, StartUnitFollowsTheGrid) {
    struct Case {
        int64_t grid;
        const char* unit;
    };
    // The unit is the number of grid steps per micron, 100000 divided by the grid. Whole results
    // use type 00: a grid of 100 gives 1000 (E8 07). Others use type 04, a reduced fraction: a
    // grid of 3 gives 100000/3, and 64 gives 3125/2.
    for (Case c : {Case{100, "00 E8 07"}, Case{3, "04 A0 8D 06 03"}, Case{64, "04 B5 18 02"}, Case{1, "00 A0 8D 06"}}) {
        Folder folder;
        velt::config.grid = c.grid;
        velt::ErrorHandler error;
        ASSERT_TRUE(write(folder.file("a.oas"), {}, error)) << error.message;
        std::string bytes = read_all(folder.file("a.oas"));
        // With no components, only the magic, START and the 256-byte END remain. START is 01, the
        // version string "1.0", the unit, and a final 01 which says that the table offsets are
        // kept in END.
        EXPECT_EQ(hex(bytes.substr(0, bytes.size() - 256)), magic_hex + " 01 03 31 2E 30 " + c.unit + " 01");
    }
    Folder folder;
    velt::config.grid = 0;
    velt::ErrorHandler error;
    EXPECT_FALSE(write(folder.file("zero.oas"), {}, error));
    // The unit divides by the grid, so a grid of 0 is refused. This happens before anything
    // appears in the folder.
    EXPECT_EQ(error.message, "OASIS unit at byte 0: zero denominator");
    EXPECT_TRUE(folder.entries().empty());
}

TEST(OasisWriter, EndRecordIsExactly256Bytes) {
    Folder folder;
    velt::ErrorHandler error;
    ASSERT_TRUE(write(folder.file("empty.oas"), {}, error));
    std::string bytes = read_all(folder.file("empty.oas"));
    ASSERT_EQ(bytes.size(), 13u + 9u + 256u);
    std::string end = hex(bytes.substr(bytes.size() - 256));
    // Six strict tables at offset 0, 240 padding bytes behind a two-byte length, scheme 0.
    std::string expected = "02 01 00 01 00 01 00 01 00 01 00 01 00 F0 01";
    for (int i = 0; i < 240; ++i) expected += " 00";
    expected += " 00";
    EXPECT_EQ(end, expected);

    // Large table offsets make the record's head longer and the padding shorter.
    auto top = component("top");
    top->labels[{1, 0}].push_back(label("t", {0, 0}));
    top->ensure_properties().entries["p"] = {velt::PropertyValue(std::string("v"))};
    // The many boxes push the name tables far into the file, so their offsets take several bytes
    // each. Every such byte has to come out of the padding to keep the record at 256.
    for (int i = 0; i < 3000; ++i) top->structures[{1, 0}].push_back(box(0, 0, 100 * (i + 1), 100));
    velt::ErrorHandler second;
    ASSERT_TRUE(write(folder.file("tables.oas"), {top.get()}, second));
    std::string full = read_all(folder.file("tables.oas"));
    std::string tail = full.substr(full.size() - 256);
    // If the record were longer or shorter than 256 bytes, the END type 2 would not sit at this
    // position.
    EXPECT_EQ(tail[0], 2);
    EXPECT_EQ(tail[255], 0);
}

TEST(OasisWriter, RecordOrderAndNameTables) {
    Folder folder;
    auto top = component("top"), leaf = component("a");
    top->references.push_back(reference(leaf, {0, 0}));
    leaf->structures[{1, 0}].push_back(box(0, 0, 1000, 1000));
    leaf->labels[{2, 0}].push_back(label("a", {0, 0}));
    leaf->labels[{2, 0}].push_back(label("B", {0, 0}));
    // The repeated "a" must not get a second table entry. The table is sorted by byte value, so
    // "B" (42) comes before "a" (61) although "a" was added first.
    leaf->labels[{2, 0}].push_back(label("a", {0, 0}));
    velt::ErrorHandler error;
    ASSERT_TRUE(write(folder.file("order.oas"), {top.get()}, error)) << error.message;
    std::string bytes = read_all(folder.file("order.oas"));
    // The first 22 bytes are the magic (13) and START (9), and the last 256 are END. What is left
    // is cells and name tables.
    std::string body = hex(bytes.substr(22, bytes.size() - 22 - 256));
    EXPECT_EQ(body,
              "0D 00 11 F0 01 00 00 "                                // CELL 0, PLACEMENT of cell 1
              "0D 01 14 DB 01 00 0A 00 00 "                          // CELL 1, its square
              "13 7B 01 02 00 00 00 13 78 00 00 00 13 78 01 00 00 "    // texts: "a" is 1, "B" is 0
              "04 03 74 6F 70 00 04 01 61 01 "                       // CELLNAME records
              "06 01 42 00 06 01 61 01");                            // TEXTSTRING table
    std::string end = hex(bytes.substr(bytes.size() - 256, 13));
    // CELLNAME at 22 + 7 + 26 = 55, TEXTSTRING at 65.
    EXPECT_EQ(end, "02 01 37 01 41 01 00 01 00 01 00 01 00");
}

TEST(OasisWriter, CompressedBodiesAndTheirBound) {
    Folder folder;
    auto top = component("top"), empty = component("empty");
    for (int i = 0; i < 50; ++i) top->structures[{1, 0}].push_back(box(0, 0, 1000, 1000));
    top->references.push_back(reference(empty));
    velt::ErrorHandler error;
    ASSERT_TRUE(write(folder.file("c.oas"), {top.get()}, error, 9));
    std::string bytes = read_all(folder.file("c.oas"));
    // CELL 0, then one CBLOCK (34, type 0, sizes); the empty cell's CELL stands alone.
    EXPECT_EQ(hex(bytes.substr(22, 4)), "0D 00 22 00");
    // An empty body gets no CBLOCK: the CELL record of cell 1 is followed directly by the first
    // CELLNAME record, the one for "top".
    EXPECT_NE(hex(bytes).find("0D 01 04 03 74 6F 70"), std::string::npos);

    Body b;
    b.context.compression_level = 9;
    // Only 10 bytes of work are left, so a body of 11 bytes is over the bound from its raw size
    // alone.
    b.context.cblock_work_total = oasis_cblock_work_bound - 10;
    EXPECT_FALSE(oasis_write_cell_body(b.context, std::vector<uint8_t>(11, 0)));
    EXPECT_EQ(b.error.message, "OASIS CBLOCK exceeds the configured work bound");
    Body fits;
    fits.context.compression_level = 9;
    fits.context.cblock_work_total = oasis_cblock_work_bound - 100;
    ASSERT_TRUE(oasis_write_cell_body(fits.context, std::vector<uint8_t>(10, 0)));
    // A body of 10 bytes moves the total by more than 10, so the work counted is more than the raw
    // size.
    EXPECT_GT(fits.context.cblock_work_total, oasis_cblock_work_bound - 90);
    Body raw;
    raw.context.compression_level = 0;
    // Level 0 copies the body to the stream as it is, with no CBLOCK header.
    ASSERT_TRUE(oasis_write_cell_body(raw.context, {1, 2, 3}));
    EXPECT_EQ(raw.text(), "01 02 03");
}

TEST(OasisWriter, EntryChecksComeBeforeAnyFile) {
    Folder folder;
    auto top = component("top");
    velt::ErrorHandler level;
    EXPECT_FALSE(write(folder.file("a.oas"), {top.get()}, level, 10));
    EXPECT_EQ(level.message, "OASIS compression level must be between 0 and 9");

    auto spaced = component("a b");
    velt::ErrorHandler name;
    EXPECT_FALSE(write(folder.file("a.oas"), {spaced.get()}, name));
    EXPECT_EQ(name.message,
              "Component name 'a b' cannot be written to OASIS: cell names must be non-empty and hold only "
              "printable ASCII characters other than space.");

    // A space would be allowed in a text but not in a name; a tab is allowed in neither.
    top->labels[{1, 0}].push_back(label("tab\t", {0, 0}));
    velt::ErrorHandler text;
    EXPECT_FALSE(write(folder.file("a.oas"), {top.get()}, text));
    EXPECT_EQ(text.message, "OASIS text contains characters outside the OASIS a-string range");

    auto bag = std::make_shared<velt::Properties>();
    bag->entries["bad name"] = {};
    velt::ErrorHandler property;
    // A fresh component, because top still carries the label with the tab and would fail for that
    // reason.
    auto plain = component("plain");
    EXPECT_FALSE(write(folder.file("a.oas"), {plain.get()}, property, 0, bag));
    EXPECT_EQ(property.message, "OASIS property name contains characters outside the OASIS n-string range");
    // One look at the end covers all four refusals, since any file left by one of them would still
    // be there.
    EXPECT_TRUE(folder.entries().empty());
}

TEST(OasisWriter, ReferenceCyclesNameWhereTheyClose) {
    Folder folder;
    auto a = component("A"), b = component("B"), c = component("C");
    a->references.push_back(reference(b));
    b->references.push_back(reference(c));
    c->references.push_back(reference(b));
    velt::ErrorHandler error;
    EXPECT_FALSE(write(folder.file("a.oas"), {a.get()}, error));
    // The export starts at A, but A is not on the cycle. The message names B, the component that
    // the reference from C leads back to.
    EXPECT_EQ(error.message, "OASIS export does not support reference cycles involving component 'B'");
    // A reference with an empty repetition does not take part.
    c->references[0]->repetition.rows = 0;
    velt::ErrorHandler fine;
    EXPECT_TRUE(write(folder.file("a.oas"), {a.get()}, fine)) << fine.message;
    // Components and their references keep each other alive, so a cycle that is not taken apart
    // would never be released.
    a->references.clear();
    b->references.clear();
    c->references.clear();

    auto self = component("self");
    self->references.push_back(reference(self));
    velt::ErrorHandler own;
    EXPECT_FALSE(write(folder.file("b.oas"), {self.get()}, own));
    EXPECT_EQ(own.message, "OASIS export does not support reference cycles involving component 'self'");
    self->references.clear();
}

TEST(OasisWriter, DeepChainsNeedNoCallStack) {
    Folder folder;
    // Deep enough that a walk or a check using one function call per level would risk running out
    // of stack.
    const size_t depth = 100000;
    std::vector<std::shared_ptr<velt::Component>> chain;
    chain.reserve(depth);
    for (size_t i = 0; i < depth; ++i) {
        chain.push_back(component("c" + std::to_string(i)));
        if (i) chain[i - 1]->references.push_back(reference(chain[i]));
    }
    velt::ErrorHandler error;
    EXPECT_TRUE(write(folder.file("chain.oas"), {chain[0].get()}, error)) << error.message;
    // Closing the chain onto its middle: the cycle closes at that component.
    chain.back()->references.push_back(reference(chain[depth / 2]));
    velt::ErrorHandler cycle;
    EXPECT_FALSE(write(folder.file("cycle.oas"), {chain[0].get()}, cycle));
    EXPECT_EQ(cycle.message, "OASIS export does not support reference cycles involving component 'c50000'");
    // Unlink level by level, so that releasing the chain does not recurse either.
    for (auto& c : chain) c->references.clear();
}

TEST(OasisWriter, FailedExportLeavesTheTargetUntouched) {
    Folder folder;
    const std::string target = folder.file("keep.oas");
    {
        std::ofstream out(target, std::ios::binary);
        out << "previous";
    }
    auto top = component("top");
    // This ring passes the checks at the entry and fails only while its cell is being written, so
    // the export breaks off with output already under way.
    top->structures[{1, 0}].push_back(polygon({{0, 0}, {1000, 0}, {2000, 0}, {1000, 10}}));
    velt::ErrorHandler error;
    EXPECT_FALSE(write(target, {top.get()}, error));
    EXPECT_EQ(error.message, "OASIS polygon is degenerate after grid quantization");
    EXPECT_EQ(read_all(target), "previous");
    // Checks that the failed export leaves no temporary file beside the target either.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"keep.oas"});
    // A successful export replaces it whole.
    top->structures.clear();
    velt::ErrorHandler fine;
    ASSERT_TRUE(write(target, {top.get()}, fine));
    EXPECT_EQ(read_all(target).substr(0, 13), "%SEMI-OASIS\r\n");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"keep.oas"});

    velt::ErrorHandler missing;
    EXPECT_FALSE(write(folder.file("no/such/folder.oas"), {top.get()}, missing));
    // Only the start of the message is compared, since the part after it depends on the operating
    // system's error text.
    EXPECT_EQ(missing.message.rfind("layout file " + folder.file("no/such/folder.oas") + " at byte 0: ", 0), 0u)
        << missing.message;
}

TEST(OasisWriter, ComponentWriteOasNamesTheFileAfterTheComponent) {
    Folder folder;
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // The file name is built from the component name with no folder, so the file lands in the
    // working directory. The checks up to the chdir back use EXPECT, because a failing ASSERT
    // would return early and leave later tests in a folder that is then deleted.
    ASSERT_EQ(::chdir(folder.path.c_str()), 0);
    auto top = component("a/b:c");
    std::string filename;
    velt::ErrorHandler error;
    EXPECT_TRUE(top->write_oas(filename, true, 9, nullptr, nullptr, error)) << error.message;
    // The empty string passed in receives the name that was chosen. The slash and the colon are
    // dropped, not replaced.
    EXPECT_EQ(filename, "abc.oas");
    std::string named = "given.oas";
    velt::ErrorHandler level;
    EXPECT_FALSE(top->write_oas(named, true, 10, nullptr, nullptr, level));
    EXPECT_EQ(level.message, "OASIS compression level must be between 0 and 9");
    // A pre-export function that refuses, without a message of its own.
    velt::ErrorHandler refused;
    // The level is valid here, so the refusal comes from the function. It sets no error, and the
    // caller still has to get a message.
    EXPECT_FALSE(top->write_oas(named, true, 9, nullptr, [](const std::shared_ptr<velt::Component>&) { return false; },
                                refused));
    EXPECT_EQ(refused.message, "Unable to prepare components for OASIS export.");
    ASSERT_EQ(::chdir(previous), 0);
    // The two refused calls were given "given.oas", which must not exist; only the first export
    // left a file.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"abc.oas"});
}

}  // namespace

}  // namespace test_oasis_writer
