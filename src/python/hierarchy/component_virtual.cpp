// The members of Component that add, list and remove virtual connections and virtual nets.
#include <algorithm>
#include <string>

#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "python/hierarchy/component_connectivity.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {


// Gives a new reference in both cases, None included, so callers own the result in the same way
// and can read a null return as a Python error.
PyObject* reference_or_none(const std::shared_ptr<velt::Reference>& reference) {
    if (!reference) Py_RETURN_NONE;
    return reference_to_python(reference);
}

// A Reference argument: the core reference, or null with TypeError `message` (or the error of
// a wrapper that was never initialised).
std::shared_ptr<velt::Reference> reference_argument(PyObject* object, const char* message) {
    return shared_instance<velt::Reference>(object, &reference_type, message);
}

// Tests the signed value before it is cast to uint64_t. The "L" argument format lets negative
// numbers through, and without this test -1 would become repetition or instance
// 18446744073709551615. On false the ValueError is already set, so the caller only has to return.
bool not_negative(long long value, const char* message) {
    if (value >= 0) return true;
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

const char* const empty_terminal = "A terminal name may not be empty.";
// Used for two faults of the pair form, an item that is not a string and an empty port name, and
// raised as TypeError both times. An empty terminal name uses `empty_terminal` with ValueError
// instead.
const char* const port_terminal_form = "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings.";
// Shared by the add and remove paths, so a component boundary member with a nonzero repetition
// index gets the same message in both.
const char* const boundary_repetition = "A component boundary terminal cannot have a repetition index.";

// A terminal given as its name or as (port name, terminal name); `port` is empty for a name.
bool parse_terminal_specification(PyObject* object, std::string& terminal, std::string& port) {
    // An empty port marks the plain-name form for the callers, so text left over from earlier use
    // must go before the string branch can return. "E0" gives terminal "E0" and port "", while
    // ("P0", "E0") gives terminal "E0" and port "P0". After a false return either output may be
    // partly filled and should not be used.
    port.clear();
    if (PyUnicode_Check(object)) {
        if (!parse_utf8(object, terminal)) return false;
        if (terminal.empty()) {
            PyErr_SetString(PyExc_ValueError, empty_terminal);
            return false;
        }
        return true;
    }
    // The size stays -1 for anything that is not a usable sequence, so numbers, None and bytes all
    // reach the one TypeError below. Strings were dealt with above, so a two-letter name such as
    // "E0" is never split into a pair.
    Py_ssize_t size = -1;
    if (PySequence_Check(object) && !PyBytes_Check(object)) {
        size = PySequence_Size(object);
        // A failing length call leaves its own exception pending. It is cleared so that the
        // general TypeError below is the one the caller sees.
        if (size < 0) PyErr_Clear();
    }
    if (size != 2) {
        PyErr_SetString(PyExc_TypeError, "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple.");
        return false;
    }
    // PySequence_GetItem works for lists and other sequences as well as tuples and returns a new
    // reference, which PyRef releases on each of the early returns.
    PyRef first(PySequence_GetItem(object, 0));
    if (!first) return false;
    PyRef second(PySequence_GetItem(object, 1));
    if (!second) return false;
    if (!PyUnicode_Check(first.get()) || !PyUnicode_Check(second.get())) {
        PyErr_SetString(PyExc_TypeError, port_terminal_form);
        return false;
    }
    // The pair is written port first, while the output parameters take the terminal first, so item
    // 0 goes to `port` and item 1 to `terminal`.
    if (!parse_utf8(first.get(), port) || !parse_utf8(second.get(), terminal)) return false;
    if (port.empty()) {
        PyErr_SetString(PyExc_TypeError, port_terminal_form);
        return false;
    }
    if (terminal.empty()) {
        PyErr_SetString(PyExc_ValueError, empty_terminal);
        return false;
    }
    return true;
}

// Builds (reference or None, port name, repetition index). The "O" codes take their own
// references, so the two PyRef holders can drop theirs on return. Each step is tested before the
// next one, so no further object is built while a Python error is pending.
PyObject* endpoint_to_python(const velt::VirtualEndpoint& endpoint) {
    PyRef reference(reference_or_none(endpoint.reference));
    if (!reference) return nullptr;
    PyRef port(text_object(endpoint.port));
    if (!port) return nullptr;
    return Py_BuildValue("(OOK)", reference.get(), port.get(), static_cast<unsigned long long>(endpoint.repetition_index));
}

// Gives a list of pairs of ends. It serves both the `virtual_connections` getter and
// invalid_virtual_connections, which keeps the two results in the same form.
PyObject* connections_to_python(const std::vector<velt::VirtualConnection>& connections) {
    return list_of(connections, [](const velt::VirtualConnection& connection) -> PyObject* {
        PyRef first(endpoint_to_python(connection.first));
        // The second end is converted only if the first succeeded. Otherwise `second` holds null
        // too, and the error from the first conversion is passed on unchanged.
        PyRef second(first ? endpoint_to_python(connection.second) : nullptr);
        return second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr;
    });
}

// Appends the connection straight to the component's own list. The port names are not looked up
// here; invalid_virtual_connections is the call that reports ends a netlist cannot use. Both
// references and both indices are checked before the append, so a rejected call leaves the list as
// it was.
PyObject* component_add_virtual_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"reference0",        "port_name0",        "reference1", "port_name1",
                                     "repetition_index0", "repetition_index1", nullptr};
    PyObject *first_object, *second_object;
    const char *first_port, *second_port;
    // The indices are optional in the argument format, and parsing leaves an omitted one
    // untouched, so they need these initial values.
    long long first_index = 0, second_index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OsOs|LL:add_connection", const_cast<char**>(keywords),
                                     &first_object, &first_port, &second_object, &second_port, &first_index,
                                     &second_index))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    auto first = reference_argument(first_object, "Argument 'reference0' is not a 'Reference' instance.");
    if (!first) return nullptr;
    auto second = reference_argument(second_object, "Argument 'reference1' is not a 'Reference' instance.");
    if (!second) return nullptr;
    if (!not_negative(first_index, "Argument 'repetition_index0' may not be negative.") ||
        !not_negative(second_index, "Argument 'repetition_index1' may not be negative."))
        return nullptr;
    // The references are shared pointers and are moved into the new entry, so the component now
    // shares ownership of them. `first` and `second` are empty afterwards and must not be read
    // again.
    component->virtual_connections.push_back(
        {{std::move(first), first_port, static_cast<uint64_t>(first_index)},
         {std::move(second), second_port, static_cast<uint64_t>(second_index)}});
    // Returns the same component with a new reference, which lets Python callers chain further
    // calls on it.
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// Names each end by its netlist instance number and leaves the lookup to the core component.
// Unlike the form taking references, it can therefore fail inside the core call, which reports
// through the ErrorHandler.
PyObject* component_add_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"instance_index0", "port_name0", "instance_index1", "port_name1", nullptr};
    long long first_index, second_index;
    const char *first_port, *second_port;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LsLs:add_virtual_connection_by_instance",
                                     const_cast<char**>(keywords), &first_index, &first_port, &second_index,
                                     &second_port))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    if (!not_negative(first_index, "Argument 'instance_index0' may not be negative.") ||
        !not_negative(second_index, "Argument 'instance_index1' may not be negative."))
        return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    component->add_virtual_connection_by_instance({static_cast<uint64_t>(first_index), first_port},
                                                  {static_cast<uint64_t>(second_index), second_port}, error);
    // Turns an error recorded by the core call into a Python exception. It has to come before the
    // return of `self`, because a result must not be returned while an exception is set.
    if (raise_error_handler(error)) return nullptr;
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// An end is the triple of reference, port name and repetition index, so leaving out the index
// means repetition 0 and not every repetition. An end that matches nothing is not an error here;
// the core's answer comes back as a bool.
PyObject* component_remove_virtual_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"reference", "port_name", "repetition_index", nullptr};
    PyObject* reference_object;
    const char* port;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|L:remove_virtual_connection", const_cast<char**>(keywords),
                                     &reference_object, &port, &index))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    auto reference = reference_argument(reference_object, "Argument 'reference' is not a 'Reference' instance.");
    if (!reference) return nullptr;
    if (!not_negative(index, "Argument 'repetition_index' may not be negative.")) return nullptr;
    return PyBool_FromLong(
        component->remove_virtual_connection({std::move(reference), port, static_cast<uint64_t>(index)}));
    KELVARA_CATCH(nullptr)
}

