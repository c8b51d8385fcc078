// The element events of the layout-event builder: polygons, circles and paths become staged
// geometry records in scene database units; texts become labels. A repeated element is stored once
// in a synthetic cell placed with the repetition.
#include <algorithm>

#include "base/checked_math.h"
#include "core/config.h"
#include "geometry/circle.h"
#include "geometry/path.h"
#include "geometry/path_rectilinear.h"
#include "geometry/polygon.h"
#include "geometry/primitives.h"
#include "geometry/vector.h"
#include "viewport/stream/scene_builder.h"

namespace velt {


namespace {

// The layer number fills the low 32 bits and the datatype starts at bit 32, so one integer
// identifies the pair: layer 5 with datatype 2 gives 5 + 2 * 2^32 = 8589934597.
uint64_t builder_layer_key(const layout::detail::Layer& layer) {
    return uint64_t(layer.layer) | (uint64_t(layer.datatype) << 32);
}

// c -> g * trunc(S / g), S = c + g/2 above zero and c - g/2 + 1 below; false when the result
// leaves the int64 range.
bool builder_snap(int64_t& c, int64_t grid) {
    // The value is taken modulo grid, so grid must not be zero. With grid 10, 14 becomes 19 and
    // then 10, 15 becomes 20, -15 becomes -19 and then -10, and -16 becomes -20: a half goes
    // towards the larger value.
    if (c % grid == 0) return true;
    // The sum is held in 128 bits because adding the half step near the end of the int64 range
    // would overflow. With grid 10, INT64_MAX would land on a multiple just past the range, so the
    // call fails and leaves c as it was.
    const __int128 h = grid >> 1;
    const __int128 s = c > 0 ? __int128(c) + h : __int128(c) - h + 1;
    const __int128 snapped = (s / grid) * grid;
    if (!fits_int64(snapped)) return false;
    c = int64_t(snapped);
    return true;
}

// A shape whose points start in the builder's spare storage, which gets back what the shape holds
// at the end (the storage a staging worker exchanged for it, unless large).
class RecycledShape {
  public:
    // The swap leaves the spare empty while this object lives, and clear() keeps the capacity, so
    // points can be added without a new allocation until that is used up.
    explicit RecycledShape(std::vector<IntVec2>& spare) : spare_(spare) {
        shape.points.swap(spare_);
        shape.points.clear();
    }
    // Runs on each return path of the caller, failures included. A buffer above the limit is freed
    // with the shape instead, so one huge element does not keep its memory in the builder.
    ~RecycledShape() {
        if (shape.points.capacity() <= viewport_recycled_points) shape.points.swap(spare_);
    }
    RecycledShape(const RecycledShape&) = delete;
    RecycledShape& operator=(const RecycledShape&) = delete;

    ViewportSceneBuilder::Shape shape;

