/*
 * Exposes a C++ specification for equalizing a group of nets as a mutable Python type. Constructor
 * arguments and attribute assignments pass through the same small converters, which raise a Python
 * error and return false on bad input. The constructor fills a fresh object, runs validate over
 * the whole of it and only then attaches it to the Python instance. Getters and setters work
 * directly on that attached object, and several of them serve more than one attribute, told apart
 * by the closure pointer in the attribute table. A stored zero or an empty list stands for an
 * unset value, and most getters turn it back into None.
 */
#include "python/routing/path_length_matching_type.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "base/type_tag.h"
#include "core/interpolator.h"
#include "python/core/interpolator_type.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/module/tuples.h"

namespace kelvara {

PyObject* path_length_matching_wrap(const std::shared_ptr<velt::PathLengthMatching>& matching) {
    return wrap(matching, &path_length_matching_type);
}

namespace {

using Matching = velt::PathLengthMatching;

// Callers return their own failure value when this gives null and set no exception themselves, so
// they rely on self_core having raised one.
constexpr auto matching_of = self_core<Matching>;

// The accepted names are spelled out by hand here and in bends_message, while the lookups use the
// tables in Matching. A name added to a table has to be added to its message too.
constexpr char objective_message[] = "Argument 'objective' must be 'length', 'phase', or 'group_delay'.";
constexpr char bends_message[] = "Argument 'bends' must be 'free', 'equal_added', or 'equal'.";
constexpr char index_message[] = "Argument 'index' must be an Interpolator or None.";

// NaN and infinities pass the sign tests, and later users turn these numbers into integers.
bool matching_finite(double value, const char* name) {
    if (std::isfinite(value)) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite number.", name);
    return false;
}

// Stops at the first bad value, so a single exception is raised however many there are. An empty
// list passes.
bool matching_all_finite(const std::vector<double>& values, const char* name) {
    for (double value : values)
        if (!matching_finite(value, name)) return false;
    return true;
}

// None (or no value) gives 0; any number its float value.
bool matching_optional_number(PyObject* object, const char* name, double& out) {
    // Cleared before any test, so an omitted argument and None both leave the unset value 0
    // whatever the caller's variable held.
    out = 0.0;
    if (!object || object == Py_None) return true;
    if (!PyNumber_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be a number or None.", name);
        return false;
    }
    // PyFloat_AsDouble returns -1.0 both for a failure and for a real -1.0, and only the pending
    // exception tells them apart. An integer too large for a double, such as 10**400, fails here
    // with OverflowError, while a plain -1 goes on to the finite test and is accepted.
    out = PyFloat_AsDouble(object);
    if (out == -1.0 && PyErr_Occurred()) return false;
    return matching_finite(out, name);
}

// None gives no values, a number one value, anything else a list of real numbers.
bool matching_numbers(PyObject* object, const char* name, std::vector<double>& out) {
    return parse_real_values(object, name, false, out) && matching_all_finite(out, name);
}

bool matching_index(PyObject* object, std::shared_ptr<velt::Interpolator>& out) {
    return optional_shared_instance(object, &interpolator_type, index_message, out);
}

// Shared by the two text attributes. The table parameter is a reference to an array of exactly
// three names, so a table of another length does not compile until this signature is changed as
// well.
bool matching_text_code(PyObject* object, const char* const (&names)[3], const char* message, uint8_t& code) {
    // Raises TypeError by itself for anything but a str, so the null case needs no message. The
    // text belongs to the str object and must not be freed.
    const char* text = PyUnicode_AsUTF8(object);
    if (!text) return false;
    if (!code_of_name(text, names, code)) {
        PyErr_SetString(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// Everything is gathered in a new core object and self is touched only by the last step. A call
// that fails at any argument therefore leaves self as it was, even when __init__ is run again on
// an object already in use.
int matching_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The order must match both the format string and the list of output pointers: the two 's'
    // codes fall on the fourth and eighth names, objective and bends, and the final 'p' on strict.
    static const char* keywords[] = {"nets",      "target",    "offsets", "objective", "index", "frequency",
                                     "tolerance", "bends",     "min_gap", "strict",    nullptr};
    PyObject *nets = nullptr, *target = nullptr, *offsets = nullptr, *index = nullptr, *frequency = nullptr,
             *tolerance = nullptr, *min_gap = nullptr;
    const char* objective = "length";
    const char* bends = "free";
    // An int and not a bool, because the 'p' format code writes a whole int through the pointer.
    int strict = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOsOOOsOp:PathLengthMatching", const_cast<char**>(keywords),
                                     &nets, &target, &offsets, &objective, &index, &frequency, &tolerance, &bends,
                                     &min_gap, &strict))
        return -1;
    // The allocation and the growing vectors below can throw, and a C++ exception must not run
    // into the interpreter's C code. The closing macro carries -1, the failure value of an init
    // function.
    KELVARA_TRY
    auto core = std::make_shared<Matching>();
    if (nets && nets != Py_None && !parse_integer_sequence(nets, "nets", false, core->nets)) return -1;
    if (!matching_numbers(target, "target", core->target) || !matching_numbers(offsets, "offsets", core->offsets))
        return -1;
    if (!code_of_name(objective, Matching::objective_names, core->objective)) {
        PyErr_SetString(PyExc_ValueError, objective_message);
        return -1;
    }
    // A negative number gets through this conversion. The constructor makes no sign test of its
    // own before validate, unlike matching_set_non_negative, which tests each assigned value.
    if (!matching_index(index, core->index) || !matching_optional_number(frequency, "frequency", core->frequency) ||
        !matching_optional_number(tolerance, "tolerance", core->tolerance))
        return -1;
    if (!code_of_name(bends, Matching::bends_names, core->bends)) {
        PyErr_SetString(PyExc_ValueError, bends_message);
        return -1;
    }
    if (!matching_optional_number(min_gap, "min_gap", core->min_gap)) return -1;
    core->strict = strict != 0;
    velt::ErrorHandler error;
    // Runs after the last field is stored because it judges the object as a whole. Its message
    // becomes the text of the ValueError.
    if (!core->validate(error)) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return -1;
    }
    wrapper_attach(self, core);
    return 0;
    KELVARA_CATCH(-1)
}

// Zero is the stored form of "not set", so assigning 0 and assigning None both read back as None.
PyObject* matching_none_or_float(double value) {
    if (value > 0) return PyFloat_FromDouble(value);
    Py_RETURN_NONE;
}

PyObject* matching_get_nets(PyObject* self, void*) {
    Matching* m = matching_of(self);
    if (!m) return nullptr;
    return tuple_of(m->nets, [](auto net) { return PyLong_FromLongLong(net); });
}

// Deleting the attribute arrives as a null value and is treated like None: the list becomes empty.
// The new list is built in a local first, so a failed parse keeps the old one.
int matching_set_nets(PyObject* self, PyObject* value, void*) {
    KELVARA_TRY
    Matching* m = matching_of(self);
    if (!m) return -1;
    std::vector<int64_t> nets;
    if (value && value != Py_None && !parse_integer_sequence(value, "nets", false, nets)) return -1;
    m->nets = std::move(nets);
    return 0;
    KELVARA_CATCH(-1)
}

// closure null: the target; otherwise the offsets.
PyObject* matching_get_values(PyObject* self, void* closure) {
    Matching* m = matching_of(self);
    if (!m) return nullptr;
    const std::vector<double>& values = closure ? m->offsets : m->target;
    if (values.empty()) Py_RETURN_NONE;
    // Only the target collapses to a plain number. A stored list holding just 12.5 reads as 12.5
    // for target but as (12.5,) for offsets, and a target assigned as [12.5] also comes back as
    // 12.5.
    if (!closure && values.size() == 1) return PyFloat_FromDouble(values[0]);
    return float_tuple(values);
}

int matching_set_values(PyObject* self, PyObject* value, void* closure) {
    KELVARA_TRY
    Matching* m = matching_of(self);
    if (!m) return -1;
    // The closure is only tested for null. The name used in error messages comes from these
    // literals, not from the text the closure points to.
    const char* name = closure ? "offsets" : "target";
    std::vector<double> values;
    if (!matching_numbers(value, name, values)) return -1;
    (closure ? m->offsets : m->target) = std::move(values);
    return 0;
    KELVARA_CATCH(-1)
}

// closure null: the objective; otherwise the bends.
PyObject* matching_get_code(PyObject* self, void* closure) {
    Matching* m = matching_of(self);
    if (!m) return nullptr;
    return PyUnicode_FromString(closure ? Matching::bends_name(m->bends) : Matching::objective_name(m->objective));
}

// Deletion is refused here because a code has no unset state, unlike the lists and numbers. The
// field is written only after the name was found, so an unknown name leaves the old choice in
// place.
int matching_set_code(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value)) return -1;
    Matching* m = matching_of(self);
    if (!m) return -1;
    uint8_t code = 0;
    if (closure ? !matching_text_code(value, Matching::bends_names, bends_message, code)
                : !matching_text_code(value, Matching::objective_names, objective_message, code))
        return -1;
    (closure ? m->bends : m->objective) = code;
    return 0;
}

