#pragma once

namespace velt {

// The matched quantity per user unit of straight running along x and along y: length (1, 1),
// or an effective or group index for phase and delay.
struct StraightIndex {
    double x = 1.0;
    double y = 1.0;
};

}  // namespace velt
