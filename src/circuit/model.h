#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/copy_context.h"
#include "core/parametric_data.h"
#include "timedomain/time_stepper.h"

struct _object;  // the interpreter's object type; the core never dereferences it

namespace velt {

class ByteReader;
class Component;
class SMatrix;

// Base of circuit models. The implementing classes (those defined in Python) compute the
// responses, compare models and write their own record data; the base computes nothing. The
// order of the virtual operations is part of the interface.
class Model : public BaseType {
  public:
    // Template of the model's time-domain simulation; copied for every set-up, never set up.
    std::shared_ptr<TimeStepper> time_stepper;
    // How the implementing class rebuilds the model; the base never reads it.
    std::shared_ptr<ParametricData> parametric_data;

    Model() : BaseType(ModelTag) {}
    // Base of the automatic names a component gives its models.
    virtual std::string class_name() const { return "Model"; }

    // A new model of the same class; `deep` also copies what the model holds, through the
    // context. Empty on failure. The plain model holds nothing but its properties.
    virtual std::shared_ptr<Model> copy(bool deep, CopyContext& context) const {
        (void)deep;
        (void)context;
        return std::make_shared<Model>(*this);
    }
    // The response of this model for `component` at `frequencies` (hertz); empty after reporting
    // an error. The keyword arguments are a borrowed host dictionary (or null), passed through.
    virtual std::shared_ptr<SMatrix> s_matrix(Component* component, const std::vector<double>& frequencies,
                                              bool show_progress, _object* model_kwargs, ErrorHandler& error) {
        (void)component, (void)frequencies, (void)show_progress, (void)model_kwargs, (void)error;
        return nullptr;
    }
    // The stepper to use when the model has none of its own, or empty.
    virtual std::shared_ptr<TimeStepper> default_time_stepper() const { return nullptr; }
    // Whether the model maps the component's terminals onto its own ports; connectivity
    // extraction treats a component with such an electrical model as a black box.
    virtual bool has_port_map() const { return false; }
    // Whether the two models are equal; the base knows only identity.
    virtual bool equals(const std::shared_ptr<Model>& other, ErrorHandler& error) const {
        (void)error;
        return other.get() == this;
    }

    // The class's own data at the end of the model record; false after an error. The base has
    // none to write.
    virtual bool write_kvx(ByteBuffer& out, KvxStream& stream, ErrorHandler& error) const {
        (void)out, (void)stream, (void)error;
        return true;
    }
    // Factories, called on the configuration's model prototype: a new model of the right class
    // from what `write_kvx` (or `to_json`) wrote; empty after an error. The base builds none.
    virtual std::shared_ptr<Model> read_kvx(KvxStream& stream, ErrorHandler& error) const {
        (void)stream, (void)error;
        return nullptr;
    }
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const {
        (void)out, (void)store, (void)error;
        return true;
    }
    virtual std::shared_ptr<Model> from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) const {
        (void)value, (void)store, (void)error;
        return nullptr;
    }
    // A model from a record of the legacy native format (versions 1 to 6), read at the stream's
    // position; empty when the class cannot build one (the implementing class reports why).
    virtual std::shared_ptr<Model> from_kvx6(Kvx6Stream& stream, ErrorHandler& error) const {
        (void)stream, (void)error;
        return nullptr;
    }

    // A new stepper set up for `component`: a shallow copy of the model's own stepper, else of
    // its default one; empty when that fails. Defined here so that the component hierarchy,
    // which sits below this library, can hand its requests over.
    std::shared_ptr<TimeStepper> setup_time_stepper(Component* component, double time_step, double carrier_frequency,
                                                    bool show_progress, _object* time_stepper_kwargs,
                                                    ErrorHandler& error) const {
        std::shared_ptr<TimeStepper> source = time_stepper ? time_stepper : default_time_stepper();
        if (!source) {
            error.error("No default time stepper provided.");
            return nullptr;
        }
        CopyContext context;
        std::shared_ptr<TimeStepper> copy = source->copy(false, context);
        if (!copy) return nullptr;
        if (!copy->setup(component, time_step, carrier_frequency, show_progress, time_stepper_kwargs, error))
            return nullptr;
        return copy;
    }
};

}  // namespace velt
