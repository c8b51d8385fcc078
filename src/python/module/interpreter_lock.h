#pragma once
// Running core work without the interpreter lock, so other Python threads run meanwhile.
#include "python/module/common.h"
#include "python/module/errors.h"
#include "python/module/wrapper.h"
#include "base/error_handler.h"
#include "core/parallel.h"

namespace kelvara {

// Releases the interpreter lock for its scope and takes it back on every path out.
class InterpreterLockRelease {
  public:
    InterpreterLockRelease() : state_(PyEval_SaveThread()) {}
    ~InterpreterLockRelease() { PyEval_RestoreThread(state_); }
    InterpreterLockRelease(const InterpreterLockRelease&) = delete;
    InterpreterLockRelease& operator=(const InterpreterLockRelease&) = delete;

  private:
    PyThreadState* state_;
};

// Holds the interpreter lock for its scope, for callbacks that core work calls both with the lock
// held and without it: takes it when this thread gave it up and takes nothing when the thread holds
// it already; either way the thread is back in its former state on every path out.
class InterpreterLockHold {
  public:
    InterpreterLockHold() : state_(PyGILState_Ensure()) {}
    ~InterpreterLockHold() { PyGILState_Release(state_); }
    InterpreterLockHold(const InterpreterLockHold&) = delete;
    InterpreterLockHold& operator=(const InterpreterLockHold&) = delete;

  private:
    PyGILState_STATE state_;
};

namespace detail {
// Runs `work` without the lock and keeps any C++ exception it throws for the caller. The work counts
// as a running call meanwhile, so that work shared by threads of its own leaves cores to the calls
// other Python threads make at the same time.
template <class Work>
std::exception_ptr run_released(Work&& work) {
    velt::RunningCall running;
    InterpreterLockRelease released;
    try {
        work();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

inline bool finish_released(const std::exception_ptr& failure, const char* unknown) {
    if (failure) {
        set_exception_from(failure, unknown);
        return false;
    }
    return !PyErr_Occurred();
}
}  // namespace detail

// The call protocol of every long binding call. `work` runs without the interpreter lock and must
// touch no Python object: arguments are converted before, results wrapped after, and every share
// of a Python-backed object the work might drop is held by the caller until the lock is back. A
// C++ exception thrown by the work is carried out and raised once the lock is held again
// (MemoryError, RuntimeError with its text, or RuntimeError with `unknown` for anything that is
// no std::exception). True when the work finished and no Python exception is pending. The work
// may change core objects, so once the lock is back it counts as a possible change: a box another
// thread measured meanwhile is not kept past it.
template <class Work>
bool run_without_lock(Work&& work, const char* unknown = nullptr) {
    const std::exception_ptr failure = detail::run_released(std::forward<Work>(work));
    note_possible_change();
    return detail::finish_released(failure, unknown);
}

// The same for work that reports through a handler: after the work, the handler's error is raised
// or its warnings issued.
template <class Work>
bool run_without_lock(velt::ErrorHandler& error, Work&& work, const char* unknown = nullptr) {
    return run_without_lock(std::forward<Work>(work), unknown) && !raise_error_handler(error);
}

// The same for work that only reads core objects: it counts no possible change, so what it
// measured may be stamped with the count read before it started.
template <class Work>
bool run_reading_without_lock(velt::ErrorHandler& error, Work&& work, const char* unknown = nullptr) {
    return detail::finish_released(detail::run_released(std::forward<Work>(work)), unknown) &&
           !raise_error_handler(error);
}

}  // namespace kelvara
