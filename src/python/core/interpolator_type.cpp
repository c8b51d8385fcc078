/*
 * Makes velt::Interpolator a Python callable over real or complex samples of one or more
 * parameters. Construction parses `x` before `y`, brings the samples into a usable order and
 * builds a matching scipy object. A call with one parameter and the linear method is computed by
 * the core, and other calls go to the scipy object; both give a table with one row per query
 * point, which convert_result turns into the number or array returned. The samples are stored with
 * one matrix column per sample and one row per parameter. The scipy object is cached in the
 * wrapper and built on demand if it is not there.
 */
#include "python/core/interpolator_type.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "base/type_tag.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/return_arrays.h"
#include "python/module/tuples.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// The wrapper layout, the scipy object and the object's own call entry.
struct InterpolatorObject {
    // The first members must match the common wrapper layout. The scipy object belongs to the
    // wrapper and not to the core, so it has to be created, cleared and replaced here. It must
    // start as null, because ensure_scipy and Py_CLEAR both test it.
    PyObject_HEAD
    std::shared_ptr<velt::BaseType> core;
    PyObject* scipy_interpolator;
    vectorcallfunc vectorcall;

    void construct_fields();
    // Py_CLEAR sets the field to null before it drops the reference, so code run by that release
    // never sees a dead pointer.
    void destroy_fields() { Py_CLEAR(scipy_interpolator); }
};

// offsetof, used for vectorcall_offset in the type below, is only guaranteed to work on
// standard-layout types.
static_assert(std::is_standard_layout_v<InterpolatorObject>);

InterpolatorObject* object_of(PyObject* self) { return reinterpret_cast<InterpolatorObject*>(self); }

constexpr auto interpolator_of = self_core<velt::Interpolator>;

// A plain number: a numpy scalar, a 0-d array, or a non-array that passes the number check.
bool is_number(PyObject* object) {
    // Arrays must be judged by their dimensions before the general check, since numpy arrays
    // implement the number protocol whatever their size. So np.array(3.0) is a number and
    // np.array([3.0]) is not.
    if (PyArray_IsScalar(object, Generic)) return true;
    if (PyArray_Check(object)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 0;
    return PyNumber_Check(object);
}

// Parameter names from a Python object against D parameters; false with an error pending.
bool parse_parameter_names(PyObject* object, int64_t dimensions, std::vector<std::string>& names) {
    // A missing object, None and an empty sequence all leave the list empty, which means unnamed
    // parameters. Otherwise there must be exactly one name per parameter.
    names.clear();
    if (!object || object == Py_None) return true;
    if (!PySequence_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "'parameter_names' must be a sequence or None.");
        return false;
    }
    Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    if (count == 0) return true;
    if (count != dimensions) {
        PyErr_Format(PyExc_ValueError, "'parameter_names' length (%zd) must match the number of parameters (%lld).",
                     count, static_cast<long long>(dimensions));
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return false;
        if (!PyUnicode_Check(item.get())) {
            PyErr_SetString(PyExc_TypeError, "All items in 'parameter_names' must be strings.");
            names.clear();
            return false;
        }
        std::string name;
        if (!parse_utf8(item.get(), name)) return false;
        names.push_back(std::move(name));
    }
    return true;
}

// One output, as real numbers or else as complex numbers; false with the error of the complex
// reading pending.
bool parse_output(PyObject* object, velt::InterpolatorValue& output) {
    // The real reading comes first because it is the narrower one, and its success fixes the
    // `real` flag. The samples are stored as complex numbers in both cases, with zero imaginary
    // parts for real data; the flag later decides whether the output takes one table column or
    // two.
    std::vector<double> real;
    if (parse_real_sequence(object, "y", true, real)) {
        output.real = true;
        output.samples.assign(real.begin(), real.end());
        return true;
    }
    // The failure of the real reading only means that the data may be complex, so its exception
    // must be gone before the next attempt.
    PyErr_Clear();
    std::vector<std::complex<double>> values;
    if (!parse_number_array(object, "y", true, values)) return false;
    output.real = false;
    output.samples = std::move(values);
    return true;
}

// The item count of the sequence `x` of samples, at least 1: TypeError "'x' must be a sequence."
// for anything else, RuntimeError `empty_message` for an empty one; -1 with the error set.
Py_ssize_t x_sample_count(PyObject* x, const char* empty_message) {
    if (!PySequence_Check(x)) {
        PyErr_SetString(PyExc_TypeError, "'x' must be a sequence.");
        return -1;
    }
    const Py_ssize_t count = PySequence_Size(x);
    if (count == 0) PyErr_SetString(PyExc_RuntimeError, empty_message);
    // A size of -1 already carries the exception of the failed length call, so a message is set
    // above only for 0.
    return count < 1 ? -1 : count;
}

