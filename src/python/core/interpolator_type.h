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

// The scipy.interpolate object for the interpolator's samples (new reference, or null with an
// error pending).
PyObject* make_scipy_interpolator(velt::Interpolator& interpolator);

}  // namespace kelvara
