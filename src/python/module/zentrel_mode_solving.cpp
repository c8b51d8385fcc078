// What the mode-solver exports share: the sort specification of a polarization, the grid
// parameters and layer refinements derived from the mesh refinement, and the default target
// index from the media around a port; with them the module functions that expose the refinement
// helpers and turn a layout cell into solver structures.
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "circuit/s_matrix.h"
#include "core/config.h"
#include "core/units.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/layout_loading.h"
#include "python/core/config_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/module_state.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/module/zentrel_bridge.h"
#include "python/technology/extrusion_spec_type.h"
#include "python/technology/media_type.h"
#include "technology/technology.h"

namespace kelvara {

PyObject* zentrel_mode_sort_spec(const ZentrelCache& cache, int polarization) {
    if (polarization == 1 || polarization == 2)
        return zentrel_call(cache, cache.mode_sort_spec,
                            Py_BuildValue("{sssd}", "filter_key", polarization == 1 ? "TE_fraction" : "TM_fraction",
                                          "filter_reference", 0.5));
    // The new dictionary belongs to zentrel_call from here on, which also copes with a null one if
    // the allocation failed.
    return zentrel_call(cache, cache.mode_sort_spec, PyDict_New());
}

// Refinements up to 6 all count as 6, which keeps the denominator at 1.4 or more. The result falls
// as the refinement grows: 6 gives about 1.81, 10 gives about 1.43, 20 gives about 1.24, and
// beyond 27.5 the lower limit of 1.2 holds.
double auto_scale_from_refinement(double refinement) {
    const double m = refinement <= 6 ? 6.0 : refinement;
    const double v = 1.0 / (0.4 * m - 1.0) + 1.1;
    return v < 1.2 ? 1.2 : v;
}

// A refinement of 20 gives x = 1.44 and a square of about 2.07, so k is 2 and the result 6. At 10
// the square is about 0.29, so k is 0 and the result is 2, the smallest count without wrapping.
// Because x is squared, values far below 4 raise the count again: -8 gives k = 1 and a result of
// 4.
int64_t layer_steps_from_refinement(double refinement) {
    const double x = (refinement - 4.0) * 0.09;
    const double square = std::trunc(x * x);
    int64_t k = 0;
    // The bound is 2 to the 63rd, the first double that no longer fits in int64_t; converting it
    // or anything larger would be undefined behaviour. With k saturated, k + 1 is 2 to the 63rd
    // and doubling it wraps to 0, which layer_steps_function reports as None. NaN fails both
    // comparisons and leaves k at 0.
    if (square >= 9.2233720368547758e18)
        k = INT64_MAX;
    else if (square > 0)
        k = static_cast<int64_t>(square);
    // Unsigned arithmetic wraps where signed arithmetic would overflow.
    return static_cast<int64_t>(2u * (static_cast<uint64_t>(k) + 1u));
}

PyObject* zentrel_layer_refinement_spec(const ZentrelCache& cache, const velt::ExtrusionSpec& spec, int64_t min_steps,
                                        unsigned classification) {
    if (!cache.loaded) return nullptr;  // the solver package failed to load: its error stands
    std::shared_ptr<velt::Medium> medium = spec.media.get(classification);
    // The type test comes before base_model_object, so a medium of another kind, or none at all,
    // gets this specific error.
    if (!medium || !dynamic_cast<const ZentrelBaseModel*>(medium.get())) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid medium type for extrusion specification.");
        return nullptr;
    }
    PyObject* object = base_model_object(medium, false);
    if (!object) return nullptr;
    PyRef is_pec(PyObject_GetAttrString(object, "is_pec"));
    if (!is_pec) return nullptr;
    int metal = PyObject_IsTrue(is_pec.get());
    // Lossy metal is looked for only when `is_pec` is false. Both calls return -1 on error, and an
    // error from is_pec is not 0, so it skips the second call; the single check below then covers
    // both.
    if (metal == 0) metal = PyObject_IsInstance(object, cache.lossy_metal_medium);
    if (metal < 0) return nullptr;
    PyRef corner_finder(
        zentrel_call(cache, cache.corner_finder_spec, Py_BuildValue("{ss}", "medium", metal ? "metal" : "dielectric")));
    if (!corner_finder) return nullptr;
    const double lo = velt::times_user_unit(spec.limits[0]);
    const double hi = velt::times_user_unit(spec.limits[1]);
    // A count of 0 or less, which layer_steps_from_refinement yields when it wraps, takes the
    // plain branch, so the division by min_steps below never sees zero.
    const bool fine = metal && min_steps > 0;
    PyRef refinement(zentrel_call(
        cache, cache.grid_refinement,
        fine ? Py_BuildValue("{slsd}", "num_cells", 2L, "dl", (hi - lo) * 2.0 / static_cast<double>(min_steps))
             : Py_BuildValue("{sl}", "num_cells", 2L)));
    if (!refinement) return nullptr;
    // The fine form snaps the grid to both bounds and passes the step minimum as a float a tenth
    // below the whole number, so 6 goes out as 5.9. The plain form below snaps only to the lower
    // bound and sets no minimum.
    if (fine)
        return zentrel_call(cache, cache.layer_refinement_from_layer_bounds,
                            Py_BuildValue("{sls(dd)sssdsOsOsO}", "axis", 2L, "bounds", lo, hi, "bounds_snapping",
                                          "bounds", "min_steps_along_axis", static_cast<double>(min_steps) - 0.1,
                                          "corner_finder", corner_finder.get(), "corner_refinement",
                                          refinement.get(), "refinement_inside_sim_only", Py_False));
    return zentrel_call(cache, cache.layer_refinement_from_layer_bounds,
                        Py_BuildValue("{sls(dd)sssOsOsO}", "axis", 2L, "bounds", lo, hi, "bounds_snapping", "lower",
                                      "corner_finder", corner_finder.get(), "corner_refinement", refinement.get(),
                                      "refinement_inside_sim_only", Py_False));
}

