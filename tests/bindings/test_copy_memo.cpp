// The Python memo view of a copy context, and update dictionaries copied through it.
#include <gtest/gtest.h>

#include "core/copy_context.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "python/module/adapters.h"
#include "python/module/deepcopy_memo.h"
#include "python/technology/technology_type.h"
#include "python_helpers.h"

namespace test_copy_memo {

using kelvara::PyRef;
using testing_support::take_error;

namespace {

// Runs code in a fresh namespace holding the extension as e; the namespace is kept.
struct Scope {
    PyRef globals{PyDict_New()};
    explicit Scope(const char* code) {
        // A failed import leaves done null, so the given code is skipped and the import error is
        // the one reported.
        PyRef done(PyRun_String("from kelvara import extension as e\n", Py_file_input, globals.get(), globals.get()));
        if (done) done = PyRef(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
        EXPECT_TRUE(done) << take_error();
    }
    // A new reference to a name of the namespace.
    PyObject* get(const char* name) const {
        // The dictionary returns a borrowed reference, so the count is raised before handing it
        // out; a missing name gives null, which Py_XINCREF accepts.
        PyObject* object = PyDict_GetItemString(globals.get(), name);
        Py_XINCREF(object);
        return object;
    }
    // A failing expression records a test failure and counts as false; the comparison with 1 also
    // turns the -1 that PyObject_IsTrue returns on error into false.
    bool truth(const char* expression) const {
        PyRef result(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
        EXPECT_TRUE(result) << take_error();
        return result && PyObject_IsTrue(result.get()) == 1;
    }
    void set(const char* name, PyObject* value) { PyDict_SetItemString(globals.get(), name, value); }
};

// Takes over the new reference that Scope::get returns, so each call needs a get of its own, even
// for the same name.
template <class T>
std::shared_ptr<T> attached(PyObject* object) {
    auto result = std::make_shared<T>();
    result->python_object = object;  // owned by the adapter
    return result;
}

// In CPython an object's address is its id(), the key under which copy.deepcopy looks up finished
// copies in a memo.
PyRef id_of(PyObject* object) { return PyRef(PyLong_FromVoidPtr(object)); }

}  // namespace

// Of the four pairs entered, three under models and one under time_steppers, only the two with a
// Python object at both ends may appear, which gives the size of 2 below.
TEST(CopyMemoView, MirrorsModelsAndTimeSteppersByTheirPythonObjects) {
    Scope scope("class M: pass\nsource_model, copy_model, source_stepper, copy_stepper, loose = M(), M(), M(), M(), M()\n");
    velt::CopyContext context;
    auto source_model = attached<kelvara::PyModel>(scope.get("source_model"));
    auto source_stepper = attached<kelvara::PyTimeStepper>(scope.get("source_stepper"));
    auto loose = attached<kelvara::PyModel>(scope.get("loose"));
    context.models.emplace(source_model.get(), attached<kelvara::PyModel>(scope.get("copy_model")));
    context.time_steppers.emplace(source_stepper.get(), attached<kelvara::PyTimeStepper>(scope.get("copy_stepper")));
    // A copy without a Python object, and a source without one, are left out.
    context.models.emplace(loose.get(), std::make_shared<kelvara::PyModel>());
    auto bare = std::make_shared<kelvara::PyModel>();
    context.models.emplace(bare.get(), attached<kelvara::PyModel>(scope.get("loose")));

    PyRef memo(kelvara::DeepcopyMemo::python_memo(context));
    ASSERT_TRUE(memo) << take_error();
    EXPECT_EQ(PyDict_Size(memo.get()), 2);
    EXPECT_EQ(PyDict_GetItem(memo.get(), id_of(source_model->python_object).get()),
              context.models.at(source_model.get())->python_object);
    EXPECT_EQ(PyDict_GetItem(memo.get(), id_of(source_stepper->python_object).get()),
              context.time_steppers.at(source_stepper.get())->python_object);
}

TEST(CopyMemoView, UpdateDictionariesCopiedThroughTheMemo) {
    Scope scope("d = {'x': [1]}\n");
    auto source_technology = std::make_shared<velt::Technology>();
    PyRef technology_object(kelvara::technology_to_python(source_technology));
    scope.set("t", technology_object.get());
    // The technology appears directly and inside a list, so the copy must carry the memo into
    // nested containers; the tuple key shows that keys need not be strings.
    PyRef dictionary(PyRun_String("{'tech': t, 'again': [t], ('n', 1): 2}", Py_eval_input, scope.globals.get(),
                                  scope.globals.get()));
    ASSERT_TRUE(dictionary);
    auto kwargs = std::make_shared<kelvara::PyUpdateKwargs>();
    // The slot takes a plain pointer, hence the extra count for this dictionary; slot 4 below
    // receives the new reference from get as it is.
    kwargs->dictionaries[1] = dictionary.get();
    Py_INCREF(dictionary.get());
    kwargs->dictionaries[4] = scope.get("d");

    velt::CopyContext context;
    auto technology_copy = std::make_shared<velt::Technology>();
    // Entered beforehand as already copied, so that the deep copy below has to find this
    // technology instead of making another.
    context.technologies.emplace(source_technology.get(), technology_copy);
    PyRef copy_object(kelvara::technology_to_python(technology_copy));

    auto shallow = std::dynamic_pointer_cast<kelvara::PyUpdateKwargs>(kwargs->copy(false, context));
    ASSERT_TRUE(shallow);
    // A shallow copy shares the dictionary object, and unused slots stay null.
    EXPECT_EQ(shallow->dictionaries[1], dictionary.get());
    EXPECT_EQ(shallow->dictionaries[0], nullptr);

    // A reference copy always copies its dictionaries deep, reusing the core copies made.
    auto placed = std::make_shared<velt::Reference>(nullptr);
    placed->update_kwargs = kwargs;
    auto copied = placed->copy(false, false, context);
    ASSERT_TRUE(copied) << take_error();
    auto deep = std::dynamic_pointer_cast<kelvara::PyUpdateKwargs>(copied->update_kwargs);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->dictionaries[0], nullptr);
    ASSERT_TRUE(deep->dictionaries[1]);
    EXPECT_NE(deep->dictionaries[1], dictionary.get());
    scope.set("back", deep->dictionaries[1]);
    scope.set("copy", copy_object.get());
    // Identity, not equality: both places must hold the very wrapper made above for
    // technology_copy.
    EXPECT_TRUE(scope.truth("back['tech'] is copy and back['again'][0] is copy and back[('n', 1)] == 2"));
    EXPECT_NE(deep->dictionaries[4], kwargs->dictionaries[4]);
    EXPECT_EQ(take_error(), "");
}

// The exception raised inside __deepcopy__ has to climb from the dictionary through the reference
// to the component, whose copy returns null, and stay pending unchanged for the caller.
TEST(CopyMemoView, FailedDictionaryCopyFailsTheReferenceCopy) {
    Scope scope(
        "class Stubborn:\n"
        "    def __deepcopy__(self, memo):\n"
        "        raise ValueError('no copies')\n"
        "d = {'x': Stubborn()}\n");
    auto kwargs = std::make_shared<kelvara::PyUpdateKwargs>();
    kwargs->dictionaries[2] = scope.get("d");
    auto placed = std::make_shared<velt::Reference>(std::make_shared<velt::Component>("c", nullptr));
    placed->update_kwargs = kwargs;
    auto parent = std::make_shared<velt::Component>("parent", nullptr);
    parent->references.push_back(placed);
    velt::CopyContext context;
    EXPECT_FALSE(parent->copy(false, false, context));
    EXPECT_EQ(take_error(), "ValueError: no copies");

    // A memo slot holding anything but a dictionary.
    PyRef list(PyList_New(0));
    velt::CopyContext wrong;
    wrong.python_memo = list.get();
    // The dictionary in slot 2 would raise ValueError if copied, so the TypeError shows that the
    // memo's type is checked first.
    EXPECT_FALSE(kwargs->copy(true, wrong));
    EXPECT_EQ(take_error(), "TypeError: Deepcopy memo must be a dictionary.");
}

}  // namespace test_copy_memo
