#pragma once
// Running core work without the interpreter lock, so other Python threads run meanwhile.
#include "python/module/common.h"

namespace kelvara {

// Releases the interpreter lock for its scope and takes it back on every path out, an exception
// included (so the binding entry's handler runs with the lock held). The work inside touches no
// Python object: arguments are converted before, results wrapped after.
class InterpreterLockRelease {
  public:
    InterpreterLockRelease() : state_(PyEval_SaveThread()) {}
    ~InterpreterLockRelease() { PyEval_RestoreThread(state_); }
    InterpreterLockRelease(const InterpreterLockRelease&) = delete;
    InterpreterLockRelease& operator=(const InterpreterLockRelease&) = delete;

  private:
    PyThreadState* state_;
};

// The work's result, computed without the interpreter lock.
template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
    InterpreterLockRelease released;
    return work();
}

}  // namespace kelvara
