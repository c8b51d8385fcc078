#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/units.h"

namespace velt {

class Technology;
class Native;
class Medium;
class Model;
class TimeStepper;
class RandomVariable;
class ParametricData;
class UpdateKwargs;

// The process-wide settings that core code consults without being given them.
struct Config {
    int64_t grid = 100;
    int64_t tolerance = 500;
    double mesh_refinement = 20.0;
    std::shared_ptr<Technology> default_technology;
    std::shared_ptr<Native> default_time_steppers;
    std::shared_ptr<Native> default_kwargs;
    int64_t svg_reference_depth = -1;
    double svg_label_scaling = -1.0;
    bool svg_ports = true;
    bool svg_port_names = true;
    bool svg_labels = true;
    bool svg_virtual_connections = true;
    bool svg_reference_names = false;
    bool svg_reference_ports = false;
    bool svg_reference_port_names = false;
    bool svg_reference_labels = false;
    std::shared_ptr<Native> native_prototype;
    std::shared_ptr<Medium> medium_prototype;
    std::shared_ptr<Model> model_prototype;
    std::shared_ptr<TimeStepper> time_stepper_prototype;
    std::shared_ptr<RandomVariable> random_variable_prototype;
    std::shared_ptr<ParametricData> parametric_data_prototype;
    std::shared_ptr<UpdateKwargs> update_kwargs_prototype;

    Config();
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;
    ~Config();
};

extern Config config;

}  // namespace velt
