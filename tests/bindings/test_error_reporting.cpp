/*
 * Checks how messages collected in a velt::ErrorHandler become Python warnings and exceptions
 * through raise_error_handler. The helper report records warnings under a chosen filter, takes the
 * pending exception and returns both as text. The expectations fix the precedence: an error
 * suppresses the warnings listed before it, a warning raised as an exception ends the list, and an
 * exception already pending fails the call even when the handler holds nothing.
 */
#include <gtest/gtest.h>

#include "python/module/errors.h"
#include "python_helpers.h"

namespace test_error_reporting {

using testing_support::eval;
using testing_support::take_error;

namespace {

// Runs `raise_error_handler` under a warnings filter and returns (result, error, warnings seen).
struct Outcome {
    bool failed;
    std::string error;
    std::string warnings;
};

Outcome report(const velt::ErrorHandler& handler, const char* filter) {
    kelvara::PyRef warnings_module(PyImport_ImportModule("warnings"));
    kelvara::PyRef kwargs(Py_BuildValue("{s:O}", "record", Py_True));
    kelvara::PyRef factory(PyObject_GetAttrString(warnings_module.get(), "catch_warnings"));
    kelvara::PyRef no_args(PyTuple_New(0));
    kelvara::PyRef catcher(PyObject_Call(factory.get(), no_args.get(), kwargs.get()));
    kelvara::PyRef caught(PyObject_CallMethod(catcher.get(), "__enter__", nullptr));
    // Set after __enter__, since leaving the context restores the filters that were active before
    // it and so undoes this one.
    kelvara::PyRef ignored(PyObject_CallMethod(warnings_module.get(), "simplefilter", "s", filter));
    Outcome outcome;
    outcome.failed = kelvara::raise_error_handler(handler);
    // The pending exception has to be taken before __exit__ is called, because Python code must
    // not run with one set.
    outcome.error = take_error();
    kelvara::PyRef exit(PyObject_CallMethod(catcher.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    Py_ssize_t n = PyList_Size(caught.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        kelvara::PyRef message(PyObject_GetAttrString(PyList_GetItem(caught.get(), i), "message"));
        kelvara::PyRef text(PyObject_Str(message.get()));
        outcome.warnings += std::string(PyUnicode_AsUTF8(text.get())) + ";";
    }
    return outcome;
}

TEST(ErrorReporting, WarningsAreIssuedInOrder) {
    velt::ErrorHandler handler;
    handler.warning("A");
    handler.warning("B");
    Outcome outcome = report(handler, "always");
    EXPECT_FALSE(outcome.failed);
    EXPECT_EQ(outcome.warnings, "A;B;");
}

TEST(ErrorReporting, WarningTurnedIntoErrorStopsTheList) {
    velt::ErrorHandler handler;
    handler.warning("A");
    handler.warning("B");
    // The filter makes the first warning raise, so B is never issued.
    Outcome outcome = report(handler, "error");
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, "RuntimeWarning: A");
}

TEST(ErrorReporting, ErrorWinsOverEarlierWarnings) {
    velt::ErrorHandler handler;
    handler.warning("A");
    handler.error("X");
    Outcome outcome = report(handler, "always");
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, "RuntimeError: X");
    EXPECT_EQ(outcome.warnings, "");

    // An error with an empty text must still raise.
    velt::ErrorHandler empty;
    empty.error("");
    EXPECT_EQ(report(empty, "always").error, "RuntimeError: ");
}

TEST(ErrorReporting, PendingPythonErrorFailsACleanHandler) {
    PyErr_SetString(PyExc_KeyError, "from a model");
    velt::ErrorHandler handler;
    EXPECT_TRUE(kelvara::raise_error_handler(handler));
    EXPECT_EQ(take_error(), "KeyError: 'from a model'");
}

}  // namespace

}  // namespace test_error_reporting
