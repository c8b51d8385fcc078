// Module functions for text, triangulation, rectangle packing and the grid helpers.
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "python/module/common.h"

#include "core/config.h"
#include "geometry/polygon_triangulation.h"
#include "geometry/rectangle_packing.h"
#include "geometry/text.h"
#include "python/core/config_type.h"
#include "python/geometry/structure_methods.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/fast_arguments.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"

namespace kelvara {

namespace {

// New polygons, none wrapped yet, handed to new wrappers: each share moves into its wrapper instead
// of being copied and dropped again (two atomic count changes fewer a polygon, where the polygons
// are small and many). The type is neither collected nor a heap type and its only field beyond the
// header is the share, so a wrapper is the object allocation with its header set and the share
// made in place: what the type's own allocation gives, without clearing the block first. As no
// wrapper held these polygons before, each is pointed at its polygon without the general attach;
// one noted change covers the whole list.
PyObject* new_polygons_to_python_list(std::vector<std::shared_ptr<velt::Polygon>>&& polygons) {
    // The fast path below sets up just the header and the share. A further field in WrapperObject
    // would stay uninitialised there, so adding one stops compilation here.
    static_assert(sizeof(WrapperObject) == sizeof(PyObject) + sizeof(std::shared_ptr<velt::BaseType>));
    // The list starts with null slots, which its deallocation tolerates. An early return below
    // therefore frees the list with the wrappers stored so far.
    PyRef list(PyList_New(Py_ssize_t(polygons.size())));
    if (!list) return nullptr;
    note_possible_change();
    // Checks at run time that allocation by hand matches the type: the memory must be released by
    // PyObject_Free, carry no collector header, need no reference to its type and have exactly the
    // wrapper's size. If one of these fails, wrapper_alloc is used instead.
    const bool plain = polygon_type.tp_alloc == PyType_GenericAlloc && polygon_type.tp_free == PyObject_Free &&
                       !PyType_IS_GC(&polygon_type) && !(polygon_type.tp_flags & Py_TPFLAGS_HEAPTYPE) &&
                       polygon_type.tp_basicsize == Py_ssize_t(sizeof(WrapperObject));
    for (size_t i = 0; i < polygons.size(); ++i) {
        PyObject* item = nullptr;
        if (plain) {
            item = static_cast<PyObject*>(PyObject_Malloc(sizeof(WrapperObject)));
            if (!item) return PyErr_NoMemory();
            PyObject_Init(item, &polygon_type);
            // PyObject_Malloc returns uninitialised memory. Without this construction, the move
            // assignment below would try to release whatever bytes lie there as an old share.
            new (&reinterpret_cast<WrapperObject*>(item)->core) std::shared_ptr<velt::BaseType>();
        } else {
            item = wrapper_alloc(&polygon_type);
        }
        if (!item) return nullptr;
        // The back pointer must be set before the share is moved out, because polygons[i] is empty
        // afterwards. It takes no reference: the wrapper owns the polygon, and not the other way
        // round.
        polygons[i]->python_object = item;
        reinterpret_cast<WrapperObject*>(item)->core = std::move(polygons[i]);
        // PyList_SET_ITEM takes over the only reference to the wrapper, so there is nothing to
        // release here.
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
    }
    return list.release();
}

PyObject* text_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The parser is built once, on the first call. The 2 makes text_string and size required and
    // leaves the other arguments at the defaults set below.
    static const FastArguments parser("text", 2,
                                      {"text_string", "size", "origin", "rotation", "x_reflection", "typeface"});
    const char* text = nullptr;
    double size = 0;
    PyObject* origin_object = nullptr;
    double rotation = 0;
    int x_reflection = 0;
    int typeface = 0;
    if (!parser.parse(args, nargs, kwnames,
                      {&text, &size, &origin_object, &rotation, &x_reflection, ArgumentTarget::c_int(&typeface)}))
        return nullptr;
    KELVARA_TRY
    velt::IntVec2 origin;
    if (!parse_database_point(origin_object, "origin", false, origin) || !check_finite_factor(size) ||
        !check_finite_factor(rotation))
        return nullptr;
    // The number indexes the typeface list without a further check, so it must be within range
    // here. Adding a typeface means raising both this bound and the one in the message.
    if (typeface < 0 || typeface > 1) {
        PyErr_Format(PyExc_ValueError, "'typeface' must be in range 0 to %d.", 1);
        return nullptr;
    }
    velt::ErrorHandler error;
    auto polygons = velt::text_polygons(velt::typefaces()[size_t(typeface)], text, origin[0], origin[1],
                                        x_reflection != 0, rotation, size, error);
    // Warnings alone let the call go on, unless a Python filter turns one into an exception; the
    // polygons are then dropped.
    if (raise_error_handler(error)) return nullptr;
    return new_polygons_to_python_list(std::move(polygons));
    KELVARA_CATCH(nullptr)
}

PyObject* triangulate_function(PyObject*, PyObject* args) {
    PyObject* vertices_object = nullptr;
    PyObject* ends_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_triangulate", &vertices_object, &ends_object)) return nullptr;
    KELVARA_TRY
    const int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST;
    PyRef vertices_array(PyArray_FROMANY(vertices_object, NPY_DOUBLE, 0, 0, flags));
    if (!vertices_array) return nullptr;
    PyArrayObject* va = reinterpret_cast<PyArrayObject*>(vertices_array.get());
    // The conversion above sets no limits on dimensions, so the shape is checked here, before the
    // code reads two doubles per row.
    if (PyArray_NDIM(va) != 2 || PyArray_DIM(va, 1) != 2) {
        PyErr_SetString(PyExc_ValueError, "'vertices' must have shape (N, 2).");
        return nullptr;
    }
    PyRef ends_array(PyArray_FROMANY(ends_object, NPY_UINT64, 0, 0, flags));
    if (!ends_array) return nullptr;
    PyArrayObject* ea = reinterpret_cast<PyArrayObject*>(ends_array.get());
    if (PyArray_NDIM(ea) != 1) {
        PyErr_SetString(PyExc_ValueError, "'ring_ends' must be one-dimensional.");
        return nullptr;
    }
    const size_t count = size_t(PyArray_DIM(va, 0));
    const double* xy = static_cast<const double*>(PyArray_DATA(va));
    // The input is copied into vectors of our own, since the triangulation runs without the
    // interpreter lock and other Python threads could change the arrays meanwhile.
    std::vector<velt::RealVec2> vertices(count);
    for (size_t i = 0; i < count; ++i) vertices[i] = {xy[2 * i], xy[2 * i + 1]};
    const uint64_t* ends_data = static_cast<const uint64_t*>(PyArray_DATA(ea));
    std::vector<uint64_t> ends(ends_data, ends_data + PyArray_DIM(ea, 0));

    std::vector<velt::RealVec2> triangles;
    velt::ErrorHandler error;
    // The callback runs without the interpreter lock, so it must not touch Python objects; it uses
    // just the local vectors and the error handler.
    if (!run_without_lock(error, [&] { velt::triangulate_rings(vertices, ends, triangles, error); },
                          "Unable to triangulate polygon."))
        return nullptr;
    // Each run of three points is one triangle: 6 points give an array of shape (2, 3, 2).
    npy_intp dims[3] = {npy_intp(triangles.size() / 3), 3, 2};
    PyObject* result = PyArray_SimpleNew(3, dims, NPY_DOUBLE);
    if (!result) return nullptr;
    double* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    // Point i fills the doubles 2i and 2i + 1, so point 4, the middle corner of the second
    // triangle, lands at 8 and 9.
    for (size_t i = 0; i < size_t(dims[0]) * 3; ++i) {
        out[2 * i] = triangles[i][0];
        out[2 * i + 1] = triangles[i][1];
    }
    return result;
    KELVARA_CATCH(nullptr)
}

// Arguments are positional: sizes, method, max_size, aspect_ratio, growth_factor, keep_order,
// allow_rotation. The count is checked first because PyTuple_GET_ITEM does no bounds check.
PyObject* pack_rectangles_function(PyObject*, PyObject* args) {
    KELVARA_TRY
    if (!expect_arguments(args, 7, "Expected 7 positional arguments.")) return nullptr;
    std::vector<velt::IntVec2> corners;
    if (!parse_database_points(PyTuple_GET_ITEM(args, 0), "sizes", true, corners)) return nullptr;
    std::vector<velt::PackSize> sizes(corners.size());
    for (size_t i = 0; i < corners.size(); ++i) sizes[i] = {corners[i][0], corners[i][1]};

    PyObject* method_object = PyTuple_GET_ITEM(args, 1);
    // The position in this list is the method number passed to pack_rectangles, so "baf" is 2.
    // Reordering the names would silently select other methods.
    static const char* const names[] = {"bssf", "blsf", "baf", "bl", "cp"};
    int method = -1;
    if (PyUnicode_Check(method_object))
        for (int k = 0; k < 5 && method < 0; ++k) {
            const int cmp = PyUnicode_CompareWithASCIIString(method_object, names[k]);
            if (PyErr_Occurred()) return nullptr;
            if (cmp == 0) method = k;
        }
    // An object that is not a string skips the search and arrives here with -1 as well, so it gets
    // the same TypeError as an unknown name.
    if (method < 0) {
        PyErr_SetString(PyExc_TypeError, "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'.");
        return nullptr;
    }
    velt::IntVec2 max_size;
    if (!parse_database_point(PyTuple_GET_ITEM(args, 2), "max_size", true, max_size)) return nullptr;
    // PyFloat_AsDouble returns -1.0 on failure, which is also a possible value, so the pending
    // exception is what tells them apart.
    const double aspect_ratio = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 3));
    if (PyErr_Occurred()) return nullptr;
    const double growth_factor = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 4));
    if (PyErr_Occurred()) return nullptr;
    // A negative result means that evaluating the object's truth value raised an exception.
    const int keep_order = PyObject_IsTrue(PyTuple_GET_ITEM(args, 5));
    if (keep_order < 0) return nullptr;
    const int allow_rotation = PyObject_IsTrue(PyTuple_GET_ITEM(args, 6));
    if (allow_rotation < 0) return nullptr;

    velt::ErrorHandler error;
    const auto placed = velt::pack_rectangles(sizes, method, max_size[0], max_size[1],
                                              keep_order != 0, allow_rotation != 0, error, aspect_ratio,
                                              growth_factor);
    if (raise_error_handler(error)) return nullptr;
    // Each placement becomes a tuple of index, position and rotation flag. The "O" format takes
    // its own references, so the local position may release its own when the callback returns.
    return list_of(placed, [](const auto& rectangle) -> PyObject* {
        PyRef position(user_point_array({rectangle.x, rectangle.y}));
        if (!position) return nullptr;
        return Py_BuildValue("(KOO)", (unsigned long long)rectangle.index, position.get(),
                             rectangle.rotated ? Py_True : Py_False);
    });
    KELVARA_CATCH(nullptr)
}

