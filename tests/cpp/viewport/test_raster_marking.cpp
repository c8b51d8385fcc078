#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "viewport/query/placement_transforms.h"
#include "viewport/raster/raster_packet.h"
#include "viewport/raster/raster_request.h"
#include "random_cases.h"
#include "viewport_test_support.h"

namespace test_raster_marking {

using namespace velt;
using viewport_test::add_cell;
using viewport_test::build_chain;
using viewport_test::place;

// A request over world [0, 64]^2 on 64 x 64 pixels whose 32 x 32 content box starts at pixel
// (1, 1): the image box is [0, 34]^2 and plane coordinates are twice the world coordinates.
ViewportRasterRequest unit_request(double dpr = 1.0, uint32_t mode = RasterFilled) {
    ViewportRasterRequest q;
    q.x1 = q.y1 = 64.0;
    q.viewport_width = q.viewport_height = 64;
    q.content_width = q.content_height = 32;
    q.viewport_pixel_x = q.viewport_pixel_y = 1;
    q.effective_dpr = dpr;
    q.display_mode = mode;
    return q;
}

ViewportRasterFrame unit_frame(double dpr = 1.0) {
    ViewportRasterFrame frame;
    ErrorHandler error;
    EXPECT_TRUE(make_raster_frame(unit_request(dpr), frame, error));
    return frame;
}

// A scene with `layers` layers of pattern `pattern` and no cells.
void add_layers(ViewportScene& scene, uint64_t layers, uint32_t pattern = 0) {
    for (uint64_t k = 0; k < layers; ++k) {
        ViewportLayer layer;
        layer.layer = uint32_t(k);
        layer.color = {200, 100, 50, 255};
        layer.pattern = pattern;
        scene.layers.push_back(layer);
    }
}

bool bit_set(const ViewportRasterState& state, const std::vector<uint32_t>& plane, uint64_t column, uint64_t row) {
    return (plane[row * state.words_per_row + column / 32] >> (column % 32)) & 1;
}

std::vector<uint64_t> marked_rows(const ViewportRasterState& state, const std::vector<uint32_t>& plane,
                                  uint64_t column) {
    std::vector<uint64_t> rows;
    for (uint64_t i = 0; i < state.plane_height; ++i)
        if (bit_set(state, plane, column, i)) rows.push_back(i);
    return rows;
}

TEST(ViewportRasterFrame, ImageBoxReachAndPlaneSize) {
    const ViewportRasterFrame f = unit_frame(2.0);
    EXPECT_EQ(f.image_left, 0.0);
    EXPECT_EQ(f.image_right, 34.0);
    EXPECT_EQ(f.image_width, 34u);
    EXPECT_EQ(f.sample_scale_x, 2.0);
    // Reach max(2, 0.5) * 0.5 + 0.1875 pixels.
    EXPECT_EQ(f.cull_left, -1.1875);
    EXPECT_EQ(f.cull_top, 35.1875);
}

TEST(ViewportRasterMarking, PixelSpanKeepsSamplesWhoseCentreLiesInside) {
    struct Case {
        uint64_t n;
        double a, b;
        bool some;
        uint64_t first, last;
    } cases[] = {
        {10, 0.5, 0.5, true, 0, 0},    {10, 0.6, 1.5, true, 1, 1},   {10, -5, 100, true, 0, 9},
        {10, 0.6, 1.4, false, 0, 0},   {10, 9.6, 20, false, 0, 0},   {10, -3, 0.4, false, 0, 0},
        {10, 2, 1, false, 0, 0},       {10, NAN, 1, false, 0, 0},    {10, 0, INFINITY, false, 0, 0},
    };
    for (const Case& c : cases) {
        const auto span = pixel_span(c.n, c.a, c.b);
        ASSERT_EQ(span.has_value(), c.some) << c.a << " " << c.b;
        if (span) {
            EXPECT_EQ(*span, std::make_pair(c.first, c.last)) << c.a << " " << c.b;
        }
    }
}

TEST(ViewportRasterMarking, SamplePointsOnBoundariesGoToTheHigherSample) {
    ViewportScene scene;
    add_layers(scene, 1);
    ViewportVisibility visibility;
    ViewportRasterState state(scene, visibility, unit_frame(), RasterFilled);
    RasterLayerPlanes* entry = state.layer_planes(0);
    ASSERT_NE(entry, nullptr);
    // World x = 3.5 is viewport pixel 3 at its half: image column 3, sample 7.
    ASSERT_TRUE(state.mark_sample(*entry, true, false, 3.5, 3.0));
    EXPECT_TRUE(bit_set(state, entry->fill, 7, 6));
    EXPECT_FALSE(bit_set(state, entry->stroke, 7, 6));
    // One pixel left of the content box lands in image column 0; two pixels left is ignored.
    ASSERT_TRUE(state.mark_sample(*entry, false, true, 0.0, 3.0));
    EXPECT_TRUE(bit_set(state, entry->stroke, 0, 6));
    const uint64_t marks = state.marks;
    ASSERT_TRUE(state.mark_sample(*entry, true, true, -0.5, 3.0));
    EXPECT_EQ(state.marks, marks);
    EXPECT_FALSE(state.mark_sample(*entry, true, true, NAN, 3.0));
    EXPECT_EQ(state.flags, raster_invalid_bit);
}

// The sample a point falls in by the divisions themselves: u = (x - x0) / pitch_x, image column
// floor(u) - pixel_x + 1, sample 2 * column + floor(2 * (u - floor(u))); likewise in y.
std::optional<std::pair<uint64_t, uint64_t>> divided_sample(const ViewportRasterFrame& f, double x, double y) {
    const double u = (x - f.x0) / f.pitch_x, v = (y - f.y0) / f.pitch_y;
    const double fu = std::floor(u), fv = std::floor(v);
    const double c = fu - double(f.pixel_x) + 1.0, r = fv - double(f.pixel_y) + 1.0;
    if (c < 0.0 || c >= double(f.image_width) || r < 0.0 || r >= double(f.image_height)) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{2 * uint64_t(c) + uint64_t(std::floor(2.0 * (u - fu))),
                                         2 * uint64_t(r) + uint64_t(std::floor(2.0 * (v - fv)))};
}

// Marks the stroke sample of (x, y) and expects exactly the one `divided_sample` names (or none),
// then clears it again.
void expect_marked_as_divided(ViewportRasterState& state, RasterLayerPlanes& entry, double x, double y) {
    const uint64_t marks = state.marks;
    ASSERT_TRUE(state.mark_sample(entry, false, true, x, y)) << x << " " << y;
    const auto expected = divided_sample(state.frame, x, y);
    ASSERT_EQ(state.marks - marks, expected ? 1u : 0u) << x << " " << y;
    if (!expected) return;
    const auto [column, row] = *expected;
    ASSERT_TRUE(bit_set(state, entry.stroke, column, row)) << x << " " << y;
    entry.stroke[row * state.words_per_row + column / 32] = 0;
}

// A request's window, viewport and content box.
struct FrameCase {
    double x0, y0, x1, y1;
    uint64_t viewport_width, viewport_height, content_width, content_height, pixel_x, pixel_y;
};

ViewportRasterFrame case_frame(const FrameCase& fr) {
    ViewportRasterRequest q;
    q.x0 = fr.x0, q.y0 = fr.y0, q.x1 = fr.x1, q.y1 = fr.y1;
    q.viewport_width = fr.viewport_width, q.viewport_height = fr.viewport_height;
    q.content_width = fr.content_width, q.content_height = fr.content_height;
    q.viewport_pixel_x = fr.pixel_x, q.viewport_pixel_y = fr.pixel_y;
    q.effective_dpr = 1.0;
    ViewportRasterFrame frame;
    ErrorHandler error;
    EXPECT_TRUE(make_raster_frame(q, frame, error)) << error.message;
    return frame;
}

TEST(ViewportRasterMarking, PointsLandInTheSampleTheDivisionsGive) {
    const FrameCase frames[] = {
        {0.1, -7.3, 8000.4, 6500.9, 1024, 1024, 512, 512, 512, 0},
        {0.0, 0.0, 100.0, 100.0, 300, 300, 37, 53, 0, 247},
        {-1e6, 3.0, -1e6 + 1e-3, 3.0 + 7e-4, 16384, 16384, 500, 300, 8000, 9000},
        {-1e300, -1e300, 1e300, 1e300, 1000, 1000, 100, 100, 450, 450},
        {0.0, 0.0, 1e-302, 1e-302, 3, 3, 1, 1, 1, 1},  // a pitch too small for its reciprocal
    };
    std::mt19937_64 random(velt_test::case_seed(106));
    ViewportScene scene;
    add_layers(scene, 1);
    ViewportVisibility visibility;
    for (const FrameCase& fr : frames) {
        SCOPED_TRACE(fr.x1);
        const ViewportRasterFrame frame = case_frame(fr);
        ViewportRasterState state(scene, visibility, frame, RasterOutline);
        RasterLayerPlanes* entry = state.layer_planes(0);
        ASSERT_NE(entry, nullptr);
        // Points on and a few steps either side of every half-pixel boundary of the image, both
        // axes at once, and points anywhere near the image.
        const int64_t first_x = 2 * (int64_t(fr.pixel_x) - 3), last_x = 2 * int64_t(fr.pixel_x + fr.content_width + 3);
        const int64_t first_y = 2 * (int64_t(fr.pixel_y) - 3), last_y = 2 * int64_t(fr.pixel_y + fr.content_height + 3);
        for (int64_t k = first_x; k <= last_x; ++k) {
            const int64_t m = first_y + (k - first_x) % (last_y - first_y + 1);
            double x = frame.x0 + frame.pitch_x * (double(k) / 2.0), y = frame.y0 + frame.pitch_y * (double(m) / 2.0);
            for (int step = 0; step < 4; ++step) {
                x = std::nextafter(x, -INFINITY);
                y = std::nextafter(y, -INFINITY);
            }
            for (int step = 0; step < 9; ++step) {
                expect_marked_as_divided(state, *entry, x, y);
                x = std::nextafter(x, INFINITY);
                y = std::nextafter(y, INFINITY);
            }
        }
        std::uniform_real_distribution<double> across(-3.0, 3.0);
        for (int k = 0; k < 20000; ++k) {
            const double x = frame.image_left + (frame.image_right - frame.image_left) * (0.5 + across(random) / 2.0);
            const double y = frame.image_bottom + (frame.image_top - frame.image_bottom) * (0.5 + across(random) / 2.0);
            expect_marked_as_divided(state, *entry, x, y);
        }
        // Points a few 2^-55 of a pixel below the window's origin (in the image where the viewport
        // starts at it): there u - floor(u) rounds to 1 and the divisions put the point in the
        // next sample, not the one the exact u lies in.
        const double inside_x = frame.x0 + frame.pitch_x * (double(fr.pixel_x) + 0.3);
        const double inside_y = frame.y0 + frame.pitch_y * (double(fr.pixel_y) + 0.3);
        for (double fraction = 0x1p-57; fraction <= 0x1p-51; fraction *= 1.0625) {
            const double x = frame.x0 - frame.pitch_x * fraction, y = frame.y0 - frame.pitch_y * fraction;
            expect_marked_as_divided(state, *entry, x, inside_y);
            expect_marked_as_divided(state, *entry, inside_x, y);
            expect_marked_as_divided(state, *entry, x, y);
        }
        EXPECT_EQ(state.flags, 0u);
    }
}

TEST(ViewportRasterMarking, TranslatedRecordsBelowAPixelAreDotsAtTheirTransformedCentre) {
    // Records of about a pixel under translations (m01 = -0 as a placement of angle 0 gives it),
    // against the general transform of their bounds and centre and the divided sample. Exactly
    // half a pixel wide, just below one pixel and one pixel wide are among them.
    ViewportScene scene;
    add_layers(scene, 1);
    ViewportVisibility visibility;
    std::mt19937_64 random(velt_test::case_seed(107));
    std::uniform_int_distribution<int64_t> corner(-400000, 6000000), extent(0, 120000);
    std::uniform_real_distribution<double> shift(-8.0, 8.0);
    std::vector<ViewportBox> boxes = {{0, 0, 50000, 50000}, {0, 0, 99999, 10}, {0, 0, 100000, 10},
                                      {250000, 250000, 300000, 350000}};
    for (int k = 0; k < 4000; ++k) {
        const int64_t x = corner(random), y = corner(random);
        boxes.push_back({x, y, x + extent(random), y + extent(random)});
    }
    const RealBox everywhere{{{-1e9, -1e9}}, {{1e9, 1e9}}};
    for (const ViewportBox& box : boxes) {
        ViewportTransform t{1.0, (box.min[0] & 1) ? -0.0 : 0.0, 0.0, 1.0, shift(random), shift(random)};
        if (box.min[0] % 5 == 0) t.tx = 0.25, t.ty = -0.5;  // centres on sample boundaries
        ViewportRasterState state(scene, visibility, unit_frame(), RasterFilled);
        ViewportGeometry g;
        g.bounds = box;
        ASSERT_TRUE(state.render_geometry(0, g, t, everywhere));
        const RealBox world = transform_box(box_to_user_units(box), t);
        const bool dot = (world.max[0] - world.min[0]) / state.frame.pitch_x < 1.0 &&
                         (world.max[1] - world.min[1]) / state.frame.pitch_y < 1.0;
        const auto [cx, cy] = box_center_user_units(box);
        const auto sample = divided_sample(state.frame, t.m00 * cx + t.m01 * cy + t.tx, t.m10 * cx + t.m11 * cy + t.ty);
        // A dot marks its sample in both planes; a larger record without a mesh marks its centre
        // in the fill plane only.
        const uint64_t expected_marks = sample ? (dot ? 2 : 1) : 0;
        ASSERT_EQ(state.marks, expected_marks) << box.min[0] << " " << box.min[1];
        if (sample) {
            EXPECT_TRUE(bit_set(state, state.planes[0].fill, sample->first, sample->second));
            EXPECT_EQ(bit_set(state, state.planes[0].stroke, sample->first, sample->second), dot);
        }
    }
}

TEST(ViewportRasterMarking, CellDotsMarkWhatEachRecordMarksByItself) {
    // The records of a translated cell drawn with the cell's dot frame against the same records
    // drawn without it: planes, counters and status agree after every record. Among the records:
    // centres on and next to half-pixel boundaries, records across the window's and the cell's
    // edges, about half a pixel wide, larger ones, out-of-order boxes and records on hidden and
    // unknown layers.
    const std::pair<FrameCase, RasterDisplayMode> frames[] = {
        {{0.0, 0.0, 64.0, 64.0, 64, 64, 32, 32, 1, 1}, RasterFilled},
        {{0.1, -7.3, 8000.4, 6500.9, 1024, 1024, 512, 512, 512, 0}, RasterFilled},
        {{0.1, -7.3, 8000.4, 6500.9, 1024, 1024, 512, 512, 0, 512}, RasterOutline},
        {{-1e6, 3.0, -1e6 + 10.0, 3.0 + 7.0, 16384, 16384, 500, 300, 8000, 9000}, RasterHatched},
    };
    std::mt19937_64 random(velt_test::case_seed(108));
    for (const auto& [fr, mode] : frames) {
        SCOPED_TRACE(fr.x1);
        const ViewportRasterFrame frame = case_frame(fr);
        const double pitch = frame.pitch_x;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const ViewportTransform t{1.0, 0.0, 0.0, 1.0, std::floor(frame.image_left) + 3.25 * pitch,
                                  std::floor(frame.image_bottom) - 1.5 * pitch};
        // Local coordinates (database units) of world x and y under t.
        const auto local_x = [&](double x) { return int64_t(std::llround((x - t.tx) * 1e5)); };
        const auto local_y = [&](double y) { return int64_t(std::llround((y - t.ty) * 1e5)); };
        const int64_t left = local_x(frame.image_left - 2 * pitch), right = local_x(frame.image_right + 2 * pitch);
        const int64_t bottom = local_y(frame.image_bottom - 2 * pitch), top = local_y(frame.image_top + 2 * pitch);
        const double pixel = pitch * 1e5;  // a pixel in database units
        std::vector<ViewportBox> boxes;
        for (int k = 0; k < 6000; ++k) {
            const int64_t x = left + int64_t(unit(random) * double(right - left));
            const int64_t y = bottom + int64_t(unit(random) * double(top - bottom));
            const double size = k % 10 == 0 ? 3.0 : k % 10 == 1 ? 0.5 : 0.7;
            boxes.push_back({x, y, x + int64_t(unit(random) * size * pixel), y + int64_t(unit(random) * size * pixel)});
        }
        // Centres a few database units either side of half-pixel boundaries.
        for (int k = 0; k < 600; ++k) {
            const double half = double(2 * fr.pixel_x + 2 + int64_t(unit(random) * 2 * fr.content_width)) / 2.0;
            const int64_t sum_x = 2 * local_x(frame.x0 + pitch * half) + int64_t(k % 5) - 2;
            const int64_t sum_y = 2 * local_y(frame.y0 + frame.pitch_y * (half * 0.75)) + int64_t(k / 5 % 5) - 2;
            const int64_t w = int64_t(unit(random) * 0.4 * pixel) * 2 + (sum_x & 1), h = (sum_y & 1) + 2;
            boxes.push_back({(sum_x - w) / 2, (sum_y - h) / 2, (sum_x + w) / 2, (sum_y + h) / 2});
        }
        boxes.push_back({10, 10, -10, -10});
        ViewportScene scene;
        add_layers(scene, 3);
        const ViewportBox cell_bounds{left + (right - left) / 10, bottom, right - (right - left) / 10, top};
        add_cell(scene, boxes, &cell_bounds);
        for (uint64_t k = 0; k < scene.geometry_records.size(); ++k) scene.geometry_records[k].layer = k % 7 == 6 ? 5 : k % 3;
        ViewportVisibility visibility;
        ViewportRasterState dotted(scene, visibility, frame, mode);
        ViewportRasterState plain(scene, visibility, frame, mode);
        dotted.set_hidden_layers({{2, 0}});
        plain.set_hidden_layers({{2, 0}});
        const RealBox cull{{{frame.cull_left, frame.cull_bottom}}, {{frame.cull_right, frame.cull_top}}};
        const auto window = inverse_transform_box_checked(t, cull);
        ASSERT_TRUE(window);
        dotted.begin_dots(cell_bounds, t, *window);
        ASSERT_TRUE(dotted.dots.usable);
        for (uint64_t k = 0; k < scene.geometry_records.size(); ++k) {
            // A record that stops one state stops the other; both then go on with the next.
            const bool drawn = dotted.render_record(k, t, *window);
            ASSERT_EQ(plain.render_record(k, t, *window), drawn) << k;
            ASSERT_EQ(dotted.flags, plain.flags) << k;
            ASSERT_EQ(dotted.marks, plain.marks) << k;
            ASSERT_EQ(dotted.work, plain.work) << k;
            dotted.flags = plain.flags = 0;
        }
        ASSERT_EQ(dotted.planes.size(), plain.planes.size());
        for (uint64_t k = 0; k < plain.planes.size(); ++k) {
            EXPECT_EQ(dotted.planes[k].layer, plain.planes[k].layer);
            EXPECT_TRUE(dotted.planes[k].fill == plain.planes[k].fill) << k;
            EXPECT_TRUE(dotted.planes[k].stroke == plain.planes[k].stroke) << k;
        }
        EXPECT_GT(plain.marks, 1000u);
    }
}

TEST(ViewportRasterMarking, StrokeOffsetFollowsTheLeftNormalInFilledModes) {
    // A horizontal segment at plane y = 10.5 with dpr 2 (radius 2 samples): outline mode marks
    // rows 8..12; filled mode moves sample centres 0.375 up for +x (rows 8..11) and 0.25 down
    // for -x (rows 9..12).
    struct Case {
        RasterDisplayMode mode;
        double from, to;
        uint64_t first, last;
    } cases[] = {{RasterOutline, 2.0, 20.0, 8, 12}, {RasterFilled, 2.0, 20.0, 8, 11}, {RasterFilled, 20.0, 2.0, 9, 12}};
    for (const Case& c : cases) {
        ViewportScene scene;
        add_layers(scene, 1);
        ViewportVisibility visibility;
        ViewportRasterState state(scene, visibility, unit_frame(2.0), c.mode);
        RasterLayerPlanes* entry = state.layer_planes(0);
        ASSERT_TRUE(state.stroke_segment(*entry, {c.from, 5.25}, {c.to, 5.25}));
        std::vector<uint64_t> expected;
        for (uint64_t i = c.first; i <= c.last; ++i) expected.push_back(i);
        EXPECT_EQ(marked_rows(state, entry->stroke, 20), expected) << c.mode << " " << c.from;
        for (uint32_t word : entry->fill) EXPECT_EQ(word, 0u);
    }
}

TEST(ViewportRasterMarking, ZeroLengthSegmentMarksTheDiscAroundItsPoint) {
    ViewportScene scene;
    add_layers(scene, 1);
    ViewportVisibility visibility;
    ViewportRasterState state(scene, visibility, unit_frame(1.0), RasterFilled);
    RasterLayerPlanes* entry = state.layer_planes(0);
    ASSERT_TRUE(state.stroke_segment(*entry, {5.0, 5.0}, {5.0, 5.0}));
    // Radius 1 around plane point (10, 10): the four samples whose centres lie at distance 0.71.
    uint64_t count = 0;
    for (uint64_t i = 0; i < state.plane_height; ++i)
        for (uint64_t j = 0; j < state.plane_width; ++j) count += bit_set(state, entry->stroke, j, i);
    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(bit_set(state, entry->stroke, 9, 9) && bit_set(state, entry->stroke, 10, 10));
}

// A scene of one cell holding the square [x0, x1]^2 (user units) split along a diagonal into two
// triangles, one geometry record on layer 0 and one on layer 1.
void split_square(ViewportScene& scene, double x0, double x1) {
    add_layers(scene, 2);
    const double s = 100000.0;
    scene.mesh_vertices = {{{x0 * s, x0 * s}}, {{x1 * s, x0 * s}}, {{x1 * s, x1 * s}}, {{x0 * s, x1 * s}}};
    scene.triangles = {{{0, 1, 2}}, {{0, 2, 3}}};
    const ViewportBox box{int64_t(x0 * s), int64_t(x0 * s), int64_t(x1 * s), int64_t(x1 * s)};
    add_cell(scene, {box, box});
    for (uint64_t k = 0; k < 2; ++k) {
        scene.geometry_records[k].layer = k;
        scene.geometry_records[k].triangle_range = {k, 1};
    }
}

TEST(ViewportRasterMarking, SharedEdgeSamplesBelongToExactlyOneTriangle) {
    // Plane corners 4 and 20: the diagonal passes through the centres (j + 0.5, j + 0.5).
    for (bool reversed : {false, true}) {
        ViewportScene scene;
        split_square(scene, 2.0, 10.0);
        if (reversed) {
            scene.triangles = {{{2, 1, 0}}, {{3, 2, 0}}};
        }
        ViewportVisibility visibility;
        ViewportRasterState state(scene, visibility, unit_frame(), RasterFilled);
        const RealBox window{{{-1e9, -1e9}}, {{1e9, 1e9}}};
        for (uint64_t k = 0; k < 2; ++k)
            ASSERT_TRUE(state.render_geometry(k, scene.geometry(k), ViewportTransform{}, window));
        ASSERT_EQ(state.planes.size(), 2u);
        for (uint64_t i = 4; i < 20; ++i)
            for (uint64_t j = 4; j < 20; ++j)
                EXPECT_EQ(int(bit_set(state, state.planes[0].fill, j, i)) + int(bit_set(state, state.planes[1].fill, j, i)),
                          1)
                    << j << " " << i << " reversed " << reversed;
    }
}

TEST(ViewportRasterMarking, GeometryMissingEverySampleStillMarksItsCentre) {
    // A sliver wider than a pixel whose two triangles hold no sample centre.
    ViewportScene scene;
    split_square(scene, 2.0, 10.0);
    scene.mesh_vertices = {{{200000, 200100}}, {{1000000, 200100}}, {{1000000, 200200}}, {{200000, 200200}}};
    scene.geometry_records[0].bounds = {200000, 200100, 1000000, 200200};
    scene.geometry_records[0].triangle_range = {0, 2};
    scene.geometry_records[0].edge_range = {0, 0};
    ViewportVisibility visibility;
    for (RasterDisplayMode mode : {RasterOutline, RasterFilled, RasterHatched}) {
        ViewportRasterState state(scene, visibility, unit_frame(), mode);
        const RealBox window{{{-1e9, -1e9}}, {{1e9, 1e9}}};
        ASSERT_TRUE(state.render_geometry(0, scene.geometry(0), ViewportTransform{}, window));
        uint64_t filled = 0;
        for (uint32_t word : state.planes[0].fill) filled += __builtin_popcount(word);
        EXPECT_EQ(filled, mode == RasterOutline ? 0u : 1u) << mode;
    }
}

TEST(ViewportRasterMarking, LimitsSetTheirBitsAndStop) {
    ViewportScene scene;
    add_layers(scene, 130);
    ViewportVisibility visibility;
    ViewportRasterState state(scene, visibility, unit_frame(), RasterFilled);
    for (uint64_t k = 0; k < 128; ++k) ASSERT_NE(state.layer_planes(k), nullptr);
    EXPECT_NE(state.layer_planes(5), nullptr);  // already in the table
    EXPECT_EQ(state.flags, 0u);
    EXPECT_EQ(state.layer_planes(128), nullptr);
    EXPECT_EQ(state.flags, raster_invalid_bit);

    ViewportRasterState marks(scene, visibility, unit_frame(), RasterFilled);
    RasterLayerPlanes* entry = marks.layer_planes(0);
    marks.marks = raster_max_marks - 1;
    ASSERT_TRUE(marks.mark_bit(entry->fill, 0, 0));
    EXPECT_TRUE(marks.mark_bit(entry->fill, 0, 0));  // already set: not counted
    EXPECT_EQ(marks.flags, 0u);
    EXPECT_FALSE(marks.mark_bit(entry->fill, 1, 0));
    EXPECT_EQ(marks.flags, raster_sample_limit_bit);

    ViewportRasterState budget(scene, visibility, unit_frame(), RasterFilled);
    budget.bytes_charged = raster_byte_budget - 8 * budget.words_per_plane + 1;
    EXPECT_EQ(budget.layer_planes(0), nullptr);
    EXPECT_EQ(budget.flags, raster_invalid_bit);
    EXPECT_EQ(budget.bytes_charged, raster_byte_budget - 8 * budget.words_per_plane + 1);
}

TEST(ViewportRasterMarking, RefusedAllocationsAreRefundedAndMarkTheRequestInvalid) {
    ViewportScene scene;
    ViewportVisibility visibility;
    ViewportRasterState state(scene, visibility, unit_frame(), RasterFilled);
    const uint64_t start = state.bytes_charged;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(state.charged_allocation(1000, [&] { bytes.assign(1000, 0); }));
    EXPECT_EQ(state.bytes_charged, start + 1000);
    EXPECT_EQ(state.flags, 0u);
    // The system refusing memory, or a size past what the container holds: charged, then given back.
    EXPECT_FALSE(state.charged_allocation(500, [] { throw std::bad_alloc(); }));
    EXPECT_EQ(state.bytes_charged, start + 1000);
    EXPECT_EQ(state.flags, raster_invalid_bit);
    state.flags = 0;
    EXPECT_FALSE(state.charged_allocation(500, [&] { bytes.reserve(bytes.max_size() + 1); }));
    EXPECT_EQ(state.bytes_charged, start + 1000);
    EXPECT_EQ(state.flags, raster_invalid_bit);
    // Past the budget nothing is allocated and nothing stays charged.
    state.flags = 0;
    bool called = false;
    EXPECT_FALSE(state.charged_allocation(raster_byte_budget, [&] { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(state.bytes_charged, start + 1000);
    EXPECT_EQ(state.flags, raster_invalid_bit);
}

TEST(ViewportRasterMarking, HiddenLayersAreSkippedBeforeBounds) {
    ViewportScene scene;
    split_square(scene, 2.0, 10.0);
    scene.geometry_records[0].layer = 0;
    ViewportVisibility visibility;
    ViewportRasterState state(scene, visibility, unit_frame(), RasterFilled);
    state.set_hidden_layers({{0, 0}, {0, 0}, {7, 7}});
    EXPECT_EQ(state.hidden_layers.size(), 2u);
    EXPECT_TRUE(state.hides_any_layer);
    // Out-of-order bounds would be invalid data if they were looked at.
    ViewportGeometry geometry = scene.geometry(0);
    geometry.bounds = {10, 10, -10, -10};
    EXPECT_TRUE(state.render_geometry(0, geometry, ViewportTransform{1, 0, 0, 1, NAN, 0}, RealBox{}));
    EXPECT_EQ(state.flags, 0u);
    EXPECT_TRUE(state.planes.empty());
}

TEST(ViewportRasterLattice, RegularLatticeRules) {
    const auto lattice = [](uint32_t columns, uint32_t rows, RealVec2 column_step, RealVec2 row_step) {
        ViewportPlacement p;
        p.columns = columns;
        p.rows = rows;
        p.column_step = column_step;
        p.row_step = row_step;
        return p;
    };
    EXPECT_TRUE(lattice_is_regular(lattice(1, 1, {{0, 0}}, {{0, 0}})));
    EXPECT_FALSE(lattice_is_regular(lattice(3, 3, {{0, 0}}, {{0, 0}})));
    EXPECT_FALSE(lattice_is_regular(lattice(0, 3, {{1, 0}}, {{0, 1}})));
    EXPECT_TRUE(lattice_is_regular(lattice(1, 3, {{0, 0}}, {{0, 5}})));
    EXPECT_FALSE(lattice_is_regular(lattice(3, 3, {{1, 1}}, {{2, 2}})));  // parallel steps
    EXPECT_TRUE(lattice_is_regular(lattice(3, 3, {{3, 1}}, {{-1, 2}})));
    ViewportPlacement listed = lattice(3, 3, {{1, 0}}, {{0, 1}});
    listed.repetition_kind = 1;
    EXPECT_FALSE(lattice_is_regular(listed));
}

TEST(ViewportRasterLattice, WindowHoldsEveryElementThatMeetsIt) {
    std::mt19937_64 random(velt_test::case_seed(86));
    velt_test::RandomCases cases(86);
    std::uniform_real_distribution<double> coordinate(-2000.0, 2000.0), step(-300.0, 300.0);
    std::uniform_int_distribution<uint32_t> count(1, 40);
    for (int n = 0; n < 300; ++n) {
        ViewportPlacement p;
        p.columns = count(random);
        p.rows = count(random);
        p.lattice_origin = {{coordinate(random), coordinate(random)}};
        p.column_step = {{step(random), n % 3 == 0 ? 0.0 : step(random)}};
        p.row_step = {{n % 3 == 0 ? 0.0 : step(random), step(random)}};
        const double wx = coordinate(random) * 1e-5, wy = coordinate(random) * 1e-5;
        const RealBox window{{{wx, wy}}, {{wx + 0.002, wy + 0.001}}};
        const RealBox child{{{-1e-4, -2e-4}}, {{3e-4, 1e-4}}};
        if (!cases.take() || !lattice_is_regular(p)) continue;
        const RasterLatticeWindow range = raster_lattice_window(p, window, child);
        ASSERT_FALSE(range.fallback);
        for (uint32_t r = 0; r < p.rows; ++r)
            for (uint32_t c = 0; c < p.columns; ++c) {
                const double ox = (p.lattice_origin[0] + c * p.column_step[0] + r * p.row_step[0]) * 1e-5;
                const double oy = (p.lattice_origin[1] + c * p.column_step[1] + r * p.row_step[1]) * 1e-5;
                const bool meets = child.max[0] + ox >= window.min[0] && child.min[0] + ox <= window.max[0] &&
                                   child.max[1] + oy >= window.min[1] && child.min[1] + oy <= window.max[1];
                if (!meets) continue;
                ASSERT_FALSE(range.empty) << n;
                EXPECT_TRUE(int64_t(c) >= range.column_first && int64_t(c) <= range.column_last &&
                            int64_t(r) >= range.row_first && int64_t(r) <= range.row_last)
                    << n << " " << c << " " << r;
            }
    }
}

TEST(ViewportRasterWalk, DeepChainRendersWithoutFailure) {
    // The full depth in release; a quarter of it under the sanitizers, which run it 10-30x slower.
    const uint64_t length = velt_test::sampling() ? 50000 : 200000;
    ViewportScene scene;
    build_chain(scene, length);
    add_layers(scene, 1);
    std::vector<uint8_t> state(length, 0);
    std::vector<uint64_t> height(length, 0);
    ASSERT_TRUE(scene.compute_cell_bounds(0, state, height));
    scene.build_cell_layers();
    // The last cell's square [0, 10] dbu sits at x = length - 1 dbu: a window 64 dbu wide around it.
    ViewportRasterRequest q;
    q.x0 = double(length - 11) * 1e-5;
    q.x1 = double(length + 53) * 1e-5;
    q.y0 = -0.0002;
    q.y1 = 0.00044;
    q.viewport_width = q.viewport_height = q.content_width = q.content_height = 64;
    ErrorHandler error;
    const std::vector<uint8_t> packet = scene.raster(q, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_EQ(packet.size(), 56u + 80u + 66u * 66u * 4u);
    EXPECT_EQ(packet[56 + 68], raster_status_image);
}

TEST(ViewportRasterWalk, HiddenCellInACyclicHierarchyIsRefused) {
    // Cell 0 places cell 1, which places cell 0 again.
    ViewportScene scene;
    const ViewportBox square{0, 0, 10, 10};
    add_cell(scene, {}, &square);
    add_cell(scene, {}, &square);
    place(scene, 0, 1);
    place(scene, 1, 0);
    add_layers(scene, 1);
    ViewportRasterRequest q = unit_request();
    q.filters.hidden_cells = {1};
    ErrorHandler error;
    EXPECT_TRUE(scene.raster(q, error).empty());
    EXPECT_EQ(error.message, "Viewport visibility cannot traverse a cyclic hierarchy.");
}

TEST(ViewportRasterPacket, HatchPhaseDependsOnLayerAndDatatype) {
    const ViewportRasterFrame f = unit_frame(1.0);
    int differing = 0;
    for (uint64_t j = 0; j < 64; ++j)
        differing += raster_hatch_coverage(f, 8, 1, 0, j, 0) != raster_hatch_coverage(f, 8, 2, 0, j, 0);
    EXPECT_GT(differing, 0);
    EXPECT_EQ(raster_hatch_coverage(f, 0, 1, 0, 3, 3), 1.0);
    EXPECT_EQ(raster_hatch_coverage(f, 1, 1, 0, 3, 3), 0.0);
    EXPECT_EQ(raster_hatch_coverage(f, 16, 1, 0, 3, 3), 0.0);
    // A whole pixel takes one value.
    EXPECT_EQ(raster_hatch_coverage(f, 10, 3, 4, 6, 8), raster_hatch_coverage(f, 10, 3, 4, 7, 9));
}

}  // namespace test_raster_marking
