/*
 * Shows the global record velt::config to Python through getters and setters, and hands the
 * default technology and default keyword arguments to other bindings. The grid, tolerance, mesh,
 * technology, dictionary and SVG attributes work directly on the C++ record, while the solver,
 * compile, executable and engine attributes go through the Python module kelvara._config. Setters
 * check a value before they store it, so a refused value leaves the old setting in place. The
 * closure column of the attribute table tells the shared accessors which setting they serve. The
 * default technology is created on first need, either by its getter or by
 * parse_technology_or_default.
 */
#include "python/core/config_type.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/text_format.h"
#include "core/config.h"
#include "python/core/py_native.h"
#include "python/module/converters.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/technology/technology_type.h"

namespace kelvara {

PyObject* config_instance = nullptr;

namespace {

// The wrapper of the basic default technology, kept for the rest of the process.
PyObject* default_technology_holder = nullptr;

// A user length in database units by the rounding of the setters (config_length).
bool length_from_python(PyObject* value, int64_t& out) {
    // The number is converted only if it could be read. The two setters return -1 on false without
    // raising anything themselves, so both calls have to leave an exception pending when they
    // fail.
    double x = 0;
    return float_attribute(value, nullptr, x) && config_length(x, out);
}

// The record keeps the grid as an integer count of database units, so it has to be converted back
// to user units here.
PyObject* get_grid(PyObject*, void*) { return user_float(velt::config.grid); }

// The getter of a float setting, as stored.
template <double velt::Config::*Field>
PyObject* get_config_float(PyObject*, void*) {
    // The field is a template argument, so the getter needs no closure and its table entries can
    // leave that column null.
    return PyFloat_FromDouble(velt::config.*Field);
}

// The limit applies to the converted integer, not to the number the user typed. A length that
// becomes 3, 0 or a negative count is stored as 4, while 4 and above are kept as they are.
int set_grid(PyObject*, PyObject* value, void*) {
    int64_t grid;
    if (!length_from_python(value, grid)) return -1;
    if (grid <= 3) {
        // With warnings turned into errors this call returns a negative value and the setter stops
        // with the exception pending, before the record is touched.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, "Grid value too small. Resetting to minimal value.", 1) < 0)
            return -1;
        grid = 4;
    }
    velt::config.grid = grid;
    return 0;
}

PyObject* get_tolerance(PyObject*, void*) {
    return user_float(velt::config.tolerance);
}

// Unlike a small grid, a small tolerance is refused and not raised to a minimum. The test comes
// after the conversion, so a positive length that rounds to 0 database units is an error too,
// which is why the message speaks of the value after conversion.
int set_tolerance(PyObject*, PyObject* value, void*) {
    int64_t tolerance;
    if (!length_from_python(value, tolerance)) return -1;
    if (tolerance <= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Tolerance must be a positive number after conversion. Please increase the "
                        "desired value.");
        return -1;
    }
    velt::config.tolerance = tolerance;
    return 0;
}

// This is a plain ratio and not a length, so it is stored as given, without the conversion to
// database units that grid and tolerance go through.
int set_mesh_refinement(PyObject*, PyObject* value, void*) {
    double x = 0;
    if (!float_attribute(value, nullptr, x)) return -1;
    if (x <= 0) {
        PyErr_SetString(PyExc_RuntimeError, "The default mesh_refinement must be positive.");
        return -1;
    }
    velt::config.mesh_refinement = x;
    return 0;
}

// Reading the attribute can change the record: when no technology is set, a basic one is made,
// stored and returned, with a warning. Later reads take the first branch and stay silent.
PyObject* get_default_technology(PyObject*, void*) {
    KELVARA_TRY
    if (velt::config.default_technology) return technology_to_python(velt::config.default_technology);
    PyRef technology(make_basic_technology());
    if (!technology) return nullptr;
    // The warning comes before the record is changed. If it is raised as an error, the new
    // technology is dropped, the default stays unset and the next read tries again.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "Setting default technology to a basic default. Set "
                     "'kelvara.config.default_technology' to the desired technology.",
                     1) < 0)
        return nullptr;
    velt::config.default_technology = share_of<velt::Technology>(technology.get());
    // A holder from an earlier pass exists only if the record's default has become empty again
    // since then; its reference is given up here.
    Py_XDECREF(default_technology_holder);
    default_technology_holder = technology.get();
    // Two references are needed: this one belongs to the holder, and the one the PyRef owns goes
    // to the caller through release().
    Py_INCREF(default_technology_holder);
    return technology.release();
    KELVARA_CATCH(nullptr)
}

