// The Python type LumpedModel: models described by an MNA stamp and a port map, their runner, the
// port-map reader and the stamp-to-S-matrix module function.
#include "python/circuit/lumped_model_type.h"

#include <vector>

#include "circuit/lumped_s_matrix.h"
#include "hierarchy/component.h"
#include "python/circuit/model_run.h"
#include "python/circuit/model_type.h"
#include "python/circuit/s_matrix_type.h"
#include "python/circuit/terminal_matrix_type.h"
#include "python/core/parametric_data.h"
#include "python/hierarchy/component_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/python_defined.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

const char not_initialized_in[] =
    "LumpedModel instance is not initialized in '%s'. Ensure derived __init__ calls super().__init__(...).";
const char lumped_error_prefix[] = "LumpedModel run resulted in error";
const char no_mna_result[] = "start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute.";

// The core lumped model of `self`, or null with the not-initialised RuntimeError naming `member`.
velt::LumpedModel* lumped_of(PyObject* self, const char* member) {
    // dynamic_cast of a null core gives null, so an object without a core and one whose core is
    // another kind of model end in the same error.
    auto* model = dynamic_cast<velt::LumpedModel*>(core_of<velt::Model>(self));
    if (!model) PyErr_Format(PyExc_RuntimeError, not_initialized_in, member);
    return model;
}

// The core matrix of a start_mna result: the result itself when it is an MNAMatrix, else its
// `mna_matrix` attribute when that is one; empty otherwise (a missing attribute is no error,
// other errors stay pending).
std::shared_ptr<velt::MNAMatrix> extract_mna_matrix(PyObject* result) {
    if (PyObject_TypeCheck(result, &mna_matrix_type)) return share_of<velt::MNAMatrix>(result);
    PyRef attribute(PyObject_GetAttrString(result, "mna_matrix"));
    if (!attribute) {
        // Only a missing attribute is forgiven. Callers that get an empty result must ask
        // PyErr_Occurred whether it means that there is no matrix or that the lookup failed, as
        // runner_mna_matrix and runner_s_matrix do.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return nullptr;
    }
    if (PyObject_TypeCheck(attribute.get(), &mna_matrix_type)) return share_of<velt::MNAMatrix>(attribute.get());
    return nullptr;
}

// The error of a lumped run that ended in "error": the status's "error" entry only.
void raise_lumped_run_error(PyObject* run) {
    PyRef status(PyObject_GetAttrString(run, "status"));
    // An error of the lookup is dropped: without a usable status the general message at the end is
    // raised instead.
    PyErr_Clear();
    if (status && PyDict_Check(status.get()) && PyDict_GetItemString(status.get(), "error")) {
        raise_run_error(lumped_error_prefix, run);
        return;
    }
    PyErr_Format(PyExc_RuntimeError, "%s.", lumped_error_prefix);
}

// ---- port maps ----

