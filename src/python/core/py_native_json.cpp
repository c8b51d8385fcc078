// The JSON form of PyNative values in the store document: bare JSON for values that read back
// unambiguously, typed objects ({"type": ...}) for the rest.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_records.h"
#include "base/store.h"
#include "base/text_format.h"
#include "python/core/py_native.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/module_state.h"
#include "python/technology/media_type.h"

namespace kelvara {

namespace {

using nlohmann::json;

const char unsupported_message[] =
    "Parameter type not supported for serialization: %R. Parametric components must only use "
    "the following as parameters: None, bool, int, float, complex, str, bytes, tuple, list, "
    "dict, re.Pattern, most kelvara objects, and zentrel objects. Sequence-like types are "
    "converted to lists.";

// Deepest nesting of containers accepted in a JSON form (writing and reading alike).
constexpr int max_json_depth = 1000;

json typed(const char* type) {
    json out = json::object();
    out["type"] = type;
    return out;
}

bool value_to_json(json& out, PyObject* object, velt::Store& store, velt::ErrorHandler& error);

// `tuple` must be a real tuple, because the unchecked macros are used. Its items are borrowed, so
// the caller has to keep it alive throughout.
bool items_to_json(json& array, PyObject* tuple, velt::Store& store, velt::ErrorHandler& error) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        json item;
        if (!value_to_json(item, PyTuple_GET_ITEM(tuple, i), store, error)) return false;
        array.push_back(std::move(item));
    }
    return true;
}

bool integer_to_json(json& out, PyObject* object) {
    long long value = PyLong_AsLongLong(object);
    // -1 is a valid result as well as the error mark, hence the second test. An int outside the
    // signed 64-bit range fails here with Python's OverflowError instead of being shortened.
    if (value == -1 && PyErr_Occurred()) return false;
    // Integers need the typed form because the reader turns a bare JSON number into a float: a
    // bare 3 would come back as 3.0.
    out = typed("integer");
    out["value"] = static_cast<int64_t>(value);
    return true;
}

bool complex_to_json(json& out, Py_complex value) {
    out = typed("complex");
    out["real"] = value.real;
    out["imag"] = value.imag;
    return true;
}

// A finite float is a JSON number. JSON has no NaN or infinity (the library would write null,
// which reads back as None), so those go in the typed form {"type": "float", "value": text}.
bool float_to_json(json& out, double value) {
    if (std::isfinite(value)) {
        out = value;
        return true;
    }
    out = typed("float");
    out["value"] = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    return true;
}

bool number_to_json(json& out, PyObject* object) {
    NumberLike number;
    if (!classify_number_like(object, number)) return false;
    switch (number.kind) {
        case NumberLike::Complex: return complex_to_json(out, number.complex);
        case NumberLike::Integer:
            out = typed("integer");
            out["value"] = static_cast<int64_t>(number.integer);
            return true;
        case NumberLike::Real: return float_to_json(out, number.real);
        // Only IntObject is left here. Its value may exceed 64 bits, and integer_to_json does that
        // check and leaves the error pending.
        default: return integer_to_json(out, number.int_object.get());
    }
}

bool solver_to_json(json& out, PyObject* object) {
    out = typed("zentrel");
    out["value"] = nullptr;
    std::string raw;
    if (!solver_object_bytes(object, raw)) return false;
    // Bytes that start with two zero bytes carry JSON text after them, which is embedded as a JSON
    // value so that it stays readable in the document. Other bytes are stored as a base64 string.
    // solver_from_json tells the two apart by whether "value" is a string.
    if (raw.size() >= 2 && raw[0] == 0 && raw[1] == 0) {
        // Parsing runs without exceptions, so bad text comes back as a discarded value and is
        // turned into a Python error.
        json inline_value = json::parse(raw.begin() + 2, raw.end(), nullptr, false);
        if (inline_value.is_discarded()) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid JSON in zentrel object bytes.");
            return false;
        }
        out["value"] = std::move(inline_value);
    } else {
        out["value"] = velt::base64_encode(raw);
    }
    return true;
}

