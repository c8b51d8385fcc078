#pragma once
// Kept for the files that still include it by this name; the operations live in
// base/checked_math.h and, for points, geometry/vector.h.
#include "base/checked_math.h"
#include "geometry/vector.h"
