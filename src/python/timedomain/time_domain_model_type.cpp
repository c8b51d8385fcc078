// The Python type TimeDomainModel: a pole-residue matrix discretised for a time step, stepped
// like a time stepper.
#include "python/timedomain/time_domain_model_type.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "circuit/pole_residue_matrix.h"
#include "python/circuit/pole_residue_matrix_type.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/tuples.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/timedomain/native_step.h"
#include "python/timedomain/time_series_type.h"

namespace kelvara {

namespace {

using TdmComplex = std::complex<double>;

// Gives the model behind a Python object. The functions below return their failure value on null
// without setting an error themselves, so they count on one being pending already.
constexpr auto tdm_of = self_core<velt::TimeDomainModel>;

const char tdm_time_step_required[] = "Time-stepping requires the attribute 'time_step' to be positive.";

// The model of self when it can step (it has a time step); null with an error otherwise.
velt::TimeDomainModel* tdm_ready_to_step(PyObject* self) {
    velt::TimeDomainModel* model = tdm_of(self);
    // A null model skips this test and is returned as it is, so the error already pending for it
    // is not overwritten. Zero is a legal step for a model that is only inspected, which is why
    // the test sits here and not in the constructor.
    if (model && model->time_step == 0) {
        PyErr_SetString(PyExc_TypeError, tdm_time_step_required);
        return nullptr;
    }
    return model;
}

// A model for the matrix and step; a delay that does not fit raises ValueError, memory that runs
// out MemoryError. Null with the error pending.
std::shared_ptr<velt::TimeDomainModel> make_tdm(std::shared_ptr<velt::PoleResidueMatrix> matrix, double step) {
    // Only std::length_error is turned into a Python error here. Any other exception, such as
    // std::bad_alloc, passes through, so callers must be inside KELVARA_TRY, as tdm_init and
    // tdm_copy are.
    try {
        return std::make_shared<velt::TimeDomainModel>(std::move(matrix), step);
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    }
    return nullptr;
}

// Checks run from cheapest to dearest, and the model is attached to self only once it has been
// built, so a failure before that point attaches nothing.
int tdm_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"pole_residue_matrix", "time_step", nullptr};
    PyObject* matrix = nullptr;
    double time_step = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od:TimeDomainModel", const_cast<char**>(keywords), &matrix,
                                     &time_step))
        return -1;
    if (!PyObject_TypeCheck(matrix, &pole_residue_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'pole_residue_matrix' must be a PoleResidueMatrix instance.");
        return -1;
    }
    // The right type is not enough: a Python subclass can skip the base __init__, so the matrix
    // object is checked for being initialised before share_of takes its core.
    if (!check_initialized(matrix)) return -1;
    // Zero passes on purpose. Such a model can be built and read, but tdm_ready_to_step refuses to
    // step it until time_step is set.
    if (time_step < 0) {
        PyErr_SetString(PyExc_ValueError, "Cannot have negative 'time_step'.");
        return -1;
    }
    KELVARA_TRY
    auto model = make_tdm(share_of<velt::PoleResidueMatrix>(matrix), time_step);
    if (!model) return -1;
    wrapper_attach(self, std::move(model));
    return 0;
    KELVARA_CATCH(-1)
}

// Takes one step and writes the results into the caller's outputs array; the Python return value
// is just None. time_index and shutdown are parsed so that the call signature is accepted, but
// they are not passed on to the model.
PyObject* tdm_step_single(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"inputs", "outputs", "time_index", "update_state", "shutdown", nullptr};
    PyObject *inputs = nullptr, *outputs = nullptr;
    long long time_index = 0;
    // The p format writes an int, not a bool, and leaves the variable untouched when the argument
    // is omitted, so these initial values are the defaults.
    int update_state = 1, shutdown = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|Lpp:step_single", const_cast<char**>(keywords), &inputs,
                                     &outputs, &time_index, &update_state, &shutdown))
        return nullptr;
    velt::TimeDomainModel* model = tdm_ready_to_step(self);
    if (!model) return nullptr;
    KELVARA_TRY
    TdmComplex* input_data = check_step_array(inputs, model->keys.size(), "inputs");
    if (!input_data) return nullptr;
    // Both arrays are checked against the number of keys before the model runs, so an unsuitable
    // outputs array cannot leave the state advanced with nowhere to put the results.
    TdmComplex* output_data = check_step_array(outputs, model->keys.size(), "outputs");
    if (!output_data) return nullptr;
    velt::ErrorHandler error;
    model->step_single(input_data, output_data, update_state, error);
    // The model reports trouble through the handler, not by its return value, so the handler has
    // to be turned into a Python exception before None is returned.
    if (raise_error_handler(error)) return nullptr;
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

