// Polygon lists gathered from Python structure arguments.
#include "geometry/polygon.h"
#include "python/geometry/structure_methods.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"

namespace kelvara {

// Turns a Python argument, either one structure or an iterable of them, into core polygons, and
// wraps core structures and polygons into Python lists. parse_structure_list empties the output,
// then hands each item to parse_structures, which appends one polygon or returns false with a
// Python error set.
bool parse_structures(PyObject* object, const char* name, PolygonList& out) {
    std::shared_ptr<velt::Structure> structure = structure_from_python(object);
    if (!structure) {
        PyErr_Format(PyExc_TypeError,
                     "'%s' must be an instance of Polygon, Path, Reference, Component, or an iterable of "
                     "those.",
                     name);
        return false;
    }
    velt::ErrorHandler error;
    auto polygon = std::make_shared<velt::Polygon>(structure->to_polygon(error));
    if (raise_error_handler(error)) return false;
    out.push_back(std::move(polygon));
    return true;
}

bool parse_structure_list(PyObject* object, const char* name, bool required, PolygonList& out) {
    out.clear();
    // A null object counts as None: an optional argument then succeeds with an empty list.
    if (!object || object == Py_None) {
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        // A non-iterable is tried as a single structure, so the failed lookup's error must not
        // outlive a successful parse.
        PyErr_Clear();
        return parse_structures(object, name, out);
    }
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        PyRef item(raw);
        // Items are not iterated in turn, so nested lists fail; polygons from earlier items stay
        // in out.
        if (!parse_structures(item.get(), name, out)) return false;
    }
    // PyIter_Next returns null both at the end and on an exception; only the error indicator
    // separates them.
    return !PyErr_Occurred();
}

PyObject* structures_to_python_list(const std::vector<std::shared_ptr<velt::Structure>>& structures) {
    return list_of(structures, structure_to_python);
}

PyObject* polygons_to_python_list(const PolygonList& polygons) { return list_of(polygons, polygon_to_python); }

PyObject* polygons_to_python_list(std::vector<velt::Polygon> polygons) {
    PolygonList shared;
    shared.reserve(polygons.size());
    for (velt::Polygon& polygon : polygons) shared.push_back(std::make_shared<velt::Polygon>(std::move(polygon)));
    return polygons_to_python_list(shared);
}

}  // namespace kelvara