bool pattern_to_json(json& out, PyObject* object) {
    PyRef pattern(PyObject_GetAttrString(object, "pattern"));
    if (!pattern) return false;
    PyRef flags(PyObject_GetAttrString(object, "flags"));
    if (!flags) return false;
    std::string text;
    if (!utf8_up_to_nul(pattern.get(), text)) return false;
    long long flag_value = PyLong_AsLongLong(flags.get());
    if (flag_value == -1 && PyErr_Occurred()) return false;
    out = typed("regex");
    out["pattern"] = std::move(text);
    out["flags"] = static_cast<int64_t>(flag_value);
    return true;
}

// Handles what value_to_json has not already dealt with as a scalar, and runs inside the recursion
// level entered there. The order of the tests matters: exact container forms come first, then
// registered kinds, solver objects and patterns, and only then the broad protocols. An object that
// supports both the sequence and the number protocol, as array types may, is therefore written as
// a list.
bool value_to_json_body(json& out, PyObject* object, velt::Store& store, velt::ErrorHandler& error) {
    if (PyTuple_Check(object)) {
        json values = json::array();
        if (!items_to_json(values, object, store, error)) return false;
        out = typed("tuple");
        out["values"] = std::move(values);
        return true;
    }
    if (PyList_Check(object)) {
        // Converting an item can run Python code that changes the list, so the loop works on a
        // tuple snapshot, which also keeps the items alive.
        PyRef items(PyList_AsTuple(object));
        if (!items) return false;
        out = json::array();
        return items_to_json(out, items.get(), store, error);
    }
    if (PyDict_Check(object)) {
        // Entries are stored as [key, value] pairs rather than as JSON members, because a key may
        // be any supported value and JSON member names are strings only. {1: "a"} becomes {"type":
        // "dict", "values": [[{"type": "integer", "value": 1}, "a"]]}.
        json values = json::array();
        if (!for_each_dict_item(object, [&](PyObject* key_object, PyObject* value_object) {
                json key, value;
                if (!value_to_json(key, key_object, store, error) || !value_to_json(value, value_object, store, error))
                    return false;
                values.push_back(json::array({std::move(key), std::move(value)}));
                return true;
            }))
            return false;
        out = typed("dict");
        out["values"] = std::move(values);
        return true;
    }
    if (const CoreValueKind* kind = core_value_kind_of(object)) {
        if (!kind->to_json) {
            PyErr_Format(PyExc_TypeError, unsupported_message, object);
            return false;
        }
        json data = kind->to_json(store, object, error);
        // The kind returns JSON rather than a status, so a pending exception is the sign of
        // failure and has to be tested before the data is used.
        if (PyErr_Occurred()) return false;
        // A kind stored by reference contributes only its id, and the record itself stays
        // elsewhere in the store; other kinds embed their whole record under "data".
        // typed_from_json checks the same flag, so the two forms cannot be exchanged for one
        // another.
        out = typed(kind->json_reference ? "kelvara_ref" : "kelvara");
        out[kind->json_reference ? "id" : "data"] = std::move(data);
        return true;
    }
    if (is_solver_object_quiet(object))
        return solver_to_json(out, object);
    if (is_instance_quiet(object, module_state.re_pattern)) return pattern_to_json(out, object);
    if (PySequence_Check(object)) {
        out = json::array();
        Py_ssize_t count = PySequence_Size(object);
        if (count < 0) return false;
        // The size is read once. Should the object shrink meanwhile, PySequence_GetItem raises and
        // the conversion fails.
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyRef item(PySequence_GetItem(object, i));
            if (!item) return false;
            json value;
            if (!value_to_json(value, item.get(), store, error)) return false;
            out.push_back(std::move(value));
        }
        return true;
    }
    if (PyNumber_Check(object)) return number_to_json(out, object);
    PyErr_Format(PyExc_TypeError, unsupported_message, object);
    return false;
}

