/*
 * Defines the Python type for placing a component, single or as an array, on top of a shared core
 * Reference. The initialiser checks its arguments, builds the core object and attaches it to the
 * wrapper; attributes and methods then fetch that object from `self` on each call and work on it
 * directly. Coordinates are stored as database integers and converted at the border with Python.
 * Bounds are not stored but measured when asked for, and assigning one moves the origin. The
 * attribute and method tables are joined from several sources and put into the type by the
 * registrar at the end.
 */
#include "python/hierarchy/reference_type.h"

#include <algorithm>
#include <vector>

#include "base/properties.h"
#include "core/copy_context.h"
#include "core/units.h"
#include "hierarchy/component.h"
#include "python/base/properties_type.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/hierarchy_results.h"
#include "python/hierarchy/parametric_updates.h"
#include "python/hierarchy/technology_copy_methods.h"
#include "python/module/adapters.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/transform_methods.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

// The copy methods below use this as their way back to Python, and so does `get_repetition` for
// the single references it makes.
PyObject* reference_to_python(const std::shared_ptr<velt::Reference>& reference) {
    return wrap(reference, &reference_type);
}

namespace {

// It has to be a compile-time constant because the accessor, copy and property templates below
// take it as a template argument.
constexpr auto reference_of = self_core<velt::Reference>;

// The result is inverted compared with the parsers: true means the object was refused and the
// Python error is set, so callers return their failure value straight away. None is refused too,
// since it is not a Component.
bool refuse_component(PyObject* object) {
    return !instance_core<velt::Component>(object, &component_type,
                                           "Argument 'component' must be a Component instance.");
}

// Only `component` is required. All arguments are parsed and checked before the core object is
// created, and attaching it is the last step, so an initialisation that fails on a bad argument
// leaves the wrapper as it was.
int reference_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"component", "origin", "rotation", "scaling", "x_reflection",
                                     "columns", "rows", "spacing", "technology_updates", "component_updates",
                                     "model_updates", "s_matrix_kwargs", "time_stepper_kwargs", nullptr};
    PyObject *component_object = nullptr, *origin_object = nullptr, *spacing_object = nullptr;
    // The argument parser leaves the variables of omitted arguments untouched, so these initial
    // values are the actual defaults. `reference_doc` repeats them by hand, and a change here has
    // to be made there as well.
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0, columns = 1, rows = 1;
    // Null marks a dictionary that was not passed. The pointers are borrowed from the call's
    // arguments until they are stored further down.
    PyObject* dictionaries[5] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OddpiiOOOOOO:Reference", const_cast<char**>(keywords),
                                     &component_object, &origin_object, &rotation, &scaling, &x_reflection,
                                     &columns, &rows, &spacing_object, &dictionaries[0], &dictionaries[1],
                                     &dictionaries[2], &dictionaries[3], &dictionaries[4]))
        return -1;
    KELVARA_TRY
    if (refuse_component(component_object)) return -1;
    velt::IntVec2 origin, spacing;
    // The false flag makes the point optional, which is needed because the object is null when the
    // argument was omitted. `set_point` passes true instead.
    if (!parse_database_point(origin_object, "origin", false, origin)) return -1;
    if (!parse_database_point(spacing_object, "spacing", false, spacing)) return -1;
    // The test has to come before the casts to unsigned below, where -1 would turn into
    // 4294967295. Zero is accepted for both counts.
    if (columns < 0 || rows < 0) {
        PyErr_SetString(PyExc_ValueError, "Number of columns and rows may not be negative.");
        return -1;
    }
    // An explicit None is refused here, as it is neither omitted nor a dict. The slot numbers
    // follow the order of the last five keywords: 0 is `technology_updates` and 4 is
    // `time_stepper_kwargs`.
    for (int slot = 0; slot < 5; ++slot) {
        if (dictionaries[slot] && !PyDict_Check(dictionaries[slot])) {
            PyErr_Format(PyExc_TypeError, "Value assigned to '%s' must be a dictionary.", update_kwargs_names[slot]);
            return -1;
        }
    }
    // Rotation and scaling go through the same check as in `set_factor`, so the constructor
    // accepts no value that the attributes would refuse.
    if (!check_finite_factor(rotation) || !check_finite_factor(scaling)) return -1;
    // The component is shared, not copied: later changes to it show up in this placement and in
    // others that use it.
    auto reference = std::make_shared<velt::Reference>(share_of<velt::Component>(component_object));
    reference->origin = origin;
    reference->rotation = rotation;
    reference->scaling = scaling;
    reference->x_reflection = x_reflection != 0;
    reference->repetition.columns = static_cast<uint32_t>(columns);
    reference->repetition.rows = static_cast<uint32_t>(rows);
    reference->repetition.spacing = spacing;
    // Only omitted arguments count as empty here. Passing `{}` for one slot is enough to take the
    // other branch and give the reference a PyUpdateKwargs of its own.
    if (std::all_of(dictionaries, dictionaries + 5, [](PyObject* dictionary) { return !dictionary; })) {
        reference->update_kwargs = PyUpdateKwargs::shared_empty();
    } else {
        auto kwargs_object = std::make_shared<PyUpdateKwargs>();
        for (int slot = 0; slot < 5; ++slot) {
            // The stored pointers need references of their own because the arguments are only
            // borrowed; the X form is used since some slots may be null. The caller's dictionaries
            // are kept themselves, so later edits to them are visible through the reference.
            Py_XINCREF(dictionaries[slot]);
            kwargs_object->dictionaries[slot] = dictionaries[slot];
        }
        reference->update_kwargs = std::move(kwargs_object);
    }
    // Until this call the new object belongs to the local pointer alone, so an exception above
    // frees it and does not touch `self`.
    wrapper_attach(self, std::move(reference));
    return 0;
    KELVARA_CATCH(-1)
}

