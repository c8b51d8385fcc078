#include "python/geometry/structure_methods.h"

#include <cmath>
#include <vector>

#include "base/properties.h"
#include "core/units.h"
#include "geometry/primitives.h"
#include "python/base/properties_type.h"
#include "python/geometry/polygon_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/member_accessors.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// The Python type of each structure kind, indexed by kind; registered at load time, so the table
// is made on first use.
std::vector<PyTypeObject*>& structure_types() {
    static std::vector<PyTypeObject*> table;
    return table;
}

std::vector<std::pair<PyTypeObject*, StructureHolder>>& structure_holders() {
    static std::vector<std::pair<PyTypeObject*, StructureHolder>> table;
    return table;
}

// The structure of self (or the one it holds), or null with a Python error ("Unrecognized
// structure type." for an object of another type). Holders and structures are types apart, so
// structures, the common case, are tested first. The share taken keeps the structure alive
// through Python code its methods may call (a path's parametric functions).
std::shared_ptr<velt::Structure> self_structure(PyObject* self) {
    if (borrowed_structure(self)) return share_of<velt::Structure>(self);
    for (const auto& [type, holder] : structure_holders())
        if (PyObject_TypeCheck(self, type)) return holder(self);
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
    return nullptr;
}

// The structure of self when it is a structure whose measures run no Python code (rectangles,
// circles and polygons), borrowed without a share: self keeps it alive for the whole call. Null
// for every other object, which then takes self_structure.
velt::Structure* plain_structure(PyObject* self) {
    velt::Structure* structure = borrowed_structure(self);
    return structure && structure->kind != velt::PathKind ? structure : nullptr;
}

// The structure of self for one measure: borrowed when plain, else shared through `share` for the
// call. Null with the error of self_structure.
velt::Structure* measured_structure(PyObject* self, std::shared_ptr<velt::Structure>& share) {
    if (velt::Structure* plain = plain_structure(self)) return plain;
    share = self_structure(self);
    return share.get();
}

}  // namespace

const char structure_copy_doc[] = "copy(self)\n\nCreate a copy of this structure.\n\nReturns:\n    New copy.";
const char structure_area_doc[] = "area(self)\n\nStructure area.\n\nReturns:\n    float: Area.";
const char structure_perimeter_doc[] = "perimeter(self)\n\nStructure perimeter.\n\nReturns:\n    float: Perimeter.";
const char structure_bounds_doc[] =
    "bounds(self)\n\nCalculate the structure bounds.\n\nReturns:\n    tuple: The lower-left and upper-right "
    "corners of the bounding box of the structure: ``((min_x, min_y), (max_x, max_y))``.";
const char structure_transform_doc[] =
    "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n\n"
    "Apply a transformation to this structure: self = translate(rotate(mirror(scale(self))))\n\n"
    "Args:\n    translation (Sequence[float]): Translation vector.\n    rotation (float): Rotation angle "
    "(in degrees).\n    scaling (float): Magnification factor.\n    x_reflection (bool): Mirror across the "
    "horizontal axis.\n\nReturns:\n    This object.";
const char structure_translate_doc[] =
    "translate(self, translation)\n\nTranslate this structure.\n\nArgs:\n    translation (Sequence[float]): "
    "Translation vector.\n\nReturns:\n    This object.";
const char structure_rotate_doc[] =
    "rotate(self, rotation,  center=(0, 0))\n\nRotate this structure.\n\nArgs:\n    rotation (float): Rotation angle "
    "(in degrees).\n    center (Sequence[float]): Center of rotation.\n\nReturns:\n    This object.";
const char structure_scale_doc[] =
    "scale(self, scaling, center=(0, 0))\n\nScale this structure.\n\nArgs:\n    scaling (float): Magnification "
    "factor.\n    center (Sequence[float]): Center of scaling.\n\nReturns:\n    This object.";
const char structure_mirror_doc[] =
    "mirror(self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n\nMirror this structure.\n\nArgs:\n    axis_endpoint "
    "(Sequence[float]): Mirror axis endpoint.\n    axis_origin (Sequence[float]): Mirror axis origin.\n\n"
    "Returns:\n    This object.";
const char structure_repr_svg_doc[] = "_repr_svg_(self)\n\nSVG representation of this structure.\n\nReturns:\n    str: SVG document.";
const char structure_to_polygon_doc[] = "to_polygon(self)\n\nConvert this structure into a Polygon.\n\nReturns:\n    Polygon: New polygon.";
const char structure_add_gds_property_doc[] =
    "add_gds_property(attribute, value)\n\nAdd a GDSII property to this structure.\n\nArgs:\n    attribute "
    "(int): Property number.\n    value (str): Property value.\n\nReturns:\n    None.";

void register_structure_holder(PyTypeObject* type, StructureHolder holder) {
    structure_holders().emplace_back(type, holder);
}

void register_structure_type(int kind, PyTypeObject* type) {
    if (kind < 0) return;
    auto& table = structure_types();
    if (table.size() <= static_cast<size_t>(kind)) table.resize(static_cast<size_t>(kind) + 1, nullptr);
    table[static_cast<size_t>(kind)] = type;
}

PyObject* structure_to_python(const std::shared_ptr<velt::Structure>& structure) {
    int kind = structure ? structure->kind : -1;
    const auto& table = structure_types();
    if (kind < 0 || static_cast<size_t>(kind) >= table.size() || !table[static_cast<size_t>(kind)]) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
        return nullptr;
    }
    return wrap(structure, table[static_cast<size_t>(kind)]);
}

velt::Structure* borrowed_structure(PyObject* object) {
    if (!object) return nullptr;
    // The exact types first, then subclasses in kind order: Rectangle, Circle, Polygon, Path (an
    // object is an instance of one of them at most).
    const auto& types = structure_types();
    PyTypeObject* own_type = Py_TYPE(object);
    for (PyTypeObject* type : types)
        if (type == own_type) return core_of<velt::Structure>(object);
    for (PyTypeObject* type : types) {
        if (type && PyType_IsSubtype(own_type, type)) return core_of<velt::Structure>(object);
    }
    return nullptr;
}

std::shared_ptr<velt::Structure> structure_from_python(PyObject* object) {
    if (!borrowed_structure(object)) return nullptr;
    return share_of<velt::Structure>(object);
}

PyObject* structure_copy(PyObject* self, PyObject*) {
    KELVARA_TRY
    auto structure = self_structure(self);
    if (!structure) return nullptr;
    return structure_to_python(structure->copy());
    KELVARA_CATCH(nullptr)
}

namespace {

// The core polygon of a wrapper of exactly the Polygon type (null for any other type or an
// uninitialised one): its cached measures answer at once, since reading them changes nothing and
// runs nothing.
const velt::Polygon* plain_polygon(PyObject* self) {
    if (Py_TYPE(self) != &polygon_type) return nullptr;
    return static_cast<const velt::Polygon*>(reinterpret_cast<WrapperObject*>(self)->core.get());
}

}  // namespace

