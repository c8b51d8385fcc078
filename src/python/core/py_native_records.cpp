// The value record of PyNative in native streams: one tag byte and its payload, containers
// holding value records and core objects referred to by the location of their own records.
#include <cstring>
#include <limits>

#include "base/kvx_stream.h"
#include "python/core/py_native.h"
#include "python/module/containers.h"
#include "python/module/core_value_kinds.h"
#include "python/module/module_state.h"
#include "python/module/tuples.h"
#include "python/technology/media_type.h"

namespace kelvara {

namespace {

// Turns a Python object into tagged bytes and back. PyNative::write hands its object to
// write_value, which picks a tag by testing the object's type and recurses for container elements;
// the bytes go to the caller's buffer, while core objects write their records through the stream.
// PyNative::read calls read_value, which guards the nesting depth and lets read_value_body choose
// a reader by tag. These numbers are stored in the data, so changing one makes existing records
// read back as another kind. Failure travels up as false or null, so callers must stop at the
// first one.
enum ValueTag : uint8_t {
    NoneTag = 0,
    FalseTag = 1,
    TrueTag = 2,
    IntTag = 3,
    FloatTag = 4,
    ComplexTag = 5,
    TextTag = 6,
    BytesTag = 7,
    DictTag = 8,
    TupleTag = 9,
    ListTag = 10,
    SetTag = 11,
    PatternTag = 12,
    SolverTag = 13,
    CoreTag = 14,
};

// 4294967295, the largest length a 32-bit varint prefix can carry.
constexpr uint64_t max_length = 0xFFFFFFFFull;

// The single %R is filled by PyErr_Format with the repr() of the refused object.
const char unsupported_message[] =
    "Parameter type not supported for serialization: %R. Parametric components must only use "
    "the following as parameters: None, bool, int, float, complex, str, bytes, tuple, list, "
    "dict, re.Pattern, most kelvara objects, and zentrel objects. Sequence-like types are "
    "converted to lists.";

// Length-prefixed bytes; longer than the 32-bit length can say is refused.
bool write_sized(velt::ByteBuffer& out, const char* data, uint64_t size) {
    // Checked before the cast below: a size of 4294967296 would become 0 there, and the reader
    // would then take the payload bytes for the next tags.
    if (size > max_length) {
        PyErr_SetString(PyExc_OverflowError, "Value too long for serialization.");
        return false;
    }
    velt::write_varint32(out, static_cast<uint32_t>(size));
    out.append(data, static_cast<size_t>(size));
    return true;
}

// Declared ahead because write_items and write_value call each other.
bool write_value(velt::ByteBuffer& out, velt::KvxStream& stream, PyObject* object,
                 velt::ErrorHandler& error);

// Shared by tuples, lists and sets, which the caller has already turned into a tuple; the tag
// alone keeps them apart. (1, None) gives tag 9, count 2, tag 3 with the integer 1, then tag 0. If
// an element fails, the bytes appended so far stay in the buffer, so a false result means its
// contents are incomplete.
bool write_items(velt::ByteBuffer& out, velt::KvxStream& stream, uint8_t tag, PyObject* tuple,
                 velt::ErrorHandler& error) {
    Py_ssize_t count = PyTuple_GET_SIZE(tuple);
    velt::write_byte(out, tag);
    velt::write_varint(out, static_cast<uint64_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!write_value(out, stream, PyTuple_GET_ITEM(tuple, i), error)) return false;
    return true;
}

// The signed varint has no code of its own for -2^63 (its code reads back as -(2^63 - 1)), so
// the record holds integers of magnitude below 2^63 only.
constexpr long long min_record_int = std::numeric_limits<long long>::min();

bool write_int(velt::ByteBuffer& out, PyObject* object) {
    long long value = PyLong_AsLongLong(object);
    // -1 is also a legitimate value, so only a pending exception tells failure apart. An int
    // beyond 64 bits ends here with the OverflowError raised by PyLong_AsLongLong, before a tag is
    // written.
    if (value == -1 && PyErr_Occurred()) return false;
    if (value == min_record_int) {
        PyErr_SetString(PyExc_OverflowError, "Integer out of range for serialization: -9223372036854775808.");
        return false;
    }
    velt::write_byte(out, IntTag);
    velt::write_signed_varint(out, value);
    return true;
}

void write_float(velt::ByteBuffer& out, double value) {
    velt::write_byte(out, FloatTag);
    velt::write_double(out, value);
}

void write_complex(velt::ByteBuffer& out, Py_complex value) {
    velt::write_byte(out, ComplexTag);
    velt::write_double(out, value.real);
    velt::write_double(out, value.imag);
}

// Last resort for objects that merely behave like numbers: classify_number_like decides which
// numeric form to store. The default case goes through write_int, so its range checks apply to
// that int object too.
bool write_number(velt::ByteBuffer& out, PyObject* object) {
    NumberLike number;
    if (!classify_number_like(object, number)) return false;
    switch (number.kind) {
        case NumberLike::Complex: write_complex(out, number.complex); return true;
        case NumberLike::Integer:
            // Like an int beyond 64 bits, a whole value without an integer code is written as
            // its float.
            if (number.integer == min_record_int) {
                write_float(out, number.real);
                return true;
            }
            velt::write_byte(out, IntTag);
            velt::write_signed_varint(out, number.integer);
            return true;
        case NumberLike::Real: write_float(out, number.real); return true;
        default: return write_int(out, number.int_object.get());
    }
}

// Stores the pattern's source text and flags, from which read_pattern compiles it again. For
// re.compile("a", re.I) the flags attribute is 34, the implied re.UNICODE (32) plus re.I (2), and
// that sum is what gets stored. A bytes pattern fails, because PyUnicode_AsUTF8AndSize accepts str
// only.
bool write_pattern(velt::ByteBuffer& out, PyObject* object) {
    PyRef pattern(PyObject_GetAttrString(object, "pattern"));
    if (!pattern) return false;
    PyRef flags(PyObject_GetAttrString(object, "flags"));
    if (!flags) return false;
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, so `pattern` has to stay alive until write_sized
    // has copied the text.
    const char* text = PyUnicode_AsUTF8AndSize(pattern.get(), &size);
    if (!text) return false;
    long long flag_value = PyLong_AsLongLong(flags.get());
    if (flag_value == -1 && PyErr_Occurred()) return false;
    velt::write_byte(out, PatternTag);
    if (!write_sized(out, text, strnlen(text, static_cast<size_t>(size)))) return false;
    velt::write_signed_varint(out, flag_value);
    return true;
}

bool write_solver_object(velt::ByteBuffer& out, PyObject* object) {
    std::string bytes;
    // Converted before the tag goes out, so a failed conversion adds nothing to the buffer.
    if (!solver_object_bytes(object, bytes)) return false;
    velt::write_byte(out, SolverTag);
    return write_sized(out, bytes.data(), bytes.size());
}

// The order of the tests decides the stored form. Exact built-in kinds come first, then core
// objects, solver objects and patterns, and the loose sequence and number protocols last.
// Subclasses match their base: a namedtuple is stored as a plain tuple and an IntEnum member as an
// int, so their own type is not restored.
bool write_value(velt::ByteBuffer& out, velt::KvxStream& stream, PyObject* object,
                 velt::ErrorHandler& error) {
    if (!object || object == Py_None) {
        velt::write_byte(out, NoneTag);
        return true;
    }
    // Must precede the int test: bool is a subclass of int, and True would otherwise be stored as
    // the integer 1.
    if (PyBool_Check(object)) {
        velt::write_byte(out, object == Py_True ? TrueTag : FalseTag);
        return true;
    }
    if (PyLong_Check(object)) return write_int(out, object);
    if (PyFloat_Check(object)) {
        write_float(out, PyFloat_AsDouble(object));
        return true;
    }
    if (PyComplex_Check(object)) {
        write_complex(out, PyComplex_AsCComplex(object));
        return true;
    }
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) return false;
        velt::write_byte(out, TextTag);
        // The length stops at the first NUL, so "ab\0cd" is stored as the two bytes "ab". strnlen
        // is bounded by the real size.
        return write_sized(out, text, strnlen(text, static_cast<size_t>(size)));
    }
    // Unlike text, bytes keep their full length, embedded NULs included.
    if (PyBytes_Check(object)) {
        velt::write_byte(out, BytesTag);
        return write_sized(out, PyBytes_AS_STRING(object),
                           static_cast<uint64_t>(PyBytes_GET_SIZE(object)));
    }
    // Containers are written from snapshots, so Python code run by an element cannot change
    // the count after it was written. Nesting is bounded like any Python recursion.
    if (Py_EnterRecursiveCall(" while serializing a value")) return false;
    // Pairs with the successful Py_EnterRecursiveCall above on each return path below. It is
    // created after that test because a refused entry must not be left again.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyTuple_Check(object)) return write_items(out, stream, TupleTag, object, error);
    if (PyList_Check(object)) {
        PyRef items(PyList_AsTuple(object));
        return items && write_items(out, stream, ListTag, items.get(), error);
    }
    if (PyDict_Check(object)) {
        // PyDict_Items builds a new list of (key, value) tuples, so the count is in pairs, and
        // each pair is written as two consecutive values, key first.
        PyRef items(PyDict_Items(object));
        if (!items) return false;
        Py_ssize_t count = PyList_GET_SIZE(items.get());
        velt::write_byte(out, DictTag);
        velt::write_varint(out, static_cast<uint64_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            if (!write_value(out, stream, PyTuple_GET_ITEM(pair, 0), error)) return false;
            if (!write_value(out, stream, PyTuple_GET_ITEM(pair, 1), error)) return false;
        }
        return true;
    }
    if (PySet_Check(object)) {
        // Elements come in the set's iteration order, so two equal sets may yield different bytes.
        PyRef items(PySequence_Tuple(object));
        return items && write_items(out, stream, SetTag, items.get(), error);
    }
    if (const CoreValueKind* kind = core_value_kind_of(object)) {
        // The level is remembered so that an error reported during this call can be told from one
        // already in the handler.
        int level = error.level;
        // The record is written first because its location is the payload here. If write_kvx
        // raised the handler's level, a location of 0 is still written and true returned; the
        // failure is then visible through the handler, not through this result.
        uint64_t location = kind->write_kvx(stream, object, false, error);
        if (PyErr_Occurred()) return false;
        // A core object that could not be written must not read back as something else.
        if (location == 0 && error.level == level) {
            PyErr_Format(PyExc_RuntimeError, "Unable to serialize %R.", object);
            return false;
        }
        velt::write_byte(out, CoreTag);
        velt::write_varint(out, location);
        return true;
    }
    if (is_solver_object_quiet(object))
        return write_solver_object(out, object);
    if (is_instance_quiet(object, module_state.re_pattern)) return write_pattern(out, object);
    // Any other object with the sequence protocol is copied into a tuple and stored as a list:
    // range(3) reads back as [0, 1, 2]. The size is taken once; if the sequence shrinks meanwhile,
    // PySequence_GetItem fails and so does the write.
    if (PySequence_Check(object)) {
        Py_ssize_t count = PySequence_Size(object);
        if (count < 0) return false;
        PyRef items(PyTuple_New(count));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PySequence_GetItem(object, i);
            if (!item) return false;
            // Takes over the reference to `item`, so it is not released here.
            PyTuple_SET_ITEM(items.get(), i, item);
        }
        return write_items(out, stream, ListTag, items.get(), error);
    }
    // Tested after sequences, so an object offering both protocols is stored as a list.
    if (PyNumber_Check(object)) return write_number(out, object);
    PyErr_Format(PyExc_TypeError, unsupported_message, object);
    return false;
}