enum class GridRule { floor, ceil, snap };

// Nearest multiple of g (g >= 1), halves toward +infinity.
int64_t snap_to_multiple(int64_t value, int64_t g) {
    // 128 bits leave room for 2 * r and for the next multiple near the int64 limits. Division
    // truncates toward zero, so a negative remainder is moved into 0 to g - 1. For -7 and g = 5, q
    // = -1 and r = -2 become -2 and 3; as 6 >= 5, the result is -1 * 5 = -5.
    __int128 q = value / g, r = value % g;
    if (r < 0) {
        r += g;
        q -= 1;
    }
    __int128 result = (2 * r >= g ? q + 1 : q) * g;
    // When the nearest multiple does not fit in 64 bits, the neighbouring one on the other side of
    // the value is taken, so the cast below cannot overflow.
    if (result > INT64_MAX) result -= g;
    if (result < INT64_MIN) result += g;
    return int64_t(result);
}

// Shared body of the three grid functions. The format string differs just in the name after the
// colon, which Python uses in argument errors.
PyObject* grid_function(PyObject* args, PyObject* kwargs, const char* format, GridRule rule) {
    PyObject* value = nullptr;
    PyObject* grid_object = nullptr;
    int multiple = 1;
    const char* keywords[] = {"value", "grid", "multiple", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value, &grid_object,
                                     &multiple))
        return nullptr;
    KELVARA_TRY
    int64_t grid = velt::config.grid;
    // Passing None counts as leaving the grid out: the configured grid is used, which is already
    // in database units. A given grid is in user units and is converted first.
    if (grid_object && grid_object != Py_None) {
        const double g = PyFloat_AsDouble(grid_object);
        if (PyErr_Occurred()) return nullptr;
        if (!to_database_checked(g, grid)) return nullptr;
        // The test follows the conversion, so a positive grid that comes out below one database
        // unit is refused too.
        if (grid < 1) {
            PyErr_SetString(PyExc_ValueError, "'grid' must be greater than 0.");
            return nullptr;
        }
    }
    if (multiple < 1) {
        PyErr_SetString(PyExc_ValueError, "'multiple' must be greater than 0.");
        return nullptr;
    }
    // The product is formed in 128 bits and capped, so a huge multiple cannot overflow. Both
    // factors are at least 1 here, which gives snap_to_multiple the g >= 1 it needs.
    const int64_t g = int64_t(std::min<__int128>(__int128(grid) * multiple, INT64_MAX));
    // Rounding down or up stays in floating point: any finite value is accepted.
    auto finite_value = [](double v) {
        return check_finite_factor(v, coordinate_message);
    };
    // Works in database units and converts back. With g = 5, a distance of 17 gives 3.4, so floor
    // returns 15 and ceil 20; for -17 they return -20 and -15.
    auto round_real = [&](double v) {
        const double gd = double(g);
        const double scaled = database_distance(v) / gd;
        return velt::to_user((rule == GridRule::floor ? std::floor(scaled) : std::ceil(scaled)) * gd);
    };
    // Snapping goes through database units: the nearest multiple of the grid, back in user units.
    auto snap = [&](double& v) {
        int64_t d = 0;
        if (!to_database_checked(v, d)) return false;
        v = velt::to_user(snap_to_multiple(d, g));
        return true;
    };
    auto round_value = [&](double& v) {
        if (rule == GridRule::snap) return snap(v);
        if (!finite_value(v)) return false;
        v = round_real(v);
        return true;
    };

    std::vector<velt::RealVec2> points;
    // The accepted forms are tried in turn: a sequence of points, a sequence of numbers, then a
    // single number. The first that parses decides the form of the result.
    if (parse_point_sequence(value, "value", true, points)) {
        for (velt::RealVec2& p : points)
            if (!round_value(p[0]) || !round_value(p[1])) return nullptr;
        return points_to_numpy(points);
    }
    // The failed attempt may leave an exception pending. It has to be cleared, or the
    // PyErr_Occurred test further down would reject a valid scalar.
    PyErr_Clear();
    std::vector<double> values;
    bool scalar = false;
    if (!parse_real_sequence(value, "value", true, values)) {
        PyErr_Clear();
        const double v = PyFloat_AsDouble(value);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates.");
            return nullptr;
        }
        // A single number goes through the same loop as a list of one; the flag makes it come back
        // as a float instead of an array.
        values.assign(1, v);
        scalar = true;
    }
    for (double& v : values)
        if (!round_value(v)) return nullptr;
    if (scalar) return PyFloat_FromDouble(values[0]);
    return create_return_array(values);
    KELVARA_CATCH(nullptr)
}