// Plain numbers give a matrix of one row, and nested samples give one row per parameter. For
// example, [[1, 2], [3, 4], [5, 6]] becomes a 2 by 3 matrix, two parameters and three samples.
// Samples with one element each give the same shape as plain numbers.
bool parse_x(PyObject* object, Eigen::MatrixXd& x) {
    std::vector<double> values;
    if (parse_real_sequence(object, "x", true, values)) {
        if (values.empty()) {
            PyErr_SetString(PyExc_RuntimeError, "Independent variable 'x' cannot be empty.");
            return false;
        }
        // The map only views `values`; assigning it to the matrix copies the numbers before the
        // vector goes away.
        x = Eigen::Map<Eigen::MatrixXd>(values.data(), 1, static_cast<Eigen::Index>(values.size()));
        return true;
    }
    // Not being a flat list of numbers is no error yet, so that exception is dropped and each item
    // is read as a sample.
    PyErr_Clear();
    const Py_ssize_t count = x_sample_count(object, "Independent variable 'x' must have at least 1 sample.");
    if (count < 0) return false;
    std::vector<double> storage;
    size_t dimensions = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return false;
        std::vector<double> sample;
        if (!parse_real_sequence(item.get(), "x[i]", true, sample)) return false;
        // The first sample fixes the number of parameters, and the later ones have to agree with
        // it.
        if (i == 0) {
            dimensions = sample.size();
            if (dimensions == 0) {
                PyErr_SetString(PyExc_RuntimeError, "Independent variable 'x' must have at least 1 dimension.");
                return false;
            }
            storage.reserve(dimensions * reserve_count(count));
        } else if (sample.size() != dimensions) {
            PyErr_SetString(PyExc_RuntimeError, "All samples in 'x' must have the same dimension.");
            return false;
        }
        storage.insert(storage.end(), sample.begin(), sample.end());
    }
    // The samples lie one after the other in `storage`, which is exactly Eigen's default
    // column-major order for one column per sample, so no reordering is needed.
    x = Eigen::Map<Eigen::MatrixXd>(storage.data(), static_cast<Eigen::Index>(dimensions),
                                    static_cast<Eigen::Index>(count));
    return true;
}

// Flat data is one output and sets scalar_value, while nested data is a list of outputs, even if
// it holds just one. For three samples, [1, 2, 3] makes calls return bare values and [[1, 2, 3]]
// makes them return arrays with an entry per output. `samples` is the length of `x` as the user
// gave it, so this must run before prepare_samples changes it.
bool parse_y(PyObject* object, size_t samples, velt::Interpolator& interpolator) {
    velt::InterpolatorValue single;
    if (parse_output(object, single)) {
        if (single.samples.size() != samples) {
            PyErr_SetString(PyExc_RuntimeError, "'x' and 'y' must have the same length.");
            return false;
        }
        interpolator.y.push_back(std::move(single));
        interpolator.scalar_value = true;
        return true;
    }
    PyErr_Clear();
    const bool parsed = parse_sequence_items(object, "'y' must be a sequence.", [&](PyObject* item) {
        velt::InterpolatorValue output;
        if (!parse_output(item, output)) return false;
        if (output.samples.size() != samples) {
            PyErr_SetString(PyExc_RuntimeError, "Each 'y' value sequence must have the same size as 'x'.");
            return false;
        }
        interpolator.y.push_back(std::move(output));
        return true;
    });
    if (!parsed) return false;
    interpolator.scalar_value = false;
    return true;
}