// Takes no repetition index: an end in this form is just the pair (instance index, port name),
// matching what `virtual_connections_by_instance` lists.
PyObject* component_remove_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"instance_index", "port_name", nullptr};
    long long index;
    const char* port;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ls:remove_virtual_connection_by_instance",
                                     const_cast<char**>(keywords), &index, &port))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    if (!not_negative(index, "Argument 'instance_index' may not be negative.")) return nullptr;
    KELVARA_TRY
    return PyBool_FromLong(component->remove_virtual_connection_by_instance({static_cast<uint64_t>(index), port}));
    KELVARA_CATCH(nullptr)
}

// Asks the core component for the list on each read and builds pairs such as ((0, "P1"), (3,
// "P0")), where each number is an instance index. The values suit the arguments of the two
// by_instance connection methods.
PyObject* get_virtual_connections_by_instance(PyObject* self, void*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    return list_of(component->virtual_connections_by_instance(), [](const auto& pair) -> PyObject* {
        const auto& [first, second] = pair;
        PyRef first_port(text_object(first.port));
        PyRef second_port(text_object(second.port));
        if (!first_port || !second_port) return nullptr;
        // The "O" codes add references of their own, so the port name holders still release theirs
        // when the lambda returns.
        return Py_BuildValue("((KO)(KO))", static_cast<unsigned long long>(first.instance), first_port.get(),
                             static_cast<unsigned long long>(second.instance), second_port.get());
    });
    KELVARA_CATCH(nullptr)
}

