#pragma once
#include <memory>

#include "python/module/common.h"
#include "timedomain/time_stepper.h"

namespace kelvara {

extern PyTypeObject time_stepper_type;

// The Python instance behind a stepper defined in Python (new reference); RuntimeError "Missing
// time stepper class." when it has none.
PyObject* get_time_stepper_object(const std::shared_ptr<velt::TimeStepper>& stepper);

}  // namespace kelvara