// ---- placement attributes ----

// `origin` (closure null) and `spacing`.
velt::IntVec2& point_field(velt::Reference& reference, void* closure) {
    // The closure is only a flag here: its text is not read, and anything but null selects the
    // spacing. Because a reference into the core object is returned, the getter and the setter can
    // share this choice.
    return closure ? reference.repetition.spacing : reference.origin;
}

// The stored integer pair is converted to user units on the way out, the opposite of what
// `parse_database_point` does in `set_point`.
PyObject* get_point(PyObject* self, void* closure) {
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    return user_point_array(point_field(*reference, closure));
    KELVARA_CATCH(nullptr)
}

// The value is parsed into a local first, so a bad value raises an error and leaves the old point
// in place. Python calls a setter with a null value for `del`, which is refused before anything
// else.
int set_point(PyObject* self, PyObject* value, void* closure) {
    const char* name = closure ? "spacing" : "origin";
    if (refuse_delete(value, name)) return -1;
    velt::Reference* reference = reference_of(self);
    if (!reference) return -1;
    KELVARA_TRY
    velt::IntVec2 point;
    if (!parse_database_point(value, name, true, point)) return -1;
    // Called only once the value has been accepted and just before the store, as in `set_factor`
    // and `set_count`; a refused value notes no change.
    note_possible_change();
    point_field(*reference, closure) = point;
    return 0;
    KELVARA_CATCH(-1)
}

// `rotation` (closure null) and `scaling`.
PyObject* get_factor(PyObject* self, void* closure) {
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    return PyFloat_FromDouble(closure ? reference->scaling : reference->rotation);
}

int set_factor(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value, closure ? "scaling" : "rotation")) return -1;
    velt::Reference* reference = reference_of(self);
    if (!reference) return -1;
    // -1.0 is both the error result and a valid number, so the error state has to be looked at as
    // well. A rotation of -1 degree passes, while a string stops here with the TypeError already
    // set.
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return -1;
    if (!check_finite_factor(number)) return -1;
    note_possible_change();
    (closure ? reference->scaling : reference->rotation) = number;
    return 0;
}

// `columns` (closure null) and `rows`.
PyObject* get_count(PyObject* self, void* closure) {
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    // The counts are 32-bit unsigned values, and unsigned long can hold every one of them, so
    // nothing is lost for large arrays.
    return PyLong_FromUnsignedLong(closure ? reference->repetition.rows : reference->repetition.columns);
}