// Subclasses of Technology pass the type check. The null that stands for deleting the attribute is
// caught by the same test, so the default can be replaced from Python but not removed.
int set_default_technology(PyObject*, PyObject* value, void*) {
    if (!value || !PyObject_TypeCheck(value, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "The default technology must be an instance of the Technology class.");
        return -1;
    }
    // An object can have the right type without having a core, for instance when a subclass does
    // not call the base __init__, so this has to be checked before its core is shared.
    if (!check_initialized(value)) return -1;
    velt::config.default_technology = share_of<velt::Technology>(value);
    return 0;
}

// Names other than "default_kwargs" select the time steppers, so a third dictionary attribute
// would need its own case here and not just a table entry.
std::shared_ptr<velt::Native>* dictionary_slot(void* closure) {
    return std::strcmp(static_cast<const char*>(closure), "default_kwargs") == 0
               ? &velt::config.default_kwargs
               : &velt::config.default_time_steppers;
}

// A getter must return a new reference, which the true flag asks for. The calls further down pass
// false and use the result as borrowed, without releasing it.
PyObject* get_dictionary(PyObject*, void* closure) {
    return get_base_object(dictionary_slot(closure)->get(), true);
}

// The exact check refuses subclasses of dict as well as other mappings. Deleting the attribute
// gives a null value and ends in the same error.
int set_dictionary(PyObject*, PyObject* value, void* closure) {
    if (!value || !PyDict_CheckExact(value)) {
        PyErr_Format(PyExc_RuntimeError, "'%s' must be a dictionary.", static_cast<const char*>(closure));
        return -1;
    }
    KELVARA_TRY
    *dictionary_slot(closure) = make_native(value);
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_reference_depth(PyObject*, void*) { return PyLong_FromLongLong(velt::config.svg_reference_depth); }

// Null has to be refused before the conversion, which needs an object. Integers that do not fit in
// 64 bits fail in PyLong_AsLongLong with OverflowError.
int set_reference_depth(PyObject*, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    long long depth = PyLong_AsLongLong(value);
    // -1 is also a legal depth (no limit), so only a pending exception tells a failure from that
    // value.
    if (depth == -1 && PyErr_Occurred()) return -1;
    velt::config.svg_reference_depth = depth;
    return 0;
}

int set_label_scaling(PyObject*, PyObject* value, void*) {
    double x = 0;
    if (!float_attribute(value, nullptr, x)) return -1;
    // Zero is neither a proportional (positive) nor an absolute (negative) factor, so it is stored
    // as -1.0 and reads back as such. Other values are kept: 0.5 stays 0.5 and -2 stays -2.
    velt::config.svg_label_scaling = x == 0 ? -1.0 : x;
    return 0;
}

// The eight SVG switches, addressed by their offset in the record.
bool* switch_slot(void* closure) {
    // The closure is not a real pointer but the byte offset that SWITCH placed in the table. The
    // field at that offset must be a bool, because set_switch writes through this pointer.
    return reinterpret_cast<bool*>(reinterpret_cast<char*>(&velt::config) +
                                   reinterpret_cast<std::ptrdiff_t>(closure));
}

PyObject* get_switch(PyObject*, void* closure) { return PyBool_FromLong(*switch_slot(closure)); }

// The comparison is by identity, so 1, 0, None and numpy booleans are refused, as is the null
// value of a deletion. Callers therefore need no null check of their own.
bool true_or_false(PyObject* value, bool& out) {
    if (value == Py_True || value == Py_False) {
        out = value == Py_True;
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError, "Expected 'True' or 'False'.");
    return false;
}

int set_switch(PyObject*, PyObject* value, void* closure) {
    bool flag;
    if (!true_or_false(value, flag)) return -1;
    *switch_slot(closure) = flag;
    return 0;
}

// Returns a new reference. Python keeps imported modules in sys.modules, so after the first import
// this is little more than a lookup.
PyObject* config_module() { return PyImport_ImportModule("kelvara._config"); }

PyObject* get_setting(PyObject*, void* closure) {
    return config_get_setting(static_cast<const char*>(closure));
}

// `value` must not be null, since the "O" format needs an object; the three setters that call this
// rule out deletion first. The returned object is dropped, and an exception from set_setting stays
// pending for Python to raise.
int forward_setting(const char* name, PyObject* value) {
    PyRef module(config_module());
    if (!module) return -1;
    PyRef result(PyObject_CallMethod(module.get(), "set_setting", "sO", name, value));
    return result ? 0 : -1;
}

// The flag is read only to validate the value. What is forwarded is the original Python object,
// which at this point is True or False itself.
int set_flag_setting(PyObject*, PyObject* value, void* closure) {
    bool flag;
    if (!true_or_false(value, flag)) return -1;
    return forward_setting(static_cast<const char*>(closure), value);
}

// None is accepted and means unset. Only the type is checked here, not whether such a program
// exists.
int set_executable_setting(PyObject*, PyObject* value, void* closure) {
    if (!value || (value != Py_None && !PyUnicode_Check(value))) {
        PyErr_SetString(PyExc_TypeError, "Expected a string or 'None'.");
        return -1;
    }
    return forward_setting(static_cast<const char*>(closure), value);
}

// The comparison is exact, so "KLayout" with capitals is refused with ValueError. A null value
// from a deletion skips the first branch, differs from None and so ends in the TypeError.
int set_engine_setting(PyObject*, PyObject* value, void* closure) {
    if (value && PyUnicode_Check(value)) {
        // The whole text is compared, so a NUL character cannot cut a name short.
        if (PyUnicode_CompareWithASCIIString(value, "klayout") != 0 &&
            PyUnicode_CompareWithASCIIString(value, "calibre") != 0) {
            PyErr_Format(PyExc_ValueError,
                         "Unknown verification engine '%U'. Expected 'klayout' or 'calibre'.", value);
            return -1;
        }
    } else if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "Expected an engine name or 'None'.");
        return -1;
    }
    return forward_setting(static_cast<const char*>(closure), value);
}

