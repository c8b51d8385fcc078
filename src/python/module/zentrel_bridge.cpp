// The solver package cache and the small operations shared by every solver export.
#include "python/module/zentrel_bridge.h"

#include <cmath>
#include <initializer_list>
#include <numbers>

#include "core/config.h"
#include "core/units.h"
#include "geometry/primitives.h"
#include "python/module/converters.h"
#include "python/module/module_state.h"

namespace kelvara {

namespace {

using std::numbers::pi;

// root.name1.name2..., releasing every intermediate object.
PyObject* attribute_path(PyObject* root, std::initializer_list<const char*> names) {
    // Taking a reference on the borrowed root lets the loop release `current` the same way at
    // every step, so the caller's own reference to root is untouched. The result is a new
    // reference, which for an empty list of names is root itself.
    PyObject* current = root;
    Py_INCREF(current);
    for (const char* name : names) {
        PyObject* next = PyObject_GetAttrString(current, name);
        // Released before the null check, so a missing attribute halfway along the path leaks
        // nothing and leaves the AttributeError pending.
        Py_DECREF(current);
        if (!next) return nullptr;
        current = next;
    }
    return current;
}

// Fails as `import name` would when the module cannot be found, without importing it: trimesh
// is imported where it is used, which keeps its import time out of the package's start-up.
bool require_findable(const char* name) {
    PyRef util(PyImport_ImportModule("importlib.util"));
    if (!util) return false;
    // For a top-level name find_spec only consults the import finders and does not execute the
    // module. It answers None for a name that is not found, without raising, which is why the
    // error is built by hand below.
    PyRef spec(PyObject_CallMethod(util.get(), "find_spec", "s", name));
    if (!spec) return false;
    if (spec.get() != Py_None) return true;
    PyRef message(PyUnicode_FromFormat("No module named '%s'", name));
    PyRef module_name(PyUnicode_FromString(name));
    if (!message || !module_name) return false;
    // Sets the exception with its `name` attribute filled in, as a real failed import does, so
    // that code inspecting `error.name` can tell which package is absent.
    PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message.get(), module_name.get(), nullptr);
    return false;
}

PyObject* zentrel_name() {
    // Made once and kept for the life of the process; being interned, it makes the dictionary
    // lookup in is_solver_object cheap.
    static PyObject* name = PyUnicode_InternFromString("zentrel");
    return name;
}

PyObject* module_attribute(const char* module_name, const char* attribute) {
    // With a dotted name this imports the parents too and returns the innermost module, so
    // `attribute` is looked up on the submodule, not on the top-level package.
    PyRef module(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.get(), attribute);
}

}  // namespace

PyObject* zentrel_call(const ZentrelCache& cache, PyObject* callable, PyObject* kwargs) {
    // Callers pass Py_BuildValue's result straight in, so a null here means that building the
    // keywords failed and its error is already pending.
    if (!kwargs) return nullptr;
    if (!callable || !cache.empty_tuple) {
        Py_DECREF(kwargs);
        // An error left by a failed load says more than this generic message, so the message is
        // set only when nothing is pending. Either way a null return comes with an exception.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "The solver package is not loaded.");
        return nullptr;
    }
    PyObject* result = PyObject_Call(callable, cache.empty_tuple, kwargs);
    Py_DECREF(kwargs);
    return result;
}

// The second lookup is skipped when the first fails, so the pending error names zentrel when both
// packages are absent.
bool require_solver_packages() { return require_findable("zentrel") && require_findable("trimesh"); }

