// The module function load_layout: a GDSII or OASIS file read as components, without the
// interpreter lock while the file is read.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "python/module/common.h"
#include "python/base/properties_type.h"
#include "python/core/config_type.h"
#include "python/hierarchy/component_type.h"
#include "python/layout/layout_functions.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"

#include "base/properties.h"
#include "hierarchy/component.h"
#include "layout/layout_loading.h"

namespace kelvara {

namespace {

// Files at least this large are compacted when `compact` is "auto".
constexpr int64_t auto_compact_size = 268435456;

// Expects a bytes object, such as PyUnicode_FSConverter produces, and copies it by length, so the
// text outlives the Python object and can be used without the interpreter lock.
std::string bytes_text(PyObject* fs_bytes) {
    return std::string(PyBytes_AS_STRING(fs_bytes), static_cast<size_t>(PyBytes_GET_SIZE(fs_bytes)));
}

// "auto" (or absent): -1; True or False: 1 or 0; anything else raises the ValueError.
int parse_compact(PyObject* object) {
    // Null means the argument was absent. An explicit None is not the same here and ends in the
    // ValueError.
    if (!object) return -1;
    if (PyUnicode_Check(object)) {
        // Zero means equal, and case counts: "Auto" falls through to the ValueError.
        int equal = PyUnicode_CompareWithASCIIString(object, "auto");
        if (equal == 0 && !PyErr_Occurred()) return -1;
        // Drops any error left by the comparison, so the ValueError below is the one reported.
        PyErr_Clear();
    } else if (Py_IS_TYPE(object, &PyBool_Type)) {
        // True and False are single objects, so comparing pointers is enough. The exact type test
        // above keeps the integers 1 and 0 out.
        return object == Py_True ? 1 : 0;
    }
    PyErr_SetString(PyExc_ValueError, "'compact' must be True, False, or 'auto'.");
    // Distinct from -1, so the caller can tell a pending exception from "auto".
    return -2;
}

// The technology is borrowed for resolving layers, so the caller must have it before parsing them.
bool parse_layers(PyObject* object, const velt::Technology* technology, velt::layout::LayerFilter& out) {
    return parse_iterable_items(object, "Unable to get iterator from argument 'layers'.", [&](PyObject* item) {
        velt::Layer layer;
        if (!try_parse_layer(item, technology, layer)) {
            // An exception already set by try_parse_layer is more specific and is kept; this
            // message covers a plain refusal.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to get layer from 'layers'.");
            return false;
        }
        out.insert(layer);
        return true;
    });
}

bool parse_cell_names(PyObject* object, std::vector<std::string>& out) {
    return parse_iterable_items(object, "Unable to get iterator from argument 'cell_names'.", [&](PyObject* item) {
        if (!PyUnicode_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "Items in 'cell_names' must be strings.");
            return false;
        }
        // The new element is filled in place. After a failure it stays in the vector, which the
        // caller then abandons.
        return parse_utf8(item, out.emplace_back());
    });
}

// Checks and converts the arguments first, reads the file without the interpreter lock, then takes
// up Python work again for the callback and the result. Bad arguments therefore fail before the
// file is loaded.
PyObject* load_layout_function(PyObject*, PyObject* args, PyObject* kwargs) {
    // The order must match both the format string and the list of output pointers.
    static const char* keywords[] = {"filename",           "technology", "layers",  "cell_names",
                                     "library_properties", "post_load_function", "compact", "temp_dir",
                                     nullptr};
    PyObject* filename = nullptr;
    PyObject* technology_object = nullptr;
    PyObject* layers_object = nullptr;
    PyObject* cell_names_object = nullptr;
    int library_properties = 0;
    PyObject* post_load = nullptr;
    PyObject* compact_object = nullptr;
    PyObject* temp_dir_object = nullptr;
    // If a later argument is refused, the parser calls the converter again to release filename, so
    // the early return leaks nothing.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|OOOpOOO:load_layout", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &filename, &technology_object, &layers_object,
                                     &cell_names_object, &library_properties, &post_load, &compact_object,
                                     &temp_dir_object))
        return nullptr;
    // Takes ownership only after parsing succeeded.
    PyRef filename_bytes(filename);
    KELVARA_TRY
    const std::string path = bytes_text(filename_bytes.get());

    int compact = parse_compact(compact_object);
    if (compact == -2) return nullptr;
    if (compact == -1) {
        struct stat info;
        // The limit is inclusive: 268435456 bytes gives 1 and 268435455 gives 0. A failed stat
        // also gives 0 and raises nothing here.
        compact = ::stat(path.c_str(), &info) == 0 && int64_t(info.st_size) >= auto_compact_size ? 1 : 0;
    }

    std::string temp_dir;
    if (temp_dir_object && temp_dir_object != Py_None) {
        PyObject* converted = nullptr;
        // The converter returns a new reference, which directory releases once the text is copied.
        // Without the argument temp_dir stays empty.
        if (!PyUnicode_FSConverter(temp_dir_object, &converted)) return nullptr;
        PyRef directory(converted);
        temp_dir = bytes_text(directory.get());
    }

    // Folds None into null, so one test is enough both here and after the load.
    if (post_load == Py_None) post_load = nullptr;
    if (post_load && !PyCallable_Check(post_load)) {
        PyErr_SetString(PyExc_TypeError, "'post_load_function' must be callable.");
        return nullptr;
    }

    // Comes before the layers because their names are looked up in this technology.
    std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
    if (!technology) return nullptr;

    velt::layout::LayerFilter layers;
    // None and an absent argument both leave the filter empty, which selects all layers.
    if (layers_object && layers_object != Py_None && !parse_layers(layers_object, technology.get(), layers))
        return nullptr;
    std::vector<std::string> cell_names;
    if (cell_names_object && cell_names_object != Py_None && !parse_cell_names(cell_names_object, cell_names))
        return nullptr;

    // The load runs without the interpreter lock and calls nothing in it. `technology` stays
    // held here, so the last share of it is never dropped while the lock is released.
    velt::ErrorHandler error;
    std::shared_ptr<velt::Properties> properties;
    velt::layout::ComponentMap components;
    // The lambda uses only C++ values converted above, never a Python object. By now compact is 0
    // or 1, as "auto" has been resolved.
    if (!run_without_lock(error, [&] {
            components = velt::layout::load_layout(path, properties, technology, layers, cell_names, compact == 1,
                                                   temp_dir, error);
        }))
        return nullptr;

    // Runs with the lock held again, after the whole file is loaded. The first exception ends the
    // loop and discards the result, so later components are not visited.
    if (post_load) {
        for (const auto& [name, component] : components)
            if (!call_component_callback(post_load, component)) return nullptr;
    }

    PyRef result(dict_of(components, name_to_python, component_to_python));
    if (!result) return nullptr;
    if (!library_properties) return result.release();
    // A file that gave no properties still yields an empty Properties object, so the second item
    // of the tuple is not None.
    if (!properties) properties = std::make_shared<velt::Properties>();
    PyRef wrapped(wrap_properties(properties));
    if (!wrapped) return nullptr;
    // PyTuple_Pack takes its own references, so result and wrapped keep theirs and drop them on
    // return; release() here would leak both.
    return PyTuple_Pack(2, result.get(), wrapped.get());
    KELVARA_CATCH(nullptr)
}

