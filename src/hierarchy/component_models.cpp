// The active models of a component and the circuit requests handed to them.
#include "circuit/model.h"
#include "hierarchy/component.h"

namespace velt {

namespace {

// Frequencies below this one (hertz) are electrical, the others optical.
constexpr double electrical_limit = 6e12;

// The active model of the class, or empty after reporting that there is none.
std::shared_ptr<Model> active_model_or_error(const Component& component, bool electrical, ErrorHandler& error) {
    std::shared_ptr<Model> model = component.find_active_model(electrical);
    if (!model) {
        error.error(electrical ? "No active electrical model found in component '" + component.name + "'."
                               : "No active model found in component '" + component.name + "'.");
    }
    return model;
}

}  // namespace

std::shared_ptr<Model> Component::find_active_model(bool electrical) const {
    auto found = models.find(electrical ? active_electrical_model_name : active_optical_model_name);
    return found == models.end() ? nullptr : found->second;
}

std::shared_ptr<SMatrix> Component::s_matrix(const std::vector<double>& frequencies, bool show_progress,
                                             _object* model_kwargs, ErrorHandler& error) {
    bool electrical = false;
    for (double frequency : frequencies)
        if (frequency < electrical_limit) electrical = true;
    std::shared_ptr<Model> model = active_model_or_error(*this, electrical, error);
    if (!model) return nullptr;
    return model->s_matrix(this, frequencies, show_progress, model_kwargs, error);
}

std::shared_ptr<TimeStepper> Component::setup_time_stepper(bool show_progress, _object* time_stepper_kwargs,
                                                           ErrorHandler& error, double time_step,
                                                           double carrier_frequency) {
    const bool electrical =
        carrier_frequency > 0 ? carrier_frequency < electrical_limit : 1.0 / time_step < electrical_limit;
    std::shared_ptr<Model> model = active_model_or_error(*this, electrical, error);
    if (!model) return nullptr;
    return model->setup_time_stepper(this, time_step, carrier_frequency, show_progress, time_stepper_kwargs, error);
}

}  // namespace velt