// Each handle is an owned raw reference stored directly in its slot, and a failure returns at once
// with the slots filled so far left as they are. Callers must therefore go by `loaded`, never by
// whether a particular handle is non-null.
bool load_solver_package(ZentrelCache& cache) {
    cache.empty_tuple = PyTuple_New(0);
    if (!cache.empty_tuple) return false;
    cache.zentrel = PyImport_ImportModule("zentrel");
    if (!cache.zentrel) return false;
    PyObject* z = cache.zentrel;
    if (!(cache.mode_solver_class = module_attribute("zentrel.plugins.mode", "ModeSolver"))) return false;
    if (!(cache.logging = attribute_path(z, {"config", "logging"}))) return false;
    if (!(cache.base_model_class = attribute_path(z, {"components", "base", "ZentrelBaseModel"}))) return false;
    if (!(cache.complex_poly_slab_base =
              attribute_path(z, {"components", "geometry", "polyslab", "ComplexPolySlabBase"})))
        return false;
    struct Entry {
        PyObject** slot;
        std::initializer_list<const char*> path;
    };
    // Each row pairs a slot with the attribute path from the top-level package that fills it; a
    // path of two names, such as GridSpec.auto, stores the bound factory instead of the class. A
    // new handle needs its field in ZentrelCache and a row here.
    const Entry classes[] = {
        {&cache.box, {"Box"}},
        {&cache.cylinder, {"Cylinder"}},
        {&cache.poly_slab, {"PolySlab"}},
        {&cache.triangle_mesh, {"TriangleMesh"}},
        {&cache.geometry_group, {"GeometryGroup"}},
        {&cache.clip_operation, {"ClipOperation"}},
        {&cache.transformed, {"Transformed"}},
        {&cache.mesh_override_structure, {"MeshOverrideStructure"}},
        {&cache.grid_spec_auto, {"GridSpec", "auto"}},
        {&cache.layer_refinement_from_layer_bounds, {"LayerRefinementSpec", "from_layer_bounds"}},
        {&cache.corner_finder_spec, {"CornerFinderSpec"}},
        {&cache.grid_refinement, {"GridRefinement"}},
        {&cache.mode_spec, {"ModeSpec"}},
        {&cache.mode_sort_spec, {"ModeSortSpec"}},
        {&cache.structure, {"Structure"}},
        {&cache.simulation, {"Simulation"}},
        {&cache.mode_monitor, {"ModeMonitor"}},
        {&cache.gaussian_overlap_monitor, {"GaussianOverlapMonitor"}},
        {&cache.mode_source, {"ModeSource"}},
        {&cache.gaussian_beam, {"GaussianBeam"}},
        {&cache.gaussian_pulse_from_frequency_range, {"GaussianPulse", "from_frequency_range"}},
        {&cache.medium, {"Medium"}},
    };
    for (const Entry& entry : classes)
        if (!(*entry.slot = attribute_path(z, entry.path))) return false;
    // Has to follow the loop above, which fills `cache.medium`. The instance is created once and
    // shared by all users of the cache.
    if (!(cache.default_medium = PyObject_CallNoArgs(cache.medium))) return false;
    if (!(cache.lossy_metal_medium = PyObject_GetAttrString(z, "LossyMetalMedium"))) return false;
    if (!(cache.material_library = PyObject_GetAttrString(z, "material_library"))) return false;
    // zentrel_library_material looks materials up by key in this object, so one without item
    // access ends the load here, with `loaded` still false.
    if (!PyMapping_Check(cache.material_library)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Object 'zentrel.material_library' does not support mapping interface. Default "
                        "materials will not be available.");
        return false;
    }
    if (!(cache.pec = PyObject_GetAttrString(z, "PEC"))) return false;
    {
        PyRef all_sides(attribute_path(z, {"BoundarySpec", "all_sides"}));
        if (!all_sides) return false;
        PyRef periodic_class(PyObject_GetAttrString(z, "Periodic"));
        if (!periodic_class) return false;
        PyRef periodic(PyObject_CallNoArgs(periodic_class.get()));
        if (!periodic) return false;
        // Only the finished boundary object is kept; the factory, the class and the Periodic
        // instance are released at the end of this block.
        if (!(cache.periodic_boundaries = PyObject_CallOneArg(all_sides.get(), periodic.get()))) return false;
    }
    const Entry integrals[] = {
        {&cache.axis_aligned_voltage_integral, {"AxisAlignedVoltageIntegral"}},
        {&cache.axis_aligned_current_integral, {"AxisAlignedCurrentIntegral"}},
        {&cache.custom_2d_voltage_integral, {"Custom2DVoltageIntegral"}},
        {&cache.custom_2d_current_integral, {"Custom2DCurrentIntegral"}},
        {&cache.impedance_calculator, {"ImpedanceCalculator"}},
        {&cache.web_error_class, {"exceptions", "WebError"}},
    };
    for (const Entry& entry : integrals)
        if (!(*entry.slot = attribute_path(z, entry.path))) return false;
    // Set last, so a true flag implies that all the steps above succeeded.
    cache.loaded = true;
    return true;
}

