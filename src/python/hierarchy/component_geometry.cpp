// The members of Component that measure it and list what it holds: bounds, centre, size, convex
// hull, structures and labels through the hierarchy, layers in use, dependencies, slice profiles,
// and the read-only views of its own contents.
#include <cstdint>
#include <limits>

#include "core/config.h"
#include "core/units.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "python/geometry/label_type.h"
#include "python/geometry/structure_methods.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/hierarchy_results.h"
#include "python/hierarchy/port_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/hierarchy/terminal_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/member_accessors.h"
#include "python/module/wrapper.h"
#include "solid/port3d.h"

namespace kelvara {

// Turns a box in database units into arrays in user units: `bounds` gives a tuple of two corner
// arrays, while `center` and `size` give one array of two numbers. For a box from (0, 0) to (10,
// 4) the size is built from 10 and 4, each converted by `velt::to_user`. The result is a new
// reference that the caller owns.
PyObject* box_to_python(const velt::IntBox& box, BoxResult kind) {
    if (kind == BoxResult::bounds) {
        PyRef low(user_point_array(box.min));
        if (!low) return nullptr;
        PyRef high(user_point_array(box.max));
        if (!high) return nullptr;
        // PyTuple_Pack takes its own references to both arrays, so `low` and `high` still release
        // theirs on return and nothing leaks.
        return PyTuple_Pack(2, low.get(), high.get());
    }
    // A difference of two int64 bounds may not fit in int64, so it goes to double straight from
    // 128 bits.
    velt::RealVec2 point;
    // With a minimum of -6e18 and a maximum of 6e18 the difference is 1.2e19, above the int64
    // limit of about 9.22e18, so both ends are widened before the subtraction. The centre does not
    // use the widened values: it hands the two original bounds to `velt::half_sum`.
    for (int axis = 0; axis < 2; ++axis) {
        const __int128 a = box.min[axis], b = box.max[axis];
        point[axis] = kind == BoxResult::center ? velt::to_user(velt::half_sum(box.min[axis], box.max[axis]))
                                                : velt::to_user(static_cast<double>(b - a));
    }
    return point_to_python_array(point);
}

// Serves as the list builder both for `get_labels`, through `gather_placed`, and for the `labels`
// view, through `labels_by_layer`, so labels are wrapped the same way in both.
PyObject* labels_to_list(const std::vector<std::shared_ptr<velt::Label>>& labels) {
    return list_of(labels, label_to_python);
}

// Adds the layer of each item to `out`, looking layer names up in `technology`. Items are inserted
// as they are read, so when a later item is refused the earlier ones are already in `out`; a
// caller that gets false must not use the set.
bool parse_layer_filter(PyObject* object, const velt::Technology* technology, const char* type_message,
                        velt::LayerSet& out) {
    return parse_iterable_items(object, type_message, [&](PyObject* item) {
        velt::Layer layer;
        if (!parse_layer(item, technology, "", true, layer)) {
            // The error left by `parse_layer` speaks of a single layer, so it is dropped in favour
            // of one that names the whole `layers` argument. Returning false then stops the
            // iteration with that error set.
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError,
                            "All items in 'layers' must be sequences of 2 non-negative integers or existing layer "
                            "names.");
            return false;
        }
        out.insert(layer);
        return true;
    });
}

namespace {


// The `layers` argument of `bounds` and `convex_hull`: null (no filter) for an absent value or
// None, else `storage` filled.
bool layer_filter(PyObject* object, const velt::Component& component, velt::LayerSet& storage,
                  const velt::LayerSet*& filter) {
    // Reset first, so that the caller sees "no filter" on the early return. When a filter is
    // given, `filter` points into the caller's `storage`, which therefore has to outlive its use.
    filter = nullptr;
    if (!object || object == Py_None) return true;
    if (!parse_layer_filter(object, component.technology.get(),
                            "Argument 'layers' must be an iterable of layers or None.", storage))
        return false;
    // This pointer is non-null even when the iterable held no items: `layers=[]` is a filter that
    // names no layer, which is not the same as `layers=None`.
    filter = &storage;
    return true;
}

// The box over the component with fresh memo tables for this call, measured without the
// interpreter lock; false with the Python error.
bool measure(const std::shared_ptr<velt::Component>& component, bool include_ports, bool include_labels, const velt::LayerSet* layers,
             velt::IntBox& box) {
    velt::ErrorHandler error;
    // The lambda runs while other Python threads may run too, so it touches core objects and
    // locals but no Python object. The caller's shared pointer keeps the component alive until the
    // walk ends, even if its wrapper lets go of it meanwhile.
    return run_without_lock(error, [&] {
        velt::BoundsCache bounds_cache;
        velt::HullCache hull_cache;
        box = component->bounds(include_ports, include_labels, layers, bounds_cache, hull_cache, error);
    });
}

// The box over every layer: the component's kept box while no change could have happened since
// it was measured on the same grid, else a fresh walk, kept when it reported nothing (so any
// warning comes again with the next walk). The walk only reads, so the count and grid read before
// it stamp its box; a change made meanwhile by another thread moves the count and the box is
// measured anew next time.
bool measure_kept(PyObject* self, bool include_ports, bool include_labels, velt::IntBox& box) {
    // A wrapper without a core object has nothing to measure, so the outcome of
    // `check_initialized` becomes the result before the component is read.
    if (!reinterpret_cast<WrapperObject*>(self)->core) return check_initialized(self);
    const std::shared_ptr<velt::Component> component = share_for_reading<velt::Component>(self);
    // The stamp has to be taken before the walk. If the count is 41 here and another thread's
    // change makes it 42 during the walk, the box is kept under 41, while the next call builds its
    // stamp with 42 and so does not take the old box for a current one.
    const velt::KeptBoundsStamp stamp{current_change_count(), velt::config.grid.load()};
    std::optional<velt::IntBox> kept;
    // The return value tells whether there is an entry, and the optional tells what was measured.
    // A hit may carry an empty optional, which means the walk found no box at all; that answer is
    // reused like any other and becomes a default box.
    if (component->kept_bounds.find(include_ports, include_labels, stamp, kept)) {
        box = kept.value_or(velt::IntBox{});
        return true;
    }
    velt::ErrorHandler error;
    // If the walk fails, the function returns before `keep` is reached, so a failed measurement
    // leaves neither a kept entry nor a changed `box`.
    if (!run_reading_without_lock(error, [&] {
            velt::BoundsCache bounds_cache;
            velt::HullCache hull_cache;
            kept = component->measure(include_ports, include_labels, nullptr, bounds_cache, hull_cache, error);
        }))
        return false;
    if (error.level == velt::ErrorHandler::None)
        component->kept_bounds.keep(include_ports, include_labels, stamp, kept);
    // Same conversion as on a hit, so a component without a box gives the same answer whether it
    // was just measured or found in the kept entries.
    box = kept.value_or(velt::IntBox{});
    return true;
}

// Takes one of two routes. Without a layer filter it goes through `measure_kept`, which may answer
// without a walk. With a filter it calls `measure`, which walks the hierarchy on each call,
// because kept boxes are looked up by the two include flags and the stamp and have no place for a
// set of layers.
PyObject* component_bounds(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_ports", "include_labels", "layers", nullptr};
    int include_ports = 1, include_labels = 1;
    PyObject* layers_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ppO:bounds", const_cast<char**>(keywords), &include_ports,
                                     &include_labels, &layers_object))
        return nullptr;
    KELVARA_TRY
    velt::IntBox box;
    // An explicit None counts as an absent argument, so both share the kept box. An empty iterable
    // is neither, and takes the filtered route below.
    if (!layers_object || layers_object == Py_None) {
        if (!measure_kept(self, include_ports != 0, include_labels != 0, box)) return nullptr;
        return box_to_python(box, BoxResult::bounds);
    }
    // The component is needed here for its technology, which resolves layer names. The route above
    // does not need it, since `measure_kept` makes its own check of the wrapper.
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    velt::LayerSet storage;
    const velt::LayerSet* filter = nullptr;
    if (!layer_filter(layers_object, *component, storage, filter)) return nullptr;
    // The temporary share made in this call lives until the full expression ends, so it owns the
    // component for the whole unlocked walk.
    if (!measure(share_of<velt::Component>(self), include_ports != 0, include_labels != 0, filter, box)) return nullptr;
    return box_to_python(box, BoxResult::bounds);
    KELVARA_CATCH(nullptr)
}

// `center` and `size`: the whole box, every layer.
PyObject* box_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, BoxResult kind) {
    static const char* keywords[] = {"include_ports", "include_labels", nullptr};
    int include_ports = 1, include_labels = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &include_ports,
                                     &include_labels))
        return nullptr;
    KELVARA_TRY
    velt::IntBox box;
    if (!measure_kept(self, include_ports != 0, include_labels != 0, box)) return nullptr;
    return box_to_python(box, kind);
    KELVARA_CATCH(nullptr)
}

PyObject* component_center(PyObject* self, PyObject* args, PyObject* kwargs) {
    return box_member(self, args, kwargs, "|pp:center", BoxResult::center);
}

PyObject* component_size(PyObject* self, PyObject* args, PyObject* kwargs) {
    return box_member(self, args, kwargs, "|pp:size", BoxResult::size);
}

// Unlike `bounds`, the hull has no flag for ports, and nothing is kept between calls: the hull
// cache lives for one walk. The layers are parsed first, while the interpreter lock is held,
// because reading the iterable runs Python code.
PyObject* component_convex_hull(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_labels", "layers", nullptr};
    int include_labels = 1;
    PyObject* layers_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pO:convex_hull", const_cast<char**>(keywords), &include_labels,
                                     &layers_object))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    velt::LayerSet storage;
    const velt::LayerSet* filter = nullptr;
    if (!layer_filter(layers_object, *component, storage, filter)) return nullptr;
    // Owning the component through a local share is what lets the walk below go on without the
    // interpreter lock, when another thread could drop or re-initialise the wrapper.
    const std::shared_ptr<velt::Component> held = share_of<velt::Component>(self);
    velt::ErrorHandler error;
    std::vector<velt::IntVec2> hull;
    // The hull is filled in as database points inside the unlocked part and becomes a NumPy array
    // only after the lock is back.
    if (!run_without_lock(error, [&] {
            velt::HullCache hull_cache;
            hull = held->convex_hull(include_labels != 0, filter, hull_cache, error);
        }))
        return nullptr;
    return user_points_array(hull);
    KELVARA_CATCH(nullptr)
}

// The core's depth: the Python value clamped to 32 bits, a negative one meaning no limit.
uint32_t hierarchy_depth(long depth) {
    if (depth < 0) return std::numeric_limits<uint32_t>::max();
    constexpr long largest = std::numeric_limits<int32_t>::max();
    return static_cast<uint32_t>(depth > largest ? largest : depth);
}

// The skip list: components (by name) and names; absent means none, None is refused.
bool parse_skip_list(PyObject* object, velt::NameSet& out) {
    if (!object) return true;
    return parse_iterable_items(
        object, "Argument 'skip_components' must be an iterable of components or names.", [&](PyObject* item) {
            if (PyObject_TypeCheck(item, &component_type)) {
                velt::Component* skipped = component_of(item);
                // An uninitialised Component passes the type check but has no name to read, so the
                // parse stops here with the error that `component_of` reported.
                if (!skipped) return false;
                out.insert(skipped->name);
            } else if (PyUnicode_Check(item)) {
                std::string name;
                if (!parse_utf8(item, name)) return false;
                out.insert(std::move(name));
            } else {
                PyErr_SetString(PyExc_TypeError,
                                "All 'skip_components' items must be a Component instance or a string.");
                return false;
            }
            return true;
        });
}

// One layer's placed items (`on_layer`) as a list, or every layer's (`all`) as a dict by layer:
// gathered without the interpreter lock, wrapped after it.
template <class Item, class Map, class OnLayer, class All, class ToList>
PyObject* gather_placed(bool one_layer, OnLayer on_layer, All all, ToList to_list) {
    velt::ErrorHandler error;
    if (one_layer) {
        std::vector<std::shared_ptr<Item>> found;
        if (!run_without_lock(error, [&] { on_layer(found, error); })) return nullptr;
        return to_list(found);
    }
    Map found;
    if (!run_without_lock(error, [&] { all(found, error); })) return nullptr;
    // The same `to_list` builds the value for each layer here, so a layer's entry in the dict has
    // the same form as the list returned for that layer alone.
    return layer_dict(found, to_list);
}

// `get_structures` and `get_labels`: one layer's copies as a list, or every layer's as a dict.
PyObject* placed_contents(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, bool labels) {
    static const char* keywords[] = {"layer", "depth", "skip_components", nullptr};
    PyObject *layer_object = nullptr, *skip_object = nullptr;
    long depth = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &layer_object, &depth,
                                     &skip_object))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    const bool one_layer = layer_object && layer_object != Py_None;
    // Filled only when one layer was asked for. The callbacks for all layers leave it alone, so it
    // must not be read when `one_layer` is false.
    velt::Layer layer;
    if (one_layer && !parse_layer(layer_object, component->technology.get(), "layer", true, layer)) return nullptr;
    velt::NameSet skip;
    // Absent leaves the set empty, so no component is left out.
    if (!parse_skip_list(skip_object, skip)) return nullptr;
    const uint32_t levels = hierarchy_depth(depth);
    // The placed copies are made without the interpreter lock and wrapped after it.
    const std::shared_ptr<velt::Component> held = share_of<velt::Component>(self);
    // The callbacks capture the locals of this function by reference. That works because
    // `gather_placed` runs them before it returns, while `held`, `layer`, `levels` and `skip` are
    // still in place.
    if (labels)
        return gather_placed<velt::Label, velt::LabelMap>(
            one_layer, [&](auto& found, auto& error) { held->get_labels(found, layer, levels, skip, error); },
            [&](auto& found, auto& error) { held->get_all_labels(found, levels, skip, error); }, labels_to_list);
    return gather_placed<velt::Structure, velt::StructureMap>(
        one_layer, [&](auto& found, auto& error) { held->get_structures(found, layer, levels, skip, error); },
        [&](auto& found, auto& error) { held->get_all_structures(found, levels, skip, error); },
        structures_to_python_list);
    KELVARA_CATCH(nullptr)
}

PyObject* component_get_structures(PyObject* self, PyObject* args, PyObject* kwargs) {
    return placed_contents(self, args, kwargs, "|OlO:get_structures", false);
}

PyObject* component_get_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
    return placed_contents(self, args, kwargs, "|OlO:get_labels", true);
}

PyObject* component_dependencies(PyObject* self, PyObject*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    const velt::DependencySet dependencies = component->dependencies();
    // The dependency set is a keyed container, so the component is the second half of each entry
    // and the key is not passed on.
    return list_of(dependencies, [](const auto& entry) { return component_to_python(entry.second); });
    KELVARA_CATCH(nullptr)
}

PyObject* component_detect_dependency_cycle(PyObject* self, PyObject*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Component> found = component->detect_dependency_cycle();
    // A null result means the search found no cycle and becomes None. With A placing B and B
    // placing A, the caller gets one component rather than the path between them.
    if (!found) Py_RETURN_NONE;
    return component_to_python(found);
    KELVARA_CATCH(nullptr)
}

// Adds the layer keys of a per-layer map to a set of tuples.
template <class Map>
bool add_layer_keys(PyObject* set, const Map& map) {
    for (const auto& entry : map) {
        PyRef tuple(layer_to_tuple(entry.first));
        // PySet_Add takes its own reference, so `tuple` releases its one at the end of each turn.
        if (!tuple || PySet_Add(set, tuple.get()) < 0) return false;
    }
    return true;
}

// With dependencies the core gathers the layers across the hierarchy; without them the component's
// own two maps are read directly. Both routes honour the structure and label flags, and with both
// flags off the second route returns an empty set.
PyObject* component_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_dependencies", "include_structures", "include_labels", nullptr};
    int include_dependencies = 0, include_structures = 1, include_labels = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ppp:layers", const_cast<char**>(keywords),
                                     &include_dependencies, &include_structures, &include_labels))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    PyRef set(PySet_New(nullptr));
    if (!set) return nullptr;
    // This branch returns on its own, so the component's own maps are not added again below.
    if (include_dependencies) {
        for (const velt::Layer& layer : component->layers(include_structures != 0, include_labels != 0)) {
            PyRef tuple(layer_to_tuple(layer));
            if (!tuple || PySet_Add(set.get(), tuple.get()) < 0) return nullptr;
        }
        return set.release();
    }
    if (include_structures && !add_layer_keys(set.get(), component->structures)) return nullptr;
    if (include_labels && !add_layer_keys(set.get(), component->labels)) return nullptr;
    return set.release();
    KELVARA_CATCH(nullptr)
}

// The cut is fixed on `axis` and runs along the other coordinate, `1 - axis`: for 'x' the line
// keeps the centre's x and extends in y. Positions and the length are converted to database units
// on the way in, and widths and offsets back to user units on the way out.
PyObject* component_slice_profile(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"axis", "center", "length", "depth", nullptr};
    const char* axis_text = nullptr;
    PyObject *center_object = nullptr, *length_object = nullptr;
    long depth = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|Ol:slice_profile", const_cast<char**>(keywords), &axis_text,
                                     &center_object, &length_object, &depth))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    const std::string_view axis_name(axis_text);
    if (axis_name != "x" && axis_name != "y") {
        PyErr_SetString(PyExc_ValueError, "Argument 'axis' must be one of 'x' or 'y'.");
        return nullptr;
    }
    const int axis = axis_name == "x" ? 0 : 1;
    velt::IntVec2 center;
    if (!parse_database_point(center_object, "center", true, center)) return nullptr;
    int64_t length = 0;
    if (!length_object || length_object == Py_None) {
        // The unbounded line ends where its ends stay representable around the centre.
        const int64_t along = center[1 - axis];
        // The magnitude is taken in unsigned arithmetic because negating the smallest int64 would
        // overflow.
        const uint64_t distance = along < 0 ? 0 - static_cast<uint64_t>(along) : static_cast<uint64_t>(along);
        constexpr uint64_t largest = std::numeric_limits<int64_t>::max();
        // For a centre at -1000 the length is 9223372036854775807 - 1000 = 9223372036854774807, so
        // centre plus or minus length still fits in int64. For the smallest int64 the magnitude is
        // 2^63, one more than `largest`; the clamp stops the unsigned subtraction from wrapping
        // round and gives a length of 0.
        length = static_cast<int64_t>(largest - (distance > largest ? largest : distance));
    } else {
        const double value = PyFloat_AsDouble(length_object);
        // -1.0 is also a valid return value, so the error indicator decides whether the conversion
        // failed.
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        if (!to_database_checked(value, length)) return nullptr;
    }
    velt::ErrorHandler error;
    const std::vector<velt::SliceEntry> entries =
        component->slice_profile(axis, center, length, hierarchy_depth(depth), error);
    // The error has to be looked at before the entries are used; when it raises, they are
    // discarded.
    if (raise_error_handler(error)) return nullptr;
    return list_of(entries, [](const velt::SliceEntry& entry) -> PyObject* {
        PyRef layer(layer_to_tuple(entry.layer));
        if (!layer) return nullptr;
        // The "O" format adds a reference of its own, so the tuple keeps the layer after `layer`
        // releases its one.
        return Py_BuildValue("(ddO)", velt::to_user(entry.width), velt::to_user(entry.offset), layer.get());
    });
    KELVARA_CATCH(nullptr)
}

// ---- read-only views of the component's own contents ----

PyObject* get_ports(PyObject* self, void*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    PyRef dict(PyDict_New());
    if (!dict || !add_entries(dict.get(), component->ports, text_object, port_to_python)) return nullptr;
    // `release` hands the dict to `ports3d_to_python_dict`, which returns it or frees it on
    // failure, so it must not be touched here afterwards.
    return ports3d_to_python_dict(*component, dict.release());
    KELVARA_CATCH(nullptr)
}

// This and the next three functions turn one member into its Python view. They are named functions
// because `MemberAccessors::get` takes them as template arguments in the table of attributes
// below.
PyObject* structures_by_layer(const velt::StructureMap& structures) {
    return layer_dict(structures, structures_to_python_list);
}

PyObject* labels_by_layer(const velt::LabelMap& labels) { return layer_dict(labels, labels_to_list); }

PyObject* terminals_by_name(const std::map<std::string, std::shared_ptr<velt::Terminal>>& terminals) {
    PyRef dict(PyDict_New());
    if (!dict || !add_entries(dict.get(), terminals, text_object, terminal_to_python)) return nullptr;
    return dict.release();
}

PyObject* references_list(const std::vector<std::shared_ptr<velt::Reference>>& references) {
    return list_of(references, reference_to_python);
}

using ComponentStructures = MemberAccessors<component_of, &velt::Component::structures>;
using ComponentLabels = MemberAccessors<component_of, &velt::Component::labels>;
using ComponentTerminals = MemberAccessors<component_of, &velt::Component::terminals>;
using ComponentReferences = MemberAccessors<component_of, &velt::Component::references>;

}  // namespace

// The null setters make these attributes read-only: assigning to one from Python raises an
// AttributeError. The row of nulls ends the table and has to stay last.
PyGetSetDef component_geometry_getset[] = {
    {"structures", ComponentStructures::get<structures_by_layer>, nullptr,
     "dict[tuple[int, int], list]: The component's own structures by layer (editing them edits the component).",
     nullptr},
    {"labels", ComponentLabels::get<labels_by_layer>, nullptr,
     "dict[tuple[int, int], list[Label]]: The component's own labels by layer (editing them edits the component).",
     nullptr},
    {"ports", get_ports, nullptr,
     "dict[str, Port | FiberPort | GaussianPort]: The component's ports by name, planar ports first.", nullptr},
    {"terminals", ComponentTerminals::get<terminals_by_name>, nullptr,
     "dict[str, Terminal]: The component's terminals by name.", nullptr},
    {"references", ComponentReferences::get<references_list>, nullptr,
     "list[Reference]: The component's references.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions that accept keywords take three parameters, so they go through KELVARA_METHOD and need
// both flags. The two METH_NOARGS entries have the plain two-parameter form. A name here should
// stay equal to the one after the colon in the matching parse format, or argument errors will name
// another method. The all-null row ends the table.
PyMethodDef component_geometry_methods[] = {
    {"bounds", KELVARA_METHOD(component_bounds), METH_VARARGS | METH_KEYWORDS,
     "bounds(include_ports=True, include_labels=True, layers=None)\n\nBounding box of the component and "
     "everything it places.\n\nArgs:\n    include_ports (bool): Include the component's own ports and "
     "terminals.\n    include_labels (bool): Include label origins.\n"
     "    layers (Iterable): Only structures and labels on these layers (pairs or layer names); None for every "
     "layer.\n\nReturns:\n    tuple[ndarray, ndarray]: Minimum and maximum corners."},
    {"center", KELVARA_METHOD(component_center), METH_VARARGS | METH_KEYWORDS,
     "center(include_ports=True, include_labels=True)\n\nCentre of the bounding box.\n\nArgs:\n"
     "    include_ports (bool): Include the component's own ports and terminals.\n"
     "    include_labels (bool): Include label origins.\n\nReturns:\n    ndarray: Centre."},
    {"size", KELVARA_METHOD(component_size), METH_VARARGS | METH_KEYWORDS,
     "size(include_ports=True, include_labels=True)\n\nSize of the bounding box.\n\nArgs:\n"
     "    include_ports (bool): Include the component's own ports and terminals.\n"
     "    include_labels (bool): Include label origins.\n\nReturns:\n    ndarray: Width and height."},
    {"convex_hull", KELVARA_METHOD(component_convex_hull), METH_VARARGS | METH_KEYWORDS,
     "convex_hull(include_labels=True, layers=None)\n\nConvex hull of the component and everything it "
     "places.\n\nArgs:\n    include_labels (bool): Include label origins.\n"
     "    layers (Iterable): Only structures and labels on these layers (pairs or layer names); None for every "
     "layer.\n\nReturns:\n    ndarray: Hull vertices, shape (n, 2)."},
    {"get_structures", KELVARA_METHOD(component_get_structures), METH_VARARGS | METH_KEYWORDS,
     "get_structures(layer=None, depth=-1, skip_components=())\n\nCopies of the structures of the component "
     "and of the components it places, in this component's coordinates.\n\nArgs:\n"
     "    layer (tuple[int, int] | str): One layer; None for every layer.\n"
     "    depth (int): Levels of references to follow; negative for no limit.\n"
     "    skip_components (Iterable): Components (by name) or names whose own structures are left out.\n\n"
     "Returns:\n    list or dict: Structures of the layer, or a dictionary of the structures by layer."},
    {"get_labels", KELVARA_METHOD(component_get_labels), METH_VARARGS | METH_KEYWORDS,
     "get_labels(layer=None, depth=-1, skip_components=())\n\nCopies of the labels of the component and of the "
     "components it places, in this component's coordinates.\n\nArgs:\n"
     "    layer (tuple[int, int] | str): One layer; None for every layer.\n"
     "    depth (int): Levels of references to follow; negative for no limit.\n"
     "    skip_components (Iterable): Components (by name) or names whose own labels are left out.\n\n"
     "Returns:\n    list or dict: Labels of the layer, or a dictionary of the labels by layer."},
    {"dependencies", component_dependencies, METH_NOARGS,
     "dependencies()\n\nEvery component reachable through references, each once.\n\nReturns:\n"
     "    list[Component]: Dependencies."},
    {"detect_dependency_cycle", component_detect_dependency_cycle, METH_NOARGS,
     "detect_dependency_cycle()\n\nA component that closes a reference cycle.\n\nReturns:\n"
     "    Component: Component on a cycle, or None."},
    {"layers", KELVARA_METHOD(component_layers), METH_VARARGS | METH_KEYWORDS,
     "layers(include_dependencies=False, include_structures=True, include_labels=True)\n\nLayers in use.\n\n"
     "Args:\n    include_dependencies (bool): Also the layers of the referenced components.\n"
     "    include_structures (bool): Layers of structures.\n    include_labels (bool): Layers of labels.\n\n"
     "Returns:\n    set[tuple[int, int]]: Layers."},
    {"slice_profile", KELVARA_METHOD(component_slice_profile), METH_VARARGS | METH_KEYWORDS,
     "slice_profile(axis, center, length=None, depth=-1)\n\nCross-section of the component along a line.\n\n"
     "Args:\n    axis (str): 'x' slices at the centre's x along y; 'y' at the centre's y along x.\n"
     "    center (Sequence[float] | complex): Centre of the slice.\n"
     "    length (float): Length of the slice; None for the whole line.\n"
     "    depth (int): Levels of references to follow; negative for no limit.\n\nReturns:\n"
     "    list[tuple[float, float, tuple[int, int]]]: Width, offset from the centre and layer of each crossing."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelvara
