/*
 * Makes velt::Expression a Python callable that turns parameter values into one float or an array.
 * Construction parses the parameter names and expression items, compiles them and attaches the
 * core object only once all of that has worked. The core keeps one list of entries, with the first
 * parameter_count being the parameters and the rest the expressions; calls, getters and comparison
 * all rely on that split. A call evaluates into those same entries and then reads the results back
 * from them.
 */
#include "python/core/expression_type.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/type_tag.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// The wrapper layout followed by the object's own call entry.
struct ExpressionObject {
    // The first members must match the common wrapper layout, because shared wrapper code reaches
    // the core through it. Python finds the call entry by its offset in the object, so each
    // instance carries the pointer and construct_fields has to set it before the object can be
    // called.
    PyObject_HEAD
    std::shared_ptr<velt::BaseType> core;
    vectorcallfunc vectorcall;

    void construct_fields();
    // A function pointer owns nothing, so this type has nothing extra to release.
    void destroy_fields() {}
};

// offsetof, used for vectorcall_offset in the type below, is only guaranteed to work on
// standard-layout types.
static_assert(std::is_standard_layout_v<ExpressionObject>);

// Gives null with an exception pending for an object without a core, so the methods return at once
// on null.
constexpr auto expression_of = self_core<velt::Expression>;

// A string is tested first because it is a sequence too: "xy" must be one parameter and not "x"
// and "y". On failure `names` may be partly filled, and the caller discards it.
bool parse_parameters(PyObject* parameter, std::vector<std::string>& names) {
    std::string name;
    if (PyUnicode_Check(parameter)) {
        if (!parse_utf8(parameter, name)) return false;
        names.push_back(std::move(name));
        return true;
    }
    if (!PySequence_Check(parameter)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'parameter' must be a string or sequence of strings.");
        return false;
    }
    Py_ssize_t count = PySequence_Size(parameter);
    if (count < 0) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(parameter, i));
        if (!item) return false;
        if (!PyUnicode_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "Item 'parameter[%zd]' is not a string.", i);
            return false;
        }
        if (!parse_utf8(item.get(), name)) return false;
        names.push_back(std::move(name));
    }
    return true;
}

// Accepts a text, a (name, text) pair or a (name, number) pair. An entry with empty text is a
// constant whose number is in `value`; get_expressions and expression_equal depend on that
// convention. For example, ("a", 2.5) is stored with text "" and value 2.5.
bool add_item(velt::Expression& expression, PyObject* item) {
    std::string name, text;
    if (PyUnicode_Check(item)) {
        if (!parse_utf8(item, text)) return false;
        // Counts the expressions added so far, named ones included, so the number is the position
        // in the result. With 2 parameters and 3 entries the next text becomes "unnamed_1".
        size_t present = expression.entries.size() - expression.parameter_count;
        expression.append_entry("unnamed_" + std::to_string(present), std::move(text), 0.0);
        return true;
    }
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) {
        PyObject* first = PyTuple_GET_ITEM(item, 0);
        PyObject* second = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(first)) {
            PyErr_SetString(PyExc_TypeError, "Expression tuples must contain a name string as first item.");
            return false;
        }
        if (!parse_utf8(first, name)) return false;
        if (PyUnicode_Check(second)) {
            if (!parse_utf8(second, text)) return false;
            expression.append_entry(std::move(name), std::move(text), 0.0);
            return true;
        }
        double value = PyFloat_AsDouble(second);
        // -1.0 is also a valid number, so the pending exception decides. It is replaced by one
        // that names the argument's expected form. Integers are accepted, since PyFloat_AsDouble
        // converts them.
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "Expression tuples must contain an expression string or float value as second item.");
            return false;
        }
        expression.append_entry(std::move(name), std::string(), value);
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those.");
    return false;
}

int expression_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"parameter", "expression", nullptr};
    PyObject* parameter = nullptr;
    PyObject* items = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Expression", const_cast<char**>(keywords), &parameter,
                                     &items))
        return -1;
    KELVARA_TRY
    std::vector<std::string> names;
    if (!parse_parameters(parameter, names)) return -1;
    auto expression = std::make_shared<velt::Expression>(names);
    // Only a real list holds several items. A tuple is read as a single pair, so a tuple of three
    // texts is refused by add_item.
    if (PyList_Check(items)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            // Converting an item may run Python code, such as a __float__ method, that changes the
            // list. The item is therefore held during the call, and the list size is read again on
            // each pass.
            PyRef item = PyRef::borrow(PyList_GET_ITEM(items, i));
            if (!add_item(*expression, item.get())) return -1;
        }
    } else if (!add_item(*expression, items)) {
        return -1;
    }
    velt::ErrorHandler error;
    // Compilation needs the complete list of entries, and its errors are collected in the handler
    // and then raised as a Python exception. Attaching comes last, so a failed __init__ does not
    // give the object a half-built core.
    expression->compile(error);
    if (raise_error_handler(error)) return -1;
    wrapper_attach(self, std::move(expression));
    return 0;
    KELVARA_CATCH(-1)
}

// Uses the vectorcall convention: `args` holds the positional values followed directly by the
// keyword values, and `kwnames` holds the names of the latter. The count in `nargsf` can carry a
// flag bit, which PyVectorcall_NARGS removes.
PyObject* expression_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    velt::Expression* expression = expression_of(self);
    if (!expression) return nullptr;
    KELVARA_TRY
    const size_t parameters = expression->parameter_count;
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (static_cast<size_t>(given) > parameters) {
        PyErr_Format(PyExc_RuntimeError, "Expression has only %zu parameters, but %zd arguments were provided.",
                     parameters, given);
        return nullptr;
    }
    std::vector<double> values(parameters, 0.0);
    // Marks the parameters that already have a value, so that giving one both by position and by
    // name is an error. A parameter that is not given keeps 0.0.
    std::vector<char> set(parameters, 0);
    for (Py_ssize_t i = 0; i < given; ++i) {
        double value = PyFloat_AsDouble(args[i]);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        values[i] = value;
        set[i] = 1;
    }
    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::string name;
        if (!parse_utf8(key, name)) return nullptr;
        // The search stops at the end of the parameters, so the name of an expression is not
        // accepted as a keyword.
        size_t index = 0;
        while (index < parameters && expression->entries[index].name != name) ++index;
        if (index == parameters) {
            PyErr_Format(PyExc_KeyError, "'%s' is not a valid parameter name.", name.c_str());
            return nullptr;
        }
        if (set[index]) {
            PyErr_Format(PyExc_KeyError, "Parameter '%s' is already set.", name.c_str());
            return nullptr;
        }
        // For f(1, b=2), `given` is 1 and the value of b is args[1].
        double value = PyFloat_AsDouble(args[given + k]);
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Keyword argument values must be floats.");
            return nullptr;
        }
        values[index] = value;
        set[index] = 1;
    }
    // The results are written into the entries of the expression itself, from where they are read
    // below.
    expression->evaluate(values);
    const size_t results = expression->entries.size() - parameters;
    // With one expression the last entry is that expression, and a plain float is returned instead
    // of an array of length 1.
    if (results == 1) return PyFloat_FromDouble(expression->entries.back().value);
    npy_intp dims[1] = {static_cast<npy_intp>(results)};
    PyObject* array = new_return_array(1, dims, NPY_DOUBLE);
    if (!array) return nullptr;
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (size_t i = 0; i < results; ++i) data[i] = expression->entries[parameters + i].value;
    return array;
    KELVARA_CATCH(nullptr)
}

void ExpressionObject::construct_fields() { vectorcall = expression_call; }

PyObject* get_parameters(PyObject* self, void*) {
    velt::Expression* expression = expression_of(self);
    if (!expression) return nullptr;
    KELVARA_TRY
    return list_of(std::span(expression->entries).first(expression->parameter_count),
                   [](const velt::ExpressionEntry& entry) { return utf8_to_python(entry.name); });
    KELVARA_CATCH(nullptr)
}

// Constants come back as (name, number) and the others as (name, text), the same pairs that the
// constructor accepts, so the list can be passed to it again.
PyObject* get_expressions(PyObject* self, void*) {
    velt::Expression* expression = expression_of(self);
    if (!expression) return nullptr;
    KELVARA_TRY
    return list_of(std::span(expression->entries).subspan(expression->parameter_count),
                   [](const velt::ExpressionEntry& entry) -> PyObject* {
                       PyRef name(utf8_to_python(entry.name));
                       if (!name) return nullptr;
                       PyRef second(entry.text.empty() ? PyFloat_FromDouble(entry.value) : utf8_to_python(entry.text));
                       if (!second) return nullptr;
                       return PyTuple_Pack(2, name.get(), second.get());
                   });
    KELVARA_CATCH(nullptr)
}

PyObject* expression_copy(PyObject* self, PyObject*) {
    velt::Expression* expression = expression_of(self);
    if (!expression) return nullptr;
    KELVARA_TRY
    return expression_to_python(expression->copy());
    KELVARA_CATCH(nullptr)
}

// Parameters are compared by name and expressions by name and text. The value counts only for
// constants, because for a text it is just the result of the last call: two equal expressions stay
// equal after being called with different arguments. A NaN constant makes two separate objects
// unequal.
bool expression_equal(PyObject* a, PyObject* b) {
    const velt::Expression* x = core_of<velt::Expression>(a);
    const velt::Expression* y = core_of<velt::Expression>(b);
    if (x == y) return true;
    if (x->parameter_count != y->parameter_count || x->entries.size() != y->entries.size()) return false;
    for (size_t i = 0; i < x->entries.size(); ++i) {
        const velt::ExpressionEntry& p = x->entries[i];
        const velt::ExpressionEntry& q = y->entries[i];
        if (p.name != q.name) return false;
        if (i < x->parameter_count) continue;
        if (p.text != q.text) return false;
        if (p.text.empty() && !(p.value == q.value)) return false;
    }
    return true;
}

PyObject* expression_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &expression_type, expression_equal);
}

PyGetSetDef expression_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"parameters", get_parameters, nullptr, "list[str]: Parameter names.", nullptr},
    {"expressions", get_expressions, nullptr,
     "list[tuple]: Named expressions as (name, text) or (name, value) pairs.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef expression_methods[] = {
    KELVARA_ONE_COPY_METHODS(expression_copy,
                             "copy(self)\n\nCreate a copy of this expression.\n\nReturns:\n    Expression: Copy."),
    {nullptr, nullptr, 0, nullptr},
};

const char expression_doc[] =
    "Expression(parameter, expression)\n\n"
    "Numerical function of one or more named parameters.\n\n"
    "Args:\n"
    "    parameter (str or sequence of str): Parameter names.\n"
    "    expression: An expression text, a (name, text) or (name, value) tuple, or a list of those.\n"
    "      Expressions are evaluated in order; each can use the parameters and the expressions\n"
    "      before it. Unnamed expressions are named 'unnamed_<index>'.\n\n"
    "Calling the object with the parameter values (by position or name) returns the value of\n"
    "the single expression, or an array with the values of all expressions.";

}  // namespace

PyTypeObject expression_type = make_type<ExpressionObject>({
    .name = "kelvara.Expression",
    .doc = expression_doc,
    .compare = expression_richcompare,
    .methods = expression_methods,
    .getset = expression_getset,
    .init = expression_init,
    .vectorcall_offset = offsetof(ExpressionObject, vectorcall),
});

namespace {
InlineValueTypeRegistrar<velt::Expression, &expression_type, "Expression"> register_expression(
    type_order::Expression, value_order::Expression, velt::ExpressionTag);
}  // namespace

PyObject* expression_to_python(const std::shared_ptr<velt::Expression>& expression) { return wrap(expression, &expression_type); }

}  // namespace kelvara