PyObject* structure_area(PyObject* self, PyObject*) {
    velt::ExactValue area;
    if (const velt::Polygon* polygon = plain_polygon(self); polygon && polygon->cached_area(area))
        return PyFloat_FromDouble(user_area(area.to_double()));
    KELVARA_TRY
    std::shared_ptr<velt::Structure> share;
    velt::Structure* structure = measured_structure(self, share);
    if (!structure) return nullptr;
    velt::ErrorHandler error;
    double value = user_area(structure->area(error).to_double());
    // A plain structure runs no Python code: a handler it left untouched has nothing to raise.
    if ((error.level != velt::ErrorHandler::None || share) && raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(value);
    KELVARA_CATCH(nullptr)
}

PyObject* structure_perimeter(PyObject* self, PyObject*) {
    KELVARA_TRY
    std::shared_ptr<velt::Structure> share;
    velt::Structure* structure = measured_structure(self, share);
    if (!structure) return nullptr;
    velt::ErrorHandler error;
    int64_t perimeter = structure->perimeter(error);
    if (raise_error_handler(error)) return nullptr;
    return user_float(perimeter);
    KELVARA_CATCH(nullptr)
}

namespace {

// Data of the two-coordinate arrays made here, held by the interpreter's small-object allocator:
// a corner is made and dropped by the ten thousand in loops over shapes, where the C allocator's
// handling of as many 16-byte blocks dominates. The arrays own their data as any other (numpy frees
// or resizes it through the handler they carry); the handler is called with the interpreter lock
// held, as every release and resize of an array's own data is.
void* small_malloc(void*, size_t size) { return PyMem_Malloc(size); }
void* small_calloc(void*, size_t count, size_t size) { return PyMem_Calloc(count, size); }
void* small_realloc(void*, void* pointer, size_t size) { return PyMem_Realloc(pointer, size); }
void small_free(void*, void* pointer, size_t) { PyMem_Free(pointer); }

PyDataMem_Handler small_handler = {"kelvara_small_blocks", 1, {nullptr, small_malloc, small_calloc, small_realloc, small_free}};

// A corner of a box as a new float64 array of two user coordinates that owns its data, made
// straight from numpy's float64 descriptor (both kept for the module's lifetime); on failure
// `user_point_array` makes it, or raises its error.
PyObject* corner_array(const velt::IntVec2& point) {
    static PyArray_Descr* const descriptor = PyArray_DescrFromType(NPY_DOUBLE);
    static PyObject* const handler = PyCapsule_New(&small_handler, "mem_handler", nullptr);
    double* data = handler ? static_cast<double*>(PyMem_Malloc(2 * sizeof(double))) : nullptr;
    if (!data) {
        PyErr_Clear();
        return user_point_array(point);
    }
    npy_intp shape[1] = {2};
    Py_INCREF(descriptor);  // the array takes a reference
    PyObject* array =
        PyArray_NewFromDescr(&PyArray_Type, descriptor, 1, shape, nullptr, data, NPY_ARRAY_CARRAY, nullptr);
    if (!array) {
        PyMem_Free(data);
        PyErr_Clear();
        return user_point_array(point);
    }
    auto* fields = reinterpret_cast<PyArrayObject_fields*>(array);
    fields->mem_handler = Py_NewRef(handler);
    PyArray_ENABLEFLAGS(reinterpret_cast<PyArrayObject*>(array), NPY_ARRAY_OWNDATA);
    data[0] = velt::to_user(point[0]);
    data[1] = velt::to_user(point[1]);
    return array;
}

}  // namespace

PyObject* structure_bounds(PyObject* self, PyObject*) {
    KELVARA_TRY
    velt::IntBox box;
    const velt::Polygon* polygon = plain_polygon(self);
    if (!polygon || !polygon->cached_bounds(box)) {
        std::shared_ptr<velt::Structure> share;
        velt::Structure* structure = measured_structure(self, share);
        if (!structure) return nullptr;
        velt::ErrorHandler error;
        box = structure->bounds(error);
        if ((error.level != velt::ErrorHandler::None || share) && raise_error_handler(error)) return nullptr;
    }
    PyRef result(PyTuple_New(2));
    if (!result) return nullptr;
    const velt::IntVec2* corners[2] = {&box.min, &box.max};
    for (int i = 0; i < 2; ++i) {
        PyObject* array = corner_array(*corners[i]);
        if (!array) return nullptr;
        PyTuple_SET_ITEM(result.get(), i, array);
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

std::shared_ptr<velt::Structure> StructureTransforms::of(PyObject* self) { return self_structure(self); }

bool StructureTransforms::transform(velt::Structure& structure, const velt::IntVec2& t, bool x_reflection,
                                    double rotation, double scaling) {
    velt::ErrorHandler error;
    structure.transform(t[0], t[1], x_reflection, rotation, scaling, error);
    return !raise_error_handler(error);
}

bool StructureTransforms::translate(velt::Structure& structure, const velt::IntVec2& t) {
    velt::ErrorHandler error;
    structure.translate(t[0], t[1], error);
    return !raise_error_handler(error);
}

bool StructureTransforms::about_center(velt::Structure& structure, const velt::IntVec2& center, bool rotating,
                                       double amount) {
    velt::ErrorHandler error;
    if (rotating)
        structure.rotate(center, amount, error);
    else
        structure.scale(center, amount, error);
    return !raise_error_handler(error);
}

bool StructureTransforms::mirror(velt::Structure& structure, const velt::IntVec2& endpoint,
                                 const velt::IntVec2& origin) {
    velt::ErrorHandler error;
    structure.mirror(endpoint, origin, error);
    return !raise_error_handler(error);
}

PyObject* structure_rotate(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* names) {
    if (!names && count == 1 && (PyFloat_CheckExact(args[0]) || PyLong_CheckExact(args[0]))) {
        double angle = PyFloat_AsDouble(args[0]);
        if (angle == -1.0 && PyErr_Occurred()) {
            // An integer beyond a double: the general parser reports it.
            PyErr_Clear();
        } else {
            KELVARA_TRY
            if (!check_finite_factor(angle)) return nullptr;
            // About the origin, the default center. A plain structure runs no Python code while
            // turning, so self keeps it alive without a share; its turn about the origin is the
            // one transform step (which checks its results before it changes anything), and a
            // handler it left untouched has nothing to raise. Paths turn in their own way.
            std::shared_ptr<velt::Structure> share;
            velt::Structure* structure = measured_structure(self, share);
            if (!structure) return nullptr;
            if (share) {
                if (!StructureTransforms::about_center(*structure, velt::IntVec2{0, 0}, true, angle)) return nullptr;
                return Py_NewRef(self);
            }
            velt::ErrorHandler error;
            structure->transform(0, 0, false, angle, 1.0, error);
            if (error.level != velt::ErrorHandler::None && raise_error_handler(error)) return nullptr;
            return Py_NewRef(self);
            KELVARA_CATCH(nullptr)
        }
    }
    const Py_ssize_t named = names ? PyTuple_GET_SIZE(names) : 0;
    PyRef positional(PyTuple_New(count));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    PyRef keywords;
    if (named > 0) {
        keywords = PyRef(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t i = 0; i < named; ++i)
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(names, i), args[count + i]) < 0) return nullptr;
    }
    return StructureTransformMethods::rotate(self, positional.get(), keywords.get());
}

PyObject* structure_repr_svg(PyObject* self, PyObject*) {
    KELVARA_TRY
    auto structure = self_structure(self);
    if (!structure) return nullptr;
    velt::ErrorHandler error;
    std::string page = structure->to_svg("", false, error);
    if (raise_error_handler(error)) return nullptr;
    return text_object(page);
    KELVARA_CATCH(nullptr)
}

PyObject* structure_to_polygon(PyObject* self, PyObject*) {
    KELVARA_TRY
    auto structure = self_structure(self);
    if (!structure) return nullptr;
    velt::ErrorHandler error;
    std::shared_ptr<velt::Polygon> polygon;
    // A path's outline samples its sections and may take long: it is drawn without the
    // interpreter lock. The other outlines are quicker than a release would be.
    if (structure->type_tag == velt::PathTag) {
        if (!run_without_lock(error, [&] { polygon = std::make_shared<velt::Polygon>(structure->to_polygon(error)); }))
            return nullptr;
    } else {
        polygon = std::make_shared<velt::Polygon>(structure->to_polygon(error));
        if (raise_error_handler(error)) return nullptr;
    }
    return polygon_to_python(polygon);
    KELVARA_CATCH(nullptr)
}

PyObject* structure_add_gds_property(PyObject* self, PyObject* args, PyObject* kwargs) {
    return add_gds_property<self_structure>(self, args, kwargs);
}

PyObject* structure_get_bound(PyObject* self, void* closure) {
    KELVARA_TRY
    auto structure = self_structure(self);
    if (!structure) return nullptr;
    velt::ErrorHandler error;
    velt::IntBox box = structure->bounds(error);
    if (raise_error_handler(error)) return nullptr;
    intptr_t which = reinterpret_cast<intptr_t>(closure);
    const velt::IntVec2& corner = which < 2 ? box.min : box.max;
    return user_float(corner[which % 2]);
    KELVARA_CATCH(nullptr)
}

int structure_set_bound(PyObject* self, PyObject* value, void* closure) {
    static const char* messages[] = {"'x_min' must be a number.", "'y_min' must be a number.",
                                     "'x_max' must be a number.", "'y_max' must be a number."};
    intptr_t which = reinterpret_cast<intptr_t>(closure);
    if (refuse_delete(value)) return -1;
    if (!PyNumber_Check(value)) {
        PyErr_SetString(PyExc_TypeError, messages[which]);
        return -1;
    }
    KELVARA_TRY
    auto structure = self_structure(self);
    if (!structure) return -1;
    double number = PyFloat_AsDouble(value);
    if (PyErr_Occurred()) return -1;
    int64_t v = 0;
    if (!to_database_checked(number, v)) return -1;
    note_possible_change();
    velt::ErrorHandler error;
    velt::IntBox box = structure->bounds(error);
    if (raise_error_handler(error)) return -1;
    const velt::IntVec2& corner = which < 2 ? box.min : box.max;
    velt::ErrorHandler move_error;
    // A move that int64 cannot hold takes the structure outside the coordinate range.
    const __int128 wide = static_cast<__int128>(v) - corner[which % 2];
    if (!velt::fits_int64(wide)) move_error.error(velt::transform_range_message);
    const auto delta = static_cast<int64_t>(wide);
    if (!move_error.failed()) {
        if (which % 2 == 0)
            structure->translate(delta, 0, move_error);
        else
            structure->translate(0, delta, move_error);
    }
    return raise_error_handler(move_error) ? -1 : 0;
    KELVARA_CATCH(-1)
}

PyObject* structure_get_mid(PyObject* self, void* closure) {
    auto* structure = self_core<velt::Structure>(self);
    if (!structure) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    double middle = structure->mid(closure ? 1 : 0, error);
    if (raise_error_handler(error)) return nullptr;
    return PyFloat_FromDouble(velt::to_user(middle));
    KELVARA_CATCH(nullptr)
}

int structure_set_mid(PyObject* self, PyObject* value, void* closure) {
    const uint32_t axis = closure ? 1 : 0;
    // Deleting the attribute is refused as a missing number.
    if (!value || !PyNumber_Check(value)) {
        PyErr_SetString(PyExc_TypeError, axis ? "'y_mid' must be a number." : "'x_mid' must be a number.");
        return -1;
    }
    auto* structure = self_core<velt::Structure>(self);
    if (!structure) return -1;
    KELVARA_TRY
    int64_t v = 0;
    if (!parse_database_length(value, v)) return -1;
    note_possible_change();
    velt::ErrorHandler error;
    structure->set_mid(axis, v, error);
    return raise_error_handler(error) ? -1 : 0;
    KELVARA_CATCH(-1)
}

PyMethodDef plain_structure_methods[] = {
    KELVARA_STRUCTURE_GDS_METHOD,
    KELVARA_STRUCTURE_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelvara
