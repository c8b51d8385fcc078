#include "core/config.h"


namespace velt {

Config config;

Config::Config() = default;

Config::~Config() {
    // Released in the reverse of the field order.
    update_kwargs_prototype.reset();
    parametric_data_prototype.reset();
    random_variable_prototype.reset();
    time_stepper_prototype.reset();
    model_prototype.reset();
    medium_prototype.reset();
    native_prototype.reset();
    default_kwargs.reset();
    default_time_steppers.reset();
    default_technology.reset();
}

}  // namespace velt
