// _ViewportScene: the Python face of an immutable viewport scene. Scenes are made only by the class
// methods; the instance methods return plain records of the scene and its hierarchy.
#include <cmath>
#include <exception>
#include <memory>
#include <optional>

#include "hierarchy/component.h"
#include "python/core/config_type.h"
#include "python/hierarchy/component_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/file_paths.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"
#include "python/technology/technology_type.h"
#include "python/module/wrapper.h"
#include "technology/technology.h"
#include "python/viewport/viewport_filter_arguments.h"
#include "viewport/query/pick.h"
#include "viewport/cache/open_scene.h"
#include "viewport/packets/viewer_packet.h"
#include "viewport/query/placement_transforms.h"
#include "viewport/query/scene_tree.h"
#include "viewport/raster/raster_request.h"
#include "viewport/scene/direct_field.h"
#include "viewport/scene/viewport_scene.h"

namespace kelvara {

extern PyTypeObject viewport_scene_type;

namespace {

// The Python instance holds one share of the scene. The shared pointer is a C++ member inside
// memory that Python allocates, so it is constructed by hand in scene_instance and destroyed by
// hand in viewport_scene_dealloc.
struct ViewportSceneObject {
    PyObject_HEAD std::shared_ptr<velt::ViewportScene> scene;
};

// Gives a plain reference without taking a share. It is valid only while `self` is alive and its
// pointer is set; the caller of a method holds `self` for the whole call, which covers the
// stretches that run without the interpreter lock.
const velt::ViewportScene& scene_of(PyObject* self) { return *reinterpret_cast<ViewportSceneObject*>(self)->scene; }

void viewport_scene_dealloc(PyObject* self) {
    // tp_free returns raw memory and runs no C++ destructor, so the share is dropped first.
    // Without this line the scene would never be freed; after tp_free the pointer could no longer
    // be read.
    reinterpret_cast<ViewportSceneObject*>(self)->scene.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

// Does not call scene_sound, so a scene that fails its checks can still be printed. A top cell
// index outside the cell list gives an empty name, as in _ViewportScene(name='', cells=0).
PyObject* viewport_scene_repr(PyObject* self) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    const std::string name = scene.top_cell < scene.cells.size() ? scene.cells[scene.top_cell].name : std::string();
    return PyUnicode_FromFormat("_ViewportScene(name='%s', cells=%zu)", name.c_str(), scene.cells.size());
    KELVARA_CATCH(nullptr)
}

// ---- values ----

PyObject* scene_range(const velt::ViewportRange& range) {
    // The second number is a count, not an end: five items from index 10 read (10, 5). The casts
    // are needed because K takes an unsigned long long through a variadic call, where uint64_t may
    // be another type.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(range.first),
                         static_cast<unsigned long long>(range.count));
}

// ((x0, y0), (x1, y1)) in user units.
PyObject* scene_bounds(const velt::ViewportBox& box) {
    return Py_BuildValue("((dd)(dd))", velt::to_user(box.min[0]), velt::to_user(box.min[1]), velt::to_user(box.max[0]),
                         velt::to_user(box.max[1]));
}

PyObject* scene_point(const velt::IntVec2& point) {
    return Py_BuildValue("(dd)", velt::to_user(point[0]), velt::to_user(point[1]));
}

// Sets key -> value, taking the value over; false with the error pending (a null value included).
bool scene_put(PyObject* dict, const char* key, PyObject* value) {
    // The dict takes its own reference, so the one passed in has to be dropped here on success and
    // on failure alike. This is what lets callers nest a constructor call in the argument, and it
    // means they must not use the value afterwards.
    PyRef owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* scene_unsigned(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* scene_bool(bool value) { return PyBool_FromLong(value); }

// A new record list, filled by `record(index)` for every index; null with the error pending.
template <class Record>
PyObject* scene_record_list(uint64_t count, Record record) {
    // The list starts empty and grows by appending, so a failure halfway leaves a valid shorter
    // list to free instead of one with null slots.
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (uint64_t k = 0; k < count; ++k) {
        PyRef item(PyDict_New());
        // The ID is the index itself and goes in before the callback runs, so a record must not
        // set "id" again. The chain stops at the first failure, which keeps further Python calls
        // from running with an exception pending.
        if (!item || !scene_put(item.get(), "id", scene_unsigned(k)) || !record(item.get(), k) ||
            PyList_Append(list.get(), item.get()) < 0)
            return nullptr;
    }
    return list.release();
}

// A new (rows, columns) array of `type` filled by `fill(row, data)`; MemoryError on failure.
template <class T, class Fill>
PyObject* scene_array(uint64_t rows, int columns, int type, Fill fill) {
    // Zero columns asks for a flat array: 5 rows and 2 columns give the shape (5, 2), while 5 rows
    // and 0 columns give (5,), and the second dimension is then ignored.
    npy_intp dims[2] = {static_cast<npy_intp>(rows), columns};
    PyObject* array = new_return_array(columns ? 2 : 1, dims, type);
    if (!array) return nullptr;
    // The cast is unchecked, so T must match the NumPy type number passed in, such as double with
    // NPY_FLOAT64 or uint64_t with NPY_UINT64.
    T* data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    // Row r starts at r times the column count, or at r itself for a flat array. The callback must
    // fill all of its row and write nothing past it, since the rows lie directly one after
    // another.
    for (uint64_t r = 0; r < rows; ++r) fill(r, data + r * (columns ? columns : 1));
    return array;
}

// The scene check of the record methods: false with RuntimeError for a failed scene.
bool scene_sound(const velt::ViewportScene& scene) {
    velt::ErrorHandler error;
    // The sidecar is checked only after the files have passed, so the handler keeps the first
    // error. Record methods call this before reading, and some call it again after reading.
    if (scene.check_files(error)) scene.check_sidecar(error);
    return !raise_error_handler(error);
}

// ---- class methods ----

// A new instance of `cls` holding the scene; null with the error pending.
PyObject* scene_instance(PyObject* cls, std::shared_ptr<velt::ViewportScene> scene) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    // tp_alloc returns zeroed memory with one reference, which becomes the caller's. No
    // constructor has run for the C++ member at this point.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // Placement new starts the lifetime of the shared pointer; assigning to it instead would treat
    // raw memory as a live object. Nothing that can fail may come between the allocation and this
    // line, because dealloc destroys the pointer without asking whether it was made.
    new (&reinterpret_cast<ViewportSceneObject*>(self)->scene) std::shared_ptr<velt::ViewportScene>(std::move(scene));
    return self;
}

// Converts every argument to a C++ value first, then opens the scene with the lock released, then
// wraps the result with the lock held again. `cls` is passed on to the allocation, so a call
// through a subclass gives an instance of that subclass.
PyObject* viewport_scene_open(PyObject* cls, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "technology", "top_cell", "cache_dir", nullptr};
    PyObject* path_object = nullptr;
    PyObject* technology_object = Py_None;
    PyObject* top_cell_object = Py_None;
    PyObject* cache_dir_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|OOO:open", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &path_object, &technology_object, &top_cell_object,
                                     &cache_dir_object))
        return nullptr;
    // PyUnicode_FSConverter hands over a new bytes object, which has to be owned before anything
    // below can return or throw.
    PyRef path_bytes(path_object);
    try {
        const std::string path = fs_bytes_text(path_bytes.get());
        std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
        if (!technology) return nullptr;
        // Left without a value for None, which keeps "no top cell named" apart from an empty name.
        // emplace() makes the string that parse_utf8 then fills.
        std::optional<std::string> top_cell;
        if (top_cell_object != Py_None) {
            if (!PyUnicode_Check(top_cell_object)) {
                PyErr_SetString(PyExc_TypeError, "Argument 'top_cell' must be a string or None.");
                return nullptr;
            }
            if (!parse_utf8(top_cell_object, top_cell.emplace())) return nullptr;
        }
        std::optional<std::string> cache_dir;
        if (cache_dir_object != Py_None && !parse_fs_path(cache_dir_object, cache_dir.emplace())) return nullptr;
        // An explicit technology turns caching off.
        if (technology_object != Py_None) cache_dir = std::string();

        // The open runs without the interpreter lock and touches no Python object; `technology` stays
        // held here.
        velt::ErrorHandler error;
        std::shared_ptr<velt::ViewportScene> scene;
        // A false return means the call itself failed, with a Python error pending. Failures that
        // the opener reports in the normal way are in `error` instead and are handled by the next
        // statement.
        if (!run_without_lock([&] { scene = velt::open_viewport_scene(path, technology, top_cell, cache_dir, error); },
                              "Unable to open viewport scene."))
            return nullptr;
        return result_to_python(error, scene, "Unable to open viewport scene.",
                                [&](const auto& made) { return scene_instance(cls, made); });
    } catch (...) {
        // C++ exceptions must not leave through the interpreter's C frames, so whatever was thrown
        // above is turned into a Python exception here.
        set_exception_from(std::current_exception(), "Unable to open viewport scene.");
    }
    return nullptr;
}

