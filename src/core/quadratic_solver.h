#pragma once
#include <cstdint>
#include <vector>

namespace velt {

// A sparse matrix in compressed columns: column j holds the entries start[j] … start[j + 1] − 1
// of `row` and `value`.
struct CompressedColumns {
    int64_t rows = 0;
    int64_t columns = 0;
    std::vector<int64_t> start{0};
    std::vector<int64_t> row;
    std::vector<double> value;
};

// How a quadratic program ended when the solver ran.
enum class QuadraticStatus { Solved, SolvedInaccurate, IterationLimit, Other };

// Convex quadratic programs: minimise ½·xᵀ·P·x + qᵀ·x subject to lower ≤ A·x ≤ upper, with P
// given by its upper triangle. The configuration record holds the one in use; the Python module
// installs it at start-up (tests install their own). It is called from whichever thread enforces
// passivity, with or without the interpreter lock.
class QuadraticSolver {
  public:
    virtual ~QuadraticSolver() = default;
    // 0 when the solver ran, with `status` and the primal solution in `x` (V values); otherwise
    // a non-zero code and `x` unchanged.
    virtual int solve(const CompressedColumns& p, const std::vector<double>& q, const CompressedColumns& a,
                      const std::vector<double>& lower, const std::vector<double>& upper, QuadraticStatus& status,
                      std::vector<double>& x) = 0;
};

}  // namespace velt
