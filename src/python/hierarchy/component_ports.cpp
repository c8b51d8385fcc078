// The members of Component that add, remove, rename and look up ports and terminals, rename
// models, and the subscript component[name].
#include <string>
#include <vector>

#include "core/layer.h"
#include "hierarchy/port.h"
#include "hierarchy/terminal.h"
#include "python/hierarchy/component_connectivity.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/name_query.h"
#include "python/hierarchy/port_type.h"
#include "python/hierarchy/terminal_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/wrapper.h"
#include "solid/port3d.h"

namespace kelvara {

namespace {

// Stores a port under `name`, or under the automatic name that `automatic` picks (which stores
// it) when `name` is null; `used` receives the name.
template <class T>
void store_named(std::shared_ptr<T> port, const std::string* name, std::string& used,
                 void (velt::Component::*add)(std::shared_ptr<T>, const std::string&),
                 std::string (velt::Component::*automatic)(std::shared_ptr<T>), velt::Component& component) {
    // Only a null pointer selects the automatic name. An empty string is a given name like any
    // other and goes to `add` unchanged.
    if (name) {
        (component.*add)(std::move(port), *name);
        // Written after the store has returned, so an exception thrown by `add` leaves `used` as
        // it was.
        used = *name;
    } else {
        // `port` is moved into the call, so neither branch may touch it afterwards; the core
        // member hands back the name it picked.
        used = (component.*automatic)(std::move(port));
    }
}

// Stores one port object (known to be a port instance) under `name`, or under its automatic name
// when `name` is null; false with a Python error for a wrapper that was never initialised.
bool store_port(velt::Component& component, PyObject* port, const std::string* name, std::string& used) {
    // A type test passes for an instance whose `__init__` never ran, so this has to come before
    // `share_of` reads the core object.
    if (!check_initialized(port)) return false;
    // Whatever is not a `port_type` instance is read as a Port3D in the else branch. The caller
    // must therefore have tested the object with `is_port_object`, as `add_items` does for each
    // item before it calls `store`.
    if (PyObject_TypeCheck(port, &port_type))
        store_named(share_of<velt::Port>(port), name, used, &velt::Component::add_port,
                    &velt::Component::new_port_name, component);
    else
        store_named(share_of<velt::Port3D>(port), name, used, &velt::Component::add_port3d,
                    &velt::Component::new_port3d_name, component);
    return true;
}

// The part common to add_port and add_terminal: one object, a dict of them by name or a sequence
// of them. `is_item` tells an item from anything else and `store` keeps one under a name (null
// for an automatic one) and reports the name used. Items stored before an error stay stored.
struct AddTexts {
    // Raised for a dict key that is not a str. Like the value and other messages it goes through
    // PyErr_SetString and is taken literally, so a percent sign in it has no special meaning.
    const char* key_message;
    const char* value_message;
    // This one is a PyErr_Format format that receives a single Py_ssize_t. It must hold exactly
    // one `%zd` and no other conversion, or the formatter would read arguments that were never
    // passed.
    const char* item_message;  // with the item index
    const char* other_message;
};

// `store` must either return true with `used` set, or return false with a Python error set,
// because a false result becomes a plain null return here. The shape of the result follows the
// input: one str for a single item, a list of str for a dict or a sequence, and an empty list when
// either of those is empty. C++ exceptions are not caught here, so callers wrap the call in
// KELVARA_TRY.
template <class IsItem, class Store>
PyObject* add_items(PyObject* object, const char* base_name, const AddTexts& texts, IsItem is_item, Store store) {
    std::string used;
    // Tested before the container cases, so an object that `is_item` accepts is stored as one item
    // even if it also behaves like a sequence.
    if (is_item(object)) {
        std::string name;
        if (base_name) name = base_name;
        // The pointer, not the text, tells `store` whether a name was given: a null `base_name`
        // must arrive as null, since a pointer to the empty `name` would be stored under an empty
        // name.
        if (!store(object, base_name ? &name : nullptr, used)) return nullptr;
        return text_object(used);
    }
    // `base_name` is not used in this branch: the keys name the items, and a name passed along
    // with a dict has no effect.
    if (PyDict_Check(object)) {
        PyRef result(PyList_New(0));
        if (!result) return nullptr;
        Py_ssize_t position = 0;
        PyObject *key, *value;
        // PyDict_Next hands out borrowed references and needs `position` left alone between calls.
        // Keys and values are checked one entry at a time, so a bad third entry is reported after
        // the first two have been stored.
        while (PyDict_Next(object, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, texts.key_message);
                return nullptr;
            }
            if (!is_item(value)) {
                PyErr_SetString(PyExc_TypeError, texts.value_message);
                return nullptr;
            }
            // The dict may hold the last reference to what it maps; keep both alive while storing.
            PyRef key_ref = PyRef::borrow(key);
            PyRef value_ref = PyRef::borrow(value);
            std::string name;
            // `parse_utf8` runs first and stops the entry when the key has no UTF-8 form, for
            // example a lone surrogate, so such an entry is not stored.
            if (!parse_utf8(key, name) || !store(value, &name, used)) return nullptr;
            // The key object itself can go into the result because a store under a given name uses
            // that name unchanged; `used` would hold the same text.
            if (PyList_Append(result.get(), key) < 0) return nullptr;
        }
        return result.release();
    }
    // A str is a sequence too. Passing "ab" gets here, its first item "a" is not accepted, and the
    // error names index 0; an empty str has no items and gives an empty list.
    if (PySequence_Check(object)) {
        // The length is read once. If the sequence shrinks while items are being stored, the
        // PySequence_GetItem below fails and its error ends the call.
        Py_ssize_t count = PySequence_Size(object);
        if (count < 0) return nullptr;
        PyRef result(PyList_New(0));
        if (!result) return nullptr;
        for (Py_ssize_t i = 0; i < count; ++i) {
            // PySequence_GetItem returns a new reference, which `item` owns, so the object stays
            // alive during the store even if the sequence drops it.
            PyRef item(PySequence_GetItem(object, i));
            if (!item) return nullptr;
            if (!is_item(item.get())) {
                PyErr_Format(PyExc_TypeError, texts.item_message, i);
                return nullptr;
            }
            std::string name;
            // Indices start at 0 and are appended without a separator: base name "in" with three
            // items gives "in0", "in1" and "in2". Without a base name each item gets its own
            // automatic name.
            if (base_name) name = std::string(base_name) + std::to_string(i);
            if (!store(item.get(), base_name ? &name : nullptr, used)) return nullptr;
            // The list takes its text from `used`, since with automatic naming `name` stays empty
            // and only `store` knows the result.
            PyRef text(text_object(used));
            if (!text || PyList_Append(result.get(), text.get()) < 0) return nullptr;
        }
        return result.release();
    }
    PyErr_SetString(PyExc_TypeError, texts.other_message);
    return nullptr;
}

PyObject* component_add_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port", "port_name", nullptr};
    PyObject* port_object = nullptr;
    const char* port_name = nullptr;
    // The `z` format turns None into a null pointer, so `port_name=None` and an omitted name both
    // lead to automatic names.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|z:add_port", const_cast<char**>(keywords), &port_object,
                                     &port_name))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    static const AddTexts texts{
        "Dictionary keys must be strings, because they will be used as port names.",
        "Dictionary values must be instances of one of the port classes.",
        "Object 'port[%zd]' is not an instance of a port class.",
        "Argument 'port' must be an instance of one of the port classes, or a sequence or dictionary of ports.",
    };
    return add_items(port_object, port_name, texts, is_port_object,
                     [component](PyObject* port, const std::string* name, std::string& used) {
                         return store_port(*component, port, name, used);
                     });
    KELVARA_CATCH(nullptr)
}

