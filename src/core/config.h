#pragma once
#include <atomic>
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
class QuadraticSolver;

// An integer setting that code running without the interpreter lock (layout loading) reads while
// a Python thread may set it: every read and write is an atomic access, so a reader sees either
// the old or the new value. Reads and assignments look like those of a plain int64.
class AtomicSetting {
  public:
    AtomicSetting(int64_t value) : value_(value) {}
    AtomicSetting(const AtomicSetting& other) : value_(other.load()) {}
    AtomicSetting& operator=(const AtomicSetting& other) {
        store(other.load());
        return *this;
    }
    AtomicSetting& operator=(int64_t value) {
        store(value);
        return *this;
    }
    operator int64_t() const { return load(); }
    int64_t load() const { return value_.load(std::memory_order_relaxed); }
    void store(int64_t value) { value_.store(value, std::memory_order_relaxed); }

  private:
    std::atomic<int64_t> value_;
};

// The process-wide settings that core code consults without being given them.
struct Config {
    AtomicSetting grid = 100;
    AtomicSetting tolerance = 500;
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
    // The solver of the quadratic programs of passivity enforcement (none until one is installed).
    std::shared_ptr<QuadraticSolver> quadratic_solver;

    Config();
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;
    ~Config();
};

extern Config config;

}  // namespace velt
