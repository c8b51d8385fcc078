// Module functions over polygon sets: boolean, offset, heal, envelope and intersects.
#include <cstring>
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "geometry/convex_hull.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_intersection.h"
#include "geometry/polygon_offset.h"
#include "geometry/rectangle.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"

namespace kelvara {

namespace {

using SharedPolygons = std::vector<std::shared_ptr<velt::Polygon>>;

// Smallest box holding the boxes of all polygons.
template <class Polygons, class Access>
velt::IntBox combined_bounds(Polygons& polygons, Access access, velt::ErrorHandler& error) {
    // This default box is also what comes back when the set is empty or holds only null pointers.
    // Both callers test for an empty set first: offset_function leaves early on an empty result,
    // and envelope_function refuses an empty operand list.
    velt::IntBox box;
    bool first = true;
    for (auto& item : polygons) {
        velt::Polygon* polygon = access(item);
        if (!polygon) continue;
        // A failure is only noted in the handler and the loop goes on, so the caller has to check
        // the handler before using anything built from the box.
        velt::IntBox b = polygon->bounds(error);
        // The first box is taken as it is instead of being united with the default one, whose own
        // coordinates could otherwise widen the answer. Boxes spanning x 5..8 and 10..12 give
        // 5..12.
        if (first) {
            box = b;
            first = false;
            continue;
        }
        box.unite(b);
    }
    return box;
}

// The two accessors let combined_bounds serve both containers: result lists hold polygons by
// value, operand lists hold them by shared pointer, and only the second kind can yield null.
velt::Polygon* value_access(velt::Polygon& polygon) { return &polygon; }
velt::Polygon* shared_access(const std::shared_ptr<velt::Polygon>& polygon) { return polygon.get(); }

// One flag per side. They are int and not bool because the 'p' format of
// PyArg_ParseTupleAndKeywords writes an int through the pointer, and they start at zero because
// the parser leaves the variables of omitted optional arguments untouched.
struct Trims {
    int x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    bool any() const { return x_min || x_max || y_min || y_max; }
};

// Moves the trimmed sides of the box inward by the distance.
void trim_box(velt::IntBox& box, const Trims& trims, int64_t distance) {
    // Index 0 is x and index 1 is y. With x spanning -2..12 and a distance of 2, x_min alone gives
    // 0..12, and both x flags give 0..10.
    if (trims.x_min) box.min[0] = velt::wrapping_add(box.min[0], distance);
    if (trims.y_min) box.min[1] = velt::wrapping_add(box.min[1], distance);
    if (trims.x_max) box.max[0] = velt::wrapping_sub(box.max[0], distance);
    if (trims.y_max) box.max[1] = velt::wrapping_sub(box.max[1], distance);
}

// Parses both operands under the interpreter lock, computes without it, then converts the result
// under it again. The parsed lists share ownership of the polygons, so these stay alive during the
// computation even if another Python thread drops its last reference to an operand.
PyObject* boolean_function(PyObject*, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    static const char* keywords[] = {"operand1", "operand2", "operation", nullptr};
    PyObject* operand1 = nullptr;
    PyObject* operand2 = nullptr;
    const char* operation = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOs:boolean", const_cast<char**>(keywords), &operand1,
                                     &operand2, &operation))
        return nullptr;
    // The position in this string is the code passed to boolean_shared: '+' is 0, '*' is 1, '-' is
    // 2 and '^' is 3. Reordering the characters would silently change which operation runs.
    static const char codes[] = "+*-^";
    // The length test is needed because strchr also finds the terminating null: an empty operation
    // would otherwise be accepted with code 4, and a longer text such as "+-" would be judged by
    // its first character alone.
    const char* found = std::strlen(operation) == 1 ? std::strchr(codes, operation[0]) : nullptr;
    if (!found) {
        PyErr_SetString(PyExc_ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'.");
        return nullptr;
    }
    int code = int(found - codes);
    SharedPolygons first;
    if (!parse_structure_list(operand1, "operand1", true, first)) return nullptr;
    SharedPolygons second;
    if (!parse_structure_list(operand2, "operand2", true, second)) return nullptr;
    std::vector<velt::Polygon> result;
    // The lambda must not touch Python objects, since the interpreter lock is released around it.
    // It works on the C++ lists only, and the conversion to a Python list waits until the lock is
    // back.
    if (!run_without_lock([&] { result = velt::boolean_shared(first, second, code); })) return nullptr;
    return polygons_to_python_list(std::move(result));
    KELVARA_CATCH(nullptr)
}

// A length argument in database units (offset, feature size), then the polygons of the operand.
bool length_and_operand(double length, PyObject* operand, int64_t& d, SharedPolygons& polygons) {
    // The length is converted first and && stops at a failure, so the operand is not parsed when
    // the length is unusable. The name "operand" is fixed here, which is why the functions calling
    // this helper all use that keyword.
    return to_database_checked(length, d) && parse_structure_list(operand, "operand", true, polygons);
}

// Offsets first and trims afterwards by intersecting with a box, because the offset call takes one
// distance for all sides. The box is that of the whole result set, so the flags cut the outer
// sides of the set and not those of each polygon.
PyObject* offset_function(PyObject*, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    static const char* keywords[] = {"operand",    "distance",   "round_joins", "trim_x_min",
                                     "trim_x_max", "trim_y_min", "trim_y_max",  nullptr};
    PyObject* operand = nullptr;
    double distance = 0;
    int round_joins = 0;
    Trims trims;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|ppppp:offset", const_cast<char**>(keywords), &operand,
                                     &distance, &round_joins, &trims.x_min, &trims.x_max, &trims.y_min,
                                     &trims.y_max))
        return nullptr;
    int64_t d = 0;
    SharedPolygons polygons;
    if (!length_and_operand(distance, operand, d, polygons)) return nullptr;
    velt::ErrorHandler error;
    // Collects failures of the trimming step only. The other handler is given to run_without_lock,
    // while this one is raised by hand once the lock is held again.
    velt::ErrorHandler box_error;
    std::vector<velt::Polygon> result;
    const bool done = run_without_lock(error, [&] {
        result = velt::offset_shared(polygons, d, round_joins != 0, error);
        // Trimming applies to a dilation only: with d at 0 or below there is no added margin to
        // cut. The test for an empty result keeps combined_bounds from handing back its default
        // box.
        if (error.failed() || d < 1 || !trims.any() || result.empty()) return;
        velt::IntBox box = combined_bounds(result, value_access, box_error);
        // For a single rectangle spanning x 0..10 and a distance of 2, the grown box spans -2..12.
        // Trimming x_min makes the limit 0..12, which puts the left edge back where it was.
        trim_box(box, trims, d);
        velt::Rectangle rectangle(box, 0.0);
        velt::Polygon limit = rectangle.to_polygon(box_error);
        // The untrimmed result left behind here is not returned, as the check after the lambda
        // raises the noted failure.
        if (box_error.failed()) return;
        result = velt::boolean(result, {limit}, velt::BooleanIntersection);
    });
    // When the run itself failed, the short circuit skips raise_error_handler, so no second
    // exception is set over the first.
    if (!done || raise_error_handler(box_error)) return nullptr;
    return polygons_to_python_list(std::move(result));
    KELVARA_CATCH(nullptr)
}