int set_count(PyObject* self, PyObject* value, void* closure) {
    if (refuse_delete(value, closure ? "rows" : "columns")) return -1;
    velt::Reference* reference = reference_of(self);
    if (!reference) return -1;
    int overflow = 0;
    // An integer too large for long long gives -1 with `overflow` set and no Python error. So
    // 2**70 passes the first test and is refused by the second with a ValueError, whereas a
    // non-integer stops at the first with its own error.
    const long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (count == -1 && PyErr_Occurred()) return -1;
    // 4294967295 is the largest value the 32-bit fields can hold; 4294967296 would wrap to 0 in
    // the cast below. Zero is allowed, as in the constructor.
    if (overflow || count < 0 || count > 4294967295LL) {
        PyErr_SetString(PyExc_ValueError, "Value outside range.");
        return -1;
    }
    note_possible_change();
    (closure ? reference->repetition.rows : reference->repetition.columns) = static_cast<uint32_t>(count);
    return 0;
}

// Whether a component among `placed` and its dependencies holds `reference`: placing `placed`
// through it would then make a component reach itself.
bool closes_cycle(const velt::Reference* reference, const std::shared_ptr<velt::Component>& placed) {
    // References are compared by address, not by value: an equal reference elsewhere is no cycle,
    // only this very object is.
    auto holds = [reference](const velt::Component& component) {
        for (const auto& held : component.references)
            if (held.get() == reference) return true;
        return false;
    };
    // The component itself is tested apart from its dependencies. Suppose A holds `reference` and
    // B places A: pointing `reference` at A is caught here, and pointing it at B is caught in the
    // loop, where A turns up as a dependency of B. A reference that no component holds never
    // closes a cycle.
    if (holds(*placed)) return true;
    for (const auto& [address, dependency] : placed->dependencies())
        if (holds(*dependency)) return true;
    return false;
}

// The cycle test runs before the assignment, so a refused component leaves the old one in place.
// None cannot be assigned, although the getter is ready to return None for a reference without a
// component.
int set_component(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "component")) return -1;
    velt::Reference* reference = reference_of(self);
    if (!reference) return -1;
    if (refuse_component(value)) return -1;
    KELVARA_TRY
    auto component = share_of<velt::Component>(value);
    if (closes_cycle(reference, component)) {
        PyErr_SetString(PyExc_RuntimeError, "Adding this reference would create a dependency cycle.");
        return -1;
    }
    reference->component = std::move(component);
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_component_name(PyObject* self, void*) {
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    const std::string name = reference->component_name();
    return text_object(name);
}

// ---- bounds ----

// The box of every repetition of the reference of `self` (an initialised wrapper) with fresh memo
// tables, measured without the interpreter lock; false with the Python error on failure.
bool measure_reference(PyObject* self, bool include_labels, velt::IntBox& box) {
    // The shared pointer keeps the core object alive while the lock is released. The callers first
    // check the wrapper with `reference_of`, as required here. New caches on each call mean that a
    // change made since the last measurement is taken into account, at the price of a full
    // measurement each time.
    const std::shared_ptr<velt::Reference> reference = share_of<velt::Reference>(self);
    velt::ErrorHandler error;
    return run_without_lock(error, [&] {
        velt::BoundsCache bounds_cache;
        velt::HullCache hull_cache;
        box = reference->bounds(include_labels, nullptr, -1, bounds_cache, hull_cache, error);
    });
}

// Bound attributes; the closure selects 0 x_min, 1 y_min, 2 x_max, 3 y_max, 4 x_mid, 5 y_mid.
constexpr const char* bound_names[] = {"x_min", "y_min", "x_max", "y_max", "x_mid", "y_mid"};

// Bit 0 of the closure number gives the axis, and its range gives the edge: below 2 the minimum, 2
// and 3 the maximum, from 4 on the middle. So 3 means axis 1 and maximum, which is `y_max`. Labels
// count towards these attributes.
PyObject* get_bound(PyObject* self, void* closure) {
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    velt::IntBox box;
    if (!measure_reference(self, true, box)) return nullptr;
    const auto which = reinterpret_cast<intptr_t>(closure);
    const int axis = static_cast<int>(which % 2);
    // The edges are converted to double before they are added, so the sum cannot overflow an
    // integer and a half unit is kept: edges at 3 and 8 give 5.5 database units before the
    // conversion.
    if (which >= 4) return PyFloat_FromDouble(velt::to_user((double(box.min[axis]) + double(box.max[axis])) / 2.0));
    return PyFloat_FromDouble(velt::to_user((which < 2 ? box.min : box.max)[axis]));
    KELVARA_CATCH(nullptr)
}

