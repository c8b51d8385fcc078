/*
 * Turns the positional arguments of `query` into a chain of name patterns, runs the search of the
 * core component or reference with it, and converts the hits to Python objects. Both bindings
 * share one template and differ in the core type they unwrap. A bad argument is refused while the
 * chain is being built, so the search starts with a complete chain; an error of the search itself
 * is raised before any hit is wrapped. A single hit is returned bare; any other number, zero
 * included, gives a list with ports first, then 3D ports, then terminals.
 */
#include "python/hierarchy/name_query.h"

#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "python/hierarchy/port_type.h"
#include "python/hierarchy/terminal_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/wrapper.h"
#include "solid/port3d.h"

namespace kelvara {

const char query_doc[] =
    "query(*args)\n\nPorts and terminals selected by a chain of name patterns.\n\n"
    "Each str is a regular expression that must match a whole name: of referenced components along the "
    "chain, and of ports and terminals at its end. An int after a str selects one match by position; None "
    "lets the rest of the chain match at any depth.\n\nReturns:\n"
    "    Port, Terminal or list: The single item found, or a list of the items found.";

namespace {

// The chain of the arguments; false with the Python error.
bool build_chain(PyObject* args, velt::QuerySpec& chain) {
    // True just after a str, the one place where an int is accepted. An int clears it again, so
    // ("a", 0, 1) is refused at argument 2.
    bool after_text = false;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* argument = PyTuple_GET_ITEM(args, i);
        if (argument == Py_None) {
            // Neighbouring None arguments collapse into one marker: ("a", None, None, "b") gives
            // three entries.
            if (chain.empty() || !chain.back().is_marker()) chain.push_back(velt::QueryEntry::marker());
            after_text = false;
        } else if (PyUnicode_Check(argument)) {
            std::string text;
            if (!parse_utf8(argument, text)) return false;
            velt::ErrorHandler error;
            auto pattern = velt::NamePattern::compile(text, error);
            if (!pattern) {
                PyErr_Format(PyExc_ValueError, "'%s' is not a valid regular expression.", text.c_str());
                return false;
            }
            chain.push_back({std::move(pattern), -1});
            after_text = true;
        } else if (after_text && PyLong_Check(argument)) {
            const long long index = PyLong_AsLongLong(argument);
            // -1 is also a legal value, so the pending error is what tells an int too large for
            // long long.
            if (index == -1 && PyErr_Occurred()) return false;
            // Any negative position becomes -1, the value a pattern has when no int follows it, so
            // ("a", -3) asks the same as ("a",).
            chain.back().index = index < 0 ? -1 : index;
            after_text = false;
        } else {
            PyErr_Format(PyExc_TypeError, "Argument %zd cannot be processed: expected a string%s, or 'None'.", i,
                         after_text ? ", an integer" : "");
            return false;
        }
    }
    return true;
}

template <class T, class Wrap>
bool append_all(PyObject* list, const std::vector<std::shared_ptr<T>>& items, Wrap wrap_one) {
    // The list takes its own reference to the wrapper, and `object` drops the first one at the end
    // of the turn.
    for (const auto& item : items) {
        PyRef object(wrap_one(item));
        if (!object || PyList_Append(list, object.get()) < 0) return false;
    }
    return true;
}

// `query(*names)` of a component or a reference (`Owner`, found before the names are read).
template <class Owner>
PyObject* run_query(PyObject* self, PyObject* args) {
    Owner* owner = self_core<Owner>(self);
    if (!owner) return nullptr;
    KELVARA_TRY
    velt::QuerySpec chain;
    if (!build_chain(args, chain)) return nullptr;
    std::vector<std::shared_ptr<velt::Port>> ports;
    std::vector<std::shared_ptr<velt::Port3D>> ports3d;
    std::vector<std::shared_ptr<velt::Terminal>> terminals;
    velt::ErrorHandler error;
    owner->query(chain.begin(), chain.end(), ports, ports3d, terminals, error);
    if (raise_error_handler(error)) return nullptr;
    // The count runs over the three kinds together: one port and one terminal make a list of two.
    if (ports.size() + ports3d.size() + terminals.size() == 1) {
        if (!ports.empty()) return port_to_python(ports[0]);
        if (!ports3d.empty()) return any_port_to_python(ports3d[0]);
        return terminal_to_python(terminals[0]);
    }
    PyRef list(PyList_New(0));
    if (!list || !append_all(list.get(), ports, port_to_python) ||
        !append_all(list.get(), ports3d, any_port_to_python) ||
        !append_all(list.get(), terminals, terminal_to_python))
        return nullptr;
    return list.release();
    KELVARA_CATCH(nullptr)
}

}  // namespace

PyObject* component_query(PyObject* self, PyObject* args) { return run_query<velt::Component>(self, args); }

PyObject* reference_query(PyObject* self, PyObject* args) { return run_query<velt::Reference>(self, args); }

}  // namespace kelvara