// Reading ------------------------------------------------------------------------------------

PyObject* read_value(velt::KvxStream& stream, velt::ErrorHandler& error);

// True when `count` items of at least `min_size` bytes each can still be in the input.
bool count_fits(velt::KvxStream& stream, uint64_t count, uint64_t min_size) {
    // Rejects an inflated count before anything is built for it. With 10 bytes left and a minimum
    // of 2, a count of 5 passes and 6 fails. Dividing the remainder avoids the overflow that
    // multiplying a huge count could cause.
    if (!stream.input.failed() && count <= stream.input.remaining() / min_size) return true;
    stream.input.set_failed();
    return false;
}

PyObject* read_sequence(velt::KvxStream& stream, uint8_t tag, velt::ErrorHandler& error) {
    uint64_t count = stream.read_varint();
    // The smallest value, such as None, is a lone tag byte, hence a minimum of 1.
    if (!count_fits(stream, count, 1)) return set_unrecognized_data();
    // Elements are gathered in a tuple whatever the tag, then converted. PySet_New raises
    // TypeError if an element is unhashable, and that error is passed on as null.
    PyRef items(tuple_of_read(count, [&] { return read_value(stream, error); }));
    if (!items) return nullptr;
    if (tag == TupleTag) return items.release();
    if (tag == ListTag) return PySequence_List(items.get());
    return PySet_New(items.get());
}

PyObject* read_dict(velt::KvxStream& stream, velt::ErrorHandler& error) {
    uint64_t count = stream.read_varint();
    // The count is in pairs, and a key and a value take at least one byte each.
    if (!count_fits(stream, count, 2)) return set_unrecognized_data();
    return dict_of_read(count, [&] { return read_value(stream, error); }, set_unrecognized_data);
}

// A text, up to its first NUL as the writer writes it.
PyObject* read_text(velt::KvxStream& stream) {
    std::string text = stream.read_string();
    if (stream.input.failed()) return set_unrecognized_data();
    PyObject* result = text_before_nul(text);
    return result ? result : set_unrecognized_data();
}

PyObject* read_pattern(velt::KvxStream& stream) {
    PyRef pattern(read_text(stream));
    if (!pattern) return nullptr;
    int64_t flags = stream.read_signed_varint();
    if (stream.input.failed()) return set_unrecognized_data();
    PyRef flag_object(PyLong_FromLongLong(flags));
    if (!flag_object) return nullptr;
    // Compiles again from text and flags; if that fails, the data is reported as unrecognized.
    PyObject* result = PyObject_CallFunctionObjArgs(module_state.re_compile, pattern.get(),
                                                    flag_object.get(), nullptr);
    return result ? result : set_unrecognized_data();
}

