/*
 * Implements the Python type for a random variable that is fixed, normal, uniform or discrete, on
 * top of a C++ core that holds Python objects. The constructor arguments choose the kind and fill
 * one of two slots: `value` for a fixed variable, `value_spec` for the others, whose `value` stays
 * unset until set_by_cdf maps a number in [0, 1] to it. Copying, comparison, repr and both record
 * formats (binary and JSON) work from the same kind and slots. The records keep the object that
 * stored_value picks for the kind, so the kind has to be known before that object is put back.
 */
#include "python/core/random_variable_type.h"

#include <algorithm>

#include "base/kvx_stream.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "core/special_functions.h"
#include "python/core/py_native.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/member_accessors.h"
#include "python/module/module_state.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// Indexed by `kind`, so the order must follow the enumerators. These words are also the "variant"
// strings of the JSON records: changing one makes fields_from_json miss it in existing records and
// fall back to Fixed.
const char* const kind_words[] = {"Fixed", "Normal", "Uniform", "Discrete"};
// The same order as kind_words, in the lower-case form that the `type` attribute returns.
const char* const kind_types[] = {"fixed", "normal", "uniform", "discrete"};

// read_fields stores whatever byte the stream holds as the kind, so it has to be checked before it
// indexes the tables above.
bool known_kind(int32_t kind) { return kind >= 0 && kind <= 3; }

// Stores a borrowed object. The new reference is taken before the old one is dropped, so assigning
// the object already in the slot cannot free it.
void replace(PyObject*& slot, PyObject* object) {
    Py_XINCREF(object);
    PyObject* old = slot;
    slot = object;
    Py_XDECREF(old);
}

// Takes ownership of `object`.
void replace_owned(PyObject*& slot, PyObject* object) {
    // The slot is updated before the old object is released, because the release may run Python
    // code that looks at this variable again. A null `object` empties the slot, which set_by_cdf
    // relies on when its arithmetic fails.
    PyObject* old = slot;
    slot = object;
    Py_XDECREF(old);
}

// The types are looked up by name at each call, and a name with no registered type is passed over.
// Instances of subclasses are accepted too.
bool parent_allowed(PyObject* parent) {
    for (const char* name : {"Component", "Technology", "Model"}) {
        PyTypeObject* type = registered_type(name);
        if (type && PyObject_TypeCheck(parent, type)) return true;
    }
    return false;
}

// An int (bool included), float or complex equal to zero.
bool is_numeric_zero(PyObject* object) {
    if (PyLong_Check(object)) {
        int overflow = 0;
        // An int too large for a long sets `overflow` and returns -1 without raising, so it ends
        // at the last test as not zero.
        long value = PyLong_AsLongAndOverflow(object, &overflow);
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return overflow == 0 && value == 0;
    }
    if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object) == 0.0;
    if (PyComplex_Check(object))
        return PyComplex_RealAsDouble(object) == 0.0 && PyComplex_ImagAsDouble(object) == 0.0;
    // Objects of other types count as nonzero without being asked, so a deviation of such a type
    // makes the variable normal.
    return false;
}

// Item `index` of the value specification (a new reference), or null with an error.
PyObject* spec_item(const PyRandomVariable& variable, Py_ssize_t index) {
    // Reached when a variable that is not fixed has never been given a specification; callers also
    // use this call just to raise the error.
    if (!variable.value_spec) {
        PyErr_SetString(PyExc_RuntimeError, "Missing random variable specification.");
        return nullptr;
    }
    return PySequence_GetItem(variable.value_spec, index);
}

// A null `text` is not a failure: it gives an empty string with `ok` true, so a variable without a
// name can still be written and printed.
std::string utf8_of(PyObject* text, bool& ok) {
    std::string out;
    ok = !text || parse_utf8(text, out);
    return out;
}

