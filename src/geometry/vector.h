#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/checked_math.h"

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

inline IntVec2 operator+(const IntVec2& a, const IntVec2& b) {
    return {wrapping_add(a[0], b[0]), wrapping_add(a[1], b[1])};
}
inline IntVec2 operator-(const IntVec2& a, const IntVec2& b) {
    return {wrapping_sub(a[0], b[0]), wrapping_sub(a[1], b[1])};
}
// Component-wise arithmetic that clamps to the int64 range.
inline IntVec2 saturating_add(const IntVec2& a, const IntVec2& b) {
    return {saturating_add(a[0], b[0]), saturating_add(a[1], b[1])};
}
inline IntVec2 saturating_sub(const IntVec2& a, const IntVec2& b) {
    return {saturating_sub(a[0], b[0]), saturating_sub(a[1], b[1])};
}
inline RealVec2 operator+(const RealVec2& a, const RealVec2& b) { return {a[0] + b[0], a[1] + b[1]}; }
inline RealVec2 operator-(const RealVec2& a, const RealVec2& b) { return {a[0] - b[0], a[1] - b[1]}; }

// Euclidean length.
inline double norm(const RealVec2& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1]); }

// User points to database points: llround(scale * value) per coordinate.
std::vector<IntVec2> to_integer_points(const std::vector<RealVec2>& points, double scale);
// Database points to user points: value * scale per coordinate.
std::vector<RealVec2> to_real_points(const std::vector<IntVec2>& points, double scale);

}  // namespace velt

// Boxes of these vectors come with them.
#include "geometry/box.h"