PyObject* heal_function(PyObject*, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    static const char* keywords[] = {"operand", "feature_size", nullptr};
    PyObject* operand = nullptr;
    double feature_size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od:heal", const_cast<char**>(keywords), &operand,
                                     &feature_size))
        return nullptr;
    int64_t d = 0;
    SharedPolygons polygons;
    if (!length_and_operand(feature_size, operand, d, polygons)) return nullptr;
    velt::ErrorHandler error;
    std::vector<velt::Polygon> result;
    // A feature size of 0 database units bypasses heal and takes the union with an empty second
    // operand instead, so the polygons are still merged with each other. That branch does not use
    // the handler, which then stays clear.
    if (!run_without_lock(error, [&] {
            result = d == 0 ? velt::boolean_shared(polygons, {}, velt::BooleanUnion) : velt::heal(polygons, d, error);
        }))
        return nullptr;
    return polygons_to_python_list(std::move(result));
    KELVARA_CATCH(nullptr)
}

// Builds a base outline (bounding box or velt::envelope), grows it by the offset, then cuts the
// trimmed sides back. A box without round joins leaves early as a Rectangle, since its margin can
// be added straight to the coordinates; the other successful paths return a Polygon.
PyObject* envelope_function(PyObject*, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    static const char* keywords[] = {"operand",    "offset",     "trim_x_min",  "trim_x_max", "trim_y_min",
                                     "trim_y_max", "round_joins", "use_box",    nullptr};
    PyObject* operand = nullptr;
    double offset = 0;
    Trims trims;
    int round_joins = 0, use_box = 0;
    // The format, the keywords and the variables must keep one common order. It differs from
    // offset_function: round_joins comes after the trims here.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|dpppppp:envelope", const_cast<char**>(keywords),
                                     &operand, &offset, &trims.x_min, &trims.x_max, &trims.y_min,
                                     &trims.y_max, &round_joins, &use_box))
        return nullptr;
    // Tested on the number as given, before conversion, so even a negative value that would become
    // 0 database units is refused.
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "The envelope 'offset' cannot be negative.");
        return nullptr;
    }
    int64_t d = 0;
    SharedPolygons polygons;
    if (!length_and_operand(offset, operand, d, polygons)) return nullptr;
    // Without this test an empty operand with use_box would yield a Rectangle made from the
    // default box.
    if (polygons.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "No valid operands found.");
        return nullptr;
    }

    velt::Polygon base;
    if (use_box) {
        velt::ErrorHandler error;
        velt::IntBox box = combined_bounds(polygons, shared_access, error);
        if (raise_error_handler(error)) return nullptr;
        // With square corners the margin is added only on the sides that are not trimmed: x 0..10
        // with d of 2 and trim_x_min becomes 0..12. The path below reaches its trims the other way
        // round, growing every side and then taking the margin off.
        if (!round_joins) {
            if (d != 0) {
                if (!trims.x_min) box.min[0] = velt::wrapping_sub(box.min[0], d);
                if (!trims.y_min) box.min[1] = velt::wrapping_sub(box.min[1], d);
                if (!trims.x_max) box.max[0] = velt::wrapping_add(box.max[0], d);
                if (!trims.y_max) box.max[1] = velt::wrapping_add(box.max[1], d);
            }
            return structure_to_python(std::make_shared<velt::Rectangle>(box, 0.0));
        }
        // Rounding the corners needs the general offset, so the box becomes a polygon and joins
        // the path used for the hull.
        velt::Rectangle rectangle(box, 0.0);
        base = rectangle.to_polygon(error);
        if (raise_error_handler(error)) return nullptr;
    } else {
        velt::ErrorHandler error;
        if (!run_without_lock(error, [&] { base = velt::envelope(polygons, error); })) return nullptr;
    }

    // With d at 0 the base is returned as it stands and the trim flags have no effect.
    if (d > 0) {
        velt::ErrorHandler error;
        std::vector<velt::Polygon> grown;
        if (!run_without_lock(error, [&] { grown = velt::offset({base}, d, round_joins != 0, error); }))
            return nullptr;
        // A single object is returned, so an offset that yields no polygon or several is refused
        // instead of picking one.
        if (grown.size() != 1) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid envelope offset result.");
            return nullptr;
        }
        base = std::move(grown[0]);
        if (trims.any()) {
            velt::ErrorHandler box_error;
            // Measured on the grown outline, not on the base, because trim_box takes off the
            // distance that was just added.
            velt::IntBox box = base.bounds(box_error);
            trim_box(box, trims, d);
            velt::Rectangle rectangle(box, 0.0);
            velt::Polygon limit = rectangle.to_polygon(box_error);
            if (raise_error_handler(box_error)) return nullptr;
            std::vector<velt::Polygon> trimmed = velt::boolean_pair(base, limit, velt::BooleanIntersection);
            if (trimmed.size() != 1) {
                PyErr_SetString(PyExc_RuntimeError, "Invalid boolean result.");
                return nullptr;
            }
            base = std::move(trimmed[0]);
        }
    }
    return polygon_to_python(std::make_shared<velt::Polygon>(std::move(base)));
    KELVARA_CATCH(nullptr)
}

