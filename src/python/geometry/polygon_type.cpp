/*
 * Exposes velt::Polygon to Python as a type with construction, comparison, editable rings and
 * in-place operations. Python point sequences are parsed into rings in database units, and these
 * become the polygon attached to the wrapper. Construction and ring assignment both end in the
 * same pair of checks, holes_within_exterior and then normalize, and report a failure as
 * RuntimeError. The editing methods change the polygon held by the wrapper and return the same
 * Python object, so calls can be chained.
 */
#include "python/geometry/polygon_type.h"

#include "base/type_tag.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/member_accessors.h"
#include "python/module/tuples.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/module/wrapper_construct.h"

namespace kelvara {

PyObject* polygon_to_python(const std::shared_ptr<velt::Polygon>& polygon) { return wrap(polygon, &polygon_type); }

namespace {

// Null means that an exception is already set, so callers return their failure value at once. The
// cast is not checked at run time: it relies on `self` being a Polygon, which holds for functions
// reached through this type's own method and attribute tables.
velt::Polygon* polygon_of(PyObject* self) {
    auto structure = structure_from_python(self);
    if (!structure) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized structure type.");
        return nullptr;
    }
    return static_cast<velt::Polygon*>(structure.get());
}

// A sequence of point sequences, one ring each, in database units.
bool parse_ring_list(PyObject* object, const char* name, bool required, std::vector<velt::Ring>& rings) {
    rings.clear();
    if (!object || object == Py_None) {
        // An absent or None value that is not required succeeds with an empty list, which is how
        // holes=None means no holes.
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // Generators and sets fail this test, because the loop below needs a length and access by
    // index.
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence type object.", name);
        return false;
    }
    Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    rings.reserve(reserve_count(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        velt::Ring ring;
        // An item that cannot be fetched counts as malformed and is reported with its index. An
        // out-of-range coordinate returns directly, without going through item_error.
        PointsRead read = item ? read_database_points(item.get(), "", true, ring) : PointsRead::malformed;
        if (read == PointsRead::out_of_range) return false;
        if (read == PointsRead::malformed) return item_error(name, size_t(i));
        rings.push_back(std::move(ring));
    }
    return true;
}

// Shared by the constructor and the ring setters, which each put their own first sentence before
// it.
constexpr char invalid_text[] =
    "Make sure the exterior boundary and holes are non-degenerate and that all holes are inside the "
    "exterior boundary.";

// Builds the polygon of `self` from its arguments (`holes_object` null when not given).
int polygon_setup(PyObject* self, PyObject* vertices_object, PyObject* holes_object) {
    KELVARA_TRY
    velt::Ring vertices;
    std::vector<velt::Ring> holes;
    // The holes are parsed only after the vertices succeed, and nothing is attached to `self`
    // until both have been read.
    if (!parse_database_points(vertices_object, "vertices", true, vertices) ||
        !parse_ring_list(holes_object, "holes", false, holes))
        return -1;
    auto made = std::make_shared<velt::Polygon>(std::move(vertices), std::move(holes));
    // Taken before the move below, which leaves `made` empty; from then on the wrapper keeps the
    // polygon alive.
    velt::Polygon* polygon = made.get();
    wrapper_attach(self, std::move(made));
    // A hole outside the exterior is refused here rather than silently dropped by normalize.
    if (!polygon->holes_within_exterior() || !polygon->normalize()) {
        PyErr_Format(PyExc_RuntimeError, "Created polygon is invalid. %s", invalid_text);
        return -1;
    }
    return 0;
    KELVARA_CATCH(-1)
}

int polygon_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"vertices", "holes", nullptr};
    PyObject* vertices_object = nullptr;
    PyObject* holes_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Polygon", const_cast<char**>(keywords), &vertices_object,
                                     &holes_object))
        return -1;
    return polygon_setup(self, vertices_object, holes_object);
}

// The usual call, the vertices alone, is taken without the general argument parser.
int polygon_positional(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    // The vertices alone go straight to the common setup. Any other count returns 1, distinct from
    // the 0 and -1 of polygon_setup, to leave the call to the general parser.
    return count == 1 ? polygon_setup(self, args[0], nullptr) : 1;
}

// The identity test saves comparing rings when both wrappers share one polygon. Otherwise the
// stored rings are compared exactly, without tolerance, and holes listed in another order make the
// polygons unequal.
bool polygon_equal(PyObject* a, PyObject* b) {
    velt::Polygon* pa = core_of<velt::Polygon>(a);
    velt::Polygon* pb = core_of<velt::Polygon>(b);
    return pa == pb || (pa->vertices == pb->vertices && pa->holes == pb->holes);
}

PyObject* polygon_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &polygon_type, polygon_equal);
}

PyObject* ring_array(const velt::Ring& ring) { return user_points_array(ring); }

using PolygonVertices = MemberAccessors<polygon_of, &velt::Polygon::vertices>;
using PolygonHoles = MemberAccessors<polygon_of, &velt::Polygon::holes>;

// Snaps the new rings and validates them; the new rings stay even when they are invalid.
int revalidate(velt::Polygon& polygon) {
    // Snapping can move vertices, so it comes before the checks, which then judge the coordinates
    // that are kept.
    polygon.snap_to_grid();
    if (!polygon.holes_within_exterior() || !polygon.normalize()) {
        PyErr_Format(PyExc_RuntimeError, "Polygon is invalid. %s", invalid_text);
        return -1;
    }
    return 0;
}

bool parse_vertices_value(PyObject* value, velt::Ring& vertices) {
    return parse_database_points(value, "vertices", true, vertices);
}

