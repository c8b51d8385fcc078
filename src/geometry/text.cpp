#include "geometry/text.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "base/checked_math.h"
#include "core/config.h"
#include "geometry/primitives.h"

namespace velt {

namespace {

// Below this magnitude integers and their sums are exact in a double.
constexpr double exact_limit = 4503599627370496.0;  // 2^52

// The general placement transform of points within `extent` of the origin gives exactly
// p * magnification + pen when there is no rotation, the magnification is integral, and products
// and sums stay exact in doubles. Points on the grid then land on it, as the pen does. The test
// comes in three parts: the call's transform (integral_unturned), each polygon's extent
// (extent_exact) and each pen (pen_exact), each worked out once for what it depends on.
bool integral_unturned(double rotation, double magnification) {
    return rotation == 0.0 && magnification == std::trunc(magnification) && std::fabs(magnification) < exact_limit;
}

bool extent_exact(double magnification, double extent) { return std::fabs(magnification) * extent < exact_limit; }

bool pen_exact(const IntVec2& pen, int64_t grid) {
    for (int axis = 0; axis < 2; ++axis)
        if (!(std::fabs(double(pen[axis])) < exact_limit) || pen[axis] % grid != 0) return false;
    return true;
}

// A copy of the glyph with its rings moved by p -> pen + (m x, m y), with y negated under
// reflection and the rings then reversed: in integers, what the placement transform and
// Polygon::transform give when the tests above hold, without rounding to the grid, on which the
// points already lie. The glyph's rings hold no repeated points, and a map with m != 0 is one to
// one, so only m == 0 can make some.
std::shared_ptr<Polygon> place_on_grid(const Polygon& glyph, const IntVec2& pen, int64_t m, bool x_reflection) {
    auto polygon = std::make_shared<Polygon>(glyph);
    const int64_t my = x_reflection ? -m : m;
    auto place = [&](Ring& ring) {
        for (IntVec2& p : ring) p = IntVec2{{pen[0] + p[0] * m, pen[1] + p[1] * my}};
        if (x_reflection) std::reverse(ring.begin(), ring.end());
        if (m == 0) remove_repeated_points(ring);
    };
    place(polygon->vertices);
    for (Ring& hole : polygon->holes) place(hole);
    polygon->clear_caches();
    return polygon;
}

// The glyph polygons of one typeface placed at the origin for one integral magnification and
// reflection (place_on_grid with a zero pen), each made on first use. A glyph placed at a pen on the
// grid is then its polygon here moved by the pen: the same integers, as translation keeps points
// apart that were apart, so repeated points fall out the same way.
struct ScaledGlyphs {
    const Typeface* typeface = nullptr;
    int64_t magnification = 0;
    bool x_reflection = false;
    size_t calls = 0;  // calls that asked for these since they were last replaced
    std::vector<std::vector<std::shared_ptr<const Polygon>>> glyphs;  // as typeface->glyphs, once in use

    const Polygon& polygon(size_t glyph, size_t k) {
        if (glyphs.empty()) glyphs.resize(typeface->glyphs.size());
        std::vector<std::shared_ptr<const Polygon>>& slots = glyphs[glyph];
        if (slots.empty()) slots.resize(typeface->glyphs[glyph].size());
        std::shared_ptr<const Polygon>& slot = slots[k];
        if (!slot) slot = place_on_grid(typeface->glyphs[glyph][k], IntVec2{{0, 0}}, magnification, x_reflection);
        return *slot;
    }
};

// Each thread keeps the placements of its last few magnifications, so that calls from several
// threads need no lock. A magnification's placements are kept from its second call on, so that
// texts that cycle through more sizes than are kept pay nothing for them.
ScaledGlyphs* scaled_glyphs(const Typeface& typeface, int64_t magnification, bool x_reflection) {
    constexpr size_t kept = 4;
    thread_local std::array<ScaledGlyphs, kept> cache;
    thread_local size_t next = 0;
    for (ScaledGlyphs& entry : cache)
        if (entry.typeface == &typeface && entry.magnification == magnification && entry.x_reflection == x_reflection)
            return ++entry.calls > 1 ? &entry : nullptr;
    ScaledGlyphs& entry = cache[next];
    next = (next + 1) % kept;
    entry.typeface = &typeface;
    entry.magnification = magnification;
    entry.x_reflection = x_reflection;
    entry.calls = 1;
    entry.glyphs.clear();
    return nullptr;
}

// The points of a ring moved by a pen, read one by one (a random-access iterator whose elements are
// values), so that a ring is built from them in one pass into storage of its size.
class MovedPoints {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = IntVec2;
    using difference_type = std::ptrdiff_t;
    using pointer = const IntVec2*;
    using reference = IntVec2;

    MovedPoints(const IntVec2* point, const IntVec2& pen) : point_(point), x_(pen[0]), y_(pen[1]) {}
    IntVec2 operator*() const { return IntVec2{{(*point_)[0] + x_, (*point_)[1] + y_}}; }
    IntVec2 operator[](difference_type n) const { return *(*this + n); }
    MovedPoints& operator+=(difference_type n) {
        point_ += n;
        return *this;
    }
    MovedPoints& operator++() { return *this += 1; }
    MovedPoints& operator--() { return *this += -1; }
    MovedPoints operator++(int) {
        MovedPoints before = *this;
        ++*this;
        return before;
    }
    MovedPoints operator+(difference_type n) const { return MovedPoints(*this) += n; }
    MovedPoints operator-(difference_type n) const { return MovedPoints(*this) += -n; }
    difference_type operator-(const MovedPoints& other) const { return point_ - other.point_; }
    bool operator==(const MovedPoints& other) const { return point_ == other.point_; }
    auto operator<=>(const MovedPoints& other) const { return point_ <=> other.point_; }

  private:
    const IntVec2* point_;
    int64_t x_, y_;
};

Ring moved_ring(const Ring& ring, const IntVec2& pen) {
    return Ring(MovedPoints(ring.data(), pen), MovedPoints(ring.data() + ring.size(), pen));
}

// A new polygon of `placed` moved by `pen`: its rings stay on the grid and keep no repeated point,
// so they are taken as they are.
std::shared_ptr<Polygon> moved_copy(const Polygon& placed, const IntVec2& pen) {
    auto polygon = Polygon::from_clean_grid_ring(moved_ring(placed.vertices, pen));
    const std::vector<Ring>& holes = placed.holes;
    if (!holes.empty()) {
        std::vector<Ring> moved;
        moved.reserve(holes.size());
        for (const Ring& hole : holes) moved.push_back(moved_ring(hole, pen));
        polygon->holes = std::move(moved);
    }
    return polygon;
}

}  // namespace

std::vector<std::shared_ptr<Polygon>> text_polygons(const Typeface& typeface, const std::string& text,
                                                    int64_t origin_x, int64_t origin_y, bool x_reflection,
                                                    double rotation, double size, ErrorHandler& error) {
    std::vector<std::shared_ptr<Polygon>> result;
    size_t count = 0;
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c >= 33 && c <= 126) count += typeface.glyphs[c - 33].size();
    }
    result.reserve(count);
    const IntVec2 origin{{origin_x, origin_y}};
    IntVec2 pen = origin;
    int64_t lines = 0;
    // Glyphs drawn on a multiple of the configured grid are on it already.
    const int64_t grid = config.grid;
    const bool glyphs_on_grid = grid > 0 && typeface_grid % grid == 0;
    const auto& measures = typeface.measures;
    const bool measured = measures.size() == typeface.glyphs.size();
    // A design vector (x, 0) placed: transform_point's, which with no rotation (sine 0, cosine 1)
    // and a magnification other than 1 is the rounded product along x alone, so the rotation need
    // not be worked out again for every character.
    auto along_x = [&](int64_t x) {
        if (rotation == 0.0 && size != 1.0) return IntVec2{{round_to_int64(double(x) * size), 0}};
        return transform_point(IntVec2{{x, 0}}, 0, 0, x_reflection, rotation, size);
    };
    // The pen's step after a glyph of `width`.
    auto step = [&](int64_t width) { return along_x(width + typeface.spacing); };
    const IntVec2 space = along_x(4 * typeface.spacing);
    // The pen moved to `x, y`. Where that leaves the coordinate range the pen is lost until a line
    // start brings it back, and a glyph drawn meanwhile ends the text with the range error (a pen
    // wrapped round would place it far from where it belongs).
    bool pen_lost = false;
    auto pen_to = [&](__int128 x, __int128 y) {
        pen_lost = !fits_int64(x) || !fits_int64(y);
        if (!pen_lost) pen = IntVec2{{int64_t(x), int64_t(y)}};
    };
    auto advance = [&](__int128 x, __int128 y) {
        if (!pen_lost) pen_to(pen[0] + x, pen[1] + y);
    };
    // The line vector, worked out at the first line break.
    IntVec2 line{{0, 0}};
    bool line_known = false;
    // The pen at the start of the current line.
    auto line_start = [&]() {
        if (!line_known) {
            line = transform_point(IntVec2{{0, typeface.line_height}}, 0, 0, x_reflection, rotation, size);
            line_known = true;
        }
        pen_to(__int128(origin[0]) - __int128(lines) * line[0], __int128(origin[1]) - __int128(lines) * line[1]);
    };
    // The kept placements for this call, looked up at its first exact placement (none on a
    // magnification's first call).
    ScaledGlyphs* scaled = nullptr;
    bool looked_up = false;
    const bool unturned = glyphs_on_grid && integral_unturned(rotation, size);
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c >= 33 && c <= 126) {
            if (pen_lost) {
                error.error(transform_range_message);
                break;
            }
            int64_t width = 0;
            size_t k = 0;  // the polygon's place in its glyph
            const bool exact_pen = unturned && pen_exact(pen, grid);
            for (const Polygon& glyph_polygon : typeface.glyphs[c - 33]) {
                if (!glyphs_on_grid) {
                    std::shared_ptr<Polygon> polygon = std::static_pointer_cast<Polygon>(glyph_polygon.copy());
                    const IntBox box = polygon->bounds(error);
                    if (box.max[0] > width) width = box.max[0];
                    polygon->transform(pen[0], pen[1], x_reflection, rotation, size, error);
                    result.push_back(std::move(polygon));
                    continue;
                }
                const GlyphMeasure measure = measured && k < measures[c - 33].size() ? measures[c - 33][k]
                                                                                     : measure_glyph(glyph_polygon);
                ++k;
                if (measure.max_x > width) width = measure.max_x;
                if (exact_pen && extent_exact(size, measure.extent)) {
                    if (!looked_up) {
                        scaled = scaled_glyphs(typeface, static_cast<int64_t>(size), x_reflection);
                        looked_up = true;
                    }
                    if (scaled)
                        result.push_back(moved_copy(scaled->polygon(c - 33, k - 1), pen));
                    else
                        result.push_back(place_on_grid(glyph_polygon, pen, static_cast<int64_t>(size), x_reflection));
                    continue;
                }
                auto polygon = std::make_shared<Polygon>(glyph_polygon);
                polygon->transform(pen[0], pen[1], x_reflection, rotation, size, error);
                result.push_back(std::move(polygon));
            }
            const IntVec2 by = step(width);
            advance(by[0], by[1]);
        } else if (c == ' ') {
            advance(space[0], space[1]);
        } else if (c == '\t') {
            advance(4 * __int128(space[0]), 4 * __int128(space[1]));
        } else if (c == '\n') {
            lines += 1;
            line_start();
        } else if (c == '\r') {
            line_start();
        } else if (c == '\v' || c == '\f') {
            lines += 4;
            line_start();
        } else {
            error.warning(
                "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126.");
        }
    }
    return result;
}

}  // namespace velt