// A single sample becomes three around it; single-parameter samples are put in ascending order.
void prepare_samples(velt::Interpolator& interpolator) {
    // Rows are parameters and columns are samples. With a single parameter the result is in
    // ascending order, which the scipy constructors and the clipping in call_one_parameter need.
    // The x and y getters show the samples as they are after this step, not as they were passed.
    const Eigen::Index d = interpolator.x.rows(), n = interpolator.x.cols();
    if (n == 1) {
        Eigen::MatrixXd expanded(d, 3);
        for (Eigen::Index k = 0; k < d; ++k) {
            const double v = interpolator.x(k, 0);
            if (std::fabs(v) >= 1e-16) {
                // Scaling a negative number by 0.8 and 1.2 reverses the order, so the factors are
                // swapped when there is one parameter: 2 gives 1.6, 2, 2.4 and -2 gives -2.4, -2,
                // -1.6. Near zero, scaling would give three points that practically coincide,
                // hence the fixed 0, 0.5, 1.
                const bool flip = d == 1 && v < 0;
                expanded(k, 0) = flip ? 1.2 * v : 0.8 * v;
                expanded(k, 1) = v;
                expanded(k, 2) = flip ? 0.8 * v : 1.2 * v;
            } else {
                expanded(k, 0) = 0.0;
                expanded(k, 1) = 0.5;
                expanded(k, 2) = 1.0;
            }
        }
        interpolator.x = std::move(expanded);
        for (velt::InterpolatorValue& output : interpolator.y) output.samples.assign(3, output.samples[0]);
        return;
    }
    // Samples over several parameters have no single ascending order and stay as given.
    if (d != 1) return;
    const double* xs = interpolator.x.data();
    if (std::is_sorted(xs, xs + n)) return;
    std::vector<size_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorting indices instead of values lets the same order be applied to x and to each output.
    // For x = [3, 1, 2] the order is [1, 2, 0], and y = [30, 10, 20] becomes [10, 20, 30]. The
    // stable sort keeps samples with equal x in their given order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return xs[a] < xs[b]; });
    Eigen::MatrixXd sorted(1, n);
    for (Eigen::Index j = 0; j < n; ++j) sorted(0, j) = xs[order[static_cast<size_t>(j)]];
    interpolator.x = std::move(sorted);
    for (velt::InterpolatorValue& output : interpolator.y) {
        std::vector<std::complex<double>> permuted(order.size());
        for (size_t j = 0; j < order.size(); ++j) permuted[j] = output.samples[order[j]];
        output.samples = std::move(permuted);
    }
}

// Gives a 1-D array for one parameter and an (n, d) array for more. A plain memory copy is enough,
// because a column-major d by n matrix has the same layout as a row-major n by d array.
PyObject* x_array(const velt::Interpolator& interpolator) {
    const npy_intp n = interpolator.x.cols(), d = interpolator.x.rows();
    npy_intp dims[2] = {n, d};
    PyObject* array = PyArray_SimpleNew(d == 1 ? 1 : 2, dims, NPY_DOUBLE);
    if (!array) return nullptr;
    if (n > 0 && d > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), interpolator.x.data(),
                           static_cast<size_t>(n * d) * sizeof(double));
    return array;
}

int interpolator_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"x", "y", "method", "coords", "extrapolation", "parameter_names", nullptr};
    PyObject* x = nullptr;
    PyObject* y = nullptr;
    const char* method = "linear";
    const char* coords = "real_imag";
    const char* extrapolation = "extrapolate";
    PyObject* names = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|sssO:Interpolator", const_cast<char**>(keywords), &x, &y,
                                     &method, &coords, &extrapolation, &names))
        return -1;
    KELVARA_TRY
    auto interpolator = std::make_shared<velt::Interpolator>();
    // The three names are turned into codes first, so a misspelt option is reported before any
    // sample is read.
    if (!code_of_name(method, velt::Interpolator::method_names, interpolator->method)) {
        PyErr_SetString(PyExc_ValueError, "Invalid method");
        return -1;
    }
    if (!code_of_name(coords, velt::Interpolator::coords_names, interpolator->coords)) {
        PyErr_SetString(PyExc_ValueError, "Invalid coords");
        return -1;
    }
    if (!code_of_name(extrapolation, velt::Interpolator::extrapolation_names, interpolator->extrapolation)) {
        PyErr_SetString(PyExc_ValueError, "Invalid extrapolation");
        return -1;
    }
    if (!parse_x(x, interpolator->x)) return -1;
    if (!parse_y(y, interpolator->samples(), *interpolator)) return -1;
    if (!parse_parameter_names(names, static_cast<int64_t>(interpolator->dimensions()),
                               interpolator->parameter_names))
        return -1;
    // Comes after all length checks, which need the sample count as given, and before the scipy
    // object is made, which needs the sorted samples.
    prepare_samples(*interpolator);
    // Limiting queries to the sample range is done for one parameter only, so with more the
    // setting is changed to Extrapolate, and the getter reports that. If the warning is raised as
    // an error, construction stops before the core is attached.
    if (interpolator->dimensions() >= 2 && interpolator->extrapolation == velt::Interpolator::Constant) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning,
                         "Constant extrapolation is only supported for single-parameter interpolation.", 1) < 0)
            return -1;
        interpolator->extrapolation = velt::Interpolator::Extrapolate;
    }
    wrapper_attach(self, interpolator);
    // __init__ can be called again on the same object, whose cached scipy object would then belong
    // to the previous samples.
    Py_CLEAR(object_of(self)->scipy_interpolator);
    object_of(self)->scipy_interpolator = make_scipy_interpolator(*interpolator);
    // A refusal by scipy, or a method that does not support several parameters, makes construction
    // fail with the pending exception.
    return object_of(self)->scipy_interpolator ? 0 : -1;
    KELVARA_CATCH(-1)
}

