/*
 * Covers how a component picks its active optical or electrical model for a request and what comes
 * back from that model. The request is classed by frequency, the active name of that class is
 * looked up, and the call goes to the model found or ends in an error, without switching to the
 * other class. The test doubles record the arguments they receive, so a null component on a model
 * shows that it was not used. Time steppers are handed out as copies that have been set up, and
 * the model's own one stays as it was.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "component_test_support.h"
#include "model_test_doubles.h"

namespace test_component_models {

using namespace velt;
using namespace hierarchy_test;

namespace {

// A component with an optical model "opt" and an electrical model "ele", both active.
struct TwoModels {
    std::shared_ptr<Component> c = component("chip");
    std::shared_ptr<TestModel> optical = std::make_shared<TestModel>("opt");
    std::shared_ptr<TestModel> electrical = std::make_shared<TestModel>("ele");
    TwoModels() {
        c->add_model(optical, "opt", true, false);
        c->add_model(electrical, "ele", false, true);
    }
};

// Serves to be compared with the pointer that the doubles recorded. No object lives at this
// address, so it must not be dereferenced.
_object* const some_kwargs = reinterpret_cast<_object*>(0x1234);

}  // namespace

TEST(ActiveModels, FindLooksTheActiveNameUpUnchanged) {
    TwoModels m;
    EXPECT_EQ(m.c->find_active_model(false), m.optical);
    EXPECT_EQ(m.c->find_active_model(true), m.electrical);
    m.c->remove_model("opt");
    EXPECT_EQ(m.c->find_active_model(false), nullptr);
    // An empty active name finds only a model stored under the empty name.
    m.c->active_optical_model_name.clear();
    EXPECT_EQ(m.c->find_active_model(false), nullptr);
    auto unnamed = std::make_shared<TestModel>();
    m.c->models[""] = unnamed;
    EXPECT_EQ(m.c->find_active_model(false), unnamed);
}

TEST(ActiveModels, SMatrixRequestsAreClassifiedByFrequency) {
    struct Case {
        std::vector<double> frequencies;
        bool electrical;
    };
    // The boundary of 6e12 belongs to the optical side: 5.999999e12 is electrical, 6e12 is not.
    // 1e12 beside 2e14 makes the request electrical, so the highest frequency does not decide, and
    // an empty list counts as optical.
    const Case cases[] = {
        {{1e12, 2e14}, true}, {{6e12}, false}, {{5.999999e12}, true}, {{}, false}, {{2e14, 1.9e14}, false},
    };
    for (const Case& k : cases) {
        TwoModels m;
        ErrorHandler error;
        auto result = m.c->s_matrix(k.frequencies, false, some_kwargs, error);
        EXPECT_TRUE(result);
        EXPECT_EQ(error.level, 0);
        const TestModel& used = k.electrical ? *m.electrical : *m.optical;
        const TestModel& unused = k.electrical ? *m.optical : *m.electrical;
        EXPECT_EQ(used.component, m.c.get());
        EXPECT_EQ(used.frequencies, k.frequencies);
        EXPECT_EQ(used.kwargs, some_kwargs);
        EXPECT_EQ(unused.component, nullptr);
    }
}

TEST(ActiveModels, MissingModelsAreReportedWithoutFallback) {
    struct Case {
        std::vector<double> frequencies;
        const char* message;
    };
    const Case cases[] = {
        {{1e9}, "No active electrical model found in component 'chip'."},
        {{1e14}, "No active model found in component 'chip'."},
    };
    for (const Case& k : cases) {
        // Only the other class's model is there: it is not used.
        auto c = component("chip");
        auto model = std::make_shared<TestModel>();
        const bool electrical_request = k.frequencies[0] < 6e12;
        // The flags are crossed: for 1e9 the model becomes the active optical one, so the
        // electrical request finds nothing.
        c->add_model(model, "m", electrical_request, !electrical_request);
        ErrorHandler error;
        EXPECT_FALSE(c->s_matrix(k.frequencies, true, nullptr, error));
        EXPECT_EQ(error.message, k.message);
        EXPECT_EQ(model->component, nullptr);
        ErrorHandler stepper_error;
        // The carrier of 0 counts as none, so 1 / time step decides. A step of 1 / 1e9 gives 1e9
        // again and thus the same class and message as the frequency request.
        EXPECT_FALSE(c->setup_time_stepper(true, nullptr, stepper_error, 1.0 / k.frequencies[0], 0));
        EXPECT_EQ(stepper_error.message, k.message);
        // An earlier error's message stands.
        ErrorHandler earlier;
        earlier.error("first");
        EXPECT_FALSE(c->s_matrix(k.frequencies, true, nullptr, earlier));
        EXPECT_EQ(earlier.message, "first");
    }
    // A removed active model is missing too.
    TwoModels m;
    m.c->remove_model("opt");
    ErrorHandler error;
    EXPECT_FALSE(m.c->s_matrix({2e14}, true, nullptr, error));
    EXPECT_EQ(error.message, "No active model found in component 'chip'.");
}

TEST(ActiveModels, ModelFailuresPassThrough) {
    TwoModels m;
    m.optical->fail_s_matrix = true;
    ErrorHandler error;
    EXPECT_FALSE(m.c->s_matrix({2e14}, true, nullptr, error));
    EXPECT_EQ(error.message, "model failed");
}

TEST(ActiveModels, TimeSteppersAreClassifiedByCarrierElseTimeStep) {
    struct Case {
        double time_step, carrier;
        bool electrical;
    };
    const Case cases[] = {
        {1e-12, 0, true},     // 1 / time step = 1e12
        {1e-15, 0, false},    // 1e15
        {1e-12, 2e14, false}, // the carrier decides
        {1e-15, 1e9, true},
        {1e-12, -5, true},    // a negative carrier counts as none
    };
    for (const Case& k : cases) {
        TwoModels m;
        // The model expected to answer is the one that gets a stepper. The other has neither an
        // own nor a default one, so a wrong choice ends in an error instead of a result.
        auto own = std::make_shared<RecordingTimeStepper>();
        (k.electrical ? m.electrical : m.optical)->time_stepper = own;
        ErrorHandler error;
        auto stepper = m.c->setup_time_stepper(true, some_kwargs, error, k.time_step, k.carrier);
        ASSERT_TRUE(stepper) << error.message;
        EXPECT_EQ(error.level, 0);
        auto set_up = std::dynamic_pointer_cast<RecordingTimeStepper>(stepper);
        ASSERT_TRUE(set_up);
        EXPECT_NE(set_up, own);  // a copy, never the model's own stepper
        EXPECT_EQ(set_up->component, m.c.get());
        EXPECT_EQ(set_up->time_step, k.time_step);
        EXPECT_EQ(set_up->carrier_frequency, k.carrier);
        EXPECT_EQ(set_up->kwargs, some_kwargs);
        EXPECT_EQ(own->component, nullptr);
    }
}

TEST(ModelTimeStepper, OwnElseDefaultElseError) {
    auto component_ = component("chip");
    TestModel model;
    ErrorHandler error;
    // The model's method takes the time step and carrier right after the component, whereas the
    // component's method takes them last.
    EXPECT_FALSE(model.setup_time_stepper(component_.get(), 1e-12, 0, false, nullptr, error));
    EXPECT_EQ(error.message, "No default time stepper provided.");

    auto fallback = std::make_shared<RecordingTimeStepper>();
    model.fallback = fallback;
    // A new handler is used for each stage because one that already holds an error keeps its first
    // message and would hide a later one.
    ErrorHandler ok;
    auto first = model.setup_time_stepper(component_.get(), 1e-12, 0, false, nullptr, ok);
    auto second = model.setup_time_stepper(component_.get(), 1e-12, 0, false, nullptr, ok);
    EXPECT_TRUE(first && second && first != second);
    // One copy per call, so steppers from two set-ups are separate objects.
    EXPECT_EQ(fallback->copies, 2);
    EXPECT_EQ(ok.level, 0);

    // A failed copy gives nothing of its own; a failed set-up keeps the stepper's message.
    fallback->copy_fails = true;
    ErrorHandler copy_error;
    // The result is null while the error level stays 0, so a caller has to test the returned
    // pointer and not the error alone.
    EXPECT_FALSE(model.setup_time_stepper(component_.get(), 1e-12, 0, false, nullptr, copy_error));
    EXPECT_EQ(copy_error.level, 0);
    fallback->copy_fails = false;
    fallback->setup_fails = true;
    ErrorHandler setup_error;
    EXPECT_FALSE(model.setup_time_stepper(component_.get(), 1e-12, 0, false, nullptr, setup_error));
    EXPECT_EQ(setup_error.message, "setup failed");
}

}  // namespace test_component_models