PyObject* component_invalid_virtual_connections(PyObject* self, PyObject*) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    return connections_to_python(component->invalid_virtual_connections());
    KELVARA_CATCH(nullptr)
}

// Checks that `port` of `owner` (named `owner_name` in messages) has a terminal `terminal`.
bool check_port_terminal(const velt::Component& owner, const std::string& port, const std::string& terminal) {
    // A port entry that exists but holds a null pointer is treated like a missing name, which also
    // protects the dereference further down.
    auto found = owner.ports.find(port);
    if (found == owner.ports.end() || !found->second) {
        PyErr_Format(PyExc_ValueError, "Component '%s' has no port '%s'.", owner.name.c_str(), port.c_str());
        return false;
    }
    // Only the yes or no result of the lookup matters. Whatever get_terminal records in `scratch`
    // is dropped, and the ValueError below names the port and terminal instead.
    velt::ErrorHandler scratch;
    if (!found->second->get_terminal(terminal, scratch)) {
        PyErr_Format(PyExc_ValueError, "Port '%s' has no terminal '%s'.", port.c_str(), terminal.c_str());
        return false;
    }
    return true;
}

// One item of add_virtual_net as a member of `component`'s nets.
bool parse_net_member(const velt::Component& component, PyObject* item, velt::VirtualNetMember& member) {
    // These defaults describe a plain string item: no reference, the item itself as the terminal,
    // and repetition 0. "E0" is thus handled exactly like (None, "E0", 0).
    PyObject* reference_object = Py_None;
    PyObject* terminal_object = item;
    long long index = 0;
    if (!PyUnicode_Check(item)) {
        if (!PyTuple_Check(item)) {
            PyErr_SetString(PyExc_TypeError,
                            "Each net member must be a '(reference, terminal[, repetition_index])' tuple, or a "
                            "string naming a component boundary terminal.");
            return false;
        }
        // In a tuple the first element is always the reference slot. A terminal on a port of this
        // component must therefore be written (None, ("P0", "E0")); a bare ("P0", "E0") would have
        // "P0" read as the reference and raise TypeError.
        if (!PyArg_ParseTuple(item, "OO|L", &reference_object, &terminal_object, &index)) return false;
    }
    if (!parse_terminal_specification(terminal_object, member.terminal, member.port)) return false;
    if (index < 0) {
        PyErr_SetString(PyExc_ValueError, "A repetition index may not be negative.");
        return false;
    }
    // The cast follows the sign test, so the unsigned comparison with the repetition count below
    // works on a true index.
    member.repetition_index = static_cast<uint64_t>(index);
    if (reference_object != Py_None) {
        member.reference = reference_argument(
            reference_object, "Each terminal must be a '(Reference | None, terminal[, repetition_index])' tuple.");
        if (!member.reference) return false;
        const auto& references = component.references;
        // Shared pointers compare by address, so the very same Reference object must be in the
        // component. Another one with equal contents is refused.
        if (std::find(references.begin(), references.end(), member.reference) == references.end()) {
            PyErr_SetString(PyExc_ValueError, "Each Reference in a net must already be added to this component.");
            return false;
        }
        // Indices start at zero: a reference with a repetition count of 6 accepts 0 to 5 and
        // refuses 6.
        if (member.repetition_index >= member.reference->repetition.count()) {
            PyErr_SetString(PyExc_ValueError, "A net terminal repetition index is out of range.");
            return false;
        }
        // The name is looked up only when the reference has a component and the terminal was given
        // with a port. Otherwise the member is accepted without a lookup, so a plain terminal name
        // on a reference is not checked at this point.
        if (member.reference->component && !member.port.empty())
            return check_port_terminal(*member.reference->component, member.port, member.terminal);
        return true;
    }
    // From here on the member belongs to the component's own boundary, since members with a
    // reference have returned above. A port given here is looked up on this component and not on a
    // referenced one.
    if (!member.port.empty() && !check_port_terminal(component, member.port, member.terminal)) return false;
    if (member.terminal.find('\x1d') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError,
                        "A boundary terminal name may not contain the group separator control character (\\x1d).");
        return false;
    }
    // A boundary terminal has no reference that could repeat it, so 0 is the only index it can
    // have. An explicit 0 is accepted.
    if (member.repetition_index != 0) {
        PyErr_SetString(PyExc_ValueError, boundary_repetition);
        return false;
    }
    return true;
}