// Builds the scene from objects in memory. Both arguments are checked by type and for a core
// pointer before a share of either is taken; only then does the build run with the lock released.
PyObject* viewport_scene_from_component(PyObject* cls, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"component", "technology", nullptr};
    PyObject* component_object = nullptr;
    PyObject* technology_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:from_component", const_cast<char**>(keywords),
                                     &component_object, &technology_object))
        return nullptr;
    // PyObject_TypeCheck accepts subclasses as well. The check must come before self_core and
    // share_of, which are told the core type and get an untyped object.
    if (!PyObject_TypeCheck(component_object, &component_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    if (technology_object != Py_None && !PyObject_TypeCheck(technology_object, &technology_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
        return nullptr;
    }
    // A wrapper that yields no core pointer ends the call here, before share_of is used on it.
    if (!self_core<velt::Component>(component_object)) return nullptr;
    if (technology_object != Py_None && !self_core<velt::Technology>(technology_object)) return nullptr;
    constexpr char failure[] = "Unable to build viewport scene.";
    try {
        // The shares are copies of the owners, so the component and technology outlive the build
        // even if other Python threads drop their wrappers while the lock is free.
        std::shared_ptr<velt::Component> component = share_of<velt::Component>(component_object);
        // None means the component's own technology.
        std::shared_ptr<velt::Technology> technology =
            technology_object == Py_None ? component->technology : share_of<velt::Technology>(technology_object);
        velt::ErrorHandler error;
        std::shared_ptr<velt::ViewportScene> scene;
        // The walk reads core objects only; the shares it works from are held here.
        if (!run_without_lock([&] { scene = velt::ViewportScene::from_component(component, technology, error); },
                              failure))
            return nullptr;
        return result_to_python(error, scene, failure, [&](const auto& made) { return scene_instance(cls, made); });
    } catch (...) {
        set_exception_from(std::current_exception(), failure);
    }
    return nullptr;
}

// ---- pick ----

// A packet written without the interpreter lock, as bytes: the error handler's error first, then
// `failure` when nothing was written.
PyObject* scene_packet_bytes(const velt::ErrorHandler& error, const std::vector<uint8_t>& packet, const char* failure) {
    // Tested before the empty packet, because a failed build can leave both an error and no bytes;
    // the other order would replace the precise message with the general one.
    if (raise_error_handler(error)) return nullptr;
    if (packet.empty()) {
        PyErr_SetString(PyExc_RuntimeError, failure);
        return nullptr;
    }
    // Copies the packet into a new bytes object, so for a moment both exist. scene_written_packet
    // avoids this second buffer when the size is known beforehand.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet.data()),
                                     static_cast<Py_ssize_t>(packet.size()));
}

// A packet laid out by `prepare` (taking the error handler) without the interpreter lock, as bytes:
// the bytes object is made with the lock and the packet written into it without, so a large
// packet is never zero-filled nor copied. The handler's error first, then `failure` when nothing
// was laid out.
template <class Prepare>
PyObject* scene_written_packet(Prepare&& prepare, const char* failure) {
    velt::ErrorHandler error;
    std::unique_ptr<velt::ViewportPacketWriter> packet;
    // Phase one lays the packet out and fixes its size without the lock. The || order matters:
    // when the call itself has failed, a Python error is already pending and the handler is not
    // consulted.
    if (!run_without_lock([&] { packet = prepare(error); }, failure) || raise_error_handler(error)) return nullptr;
    if (!packet || packet->size() == 0) {
        PyErr_SetString(PyExc_RuntimeError, failure);
        return nullptr;
    }
    // The length is unsigned 64-bit while Python sizes are signed, so a packet over PY_SSIZE_T_MAX
    // would turn negative in the cast below.
    if (packet->size() > uint64_t(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    // A null source makes Python allocate the bytes without setting their contents. Until the
    // write has finished, the object must not be handed to other code.
    PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(packet->size())));
    if (!bytes) return nullptr;
    uint8_t* at = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    // Phase two writes straight into the new object. This is allowed without the lock because no
    // other code has a reference to it yet, and `at` stays valid because `bytes` holds it. The
    // writer must fill exactly size() bytes.
    if (!run_without_lock(
            [&] {
                packet->write(at);
                // The writer is destroyed inside the unlocked part, so freeing what it holds does
                // not keep other Python threads waiting.
                packet.reset();
            },
            failure))
        return nullptr;
    return bytes.release();
}

PyObject* scene_id_list(const std::vector<uint64_t>& ids) { return list_of(ids, scene_unsigned); }

// Turns a hit into a dict, looking up the names behind its cell and layer indexes. The box goes
// out as a flat list of four numbers as they stand in the hit, without the to_user conversion that
// scene_bounds applies.
PyObject* scene_pick_dict(const velt::ViewportScene& scene, const velt::ViewportPickResult& hit) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // An index outside the scene gives an empty name here, and a default layer below, instead of
    // reading past the end of the vector.
    const std::string cell_name = hit.cell < scene.cells.size() ? scene.cells[hit.cell].name : std::string();
    const velt::ViewportLayer layer = hit.layer < scene.layers.size() ? scene.layers[hit.layer] : velt::ViewportLayer();
    if (!scene_put(dict.get(), "cell_id", scene_unsigned(hit.cell)) ||
        !scene_put(dict.get(), "cell_name", text_object(cell_name)) ||
        !scene_put(dict.get(), "geometry_id", scene_unsigned(hit.geometry)) ||
        !scene_put(dict.get(), "layer_id", scene_unsigned(hit.layer)) ||
        !scene_put(dict.get(), "layer", Py_BuildValue("(II)", layer.layer, layer.datatype)) ||
        !scene_put(dict.get(), "layer_name", text_object(layer.name)) ||
        !scene_put(dict.get(), "depth", scene_unsigned(hit.depth)) ||
        !scene_put(dict.get(), "aabb",
                   Py_BuildValue("[dddd]", hit.aabb.min[0], hit.aabb.min[1], hit.aabb.max[0], hit.aabb.max[1])) ||
        !scene_put(dict.get(), "placement_path", scene_id_list(hit.placement_path)) ||
        !scene_put(dict.get(), "repetition_path", scene_id_list(hit.repetition_path)))
        return nullptr;
    return dict.release();
}