namespace {

// Adds one permittivity value to the running maximum; NaN never enters.
void enter(double value, double& maximum) {
    if (value > maximum) maximum = value;
}

// The real parts of one diagonal entry of eps_diagonal_numerical into the running maximum.
bool enter_permittivity(PyObject* entry, double& maximum) {
    PyRef real(PyObject_GetAttrString(entry, "real"));
    if (!real) return false;
    // Tested first so that None gets its own message instead of falling into the sequence branch,
    // since it is not a number either.
    if (real.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'permittivity' cannot be 'None'.");
        return false;
    }
    // NumPy arrays implement the number protocol and would pass PyNumber_Check, so they have to be
    // recognised before it to be read element by element. One entry may thus hold a value for each
    // frequency, and all of them compete for the maximum.
    if (is_numpy_array(real.get()) || !PyNumber_Check(real.get())) {
        std::vector<double> values;
        if (!parse_real_sequence(real.get(), "permittivity", true, values)) return false;
        for (double value : values) enter(value, maximum);
        return true;
    }
    const double value = PyFloat_AsDouble(real.get());
    if (value == -1.0 && PyErr_Occurred()) {
        // The conversion's own exception is replaced, so callers see a RuntimeError naming the
        // permittivity whatever went wrong inside.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Unable to get value from 'permittivity'.");
        return false;
    }
    enter(value, maximum);
    return true;
}

}  // namespace

