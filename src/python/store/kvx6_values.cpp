// Python values in files of the legacy native format (versions 1 to 6): the tagged-value reader,
// the legacy readers of the Python-held prototypes (parametric data, update dictionaries, models)
// and the decoder of legacy byte strings that encode one Python object.
#include "python/store/kvx6_values.h"

#include <string>
#include <vector>

#include "core/config.h"
#include "python/circuit/model_type.h"
#include "python/circuit/pole_residue_matrix_type.h"
#include "python/circuit/s_matrix_type.h"
#include "python/core/expression_type.h"
#include "python/core/random_variable_type.h"
#include "python/geometry/label_type.h"
#include "python/geometry/structure_methods.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/port_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/hierarchy/terminal_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/module_state.h"
#include "python/module/tuples.h"
#include "python/module/type_table.h"
#include "python/solid/structure3d_types.h"
#include "python/technology/extrusion_spec_type.h"
#include "python/technology/layer_spec_type.h"
#include "python/technology/mask_spec_type.h"
#include "python/technology/media_type.h"
#include "python/technology/port_spec_type.h"
#include "python/technology/technology_type.h"
#include "python/timedomain/time_domain_model_type.h"
#include "store/kvx6_stream.h"
#include "technology/technology.h"
#include "timedomain/time_domain_model.h"

