#pragma once
// Picking ports and terminals out of a hierarchy by name: one name (`object[name]`), or a chain of
// name patterns.
#include <string>

#include "python/module/common.h"
#include "python/module/converters.h"

namespace kelvara {

// `object[name]`: the key must be a str (TypeError "Indexing key must be a port or terminal name
// string."), which is checked before `Of(self)` finds the core object; `hits(core, name)` gives the
// ports and terminals of that name.
template <auto Of, class Hits>
PyObject* subscript_by_name(PyObject* self, PyObject* key, Hits hits) {
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Indexing key must be a port or terminal name string.");
        return nullptr;
    }
    auto* core = Of(self);
    if (!core) return nullptr;
    KELVARA_TRY
    std::string name;
    if (!parse_utf8(key, name)) return nullptr;
    return hits(*core, name);
    KELVARA_CATCH(nullptr)
}

PyObject* component_query(PyObject* self, PyObject* args);
PyObject* reference_query(PyObject* self, PyObject* args);
extern const char query_doc[];

}  // namespace kelvara
