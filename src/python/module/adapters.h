#pragma once
// Adapters of Python-defined objects whose prototypes start-up installs in the configuration
// record.
#include <memory>
#include <string>
#include <vector>

#include "python/module/common.h"
#include "circuit/lumped_model.h"
#include "circuit/model.h"
#include "core/parametric_data.h"
#include "core/random_variable.h"
#include "hierarchy/update_kwargs.h"
#include "python/technology/media_type.h"
#include "technology/medium.h"
#include "timedomain/time_stepper.h"

namespace kelvara {

// Releases an owned Python reference (taking the interpreter lock when needed) unless the
// interpreter has finished.
inline void release_python(PyObject*& object) {
    release_owned(object);
    object = nullptr;
}
// The same of several, in order.
template <class... Objects>
void release_python(PyObject*& first, Objects&... rest) {
    release_python(first);
    (release_python(rest), ...);
}

// A model defined in Python: the core side of an instance of a subclass of `Model`, holding one
// strong reference to that instance (the pair keeps itself alive). The prototype holds none.
class PyModel : public velt::Model {
  public:
    ~PyModel() override {
        release_python(python_object);
        parametric_data.reset();
        time_stepper.reset();
    }
    std::string to_string(bool repr) const override;
    std::string class_name() const override;
    // Through the Python __copy__ or __deepcopy__; empty with a Python error pending on failure.
    std::shared_ptr<velt::Model> copy(bool deep, velt::CopyContext& context) const override;
    // The run protocol over the Python `start`.
    std::shared_ptr<velt::SMatrix> s_matrix(velt::Component* component, const std::vector<double>& frequencies,
                                            bool show_progress, _object* model_kwargs,
                                            velt::ErrorHandler& error) override;
    // The configured default stepper of the full class name, else of "*".
    std::shared_ptr<velt::TimeStepper> default_time_stepper() const override;
    bool has_port_map() const override;
    // The native bytes of both models (without properties) compared.
    bool equals(const std::shared_ptr<velt::Model>& other, velt::ErrorHandler& error) const override;
    // The class name and the parametric data; readers rebuild through the model class registry.
    KELVARA_PROTOTYPE_RECORD_OVERRIDES(velt::Model)
    // The legacy record: the class name and the class's own bytes, which the registered class's
    // `_from_kvx6_bytes` turns into the model. Empty after moving the Python error into `error`.
    std::shared_ptr<velt::Model> from_kvx6(velt::Kvx6Stream& stream, velt::ErrorHandler& error) const override;
};

// A lumped model defined in Python: the core side of an instance of a subclass of `LumpedModel`,
// whose stamp comes from the Python `start_mna` through the run protocol.
class PyLumpedModel : public velt::LumpedModel {
  public:
    ~PyLumpedModel() override {
        release_python(python_object);
        port_map.clear();
        parametric_data.reset();
        time_stepper.reset();
    }
    std::string to_string(bool repr) const override;
    std::string class_name() const override;
    std::shared_ptr<velt::Model> copy(bool deep, velt::CopyContext& context) const override;
    std::shared_ptr<velt::TimeStepper> default_time_stepper() const override;
    bool equals(const std::shared_ptr<velt::Model>& other, velt::ErrorHandler& error) const override;
    KELVARA_PROTOTYPE_RECORD_OVERRIDES(velt::Model)
    // The run protocol over the Python `start_mna`; empty with a Python error or a reported error.
    std::shared_ptr<velt::MNAMatrix> mna_matrix(velt::Component* component, const std::vector<double>& frequencies,
                                                bool show_progress, _object* model_kwargs,
                                                velt::ErrorHandler& error) override;
};

class PyTimeStepper : public velt::TimeStepper {
  public:
    std::shared_ptr<velt::ParametricData> parametric_data;
    ~PyTimeStepper() override {
        release_python(python_object);
        parametric_data.reset();
    }
    std::string to_string(bool repr) const override;
    // Through the Python __copy__ or __deepcopy__; empty with a Python error pending on failure.
    std::shared_ptr<velt::TimeStepper> copy(bool deep, velt::CopyContext& context) const override;
    // Calls the Python `setup_state`; false with a Python error pending.
    bool setup(velt::Component* component, double time_step, double carrier_frequency, bool show_progress,
               _object* kwargs, velt::ErrorHandler& error) override;
    // Native bytes (without properties) compared.
    bool equals(const std::shared_ptr<velt::TimeStepper>& other, velt::ErrorHandler& error) const override;
    // The stepper's own record data: class name and parametric data; readers rebuild the stepper
    // through the time-stepper class registry (a record without parametric data is refused).
    KELVARA_PROTOTYPE_RECORD_OVERRIDES(velt::TimeStepper)
};

class PyParametricData : public velt::ParametricData {
  public:
    PyObject* function_name_object = nullptr;
    PyObject* kwargs = nullptr;
    PyObject* random_variables = nullptr;
    ~PyParametricData() override {
        release_python(function_name_object, kwargs, random_variables);
    }
    std::string function_name() const override;
    std::shared_ptr<velt::ParametricData> deep_copy(bool deep, velt::CopyContext& context) const override;
    bool equals(const std::shared_ptr<velt::ParametricData>& other, velt::ErrorHandler& error) const override;
    KELVARA_PROTOTYPE_RECORD_OVERRIDES(velt::ParametricData)
    // The legacy record: function name, kwargs and random variables as legacy tagged values,
    // each stored as read (None: absent); nothing when all three are None. Empty after moving
    // the Python error into `error`.
    std::shared_ptr<velt::ParametricData> from_kvx6(velt::Kvx6Stream& stream, velt::ErrorHandler& error) const override;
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
    KELVARA_PROTOTYPE_RECORD_OVERRIDES(velt::UpdateKwargs)
    // The legacy record: four tagged values (legacy files have no time-stepper kwargs), stored
    // as read (None: unset). Empty after moving the Python error into `error`.
    std::shared_ptr<velt::UpdateKwargs> from_kvx6(velt::Kvx6Stream& stream, velt::ErrorHandler& error) const override;

    // The one object without dictionaries that every reference without any shares, so that a
    // plain placement costs no allocation of its own. It is never changed: a setter replaces it
    // with a new object first.
    static const std::shared_ptr<PyUpdateKwargs>& shared_empty();
    // `kwargs`, or the shared empty object when it holds no dictionary.
    static std::shared_ptr<velt::UpdateKwargs> or_shared_empty(std::shared_ptr<PyUpdateKwargs> kwargs);
};

// The names of the five update dictionaries, in slot order.
extern const char* const update_kwargs_names[5];

// Installs one prototype of each Python-backed class in the configuration record.
void install_prototypes();

}  // namespace kelvara
