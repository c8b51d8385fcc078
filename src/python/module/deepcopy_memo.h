#pragma once
// The memo of Python's copy.deepcopy carried inside a core copy context, so Python data copied
// during a core deep copy refers to the copies the core made and not to second copies.
#include "python/module/common.h"
#include "core/copy_context.h"

namespace kelvara {

// The `deepcopy` function of the `copy` module (borrowed), or null with the import error.
PyObject* deepcopy_function();

struct DeepcopyMemo {
    // The context's memo (the caller's own dict when the context holds one, else a new dict)
    // with an entry id(source) -> copy for every technology, component, reference, model and
    // time stepper the context has copied. A new reference, or null with a Python error
    // (TypeError "Deepcopy memo must be a dictionary." for a memo slot holding another object).
    static PyObject* python_memo(velt::CopyContext& context);
    // Removes the entry of `object` from the context's memo dict; a pending error survives.
    static void drop_id(velt::CopyContext& context, PyObject* object);
};

// Installs the context's up-to-date memo in its slot for the life of the scope (when `install`
// is set) and puts the previous slot content back when it ends.
class DeepcopyMemoScope {
  public:
    DeepcopyMemoScope(velt::CopyContext& context, bool install);
    ~DeepcopyMemoScope();
    DeepcopyMemoScope(const DeepcopyMemoScope&) = delete;
    DeepcopyMemoScope& operator=(const DeepcopyMemoScope&) = delete;
    // The installed memo (borrowed), or null when none was installed.
    PyObject* memo() const { return installed_; }

  private:
    velt::CopyContext& context_;
    PyObject* previous_ = nullptr;
    PyObject* installed_ = nullptr;
};

// The memo argument of a __deepcopy__ method: a new reference to the given dict, or to a new
// empty dict when it is omitted or None; null with TypeError "Deepcopy memo must be a
// dictionary." for anything else.
PyObject* parse_deepcopy_memo(PyObject* args, PyObject* kwargs);
// copy.deepcopy(value) or, with a memo dict, copy.deepcopy(value, memo); a new reference or null.
PyObject* call_deepcopy(PyObject* value, PyObject* memo);
// copy.deepcopy(value, memo of the context); a new reference or null.
PyObject* deepcopy_with_memo(PyObject* value, velt::CopyContext& context);

}  // namespace kelvara
