/*
 * Exposes velt::Rectangle to Python as a type with a constructor, equality, properties and the
 * shared structure methods. The constructor reduces the accepted combinations of corners, center
 * and size to two opposite integer corners, then attaches a new core object to the Python wrapper.
 * Property reads and writes go to that same core object through the accessors built on
 * rectangle_of. Registrars at the end connect the type object with the core type, its tag and its
 * structure kind, so they come after the type definition.
 */
#include "python/geometry/rectangle_type.h"

#include "base/type_tag.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

PyObject* rectangle_to_python(const std::shared_ptr<velt::Rectangle>& rectangle) {
    return wrap(rectangle, &rectangle_type);
}

namespace {

constexpr auto rectangle_of = self_core<velt::Rectangle>;

// Size takes priority: with it, corner1 is used before corner2 and corner2 before center. Without
// it, two given corners leave center unused.
int rectangle_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"corner1", "corner2", "center", "size", "rotation", nullptr};
    PyObject *corner1_object = nullptr, *corner2_object = nullptr, *center_object = nullptr,
             *size_object = nullptr;
    double rotation = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOd:Rectangle", const_cast<char**>(keywords),
                                     &corner1_object, &corner2_object, &center_object, &size_object, &rotation))
        return -1;
    KELVARA_TRY
    auto given = [](PyObject* object) { return object && object != Py_None; };
    // A center alone gives no extent, so it does not count here. An explicit None is treated like
    // an omitted argument.
    if (!given(size_object) && !given(corner1_object) && !given(corner2_object)) {
        PyErr_SetString(PyExc_ValueError,
                        "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'.");
        return -1;
    }
    velt::IntVec2 p1, p2, c, s;
    if (!parse_database_point(corner1_object, "corner1", false, p1) ||
        !parse_database_point(corner2_object, "corner2", false, p2) ||
        !parse_database_point(center_object, "center", false, c) ||
        !parse_database_point(size_object, "size", false, s) || !check_finite_factor(rotation))
        return -1;
    // Without a size, the missing corner is the given one mirrored through the center, 2 * c - p
    // per axis: center 5 and corner 8 give 5 + 5 - 8 = 2. The wrapping helpers keep overflow at
    // extreme coordinates from being undefined signed arithmetic.
    if (!given(size_object)) {
        if (!given(corner1_object))
            p1 = {velt::wrapping_sub(velt::wrapping_add(c[0], c[0]), p2[0]),
                  velt::wrapping_sub(velt::wrapping_add(c[1], c[1]), p2[1])};
        else if (!given(corner2_object))
            p2 = {velt::wrapping_sub(velt::wrapping_add(c[0], c[0]), p1[0]),
                  velt::wrapping_sub(velt::wrapping_add(c[1], c[1]), p1[1])};
    } else {
        // Magnitudes make the sign of a size irrelevant: (-4, 2) acts as (4, 2), so corner1
        // becomes the low corner and corner2 the high one.
        s = {velt::magnitude_of(s[0]), velt::magnitude_of(s[1])};
        if (given(corner1_object)) {
            p2 = p1 + s;
        } else if (given(corner2_object)) {
            p1 = p2 - s;
        } else {
            // The halves are rounded in opposite directions so that an odd size is kept exactly:
            // center 10 and size 3 give 10 - 2 = 8 and 10 + 1 = 11, which are 3 apart.
            p1 = {velt::wrapping_sub(c[0], velt::wrapping_add(s[0], 1) >> 1),
                  velt::wrapping_sub(c[1], velt::wrapping_add(s[1], 1) >> 1)};
            p2 = {velt::wrapping_add(c[0], s[0] >> 1), velt::wrapping_add(c[1], s[1] >> 1)};
        }
    }
    // The corner constructor takes the box in either order.
    wrapper_attach(self, std::make_shared<velt::Rectangle>(velt::IntBox{p1, p2}, rotation));
    return 0;
    KELVARA_CATCH(-1)
}

// The null test precedes the dereference: two wrappers without a core compare equal, one without
// and one with do not.
bool rectangle_equal(PyObject* a, PyObject* b) {
    velt::Rectangle* ra = core_of<velt::Rectangle>(a);
    velt::Rectangle* rb = core_of<velt::Rectangle>(b);
    if (!ra || !rb) return ra == rb;
    return *ra == *rb;
}

PyObject* rectangle_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &rectangle_type, rectangle_equal);
}

// A size is stored as its magnitudes.
bool parse_size(PyObject* value, velt::IntVec2& size) {
    if (!parse_database_point(value, "size", true, size)) return false;
    size = {velt::magnitude_of(size[0]), velt::magnitude_of(size[1])};
    return true;
}

using RectangleCenter = MemberAccessors<rectangle_of, &velt::Rectangle::center>;
using RectangleSize = MemberAccessors<rectangle_of, &velt::Rectangle::size>;
using RectangleRotation = MemberAccessors<rectangle_of, &velt::Rectangle::rotation>;

// The all-null entry ends the table for Python and must stay last. The size setter uses parse_size
// so that assignment drops signs just as the constructor does.
PyGetSetDef rectangle_getset[] = {
    KELVARA_WRAPPER_GETSET,
    KELVARA_STRUCTURE_BOUNDS_GETSET,
    {"center", RectangleCenter::get<user_point_array>, RectangleCenter::set<database_point<"center">>,
     "ndarray: Center of the rectangle.", nullptr},
    {"size", RectangleSize::get<user_point_array>, RectangleSize::set<parse_size>, "ndarray: Size of the rectangle.",
     nullptr},
    {"rotation", RectangleRotation::get<float_object>, RectangleRotation::set<finite_number<"rotation">>,
     "float: Rotation angle of rectangle (in degrees).", nullptr},
    KELVARA_STRUCTURE_MID_GETSET("float: Bounding box center in the x axis.",
                                 "float: Bounding box center in the y axis."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char rectangle_doc[] =
    "Rectangle(corner1=None, corner2=None, center=None, size=None, rotation=0)\n\n"
    "Rectangular structure, given by two opposite corners, by one corner and its size, or by its center and "
    "size. A missing corner is the given one mirrored through the center.\n\n"
    "Args:\n"
    "    corner1 (Sequence[float]): First corner.\n"
    "    corner2 (Sequence[float]): Second corner, opposite to the first.\n"
    "    center (Sequence[float]): Rectangle center.\n"
    "    size (Sequence[float]): Rectangle size.\n"
    "    rotation (float): Rotation angle around the center (in degrees).\n\n"
    "Examples:\n"
    "    >>> rectangle = kr.Rectangle((0, 0), (2, 1))\n\n"
    "    >>> rectangle = kr.Rectangle(center=(1, 0.5), size=(2, 1))";

}  // namespace

// Stands outside the unnamed namespaces because the header declares it extern and other sources
// link to it.
PyTypeObject rectangle_type = make_type({
    .name = "kelvara.Rectangle",
    .doc = rectangle_doc,
    .compare = rectangle_richcompare,
    .methods = plain_structure_methods,
    .getset = rectangle_getset,
    .init = rectangle_init,
});

namespace {
// These objects do their work in their constructors during static initialization. Within one
// source file that runs in order of definition, so they stay below rectangle_type.
InlineValueTypeRegistrar<velt::Rectangle, &rectangle_type, "Rectangle"> register_rectangle(
    type_order::Rectangle, value_order::Rectangle, velt::RectangleTag);
StructureTypeRegistrar register_rectangle_kind(velt::RectangleKind, &rectangle_type);
}  // namespace

}  // namespace kelvara