// __init__ builds the scipy object itself. A wrapper that was made around an existing core without
// running __init__ gets its own here, at the first call that needs one. False means that an
// exception is pending.
bool ensure_scipy(PyObject* self, velt::Interpolator& interpolator) {
    InterpolatorObject* object = object_of(self);
    if (object->scipy_interpolator) return true;
    object->scipy_interpolator = make_scipy_interpolator(interpolator);
    return object->scipy_interpolator != nullptr;
}

// Single is one query point, and Many is a sequence of points, even if it holds only one. The
// difference decides whether the result keeps an axis for the points.
enum class Shape { Single, Many };

// Turns an (P, K) float64 result into the value or array of the call table.
PyObject* convert_result(PyObject* result, velt::Interpolator& interpolator, npy_intp points, Shape shape) {
    // The table may come from scipy, so its type and shape are checked before it is read through
    // raw pointers. It has one row per point, and per output one column if real or two if complex:
    // a real and a complex output make 3 columns.
    if (!PyArray_Check(result)) {
        PyErr_SetString(PyExc_RuntimeError, "Expected array output.");
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(result);
    if (PyArray_TYPE(array) != NPY_DOUBLE) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid output type. Expected 64-bit floats (double).");
        return nullptr;
    }
    const npy_intp columns = static_cast<npy_intp>(interpolator.real_columns());
    const int ndim = PyArray_NDIM(array);
    if (ndim != 2 || PyArray_DIM(array, 0) != points || PyArray_DIM(array, 1) != columns) {
        // In the message -1 stands for an axis that the array does not have.
        long long first = ndim >= 1 ? static_cast<long long>(PyArray_DIM(array, 0)) : -1;
        long long second = ndim >= 2 ? static_cast<long long>(PyArray_DIM(array, 1)) : -1;
        PyErr_Format(PyExc_RuntimeError,
                     "Invalid output. Expected dimension 2 and shape (%lld, %lld), got dimension %d and shape "
                     "(%lld, %lld).",
                     static_cast<long long>(points), static_cast<long long>(columns), ndim, first, second);
        return nullptr;
    }
    // Goes through the strides, so the table need not be contiguous or in row-major order.
    auto at = [&](npy_intp row, npy_intp column) {
        return *reinterpret_cast<const double*>(PyArray_BYTES(array) + row * PyArray_STRIDE(array, 0) +
                                                 column * PyArray_STRIDE(array, 1));
    };
    const bool mag_phase = interpolator.coords != velt::Interpolator::RealImag;
    // Rebuilds one number from the table. A complex output uses this column and the next, either
    // as real and imaginary part or as magnitude and phase in radians: 2 and pi/2 give
    // approximately 2i.
    auto value = [&](npy_intp row, npy_intp column, bool real) -> std::complex<double> {
        if (real) return {at(row, column), 0.0};
        const double a = at(row, column), b = at(row, column + 1);
        if (mag_phase) return {a * std::cos(b), a * std::sin(b)};
        return {a, b};
    };
    bool all_real = true;
    for (const velt::InterpolatorValue& output : interpolator.y) all_real = all_real && output.real;
    const size_t count = interpolator.y.size();

    // One output at one point is returned as a Python float or complex and not as an array.
    if (interpolator.scalar_value && shape == Shape::Single) {
        if (interpolator.y.empty()) Py_RETURN_NONE;
        std::complex<double> v = value(0, 0, interpolator.y[0].real);
        if (interpolator.y[0].real) return PyFloat_FromDouble(v.real());
        return PyComplex_FromDoubles(v.real(), v.imag());
    }
    // One row per query point: a 1-D result over the points (one output) or over the outputs.
    const bool one_dimensional = interpolator.scalar_value || shape == Shape::Single;
    // Real tables need no conversion. For one output the table has a single column, for one point
    // a single row, so flattening gives the 1-D result in both cases. Otherwise the axes are
    // swapped to put the outputs first. A view returned here keeps the table alive through its
    // base.
    if (all_real) {
        if (one_dimensional) return PyArray_Ravel(array, NPY_CORDER);
        return PyArray_Transpose(array, nullptr);
    }
    // One complex output is enough to make the whole result complex, and real outputs then get a
    // zero imaginary part.
    if (one_dimensional) {
        std::vector<std::complex<double>> values;
        if (interpolator.scalar_value) {
            values.reserve(static_cast<size_t>(points));
            for (npy_intp row = 0; row < points; ++row) values.push_back(value(row, 0, interpolator.y[0].real));
        } else {
            npy_intp column = 0;
            for (const velt::InterpolatorValue& output : interpolator.y) {
                values.push_back(value(0, column, output.real));
                // The column of an output depends on the kinds of those before it, so it is
                // counted along and cannot be computed from the index alone.
                column += output.real ? 1 : 2;
            }
        }
        return complex_vector_to_numpy(values);
    }
    npy_intp dims[2] = {static_cast<npy_intp>(count), points};
    PyObject* out = new_return_array(2, dims, NPY_CDOUBLE);
    if (!out) return nullptr;
    auto* data = static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
    npy_intp column = 0;
    for (size_t i = 0; i < count; ++i) {
        const bool real = interpolator.y[i].real;
        // The result has one row per output and one column per point. With 3 points, point 2 of
        // output 1 goes to index 1 * 3 + 2 = 5.
        for (npy_intp row = 0; row < points; ++row) data[static_cast<npy_intp>(i) * points + row] = value(row, column, real);
        column += real ? 1 : 2;
    }
    return out;
}

