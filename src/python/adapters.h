#pragma once
// Adapters of Python-defined objects whose prototypes start-up installs in the configuration
// record.
#include <memory>

#include "circuit/model.h"
#include "core/parametric_data.h"
#include "core/random_variable.h"
#include "hierarchy/update_kwargs.h"
#include "python/common.h"
#include "python/media_type.h"
#include "technology/medium.h"
#include "timedomain/time_stepper.h"

namespace kelvara {

// Releases an owned Python reference unless the interpreter has finished.
inline void release_python(PyObject*& object) {
    if (!interpreter_finalized) Py_XDECREF(object);
    object = nullptr;
}

class PyModel : public velt::Model {
  public:
    ~PyModel() override { release_python(python_object); }
};

class PyTimeStepper : public velt::TimeStepper {
  public:
    std::shared_ptr<velt::ParametricData> parametric_data;
    ~PyTimeStepper() override {
        release_python(python_object);
        parametric_data.reset();
    }
};

class PyParametricData : public velt::ParametricData {
  public:
    PyObject* function_name_object = nullptr;
    PyObject* kwargs = nullptr;
    PyObject* random_variables = nullptr;
    ~PyParametricData() override {
        release_python(function_name_object);
        release_python(kwargs);
        release_python(random_variables);
    }
    std::string function_name() const override;
    std::shared_ptr<velt::ParametricData> deep_copy(bool deep, velt::CopyContext& context) const override;
    bool equals(const std::shared_ptr<velt::ParametricData>& other, velt::ErrorHandler& error) const override;
    bool write_kvx(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const override;
    std::shared_ptr<velt::ParametricData> read_kvx(velt::KvxStream& stream,
                                                   velt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const override;
    std::shared_ptr<velt::ParametricData> from_json(const nlohmann::json& value, velt::Store& store,
                                                    velt::ErrorHandler& error) const override;
};

class PyUpdateKwargs : public velt::UpdateKwargs {
  public:
    PyObject* dictionaries[5] = {};
    ~PyUpdateKwargs() override {
        for (PyObject*& dictionary : dictionaries) release_python(dictionary);
    }
    // Shallow: the same dictionaries; deep: Python deep copies made with the context's memo.
    // Empty, with the Python error pending, when a copy fails.
    std::shared_ptr<velt::UpdateKwargs> copy(bool deep, velt::CopyContext& context) const override;
    // Slot by slot: both unset, or both set and equal by Python equality giving exactly True.
    // Comparison errors are cleared and count as unequal.
    bool equals(const std::shared_ptr<velt::UpdateKwargs>& other) const override;
    // Plain str keys, and (str, int) keys whose index matches, keyed by the str; later entries
    // win. Never fails: invalid keys are warned about and skipped.
    std::shared_ptr<velt::UpdateKwargs> select_repetition(uint64_t index) const override;
    // The records keep each set dictionary as one value of the Python value encoding. Reading a
    // record drops empty dictionaries and refuses values that are not dictionaries; reading JSON
    // stores what it decodes.
    bool write_kvx(velt::ByteBuffer& out, velt::KvxStream& stream, velt::ErrorHandler& error) const override;
    std::shared_ptr<velt::UpdateKwargs> read_kvx(velt::KvxStream& stream, velt::ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, velt::Store& store, velt::ErrorHandler& error) const override;
    std::shared_ptr<velt::UpdateKwargs> from_json(const nlohmann::json& value, velt::Store& store,
                                                  velt::ErrorHandler& error) const override;
};

// The names of the five update dictionaries, in slot order.
extern const char* const update_kwargs_names[5];

// Installs one prototype of each Python-backed class in the configuration record.
void install_prototypes();

}  // namespace kelvara