PyObject* grid_floor_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return grid_function(args, kwargs, "O|Oi:grid_floor", GridRule::floor);
}
PyObject* grid_ceil_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return grid_function(args, kwargs, "O|Oi:grid_ceil", GridRule::ceil);
}
PyObject* snap_to_grid_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return grid_function(args, kwargs, "O|Oi:snap_to_grid", GridRule::snap);
}

PyObject* s_bend_length_function(PyObject*, PyObject* args, PyObject* kwargs) {
    double offset = 0;
    PyObject* radius_object = nullptr;
    int meander = 1;
    const char* keywords[] = {"offset", "radius", "meander", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|Op:s_bend_length", const_cast<char**>(keywords), &offset,
                                     &radius_object, &meander))
        return nullptr;
    KELVARA_TRY
    int64_t a = 0;
    // The sign of the offset is dropped, so bends to either side have the same length.
    if (!to_database_checked(std::fabs(offset), a)) return nullptr;
    PyRef radius;
    if (radius_object && radius_object != Py_None) {
        radius = PyRef::borrow(radius_object);
    } else {
        // Without a radius, or with None, the value comes from the default keyword arguments; the
        // call ends if that gives null.
        radius = PyRef(default_kwargs_value("radius", nullptr, true));
        if (!radius) return nullptr;
    }
    const double r = PyFloat_AsDouble(radius.get());
    if (PyErr_Occurred()) return nullptr;
    int64_t b = 0;
    if (!to_database_checked(r, b)) return nullptr;
    if (b <= 0) {
        PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
        return nullptr;
    }
    const double grid = double(velt::config.grid);
    // Twice and four times a radius near the int64 limit do not fit in 64 bits.
    const __int128 a_wide = a, b_wide = b;
    double length;
    // Two equal arcs of radius b that shift sideways by a span sqrt((4b - a) * a). For a = 2 and b
    // = 5 that is sqrt(18 * 2) = 6. Without meander the formula serves up to a = 2b, with it up to
    // 4b; both bounds keep the root's argument from going negative. For a = 16 and b = 5, meander
    // gives sqrt(4 * 16) = 8, otherwise the branch below gives 10.
    if (a_wide < 2 * b_wide || (meander && a_wide < 4 * b_wide)) {
        // The length is rounded up to a whole number of grid steps: 6 on a grid of 5 is 1.2 steps,
        // so 2 steps and a length of 10.
        const double steps = std::ceil(std::sqrt(double(4 * b_wide - a_wide) * double(a)) / grid);
        length = grid * double(int64_t(steps));
    } else {
        length = double(2 * b_wide);
    }
    return user_float(length);
    KELVARA_CATCH(nullptr)
}