// Tests pairs of polygons and stops at the first one that meets, so the cost can reach the product
// of both counts. An empty operand gives False, as there is no pair to test.
PyObject* intersects_function(PyObject*, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    static const char* keywords[] = {"operand1", "operand2", nullptr};
    PyObject* operand1 = nullptr;
    PyObject* operand2 = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:intersects", const_cast<char**>(keywords), &operand1,
                                     &operand2))
        return nullptr;
    SharedPolygons first;
    if (!parse_structure_list(operand1, "operand1", true, first)) return nullptr;
    SharedPolygons second;
    if (!parse_structure_list(operand2, "operand2", true, second)) return nullptr;
    velt::ErrorHandler ignored;
    for (const auto& p : first) {
        if (!p) continue;
        velt::IntBox pb = p->bounds(ignored);
        for (const auto& q : second) {
            if (!q) continue;
            velt::IntBox qb = q->bounds(ignored);
            // Cheap rejection before the exact test. The comparisons are inclusive so that boxes
            // sharing only an edge still reach velt::intersects: x 0..10 against 10..20 passes,
            // 0..10 against 11..20 does not.
            bool overlap = qb.max[0] >= pb.min[0] && pb.max[0] >= qb.min[0] && qb.max[1] >= pb.min[1] &&
                           pb.max[1] >= qb.min[1];
            if (overlap && velt::intersects(*p, *q)) Py_RETURN_TRUE;
        }
    }
    Py_RETURN_FALSE;
    KELVARA_CATCH(nullptr)
}

