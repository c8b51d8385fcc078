#pragma once
// The Python side shared by every planar structure type: wrapping by structure kind, the
// methods all four types share and the bounding-box attributes.
#include <memory>

#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "python/common.h"
#include "python/wrapper.h"
#include "python/converters.h"
#include "python/polygon_type.h"

namespace kelvara {

// Each planar type registers its Python type under its structure kind (velt::StructureKind).
void register_structure_type(int kind, PyTypeObject* type);
struct StructureTypeRegistrar {
    StructureTypeRegistrar(int kind, PyTypeObject* type) { register_structure_type(kind, type); }
};

// Get-or-create wrapping by structure kind; RuntimeError "Unrecognized structure type." otherwise.
PyObject* structure_to_python(const std::shared_ptr<velt::Structure>& structure);
// The core structure of a planar structure object; empty (and no error) for anything else.
std::shared_ptr<velt::Structure> structure_from_python(PyObject* object);

// User lengths and coordinates to database units: v * 100000 rounded to the nearest integer,
// halves away from zero. A value that is not finite or whose scaled value falls outside the int64
// range gives false with the ValueError "Coordinates and lengths must be finite numbers within the
// coordinate range." pending, and leaves out unchanged.
bool to_database_checked(double value, int64_t& out);
extern const char coordinate_message[];
// Both coordinates through to_database_checked; {0, 0} with the ValueError pending on failure
// (callers test PyErr_Occurred(), as after the converters).
velt::IntVec2 database_point(const Point& point);
// Every point through to_database_checked; false with the ValueError pending (out unchanged) on
// the first failure.
bool database_points(const std::vector<velt::RealVec2>& points, std::vector<velt::IntVec2>& out);
// Angles, magnifications and other factors that shape geometry: false for NaN or an infinity,
// with a ValueError pending that says `message` ("Angles and magnifications must be finite
// numbers." when null).
bool check_finite_factor(double value, const char* message = nullptr);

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

// `x_mid` and `y_mid` (closure null for x, non-null for y): the structure's middle
// (velt::Structure::mid and set_mid).
PyObject* structure_get_mid(PyObject* self, void* closure);
int structure_set_mid(PyObject* self, PyObject* value, void* closure);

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

// `x_mid` and `y_mid` of every planar structure type, with the type's texts.
#define KELVARA_STRUCTURE_MID_GETSET(x_doc, y_doc)                                                     \
    {"x_mid", kelvara::structure_get_mid, kelvara::structure_set_mid, x_doc, nullptr},                 \
    {"y_mid", kelvara::structure_get_mid, kelvara::structure_set_mid, y_doc, const_cast<char*>("y")}
