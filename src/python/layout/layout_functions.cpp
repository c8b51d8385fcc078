// The module function write_layout, and the adapter that runs a Python function on one component
// for the layout codecs.
#include "python/layout/layout_functions.h"

#include <string>
#include <vector>

#include "core/file_utils.h"
#include "layout/gdsii_writer.h"
#include "layout/oasis_writer.h"
#include "python/base/properties_type.h"
#include "python/hierarchy/component_type.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

// Needs the interpreter lock. The callable's return value is ignored, so a function that wants to
// alter a component must change the one it is given.
bool call_component_callback(PyObject* callable, const std::shared_ptr<velt::Component>& component) {
    PyRef wrapper(component_to_python(component));
    if (!wrapper) return false;
    PyRef result(PyObject_CallOneArg(callable, wrapper.get()));
    // A call that raised leaves result null and an exception pending, so this one test covers it.
    return !PyErr_Occurred();
}

bool parse_pre_export_function(PyObject* object, velt::PreExportFunction& out) {
    // Cleared first, so None and a refused value both leave no callback behind.
    out = nullptr;
    if (!object || object == Py_None) return true;
    if (!PyCallable_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "'pre_export_function' must be callable.");
        return false;
    }
    // The lambda takes no reference. In write_layout the keyword dictionary keeps the function
    // alive until the export is over.
    out = [object](const std::shared_ptr<velt::Component>& component) {
        return call_component_callback(object, component);
    };
    return true;
}

bool parse_library_properties(PyObject* object, std::shared_ptr<velt::Properties>& out) {
    return optional_shared_instance(object, &properties_type, "'library_properties' must be a Properties instance.",
                                    out);
}

bool finish_layout_export(bool written, bool oasis, velt::ErrorHandler& error) {
    // An exception from the user's function wins over whatever the writer recorded.
    if (PyErr_Occurred()) return false;
    // Tests the level, not whether anything was recorded: a handler below Error still gets this
    // message, so a failed write cannot pass as a success.
    if (!written && error.level < velt::ErrorHandler::Error)
        error.error(oasis ? "Unable to prepare components for OASIS export."
                          : "Unable to prepare components for GDSII export.");
    // raise_error_handler answers true when it raised, hence the negation.
    return !raise_error_handler(error);
}

bool export_layout(const LayoutExport& options, velt::ErrorHandler& error) {
    // Level 10 is refused for OASIS and ignored for GDSII. The field is unsigned, so only the
    // upper bound needs a test.
    if (options.oasis && options.compression_level > 9) {
        error.error("OASIS compression level must be between 0 and 9");
        return false;
    }
    // Declared outside the lambda, because destroying copies that hold Python objects belongs
    // after the interpreter lock is back.
    std::vector<std::shared_ptr<velt::Component>> prepared;
    velt::ExportMap map;
    if (!velt::prepare_export_components(options.components, prepared, map, options.pre_export, error)) return false;
    // Stays false if the writer throws before the assignment completes.
    bool written = false;
    const bool finished = run_without_lock([&] {
        written = options.oasis
                      ? velt::layout::write_oasis(options.file_name, prepared, map, options.paths_to_polygons,
                                                  options.compression_level, options.library_properties, error)
                      : velt::layout::write_gdsii(options.file_name, prepared, map, options.paths_to_polygons,
                                                  static_cast<uint64_t>(options.fracture_limit),
                                                  options.library_name, error);
    });
    // A C++ exception is pending as the Python error; the handler is left to the caller.
    return finished && written;
}

namespace {

// Works in three stages: the arguments become a LayoutExport, export_layout does the work, and
// finish_layout_export decides between None and an exception. Positional arguments are read by
// hand because their number is open.
PyObject* write_layout_function(PyObject*, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    // A filename given as a keyword leaves count at 0 and is refused here too.
    if (count < 1) {
        PyErr_SetString(PyExc_TypeError, "write_layout() missing required argument 'filename' (pos 1)");
        return nullptr;
    }
    LayoutExport options;
    PyObject* converted = nullptr;
    // The converter takes str, bytes or path-like objects and returns a new bytes reference, which
    // name then owns.
    if (!PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &converted)) return nullptr;
    PyRef name(converted);
    options.file_name.assign(PyBytes_AS_STRING(converted), static_cast<size_t>(PyBytes_GET_SIZE(converted)));