// The object a record stores: the current value of a fixed variable, else the specification.
PyObject* stored_value(const PyRandomVariable& variable) {
    // The result is a borrowed reference, and an empty slot is written as None, so a record has an
    // object in either case.
    PyObject* object = variable.kind == PyRandomVariable::Fixed ? variable.value : variable.value_spec;
    return object ? object : Py_None;
}

// The counterpart of stored_value for the readers. `kind` must be set first, since it decides
// which slot receives the object.
void set_stored_value(PyRandomVariable& variable, PyObject* object) {
    if (variable.kind == PyRandomVariable::Fixed)
        replace(variable.value, object);
    else
        replace(variable.value_spec, object);
}

}  // namespace

// Computes the new current value, stores it in `value` and returns a new reference to it, or null
// with an error set. The arithmetic goes through Python's number protocol, so bounds, means and
// deviations may be any objects that can be multiplied by a float and added.
PyObject* PyRandomVariable::set_by_cdf(double x) {
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well.
    if (!(x >= 0.0 && x <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "CDF value out of range 0 - 1.");
        return nullptr;
    }
    switch (kind) {
        // Interpolates as (1 - x)·low + x·high. With bounds 2 and 6 and x = 0.25 this is 0.75·2 +
        // 0.25·6 = 3.0; x = 0 gives 2.0 and x = 1 gives 6.0.
        case Uniform: {
            PyRef low(spec_item(*this, 0));
            if (!low) return nullptr;
            PyRef high(spec_item(*this, 1));
            if (!high) return nullptr;
            PyRef a(PyFloat_FromDouble(1.0 - x));
            if (!a) return nullptr;
            PyRef first(PyNumber_Multiply(a.get(), low.get()));
            if (!first) return nullptr;
            PyRef b(PyFloat_FromDouble(x));
            if (!b) return nullptr;
            PyRef second(PyNumber_Multiply(b.get(), high.get()));
            if (!second) return nullptr;
            // If the addition fails, this empties `value` and leaves the error set; the null test
            // after the switch then returns it.
            replace_owned(value, PyNumber_Add(first.get(), second.get()));
            break;
        }
        case Discrete: {
            if (!value_spec) return spec_item(*this, 0);
            Py_ssize_t n = PySequence_Size(value_spec);
            if (n < 0) return nullptr;
            // Splits [0, 1] into n equal parts and truncates to an index. With four values, x =
            // 0.5 gives 2 and x = 0.8 gives 3; x = 1 would give 4, one past the end, so it is
            // limited to 3.
            Py_ssize_t index = std::min<Py_ssize_t>(static_cast<Py_ssize_t>(static_cast<double>(n) * x), n - 1);
            PyObject* item = PySequence_GetItem(value_spec, index);
            if (!item) return nullptr;
            replace_owned(value, item);
            break;
        }
        case Normal: {
            // The normal quantile is infinite at 0 and 1. Keeping x just inside the interval
            // bounds the result to about 8.2 deviations on either side of the mean.
            x = std::max(std::min(x, 0.9999999999999999), 1e-16);
            PyRef mean(spec_item(*this, 0));
            if (!mean) return nullptr;
            PyRef deviation(spec_item(*this, 1));
            if (!deviation) return nullptr;
            PyRef q(PyFloat_FromDouble(velt::inverse_normal_cdf(x)));
            if (!q) return nullptr;
            PyRef product(PyNumber_Multiply(q.get(), deviation.get()));
            if (!product) return nullptr;
            // The value is mean + q·deviation. At x = 0.5 the quantile q is 0, so the result is
            // the mean.
            replace_owned(value, PyNumber_Add(product.get(), mean.get()));
            break;
        }
        // A fixed variable ignores x and keeps its value.
        default: break;
    }
    // Null here means either that the last addition failed, with its error pending, or that
    // nothing has ever been set, which is reported as None.
    if (!value) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    // The slot keeps its own reference, so the caller needs a separate one.
    Py_INCREF(value);
    return value;
}

