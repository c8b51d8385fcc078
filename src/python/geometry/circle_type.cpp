/*
 * Exposes the core circle to Python as a type with construction, comparison and attribute access.
 * The keyword and the positional construction paths both end in circle_setup, which parses and
 * checks the arguments and then attaches a new core circle to the wrapper. Attribute setters check
 * the new value first, then note a change, clear the circle's cache and store the value. The
 * constructor and the radius setters keep the inner radius below the outer one on both axes.
 */
#include "python/geometry/circle_type.h"

#include <climits>

#include "base/type_tag.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/module/wrapper_construct.h"

namespace kelvara {

PyObject* circle_to_python(const std::shared_ptr<velt::Circle>& circle) { return wrap(circle, &circle_type); }

namespace {

constexpr char inner_radius_message[] = "Inner radius larger or equal to outer radius.";

constexpr auto circle_of = self_core<velt::Circle>;

// Both axes must be strictly smaller: an inner (8, 8) does not fit an outer (10, 5), since 8 < 5
// fails. With an inner radius of 0 the test also demands a positive outer radius on each axis.
bool inner_below(const velt::IntVec2& inner, const velt::IntVec2& outer) {
    return inner[0] < outer[0] && inner[1] < outer[1];
}

// Builds the circle of `self` from its arguments (objects null when not given).
int circle_setup(PyObject* self, PyObject* radius_object, PyObject* center_object, PyObject* inner_object,
                 PyObject* sector_object, double rotation, int min_evals) {
    KELVARA_TRY
    velt::IntVec2 radius, center, inner;
    Point sector;
    // The flag after each name marks a required argument; center, inner radius and sector may be
    // null. The chain stops at the first failure, so the error reported belongs to the first bad
    // argument in this order.
    if (!parse_database_scalar_or_point(radius_object, "radius", true, radius) ||
        !parse_database_point(center_object, "center", false, center) ||
        !parse_database_scalar_or_point(inner_object, "inner_radius", false, inner) ||
        !parse_point(sector_object, "sector", false, sector) || !check_finite_factor(sector.first) ||
        !check_finite_factor(sector.second) || !check_finite_factor(rotation))
        return -1;
    if (!inner_below(inner, radius)) {
        PyErr_SetString(PyExc_ValueError, inner_radius_message);
        return -1;
    }
    uint32_t evals = min_evals < 0 ? 0u : static_cast<uint32_t>(min_evals);
    // The core is attached after the checks have passed, so a refused call does not touch what the
    // wrapper held before.
    wrapper_attach(self, std::make_shared<velt::Circle>(radius, inner, center,
                                                        velt::RealVec2{sector.first, sector.second}, rotation,
                                                        evals));
    return 0;
    KELVARA_CATCH(-1)
}

int circle_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"radius", "center", "inner_radius", "sector", "rotation", "min_evals", nullptr};
    PyObject *radius_object = nullptr, *center_object = nullptr, *inner_object = nullptr, *sector_object = nullptr;
    double rotation = 0.0;
    int min_evals = 0;
    // The "i" format raises OverflowError for a min_evals outside the C int range, whereas the
    // attribute setter accepts larger counts and masks them.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOdi:Circle", const_cast<char**>(keywords), &radius_object,
                                     &center_object, &inner_object, &sector_object, &rotation, &min_evals))
        return -1;
    return circle_setup(self, radius_object, center_object, inner_object, sector_object, rotation, min_evals);
}

// Calls with up to the four leading arguments, taken as objects, skip the general argument parser.
int circle_positional(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    // The result 1 is neither success (0) nor failure (-1): it leaves the call to the general
    // parser, which also reports a missing radius.
    if (count < 1 || count > 4) return 1;
    PyObject* given[4] = {nullptr, nullptr, nullptr, nullptr};
    for (Py_ssize_t i = 0; i < count; ++i) given[i] = args[i];
    // The last two values repeat the defaults for rotation and min_evals in circle_init and must
    // stay equal to them, or the two construction paths would build different circles.
    return circle_setup(self, given[0], given[1], given[2], given[3], 0.0, 0);
}

// Both cores are dereferenced without a null test, so both objects must be initialised circles.
bool circle_equal(PyObject* a, PyObject* b) { return *core_of<velt::Circle>(a) == *core_of<velt::Circle>(b); }

PyObject* circle_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &circle_type, circle_equal);
}

// Equal semi-axes read back as one number whatever form they were given in: radius=(10, 10)
// returns 10.0, while (10, 5) returns an array.
PyObject* radius_value(const velt::IntVec2& radius) {
    if (radius[0] == radius[1]) return user_float(radius[0]);
    return user_point_array(radius);
}

PyObject* get_radius(PyObject* self, void* closure) {
    KELVARA_TRY
    velt::Circle* c = circle_of(self);
    if (!c) return nullptr;
    return radius_value(closure ? c->inner_radius : c->radius);
    KELVARA_CATCH(nullptr)
}

