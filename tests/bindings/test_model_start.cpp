// Starting a model's computation from a shared core model, as the sweep does: any model class
// whose core has a Python object is started through that object's `start`.
#include <gtest/gtest.h>

#include <vector>

#include "circuit/lumped_model.h"
#include "hierarchy/component.h"
#include "python/circuit/model_run.h"
#include "python/module/wrapper.h"
#include "python_helpers.h"

namespace test_model_start {

using testing_support::eval;
using testing_support::take_error;

namespace {

// A core model outside the extension's own classes. Its null matrix is not needed, because the
// computation goes through python_object.
class StampOnly : public velt::LumpedModel {
  public:
    std::shared_ptr<velt::MNAMatrix> mna_matrix(velt::Component*, const std::vector<double>&, bool, _object*,
                                                velt::ErrorHandler&) override {
        return nullptr;
    }
};

}  // namespace

TEST(ModelStart, AnyCoreModelStartsThroughItsPythonObject) {
    kelvara::PyRef component(eval("e.Component('c', technology=e.basic_technology())"));
    ASSERT_TRUE(component) << take_error();
    auto* core = kelvara::core_of<velt::Component>(component.get());
    const std::vector<double> frequencies{1e14, 2e14};

    // The two refusals are told apart by message: no model at all, and a model whose python_object
    // is null.
    EXPECT_EQ(kelvara::call_model_start(nullptr, core, frequencies, nullptr), nullptr);
    EXPECT_EQ(take_error(), "RuntimeError: Model instance is not initialized.");
    auto model = std::make_shared<StampOnly>();
    EXPECT_EQ(kelvara::call_model_start(model, core, frequencies, nullptr), nullptr);
    EXPECT_EQ(take_error(), "RuntimeError: Model has no Python object.");

    // start returns what it was given, so one comparison shows that the component arrives wrapped,
    // both frequencies are passed and kwargs are spread as keywords.
    kelvara::PyRef starter(eval("type('Starter', (), {'start': lambda self, c, f, **kw: (type(c).__name__, "
                                "len(f), kw)})()"));
    ASSERT_TRUE(starter) << take_error();
    // Lent without raising the count, so it is taken back right after the call, before an
    // assertion can leave the test while the model still points at it.
    model->python_object = starter.get();
    kelvara::PyRef kwargs(eval("{'x': 1}"));
    kelvara::PyRef result(kelvara::call_model_start(model, core, frequencies, kwargs.get()));
    model->python_object = nullptr;
    ASSERT_TRUE(result) << take_error();
    kelvara::PyRef expected(eval("('Component', 2, {'x': 1})"));
    EXPECT_EQ(PyObject_RichCompareBool(result.get(), expected.get(), Py_EQ), 1);
}

}  // namespace test_model_start
