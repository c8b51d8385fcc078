#pragma once
#include "core/random_variable.h"
#include "python/adapters.h"

namespace kelvara {

// The Python-backed random variable. Its content (name, parent, value specification and
// current value) lives in Python objects owned by this adapter.
class PyRandomVariable : public velt::RandomVariable {
  public:
    PyObject* name = nullptr;
    PyObject* parent = nullptr;
    PyObject* value_spec = nullptr;
    PyObject* value = nullptr;
    ~PyRandomVariable() override {
        release_python(name);
        release_python(parent);
        release_python(value_spec);
        release_python(value);
    }
};

}  // namespace kelvara