// Checks the arguments, turns the filters into C++ vectors and lets scene_written_packet run the
// query. The filter vectors live in this frame until that helper returns, so they outlast both the
// layout and the writing of the packet.
PyObject* viewport_scene_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The format string has no $ mark, so Python itself would accept the options by position.
    // Counting the positional arguments enforces the rule: the four bounds may be positional, a
    // fifth raises TypeError.
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport query options are keyword-only.");
        return nullptr;
    }
    static const char* keywords[] = {"x0", "y0", "x1", "y1", "generation", "max_instances", "max_depth",
                                     "viewport_width", "viewport_height", "min_cell_pixels", "hidden_layers",
                                     "hidden_cells", "hidden_references", nullptr};
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    // These values stand when the caller leaves the options out, because the parser writes only to
    // the arguments it receives.
    unsigned long long generation = 0, max_instances = 200000, max_depth = 0;
    double viewport_width = 0.0, viewport_height = 0.0, min_cell_pixels = 0.0;
    PyObject* hidden_layers_object = Py_None;
    PyObject* hidden_cells_object = Py_None;
    PyObject* hidden_references_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dddd|KKKdddOOO:query", const_cast<char**>(keywords), &x0, &y0,
                                     &x1, &y1, &generation, &max_instances, &max_depth, &viewport_width,
                                     &viewport_height, &min_cell_pixels, &hidden_layers_object, &hidden_cells_object,
                                     &hidden_references_object))
        return nullptr;
    // NaN makes every ordering comparison false, so it would slip through later range tests; it is
    // stopped here along with the infinities. The order of the corners is not checked: x0 may be
    // greater than x1.
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) {
        PyErr_SetString(PyExc_ValueError, "Viewport query bounds must be finite.");
        return nullptr;
    }
    // The finite tests are needed beside the sign tests, since neither NaN nor positive infinity
    // is less than 0. Zero is accepted and is also the default.
    if (!std::isfinite(viewport_width) || !std::isfinite(viewport_height) || !std::isfinite(min_cell_pixels) ||
        viewport_width < 0.0 || viewport_height < 0.0 || min_cell_pixels < 0.0) {
        PyErr_SetString(PyExc_ValueError,
                        "Viewport dimensions and minimum cell pixels must be finite and non-negative.");
        return nullptr;
    }
    try {
        std::vector<std::pair<uint32_t, uint32_t>> hidden_layers;
        velt::ViewportFilters filters;
        // The 0 lifts the limit on hidden layers for a query; the limits on cells and reference
        // paths still apply. This has to finish before the lock is released, because it iterates
        // Python objects.
        if (!parse_visibility_arguments(hidden_layers_object, hidden_cells_object, hidden_references_object, 0,
                                        hidden_layers, filters))
            return nullptr;
        const velt::ViewportScene& scene = scene_of(self);
        return scene_written_packet(
            [&](velt::ErrorHandler& error) {
                return scene.prepare_query(x0, y0, x1, y1, generation, max_instances, max_depth, viewport_width,
                                           viewport_height, min_cell_pixels, hidden_layers, filters, error);
            },
            "Unable to query viewport scene.");
    } catch (...) {
        set_exception_from(std::current_exception(), "Unable to query viewport scene.");
    }
    return nullptr;
}

// The resident-cell assets packet, built with the interpreter lock released.
PyObject* viewport_scene_assets(PyObject* self, PyObject* args, PyObject* kwargs) {
    unsigned long long generation = 0;
    if (!parse_one_argument(args, kwargs, "|K:assets", "generation", generation)) return nullptr;
    try {
        const velt::ViewportScene& scene = scene_of(self);
        velt::ErrorHandler error;
        std::vector<uint8_t> packet;
        // Unlike a query, the packet is built whole in a vector and copied to bytes afterwards, so
        // its size need not be known in advance.
        if (!run_without_lock([&] { packet = scene.assets(generation, error); }, "Unable to build viewport assets."))
            return nullptr;
        return scene_packet_bytes(error, packet, "Unable to build viewport assets.");
    } catch (...) {
        set_exception_from(std::current_exception(), "Unable to build viewport assets.");
    }
    return nullptr;
}

// Takes the same route as a query up to the filters, then runs the search without the lock and
// builds the result dict with it. The answer is one hit or None, not a packet.
PyObject* viewport_scene_pick(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Only x and y may be positional, so a third positional argument raises TypeError instead of
    // being taken as max_depth.
    if (PyTuple_GET_SIZE(args) > 2) {
        PyErr_SetString(PyExc_TypeError, "Viewport pick options are keyword-only.");
        return nullptr;
    }
    static const char* keywords[] = {"x", "y", "max_depth", "hidden_layers", "hidden_cells", "hidden_references",
                                     nullptr};
    double x = 0.0, y = 0.0;
    unsigned long long max_depth = 0;
    PyObject* hidden_layers_object = Py_None;
    PyObject* hidden_cells_object = Py_None;
    PyObject* hidden_references_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd|KOOO:pick", const_cast<char**>(keywords), &x, &y, &max_depth,
                                     &hidden_layers_object, &hidden_cells_object, &hidden_references_object))
        return nullptr;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        PyErr_SetString(PyExc_ValueError, "Viewport pick position must be finite.");
        return nullptr;
    }
    try {
        std::vector<std::pair<uint32_t, uint32_t>> hidden_layers;
        velt::ViewportFilters filters;
        if (!parse_visibility_arguments(hidden_layers_object, hidden_cells_object, hidden_references_object, 0,
                                        hidden_layers, filters))
            return nullptr;
        // The instance keeps the scene alive while the lock is released.
        const velt::ViewportScene& scene = scene_of(self);
        velt::ErrorHandler error;
        velt::ViewportPickResult hit;
        bool found = false;
        if (!run_without_lock([&] { found = scene.pick(max_depth, hidden_layers, filters, error, hit, x, y); },
                              "Unable to pick viewport scene."))
            return nullptr;
        // The error comes before the `found` test: a search that failed also leaves `found` false,
        // and would otherwise look like an empty spot.
        if (raise_error_handler(error)) return nullptr;
        if (!found) Py_RETURN_NONE;
        return scene_pick_dict(scene, hit);
    } catch (...) {
        set_exception_from(std::current_exception(), "Unable to pick viewport scene.");
    }
    return nullptr;
}

// ---- tree and occurrence boxes ----

PyObject* scene_box_tuple(const velt::RealBox& box) {
    // Flat order (x0, y0, x1, y1) with the values unchanged, in contrast to scene_bounds, which
    // nests the corners and converts them to user units.
    return Py_BuildValue("(dddd)", box.min[0], box.min[1], box.max[0], box.max[1]);
}

PyObject* scene_box_list(const std::vector<velt::RealBox>& boxes) { return list_of(boxes, scene_box_tuple); }

// Declared ahead because the two functions call each other: a node lists its references, and each
// reference holds a child node. The recursion goes as deep as the built node tree.
PyObject* tree_node_dict(const velt::ViewportScene& scene, const velt::ViewportTreeNode& node, bool by_reference);

