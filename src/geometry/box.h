#pragma once
// The axis-aligned box of every area: bounds of shapes, cells, placements and searches. Integer
// boxes in database units move and grow with clamping, so no value a file or a caller can hold
// overflows; real boxes compute in doubles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <type_traits>

#include "base/checked_math.h"
#include "core/units.h"
#include "geometry/vector.h"

namespace velt {

// Axis-aligned closed box: minimum corner, then maximum corner. The default box is the zero box
// (a single point at the origin); `empty()` is the box that holds nothing.
template <class T, size_t N = 2>
struct Box {
    using Point = Vector<T, N>;

    Point min{};
    Point max{};

    // Holds nothing: every union takes the other operand whole.
    static constexpr Box empty() {
        Box box;
        for (size_t i = 0; i < N; ++i) {
            box.min[i] = std::numeric_limits<T>::max();
            box.max[i] = std::numeric_limits<T>::lowest();
        }
        return box;
    }
    static constexpr Box of_point(const Point& p) { return {p, p}; }

    // True when some axis has its minimum above its maximum (NaN bounds count as empty too).
    bool is_empty() const {
        for (size_t i = 0; i < N; ++i)
            if (!(min[i] <= max[i])) return true;
        return false;
    }

    // Grows to hold the point or the box, per axis; an empty box adds nothing.
    Box& unite(const Point& p) {
        for (size_t i = 0; i < N; ++i) {
            if (p[i] < min[i]) min[i] = p[i];
            if (p[i] > max[i]) max[i] = p[i];
        }
        return *this;
    }
    Box& unite(const Box& other) {
        for (size_t i = 0; i < N; ++i) {
            if (other.min[i] < min[i]) min[i] = other.min[i];
            if (other.max[i] > max[i]) max[i] = other.max[i];
        }
        return *this;
    }

    // True when the two closed boxes share a point (touching edges count).
    bool meets(const Box& other) const {
        for (size_t i = 0; i < N; ++i)
            if (other.max[i] < min[i] || other.min[i] > max[i]) return false;
        return true;
    }
    bool contains(const Point& p) const {
        for (size_t i = 0; i < N; ++i)
            if (p[i] < min[i] || p[i] > max[i]) return false;
        return true;
    }
    bool contains(const Box& other) const {
        for (size_t i = 0; i < N; ++i)
            if (other.min[i] < min[i] || other.max[i] > max[i]) return false;
        return true;
    }

    // The box shifted by the offset; integer coordinates clamp to the int64 range.
    Box moved(const Point& offset) const {
        Box box;
        for (size_t i = 0; i < N; ++i) {
            box.min[i] = add(min[i], offset[i]);
            box.max[i] = add(max[i], offset[i]);
        }
        return box;
    }
    // The box widened by `margin` on every side (narrowed for a negative margin); integer
    // coordinates clamp to the int64 range.
    Box grown(T margin) const {
        Box box;
        for (size_t i = 0; i < N; ++i) {
            box.min[i] = subtract(min[i], margin);
            box.max[i] = add(max[i], margin);
        }
        return box;
    }

    // The four corners counter-clockwise from the minimum: (min, min), (max, min), (max, max),
    // (min, max).
    std::array<Point, 4> corners() const
        requires(N == 2)
    {
        return {Point{min[0], min[1]}, Point{max[0], min[1]}, Point{max[0], max[1]}, Point{min[0], max[1]}};
    }

    bool operator==(const Box& other) const { return min == other.min && max == other.max; }
    bool operator!=(const Box& other) const { return !(*this == other); }

  private:
    static T add(T a, T b) {
        if constexpr (std::is_same_v<T, int64_t>) return saturating_add(a, b);
        else return a + b;
    }
    static T subtract(T a, T b) {
        if constexpr (std::is_same_v<T, int64_t>) return saturating_sub(a, b);
        else return a - b;
    }
};

using IntBox = Box<int64_t>;
using RealBox = Box<double>;
using IntBox3 = Box<int64_t, 3>;  // solids: (x, y, z) minimum, then maximum

// The middle of an integer box, each coordinate halved toward zero.
inline IntVec2 box_middle(const IntBox& box) {
    return {half_sum(box.min[0], box.max[0]), half_sum(box.min[1], box.max[1])};
}

// A database box in user units, each coordinate the nearest double (`to_user`).
inline RealBox to_user(const IntBox& box) {
    return {{to_user(box.min[0]), to_user(box.min[1])}, {to_user(box.max[0]), to_user(box.max[1])}};
}

// Component-wise bounds of a point range; the zero box for an empty range.
template <class Range>
IntBox bounds_of_points(const Range& points) {
    auto it = std::begin(points);
    const auto end = std::end(points);
    if (it == end) return IntBox{};
    IntBox box = IntBox::of_point(*it);
    for (++it; it != end; ++it) box.unite(*it);
    return box;
}

}  // namespace velt