// Returns 0, or -1 with an error set. In both branches the new object is built before `kind`
// changes, so a failed allocation leaves the variable as it was.
int PyRandomVariable::set_normal(double mean, double deviation) {
    // A zero deviation leaves a single possible value, so the variable becomes fixed at the mean,
    // as it does in parse_random_variable.
    if (deviation == 0) {
        PyObject* number = PyFloat_FromDouble(mean);
        if (!number) return -1;
        kind = Fixed;
        replace_owned(value, number);
        return 0;
    }
    PyObject* spec = Py_BuildValue("(dd)", mean, deviation);
    if (!spec) return -1;
    kind = Normal;
    replace_owned(value_spec, spec);
    return 0;
}

// Returns null with an error set if a deep copy fails. The name and the parent are shared even
// then: copying the parent would duplicate the component, technology or model that the variable
// belongs to.
std::shared_ptr<PyRandomVariable> PyRandomVariable::copy(const PyRandomVariable& variable, bool deep) {
    auto result = std::make_shared<PyRandomVariable>();
    result->kind = variable.kind;
    replace(result->name, variable.name);
    replace(result->parent, variable.parent);
    for (auto [source, target] : {std::pair{variable.value_spec, &result->value_spec},
                                  std::pair{variable.value, &result->value}}) {
        // An empty slot stays empty in the copy, so a variable that has not been evaluated remains
        // so.
        if (!source) continue;
        if (!deep) {
            replace(*target, source);
            continue;
        }
        PyObject* function = deepcopy_function();
        if (!function) return nullptr;
        PyObject* copied = PyObject_CallOneArg(function, source);
        if (!copied) return nullptr;
        replace_owned(*target, copied);
    }
    return result;
}