// The flags must agree with each function's signature, because Python chooses the calling
// convention by them: text receives an argument array with keyword names, the others a tuple, with
// or without a keyword dictionary.
FunctionRegistrar register_text(PyMethodDef{"text", KELVARA_METHOD(text_function), METH_FASTCALL | METH_KEYWORDS,
                                            "Polygonal text from a built-in typeface."});
FunctionRegistrar register_triangulate(PyMethodDef{"_triangulate", triangulate_function, METH_VARARGS, nullptr});
FunctionRegistrar register_pack(PyMethodDef{"_pack_rectangles", pack_rectangles_function, METH_VARARGS, nullptr});
FunctionRegistrar register_grid_floor(PyMethodDef{"grid_floor", KELVARA_METHOD(grid_floor_function),
                                                  METH_VARARGS | METH_KEYWORDS, "Round down to the grid."});
FunctionRegistrar register_grid_ceil(PyMethodDef{"grid_ceil", KELVARA_METHOD(grid_ceil_function),
                                                 METH_VARARGS | METH_KEYWORDS, "Round up to the grid."});
FunctionRegistrar register_snap(PyMethodDef{"snap_to_grid", KELVARA_METHOD(snap_to_grid_function),
                                            METH_VARARGS | METH_KEYWORDS, "Round to the nearest grid point."});
FunctionRegistrar register_s_bend(PyMethodDef{"s_bend_length", KELVARA_METHOD(s_bend_length_function),
                                              METH_VARARGS | METH_KEYWORDS, "Length of an S bend."});

}  // namespace

}  // namespace kelvara
