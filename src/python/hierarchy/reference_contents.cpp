// The members of Reference that hand out what it places: repetitions, structures, labels, ports
// and terminals in the parent's coordinates, the transformed component, and `connect`.
#include <limits>

#include "core/config.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/svg_definitions.h"
#include "hierarchy/terminal.h"
#include "python/geometry/label_type.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/hierarchy_results.h"
#include "python/hierarchy/name_query.h"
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

namespace {

// Kept as a constexpr value so that it can also serve as a template argument, as
// `subscript_by_name` needs it below. The entry points test its result for null and return at once
// before they touch the core object.
constexpr auto reference_of = self_core<velt::Reference>;

// Query depths: negative means no limit.
uint32_t query_depth(long depth) {
    // The query methods default to a depth of -1, which turns into 4294967295 here, so the walk in
    // the core needs no separate flag for an unlimited query.
    if (depth < 0) return std::numeric_limits<uint32_t>::max();
    return depth > long(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                 : static_cast<uint32_t>(depth);
}

// A list of new wrappers of new core copies.
template <class T, class Wrap>
PyObject* copies_to_list(const std::vector<T>& items, Wrap wrap_one) {
    // Each item is copied into a shared pointer of its own before it is wrapped, so the Python
    // objects stay valid after `items`, often a local of the caller, is gone, and changing one of
    // them does not change `items`.
    return list_of(items, [&wrap_one](const T& item) { return wrap_one(std::make_shared<T>(item)); });
}

// A dict from name to the list of wrapped copies, stored over `dict`.
template <class Map, class Wrap>
bool fill_name_dict(PyObject* dict, const Map& map, Wrap wrap_one) {
    // The dict comes from the caller and is not created here, which lets `reference_get_ports` run
    // two maps into the same one. A false result means the caller has to give up and drop the
    // partly filled dict.
    return add_entries(dict, map, text_object,
                       [&wrap_one](const auto& items) { return copies_to_list(items, wrap_one); });
}

// The sign of the index picks the shape of the result: 0 or more gives one Reference, while a
// negative index, including the default -1, gives a list. With index 2 the core is asked for that
// repetition alone and no list is built.
PyObject* reference_get_repetition(PyObject* self, PyObject* args, PyObject* kwargs) {
    long long index = -1;
    if (!parse_one_argument(args, kwargs, "|L:get_repetition", "repetition_index", index)) return nullptr;
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    if (index >= 0) {
        // An index the core rejects is reported through the handler and not by the return value,
        // so `single` may be used only after the handler has been checked.
        velt::ErrorHandler error;
        velt::Reference single = reference->get_repetition(static_cast<uint64_t>(index), error);
        if (raise_error_handler(error)) return nullptr;
        return reference_to_python(std::make_shared<velt::Reference>(std::move(single)));
    }
    return copies_to_list(reference->get_repetitions(),
                          [](const std::shared_ptr<velt::Reference>& r) { return reference_to_python(r); });
    // C++ exceptions must not travel through the C code of the interpreter. The argument is the
    // value returned when one is caught: nullptr in functions that return an object, -1 in setters
    // and initialisers.
    KELVARA_CATCH(nullptr)
}

// The layer argument of the content queries: false for all layers, true with `layer` set.
bool parse_query_layer(velt::Reference& reference, PyObject* object, velt::Layer& layer, bool& given) {
    // The return value only tells whether parsing succeeded; whether a layer was named goes to
    // `given`. An omitted argument and an explicit None are treated alike: the result is true,
    // `given` is false and `layer` is left untouched.
    given = object && object != Py_None;
    if (!given) return true;
    // A reference may have no component, so the technology can be null here. It is passed along
    // because a layer may be given as a string as well as a pair of numbers.
    const velt::Technology* technology = reference.component ? reference.component->technology.get() : nullptr;
    return parse_layer(object, technology, "layer", true, layer);
}


// The placed-content queries `get_structures` and `get_labels`: the items a walk `depth` levels
// down places, on one layer as a list (`OnLayer`, each made a list by `ToList`) or on every layer
// as a dict by layer (`OnEveryLayer`); `Format` is the method's argument format.
template <class Item, class Map, AttributeName Format,
          void (velt::Reference::*OnLayer)(std::vector<std::shared_ptr<Item>>&, const velt::Layer&, uint32_t,
                                           const velt::NameSet&, velt::ErrorHandler&) const,
          void (velt::Reference::*OnEveryLayer)(Map&, uint32_t, const velt::NameSet&, velt::ErrorHandler&) const,
          PyObject* (*ToList)(const std::vector<std::shared_ptr<Item>>&)>
struct ContentQueries {
    // Arguments are parsed first, then the core walk fills a local container, and Python objects
    // are made last. The shape of the result depends on `layer` alone: a list when one is named, a
    // dict by layer otherwise, even if only one layer has contents.
    static PyObject* get(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* keywords[] = {"layer", "depth", nullptr};
        PyObject* layer_object = nullptr;
        long depth = -1;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format.text, const_cast<char**>(keywords), &layer_object,
                                         &depth))
            return nullptr;
        velt::Reference* reference = reference_of(self);
        if (!reference) return nullptr;
        KELVARA_TRY
        velt::Layer layer;
        bool given = false;
        if (!parse_query_layer(*reference, layer_object, layer, given)) return nullptr;
        // These queries leave no name out, so the set handed to the core is empty.
        const velt::NameSet skip;
        // The placed copies are made without the interpreter lock and wrapped after it.
        const std::shared_ptr<velt::Reference> held = share_of<velt::Reference>(self);
        // `held` shares ownership of the core reference, so the object outlives the walk even if
        // another Python thread changes what the wrapper holds while the lock is released.
        const uint32_t levels = query_depth(depth);
        velt::ErrorHandler error;
        if (given) {
            std::vector<std::shared_ptr<Item>> found;
            // The lambda may touch only C++ values, as no Python call is allowed without the lock.
            // Everything it captures is a local of this call. A false result ends the method
            // before `found` is read.
            if (!run_without_lock(error, [&] { ((*held).*OnLayer)(found, layer, levels, skip, error); }))
                return nullptr;
            return ToList(found);
        }
        Map found;
        if (!run_without_lock(error, [&] { ((*held).*OnEveryLayer)(found, levels, skip, error); })) return nullptr;
        // The same `ToList` converts the items of each layer, so a dict value has the same form as
        // the list returned for a single named layer.
        return layer_dict(found, ToList);
        KELVARA_CATCH(nullptr)
    }
};