// Builds the whole net in a local variable and adds it to the component only after every member
// has passed. An error in the last item therefore leaves `virtual_nets` unchanged.
PyObject* component_add_virtual_net(PyObject* self, PyObject* args) {
    PyObject* terminals;
    if (!PyArg_ParseTuple(args, "O:add_virtual_net", &terminals)) return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    PyRef items(PySequence_Fast(terminals, "Argument 'terminals' must be a sequence of (reference, terminal) tuples."));
    if (!items) return nullptr;
    // PySequence_Fast hands back a list or tuple as it is and copies other iterables into a list.
    // The items read through its macros are borrowed, so `items` has to stay alive for the whole
    // loop.
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (count < 2) {
        PyErr_SetString(PyExc_ValueError, "A net must join at least two terminals.");
        return nullptr;
    }
    velt::VirtualNet net;
    net.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A new member is needed for each item, because parse_net_member does not reset
        // `reference` for a boundary terminal. A reused object could carry over the reference of
        // the previous item.
        velt::VirtualNetMember member;
        if (!parse_net_member(*component, PySequence_Fast_GET_ITEM(items.get(), i), member)) return nullptr;
        // Compares parsed members and not the Python items, so "E0" and (None, "E0", 0) in one net
        // count as duplicates. The search must run before the move below, which empties `member`.
        if (std::find(net.begin(), net.end(), member) != net.end()) {
            PyErr_SetString(PyExc_ValueError, "A net may not contain duplicate terminals.");
            return nullptr;
        }
        net.push_back(std::move(member));
    }
    component->virtual_nets.push_back(std::move(net));
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// The member named by the arguments of remove_virtual_net and remove_virtual_net_member.
bool parse_removed_member(PyObject* reference_object, PyObject* terminal_object, long long index,
                          const char* reference_message, velt::VirtualNetMember& member) {
    // A null pointer means that the terminal argument was omitted, so the only argument names a
    // boundary terminal. remove_virtual_net("E0") is rewritten here as remove_virtual_net(None,
    // "E0"), and both then follow the same path.
    if (!terminal_object) {
        if (!PyUnicode_Check(reference_object)) {
            PyErr_SetString(PyExc_TypeError, "A single argument must be a string naming a component boundary terminal.");
            return false;
        }
        terminal_object = reference_object;
        reference_object = Py_None;
    }
    // Only the form of the arguments is checked from here on. Unlike parse_net_member, nothing
    // tests whether the reference is in the component, whether the port exists or whether the
    // index is in range; such a member goes to the core removal, which answers with a bool.
    if (!parse_terminal_specification(terminal_object, member.terminal, member.port)) return false;
    if (!not_negative(index, "Argument 'repetition_index' may not be negative.")) return false;
    member.repetition_index = static_cast<uint64_t>(index);
    if (reference_object == Py_None) {
        if (index != 0) {
            PyErr_SetString(PyExc_ValueError, boundary_repetition);
            return false;
        }
        return true;
    }
    member.reference = reference_argument(reference_object, reference_message);
    return member.reference != nullptr;
}