// One argument gives both the Python attribute name and the record field, so the two must be
// spelled alike. The field must be a bool, as switch_slot assumes.
#define SWITCH(name, doc)                                                                      \
    {#name, get_switch, set_switch, doc,                                                       \
     reinterpret_cast<void*>(offsetof(velt::Config, name))}

// The closure holds a setting name for the dictionaries and the persistent settings, a byte offset
// for the switches and null for accessors that serve one field. The type keeps a pointer to this
// array, so it must live as long as the type, and the null entry marks its end.
PyGetSetDef config_getset[] = {
    {"grid", get_grid, set_grid, "float: Grid for snapping vertices from 2D structures.", nullptr},
    {"tolerance", get_tolerance, set_tolerance,
     "float: Tolerance for geometry discretization (e.g. setting the number of straight segments "
     "that make up a curve).",
     nullptr},
    {"default_mesh_refinement", get_config_float<&velt::Config::mesh_refinement>, set_mesh_refinement,
     "float: Default mesh refinement for Zentrel grids.", nullptr},
    {"default_technology", get_default_technology, set_default_technology,
     "Technology: Default technology for new components.", nullptr},
    {"default_time_steppers", get_dictionary, set_dictionary,
     "TimeStepper: Default time stepper for models without a time stepper.",
     const_cast<char*>("default_time_steppers")},
    {"default_kwargs", get_dictionary, set_dictionary,
     "dict[str, object]: Default kwargs for internal parametric components.",
     const_cast<char*>("default_kwargs")},
    {"svg_reference_depth", get_reference_depth, set_reference_depth,
     "int: Depth of references to display. References below this depth are shown as bounding "
     "boxes. A negative value removes the limit.",
     nullptr},
    SWITCH(svg_reference_names, "bool: Show reference names in svg representations."),
    SWITCH(svg_reference_ports, "bool: Show reference ports in svg representations."),
    SWITCH(svg_reference_port_names, "bool: Show reference port names in svg representations."),
    SWITCH(svg_reference_labels, "bool: Show reference labels in svg representations."),
    SWITCH(svg_ports, "bool: Show ports in svg representations."),
    SWITCH(svg_port_names, "bool: Show port names in svg representations."),
    SWITCH(svg_labels, "bool: Show labels in svg representations."),
    {"svg_label_scaling", get_config_float<&velt::Config::svg_label_scaling>, set_label_scaling,
     "float: Label scaling (positive values scale proportionally to :attr:`Label.scaling` and "
     "negative values are used as absolute factors).",
     nullptr},
    SWITCH(svg_virtual_connections,
           "bool: Show virtual connections in svg representations. Covers virtual port "
           "connections, drawn as a curve between the two ports, and virtual nets, drawn as a "
           "dashed chain visiting each terminal in the node."),
    {"use_local_mode_solver", get_setting, set_flag_setting,
     "bool: Use the local mode solver of the Zentrel package instead of the remote one. Stored "
     "persistently as 'plugins.kelvara.use_local_mode_solver'.",
     const_cast<char*>("use_local_mode_solver")},
    {"compile_circuit_time_steppers", get_setting, set_flag_setting,
     "bool: Compile circuit time steppers with numba when it is installed. Stored persistently "
     "as 'plugins.kelvara.compile_circuit_time_steppers'.",
     const_cast<char*>("compile_circuit_time_steppers")},
    {"klayout_executable", get_setting, set_executable_setting,
     "str or None: KLayout program used for DRC and LVS. When unset, it is searched on PATH and "
     "in common places. Stored persistently as 'plugins.kelvara.klayout_executable'.",
     const_cast<char*>("klayout_executable")},
    {"calibre_executable", get_setting, set_executable_setting,
     "str or None: Calibre program used for DRC. When unset, it is searched on PATH, in common "
     "places and under CALIBRE_HOME and MGC_HOME. Stored persistently as "
     "'plugins.kelvara.calibre_executable'.",
     const_cast<char*>("calibre_executable")},
    {"default_drc_lvs_engine", get_setting, set_engine_setting,
     "str or None: Engine ('klayout' or 'calibre') used when a check is called without one. When "
     "unset, the first engine found is used. Stored persistently as "
     "'plugins.kelvara.default_drc_lvs_engine'.",
     const_cast<char*>("default_drc_lvs_engine")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef SWITCH

// str(dict) of a held dictionary.
bool append_dictionary_text(std::string& text, const velt::Native* value) {
    // This reference is borrowed from the held value, so it is not released here.
    PyObject* dictionary = get_base_object(value, false);
    if (!dictionary) return false;
    PyRef str(PyObject_Str(dictionary));
    if (!str) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str.get(), &size);
    if (!utf8) return false;
    // The UTF-8 buffer belongs to `str` and dies with it, so the bytes are copied now. Passing the
    // size keeps text after an embedded NUL.
    text.append(utf8, static_cast<size_t>(size));
    return true;
}

// Returns 1 or 0, or -1 with an exception pending. A setting that holds None counts as 0 and is
// printed as False.
int setting_truth(const char* name) {
    PyRef value(config_get_setting(name));
    if (!value) return -1;
    return PyObject_IsTrue(value.get());
}

// Serves both repr() and str(). The two persistent flags come from kelvara._config, so a failure
// there makes printing fail as well.
PyObject* config_text(PyObject*) {
    KELVARA_TRY
    std::string text = "Current configuration:\n- grid: " +
                       velt::format_g(velt::to_user(velt::config.grid)) +
                       "\n- tolerance: " + velt::format_g(velt::to_user(velt::config.tolerance)) +
                       "\n- default mesh refinement: " + velt::format_g(velt::config.mesh_refinement) +
                       "\n- default technology: ";
    // The record is read directly and not through get_default_technology, so printing neither
    // creates a technology nor warns.
    text += velt::config.default_technology ? velt::config.default_technology->to_string(false) : "(unset)";
    text += "\n- default time steppers: ";
    if (!append_dictionary_text(text, velt::config.default_time_steppers.get())) return nullptr;
    text += "\n- default kwargs: ";
    if (!append_dictionary_text(text, velt::config.default_kwargs.get())) return nullptr;
    int local = setting_truth("use_local_mode_solver");
    if (local < 0) return nullptr;
    int compile = setting_truth("compile_circuit_time_steppers");
    if (compile < 0) return nullptr;
    text += std::string("\n- use local mode solver: ") + (local ? "True" : "False");
    text += std::string("\n- compile circuit time steppers: ") + (compile ? "True" : "False");
    return utf8_to_python(text);
    KELVARA_CATCH(nullptr)
}

// Failing in every case is what keeps Python code from obtaining a second, usable Config object.
int config_init(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_RuntimeError,
                    "The config class cannot be instantiated. Use 'kelvara.config' to control the "
                    "module configuration.");
    return -1;
}

