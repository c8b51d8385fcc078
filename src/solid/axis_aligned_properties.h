#pragma once
#include <array>
#include <cstdint>

namespace velt {

// A port seen as an axis-aligned plane, as the solver's sources and monitors place it: center
// and size in database units (size 0 along the normal axis), the normal axis (0 x, 1 y, 2 z),
// the direction '+' or '-' along it and the tilt of the port's direction from the normal
// (theta) towards azimuth phi, both in degrees. `extent` is the depth a tilted window spans
// along the axis.
struct AxisAlignedProperties {
    std::array<double, 3> center{};
    std::array<double, 3> size{};
    int64_t axis = 0;
    double theta = 0.0;
    double phi = 0.0;
    int64_t extent = 0;
    char direction = '+';
};

}  // namespace velt