PyObject* component_remove_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* port_name = nullptr;
    if (!parse_text_argument(args, kwargs, "s:remove_port", "port_name", port_name)) return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    // The Python object is made while the component still holds the port.
    if (auto planar = component->ports.find(port_name); planar != component->ports.end()) {
        PyObject* result = port_to_python(planar->second);
        // Erased only once the Python object exists, so a failed conversion returns its error with
        // the port still in the component.
        if (result) component->ports.erase(planar);
        return result;
    }
    // Reached only when no planar port has this name. If both maps hold it, one call removes the
    // planar port and a second call removes the other one.
    if (auto found = component->ports3d.find(port_name); found != component->ports3d.end()) {
        PyObject* result = any_port_to_python(found->second);
        if (result) component->ports3d.erase(found);
        return result;
    }
    // An unknown name is not an error; the caller sees None.
    Py_RETURN_NONE;
    KELVARA_CATCH(nullptr)
}

// rename_port, rename_terminal and rename_model: two names, the component returned.
template <void (velt::Component::*Rename)(const std::string&, const std::string&)>
PyObject* rename(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* old_keyword,
                 const char* new_keyword) {
    // Not static, unlike the other keyword tables here, because the names come from the arguments
    // of each call.
    const char* keywords[] = {old_keyword, new_keyword, nullptr};
    const char *old_name = nullptr, *new_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &old_name, &new_name))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    (component->*Rename)(old_name, new_name);
    // Returning a new reference to the same object lets calls be chained.
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

PyObject* component_rename_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rename<&velt::Component::rename_port>(self, args, kwargs, "ss:rename_port", "old_name", "new_name");
}

PyObject* component_rename_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rename<&velt::Component::rename_terminal>(self, args, kwargs, "ss:rename_terminal", "old_name",
                                                     "new_name");
}

PyObject* component_rename_model(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rename<&velt::Component::rename_model>(self, args, kwargs, "ss:rename_model", "old_model_name",
                                                  "new_model_name");
}

PyObject* component_add_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"terminal", "terminal_name", "add_structure", "structure_layer", nullptr};
    PyObject *terminal_object = nullptr, *layer_object = nullptr;
    const char* terminal_name = nullptr;
    int add_structure = 0;
    // The `p` format accepts any object and writes its truth value into an int, which is why
    // `add_structure` is an int and is compared with 0 later.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|zpO:add_terminal", const_cast<char**>(keywords),
                                     &terminal_object, &terminal_name, &add_structure, &layer_object))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    const bool own_layer = !layer_object || layer_object == Py_None;
    velt::Layer structure_layer;
    // The layer is parsed before the first terminal is stored, so a bad one leaves the component
    // without new terminals. It is parsed even when `add_structure` is false, so a bad layer is an
    // error then too.
    if (!own_layer &&
        !parse_layer(layer_object, component->technology.get(), "structure_layer", true, structure_layer))
        return nullptr;
    static const AddTexts texts{
        "Dictionary keys must be strings, because they will be used as terminal names.",
        "Dictionary values must be Terminal instances.",
        "Object 'terminal[%zd]' is not a Terminal instance.",
        "Argument 'terminal' must be a Terminal instance, or a sequence or dictionary of terminals.",
    };
    auto is_terminal = [](PyObject* object) { return PyObject_TypeCheck(object, &terminal_type) != 0; };
    return add_items(terminal_object, terminal_name, texts, is_terminal,
                     [&](PyObject* object, const std::string* name, std::string& used) {
                         if (!check_initialized(object)) return false;
                         auto terminal = share_of<velt::Terminal>(object);
                         // Copied by value before `terminal` is moved into the core call; reading
                         // `routing_layer` through the pointer after the move would dereference
                         // null. With no layer given, each terminal in a sequence uses its own
                         // routing layer.
                         const velt::Layer layer = own_layer ? terminal->routing_layer : structure_layer;
                         if (name) {
                             component->add_terminal(std::move(terminal), *name, add_structure != 0, layer);
                             used = *name;
                         } else {
                             used = component->new_terminal_name(std::move(terminal), add_structure != 0, layer);
                         }
                         return true;
                     });
    KELVARA_CATCH(nullptr)
}

PyObject* component_remove_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"terminal_name", "remove_structure", nullptr};
    const char* terminal_name = nullptr;
    // The default is true: the structure goes with the terminal unless the caller passes a false
    // value.
    int remove_structure = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|p:remove_terminal", const_cast<char**>(keywords),
                                     &terminal_name, &remove_structure))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    auto found = component->terminals.find(terminal_name);
    if (found == component->terminals.end()) Py_RETURN_NONE;
    // Converted first, so a failure leaves the terminal in place. `found` must not be used after
    // `remove_terminal`, which can invalidate it.
    PyObject* result = terminal_to_python(found->second);
    if (!result) return nullptr;
    component->remove_terminal(terminal_name, remove_structure != 0);
    return result;
    KELVARA_CATCH(nullptr)
}

// The three maps are looked up independently, so one name can match a planar port, a 3D port and a
// terminal at once. Hits are collected in that order before `one_or_list` builds the result.
PyObject* component_subscript(PyObject* self, PyObject* key) {
    auto named = [](velt::Component& component, const std::string& name) -> PyObject* {
        std::vector<PyRef> hits;
        if (auto found = component.ports.find(name); found != component.ports.end()) {
            hits.emplace_back(port_to_python(found->second));
            // A null entry means the conversion failed with an error set. Returning destroys
            // `hits`, which releases the objects collected so far.
            if (!hits.back()) return nullptr;
        }
        if (auto found = component.ports3d.find(name); found != component.ports3d.end()) {
            hits.emplace_back(any_port_to_python(found->second));
            if (!hits.back()) return nullptr;
        }
        if (auto found = component.terminals.find(name); found != component.terminals.end()) {
            hits.emplace_back(terminal_to_python(found->second));
            if (!hits.back()) return nullptr;
        }
        return one_or_list(hits);
    };
    return subscript_by_name<component_of>(self, key, named);
}

}  // namespace

