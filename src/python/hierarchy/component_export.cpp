// The members of Component that turn it into something else: GDSII and OASIS files, 3D solids,
// mask polygons, and a copy of itself clipped to a box.
#include <string>
#include <vector>

#include "core/config.h"
#include "geometry/polygon.h"
#include "hierarchy/component.h"
#include "python/hierarchy/component_type.h"
#include "python/layout/layout_functions.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/wrapper.h"
#include "python/solid/structure3d_types.h"
#include "python/technology/extrusion_spec_type.h"
#include "python/technology/mask_spec_type.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_spec.h"

namespace kelvara {

namespace {


// The bytes of a file name converted by PyUnicode_FSConverter (empty when none was given).
std::string file_name_bytes(PyObject* converted) {
    // Reads Python arguments into core options, runs an export or a geometry computation on the
    // component, and turns the result or the recorded error back into Python objects. The two file
    // writers share one template, which settles the file name and the lifetime of the component,
    // while each passes a callback for its own options. Solids and mask polygons come back as new
    // lists, whereas clipping to a box changes the component in place. Lengths given as Python
    // floats are converted to integer database units before they reach the core.
    if (!converted) return {};
    // The size is passed explicitly and the bytes are copied, so the string remains valid after
    // the bytes object is released.
    return std::string(PyBytes_AS_STRING(converted), static_cast<size_t>(PyBytes_GET_SIZE(converted)));
}

// Writes the component alone to the named file (or one named after it with `extension`). The
// file name is the bytes `PyUnicode_FSConverter` made (released here); once the component is
// found, `read_options(options, component)` fills in what the method has read (false with a
// Python error set). The component is held while the export runs.
template <class ReadOptions>
PyObject* write_component(PyObject* self, PyObject* converted, const char* extension, int paths_to_polygons,
                          ReadOptions&& read_options) {
    // Takes over the converted name before anything can fail, so every return below releases it.
    // It may be null when no file name was given.
    PyRef filename(converted);
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    LayoutExport options;
    // Runs before the file name is set and may reject the call, in which case nothing has been
    // written.
    if (!read_options(options, *component)) return nullptr;
    options.file_name = file_name_bytes(converted);
    // A name left out and an empty string end up alike here: a component named "ring" written by
    // write_gds goes to the name built from "ring" and ".gds".
    if (options.file_name.empty()) options.file_name = velt::layout_file_name(component->name, extension);
    options.components = {component};
    options.paths_to_polygons = paths_to_polygons != 0;
    // The options hold only a raw pointer, and a pre-export function can run Python code during
    // the export. This share keeps the component alive until the export is over.
    const std::shared_ptr<velt::Component> held = share_of<velt::Component>(self);
    velt::ErrorHandler error;
    const bool written = export_layout(options, error);
    // Called for success and failure alike, as it turns the outcome and the handler's contents
    // into a Python error where there is one.
    if (!finish_layout_export(written, options.oasis, error)) return nullptr;
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// Optional arguments that are not given leave their variables untouched, so the initial values
// below are the defaults of the method.
PyObject* component_write_gds(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "paths_to_polygons", "fracture_limit", "pre_export_function",
                                     nullptr};
    PyObject* converted = nullptr;
    int paths_to_polygons = 1;
    long long fracture_limit = 0;
    PyObject* pre_export_function = nullptr;
    // The "O&" unit consumes two arguments, the converter and the address of its result.
    // PyUnicode_FSConverter supports cleanup, so if a later argument fails to parse, the parser
    // releases the bytes itself and the early return leaks nothing.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&pLO:write_gds", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &paths_to_polygons, &fracture_limit,
                                     &pre_export_function))
        return nullptr;
    return write_component(self, converted, ".gds", paths_to_polygons,
                           [&](LayoutExport& options, const velt::Component& component) {
                               // The callback captures by reference, which works because
                               // write_component calls it before returning.
                               if (!parse_pre_export_function(pre_export_function, options.pre_export)) return false;
                               options.fracture_limit = fracture_limit;
                               // The library takes the component's own name, whatever the file is
                               // called.
                               options.library_name = component.name;
                               return true;
                           });
}

PyObject* component_write_oas(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "paths_to_polygons", "compression_level", "library_properties",
                                     "pre_export_function", nullptr};
    PyObject* converted = nullptr;
    int paths_to_polygons = 1;
    // The "b" unit writes exactly one unsigned char, so this type has to match the format. It also
    // checks the range: -1 raises OverflowError instead of wrapping to 255.
    unsigned char compression_level = 9;
    PyObject *library_properties = nullptr, *pre_export_function = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&pbOO:write_oas", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &converted, &paths_to_polygons, &compression_level,
                                     &library_properties, &pre_export_function))
        return nullptr;
    return write_component(self, converted, ".oas", paths_to_polygons,
                           [&](LayoutExport& options, const velt::Component&) {
                               // Both parsers also receive null when the argument was left out.
                               // The first failure stops the chain with its Python error set.
                               if (!parse_library_properties(library_properties, options.library_properties) ||
                                   !parse_pre_export_function(pre_export_function, options.pre_export))
                                   return false;
                               // write_component reads this flag again after the export, when it
                               // hands the result to finish_layout_export.
                               options.oasis = true;
                               options.compression_level = compression_level;
                               return true;
                           });
}

// Converts and checks all arguments first, then runs the extrusion, and fills the caller's list
// only after it succeeded.
PyObject* component_extrude(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_extension", "heal", "extrusion_tolerance", "classification",
                                     "used_extrusions", nullptr};
    double port_extension = 0, extrusion_tolerance = 0;
    PyObject *heal_object = nullptr, *used_object = nullptr;
    const char* classification = "optical";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|dOdsO:extrude", const_cast<char**>(keywords), &port_extension,
                                     &heal_object, &extrusion_tolerance, &classification, &used_object))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    // A float is a distance; any other object is a flag for the configured tolerance.
    int64_t heal = 0;
    // Only true floats are distances here: heal=1.0 heals over a length of 1, while heal=1 and
    // heal=True both select the configured tolerance. None and 0 count as false and leave heal at
    // 0. build_mask treats integers differently.
    if (heal_object && PyFloat_Check(heal_object)) {
        const double value = PyFloat_AsDouble(heal_object);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_database_checked(value, heal)) return nullptr;
    } else if (heal_object) {
        // The truth test can raise, as it does for a NumPy array with several elements. That error
        // is replaced by one that names the argument.
        const int truth = PyObject_IsTrue(heal_object);
        if (truth < 0) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Unable to get truth value from 'heal'.");
            return nullptr;
        }
        heal = truth ? static_cast<int64_t>(velt::config.tolerance) : 0;
    }
    int64_t extension = 0, tolerance = 0;
    if (!to_database_checked(port_extension, extension) || !to_database_checked(extrusion_tolerance, tolerance))
        return nullptr;
    // The test is on the converted integer, so zero, negative values and anything that converts to
    // 0 database units all fall back to the configured tolerance.
    if (tolerance <= 0) tolerance = velt::config.tolerance;
    const int kind = classification_index(classification);
    // A negative index means the name was not recognised. Otherwise it is reduced to a flag below:
    // index 1 passes true, any other passes false.
    if (kind < 0) return nullptr;
    std::vector<std::shared_ptr<velt::ExtrusionSpec>> used;
    velt::ErrorHandler error;
    std::vector<std::shared_ptr<velt::Structure3D>> solids =
        component->extrude(extension, heal, tolerance, kind == 1, used, error);
    // Comes before the list is touched, so a failed extrusion leaves the caller's list as it was.
    if (raise_error_handler(error)) return nullptr;
    // Anything other than a list, None included, is ignored without an error. Specifications are
    // appended after the existing items, so one list can gather them over several calls.
    if (used_object && PyList_Check(used_object)) {
        for (const std::shared_ptr<velt::ExtrusionSpec>& spec : used) {
            PyRef object(extrusion_spec_to_python(spec));
            // PyList_Append takes its own reference, and PyRef drops the one made by the
            // conversion. If an append fails, the items added before it stay in the list.
            if (!object || PyList_Append(used_object, object.get()) < 0) return nullptr;
        }
    }
    return list_of(solids, structure3d_to_python);
    KELVARA_CATCH(nullptr)
}

// Accepts either a full mask specification or a single layer, which is wrapped in a specification
// so that both follow the same path afterwards.
PyObject* component_build_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"mask_spec", "heal", nullptr};
    PyObject *mask_object = nullptr, *heal_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:build_mask", const_cast<char**>(keywords), &mask_object,
                                     &heal_object))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    velt::MaskSpec mask;
    if (PyObject_TypeCheck(mask_object, &mask_spec_type)) {
        // An instance whose core cannot be obtained ends the call here, before it is dereferenced.
        velt::MaskSpec* given = self_core<velt::MaskSpec>(mask_object);
        if (!given) return nullptr;
        // Works on a copy, so the build does not operate on the specification object that Python
        // code holds.
        velt::MaskSpec copy(*given);
        mask = std::move(copy);
    } else {
        velt::Layer layer;
        if (!parse_layer(mask_object, component->technology.get(), "mask_spec", true, layer)) {
            // The layer parser's message would speak only of layers. It is replaced because the
            // argument may be a MaskSpec as well.
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Argument 'mask_spec' must be an instance of MaskSpec or layer.");
            return nullptr;
        }
        mask = velt::MaskSpec(layer);
    }
    // True and False are flags; any other value (an int too) is a length.
    int64_t heal = 0;
    // Compared by identity, so only the two bool singletons are flags: heal=True uses the
    // configured tolerance, while heal=1 is a length of 1. None is not a flag here and raises
    // TypeError in the float conversion below.
    if (heal_object == Py_True) {
        heal = velt::config.tolerance;
    } else if (heal_object && heal_object != Py_False) {
        const double value = PyFloat_AsDouble(heal_object);
        // -1.0 is a legal result as well as the error value of PyFloat_AsDouble, so the error
        // indicator has to be consulted to tell them apart.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_database_checked(value, heal)) return nullptr;
    }
    // Created fresh for each call, so nothing remembered from one mask carries over to a later
    // one, when the component may have changed.
    velt::MaskMemo memo;
    velt::ErrorHandler error;
    std::vector<velt::Polygon> polygons = component->build_mask(mask, heal, memo, error);
    if (raise_error_handler(error)) return nullptr;
    // The polygons are moved out, as the vector is not used again.
    return polygons_to_python_list(std::move(polygons));
    KELVARA_CATCH(nullptr)
}

PyObject* component_set_bounds(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* bounds_object = nullptr;
    if (!parse_one_argument(args, kwargs, "O:set_bounds", "bounds", bounds_object)) return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    std::vector<velt::IntVec2> corners;
    if (!parse_database_points(bounds_object, "bounds", true, corners)) return nullptr;
    // The point parser accepts sequences of other lengths, so the count is checked here before the
    // two corners are indexed.
    if (corners.size() != 2) {
        PyErr_Format(PyExc_TypeError, "'bounds' must be a sequence of exactly 2 points, %zu found.", corners.size());
        return nullptr;
    }
    velt::IntBox box;
    // The corners may be any two opposite ones in either order. From (5, 0) and (1, 3) the loop
    // makes min (1, 0) and max (5, 3), so min never exceeds max on either axis.
    for (int axis = 0; axis < 2; ++axis) {
        box.min[axis] = std::min(corners[0][axis], corners[1][axis]);
        box.max[axis] = std::max(corners[0][axis], corners[1][axis]);
    }
    // Reached only when the box is valid, so a rejected argument leaves the component alone.
    note_possible_change();
    velt::ErrorHandler error;
    component->set_bounds(box, error);
    if (raise_error_handler(error)) return nullptr;
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

}  // namespace

// All of these take keywords, so each entry combines METH_VARARGS with METH_KEYWORDS and wraps its
// three-argument function. The defaults shown in the signatures are text only: they have to be
// kept in step with the initial values in the functions above. The null entry ends the table.
PyMethodDef component_export_methods[] = {
    {"write_gds", KELVARA_METHOD(component_write_gds), METH_VARARGS | METH_KEYWORDS,
     "write_gds(filename='', paths_to_polygons=True, fracture_limit=0, pre_export_function=None)\n\n"
     "Write this component and everything it references as a GDSII file.\n\nArgs:\n"
     "    filename (str | bytes | PathLike): File to write; when empty, the component name (without '/', ':', "
     "'\\\\' and\n      non-printable characters) followed by '.gds'.\n"
     "    paths_to_polygons (bool): Write paths as polygons.\n"
     "    fracture_limit (int): Polygons with more vertices than this (when above 4) are fractured.\n"
     "    pre_export_function (Callable): Called with a copy of each component before it is written.\n\n"
     "Returns:\n    Component: This component."},
    {"write_oas", KELVARA_METHOD(component_write_oas), METH_VARARGS | METH_KEYWORDS,
     "write_oas(filename='', paths_to_polygons=True, compression_level=9, library_properties=None, "
     "pre_export_function=None)\n\nWrite this component and everything it references as an OASIS file.\n\n"
     "Args:\n    filename (str | bytes | PathLike): File to write; when empty, the component name (without "
     "'/', ':', '\\\\' and\n      non-printable characters) followed by '.oas'.\n"
     "    paths_to_polygons (bool): Write paths as polygons.\n"
     "    compression_level (int): Compression level of the cell bodies, 0 (none) to 9.\n"
     "    library_properties (Properties): Properties written for the whole file.\n"
     "    pre_export_function (Callable): Called with a copy of each component before it is written.\n\n"
     "Returns:\n    Component: This component."},
    {"extrude", KELVARA_METHOD(component_extrude), METH_VARARGS | METH_KEYWORDS,
     "extrude(port_extension=0, heal=False, extrusion_tolerance=0, classification='optical', "
     "used_extrusions=None)\n\n3D solids of the component following its technology's extrusion "
     "specifications.\n\nArgs:\n    port_extension (float): Length by which extended ports are lengthened.\n"
     "    heal (bool | float): Heal distance (a float), or whether to heal with the configured tolerance.\n"
     "    extrusion_tolerance (float): Tolerance of the extrusion; 0 or less uses the configured tolerance.\n"
     "    classification (str): 'optical' or 'electrical' media.\n"
     "    used_extrusions (list): When a list, the extrusion specifications used are appended to it.\n\n"
     "Returns:\n    list: Polyhedron, Extruded and ConstructiveSolid objects."},
    {"build_mask", KELVARA_METHOD(component_build_mask), METH_VARARGS | METH_KEYWORDS,
     "build_mask(mask_spec, heal=False)\n\nPolygons of a mask over the component and everything it places.\n\n"
     "Args:\n    mask_spec (MaskSpec | tuple[int, int] | str): Mask specification, or a layer.\n"
     "    heal (bool | float): Heal distance, or True for the configured tolerance.\n\nReturns:\n"
     "    list[Polygon]: Mask polygons."},
    {"set_bounds", KELVARA_METHOD(component_set_bounds), METH_VARARGS | METH_KEYWORDS,
     "set_bounds(bounds)\n\nClip the contents of this component to a box.\n\nArgs:\n"
     "    bounds (Sequence): Two opposite corners of the box.\n\nReturns:\n    Component: This component."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelvara
