/*
 * Provides test doubles for four interfaces, so that code calling them can be checked without a
 * Python host. Flags set beforehand choose whether a call succeeds, and public fields keep the
 * arguments of the last call for the test to read afterwards. Where equality is overridden, it
 * compares string tags after a downcast, so null or an object of an unrelated class compares
 * unequal. The recorded component and kwargs pointers keep nothing alive, so they may be
 * dereferenced only while their targets exist.
 */
#pragma once
// Stand-ins for the Python-backed models, time steppers, parametric data and update
// dictionaries that the module supplies: each records how it was called and answers as told.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "circuit/model.h"
#include "circuit/s_matrix.h"
#include "core/parametric_data.h"
#include "hierarchy/update_kwargs.h"
#include "timedomain/time_stepper.h"

namespace hierarchy_test {

class RecordingTimeStepper : public velt::TimeStepper {
  public:
    bool copy_fails = false;
    bool setup_fails = false;
    // Mutable because copy is const and still has to count its calls.
    mutable int copies = 0;
    // What the last set-up received.
    velt::Component* component = nullptr;
    double time_step = 0, carrier_frequency = 0;
    bool show_progress = false;
    _object* kwargs = nullptr;

    // The attempt is counted before it can fail, so failed copies are included. The new stepper
    // takes over setup_fails but not copy_fails, and its own count starts at 0.
    std::shared_ptr<velt::TimeStepper> copy(bool, velt::CopyContext&) const override {
        ++copies;
        if (copy_fails) return nullptr;
        auto result = std::make_shared<RecordingTimeStepper>();
        result->setup_fails = setup_fails;
        return result;
    }
    // The arguments are stored before setup_fails is consulted, so a test can inspect what was
    // passed even when the call reports an error and returns false.
    bool setup(velt::Component* component_, double time_step_, double carrier_frequency_, bool show_progress_,
               _object* kwargs_, velt::ErrorHandler& error) override {
        component = component_;
        time_step = time_step_;
        carrier_frequency = carrier_frequency_;
        show_progress = show_progress_;
        kwargs = kwargs_;
        if (setup_fails) error.error("setup failed");
        return !setup_fails;
    }
};

// A model whose equality is decided by a tag (and can report an error), and whose S matrix
// records the request.
class TestModel : public velt::Model {
  public:
    std::string tag;
    bool report_error = false;
    bool fail_s_matrix = false;
    std::shared_ptr<velt::TimeStepper> fallback;
    // What the last S-matrix request received.
    velt::Component* component = nullptr;
    std::vector<double> frequencies;
    bool show_progress = false;
    _object* kwargs = nullptr;

    explicit TestModel(std::string tag_ = "") : tag(std::move(tag_)) {}

    // The request is kept even when the call fails. Success gives a default-constructed matrix, so
    // tests can check the call and its outcome but no computed values.
    std::shared_ptr<velt::SMatrix> s_matrix(velt::Component* component_, const std::vector<double>& frequencies_,
                                            bool show_progress_, _object* kwargs_, velt::ErrorHandler& error) override {
        component = component_;
        frequencies = frequencies_;
        show_progress = show_progress_;
        kwargs = kwargs_;
        if (fail_s_matrix) {
            error.error("model failed");
            return nullptr;
        }
        return std::make_shared<velt::SMatrix>();
    }
    // Hands out the shared object itself rather than a copy, and null until a test sets fallback.
    std::shared_ptr<velt::TimeStepper> default_time_stepper() const override { return fallback; }
    bool equals(const std::shared_ptr<velt::Model>& other, velt::ErrorHandler& error) const override {
        // The error does not cut the comparison short: two models with equal tags raise it and
        // still return true, so a caller has to look at the handler as well as the result.
        if (report_error) error.error("comparison failed");
        auto model = std::dynamic_pointer_cast<TestModel>(other);
        return model && model->tag == tag;
    }
};

class TaggedData : public velt::ParametricData {
  public:
    std::string tag;
    bool report_error = false;
    explicit TaggedData(std::string tag_) : tag(std::move(tag_)) {}
    std::string function_name() const override { return tag; }
    std::shared_ptr<velt::ParametricData> deep_copy(bool, velt::CopyContext&) const override {
        return std::make_shared<TaggedData>(tag);
    }
    bool equals(const std::shared_ptr<velt::ParametricData>& other, velt::ErrorHandler& error) const override {
        if (report_error) error.error("comparison failed");
        auto data = std::dynamic_pointer_cast<TaggedData>(other);
        return data && data->tag == tag;
    }
    // Reports success without adding bytes, while read_kvx returns null without raising an error,
    // so this type does not survive a round trip. The JSON pair behaves the same way.
    bool write_kvx(velt::ByteBuffer&, velt::KvxStream&, velt::ErrorHandler&) const override { return true; }
    std::shared_ptr<velt::ParametricData> read_kvx(velt::KvxStream&, velt::ErrorHandler&) const override {
        return nullptr;
    }
    bool to_json(nlohmann::json&, velt::Store&, velt::ErrorHandler&) const override { return true; }
    std::shared_ptr<velt::ParametricData> from_json(const nlohmann::json&, velt::Store&,
                                                    velt::ErrorHandler&) const override {
        return nullptr;
    }
};

// Update dictionaries equal when their tags are; `on_compare` runs inside the comparison, as a
// host callback could.
class TaggedUpdateKwargs : public velt::UpdateKwargs {
  public:
    std::string tag;
    std::function<void()> on_compare;
    explicit TaggedUpdateKwargs(std::string tag_) : tag(std::move(tag_)) {}
    bool equals(const std::shared_ptr<velt::UpdateKwargs>& other) const override {
        // Runs before the tags are compared, so a callback that changes a tag affects the result;
        // an unset callback is skipped.
        if (on_compare) on_compare();
        auto kwargs = std::dynamic_pointer_cast<TaggedUpdateKwargs>(other);
        return kwargs && kwargs->tag == tag;
    }
};

}  // namespace hierarchy_test