// `component_methods` joins this table into the method table of the type. Functions that take
// keywords have three parameters instead of the two of PyCFunction, hence the KELVARA_METHOD
// wrapper, and the closing null entry marks the end.
PyMethodDef component_port_methods[] = {
    {"add_port", KELVARA_METHOD(component_add_port), METH_VARARGS | METH_KEYWORDS,
     "add_port(port, port_name=None)\n\nAdd ports to this component.\n\nArgs:\n"
     "    port (Port, FiberPort, GaussianPort, or a sequence or dictionary of them): Ports to add. Dictionary "
     "keys are used as port names.\n"
     "    port_name (str): Name of a single port, or prefix of the names of a sequence of ports (followed by "
     "their index). Automatic names are used when it is None.\n\nReturns:\n"
     "    str or list[str]: Name of the port, or list of names."},
    {"remove_port", KELVARA_METHOD(component_remove_port), METH_VARARGS | METH_KEYWORDS,
     "remove_port(port_name)\n\nRemove a port from this component.\n\nArgs:\n    port_name (str): Port name."
     "\n\nReturns:\n    Port, FiberPort or GaussianPort: The removed port, or None."},
    {"rename_port", KELVARA_METHOD(component_rename_port), METH_VARARGS | METH_KEYWORDS,
     "rename_port(old_name, new_name)\n\nRename a port; when the new name is taken, the two ports exchange "
     "names.\n\nArgs:\n    old_name (str): Current name.\n    new_name (str): New name.\n\nReturns:\n"
     "    Component: This component."},
    {"add_terminal", KELVARA_METHOD(component_add_terminal), METH_VARARGS | METH_KEYWORDS,
     "add_terminal(terminal, terminal_name=None, add_structure=False, structure_layer=None)\n\n"
     "Add terminals to this component.\n\nArgs:\n"
     "    terminal (Terminal, or a sequence or dictionary of them): Terminals to add. Dictionary keys are used "
     "as terminal names.\n"
     "    terminal_name (str): Name of a single terminal, or prefix of the names of a sequence of terminals "
     "(followed by their index). Automatic names are used when it is None.\n"
     "    add_structure (bool): Also add each terminal structure to the component.\n"
     "    structure_layer (tuple[int, int] or str): Layer for the added structures; None uses each terminal's "
     "routing layer.\n\nReturns:\n    str or list[str]: Name of the terminal, or list of names."},
    {"remove_terminal", KELVARA_METHOD(component_remove_terminal), METH_VARARGS | METH_KEYWORDS,
     "remove_terminal(terminal_name, remove_structure=True)\n\nRemove a terminal from this component.\n\n"
     "Args:\n    terminal_name (str): Terminal name.\n    remove_structure (bool): Also remove the terminal "
     "structure from the component.\n\nReturns:\n    Terminal: The removed terminal, or None."},
    {"rename_terminal", KELVARA_METHOD(component_rename_terminal), METH_VARARGS | METH_KEYWORDS,
     "rename_terminal(old_name, new_name)\n\nRename a terminal; when the new name is taken, the two terminals "
     "exchange names.\n\nArgs:\n    old_name (str): Current name.\n    new_name (str): New name.\n\nReturns:\n"
     "    Component: This component."},
    {"rename_model", KELVARA_METHOD(component_rename_model), METH_VARARGS | METH_KEYWORDS,
     "rename_model(old_model_name, new_model_name)\n\nRename a model, keeping it active.\n\nArgs:\n"
     "    old_model_name (str): Current name.\n    new_model_name (str): New name.\n\nReturns:\n"
     "    Component: This component."},
    {nullptr, nullptr, 0, nullptr},
};

// The slots are length, subscript and item assignment. Only the second is filled, so the mapping
// protocol offers lookup by key but neither a length nor assignment to `component[name]`.
PyMappingMethods component_mapping = {nullptr, component_subscript, nullptr};

}  // namespace kelvara
