// Copies of the update dictionaries of a reference.
#include "python/module/adapters.h"
#include "python/module/deepcopy_memo.h"

namespace kelvara {

// Returns a new holder with the same slots filled, or a null pointer with the Python error
// pending.
std::shared_ptr<velt::UpdateKwargs> PyUpdateKwargs::copy(bool deep, velt::CopyContext& context) const {
    auto result = std::make_shared<PyUpdateKwargs>();
    for (int slot = 0; slot < 5; ++slot) {
        PyObject* source = dictionaries[slot];
        if (!source) continue;
        if (!deep) {
            // The result's destructor releases each slot, so a shared dictionary needs its own
            // reference.
            Py_INCREF(source);
            result->dictionaries[slot] = source;
            continue;
        }
        PyObject* copied = deepcopy_with_memo(source, context);
        if (!copied) return nullptr;
        // Stored before the error check, so an early return still releases the new reference.
        result->dictionaries[slot] = copied;
        if (PyErr_Occurred()) return nullptr;
    }
    return or_shared_empty(std::move(result));
}

}  // namespace kelvara
