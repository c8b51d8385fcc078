/*
 * Exposes a shared velt::PortSpec to Python as a type with a constructor, properties and methods.
 * Python arguments pass through the parsers here, which the constructor and the setters share, and
 * are stored as integer database lengths, enum values, a keyed map of profiles and an optional
 * electrical part; the getters convert them back. That electrical part is made by the constructor
 * when a voltage path, current path or impedance is given, and the setters of those three refuse a
 * spec without it. Its impedance must keep one value column per mode, so the setters of the mode
 * count and of the impedance depend on each other's state.
 */
#include "python/technology/port_spec_type.h"

#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/config.h"
#include "core/units.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "python/core/config_type.h"
#include "python/core/interpolator_type.h"
#include "python/geometry/path_type.h"
#include "python/geometry/structure_methods.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/value_compare.h"
#include "python/module/wrapper.h"
#include "python/module/core_value_kinds.h"
#include "technology/port_spec.h"

namespace kelvara {

bool is_port_spec(PyObject* object) { return object && PyObject_TypeCheck(object, &port_spec_type); }

PyObject* port_spec_to_python(const std::shared_ptr<velt::PortSpec>& spec) { return wrap(spec, &port_spec_type); }

namespace {

constexpr auto port_spec_of = self_core<velt::PortSpec>;

// Widths and radii: value × 100000 + 0.5 truncated, after the caller's sign check.
bool positive_length(double value, const char* message, bool zero_allowed, int64_t& out) {
    // The comparisons are negated on purpose: NaN fails both `>=` and `>`, so it is refused here
    // and never reaches the integer conversion. Writing `value < 0` or `value <= 0` instead would
    // let it through.
    if (zero_allowed ? !(value >= 0) : !(value > 0)) {
        PyErr_SetString(PyExc_ValueError, message);
        return false;
    }
    return path_width_checked(value, out);
}

constexpr char port_spec_polarization_message[] = "Argument 'polarization' must be 'TE', 'TM', or None.";

}  // namespace

// Null, empty text and "None" all mean no polarization. Only the all-upper and all-lower spellings
// match, so "TE" and "te" are accepted while "Te" raises ValueError with the caller's message.
// `out` is left untouched on failure.
bool polarization_from_text(const char* text, Py_ssize_t size, const char* message, uint32_t& out) {
    // A string_view may not be built from a null pointer with a length, so null text gets an empty
    // view, and the size is not used then.
    const std::string_view value = text ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
    if (!text || value.empty() || value == "None") {
        out = velt::PolarizationNone;
    } else if (value == "TE" || value == "te") {
        out = velt::PolarizationTE;
    } else if (value == "TM" || value == "tm") {
        out = velt::PolarizationTM;
    } else {
        PyErr_SetString(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// Brings the Python object down to the text form that the constructor already has, so both routes
// accept the same names. None becomes null text.
bool parse_polarization(PyObject* object, const char* message, uint32_t& out) {
    if (object == Py_None) return polarization_from_text(nullptr, 0, message, out);
    // "?" matches none of the accepted names, so an object that is not a string ends in the same
    // ValueError and message as a wrong name, not in a TypeError.
    if (!PyUnicode_Check(object)) return polarization_from_text("?", 1, message, out);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    // The characters belong to the string object and are not freed here. Null means the text could
    // not be encoded as UTF-8, and that Python error stays pending.
    return text && polarization_from_text(text, size, message, out);
}

// An absent object or None is stored as 0, the mark for "no target". A caller who passes 0
// therefore gets None back from get_target_neff.
bool parse_target_neff(PyObject* object, double& out) {
    if (!object || object == Py_None) {
        out = 0;
        return true;
    }
    const double value = PyFloat_AsDouble(object);
    // PyFloat_AsDouble reports failure as -1.0, which is also a legal result, so the error
    // indicator has to tell the two apart. The same test follows the other float conversions here.
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

// Reads an integer within [minimum, maximum]. The bounds must themselves fit in 32 unsigned bits,
// as the result is narrowed without another check. `out` is written on success alone.
bool parse_count(PyObject* value, long long minimum, long long maximum, uint32_t& out) {
    // PyNumber_Index takes integers and objects with __index__ but refuses floats, so 2.0 raises
    // TypeError and is not silently truncated.
    PyRef index(PyNumber_Index(value));
    if (!index) return false;
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (number == -1 && PyErr_Occurred()) return false;
    // A number too large for long long sets `overflow` and returns -1 with no exception, so it
    // passes the test above and must be caught here. With bounds 1 to 4294967295, the values 0,
    // 4294967296 and 2**70 all give the same ValueError.
    if (overflow != 0 || number < minimum || number > maximum) {
        PyErr_SetString(PyExc_ValueError, "Value out of range.");
        return false;
    }
    out = static_cast<uint32_t>(number);
    return true;
}

namespace {

// The constructor and the setters share these texts, so a bad value is refused with the same words
// on both routes.
constexpr char width_message[] = "Argument 'width' must be positive.";
constexpr char radius_message[] = "Argument 'default_radius' cannot be negative.";

// Out-of-plane limits, kept as (minimum, maximum).
bool port_spec_parse_limits(PyObject* object, std::array<int64_t, 2>& out) {
    // The two limits may come in either order: (0.5, -0.5) is kept as (-0.5, 0.5) in database
    // units. Equal limits are accepted and make _is_1D true. The constructor and the `limits`
    // setter both come through here, so code reading `limits` may count on limits[0] <= limits[1].
    velt::IntVec2 limits;
    if (!parse_database_point(object, "limits", true, limits)) return false;
    out = {std::min(limits[0], limits[1]), std::max(limits[0], limits[1])};
    return true;
}

// A copy of the interpolator with `columns` value columns: the last column repeated, or the
// surplus dropped.
std::shared_ptr<velt::Interpolator> resized_columns(const std::shared_ptr<velt::Interpolator>& source,
                                                    size_t columns) {
    // The work is done on a clone because `source` can be the interpolator of a Python object the
    // caller still holds, and that one must keep its own columns.
    velt::CopyContext context;
    std::shared_ptr<velt::Interpolator> copy = velt::Interpolator::clone(source, context);
    // `y` has one entry per column, and back() needs at least one, so an interpolator without
    // columns is returned as a plain clone. Otherwise [a, b] resized to 4 gives [a, b, b, b], and
    // [a, b, c] resized to 2 gives [a, b].
    if (!copy->y.empty()) {
        copy->y.resize(columns, copy->y.back());
        copy->clear_sample_table();
    }
    return copy;
}

// The current path of a planar structure: the outer ring of its polygon.
bool structure_current_path(const std::shared_ptr<velt::Structure>& structure, velt::Ring& out) {
    // The conversion reports problems through the error handler, which is turned into a Python
    // error before the polygon is looked at.
    velt::ErrorHandler error;
    velt::Polygon polygon = structure->to_polygon(error);
    if (raise_error_handler(error)) return false;
    // The path is a single ring, so the outlines of holes would be lost without notice; such
    // structures are refused instead.
    if (!polygon.holes.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Structures used as current paths cannot contain holes.");
        return false;
    }
    out = std::move(polygon.vertices);
    return true;
}

// Parses and checks the arguments into a fresh spec that no Python object can see yet, and
// attaches it to `self` as the last step. An early return thus leaves `self` as it was, and the
// half-filled spec is released.
int port_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"description",  "width",         "limits",       "num_modes",
                                     "polarization", "target_neff",   "path_profiles", "added_solver_modes",
                                     "voltage_path", "current_path",  "default_radius", "impedance",
                                     nullptr};
    const char* description = nullptr;
    double width = 0, default_radius = 0;
    int num_modes = 1, added_solver_modes = 0;
    PyObject *limits_object = nullptr, *target_neff_object = nullptr, *profiles_object = nullptr,
             *voltage_object = nullptr, *current_object = nullptr, *impedance_object = nullptr;
    const char* polarization_text = nullptr;
    // The format letters, the keyword list and the output pointers must stay in the same order.
    // Arguments after `|` keep the initial values set above when omitted; `z` also lets
    // polarization be None, which arrives as a null pointer.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sdO|izOOiOOdO:PortSpec", const_cast<char**>(keywords),
                                     &description, &width, &limits_object, &num_modes, &polarization_text,
                                     &target_neff_object, &profiles_object, &added_solver_modes, &voltage_object,
                                     &current_object, &default_radius, &impedance_object))
        return -1;
    KELVARA_TRY
    auto spec = std::make_shared<velt::PortSpec>();
    if (!parse_target_neff(target_neff_object, spec->target_neff)) return -1;
    if (!(width > 0)) {
        PyErr_SetString(PyExc_ValueError, width_message);
        return -1;
    }
    if (!(default_radius >= 0)) {
        PyErr_SetString(PyExc_ValueError, radius_message);
        return -1;
    }
    if (!port_spec_parse_limits(limits_object, spec->limits)) return -1;
    // This must come before the impedance is read, which makes one column per mode, and before the
    // casts to unsigned below, where -1 would turn into 4294967295.
    if (num_modes < 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'num_modes' must be positive.");
        return -1;
    }
    if (added_solver_modes < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'added_solver_modes' cannot be negative.");
        return -1;
    }
    // The text from the argument parser ends in NUL, so strlen gives its size. It is null when the
    // argument was omitted or None, and strlen must not be called then.
    if (!polarization_from_text(polarization_text,
                                polarization_text ? static_cast<Py_ssize_t>(std::strlen(polarization_text)) : 0,
                                port_spec_polarization_message, spec->polarization))
        return -1;
    // With `required` false, omitted or None profiles mean an empty map. The property setter
    // passes true and refuses None.
    if (!parse_path_profiles(profiles_object, false, spec->path_profiles)) return -1;
    auto given = [](PyObject* object) { return object && object != Py_None; };
    // Any one of the three arguments gives the spec an electrical part. An explicit None counts as
    // not given, so passing None for all three leaves the part absent, and the matching setters
    // will then refuse.
    if (given(voltage_object) || given(current_object) || given(impedance_object)) {
        auto electrical = std::make_shared<velt::ElectricalSpec>();
        if (given(voltage_object) &&
            !parse_database_points(voltage_object, "voltage_path", true, electrical->voltage_path))
            return -1;
        if (given(current_object)) {
            // A structure is tried first and supplies the outer ring of its polygon. Anything that
            // yields no structure is read as a sequence of points.
            std::shared_ptr<velt::Structure> structure = structure_from_python(current_object);
            if (structure ? !structure_current_path(structure, electrical->current_path)
                          : !parse_database_points(current_object, "current_path", true, electrical->current_path))
                return -1;
        }
        // Called even when only a path was given: a null or None impedance simply leaves the
        // pointer empty. The mode count is needed to check or create the columns.
        if (!parse_impedance(impedance_object, static_cast<uint32_t>(num_modes), electrical->impedance)) return -1;
        spec->electrical_spec = std::move(electrical);
    }
    // The signs were tested near the top; what remains is the conversion to database units. Its
    // errors come after those of the other arguments.
    if (!path_width_checked(width, spec->width) || !path_width_checked(default_radius, spec->default_radius))
        return -1;
    spec->description = description;
    spec->num_modes = static_cast<uint32_t>(num_modes);
    spec->added_solver_modes = static_cast<uint32_t>(added_solver_modes);
    // From here on the Python object shares ownership of the finished spec. Nothing that can be
    // refused may follow, or a failed call would leave the object changed.
    wrapper_attach(self, std::move(spec));
    return 0;
    KELVARA_CATCH(-1)
}

// Width (closure null) and default radius (non-null).
PyObject* get_length(PyObject* self, void* closure) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    return user_float(closure ? spec->default_radius : spec->width);
}

int set_length(PyObject* self, PyObject* value, void* closure) {
    velt::PortSpec* spec = port_spec_of(self);
    // Python calls a setter with a null value for `del spec.width`, so this test has to come
    // before the value is converted.
    if (!spec || refuse_delete(value)) return -1;
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return -1;
    int64_t length = 0;
    // A non-null closure selects the radius and also allows zero: a default radius of 0 is
    // accepted while a width of 0 is refused. The stored length changes after this check has
    // passed, so a refused value keeps the old one.
    if (!positive_length(number, closure ? radius_message : width_message, closure != nullptr, length)) return -1;
    note_possible_change();
    (closure ? spec->default_radius : spec->width) = length;
    return 0;
}

using PortSpecNumModes = MemberAccessors<port_spec_of, &velt::PortSpec::num_modes>;

// Changes the mode count and brings the impedance along, so that the one-column-per-mode rule
// survives the change.
int set_num_modes(PyObject* self, PyObject* value, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec || refuse_delete(value, "num_modes")) return -1;
    KELVARA_TRY
    uint32_t count = 0;
    if (!parse_count(value, 1, 4294967295LL, count)) return -1;
    std::shared_ptr<velt::ElectricalSpec>& electrical = spec->electrical_spec;
    // Going from 2 to 3 modes repeats the second column for the third mode. Dropped columns are
    // not remembered: [a, b] taken to 1 mode and back to 2 becomes [a, a]. The count is stored
    // after this step, so an exception while copying leaves both old values in place.
    if (electrical && electrical->impedance) electrical->impedance = resized_columns(electrical->impedance, count);
    spec->num_modes = count;
    return 0;
    KELVARA_CATCH(-1)
}

// Counts within the given bounds (the messages of parse_count).
template <long long Minimum, long long Maximum>
bool count_within(PyObject* value, uint32_t& out) {
    // The bounds are template parameters so that the function keeps the (object, out) shape in
    // which the property table passes parsers to set_object_first.
    return parse_count(value, Minimum, Maximum, out);
}

using PortSpecAddedModes = MemberAccessors<port_spec_of, &velt::PortSpec::added_solver_modes>;

PyObject* get_polarization(PyObject* self, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    const char* text = spec->polarization == velt::PolarizationTE   ? "TE"
                       : spec->polarization == velt::PolarizationTM ? "TM"
                                                                    : "";
    return PyUnicode_FromString(text);
}

int set_polarization(PyObject* self, PyObject* value, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec || refuse_delete(value, "polarization")) return -1;
    uint32_t polarization = 0;
    if (!parse_polarization(value, port_spec_polarization_message, polarization)) return -1;
    spec->polarization = polarization;
    return 0;
}

PyObject* get_target_neff(PyObject* self, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    // 0 is the stored mark for an unset target, the one parse_target_neff writes for None.
    if (spec->target_neff == 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(spec->target_neff);
}

PyObject* get_path_profiles(PyObject* self, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    // Emptiness is tested first, so a spec without profiles gives an empty list, even if it was
    // built from an empty dictionary.
    const bool named = !spec->path_profiles.empty() && spec->named();
    PyRef result(named ? PyDict_New() : PyList_New(0));
    if (!result) return nullptr;
    // The map is sorted by key, so a dictionary given as {"b": ..., "a": ...} comes back with "a"
    // first; insertion order is not kept.
    for (const auto& [key, profile] : spec->path_profiles) {
        PyRef item(path_profile_to_tuple(profile));
        if (!item) return nullptr;
        if (named) {
            PyRef name(text_object(key));
            // The dictionary takes its own references to key and value, and PyList_Append does the
            // same for its item, so the PyRef holders still release theirs.
            if (!name || PyDict_SetItem(result.get(), name.get(), item.get()) < 0) return nullptr;
        } else if (PyList_Append(result.get(), item.get()) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

int set_path_profiles(PyObject* self, PyObject* value, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec || refuse_delete(value, "path_profiles")) return -1;
    KELVARA_TRY
    std::map<std::string, velt::PathProfile> profiles;
    // Reading goes into a local map, so an error in a late profile leaves the spec's current
    // profiles whole. An empty sequence is valid and removes them all, while None is refused.
    if (!parse_path_profiles(value, true, profiles)) return -1;
    spec->path_profiles = std::move(profiles);
    return 0;
    KELVARA_CATCH(-1)
}

// Voltage path (closure null) and current path (non-null).
PyObject* get_integration_path(PyObject* self, void* closure) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    if (!spec->electrical_spec) Py_RETURN_NONE;
    KELVARA_TRY
    return user_points_array(closure ? spec->electrical_spec->current_path : spec->electrical_spec->voltage_path);
    KELVARA_CATCH(nullptr)
}

int set_integration_path(PyObject* self, PyObject* value, void* closure) {
    velt::PortSpec* spec = port_spec_of(self);
    // The closure picks both the member to set and the name used in the error messages.
    const char* name = closure ? "current_path" : "voltage_path";
    if (!spec || refuse_delete(value, name)) return -1;
    // A setter does not create the electrical part: an optical spec cannot be turned into an
    // electrical one by assigning a path.
    if (!spec->electrical_spec) {
        PyErr_Format(PyExc_RuntimeError, "'%s' can only be set on electrical port specs.", name);
        return -1;
    }
    KELVARA_TRY
    velt::Ring path;
    // The points are read into a local ring and moved in afterwards, so a bad sequence leaves the
    // old path in place.
    if (!parse_database_points(value, name, true, path)) return -1;
    (closure ? spec->electrical_spec->current_path : spec->electrical_spec->voltage_path) = std::move(path);
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_impedance(PyObject* self, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    if (!spec->electrical_spec || !spec->electrical_spec->impedance) Py_RETURN_NONE;
    return interpolator_to_python(spec->electrical_spec->impedance);
}

int set_impedance(PyObject* self, PyObject* value, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec || refuse_delete(value, "impedance")) return -1;
    if (!spec->electrical_spec) {
        PyErr_SetString(PyExc_RuntimeError, "'impedance' can only be set on electrical port specs.");
        return -1;
    }
    KELVARA_TRY
    std::shared_ptr<velt::Interpolator> impedance;
    // None clears the impedance but keeps the electrical part and its paths. An interpolator is
    // checked against the current mode count, so when both are to change, `num_modes` has to be
    // set first.
    if (!parse_impedance(value, spec->num_modes, impedance)) return -1;
    spec->electrical_spec->impedance = std::move(impedance);
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_classification(PyObject* self, void*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    return PyUnicode_FromString(spec->electrical() ? "electrical" : "optical");
}

// Serves copy, __copy__ and __deepcopy__ alike. The last is registered as METH_O because
// copy.deepcopy passes its memo dictionary.
constexpr auto port_spec_copy = cloned_copy<velt::PortSpec, port_spec_to_python>;

PyObject* port_spec_symmetric(PyObject* self, PyObject*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    return PyBool_FromLong(spec->symmetric());
}

PyObject* port_spec_inverted(PyObject* self, PyObject*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    // A symmetric spec returns itself with a new reference, not a copy, so changing the result
    // then changes the original too. Callers that mean to edit the result should copy it.
    if (spec->symmetric()) return Py_NewRef(self);
    KELVARA_TRY
    return port_spec_to_python(std::make_shared<velt::PortSpec>(spec->inverted()));
    KELVARA_CATCH(nullptr)
}

PyObject* port_spec_get_paths(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"origin", "scale_width", nullptr};
    PyObject* origin_object = nullptr;
    int scale_width = 1;
    // The `p` format stores the truth value of any object into an int, which is why `scale_width`
    // is not declared bool.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:get_paths", const_cast<char**>(keywords), &origin_object,
                                     &scale_width))
        return nullptr;
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    KELVARA_TRY
    velt::IntVec2 origin;
    if (!parse_database_point(origin_object, "origin", true, origin)) return nullptr;
    PyRef result(PyList_New(0));
    if (!result) return nullptr;
    for (const auto& [key, profile] : spec->path_profiles) {
        // The path constructor puts the origin on half the configured grid.
        auto path = std::make_shared<velt::Path>(origin, profile.width, profile.offset, velt::RealVec2{0, 0}, false,
                                                 false, scale_width != 0);
        // Each step runs only if the one before it succeeded, so no Python call is made with an
        // error pending, and the single test of `pair` covers all three. The tuple holds its own
        // references to layer and path.
        PyRef layer(layer_to_tuple(profile.layer));
        PyRef path_object(layer ? path_to_python(path) : nullptr);
        PyRef pair(path_object ? PyTuple_Pack(2, layer.get(), path_object.get()) : nullptr);
        if (!pair || PyList_Append(result.get(), pair.get()) < 0) return nullptr;
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

PyObject* port_spec_path_profile_for(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer", "technology", nullptr};
    PyObject *layer_object = nullptr, *technology_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:path_profile_for", const_cast<char**>(keywords),
                                     &layer_object, &technology_object))
        return nullptr;
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
    if (!technology) return nullptr;
    velt::Layer layer;
    if (!parse_layer(layer_object, technology.get(), "layer", true, layer)) return nullptr;
    // These point into the spec's own map. They are collected after the arguments have been read,
    // since reading them may run Python code that replaces the profiles.
    std::vector<const velt::PathProfile*> found;
    for (const auto& [key, profile] : spec->path_profiles)
        if (profile.layer == layer) found.push_back(&profile);
    // The shape of the result depends on the number of matches: None for none, (width, offset) for
    // one, and two parallel lists for more. Profiles of width 0.5 at offset 0 and width 2 at
    // offset 1 give ([0.5, 2.0], [0.0, 1.0]), in key order.
    if (found.empty()) Py_RETURN_NONE;
    if (found.size() == 1) return Py_BuildValue("(dd)", velt::to_user(found[0]->width), velt::to_user(found[0]->offset));
    PyRef widths(list_of(found, [](const auto* profile) { return user_float(profile->width); }));
    if (!widths) return nullptr;
    PyRef offsets(list_of(found, [](const auto* profile) { return user_float(profile->offset); }));
    if (!offsets) return nullptr;
    return PyTuple_Pack(2, widths.get(), offsets.get());
    KELVARA_CATCH(nullptr)
}

// Gives a list even when the profiles are named, with the names dropped, so callers need not
// handle the two shapes of the `path_profiles` property.
PyObject* port_spec_path_profiles_list(PyObject* self, PyObject*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    PyRef result(PyList_New(0));
    if (!result) return nullptr;
    for (const auto& [key, profile] : spec->path_profiles) {
        PyRef item(path_profile_to_tuple(profile));
        if (!item || PyList_Append(result.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
}

// The core object of a `port_spec` argument; null with TypeError for anything else.
velt::PortSpec* other_port_spec(PyObject* object) {
    // The type is tested before the core object is fetched, because port_spec_of must not be
    // applied to an object of another class.
    if (!is_port_spec(object)) {
        PyErr_SetString(PyExc_TypeError, "'port_spec' must be a PortSpec instance.");
        return nullptr;
    }
    return port_spec_of(object);
}

PyObject* port_spec_combined_with(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_spec", "offset", nullptr};
    PyObject* other_object = nullptr;
    double offset = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|d:combined_with", const_cast<char**>(keywords), &other_object,
                                     &offset))
        return nullptr;
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    velt::PortSpec* other = other_port_spec(other_object);
    int64_t shift = 0;
    // A null `other` already has its error pending, so the offset is not converted then. The
    // offset comes in user units and is handed on in database units.
    if (!other || !to_database_checked(offset, shift)) return nullptr;
    KELVARA_TRY
    return port_spec_to_python(std::make_shared<velt::PortSpec>(spec->combined_with(*other, shift)));
    KELVARA_CATCH(nullptr)
}

PyObject* port_spec_profile_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* other_object = nullptr;
    if (!parse_one_argument(args, kwargs, "O:profile_matches", "port_spec", other_object)) return nullptr;
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    velt::PortSpec* other = other_port_spec(other_object);
    if (!other) return nullptr;
    KELVARA_TRY
    return PyBool_FromLong(spec->profile_matches(*other));
    KELVARA_CATCH(nullptr)
}

PyObject* port_spec_is_1d(PyObject* self, PyObject*) {
    velt::PortSpec* spec = port_spec_of(self);
    if (!spec) return nullptr;
    // Compares the stored integers, not the floats the caller gave, so limits that round to the
    // same database value count as equal.
    return PyBool_FromLong(spec->limits[0] == spec->limits[1]);
}

using PortSpecDescription = MemberAccessors<port_spec_of, &velt::PortSpec::description>;
using PortSpecLimits = MemberAccessors<port_spec_of, &velt::PortSpec::limits>;
using PortSpecTargetNeff = MemberAccessors<port_spec_of, &velt::PortSpec::target_neff>;

// For the pairs that share functions, width with default_radius and voltage_path with
// current_path, the closure is the switch: null selects the first, non-null the second. Dropping
// or adding a closure there would silently redirect the property to the other member. A null
// setter, as for `classification`, makes the property read-only.
PyGetSetDef port_spec_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"description", PortSpecDescription::get<text_object>, PortSpecDescription::set_object_first<parse_utf8>,
     "str: Description.", const_cast<char*>("description")},
    {"width", get_length, set_length, "float: Port width.", nullptr},
    {"limits", PortSpecLimits::get<user_pair_array>, PortSpecLimits::set_object_first<port_spec_parse_limits>,
     "numpy.ndarray: Out-of-plane limits (minimum, maximum).", const_cast<char*>("limits")},
    {"default_radius", get_length, set_length, "float: Default bend radius.", const_cast<char*>("default_radius")},
    {"num_modes", PortSpecNumModes::get<count_object>, set_num_modes, "int: Number of modes.", nullptr},
    {"added_solver_modes", PortSpecAddedModes::get<count_object>,
     PortSpecAddedModes::set_object_first<count_within<0, 2147483647LL>>,
     "int: Modes added to mode-solver runs.", const_cast<char*>("added_solver_modes")},
    {"polarization", get_polarization, set_polarization, "str: 'TE', 'TM' or empty.", nullptr},
    {"target_neff", get_target_neff, PortSpecTargetNeff::set_object_first<parse_target_neff>,
     "float or None: Target effective index.", const_cast<char*>("target_neff")},
    {"path_profiles", get_path_profiles, set_path_profiles,
     "list or dict: Path profiles (width, offset, layer), named or not.", nullptr},
    {"voltage_path", get_integration_path, set_integration_path,
     "numpy.ndarray or None: Voltage integration path of electrical specifications.", nullptr},
    {"current_path", get_integration_path, set_integration_path,
     "numpy.ndarray or None: Current integration path of electrical specifications.",
     const_cast<char*>("current_path")},
    {"impedance", get_impedance, set_impedance, "Interpolator or None: Impedance of electrical specifications.",
     nullptr},
    {"classification", get_classification, nullptr, "str: 'electrical' or 'optical'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions that take keywords have a third parameter, so they go through KELVARA_METHOD and need
// METH_KEYWORDS in their flags; without the flag Python would call them with too few arguments.
// The table ends at the null entry.
PyMethodDef port_spec_methods[] = {
    {"copy", port_spec_copy, METH_NOARGS, "copy()\n\nCreate a copy of this port specification.\n\n"
                                          "Returns:\n    PortSpec: Copy."},
    {"__copy__", port_spec_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", port_spec_copy, METH_O, nullptr},
    {"symmetric", port_spec_symmetric, METH_NOARGS,
     "symmetric()\n\nWhether the path profiles are their own mirror image.\n\nReturns:\n    bool: Symmetry."},
    {"inverted", port_spec_inverted, METH_NOARGS,
     "inverted()\n\nThe mirror image of this specification (this one when symmetric).\n\n"
     "Returns:\n    PortSpec: Inverted specification."},
    {"get_paths", KELVARA_METHOD(port_spec_get_paths), METH_VARARGS | METH_KEYWORDS,
     "get_paths(origin, scale_width=True)\n\nOne path per profile, starting at the origin.\n\n"
     "Returns:\n    list[tuple[tuple[int, int], Path]]: Layers and paths."},
    {"path_profile_for", KELVARA_METHOD(port_spec_path_profile_for), METH_VARARGS | METH_KEYWORDS,
     "path_profile_for(layer, technology=None)\n\nWidth and offset of the profiles on a layer.\n\n"
     "Returns:\n    tuple or None: (width, offset), or lists of them when several profiles use the layer."},
    {"path_profiles_list", port_spec_path_profiles_list, METH_NOARGS,
     "path_profiles_list()\n\nAll path profiles without names.\n\n"
     "Returns:\n    list[tuple[float, float, tuple[int, int]]]: Profiles."},
    {"combined_with", KELVARA_METHOD(port_spec_combined_with), METH_VARARGS | METH_KEYWORDS,
     "combined_with(port_spec, offset=0)\n\nThis specification with the profiles of another added beside.\n\n"
     "Returns:\n    PortSpec: Combined specification."},
    {"profile_matches", KELVARA_METHOD(port_spec_profile_matches), METH_VARARGS | METH_KEYWORDS,
     "profile_matches(port_spec)\n\nWhether both specifications cover the same profile.\n\nReturns:\n    bool"},
    {"_is_1D", port_spec_is_1d, METH_NOARGS, nullptr},
    {"to_zentrel", KELVARA_METHOD(port_spec_to_zentrel), METH_VARARGS | METH_KEYWORDS,
     "to_zentrel(frequencies, mesh_refinement=None, group_index=False, technology=None, use_angle_rotation=False)"
     "\n\nSolver mode solver of this cross-section, through a port at the origin.\n\nReturns:\n"
     "    ModeSolver: Mode solver."},
    {"to_zentrel_impedance_calculator", KELVARA_METHOD(port_spec_to_zentrel_impedance_calculator),
     METH_VARARGS | METH_KEYWORDS,
     "to_zentrel_impedance_calculator(extrapolate_to_endpoints=True, snap_to_grid=True)\n\nSolver impedance "
     "calculator of this electrical specification, through a port at the origin.\n\nReturns:\n"
     "    ImpedanceCalculator: Impedance calculator."},
    {"_target_neff", KELVARA_METHOD(port_spec_target_neff), METH_VARARGS | METH_KEYWORDS,
     "_target_neff(frequencies, technology=None)\n\nTarget effective index for mode solving: the "
     "specification's own, else derived from the media around it."},
    {nullptr, nullptr, 0, nullptr},
};

// The defaults in the signature line are plain text and must be kept in step with the initial
// values in port_spec_init, such as num_modes=1 and default_radius=0.
constexpr char port_spec_doc[] =
    "PortSpec(description, width, limits, num_modes=1, polarization=None, target_neff=None, path_profiles=(), "
    "added_solver_modes=0, voltage_path=None, current_path=None, default_radius=0, impedance=None)\n\n"
    "Port specification: the cross-section of an optical or electrical waveguide port.\n\n"
    "Args:\n"
    "    description (str): Description.\n"
    "    width (float): Port width.\n"
    "    limits (Sequence[float]): Out-of-plane limits.\n"
    "    num_modes (int): Number of modes.\n"
    "    polarization (str or None): 'TE', 'TM' or None.\n"
    "    target_neff (float or None): Target effective index; None derives it.\n"
    "    path_profiles (Sequence or dict): (width, offset, layer) profiles, optionally by name.\n"
    "    added_solver_modes (int): Modes added to mode-solver runs.\n"
    "    voltage_path (Sequence or None): Voltage integration path; makes the specification electrical.\n"
    "    current_path (Sequence, structure or None): Current integration path; makes it electrical.\n"
    "    default_radius (float): Default bend radius.\n"
    "    impedance (complex, Interpolator or None): Impedance; makes it electrical.";

}  // namespace

// Reads one (width, offset, layer) triple. `name` appears in the shape errors alone, and `out` is
// assigned at the very end, so a failure leaves it unchanged.
bool parse_path_profile(PyObject* object, const char* name, velt::PathProfile& out) {
    if (!object || object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // PySequence_Size returns -1 with an exception set when __len__ fails. That also differs from
    // 3, and the exception is cleared so that the caller sees the TypeError about the shape
    // instead.
    if (!PySequence_Check(object) || PySequence_Size(object) != 3) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of length 3.", name);
        return false;
    }
    // Holds the three items until the function returns, as converting one of them may run Python
    // code that changes the sequence.
    PyRef items[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        items[i] = PyRef(PySequence_GetItem(object, i));
        if (!items[i]) return false;
    }
    const double width = PyFloat_AsDouble(items[0].get());
    if (width == -1.0 && PyErr_Occurred()) return false;
    velt::PathProfile profile;
    if (!(width > 0)) {
        PyErr_SetString(PyExc_ValueError, "Width must be positive.");
        return false;
    }
    if (!path_width_checked(width, profile.width)) return false;
    const double offset = PyFloat_AsDouble(items[1].get());
    // Unlike the width, the offset has no sign check: zero and negative offsets place the profile
    // on or to either side of the centre.
    if ((offset == -1.0 && PyErr_Occurred()) || !to_database_checked(offset, profile.offset)) return false;
    if (!parse_layer_with_technology(items[2].get(), nullptr, "", true, profile.layer)) return false;
    out = profile;
    return true;
}

// Accepts a dictionary of named profiles or an iterable of unnamed ones. `out` is emptied first
// and filled as items are read, so after a failure it may hold the first few; callers pass a map
// they can throw away.
bool parse_path_profiles(PyObject* object, bool required, std::map<std::string, velt::PathProfile>& out) {
    constexpr const char* name = "path_profiles";
    out.clear();
    if (!object || object == Py_None) {
        if (!required) return true;
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    if (PyDict_Check(object)) {
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(object, &position, &key, &value)) {
            // Reading a profile may run Python code that changes the dictionary: hold the entry.
            PyRef held_key = PyRef::borrow(key);
            PyRef held_value = PyRef::borrow(value);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "Keys in '%s' must be strings.", name);
                return false;
            }
            std::string text;
            if (!parse_utf8(key, text)) return false;
            // Names shown in messages stop at a NUL character.
            velt::PathProfile profile;
            // The dictionary key serves as the profile's name in error messages, so it must be
            // used before the text is moved into the map on the next line.
            if (!parse_path_profile(value, text.c_str(), profile)) return false;
            out.emplace(std::move(text), profile);
        }
        return true;
    }
    // The running index gives each unnamed profile both its name in messages, such as
    // path_profiles[2] for the third, and its key in the map. It advances after an item has been
    // stored.
    Py_ssize_t index = 0;
    auto not_iterable = [] { PyErr_Format(PyExc_TypeError, "Argument '%s' must be iterable.", name); };
    return parse_iterable_items(object, not_iterable, [&](PyObject* item) {
        // Large enough for the longest name: 14 characters up to the bracket, at most 19 digits,
        // the closing bracket and the NUL make 35.
        char item_name[48];
        std::snprintf(item_name, sizeof item_name, "%s[%zd]", name, index);
        velt::PathProfile profile;
        if (!parse_path_profile(item, item_name, profile)) return false;
        out.emplace(velt::PortSpec::positional_key(static_cast<uint64_t>(index)), profile);
        ++index;
        return true;
    });
}

// Produces an interpolator with exactly `num_modes` columns, or an empty pointer for None. The
// result is a new object on each path, so later changes to the argument do not reach the spec.
bool parse_impedance(PyObject* object, uint32_t num_modes, std::shared_ptr<velt::Interpolator>& out) {
    if (!object || object == Py_None) {
        out.reset();
        return true;
    }
    if (PyObject_TypeCheck(object, &interpolator_type)) {
        velt::Interpolator* source = self_core<velt::Interpolator>(object);
        if (!source) return false;
        const size_t columns = source->y.size();
        // With 3 modes, 1 or 3 columns are accepted and 2 are refused, since there would be no
        // rule for which mode lacks a value.
        if (columns != 1 && columns != num_modes) {
            PyErr_SetString(PyExc_RuntimeError,
                            "'impedance' interpolator must have a single value or one value per mode.");
            return false;
        }
        // A single column is repeated for each mode. This branch is also taken when there is just
        // one mode, where the resize changes nothing but the scalar mark is still cleared, on the
        // clone and not on the caller's object.
        if (columns == 1) {
            out = resized_columns(share_of<velt::Interpolator>(object), num_modes);
            out->scalar_value = false;
        } else {
            velt::CopyContext context;
            out = velt::Interpolator::clone(share_of<velt::Interpolator>(object), context);
        }
        return true;
    }
    // Takes real numbers as well as complex ones; a real value gets a zero imaginary part. Failure
    // is reported as a real part of -1.0 with an error pending.
    const Py_complex value = PyComplex_AsCComplex(object);
    if (value.real == -1.0 && PyErr_Occurred()) return false;
    auto impedance = std::make_shared<velt::Interpolator>();
    // A plain number becomes a constant curve: one row of two nodes, 0 and 1, with the same value
    // at both. An impedance of 50 for 2 modes gives two columns, each holding 50+0i twice.
    impedance->x.resize(1, 2);
    impedance->x << 0.0, 1.0;
    const std::complex<double> z(value.real, value.imag);
    impedance->y.assign(num_modes, velt::InterpolatorValue{{z, z}, false});
    out = std::move(impedance);
    return true;
}

// Comparison is by value through the wrapped spec, not by identity of the Python object, so two
// separately built wrappers can be equal.
PyTypeObject port_spec_type = make_type({
    .name = "kelvara.PortSpec",
    .doc = port_spec_doc,
    .compare = wrapper_value_compare<velt::PortSpec, &port_spec_type>,
    .methods = port_spec_methods,
    .getset = port_spec_getset,
    .init = port_spec_init,
});

namespace {
// A namespace-scope object, so its constructor runs while the module is loaded, with no explicit
// call. It stands below the type definition because objects in one source file are initialised in
// order.
InlineValueTypeRegistrar<velt::PortSpec, &port_spec_type, "PortSpec"> register_port_spec(
    type_order::PortSpec, value_order::PortSpec, velt::PortSpecTag);
}  // namespace

}  // namespace kelvara