// The size of the box is not changed; the whole placement moves so that the chosen bound lands on
// the given value. With the origin at 500 and `x_min` at 200, assigning a value of 50 database
// units puts the origin at 350. The other axis stays as it is.
int set_bound(PyObject* self, PyObject* value, void* closure) {
    const auto which = reinterpret_cast<intptr_t>(closure);
    if (refuse_delete(value, bound_names[which])) return -1;
    velt::Reference* reference = reference_of(self);
    if (!reference) return -1;
    // Testing for a number first allows an error message that names the attribute, which
    // `parse_database_length` is not told.
    if (!PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a number.", bound_names[which]);
        return -1;
    }
    KELVARA_TRY
    int64_t target = 0;
    if (!parse_database_length(value, target)) return -1;
    velt::IntBox box;
    if (!measure_reference(self, true, box)) return -1;
    const int axis = static_cast<int>(which % 2);
    int64_t current;
    if (which >= 4) {
        // An integer middle is needed because the origin can move only by whole database units,
        // whereas the getter returns the exact half.
        current = velt::half_sum(box.min[axis], box.max[axis]);
    } else {
        current = (which < 2 ? box.min : box.max)[axis];
    }
    // The sum is formed in 128 bits because it can leave the 64-bit range halfway although the
    // result fits: origin 9e18, target 5e18 and current 6e18 pass through 1.4e19 and end at 8e18.
    // Only the result is tested, and the origin is written after that.
    const __int128 moved = static_cast<__int128>(reference->origin[axis]) + target - current;
    if (!velt::fits_int64(moved)) {
        PyErr_SetString(PyExc_ValueError, coordinate_message);
        return -1;
    }
    reference->origin[axis] = static_cast<int64_t>(moved);
    return 0;
    KELVARA_CATCH(-1)
}

// ---- methods ----

constexpr char reference_copy_failure[] = "Error copying reference.";
using ReferenceCopyMethods = TechnologyCopyMethods<reference_of, reference_to_python, reference_copy_failure>;

// A placement moves only when its origin stays in the coordinate range; turning and scaling
// always succeed.
struct ReferenceTransforms {
    static velt::Reference* of(PyObject* self) { return reference_of(self); }
    // The results of these functions tell the shared transform methods whether a Python error is
    // set. This one has no failure to report and returns true in each case.
    static bool transform(velt::Reference& reference, const velt::IntVec2& translation, bool x_reflection,
                          double rotation, double scaling) {
        reference.transform(translation, x_reflection, rotation, scaling);
        return true;
    }
    static bool translate(velt::Reference& reference, const velt::IntVec2& translation) {
        return shift_origin(reference, translation, 1);
    }
    // The placement turns or grows about the centre.
    static bool about_center(velt::Reference& reference, const velt::IntVec2& center, bool rotating, double amount) {
        // The centre is subtracted from the origin, and the transform adds it back as its
        // translation, which it applies last. Turning by 90 degrees about (4, 0) takes an origin
        // of (10, 0) to (6, 0), then to (0, 6) and finally to (4, 6). If the first shift is
        // refused, nothing has changed.
        if (!shift_origin(reference, center, -1)) return false;
        // One `amount` serves both operations, and the other factor is set to its neutral value: 0
        // degrees when scaling, 1 when rotating.
        reference.transform(center, false, rotating ? amount : 0.0, rotating ? 1.0 : amount);
        return true;
    }
    static bool mirror(velt::Reference& reference, const velt::IntVec2& endpoint, const velt::IntVec2& origin) {
        reference.mirror(endpoint, origin);
        return true;
    }
    static constexpr bool mirror_origin_required = false;
    static constexpr bool arguments_first = false;

  private:
    // origin + sign * offset, refused with a ValueError when it leaves the coordinate range.
    static bool shift_origin(velt::Reference& reference, const velt::IntVec2& offset, int sign) {
        // 128 bits are needed for the product as well as for the sum, since negating the lowest
        // 64-bit value does not fit in 64 bits. Both axes are computed and tested before the
        // origin is written, so a refused move never shifts only one of them.
        const __int128 x = static_cast<__int128>(reference.origin[0]) + sign * static_cast<__int128>(offset[0]);
        const __int128 y = static_cast<__int128>(reference.origin[1]) + sign * static_cast<__int128>(offset[1]);
        if (!velt::fits_int64(x) || !velt::fits_int64(y)) {
            PyErr_SetString(PyExc_ValueError, coordinate_message);
            return false;
        }
        reference.origin = {static_cast<int64_t>(x), static_cast<int64_t>(y)};
        return true;
    }
};
using ReferenceTransformMethods = TransformMethods<ReferenceTransforms>;

