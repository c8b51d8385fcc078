// The Python type TimeSeries: sampled complex signals on named keys.
#include "python/timedomain/time_series_type.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// Gives Python a type over the core's sampled signals. Construction turns a dict of sequences into
// a core object and attaches it to the wrapper; the length, subscript, addition, copy and property
// functions fetch that object again through series_of and stop when it yields null. Signal data is
// copied out into new arrays or dicts, so changing a result does not change the series, and
// time_index is the one value Python can set. The bulk readers depend on the buffer order: all
// keys of one sample lie side by side, then those of the next sample. The tables near the end
// connect the functions to the type object, which a static registrar then registers.
constexpr auto series_of = self_core<velt::TimeSeries>;

// Everything is parsed into locals before wrapper_attach runs, so a call that fails while reading
// its arguments leaves the wrapper's core as it was.
int time_series_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"values", "time_step", "time_index", nullptr};
    PyObject* values = nullptr;
    double time_step = 0;
    long long time_index = 0;
    // The bar in the format makes time_index optional, and it keeps its initial 0 when left out.
    // The reference in values is borrowed from the caller's arguments and must not be released
    // here.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|L:TimeSeries", const_cast<char**>(keywords), &values,
                                     &time_step, &time_index))
        return -1;
    if (!PyDict_Check(values)) {
        PyErr_SetString(PyExc_TypeError, "'values' must be a dictionary mapping port names to sequences of values.");
        return -1;
    }
    KELVARA_TRY
    // Walked over a snapshot: reading the sequences may run Python code that changes the dict.
    velt::TimeSeries::Mapping mapping;
    // The label is built before name is moved into the mapping, and it lets a parse error point at
    // the entry, such as values['T1']. A pending Python error counts as failure even when the
    // parser returned true, so no series is built with an exception outstanding.
    if (!for_each_named_item(values, "Keys in 'values' must be strings.", [&](std::string&& name, PyObject* value) {
            const std::string label = "values['" + name + "']";
            std::vector<std::complex<double>> sequence;
            if (!parse_number_array(value, label.c_str(), true, sequence) || PyErr_Occurred()) return false;
            mapping[std::move(name)] = std::move(sequence);
            return true;
        }))
        return -1;
    wrapper_attach(self, std::make_shared<velt::TimeSeries>(mapping, time_step, static_cast<int64_t>(time_index)));
    return 0;
    KELVARA_CATCH(-1)
}

// A new 1-D complex128 array of the key's samples; MemoryError when it cannot be made.
PyObject* series_key_samples(const velt::TimeSeries& series, uint64_t row) {
    // The row must be a valid key position; the subscript code rules out a negative one before
    // calling.
    npy_intp dims[1] = {static_cast<npy_intp>(series.length())};
    PyObject* array = new_return_array(1, dims, NPY_CDOUBLE);
    if (!array) return nullptr;
    auto* target = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    // Samples of one key are not contiguous in the core, so they are gathered one at a time. With
    // two keys, row 1 occupies buffer positions 1, 3, 5 and so on.
    for (uint64_t c = 0; c < series.length(); ++c) target[c] = series.value(row, c);
    return array;
}

// Counts samples, not keys. The -1 tells Python that an exception is pending.
Py_ssize_t time_series_length(PyObject* self) {
    velt::TimeSeries* series = series_of(self);
    return series ? static_cast<Py_ssize_t>(series->length()) : -1;
}