const ZentrelCache& solver_cache() {
    // A caller gets a reference to the module's own cache even when loading fails. In that case
    // `loaded` is false, the handles are null and the Python error is pending; zentrel_call then
    // returns null and keeps that error. A failed load is not remembered, so the next call tries
    // again.
    ZentrelCache& cache = module_state.solver;
    if (cache.loaded) return cache;
    // Filled aside and taken whole: the imports run Python code, during which another thread can
    // load the cache too (its handles, or those of a failed attempt, stay referenced).
    ZentrelCache fresh;
    if (!load_solver_package(fresh) || cache.loaded) return cache;
    // These two handles are fetched separately and may already be set in the module's cache;
    // without carrying them over, the whole-struct assignment below would overwrite them with
    // null.
    fresh.trimesh = cache.trimesh;
    fresh.deepcopy = cache.deepcopy;
    // A plain copy of pointers: ZentrelCache has no destructor, so the references held by `fresh`
    // simply pass to the module state. No Python code runs between the second check of `loaded`
    // and this line, so with the interpreter lock held another thread cannot see a half-filled
    // cache.
    cache = fresh;
    return cache;
}

// Returns 1, 0 or -1 with the error pending, like PyObject_IsInstance. Asking about an arbitrary
// object does not trigger the slow import of the solver package; the cache is loaded only if
// something has already imported it.
int is_solver_object(PyObject* object) {
    if (!module_state.solver.loaded) {
        // No object can be one of the package's before the package is imported.
        PyObject* modules = PyImport_GetModuleDict();
        int imported = PyDict_Contains(modules, zentrel_name());
        if (imported <= 0) return imported;
        if (!solver_cache().loaded) return -1;
    }
    return PyObject_IsInstance(object, module_state.solver.base_model_class);
}

PyObject* zentrel_library_material(const ZentrelCache& cache, const char* material, const char* variant) {
    PyRef item(PyMapping_GetItemString(cache.material_library, material));
    if (!item) return nullptr;
    if (!PyMapping_Check(item.get())) {
        PyErr_SetString(PyExc_TypeError, "Material item is not a mapping object.");
        return nullptr;
    }
    // The variant comes back as a new reference of its own, so the material item can be released
    // on return.
    return PyMapping_GetItemString(item.get(), variant);
}

PyObject* zentrel_permittivity_medium(const ZentrelCache& cache, double permittivity) {
    return zentrel_call(cache, cache.medium, Py_BuildValue("{sd}", "permittivity", permittivity));
}

// The count is taken from the band's width relative to its centre, r = band / centre, before any
// widening. For 190e12 and 200e12, r is about 0.051 and n about 2.45, so the count is 2. For 1e9
// and 3e9, r is 1 and n is 2.875, again 2. As r stays below 2 for positive finite frequencies, the
// count lies between 1 and 5, or 1 and 3 in the electrical case.
PyObject* zentrel_source_time(const ZentrelCache& cache, const std::vector<double>& frequencies, long& count) {
    double fmin = 0.0, fmax = 0.0;
    bool electrical = false;
    for (size_t i = 0; i < frequencies.size(); ++i) {
        double f = frequencies[i];
        // Written as a negation so that NaN, for which every comparison is false, is refused as
        // well.
        if (!(f > 0)) {
            PyErr_SetString(PyExc_ValueError, "Frequencies must be positive.");
            return nullptr;
        }
        if (i == 0 || f < fmin) fmin = f;
        if (i == 0 || f > fmax) fmax = f;
        // A single frequency below 6e12 is enough to select the electrical formula for the whole
        // list.
        if (f < 6e12) electrical = true;
    }
    double centre = (fmin + fmax) * 0.5;
    double band = fmax - fmin;
    double r = band / centre;
    double n = electrical ? 2.5 * (1 - 1 / (3 * r * r + 1)) + 1 : 5 * (1 - 1 / (8 * r + 1)) + 1;
    count = static_cast<long>(std::trunc(n));
    // A single frequency gives a band of zero width, so anything narrower than 2% of the centre is
    // widened to 1% on each side: 200e12 alone becomes 198e12 to 202e12. The count stays as
    // computed from the original band, which is 1 here.
    if (band < 0.02 * centre) {
        fmin = 0.99 * centre;
        fmax = 1.01 * centre;
    }
    return zentrel_call(cache, cache.gaussian_pulse_from_frequency_range,
                     Py_BuildValue("{sdsd}", "fmin", fmin, "fmax", fmax));
}

