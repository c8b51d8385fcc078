#pragma once
#include <memory>

#include "base/base_type.h"
#include "base/error_handler.h"

struct _object;  // the interpreter's object type; the core never dereferences it

namespace velt {

class Component;
struct CopyContext;

// Base of time steppers. The implementing classes (those defined in Python) supply the copy and
// the set-up; the base holds no state to copy and cannot be set up.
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
};

}  // namespace velt