// The linear method is evaluated by the core and never touches the scipy object, so that is only
// ensured for the other methods.
PyObject* call_one_parameter(PyObject* self, velt::Interpolator& interpolator, PyObject* x) {
    const bool linear = interpolator.method == velt::Interpolator::Linear;
    if (!linear && !ensure_scipy(self, interpolator)) return nullptr;
    PyRef queries;
    double single = 0;
    npy_intp count = 1;
    const bool number = is_number(x);
    if (number) {
        single = PyFloat_AsDouble(x);
        if (single == -1.0 && PyErr_Occurred()) return nullptr;
    } else if (PySequence_Check(x)) {
        // Exactly one dimension is accepted. The flags ask for an aligned, contiguous array of
        // doubles, which is what lets the linear branch read it through a plain pointer.
        queries = PyRef(PyArray_FROMANY(x, NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY));
        if (!queries) return nullptr;
        count = PyArray_DIM(reinterpret_cast<PyArrayObject*>(queries.get()), 0);
    } else {
        PyErr_SetString(PyExc_TypeError, "'x' must be a number or sequence.");
        return nullptr;
    }
    const Shape shape = number ? Shape::Single : Shape::Many;
    if (linear) {
        const npy_intp columns = static_cast<npy_intp>(interpolator.real_columns());
        npy_intp dims[2] = {count, columns};
        PyRef result(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
        if (!result) return nullptr;
        // A single number needs no array here; its address serves as a list of length 1.
        const double* data =
            number ? &single : static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(queries.get())));
        interpolator.evaluate_linear(data, static_cast<uint64_t>(count),
                                     static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get()))));
        return convert_result(result.get(), interpolator, count, shape);
    }
    // scipy gets a 1-D array of length 1 instead of a bare number, so that its result keeps the
    // row axis convert_result checks for.
    if (number) {
        npy_intp dims[1] = {1};
        queries = PyRef(new_return_array(1, dims, NPY_DOUBLE));
        if (!queries) return nullptr;
        *static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(queries.get()))) = single;
    }
    // Holds the end values by moving queries into the sample range: with samples from 1 to 3, a
    // query at 5 is evaluated at 3. The first and last samples are the limits only because
    // prepare_samples has sorted them. clip returns a new array, which matters because `queries`
    // may be the caller's own. Linear calls have already returned above.
    if (interpolator.extrapolation == velt::Interpolator::Constant) {
        const double* xs = interpolator.x.data();
        const double low = xs[0], high = xs[interpolator.samples() - 1];
        PyRef clipped(PyObject_CallMethod(queries.get(), "clip", "dd", low, high));
        if (!clipped) return nullptr;
        queries = std::move(clipped);
    }
    PyRef result(PyObject_CallOneArg(object_of(self)->scipy_interpolator, queries.get()));
    if (!result) return nullptr;
    return convert_result(result.get(), interpolator, count, shape);
}