// Shared body of the two removal methods that take a member. The core function to call is a
// template argument, while `format` carries the Python method name after its colon, so argument
// errors name the method the user called.
template <bool (velt::Component::*remove)(const velt::VirtualNetMember&)>
PyObject* remove_net_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                            const char* reference_message) {
    static const char* keywords[] = {"reference", "terminal", "repetition_index", nullptr};
    PyObject* reference_object;
    // Must start as null, since parsing does not write to an omitted optional argument and
    // parse_removed_member relies on null to recognise the single-argument form.
    PyObject* terminal_object = nullptr;
    long long index = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &reference_object,
                                     &terminal_object, &index))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    velt::VirtualNetMember member;
    if (!parse_removed_member(reference_object, terminal_object, index, reference_message, member)) return nullptr;
    return PyBool_FromLong((component->*remove)(member));
    KELVARA_CATCH(nullptr)
}

PyObject* component_remove_virtual_net(PyObject* self, PyObject* args, PyObject* kwargs) {
    return remove_net_member<&velt::Component::remove_virtual_net>(
        self, args, kwargs, "O|OL:remove_virtual_net", "Argument 'reference' must be a 'Reference' instance or None.");
}

PyObject* component_remove_virtual_net_member(PyObject* self, PyObject* args, PyObject* kwargs) {
    return remove_net_member<&velt::Component::remove_virtual_net_member>(
        self, args, kwargs, "O|OL:remove_virtual_net_member",
        "Argument 'reference' must be a 'Reference' instance, a string, or None.");
}

// Here the member is an instance index plus a terminal, so there is no None or string-only form
// and no repetition index. The terminal is parsed before the index is tested, so its error is
// raised first when both are wrong.
PyObject* component_remove_virtual_net_by_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"instance_index", "terminal", nullptr};
    long long index;
    PyObject* terminal_object;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO:remove_virtual_net_by_instance", const_cast<char**>(keywords),
                                     &index, &terminal_object))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    KELVARA_TRY
    std::string terminal, port;
    if (!parse_terminal_specification(terminal_object, terminal, port)) return nullptr;
    if (!not_negative(index, "Argument 'instance_index' may not be negative.")) return nullptr;
    // `port` is empty when the terminal was given as a plain name, and it is passed on like that.
    return PyBool_FromLong(component->remove_virtual_net_by_instance(static_cast<uint64_t>(index), terminal, port));
    KELVARA_CATCH(nullptr)
}

}  // namespace

// Gives (reference or None, terminal, repetition index), where the terminal is a name or a (port,
// terminal) pair. This is the tuple form that parse_net_member reads, so listed members can be
// passed back to add_virtual_net; a boundary terminal comes out as (None, "E0", 0).
PyObject* net_member_to_python(const velt::VirtualNetMember& member) {
    PyRef reference(reference_or_none(member.reference));
    if (!reference) return nullptr;
    PyRef terminal(text_object(member.terminal));
    if (!terminal) return nullptr;
    if (!member.port.empty()) {
        PyRef port(text_object(member.port));
        if (!port) return nullptr;
        // PyTuple_Pack takes its own references to both strings. The string held by `terminal` can
        // therefore be released when the pair replaces it.
        terminal = PyRef(PyTuple_Pack(2, port.get(), terminal.get()));
        if (!terminal) return nullptr;
    }
    return Py_BuildValue("(OOK)", reference.get(), terminal.get(),
                         static_cast<unsigned long long>(member.repetition_index));
}

// The outer list holds one list per net and the inner call converts its members, so the order of
// nets and members is kept.
PyObject* nets_of_members_to_python(const std::vector<velt::VirtualNet>& nets) {
    return list_of(nets, [](const velt::VirtualNet& net) { return list_of(net, net_member_to_python); });
}

// Functions that also take keyword arguments have three parameters and go through KELVARA_METHOD
// to fit the table's function pointer type. The two-parameter ones are entered directly. The METH
// flags must agree with each signature, and the null entry at the end stops Python's scan of the
// table.
PyMethodDef component_virtual_methods[] = {
    {"add_virtual_connection", KELVARA_METHOD(component_add_virtual_connection), METH_VARARGS | METH_KEYWORDS,
     "add_virtual_connection(reference0, port_name0, reference1, port_name1, repetition_index0=0, "
     "repetition_index1=0)\n\nDeclare a connection between two reference ports that the layout does not show.\n\n"
     "Args:\n    reference0 (Reference): First reference.\n    port_name0 (str): Port of the first reference.\n"
     "    reference1 (Reference): Second reference.\n    port_name1 (str): Port of the second reference.\n"
     "    repetition_index0 (int): Repetition of the first reference.\n"
     "    repetition_index1 (int): Repetition of the second reference.\n\nReturns:\n    Component: This component."},
    {"add_virtual_connection_by_instance", KELVARA_METHOD(component_add_virtual_connection_by_instance),
     METH_VARARGS | METH_KEYWORDS,
     "add_virtual_connection_by_instance(instance_index0, port_name0, instance_index1, port_name1)\n\n"
     "Declare a virtual connection between the ports of two netlist instances.\n\nArgs:\n"
     "    instance_index0 (int): First instance.\n    port_name0 (str): Port of the first instance.\n"
     "    instance_index1 (int): Second instance.\n    port_name1 (str): Port of the second instance.\n\n"
     "Returns:\n    Component: This component."},
    {"remove_virtual_connection", KELVARA_METHOD(component_remove_virtual_connection), METH_VARARGS | METH_KEYWORDS,
     "remove_virtual_connection(reference, port_name, repetition_index=0)\n\nRemove every virtual connection with "
     "this end.\n\nArgs:\n    reference (Reference): Reference of the end.\n    port_name (str): Port of the end.\n"
     "    repetition_index (int): Repetition of the end.\n\nReturns:\n    bool: Whether a connection was removed."},
    {"remove_virtual_connection_by_instance", KELVARA_METHOD(component_remove_virtual_connection_by_instance),
     METH_VARARGS | METH_KEYWORDS,
     "remove_virtual_connection_by_instance(instance_index, port_name)\n\nRemove every virtual connection with this "
     "end.\n\nArgs:\n    instance_index (int): Instance of the end.\n    port_name (str): Port of the end.\n\n"
     "Returns:\n    bool: Whether a connection was removed."},
    {"invalid_virtual_connections", component_invalid_virtual_connections, METH_NOARGS,
     "invalid_virtual_connections()\n\nThe virtual connections that a netlist cannot use: an end that names no "
     "instance or no port of it, or ports with different numbers of modes.\n\nReturns:\n"
     "    list[tuple]: Connections as in 'virtual_connections'."},
    {"add_virtual_net", component_add_virtual_net, METH_VARARGS,
     "add_virtual_net(terminals)\n\nDeclare terminals of references or of this component to be one electrical "
     "node.\n\nArgs:\n    terminals (Sequence): At least two members, each a '(reference, terminal[, "
     "repetition_index])' tuple or a string naming a terminal of this component; a terminal is a name or a "
     "'(port_name, terminal_name)' tuple.\n\nReturns:\n    Component: This component."},
    {"remove_virtual_net", KELVARA_METHOD(component_remove_virtual_net), METH_VARARGS | METH_KEYWORDS,
     "remove_virtual_net(reference, terminal=None, repetition_index=0)\n\nRemove every virtual net holding this "
     "member.\n\nArgs:\n    reference (Reference | None | str): Reference of the member, None for a terminal of "
     "this component, or, alone, the name of such a terminal.\n    terminal (str | tuple[str, str]): Terminal of "
     "the member.\n    repetition_index (int): Repetition of the member.\n\nReturns:\n"
     "    bool: Whether a net was removed."},
    {"remove_virtual_net_member", KELVARA_METHOD(component_remove_virtual_net_member), METH_VARARGS | METH_KEYWORDS,
     "remove_virtual_net_member(reference, terminal=None, repetition_index=0)\n\nRemove this member from every "
     "virtual net, then the nets left with fewer than two members.\n\nArgs:\n    reference (Reference | None | "
     "str): As in 'remove_virtual_net'.\n    terminal (str | tuple[str, str]): Terminal of the member.\n"
     "    repetition_index (int): Repetition of the member.\n\nReturns:\n    bool: Whether a member was removed."},
    {"remove_virtual_net_by_instance", KELVARA_METHOD(component_remove_virtual_net_by_instance),
     METH_VARARGS | METH_KEYWORDS,
     "remove_virtual_net_by_instance(instance_index, terminal)\n\nRemove every virtual net holding this terminal "
     "of a netlist instance.\n\nArgs:\n    instance_index (int): Instance.\n    terminal (str | tuple[str, str]): "
     "Terminal.\n\nReturns:\n    bool: Whether a net was removed."},
    {nullptr, nullptr, 0, nullptr},
};

using ComponentVirtualConnections = MemberAccessors<component_of, &velt::Component::virtual_connections>;
using ComponentVirtualNets = MemberAccessors<component_of, &velt::Component::virtual_nets>;

// All three entries have a null setter, so assigning to them from Python raises AttributeError.
// Reads build new lists, so editing a returned list does not change the component; changes go
// through the add and remove methods.
PyGetSetDef component_virtual_getset[] = {
    {"virtual_connections", ComponentVirtualConnections::get<connections_to_python>, nullptr,
     "list[tuple]: Virtual connections, each a pair of (reference, port name, repetition index) ends.", nullptr},
    {"virtual_connections_by_instance", get_virtual_connections_by_instance, nullptr,
     "list[tuple]: Virtual connections between netlist instances, each a pair of (instance index, port name) "
     "ends.",
     nullptr},
    {"virtual_nets", ComponentVirtualNets::get<nets_of_members_to_python>, nullptr,
     "list[list[tuple]]: Virtual nets, each a list of (reference or None, terminal, repetition index) members.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace kelvara