  private:
    std::vector<IntVec2>& spare_;
};

}  // namespace

// The layout check reports into a scratch handler, so the builder's handler receives this one
// message instead, and just when it holds no earlier error.
bool ViewportSceneBuilder::check_circle_bounds(int64_t x, int64_t y, int64_t radius) {
    ErrorHandler scratch;
    if (layout::check_circle_bounds(x, y, radius, scratch)) return true;
    if (!error_handler->failed()) error_handler->error("layout circle bounds exceed the coordinate range");
    return false;
}

// The layer key is registered here because build_scene makes its layer table from these keys. A
// plain element is staged in its own cell; a repeated one goes into a synthetic cell, and the
// owner gets a single placement of it.
bool ViewportSceneBuilder::add_geometry(uint64_t cell, Shape& shape, const layout::detail::Repetition& repetition) {
    add_layer_key(shape.layer_key);
    if (repetition.kind == 0) return stage_viewport_geometry(*this, cell, shape, 0);
    const uint64_t synthetic = make_synthetic_cell(false);
    // Staging takes the shape over.
    const uint64_t source_offset = shape.source_offset;
    if (!stage_viewport_geometry(*this, synthetic, shape, 1)) return false;
    Placement entry;
    entry.child_cell = synthetic;
    entry.record.parent_cell = cell;
    entry.record.reserved = source_offset;
    // The origin is zero because the staged points already carry their position within the parent
    // cell; the repetition supplies the copies.
    if (!fill_placement(0, 0, repetition, entry)) return false;
    cells[cell].placements.push_back(std::move(entry));
    return true;
}

// Works in a fixed order: convert, snap, drop repeated vertices, classify. Snapping has to come
// before the clean-up because it can merge neighbours: with grid 10, x values 11 and 12 both
// become 10.
bool ViewportSceneBuilder::polygon(uint64_t cell, bool is_box, layout::detail::Layer layer,
                                   layout::detail::PointList& points, const layout::detail::Repetition& repetition,
                                   std::shared_ptr<Properties>, uint64_t source_offset) {
    RecycledShape recycled(spare_points);
    Shape& shape = recycled.shape;
    shape.layer_key = builder_layer_key(layer);
    shape.source_offset = source_offset;
    shape.source_type = ViewportPolygonSource;
    bool by_nearest;
    if (!convert_points(points, shape.points, "layout area coordinate", by_nearest)) return false;
    const int64_t grid = config.grid.load();
    if (!converts_onto(by_nearest, grid)) {
        for (IntVec2& p : shape.points) {
            if (!builder_snap(p[0], grid) || !builder_snap(p[1], grid)) {
                if (!error_handler->failed()) error_handler->error("layout area snapping exceeds the coordinate range");
                return false;
            }
        }
    }
    bool circle = false;
    // Boxes keep their points as converted and are not tested for being a circle.
    if (!is_box) {
        // std::unique drops adjacent repeats only, so the closing vertex is compared separately.
        // (0,0) (0,0) (10,0) (0,0) shrinks to three points, then to two, and is skipped below.
        shape.points.erase(std::unique(shape.points.begin(), shape.points.end()), shape.points.end());
        if (shape.points.size() >= 2 && shape.points.back() == shape.points.front()) shape.points.pop_back();
        if (shape.points.size() < 3) {
            add_warning("layout polygon with fewer than three vertices was skipped");
            // Success, not failure: a degenerate polygon costs a warning and nothing is staged for
            // it.
            return true;
        }
        int64_t radius;
        IntVec2 center;
        // When the vertices are recognised as a circle, the fitted centre and radius are stored
        // beside them; the points themselves stay in the shape.
        if (point_moments(shape.points, radius, center)) {
            if (!check_circle_bounds(center[0], center[1], radius)) return false;
            circle = true;
            shape.source_type = ViewportCircleSource;
            shape.has_circle = true;
            shape.circle_center = center;
            shape.circle_radius = radius;
            shape.circle_vertex_count = uint32_t(shape.points.size());
        }
    }
    IntBox box;
    // The low bit of the XOR is zero when both sides have the same parity, so width and height are
    // even and the centre is a whole number. From 3 to 9 passes with centre 6; from 3 to 10 stays
    // a polygon.
    if (!circle && is_rectangle(shape.points, box) && ((box.min[0] ^ box.max[0]) & 1) == 0 &&
        ((box.min[1] ^ box.max[1]) & 1) == 0)
        shape.source_type = ViewportRectangleSource;
    return add_geometry(cell, shape, repetition);
}

bool ViewportSceneBuilder::circle(uint64_t cell, layout::detail::Layer layer, int64_t x, int64_t y, uint64_t radius,
                                  const layout::detail::Repetition& repetition, std::shared_ptr<Properties>,
                                  uint64_t source_offset) {
    int64_t cx, cy, r;
    // The radius is compared with INT64_MAX before the cast, which could otherwise turn it
    // negative. If convert has already reported an error, that one is kept.
    if (!convert(x, cx, "OASIS circle center") || !convert(y, cy, "OASIS circle center") ||
        radius > uint64_t(INT64_MAX) || !convert(int64_t(radius), r, "OASIS circle radius")) {
        if (!error_handler->failed()) error_handler->error("OASIS circle radius exceeds the supported range");
        return false;
    }
    if (!check_circle_bounds(cx, cy, r)) return false;
    Circle shape_circle({r, r}, {0, 0}, {cx, cy}, {0.0, 0.0}, 0.0, 0);
    // Unlike a path, a circle is outlined at once; the exact centre and radius travel with the
    // outline.
    const Polygon outline = shape_circle.to_polygon(*error_handler);
    if (error_handler->failed()) return false;
    Shape shape;
    shape.layer_key = builder_layer_key(layer);
    shape.source_type = ViewportCircleSource;
    shape.has_circle = true;
    shape.circle_center = {cx, cy};
    shape.circle_radius = r;
    shape.points = outline.vertices;
    shape.source_offset = source_offset;
    return add_geometry(cell, shape, repetition);
}

// Checks everything that can be checked on the centre line and stages that line with its width and
// caps. outline_staged_path later replaces it with the outline.
bool ViewportSceneBuilder::path(uint64_t cell, layout::detail::Layer layer, layout::detail::PointList& points,
                                uint64_t width, bool width_scales, uint32_t path_type, int64_t begin_extension,
                                int64_t end_extension, const layout::detail::Repetition& repetition, std::shared_ptr<Properties>,
                                uint64_t source_offset) {
    ErrorHandler& error = *error_handler;
    int64_t w;
    if (width > uint64_t(INT64_MAX)) {
        if (!error.failed()) error.report_at_byte(0, "layout path width", "scaled value is outside the output range");
        return false;
    }
    if (!convert(int64_t(width), w, "layout path width")) return false;
    // The outline is made where the shape is converted (on a worker thread while those run).
    RecycledShape recycled(spare_points);
    Shape& shape = recycled.shape;
    std::vector<IntVec2>& scaled = shape.points;
    bool by_nearest;
    if (!convert_points(points, scaled, "layout path coordinate", by_nearest)) return false;
    auto fail = [&](const char* message) {
        if (!error.failed()) error.error(message);
        return false;
    };
    if (scaled.empty()) return fail("layout path has no coordinates");
    // Extensions count for path type 4 only; for other types they stay zero and the arguments are
    // ignored.
    int64_t begin = 0, end = 0;
    if (path_type == 4 && (!convert(begin_extension, begin, "layout path begin extension") ||
                           !convert(end_extension, end, "layout path end extension")))
        return false;

    // Room kept around the centre line for the outline: the full width plus the larger extension.
    // Width 20 with extensions 5 and 30 gives 50, so x from 100 to 400 needs 50 to 450 to be in
    // range.
    __int128 margin = w;
    if (path_type == 4) margin += std::max(begin, end);
    for (int axis = 0; axis < 2; ++axis) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const IntVec2& p : scaled) {
            lo = std::min(lo, p[axis]);
            hi = std::max(hi, p[axis]);
        }
        if (__int128(hi) - lo > INT64_MAX || __int128(lo) - margin < INT64_MIN || __int128(hi) + margin > INT64_MAX)
            return fail("layout path geometry exceeds the coordinate range");
    }

    const int64_t grid = config.grid.load();
    int64_t step = 1;
    // Below grid 4 the step stays 1 and only the width is tested, with a grid under 1 counted as
    // 1. From 4 up, the step is half the grid: with grid 10, width 20 and extension 15 pass, while
    // width 25 or extension 12 fails.
    if (grid < 4) {
        if (w % std::max<int64_t>(grid, 1) != 0)
            return fail("layout path width or extension is not representable on the configured Path grid");
    } else {
        step = grid >> 1;
        if (w % grid != 0 || (path_type == 4 && (begin % step != 0 || end % step != 0)))
            return fail("layout path width or extension is not representable on the configured Path grid");
    }
    // Path points off the step are refused, not moved as polygon vertices are.
    if (!converts_onto(by_nearest, step))
        for (const IntVec2& p : scaled)
            if (p[0] % step != 0 || p[1] % step != 0)
                return fail("layout path coordinate is not representable on the configured Path grid");

    // Caps are fractions of the width: 0.5 for type 2, and extension over width for type 4, so 30
    // on width 20 gives 1.5. A zero width keeps zero caps, which avoids dividing by zero.
    RealVec2 caps{0.0, 0.0};
    if (path_type == 2) {
        caps = {0.5, 0.5};
    } else if (path_type == 4 && w != 0) {
        caps = {double(begin) / double(w), double(end) / double(w)};
    }
    shape.layer_key = builder_layer_key(layer);
    shape.source_type = ViewportPathSource;
    shape.source_offset = source_offset;
    shape.has_path = true;
    shape.path_width = w;
    shape.path_caps = caps;
    shape.path_round = path_type == 1;
    shape.path_width_scales = width_scales;
    return add_geometry(cell, shape, repetition);
}

// Turns the staged centre line into an outline in shape.points. The general route below reads the
// same points after the rectilinear attempt, so that attempt must leave them intact when it
// returns false.
bool outline_staged_path(ViewportSceneBuilder::Shape& shape, ErrorHandler& error) {
    shape.has_path = false;
    // Most layout paths are polylines of horizontal and vertical segments: outlined directly, in
    // the storage of their points.
    if (!shape.path_round && rectilinear_path_outline(shape.points, shape.path_width, shape.path_caps, shape.points))
        return true;
    std::vector<IntVec2> line = std::move(shape.points);
    shape.points.clear();
    if (line.empty()) {
        if (!error.failed()) error.error("layout path has no coordinates");
        return false;
    }
    Path shape_path(line[0], shape.path_width, 0, shape.path_caps, shape.path_round, shape.path_round,
                    shape.path_width_scales);
    // The first point was given to the Path constructor as its start, so it is removed before the
    // rest are passed as the segment.
    line.erase(line.begin());
    shape_path.segment(std::move(line), false, false, 0, 10000, {}, {}, Path::layout_join_limit, error);
    // Failure is read from the handler, so an error recorded before this call also ends it here.
    if (error.failed()) return false;
    Polygon outline = shape_path.to_polygon(error);
    if (error.failed()) return false;
    shape.points = std::move(outline.vertices);
    return true;
}

