#pragma once
// Arguments of methods called through the fast-call protocol (positions in an array, keyword names
// in a tuple), matched to the method's parameter names and read into C values with the same
// defaults, conversions, order of checks and error texts as the interpreter's keyword parser.
#include "python/module/common.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kelvara {

// Where one parameter's value goes, and so how it is read: an object (borrowed), a float, a truth
// value (0 or 1), a 64-bit integer, a C int (`c_int`) or the UTF-8 text of a str (borrowed from
// it). A parameter that is not given leaves its target untouched.
class ArgumentTarget {
  public:
    enum Kind : uint8_t { Object, Real, Flag, Integer, Int, Text };
    ArgumentTarget(PyObject** target) : kind_(Object), target_(target) {}
    ArgumentTarget(double* target) : kind_(Real), target_(target) {}
    ArgumentTarget(int* target) : kind_(Flag), target_(target) {}
    ArgumentTarget(long long* target) : kind_(Integer), target_(target) {}
    ArgumentTarget(const char** target) : kind_(Text), target_(target) {}
    static ArgumentTarget c_int(int* target) { return ArgumentTarget(Int, target); }

    // Reads `value`, the argument at `position` (from 1) of `function`, into the target; false
    // with the interpreter's error pending.
    bool read(PyObject* value, const char* function, size_t position) const;

  private:
    ArgumentTarget(Kind kind, void* target) : kind_(kind), target_(target) {}
    Kind kind_;
    void* target_;
};

// The parameter names of one method, interned once, so that the keywords of a call (interned by
// the interpreter when written in source) are found by pointer, by text only otherwise.
class FastArguments {
  public:
    static constexpr size_t capacity = 16;

    // `function` names the method in messages; the first `required` parameters must be given.
    FastArguments(const char* function, size_t required, std::initializer_list<const char*> names);

    // Reads the call's arguments into `targets`, one per name in order; false with a TypeError
    // (or the conversion's error) pending.
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::initializer_list<ArgumentTarget> targets) const;

  private:
    const char* function_;
    size_t required_;
    size_t count_ = 0;
    const char* names_[capacity] = {};
    PyObject* interned_[capacity] = {};  // held for the life of the process

    // Index of the parameter named `key`, or count_.
    size_t index_of(PyObject* key) const;
};

}  // namespace kelvara