    int paths_to_polygons = 1;
    const char* library_name = "LIBRARY";
    PyObject* library_properties = Py_None;
    PyObject* pre_export_function = Py_None;
    static const char* keywords[] = {"paths_to_polygons", "compression_level", "fracture_limit", "library_name",
                                     "library_properties", "pre_export_function", nullptr};
    // The parser requires a tuple; an empty one leaves it just the keywords.
    PyRef no_positional(PyTuple_New(0));
    if (!no_positional) return nullptr;
    // The b code raises OverflowError outside 0 to 255, so -1 fails here, while 10 passes and is
    // left to export_layout. The $ makes the six options keyword-only.
    if (!PyArg_ParseTupleAndKeywords(no_positional.get(), kwargs, "|$pbLsOO:write_layout",
                                     const_cast<char**>(keywords), &paths_to_polygons,
                                     &options.compression_level, &options.fracture_limit, &library_name,
                                     &library_properties, &pre_export_function))
        return nullptr;
    options.paths_to_polygons = paths_to_polygons != 0;
    // The parsed pointer refers to text owned by the Python str, so options takes a copy.
    options.library_name = library_name;

    // Index 0 is the file name. Without components the loop does nothing and the export gets an
    // empty list.
    for (Py_ssize_t i = 1; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        if (!PyObject_TypeCheck(item, &component_type)) {
            // Positions count from 1 and include the file name: the first component, at index 1,
            // is reported as 2.
            PyErr_Format(PyExc_TypeError, "Argument in positin %zd is not an instance of 'Component'.", i + 1);
            return nullptr;
        }
        velt::Component* component = self_core<velt::Component>(item);
        if (!component) return nullptr;
        options.components.push_back(component);
    }
    // Each parser sets its own exception, and the short circuit keeps the second from running with
    // one pending.
    if (!parse_pre_export_function(pre_export_function, options.pre_export) ||
        !parse_library_properties(library_properties, options.library_properties))
        return nullptr;

    // Decided once; the flag then selects the compression check, the writer and the fallback
    // message.
    options.oasis = layout_format_detection(options.file_name, false);
    // The components stay held while the file is written without the interpreter lock.
    std::vector<std::shared_ptr<velt::Component>> held;
    // Shares are taken before export_layout, since options.components has bare pointers and the
    // preparation can run Python code.
    for (Py_ssize_t i = 1; i < count; ++i) held.push_back(share_of<velt::Component>(PyTuple_GET_ITEM(args, i)));
    velt::ErrorHandler error;
    const bool written = export_layout(options, error);
    if (!finish_layout_export(written, options.oasis, error)) return nullptr;
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

// KELVARA_METHOD casts the signature away, so the compiler cannot check it against the flags; both
// flags are needed to receive args and kwargs.
FunctionRegistrar register_write_layout(PyMethodDef{
    "write_layout", KELVARA_METHOD(write_layout_function), METH_VARARGS | METH_KEYWORDS,
    "write_layout(filename, *components, paths_to_polygons=True, compression_level=9, fracture_limit=0, "
    "library_name=\"LIBRARY\", library_properties=None, pre_export_function=None)\n\n"
    "Export this component as a GDSII or OASIS file.\n\n"
    "Args:\n"
    "    filename: Path of the file to write. Names ending in \".oas\" or \".oasis\" (all lower or all\n"
    "      upper case) are written as OASIS, every other name as GDSII.\n"
    "    *components: Components to write, with everything they reference.\n"
    "    paths_to_polygons: Write paths as polygons. Otherwise paths that the format can hold\n"
    "      exactly are written as paths.\n"
    "    compression_level: OASIS only: compression level of the cell bodies, 0 to 9.\n"
    "    fracture_limit: GDSII only: polygons with more vertices than this (when above 4) are\n"
    "      fractured into triangles.\n"
    "    library_name: GDSII only: name of the library.\n"
    "    library_properties: OASIS only: Properties written for the whole file.\n"
    "    pre_export_function: Function called with a copy of each component before it is\n"
    "      written; changes to the copy reach the file only.\n\n"
    "Returns:\n"
    "    None. Failures raise RuntimeError; the target file is replaced only when the whole\n"
    "    file was written."});

}  // namespace

}  // namespace kelvara
