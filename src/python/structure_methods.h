#pragma once
// The Python side shared by every planar structure type: wrapping by structure kind, the
// methods all four types share and the bounding-box attributes.
#include <memory>

#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "python/common.h"
#include "python/wrapper.h"
#include "python/converters.h"

namespace kelvara {

extern PyTypeObject polygon_type;

// Each planar type registers its Python type under its structure kind (0 Rectangle, 1 Circle,
// 2 Polygon, 3 Path).
void register_structure_type(int kind, PyTypeObject* type);
struct StructureTypeRegistrar {
    StructureTypeRegistrar(int kind, PyTypeObject* type) { register_structure_type(kind, type); }
};

// Get-or-create wrapping by structure kind; RuntimeError "Unrecognized structure type." otherwise.
PyObject* structure_to_python(const std::shared_ptr<velt::Structure>& structure);
PyObject* polygon_to_python(const std::shared_ptr<velt::Polygon>& polygon);
// The core structure of a planar structure object; empty (and no error) for anything else.
std::shared_ptr<velt::Structure> structure_from_python(PyObject* object);

PyObject* structure_copy(PyObject* self, PyObject* args);
PyObject* structure_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_area(PyObject* self, PyObject* args);
PyObject* structure_perimeter(PyObject* self, PyObject* args);
PyObject* structure_bounds(PyObject* self, PyObject* args);
PyObject* structure_transform(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_translate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_rotate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_scale(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_mirror(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* structure_repr_svg(PyObject* self, PyObject* args);
PyObject* structure_to_polygon(PyObject* self, PyObject* args);
PyObject* structure_add_gds_property(PyObject* self, PyObject* args, PyObject* kwargs);

// Bounding-box attributes; the closure selects 0 x_min, 1 y_min, 2 x_max, 3 y_max.
PyObject* structure_get_bound(PyObject* self, void* closure);
int structure_set_bound(PyObject* self, PyObject* value, void* closure);

extern const char structure_copy_doc[], structure_area_doc[], structure_perimeter_doc[],
    structure_bounds_doc[], structure_transform_doc[], structure_translate_doc[], structure_rotate_doc[],
    structure_scale_doc[], structure_mirror_doc[], structure_repr_svg_doc[], structure_to_polygon_doc[],
    structure_add_gds_property_doc[];

// `x_mid` / `y_mid` of shapes that keep a center (closure null for x, non-null for y).
template <class Shape>
PyObject* center_mid_get(PyObject* self, void* closure) {
    if (!check_initialized(self)) return nullptr;
    return user_float(core_of<Shape>(self)->center[closure ? 1 : 0]);
}

template <class Shape>
int center_mid_set(PyObject* self, PyObject* value, void* closure) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete this attribute.");
        return -1;
    }
    if (!check_initialized(self)) return -1;
    if (!PyNumber_Check(value)) {
        PyErr_SetString(PyExc_TypeError, closure ? "'y_mid' must be a number." : "'x_mid' must be a number.");
        return -1;
    }
    double number = PyFloat_AsDouble(value);
    if (PyErr_Occurred()) return -1;
    int64_t v = 0;
    if (!to_database_checked(number, v)) return -1;
    Shape* shape = core_of<Shape>(self);
    if constexpr (requires { shape->clear_cache(); }) shape->clear_cache();
    shape->center[closure ? 1 : 0] = v;
    return 0;
}

}  // namespace kelvara

// Method-table entries shared by Circle, Polygon, Rectangle and Path.
#define KELVARA_STRUCTURE_METHODS                                                                      \
    {"copy", reinterpret_cast<PyCFunction>(kelvara::structure_copy), METH_NOARGS,                     \
     kelvara::structure_copy_doc},                                                                     \
    {"__copy__", reinterpret_cast<PyCFunction>(kelvara::structure_copy), METH_NOARGS, nullptr},       \
    {"__deepcopy__", KELVARA_METHOD(kelvara::structure_deepcopy), METH_VARARGS | METH_KEYWORDS,        \
     nullptr},                                                                                         \
    {"area", reinterpret_cast<PyCFunction>(kelvara::structure_area), METH_NOARGS,                     \
     kelvara::structure_area_doc},                                                                     \
    {"perimeter", reinterpret_cast<PyCFunction>(kelvara::structure_perimeter), METH_NOARGS,           \
     kelvara::structure_perimeter_doc},                                                                \
    {"bounds", reinterpret_cast<PyCFunction>(kelvara::structure_bounds), METH_NOARGS,                 \
     kelvara::structure_bounds_doc},                                                                   \
    {"transform", KELVARA_METHOD(kelvara::structure_transform), METH_VARARGS | METH_KEYWORDS,          \
     kelvara::structure_transform_doc},                                                                \
    {"translate", KELVARA_METHOD(kelvara::structure_translate), METH_VARARGS | METH_KEYWORDS,          \
     kelvara::structure_translate_doc},                                                                \
    {"rotate", KELVARA_METHOD(kelvara::structure_rotate), METH_VARARGS | METH_KEYWORDS,                \
     kelvara::structure_rotate_doc},                                                                   \
    {"scale", KELVARA_METHOD(kelvara::structure_scale), METH_VARARGS | METH_KEYWORDS,                  \
     kelvara::structure_scale_doc},                                                                    \
    {"mirror", KELVARA_METHOD(kelvara::structure_mirror), METH_VARARGS | METH_KEYWORDS,                \
     kelvara::structure_mirror_doc},                                                                   \
    {"_repr_svg_", reinterpret_cast<PyCFunction>(kelvara::structure_repr_svg), METH_NOARGS,           \
     kelvara::structure_repr_svg_doc},                                                                 \
    {"to_polygon", reinterpret_cast<PyCFunction>(kelvara::structure_to_polygon), METH_NOARGS,         \
     kelvara::structure_to_polygon_doc}

#define KELVARA_STRUCTURE_GDS_METHOD                                                                   \
    {"add_gds_property", KELVARA_METHOD(kelvara::structure_add_gds_property),                          \
     METH_VARARGS | METH_KEYWORDS, kelvara::structure_add_gds_property_doc}

#define KELVARA_STRUCTURE_BOUNDS_GETSET                                                                \
    {"x_min", kelvara::structure_get_bound, kelvara::structure_set_bound,                              \
     "float: Lower bound in the x axis.", reinterpret_cast<void*>(0)},                                 \
    {"y_min", kelvara::structure_get_bound, kelvara::structure_set_bound,                              \
     "float: Lower bound in the y axis.", reinterpret_cast<void*>(1)},                                 \
    {"x_max", kelvara::structure_get_bound, kelvara::structure_set_bound,                              \
     "float: Upper bound in the x axis.", reinterpret_cast<void*>(2)},                                 \
    {"y_max", kelvara::structure_get_bound, kelvara::structure_set_bound,                              \
     "float: Upper bound in the y axis.", reinterpret_cast<void*>(3)}