// Builds one dict per reference, with the whole subtree below it under "child". An error deep in
// the tree returns null through each level, and the owners on the way free the partial lists and
// dicts.
PyObject* tree_references(const velt::ViewportScene& scene, const velt::ViewportTreeNode& node, bool by_reference) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const velt::ViewportTreeReference& reference : node.references) {
        PyRef item(PyDict_New());
        if (!item || !scene_put(item.get(), "child", tree_node_dict(scene, reference.child, by_reference)))
            return nullptr;
        // A placeholder stands for references left out of the tree, so there is no single
        // placement to describe and its entry holds "child" alone. Readers must test the child's
        // "placeholder" key before they ask for "placement_id".
        if (!reference.child.placeholder &&
            (!scene_put(item.get(), "placement_id", scene_unsigned(reference.placement_id)) ||
             !scene_put(item.get(), "reference_index", scene_unsigned(reference.reference_index)) ||
             !scene_put(item.get(), "columns", scene_unsigned(reference.columns)) ||
             !scene_put(item.get(), "rows", scene_unsigned(reference.rows))))
            return nullptr;
        if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* tree_node_dict(const velt::ViewportScene& scene, const velt::ViewportTreeNode& node, bool by_reference) {
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    // Must be handled before the cell lookup below, which would otherwise use the `cell` of a node
    // that stands for no cell. The dict has no "cell_id", but keeps the name, counts and an empty
    // reference list, so code that displays nodes can treat it much like the others.
    if (node.placeholder) {
        // With `hidden` at 12 the name reads "... +12 more references (not shown)". The "offset"
        // entry below carries the node's own offset, a separate number from this count.
        PyRef name(PyUnicode_FromFormat("... +%zu more references (not shown)", static_cast<size_t>(node.hidden)));
        if (!name || !scene_put(dict.get(), "name", name.release()) ||
            !scene_put(dict.get(), "shared", scene_bool(false)) ||
            !scene_put(dict.get(), "geometry_count", scene_unsigned(0)) ||
            !scene_put(dict.get(), "effective_geometry_count", scene_unsigned(0)) ||
            !scene_put(dict.get(), "placeholder", scene_bool(true)) ||
            !scene_put(dict.get(), "offset", scene_unsigned(node.offset)) ||
            !scene_put(dict.get(), "truncated", scene_bool(true)) ||
            !scene_put(dict.get(), "references", PyList_New(0)) ||
            (by_reference && !scene_put(dict.get(), "bboxes", PyList_New(0))))
            return nullptr;
        return dict.release();
    }
    // The index is used without a range test, so a node that is not a placeholder must refer to a
    // cell of this same scene.
    const velt::ViewportCell& cell = scene.cells[node.cell];
    if (!scene_put(dict.get(), "cell_id", scene_unsigned(node.cell)) ||
        !scene_put(dict.get(), "name", text_object(cell.name)) ||
        !scene_put(dict.get(), "shared", scene_bool(node.shared)) ||
        !scene_put(dict.get(), "geometry_count", scene_unsigned(cell.geometry_range.count)) ||
        !scene_put(dict.get(), "effective_geometry_count", scene_unsigned(cell.effective_geometry_count)))
        return nullptr;
    // The box keys exist only in by-reference mode. Their absence means that boxes were not asked
    // for; an empty list means that there are none to show.
    if (by_reference && (!scene_put(dict.get(), "bboxes", scene_box_list(node.bboxes)) ||
                         !scene_put(dict.get(), "bboxes_truncated", scene_bool(node.bboxes_truncated))))
        return nullptr;
    if (!scene_put(dict.get(), "references", tree_references(scene, node, by_reference)) ||
        !scene_put(dict.get(), "truncated", scene_bool(node.truncated)))
        return nullptr;
    return dict.release();
}

// Reads an unsigned placement id of a tree path.
bool tree_path_item(PyObject* item, uint64_t& out) {
    // The value 18446744073709551615 equals the error mark, so the pending exception decides. A
    // negative or oversized integer raises in the conversion and returns false.
    out = PyLong_AsUnsignedLongLong(item);
    return !(out == static_cast<uint64_t>(-1) && PyErr_Occurred());
}

// Checks the options, builds the node tree in C++ and then copies it into nested dicts. All of
// this keeps the interpreter lock, so the cap on max_nodes also bounds how long other threads
// wait.
PyObject* viewport_scene_tree(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"by_reference", "path", "max_nodes", "offset", "max_depth", nullptr};
    int by_reference = 0;
    PyObject* path = Py_None;
    Py_ssize_t max_nodes = static_cast<Py_ssize_t>(velt::viewport_tree_max_nodes);
    Py_ssize_t offset = 0;
    PyObject* max_depth = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pOnnO:tree", const_cast<char**>(keywords), &by_reference, &path,
                                     &max_nodes, &offset, &max_depth))
        return nullptr;
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    // Comes before the argument checks, so a failed scene raises RuntimeError even when an
    // argument is wrong as well.
    if (!scene_sound(scene)) return nullptr;
    if (max_nodes <= 0) {
        PyErr_SetString(PyExc_ValueError, "'max_nodes' must be greater than zero.");
        return nullptr;
    }
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "'offset' must not be negative.");
        return nullptr;
    }
    velt::ViewportTreeOptions options;
    options.by_reference = by_reference != 0;
    // A larger request is lowered to the limit without an error, and the "truncated" entries show
    // where the tree was cut. The cast is lossless because zero and negative values have already
    // been refused.
    options.max_nodes = std::min<uint64_t>(static_cast<uint64_t>(max_nodes), velt::viewport_tree_max_nodes);
    options.offset = static_cast<uint64_t>(offset);
    // None leaves the default depth of the options in place. An explicit depth over the limit
    // raises, unlike max_nodes, which is lowered.
    if (max_depth != Py_None) {
        const size_t depth = PyLong_AsSize_t(max_depth);
        if (depth == static_cast<size_t>(-1) && PyErr_Occurred()) return nullptr;
        if (depth > velt::viewport_tree_depth_limit) {
            PyErr_SetString(PyExc_ValueError, "'max_depth' exceeds the tree depth limit.");
            return nullptr;
        }
        options.max_depth = depth;
    }
    if (path != Py_None) {
        // A string is a sequence as well, so it is refused by name; otherwise the error would come
        // later and speak of a single character instead of the argument.
        if (!PySequence_Check(path) || PyUnicode_Check(path) || PyBytes_Check(path)) {
            PyErr_SetString(PyExc_TypeError, "'path' must be a sequence of placement IDs.");
            return nullptr;
        }
        // PySequence_Fast gives a list or tuple whose items are borrowed references. They need no
        // release, but are valid only while `items` lives.
        PyRef items(PySequence_Fast(path, "'path' must be a sequence of placement IDs."));
        if (!items) return nullptr;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
        for (Py_ssize_t k = 0; k < count; ++k) {
            uint64_t id;
            if (!tree_path_item(PySequence_Fast_GET_ITEM(items.get(), k), id)) return nullptr;
            options.path.push_back(id);
        }
    }
    velt::ViewportTreeNode root;
    std::string argument_error;
    velt::ErrorHandler error;
    // Failures come back in two ways: `error` for trouble with the scene and `argument_error` for
    // values that do not fit it, such as a path. The first is raised before the result is looked
    // at.
    const bool built = velt::build_viewport_tree(scene, options, root, argument_error, error);
    if (raise_error_handler(error)) return nullptr;
    if (!built) {
        // An argument message becomes a ValueError, since the caller can correct it. A failure
        // without any message falls back to a general RuntimeError.
        if (argument_error.empty())
            PyErr_SetString(PyExc_RuntimeError, "Unable to query viewport scene.");
        else
            PyErr_SetString(PyExc_ValueError, argument_error.c_str());
        return nullptr;
    }
    PyRef result(tree_node_dict(scene, root, options.by_reference));
    // The scene is checked once more after its data has been read. If it failed in the meantime,
    // the finished tree is dropped and the error raised instead of returning doubtful records.
    if (!result || !scene_sound(scene)) return nullptr;
    return result.release();
    KELVARA_CATCH(nullptr)
}

