#pragma once
#include <memory>
#include <string>

#include "python/module/common.h"
#include "base/properties.h"

namespace kelvara {

extern PyTypeObject properties_type;
extern PyTypeObject iterator_type;

// The Properties wrapper of a core bag (get-or-create).
PyObject* wrap_properties(const std::shared_ptr<velt::Properties>& properties);
// The core bag shown by a Properties object (created empty for an uninitialised one).
velt::Properties* properties_core(PyObject* self);

// Python value -> value list, and value list -> Python object (the single value, or a tuple).
// The value list is read into `out`; false with a Python exception set when the value or one of
// its items cannot be held.
bool property_values_from_python(PyObject* object, velt::PropertyList& out);
velt::PropertyValue property_value_from_python(PyObject* object);
PyObject* property_list_to_python(const velt::PropertyList& list);
PyObject* property_array_to_python(const std::vector<velt::PropertyScalar>& array);

// add_gds_property(attribute, value) of a wrapped type: the value's text added under the property
// number to the `properties` of the core object `Of(self)` finds (null with a Python error set).
template <auto Of>
PyObject* add_gds_property(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"attribute", "value", nullptr};
    long long attribute = 0;
    const char* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ls:set_property", const_cast<char**>(keywords), &attribute,
                                     &value))
        return nullptr;
    KELVARA_TRY
    auto core = Of(self);
    if (!core) return nullptr;
    velt::properties_add_gds_property(core->properties, attribute, std::string(value));
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

// A new _Iterator over the given texts.
PyObject* make_text_iterator(std::vector<std::string> items);

}  // namespace kelvara
