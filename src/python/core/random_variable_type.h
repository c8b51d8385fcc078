#pragma once
#include <memory>

#include "core/random_variable.h"
#include "python/module/adapters.h"

namespace kelvara {

// The Python-backed random variable. Its content (name, parent, value specification and
// current value) lives in Python objects owned by this adapter, so the variable keeps it for as
// long as any holder (a wrapper, a technology, a sweep, a record reader) keeps the variable.
class PyRandomVariable : public velt::RandomVariable {
  public:
    enum Kind : int32_t { Fixed = 0, Normal = 1, Uniform = 2, Discrete = 3 };

    int32_t kind = Fixed;
    PyObject* name = nullptr;
    PyObject* parent = nullptr;
    PyObject* value_spec = nullptr;
    PyObject* value = nullptr;

    ~PyRandomVariable() override {
        release_python(name, parent, value_spec, value);
    }

    // Sets the current value from a CDF value in [0, 1]; a new reference, or null with an error.
    PyObject* set_by_cdf(double cdf);
    // Normal with (mean, deviation), or fixed at the mean when the deviation is 0; -1 on failure.
    int set_normal(double mean, double deviation);
    // A new variable sharing (shallow) or deep-copying the specification and value.
    static std::shared_ptr<PyRandomVariable> copy(const PyRandomVariable& variable, bool deep);

    bool write_fields(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const override;
    std::shared_ptr<velt::RandomVariable> read_fields(velt::KvxStream& stream,
                                                      velt::ErrorHandler& error) const override;
    bool fields_to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const override;
    std::shared_ptr<velt::RandomVariable> fields_from_json(const nlohmann::json& value, velt::Store& store,
                                                           velt::ErrorHandler& error) const override;
};

extern PyTypeObject random_variable_type;

// Fills a variable from constructor arguments; 0, or -1 with a Python error.
int parse_random_variable(PyRandomVariable* variable, PyObject* args, PyObject* kwargs);
// The variable's Python wrapper (the recorded one, else a new one recorded in it).
PyObject* wrap_random_variable(const std::shared_ptr<velt::RandomVariable>& variable);

}  // namespace kelvara
