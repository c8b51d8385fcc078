#pragma once
#include <memory>

#include "python/module/common.h"

namespace velt {
class QuadraticSolver;
}

namespace kelvara {

// The quadratic-program solver that the module installs in the configuration record at start-up.
std::shared_ptr<velt::QuadraticSolver> make_quadratic_solver();

}  // namespace kelvara