PyObject* read_solver_object(velt::KvxStream& stream) {
    std::string bytes = stream.read_string();
    if (stream.input.failed()) return set_unrecognized_data();
    PyRef data(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!data) return nullptr;
    // Needs the package helpers, which PyNative::read loads before the first value is read.
    PyRef object(PyObject_CallOneArg(module_state.helpers.zentrel_from_bytes, data.get()));
    if (!object) return nullptr;  // the solver package's own error stands
    // The helper's result is checked as well, so bytes that decode to another kind of object are
    // refused.
    if (!is_solver_object_quiet(object.get()))
        return set_unrecognized_data();
    return object.release();
}

PyObject* read_core_object(velt::KvxStream& stream, velt::ErrorHandler& error) {
    uint64_t location = stream.read_varint();
    if (stream.input.failed()) return set_unrecognized_data();
    // The value holds just a location; the kind comes from the type code found there. Codes 0 and
    // 1 are turned away without a lookup, as are kinds that have no reader.
    uint8_t code = stream.type_at(location);
    const CoreValueKind* kind = code >= 2 ? core_value_kind_for_tag(code) : nullptr;
    if (!kind || !kind->read_kvx) return set_unrecognized_data();
    int level = error.level;
    PyObject* object = kind->read_kvx(stream, location, error);
    // A failing record reader leaves its reason in the handler; say something when it did not.
    if (!object && !PyErr_Occurred() && error.level == level) return set_unrecognized_data();
    return object;
}

// The failed state of the input is tested after reading and before the result is used, so a
// truncated number is not returned as a value.
PyObject* read_value_body(velt::KvxStream& stream, velt::ErrorHandler& error) {
    uint8_t tag = stream.read_byte();
    if (stream.input.failed()) return set_unrecognized_data();
    switch (tag) {
        case NoneTag: Py_RETURN_NONE;
        case FalseTag: Py_RETURN_FALSE;
        case TrueTag: Py_RETURN_TRUE;
        case IntTag: {
            int64_t value = stream.read_signed_varint();
            if (stream.input.failed()) return set_unrecognized_data();
            return PyLong_FromLongLong(value);
        }
        case FloatTag: {
            double value = stream.read_double();
            if (stream.input.failed()) return set_unrecognized_data();
            return PyFloat_FromDouble(value);
        }
        case ComplexTag: {
            double real = stream.read_double();
            double imag = stream.read_double();
            if (stream.input.failed()) return set_unrecognized_data();
            return PyComplex_FromDoubles(real, imag);
        }
        case TextTag: return read_text(stream);
        case BytesTag: {
            std::string bytes = stream.read_string();
            if (stream.input.failed()) return set_unrecognized_data();
            return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        }
        case DictTag: return read_dict(stream, error);
        case TupleTag:
        case ListTag:
        case SetTag: return read_sequence(stream, tag, error);
        case PatternTag: return read_pattern(stream);
        case SolverTag: return read_solver_object(stream);
        case CoreTag: return read_core_object(stream, error);
        default: return set_unrecognized_data();
    }
}

PyObject* read_value(velt::KvxStream& stream, velt::ErrorHandler& error) {
    // Values nest and core objects inside them lead to further records: both share the
    // stream's depth budget, so damaged data cannot exhaust the machine stack.
    if (stream.read_depth >= velt::KvxStream::max_read_depth) {
        stream.input.set_failed();
        return set_unrecognized_data();
    }
    ++stream.read_depth;
    PyObject* object = read_value_body(stream, error);
    --stream.read_depth;
    // A nested reader may return an object while an exception is pending. CPython expects null in
    // that case, so the object is released and the exception stands.
    if (object && PyErr_Occurred()) {
        Py_DECREF(object);
        return nullptr;
    }
    return object;
}

}  // namespace

bool PyNative::write(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const {
    // Loaded on first use and before any output. The caller must hold the GIL, here and in read,
    // since both call the Python C API.
    if (!module_state.helpers.zentrel_to_bytes && !load_package_helpers()) return false;
    // The second test catches exceptions left pending by conversions whose result write_value does
    // not check, such as PyComplex_AsCComplex.
    return write_value(out, stream, python_object, error) && !PyErr_Occurred();
}

std::shared_ptr<velt::Native> PyNative::read(velt::KvxStream& stream, velt::ErrorHandler& error) const {
    if (!module_state.helpers.zentrel_from_bytes && !load_package_helpers()) return nullptr;
    PyRef object(read_value(stream, error));
    if (!object) return nullptr;
    // The native is built while `object` still holds its reference, which is dropped on return.
    return make_native(object.get());
}

}  // namespace kelvara
