// TEMPORARY stand-ins for the media bridge and the 3D structure wrapping of the solver binding,
// which is built in parallel; removed when that binding joins. Only the functions the technology
// types call are here, in their simplest form: a medium holds its solver object and compares by
// the object's own equality, and no 3D structure can be wrapped yet.
#include <memory>
#include <string>

#include "python/media_type.h"
#include "python/module_state.h"
#include "python/structure3d_types.h"

namespace kelvara {

namespace {

// Owns one strong reference to a Python object and answers through it. Exceptions raised by that
// object's own code are cleared in these methods, because their results are plain C++ values that
// cannot report them.
class PendingMedium final : public velt::Medium {
  public:
    explicit PendingMedium(PyObject* held) : object(Py_NewRef(held)) {}
    ~PendingMedium() override {
        // Once the interpreter is finalized its objects must not be touched, so the reference is
        // then left alone.
        if (!interpreter_finalized) Py_XDECREF(object);
    }

    std::string to_string(bool) const override {
        PyRef text(PyObject_Repr(object));
        // The characters belong to `text`; returning a std::string copies them before `text` is
        // released.
        const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!utf8) {
            PyErr_Clear();
            return "<medium>";
        }
        return utf8;
    }
    // The copy takes its own reference to the same Python object, so either medium may be
    // destroyed first.
    std::shared_ptr<velt::Medium> copy(bool) const override { return std::make_shared<PendingMedium>(object); }
    bool equals(const std::shared_ptr<velt::Medium>& other) const override {
        if (other.get() == this) return true;
        // The cast gives null for a null pointer as well as for another kind of medium; both count
        // as unequal.
        auto* held = dynamic_cast<const PendingMedium*>(other.get());
        if (!held) return false;
        const int equal = PyObject_RichCompareBool(object, held->object, Py_EQ);
        if (equal < 0) PyErr_Clear();
        return equal > 0;
    }

    PyObject* object;
};

// Needs `base_model_class` to be loaded already by load_solver_package. A failing check counts as
// "not a model".
bool is_base_model(PyObject* object) {
    const int result = PyObject_IsInstance(object, module_state.solver.base_model_class);
    if (result < 0) PyErr_Clear();
    return result > 0;
}

}  // namespace

// Slot 0 is optical and slot 1 electrical. Empty media can mean None or an error, so a caller has
// to look at the pending Python exception to tell them apart.
velt::Media parse_media(PyObject* object, const char* name, int flags) {
    velt::Media media;
    if (!object || object == Py_None) {
        if (flags & media_refuse_none) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return media;
    }
    if (is_base_model(object)) {
        media.media[0] = std::make_shared<PendingMedium>(object);
        return media;
    }
    if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' is expected to be a Zentrel base model or a dictionary.", name);
        return media;
    }
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(object, &position, &key, &value)) {
        int slot = -1;
        if (PyUnicode_Check(key)) {
            if (PyUnicode_CompareWithASCIIString(key, "optical") == 0) slot = 0;
            else if (PyUnicode_CompareWithASCIIString(key, "electrical") == 0) slot = 1;
        }
        if (slot < 0) {
            // The call is negative when the warning filters turn this warning into an exception,
            // which then ends the parse.
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "Key %R in '%s' is invalid and will be ignored. Valid keys are 'optical' and "
                                 "'electrical' only.",
                                 key, name) < 0)
                return {};
            continue;
        }
        if (!is_base_model(value)) {
            PyErr_Format(PyExc_TypeError, "Dictionary value '%s[%R]' is expected to be a Zentrel base model.", name, key);
            return {};
        }
        media.media[slot] = std::make_shared<PendingMedium>(value);
    }
    return media;
}

// With `new_reference` false the result is borrowed and stays valid only while the medium holds
// it.
PyObject* base_model_object(const std::shared_ptr<velt::Medium>& medium, bool new_reference) {
    auto* held = dynamic_cast<PendingMedium*>(medium.get());
    if (!held) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    return new_reference ? Py_NewRef(held->object) : held->object;
}

PyObject* media_to_dict(const velt::Media& media) {
    // An optical medium alone comes back as the bare model, so {"optical": m} read by parse_media
    // returns as m, not as a dictionary.
    if (media.media[0] && !media.media[1]) return base_model_object(media.media[0], true);
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    PyObject* optical = base_model_object(media.media[0], false);
    if (!optical || PyDict_SetItemString(result.get(), "optical", optical) < 0) return nullptr;
    if (media.media[1]) {
        PyObject* electrical = base_model_object(media.media[1], false);
        if (!electrical || PyDict_SetItemString(result.get(), "electrical", electrical) < 0) return nullptr;
    }
    return result.release();
}

PyObject* structure3d_to_python(const std::shared_ptr<velt::Structure3D>&) {
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure type.");
    return nullptr;
}

}  // namespace kelvara