// These texts carry no "--" marker after the signature, so CPython keeps that line as part of
// __doc__ and derives no __text_signature__ from it. It has to be kept in step with the keyword
// array by hand.
const char boolean_doc[] =
    "boolean(operand1, operand2, operation)\n\n"
    "Boolean operation between polygon sets.\n\n"
    "Args:\n"
    "    operand1: Structure, reference, component or iterable of those.\n"
    "    operand2: Structure, reference, component or iterable of those.\n"
    "    operation: One of '+' (union), '*' (intersection), '-' (difference) or '^' (symmetric\n"
    "      difference).\n\n"
    "Returns:\n"
    "    List of resulting polygons.";

// round_joins is the third positional argument here but the seventh in envelope, so a positional
// call cannot be carried over from one to the other.
const char offset_doc[] =
    "offset(operand, distance, round_joins=False, trim_x_min=False, trim_x_max=False, "
    "trim_y_min=False, trim_y_max=False)\n\n"
    "Dilate or erode polygons.\n\n"
    "Args:\n"
    "    operand: Structure, reference, component or iterable of those.\n"
    "    distance: Offset distance; positive values dilate, negative values erode.\n"
    "    round_joins: Use round joins instead of mitered ones.\n"
    "    trim_x_min: Trim the dilation at the minimal x bound.\n"
    "    trim_x_max: Trim the dilation at the maximal x bound.\n"
    "    trim_y_min: Trim the dilation at the minimal y bound.\n"
    "    trim_y_max: Trim the dilation at the maximal y bound.\n\n"
    "Returns:\n"
    "    List of resulting polygons.";

const char heal_doc[] =
    "heal(operand, feature_size)\n\n"
    "Remove features and gaps smaller than the feature size.\n\n"
    "Args:\n"
    "    operand: Structure, reference, component or iterable of those.\n"
    "    feature_size: Smallest feature size kept.\n\n"
    "Returns:\n"
    "    List of resulting polygons.";

const char envelope_doc[] =
    "envelope(operand, offset=0, trim_x_min=False, trim_x_max=False, trim_y_min=False, "
    "trim_y_max=False, round_joins=False, use_box=False)\n\n"
    "Convex envelope of structures.\n\n"
    "Args:\n"
    "    operand: Structure, reference, component or iterable of those.\n"
    "    offset: Non-negative margin around the envelope.\n"
    "    trim_x_min: Leave no margin at the minimal x bound.\n"
    "    trim_x_max: Leave no margin at the maximal x bound.\n"
    "    trim_y_min: Leave no margin at the minimal y bound.\n"
    "    trim_y_max: Leave no margin at the maximal y bound.\n"
    "    round_joins: Use round joins for the margin.\n"
    "    use_box: Use the bounding box instead of the convex hull.\n\n"
    "Returns:\n"
    "    Polygon, or Rectangle for a bounding box without round joins.";

const char intersects_doc[] =
    "intersects(operand1, operand2)\n\n"
    "Test whether two sets of structures share any point.\n\n"
    "Args:\n"
    "    operand1: Structure, reference, component or iterable of those.\n"
    "    operand2: Structure, reference, component or iterable of those.\n\n"
    "Returns:\n"
    "    True when any polygon of the first operand touches or overlaps one of the second.";

// The registrars are objects at namespace scope, so their constructors run while the library
// loads. The flags announce an argument tuple plus a keyword dictionary and must agree with the
// three-parameter signature of the function.
FunctionRegistrar register_boolean(PyMethodDef{"boolean", KELVARA_METHOD(boolean_function),
                                               METH_VARARGS | METH_KEYWORDS, boolean_doc});
FunctionRegistrar register_offset(PyMethodDef{"offset", KELVARA_METHOD(offset_function),
                                              METH_VARARGS | METH_KEYWORDS, offset_doc});
FunctionRegistrar register_heal(PyMethodDef{"heal", KELVARA_METHOD(heal_function), METH_VARARGS | METH_KEYWORDS,
                                            heal_doc});
FunctionRegistrar register_envelope(PyMethodDef{"envelope", KELVARA_METHOD(envelope_function),
                                                METH_VARARGS | METH_KEYWORDS, envelope_doc});
FunctionRegistrar register_intersects(PyMethodDef{"intersects", KELVARA_METHOD(intersects_function),
                                                  METH_VARARGS | METH_KEYWORDS, intersects_doc});

}  // namespace

}  // namespace kelvara
