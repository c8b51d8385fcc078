/*
 * Connects a core deep copy with Python's copy.deepcopy. The pairs of source and copy that the
 * context has recorded are written into a memo dict under the id of the source's Python object, so
 * deepcopy finds the finished copy there. deepcopy_with_memo builds that dict for a single call,
 * while DeepcopyMemoScope leaves it in the context until the scope ends. A dict the context
 * already holds is filled in place, so the new entries stay in it. All of this touches Python
 * objects and needs the interpreter lock.
 */
#include "python/module/deepcopy_memo.h"

#include "circuit/model.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "python/module/converters.h"
#include "python/module/module_state.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/technology/technology_type.h"
#include "timedomain/time_stepper.h"

namespace kelvara {

namespace {

const char memo_type_message[] = "Deepcopy memo must be a dictionary.";

// The Python object standing for a copied model or time stepper: the one attached to it.
template <class T>
PyObject* attached_object(const std::shared_ptr<T>& copy) {
    PyObject* object = copy->python_object;
    // mirror gives up one reference per object, so the copy's own must be matched by a new one
    // here. A copy without a Python object yields null with no error set.
    Py_XINCREF(object);
    return object;
}

PyObject* technology_object(const std::shared_ptr<velt::Technology>& copy) {
    return technology_to_python(copy);
}

// The wrapper of a copied component or reference, made through the module's type of that name;
// null without an error while the module has no such type.
template <class T>
PyObject* registered_wrapper(const std::shared_ptr<T>& copy, const char* type_name) {
    PyTypeObject* type = registered_type(type_name);
    return type ? wrap(copy, type) : nullptr;
}

PyObject* component_object(const std::shared_ptr<velt::Component>& copy) {
    return registered_wrapper(copy, "Component");
}

PyObject* reference_object(const std::shared_ptr<velt::Reference>& copy) {
    return registered_wrapper(copy, "Reference");
}

// Adds id(source's Python object) -> copy's Python object for each pair of `map`; sources
// without a Python object and copies without one (and no error) are skipped.
template <class T, class ToPython>
bool mirror(PyObject* memo, const velt::CopyContext::Map<T>& map, ToPython to_python) {
    for (const auto& [key, copy] : map) {
        // The key is the address of the source itself, which must still be alive to be read here.
        PyObject* source = static_cast<const T*>(key)->python_object;
        if (!source || !copy) continue;
        PyRef object(to_python(copy));
        if (!object) {
            // Relies on no exception being pending on entry: an older one would turn a harmless
            // skip into a failure.
            if (PyErr_Occurred()) return false;
            continue;
        }
        // copy.deepcopy looks entries up by id(), which in CPython is the object's address as an
        // int. PyDict_SetItem takes references of its own, so both locals can drop theirs.
        PyRef id(PyLong_FromVoidPtr(source));
        if (!id || PyDict_SetItem(memo, id.get(), object.get()) < 0) return false;
    }
    return true;
}

}  // namespace

PyObject* deepcopy_function() {
    if (!module_state.solver.deepcopy) {
        PyRef copy(PyImport_ImportModule("copy"));
        if (!copy) return nullptr;
        // The module state keeps this reference, which is why callers only borrow it. A failed
        // lookup stores null, so the next call tries again.
        module_state.solver.deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy");
    }
    return module_state.solver.deepcopy;
}

PyObject* DeepcopyMemo::python_memo(velt::CopyContext& context) {
    PyRef memo;
    if (context.python_memo) {
        if (!PyDict_Check(context.python_memo)) {
            PyErr_SetString(PyExc_TypeError, memo_type_message);
            return nullptr;
        }
        memo = PyRef::borrow(context.python_memo);
    } else {
        memo = PyRef(PyDict_New());
        if (!memo) return nullptr;
    }
    // The chain stops at the first failure, and entries written before it stay in the dict, even
    // when that dict is the caller's.
    if (!mirror(memo.get(), context.technologies, technology_object) ||
        !mirror(memo.get(), context.components, component_object) ||
        !mirror(memo.get(), context.references, reference_object) ||
        !mirror(memo.get(), context.models, attached_object<velt::Model>) ||
        !mirror(memo.get(), context.time_steppers, attached_object<velt::TimeStepper>))
        return nullptr;
    return memo.release();
}

void DeepcopyMemo::drop_id(velt::CopyContext& context, PyObject* object) {
    if (!object || !context.python_memo || !PyDict_Check(context.python_memo)) return;
    PyObject *type, *value, *traceback;
    // A missing id makes PyDict_DelItem raise KeyError. The caller's error is set aside first, so
    // clearing that KeyError does not wipe it too.
    PyErr_Fetch(&type, &value, &traceback);
    PyRef id(PyLong_FromVoidPtr(object));
    if (!id || PyDict_DelItem(context.python_memo, id.get()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

DeepcopyMemoScope::DeepcopyMemoScope(velt::CopyContext& context, bool install) : context_(context) {
    if (!install) return;
    installed_ = DeepcopyMemo::python_memo(context);
    // The context is still unchanged here, and the Python error is pending for whoever finds
    // memo() null.
    if (!installed_) return;
    // When the context already held a dict, previous_ and installed_ are the same object, and the
    // scope merely holds one more reference to it.
    previous_ = context.python_memo;
    context.python_memo = installed_;
}

DeepcopyMemoScope::~DeepcopyMemoScope() {
    if (!installed_) return;
    // The slot is restored before the reference is dropped, so it never points to a freed dict.
    context_.python_memo = previous_;
    if (!interpreter_finalized) Py_DECREF(installed_);
}

PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwargs) {
    PyObject* memo = nullptr;
    if (!parse_one_argument(args, kwargs, "|O:__deepcopy__", "memo", memo)) return nullptr;
    if (!memo || memo == Py_None) return PyDict_New();
    if (!PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, memo_type_message);
        return nullptr;
    }
    // The parsed argument is borrowed. Taking a reference makes this path match the new-dict path:
    // the caller releases the result either way.
    Py_INCREF(memo);
    return memo;
}

PyObject* call_deepcopy(PyObject* value, PyObject* memo) {
    if (memo && !PyDict_Check(memo)) {
        PyErr_SetString(PyExc_TypeError, memo_type_message);
        return nullptr;
    }
    PyObject* function = deepcopy_function();
    if (!function) return nullptr;
    if (!memo) return PyObject_CallOneArg(function, value);
    return PyObject_CallFunctionObjArgs(function, value, memo, nullptr);
}

PyObject* deepcopy_with_memo(PyObject* value, velt::CopyContext& context) {
    // Entries that deepcopy adds land in the context's own dict when it has one, so later calls
    // see them; otherwise they go away with this temporary dict.
    PyRef memo(DeepcopyMemo::python_memo(context));
    if (!memo) return nullptr;
    return call_deepcopy(value, memo.get());
}

}  // namespace kelvara