// The object is a bare PyObject with its data in the global record, so there is nothing to release
// but its own memory.
void config_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

const char config_doc[] =
    "Config()\n"
    "--\n\n"
    "Global configuration, accessible as ``kelvara.config``.\n\n"
    "This class is not to be instantiated directly.";

}  // namespace

// Not a wrapper: the single instance shows the global configuration record. It cannot be made
// from Python (no allocation of its own).
PyTypeObject config_type = make_type<PyObject>({
    .name = "kelvara.Config",
    .doc = config_doc,
    .getset = config_getset,
    .init = config_init,
    .dealloc = config_dealloc,
    .repr = config_text,
    .str = config_text,
});

namespace {
TypeRegistrar register_config({type_order::Config, "Config", &config_type, false, nullptr});
}

// Returns null with an exception pending on failure. A missing argument and None go through the
// getter, so this call too may create the basic technology and warn about it.
std::shared_ptr<velt::Technology> parse_technology_or_default(PyObject* object) {
    if (!object || object == Py_None) {
        PyRef technology(get_default_technology(nullptr, nullptr));
        if (!technology) return nullptr;
        return share_of<velt::Technology>(technology.get());
    }
    if (PyObject_TypeCheck(object, &technology_type) && check_initialized(object))
        return share_of<velt::Technology>(object);
    // check_initialized leaves its own exception for an object of the right type without a core;
    // only a wrong type arrives here with none pending.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
    return nullptr;
}