// The first item decides how `x` is read. With two parameters, [1, 2] is one point, [[1, 2], [3,
// 4]] is two points, and [[1, 2]] is a list of one point whose result keeps the axis for the
// points.
PyObject* call_many_parameters(PyObject* self, velt::Interpolator& interpolator, PyObject* x) {
    if (!ensure_scipy(self, interpolator)) return nullptr;
    const long long dimensions = static_cast<long long>(interpolator.dimensions());
    const Py_ssize_t length = x_sample_count(x, "'x' must be a non-empty sequence.");
    if (length < 0) return nullptr;
    PyRef first(PySequence_GetItem(x, 0));
    if (!first) return nullptr;
    Shape shape;
    npy_intp points;
    PyRef queries;
    if (is_number(first.get())) {
        if (length != dimensions) {
            PyErr_Format(PyExc_RuntimeError, "'x' must have length %lld.", dimensions);
            return nullptr;
        }
        queries = PyRef(PyArray_FROMANY(x, NPY_NOTYPE, 1, 1, 0));
        shape = Shape::Single;
        points = 1;
    } else {
        Py_ssize_t inner = PySequence_Check(first.get()) ? PySequence_Size(first.get()) : -1;
        // A failed length call must not leave its exception behind, since the message below
        // replaces it. An item that is not a sequence has length -1 here and gets the same
        // message.
        if (inner < 0) PyErr_Clear();
        if (inner != dimensions) {
            PyErr_Format(PyExc_RuntimeError, "All items in 'x' must have length %lld.", dimensions);
            return nullptr;
        }
        // Only the first item was measured above. The conversion insists on two dimensions, and
        // the element type is left to numpy.
        queries = PyRef(PyArray_FROMANY(x, NPY_NOTYPE, 2, 2, 0));
        shape = Shape::Many;
        points = length;
    }
    if (!queries) return nullptr;
    PyRef result(PyObject_CallOneArg(object_of(self)->scipy_interpolator, queries.get()));
    if (!result) return nullptr;
    return convert_result(result.get(), interpolator, points, shape);
}

PyObject* interpolator_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    bool valid = positional + keywords == 1;
    // A keyword is accepted only if it is called "x". Its value follows the positional ones in
    // `args`, so args[0] is the argument in both forms.
    if (valid && keywords == 1)
        valid = PyUnicode_Check(PyTuple_GET_ITEM(kwnames, 0)) &&
                PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "x") == 0;
    if (!valid) {
        PyErr_SetString(PyExc_TypeError, "__call__() takes exactly one argument 'x'.");
        return nullptr;
    }
    velt::Interpolator* interpolator = interpolator_of(self);
    if (!interpolator) return nullptr;
    KELVARA_TRY
    if (interpolator->samples() == 0 || interpolator->dimensions() == 0) {
        PyErr_SetString(PyExc_RuntimeError, "Interpolator has no samples.");
        return nullptr;
    }
    if (interpolator->dimensions() == 1) return call_one_parameter(self, *interpolator, args[0]);
    return call_many_parameters(self, *interpolator, args[0]);
    KELVARA_CATCH(nullptr)
}

// Runs for wrappers that never see __init__ as well, which is why the null for the scipy object is
// set here and not there.
void InterpolatorObject::construct_fields() {
    scipy_interpolator = nullptr;
    vectorcall = interpolator_call;
}

PyObject* get_x(PyObject* self, void*) {
    velt::Interpolator* interpolator = interpolator_of(self);
    if (!interpolator) return nullptr;
    KELVARA_TRY
    return x_array(*interpolator);
    KELVARA_CATCH(nullptr)
}

// Real outputs are stored with zero imaginary parts, which are left out so that the user gets a
// float array back.
PyObject* output_array(const velt::InterpolatorValue& output) {
    if (!output.real) return complex_vector_to_numpy(output.samples);
    std::vector<double> values(output.samples.size());
    for (size_t j = 0; j < values.size(); ++j) values[j] = output.samples[j].real();
    return real_array(values.data(), values.size());
}

// Mirrors the form in which `y` was given: one array for a flat sequence, a list of arrays for
// nested ones.
PyObject* get_y(PyObject* self, void*) {
    velt::Interpolator* interpolator = interpolator_of(self);
    if (!interpolator) return nullptr;
    KELVARA_TRY
    if (interpolator->scalar_value && !interpolator->y.empty()) return output_array(interpolator->y[0]);
    return list_of(interpolator->y, output_array);
    KELVARA_CATCH(nullptr)
}

PyObject* get_code(PyObject* self, void* closure) {
    velt::Interpolator* interpolator = interpolator_of(self);
    if (!interpolator) return nullptr;
    const char* name;
    // The numbers are those in the closure column of interpolator_getset and must be kept in step
    // with it, because anything other than 0 and 1 is answered with the extrapolation name.
    switch (reinterpret_cast<intptr_t>(closure)) {
        case 0: name = velt::Interpolator::code_name(velt::Interpolator::method_names, interpolator->method); break;
        case 1: name = velt::Interpolator::code_name(velt::Interpolator::coords_names, interpolator->coords); break;
        default:
            name = velt::Interpolator::code_name(velt::Interpolator::extrapolation_names, interpolator->extrapolation);
    }
    return PyUnicode_FromString(name);
}

