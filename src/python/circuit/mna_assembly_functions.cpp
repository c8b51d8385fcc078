// Module functions that stack MNA stamps: of instances given from Python, and of a component's
// netlist whose references carry lumped models.
#include <vector>

#include "circuit/component_mna.h"
#include "circuit/mna_assembly.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "python/circuit/terminal_matrix_type.h"
#include "python/hierarchy/component_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

// One member (index or None, name) of a connection; false with a Python error.
bool read_member(PyObject* item, size_t matrix_count, velt::MNANetMember& member) {
    // Checked first so that the two item reads below have exactly the positions 0 and 1 to ask
    // for.
    if (!is_length_two(item)) {
        PyErr_SetString(PyExc_TypeError, "Each connection member must be a '(index, terminal_name)' sequence.");
        return false;
    }
    // Both items are new references. If the first read fails the second is not tried, so no call
    // into Python is made with an exception already pending.
    PyRef index(PySequence_GetItem(item, 0));
    PyRef name(index ? PySequence_GetItem(item, 1) : nullptr);
    if (!index || !name || !PyUnicode_Check(name.get()) || !utf8_up_to_nul(name.get(), member.second)) {
        // Only fills in when no exception is set, so an error raised by the item access or by the
        // text conversion reaches the caller unchanged.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Terminal names must be strings.");
        return false;
    }
    // None marks a boundary terminal: the member gets `no_instance` in place of an index, and
    // `node_map_to_python` turns that back into None. The separator check applies to these names
    // only.
    if (index.get() == Py_None) {
        if (member.second.find('\x1d') != std::string::npos) {
            PyErr_SetString(PyExc_ValueError,
                            "A boundary terminal name may not contain the group separator control character (\\x1d).");
            return false;
        }
        member.first = velt::no_instance;
        return true;
    }
    // Takes any object with `__index__`, and a number too large raises OverflowError instead of
    // being clipped. Since -1 is both a possible value and the failure result, the pending
    // exception decides between them.
    Py_ssize_t value = PyNumber_AsSsize_t(index.get(), PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred()) return false;
    // With three matrices the indices 0, 1 and 2 pass. Both 3 and -1 raise IndexError, as negative
    // indices do not count from the end. The sign is tested before the cast, which would turn -1
    // into a huge unsigned value.
    if (value < 0 || static_cast<size_t>(value) >= matrix_count) {
        PyErr_SetString(PyExc_IndexError, "Connection refers to an invalid instance.");
        return false;
    }
    member.first = static_cast<uint64_t>(value);
    return true;
}

// Builds a dict keyed by (index or None, terminal) with the node name as value. For instance,
// member (2, "A") on node "n" becomes {(2, "A"): "n"}. Returns a new reference, or null with a
// Python error; a dict filled halfway is dropped by its holder.
PyObject* node_map_to_python(const velt::NodeMap& node_map) {
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [member, name] : node_map) {
        const auto& terminal = member.second;
        PyRef key(member.first == velt::no_instance
                      ? Py_BuildValue("(Os#)", Py_None, terminal.data(), static_cast<Py_ssize_t>(terminal.size()))
                      : Py_BuildValue("(ns#)", static_cast<Py_ssize_t>(member.first), terminal.data(),
                                      static_cast<Py_ssize_t>(terminal.size())));
        PyRef value(key ? utf8_to_python(name) : nullptr);
        // The dict takes its own references to key and value, so the holders still release theirs
        // at the end of each pass.
        if (!value || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return result.release();
}

// Works in three stages: collect the matrices and their terminal names, read the connections into
// nets, then validate and assemble. Members are checked against the matrix count as they are read,
// which is why the matrices must come first.
PyObject* assemble_mna_function(PyObject*, PyObject* args) {
    PyObject* matrices_object = nullptr;
    PyObject* connections_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_assemble_mna", &matrices_object, &connections_object)) return nullptr;
    KELVARA_TRY
    PyRef matrices(PySequence_Fast(matrices_object, "Argument 'matrices' must be a sequence."));
    if (!matrices) {
        PyErr_SetString(PyExc_TypeError, "Argument 'matrices' must be a sequence.");
        return nullptr;
    }
    // These two vectors run in parallel: position i in both belongs to the matrix at position i of
    // the argument, and connection members use that same number.
    std::vector<std::shared_ptr<velt::MNAMatrix>> cores;
    std::vector<std::vector<std::string>> terminal_lists;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(matrices.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(matrices.get(), i);
        if (!PyObject_TypeCheck(item, &mna_matrix_type)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'matrices' must contain 'MNAMatrix' items.");
            return nullptr;
        }
        auto core = share_of<velt::MNAMatrix>(item);
        // A matrix without a core still adds an empty list, so later entries keep their index.
        terminal_lists.push_back(core ? core->terminal_names() : std::vector<std::string>{});
        cores.push_back(std::move(core));
    }
    PyRef connections(PySequence_Fast(connections_object, "Argument 'connections' must be a sequence."));
    if (!connections) {
        PyErr_SetString(PyExc_TypeError, "Argument 'connections' must be a sequence.");
        return nullptr;
    }
    std::vector<velt::MNANet> nets;
    // An empty connection is not rejected here; it becomes an empty net and is passed on to the
    // validation.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(connections.get()); ++i) {
        PyRef connection(PySequence_Fast(PySequence_Fast_GET_ITEM(connections.get(), i), "Each connection must be a sequence."));
        if (!connection) {
            PyErr_SetString(PyExc_TypeError, "Each connection must be a sequence.");
            return nullptr;
        }
        velt::MNANet net;
        // The size is read again on each pass. For a list, `PySequence_Fast` returns the list
        // itself and not a copy, so code run by `read_member` can shorten it, and a size saved
        // before the loop could then index past its end.
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(connection.get()); ++j) {
            velt::MNANetMember member;
            // Held: reading the member runs Python code, which may empty the connection.
            PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(connection.get(), j));
            if (!read_member(item.get(), cores.size(), member)) return nullptr;
            net.push_back(std::move(member));
        }
        nets.push_back(std::move(net));
    }
    velt::ErrorHandler error;
    velt::NodeMap node_map;
    velt::AliasMap aliases;
    // Must come before the assembly, which receives the same `node_map` and `aliases`. If an error
    // is raised here, nothing is assembled.
    velt::validate_net_members(nets, terminal_lists, node_map, aliases, error);
    if (raise_error_handler(error)) return nullptr;
    std::shared_ptr<velt::MNAMatrix> result = velt::assemble_mna(cores, node_map, aliases, error);
    // The callback builds the (matrix, dict) pair from the assembled matrix. It captures
    // `node_map` by reference, which is still alive because the call completes before this
    // function returns.
    return result_to_python(error, result, "Failed to assemble the MNA matrix.",
                            [&](const std::shared_ptr<velt::MNAMatrix>& assembled) -> PyObject* {
                                PyRef dictionary(node_map_to_python(node_map));
                                if (!dictionary) return nullptr;
                                PyRef matrix(get_mna_matrix_object(assembled));
                                if (!matrix) return nullptr;
                                // The "N" format takes over each reference instead of adding one,
                                // so both holders must give theirs up with `release()`; otherwise
                                // the objects would be released twice.
                                return Py_BuildValue("(NN)", matrix.release(), dictionary.release());
                            });
    KELVARA_CATCH(nullptr)
}

// Checks the arguments, makes sure the referenced components have Python objects, then runs the
// assembly. The models it runs can raise Python exceptions, so both error channels are examined
// afterwards.
PyObject* assemble_component_mna_function(PyObject*, PyObject* args) {
    PyObject* component_object = nullptr;
    PyObject* frequencies_object = nullptr;
    PyObject* kwargs = Py_None;
    if (!PyArg_ParseTuple(args, "OO|O:_assemble_component_mna", &component_object, &frequencies_object, &kwargs))
        return nullptr;
    KELVARA_TRY
    if (!PyObject_TypeCheck(component_object, &component_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a 'Component' instance.");
        return nullptr;
    }
    // The exact test also turns away dict subclasses, in line with the check `call_start` makes on
    // its keyword arguments.
    if (kwargs != Py_None && !PyDict_CheckExact(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'kwargs' must be a dict or None.");
        return nullptr;
    }
    std::vector<double> frequencies;
    if (!parse_real_sequence(frequencies_object, "frequencies", true, frequencies)) return nullptr;
    // Stops here when the object has no core, so that `component` can be dereferenced in the loop
    // below.
    if (!self_core<velt::Component>(component_object)) return nullptr;
    std::shared_ptr<velt::Component> component = share_of<velt::Component>(component_object);
    // Every referenced component keeps a live Python object while the lumped models run.
    std::vector<PyRef> wrappers;
    for (const auto& reference : component->references) {
        // References without a component have nothing to wrap and are passed over.
        if (!reference || !reference->component) continue;
        // `call_start` refuses a component whose `python_object` is null. The vector must
        // therefore stay in scope until the assembly call has returned.
        PyRef wrapper(component_to_python(reference->component));
        if (!wrapper) return nullptr;
        wrappers.push_back(std::move(wrapper));
    }
    velt::ErrorHandler error;
    // None from Python becomes a null pointer, meaning no extra keyword arguments; a dict is
    // passed as it is.
    std::shared_ptr<velt::MNAMatrix> result = velt::assemble_component_mna(
        component, frequencies, false, kwargs == Py_None ? nullptr : kwargs, error);
    // A Python exception left by a model wins over whatever the error handler holds, so the caller
    // sees the original exception type and message.
    if (PyErr_Occurred()) return nullptr;
    return result_to_python(error, result, "Failed to assemble the component MNA matrix.", get_mna_matrix_object);
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_assemble_mna(PyMethodDef{
    "_assemble_mna", assemble_mna_function, METH_VARARGS,
    "_assemble_mna(matrices, connections)\n\nStack MNA stamps from several instances onto their shared nodes.\n\n"
    "Internal step of terminal-island solving. Each connection lists (index, terminal_name) members; an index "
    "of None names a boundary node. Returns the assembled MNAMatrix and a dict from every (index, terminal) to "
    "its global node name."});

FunctionRegistrar register_assemble_component_mna(PyMethodDef{
    "_assemble_component_mna", assemble_component_mna_function, METH_VARARGS,
    "_assemble_component_mna(component, frequencies, kwargs=None)\n\nAssemble the MNA matrix of a component "
    "whose references carry lumped models.\n\n``kwargs`` is forwarded to the nested ``start_mna`` calls; the "
    "members are evaluated one after another."});

}  // namespace

}  // namespace kelvara