// The order is the kind byte, the name, then the stored object, and read_fields must follow it
// exactly. The parent is not written, nor is the current value of a variable that is not fixed, so
// both are unset after reading.
bool PyRandomVariable::write_fields(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const {
    bool ok = true;
    std::string text = utf8_of(name, ok);
    if (!ok) return false;
    velt::write_byte(out, static_cast<uint8_t>(kind));
    velt::write_string(out, text);
    PyNative holder(stored_value(*this));
    return holder.write(out, stream, error);
}

std::shared_ptr<velt::RandomVariable> PyRandomVariable::read_fields(velt::KvxStream& stream,
                                                                    velt::ErrorHandler& error) const {
    auto result = std::make_shared<PyRandomVariable>();
    result->kind = stream.read_byte();
    uint64_t length = stream.read_varint();
    // The length comes from the stream, so it is checked before that many bytes are read. The
    // general message is added only if no error has been reported yet.
    if (stream.input.failed() || !stream.check_count(length, 1, error)) {
        if (!error.failed()) error.error("Unexpected end of data in kvx stream: corrupted or invalid file.");
        return nullptr;
    }
    std::string bytes = stream.input.read_bytes(length);
    PyObject* text = text_before_nul(bytes);
    if (!text) return nullptr;
    replace_owned(result->name, text);
    // An empty holder that only gives access to `read`; the object itself arrives in the holder
    // that the call returns.
    PyNative prototype;
    std::shared_ptr<PyNative> read = to_py_native(prototype.read(stream, error));
    if (!read || !read->object()) return nullptr;
    // Depends on the kind read at the start of the record to choose between `value` and
    // `value_spec`.
    set_stored_value(*result, read->object());
    return result;
}

// Writes what write_fields writes, with the kind as a word under "variant". For a fixed variable
// the "value_spec" entry holds its current value, not a specification.
bool PyRandomVariable::fields_to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const {
    bool ok = true;
    std::string text = utf8_of(name, ok);
    if (!ok) return false;
    nlohmann::json spec;
    PyNative holder(stored_value(*this));
    if (!holder.to_json(spec, store, error)) return false;
    out = {{"variant", known_kind(kind) ? kind_words[kind] : kind_words[0]},
           {"name", std::move(text)},
           {"value_spec", std::move(spec)}};
    return true;
}

std::shared_ptr<velt::RandomVariable> PyRandomVariable::fields_from_json(const nlohmann::json& value,
                                                                         velt::Store& store,
                                                                         velt::ErrorHandler& error) const {
    auto result = std::make_shared<PyRandomVariable>();
    // `at` throws if the key is missing, and `get` below throws if the name is not a string.
    // Neither is caught here, so callers must be ready for JSON exceptions as well as a null
    // result.
    const nlohmann::json& variant = value.at("variant");
    // Stays in force when the variant is not a string or matches none of the words.
    result->kind = Fixed;
    if (variant.is_string())
        for (int32_t k = 0; k < 4; ++k)
            if (variant.get_ref<const std::string&>() == kind_words[k]) result->kind = k;
    const std::string name_text = value.at("name").get<std::string>();
    PyObject* text = utf8_to_python(name_text);
    if (!text) return nullptr;
    replace_owned(result->name, text);
    PyNative prototype;
    std::shared_ptr<PyNative> read = to_py_native(prototype.from_json(value.at("value_spec"), store, error));
    if (!read || !read->object()) return nullptr;
    set_stored_value(*result, read->object());
    return result;
}

// Checks the arguments, then picks the kind: `value` alone is fixed, `value` with `stdev` normal,
// `values` discrete and `value_range` uniform. Returns 0, or -1 with a Python error set. None
// counts as not given, so a variable fixed at None cannot be made this way.
int parse_random_variable(PyRandomVariable* variable, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "parent", "value", "stdev", "values", "value_range", nullptr};
    PyObject* name = nullptr;
    PyObject* parent = Py_None;
    PyObject* value = Py_None;
    PyObject* stdev = Py_None;
    PyObject* values = Py_None;
    PyObject* value_range = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOO:RandomVariable", const_cast<char**>(keywords),
                                     &name, &parent, &value, &stdev, &values, &value_range))
        return -1;
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'name' must be a string.");
        return -1;
    }
    if (parent != Py_None && !parent_allowed(parent)) {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'parent' must be None, or a Component, Technology, or Model instance.");
        return -1;
    }
    if (value == Py_None) {
        if (values == Py_None && value_range == Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "One of 'value', 'values', or 'value_range' must be specified.");
            return -1;
        }
        if (values != Py_None && value_range != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "Only one of 'value', 'values', or 'value_range' can be specified.");
            return -1;
        }
        // Any deviation is refused here, even zero, because without a mean it has no meaning.
        if (stdev != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "Argument 'stdev' can only be specified with 'value'.");
            return -1;
        }
    } else if (values != Py_None || value_range != Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "Only one of 'value', 'values', or 'value_range' can be specified.");
        return -1;
    }
    // A later step can still fail after these two slots are filled; random_variable_init then
    // drops the whole variable.
    replace(variable->name, name);
    replace(variable->parent, parent);

    if (value != Py_None) {
        // value=5 with stdev=0 gives a variable fixed at 5, whose value can be read at once
        // without set_by_cdf.
        if (stdev == Py_None || is_numeric_zero(stdev)) {
            variable->kind = PyRandomVariable::Fixed;
            replace(variable->value, value);
            return 0;
        }
        // Mean first, deviation second: set_by_cdf and value_spec_dict read them by these
        // positions.
        PyObject* spec = PyTuple_Pack(2, value, stdev);
        if (!spec) return -1;
        variable->kind = PyRandomVariable::Normal;
        replace_owned(variable->value_spec, spec);
        return 0;
    }
    if (values != Py_None) {
        // An object that is not a sequence and one whose length cannot be taken both give -1, so
        // one test covers them and the empty sequence. A string is a sequence too: "abc" gives
        // three values.
        Py_ssize_t n = PySequence_Check(values) ? PySequence_Size(values) : -1;
        if (n <= 0) {
            // Drops an error raised while taking the length, so that the caller sees the message
            // below instead.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "'values' must be a sequence with length greater than 0.");
            return -1;
        }
        // One value leaves nothing to choose, so values=[7] gives a variable fixed at 7 and its
        // size is 1.
        if (n == 1) {
            PyObject* item = PySequence_GetItem(values, 0);
            if (!item) return -1;
            variable->kind = PyRandomVariable::Fixed;
            replace_owned(variable->value, item);
            return 0;
        }
        // The items are copied into a tuple of the variable's own, so later changes to a list
        // passed by the caller do not alter the set of values.
        PyRef spec(PyTuple_New(n));
        if (!spec) return -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_GetItem(values, i);
            if (!item) return -1;
            // The tuple takes over the reference from PySequence_GetItem, so the item must not be
            // released here.
            PyTuple_SET_ITEM(spec.get(), i, item);
        }
        variable->kind = PyRandomVariable::Discrete;
        replace_owned(variable->value_spec, spec.release());
        return 0;
    }
    // Exactly two items are required; as with `values`, -1 stands for an object that is not a
    // sequence or has no usable length.
    Py_ssize_t n = PySequence_Check(value_range) ? PySequence_Size(value_range) : -1;
    if (n != 2) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "'value_range' must be a sequence with length 2.");
        return -1;
    }
    PyRef low(PySequence_GetItem(value_range, 0));
    if (!low) return -1;
    PyRef high(PySequence_GetItem(value_range, 1));
    if (!high) return -1;
    // PyTuple_Pack takes its own references, so the two held by `low` and `high` are still
    // released on return.
    PyObject* spec = PyTuple_Pack(2, low.get(), high.get());
    if (!spec) return -1;
    variable->kind = PyRandomVariable::Uniform;
    replace_owned(variable->value_spec, spec);
    return 0;
}

namespace {

constexpr auto variable_of = self_core<PyRandomVariable>;

// Fills a new core and attaches it only after parsing has succeeded, so a failed call leaves
// `self` as it was.
int random_variable_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    auto variable = std::make_shared<PyRandomVariable>();
    if (parse_random_variable(variable.get(), args, kwargs) < 0) return -1;
    wrapper_attach(self, std::move(variable));
    return 0;
    KELVARA_CATCH(-1)
}

using VariableName = MemberAccessors<variable_of, &PyRandomVariable::name>;
using VariableParent = MemberAccessors<variable_of, &PyRandomVariable::parent>;
using VariableValue = MemberAccessors<variable_of, &PyRandomVariable::value>;

int set_name(PyObject* self, PyObject* value, void*) {
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return -1;
    // `value` is null when Python code deletes the attribute; that is refused with the same
    // TypeError as a wrong type.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'name' must be a string.");
        return -1;
    }
    replace(variable->name, value);
    return 0;
}

int set_parent(PyObject* self, PyObject* value, void*) {
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return -1;
    // Deleting the attribute is refused as well; a variable is detached from its parent by
    // assigning None.
    if (!value || (value != Py_None && !parent_allowed(value))) {
        PyErr_SetString(PyExc_TypeError, "'parent' must be None, or a Component, Technology, or Model instance.");
        return -1;
    }
    replace(variable->parent, value);
    return 0;
}

PyObject* get_type(PyObject* self, void*) {
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return nullptr;
    if (!known_kind(variable->kind)) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid variable type.");
        return nullptr;
    }
    return PyUnicode_FromString(kind_types[variable->kind]);
}

// The keys are the constructor's keyword names, so the dict can be passed back to it; the repr
// relies on this. Returns a new dict, or null with an error set.
PyObject* value_spec_dict(const PyRandomVariable& variable) {
    switch (variable.kind) {
        case PyRandomVariable::Fixed:
            return Py_BuildValue("{sO}", "value", variable.value ? variable.value : Py_None);
        case PyRandomVariable::Normal: {
            PyRef mean(spec_item(variable, 0));
            if (!mean) return nullptr;
            PyRef deviation(spec_item(variable, 1));
            if (!deviation) return nullptr;
            // The "O" format takes references of its own, so the dict keeps the items alive after
            // `mean` and `deviation` are released.
            return Py_BuildValue("{sOsO}", "value", mean.get(), "stdev", deviation.get());
        }
        case PyRandomVariable::Uniform:
        case PyRandomVariable::Discrete:
            return Py_BuildValue("{sO}", variable.kind == PyRandomVariable::Uniform ? "value_range" : "values",
                                 variable.value_spec ? variable.value_spec : Py_None);
        default:
            PyErr_SetString(PyExc_RuntimeError, "Invalid variable type.");
            return nullptr;
    }
}

