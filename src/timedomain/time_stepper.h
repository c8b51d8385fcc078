#pragma once
#include <memory>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"

struct _object;  // the interpreter's object type; the core never dereferences it

namespace velt {

class Component;
struct CopyContext;

// Base of time steppers. The implementing classes (those defined in Python) supply the copy, the
// set-up, the comparison and their own record data; the base holds no state to copy, cannot be
// set up and has no record data. The order of the virtual operations is part of the interface.
class TimeStepper : public BaseType {
  public:
    TimeStepper() : BaseType(TimeStepperTag) {}

    // A copy without internal state; empty on failure.
    virtual std::shared_ptr<TimeStepper> copy(bool deep, CopyContext& context) const {
        (void)deep, (void)context;
        return nullptr;
    }
    // Prepares the stepper for `component`; false after reporting its own error. The keyword
    // arguments are a borrowed host dictionary (or null), passed through unread.
    virtual bool setup(Component* component, double time_step, double carrier_frequency, bool show_progress,
                       _object* kwargs, ErrorHandler& error) {
        (void)component, (void)time_step, (void)carrier_frequency, (void)show_progress, (void)kwargs, (void)error;
        return false;
    }
    // Whether the two steppers are equal; the base knows only identity.
    virtual bool equals(const std::shared_ptr<TimeStepper>& other, ErrorHandler& error) const {
        (void)error;
        return other.get() == this;
    }
    // The class's own record data (after the record head); false after reporting an error. The
    // base has none and refuses to be written.
    virtual bool write_kvx(ByteBuffer& out, KvxStream& stream, ErrorHandler& error) const {
        (void)out, (void)stream;
        error.error("Objects of type 'TimeStepper' cannot be saved by this build.");
        return false;
    }
    // Factory called on the configuration's prototype; empty after an error.
    virtual std::shared_ptr<TimeStepper> read_kvx(KvxStream& stream, ErrorHandler& error) const {
        (void)stream;
        error.error("Objects of type 'TimeStepper' cannot be loaded by this build.");
        return nullptr;
    }
    // The class's own members of the JSON object; false after reporting an error.
    virtual bool to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const {
        (void)out, (void)store;
        error.error("Objects of type 'TimeStepper' cannot be saved by this build.");
        return false;
    }
    // Factory called on the configuration's prototype; empty after an error.
    virtual std::shared_ptr<TimeStepper> from_json(const nlohmann::json& value, Store& store,
                                                   ErrorHandler& error) const {
        (void)value, (void)store;
        error.error("Objects of type 'TimeStepper' cannot be loaded by this build.");
        return nullptr;
    }
};

}  // namespace velt