// The signature in this text is documentation only: the real defaults come from the initial values
// of the locals and from parse_compact, so a changed default must be edited in both places.
FunctionRegistrar register_load_layout(PyMethodDef{
    "load_layout", KELVARA_METHOD(load_layout_function), METH_VARARGS | METH_KEYWORDS,
    "load_layout(filename, technology=None, layers=None, cell_names=None, library_properties=False, "
    "post_load_function=None, compact=\"auto\", temp_dir=None)\n\n"
    "Load a layout file as components.\n\n"
    "Args:\n"
    "    filename: Path of a GDSII or OASIS file.\n"
    "    technology: Technology of the loaded components (the default technology when None).\n"
    "    layers: Layers to load, as layer names of the technology or (layer, datatype) pairs; all\n"
    "      layers when None or empty.\n"
    "    cell_names: Names of the cells to load (with every cell they reference); all cells when\n"
    "      None or empty.\n"
    "    library_properties: Also return the library properties of the file.\n"
    "    post_load_function: Function called with each loaded component.\n"
    "    compact: Compact repeated geometry into arrays: True, False or \"auto\" (only for files of\n"
    "      256 MiB or more).\n"
    "    temp_dir: Directory for temporary files of the compaction (the system's when None).\n\n"
    "Returns:\n"
    "    Dictionary of components keyed by name, or a tuple of that dictionary and the library\n"
    "    Properties when ``library_properties`` is true."});

}  // namespace

}  // namespace kelvara