PyObject* get_value_spec(PyObject* self, void*) {
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return nullptr;
    return value_spec_dict(*variable);
}

// Normal and uniform variables have no finite count, so they fall through to None.
PyObject* random_variable_size(PyObject* self, PyObject*) {
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return nullptr;
    if (variable->kind == PyRandomVariable::Fixed) return PyLong_FromLong(1);
    if (variable->kind == PyRandomVariable::Discrete) {
        // Called only for the error it raises when the specification is missing.
        if (!variable->value_spec) return spec_item(*variable, 0);
        Py_ssize_t n = PySequence_Size(variable->value_spec);
        if (n < 0) return nullptr;
        return PyLong_FromSsize_t(n);
    }
    Py_RETURN_NONE;
}

PyObject* random_variable_set_by_cdf(PyObject* self, PyObject* args, PyObject* kwargs) {
    double cdf = 0;
    if (!parse_one_argument(args, kwargs, "d:set_by_cdf", "cdf", cdf)) return nullptr;
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return nullptr;
    KELVARA_TRY
    return variable->set_by_cdf(cdf);
    KELVARA_CATCH(nullptr)
}

// Copies the core and puts the result in a new wrapper, so evaluating the copy does not change the
// original's current value.
PyObject* copy_variable(PyObject* self, bool deep) {
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return nullptr;
    KELVARA_TRY
    std::shared_ptr<PyRandomVariable> copy = PyRandomVariable::copy(*variable, deep);
    if (!copy) return nullptr;
    return wrap_random_variable(copy);
    KELVARA_CATCH(nullptr)
}

PyObject* random_variable_copy(PyObject* self, PyObject*) { return copy_variable(self, false); }
PyObject* random_variable_deepcopy(PyObject* self, PyObject*, PyObject*) { return copy_variable(self, true); }

// Two empty slots are equal; an empty and a filled one are not. A comparison that raises, as for
// arrays whose result has no single truth value, counts as unequal and its error is dropped. The
// same object on both sides is equal without being compared, even if it is NaN.
bool same_object(PyObject* a, PyObject* b) {
    if (!a || !b) return a == b;
    int result = PyObject_RichCompareBool(a, b, Py_EQ);
    if (result < 0) {
        PyErr_Clear();
        return false;
    }
    return result == 1;
}

// The current value takes part, so two uniform variables with the same name and bounds stop being
// equal once they are evaluated at different points. The parent is left out.
bool random_variable_equal(PyObject* a, PyObject* b) {
    const PyRandomVariable* x = core_of<PyRandomVariable>(a);
    const PyRandomVariable* y = core_of<PyRandomVariable>(b);
    return x->kind == y->kind && same_object(x->name, y->name) && same_object(x->value_spec, y->value_spec) &&
           same_object(x->value, y->value);
}

PyObject* random_variable_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &random_variable_type, random_variable_equal);
}

// Gives text such as "Normal random variable 'w'". For an unknown kind the first word is left
// empty instead of raising.
PyObject* random_variable_str(PyObject* self) {
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return nullptr;
    KELVARA_TRY
    bool ok = true;
    std::string name = utf8_of(variable->name, ok);
    if (!ok) return nullptr;
    std::string text = known_kind(variable->kind) ? kind_words[variable->kind] : "";
    text += " random variable '" + name + "'";
    return utf8_to_python(text);
    KELVARA_CATCH(nullptr)
}

// Built as a constructor call, for example RandomVariable('w', **{'value': 1.0, 'stdev': 0.1}).
// The parent does not appear in it.
PyObject* random_variable_repr(PyObject* self) {
    PyRandomVariable* variable = variable_of(self);
    if (!variable) return nullptr;
    KELVARA_TRY
    PyRef spec(value_spec_dict(*variable));
    if (!spec) return nullptr;
    PyRef spec_repr(PyObject_Repr(spec.get()));
    if (!spec_repr) return nullptr;
    bool ok = true;
    std::string name = utf8_of(variable->name, ok);
    if (!ok) return nullptr;
    std::string inner = utf8_of(spec_repr.get(), ok);
    if (!ok) return nullptr;
    std::string text = "RandomVariable('" + name + "', **" + inner + ")";
    return utf8_to_python(text);
    KELVARA_CATCH(nullptr)
}

// `value`, `type` and `value_spec` have no setter and so are read-only from Python; the current
// value changes through set_by_cdf.
PyGetSetDef random_variable_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"name", VariableName::get<object_or_none>, set_name, "str: Variable name.", nullptr},
    {"parent", VariableParent::get<object_or_none>, set_parent, "Component, Technology, Model or None: Parent object.", nullptr},
    {"value", VariableValue::get<object_or_none>, nullptr, "Current value, or None when it has not been set.", nullptr},
    {"type", get_type, nullptr, "str: Variable type: 'fixed', 'normal', 'uniform' or 'discrete'.", nullptr},
    {"value_spec", get_value_spec, nullptr, "dict: Keyword arguments that specify the variable.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef random_variable_methods[] = {
    {"size", random_variable_size, METH_NOARGS,
     "size(self)\n\nNumber of possible values: 1 for fixed, the number of values for discrete\n"
     "variables and None for continuous distributions."},
    {"set_by_cdf", KELVARA_METHOD(random_variable_set_by_cdf), METH_VARARGS | METH_KEYWORDS,
     "set_by_cdf(self, cdf)\n\nSet the current value from a cumulative distribution value.\n\n"
     "Args:\n    cdf (float): Value in the range [0, 1].\n\nReturns:\n    The new current value."},
    {"__copy__", random_variable_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", KELVARA_METHOD(random_variable_deepcopy), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const char random_variable_doc[] =
    "RandomVariable(name, parent=None, *, value=None, stdev=None, values=None, value_range=None)\n\n"
    "Random variable for Monte Carlo and corner analyses.\n\n"
    "Args:\n"
    "    name (str): Variable name.\n"
    "    parent (Component, Technology, Model or None): Object the variable belongs to.\n"
    "    value: Fixed value, or the mean of a normal distribution when 'stdev' is given.\n"
    "    stdev: Standard deviation of a normal distribution.\n"
    "    values (sequence): Discrete set of values.\n"
    "    value_range (sequence): Bounds of a uniform distribution.";

}  // namespace

// The base-type flag lets Python code derive from this class.
PyTypeObject random_variable_type = make_type({
    .name = "kelvara.monte_carlo.RandomVariable",
    .doc = random_variable_doc,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .compare = random_variable_richcompare,
    .methods = random_variable_methods,
    .getset = random_variable_getset,
    .init = random_variable_init,
    .repr = random_variable_repr,
    .str = random_variable_str,
});

namespace {
// A namespace-scope object that does its work in its constructor, linking the Python type, the C++
// value type and the record tag under the name "RandomVariable".
InlineValueTypeRegistrar<velt::RandomVariable, &random_variable_type, "RandomVariable"> register_random_variable(
    type_order::RandomVariable, value_order::RandomVariable, velt::RandomVariableTag);
}  // namespace

// The way from C++ to Python for variables that already exist, such as the copies made above; it
// does not go through the constructor's argument checks.
PyObject* wrap_random_variable(const std::shared_ptr<velt::RandomVariable>& variable) {
    return wrap(variable, &random_variable_type);
}

}  // namespace kelvara
