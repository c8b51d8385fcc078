#pragma once
#include <memory>
#include <utility>

#include "base/base_type.h"

namespace velt {

class PoleResidueMatrix;

// A pole-residue matrix stepped in discrete time. This build keeps what the model is made of,
// the matrix and the time step, so that stored models survive loading; it does not step yet.
class TimeDomainModel : public BaseType {
  public:
    std::shared_ptr<PoleResidueMatrix> pole_residue_matrix;
    double time_step = 0.0;

    explicit TimeDomainModel(std::shared_ptr<PoleResidueMatrix> matrix)
        : BaseType(TimeDomainModelTag), pole_residue_matrix(std::move(matrix)) {}

    // Prepares the model's internal tables from its matrix; run once right after creation. The
    // tables belong to stepping, which this build does not do, so there is nothing to prepare.
    void initialize() {}
    // Stores the time step (the discrete-time coefficients follow it once stepping exists).
    void set_time_step(double step) { time_step = step; }
};

}  // namespace velt