PyObject* get_parameter_names(PyObject* self, void*) {
    velt::Interpolator* interpolator = interpolator_of(self);
    if (!interpolator) return nullptr;
    if (interpolator->parameter_names.empty()) Py_RETURN_NONE;
    return tuple_of(interpolator->parameter_names, utf8_to_python);
}

// None or an empty sequence removes the names. The new ones are parsed into a local list first, so
// a refused value leaves the old names in place. The scipy object does not depend on them and
// stays valid.
int set_parameter_names(PyObject* self, PyObject* value, void*) {
    velt::Interpolator* interpolator = interpolator_of(self);
    if (!interpolator) return -1;
    if (refuse_delete(value, "parameter_names")) return -1;
    KELVARA_TRY
    std::vector<std::string> names;
    if (!parse_parameter_names(value, static_cast<int64_t>(interpolator->dimensions()), names)) return -1;
    interpolator->parameter_names = std::move(names);
    return 0;
    KELVARA_CATCH(-1)
}

constexpr auto interpolator_copy = cloned_copy<velt::Interpolator, interpolator_to_python>;

// Compares the prepared samples, so the order in which they were given does not matter for one
// parameter: x = [2, 1] with y = [20, 10] equals x = [1, 2] with y = [10, 20]. The matrix shapes
// are compared first, which keeps the loop within both matrices. A NaN in x makes two separate
// objects unequal.
bool interpolator_equal(PyObject* a, PyObject* b) {
    const velt::Interpolator* p = core_of<velt::Interpolator>(a);
    const velt::Interpolator* q = core_of<velt::Interpolator>(b);
    if (p == q) return true;
    if (p->scalar_value != q->scalar_value || p->method != q->method || p->coords != q->coords ||
        p->extrapolation != q->extrapolation || p->x.rows() != q->x.rows() || p->x.cols() != q->x.cols())
        return false;
    const Eigen::Index size = p->x.size();
    for (Eigen::Index i = 0; i < size; ++i)
        if (!(p->x.data()[i] == q->x.data()[i])) return false;
    return p->y == q->y && p->parameter_names == q->parameter_names;
}

PyObject* interpolator_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &interpolator_type, interpolator_equal);
}

// Only the parameter names can be changed. The cached scipy object is built from the samples and
// the method, so a setter for one of those would also have to clear it.
PyGetSetDef interpolator_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"x", get_x, nullptr, "numpy.ndarray: Independent variable samples.", nullptr},
    {"y", get_y, nullptr, "numpy.ndarray or list: Dependent variable samples.", nullptr},
    {"method", get_code, nullptr, "str: Interpolation method.", reinterpret_cast<void*>(0)},
    {"coords", get_code, nullptr, "str: Coordinates used for complex interpolation.", reinterpret_cast<void*>(1)},
    {"extrapolation", get_code, nullptr, "str: Extrapolation rule.", reinterpret_cast<void*>(2)},
    {"parameter_names", get_parameter_names, set_parameter_names, "tuple[str] or None: Parameter names.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef interpolator_methods[] = {
    KELVARA_ONE_COPY_METHODS(interpolator_copy,
                             "copy(self)\n\nCreate a copy of this interpolator.\n\nReturns:\n    Interpolator: Copy."),
    {nullptr, nullptr, 0, nullptr},
};

const char interpolator_doc[] =
    "Interpolator(x, y, method=\"linear\", coords=\"real_imag\", extrapolation=\"extrapolate\", "
    "parameter_names=None)\n\n"
    "Interpolation of real or complex samples over one or more parameters.\n\n"
    "Args:\n"
    "    x (sequence): Sample coordinates: numbers for one parameter, or a sequence of parameter\n"
    "      vectors.\n"
    "    y (sequence): Sampled values for a single output, or a sequence of outputs.\n"
    "    method (str): One of \"linear\", \"barycentric\", \"cubicspline\", \"pchip\", \"akima\" or\n"
    "      \"makima\". Only \"linear\" supports more than one parameter.\n"
    "    coords (str): \"real_imag\" or \"mag_phase\": coordinates used for complex values.\n"
    "    extrapolation (str): \"extrapolate\" or \"constant\".\n"
    "    parameter_names (sequence of str or None): Names of the parameters.";

}  // namespace