// The flag is an int because the `p` format of the argument parser writes one. It is set to 1
// beforehand, so labels are included when the argument is omitted.
bool parse_include_labels(PyObject* args, PyObject* kwargs, const char* format, int& include_labels) {
    include_labels = 1;
    return parse_one_argument(args, kwargs, format, "include_labels", include_labels);
}

// `bounds`, `center` and `size` share the measure.

PyObject* box_result(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, BoxResult kind) {
    // The three methods differ only in `format` and `kind`: the box is measured in the same way,
    // and `box_to_python` then turns it into corners, centre or size.
    int include_labels = 1;
    if (!parse_include_labels(args, kwargs, format, include_labels)) return nullptr;
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    velt::IntBox box;
    if (!measure_reference(self, include_labels != 0, box)) return nullptr;
    return box_to_python(box, kind);
    KELVARA_CATCH(nullptr)
}

// The text after the colon in the format is the method name that Python puts into its argument
// errors, so each of the three wrappers passes its own.
PyObject* reference_bounds(PyObject* self, PyObject* args, PyObject* kwargs) {
    return box_result(self, args, kwargs, "|p:bounds", BoxResult::bounds);
}
PyObject* reference_center(PyObject* self, PyObject* args, PyObject* kwargs) {
    return box_result(self, args, kwargs, "|p:center", BoxResult::center);
}
PyObject* reference_size(PyObject* self, PyObject* args, PyObject* kwargs) {
    return box_result(self, args, kwargs, "|p:size", BoxResult::size);
}

// Unlike the box methods, this one calls the core directly and keeps the interpreter lock for the
// whole computation. The cache is local to the call, so no hull from an earlier state of the
// component is used again.
PyObject* reference_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs) {
    int include_labels = 1;
    if (!parse_include_labels(args, kwargs, "|p:convex_hull", include_labels)) return nullptr;
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    velt::HullCache hull_cache;
    velt::ErrorHandler error;
    std::vector<velt::IntVec2> hull = reference->convex_hull(include_labels != 0, nullptr, -1, hull_cache, error);
    if (raise_error_handler(error)) return nullptr;
    return user_points_array(hull);
    KELVARA_CATCH(nullptr)
}

// Gives the core's `==` a function name that `wrapper_compare` can take as a template argument.
// Python comparison therefore goes by the core values, and two separate wrappers can be equal.
bool reference_equal(const velt::Reference& a, const velt::Reference& b) { return a == b; }

using ReferenceXReflection = MemberAccessors<reference_of, &velt::Reference::x_reflection>;
using ReferencedComponent = MemberAccessors<reference_of, &velt::Reference::component>;