// closure null: the outer radius; otherwise the inner radius.
int set_radius(PyObject* self, PyObject* value, void* closure) {
    // Python calls a setter with a null value for "del circle.radius", so this has to be ruled out
    // before the value is parsed.
    if (refuse_delete(value)) return -1;
    KELVARA_TRY
    velt::Circle* c = circle_of(self);
    if (!c) return -1;
    bool inner = closure != nullptr;
    velt::IntVec2 v;
    if (!parse_database_scalar_or_point(value, inner ? "inner_radius" : "radius", true, v)) return -1;
    // The new radius is tested against the other one as currently stored, so the order of two
    // assignments matters. To shrink a ring from 10 and 8 to 5 and 4, set inner_radius to 4 first;
    // setting radius to 5 first fails because 8 < 5 is false.
    if (!(inner ? inner_below(v, c->radius) : inner_below(c->inner_radius, v))) {
        PyErr_SetString(PyExc_ValueError, inner_radius_message);
        return -1;
    }
    // Nothing has been modified up to here, so a refused value leaves both the circle and its
    // cache as they were. Keeping the cache past this point would leave results of the old radius
    // in use.
    note_possible_change();
    c->clear_cache();
    (inner ? c->inner_radius : c->radius) = v;
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_sector(PyObject* self, void*) {
    KELVARA_TRY
    velt::Circle* c = circle_of(self);
    if (!c) return nullptr;
    return create_return_array({c->sector[0], c->sector[1]});
    KELVARA_CATCH(nullptr)
}

int set_sector(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    KELVARA_TRY
    velt::Circle* c = circle_of(self);
    if (!c) return -1;
    Point sector;
    // The sector is required here, while the constructor may go without one. Both angles must pass
    // the finite check before the circle is changed.
    if (!parse_point(value, "sector", true, sector) || !check_finite_factor(sector.first) ||
        !check_finite_factor(sector.second))
        return -1;
    note_possible_change();
    c->clear_cache();
    c->set_sector(sector.first, sector.second);
    return 0;
    KELVARA_CATCH(-1)
}

// Handed to the center, rotation and min_evals setters as their change hook, so these drop cached
// results just as the radius and sector setters do.
void clear_circle_cache(velt::Circle& circle) { circle.clear_cache(); }
using CircleCenter = MemberAccessors<circle_of, &velt::Circle::center>;
using CircleRotation = MemberAccessors<circle_of, &velt::Circle::rotation>;

// Evaluation counts: negative counts are none, larger ones keep their low 32 bits.
bool parse_evaluation_count(PyObject* value, uint32_t& count) {
    // -1 is both a valid count and the error marker, so the pending exception decides. Integers
    // beyond 64 bits fail here with OverflowError.
    long long n = PyLong_AsLongLong(value);
    if (n == -1 && PyErr_Occurred()) return false;
    // The sign is tested before the mask, since masking -1 would give 4294967295 instead of 0. A
    // count of 4294967299, which is 2^32 + 3, becomes 3.
    count = n < 0 ? 0u : static_cast<uint32_t>(static_cast<unsigned long long>(n) & 0xFFFFFFFFu);
    return true;
}

using CircleMinEvals = MemberAccessors<circle_of, &velt::Circle::min_evals>;

// Both radius entries share one getter and setter, told apart by the closure. The text "inner" is
// not read; it just has to be non-null. The all-null entry at the end marks the end of the table
// for Python.
PyGetSetDef circle_getset[] = {
    KELVARA_WRAPPER_GETSET,
    KELVARA_STRUCTURE_BOUNDS_GETSET,
    {"radius", get_radius, set_radius, "float or numpy.ndarray: Circle radius or ellipse semi-axes.", nullptr},
    {"inner_radius", get_radius, set_radius, "float or numpy.ndarray: Radius (or semi-axes) of the hole.",
     const_cast<char*>("inner")},
    {"center", CircleCenter::get<user_point_array>, CircleCenter::set<database_point<"center">, clear_circle_cache>,
     "numpy.ndarray: Circle center.", nullptr},
    {"sector", get_sector, set_sector, "numpy.ndarray: Start and end angles of the sector (in degrees).", nullptr},
    {"rotation", CircleRotation::get<float_object>,
     CircleRotation::set<finite_number<"rotation">, clear_circle_cache>, "float: Rotation angle (in degrees).",
     nullptr},
    {"min_evals", CircleMinEvals::get<count_object>,
     CircleMinEvals::set<parse_evaluation_count, clear_circle_cache>, "int: Minimal number of evaluations per arc.",
     nullptr},
    KELVARA_STRUCTURE_MID_GETSET("float: Center in the x axis.", "float: Center in the y axis."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char circle_doc[] =
    "Circle(radius, center=(0, 0), inner_radius=None, sector=(0, 0), rotation=0, min_evals=0)\n\n"
    "Circular, elliptical or ring structure, optionally cut to a sector.\n\n"
    "Args:\n"
    "    radius (float or Sequence[float]): Circle radius, or the two semi-axes of an ellipse.\n"
    "    center (Sequence[float]): Circle center.\n"
    "    inner_radius (float or Sequence[float]): Radius (or semi-axes) of a concentric hole.\n"
    "    sector (Sequence[float]): Start and end angles of the sector (in degrees); equal angles give the\n"
    "      full shape.\n"
    "    rotation (float): Rotation angle around the center (in degrees).\n"
    "    min_evals (int): Minimal number of points per arc when converted to a polygon.\n\n"
    "Examples:\n"
    "    >>> ring = kr.Circle(10, inner_radius=8)\n\n"
    "    >>> sector = kr.Circle((10, 5), sector=(0, 90), rotation=30)";

}  // namespace

// Both init and construct create circles, so a change to the leading parameters has to be made in
// circle_init and circle_positional alike.
PyTypeObject circle_type = make_type({
    .name = "kelvara.Circle",
    .doc = circle_doc,
    .compare = circle_richcompare,
    .methods = plain_structure_methods,
    .getset = circle_getset,
    .init = circle_init,
    .construct = positional_vectorcall<circle_positional>,
});

namespace {
// These static objects register the type while globals are constructed: one ties it to the
// circle's record tag and its places in the type and value orders, the other to the structure
// kind.
InlineValueTypeRegistrar<velt::Circle, &circle_type, "Circle"> register_circle(
    type_order::Circle, value_order::Circle, velt::CircleTag);
StructureTypeRegistrar register_circle_kind(velt::CircleKind, &circle_type);
}  // namespace

}  // namespace kelvara