namespace kelvara {

namespace {

enum LegacyValueTag : uint8_t {
    NoneTag = 0,
    BoolTag = 1,
    IntTag = 2,
    RealTag = 3,
    ComplexTag = 4,
    TextTag = 5,
    BytesTag = 6,
    DictTag = 7,
    TupleTag = 8,
    ListTag = 9,
    ObjectTag = 10,
    SolverTag = 11,
    RandomVariableTag = 12,
    ExpressionTag = 13,
    PatternTag = 14,
};

// Containers nest and stored objects lead to further records; damaged data must not exhaust the
// machine stack. The bound holds for one load as a whole, across the records that stored objects
// lead to (the stream bounds those to 256 levels), so it leaves room for a few levels of values in
// each record.
constexpr int max_value_depth = 1024;
constexpr char nested_too_deeply[] = "Values nested too deeply: invalid or corrupted file.";

PyObject* set_input_error() {
    PyErr_SetString(PyExc_RuntimeError, "File input error.");
    return nullptr;
}

PyObject* set_unrecognized_tag() {
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized parametric component data type: invalid or corrupted file.");
    return nullptr;
}

// A count of items of at least `min_size` bytes each that can still be in the input; false (with
// the input error set) when it cannot.
bool count_fits(velt::Kvx6Stream& stream, uint64_t count, uint64_t min_size) {
    if (stream.check_count(count, min_size)) return true;
    set_input_error();
    return false;
}

PyObject* read_value(velt::Kvx6Stream& stream, int depth);

// `count` values into a new tuple.
PyObject* read_items(velt::Kvx6Stream& stream, int depth) {
    uint64_t count = velt::Kvx6Stream::read_varint(stream.input);
    if (!count_fits(stream, count, 1)) return nullptr;
    return tuple_of_read(count, [&] { return read_value(stream, depth); });
}

PyObject* read_dict(velt::Kvx6Stream& stream, int depth) {
    uint64_t count = velt::Kvx6Stream::read_varint(stream.input);
    if (!count_fits(stream, count, 2)) return nullptr;
    return dict_of_read(count, [&] { return read_value(stream, depth); }, []() -> PyObject* { return nullptr; });
}

// The bytes of a length-prefixed payload; false with the input error set when they run out.
bool read_payload(velt::Kvx6Stream& stream, std::string& out) {
    out = velt::Kvx6Stream::read_string(stream.input);
    if (!stream.input.failed()) return true;
    set_input_error();
    return false;
}

PyObject* read_solver_object(velt::Kvx6Stream& stream) {
    std::string bytes;
    if (!read_payload(stream, bytes)) return nullptr;
    const std::shared_ptr<velt::Medium>& prototype = velt::config.medium_prototype;
    if (!prototype) {
        PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    std::shared_ptr<velt::Medium> medium =
        stream.version > 3 ? prototype->from_bytes(bytes) : prototype->from_bjdata(bytes);
    if (!medium) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return nullptr;
    }
    return base_model_object(medium, true);
}

PyObject* read_random_variable(velt::Kvx6Stream& stream, int depth) {
    uint8_t kind = stream.input.read_byte();
    if (stream.input.failed()) return set_input_error();
    PyRef name(read_value(stream, depth));
    if (!name) return nullptr;
    PyRef value_spec(read_value(stream, depth));
    if (!value_spec) return nullptr;
    PyRef value(read_value(stream, depth));
    if (!value) return nullptr;
    auto variable = std::make_shared<PyRandomVariable>();
    variable->kind = kind;
    variable->name = name.release();
    // Legacy files write None for the field a variable does not use (the specification of a fixed
    // one, the current value of the others); the field stays unset, as in a variable built in
    // Python, so that the two compare equal.
    if (value_spec.get() != Py_None) variable->value_spec = value_spec.release();
    if (value.get() != Py_None) variable->value = value.release();
    return wrap_random_variable(variable);
}

PyObject* read_expression(velt::Kvx6Stream& stream) {
    velt::ErrorHandler error;
    std::shared_ptr<velt::Expression> expression = stream.read_expression(error);
    if (raise_error_handler(error)) return nullptr;
    if (!expression) return set_input_error();
    return expression_to_python(std::make_shared<velt::Expression>(*expression));
}

// The pattern compiled from its stored arguments; the compiler's own error stands, except that
// groups nested beyond what it can compile count as damaged data, like values nested too deeply.
PyObject* read_pattern(velt::Kvx6Stream& stream, int depth) {
    PyRef items(read_items(stream, depth));
    if (!items) return nullptr;
    PyObject* pattern = PyObject_Call(module_state.re_compile, items.get(), nullptr);
    if (!pattern && PyErr_ExceptionMatches(PyExc_RecursionError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, nested_too_deeply);
    }
    return pattern;
}

// The Python counterpart of an object read as legacy kind `kind`.
PyObject* object_to_python(uint8_t kind, const std::shared_ptr<void>& object) {
    using std::static_pointer_cast;
    switch (kind) {
        case 1: return get_model_object(static_pointer_cast<velt::Model>(object));
        case 2: return base_model_object(static_pointer_cast<velt::Medium>(object), true);
        case 3: return technology_to_python(static_pointer_cast<velt::Technology>(object));
        case 4: return layer_spec_to_python(static_pointer_cast<velt::LayerSpec>(object));
        case 5: return extrusion_spec_to_python(static_pointer_cast<velt::ExtrusionSpec>(object));
        case 6: return mask_spec_to_python(static_pointer_cast<velt::MaskSpec>(object));
        case 7: return port_spec_to_python(static_pointer_cast<velt::PortSpec>(object));
        case 8: return structure_to_python(static_pointer_cast<velt::Structure>(object));
        case 9: return structure3d_to_python(static_pointer_cast<velt::Structure3D>(object));
        case 10: return port_to_python(static_pointer_cast<velt::Port>(object));
        case 11: return any_port_to_python(static_pointer_cast<velt::Port3D>(object));
        case 12: return label_to_python(static_pointer_cast<velt::Label>(object));
        case 13: return component_to_python(static_pointer_cast<velt::Component>(object));
        case 14: return reference_to_python(static_pointer_cast<velt::Reference>(object));
        case 15: return get_s_matrix_object(static_pointer_cast<velt::SMatrix>(object));
        case 16: return get_pole_residue_matrix_object(static_pointer_cast<velt::PoleResidueMatrix>(object));
        case 18: return terminal_to_python(static_pointer_cast<velt::Terminal>(object));
        case 19: return get_time_domain_model_object(static_pointer_cast<velt::TimeDomainModel>(object));
        default: return set_unrecognized_data();
    }
}

bool is_python_kind(uint8_t kind) { return kind >= 1 && kind <= 19 && kind != 17; }

PyObject* read_stored_object(velt::Kvx6Stream& stream) {
    uint8_t kind = stream.input.read_byte();
    if (stream.input.failed()) return set_input_error();
    if (!is_python_kind(kind)) {
        PyErr_SetString(PyExc_TypeError, "Unrecognized object type: invalid or corrupted file.");
        return nullptr;
    }
    velt::ErrorHandler error;
    std::shared_ptr<void> object = stream.read_object(kind, 0, error);
    return result_to_python(error, object, "Unexpected empty object: invalid or corrupted file.",
                            [kind](const std::shared_ptr<void>& read) { return object_to_python(kind, read); });
}

PyObject* read_value_body(velt::Kvx6Stream& stream, int depth) {
    velt::ByteReader& input = stream.input;
    uint8_t tag = input.read_byte();
    if (input.failed()) return set_input_error();
    switch (tag) {
        case NoneTag: Py_RETURN_NONE;
        case BoolTag: {
            uint8_t value = input.read_byte();
            if (input.failed()) return set_input_error();
            return PyBool_FromLong(value != 0);
        }
        case IntTag: {
            int64_t value = velt::Kvx6Stream::read_signed_varint(input);
            if (input.failed()) return set_input_error();
            return PyLong_FromLongLong(value);
        }
        case RealTag: {
            double value = input.read_double();
            if (input.failed()) return set_input_error();
            return PyFloat_FromDouble(value);
        }
        case ComplexTag: {
            double real = input.read_double();
            double imag = input.read_double();
            if (input.failed()) return set_input_error();
            return PyComplex_FromDoubles(real, imag);
        }
        case TextTag: {
            std::string text;
            if (!read_payload(stream, text)) return nullptr;
            return utf8_to_python(text);
        }
        case BytesTag: {
            std::string bytes;
            if (!read_payload(stream, bytes)) return nullptr;
            return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        }
        case DictTag: return read_dict(stream, depth);
        case TupleTag: return read_items(stream, depth);
        case ListTag: {
            PyRef items(read_items(stream, depth));
            return items ? PySequence_List(items.get()) : nullptr;
        }
        case ObjectTag: return read_stored_object(stream);
        case SolverTag: return read_solver_object(stream);
        case RandomVariableTag: return read_random_variable(stream, depth);
        case ExpressionTag: return read_expression(stream);
        case PatternTag: return read_pattern(stream, depth);
        default: return set_unrecognized_tag();
    }
}

// Depth of the value being read. A stored object's record reads its own values through
// kvx6_read_python_value, and those continue from here: the nesting of one load counts as a whole,
// however it alternates between values and records.
int active_depth = 0;

PyObject* read_value(velt::Kvx6Stream& stream, int depth) {
    if (depth >= max_value_depth) {
        stream.input.set_failed();
        PyErr_SetString(PyExc_RuntimeError, nested_too_deeply);
        return nullptr;
    }
    struct DepthScope {
        int outer = active_depth;
        ~DepthScope() { active_depth = outer; }
    } scope;
    active_depth = depth + 1;
    return read_value_body(stream, depth + 1);
}

}  // namespace

PyObject* kvx6_read_python_value(velt::Kvx6Stream& stream) {
    KELVARA_TRY
    return read_value(stream, active_depth);
    KELVARA_CATCH(nullptr)
}

// Legacy readers of the Python-held prototypes --------------------------------------------------

namespace {

// Reads `count` tagged values into the slots, None leaving a slot unset; false after moving the
// failure into the handler.
bool read_slots(velt::Kvx6Stream& stream, PyObject** slots[], int count, velt::ErrorHandler& error) {
    // Python code must not run under an exception left by an earlier reader.
    defer_python_error(error);
    for (int i = 0; i < count; ++i) {
        PyObject* value = kvx6_read_python_value(stream);
        if (!value) {
            if (!defer_python_error(error)) error.error("File input error.");
            return false;
        }
        if (value == Py_None)
            Py_DECREF(value);
        else
            *slots[i] = value;
    }
    return true;
}

}  // namespace

std::shared_ptr<velt::ParametricData> PyParametricData::from_kvx6(velt::Kvx6Stream& stream,
                                                                  velt::ErrorHandler& error) const {
    auto data = std::make_shared<PyParametricData>();
    PyObject** slots[3] = {&data->function_name_object, &data->kwargs, &data->random_variables};
    if (!read_slots(stream, slots, 3, error)) return nullptr;
    // Earlier releases wrote three Nones for objects without parametric data; such objects
    // come back without any, as they were built.
    if (!data->function_name_object && !data->kwargs && !data->random_variables) return nullptr;
    return data;
}

std::shared_ptr<velt::UpdateKwargs> PyUpdateKwargs::from_kvx6(velt::Kvx6Stream& stream,
                                                              velt::ErrorHandler& error) const {
    auto result = std::make_shared<PyUpdateKwargs>();
    // Legacy files hold no time-stepper keyword arguments.
    PyObject** slots[4] = {&result->dictionaries[0], &result->dictionaries[1], &result->dictionaries[2],
                           &result->dictionaries[3]};
    return read_slots(stream, slots, 4, error) ? or_shared_empty(std::move(result)) : nullptr;
}

// The legacy model constructor and the legacy byte-string decoder ---------------------------------

namespace {

// The model of the class registered under `name`, built by the class's `_from_kvx6_bytes` from the
// class's own data; empty with a Python error.
std::shared_ptr<velt::Model> build_legacy_model(const std::string& name, const std::string& data) {
    PyObject* registry = module_state.model_registry;
    if (!registry || !PyDict_Check(registry)) {
        PyErr_SetString(PyExc_RuntimeError, "Model class registry is not a dictionary.");
        return nullptr;
    }
    PyObject* cls = registered_model_class(name);
    if (!cls) return nullptr;
    PyRef held_class = PyRef::borrow(cls);
    PyRef method(PyObject_GetAttrString(cls, "_from_kvx6_bytes"));
    if (!method) {
        PyErr_Format(PyExc_AttributeError, "Unable to get method '_from_kvx6_bytes' from class '%s'.", name.c_str());
        return nullptr;
    }
    if (!PyCallable_Check(method.get())) {
        PyErr_Format(PyExc_AttributeError, "Attribute '_from_kvx6_bytes' from class '%s' must be callable.",
                     name.c_str());
        return nullptr;
    }
    PyRef bytes(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
    if (!bytes) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to build bytes object from loaded data.");
        return nullptr;
    }
    PyRef object(PyObject_CallOneArg(method.get(), bytes.get()));
    if (!object) return nullptr;
    if (!PyObject_TypeCheck(object.get(), &model_type)) {
        PyErr_Format(PyExc_RuntimeError, "Object created by '%s._from_kvx6_bytes' must be an instance of 'Model'.",
                     name.c_str());
        return nullptr;
    }
    std::shared_ptr<velt::Model> model = get_model_pointer(object.get());
    if (!model && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "Unable to build model from byte representation for class '%s'.",
                     name.c_str());
    return model;
}

}  // namespace

std::shared_ptr<velt::Model> PyModel::from_kvx6(velt::Kvx6Stream& stream, velt::ErrorHandler& error) const {
    defer_python_error(error);
    std::shared_ptr<velt::Model> model;
    try {
        velt::ByteReader& input = stream.input;
        std::string name = velt::Kvx6Stream::read_string(input);
        std::string data = velt::Kvx6Stream::read_string(input);
        if (input.failed())
            PyErr_SetString(PyExc_RuntimeError, "Error reading input data.");
        else
            model = build_legacy_model(name, data);
    } catch (...) {
        set_exception_from_current();
        model = nullptr;
    }
    if (!model) defer_python_error(error);
    return model;
}

namespace {

PyObject* kvx6_from_bytes_function(PyObject*, PyObject* args) {
    KELVARA_TRY
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_RuntimeError, "Exactly 1 positional argument expected.");
        return nullptr;
    }
    PyObject* object = PyTuple_GET_ITEM(args, 0);
    if (!PyBytes_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Object to convert must be a bytes instance.");
        return nullptr;
    }
    velt::ErrorHandler error;
    velt::Kvx6Stream stream(std::string(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))),
                            velt::AbstractKvxStream::Read, error);
    if (raise_error_handler(error)) return nullptr;
    std::vector<std::shared_ptr<velt::Technology>> technologies = stream.load_technologies(true, error);
    if (raise_error_handler(error)) return nullptr;
    if (technologies.size() == 1) {
        auto* data = dynamic_cast<PyParametricData*>(technologies[0]->parametric_data.get());
        PyObject* kwargs = data ? data->kwargs : nullptr;
        PyObject* value = kwargs && PyDict_Check(kwargs) ? PyDict_GetItemString(kwargs, "") : nullptr;
        if (value) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
    }
    PyErr_SetString(PyExc_RuntimeError, "Invalid byte-representation for Python object.");
    return nullptr;
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_kvx6_from_bytes(PyMethodDef{"_kvx6_from_bytes", kvx6_from_bytes_function, METH_VARARGS,
                                                       "_kvx6_from_bytes(obj)\n\nInternal KVX6 compatibility decoder."});

}  // namespace

}  // namespace kelvara