// Collects the boxes with the lock held and returns them as a list of flat tuples. A cell that is
// found but has no boxes gives an empty list, not an error.
PyObject* viewport_scene_cell_bboxes(PyObject* self, PyObject* args, PyObject* kwargs) {
    unsigned long long cell_id = 0;
    if (!parse_one_argument(args, kwargs, "K:cell_bboxes", "cell_id", cell_id)) return nullptr;
    try {
        const velt::ViewportScene& scene = scene_of(self);
        if (!scene_sound(scene)) return nullptr;
        // Cell IDs are indexes into scene.cells, so with 3 cells the valid IDs are 0 to 2 and an
        // ID of 3 raises ValueError.
        if (cell_id >= scene.cells.size()) {
            PyErr_SetString(PyExc_ValueError, "'cell_id' is out of range.");
            return nullptr;
        }
        std::vector<velt::RealBox> boxes;
        velt::ErrorHandler error;
        // `found` only says whether the call succeeded; the boxes arrive through the reference,
        // and the callback below reads them from there.
        const bool found = velt::viewport_cell_bboxes(scene, cell_id, boxes, error);
        return result_to_python(error, found, "Unable to build cell bounding boxes.",
                                [&](bool) { return scene_box_list(boxes); });
    } catch (...) {
        set_exception_from(std::current_exception(), "Unable to build cell bounding boxes.");
    }
    return nullptr;
}

// ---- raster ----

PyObject* viewport_scene_raster(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"viewport_world_x0", "viewport_world_y0", "viewport_world_x1",
                                     "viewport_world_y1", "generation",        "content_width",
                                     "content_height",    "viewport_width",    "viewport_height",
                                     "viewport_pixel_x",  "viewport_pixel_y",  "effective_dpr",
                                     "display_mode",      "max_depth",         "hidden_layers",
                                     "hidden_cells",      "hidden_references", nullptr};
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport raster options are keyword-only.");
        return nullptr;
    }
    velt::ViewportRasterRequest request;
    // Whole numbers arrive as plain objects and are converted below by a call that raises for
    // negative or oversized values. The slots follow the keyword order, with max_depth last
    // because it stands after the ratio and the mode.
    PyObject* integers[8] = {};
    const char* mode = nullptr;
    // Starts as null, not None, because this argument is required: the parser either sets it or
    // fails. The two filters after the | in the format are optional and so need a default.
    PyObject* hidden_layers = nullptr;
    PyObject* hidden_cells = Py_None;
    PyObject* hidden_references = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddddOOOOOOOdsOO|OO:raster", const_cast<char**>(keywords),
                                     &request.x0, &request.y0, &request.x1, &request.y1, &integers[0], &integers[1],
                                     &integers[2], &integers[3], &integers[4], &integers[5], &integers[6],
                                     &request.effective_dpr, &mode, &integers[7], &hidden_layers, &hidden_cells,
                                     &hidden_references))
        return nullptr;
    try {
        // The order must match the slots above one by one: integers[0] is the generation and
        // integers[7] is max_depth. A swap would still compile and would store values in the wrong
        // fields.
        uint64_t* targets[8] = {&request.generation,      &request.content_width,   &request.content_height,
                                &request.viewport_width,  &request.viewport_height, &request.viewport_pixel_x,
                                &request.viewport_pixel_y, &request.max_depth};
        for (int k = 0; k < 8; ++k) {
            *targets[k] = PyLong_AsUnsignedLongLong(integers[k]);
            if (*targets[k] == static_cast<uint64_t>(-1) && PyErr_Occurred()) return nullptr;
        }
        // The parser accepts NaN and infinity as floats. They are stopped here because the size
        // checks below cover only the integer fields. The sign of the ratio is not tested.
        for (double v : {request.x0, request.y0, request.x1, request.y1, request.effective_dpr})
            if (!std::isfinite(v)) {
                PyErr_SetString(PyExc_ValueError, "Viewport raster bounds and DPR must be finite.");
                return nullptr;
            }
        // A read-only alias that keeps the long condition short; it refers to the same request, so
        // the values converted above are visible through it.
        const velt::ViewportRasterRequest& q = request;
        // The content must fit in the viewport from its pixel offset on. With a viewport 800 wide
        // and an offset of 100, a content width of 700 passes and 701 is refused. The offset is
        // compared with the viewport first, because 800 - 900 in unsigned arithmetic would wrap to
        // a huge number and pass. Written as a subtraction, the test also avoids overflow in
        // offset plus width.
        if (q.content_width < 1 || q.content_width > velt::raster_max_content_size || q.content_height < 1 ||
            q.content_height > velt::raster_max_content_size || q.viewport_width < 1 ||
            q.viewport_width > velt::raster_max_viewport_size || q.viewport_height < 1 ||
            q.viewport_height > velt::raster_max_viewport_size || q.viewport_pixel_x > q.viewport_width ||
            q.viewport_pixel_y > q.viewport_height || q.viewport_width - q.viewport_pixel_x < q.content_width ||
            q.viewport_height - q.viewport_pixel_y < q.content_height) {
            PyErr_SetString(PyExc_ValueError, "Viewport raster dimensions are outside the supported range.");
            return nullptr;
        }
        if (q.max_depth > velt::raster_max_depth) {
            PyErr_SetString(PyExc_ValueError, "Viewport raster depth exceeds the supported range.");
            return nullptr;
        }
        // The comparison is exact and case-sensitive, so "Filled" is refused. Copying the text
        // lets == compare characters, where the bare pointers would compare addresses.
        const std::string mode_text(mode);
        if (mode_text == "outline") {
            request.display_mode = velt::RasterOutline;
        } else if (mode_text == "filled") {
            request.display_mode = velt::RasterFilled;
        } else if (mode_text == "hatched") {
            request.display_mode = velt::RasterHatched;
        } else {
            PyErr_SetString(PyExc_ValueError, "Viewport raster display mode must be outline, filled, or hatched.");
            return nullptr;
        }
        // Here the hidden layers have a limit, unlike in query and pick, which pass 0 for any
        // number.
        if (!parse_visibility_arguments(hidden_layers, hidden_cells, hidden_references, velt::raster_max_hidden_layers,
                                        request.hidden_layers, request.filters))
            return nullptr;
        // Takes its own share, so the drawing does not depend on `self` keeping the scene alive
        // while the lock is released.
        std::shared_ptr<velt::ViewportScene> scene = reinterpret_cast<ViewportSceneObject*>(self)->scene;
        velt::ErrorHandler error;
        std::vector<uint8_t> packet;
        if (!run_without_lock([&] { packet = scene->raster(request, error); }, "Unable to rasterize viewport scene."))
            return nullptr;
        return scene_packet_bytes(error, packet, "Unable to rasterize viewport scene.");
    } catch (...) {
        set_exception_from(std::current_exception(), "Unable to rasterize viewport scene.");
    }
    return nullptr;
}

