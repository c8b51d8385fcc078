#pragma once
#include <complex>
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "core/interpolator.h"

namespace kelvara {

extern PyTypeObject interpolator_type;

// The wrapper recorded in the interpolator, else a new one recorded there (new reference).
PyObject* interpolator_to_python(const std::shared_ptr<velt::Interpolator>& interpolator);

// A new 1-D complex128 array with copies of the values; MemoryError when it cannot be made.
PyObject* complex_vector_to_numpy(const std::vector<std::complex<double>>& values);

// The scipy.interpolate object for the interpolator's samples (new reference, or null with an
// error pending).
PyObject* make_scipy_interpolator(velt::Interpolator& interpolator);

}  // namespace kelvara