PyObject* matching_get_index(PyObject* self, void*) {
    Matching* m = matching_of(self);
    if (!m) return nullptr;
    // A null pointer is the stored form of None.
    if (!m->index) Py_RETURN_NONE;
    return interpolator_to_python(m->index);
}

int matching_set_index(PyObject* self, PyObject* value, void*) {
    Matching* m = matching_of(self);
    if (!m) return -1;
    std::shared_ptr<velt::Interpolator> index;
    if (!matching_index(value, index)) return -1;
    m->index = std::move(index);
    return 0;
}

// The closure names the field: "frequency", "tolerance" or "min_gap".
double& matching_number_field(Matching& m, const char* name) {
    if (std::strcmp(name, "frequency") == 0) return m.frequency;
    if (std::strcmp(name, "tolerance") == 0) return m.tolerance;
    return m.min_gap;
}

PyObject* matching_get_number(PyObject* self, void* closure) {
    Matching* m = matching_of(self);
    if (!m) return nullptr;
    const char* name = static_cast<const char*>(closure);
    // Tolerance is the one number that never reads as None: the getter reports the value in
    // effect, while the field itself may still hold 0. For example, the class documentation gives
    // 0.001 for an unset tolerance with objective "length".
    if (std::strcmp(name, "tolerance") == 0) return PyFloat_FromDouble(m->effective_tolerance());
    return matching_none_or_float(matching_number_field(*m, name));
}

// None and deletion both store 0, which means unset again. The sign test can be a plain comparison
// because NaN was already rejected by matching_optional_number.
int matching_set_non_negative(PyObject* self, PyObject* value, void* closure) {
    Matching* m = matching_of(self);
    if (!m) return -1;
    const char* name = static_cast<const char*>(closure);
    double number = 0.0;
    if (!matching_optional_number(value, name, number)) return -1;
    if (number < 0) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' cannot be negative.", name);
        return -1;
    }
    matching_number_field(*m, name) = number;
    return 0;
}

PyObject* matching_get_strict(PyObject* self, void*) {
    Matching* m = matching_of(self);
    if (!m) return nullptr;
    return PyBool_FromLong(m->strict);
}

int matching_set_strict(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    Matching* m = matching_of(self);
    if (!m) return -1;
    // Accepts any object by its truth value. The result is -1 when the object's own truth test
    // raised, and that exception is passed on.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    m->strict = truth != 0;
    return 0;
}

PyObject* matching_copy(PyObject* self, PyObject*) {
    Matching* m = matching_of(self);
    if (!m) return nullptr;
    KELVARA_TRY
    velt::CopyContext context;
    return path_length_matching_wrap(m->clone(context));
    KELVARA_CATCH(nullptr)
}

bool matching_same_index(const std::shared_ptr<velt::Interpolator>& a, const std::shared_ptr<velt::Interpolator>& b) {
    // The pointer test settles two cases at once: both unset, and both sharing one Interpolator.
    // Values are compared only when both pointers are set, so one set and one unset index gives
    // false without dereferencing null.
    return a == b || (a && b && *a == *b);
}

// Dereferences both cores without a null test, so both wrappers must be initialized;
// matching_richcompare checks that first.
bool matching_equal(PyObject* a, PyObject* b) {
    const Matching* p = core_of<Matching>(a);
    const Matching* q = core_of<Matching>(b);
    if (p == q) return true;
    // Compares stored values exactly and in order: nets (0, 1) and (1, 0) differ. The raw
    // tolerance is used, so an unset one (0) differs from an explicit 0.001 even where both read
    // as 0.001.
    return p->nets == q->nets && p->target == q->target && p->offsets == q->offsets &&
           p->objective == q->objective && p->frequency == q->frequency && p->tolerance == q->tolerance &&
           p->bends == q->bends && p->min_gap == q->min_gap && p->strict == q->strict &&
           matching_same_index(p->index, q->index);
}

PyObject* matching_richcompare(PyObject* self, PyObject* other, int op) {
    if (!check_initialized(self)) return nullptr;
    // The other operand may be of any Python type, so it is checked for initialization only once
    // it is known to be this type. Foreign objects go on to wrapper_richcompare unchecked.
    if (PyObject_TypeCheck(other, &path_length_matching_type) && !check_initialized(other)) return nullptr;
    return wrapper_richcompare(self, other, op, &path_length_matching_type, matching_equal);
}

// The last column is the closure. For target, offsets, objective and bends, only null or not null
// counts. For the three numbers, the text itself is compared in matching_number_field and printed
// in errors, so it must equal the attribute name. The all-null row ends the table for the
// interpreter.
PyGetSetDef matching_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"nets", matching_get_nets, matching_set_nets,
     "tuple[int, ...]: Net indices in the group; empty means every net.", nullptr},
    {"target", matching_get_values, matching_set_values,
     "float | tuple[float, ...] | None: Group target; None matches the longest net.", nullptr},
    {"offsets", matching_get_values, matching_set_values, "tuple[float, ...] | None: Upstream length credit per net.",
     const_cast<char*>("offsets")},
    {"objective", matching_get_code, matching_set_code,
     "str: Quantity equalized: 'length', 'phase', or 'group_delay'.", nullptr},
    {"index", matching_get_index, matching_set_index, "Interpolator | None: Modal index for the optical objectives.",
     nullptr},
    {"frequency", matching_get_number, matching_set_non_negative,
     "float | None: Frequency at which to solve the index, when none is given.", const_cast<char*>("frequency")},
    {"tolerance", matching_get_number, matching_set_non_negative,
     "float: Matching tolerance in μm; reports the objective default when unset.", const_cast<char*>("tolerance")},
    {"bends", matching_get_code, matching_set_code, "str: Bend contract: 'free', 'equal_added', or 'equal'.",
     const_cast<char*>("bends")},
    {"min_gap", matching_get_number, matching_set_non_negative,
     "float | None: Edge-to-edge spacing floor between group members, in μm.", const_cast<char*>("min_gap")},
    {"strict", matching_get_strict, matching_set_strict, "bool: Raise instead of reporting a refusal.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef matching_methods[] = {
    KELVARA_ONE_COPY_METHODS(matching_copy, "copy(self)\n\nCreate a copy of this specification.\n\nReturns:\n"
                                            "    PathLengthMatching: New copy."),
    {nullptr, nullptr, 0, nullptr},
};

// The defaults shown in the signature are text only. The ones in effect are the initial values in
// matching_init and in Matching, so a changed default must be repeated here.
constexpr char matching_doc[] =
    "PathLengthMatching(nets=(), *, target=None, offsets=None, objective=\"length\", index=None, "
    "frequency=None, tolerance=None, bends=\"free\", min_gap=None, strict=False)\n\n"
    "Path-length matching specification for one group of nets.\n\n"
    "The routes of the group's nets are made equal in the chosen quantity (or given set\n"
    "differences) by inserting displacement-neutral meanders where a route falls short.\n\n"
    "Args:\n"
    "    nets (Sequence[int]): Indices of the nets in the group; empty matches every net.\n"
    "    target (float or Sequence[float]): None matches every net to the longest one; one value\n"
    "      is an absolute target shared by the group; one value per net sets a target per net.\n"
    "    offsets (Sequence[float]): Upstream length credit per net: matching equalizes offset plus\n"
    "      routed length.\n"
    "    objective (str): Quantity equalized: \"length\" (geometric length), \"phase\" (integral of\n"
    "      n_eff along the route) or \"group_delay\" (integral of n_group).\n"
    "    index (Interpolator): Modal index over curvature for the optical objectives: n_eff values\n"
    "      for \"phase\", n_group values for \"group_delay\".\n"
    "    frequency (float): Frequency at which the index is mode-solved from the route's own\n"
    "      cross-section when no index is given.\n"
    "    tolerance (float): Matching tolerance in μm of (effective) length; unset means 0.001 for\n"
    "      \"length\", 0.005 for \"phase\" and 0.01 for \"group_delay\".\n"
    "    bends (str): \"free\" (bend counts may differ), \"equal_added\" (every net gets the same number\n"
    "      of added bends) or \"equal\" (every net ends with the same bend count).\n"
    "    min_gap (float): Minimal edge-to-edge spacing between group members, in μm.\n"
    "    strict (bool): Raise an error instead of reporting a refusal; geometry is left untouched by a\n"
    "      refusal either way.\n\n"
    "Example:\n"
    "    >>> group = kr.PathLengthMatching(nets=(0, 1, 2), objective=\"phase\", frequency=1.9e14)\n\n"
    "See also:\n"
    "    The package's automatic routing and path-length matching functions, which take these\n"
    "    specifications.";

}  // namespace

// Defined outside the unnamed namespace because the header declares it extern for use by other
// sources.
PyTypeObject path_length_matching_type = make_type({
    .name = "kelvara.PathLengthMatching",
    .doc = matching_doc,
    .compare = matching_richcompare,
    .methods = matching_methods,
    .getset = matching_getset,
    .init = matching_init,
});

namespace {
// A static object whose constructor does the registration while the library loads. It stands below
// the type's definition, so within this source the type is initialized first.
InlineValueTypeRegistrar<velt::PathLengthMatching, &path_length_matching_type, "PathLengthMatching">
    register_path_length_matching(type_order::PathLengthMatching, value_order::PathLengthMatching,
                                  velt::PathLengthMatchingTag);
}  // namespace

}  // namespace kelvara