// Entry point for every value, nested ones included. False means failure, usually with a Python
// error pending. None, finite floats, strings and lists use bare JSON; the other types get a typed
// object so that the reader can tell them apart.
bool value_to_json(json& out, PyObject* object, velt::Store& store, velt::ErrorHandler& error) {
    if (!object || object == Py_None) {
        out = nullptr;
        return true;
    }
    // bool is a subclass of int in Python, so this test must precede PyLong_Check; otherwise True
    // would be written as the integer 1.
    if (PyBool_Check(object)) {
        out = typed("bool");
        out["value"] = object == Py_True ? 1 : 0;
        return true;
    }
    if (PyLong_Check(object)) return integer_to_json(out, object);
    if (PyFloat_Check(object)) return float_to_json(out, PyFloat_AsDouble(object));
    if (PyComplex_Check(object)) return complex_to_json(out, PyComplex_AsCComplex(object));
    if (PyUnicode_Check(object)) {
        std::string text;
        if (!utf8_up_to_nul(object, text)) return false;
        out = std::move(text);
        return true;
    }
    if (PyBytes_Check(object)) {
        out = typed("b64encoded");
        out["value"] = velt::base64_encode(
            std::string(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object))));
        return true;
    }
    // Scalars have returned by now, so only values that may nest use up recursion depth. A list
    // that contains itself ends in a RecursionError here instead of exhausting the C stack.
    if (Py_EnterRecursiveCall(" while serializing a value")) return false;
    bool ok = value_to_json_body(out, object, store, error);
    Py_LeaveRecursiveCall();
    return ok;
}

// Reading ------------------------------------------------------------------------------------

PyObject* value_from_json(const json& value, velt::Store& store, velt::ErrorHandler& error,
                          int depth);

// "values" of a typed form: array elements, object member values in key order, nothing for
// null, or the value itself once.
template <class F>
bool for_each_item(const json& values, F&& f) {
    if (values.is_array() || values.is_object()) {
        for (const json& item : values)
            if (!f(item)) return false;
        return true;
    }
    if (values.is_null()) return true;
    return f(values);
}

// Must agree with for_each_item on how many items it visits: a tuple is allocated with this count
// and then filled through an unchecked macro. An array of three gives 3, null gives 0, and a lone
// number gives 1.
size_t item_count(const json& values) {
    if (values.is_array() || values.is_object()) return values.size();
    return values.is_null() ? 0 : 1;
}

// A float member: null (what the JSON library writes for NaN and infinities) reads as NaN.
double number_value(const json& value) {
    if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (!value.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") +
                                                value.type_name(), &value);
    return value.get<double>();
}

// Signed 64-bit integer of a JSON number (a float truncated toward zero) or boolean. Numbers
// outside the signed 64-bit range are refused rather than wrapped.
int64_t integer_value(const json& value) {
    // A boolean counts as 0 or 1. Floats lose their fraction in the final conversion, so 1.9 gives
    // 1 and -1.9 gives -1.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (!value.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") +
                                                value.type_name(), &value);
    bool in_range = true;
    // The library keeps non-negative integers from parsed text as unsigned, so this is the usual
    // branch for them: 9223372036854775807 is accepted and 9223372036854775808 refused.
    if (value.is_number_unsigned()) {
        in_range = value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max());
    } else if (value.is_number_float()) {
        // 2^63 is exact as a double; NaN fails both comparisons.
        double number = value.get<double>();
        in_range = number >= -9223372036854775808.0 && number < 9223372036854775808.0;
    }
    if (!in_range)
        throw json::out_of_range::create(406, "Native integer value " + value.dump() +
                                                  " is outside the signed 64-bit range.", &value);
    return value.get<int64_t>();
}

PyObject* text_from_json(const std::string& text) {
    PyObject* result = text_before_nul(text);
    return result ? result : set_unrecognized_data();
}

PyObject* solver_from_json(const json& value) {
    std::string bytes;
    if (value.is_string())
        bytes = velt::base64_decode(value.get_ref<const std::string&>());
    else
        bytes = std::string(2, '\0') + value.dump(-1, ' ', false, json::error_handler_t::ignore);
    PyRef data(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!data) return nullptr;
    PyRef object(PyObject_CallOneArg(module_state.helpers.zentrel_from_bytes, data.get()));
    if (!object || !is_solver_object_quiet(object.get()))
        return set_unrecognized_data();
    return object.release();
}

// Reads the {"type": ...} forms. Members are fetched with at() and get_ref(), so a missing member
// or one of the wrong JSON type leaves as a json exception, not as a null result. Children are
// read at depth + 1, which lets value_from_json limit the nesting.
PyObject* typed_from_json(const json& value, velt::Store& store, velt::ErrorHandler& error,
                          int depth) {
    const std::string& type = value.at("type").get_ref<const std::string&>();
    if (type == "bool") {
        const json& flag = value.at("value");
        bool integral = flag.is_number_integer() || flag.is_number_unsigned();
        // Anything that is not an integer becomes 2, so the single test below refuses it together
        // with numbers above 1. A negative number wraps to a huge unsigned value and is refused
        // too; 1.0 is a float and does not pass.
        uint64_t number = integral ? flag.get<uint64_t>() : 2;
        if (number > 1) {
            error.error("Native bool value must be integer 0 or 1.");
            return nullptr;
        }
        return PyBool_FromLong(static_cast<long>(number));
    }
    if (type == "dict") {
        PyRef dict(PyDict_New());
        if (!dict) return nullptr;
        bool ok = for_each_item(value.at("values"), [&](const json& entry) {
            PyRef key(value_from_json(entry.at(0), store, error, depth + 1));
            if (!key) return false;
            PyRef item(value_from_json(entry.at(1), store, error, depth + 1));
            if (!item) return false;
            // Keys go through normal Python hashing, so an unhashable one such as a list fails
            // with TypeError. Where two keys are equal, the later entry replaces the value.
            return PyObject_SetItem(dict.get(), key.get(), item.get()) == 0;
        });
        return ok ? dict.release() : nullptr;
    }
    if (type == "float") {
        const json& number = value.at("value");
        // Text is accepted only for the three non-finite spellings that float_to_json writes. A
        // number is read as it stands, and null gives NaN.
        if (number.is_string()) {
            const std::string& text = number.get_ref<const std::string&>();
            if (text == "inf") return PyFloat_FromDouble(std::numeric_limits<double>::infinity());
            if (text == "-inf") return PyFloat_FromDouble(-std::numeric_limits<double>::infinity());
            if (text == "nan") return PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
            return set_unrecognized_data();
        }
        return PyFloat_FromDouble(number_value(number));
    }
    if (type == "integer") return PyLong_FromLongLong(integer_value(value.at("value")));
    if (type == "complex")
        return PyComplex_FromDoubles(number_value(value.at("real")), number_value(value.at("imag")));
    if (type == "b64encoded") {
        std::string bytes = velt::base64_decode(value.at("value").get_ref<const std::string&>());
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    if (type == "tuple") {
        const json& values = value.at("values");
        // The tuple is created at full size and filled in order. Each slot takes over the
        // reference to its item, and if an item fails the tuple is released with its remaining
        // slots still null, which Python allows.
        PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(item_count(values))));
        if (!tuple) return nullptr;
        Py_ssize_t index = 0;
        bool ok = for_each_item(values, [&](const json& item) {
            PyObject* object = value_from_json(item, store, error, depth + 1);
            if (!object) return false;
            PyTuple_SET_ITEM(tuple.get(), index++, object);
            return true;
        });
        return ok ? tuple.release() : nullptr;
    }
    if (type == "regex") {
        PyRef pattern(text_from_json(value.at("pattern").get_ref<const std::string&>()));
        if (!pattern) return nullptr;
        PyRef flags(PyLong_FromLongLong(integer_value(value.at("flags"))));
        if (!flags) return nullptr;
        PyObject* result =
            PyObject_CallFunctionObjArgs(module_state.re_compile, pattern.get(), flags.get(), nullptr);
        return result ? result : set_unrecognized_data();
    }
    if (type == "zentrel") return solver_from_json(value.at("value"));
    if (type == "kelvara_ref") {
        const std::string& id = value.at("id").get_ref<const std::string&>();
        // A reference names only an id, so the kind is found from the type the store has recorded
        // for that id. A kind that is not stored by reference is refused, in line with what the
        // writer produces.
        const CoreValueKind* kind = core_value_kind_for_tag(store.stored_type(id, error));
        if (!kind || !kind->json_reference || !kind->from_json) return set_unrecognized_data();
        return kind->from_json(store, json(id), error);
    }
    if (type == "kelvara") {
        const json& data = value.at("data");
        // Embedded data carries its own "type", which selects the kind. This is a different member
        // from the outer "type", which only says that a record is embedded.
        const CoreValueKind* kind = core_value_kind_for_tag(velt::json_tag(data.at("type")));
        if (!kind || kind->json_reference || !kind->from_json) return set_unrecognized_data();
        return kind->from_json(store, data, error);
    }
    return set_unrecognized_data();
}