// A string selects one key and gives an array of its samples; an integer selects one instant and
// gives a dict with the value of each key. The integer is on the series' own time axis, so a
// negative number does not count from the end: it is valid only where time_index makes the axis
// start below zero.
PyObject* time_series_subscript(PyObject* self, PyObject* key) {
    velt::TimeSeries* series = series_of(self);
    if (!series) return nullptr;
    KELVARA_TRY
    if (PyUnicode_Check(key)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) return nullptr;
        // The text belongs to the key object and is passed with its explicit size, so a NUL inside
        // the string takes part in the lookup instead of ending it.
        const int64_t row = series->row_of(std::string_view(text, static_cast<size_t>(size)));
        if (row < 0) {
            PyErr_SetString(PyExc_TypeError, "Key not found in TimeSeries.");
            return nullptr;
        }
        return series_key_samples(*series, static_cast<uint64_t>(row));
    }
    const long long index = PyLong_AsLongLong(key);
    // -1 is also a legitimate index, so only a pending exception marks a failed conversion. That
    // exception is replaced, which means an integer beyond 64 bits gets this message too.
    if (index == -1 && PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, "TimeSeries keys must be strings or integers.");
        return nullptr;
    }
    // In 128 bits: neither the offset nor the end index can overflow.
    const __int128 sample = static_cast<__int128>(index) - series->time_index();
    // With time_index 5 and 4 samples, index 6 gives sample 1, while 4 gives -1 and 9 gives 4, and
    // both of those are refused. After this check the cast of sample to uint64_t loses nothing.
    if (sample < 0 || sample >= static_cast<__int128>(series->length())) {
        const std::string message = "TimeSeries index out of range (index >= " +
                                    std::to_string(series->time_index()) + " and index < " +
                                    velt::wide_index_text(series->end_index()) + ").";
        PyErr_SetString(PyExc_IndexError, message.c_str());
        return nullptr;
    }
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (uint64_t r = 0; r < series->key_count(); ++r) {
        const std::complex<double> v = series->value(r, static_cast<uint64_t>(sample));
        PyRef name(text_object(series->keys()[r]));
        PyRef value(PyComplex_FromDoubles(v.real(), v.imag()));
        // PyDict_SetItem takes its own references, so name and value can drop theirs at the end of
        // each pass. On failure the partly filled dict is released by result.
        if (!name || !value || PyDict_SetItem(result.get(), name.get(), value.get()) < 0) return nullptr;
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

// An int (bool included) whose value is 0.
bool series_int_zero(PyObject* object) {
    if (!PyLong_Check(object)) return false;
    int overflow = 0;
    // An integer too large for 64 bits sets overflow instead of raising, so it simply counts as
    // not zero.
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0 && value == 0;
}

// Python may call this with the series on either side. Accepting 0 lets sum([a, b]) work: it
// starts with 0 + a, which returns a itself, and then joins a and b.
PyObject* time_series_add(PyObject* a, PyObject* b) {
    // The series operand itself must be usable, also when the other one is 0.
    if (series_int_zero(b)) return series_of(a) ? Py_NewRef(a) : nullptr;
    // This slot is reached only through an operand of this type, so when one side is an int the
    // other is the series and can go to series_of without a type check.
    if (series_int_zero(a)) return series_of(b) ? Py_NewRef(b) : nullptr;
    // An exception is raised rather than NotImplemented returned, so Python does not go on to try
    // the other operand's addition.
    if (!PyObject_TypeCheck(a, &time_series_type) || !PyObject_TypeCheck(b, &time_series_type)) {
        PyErr_SetString(PyExc_RuntimeError, "Operation can only be performed between TimeSeries objects.");
        return nullptr;
    }
    velt::TimeSeries* first = series_of(a);
    // The second operand is looked up only if the first is usable, so at most one lookup error is
    // raised.
    velt::TimeSeries* second = first ? series_of(b) : nullptr;
    if (!second) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    std::shared_ptr<velt::TimeSeries> joined = velt::time_series_concatenation(*first, *second, error);
    // The handler is checked before joined is used, because a failed concatenation reports through
    // it.
    if (raise_error_handler(error)) return nullptr;
    return get_time_series_object(joined);
    KELVARA_CATCH(nullptr)
}

// Builds a separate core object, so setting time_index on the copy leaves the original where it
// was.
PyObject* time_series_copy(PyObject* self, PyObject*) {
    velt::TimeSeries* series = series_of(self);
    if (!series) return nullptr;
    KELVARA_TRY
    return get_time_series_object(std::make_shared<velt::TimeSeries>(*series));
    KELVARA_CATCH(nullptr)
}

// Works in two passes: first an array is made for each key and stored in the dict, then all arrays
// are filled together from the core buffer.
PyObject* series_values_get(PyObject* self, void*) {
    velt::TimeSeries* series = series_of(self);
    if (!series) return nullptr;
    KELVARA_TRY
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    const uint64_t rows = series->key_count(), length = series->length();
    std::vector<std::complex<double>*> targets;
    targets.reserve(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        PyRef name(text_object(series->keys()[r]));
        npy_intp dims[1] = {static_cast<npy_intp>(length)};
        PyRef samples(name ? new_return_array(1, dims, NPY_CDOUBLE) : nullptr);
        if (!samples) return nullptr;
        // These raw pointers outlive the samples reference of their pass because the dict holds
        // the arrays from the next statement on. The dict must therefore stay unchanged until the
        // copy is done.
        targets.push_back(
            static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(samples.get()))));
        if (PyDict_SetItem(result.get(), name.get(), samples.get()) < 0) return nullptr;
    }
    // Sample blocks across all keys, so that reads and writes stay in cache.
    const std::complex<double>* data = series->data().data();
    constexpr uint64_t block = 256;
    for (uint64_t start = 0; start < length; start += block) {
        // The last block may be short: 600 samples are copied as 0 to 255, 256 to 511 and 512 to
        // 599.
        const uint64_t end = std::min(start + block, length);
        // With 3 keys, sample 2 of key 1 is read from position 2 * 3 + 1 = 7.
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t c = start; c < end; ++c) targets[r][c] = data[c * rows + r];
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