// The last field of an entry is the closure handed to the getter and setter. For the paired
// attributes, null selects the first of the pair and the text the second; for the bounds it is the
// number decoded in `get_bound`. An entry that shares accessors must keep its closure, or it would
// read and write the wrong field. `component_name` has no setter and is read-only.
PyGetSetDef reference_own_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"origin", get_point, set_point, "numpy.ndarray: Origin of the reference.", nullptr},
    {"rotation", get_factor, set_factor, "float: Rotation angle in degrees.", nullptr},
    {"scaling", get_factor, set_factor, "float: Magnification factor.", const_cast<char*>("scaling")},
    {"x_reflection", ReferenceXReflection::get<bool_object>, ReferenceXReflection::set<parse_truth>,
     "bool: Reflection across the x axis before rotation.", const_cast<char*>("x_reflection")},
    {"columns", get_count, set_count, "int: Number of columns of the array.", nullptr},
    {"rows", get_count, set_count, "int: Number of rows of the array.", const_cast<char*>("rows")},
    {"spacing", get_point, set_point, "numpy.ndarray: Spacing between array columns and rows.",
     const_cast<char*>("spacing")},
    {"component", ReferencedComponent::get<none_or<component_to_python>>, set_component,
     "Component: Referenced component.", nullptr},
    {"component_name", get_component_name, nullptr, "str: Name of the referenced component.", nullptr},
    {"x_min", get_bound, set_bound, "float: Lower bound in the x axis.", reinterpret_cast<void*>(0)},
    {"y_min", get_bound, set_bound, "float: Lower bound in the y axis.", reinterpret_cast<void*>(1)},
    {"x_max", get_bound, set_bound, "float: Upper bound in the x axis.", reinterpret_cast<void*>(2)},
    {"y_max", get_bound, set_bound, "float: Upper bound in the y axis.", reinterpret_cast<void*>(3)},
    {"x_mid", get_bound, set_bound, "float: Middle of the bounds in the x axis.", reinterpret_cast<void*>(4)},
    {"y_mid", get_bound, set_bound, "float: Middle of the bounds in the y axis.", reinterpret_cast<void*>(5)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type's attribute table: its own attributes, then the update dictionaries.
PyGetSetDef* reference_getset() {
    // The vector is static because the type keeps a bare pointer into it and needs the table for
    // as long as the type exists. It is filled once, on the first call, and never changed
    // afterwards, so the pointer stays valid.
    static std::vector<PyGetSetDef> table = [] {
        std::vector<PyGetSetDef> entries;
        // The loops stop at the null name, so the end marks of the two source tables are not
        // copied. One in the middle would hide the entries after it.
        for (PyGetSetDef* g = reference_own_getset; g->name; ++g) entries.push_back(*g);
        for (PyGetSetDef* g = reference_update_getset; g->name; ++g) entries.push_back(*g);
        // Python finds the end of the table by this null entry, as no length is passed along with
        // it.
        entries.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
        return entries;
    }();
    return table.data();
}


// The layout is the same as in the content table: name, function, flags and help text, with a null
// entry at the end. The transform entries come from a macro that takes the method class and one
// help text for each of transform, translate, rotate, scale and mirror, in that order.
PyMethodDef reference_own_methods[] = {
    {"add_gds_property", KELVARA_METHOD(add_gds_property<reference_of>), METH_VARARGS | METH_KEYWORDS,
     "add_gds_property(attribute, value)\n\nAdd a property to this reference for layout files.\n\nArgs:\n"
     "    attribute (int): Property number.\n    value (str): Property value."},
    {"copy", KELVARA_METHOD(ReferenceCopyMethods::copy), METH_VARARGS | METH_KEYWORDS,
     "copy(deep=False, copy_technology=False)\n\nCopy of this reference.\n\nArgs:\n"
     "    deep (bool): Also copy the referenced component.\n"
     "    copy_technology (bool): Also copy the technology.\n\nReturns:\n    Reference: Copy."},
    {"__copy__", ReferenceCopyMethods::shallow, METH_NOARGS, "Shallow copy."},
    {"__deepcopy__", KELVARA_METHOD(ReferenceCopyMethods::deep), METH_VARARGS | METH_KEYWORDS,
     "Deep copy, with the technology."},
    KELVARA_TRANSFORM_METHODS(
        ReferenceTransformMethods,
        "transform(translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n\nTransform this reference: "
        "scale, mirror, rotate, then translate.\n\nReturns:\n    Reference: This reference.",
        "translate(translation)\n\nMove this reference.\n\nReturns:\n    Reference: This reference.",
        "rotate(rotation, center=(0, 0))\n\nRotate this reference about a center (degrees).\n\n"
        "Returns:\n    Reference: This reference.",
        "scale(scaling, center=(0, 0))\n\nMagnify this reference about a center.\n\n"
        "Returns:\n    Reference: This reference.",
        "mirror(axis_endpoint=(1, 0), axis_origin=(0, 0))\n\nMirror this reference across the line through "
        "both points.\n\nReturns:\n    Reference: This reference."),
    {"bounds", KELVARA_METHOD(reference_bounds), METH_VARARGS | METH_KEYWORDS,
     "bounds(include_labels=True)\n\nBounding box corners.\n\nReturns:\n    tuple: (x_min, y_min), (x_max, y_max)."},
    {"center", KELVARA_METHOD(reference_center), METH_VARARGS | METH_KEYWORDS,
     "center(include_labels=True)\n\nCenter of the bounding box.\n\nReturns:\n    numpy.ndarray: Center."},
    {"size", KELVARA_METHOD(reference_size), METH_VARARGS | METH_KEYWORDS,
     "size(include_labels=True)\n\nSize of the bounding box.\n\nReturns:\n    numpy.ndarray: Size."},
    {"update", KELVARA_METHOD(reference_update), METH_VARARGS | METH_KEYWORDS,
     "update(technology_updates=None, component_updates=None, model_updates=None, chain_technology_updates=True, "
     "classification='optical')\n\nUpdate the technology, the dependent components, the referenced component and "
     "its active model from the given and the stored update dictionaries (given values win).\n\nArgs:\n"
     "    technology_updates (dict): Keyword arguments for the technology update.\n"
     "    component_updates (dict): Keyword arguments for the component update.\n"
     "    model_updates (dict): Keyword arguments for the active model update, flat or by model name.\n"
     "    chain_technology_updates (bool): Also rebuild the unmodified parametric components that use the "
     "updated technology.\n    classification (str): 'optical' or 'electrical' active model.\n\nReturns:\n"
     "    list[tuple]: Updated objects with the keyword arguments each was built with before."},
    {"convex_hull", KELVARA_METHOD(reference_convex_hull), METH_VARARGS | METH_KEYWORDS,
     "convex_hull(include_labels=True)\n\nConvex hull of the placed contents.\n\n"
     "Returns:\n    numpy.ndarray: Hull vertices."},
    {nullptr, nullptr, 0, nullptr},
};

// The type's method table: its own members, then those that hand out what it places.
PyMethodDef* reference_methods() {
    // Static for the same reason as the attribute table: `tp_methods` points into it for the life
    // of the type.
    static std::vector<PyMethodDef> table = joined_methods({reference_own_methods, reference_content_methods});
    return table.data();
}

// The signature in the first lines is written by hand and has to be kept in step with the keywords
// and defaults in `reference_init`. The `{}` defaults stand for omitted dictionaries, which arrive
// there as null.
constexpr char reference_doc[] =
    "Reference(component, origin=(0, 0), rotation=0, scaling=1, x_reflection=False, columns=1, rows=1, "
    "spacing=(0, 0), technology_updates={}, component_updates={}, model_updates={}, s_matrix_kwargs={}, "
    "time_stepper_kwargs={})\n\n"
    "Placement of a component inside another, optionally as an array of columns by rows.\n\n"
    "Args:\n"
    "    component (Component): Component to place.\n"
    "    origin (Sequence[float]): Placement origin.\n"
    "    rotation (float): Rotation angle in degrees.\n"
    "    scaling (float): Magnification factor.\n"
    "    x_reflection (bool): Reflection across the x axis before rotation.\n"
    "    columns (int): Array columns.\n"
    "    rows (int): Array rows.\n"
    "    spacing (Sequence[float]): Array spacing.\n"
    "    technology_updates (dict): Keyword arguments for technology updates.\n"
    "    component_updates (dict): Keyword arguments for component updates.\n"
    "    model_updates (dict): Keyword arguments for model updates.\n"
    "    s_matrix_kwargs (dict): Keyword arguments for S matrix computations.\n"
    "    time_stepper_kwargs (dict): Keyword arguments for time stepper set-up.";

}  // namespace

// The attribute and method tables are not set here, because they are joined at run time; the
// callback of the registrar below supplies them. Comparison, initialisation and subscripts are
// connected directly.
PyTypeObject reference_type = make_type({
    .name = "kelvara.Reference",
    .doc = reference_doc,
    .compare = wrapper_compare<velt::Reference, &reference_type, reference_equal>,
    .init = reference_init,
    .mapping = &reference_mapping,
});

namespace {
// Values hold references inline: their own record, with the placed component named in it.
InlineValueTypeRegistrar<velt::Reference, &reference_type, "Reference"> register_reference(
    type_order::Reference, value_order::Reference, velt::ReferenceTag, [] {
        // Both tables have to be in place before PyType_Ready runs, because it reads them to fill
        // the type's dictionary. Entries added to the pointers later would not show up as
        // attributes.
        reference_type.tp_getset = reference_getset();
        reference_type.tp_methods = reference_methods();
    });
}  // namespace

}  // namespace kelvara
