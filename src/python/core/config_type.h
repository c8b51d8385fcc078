#pragma once
#include <memory>

#include "python/module/common.h"
#include "technology/technology.h"

namespace kelvara {

extern PyTypeObject config_type;
// The single Config instance (borrowed; the module holds it).
extern PyObject* config_instance;

// The core technology of a Technology argument, or of the default when none is given.
std::shared_ptr<velt::Technology> parse_technology_or_default(PyObject* object);
// A default keyword argument (new reference), looked up in a function section first.
PyObject* default_kwargs_value(const char* name, const char* section, bool required);
// kelvara._config.get_setting(name) (new reference).
PyObject* config_get_setting(const char* name);

}  // namespace kelvara