bool read_port_entry(PyObject* value, velt::PortMapEntry& entry) {
    Py_ssize_t size = PyTuple_Check(value) ? PyTuple_GET_SIZE(value) : 0;
    if (size != 2 && size != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "'port_map' values must be tuples of (signal_terminal, impedance) or (signal_terminal, "
                        "reference_terminal, impedance).");
        return false;
    }
    PyObject* signal = PyTuple_GET_ITEM(value, 0);
    // A null `reference` marks the two-item form from here on; it differs from Py_None, which is
    // refused below.
    PyObject* reference = size == 3 ? PyTuple_GET_ITEM(value, 1) : nullptr;
    // The impedance is the last item in both forms: index 1 in ("in", 50.0), index 2 in ("in",
    // "ref", 50.0).
    PyObject* impedance = PyTuple_GET_ITEM(value, size - 1);
    if (!PyUnicode_Check(signal)) {
        PyErr_SetString(PyExc_TypeError, "'port_map' signal terminal must be a string.");
        return false;
    }
    if (size == 3 && reference == Py_None) {
        PyErr_SetString(PyExc_TypeError, "Differential port_map entries must use a non-empty reference terminal string.");
        return false;
    }
    if (reference && !PyUnicode_Check(reference)) {
        PyErr_SetString(PyExc_TypeError, "'port_map' reference terminal must be a string or None.");
        return false;
    }
    const char* impedance_error = "'port_map' impedance must be a number (float or complex).";
    if (!PyNumber_Check(impedance)) {
        PyErr_SetString(PyExc_TypeError, impedance_error);
        return false;
    }
    Py_complex z = PyComplex_AsCComplex(impedance);
    // A failed conversion returns a real part of -1.0, which is also a legal value, so the pending
    // error decides. Whatever it was, it becomes the one impedance message.
    if (z.real == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, impedance_error);
        return false;
    }
    if (!utf8_up_to_nul(signal, entry.signal_terminal)) return false;
    if (reference) {
        if (!utf8_up_to_nul(reference, entry.reference_terminal)) return false;
    } else {
        // The ground name stands for the absent reference; port_map_entry_to_python compares with
        // it to choose the two-item form again.
        entry.reference_terminal = velt::ground_terminal_name();
    }
    // Compared after decoding, because the stored texts are what must differ. The test covers only
    // an explicitly given reference.
    if (reference && entry.reference_terminal == entry.signal_terminal) {
        PyErr_SetString(PyExc_ValueError, "A differential port_map entry must use distinct signal and reference terminals.");
        return false;
    }
    entry.impedance = {z.real, z.imag};
    return true;
}

PyObject* port_map_to_python(const velt::LumpedPortMap& port_map) {
    // An empty map reads as None, the counterpart of parse_port_map, where None adds no entries.
    if (port_map.empty()) Py_RETURN_NONE;
    PyRef result(PyDict_New());
    if (!result || !add_entries(result.get(), port_map, interned_name, port_map_entry_to_python)) return nullptr;
    return result.release();
}

// ---- the type ----

std::shared_ptr<velt::BaseType> make_lumped_model() { return std::make_shared<PyLumpedModel>(); }

std::shared_ptr<velt::ParametricData>& lumped_data_slot(velt::BaseType& core) {
    return static_cast<velt::Model&>(core).parametric_data;
}

// Sets up the core through init_python_defined. When port_map comes by name without positional
// arguments, it is taken out of the keywords and stored on the core instead, so the keywords
// passed on lack it and lumped_repr adds it back to the text. The map is parsed before the core is
// touched, so a bad one fails without changing the object.
int lumped_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0) return init_python_defined(self, args, kwargs, "LumpedModel", make_lumped_model, lumped_data_slot);
    KELVARA_TRY
    PyObject* port_map_value = kwargs ? PyDict_GetItemString(kwargs, "port_map") : nullptr;
    if (!port_map_value) return init_python_defined(self, args, kwargs, "LumpedModel", make_lumped_model, lumped_data_slot);
    PyRef held_value = PyRef::borrow(port_map_value);
    // The entry is deleted from a copy, since `kwargs` belongs to the caller.
    PyRef stored(PyDict_Copy(kwargs));
    if (!stored || PyDict_DelItemString(stored.get(), "port_map") < 0) return -1;
    velt::LumpedPortMap port_map;
    // None assigns nothing here, whereas setting the attribute to None goes through
    // lumped_set_port_map and stores an empty map.
    const bool replace = port_map_value != Py_None;
    if (replace && !parse_port_map(port_map_value, port_map)) return -1;
    // A core made by Model.__init__ is no lumped model: it has no port map to set.
    if (core_of<velt::Model>(self) && !lumped_of(self, "__init__")) return -1;
    if (init_python_defined(self, args, stored.get(), "LumpedModel", make_lumped_model, lumped_data_slot) < 0) return -1;
    // The pointer is used unchecked: an existing core passed the test above, and a missing one is
    // supplied by make_lumped_model.
    if (replace) lumped_of(self, "__init__")->port_map = std::move(port_map);
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* lumped_start_mna(PyObject*, PyObject*, PyObject*) {
    // Reached when a subclass does not override start_mna; both lumped_start and
    // PyLumpedModel::mna_matrix give call_start that method name.
    PyErr_SetString(PyExc_NotImplementedError, "Classes derived from LumpedModel must implement a 'start_mna' method.");
    return nullptr;
}

