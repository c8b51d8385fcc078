#include "python/technology_type.h"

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

PyObject* get_text(PyObject* self, void* closure) {
    if (!check_initialized(self)) return nullptr;
    velt::Technology* technology = core_of<velt::Technology>(self);
    const std::string& text = closure ? technology->version : technology->name;
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

int set_text(PyObject* self, PyObject* value, void* closure) {
    if (!check_initialized(self)) return -1;
    const char* text = value ? PyUnicode_AsUTF8(value) : nullptr;
    if (!text) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Expected a string.");
        return -1;
    }
    KELVARA_TRY
    velt::Technology* technology = core_of<velt::Technology>(self);
    (closure ? technology->version : technology->name) = text;
    return 0;
    KELVARA_CATCH(-1)
}

PyGetSetDef technology_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"name", get_text, set_text, "str: Technology name.", nullptr},
    {"version", get_text, set_text, "str: Technology version.", const_cast<char*>("version")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* basic_technology_function(PyObject*, PyObject* args, PyObject* kwargs) {
    if ((args && PyTuple_GET_SIZE(args) > 0) || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
        PyErr_SetString(PyExc_TypeError, "basic_technology() does not take arguments yet.");
        return nullptr;
    }
    return make_basic_technology();
}

FunctionRegistrar register_basic_technology(PyMethodDef{
    "basic_technology", KELVARA_METHOD(basic_technology_function),
    METH_VARARGS | METH_KEYWORDS,
    "basic_technology()\n\nCreate the basic example technology.\n\nReturns:\n    Technology: The technology."});

}  // namespace

PyTypeObject technology_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "kelvara.Technology";
    type.tp_basicsize = sizeof(WrapperObject);
    type.tp_dealloc = wrapper_dealloc<>;
    type.tp_repr = wrapper_repr;
    type.tp_str = wrapper_str;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "Technology()\n\nFabrication technology.";
    type.tp_richcompare = technology_richcompare;
    type.tp_getset = technology_getset;
    type.tp_new = wrapper_new<>;
    type.tp_init = [](PyObject* self, PyObject*, PyObject*) -> int {
        KELVARA_TRY
        wrapper_attach(self, std::make_shared<velt::Technology>());
        return 0;
        KELVARA_CATCH(-1)
    };
    return type;
}();

namespace {
TypeRegistrar register_technology({type_order::Technology, "Technology", &technology_type, true, nullptr});
}

PyObject* technology_to_python(const std::shared_ptr<velt::Technology>& technology) {
    return wrap(technology, &technology_type);
}

PyObject* make_basic_technology() {
    KELVARA_TRY
    return technology_to_python(std::make_shared<velt::Technology>(velt::basic_technology()));
    KELVARA_CATCH(nullptr)
}

}  // namespace kelvara
