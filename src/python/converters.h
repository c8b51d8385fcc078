#pragma once
// Conversions between Python values and core values shared by every binding. Converters take a
// borrowed object (null when an optional argument was not given), report failures through the
// interpreter's error indicator and return their default result; callers test PyErr_Occurred().
#include <complex>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "geometry/vector.h"
#include "python/common.h"

namespace velt {
class Polygon;
class Technology;
class Expression;
struct Layer;
struct PathProfile;
}  // namespace velt

namespace kelvara {

using Point = std::pair<double, double>;

Point parse_point(PyObject* object, const char* name, bool required);
Point parse_scalar_or_point(PyObject* object, const char* name, bool required);
std::vector<double> parse_real_values(PyObject* object, const char* name, bool required);
std::vector<double> parse_real_sequence(PyObject* object, const char* name, bool required);
std::vector<std::complex<double>> parse_number_array(PyObject* object, const char* name, bool required);

// Layers: (layer, datatype) pairs of unsigned 32-bit numbers, or names of a technology's layers.
velt::Layer parse_layer(PyObject* object, const velt::Technology* technology, const char* name,
                        bool required);
bool try_parse_layer(PyObject* object, const velt::Technology* technology, velt::Layer& out);
bool parse_layer_set(PyObject* object, const velt::Technology* technology, const char* name,
                     std::set<velt::Layer>& out);
velt::Layer parse_layer_with_technology(PyObject* object, PyObject* technology, const char* name,
                                        bool required);
PyObject* layer_to_tuple(const velt::Layer& layer);
// (width, offset) in user units and the layer tuple.
PyObject* path_profile_to_tuple(const velt::PathProfile& profile);

// Points in user units from an (n, 2) numeric numpy array or a sequence of points (each item
// read by parse_point). To database units: database_points (structure_methods.h), which refuses
// values that are not finite or out of range; back: velt::to_real_points.
std::vector<velt::RealVec2> parse_point_sequence(PyObject* object, const char* name, bool required);

// Polygons gathered from planar structures (and, as they join, references and components).
using PolygonList = std::vector<std::shared_ptr<velt::Polygon>>;
// Appends the polygons of one structure, reference or component.
void parse_structures(PyObject* object, const char* name, PolygonList& out);
// An iterable of structures, references or components, or one of them.
PolygonList parse_structure_list(PyObject* object, const char* name, bool required);
// A new list of Polygon objects.
PyObject* polygons_to_python_list(const PolygonList& polygons);
PyObject* polygons_to_python_list(std::vector<velt::Polygon> polygons);

// Merges one argument into an expression being built: an Expression instance replaces the
// entries (and compiles them), a str appends an entry with that text, a number an entry with that
// value (named unnamed_N). False for an absent value or a pending error.
bool parse_expression_argument(velt::Expression& target, PyObject* object, const char* name, bool required);

// True for a numpy array (or subclass).
bool is_numpy_array(PyObject* object);

// New 1-D float64 / complex128 numpy arrays holding copies of the values.
PyObject* real_array(const double* values, size_t count);
PyObject* complex_array(const std::complex<double>* values, size_t count);

// As real_array, raising MemoryError "Unable to create return array." on failure.
PyObject* create_return_array(const std::vector<double>& values);
// A new (n, 2) float64 array of the points; MemoryError "Unable to create return array." on failure.
PyObject* points_to_numpy(const std::vector<velt::RealVec2>& points);

}  // namespace kelvara
