#pragma once
// `copy(deep=False, copy_technology=False)`, `__copy__()` and `__deepcopy__(memo)` of the types
// whose copies may take their technology along (components and references). `Of` finds the core
// object (null with a Python error set), whose `copy(deep, copy_technology, context)` makes the
// copy, and `ToPython` wraps it; a copy that fails without a Python error raises RuntimeError with
// the context's failure text, or `Failure` when it has none.
#include <memory>

#include "core/copy_context.h"
#include "python/module/common.h"
#include "python/module/deepcopy_memo.h"

namespace kelvara {

template <auto Of, auto ToPython, const char* Failure>
struct TechnologyCopyMethods {
    static PyObject* copy_of(PyObject* self, bool deep, bool copy_technology, PyObject* memo) {
        auto* core = Of(self);
        if (!core) return nullptr;
        KELVARA_TRY
        velt::CopyContext context;
        context.python_memo = memo;
        auto copy = core->copy(deep, copy_technology, context);
        if (!copy) {
            if (memo) DeepcopyMemo::drop_id(context, self);
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, context.failure.empty() ? Failure : context.failure.c_str());
            return nullptr;
        }
        return ToPython(copy);
        KELVARA_CATCH(nullptr)
    }

    static PyObject* copy(PyObject* self, PyObject* args, PyObject* kwargs) {
        static const char* keywords[] = {"deep", "copy_technology", nullptr};
        int deep = 0, copy_technology = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pp:copy", const_cast<char**>(keywords), &deep,
                                         &copy_technology))
            return nullptr;
        return copy_of(self, deep != 0, copy_technology != 0, nullptr);
    }

    static PyObject* shallow(PyObject* self, PyObject*) { return copy_of(self, false, false, nullptr); }

    static PyObject* deep(PyObject* self, PyObject* args, PyObject* kwargs) {
        PyRef memo(parse_deepcopy_memo(args, kwargs));
        if (!memo) return nullptr;
        return copy_of(self, true, true, memo.get());
    }
};

}  // namespace kelvara