PyTypeObject interpolator_type = make_type<InterpolatorObject>({
    .name = "kelvara.Interpolator",
    .doc = interpolator_doc,
    .compare = interpolator_richcompare,
    .methods = interpolator_methods,
    .getset = interpolator_getset,
    .init = interpolator_init,
    .vectorcall_offset = offsetof(InterpolatorObject, vectorcall),
});

namespace {
InlineValueTypeRegistrar<velt::Interpolator, &interpolator_type, "Interpolator"> register_interpolator(
    type_order::Interpolator, value_order::Interpolator, velt::InterpolatorTag);
}  // namespace

PyObject* interpolator_to_python(const std::shared_ptr<velt::Interpolator>& interpolator) {
    return wrap(interpolator, &interpolator_type);
}

// Returns a new reference, or null with an exception pending. The samples must have been through
// prepare_samples. Values are passed as a table with samples along the first axis, so one scipy
// object handles all outputs at once and answers a list of points with the table that
// convert_result expects.
PyObject* make_scipy_interpolator(velt::Interpolator& interpolator) {
    const bool single = interpolator.dimensions() == 1;
    if (interpolator.method != velt::Interpolator::Linear && !single) {
        PyErr_SetString(PyExc_ValueError, "Multidimensional interpolation is only available with 'linear' method.");
        return nullptr;
    }
    PyRef x(x_array(interpolator));
    if (!x) return nullptr;
    const std::vector<double>& table = interpolator.sample_table();
    npy_intp dims[2] = {static_cast<npy_intp>(interpolator.samples()),
                        static_cast<npy_intp>(interpolator.real_columns())};
    PyRef values(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!values) return nullptr;
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!table.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())), table.data(),
                    table.size() * sizeof(double));
    PyRef module(PyImport_ImportModule("scipy.interpolate"));
    if (!module) return nullptr;
    const char* name = nullptr;
    PyRef kwargs(PyDict_New());
    if (!kwargs) return nullptr;
    PyRef zero(PyLong_FromLong(0));
    if (!zero) return nullptr;
    // The dictionary takes its own reference to each value, so the local ones can be released when
    // their blocks end.
    auto set = [&](const char* key, PyObject* value) { return PyDict_SetItemString(kwargs.get(), key, value) == 0; };
    bool ok = true;
    switch (interpolator.method) {
        case velt::Interpolator::Linear:
            // A spline of degree 1 is piecewise linear. Calls with one parameter do not use this
            // object, but __init__ still builds it, so samples that scipy refuses make the
            // construction fail.
            if (single) {
                PyRef one(PyLong_FromLong(1));
                name = "make_interp_spline";
                ok = one && set("axis", zero.get()) && set("k", one.get());
            } else {
                // This class has no axis argument, so the keyword dictionary stays empty.
                name = "LinearNDInterpolator";
            }
            break;
        case velt::Interpolator::Barycentric:
            name = "BarycentricInterpolator";
            // There is no extrapolate option to set here: the class evaluates one polynomial,
            // which is defined outside the samples too.
            ok = set("axis", zero.get());
            break;
        case velt::Interpolator::CubicSpline:
            name = "CubicSpline";
            // Extrapolation is switched on even for the constant setting, since the queries are
            // then clipped to the sample range before they arrive here.
            ok = set("axis", zero.get()) && set("extrapolate", Py_True);
            break;
        case velt::Interpolator::Pchip:
            name = "PchipInterpolator";
            ok = set("axis", zero.get()) && set("extrapolate", Py_True);
            break;
        case velt::Interpolator::Akima:
        // Both methods use the same scipy class and differ only in its `method` argument.
        // Extrapolation has to be requested explicitly, as this class does not do it by default.
        case velt::Interpolator::Makima: {
            name = "Akima1DInterpolator";
            PyRef kind(PyUnicode_FromString(interpolator.method == velt::Interpolator::Akima ? "akima" : "makima"));
            ok = kind && set("axis", zero.get()) && set("method", kind.get()) && set("extrapolate", Py_True);
            break;
        }
        default:
            // Without this return, `name` would still be null at the attribute lookup below.
            PyErr_SetString(PyExc_ValueError, "Invalid method");
            return nullptr;
    }
    if (!ok) return nullptr;
    PyRef factory(PyObject_GetAttrString(module.get(), name));
    if (!factory) return nullptr;
    PyRef args(PyTuple_Pack(2, x.get(), values.get()));
    if (!args) return nullptr;
    return PyObject_Call(factory.get(), args.get(), kwargs.get());
}

}  // namespace kelvara
