/*
 * Keeps one table of value kinds sorted by test order; registration fills it, and lookups by
 * Python type or record tag return the first match.
 */
#include "python/module/core_value_kinds.h"

#include <algorithm>
#include <vector>


namespace kelvara {

namespace {

// Built on first call, so registrars running during static initialization find it ready.
std::vector<CoreValueKind>& kinds() {
    static std::vector<CoreValueKind> table;
    return table;
}

}  // namespace

void register_core_value_kind(const CoreValueKind& kind) {
    auto& table = kinds();
    // Equal orders keep registration order: 3 added to 1, 3, 8 lands just before 8.
    auto place = std::upper_bound(table.begin(), table.end(), kind,
                                  [](const CoreValueKind& a, const CoreValueKind& b) {
                                      return a.order < b.order;
                                  });
    table.insert(place, kind);
}

// The result points into the table, so it holds only until the next registration.
const CoreValueKind* core_value_kind_of(PyObject* object) {
    for (const CoreValueKind& kind : kinds())
        if (kind.type && PyObject_TypeCheck(object, kind.type)) return &kind;
    return nullptr;
}

const CoreValueKind* core_value_kind_for_tag(uint8_t tag) {
    for (const CoreValueKind& kind : kinds())
        if (kind.tag == tag) return &kind;
    return nullptr;
}

PyObject* set_unrecognized_data() {
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized serialized data type: invalid or corrupted file.");
    return nullptr;
}

}  // namespace kelvara