PyObject* tdm_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    StepArguments arguments;
    if (!parse_step_arguments(args, kwargs, arguments)) return nullptr;
    velt::TimeDomainModel* model = tdm_ready_to_step(self);
    if (!model) return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::TimeSeries> series =
        step_input_series(arguments, "Argument 'inputs' must be a TimeSeries instance or None.");
    if (!series) return nullptr;
    // The reference is not read again; it is there for its lifetime, keeping self, and with it the
    // model, alive until run_step_loop has returned.
    PyRef held = PyRef::borrow(self);
    // The loop keeps no delay lines for a model: its delays live inside it.
    return run_step_loop(self, series, arguments.show_progress, nullptr);
    KELVARA_CATCH(nullptr)
}

// Works without a time step, unlike stepping. It returns a new reference to self, so calls can be
// chained.
PyObject* tdm_reset(PyObject* self, PyObject*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    model->reset();
    return Py_NewRef(self);
}

// The matrix is copied first, so the new model does not hold the same matrix object as this one.
// The model is then built afresh from the current time step, and can therefore fail with the same
// ValueError as the constructor.
PyObject* tdm_copy(PyObject* self, PyObject*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    KELVARA_TRY
    auto copy = make_tdm(model->pole_residue_matrix->copy(), model->time_step);
    if (!copy) return nullptr;
    copy->copy_properties_from(*model);
    return get_time_domain_model_object(copy);
    KELVARA_CATCH(nullptr)
}

using ModelMatrix = MemberAccessors<tdm_of, &velt::TimeDomainModel::pole_residue_matrix>;
using ModelTimeStep = MemberAccessors<tdm_of, &velt::TimeDomainModel::time_step>;

int tdm_time_step_set(PyObject* self, PyObject* value, void*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return -1;
    // Python calls a setter with a null value for "del model.time_step", so this must come before
    // the value is converted.
    if (refuse_delete(value, "time_step")) return -1;
    const double step = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 both for a failed conversion and for a real -1.0; only a
    // pending error tells them apart.
    if (step == -1.0 && PyErr_Occurred()) return -1;
    KELVARA_TRY
    try {
        // A shorter step stretches the same delay over more steps, so a model that was built
        // without trouble can still run into the length limit here. The inner try gives that case
        // the same ValueError as make_tdm before the general handler sees it.
        model->set_time_step(step);
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return -1;
    }
    return 0;
    KELVARA_CATCH(-1)
}

// The tuple order is the index order used throughout: position i names element i of the step
// arrays and row and column i of the direct matrix.
PyObject* tdm_keys_get(PyObject* self, void*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    return tuple_of(model->keys, text_object);
}

// The (input key, output key) tuple of a path.
PyObject* tdm_pair_key(const velt::TimeDomainModel& model, const velt::TimeDomainModel::Path& path) {
    const std::string& input = model.keys[path.input_index];
    const std::string& output = model.keys[path.output_index];
    // Explicit lengths keep a key whole even if it contains a null character. With keys ("a",
    // "b"), a path from input 0 to output 1 gives ("a", "b").
    return Py_BuildValue("(s#s#)", input.data(), Py_ssize_t(input.size()), output.data(), Py_ssize_t(output.size()));
}