// Arguments left out of the call keep the defaults already in `out`, so pass a freshly constructed
// ModeExportArguments. The flags are ints rather than bools because the `p` format writes an int
// through its pointer.
bool parse_mode_export_arguments(PyObject* args, PyObject* kwargs, ModeExport kind, ModeExportArguments& out) {
    bool parsed = false;
    if (kind == ModeExport::source) {
        static const char* keywords[] = {"frequencies", "mode_index", "name", "use_angle_rotation", "technology",
                                         nullptr};
        parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "O|iOpO:to_zentrel_source", const_cast<char**>(keywords),
                                             &out.frequency_object, &out.mode_index, &out.name,
                                             &out.use_angle_rotation, &out.technology);
    } else if (kind == ModeExport::monitor) {
        static const char* keywords[] = {"frequencies", "name", "use_angle_rotation", "technology", nullptr};
        parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pO:to_zentrel_monitor", const_cast<char**>(keywords),
                                             &out.frequency_object, &out.name, &out.use_angle_rotation,
                                             &out.technology);
    } else {
        static const char* keywords[] = {"frequencies", "mesh_refinement", "group_index", "technology",
                                         "use_angle_rotation", nullptr};
        parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "O|OpOp:to_zentrel_mode_solver",
                                             const_cast<char**>(keywords), &out.frequency_object, &out.refinement,
                                             &out.group_index, &out.technology, &out.use_angle_rotation);
    }
    if (!parsed) return false;
    if (kind == ModeExport::solver)
        return parse_frequencies(out.frequency_object, out.frequencies, PyExc_ValueError,
                                 "At least 1 frequency value required.");
    return parse_frequencies(out.frequency_object, out.frequencies);
}

bool check_mode_index(int index, long long num_modes) {
    if (index >= 0 && index < num_modes) return true;
    // With num_modes = 2 the indices 0 and 1 pass, and 2 is reported as out of range 0 - 1.
    PyErr_Format(PyExc_ValueError, "Argument 'mode_index' out of range 0 - %lld.", num_modes - 1);
    return false;
}

bool mode_solver_inputs(const std::vector<double>& frequencies, PyObject* refinement_object, double& f_max,
                        double& refinement) {
    // An empty list would pass with f_max still 0; parse_mode_export_arguments refuses one for the
    // solver kind beforehand.
    f_max = 0;
    for (double f : frequencies) {
        if (!(f > 0)) {
            PyErr_SetString(PyExc_ValueError, "Frequencies must be positive.");
            return false;
        }
        if (f > f_max) f_max = f;
    }
    refinement = velt::config.mesh_refinement;
    if (refinement_object && refinement_object != Py_None) {
        refinement = PyFloat_AsDouble(refinement_object);
        // PyFloat_AsDouble signals failure with -1.0, which is also a legal float. A genuine -1.0
        // has no error pending and falls through to the range check, which gives the clearer
        // message.
        if (refinement == -1.0 && PyErr_Occurred()) return false;
    }
    // Applied after the choice, so the configured value is held to the same rule as an argument.
    // The negated comparison catches NaN and isfinite catches infinity.
    if (!(refinement > 0) || !std::isfinite(refinement)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'mesh_refinement' must be positive.");
        return false;
    }
    return true;
}

