#pragma once
// What the Python-defined core objects with parametric data (models, time steppers) share: the
// keyword-only initialiser, the text form of their keyword arguments, their class name and the
// core copy through their Python __copy__ or __deepcopy__.
#include <memory>
#include <string>

#include "python/module/common.h"
#include "core/copy_context.h"
#include "core/parametric_data.h"
#include "python/module/adapters.h"
#include "python/module/deepcopy_memo.h"

namespace kelvara {

// The initialiser of `type_name` (positional arguments refused): makes the core with `make` on the
// first call (the core then owns a reference to `self`), keeps or installs PyParametricData with
// the function name "__init__", and stores the call's keyword dictionary. 0, or -1 with an error.
int init_python_defined(PyObject* self, PyObject* args, PyObject* kwargs, const char* type_name,
                        std::shared_ptr<velt::BaseType> (*make)(),
                        std::shared_ptr<velt::ParametricData>& (*slot)(velt::BaseType& core));

// "Name(key=value, ...)" of the stored keyword arguments; RuntimeErrors name `noun` ("model",
// "time stepper") for a class name, dictionary or key of the wrong kind.
PyObject* keyword_repr(PyObject* self, PyObject* kwargs, const char* noun);

// The `__name__` of the class of `object`; false with RuntimeError "Unable to get class from
// <noun>." or "Unable to get attribute '__name__' from <noun> class.".
bool class_name_of(PyObject* object, const char* noun, std::string& out);

// The core copy of a Python-defined object: the Python __deepcopy__ (with the context's memo) or
// __copy__, the copy recorded in `map`, the parametric data copied, the properties copied.
// `extract` gives the copy's core from the Python result (null for a result of the wrong type,
// with or without an error; without one, TypeError `wrong_type` naming the method is set).
template <class Copy, class Source, class Map, class Extract>
std::shared_ptr<Copy> copy_through_python(const Source& source, bool deep, velt::CopyContext& context, Map& map,
                                          Extract extract, const char* wrong_type, const char* no_object) {
    PyObject* self = static_cast<PyObject*>(source.python_object);
    if (!self) {
        PyErr_SetString(PyExc_RuntimeError, no_object);
        return nullptr;
    }
    PyRef held = PyRef::borrow(self);
    DeepcopyMemoScope scope(context, deep);
    const char* method = deep ? "__deepcopy__" : "__copy__";
    if (deep && !scope.memo()) return nullptr;
    PyRef result(deep ? PyObject_CallMethod(self, method, "O", scope.memo()) : PyObject_CallMethod(self, method, nullptr));
    if (!result) return nullptr;
    std::shared_ptr<Copy> copy = extract(result.get());
    if (!copy) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, wrong_type, method);
        return nullptr;
    }
    const bool added = map.emplace(&source, copy).second;
    if (source.parametric_data) {
        std::shared_ptr<velt::ParametricData> data = source.parametric_data->deep_copy(deep, context);
        if (!data) {
            if (added) map.erase(&source);
            DeepcopyMemo::drop_id(context, self);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error copying parametric data.");
            return nullptr;
        }
        copy->parametric_data = std::move(data);
    }
    copy->copy_properties_from(source);
    return copy;
}

}  // namespace kelvara
