/*
 * Exposes velt::ExtrusionSpec to Python as kelvara.ExtrusionSpec. The constructor parses its
 * arguments into a fresh spec and attaches it to the wrapper as its last step; getters, setters
 * and methods then reach that spec through extrusion_spec_of. Limits and reference are held as
 * integer database units, so user values are converted on the way in and back on the way out. The
 * words 'bottom', 'middle' and 'top' are resolved to coordinates against the limits, so the limits
 * must be known before a reference is parsed. Extruding collects polygons from the arguments,
 * hands them to the spec and wraps the resulting solids in a list.
 */
#include "python/technology/extrusion_spec_type.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/copy_context.h"
#include "geometry/polygon.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/value_compare.h"
#include "python/module/wrapper.h"
#include "python/solid/structure3d_types.h"
#include "python/technology/mask_spec_type.h"
#include "python/technology/media_type.h"
#include "solid/structure3d.h"
#include "technology/mask_spec.h"
#include "python/module/core_value_kinds.h"
#include "technology/extrusion_spec.h"

namespace kelvara {

PyObject* extrusion_spec_to_python(const std::shared_ptr<velt::ExtrusionSpec>& spec) {
    return wrap(spec, &extrusion_spec_type);
}

namespace {

// Yields the spec held by a wrapper, or null. Callers return at once on null without raising
// anything themselves, so the Python error must already be set by then.
constexpr auto extrusion_spec_of = self_core<velt::ExtrusionSpec>;

// The extrusion limits as database units, rounded to the nearest unit; order not checked.
bool parse_limits(PyObject* object, std::array<int64_t, 2>& out) {
    velt::IntVec2 limits;
    // `out` is written only after the pair has parsed, so a refused value leaves the caller's
    // array as it was.
    if (!parse_database_point(object, "limits", true, limits)) return false;
    out = {limits[0], limits[1]};
    return true;
}

// "bottom", "middle", "top" or a coordinate in user units, for the given limits.
bool parse_reference(PyObject* object, const std::array<int64_t, 2>& limits, int64_t& out) {
    // Text is tested before numbers, so a string is never read as a coordinate: '1.5' ends in the
    // ValueError below, not in a conversion.
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        if (!data) return false;
        const std::string_view text(data, static_cast<size_t>(size));
        if (text == "bottom") {
            out = limits[0];
        } else if (text == "middle") {
            // The same helper serves set_limits, so 'middle' given here and a middle reference
            // moved by new limits land on the same unit.
            out = velt::ExtrusionSpec::middle_of(limits);
        } else if (text == "top") {
            out = limits[1];
        } else {
            PyErr_SetString(PyExc_ValueError,
                            "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'.");
            return false;
        }
        return true;
    }
    const double value = PyFloat_AsDouble(object);
    // PyFloat_AsDouble signals failure with -1.0, which is also a valid coordinate, so only a
    // pending exception tells the two apart. The coordinate is not compared with the limits; one
    // outside them is accepted here.
    if (value == -1.0 && PyErr_Occurred()) return false;
    return to_database_checked(value, out);
}

// The shared mask of a MaskSpec instance; empty (no error) for any other object.
std::shared_ptr<velt::MaskSpec> shared_mask(PyObject* object, bool& failed) {
    // A null result has two meanings. With `failed` false the object is no MaskSpec and the caller
    // may try another reading or raise its own error; with `failed` true it is a MaskSpec that did
    // not pass check_initialized, and the caller must return without replacing that error.
    failed = false;
    if (!PyObject_TypeCheck(object, &mask_spec_type)) return nullptr;
    failed = !check_initialized(object);
    return failed ? nullptr : share_of<velt::MaskSpec>(object);
}

// Parses the limits first, since both the default reference and a named one are taken from them.
// Each failure returns -1 before the attach, so a half-filled spec never reaches the wrapper.
int extrusion_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mask_spec", "medium", "limits", "sidewall_angle", "reference", nullptr};
    PyObject *mask_object = nullptr, *medium_object = nullptr, *limits_object = nullptr,
             *reference_object = nullptr;
    double sidewall_angle = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|dO:ExtrusionSpec", const_cast<char**>(keywords),
                                     &mask_object, &medium_object, &limits_object, &sidewall_angle,
                                     &reference_object))
        return -1;
    KELVARA_TRY
    auto spec = std::make_shared<velt::ExtrusionSpec>();
    if (!parse_limits(limits_object, spec->limits)) return -1;
    // The test runs on rounded units, so limits that differ by less than a unit can be refused as
    // equal. At 100000 units per user unit, limits of 0 and 0.000001 both become 0 and raise the
    // error.
    if (spec->limits[0] >= spec->limits[1]) {
        PyErr_SetString(PyExc_ValueError,
                        "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'.");
        return -1;
    }
    if (mask_object == Py_None) {
        // None becomes a default-constructed mask instead of a null pointer, so a spec built here
        // has a mask object to work on.
        spec->mask_spec = std::make_shared<velt::MaskSpec>();
    } else {
        bool failed = false;
        // The spec shares the mask with the Python object that was passed in, so a later change to
        // that mask is seen by the spec too.
        spec->mask_spec = shared_mask(mask_object, failed);
        if (failed) return -1;
        if (!spec->mask_spec) {
            PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec.");
            return -1;
        }
    }
    // The returned media carry no failure flag, so the pending exception is the only sign of a
    // refused value. This needs a clean error state on entry, which holds because each earlier
    // failure has already returned.
    spec->media = parse_media(medium_object, "medium", media_refuse_none);
    if (PyErr_Occurred()) return -1;
    // Set before the optional argument is read: when 'reference' is omitted, the upper limit stays
    // in place as the default 'top'.
    spec->reference = spec->limits[1];
    if (reference_object && !parse_reference(reference_object, spec->limits, spec->reference)) return -1;
    spec->sidewall_angle = sidewall_angle;
    // Ownership moves to the wrapper here; `spec` must not be used after this line.
    wrapper_attach(self, std::move(spec));
    return 0;
    KELVARA_CATCH(-1)
}