// Being a tuple, the result cannot be appended to. Holes are changed by assigning the whole
// attribute, which passes through revalidate.
PyObject* holes_tuple(const std::vector<velt::Ring>& holes) {
    return tuple_of(holes, [](const velt::Ring& hole) { return ring_array(hole); });
}

// The holes are read into a list of rings and assigned to the polygon's hole rings.
int set_holes(PyObject* self, PyObject* value, void*) {
    // Python signals `del polygon.holes` by passing a null value. Without this test
    // parse_ring_list would read that as no holes and clear them, as assigning None does.
    if (refuse_delete(value)) return -1;
    KELVARA_TRY
    velt::Polygon* polygon = polygon_of(self);
    if (!polygon) return -1;
    std::vector<velt::Ring> holes;
    if (!parse_ring_list(value, "holes", false, holes)) return -1;
    // Parsing went into a local list, so a malformed value leaves the polygon untouched. Only
    // rings that were read completely get here.
    polygon->holes = std::move(holes);
    return revalidate(*polygon);
    KELVARA_CATCH(-1)
}

PyObject* polygon_remove_collinear(PyObject* self, PyObject*) {
    KELVARA_TRY
    velt::Polygon* polygon = polygon_of(self);
    if (!polygon) return nullptr;
    polygon->remove_collinear();
    // A method must return a new reference, and `self` is only borrowed from the caller.
    Py_INCREF(self);
    return self;
    KELVARA_CATCH(nullptr)
}

PyObject* polygon_fillet(PyObject* self, PyObject* args, PyObject* kwargs) {
    double radius = 0;
    if (!parse_one_argument(args, kwargs, "d", "radius", radius)) return nullptr;
    KELVARA_TRY
    velt::Polygon* polygon = polygon_of(self);
    if (!polygon) return nullptr;
    int64_t database_radius = 0;
    // The radius is converted before the polygon is touched, so a value that cannot be converted
    // changes nothing.
    if (!to_database_checked(radius, database_radius)) return nullptr;
    velt::ErrorHandler error;
    polygon->fillet(database_radius, error);
    if (raise_error_handler(error)) return nullptr;
    Py_INCREF(self);
    return self;
    KELVARA_CATCH(nullptr)
}

// The vertices use the generic setter with a parser and revalidate as its parameters, while the
// holes have a setter of their own; both end in revalidate. The all-null entry ends the table and
// must stay last.
PyGetSetDef polygon_getset[] = {
    KELVARA_WRAPPER_GETSET,
    KELVARA_STRUCTURE_BOUNDS_GETSET,
    {"vertices", PolygonVertices::get<ring_array>, PolygonVertices::set<parse_vertices_value, revalidate>,
     "numpy.ndarray: Vertices of the exterior boundary.", nullptr},
    {"holes", PolygonHoles::get<holes_tuple>, set_holes,
     "tuple[numpy.ndarray]: Boundaries of the polygon holes.", nullptr},
    KELVARA_STRUCTURE_MID_GETSET("float: Bounding box center in the x axis.",
                                 "float: Bounding box center in the y axis."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_NOARGS functions still receive a second argument, which is null, hence the unused parameter
// of polygon_remove_collinear. The null entry must stay last here too.
PyMethodDef polygon_methods[] = {
    KELVARA_STRUCTURE_METHODS,
    KELVARA_STRUCTURE_GDS_METHOD,
    {"remove_collinear", reinterpret_cast<PyCFunction>(polygon_remove_collinear), METH_NOARGS,
     "remove_collinear()\n\nRemove internal vertices from straight segments in the polygon contours.\n\n"
     "Returns:\n    This object."},
    {"fillet", KELVARA_METHOD(polygon_fillet), METH_VARARGS | METH_KEYWORDS,
     "fillet(radius)\n\nFillet the polygon corners: each corner is replaced by a circular arc of the given "
     "radius, reduced to half of an adjacent edge when that edge is shorter than twice the radius.\n\n"
     "Args:\n    radius (float): Fillet radius.\n\nReturns:\n    This object."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char polygon_doc[] =
    "Polygon(vertices, holes=None)\n\n"
    "Polygonal structure with optional holes.\n\n"
    "Args:\n"
    "    vertices (Sequence[Sequence[float]]): Sequence of points defining the exterior boundary.\n"
    "    holes (Sequence[Sequence[Sequence[float]]]): Sequence of boundaries representing holes.\n\n"
    "Examples:\n"
    "    >>> polygon = kr.Polygon([(0, 0), (2, 0), (3, 1), (0, 2)])\n\n"
    "    >>> polygon = kr.Polygon(\n"
    "    ...     [(-1, -2), (3, -2), (3, 2), (-1, 2)],\n"
    "    ...     [[(0, -1), (1, -1), (0, 1)], [(2, 1), (1, 1), (2, -1)]],\n"
    "    ... )";

}  // namespace

// Both ways of constructing, the general init and the positional shortcut, lead to polygon_setup,
// so a change to parsing or validation there applies to each.
PyTypeObject polygon_type = make_type({
    .name = "kelvara.Polygon",
    .doc = polygon_doc,
    .compare = polygon_richcompare,
    .methods = polygon_methods,
    .getset = polygon_getset,
    .init = polygon_init,
    .construct = positional_vectorcall<polygon_positional>,
});

namespace {
// Both registrars run while the library loads and take only the address of polygon_type, one
// together with velt::Polygon and its tag, the other with the structure kind.
InlineValueTypeRegistrar<velt::Polygon, &polygon_type, "Polygon"> register_polygon(
    type_order::Polygon, value_order::Polygon, velt::PolygonTag);
StructureTypeRegistrar register_polygon_kind(velt::PolygonKind, &polygon_type);
}  // namespace

}  // namespace kelvara
