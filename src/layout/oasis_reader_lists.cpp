// Composite fields of OASIS element records: positions under the xy-mode, point lists and
// repetitions. Sums are formed in 128-bit integers, which hold every sum of a 64-bit coordinate
// and a delta magnitude exactly, and are narrowed to 64 bits with a range check.
#include <algorithm>

#include "base/checked_math.h"
#include "layout/oasis_reader.h"

namespace velt::layout {

namespace {

// g * magnitude with its sign, or false when the product cannot fit after any int64 addend.
bool scaled(OasInt128 value, uint64_t grid, OasInt128& out) {
    const bool negative = value < 0;
    const unsigned __int128 magnitude = negative ? (unsigned __int128)(-value) : (unsigned __int128)value;
    // Dividing the limit by grid tests the product without forming it, so the multiplication below
    // cannot overflow. With grid 4 the largest accepted magnitude is 2^64, giving a product of
    // exactly 2^66. A true result does not mean the product fits 64 bits; callers still narrow the
    // sum. A zero grid skips the division and gives a zero product.
    if (grid != 0 && magnitude > ((unsigned __int128)1 << 66) / grid) return false;
    const OasInt128 product = OasInt128(magnitude * grid);
    out = negative ? -product : product;
    return true;
}

}  // namespace

// Reads the coordinates whose bits are set in info, x before y, first from the bytes at hand and
// otherwise field by field. A coordinate whose bit is clear keeps the value the caller passed in.
// In relative mode that value is also the base of the sum: with 100 passed in, a read value of -30
// gives 70, while absolute mode gives -30. When the slower path fails on y, x may already have
// been changed.
bool OasReader::read_xy(InputStream& stream, uint32_t info, uint32_t x_bit, uint32_t y_bit, int64_t& x,
                        int64_t& y) {
    if (!modal_.xy_defined) {
        report_undefined_modal(error_, "xy-mode");
        return false;
    }
    WindowFields fields(stream);
    // The fast attempt works on copies, so x and y are untouched if it is abandoned and the loop
    // below can still add to the original values.
    int64_t next_x = x, next_y = y;
    const bool sums_fit = fields.take_xy(info & x_bit, info & y_bit, modal_.xy_absolute, next_x, next_y);
    if (fields.held && sums_fit && stream.take_in_place(fields.used)) {
        x = next_x;
        y = next_y;
        return true;
    }
    // A coordinate the window does not hold whole, or a sum out of range, read with its report.
    for (int axis = 0; axis < 2; ++axis) {
        const uint32_t bit = axis == 0 ? x_bit : y_bit;
        if (!(info & bit)) continue;
        const char* item = axis == 0 ? "OASIS x coordinate" : "OASIS y coordinate";
        int64_t value = 0;
        if (!read_signed(stream, value, error_, item)) return false;
        int64_t& target = axis == 0 ? x : y;
        OasInt128 next = modal_.xy_absolute ? OasInt128(value) : OasInt128(target) + value;
        if (!narrow_int128(error_, next, target, item)) return false;
    }
    return true;
}

// Both axes are checked before out is written, so a failure leaves out as it was. The error
// carries the position where the list starts, not that of the offending delta.
bool add_point_delta(const detail::Point& point, const OasDelta& delta, detail::Point& out, ErrorHandler& error,
                     uint64_t list_position) {
    const OasInt128 x = OasInt128(point.x()) + delta.x;
    const OasInt128 y = OasInt128(point.y()) + delta.y;
    if (!fits_int64(x) || !fits_int64(y)) {
        error.report_at_byte(list_position, "OASIS point list", "coordinate overflow");
        return false;
    }
    out = detail::Point{{int64_t(x), int64_t(y)}};
    return true;
}

// Fills points with start followed by one point per delta, each delta being added to the point
// before it. For a polygon it then adds the corner that types 0 and 1 leave implicit, or checks
// the closing edge for types 2 and 3; types 4 and 5 may close at any angle. On failure points may
// hold part of the list.
bool read_point_list(InputStream& stream, detail::Point start, bool polygon, detail::PointList& points,
                     ErrorHandler& error, uint64_t bound) {
    const uint64_t list_position = stream.position();
    constexpr std::string_view item = "OASIS point list";
    uint64_t type = 0, n = 0;
    if (!read_unsigned(stream, type, error, "OASIS point-list type")) return false;
    if (type >= 6) {
        error.report_at_byte(list_position, item, "invalid point-list type");
        return false;
    }
    if (!read_unsigned(stream, n, error, "OASIS point-list count")) return false;
    // One slot is set aside for the closing corner that types 0 and 1 may add to a polygon. Their
    // edges alternate in direction, so only an even count lets that corner continue the
    // alternation.
    const uint64_t implied = polygon && type <= 1 ? 1 : 0;
    if (implied && (n & 1)) {
        error.report_at_byte(list_position, item, "implicit Manhattan polygon count must be even");
        return false;
    }
    // Start, deltas and implied corner together must stay within bound. Testing bound <= 1 first
    // keeps the unsigned subtraction from wrapping: with bound 2 and one implied point the limit
    // is 0. Passing this test also means 1 + n + implied cannot overflow below.
    if (bound <= 1 || n > bound - 1 - implied) {
        error.report_at_byte(list_position, item, "point count exceeds configured bound");
        return false;
    }
    points.clear();
    // Room grows with the deltas actually read: a count alone reserves little.
    points.reserve(std::min<uint64_t>(1 + n + implied, 4096));
    points.push_back(start);
    OasDelta running;
    // When this returns false the loop starts again at the first delta and at points.back(), so it
    // relies on the stream and points being unchanged in that case.
    const bool in_place = type >= 4 && read_g_deltas_in_place(stream, n, type == 5, points);
    for (uint64_t i = 0; i < n && !in_place; ++i) {
        OasDelta delta;
        if (type <= 1) {
            int64_t value = 0;
            if (!read_one_delta(stream, value, error)) return false;
            // Type 0 starts with a horizontal edge and type 1 with a vertical one, then the
            // directions alternate. From (0,0), type 0 with deltas 10 and 5 gives (10,0) and
            // (10,5).
            const bool horizontal = ((i & 1) == 0) == (type == 0);
            delta.x = horizontal ? value : 0;
            delta.y = horizontal ? 0 : value;
        } else if (type == 2) {
            if (!read_two_delta(stream, delta, error)) return false;
        } else if (type == 3) {
            if (!read_three_delta(stream, delta, error)) return false;
        } else {
            if (!read_g_delta(stream, delta, error)) return false;
            if (type == 5) {
                // In type 5 each value read changes the previous step rather than being a step
                // itself. Reading (1,0) and then (2,0) from the origin gives steps of 1 and 3, so
                // the points are (1,0) and (4,0).
                running.x += delta.x;
                running.y += delta.y;
                delta = running;
            }
        }
        detail::Point next;
        if (!add_point_delta(points.back(), delta, next, error, list_position)) return false;
        points.push_back(next);
    }
    if (!polygon) return true;
    const detail::Point first = points.front();
    const detail::Point last = points.back();
    if (type <= 1) {
        // The corner continues the alternation: after an even count type 0 has just gone
        // vertically, so it next returns to the first x. The points (0,0), (10,0), (10,5) gain
        // (0,5). If the last point already shares an x or y with the first, the closing edge is
        // straight and nothing is added.
        if (n > 0 && last.x() != first.x() && last.y() != first.y())
            points.push_back(type == 0 ? detail::Point{{first.x(), last.y()}} : detail::Point{{last.x(), first.y()}});
    } else if (type <= 3) {
        const OasInt128 dx = OasInt128(first.x()) - last.x();
        const OasInt128 dy = OasInt128(first.y()) - last.y();
        if (dx != 0 && dy != 0) {
            if (type == 2) {
                error.report_at_byte(list_position, item, "polygon closing delta is not Manhattan");
                return false;
            }
            // Type 3 also allows a diagonal closing edge, which needs equal magnitudes: (3,-3)
            // passes and (3,2) is refused.
            if ((dx < 0 ? -dx : dx) != (dy < 0 ? -dy : dy)) {
                error.report_at_byte(list_position, item, "polygon closing delta is not octangular");
                return false;
            }
        }
    }
    return true;
}

// out is cleared before points is read, so the two must be different lists. On failure out holds
// the points translated so far.
bool OasReader::translate_point_list(const detail::PointList& points, int64_t dx, int64_t dy,
                                     detail::PointList& out) {
    out.clear();
    out.reserve(points.size());
    for (const detail::Point& point : points) {
        int64_t x = 0, y = 0;
        // A sum that overflows is the one the narrowing refuses, with its report.
        if (__builtin_add_overflow(point.x(), dx, &x))
            return narrow_int128(error_, OasInt128(point.x()) + dx, x, "OASIS translated x coordinate");
        if (__builtin_add_overflow(point.y(), dy, &y))
            return narrow_int128(error_, OasInt128(point.y()) + dy, y, "OASIS translated y coordinate");
        out.push_back(detail::Point{{x, y}});
    }
    return true;
}

// Produces either a lattice (kind 1, two counts and two steps) or an explicit offset list (kind
// 2), and remembers it as the modal repetition. Type 0 reads nothing further and returns the
// remembered one. On failure repetition may be partly filled.
bool OasReader::read_repetition(InputStream& stream, detail::Repetition& repetition) {
    uint64_t type = 0;
    if (!read_unsigned(stream, type, error_, "OASIS repetition type")) return false;
    if (type > 11) {
        error_.error("OASIS repetition type exceeds 11");
        return false;
    }
    if (type == 0) {
        if (!modal_.has_repetition) {
            report_undefined_modal(error_, "repetition");
            return false;
        }
        repetition = modal_.repetition;
        return true;
    }
    // Starting from a fresh value drops any offsets or steps left in the caller's object, since
    // the cases below set only the fields they need.
    repetition = detail::Repetition{};
    auto dimension = [&](uint64_t& count) {
        uint64_t d = 0;
        if (!read_unsigned(stream, d, error_, "OASIS repetition dimension")) return false;
        if (d > oas_bounds::repetition_dimension) {
            error_.error("OASIS repetition dimension exceeds the configured bound");
            return false;
        }
        // The stored dimension is two less than the element count, so a stored 0 means 2 elements
        // and n is at least 2 from here on. Checking d against the bound first keeps the addition
        // from wrapping.
        count = d + 2;
        return true;
    };
    uint64_t n = 0, m = 1;
    if (!dimension(n)) return false;
    if (type == 1 || type == 8) {
        if (!dimension(m)) return false;
        // Division avoids overflow in n * m, and m is at least 2 here, so it cannot divide by
        // zero.
        if (n > oas_bounds::repetition_elements / m) {
            error_.error("OASIS repetition expansion exceeds the configured bound");
            return false;
        }
    }
    constexpr const char* x_offset = "OASIS repetition x offset";
    constexpr const char* y_offset = "OASIS repetition y offset";
    auto g_delta_point = [&](detail::Point& point) {
        OasDelta delta;
        if (!read_g_delta(stream, delta, error_)) return false;
        return narrow_int128(error_, delta.x, point.x(), x_offset) &&
               narrow_int128(error_, delta.y, point.y(), y_offset);
    };
    switch (type) {
        case 1: {
            uint64_t sx = 0, sy = 0;
            if (!read_unsigned(stream, sx, error_, "OASIS repetition x-space")) return false;
            if (!read_unsigned(stream, sy, error_, "OASIS repetition y-space")) return false;
            int64_t x = 0, y = 0, corner = 0;
            if (!narrow_int128(error_, OasInt128(sx), x, x_offset) ||
                !narrow_int128(error_, OasInt128(sy), y, y_offset))
                return false;
            // The offset of the farthest element must fit as well as the step: n = 3 with a step
            // of 10 reaches 20. The value in corner is not used afterwards; only the range check
            // matters.
            if (!narrow_int128(error_, OasInt128(n - 1) * x, corner, x_offset) ||
                !narrow_int128(error_, OasInt128(m - 1) * y, corner, y_offset))
                return false;
            repetition.kind = 1;
            repetition.count_a = uint32_t(n);
            repetition.count_b = uint32_t(m);
            repetition.step_a = detail::Point{{x, 0}};
            repetition.step_b = detail::Point{{0, y}};
            break;
        }
        case 2:
        case 3: {
            uint64_t s = 0;
            int64_t step = 0;
            if (!read_unsigned(stream, s, error_, "OASIS repetition space")) return false;
            if (!narrow_int128(error_, OasInt128(s), step, "OASIS repetition offset")) return false;
            repetition.kind = 1;
            repetition.count_a = uint32_t(n);
            repetition.step_a = type == 2 ? detail::Point{{step, 0}} : detail::Point{{0, step}};
            break;
        }
        case 4:
        case 5:
        case 6:
        case 7: {
            uint64_t grid = 1;
            if ((type == 5 || type == 7) && !read_unsigned(stream, grid, error_, "OASIS repetition grid"))
                return false;
            repetition.kind = 2;
            repetition.offsets.reserve(std::min<uint64_t>(n, 4096));
            // The first element sits at the origin and is not stored in the stream, so the loop
            // reads n - 1 spaces.
            repetition.offsets.push_back(detail::Point{{0, 0}});
            int64_t p = 0;
            for (uint64_t i = 1; i < n; ++i) {
                uint64_t s = 0;
                if (!read_unsigned(stream, s, error_, "OASIS repetition space")) return false;
                OasInt128 step = 0;
                // Spaces accumulate, each measured from the previous element. With grid 10, spaces
                // 2 and 3 give offsets 0, 20 and 50.
                if (!scaled(OasInt128(s), grid, step) ||
                    !narrow_int128(error_, OasInt128(p) + step, p, "OASIS repetition offset")) {
                    // scaled fails without a report while narrow_int128 makes its own, so an error
                    // is added only when none has been raised.
                    if (error_.level < ErrorHandler::Error)
                        error_.error("OASIS repetition offset exceeds the supported coordinate range");
                    return false;
                }
                repetition.offsets.push_back(type <= 5 ? detail::Point{{p, 0}} : detail::Point{{0, p}});
            }
            break;
        }
        case 8:
        case 9: {
            detail::Point p, q;
            if (!g_delta_point(p)) return false;
            // Type 8 spans its lattice with two free vectors. Type 9 reads just one, and its
            // second count stays at the initial m = 1.
            if (type == 8 && !g_delta_point(q)) return false;
            repetition.kind = 1;
            repetition.count_a = uint32_t(n);
            repetition.count_b = uint32_t(m);
            repetition.step_a = p;
            if (type == 8) repetition.step_b = q;
            break;
        }
        default: {  // 10 and 11
            uint64_t grid = 1;
            if (type == 11 && !read_unsigned(stream, grid, error_, "OASIS repetition grid")) return false;
            repetition.kind = 2;
            repetition.offsets.reserve(std::min<uint64_t>(n, 4096));
            repetition.offsets.push_back(detail::Point{{0, 0}});
            int64_t px = 0, py = 0;
            for (uint64_t i = 1; i < n; ++i) {
                OasDelta delta;
                if (!read_g_delta(stream, delta, error_)) return false;
                OasInt128 sx = 0, sy = 0;
                // Each delta is scaled and added to the previous element's offset, one axis at a
                // time. With grid 5, deltas (1,2) and (3,-1) give offsets (5,10) and (20,5).
                if (!scaled(delta.x, grid, sx) || !narrow_int128(error_, OasInt128(px) + sx, px, x_offset)) {
                    if (error_.level < ErrorHandler::Error) report_coordinate_range(error_, x_offset);
                    return false;
                }
                if (!scaled(delta.y, grid, sy) || !narrow_int128(error_, OasInt128(py) + sy, py, y_offset)) {
                    if (error_.level < ErrorHandler::Error) report_coordinate_range(error_, y_offset);
                    return false;
                }
                repetition.offsets.push_back(detail::Point{{px, py}});
            }
            break;
        }
    }
    // Reached only after a complete read, so a failed repetition leaves the earlier modal one in
    // force.
    modal_.has_repetition = true;
    modal_.repetition = repetition;
    return true;
}

}  // namespace velt::layout