// Starting the maximum at 1 makes every successful result at least 1, even for an empty list of
// media, so 0 is free to signal failure. A largest real permittivity of 12.25, for instance, gives
// an index of 3.5. One frequency array is built up front and passed to each medium in turn.
double max_media_index(const std::vector<std::shared_ptr<velt::Medium>>& media, const std::vector<double>& frequencies) {
    PyRef array(create_return_array(frequencies));
    if (!array) return 0;
    double maximum = 1.0;
    for (const std::shared_ptr<velt::Medium>& medium : media) {
        PyObject* object = base_model_object(medium, false);
        if (!object) return 0;
        PyRef diagonal(PyObject_CallMethod(object, "eps_diagonal_numerical", "(O)", array.get()));
        if (!diagonal) return 0;
        // Gives uniform indexed access whether the solver returned a tuple, a list or another
        // iterable; the items read below are borrowed from `entries`, which must outlive the loop.
        PyRef entries(PySequence_Fast(diagonal.get(), "Permittivity diagonal must be a sequence."));
        if (!entries) return 0;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(entries.get()); ++i)
            if (!enter_permittivity(PySequence_Fast_GET_ITEM(entries.get(), i), maximum)) return 0;
    }
    return std::sqrt(maximum);
}

double port_spec_default_target_neff(const velt::PortSpec& spec, const std::vector<double>& frequencies,
                                     PyObject* technology_object) {
    // Zero stands for a target that was not set, and it is also the failure result, so an explicit
    // target can never be mistaken for an error. This early return does not look at the technology
    // or ask the media anything.
    if (spec.target_neff != 0) return spec.target_neff;
    std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
    if (!technology) return 0;
    // The class of the frequencies picks which medium of each pair is used: index 1 for
    // electrical, 0 for optical.
    const unsigned classification = velt::is_electrical(frequencies) ? 1 : 0;
    std::vector<std::shared_ptr<velt::Medium>> media;
    if (auto background = technology->background_media.get(classification)) media.push_back(std::move(background));
    for (const std::shared_ptr<velt::ExtrusionSpec>& extrusion : technology->extrusion_specs) {
        // Extrusions that only touch the port's range count too: limits of 0 to 0.22 overlap a
        // port range of 0.22 to 1. The same medium may be collected more than once, which changes
        // nothing in a maximum and only repeats a query.
        if (!(extrusion->limits[0] <= spec.limits[1] && extrusion->limits[1] >= spec.limits[0])) continue;
        if (auto medium = extrusion->media.get(classification)) media.push_back(std::move(medium));
    }
    return max_media_index(media, frequencies);
}

namespace {

// The single number argument of the refinement helpers, as a float.
bool single_number_argument(PyObject* args, double& out) {
    if (!expect_arguments(args, 1, "Expected 1 positional argument.")) return false;
    out = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 0));
    // An argument that really is -1.0 is accepted; only -1.0 with an exception pending means that
    // the conversion failed.
    return !(out == -1.0 && PyErr_Occurred());
}

PyObject* auto_scale_function(PyObject*, PyObject* args) {
    double refinement = 0;
    if (!single_number_argument(args, refinement)) return nullptr;
    return PyFloat_FromDouble(auto_scale_from_refinement(refinement));
}

PyObject* layer_steps_function(PyObject*, PyObject* args) {
    double refinement = 0;
    if (!single_number_argument(args, refinement)) return nullptr;
    const int64_t steps = layer_steps_from_refinement(refinement);
    // Zero or a negative number arises only when the count wrapped past 64 bits, so the caller
    // gets None in place of a meaningless number.
    if (steps <= 0) Py_RETURN_NONE;
    return PyLong_FromLongLong(steps);
}