// ---- runner ----

struct RunnerObject {
    // PyObject_New runs no C++ constructors, so lumped_start builds the shared pointers in place
    // and runner_dealloc destroys them by hand. A new field of class type needs both steps.
    PyObject_HEAD
    std::shared_ptr<velt::Model> model;
    std::shared_ptr<velt::Component> component;
    // Owned and set for the runner's whole life: whatever start_mna returned, either an MNAMatrix
    // or another object that is asked for `status` and `mna_matrix`.
    PyObject* result;
    // Owned; null until runner_s_matrix first succeeds, then the cached Python object.
    PyObject* s_matrix;
};

void runner_dealloc(PyObject* self) {
    auto* runner = reinterpret_cast<RunnerObject*>(self);
    Py_CLEAR(runner->result);
    Py_CLEAR(runner->s_matrix);
    // tp_free only returns the memory, so without these calls the runner's shares in the model and
    // component would never be given up.
    runner->model.~shared_ptr();
    runner->component.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

PyObject* runner_status(PyObject* self, void*) {
    auto* runner = reinterpret_cast<RunnerObject*>(self);
    // A matrix returned directly is finished work, so success is reported without asking it for a
    // status. Otherwise the inner runner's own status is passed on, and an object without one
    // raises AttributeError.
    if (runner->s_matrix || PyObject_TypeCheck(runner->result, &mna_matrix_type))
        return Py_BuildValue("{s:s,s:d}", "message", "success", "progress", 100.0);
    return PyObject_GetAttrString(runner->result, "status");
}

PyObject* runner_mna_matrix(PyObject* self, void*) {
    KELVARA_TRY
    std::shared_ptr<velt::MNAMatrix> matrix = extract_mna_matrix(reinterpret_cast<RunnerObject*>(self)->result);
    // No matrix and no error reads as None, so a script can poll the attribute while the inner
    // runner is still working.
    if (!matrix) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    return get_mna_matrix_object(matrix);
    KELVARA_CATCH(nullptr)
}

// Converts the MNA matrix on the first successful read and keeps the Python object. The runner
// shares the core model, so a port map changed before that read is used, while a later change does
// not alter the cached result. None means that there is no S matrix to give and no error either.
PyObject* runner_s_matrix(PyObject* self, void*) {
    KELVARA_TRY
    auto* runner = reinterpret_cast<RunnerObject*>(self);
    if (runner->s_matrix) {
        Py_INCREF(runner->s_matrix);
        return runner->s_matrix;
    }
    std::shared_ptr<velt::MNAMatrix> matrix = extract_mna_matrix(runner->result);
    if (!matrix) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    // The cast is unchecked because runners are made in lumped_start, after lumped_of has accepted
    // the same object.
    auto* model = static_cast<velt::LumpedModel*>(runner->model.get());
    velt::ErrorHandler error;
    std::shared_ptr<velt::SMatrix> s = velt::mna_to_s_matrix(matrix, model->port_map, error);
    if (raise_error_handler(error)) return nullptr;
    if (!s) Py_RETURN_NONE;
    if (runner->component) {
        // The conversion is given no component, so the ports are attached here. Names found in
        // both the component and the S matrix take the component's port; the others are left as
        // the conversion made them.
        for (const auto& [name, entry] : model->port_map) {
            auto port = runner->component->ports.find(name);
            auto slot = s->ports.find(name);
            if (port != runner->component->ports.end() && slot != s->ports.end()) slot->second = port->second;
        }
    }
    PyObject* object = get_s_matrix_object(s);
    if (!object) return nullptr;
    runner->s_matrix = object;
    Py_INCREF(object);
    return object;
    KELVARA_CATCH(nullptr)
}

PyGetSetDef runner_getset[] = {
    {"status", runner_status, nullptr, "Runner status", nullptr},
    {"mna_matrix", runner_mna_matrix, nullptr, "Computed MNA matrix", nullptr},
    {"s_matrix", runner_s_matrix, nullptr, "Computed S matrix", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject lumped_model_runner_type = make_type<RunnerObject>({
    .name = "kelvara.LumpedModelRunner",
    .doc = "LumpedModel computation runner",
    .getset = runner_getset,
    .dealloc = runner_dealloc,
});

PyObject* lumped_start(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* component = nullptr;
    PyObject* frequencies_object = nullptr;
    // Only the two positional arguments are parsed here. `kwargs` goes on whole to start_mna, so
    // passing component or frequencies by keyword fails at this line.
    if (!PyArg_ParseTuple(args, "OO:start", &component, &frequencies_object)) return nullptr;
    KELVARA_TRY
    velt::LumpedModel* model = lumped_of(self, "start");
    if (!model) return nullptr;
    std::vector<double> frequencies;
    if (!parse_frequencies(frequencies_object, frequencies)) return nullptr;
    std::shared_ptr<velt::Component> core_component =
        shared_instance<velt::Component>(component, &component_type, "'component' must be a Component instance.");
    if (!core_component) return nullptr;
    // Checked before start_mna runs, so that no computation is begun without ports to express its
    // S matrix.
    if (model->port_map.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "LumpedModel.start() requires a non-empty port_map.");
        return nullptr;
    }
    PyRef result(call_start(*model, core_component.get(), frequencies, kwargs, "start_mna"));
    if (!result) return nullptr;
    auto* runner = PyObject_New(RunnerObject, &lumped_model_runner_type);
    if (!runner) return nullptr;
    // The fields hold raw memory after PyObject_New, so plain assignment would treat garbage as a
    // live pointer. All four must be set before the runner can be released, because runner_dealloc
    // reads each of them.
    new (&runner->model) std::shared_ptr<velt::Model>(share_of<velt::Model>(self));
    new (&runner->component) std::shared_ptr<velt::Component>(std::move(core_component));
    runner->result = result.release();
    runner->s_matrix = nullptr;
    return reinterpret_cast<PyObject*>(runner);
    KELVARA_CATCH(nullptr)
}

PyObject* lumped_get_port_map(PyObject* self, void*) {
    KELVARA_TRY
    velt::LumpedModel* model = lumped_of(self, "port_map");
    if (!model) return nullptr;
    return port_map_to_python(model->port_map);
    KELVARA_CATCH(nullptr)
}

int lumped_set_port_map(PyObject* self, PyObject* value, void*) {
    // A null value is how Python asks for deletion, so this test comes before anything reads
    // `value`.
    if (refuse_delete(value, "port_map")) return -1;
    KELVARA_TRY
    velt::LumpedModel* model = lumped_of(self, "port_map");
    if (!model) return -1;
    // Parsed into a local map first, so a bad entry leaves the model's map as it was; None stores
    // an empty map.
    velt::LumpedPortMap port_map;
    if (!parse_port_map(value, port_map)) return -1;
    model->port_map = std::move(port_map);
    return 0;
    KELVARA_CATCH(-1)
}

// ---- text forms and comparison ----

PyObject* lumped_repr(PyObject* self) {
    KELVARA_TRY
    auto* model = dynamic_cast<velt::LumpedModel*>(core_of<velt::Model>(self));
    auto* data = model ? dynamic_cast<PyParametricData*>(model->parametric_data.get()) : nullptr;
    // lumped_of would raise for an uninitialised object; here it gets a placeholder text with its
    // class name instead.
    if (!data || !data->kwargs) {
        PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
        if (!name) return nullptr;
        if (!PyUnicode_Check(name.get())) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid lumped model class name.");
            return nullptr;
        }
        return PyUnicode_FromFormat("%U(<uninitialized>)", name.get());
    }
    PyRef text(keyword_repr(self, data->kwargs, "lumped model"));
    if (!text || model->port_map.empty()) return text.release();
    PyRef port_map(port_map_to_python(model->port_map));
    if (!port_map) return nullptr;
    // Cuts the closing parenthesis off and puts it back after the map: "A(r=50.0)" becomes
    // "A(r=50.0, port_map={...})", and "A()" becomes "A(port_map={...})" with no comma. This
    // relies on keyword_repr ending its text with that parenthesis.
    PyRef head(PyUnicode_Substring(text.get(), 0, PyUnicode_GET_LENGTH(text.get()) - 1));
    if (!head) return nullptr;
    const bool has_keywords = PyDict_Check(data->kwargs) && PyDict_Size(data->kwargs) > 0;
    return PyUnicode_FromFormat("%U%sport_map=%R)", head.get(), has_keywords ? ", " : "", port_map.get());
    KELVARA_CATCH(nullptr)
}

// Lumped models compare only with lumped models; an uninitialised side is never equal.
PyObject* lumped_richcompare(PyObject* self, PyObject* other, int op) {
    // Orderings and foreign types give NotImplemented, which lets Python try the other operand.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, &lumped_model_type)) Py_RETURN_NOTIMPLEMENTED;
    // Here == gives False and != gives True, even for an uninitialised object compared with
    // itself.
    if (!core_of<velt::Model>(self) || !core_of<velt::Model>(other)) return PyBool_FromLong(op == Py_NE);
    return model_type.tp_richcompare(self, other, op);
}

// ---- tables ----

constexpr char lumped_model_doc[] =
    "LumpedModel(*, port_map=None, **kwargs)\n\n"
    "Abstract lumped model class for computing MNA (Modified Nodal Analysis) stamps.\n\n"
    "Derived classes must derive from ``LumpedModel``, implement ``start_mna`` returning an\n"
    ":class:`MNAMatrix` or a runner with a ``status`` dictionary and an ``mna_matrix`` attribute, call\n"
    "``super().__init__`` with all their parameters as keyword arguments, and be registered with\n"
    ":func:`register_model_class` before they are used in a kvx file.\n\n"
    "Each entry of ``port_map`` defines one port:\n\n"
    "- ground-referenced: ``(signal_terminal, impedance)``;\n"
    "- differential: ``(signal_terminal, reference_terminal, impedance)``. An empty reference text is\n"
    "  the terminal named by the empty text, not ground.\n\n"
    "Both terminals of a port must exist in the returned :class:`MNAMatrix`.\n\n"
    "Example:\n"
    "    >>> import numpy\n"
    "    >>> class RCFilterLumpedModel(kr.LumpedModel):\n"
    "    ...     def __init__(self, *, r=50.0, c=1e-12, port_map=None):\n"
    "    ...         super().__init__(r=r, c=c, port_map=port_map)\n"
    "    ...         self.r, self.c = r, c\n"
    "    ...     def start_mna(self, component, frequencies, **kwargs):\n"
    "    ...         g = 1 / self.r\n"
    "    ...         yc = -2j * numpy.pi * numpy.asarray(frequencies) * self.c  # capacitor admittance\n"
    "    ...         elements = {('in', 'in'): g + 0 * yc, ('in', 'out'): -g + 0 * yc,\n"
    "    ...                     ('out', 'in'): -g + 0 * yc, ('out', 'out'): g + yc}\n"
    "    ...         return kr.MNAMatrix(frequencies, elements, {'in': None, 'out': None})\n"
    "    >>> kr.register_model_class(RCFilterLumpedModel)\n"
    "    >>> model = RCFilterLumpedModel(port_map={'P0': ('in', 50.0), 'P1': ('out', 50.0)})";

PyMethodDef lumped_model_methods[] = {
    {"start_mna", KELVARA_METHOD(lumped_start_mna), METH_VARARGS | METH_KEYWORDS,
     "start_mna(self, component, frequencies, **kwargs)\n\nStart the MNA matrix computation for this lumped "
     "model.\n\nReturns an MNAMatrix, or a runner with a ``status`` dictionary and, once finished, an "
     "``mna_matrix`` attribute. Terminal names that begin with an underscore are reserved for auxiliary "
     "branch-current variables (an inductor's branch current, for one); physical node names must not begin "
     "with one."},
    {"start", KELVARA_METHOD(lumped_start), METH_VARARGS | METH_KEYWORDS,
     "start(self, component, frequencies, **kwargs)\n\nStart the S-matrix computation for this lumped model."},
    {"s_matrix", KELVARA_METHOD(model_method_s_matrix), METH_VARARGS | METH_KEYWORDS,
     "s_matrix(self, component, frequencies, show_progress=True, model_kwargs={})\n\n"
     "Compute the S matrix for a component using this lumped model."},
    {"setup_time_stepper", KELVARA_METHOD(model_method_setup_time_stepper), METH_VARARGS | METH_KEYWORDS,
     "Set up a time stepper for time-domain simulation."},
    {"update", KELVARA_METHOD(model_method_update), METH_VARARGS | METH_KEYWORDS,
     "update(self, *args, **kwargs)\n\nUpdate this lumped model."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef lumped_model_getset[] = {
    {"port_map", lumped_get_port_map, lumped_set_port_map,
     "dict[str, tuple] | None: Mapping from port names to (signal_terminal, impedance) or (signal_terminal, "
     "reference_terminal, impedance) tuples.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Lumped models are models in Python: the base is set before the types are readied.
void prepare_lumped_model_type() {
    lumped_model_type.tp_base = &model_type;
    lumped_model_type.tp_dealloc = model_instance_dealloc;
    // Copied when this function runs, so model_type must have its tp_str by then.
    lumped_model_type.tp_str = model_type.tp_str;
}

PyObject* mna_to_s_function(PyObject*, PyObject* args) {
    PyObject* mna = nullptr;
    PyObject* port_map_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_mna_to_s", &mna, &port_map_object)) return nullptr;
    KELVARA_TRY
    if (!PyObject_TypeCheck(mna, &mna_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'mna' must be an 'MNAMatrix' instance.");
        return nullptr;
    }
    velt::LumpedPortMap port_map;
    if (!parse_port_map(port_map_object, port_map)) return nullptr;
    velt::ErrorHandler error;
    std::shared_ptr<velt::SMatrix> result = velt::mna_to_s_matrix(share_of<velt::MNAMatrix>(mna), port_map, error);
    return result_to_python(error, result, "Failed to convert the MNA matrix to an S matrix.", get_s_matrix_object);
    KELVARA_CATCH(nullptr)
}

TypeRegistrar register_lumped_model(
    {type_order::LumpedModel, "LumpedModel", &lumped_model_type, true, prepare_lumped_model_type});
TypeRegistrar register_lumped_model_runner(
    {type_order::LumpedModelRunner, "LumpedModelRunner", &lumped_model_runner_type, false, nullptr});

FunctionRegistrar register_mna_to_s(PyMethodDef{
    "_mna_to_s", mna_to_s_function, METH_VARARGS,
    "_mna_to_s(mna, port_map)\n\nThe S matrix of an MNA matrix seen through a port map, at the map's reference "
    "impedances.\n\nInternal helper of terminal-island solving; no component ports are attached."});

}  // namespace

// No base or dealloc is given here: prepare_lumped_model_type fills both. Py_TPFLAGS_BASETYPE must
// stay, as start_mna has to come from a Python subclass.
PyTypeObject lumped_model_type = make_type({
    .name = "kelvara.LumpedModel",
    .doc = lumped_model_doc,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .compare = lumped_richcompare,
    .methods = lumped_model_methods,
    .getset = lumped_model_getset,
    .init = lumped_init,
    .repr = lumped_repr,
});

// None returns true without touching `out`, so callers pass a fresh map to have it mean empty. On
// failure `out` may already hold earlier entries and must be discarded.
bool parse_port_map(PyObject* object, velt::LumpedPortMap& out) {
    if (object == Py_None) return true;
    if (!PyDict_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "'port_map' must be a dict.");
        return false;
    }
    // Reading an impedance can run Python code such as __complex__, so the dict is held by a
    // reference of its own for the loop.
    PyRef held = PyRef::borrow(object);
    // The entry is read before the name is decoded.
    return for_each_dict_item(object, [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "'port_map' keys must be strings (port names).");
            return false;
        }
        velt::PortMapEntry entry;
        if (!read_port_entry(value, entry)) return false;
        std::string name;
        if (!utf8_up_to_nul(key, name)) return false;
        // If two keys decode to the same name, the later entry replaces the earlier.
        out[std::move(name)] = std::move(entry);
        return true;
    });
}

PyObject* port_map_entry_to_python(const velt::PortMapEntry& entry) {
    // A zero imaginary part gives a plain float, so an impedance set as 50+0j comes back as 50.0,
    // while 50+5j stays complex.
    PyRef impedance(entry.impedance.imag() == 0 ? PyFloat_FromDouble(entry.impedance.real())
                                                : PyComplex_FromDoubles(entry.impedance.real(), entry.impedance.imag()));
    if (!impedance) return nullptr;
    // An entry whose reference is the ground name takes the two-item form, even if it was given
    // with three items.
    if (entry.reference_terminal == velt::ground_terminal_name())
        return Py_BuildValue("(s#O)", entry.signal_terminal.data(), static_cast<Py_ssize_t>(entry.signal_terminal.size()),
                             impedance.get());
    return Py_BuildValue("(s#s#O)", entry.signal_terminal.data(), static_cast<Py_ssize_t>(entry.signal_terminal.size()),
                         entry.reference_terminal.data(), static_cast<Py_ssize_t>(entry.reference_terminal.size()),
                         impedance.get());
}

// The run protocol over the Python `start_mna`.
std::shared_ptr<velt::MNAMatrix> PyLumpedModel::mna_matrix(velt::Component* component,
                                                           const std::vector<double>& frequencies, bool show_progress,
                                                           _object* model_kwargs, velt::ErrorHandler& error) {
    // The text ends in a carriage return, so later progress output overwrites it on the same line.
    if (show_progress) print_progress_text("Starting...\r");
    // Failure here is left as the pending Python error; `error` is not filled.
    PyRef run(call_start(*this, component, frequencies, model_kwargs, "start_mna"));
    if (!run) return nullptr;
    if (PyObject_TypeCheck(run.get(), &mna_matrix_type)) {
        if (show_progress) print_progress_text("Progress: 100% \n");
        return share_of<velt::MNAMatrix>(run.get());
    }
    return poll_run(
        run.get(), show_progress, "LumpedModel", &mna_matrix_type,
        [&] {
            std::shared_ptr<velt::MNAMatrix> matrix = extract_mna_matrix(run.get());
            // Set only when no exception is pending, so that an error raised by the `mna_matrix`
            // attribute is not covered by the general message.
            if (!matrix && !PyErr_Occurred()) error.error(no_mna_result);
            return matrix;
        },
        [&](const std::string& message) {
            if (message == "error") {
                // An exception already pending is kept, as raise_lumped_run_error would clear it.
                if (!PyErr_Occurred()) raise_lumped_run_error(run.get());
            } else {
                raise_unfinished_run(message, run.get(), lumped_error_prefix, "LumpedModel");
            }
        });
}

}  // namespace kelvara
