/*
 * Fills the configuration record with default-constructed adapters and a quadratic solver, through
 * which core code reaches the Python-backed classes by their base types.
 */
#include "python/module/adapters.h"

#include "core/config.h"
#include "python/core/py_native.h"
#include "python/core/quadratic_solver_adapter.h"
#include "python/core/random_variable_type.h"

namespace kelvara {

void install_prototypes() {
    velt::config.native_prototype = std::make_shared<PyNative>();
    velt::config.medium_prototype = std::make_shared<ZentrelBaseModel>();
    velt::config.model_prototype = std::make_shared<PyModel>();
    velt::config.time_stepper_prototype = std::make_shared<PyTimeStepper>();
    velt::config.random_variable_prototype = std::make_shared<PyRandomVariable>();
    velt::config.parametric_data_prototype = std::make_shared<PyParametricData>();
    // Default construction leaves all five dictionary slots null, so this prototype owns no Python
    // reference.
    velt::config.update_kwargs_prototype = std::make_shared<PyUpdateKwargs>();
    velt::config.quadratic_solver = make_quadratic_solver();
}

}  // namespace kelvara