// Accepts a MaskSpec, which is then shared, or a layer, which is wrapped in a new MaskSpec. The
// layer form exists only for assignment; the constructor takes a MaskSpec or None.
int set_mask_spec(PyObject* self, PyObject* value, void*) {
    velt::ExtrusionSpec* spec = extrusion_spec_of(self);
    if (!spec || refuse_delete(value, "mask_spec")) return -1;
    KELVARA_TRY
    bool failed = false;
    std::shared_ptr<velt::MaskSpec> mask = shared_mask(value, failed);
    // A MaskSpec that failed its check keeps its own error. Falling through to the layer parser
    // would hide it behind the message about layer tuples.
    if (failed) return -1;
    if (!mask) {
        velt::Layer layer;
        if (!parse_layer_with_technology(value, nullptr, "mask_spec", true, layer)) {
            // The layer parser's own message would speak of layers only, so it is dropped for one
            // that names both accepted forms.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "Argument 'mask_spec' must be either a layer tuple or an instance of MaskSpec.");
            return -1;
        }
        mask = std::make_shared<velt::MaskSpec>(layer);
    }
    // The old mask is replaced only now, after the new one is complete, so a refused value leaves
    // the spec unchanged. Other owners of the old mask keep it.
    spec->mask_spec = std::move(mask);
    return 0;
    KELVARA_CATCH(-1)
}

// Adapts parse_media to the bool-returning parser shape that the member accessors take. As in the
// constructor, success is read from the error state, so no exception may be pending when it is
// called.
bool parse_medium_value(PyObject* value, velt::Media& media) {
    media = parse_media(value, "medium", media_refuse_none);
    return !PyErr_Occurred();
}

using ExtrusionLimits = MemberAccessors<extrusion_spec_of, &velt::ExtrusionSpec::limits>;

// Replaces both limits together and moves a named reference along with them. With limits 0 and 100
// and the reference at 100, new limits 0 and 300 move the reference to 300; a reference at 30
// stays at 30.
int set_limits(PyObject* self, PyObject* value, void*) {
    velt::ExtrusionSpec* spec = extrusion_spec_of(self);
    if (!spec || refuse_delete(value, "limits")) return -1;
    std::array<int64_t, 2> limits;
    if (!parse_limits(value, limits)) return -1;
    // A reference at the bottom, the top or the middle stays there.
    switch (spec->reference_kind()) {
        case velt::ExtrusionSpec::ReferenceBottom: spec->reference = limits[0]; break;
        case velt::ExtrusionSpec::ReferenceTop: spec->reference = limits[1]; break;
        case velt::ExtrusionSpec::ReferenceMiddle: spec->reference = velt::ExtrusionSpec::middle_of(limits); break;
        default: break;
    }
    spec->limits = limits;
    return 0;
}

// Only a coordinate is stored, never the word the user gave. A number that happens to equal the
// upper limit therefore reads back as 'top', and a name is returned whenever one fits.
PyObject* get_reference(PyObject* self, void*) {
    velt::ExtrusionSpec* spec = extrusion_spec_of(self);
    if (!spec) return nullptr;
    switch (spec->reference_kind()) {
        case velt::ExtrusionSpec::ReferenceBottom: return PyUnicode_FromString("bottom");
        case velt::ExtrusionSpec::ReferenceTop: return PyUnicode_FromString("top");
        case velt::ExtrusionSpec::ReferenceMiddle: return PyUnicode_FromString("middle");
        default: return user_float(spec->reference);
    }
}

int set_reference(PyObject* self, PyObject* value, void*) {
    velt::ExtrusionSpec* spec = extrusion_spec_of(self);
    if (!spec || refuse_delete(value, "reference")) return -1;
    int64_t reference = 0;
    // Parsed into a local against the limits as they are now. Later changes of the limits go
    // through set_limits, which keeps a named position in step.
    if (!parse_reference(value, spec->limits, reference)) return -1;
    spec->reference = reference;
    return 0;
}

// A shallow copy shares the mask; a deep one copies it. Both share the media.
PyObject* copy_extrusion_spec(PyObject* self, bool deep) {
    velt::ExtrusionSpec* spec = extrusion_spec_of(self);
    if (!spec) return nullptr;
    KELVARA_TRY
    if (deep) {
        // The context lives for this one call, so each deep copy starts afresh and shares no
        // record of cloned objects with an earlier one.
        velt::CopyContext context;
        return extrusion_spec_to_python(velt::ExtrusionSpec::clone(share_of<velt::ExtrusionSpec>(self), context));
    }
    // The copy constructor gives a new id and copies the properties.
    return extrusion_spec_to_python(std::make_shared<velt::ExtrusionSpec>(*spec));
    KELVARA_CATCH(nullptr)
}

using ExtrusionSpecCopies = ShallowOrDeepCopies<copy_extrusion_spec>;

// Appends the polygon of one planar structure (true), or returns false without an error for
// any other object.
bool append_structure(PyObject* object, std::vector<velt::Polygon>& polygons, bool& failed) {
    // True means the object was a structure, not that it was converted: on a failed conversion the
    // function still returns true and sets `failed`. Callers must check both, as the polygon has
    // already been appended by then.
    std::shared_ptr<velt::Structure> structure = structure_from_python(object);
    if (!structure) return false;
    velt::ErrorHandler error;
    polygons.push_back(structure->to_polygon(error));
    failed = raise_error_handler(error);
    return true;
}

// The keywords of extrude: tolerance (database units) and classification index.
bool parse_extrude_keywords(PyObject* kwargs, int64_t& tolerance, unsigned& classification) {
    // Both outputs get their defaults before anything is read, so a call without keywords can
    // return straight away.
    tolerance = velt::config.tolerance;
    classification = 0;
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return true;
    // Counts the recognised keywords. Comparing the count with the dictionary size finds unknown
    // names without walking the keys: 'classification' plus a misspelt keyword gives size 2 but
    // count 1.
    Py_ssize_t known = 0;
    if (PyObject* value = PyDict_GetItemString(kwargs, "extrusion_tolerance")) {
        ++known;
        if (!parse_database_length(value, tolerance)) return false;
    }
    if (PyObject* value = PyDict_GetItemString(kwargs, "classification")) {
        ++known;
        if (!PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'classification' must be a string.");
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return false;
        const int index = classification_index(std::string_view(text, static_cast<size_t>(size)));
        // No error is raised here, so classification_index has to set one when it returns a
        // negative index.
        if (index < 0) return false;
        classification = static_cast<unsigned>(index);
    }
    if (PyDict_GET_SIZE(kwargs) != known) {
        PyErr_SetString(PyExc_TypeError,
                        "'extrude()' expects only 'extrusion_tolerance' and 'classification' keyword arguments.");
        return false;
    }
    return true;
}

// Each positional argument is either one structure or an iterator of structures, and all polygons
// go into one vector in argument order. Any bad argument ends the call before the spec is asked to
// extrude, so there are no partial results.
PyObject* extrusion_spec_extrude(PyObject* self, PyObject* args, PyObject* kwargs) {
    velt::ExtrusionSpec* spec = extrusion_spec_of(self);
    if (!spec) return nullptr;
    KELVARA_TRY
    int64_t tolerance = 0;
    unsigned classification = 0;
    if (!parse_extrude_keywords(kwargs, tolerance, classification)) return nullptr;
    std::vector<velt::Polygon> polygons;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        bool failed = false;
        if (append_structure(argument, polygons, failed)) {
            if (failed) return nullptr;
            continue;
        }
        // PyIter_Check accepts iterators, not every iterable: a list has to be passed as
        // iter(list) or unpacked. The index in the message counts from 0.
        if (!PyIter_Check(argument)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd is not a planar structure.", i);
            return nullptr;
        }
        // Each item must itself be a structure, as nested iterators are not opened. The iterator
        // is consumed by this loop, so the caller can't use it again from the start.
        while (PyRef item{PyIter_Next(argument)}) {
            if (!append_structure(item.get(), polygons, failed)) {
                PyErr_SetString(PyExc_TypeError, "Object is not a planar structure.");
                return nullptr;
            }
            if (failed) return nullptr;
        }
        // PyIter_Next returns null both at the end and when the iterator raises. Without this
        // check an exception in a generator would pass for a normal end and shorten the input.
        if (PyErr_Occurred()) return nullptr;
    }
    velt::ErrorHandler error;
    std::vector<std::shared_ptr<velt::Structure3D>> solids = spec->extrude(polygons, tolerance, classification, error);
    if (raise_error_handler(error)) return nullptr;
    PyRef result(PyList_New(0));
    if (!result) return nullptr;
    for (const std::shared_ptr<velt::Structure3D>& solid : solids) {
        PyRef item(structure3d_to_python(solid));
        // PyList_Append takes its own reference, so `item` still has to drop the one it holds,
        // which PyRef does on each pass.
        if (!item || PyList_Append(result.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

// Looks the medium up by classification name. An unknown name and a known one with no medium fail
// differently: the first keeps the error of classification_index, the second raises RuntimeError.
PyObject* extrusion_spec_get_medium(PyObject* self, PyObject* args) {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s:get_medium", &text)) return nullptr;
    velt::ExtrusionSpec* spec = extrusion_spec_of(self);
    if (!spec) return nullptr;
    const int index = classification_index(text);
    if (index < 0) return nullptr;
    std::shared_ptr<velt::Medium> medium = spec->media.get(static_cast<unsigned>(index));
    if (!medium) {
        PyErr_Format(PyExc_RuntimeError, "Medium for classification '%s' is not available.", text);
        return nullptr;
    }
    return base_model_object(medium, true);
}

PyObject* extrusion_spec_mask_layers(PyObject* self, PyObject*) {
    velt::ExtrusionSpec* spec = extrusion_spec_of(self);
    // The raw pointer is only lent for the call; the spec keeps the mask alive meanwhile.
    return spec ? mask_layer_set(spec->mask_spec.get()) : nullptr;
}

using ExtrusionMedia = MemberAccessors<extrusion_spec_of, &velt::ExtrusionSpec::media>;
using ExtrusionSidewallAngle = MemberAccessors<extrusion_spec_of, &velt::ExtrusionSpec::sidewall_angle>;
using ExtrusionMask = MemberAccessors<extrusion_spec_of, &velt::ExtrusionSpec::mask_spec>;

// 'limits' and 'reference' have hand-written setters because each depends on the other, and
// 'mask_spec' because it takes two forms. The other entries use generic accessors, whose closure
// holds the attribute name. The all-null entry ends the table for Python and must stay last.
PyGetSetDef extrusion_spec_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"mask_spec", ExtrusionMask::get<none_or<mask_spec_to_python>>, set_mask_spec, "MaskSpec: Mask of the extruded region.", nullptr},
    {"medium", ExtrusionMedia::get<media_to_dict>, ExtrusionMedia::set_object_first<parse_medium_value>,
     "Medium, or dict of 'optical' and 'electrical' media.", const_cast<char*>("medium")},
    {"limits", ExtrusionLimits::get<user_pair_array>, set_limits, "numpy.ndarray: Lower and upper extrusion limits.", nullptr},
    {"sidewall_angle", ExtrusionSidewallAngle::get<float_object>,
     ExtrusionSidewallAngle::set_object_first<parse_float_value>, "float: Sidewall angle (in degrees).",
     const_cast<char*>("sidewall_angle")},
    {"reference", get_reference, set_reference,
     "str or float: Plane where the mask is taken as drawn: 'bottom', 'middle', 'top' or a coordinate.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __deepcopy__ is METH_O because copy.deepcopy passes its memo dictionary, while __copy__ gets no
// argument. Both end in copy_extrusion_spec, as copy() does, and differ only in the `deep` flag.
PyMethodDef extrusion_spec_methods[] = {
    {"copy", KELVARA_METHOD(ExtrusionSpecCopies::copy), METH_VARARGS | METH_KEYWORDS,
     "copy(deep=False)\n\nCreate a copy of this extrusion specification.\n\n"
     "Args:\n    deep (bool): Copy the mask too (the media are always shared).\n\n"
     "Returns:\n    ExtrusionSpec: Copy."},
    {"__copy__", ExtrusionSpecCopies::shallow, METH_NOARGS, nullptr},
    {"__deepcopy__", ExtrusionSpecCopies::deep_of_memo, METH_O, nullptr},
    {"extrude", KELVARA_METHOD(extrusion_spec_extrude), METH_VARARGS | METH_KEYWORDS,
     "extrude(*structures, extrusion_tolerance=0, classification='optical')\n\n"
     "Extrude planar structures (the mask is not applied).\n\n"
     "Args:\n    *structures: Rectangles, circles, polygons, paths, or iterators of them.\n"
     "    extrusion_tolerance (float): Tolerance of the extrusion; 0 or less uses the configured one.\n"
     "    classification (str): 'optical' or 'electrical' medium.\n\n"
     "Returns:\n    list: 3D structures."},
    {"get_medium", extrusion_spec_get_medium, METH_VARARGS,
     "get_medium(classification)\n\nMedium for 'optical' or 'electrical' frequencies.\n\nReturns:\n    Medium"},
    {"mask_layers", extrusion_spec_mask_layers, METH_NOARGS,
     "mask_layers()\n\nLayers used by the mask.\n\nReturns:\n    set[tuple[int, int]]: Layers."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char extrusion_spec_doc[] =
    "ExtrusionSpec(mask_spec, medium, limits, sidewall_angle=0, reference='top')\n\n"
    "Extrusion of the region selected by a mask between two out-of-plane limits.\n\n"
    "Args:\n"
    "    mask_spec (MaskSpec or None): Mask; None extrudes the component bounds.\n"
    "    medium: Solver medium, or dict with 'optical' and 'electrical' media.\n"
    "    limits (Sequence[float]): Lower and upper limits.\n"
    "    sidewall_angle (float): Sidewall angle (in degrees).\n"
    "    reference (str or float): 'bottom', 'middle', 'top' or the coordinate where the mask is\n"
    "      taken as drawn.";

}  // namespace

PyTypeObject extrusion_spec_type = make_type({
    .name = "kelvara.ExtrusionSpec",
    .doc = extrusion_spec_doc,
    .compare = wrapper_value_compare<velt::ExtrusionSpec, &extrusion_spec_type>,
    .methods = extrusion_spec_methods,
    .getset = extrusion_spec_getset,
    .init = extrusion_spec_init,
});

namespace {
// A namespace-scope object, so its constructor runs while the module is being loaded. It stands
// below the type because it takes that object's address for the registration.
InlineValueTypeRegistrar<velt::ExtrusionSpec, &extrusion_spec_type, "ExtrusionSpec"> register_extrusion_spec(
    type_order::ExtrusionSpec, value_order::ExtrusionSpec, velt::ExtrusionSpecTag);
}  // namespace

}  // namespace kelvara
