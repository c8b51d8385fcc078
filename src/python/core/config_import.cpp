/*
 * Reads a saved configuration from a kvx stream or from the JSON held by a store, and returns its
 * values as a Python dictionary. Both readers put the three numbers through the same corrections
 * and insist that the time steppers and kwargs are Python dictionaries held by native values. Only
 * with `apply` set do they also assign the values to velt::config. A null result has its reason in
 * the ErrorHandler or, when a Python call failed, in the interpreter's error indicator, so callers
 * have to look at both.
 */
#include "python/core/config_import.h"

#include <cmath>
#include <optional>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/store.h"
#include "core/config.h"
#include "core/native.h"
#include "geometry/point_records.h"
#include "python/core/py_native.h"
#include "python/module/converters.h"
#include "python/technology/technology_type.h"
#include "technology/technology.h"

namespace kelvara {

namespace {

// A grid below 4 is raised to 4, so a stored 0 or 1 gives 4 while 10 stays 10.
int64_t corrected_grid(int64_t grid) { return grid < 4 ? 4 : grid; }
// Only zero and negative tolerances are replaced, by 500; a small positive one such as 1 is kept.
int64_t corrected_tolerance(int64_t tolerance) { return tolerance <= 0 ? 500 : tolerance; }
double corrected_refinement(double refinement) { return refinement <= 0 ? 20.0 : refinement; }

// Uses up the caller's reference to `value` even on failure, because PyDict_SetItemString takes
// one of its own. Null is accepted and gives false, so a constructor call can be passed straight
// in and its failure shows up here.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    int result = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return result == 0;
}


// The Python value of a native value read for a configuration entry, or null.
PyObject* config_held_object(const std::shared_ptr<velt::Native>& value) {
    if (!value || !value->python_object) return nullptr;
    return get_base_object(value.get(), true);
}

// The Python dictionary held by a native value read for a configuration entry; null with the
// reason recorded when it cannot be read or is not a dictionary.
PyObject* held_dictionary(const std::shared_ptr<velt::Native>& value, const char* read_message,
                          const char* type_message, velt::ErrorHandler& error) {
    PyObject* object = config_held_object(value);
    if (!object) {
        // The reason goes to `error` alone; a leftover Python error would report the same failure
        // through a second channel.
        PyErr_Clear();
        error.error(read_message);
        return nullptr;
    }
    if (!PyDict_Check(object)) {
        Py_DECREF(object);
        error.error(type_message);
        return nullptr;
    }
    return object;
}

}  // namespace

PyObject* read_kvx_stream_config(velt::KvxStream& stream, bool apply, velt::ErrorHandler& error) {
    // The block is read by pointing the stream's input at it for a while. The old reader has to be
    // back in place before read_object is called, since that works on the same stream.
    velt::ByteReader saved = stream.input;
    stream.input = velt::ByteReader(stream.config_block);
    // The reads follow the order of the fields in the block: three numbers, then the locations of
    // the technology, the time steppers and the kwargs. Swapping two of them would misread the
    // block.
    int64_t grid = corrected_grid(stream.read_signed_varint());
    int64_t tolerance = corrected_tolerance(stream.read_signed_varint());
    double refinement = corrected_refinement(stream.read_double());
    uint64_t technology_location = stream.read_varint();
    uint64_t steppers_location = stream.read_varint();
    uint64_t kwargs_location = stream.read_varint();
    // The failure state belongs to the temporary reader, so it has to be fetched before the saved
    // one is restored.
    bool damaged = stream.input.failed();
    stream.input = saved;
    if (damaged) {
        error.error("Invalid configuration in kvx stream: corrupted or invalid file.");
        return nullptr;
    }
    if (apply) {
        velt::config.grid = grid;
        velt::config.tolerance = tolerance;
        velt::config.mesh_refinement = refinement;
    }
    auto technology =
        stream.read_object<velt::Technology>(technology_location, error, false, "Technology");
    // A null technology is not a failure by itself, so the error handler is asked. Without a
    // technology the current default stays and the result holds None.
    if (error.failed()) return nullptr;
    if (apply && technology) velt::config.default_technology = technology;

    // Both dictionaries are checked before either is applied, as the document road does.
    auto steppers = stream.read_object<velt::Native>(steppers_location, error);
    PyRef steppers_object(held_dictionary(steppers, "Error de-serializing time steppers",
                                          "'default_time_steppers' must be a dictionary.", error));
    if (!steppers_object) return nullptr;
    auto kwargs = stream.read_object<velt::Native>(kwargs_location, error);
    PyRef kwargs_object(held_dictionary(kwargs, "Error de-serializing default kwargs",
                                        "'default_kwargs' must be a dictionary.", error));
    if (!kwargs_object) return nullptr;
    if (apply) {
        velt::config.default_time_steppers = steppers;
        velt::config.default_kwargs = kwargs;
    }

    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* technology_object = nullptr;
    if (technology) {
        technology_object = technology_to_python(technology);
    } else {
        Py_INCREF(Py_None);
        technology_object = Py_None;
    }
    // The chain stops at the first failure, so release() runs only for an entry that is being
    // stored, and a PyRef that was not reached still frees its dictionary.
    if (!set_item(dict.get(), "grid", user_float(grid)) ||
        !set_item(dict.get(), "tolerance", user_float(tolerance)) ||
        !set_item(dict.get(), "mesh_refinement", PyFloat_FromDouble(refinement)) ||
        !set_item(dict.get(), "default_technology", technology_object) ||
        !set_item(dict.get(), "default_time_steppers", steppers_object.release()) ||
        !set_item(dict.get(), "default_kwargs", kwargs_object.release()))
        return nullptr;
    return dict.release();
}

namespace {

// Reads one of the two dictionaries into `slot`; null (with the reason recorded) when it is not
// one.
PyObject* import_dictionary(velt::Store& store, const nlohmann::json& value,
                            std::shared_ptr<velt::Native>& slot, const char* read_message,
                            const char* type_message, velt::ErrorHandler& error) {
    // Without a prototype there is nothing to parse with: `native` stays null and held_dictionary
    // records `read_message`.
    std::shared_ptr<velt::Native> native;
    if (velt::config.native_prototype)
        native = velt::config.native_prototype->from_json(value, store, error);
    PyObject* object = held_dictionary(native, read_message, type_message, error);
    if (!object) return nullptr;
    slot = native;
    return object;
}

}  // namespace

PyObject* import_config_json(velt::Store& store, bool apply, velt::ErrorHandler& error) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    const nlohmann::json& object = store.config;
    // A configuration that is not a JSON object gives an empty dictionary rather than an error,
    // and changes no setting.
    if (!object.is_object()) return dict.release();
    // Every value is read and checked first; only a document read whole changes the
    // configuration, all at once.
    std::optional<int64_t> grid, tolerance;
    // An empty optional means that the key was absent, as opposed to present with some value; the
    // two flags below do the same for the dictionaries.
    std::optional<double> refinement;
    std::shared_ptr<velt::Technology> technology;
    bool has_steppers = false, has_kwargs = false;
    std::shared_ptr<velt::Native> steppers_native, kwargs_native;
    try {
        if (object.contains("grid")) {
            // The corrected value goes into the result and the configuration alike: a stored 2 is
            // reported and applied as 4.
            grid = corrected_grid(velt::json_to_int64(object["grid"]));
            if (!set_item(dict.get(), "grid", user_float(*grid))) return nullptr;
        }
        if (object.contains("tolerance")) {
            tolerance = corrected_tolerance(velt::json_to_int64(object["tolerance"]));
            if (!set_item(dict.get(), "tolerance", user_float(*tolerance))) return nullptr;
        }
        if (object.contains("mesh_refinement")) {
            refinement = corrected_refinement(velt::json_to_double(object["mesh_refinement"]));
            if (!set_item(dict.get(), "mesh_refinement", PyFloat_FromDouble(*refinement)))
                return nullptr;
        }
        // A null technology counts as absent, so the result lacks the key, whereas the stream
        // reader puts None there.
        if (object.contains("default_technology") && !object["default_technology"].is_null()) {
            const std::string id = object["default_technology"].get<std::string>();
            technology = store.load_object<velt::Technology>(id, true, "Technology", error);
            if (!technology) return nullptr;
            if (!set_item(dict.get(), "default_technology", technology_to_python(technology)))
                return nullptr;
        }
        if (object.contains("default_time_steppers")) {
            PyObject* steppers = import_dictionary(
                store, object["default_time_steppers"], steppers_native,
                "Error de-serializing time steppers",
                "'default_time_steppers' must be a dictionary.", error);
            if (!set_item(dict.get(), "default_time_steppers", steppers)) return nullptr;
            has_steppers = true;
        }
        if (object.contains("default_kwargs")) {
            PyObject* kwargs = import_dictionary(store, object["default_kwargs"], kwargs_native,
                                                 "Error de-serializing default kwargs",
                                                 "'default_kwargs' must be a dictionary.", error);
            if (!set_item(dict.get(), "default_kwargs", kwargs)) return nullptr;
            has_kwargs = true;
        }
    } catch (const std::exception& e) {
        error.error(e.what());
        return nullptr;
    }
    // Keys missing from the document leave their settings alone: one that holds only "grid"
    // changes nothing else.
    if (apply) {
        if (grid) velt::config.grid = *grid;
        if (tolerance) velt::config.tolerance = *tolerance;
        if (refinement) velt::config.mesh_refinement = *refinement;
        if (technology) velt::config.default_technology = technology;
        if (has_steppers) velt::config.default_time_steppers = steppers_native;
        if (has_kwargs) velt::config.default_kwargs = kwargs_native;
    }
    return dict.release();
}

}  // namespace kelvara
