#pragma once
// The Python side shared by every planar structure type: wrapping by structure kind, the
// methods all four types share and the bounding-box attributes.
#include <memory>

#include "python/module/common.h"
#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "python/geometry/polygon_type.h"
#include "python/module/converters.h"
#include "python/module/transform_methods.h"
#include "python/module/wrapper.h"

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
// The same test without taking a share: the core structure, or null for anything else.
velt::Structure* borrowed_structure(PyObject* object);

// Types that are not structures but act through one they hold (a terminal moves its structure)
// register how to reach it: the held structure, or null with a Python error. The shared methods
// and bound attributes below then work on instances of such a type too.
using StructureHolder = std::shared_ptr<velt::Structure> (*)(PyObject* self);
void register_structure_holder(PyTypeObject* type, StructureHolder holder);
struct StructureHolderRegistrar {
    StructureHolderRegistrar(PyTypeObject* type, StructureHolder holder) { register_structure_holder(type, holder); }
};

PyObject* structure_copy(PyObject* self, PyObject* args);
PyObject* structure_area(PyObject* self, PyObject* args);
PyObject* structure_perimeter(PyObject* self, PyObject* args);
PyObject* structure_bounds(PyObject* self, PyObject* args);
// transform, translate, rotate, scale and mirror of every structure type (and of terminals,
// through their structure), reported on the structure's error handler.
struct StructureTransforms {
    static std::shared_ptr<velt::Structure> of(PyObject* self);
    static bool transform(velt::Structure& structure, const velt::IntVec2& translation, bool x_reflection,
                          double rotation, double scaling);
    static bool translate(velt::Structure& structure, const velt::IntVec2& translation);
    static bool about_center(velt::Structure& structure, const velt::IntVec2& center, bool rotating, double amount);
    static bool mirror(velt::Structure& structure, const velt::IntVec2& endpoint, const velt::IntVec2& origin);
    static constexpr bool mirror_origin_required = true;
    // Structures have always checked the arguments before the object behind them.
    static constexpr bool arguments_first = true;
};
using StructureTransformMethods = TransformMethods<StructureTransforms>;
// `rotate`: a lone numeric angle is taken without building the argument tuple; every other call
// goes through StructureTransformMethods::rotate.
PyObject* structure_rotate(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names);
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

// The method table of a structure type with no methods of its own (Circle, Rectangle): the
// shared methods below and add_gds_property.
extern PyMethodDef plain_structure_methods[];

// `x_mid` and `y_mid` (closure null for x, non-null for y): the structure's middle
// (velt::Structure::mid and set_mid).
PyObject* structure_get_mid(PyObject* self, void* closure);
int structure_set_mid(PyObject* self, PyObject* value, void* closure);

}  // namespace kelvara

// Method-table entries shared by Circle, Polygon, Rectangle and Path.
#define KELVARA_STRUCTURE_METHODS                                                                      \
    KELVARA_ONE_COPY_METHODS(kelvara::structure_copy, kelvara::structure_copy_doc),                    \
    {"area", reinterpret_cast<PyCFunction>(kelvara::structure_area), METH_NOARGS,                     \
     kelvara::structure_area_doc},                                                                     \
    {"perimeter", reinterpret_cast<PyCFunction>(kelvara::structure_perimeter), METH_NOARGS,           \
     kelvara::structure_perimeter_doc},                                                                \
    {"bounds", reinterpret_cast<PyCFunction>(kelvara::structure_bounds), METH_NOARGS,                 \
     kelvara::structure_bounds_doc},                                                                   \
    {"transform", KELVARA_METHOD(kelvara::StructureTransformMethods::transform), METH_VARARGS | METH_KEYWORDS,          \
     kelvara::structure_transform_doc},                                                                \
    {"translate", KELVARA_METHOD(kelvara::StructureTransformMethods::translate), METH_VARARGS | METH_KEYWORDS,          \
     kelvara::structure_translate_doc},                                                                \
    {"rotate", KELVARA_METHOD(kelvara::structure_rotate), METH_FASTCALL | METH_KEYWORDS,                        \
     kelvara::structure_rotate_doc},                                                                   \
    {"scale", KELVARA_METHOD(kelvara::StructureTransformMethods::scale), METH_VARARGS | METH_KEYWORDS,                  \
     kelvara::structure_scale_doc},                                                                    \
    {"mirror", KELVARA_METHOD(kelvara::StructureTransformMethods::mirror), METH_VARARGS | METH_KEYWORDS,                \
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
