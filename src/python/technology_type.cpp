/*
 * Makes velt::Technology usable from Python as a wrapper type around a shared C++ object, with
 * value comparison, two writable texts, parametric attributes and storage in store documents.
 * Registrar objects with static lifetime announce the type, the module function, the stored value
 * kind and the parametric slot while the library loads. C++ objects reach Python through
 * technology_to_python, which both the basic technology and the store reader use. In the other
 * direction self_core yields the wrapped object, and the accessors stop with their error value
 * when it yields null.
 */
#include "python/technology_type.h"

#include "base/type_tag.h"
#include "python/core_value_kinds.h"
#include "python/parametric_data.h"
#include "python/type_table.h"
#include "python/wrapper.h"

namespace kelvara {

namespace {

bool technology_equal(PyObject* a, PyObject* b) {
    return *core_of<velt::Technology>(a) == *core_of<velt::Technology>(b);
}

PyObject* technology_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &technology_type, technology_equal);
}

// Serves both texts: `closure` is null for the name and non-null for the version, and just that
// difference is tested. Bytes that are not valid UTF-8 become replacement characters instead of
// raising.
PyObject* get_text(PyObject* self, void* closure) {
    velt::Technology* technology = self_core<velt::Technology>(self);
    if (!technology) return nullptr;
    const std::string& text = closure ? technology->version : technology->name;
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

int set_text(PyObject* self, PyObject* value, void* closure) {
    velt::Technology* technology = self_core<velt::Technology>(self);
    if (!technology) return -1;
    // Deleting the attribute arrives as a null `value` with no Python error set, so the TypeError
    // is raised below. For a non-string, PyUnicode_AsUTF8 has already set its own error, which is
    // kept.
    const char* text = value ? PyUnicode_AsUTF8(value) : nullptr;
    if (!text) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Expected a string.");
        return -1;
    }
    // The assignment may allocate and throw, and a C++ exception must not pass into the
    // interpreter's C code.
    KELVARA_TRY
    (closure ? technology->version : technology->name) = text;
    return 0;
    KELVARA_CATCH(-1)
}

PyGetSetDef technology_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"name", get_text, set_text, "str: Technology name.", nullptr},
    {"version", get_text, set_text, "str: Technology version.", const_cast<char*>("version")},
    KELVARA_PARAMETRIC_GETSET("str: Function used to update a parametric technology.",
                              "dict[str, object]: Keyword arguments used to update a parametric technology.",
                              "list[RandomVariable]: Random variables associated to this technology's parameters."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* basic_technology_function(PyObject*, PyObject* args, PyObject* kwargs) {
    if ((args && PyTuple_GET_SIZE(args) > 0) || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
        PyErr_SetString(PyExc_TypeError, "basic_technology() does not take arguments yet.");
        return nullptr;
    }
    return make_basic_technology();
}

// Calling __init__ again attaches another new default technology.
int technology_init(PyObject* self, PyObject*, PyObject*) {
    KELVARA_TRY
    wrapper_attach(self, std::make_shared<velt::Technology>());
    return 0;
    KELVARA_CATCH(-1)
}

FunctionRegistrar register_basic_technology(PyMethodDef{
    "basic_technology", KELVARA_METHOD(basic_technology_function),
    METH_VARARGS | METH_KEYWORDS,
    "basic_technology()\n\nCreate the basic example technology.\n\nReturns:\n    Technology: The technology."});

}  // namespace

PyTypeObject technology_type = make_type({
    .name = "kelvara.Technology",
    .doc = "Technology()\n\nFabrication technology.",
    .compare = technology_richcompare,
    .getset = technology_getset,
    .init = technology_init,
});

namespace {

// Technologies are stored once in store documents; values refer to them by their stored id.
CoreValueKind technology_value_kind() {
    using Inline = InlineValueKind<velt::Technology, &technology_type, "Technology">;
    CoreValueKind kind = inline_value_kind<velt::Technology, &technology_type, "Technology">(
        value_order::Technology, velt::TechnologyTag);
    kind.json_reference = true;
    // The JSON form is whatever Inline::save returns for the technology in this store, and
    // from_json reads it back as a string id.
    kind.to_json = [](velt::Store& store, PyObject* object, velt::ErrorHandler& error) {
        return nlohmann::json(Inline::save(store, object, false, error));
    };
    kind.from_json = [](velt::Store& store, const nlohmann::json& id, velt::ErrorHandler& error) -> PyObject* {
        // A load that yields no object gives null here, with the details left to `error`.
        auto technology = store.load_object<velt::Technology>(id.get<std::string>(), true, "Technology", error);
        return technology ? technology_to_python(technology) : nullptr;
    };
    return kind;
}

TypeRegistrar register_technology({type_order::Technology, "Technology", &technology_type, true, nullptr});
CoreValueKindRegistrar register_technology_value(technology_value_kind());

// Hands out the address of the shared pointer, not its value, so the caller can replace the
// parametric data as well as read it.
std::shared_ptr<velt::ParametricData>* technology_parametric_slot(PyObject* owner) {
    velt::Technology* technology = self_core<velt::Technology>(owner);
    return technology ? &technology->parametric_data : nullptr;
}

ParametricOwnerRegistrar register_technology_parametric(
    {parametric_order::Technology, &technology_type, technology_parametric_slot});

}  // namespace

PyObject* technology_to_python(const std::shared_ptr<velt::Technology>& technology) {
    return wrap(technology, &technology_type);
}

PyObject* make_basic_technology() {
    KELVARA_TRY
    return technology_to_python(std::make_shared<velt::Technology>(velt::basic_technology()));
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