// ---- records ----

PyObject* viewport_scene_metadata(PyObject* self, PyObject*) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    if (!scene_sound(scene)) return nullptr;
    // A scene without a valid top cell still has metadata: a default cell supplies the name, the
    // bounds and the count. Readers should look at "bounds_valid" before they use "bounds".
    const bool has_top = scene.top_cell < scene.cells.size();
    const velt::ViewportCell top = has_top ? scene.cells[scene.top_cell] : velt::ViewportCell{};
    PyRef dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // The || chain ends at the first entry that fails, and the dict is then freed with what it
    // holds. A new entry belongs inside the chain, so that its failure is noticed too.
    if (!scene_put(d, "name", text_object(top.name)) || !scene_put(d, "bounds", scene_bounds(top.bounds)) ||
        !scene_put(d, "bounds_valid", scene_bool(top.bounds_valid)) ||
        !scene_put(d, "file_backed", scene_bool(scene.file_backed)) ||
        !scene_put(d, "cache_hit", scene_bool(scene.cache_hit)) ||
        !scene_put(d, "sidecar_path", text_object(scene.sidecar_path)) ||
        !scene_put(d, "top_cell", scene_unsigned(scene.top_cell)) ||
        !scene_put(d, "cell_count", scene_unsigned(scene.cells.size())) ||
        !scene_put(d, "hierarchy_depth", scene_unsigned(scene.hierarchy_depth)) ||
        !scene_put(d, "layer_count", scene_unsigned(scene.layers.size())) ||
        !scene_put(d, "geometry_count", scene_unsigned(scene.geometry_count())) ||
        !scene_put(d, "placement_count", scene_unsigned(scene.placement_count())) ||
        !scene_put(d, "instance_count", scene_unsigned(scene.instance_count)) ||
        !scene_put(d, "effective_geometry_count", scene_unsigned(top.effective_geometry_count)) ||
        !scene_put(d, "coordinate_count", scene_unsigned(scene.coordinate_count())) ||
        !scene_put(d, "mesh_vertex_count", scene_unsigned(scene.mesh_vertex_count())) ||
        !scene_put(d, "triangle_count", scene_unsigned(scene.triangle_count())) ||
        !scene_put(d, "edge_count", scene_unsigned(scene.edge_count())) ||
        !scene_put(d, "mapped_geometry_bytes", scene_unsigned(scene.mapped_geometry_bytes())) ||
        !scene_put(d, "retained_geometry_bytes", scene_unsigned(scene.retained_geometry_bytes())) ||
        !scene_put(d, "mapped_placement_bytes", scene_unsigned(scene.mapped_placement_bytes())) ||
        !scene_put(d, "retained_placement_bytes", scene_unsigned(scene.retained_placement_bytes())) ||
        !scene_put(d, "direct_field_path", text_object(scene.direct_field_path)) ||
        !scene_put(d, "direct_field_cache_hit", scene_bool(scene.direct_field_cache_hit)) ||
        !scene_put(d, "direct_field_width", scene_unsigned(scene.direct_field_width())) ||
        !scene_put(d, "direct_field_height", scene_unsigned(scene.direct_field_height())) ||
        !scene_put(d, "direct_field_plane_count", scene_unsigned(scene.direct_field_plane_count())) ||
        !scene_put(d, "mapped_direct_field_bytes", scene_unsigned(scene.mapped_direct_field_bytes())) ||
        !scene_put(d, "retained_direct_field_bytes", scene_unsigned(scene.retained_direct_field_bytes())) ||
        !scene_put(d, "label_count", scene_unsigned(scene.labels.size())) ||
        !scene_put(d, "port_count", scene_unsigned(scene.ports.size())) ||
        !scene_put(d, "connection_count", scene_unsigned(scene.connections.size())))
        return nullptr;
    return dict.release();
    KELVARA_CATCH(nullptr)
}

// The list position, the "id" and the index used by "cell_id", "parent_cell" and "child_cell" are
// the same number. The range entries are (first, count) pairs.
PyObject* viewport_scene_cells(PyObject* self, PyObject*) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    if (!scene_sound(scene)) return nullptr;
    return scene_record_list(scene.cells.size(), [&](PyObject* d, uint64_t k) {
        const velt::ViewportCell& cell = scene.cells[k];
        return scene_put(d, "name", text_object(cell.name)) && scene_put(d, "bounds", scene_bounds(cell.bounds)) &&
               scene_put(d, "bounds_valid", scene_bool(cell.bounds_valid)) &&
               scene_put(d, "geometry_slot", PyLong_FromLongLong(cell.geometry_slot)) &&
               scene_put(d, "geometry_range", scene_range(cell.geometry_range)) &&
               scene_put(d, "placement_range", scene_range(cell.placement_range)) &&
               scene_put(d, "label_range", scene_range(cell.label_range)) &&
               scene_put(d, "port_range", scene_range(cell.port_range)) &&
               scene_put(d, "connection_range", scene_range(cell.connection_range)) &&
               scene_put(d, "effective_geometry_count", scene_unsigned(cell.effective_geometry_count)) &&
               scene_put(d, "effective_instance_count", scene_unsigned(cell.effective_instance_count));
    });
    KELVARA_CATCH(nullptr)
}

// The position in the table is the stored pattern number: 0 is "solid" and 4 is "/". Entries must
// not be reordered, and a new one needs the bound of 16 raised with it. Numbers outside the table
// give an empty string.
const char* scene_pattern_name(uint32_t pattern) {
    static const char* const names[] = {"solid", "hollow", "\\", "\\\\", "/", "//", "|", "||",
                                        "-",     "=",      "x",  "xx",   "+", "++", ".", ":"};
    return pattern < 16 ? names[pattern] : "";
}

PyObject* viewport_scene_layers(PyObject* self, PyObject*) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    if (!scene_sound(scene)) return nullptr;
    return scene_record_list(scene.layers.size(), [&](PyObject* d, uint64_t k) {
        const velt::ViewportLayer& layer = scene.layers[k];
        return scene_put(d, "layer", Py_BuildValue("(II)", layer.layer, layer.datatype)) &&
               scene_put(d, "name", text_object(layer.name)) &&
               scene_put(d, "description", text_object(layer.description)) &&
               scene_put(d, "color",
                         Py_BuildValue("(iiii)", layer.color[0], layer.color[1], layer.color[2], layer.color[3])) &&
               scene_put(d, "pattern", PyUnicode_FromString(scene_pattern_name(layer.pattern)));
    });
    KELVARA_CATCH(nullptr)
}

// Indexed by the stored type number, so the order is fixed: 2 is "polygon". A number of 4 or more
// reads "unknown" instead of running past the table.
const char* scene_source_type_name(uint32_t type) {
    static const char* const names[] = {"rectangle", "circle", "polygon", "path"};
    return type < 4 ? names[type] : "unknown";
}

// Returns the records along with the flat arrays that their ranges point into. A record's
// "coordinate_range" of (10, 4) names rows 10 to 13 of "coordinates". Each part is owned until the
// final dict is built, so a failure at one step frees all the earlier ones.
PyObject* viewport_scene_geometry(PyObject* self, PyObject*) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    if (!scene_sound(scene)) return nullptr;
    PyRef records(scene_record_list(scene.geometry_count(), [&](PyObject* d, uint64_t k) {
        // The geometry comes back by value from an accessor instead of from a vector, so the
        // record is built from a local copy.
        const velt::ViewportGeometry g = scene.geometry(k);
        return scene_put(d, "cell", scene_unsigned(g.cell)) && scene_put(d, "layer", scene_unsigned(g.layer)) &&
               scene_put(d, "source_type", PyUnicode_FromString(scene_source_type_name(g.source_type))) &&
               scene_put(d, "bounds", scene_bounds(g.bounds)) &&
               scene_put(d, "coordinate_range", scene_range(g.coordinate_range)) &&
               scene_put(d, "ring_range", scene_range(g.ring_range)) &&
               scene_put(d, "mesh_vertex_range", scene_range(g.mesh_vertex_range)) &&
               scene_put(d, "triangle_range", scene_range(g.triangle_range)) &&
               scene_put(d, "edge_range", scene_range(g.edge_range));
    }));
    if (!records) return nullptr;
    // Integer core coordinates become doubles in user units, one row per point. The mesh vertices
    // below are already real numbers but go through the same conversion, so both arrays share one
    // unit.
    PyRef coordinates(scene_array<double>(scene.coordinate_count(), 2, NPY_FLOAT64, [&](uint64_t r, double* row) {
        const velt::IntVec2 p = scene.coordinate(r);
        row[0] = velt::to_user(p[0]);
        row[1] = velt::to_user(p[1]);
    }));
    if (!coordinates) return nullptr;
    // Zero columns makes this a flat array with one entry per ring, so the callback writes row[0]
    // only.
    PyRef ring_ends(scene_array<uint64_t>(scene.ring_end_count(), 0, NPY_UINT64,
                                          [&](uint64_t r, uint64_t* row) { row[0] = scene.ring_end(r); }));
    if (!ring_ends) return nullptr;
    PyRef vertices(scene_array<double>(scene.mesh_vertex_count(), 2, NPY_FLOAT64, [&](uint64_t r, double* row) {
        const velt::RealVec2 p = scene.mesh_vertex(r);
        row[0] = velt::to_user(p[0]);
        row[1] = velt::to_user(p[1]);
    }));
    if (!vertices) return nullptr;
    // The row has room for exactly three indexes, so triangle() must return three values; the copy
    // runs to the end of what it gets. The edges below follow the same rule with two.
    PyRef triangles(scene_array<uint64_t>(scene.triangle_count(), 3, NPY_UINT64, [&](uint64_t r, uint64_t* row) {
        const auto t = scene.triangle(r);
        std::copy(t.begin(), t.end(), row);
    }));
    if (!triangles) return nullptr;
    PyRef edges(scene_array<uint64_t>(scene.edge_count(), 2, NPY_UINT64, [&](uint64_t r, uint64_t* row) {
        const auto e = scene.edge(r);
        std::copy(e.begin(), e.end(), row);
    }));
    // All the reading is done by now, so a failure that appeared during it is caught here, before
    // the arrays are handed out.
    if (!edges || !scene_sound(scene)) return nullptr;
    PyRef dict(PyDict_New());
    // release() passes each object to scene_put, which frees it even if the insertion fails.
    // Objects further down the chain have not been released yet and remain with their own owners,
    // so nothing is freed twice or lost.
    if (!dict || !scene_put(dict.get(), "records", records.release()) ||
        !scene_put(dict.get(), "coordinates", coordinates.release()) ||
        !scene_put(dict.get(), "ring_ends", ring_ends.release()) ||
        !scene_put(dict.get(), "mesh_vertices", vertices.release()) ||
        !scene_put(dict.get(), "triangles", triangles.release()) || !scene_put(dict.get(), "edges", edges.release()))
        return nullptr;
    return dict.release();
    KELVARA_CATCH(nullptr)
}

// One record per stored placement: an array of 3 columns and 2 rows stays a single record with its
// counts and spacing, and is not spread out into 6.
PyObject* viewport_scene_placements(PyObject* self, PyObject*) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    if (!scene_sound(scene)) return nullptr;
    PyRef list(scene_record_list(scene.placement_count(), [&](PyObject* d, uint64_t k) {
        const velt::ViewportPlacement p = scene.placement(k);
        return scene_put(d, "parent_cell", scene_unsigned(p.parent_cell)) &&
               scene_put(d, "child_cell", scene_unsigned(p.child_cell)) &&
               scene_put(d, "origin", scene_point(p.origin)) &&
               scene_put(d, "rotation", PyFloat_FromDouble(p.rotation)) &&
               scene_put(d, "scaling", PyFloat_FromDouble(p.scaling)) &&
               scene_put(d, "x_reflection", scene_bool(p.x_reflection)) &&
               scene_put(d, "columns", scene_unsigned(p.columns)) && scene_put(d, "rows", scene_unsigned(p.rows)) &&
               scene_put(d, "spacing", scene_point(p.spacing));
    }));
    // The placements are read one by one through an accessor, so the scene is checked again before
    // the list is returned.
    if (!list || !scene_sound(scene)) return nullptr;
    return list.release();
    KELVARA_CATCH(nullptr)
}

// The number packs a row and a column as row * 4 + column: 5 is row 1, column 1, the centre "O",
// and 10 is row 2, column 2, "SE". The empty strings at 3 and 7 fill the unused fourth column and
// must stay, or the later names would shift.
const char* scene_anchor_name(uint32_t anchor) {
    static const char* const names[] = {"NW", "N", "NE", "", "W", "O", "E", "", "SW", "S", "SE"};
    return anchor < 11 ? names[anchor] : "";
}

// Labels are held in a vector of the scene, so the check at the start is enough here and no second
// one follows. "cell" and "layer" are indexes into the lists from the cells and layers methods.
PyObject* viewport_scene_labels(PyObject* self, PyObject*) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    if (!scene_sound(scene)) return nullptr;
    return scene_record_list(scene.labels.size(), [&](PyObject* d, uint64_t k) {
        const velt::ViewportLabel& label = scene.labels[k];
        return scene_put(d, "cell", scene_unsigned(label.cell)) && scene_put(d, "layer", scene_unsigned(label.layer)) &&
               scene_put(d, "text", text_object(label.text)) && scene_put(d, "origin", scene_point(label.origin)) &&
               scene_put(d, "rotation", PyFloat_FromDouble(label.rotation)) &&
               scene_put(d, "scaling", PyFloat_FromDouble(label.scaling)) &&
               scene_put(d, "anchor", PyUnicode_FromString(scene_anchor_name(label.anchor))) &&
               scene_put(d, "x_reflection", scene_bool(label.x_reflection));
    });
    KELVARA_CATCH(nullptr)
}

// Indexed by the stored kind number; the table and the bound of 3 must change together. Other
// numbers read "unknown".
const char* scene_port_kind_name(uint32_t kind) {
    static const char* const names[] = {"planar", "gaussian", "fiber"};
    return kind < 3 ? names[kind] : "unknown";
}

PyObject* viewport_scene_ports(PyObject* self, PyObject*) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    if (!scene_sound(scene)) return nullptr;
    return scene_record_list(scene.ports.size(), [&](PyObject* d, uint64_t k) {
        const velt::ViewportPort& port = scene.ports[k];
        // The direction is the angle of the vector's x and y parts in degrees, from -180 to 180:
        // (0, 1) gives 90 and (-1, 0) gives 180. The z part plays no role, and a vector with x and
        // y both zero gives 0 instead of an error.
        const double direction = std::atan2(port.input_vector[1], port.input_vector[0]) * 180.0 / M_PI;
        return scene_put(d, "cell", scene_unsigned(port.cell)) && scene_put(d, "name", text_object(port.name)) &&
               scene_put(d, "kind", PyUnicode_FromString(scene_port_kind_name(port.kind))) &&
               scene_put(d, "center",
                         Py_BuildValue("(ddd)", velt::to_user(port.center[0]), velt::to_user(port.center[1]),
                                       velt::to_user(port.center[2]))) &&
               scene_put(d, "input_vector",
                         Py_BuildValue("(ddd)", port.input_vector[0], port.input_vector[1], port.input_vector[2])) &&
               scene_put(d, "input_direction", PyFloat_FromDouble(direction)) &&
               scene_put(d, "bend_radius", PyFloat_FromDouble(velt::to_user(port.bend_radius))) &&
               scene_put(d, "width", PyFloat_FromDouble(velt::to_user(port.width))) &&
               scene_put(d, "electrical", scene_bool(port.electrical)) &&
               scene_put(d, "extended", scene_bool(port.extended)) &&
               scene_put(d, "inverted", scene_bool(port.inverted));
    });
    KELVARA_CATCH(nullptr)
}

// Each record describes a link between two ends, with the names, centres and normals listed in the
// same order, so index 0 of each belongs to the same end.
PyObject* viewport_scene_connections(PyObject* self, PyObject*) {
    KELVARA_TRY
    const velt::ViewportScene& scene = scene_of(self);
    if (!scene_sound(scene)) return nullptr;
    return scene_record_list(scene.connections.size(), [&](PyObject* d, uint64_t k) {
        const velt::ViewportConnection& c = scene.connections[k];
        return scene_put(d, "cell", scene_unsigned(c.cell)) &&
               scene_put(d, "definition_id", scene_unsigned(c.definition_id)) &&
               scene_put(d, "endpoint_names",
                         Py_BuildValue("(NN)", text_object(c.endpoint_names[0]), text_object(c.endpoint_names[1]))) &&
               scene_put(d, "centers",
                         Py_BuildValue("((dd)(dd))", velt::to_user(c.centers[0]), velt::to_user(c.centers[1]),
                                       velt::to_user(c.centers[2]), velt::to_user(c.centers[3]))) &&
               scene_put(d, "normals",
                         Py_BuildValue("((dd)(dd))", c.normals[0], c.normals[1], c.normals[2], c.normals[3]));
    });
    KELVARA_CATCH(nullptr)
}

// The whole scene as a PNG picture for notebooks (kelvara.viewer draws it from a raster packet);
// None, so that the notebook shows the text form instead, when it cannot be drawn.
PyObject* viewport_scene_repr_png(PyObject* self, PyObject*) {
    PyObject* result = nullptr;
    // Imported at call time, so the viewer module is loaded only when a picture is asked for. If
    // the import fails, the later steps are skipped and its exception stays pending for the code
    // below.
    PyRef module(PyImport_ImportModule("kelvara.viewer"));
    if (module) {
        PyRef function(PyObject_GetAttrString(module.get(), "_scene_png"));
        if (function) result = PyObject_CallOneArg(function.get(), self);
    }
    if (result) return result;
    // An interrupt or an exit request must reach the interpreter, so these two are passed on. Each
    // of the three steps leaves an exception when it fails, which is why one is pending here.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) return nullptr;
    // The exception has to be cleared before None is returned, because Python reports an error
    // when a function returns a value with an exception still set.
    PyErr_Clear();
    Py_RETURN_NONE;
}

// Methods with METH_KEYWORDS take three parameters, so they go through KELVARA_METHOD to fit the
// table's function type; the METH_NOARGS ones have the plain two-parameter form. METH_CLASS passes
// the class instead of an instance as the first argument. The null entry marks the end and must
// stay last.
PyMethodDef viewport_scene_methods[] = {
    {"open", KELVARA_METHOD(viewport_scene_open), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "open(path, technology=None, top_cell=None, cache_dir=None)\n--\n\nOpen a GDSII or OASIS layout as an "
     "immutable native viewport snapshot.\n\nThe default cache directory follows XDG_CACHE_HOME or HOME. Pass an "
     "empty\ncache_dir to disable caching. An explicit Technology also disables caching."},
    {"from_component", KELVARA_METHOD(viewport_scene_from_component), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_component(component, technology=None)\n--\n\nBuild an immutable native viewport snapshot from a "
     "Component."},
    {"assets", KELVARA_METHOD(viewport_scene_assets), METH_VARARGS | METH_KEYWORDS,
     "Return the versioned resident-cell asset packet."},
    {"query", KELVARA_METHOD(viewport_scene_query), METH_VARARGS | METH_KEYWORDS,
     "Return a versioned hierarchical viewport packet."},
    {"raster", KELVARA_METHOD(viewport_scene_raster), METH_VARARGS | METH_KEYWORDS,
     "Return a versioned viewport raster packet."},
    {"pick", KELVARA_METHOD(viewport_scene_pick), METH_VARARGS | METH_KEYWORDS,
     "Pick indexed geometry at a world position."},
    {"tree", KELVARA_METHOD(viewport_scene_tree), METH_VARARGS | METH_KEYWORDS,
     "Return immutable hierarchy records, optionally cut at max_depth."},
    {"cell_bboxes", KELVARA_METHOD(viewport_scene_cell_bboxes), METH_VARARGS | METH_KEYWORDS,
     "Return composed world-space occurrence bounds for one cell."},
    {"metadata", viewport_scene_metadata, METH_NOARGS, "metadata(self)\n--\n\nReturn scene bounds and record counts."},
    {"_repr_png_", viewport_scene_repr_png, METH_NOARGS,
     "_repr_png_(self)\n--\n\nThe whole scene rastered at 512 pixels wide, as PNG file bytes."},
    {"cells", viewport_scene_cells, METH_NOARGS, "Return cell records."},
    {"layers", viewport_scene_layers, METH_NOARGS, "Return layer records."},
    {"geometry", viewport_scene_geometry, METH_NOARGS, "Return indexed geometry buffers and records."},
    {"placements", viewport_scene_placements, METH_NOARGS, "Return compact placement records."},
    {"labels", viewport_scene_labels, METH_NOARGS, "Return label records."},
    {"ports", viewport_scene_ports, METH_NOARGS, "Return cell-local port records."},
    {"connections", viewport_scene_connections, METH_NOARGS, "Return resolved virtual connection records."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Defined after the method table, and outside the unnamed namespace to match the extern
// declaration at the top. One function serves both repr() and str().
PyTypeObject viewport_scene_type = make_type<ViewportSceneObject>({
    .name = "extension._ViewportScene",
    .doc = "Immutable native viewport scene.",
    .methods = viewport_scene_methods,
    .dealloc = viewport_scene_dealloc,
    .repr = viewport_scene_repr,
    .str = viewport_scene_repr,
});

namespace {
// A static object whose constructor runs when the library is loaded, before the module can be
// used. It is given the type's address, so the type object must have static lifetime, as it does
// here.
TypeRegistrar register_viewport_scene({type_order::ViewportScene, "_ViewportScene", &viewport_scene_type, true,
                                       nullptr});
}  // namespace

}  // namespace kelvara