PyObject* value_from_json(const json& value, velt::Store& store, velt::ErrorHandler& error,
                          int depth) {
    // The outermost value has depth 0, so a value 1000 levels down is still read and one at 1001
    // is refused. A fixed limit makes the outcome independent of the interpreter's recursion
    // setting.
    if (depth > max_json_depth) return set_unrecognized_data();
    PyObject* result = nullptr;
    // The level is remembered so that the check at the end can tell whether this call reported
    // something to the handler. Its absolute value would not do, because the handler may hold an
    // earlier report.
    int level = error.level;
    switch (value.type()) {
        case json::value_t::null: Py_RETURN_NONE;
        case json::value_t::boolean:
            error.error(
                "Boolean native values must be encoded as {'type': 'bool', 'value': 0|1}.");
            return nullptr;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        // All bare numbers become floats, whole ones included; an int arrives through the typed
        // "integer" form.
        case json::value_t::number_float: result = PyFloat_FromDouble(value.get<double>()); break;
        case json::value_t::string: return text_from_json(value.get_ref<const std::string&>());
        case json::value_t::array: {
            PyRef list(PyList_New(static_cast<Py_ssize_t>(value.size())));
            if (!list) return nullptr;
            Py_ssize_t index = 0;
            for (const json& item : value) {
                PyObject* object = value_from_json(item, store, error, depth + 1);
                if (!object) return nullptr;
                PyList_SET_ITEM(list.get(), index++, object);
            }
            return list.release();
        }
        default: result = typed_from_json(value, store, error, depth); break;
    }
    // A typed form may fail without saying why, for instance when a kind returns null. If neither
    // Python nor the handler has an error, a general one is set, so that null does not go
    // unexplained.
    if (!result && !PyErr_Occurred() && error.level == level) return set_unrecognized_data();
    return result;
}

}  // namespace

bool PyNative::to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const {
    // The package helpers are loaded on first use, before any value that might need them is
    // reached.
    if (!module_state.helpers.zentrel_to_bytes && !load_package_helpers()) return false;
    // A conversion can report success while an exception is still pending, so that is counted as a
    // failure as well.
    return value_to_json(out, python_object, store, error) && !PyErr_Occurred();
}

std::shared_ptr<velt::Native> PyNative::from_json(const nlohmann::json& value, velt::Store& store,
                                                  velt::ErrorHandler& error) const {
    if (!module_state.helpers.zentrel_from_bytes && !load_package_helpers()) return nullptr;
    // JSON null gives the None object, so a null pointer here means failure and not an empty
    // value. make_native takes its own reference, and this one is dropped on return.
    PyRef object(value_from_json(value, store, error, 0));
    if (!object) return nullptr;
    return make_native(object.get());
}

namespace {

// The Python texts of JSON keys and strings. Object keys and short string values repeat throughout
// large results (every marker of a results database names its kind and category), so each
// distinct text is decoded once and its object shared. A key is its text up to the first NUL
// character, strictly decoded; a string is decoded with replacement characters.
class JsonTexts {
  public:
    JsonTexts() = default;
    // The maps own references that the destructor releases, so a copy would release them twice.
    JsonTexts(const JsonTexts&) = delete;
    JsonTexts& operator=(const JsonTexts&) = delete;
    ~JsonTexts() {
        for (auto& [text, object] : keys_) Py_DECREF(object);
        for (auto& [text, object] : texts_) Py_DECREF(object);
    }

    PyObject* key(const std::string& key) {
        const std::string_view text(key.data(), strnlen(key.data(), key.size()));
        // Keys and string values have separate maps because they are decoded differently: the same
        // bytes could give an error as a key and replacement characters as a value.
        return shared(keys_, text, [text] { return utf8_to_python(text); });
    }
    PyObject* text(const std::string& value) {
        return shared(texts_, value, [&value] { return text_object(value); });
    }

  private:
    // Texts longer than this, and texts beyond this many distinct ones, are decoded each time.
    static constexpr size_t shared_length = 64, shared_count = 4096;

    // The transparent hash, with std::equal_to<>, lets find() take a string_view, so looking up a
    // known text builds no temporary std::string.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    };
    using Known = std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>;

    // Returns a new reference in every case, or null with the decoder's error. The map keeps one
    // reference of its own for each stored text.
    template <class Decode>
    static PyObject* shared(Known& known, std::string_view text, const Decode& decode) {
        // The length is in bytes, not characters. Such texts skip the lookup altogether, which
        // avoids hashing long strings that seldom repeat.
        if (text.size() > shared_length) return decode();
        auto found = known.find(text);
        if (found != known.end()) {
            Py_INCREF(found->second);
            return found->second;
        }
        PyObject* object = decode();
        // A failed decode is not stored. Once a map holds 4096 texts it stops growing, but those
        // already in it are still shared.
        if (object && known.size() < shared_count) {
            Py_INCREF(object);
            known.emplace(std::string(text), object);
        }
        return object;
    }

    Known keys_, texts_;
};

// Converts JSON data to Python objects.
class JsonToPython {
  public:
    // Returns a new reference, or null with a Python error pending. Unlike value_from_json it
    // gives no meaning to a "type" member: an object becomes a dict, a boolean a bool and an
    // integer an int.
    PyObject* convert(const json& value) {
        switch (value.type()) {
            case json::value_t::null: Py_RETURN_NONE;
            case json::value_t::boolean: return PyBool_FromLong(value.get<bool>());
            case json::value_t::number_integer: return PyLong_FromLongLong(value.get<int64_t>());
            case json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<uint64_t>());
            case json::value_t::number_float: return PyFloat_FromDouble(value.get<double>());
            case json::value_t::string: return texts_.text(value.get_ref<const std::string&>());
            case json::value_t::array: {
                PyRef list(PyList_New(static_cast<Py_ssize_t>(value.size())));
                if (!list) return nullptr;
                Py_ssize_t index = 0;
                for (const json& item : value) {
                    // The level is entered around each child and not for the root.
                    // JsonTextToPython counts in the same way, so both accept the same depth.
                    if (Py_EnterRecursiveCall(" while converting JSON")) return nullptr;
                    PyObject* object = convert(item);
                    Py_LeaveRecursiveCall();
                    if (!object) return nullptr;
                    PyList_SET_ITEM(list.get(), index++, object);
                }
                return list.release();
            }
            case json::value_t::object: {
                PyRef dict(PyDict_New());
                if (!dict) return nullptr;
                // Members come in sorted key order. Since keys end at the first NUL, "a" and
                // "a\0b" both become "a", and the later one, "a\0b", provides the value.
                for (const auto& [key, item] : value.items()) {
                    PyRef name(texts_.key(key));
                    if (!name) return nullptr;
                    if (Py_EnterRecursiveCall(" while converting JSON")) return nullptr;
                    PyRef object(convert(item));
                    Py_LeaveRecursiveCall();
                    if (!object || PyDict_SetItem(dict.get(), name.get(), object.get()) < 0) return nullptr;
                }
                return dict.release();
            }
            default: PyErr_SetString(PyExc_RuntimeError, "Unsupported JSON value."); return nullptr;
        }
    }

  private:
    JsonTexts texts_;
};

// Converts JSON text to Python objects as it is parsed: what JsonToPython makes of the parsed
// document, without the document. An object's members are added in sorted key order, the last of
// equal keys kept (as the parsed document holds them); every value inside a container counts once
// against the interpreter's recursion limit while it is built, as in the conversion of a document.
class JsonTextToPython final : public nlohmann::json_sax<nlohmann::json> {
  public:
    JsonTextToPython() = default;
    JsonTextToPython(const JsonTextToPython&) = delete;
    JsonTextToPython& operator=(const JsonTextToPython&) = delete;
    // After a failed parse, containers may still be open. Their recursion levels must be left, or
    // the interpreter's count would stay too high, and the items not yet moved into a container
    // must be released.
    ~JsonTextToPython() override {
        for (const Frame& frame : frames_)
            if (frame.entered) Py_LeaveRecursiveCall();
        for (Item& item : items_) Py_DECREF(item.value);
        Py_XDECREF(root_);
    }

    // The document's value as a new reference; null with the Python error pending.
    PyObject* convert(const std::string& text) {
        // A handler that returns false stops the parser. Text after a complete value also makes
        // the parse fail, though `root_` is already set; the destructor then releases it.
        const bool parsed = nlohmann::json::sax_parse(text, this);
        if (!parsed || !root_) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "The JSON text could not be decoded.");
            return nullptr;
        }
        // Hands the reference to the caller and clears the member, so the destructor does not
        // release it.
        return std::exchange(root_, nullptr);
    }

    bool null() override {
        Py_INCREF(Py_None);
        return scalar(Py_None);
    }
    bool boolean(bool value) override { return scalar(PyBool_FromLong(value)); }
    bool number_integer(number_integer_t value) override { return scalar(PyLong_FromLongLong(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(PyLong_FromUnsignedLongLong(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(PyFloat_FromDouble(value)); }
    bool string(string_t& value) override { return scalar(texts_.text(value)); }
    bool binary(binary_t&) override {
        PyErr_SetString(PyExc_RuntimeError, "Unsupported JSON value.");
        return false;
    }
    bool key(string_t& value) override {
        // The key is stored before its value is parsed, and add() later links the two by index.
        names_.push_back(std::move(value));
        return true;
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }

    bool end_array() override {
        const Frame frame = frames_.back();
        const size_t count = items_.size() - frame.first_item;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
        // The items remain in `items_` here, so the destructor releases them.
        if (!list) return false;
        for (size_t i = 0; i < count; ++i)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[frame.first_item + i].value);
        items_.resize(frame.first_item);
        return close(list);
    }

    // Builds the dict from the items and keys gathered since the object was opened. For
    // {"b":1,"a":2,"a":3} the keys are b, a, a and the sorted order is 1, 2, 0; entry 1 is skipped
    // because entry 2 has the same key, which leaves a=3 and then b=1.
    bool end_object() override {
        const Frame frame = frames_.back();
        const size_t count = items_.size() - frame.first_item;
        const Item* members = items_.data() + frame.first_item;
        // This scratch buffer can be shared by all objects, since a nested object has finished
        // with it before the outer one ends.
        order_.resize(count);
        for (size_t i = 0; i < count; ++i) order_[i] = i;
        // The sort has to be stable: equal keys must keep their order in the text for the last one
        // to win.
        std::stable_sort(order_.begin(), order_.end(),
                         [&](size_t a, size_t b) { return names_[members[a].name] < names_[members[b].name]; });
        PyRef dict(PyDict_New());
        bool ok = bool(dict);
        for (size_t i = 0; ok && i < count; ++i) {
            const std::string& name = names_[members[order_[i]].name];
            if (i + 1 < count && names_[members[order_[i + 1]].name] == name) continue;  // a later one wins
            PyRef key(texts_.key(name));
            ok = key && PyDict_SetItem(dict.get(), key.get(), members[order_[i]].value) == 0;
        }
        // PyDict_SetItem takes its own references, so the ones held here are released, skipped
        // duplicates included. This also happens on failure, because the resize below hides the
        // items from the destructor.
        for (size_t i = 0; i < count; ++i) Py_DECREF(members[i].value);
        items_.resize(frame.first_item);
        // The keys must be cut back before close() adds the dict to its parent, because add()
        // takes the last remaining key as the one the dict belongs to.
        names_.resize(frame.first_name);
        return ok && close(dict.release());
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "The JSON text could not be decoded.");
        return false;
    }

  private:
    // A value and, inside an object, the index of its key in `names_`.
    struct Item {
        PyObject* value;
        size_t name;
    };
    // An open container: where its items and keys begin, and whether it entered a recursion level.
    struct Frame {
        bool object;
        size_t first_item, first_name;
        bool entered;
    };

    // The document, or the next item of the open container (whose recursion level is checked).
    bool add(PyObject* value) {
        // Takes over the reference to `value`. Inside an object the last key in `names_` belongs
        // to this value, as nested objects have removed theirs: in {"a":{"b":1}} the inner dict is
        // added when only "a" is left. In arrays the index is an unused 0.
        if (frames_.empty()) {
            root_ = value;
        } else {
            items_.push_back({value, frames_.back().object ? names_.size() - 1 : 0});
        }
        return true;
    }
    bool scalar(PyObject* value) {
        // A null means that creating the object failed with its error pending, and returning false
        // stops the parse.
        if (!value) return false;
        if (!frames_.empty()) {
            // Entering and leaving at once only tests the limit. A scalar holds no level, but it
            // must fail at the depth where JsonToPython would fail for the same child.
            if (Py_EnterRecursiveCall(" while converting JSON")) {
                Py_DECREF(value);
                return false;
            }
            Py_LeaveRecursiveCall();
        }
        return add(value);
    }
    bool open(bool object) {
        const bool entered = !frames_.empty();
        // The level stays entered until close() or the destructor leaves it. If entering fails, no
        // frame is pushed, so there is nothing to undo.
        if (entered && Py_EnterRecursiveCall(" while converting JSON")) return false;
        frames_.push_back({object, items_.size(), names_.size(), entered});
        return true;
    }
    bool close(PyObject* container) {
        // The frame stays on the stack when building the container failed, and the destructor then
        // leaves its recursion level.
        if (!container) return false;
        // The container's own level is left and its frame popped before add(), so that it becomes
        // an item of the parent, or the root when no frame remains.
        if (frames_.back().entered) Py_LeaveRecursiveCall();
        frames_.pop_back();
        return add(container);
    }

    std::vector<Frame> frames_;
    std::vector<Item> items_;
    std::vector<std::string> names_;
    std::vector<size_t> order_;
    PyObject* root_ = nullptr;
    JsonTexts texts_;
};

// Builds a tree of new containers that holds no cycle: the cyclic collector, which would otherwise
// walk every container made so far again and again while a large result is built, waits until it
// is done.
template <class Build>
PyObject* build_without_collection(const Build& build) {
#if PY_VERSION_HEX >= 0x030A0000
    // PyGC_Disable returns whether the collector was running, so a caller that had already turned
    // it off finds it still off afterwards.
    const bool collecting = PyGC_Disable();
#endif
    PyObject* result = build();
#if PY_VERSION_HEX >= 0x030A0000
    if (collecting) PyGC_Enable();
#endif
    return result;
}

}  // namespace

PyObject* json_to_python(const nlohmann::json& value) {
    // The converter lives for one call, so its shared texts are released when the conversion ends.
    return build_without_collection([&value] { return JsonToPython().convert(value); });
}

// Parses straight into Python objects and falls back to the document only on a RecursionError.
// With {"a": <too deep>, "a": 1} the first pass fails on the value that is later replaced, while
// the document keeps just the last "a" and gives {"a": 1}. If the value that is kept is itself too
// deep, the second pass raises the error again.
PyObject* json_text_to_python(const std::string& text) {
    PyObject* result = build_without_collection([&text] { return JsonTextToPython().convert(text); });
    if (result || !PyErr_ExceptionMatches(PyExc_RecursionError)) return result;
    // A value that a later one of the same key replaces is built as it is parsed, where the parsed
    // document never holds it: too deep, it alone must not fail the conversion. The document decides.
    PyErr_Clear();
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        PyErr_SetString(PyExc_ValueError, "The JSON text could not be decoded.");
        return nullptr;
    }
    return json_to_python(value);
}

}  // namespace kelvara