// Without a repetition each point becomes a label in the cell. With one, a single label sits at
// the origin of a synthetic cell and each point becomes a placement: 3 points repeated 20 times
// need 1 label and 3 placements, not 60 labels.
bool ViewportSceneBuilder::text(uint64_t cell, layout::detail::Layer layer, layout::detail::PointList& points,
                                const std::string& text, uint32_t anchor, bool x_reflection,
                                const layout::detail::Repetition& repetition, double rotation, double scaling,
                                std::shared_ptr<Properties>, uint64_t source_offset) {
    const uint64_t key = builder_layer_key(layer);
    add_layer_key(key);
    auto make_label = [&](uint64_t owner, const IntVec2& origin) {
        Label label;
        label.layer_key = key;
        label.record.cell = owner;
        label.record.text = text;
        label.record.origin = origin;
        label.record.rotation = rotation;
        label.record.scaling = scaling;
        label.record.anchor = anchor;
        label.record.x_reflection = x_reflection;
        label.record.reserved = source_offset;
        return label;
    };
    if (repetition.kind == 0) {
        for (const IntVec2& p : points) {
            IntVec2 origin;
            if (!convert(p[0], origin[0], "layout label coordinate") ||
                !convert(p[1], origin[1], "layout label coordinate"))
                return false;
            cells[cell].labels.push_back(make_label(cell, origin));
        }
        return true;
    }
    // Leaves before the synthetic cell is made, so no cell without a placement is left behind.
    if (points.empty()) return true;
    const uint64_t synthetic = make_synthetic_cell(true);
    cells[synthetic].labels.push_back(make_label(synthetic, {0, 0}));
    for (const IntVec2& p : points) {
        Placement entry;
        entry.child_cell = synthetic;
        entry.record.parent_cell = cell;
        entry.record.reserved = source_offset;
        // The point is passed as it came from the layout, while the plain branch above converts it
        // first.
        if (!fill_placement(p[0], p[1], repetition, entry)) return false;
        cells[cell].placements.push_back(std::move(entry));
    }
    return true;
}

}  // namespace velt