// A dict of (input key, output key): value_of(path) for the model's paths in order.
template <class ValueOf>
PyObject* tdm_path_dict(const velt::TimeDomainModel& model, ValueOf value_of) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (const auto& path : model.paths) {
        PyRef key(tdm_pair_key(model, path));
        PyRef value(value_of(path));
        // PyDict_SetItem takes its own references, so key and value still drop theirs at the end
        // of each round. On failure the partly filled dict is released by result.
        if (!key || !value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return result.release();
}

// Several paths may join the same pair of keys, so the smallest delay of each pair is found first
// and the dict is built afterwards. With two paths from 0 to 1 of minimum delay 5 and 3, the map
// holds 5, then 3, and the dict is given 3 both times.
PyObject* tdm_path_delays_get(PyObject* self, void*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    KELVARA_TRY
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> smallest;
    for (const auto& path : model->paths) {
        // emplace leaves an existing entry alone and reports added as false; the next line then
        // lowers that entry if this path is shorter.
        auto [entry, added] = smallest.emplace(std::make_pair(path.input_index, path.output_index), path.minimum_delay());
        if (!added) entry->second = std::min(entry->second, path.minimum_delay());
    }
    return tdm_path_dict(*model, [&](const velt::TimeDomainModel::Path& path) {
        // The first loop has entered the pair of every path, so this lookup finds an entry and
        // does not insert a zero.
        return PyLong_FromUnsignedLongLong(smallest[{path.input_index, path.output_index}]);
    });
    KELVARA_CATCH(nullptr)
}

PyObject* tdm_delay_split_get(PyObject* self, void*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    return tdm_path_dict(*model, [](const velt::TimeDomainModel::Path& path) {
        // The K format reads an unsigned long long from a variadic call, where nothing converts
        // the argument, hence the cast.
        return Py_BuildValue("(Kd)", static_cast<unsigned long long>(path.whole_steps), path.fraction);
    });
}

// Returns a fresh array on each read, so writing to it does not change the model. The result is
// None while there is no time step or when the matrix has no keys.
PyObject* tdm_direct_matrix_get(PyObject* self, void*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    KELVARA_TRY
    if (model->time_step == 0 || model->keys.empty()) Py_RETURN_NONE;
    // Computed before the array is allocated, so an exception thrown here leaves no array to
    // release.
    std::vector<TdmComplex> values = model->direct_matrix();
    npy_intp dims[2] = {npy_intp(model->keys.size()), npy_intp(model->keys.size())};
    PyObject* array = PyArray_ZEROS(2, dims, NPY_COMPLEX128, 0);
    if (!array) return nullptr;
    // The array is in C order, so the values fill it row by row, one row for each output. With two
    // keys, values[1] lands at [0, 1]: output 0, input 1. The vector must not hold more than keys
    // times keys values.
    std::copy(values.begin(), values.end(),
              static_cast<TdmComplex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
    KELVARA_CATCH(nullptr)
}

PyObject* tdm_stateless_get(PyObject* self, void*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    return PyBool_FromLong(model->stateless());
}

PyObject* tdm_native_step_get(PyObject* self, void*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    // Only the raw model pointer is handed over, with no share of ownership, so whoever uses the
    // tuple must keep the model alive meanwhile.
    return native_step_tuple(reinterpret_cast<void*>(&velt::time_domain_model_native_step), model);
}

PyObject* tdm_native_error_get(PyObject* self, void*) {
    velt::TimeDomainModel* model = tdm_of(self);
    if (!model) return nullptr;
    if (model->native_error.empty()) Py_RETURN_NONE;
    return text_object(model->native_error);
}

// Both vectors must have the same length, which the caller checks first. The tolerance is
// absolute: doubles of magnitude 0.5 and above lie more than 1e-16 apart, so real values of that
// size have to match exactly.
bool tdm_values_close(const std::vector<TdmComplex>& a, const std::vector<TdmComplex>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (!(std::abs(a[i] - b[i]) <= 1e-16)) return false;
    return true;
}

// Equality includes history: state and delay line contents take part, so a model that has been
// stepped can differ from its own copy(). A model equals itself even if it holds NaN, because
// identity is tested first.
bool time_domain_models_equal(const velt::TimeDomainModel& a, const velt::TimeDomainModel& b) {
    if (&a == &b) return true;
    if (a.pole_residue_matrix != b.pole_residue_matrix &&
        !pole_residue_matrix_equal(*a.pole_residue_matrix, *b.pole_residue_matrix))
        return false;
    // These size checks also guard the loops below, which index b by the bounds of a.
    if (a.coefficients.size() != b.coefficients.size() || a.state.size() != b.state.size() ||
        a.delay_lines.size() != b.delay_lines.size() || a.keys.size() != b.keys.size() ||
        a.paths.size() != b.paths.size())
        return false;
    if (!(std::fabs(a.time_step - b.time_step) <= 1e-16)) return false;
    if (!tdm_values_close(a.coefficients, b.coefficients) || !tdm_values_close(a.state, b.state)) return false;
    for (size_t i = 0; i < a.paths.size(); ++i) {
        const uint64_t length = a.paths[i].line_length();
        if (length != b.paths[i].line_length()) return false;
        // Each line is a ring, compared from its head and not from its first slot, so equal
        // contents match even when rotated. With length 4 and heads 1 and 3, j = 2 compares slot 3
        // of a with slot 1 of b. A length of zero skips the loop, so the remainder by zero is not
        // reached.
        for (uint64_t j = 0; j < length; ++j) {
            const TdmComplex x = a.delay_lines[i * a.line_stride + (a.line_heads[i] + j) % length];
            const TdmComplex y = b.delay_lines[i * b.line_stride + (b.line_heads[i] + j) % length];
            if (!(std::abs(x - y) <= 1e-16)) return false;
        }
    }
    return true;
}

PyObject* tdm_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_compare<velt::TimeDomainModel, &time_domain_model_type, time_domain_models_equal>(self, other, op);
}

// Functions taking keywords have a third parameter that the table's function type lacks, so they
// go through KELVARA_METHOD; reset needs no such adaptation. The null entry ends the table.
PyMethodDef tdm_methods[] = {
    {"step_single", KELVARA_METHOD(tdm_step_single), METH_VARARGS | METH_KEYWORDS,
     "step_single(inputs, outputs, time_index=0, update_state=True, shutdown=False)\n\n"
     "Take a single time step on the given inputs.\n\n"
     "Args:\n"
     "    inputs (ndarray): Input values at the current time step, in ``keys`` order (complex).\n"
     "    outputs (ndarray): Array to be filled with the outputs (complex).\n"
     "    time_index (int): Time series index for the current input (unused).\n"
     "    update_state (bool): Whether to update the internal state.\n"
     "    shutdown (bool): Whether this is the last call of the run (unused)."},
    {"step", KELVARA_METHOD(tdm_step), METH_VARARGS | METH_KEYWORDS,
     "step(inputs=None, steps=0, time_step=0, show_progress=True)\n\n"
     "Run the model over a series of inputs.\n\n"
     KELVARA_STEP_ARGUMENTS_DOC},
    {"reset", tdm_reset, METH_NOARGS, "reset()\n\nClear the model's history.\n\nReturns:\n    This model."},
    KELVARA_ONE_COPY_METHODS(tdm_copy,
                             "copy()\n\nCreate a copy of this model (without its history).\n\nReturns:\n"
                             "    New copy."),
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes Python refuse assignment. Of the attributes spelled out here only time_step
// has one, since changing it goes through the model's set_time_step.
PyGetSetDef tdm_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"pole_residue_matrix", ModelMatrix::get<get_pole_residue_matrix_object>, nullptr, "PoleResidueMatrix: Underlying model (read only).", nullptr},
    {"time_step", ModelTimeStep::get<float_object>, tdm_time_step_set, "float: Time step of the discretisation.", nullptr},
    {"keys", tdm_keys_get, nullptr, "tuple[str, ...]: Input and output keys (read only).", nullptr},
    {"path_delays", tdm_path_delays_get, nullptr,
     "dict[tuple[str, str], int]: Minimum delay in time steps from each input key to each output key (read only).",
     nullptr},
    {"_direct_matrix", tdm_direct_matrix_get, nullptr,
     "ndarray | None: Direct term [output, input] of the current input (read only).", nullptr},
    {"_delay_split", tdm_delay_split_get, nullptr,
     "dict[tuple[str, str], tuple[int, float]]: Whole steps and fraction of each path delay (read only).", nullptr},
    {"_stateless", tdm_stateless_get, nullptr, "bool: Whether the outputs are the direct term alone (read only).",
     nullptr},
    {"_native_step", tdm_native_step_get, nullptr,
     "tuple[int, int, None, None]: Native step entry of the model (read only).", nullptr},
    {"_native_error", tdm_native_error_get, nullptr, "str | None: Last native step error (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char tdm_doc[] =
    "TimeDomainModel(pole_residue_matrix, time_step)\n\n"
    "Time-domain model based on a pole-residue representation of an S matrix.\n\n"
    "Args:\n"
    "    pole_residue_matrix (PoleResidueMatrix): Pole-residue model.\n"
    "    time_step (float): Time step of the discretisation (in seconds).";

}  // namespace

// Defined outside the unnamed namespace so that other sources can refer to the type, while the
// tables and functions it points to stay private to this one.
PyTypeObject time_domain_model_type = make_type({
    .name = "kelvara.TimeDomainModel",
    .doc = tdm_doc,
    .compare = tdm_richcompare,
    .methods = tdm_methods,
    .getset = tdm_getset,
    .init = tdm_init,
});

PyObject* get_time_domain_model_object(const std::shared_ptr<velt::TimeDomainModel>& model) {
    return wrap(model, &time_domain_model_type);
}

namespace {
// Not referred to again: the object exists for what its construction does. It comes after
// time_domain_model_type because objects in one source are initialised in the order of their
// definitions.
InlineValueTypeRegistrar<velt::TimeDomainModel, &time_domain_model_type, "TimeDomainModel"> register_time_domain_model(
    type_order::TimeDomainModel, value_order::TimeDomainModel, velt::TimeDomainModelTag);
}  // namespace

}  // namespace kelvara