using StructureContents = ContentQueries<velt::Structure, velt::StructureMap, "|Ol:get_structures",
                                         &velt::Reference::get_structures, &velt::Reference::get_all_structures,
                                         structures_to_python_list>;
using LabelContents = ContentQueries<velt::Label, velt::LabelMap, "|Ol:get_labels", &velt::Reference::get_labels,
                                     &velt::Reference::get_all_labels, labels_to_list>;

// `port_to_python` returns an existing wrapper when the port has one, but the callers in this
// group pass a fresh copy each time, so they get a new Python object on each call.
PyObject* wrap_port(const std::shared_ptr<velt::Port>& port) { return port_to_python(port); }
// The Python type is chosen per port, so one list of 3D ports can mix FiberPort and GaussianPort
// objects.
PyObject* wrap_port3d(const std::shared_ptr<velt::Port3D>& port) { return any_port_to_python(port); }
PyObject* wrap_terminal(const std::shared_ptr<velt::Terminal>& terminal) { return terminal_to_python(terminal); }

// With a name, planar ports are looked up first and 3D ports only if there were none. Without a
// name, both kinds go into one dict. This differs from `reference_subscript`, which gathers both
// kinds and terminals for the same name.
PyObject* reference_get_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    if (!parse_text_argument(args, kwargs, "|z:get_ports", "port_name", name)) return nullptr;
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    if (name) {
        velt::ErrorHandler error;
        std::vector<velt::Port> ports = reference->get_ports(name, error);
        if (raise_error_handler(error)) return nullptr;
        // A planar match ends the search here, so 3D ports of the same name are not part of the
        // list. If the 3D lookup below finds nothing either, and reports no error, the result is
        // an empty list and not an exception.
        if (!ports.empty()) return copies_to_list(ports, wrap_port);
        std::vector<velt::Port3D> ports3d = reference->get_ports3d(name, error);
        if (raise_error_handler(error)) return nullptr;
        return copies_to_list(ports3d, wrap_port3d);
    }
    velt::ErrorHandler error;
    // Both lookups write to one handler, which is checked once after the second, before any Python
    // object is made.
    auto all_ports = reference->get_all_ports(error);
    auto all_ports3d = reference->get_all_ports3d(error);
    if (raise_error_handler(error)) return nullptr;
    // PyRef owns the dict until `release` hands it to the caller, so each early return frees it
    // together with the entries already stored.
    PyRef dict(PyDict_New());
    if (!dict || !fill_name_dict(dict.get(), all_ports, wrap_port) ||
        !fill_name_dict(dict.get(), all_ports3d, wrap_port3d))
        return nullptr;
    return dict.release();
    KELVARA_CATCH(nullptr)
}

// Works like `reference_get_ports` with a single kind of item: a name gives a list with the placed
// copies, no name gives a dict from terminal name to such a list.
PyObject* reference_get_terminals(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    if (!parse_text_argument(args, kwargs, "|z:get_terminals", "terminal_name", name)) return nullptr;
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    if (name) {
        std::vector<velt::Terminal> terminals = reference->get_terminals(name, error);
        if (raise_error_handler(error)) return nullptr;
        return copies_to_list(terminals, wrap_terminal);
    }
    auto terminals = reference->get_all_terminals(error);
    PyRef dict(PyDict_New());
    if (!dict || !fill_name_dict(dict.get(), terminals, wrap_terminal)) return nullptr;
    if (raise_error_handler(error)) return nullptr;
    return dict.release();
    KELVARA_CATCH(nullptr)
}

// The move is done by the core on the reference itself; no copy is made. The port named by
// `port_name` belongs to the referenced component, while `to_port` is a Port object and stays
// unchanged as far as this method goes.
PyObject* reference_connect(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_name", "to_port", "repetition_index", nullptr};
    const char* name = nullptr;
    PyObject* to_port = nullptr;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|L:connect", const_cast<char**>(keywords), &name, &to_port,
                                     &index))
        return nullptr;
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    // The type is checked before the core is called, and `target` is a plain pointer into the
    // object behind `to_port`. It stays valid because the caller's arguments keep that object
    // alive for the whole call.
    velt::Port* target = instance_core<velt::Port>(to_port, &port_type, "'to_port' must be an instance of Port");
    if (!target) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    // A negative index names no repetition, as one past the last does.
    reference->connect(name, *target, index < 0 ? std::numeric_limits<uint64_t>::max() : uint64_t(index), error);
    if (raise_error_handler(error)) return nullptr;
    // A method has to return a reference the caller owns, while `self` is only borrowed. Without
    // the increment the object could be freed too early. Returning `self` also lets calls be
    // chained.
    Py_INCREF(self);
    return self;
    KELVARA_CATCH(nullptr)
}

PyObject* reference_transformed_component(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "repetition_index", nullptr};
    const char* name = nullptr;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|L:transformed_component", const_cast<char**>(keywords), &name,
                                     &index))
        return nullptr;
    // Negative values are refused before the cast below, which would turn -1 into
    // 18446744073709551615. Here they have no meaning of their own, unlike in `get_repetition`,
    // where they ask for all repetitions.
    if (index < 0) {
        PyErr_SetString(PyExc_ValueError, "'repetition_index' cannot be negative.");
        return nullptr;
    }
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    std::shared_ptr<velt::Component> component = reference->transformed_component(name, uint64_t(index), error);
    // The handler and the component are passed on together, along with a message of this method's
    // own, so one helper decides between a wrapped component and a Python error.
    return result_to_python(error, component, "Unable to create the transformed component.", component_to_python);
    KELVARA_CATCH(nullptr)
}

// `named` does the lookup for one name, and `subscript_by_name` decides from the key when to call
// it. All three kinds share one handler and one result. In an array of 2 repetitions, a name
// carried by both a planar port and a terminal gives 4 hits: the 2 ports, then the 2 terminals.
PyObject* reference_subscript(PyObject* self, PyObject* key) {
    auto named = [](velt::Reference& reference, const std::string& name) -> PyObject* {
        velt::ErrorHandler error;
        std::vector<velt::Port> ports = reference.get_ports(name, error);
        std::vector<velt::Port3D> ports3d = reference.get_ports3d(name, error);
        std::vector<velt::Terminal> terminals = reference.get_terminals(name, error);
        if (raise_error_handler(error)) return nullptr;
        std::vector<PyRef> hits;
        const auto wrap_copies = [&hits](const auto& items, auto wrap_one) {
            for (const auto& item : items) {
                // `decay_t` strips the const and the reference from the type of `item`, so a
                // plain, changeable copy is made. A failed wrapping leaves a null entry at the
                // back, which stops the loop; the hits gathered so far are freed with the vector.
                hits.emplace_back(wrap_one(std::make_shared<std::decay_t<decltype(item)>>(item)));
                if (!hits.back()) return false;
            }
            return true;
        };
        if (!wrap_copies(ports, wrap_port) || !wrap_copies(ports3d, wrap_port3d) ||
            !wrap_copies(terminals, wrap_terminal))
            return nullptr;
        return one_or_list(hits);
    };
    return subscript_by_name<reference_of>(self, key, named);
}

// The definitions start empty on each call, so nothing carries over from an earlier drawing. The
// depth of nested references drawn is taken from the global configuration at the time of the call.
PyObject* reference_repr_svg(PyObject* self, PyObject*) {
    velt::Reference* reference = reference_of(self);
    if (!reference) return nullptr;
    KELVARA_TRY
    velt::SvgDefinitions definitions;
    velt::ErrorHandler error;
    const std::string page = reference->to_svg(definitions, false, velt::config.svg_reference_depth, error);
    if (raise_error_handler(error)) return nullptr;
    return text_object(page);
    KELVARA_CATCH(nullptr)
}

}  // namespace

// The slots are length, subscript and item assignment. Only the middle one is set, so
// `reference["name"]` works through this table, while it offers neither `len` nor assignment to a
// name.
PyMappingMethods reference_mapping = {nullptr, reference_subscript, nullptr};

// The flags must match the function signatures: METH_KEYWORDS entries are called with three
// arguments, the others with two. The table has external linkage because the type definition joins
// it to its own methods, and the null entry at the end marks where it stops.
PyMethodDef reference_content_methods[] = {
    {"get_repetition", KELVARA_METHOD(reference_get_repetition), METH_VARARGS | METH_KEYWORDS,
     "get_repetition(repetition_index=-1)\n\nSingle references for the repetitions of this reference.\n\nArgs:\n"
     "    repetition_index (int): Index of one repetition; negative gives all of them.\n\nReturns:\n"
     "    Reference | list[Reference]: New single references."},
    {"get_structures", KELVARA_METHOD(StructureContents::get), METH_VARARGS | METH_KEYWORDS,
     "get_structures(layer=None, depth=-1)\n\nCopies of the placed structures in the parent's coordinates.\n\n"
     "Args:\n    layer (tuple[int, int] | str): Layer; None gives a dictionary of every layer.\n"
     "    depth (int): Reference levels to follow; negative means no limit.\n\nReturns:\n"
     "    list | dict: Structures."},
    {"get_labels", KELVARA_METHOD(LabelContents::get), METH_VARARGS | METH_KEYWORDS,
     "get_labels(layer=None, depth=-1)\n\nCopies of the placed labels in the parent's coordinates.\n\n"
     "Args:\n    layer (tuple[int, int] | str): Layer; None gives a dictionary of every layer.\n"
     "    depth (int): Reference levels to follow; negative means no limit.\n\nReturns:\n"
     "    list | dict: Labels."},
    {"get_ports", KELVARA_METHOD(reference_get_ports), METH_VARARGS | METH_KEYWORDS,
     "get_ports(port_name=None)\n\nCopies of the placed ports, one per repetition.\n\nArgs:\n"
     "    port_name (str): Port name; None gives a dictionary of every port.\n\nReturns:\n    list | dict: Ports."},
    {"get_terminals", KELVARA_METHOD(reference_get_terminals), METH_VARARGS | METH_KEYWORDS,
     "get_terminals(terminal_name=None)\n\nCopies of the placed terminals, one per repetition.\n\nArgs:\n"
     "    terminal_name (str): Terminal name; None gives a dictionary of every terminal.\n\nReturns:\n"
     "    list | dict: Terminals."},
    {"connect", KELVARA_METHOD(reference_connect), METH_VARARGS | METH_KEYWORDS,
     "connect(port_name, to_port, repetition_index=0)\n\nMove this reference so that one of its ports meets "
     "another port.\n\nArgs:\n    port_name (str): Port of the referenced component.\n"
     "    to_port (Port): Port to connect to.\n    repetition_index (int): Repetition whose port connects.\n\n"
     "Returns:\n    Reference: This reference."},
    {"transformed_component", KELVARA_METHOD(reference_transformed_component), METH_VARARGS | METH_KEYWORDS,
     "transformed_component(name, repetition_index=0)\n\nNew component with the placed contents of one "
     "repetition.\n\nArgs:\n    name (str): Name of the new component.\n"
     "    repetition_index (int): Repetition to use.\n\nReturns:\n    Component: New component."},
    {"query", reference_query, METH_VARARGS, query_doc},
    {"_repr_svg_", reference_repr_svg, METH_NOARGS,
     "_repr_svg_()\n\nSVG representation of this reference.\n\nReturns:\n    str: SVG document, empty when "
     "nothing is placed."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kelvara
