// The members of Component that add, remove, flatten and move its structures, labels and
// references.
#include <algorithm>
#include <set>

#include "core/config.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "hierarchy/svg_definitions.h"
#include "python/geometry/label_type.h"
#include "python/geometry/structure_methods.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/hierarchy_results.h"
#include "python/hierarchy/name_query.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {


// Checks and converts the Python arguments of the calls that edit a component's contents, then
// applies the edit to the shared core object. Additions go through one Adder per call, which sorts
// each object by kind, tracks the current layer and refuses placements that would make a component
// reach itself. Removal first gathers identities and edits only once all arguments are accepted;
// the layer remaps and filters likewise parse their layers completely before changing anything.
// The editing calls return the component itself so that they chain, except the one that adds a
// reference, which returns that reference. The method table at the end exposes them to Python.
constexpr char contents_message[] =
    "2D structures, labels, references, components, layer tuples, or layer names from this component's "
    "technology.";

// Whether placing `placed` inside `parent` would let `parent` reach itself.
bool creates_cycle(const velt::Component& parent, const velt::Component& placed) {
    // Identity is tested first, for a component placed directly in itself. The second test covers
    // longer loops: if A already places B and A is now added to B, then parent is B, placed is A,
    // and B is found among A's dependencies, so the placement is refused.
    if (&parent == &placed) return true;
    return placed.dependencies().count(&parent) != 0;
}

// The kinds of object that components hold, recognised in the order `add` tests them.
enum class Content { structure, label, reference, component, none };

// PyObject_TypeCheck also accepts subclasses, so instances of Python classes derived from these
// types count as content. Layers and iterators both come out as none, and the callers must tell
// those apart themselves.
Content content_kind(PyObject* object) {
    if (borrowed_structure(object)) return Content::structure;
    if (PyObject_TypeCheck(object, &label_type)) return Content::label;
    if (PyObject_TypeCheck(object, &reference_type)) return Content::reference;
    if (PyObject_TypeCheck(object, &component_type)) return Content::component;
    return Content::none;
}

// The state of one `add` call: the component, its technology (for layer names), the current
// layer and its list of structures.
struct Adder {
    // A share rather than a raw pointer, because an iterator or a layer conversion can run Python
    // code in the middle of the call, and the component must outlive that.
    std::shared_ptr<velt::Component> component;
    // Taken once when the call starts. Layer names later in the same call resolve against this
    // technology even if Python code run in between assigns another one to the component.
    std::shared_ptr<velt::Technology> technology;
    // Value-initialised, so each call starts from the zero layer and nothing carries over from an
    // earlier call. Within a call the layer stays in force until another layer is met.
    velt::Layer layer{};
    // The structures of `layer`, looked up once for a run of structures. Python code run in
    // between (an iterator, a layer's conversion) may change the component, so it is forgotten
    // then.
    std::vector<std::shared_ptr<velt::Structure>>* layer_structures = nullptr;

    // Must run before control returns to Python code and whenever the layer changes; otherwise the
    // pointer could lead to a list that has moved, or to the list of the previous layer.
    void forget_layer_structures() { layer_structures = nullptr; }

    // Looks up the structures of the current layer, with room for `coming` more when that
    // exceeds the capacity (at least doubling it, so that repeated calls keep amortised growth).
    void find_layer_structures(size_t coming) {
        // Indexing creates an empty list when the layer has no structures yet, so this is called
        // only when a structure is about to be appended.
        layer_structures = &component->structures[layer];
        const size_t needed = layer_structures->size() + coming;
        // A single structure is left to push_back, which grows the list by itself. With size 10
        // and capacity 16, a run of 3 needs 13 and reserves nothing, while a run of 10 needs 20
        // and reserves max(20, 32) = 32. Reserving exactly 20 each time would make many short
        // calls copy the list again and again.
        if (coming > 1 && needed > layer_structures->capacity())
            layer_structures->reserve(std::max(needed, 2 * layer_structures->capacity()));
    }

    // Adds one object when it is content or a layer: 1 when taken, 0 when it is neither, -1 with
    // an error. Items of an iterator (`item`) have their own cycle texts.
    int take(PyObject* object, bool item) {
        const Content kind = content_kind(object);
        // Only content is checked for initialisation here. Anything else goes on to the layer test
        // below, and failing that is handed back to the caller as 0.
        if (kind != Content::none && !check_initialized(object)) return -1;
        switch (kind) {
            case Content::structure:
                // The list is looked up again only after it was forgotten. Labels and references
                // taken in between leave the pointer in place, since they go into other
                // containers.
                if (!layer_structures) find_layer_structures(1);
                layer_structures->push_back(share_of<velt::Structure>(object));
                return 1;
            case Content::label:
                component->labels[layer].push_back(share_of<velt::Label>(object));
                return 1;
            case Content::reference: {
                auto reference = share_of<velt::Reference>(object);
                // A reference may have no component, and then there is nothing that could form a
                // cycle. The test comes before the push, so a refused reference leaves the list
                // unchanged.
                if (reference->component && creates_cycle(*component, *reference->component)) {
                    PyErr_SetString(PyExc_RuntimeError, item ? "Adding reference would create a dependency cycle."
                                                             : "Adding this reference would create a dependency cycle.");
                    return -1;
                }
                component->references.push_back(std::move(reference));
                return 1;
            }
            case Content::component: {
                auto placed = share_of<velt::Component>(object);
                // Tested before the reference is made, because the move below empties `placed`.
                if (creates_cycle(*component, *placed)) {
                    PyErr_SetString(PyExc_RuntimeError, item ? "Adding component would create a dependency cycle."
                                                             : "Adding this component would create a dependency cycle.");
                    return -1;
                }
                // Each time a component is given it gets a new reference of its own, so adding the
                // same component twice places it twice.
                component->references.push_back(std::make_shared<velt::Reference>(std::move(placed)));
                return 1;
            }
            case Content::none: break;
        }
        velt::Layer parsed;
        // Layers are tried last, after all content kinds. This is the step that can run Python
        // code, through the conversion of the object's items.
        const bool is_layer = try_parse_layer(object, technology.get(), parsed);
        // Needed whatever the answer: a failed conversion may have run Python code too, and a
        // successful one changes the layer that the cached list belongs to.
        forget_layer_structures();
        if (is_layer) {
            layer = parsed;
            return 1;
        }
        // The quiet test answers no; a conversion error it met gives way to the caller's own.
        PyErr_Clear();
        // Zero is returned with no Python error set, which leaves the caller free to try the
        // object as an iterator or to raise its own message.
        return 0;
    }
};

// Handles the arguments from left to right and applies each one at once. In add((1, 0), s1, s2,
// label, s3) the tuple sets the layer, s1 and s2 form a run appended directly to the list of that
// layer, the label goes through take, and s3 goes through take too but reuses the list already
// found. When an argument fails, those before it stay added.
PyObject* component_add(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    velt::Component* raw = component_of(self);
    if (!raw) return nullptr;
    KELVARA_TRY
    Adder adder{share_of<velt::Component>(self), raw->technology};
    // The end of the run of structures found at the start of the current layer's list: its
    // members, tested once, go straight to that list (no Python code runs within a run).
    Py_ssize_t run_end = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = args[i];
        // A run is only measured when no list is cached. With one cached, a structure goes through
        // take, which appends to that list without a new lookup.
        if (!adder.layer_structures && borrowed_structure(argument)) {
            // Room for the whole run of structures that starts here.
            run_end = i + 1;
            while (run_end < count && borrowed_structure(args[run_end])) ++run_end;
            // The index is at the first structure of the run here, so run_end - i is its length.
            // With structures at positions 1 and 2 only, run_end is 3 and room is made for 2.
            adder.find_layer_structures(size_t(run_end - i));
        }
        // Holds just for the members of the run found last. Since run_end starts at 0 and is never
        // moved back, arguments outside a run fall through to take.
        if (i < run_end) {
            adder.layer_structures->push_back(share_of<velt::Structure>(argument));
            continue;
        }
        const int taken = adder.take(argument, false);
        if (taken < 0) return nullptr;
        if (taken > 0) continue;
        // PyIter_Check accepts iterators, not every iterable: a list of structures has to be
        // passed as iter(list) or unpacked. The position in the message counts from 0.
        if (!PyIter_Check(argument)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd cannot be processed: arguments must be %s", i,
                         contents_message);
            return nullptr;
        }
        // Items are taken one level deep, so an iterator inside an iterator is rejected as an
        // unknown item. A layer produced by the iterator sets the current layer, and it stays set
        // for the arguments that follow.
        while (PyObject* next = PyIter_Next(argument)) {
            PyRef entry(next);
            // Fetching this item may have run a generator body that changed the component, so the
            // list must be looked up again for every item.
            adder.forget_layer_structures();
            const int item_taken = adder.take(entry.get(), true);
            if (item_taken < 0) return nullptr;
            if (item_taken == 0) {
                PyErr_Format(PyExc_TypeError, "Arguments must be %s", contents_message);
                return nullptr;
            }
        }
        // The last fetch, the one that ended the loop, can also have run Python code.
        adder.forget_layer_structures();
        // PyIter_Next returns null both at the end and on an exception; only the error indicator
        // tells them apart. Without this test an exception in a generator would pass for a normal
        // end.
        if (PyErr_Occurred()) return nullptr;
    }
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// Shares the path of `add` through Adder::take, so the cycle test and its messages are the same,
// but layers, structures, labels and iterators are turned away first.
PyObject* component_add_reference(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* object = nullptr;
    if (!parse_one_argument(args, kwargs, "O:add_reference", "reference", object)) return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    const Content kind = content_kind(object);
    if (kind != Content::reference && kind != Content::component) {
        PyErr_SetString(PyExc_TypeError, "'reference' must be an instance of Reference or Component.");
        return nullptr;
    }
    KELVARA_TRY
    Adder adder{share_of<velt::Component>(self), component->technology};
    // The kind is already known to be a reference or a component, so take returns 1 or -1 here and
    // zero needs no handling.
    if (adder.take(object, false) < 0) return nullptr;
    // A given reference comes back as the very object passed in. For a component, the reference
    // made by take was just pushed, so it is the last in the list.
    if (kind == Content::reference) return Py_NewRef(object);
    return reference_to_python(component->references.back());
    KELVARA_CATCH(nullptr)
}

// What `remove` takes out, by identity.
struct Removal {
    // These sets hold plain pointers and own nothing. An object given twice is stored once, and an
    // equal but distinct object does not match.
    velt::StructureSet structures;
    velt::LabelSet labels;
    velt::ReferenceSet references;

    // Returns false with no message of its own, because the caller words the error differently for
    // an argument and for an item of an iterator. Components are not accepted: what a component
    // holds is references, and those are what can be removed.
    bool collect(PyObject* object) {
        if (auto structure = structure_from_python(object)) {
            structures.insert(structure.get());
            return true;
        }
        if (PyObject_TypeCheck(object, &label_type)) {
            labels.insert(core_of<velt::Label>(object));
            return true;
        }
        if (PyObject_TypeCheck(object, &reference_type)) {
            references.insert(core_of<velt::Reference>(object));
            return true;
        }
        return false;
    }
};

// Works in two phases: everything is collected first, and the component is edited only after the
// last argument was accepted. A wrong type in any position therefore removes nothing.
PyObject* component_remove(PyObject* self, PyObject* args, PyObject* kwargs) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    PyObject* layer_object = nullptr;
    // Keywords are read by hand because the method takes any number of positional arguments, which
    // the format strings of PyArg_ParseTupleAndKeywords cannot describe.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        if (PyDict_GET_SIZE(kwargs) > 1) {
            PyErr_SetString(PyExc_TypeError, "'remove()' expects only 1 keyword argument.");
            return nullptr;
        }
        // A borrowed reference, kept alive by kwargs for the duration of the call.
        layer_object = PyDict_GetItemString(kwargs, "layer");
        if (!layer_object) {
            PyErr_SetString(PyExc_TypeError, "'remove()' expects only 'layer' keyword argument.");
            return nullptr;
        }
    }
    // layer=None means the same as leaving the keyword out: structures and labels are removed
    // whatever their layer.
    const bool on_layer = layer_object && layer_object != Py_None;
    velt::Layer layer;
    if (on_layer && !parse_layer(layer_object, component->technology.get(), "layer", true, layer)) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    // The layer has been parsed by now, so a bad layer raises even when there is nothing to
    // remove.
    if (count == 0) return Py_NewRef(self);
    Removal removal;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        if (removal.collect(argument)) continue;
        if (!PyIter_Check(argument)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd cannot be removed from a 2D component.", i);
            return nullptr;
        }
        while (PyObject* next = PyIter_Next(argument)) {
            PyRef entry(next);
            if (!removal.collect(entry.get())) {
                PyErr_SetString(PyExc_TypeError, "Object cannot be removed from a 2D component.");
                return nullptr;
            }
        }
        // Tells an iterator that failed from one that simply ended, before anything is removed.
        if (PyErr_Occurred()) return nullptr;
    }
    note_possible_change();
    if (on_layer) {
        component->remove_structures_on_layer(removal.structures, layer);
        component->remove_labels_on_layer(removal.labels, layer);
    } else {
        component->remove_structures(removal.structures);
        component->remove_labels(removal.labels);
    }
    // References have no layer, so they are removed whether or not one was given.
    component->remove_references(removal.references);
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// Flattens the component with the interpreter lock released, so other Python threads can run
// during a long walk. No Python API may be used inside the lambda.
PyObject* component_flatten(PyObject* self, PyObject*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    // The walk runs without the interpreter lock. The component and everything flattening lets go
    // of stay held here until the lock is back, so the walk drops no last share of an object that
    // Python code owns (a model defined in Python, a wrapper re-initialised meanwhile).
    const std::shared_ptr<velt::Component> held = share_of<velt::Component>(self);
    // Copies, not references to the members: flattening changes the originals, and only separate
    // containers keep their shares alive until this function returns with the lock held.
    const auto references = held->references;
    const auto connections = held->virtual_connections;
    const auto nets = held->virtual_nets;
    velt::ErrorHandler error;
    // Failures inside the walk are recorded in the handler, since a Python exception cannot be set
    // without the lock. A false result means the call has to end with null.
    if (!run_without_lock(error, [&] { held->flatten(error); })) return nullptr;
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// `remap_layers` (labels false) and `remap_label_layers`.
PyObject* remap(PyObject* self, PyObject* args, PyObject* kwargs, bool labels) {
    // Both remaps share this parser; the flag selects the name shown in argument errors and the
    // core method called at the end.
    static const char* keywords[] = {"layer_map", "include_dependencies", nullptr};
    PyObject* map_object = nullptr;
    int include_dependencies = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, labels ? "O|p:remap_label_layers" : "O|p:remap_layers",
                                     const_cast<char**>(keywords), &map_object, &include_dependencies))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    if (!PyDict_Check(map_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'layer_map' must be a dictionary.");
        return nullptr;
    }
    KELVARA_TRY
    velt::LayerMap layer_map;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(map_object, &position, &key, &value)) {
        velt::Layer source, target;
        // Keys and values are resolved against this component's technology, also when dependencies
        // are included. A name therefore means the same layer throughout the call, even if a
        // referenced component uses another technology.
        if (!parse_layer(key, component->technology.get(), "layer_map keys", true, source) ||
            !parse_layer(value, component->technology.get(), "layer_map[...]", true, target))
            return nullptr;
        // Two keys can resolve to one layer, such as a layer name and its tuple. The later one in
        // dictionary order then wins.
        layer_map[source] = target;
    }
    if (labels)
        component->remap_label_layers(layer_map, include_dependencies != 0);
    else
        component->remap_layers(layer_map, include_dependencies != 0);
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

PyObject* component_remap_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return remap(self, args, kwargs, false);
}
PyObject* component_remap_label_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return remap(self, args, kwargs, true);
}

// `filter_layers` (labels false) and `filter_label_layers`.
PyObject* filter(PyObject* self, PyObject* args, PyObject* kwargs, bool labels) {
    // Shared by both filters. `keep` stands before the bar in the format and so is required: the
    // caller has to say whether the layers are the ones to retain or the ones to drop.
    static const char* keywords[] = {"layers", "keep", "include_dependencies", nullptr};
    PyObject* layers_object = nullptr;
    int keep = 0, include_dependencies = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, labels ? "Op|p:filter_label_layers" : "Op|p:filter_layers",
                                     const_cast<char**>(keywords), &layers_object, &keep, &include_dependencies))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    velt::LayerSet layers;
    // The complete set is built before the component is touched, so an invalid layer leaves the
    // contents as they were. Names resolve against this component's technology, dependencies
    // included or not.
    if (!parse_layer_filter(layers_object, component->technology.get(), "Argument 'layers' must be an iterable of layers.",
                            layers))
        return nullptr;
    note_possible_change();
    if (labels)
        component->filter_label_layers(layers, keep != 0, include_dependencies != 0);
    else
        component->filter_layers(layers, keep != 0, include_dependencies != 0);
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

PyObject* component_filter_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return filter(self, args, kwargs, false);
}
PyObject* component_filter_label_layers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return filter(self, args, kwargs, true);
}

// Jupyter looks for a method of this name to display an object and calls it without arguments,
// which is why both flags are optional and start as false.
PyObject* component_repr_svg(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"partial", "light_page", nullptr};
    int partial = 0;
    int light_page = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pp:_repr_svg_", const_cast<char**>(keywords), &partial,
                                     &light_page))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    velt::SvgDefinitions definitions;
    velt::ErrorHandler error;
    // The definitions start out empty in each call, so no state is shared between two renderings.
    // How deep references are followed comes from the global configuration, not from an argument.
    const std::string page = component->to_svg(definitions, partial != 0, false, true, true,
                                               velt::config.svg_reference_depth, light_page != 0, error);
    // Checked before the text is converted, so a page made while an error was reported is never
    // returned.
    if (raise_error_handler(error)) return nullptr;
    return text_object(page);
    KELVARA_CATCH(nullptr)
}

}  // namespace

// The flags must match the C signatures: METH_FASTCALL passes an array and a count without
// keywords, METH_NOARGS a null second argument. KELVARA_METHOD wraps the functions whose signature
// is not the plain two-argument one. The entry of nulls ends the table and has to stay last.
PyMethodDef component_content_methods[] = {
    {"add", KELVARA_METHOD(component_add), METH_FASTCALL,
     "add(*args)\n\nAdd structures, labels, references and components (as new references). A layer tuple or "
     "layer name sets the layer of the structures and labels that follow it; the layer is (0, 0) at the start "
     "of each call. Iterators of these objects are accepted.\n\nReturns:\n    Component: This component."},
    {"add_reference", KELVARA_METHOD(component_add_reference), METH_VARARGS | METH_KEYWORDS,
     "add_reference(reference)\n\nAdd a reference, or a new reference to a component.\n\nArgs:\n"
     "    reference (Reference | Component): Reference or component to place.\n\nReturns:\n"
     "    Reference: The reference added."},
    {"remove", KELVARA_METHOD(component_remove), METH_VARARGS | METH_KEYWORDS,
     "remove(*args, layer=None)\n\nRemove structures, labels and references.\n\nArgs:\n"
     "    layer (tuple[int, int] | str): Only remove structures and labels from this layer.\n\nReturns:\n"
     "    Component: This component."},
    {"flatten", component_flatten, METH_NOARGS,
     "flatten()\n\nReplace every reference by the structures and labels it places.\n\nReturns:\n"
     "    Component: This component."},
    {"remap_layers", KELVARA_METHOD(component_remap_layers), METH_VARARGS | METH_KEYWORDS,
     "remap_layers(layer_map, include_dependencies=False)\n\nMove structures between layers.\n\nArgs:\n"
     "    layer_map (dict): Source layer to target layer.\n"
     "    include_dependencies (bool): Also remap every referenced component.\n\nReturns:\n"
     "    Component: This component."},
    {"remap_label_layers", KELVARA_METHOD(component_remap_label_layers), METH_VARARGS | METH_KEYWORDS,
     "remap_label_layers(layer_map, include_dependencies=False)\n\nMove labels between layers.\n\nArgs:\n"
     "    layer_map (dict): Source layer to target layer.\n"
     "    include_dependencies (bool): Also remap every referenced component.\n\nReturns:\n"
     "    Component: This component."},
    {"filter_layers", KELVARA_METHOD(component_filter_layers), METH_VARARGS | METH_KEYWORDS,
     "filter_layers(layers, keep, include_dependencies=False)\n\nKeep or drop the structures of some layers.\n\n"
     "Args:\n    layers (Sequence): Layers.\n    keep (bool): Keep only these layers (True) or drop them (False).\n"
     "    include_dependencies (bool): Also filter every referenced component.\n\nReturns:\n"
     "    Component: This component."},
    {"filter_label_layers", KELVARA_METHOD(component_filter_label_layers), METH_VARARGS | METH_KEYWORDS,
     "filter_label_layers(layers, keep, include_dependencies=False)\n\nKeep or drop the labels of some layers.\n\n"
     "Args:\n    layers (Sequence): Layers.\n    keep (bool): Keep only these layers (True) or drop them (False).\n"
     "    include_dependencies (bool): Also filter every referenced component.\n\nReturns:\n"
     "    Component: This component."},
    {"query", component_query, METH_VARARGS, query_doc},
    {"_repr_svg_", KELVARA_METHOD(component_repr_svg), METH_VARARGS | METH_KEYWORDS,
     "_repr_svg_(partial=False, light_page=False)\n\nSVG representation of this component.\n\nArgs:\n"
     "    partial (bool): Name the component and the components it places by their PDA ids and leave their\n"
     "      definitions out.\n    light_page (bool): Colors for a light background.\n\nReturns:\n"
     "    str: SVG document."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelvara
