/*
 * Builds the Python type kelvara.Component, a wrapper that shares ownership of a velt::Component.
 * `component_init` attaches the core object, and the methods and setters reach it through
 * `component_of` or test for it with `check_initialized`, returning early when that fails. The
 * attribute table is merged from several arrays while the type object itself is being initialised,
 * whereas the method table is joined later by a callback handed to the type registrar. Two further
 * registrars make components known as a stored value kind and as owners of parametric data.
 */
#include "python/hierarchy/component_type.h"

#include "core/copy_context.h"
#include "python/core/config_type.h"
#include "python/core/parametric_data.h"
#include "python/hierarchy/component_connectivity.h"
#include "python/hierarchy/parametric_updates.h"
#include "python/hierarchy/technology_copy_methods.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/module_state.h"
#include "python/module/type_table.h"
#include "python/module/member_accessors.h"
#include "python/module/wrapper.h"
#include "python/technology/technology_type.h"
#include "technology/technology.h"

namespace kelvara {

PyObject* component_to_python(const std::shared_ptr<velt::Component>& component) {
    return wrap(component, &component_type);
}

namespace {


// A Technology instance (or subtype instance) that has been initialised.
bool is_technology(PyObject* object) { return PyObject_TypeCheck(object, &technology_type); }

int component_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "technology", nullptr};
    const char* name = "";
    PyObject* technology_object = nullptr;
    // The `s` format refuses None and text with embedded null characters, so an unnamed component
    // is made by leaving the name out, which gives the empty string.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sO:Component", const_cast<char**>(keywords), &name,
                                     &technology_object))
        return -1;
    KELVARA_TRY
    if (technology_object && technology_object != Py_None && !is_technology(technology_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
        return -1;
    }
    std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
    if (!technology) return -1;
    // Attached as the last step, so a failure above leaves the wrapper without a newly created
    // core object.
    wrapper_attach(self, std::make_shared<velt::Component>(name, std::move(technology)));
    return 0;
    KELVARA_CATCH(-1)
}

// `name` (closure null) and `_pda_id`.
std::string& text_field(velt::Component& component, void* closure) {
    // Only whether `closure` is null matters. The attribute table passes the text "pda" for
    // `_pda_id`, but its characters are never read.
    return closure ? component.pda_id : component.name;
}

PyObject* get_text(PyObject* self, void* closure) {
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    return name_to_python(text_field(*component, closure));
}

int set_text(PyObject* self, PyObject* value, void* closure) {
    // Python calls a setter with a null value for `del component.name`, so this has to run before
    // anything looks at `value`.
    if (refuse_delete(value, closure ? "_pda_id" : "name")) return -1;
    velt::Component* component = component_of(self);
    if (!component) return -1;
    if (!str_attribute(value, closure ? "_pda_id" : "name")) return -1;
    KELVARA_TRY
    std::string text;
    // Parsed into a local first, so a failed conversion leaves the old text of the component in
    // place.
    if (!parse_utf8(value, text)) return -1;
    text_field(*component, closure) = std::move(text);
    return 0;
    KELVARA_CATCH(-1)
}

int set_technology(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "technology")) return -1;
    velt::Component* component = component_of(self);
    if (!component) return -1;
    if (!is_technology(value)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of Technology.");
        return -1;
    }
    // `is_technology` tests the type only. An instance whose `__init__` never ran passes it and is
    // stopped here, before `share_of` reads its core object.
    if (!check_initialized(value)) return -1;
    // The technology is shared, not copied: later changes to it are visible through both the
    // component and the object that was assigned. Only this component is changed, whereas
    // `replace_technology` also reaches the components it depends on.
    component->technology = share_of<velt::Technology>(value);
    return 0;
}

// A named array, because a string literal cannot be used as a template argument and
// TechnologyCopyMethods takes the message as one.
constexpr char component_copy_failure[] = "Error copying component.";
using ComponentCopyMethods = TechnologyCopyMethods<component_of, component_to_python, component_copy_failure>;

PyObject* component_structure_count(PyObject* self, PyObject*) {
    velt::Component* component = component_of(self);
    return component ? PyLong_FromUnsignedLongLong(component->structure_count()) : nullptr;
}

PyObject* component_label_count(PyObject* self, PyObject*) {
    velt::Component* component = component_of(self);
    return component ? PyLong_FromUnsignedLongLong(component->label_count()) : nullptr;
}

PyObject* component_replace_technology(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"new_technology", "old_technology", nullptr};
    PyObject *new_object = nullptr, *old_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:replace_technology", const_cast<char**>(keywords),
                                     &new_object, &old_object))
        return nullptr;
    velt::Component* component = component_of(self);
    if (!component) return nullptr;
    // Both arguments are checked completely before the core call, so a wrong `old_technology` is
    // reported with no component changed yet.
    if (!is_technology(new_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'new_technology' must be a Technology.");
        return nullptr;
    }
    if (old_object && old_object != Py_None && !is_technology(old_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'old_technology' must be a Technology or None.");
        return nullptr;
    }
    if (!check_initialized(new_object)) return nullptr;
    // Stays null when the argument is omitted or None, which stands for replacing every
    // technology. Otherwise it shares the very object passed in, so the core can match by
    // identity.
    std::shared_ptr<velt::Technology> old_technology;
    if (old_object && old_object != Py_None) {
        if (!check_initialized(old_object)) return nullptr;
        old_technology = share_of<velt::Technology>(old_object);
    }
    KELVARA_TRY
    component->replace_technology(share_of<velt::Technology>(new_object), old_technology);
    // The caller receives its own reference to the same component, which allows chaining.
    Py_INCREF(self);
    return self;
    KELVARA_CATCH(nullptr)
}

// Arguments are forwarded without being parsed here, so an unknown keyword is reported by the
// helper. For example `tree_view(True, interactive=True)` calls it with the positional tuple
// (self, True) and the keyword dict unchanged; a null `kwargs` is valid for PyObject_Call.
PyObject* component_tree_view(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!check_initialized(self)) return nullptr;
    // Must succeed before `module_state.helpers.tree` is read at the end.
    if (!load_package_helpers()) return nullptr;
    // The component first, then the caller's positional arguments.
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    PyRef arguments(PyTuple_New(count + 1));
    if (!arguments) return nullptr;
    // PyTuple_SET_ITEM takes over a reference, while `self` and the items of `args` are only
    // borrowed. Each one is therefore incremented first, or destroying the new tuple would release
    // references that belong to the caller.
    Py_INCREF(self);
    PyTuple_SET_ITEM(arguments.get(), 0, self);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(args, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(arguments.get(), i + 1, item);
    }
    return PyObject_Call(module_state.helpers.tree, arguments.get(), kwargs);
}

// Errors a notebook drawing must not swallow: the user interrupting it, or the interpreter leaving.
bool must_propagate() {
    // PyErr_ExceptionMatches may only be called while an error is set; the caller makes sure of
    // that with PyErr_Occurred. Subclasses of the two exceptions match as well.
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

PyObject* component_repr_mimebundle(PyObject* self, PyObject*, PyObject*) {
    // Outside the fallback below: an uninitialised wrapper raises its error instead of giving
    // None.
    if (!check_initialized(self)) return nullptr;
    PyObject* result = nullptr;
    // The import, the attribute lookup and the call can each fail. In every case `result` stays
    // null with the Python error set, and the code after the block handles them together.
    PyRef module(PyImport_ImportModule("kelvara._live_viewer.notebook"));
    if (module) {
        PyRef function(PyObject_GetAttrString(module.get(), "notebook_bundle"));
        if (function) result = PyObject_CallOneArg(function.get(), self);
    }
    if (result) return result;
    if (PyErr_Occurred()) {
        if (must_propagate()) return nullptr;
        // The error must be cleared before None is returned, since the interpreter raises
        // SystemError when a function returns a value with an exception still set. With None, a
        // notebook falls back to its other representations.
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

// Gives `wrapper_compare` a named function to take as a template argument; equality is that of the
// core objects, not of the Python wrappers.
bool component_equal(const velt::Component& a, const velt::Component& b) { return a == b; }

using ComponentTechnology = MemberAccessors<component_of, &velt::Component::technology>;

// The closing entry with a null name is needed: the loop in `component_getsets` has no count and
// stops there.
PyGetSetDef component_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"_pda_id", get_text, set_text, "str: Component identifier in the PDA.", const_cast<char*>("pda")},
    {"name", get_text, set_text, "str: Component name.", nullptr},
    {"technology", ComponentTechnology::get<none_or<technology_to_python>>, set_technology,
     "Technology: Component technology.", nullptr},
    KELVARA_PARAMETRIC_GETSET("str | None: Function used to update a parametric component.",
                              "dict[str, object]: Keyword arguments used to update a parametric component.",
                              "list[RandomVariable]: Random variables associated to this component's parameters."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char copy_doc[] =
    "copy(deep=False, copy_technology=False)\n\nCopy of this component.\n\nArgs:\n"
    "    deep (bool): Also copy the referenced components (each once).\n"
    "    copy_technology (bool): Also copy the technology.\n\nReturns:\n    Component: Copy.";

PyMethodDef component_own_methods[] = {
    {"copy", KELVARA_METHOD(ComponentCopyMethods::copy), METH_VARARGS | METH_KEYWORDS, copy_doc},
    {"__copy__", ComponentCopyMethods::shallow, METH_NOARGS, "Shallow copy."},
    {"__deepcopy__", KELVARA_METHOD(ComponentCopyMethods::deep), METH_VARARGS | METH_KEYWORDS,
     "Deep copy, with the technology."},
    {"structure_count", component_structure_count, METH_NOARGS,
     "structure_count()\n\nNumber of structures of this component (referenced components not counted).\n\n"
     "Returns:\n    int: Count."},
    {"label_count", component_label_count, METH_NOARGS,
     "label_count()\n\nNumber of labels of this component (referenced components not counted).\n\n"
     "Returns:\n    int: Count."},
    {"replace_technology", KELVARA_METHOD(component_replace_technology), METH_VARARGS | METH_KEYWORDS,
     "replace_technology(new_technology, old_technology=None)\n\nReplace the technology of this component and "
     "of every component it depends on.\n\nArgs:\n    new_technology (Technology): Technology to use.\n"
     "    old_technology (Technology): Only components holding this very technology object take the new one; "
     "None replaces every technology.\n\nReturns:\n    Component: This component."},
    {"tree_view", KELVARA_METHOD(component_tree_view), METH_VARARGS | METH_KEYWORDS,
     "tree_view(by_reference=False, interactive=False)\n\nTree view of the component hierarchy.\n\nArgs:\n"
     "    by_reference (bool): One branch per reference instead of one per component.\n"
     "    interactive (bool): Interactive view.\n\nReturns:\n    Tree view."},
    {"update", KELVARA_METHOD(component_update), METH_VARARGS | METH_KEYWORDS,
     "update(*args, **kwargs)\n\nRebuild this parametric component in place with its registered function, the "
     "stored keyword arguments updated by the given ones. The component keeps its identity, and its active "
     "models where the new contents hold models of the same names.\n\nReturns:\n    Component: This component."},
    {"_repr_mimebundle_", KELVARA_METHOD(component_repr_mimebundle), METH_VARARGS | METH_KEYWORDS,
     "Rich notebook output, or None."},
    {nullptr, nullptr, 0, nullptr},
};

// The type's attribute table: its own, then those of virtual connections and nets, then the views
// of its contents.
PyGetSetDef* component_getsets() {
    // Built on the first call and kept for the life of the process, because the type keeps a
    // pointer into its storage. Nothing may be appended afterwards, as a reallocation would leave
    // that pointer dangling.
    static std::vector<PyGetSetDef> table = [] {
        std::vector<PyGetSetDef> entries;
        // Each loop leaves out the terminator of its table. Copying it would end the merged table
        // early and hide the attributes that follow: tables of 3 and 2 attributes must give 5
        // entries and then one terminator.
        for (PyGetSetDef* g = component_getset; g->name; ++g) entries.push_back(*g);
        for (PyGetSetDef* g = component_virtual_getset; g->name; ++g) entries.push_back(*g);
        for (PyGetSetDef* g = component_geometry_getset; g->name; ++g) entries.push_back(*g);
        for (PyGetSetDef* g = component_model_getset; g->name; ++g) entries.push_back(*g);
        entries.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
        return entries;
    }();
    return table.data();
}

// The type's method table: its own members, then those that edit ports and terminals, those that
// edit its contents, those of virtual connections and nets, the netlist and connectivity reports,
// the measures and the exports.
PyMethodDef* component_methods() {
    // Static for the same reason as the attribute table: `tp_methods` points into this storage for
    // as long as the type exists.
    static std::vector<PyMethodDef> table =
        joined_methods({component_own_methods, component_port_methods, component_model_methods,
                        component_content_methods, component_virtual_methods, component_netlist_methods,
                        component_geometry_methods, component_export_methods});
    return table.data();
}

constexpr char component_doc[] =
    "Component(name=\"\", technology=None)\n\n"
    "Layout component (cell) of a hierarchy: structures, labels, references to other components, ports, "
    "terminals and models.\n\n"
    "Args:\n"
    "    name (str): Component name.\n"
    "    technology (Technology): Component technology; None uses the configured default technology.";

}  // namespace

// `component_getsets()` runs during the initialisation of this object, so the tables it merges
// must be constant initialised. One that still waited for dynamic initialisation would be all zero
// and be read as empty.
PyTypeObject component_type = make_type({
    .name = "kelvara.Component",
    .doc = component_doc,
    .compare = wrapper_compare<velt::Component, &component_type, component_equal>,
    .getset = component_getsets(),
    .init = component_init,
    .mapping = &component_mapping,
});

namespace {
// The callback fills `tp_methods`. It has to run before PyType_Ready, which turns that table into
// the entries of the type's dict; methods set afterwards would not appear.
TypeRegistrar register_component({type_order::Component, "Component", &component_type, true,
                                  [] { component_type.tp_methods = component_methods(); }});

// Components are stored once in store documents; values refer to them by their stored id.
CoreValueKindRegistrar register_component_value(
    stored_value_kind<velt::Component, &component_type, "Component">(value_order::Component, velt::ComponentTag));

// Returns the address of the shared pointer, not a copy of it, so the parametric code can replace
// the data as well as read it. The address is valid only while the component lives, and null means
// there is no core object to use.
std::shared_ptr<velt::ParametricData>* component_parametric_slot(PyObject* owner) {
    velt::Component* component = self_core<velt::Component>(owner);
    return component ? &component->parametric_data : nullptr;
}

ParametricOwnerRegistrar register_component_parametric(
    {parametric_order::Component, &component_type, component_parametric_slot});
}  // namespace

}  // namespace kelvara