// Every argument is checked before solver_cache() is called, so a bad call is reported without
// importing the solver package.
PyObject* make_layer_refinement_spec_function(PyObject*, PyObject* args) {
    if (!expect_arguments(args, 3, "Expected 3 positional arguments.")) return nullptr;
    PyObject* spec_object = PyTuple_GET_ITEM(args, 0);
    if (!PyObject_TypeCheck(spec_object, &extrusion_spec_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 0 must be an ExtrusionSpec instance.");
        return nullptr;
    }
    if (!check_initialized(spec_object)) return nullptr;
    const long long min_steps = PyLong_AsLongLong(PyTuple_GET_ITEM(args, 1));
    if (min_steps == -1 && PyErr_Occurred()) return nullptr;
    PyObject* kind = PyTuple_GET_ITEM(args, 2);
    // The value 2 marks a classification not recognised. An argument that is not a string keeps it
    // as well, and so raises the same ValueError as an unknown word.
    unsigned classification = 2;
    if (PyUnicode_Check(kind)) {
        if (PyUnicode_CompareWithASCIIString(kind, "electrical") == 0)
            classification = 1;
        else if (PyUnicode_CompareWithASCIIString(kind, "optical") == 0)
            classification = 0;
    }
    if (classification == 2) {
        PyErr_SetString(PyExc_ValueError, "Argument 2 must be 'optical' or 'electrical'.");
        return nullptr;
    }
    // The first use may import the solver package here. If that fails,
    // zentrel_layer_refinement_spec finds `loaded` false and returns null, leaving the import
    // error as the one the caller sees.
    KELVARA_TRY
    return zentrel_layer_refinement_spec(solver_cache(), *core_of<velt::ExtrusionSpec>(spec_object), min_steps,
                                         classification);
    KELVARA_CATCH(nullptr)
}

using ComponentMap = velt::layout::ComponentMap;

// Reads the named cells (every cell when `cells` is empty) of a GDSII or OASIS file into
// components, with compaction of repeated placements and the default spill directory; problems
// go to the error handler. Runs without the interpreter lock, so it touches no Python object.
// The layout reader is not part of this build yet: until it is, every file is refused here.
// Every layer, repeated placements compacted, the default spill folder; library properties are
// not kept.
ComponentMap read_layout_cells(const std::string& filename, const std::shared_ptr<velt::Technology>& technology,
                               const std::vector<std::string>& cells, velt::ErrorHandler& error) {
    std::shared_ptr<velt::Properties> library_properties;
    return velt::layout::load_layout(filename, library_properties, technology, {}, cells, true, "", error);
}

// The top-level cell of a loaded layout: the components no reference of another loaded component
// points to, the first whose name does not begin with '$', '.' or '_' (and is not empty), else the
// last one walked. Empty when there is none; `candidates` counts them.
std::string top_cell(const ComponentMap& components, size_t& candidates) {
    // The set is ordered by name, so the choice is the same on every run regardless of the order
    // in the file. With A placing B and C, only A is left.
    std::set<std::string> names;
    for (const auto& entry : components) names.insert(entry.first);
    for (const auto& entry : components)
        for (const std::shared_ptr<velt::Reference>& reference : entry.second->references)
            names.erase(reference->component_name());
    candidates = names.size();
    std::string chosen;
    for (const std::string& name : names) {
        // Assigned before the test, so that when no name qualifies the last one stays chosen. From
        // "$$$INFO" and "TOP" the result is "TOP"; from "_a" and "_b" it is "_b".
        chosen = name;
        if (!name.empty() && name[0] != '$' && name[0] != '.' && name[0] != '_') break;
    }
    return chosen;
}

PyObject* zentrel_structures_from_layout(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "technology", "cell_name", "classification", nullptr};
    PyObject *filename_object = nullptr, *technology_object = nullptr;
    const char* cell_name = nullptr;
    const char* classification = "optical";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|Ozs:zentrel_structures_from_layout",
                                     const_cast<char**>(keywords), PyUnicode_FSConverter, &filename_object,
                                     &technology_object, &cell_name, &classification))
        return nullptr;
    // PyUnicode_FSConverter hands back a new bytes object, owned here from the first moment so
    // that each return below releases it. If parsing fails after the conversion, the argument
    // parser cleans it up itself.
    PyRef filename(filename_object);
    const int kind = classification_index(classification);
    if (kind < 0) return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
    if (!technology) return nullptr;
    // The technology's Python object stays alive while the lock is released.
    PyRef technology_wrapper = PyRef::borrow(technology->python_object);
    std::vector<std::string> cells;
    if (cell_name) cells.emplace_back(cell_name);
    // Copied into a C++ string while the lock is held, because the reader runs without it and must
    // not touch the bytes object. The length is passed explicitly rather than found by scanning
    // for a terminator.
    const std::string path(PyBytes_AS_STRING(filename.get()), static_cast<size_t>(PyBytes_GET_SIZE(filename.get())));
    velt::ErrorHandler error;
    ComponentMap components;
    // The lambda works on locals through references, so they must stay in scope until it returns.
    // Problems met while reading are collected in `error` and become a Python exception only
    // afterwards, with the lock held again.
    if (!run_without_lock([&] { components = read_layout_cells(path, technology, cells, error); })) return nullptr;
    filename = PyRef();
    if (raise_error_handler(error)) return nullptr;

    std::shared_ptr<velt::Component> component;
    if (cell_name) {
        // A name that is not in the file leaves `component` empty, so the call returns an empty
        // list instead of raising.
        auto found = components.find(cell_name);
        if (found != components.end()) component = found->second;
    } else {
        size_t candidates = 0;
        std::string chosen = top_cell(components, candidates);
        // The count is tested rather than the name, since an empty string can also be the name of
        // a cell.
        if (candidates > 0) component = components[chosen];
        if (candidates > 1 &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "Multiple top-level cells found. Loading '%s'. Specify 'cell_name' to select a specific "
                             "cell.",
                             chosen.c_str()) < 0)
            return nullptr;
    }
    if (!component) return PyList_New(0);

    std::vector<std::shared_ptr<velt::ExtrusionSpec>> used;
    auto solids = component->extrude(0, 0, velt::config.tolerance, kind == 1, used, error);
    if (raise_error_handler(error)) return nullptr;
    // Each solid becomes its geometry and then a structure with the solid's medium. A failed
    // geometry is passed on as null, for which zentrel_structure also returns null with the first
    // error still pending. The local handle drops its own reference once the structure has been
    // built.
    return list_of(solids, [](const auto& solid) {
        PyRef geometry(structure3d_to_zentrel_geometry(solid));
        return zentrel_structure(geometry.get(), solid->medium);
    });
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_from_layout({"zentrel_structures_from_layout", KELVARA_METHOD(zentrel_structures_from_layout),
                                        METH_VARARGS | METH_KEYWORDS,
                                        "zentrel_structures_from_layout(filename, technology=None, cell_name=None, "
                                        "classification='optical')\n\nSolver structures of one cell of a GDSII or "
                                        "OASIS file.\n\nArgs:\n    filename (str or PathLike): Layout file.\n"
                                        "    technology (Technology): Technology of the extrusion (default: the "
                                        "configured default).\n    cell_name (str): Cell to extrude (default: the "
                                        "top-level cell).\n    classification (str): 'optical' or 'electrical' "
                                        "media.\n\nReturns:\n    list: Solver structures."});
// These helpers are registered with METH_VARARGS alone and so take just a self and a tuple; giving
// one of them keywords means changing both its signature and its flags, which have to agree.
FunctionRegistrar register_auto_scale({"_auto_scale_from_refinement", auto_scale_function, METH_VARARGS,
                                       "Internal: grid scale of mode solving from a mesh refinement."});
FunctionRegistrar register_layer_steps({"_layer_steps_from_refinement", layer_steps_function, METH_VARARGS,
                                        "Internal: minimum layer steps of mode solving from a mesh refinement."});
FunctionRegistrar register_layer_refinement({"_make_layer_refinement_spec", make_layer_refinement_spec_function,
                                             METH_VARARGS,
                                             "Internal: solver layer refinement of an extrusion specification."});

}  // namespace

}  // namespace kelvara
