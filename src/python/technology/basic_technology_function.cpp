// The module function basic_technology: the parametric example technology built from keyword
// arguments, carrying what Technology.update needs to rebuild it.
#include <cmath>

#include "python/core/random_variable_type.h"
#include "python/module/adapters.h"
#include "python/module/converters.h"
#include "python/module/module_state.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/module/zentrel_bridge.h"
#include "python/technology/media_type.h"
#include "python/technology/technology_type.h"

namespace kelvara {

namespace {

// Stored in the parametric data next to the keyword arguments, to name the function that rebuilds
// the technology. Keep it in step with the name registered at the end of the file.
constexpr char function_name[] = "kelvara.basic_technology";

// Material-library entries of the default media: (material, variant).
constexpr const char* silicon[2] = {"cSi", "room_temperature"};
constexpr const char* oxide[2] = {"SiO2", "low_loss"};
constexpr const char* copper[2] = {"Cu", "default"};

using Parameters = velt::BasicTechnologyParameters;

// A length argument in user units, its check and the parameter that takes its database value.
struct Length {
    // Used in the error messages and as the key in the stored arguments, so it must be spelled
    // exactly like the Python keyword.
    const char* name;
    // Holds the default until the argument parser overwrites it in place; an omitted keyword
    // leaves it as it was.
    double value;
    bool positive;  // else only non-negative
    // A pointer to member lets one loop convert all the lengths, each into its own parameter.
    int64_t Parameters::*field;
};

// The sign check of a length, which NaN fails.
bool check_sign(const Length& length) {
    // Zero is where the two rules differ: a metal_thickness of 0 passes, a core_thickness of 0 is
    // refused.
    if (length.positive ? length.value > 0 : length.value >= 0) return true;
    PyErr_Format(PyExc_ValueError, length.positive ? "'%s' must be positive." : "'%s' may not be negative.",
                 length.name);
    return false;
}

// The database value trunc(x × 100000 + 0.5) in its parameter; infinities and values beyond the
// coordinate range are refused.
bool convert_length(const Length& length, Parameters& p) { return path_width_checked(length.value, p.*length.field); }

// A medium pair made of solver objects (new references, either may be null for "unset"); false
// when an object could not be made (its error pending).
bool solver_pair(PyObject* optical, PyObject* electrical, velt::Media& out) {
    // Both references get an owner before either is tested, so if one object is missing the other
    // is still released. In that case out is left untouched.
    PyRef first(optical), second(electrical);
    if (!first || !second) return false;
    out.media[0] = make_zentrel_base_model(first.get());
    out.media[1] = make_zentrel_base_model(second.get());
    return true;
}

// The entry must hold two strings, the material and then the variant. The result goes to
// solver_pair, which takes over the reference.
PyObject* library(const char* const* entry) {
    return zentrel_library_material(solver_cache(), entry[0], entry[1]);
}

PyObject* permittivity(double value) { return zentrel_permittivity_medium(solver_cache(), value); }

// solver_pair releases what it is given, so an object that belongs to the cache needs an extra
// reference first. Null passes through and makes solver_pair return false.
PyObject* cached(PyObject* object) {
    Py_XINCREF(object);
    return object;
}

// The default pair of each medium keyword, in keyword order.
bool default_media(int index, velt::Media& out) {
    const ZentrelCache& cache = solver_cache();
    if (!cache.loaded) return false;
    // The index is the position in the media keywords: 0 core, 1 clad, 2 trench, 3 metal, 4 top,
    // and 5 substrate through the default branch. Each pair is optical first, electrical second.
    switch (index) {
        case 0: return solver_pair(library(silicon), permittivity(12.3), out);
        case 1: return solver_pair(library(oxide), permittivity(4.2), out);
        case 2: return solver_pair(cached(cache.default_medium), cached(cache.default_medium), out);
        case 3: return solver_pair(library(copper), cached(cache.pec), out);
        // The metal is the one default whose two media differ in kind: a library material for
        // optics and the cached pec object for the electrical side.
        case 4: return solver_pair(cached(cache.default_medium), cached(cache.default_medium), out);
        default: return solver_pair(library(silicon), permittivity(12.3), out);
    }
}

// A normal random variable named `name`, or a fixed value when the deviation is exactly 0.
PyObject* process_variable(const char* name, double mean, double deviation) {
    // Returns a new wrapper, or null if the name could not be made or set_normal refused the
    // numbers.
    auto variable = std::make_shared<PyRandomVariable>();
    variable->name = PyUnicode_FromString(name);
    if (!variable->name || variable->set_normal(mean, deviation) < 0) return nullptr;
    return wrap_random_variable(variable);
}

// The dictionary takes its own reference to the number, so the local one is dropped on return.
// False means a Python exception is pending.
bool set_float(PyObject* dict, const char* key, double value) {
    PyRef number(PyFloat_FromDouble(value));
    return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

}  // namespace

// Runs in stages: parse, check and convert the numbers, resolve layers and media, record the
// arguments, build the technology, then attach the parametric data. Two null arguments ask for the
// defaults without parsing. Any failure returns null before a result is handed out.
PyObject* basic_technology(PyObject* args, PyObject* kwargs) {
    // The positions matter, because later loops index this array: 0 to 5 are media, 6 to 12
    // lengths, 13 to 17 layers, 18 to 24 lengths, 28 to 33 deviations. A keyword inserted in the
    // middle shifts those offsets as well as the format string and its argument list.
    static const char* keywords[] = {
        "core_medium", "clad_medium", "trench_medium", "metal_medium", "top_medium", "substrate_medium",
        "core_thickness", "slab_thickness", "metal_thickness", "metal_separation", "clad_thickness",
        "box_thickness", "port_z_gap", "core_layer", "slab_layer", "clad_layer", "trench_layer", "metal_layer",
        "strip_width", "rib_width", "clad_width", "cpw_width", "cpw_gap", "min_metal_width", "min_metal_spacing",
        "mask_dilation", "sidewall_angle", "core_fill", "core_thickness_stdev", "slab_thickness_stdev",
        "clad_thickness_stdev", "box_thickness_stdev", "mask_dilation_stdev", "sidewall_angle_stdev",
        "use_parametric_cache", nullptr};
    // Null means the keyword was omitted. The parser stores borrowed references here, so nothing
    // in these arrays is released.
    PyObject* media_objects[6] = {};
    PyObject* layer_objects[5] = {};
    // In keyword order: core, slab, metal, separation, clad, box, port gap; strip, rib, clad width,
    // CPW width and gap, minimum metal width and spacing.
    Length lengths[14] = {{"core_thickness", 0.22, true, &Parameters::core_thickness},
                          {"slab_thickness", 0.07, true, &Parameters::slab_thickness},
                          {"metal_thickness", 0.5, false, &Parameters::metal_thickness},
                          {"metal_separation", 1.5, false, &Parameters::metal_separation},
                          {"clad_thickness", 1.5, true, &Parameters::clad_thickness},
                          {"box_thickness", 2.0, true, &Parameters::box_thickness},
                          {"port_z_gap", 1.0, true, &Parameters::port_z_gap},
                          {"strip_width", 0.5, true, &Parameters::strip_width},
                          {"rib_width", 0.4, true, &Parameters::rib_width},
                          {"clad_width", 1.0, true, &Parameters::clad_width},
                          {"cpw_width", 3.6, true, &Parameters::cpw_width},
                          {"cpw_gap", 1.0, true, &Parameters::cpw_gap},
                          {"min_metal_width", 2.0, false, &Parameters::min_metal_width},
                          {"min_metal_spacing", 1.0, false, &Parameters::min_metal_spacing}};
    double mask_dilation = 0, sidewall_angle = 0;
    int core_fill = 0, use_cache = 0;
    // Same order as the deviation keywords and as the variables table near the end: core, slab,
    // clad and box thickness, mask dilation, sidewall angle.
    double deviations[6] = {0.002, 0.005, 0.05, 0.05, 0.005, 2.0};
    // The parser needs an argument tuple, so the internal default call, which passes two nulls,
    // must skip it.
    const bool parse = args || kwargs;
    if (parse && !PyArg_ParseTupleAndKeywords(
                     args, kwargs, "|$OOOOOOdddddddOOOOOdddddddddpddddddp:basic_technology",
                     const_cast<char**>(keywords), &media_objects[0], &media_objects[1], &media_objects[2],
                     &media_objects[3], &media_objects[4], &media_objects[5], &lengths[0].value, &lengths[1].value,
                     &lengths[2].value, &lengths[3].value, &lengths[4].value, &lengths[5].value, &lengths[6].value,
                     &layer_objects[0], &layer_objects[1], &layer_objects[2], &layer_objects[3], &layer_objects[4],
                     &lengths[7].value, &lengths[8].value, &lengths[9].value, &lengths[10].value, &lengths[11].value,
                     &lengths[12].value, &lengths[13].value, &mask_dilation, &sidewall_angle, &core_fill,
                     &deviations[0], &deviations[1], &deviations[2], &deviations[3], &deviations[4], &deviations[5],
                     &use_cache))
        return nullptr;
    // The warning turns into an exception when the warning filters say so; PyErr_WarnEx then
    // returns -1 and the call stops. Otherwise the flag has no further effect and is not stored.
    KELVARA_TRY
    if (use_cache && PyErr_WarnEx(PyExc_RuntimeWarning, "Basic technology never uses parametric cache.", 1) < 0)
        return nullptr;
    Parameters p;
    // The default call skips the checks of the two thicknesses nobody could have changed. Every
    // sign check runs before any conversion, so a bad sign is reported ahead of a range failure.
    for (size_t i = parse ? 0 : 2; i < 14; ++i)
        if (!check_sign(lengths[i])) return nullptr;
    // With the defaults, core_thickness 0.22 becomes 22000 and slab_thickness 0.07 becomes 7000.
    for (const Length& length : lengths)
        if (!convert_length(length, p)) return nullptr;
    // The dilation has no sign check, so it may shrink as well as grow: -0.01 becomes -1000. The
    // angle only has to be finite and is kept as given, without scaling.
    if (!to_database_checked(mask_dilation, p.mask_dilation) || !check_finite_factor(sidewall_angle)) return nullptr;
    p.sidewall_angle = sidewall_angle;
    p.core_fill = core_fill != 0;

    // Same order as layer_objects and as keywords 13 to 17, since the loop uses one index for all
    // three.
    velt::Layer* layers[5] = {&p.core_layer, &p.slab_layer, &p.clad_layer, &p.trench_layer, &p.metal_layer};
    for (int i = 0; i < 5; ++i) {
        PyObject* object = layer_objects[i];
        // An omitted layer or None leaves the layer that Parameters was constructed with.
        if (object && object != Py_None &&
            !parse_layer_with_technology(object, nullptr, keywords[13 + i], true, *layers[i]))
            return nullptr;
    }
    // Same order as the first six keywords and as the cases of default_media.
    velt::Media* media[6] = {&p.core_media,  &p.clad_media, &p.trench_media,
                             &p.metal_media, &p.top_media,  &p.substrate_media};
    for (int i = 0; i < 6; ++i) {
        PyObject* object = media_objects[i];
        if (object && object != Py_None) {
            *media[i] = parse_media(object, keywords[i], 0);
            // parse_media returns its result by value, so a pending exception is the only sign
            // that it failed.
            if (PyErr_Occurred()) return nullptr;
        } else if (!default_media(i, *media[i])) {
            return nullptr;
        }
    }

    // The stored keyword arguments, in user units as given.
    PyRef stored(PyDict_New());
    if (!stored) return nullptr;
    // The resolved media are recorded, not the caller's objects, so a default medium is written
    // out in full and a rebuild does not depend on None.
    for (int i = 0; i < 6; ++i) {
        PyRef value(media_to_dict(*media[i]));
        if (!value || PyDict_SetItemString(stored.get(), keywords[i], value.get()) < 0) return nullptr;
    }
    // Lengths 0 to 6, then the layers, then lengths 7 to 13: this split keeps the dictionary in
    // keyword order.
    for (int i = 0; i < 7; ++i)
        if (!set_float(stored.get(), lengths[i].name, lengths[i].value)) return nullptr;
    // Taken from the parsed parameters, so layers that were left at their defaults are recorded
    // too.
    for (int i = 0; i < 5; ++i) {
        PyRef value(layer_to_tuple(*layers[i]));
        if (!value || PyDict_SetItemString(stored.get(), keywords[13 + i], value.get()) < 0) return nullptr;
    }
    for (int i = 7; i < 14; ++i)
        if (!set_float(stored.get(), lengths[i].name, lengths[i].value)) return nullptr;
    // The original doubles are stored, not the rounded database values: a strip_width of
    // 0.123456789 keeps all its digits here, while its parameter holds 12346.
    if (!set_float(stored.get(), "mask_dilation", mask_dilation) ||
        !set_float(stored.get(), "sidewall_angle", sidewall_angle) ||
        PyDict_SetItemString(stored.get(), "core_fill", core_fill ? Py_True : Py_False) < 0)
        return nullptr;
    // Position 28 is core_thickness_stdev, the first of the six deviation keywords.
    for (int i = 0; i < 6; ++i)
        if (!set_float(stored.get(), keywords[28 + i], deviations[i])) return nullptr;

    // This calls the core library's function of the same name, which builds the technology from
    // the converted parameters; it is not a recursive call.
    auto technology = std::make_shared<velt::Technology>(velt::basic_technology(p));
    PyRef result(technology_to_python(technology));
    if (!result) return nullptr;

    auto data = std::make_shared<PyParametricData>();
    data->function_name_object = PyUnicode_FromString(function_name);
    data->random_variables = PyList_New(0);
    if (!data->function_name_object || !data->random_variables) return nullptr;
    // Only quantities with a deviation keyword appear here, so the metal thickness and separation
    // (lengths 2 and 3) are skipped and the indices jump from 1 to 4. Each name is also a key of
    // the stored arguments.
    const struct {
        const char* name;
        double mean;
    } variables[6] = {{"core_thickness", lengths[0].value}, {"slab_thickness", lengths[1].value},
                      {"clad_thickness", lengths[4].value}, {"box_thickness", lengths[5].value},
                      {"mask_dilation", mask_dilation},     {"sidewall_angle", sidewall_angle}};
    for (int i = 0; i < 6; ++i) {
        // By default the first variable is core_thickness with mean 0.22 and deviation 0.002. The
        // list takes its own reference, so the local one is released on each pass.
        PyRef variable(process_variable(variables[i].name, variables[i].mean, deviations[i]));
        if (!variable || PyList_Append(data->random_variables, variable.get()) < 0) return nullptr;
    }
    // Ownership of the dictionary moves only now, after the last step that can fail; until here an
    // early return releases it.
    data->kwargs = stored.release();
    // Attached last, so the technology never carries half-filled parametric data.
    technology->parametric_data = std::move(data);
    return result.release();
    KELVARA_CATCH(nullptr)
}

// Entry point for C++ callers that want the default technology. It returns a new reference, or
// null with a Python exception.
PyObject* make_basic_technology() { return basic_technology(nullptr, nullptr); }

namespace {

// Adapts the shared builder to the module function signature. Python passes a tuple even for an
// empty call, so this path parses and checks every length.
PyObject* basic_technology_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return basic_technology(args, kwargs);
}

// The defaults shown here repeat the values set in basic_technology, so a change to one must be
// made in the other. The layer defaults come from Parameters instead.
constexpr char basic_technology_doc[] =
    "basic_technology(*, core_medium=None, clad_medium=None, trench_medium=None, metal_medium=None, "
    "top_medium=None, substrate_medium=None, core_thickness=0.22, slab_thickness=0.07, metal_thickness=0.5, "
    "metal_separation=1.5, clad_thickness=1.5, box_thickness=2.0, port_z_gap=1.0, core_layer=(2, 0), "
    "slab_layer=(3, 0), clad_layer=(1, 0), trench_layer=(4, 0), metal_layer=(5, 0), strip_width=0.5, "
    "rib_width=0.4, clad_width=1.0, cpw_width=3.6, cpw_gap=1.0, min_metal_width=2.0, min_metal_spacing=1.0, "
    "mask_dilation=0, sidewall_angle=0, core_fill=False, core_thickness_stdev=0.002, "
    "slab_thickness_stdev=0.005, clad_thickness_stdev=0.05, box_thickness_stdev=0.05, "
    "mask_dilation_stdev=0.005, sidewall_angle_stdev=2.0, use_parametric_cache=False)\n\n"
    "Example silicon-photonics technology: strip and rib waveguides, a partially etched slab, oxide "
    "cladding, a deep trench for chip facets and one metal layer with a coplanar waveguide.\n\n"
    "Lengths are in user units, angles in degrees; media are solver media or dictionaries with "
    "'optical' and 'electrical' media. None selects the default medium.\n\n"
    "Returns:\n    Technology: A parametric technology (see Technology.update).";

FunctionRegistrar register_basic_technology(PyMethodDef{"basic_technology", KELVARA_METHOD(basic_technology_function),
                                                        METH_VARARGS | METH_KEYWORDS, basic_technology_doc});

}  // namespace

}  // namespace kelvara