PlaneValues::PlaneValues(const velt::AxisAlignedProperties& plane) {
    using velt::to_user;
    center = PyRef(Py_BuildValue("(ddd)", to_user(plane.center[0]), to_user(plane.center[1]), to_user(plane.center[2])));
    // Skipped when the first tuple failed, so no further Python call is made with an error
    // pending; ok() then reports the failure.
    size = PyRef(center ? Py_BuildValue("(ddd)", to_user(plane.size[0]), to_user(plane.size[1]), to_user(plane.size[2]))
                        : nullptr);
    // Only the first character changes; the terminator after it lets `direction` be passed as a C
    // string to the `s` format.
    direction[0] = plane.direction;
}

PyObject* zentrel_mode_monitor(const ZentrelCache& cache, PyObject* frequencies, PyObject* mode_spec,
                               const velt::AxisAlignedProperties& plane, PyObject* name) {
    PlaneValues values(plane);
    if (!values.ok()) return nullptr;
    return zentrel_call(cache, cache.mode_monitor,
                        Py_BuildValue("{sOsOsssOsOsO}", "freqs", frequencies, "mode_spec", mode_spec,
                                      "store_fields_direction", values.direction, "center", values.center.get(),
                                      "size", values.size.get(), "name", name));
}

PyObject* zentrel_mode_source(const ZentrelCache& cache, const std::vector<double>& frequencies, PyObject* mode_spec,
                              const velt::AxisAlignedProperties& plane, int mode_index, PyObject* name) {
    long count = 0;
    PyRef source_time(zentrel_source_time(cache, frequencies, count));
    if (!source_time) return nullptr;
    PlaneValues values(plane);
    if (!values.ok()) return nullptr;
    return zentrel_call(cache, cache.mode_source,
                        Py_BuildValue("{sOsOsOsOsssisisO}", "mode_spec", mode_spec, "source_time", source_time.get(),
                                      "center", values.center.get(), "size", values.size.get(), "direction",
                                      values.direction, "mode_index", mode_index, "num_freqs",
                                      static_cast<int>(count), "name", name));
}

// The caller must have checked plane.ok(), because the tuples are handed to Py_BuildValue
// unchecked.
PyObject* zentrel_plane_mode_solver(const ZentrelCache& cache, PyObject* simulation, PyObject* frequencies,
                                    PyObject* mode_spec, const PlaneValues& plane) {
    PyRef box(zentrel_call(cache, cache.box,
                           Py_BuildValue("{sOsO}", "center", plane.center.get(), "size", plane.size.get())));
    if (!box) return nullptr;
    return zentrel_call(cache, cache.mode_solver_class,
                        Py_BuildValue("{sOsOsOsOss}", "simulation", simulation, "plane", box.get(), "freqs",
                                      frequencies, "mode_spec", mode_spec, "direction", plane.direction));
}

PyObject* zentrel_translated(PyObject* object, double dx, double dy, double dz) {
    if (dx == 0 && dy == 0 && dz == 0) return Py_NewRef(object);
    return PyObject_CallMethod(object, "translated", "ddd", dx, dy, dz);
}

PyObject* zentrel_rotated(PyObject* object, int axis, double angle) {
    // Whole turns count as no rotation, so 0, 360 and -720 all return the object itself.
    if (velt::equal_modulo(angle, 0.0, 360.0)) return Py_NewRef(object);
    // The method is given radians first and the axis second: 90 degrees is passed as about 1.5708.
    return PyObject_CallMethod(object, "rotated", "di", angle / 180.0 * pi, axis);
}

PyObject* zentrel_scaled(PyObject* object, double sx, double sy, double sz) {
    if (sx == 1 && sy == 1 && sz == 1) return Py_NewRef(object);
    return PyObject_CallMethod(object, "scaled", "ddd", sx, sy, sz);
}

}  // namespace kelvara