namespace {
// PyDict_GetItemString without making and hashing a new key each call: the callers name their keys
// with literals, whose interned strings are kept here (a few of them; other keys are made per call).
PyObject* dict_item(PyObject* dict, const char* key) {
    // The cache compares addresses, not characters, so `key` must be a literal or other storage
    // whose text never changes: a reused buffer would find the key of its old text. Equal literals
    // at different addresses merely take two slots. Slots are never freed, and there is no lock,
    // as callers hold the GIL for the dictionary access anyway.
    static struct {
        const char* text;
        PyObject* key;
    } interned[8];
    for (auto& entry : interned) {
        if (entry.text == key) return PyDict_GetItem(dict, entry.key);
        // Slots fill from the front, so the first empty one proves the key is not cached yet.
        // After eight different addresses the loop finds neither a match nor a free slot and the
        // plain lookup below takes over.
        if (entry.text == nullptr) {
            PyObject* made = PyUnicode_InternFromString(key);
            if (!made) {
                // The error is dropped because callers read null as a missing key. The returned
                // value is borrowed from the dictionary in every branch.
                PyErr_Clear();
                return nullptr;
            }
            entry = {key, made};
            return PyDict_GetItem(dict, made);
        }
    }
    return PyDict_GetItemString(dict, key);
}
}  // namespace

// The section wins over the top level: for section "a" and name "b" it tries kwargs["a"]["b"] and
// then kwargs["b"]. A section that is missing or not a dictionary is skipped without an error. A
// stored None counts as found. If nothing is found and `required` is false, null comes back with
// no exception set by this function, so callers have to tell that from a failure.
PyObject* default_kwargs_value(const char* name, const char* section, bool required) {
    PyObject* kwargs = get_base_object(velt::config.default_kwargs.get(), false);
    if (!kwargs) return nullptr;
    if (section) {
        PyObject* group = dict_item(kwargs, section);
        if (group && PyDict_Check(group)) {
            PyObject* value = dict_item(group, name);
            if (value) {
                // The lookup gives a borrowed reference, while the caller gets one of its own that
                // outlives a later change of the dictionary.
                Py_INCREF(value);
                return value;
            }
        }
    }
    PyObject* value = dict_item(kwargs, name);
    if (value) {
        Py_INCREF(value);
        return value;
    }
    if (required) {
        if (section)
            PyErr_Format(PyExc_RuntimeError,
                         "Please set 'config.default_kwargs[\"%s\"][\"%s\"]' or "
                         "'config.default_kwargs[\"%s\"]' before trying to use it.",
                         section, name, name);
        else
            PyErr_Format(PyExc_RuntimeError,
                         "Please set 'config.default_kwargs[\"%s\"]' before trying to use it.", name);
    }
    return nullptr;
}

PyObject* config_get_setting(const char* name) {
    PyRef module(config_module());
    if (!module) return nullptr;
    return PyObject_CallMethod(module.get(), "get_setting", "s", name);
}

}  // namespace kelvara
