#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velt {

// Fixed-size vector over integer or floating coordinates.
template <class T, size_t N>
struct Vector {
    T e[N];

    T& operator[](size_t i) { return e[i]; }
    const T& operator[](size_t i) const { return e[i]; }
    T& x() { return e[0]; }
    const T& x() const { return e[0]; }
    T& y() { return e[1]; }
    const T& y() const { return e[1]; }

    bool operator==(const Vector& other) const {
        for (size_t i = 0; i < N; ++i)
            if (e[i] != other.e[i]) return false;
        return true;
    }
    bool operator!=(const Vector& other) const { return !(*this == other); }
};

using IntVec2 = Vector<int64_t, 2>;
using RealVec2 = Vector<double, 2>;
using Ring = std::vector<IntVec2>;

// Two's-complement arithmetic without signed-overflow undefined behaviour.
inline int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapping_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

inline IntVec2 operator+(const IntVec2& a, const IntVec2& b) {
    return {wrapping_add(a[0], b[0]), wrapping_add(a[1], b[1])};
}
inline IntVec2 operator-(const IntVec2& a, const IntVec2& b) {
    return {wrapping_sub(a[0], b[0]), wrapping_sub(a[1], b[1])};
}
inline RealVec2 operator+(const RealVec2& a, const RealVec2& b) { return {a[0] + b[0], a[1] + b[1]}; }
inline RealVec2 operator-(const RealVec2& a, const RealVec2& b) { return {a[0] - b[0], a[1] - b[1]}; }

// Euclidean length.
inline double norm(const RealVec2& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1]); }

// Axis-aligned box: minimum corner, then maximum corner.
template <class T, size_t N = 2>
struct Box {
    Vector<T, N> min{};
    Vector<T, N> max{};
    bool operator==(const Box& other) const { return min == other.min && max == other.max; }
    bool operator!=(const Box& other) const { return !(*this == other); }
};

using IntBox = Box<int64_t>;
using RealBox = Box<double>;
using IntBox3 = Box<int64_t, 3>;  // solids: (x, y, z) minimum, then maximum

// Component-wise bounds of a point range; the zero box for an empty range.
template <class Range>
IntBox bounds_of_points(const Range& points) {
    IntBox box;
    bool first = true;
    for (const IntVec2& p : points) {
        if (first) {
            box.min = p;
            box.max = p;
            first = false;
            continue;
        }
        if (p[0] < box.min[0]) box.min[0] = p[0];
        if (p[1] < box.min[1]) box.min[1] = p[1];
        if (p[0] > box.max[0]) box.max[0] = p[0];
        if (p[1] > box.max[1]) box.max[1] = p[1];
    }
    return box;
}

// Nearest integer with halves away from zero, the value of std::llround, for |value| < 2^63.
// Made inline: the fraction that truncation leaves is exact, so comparing it with one half
// decides the rounding exactly, where the library call costs as much as the work around it.
inline int64_t nearest_int64(double value) {
    const int64_t whole = static_cast<int64_t>(value);
    const double fraction = value - static_cast<double>(whole);
    // Without branches: the side of one half is as unpredictable as the coordinates.
    return whole + static_cast<int64_t>(fraction >= 0.5) - static_cast<int64_t>(fraction <= -0.5);
}

// Nearest integer with halves away from zero; values outside the int64 range saturate.
inline int64_t round_to_int64(double value) {
    if (!(value == value)) return 0;
    if (value >= 9.2233720368547758e18) return INT64_MAX;
    if (value <= -9.2233720368547758e18) return INT64_MIN;
    return nearest_int64(value);
}

// User points to database points: llround(scale * value) per coordinate.
std::vector<IntVec2> to_integer_points(const std::vector<RealVec2>& points, double scale);
// Database points to user points: value * scale per coordinate.
std::vector<RealVec2> to_real_points(const std::vector<IntVec2>& points, double scale);

}  // namespace velt