PyObject* series_raw_data_get(PyObject* self, void*) {
    velt::TimeSeries* series = series_of(self);
    if (!series) return nullptr;
    KELVARA_TRY
    PyRef keys(list_of(series->keys(), text_object));
    if (!keys) return nullptr;
    // One row per sample and one column per key, in the order of the returned key list: 4 samples
    // of 2 keys give shape (4, 2).
    npy_intp dims[2] = {static_cast<npy_intp>(series->length()), static_cast<npy_intp>(series->key_count())};
    PyRef matrix(new_return_array(2, dims, NPY_CDOUBLE));
    if (!matrix) return nullptr;
    // The core's column-by-column order is the array's row-major order: one block copy.
    const velt::SampleBuffer& data = series->data();
    // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The copy also relies on the buffer holding exactly length times key_count values, the
    // size of the matrix.
    if (!data.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(matrix.get())), data.data(),
                    data.size() * sizeof(std::complex<double>));
    // The tuple takes its own references; keys and matrix release theirs on return.
    return PyTuple_Pack(2, keys.get(), matrix.get());
    KELVARA_CATCH(nullptr)
}

PyObject* series_time_step_get(PyObject* self, void*) {
    velt::TimeSeries* series = series_of(self);
    return series ? PyFloat_FromDouble(series->time_step()) : nullptr;
}

PyObject* series_time_index_get(PyObject* self, void*) {
    velt::TimeSeries* series = series_of(self);
    return series ? PyLong_FromLongLong(series->time_index()) : nullptr;
}

int series_time_index_set(PyObject* self, PyObject* value, void*) {
    velt::TimeSeries* series = series_of(self);
    // Deleting the attribute arrives as a null value, so it has to be refused before the integer
    // conversion touches it.
    if (!series || refuse_delete(value, "time_index")) return -1;
    const long long index = PyLong_AsLongLong(value);
    if (index == -1 && PyErr_Occurred()) return -1;
    // Only the axis moves, not the samples: changing time_index from 5 to 10 makes the value found
    // at series[5] appear at series[10] and shifts times accordingly.
    series->set_time_index(static_cast<int64_t>(index));
    return 0;
}

PyObject* series_times_get(PyObject* self, void*) {
    velt::TimeSeries* series = series_of(self);
    if (!series) return nullptr;
    npy_intp dims[1] = {static_cast<npy_intp>(series->length())};
    PyObject* array = new_return_array(1, dims, NPY_DOUBLE);
    if (!array) return nullptr;
    auto* times = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    // The integer sum first (in 128 bits, so it cannot overflow), then the product in float64.
    const __int128 start = series->time_index();
    const double step = series->time_step();
    // Each time comes from its own integer index, so rounding does not build up along the array.
    // With time_index 5 and step 1e-10, the first two entries are about 5e-10 and 6e-10.
    for (uint64_t j = 0; j < series->length(); ++j)
        times[j] = static_cast<double>(start + static_cast<__int128>(j)) * step;
    return array;
}

PyObject* time_series_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_compare<velt::TimeSeries, &time_series_type, velt::TimeSeries::equal>(self, other, op);
}

PyMethodDef time_series_methods[] = {
    KELVARA_ONE_COPY_METHODS(time_series_copy,
                             "copy()\n\nCreate a copy of this time_series.\n\nReturns:\n    New copy."),
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read only, and the all-null entry ends the table, so new
// attributes go before it.
PyGetSetDef time_series_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"_raw_data", series_raw_data_get, nullptr, "tuple[list[str], ndarray]: Values as a matrix (read only).", nullptr},
    {"values", series_values_get, nullptr, "dict[str, ndarray]: Values in the time series (read only).", nullptr},
    {"time_step", series_time_step_get, nullptr, "float: Time step dt in the time series (read only).", nullptr},
    {"time_index", series_time_index_get, series_time_index_set, "int: Starting index in the time series.", nullptr},
    {"times", series_times_get, nullptr, "ndarray: Times in the time series (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The null third slot means items can be neither assigned nor deleted.
PyMappingMethods time_series_mapping = {time_series_length, time_series_subscript, nullptr};

PyNumberMethods time_series_number = [] {
    PyNumberMethods number{};
    number.nb_add = time_series_add;
    // In-place addition shares the same function, so a += b rebinds a to the returned object and
    // leaves the former series unmodified.
    number.nb_inplace_add = time_series_add;
    return number;
}();

const char time_series_doc[] =
    "TimeSeries(values, time_step, time_index=0)\n\n"
    "Time series data.\n\n"
    "Args:\n"
    "    values (dict[str, Sequence[complex]]): Values of each key (port and mode, or terminal).\n"
    "      Shorter sequences are filled with zeros up to the longest one.\n"
    "    time_step (float): Time step between samples.\n"
    "    time_index (int): Index of the first sample.\n\n"
    "Example:\n"
    "    >>> series = kr.TimeSeries({\"P0@0\": [0, 1, 2, 3], \"T1\": [-1, -2, -3]}, 1e-10, time_index=5)\n"
    "    >>> series[\"T1\"]\n"
    "    array([-1.+0.j, -2.+0.j, -3.+0.j,  0.+0.j])\n"
    "    >>> series[6]\n"
    "    {'P0@0': (1+0j), 'T1': (-2+0j)}";

}  // namespace

// The type keeps pointers to the tables above, so they need static lifetime.
PyTypeObject time_series_type = make_type({
    .name = "kelvara.TimeSeries",
    .doc = time_series_doc,
    .compare = time_series_richcompare,
    .methods = time_series_methods,
    .getset = time_series_getset,
    .init = time_series_init,
    .mapping = &time_series_mapping,
    .number = &time_series_number,
});

PyObject* get_time_series_object(const std::shared_ptr<velt::TimeSeries>& series) {
    return wrap(series, &time_series_type);
}

namespace {
// The constructor of this static object does the registration when the library is loaded.
InlineValueTypeRegistrar<velt::TimeSeries, &time_series_type, "TimeSeries"> register_time_series(
    type_order::TimeSeries, value_order::TimeSeries, velt::TimeSeriesTag);
}  // namespace

}  // namespace kelvara
