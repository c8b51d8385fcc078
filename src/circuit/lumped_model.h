#pragma once
#include <memory>
#include <string>
#include <vector>

#include "circuit/lumped_port_map.h"
#include "circuit/model.h"
#include "circuit/terminal_matrix.h"

namespace velt {

// Base of models whose response comes from a modified-nodal-analysis stamp and a port map: the S
// matrix is the stamp seen through the ports.
class LumpedModel : public Model {
  public:
    LumpedPortMap port_map;

    std::string class_name() const override { return "LumpedModel"; }
    // The stamp converted through `port_map`, with the component's ports attached by name; empty
    // after an error (the stamp's own message stands).
    std::shared_ptr<SMatrix> s_matrix(Component* component, const std::vector<double>& frequencies,
                                      bool show_progress, _object* model_kwargs, ErrorHandler& error) override;
    std::shared_ptr<TimeStepper> default_time_stepper() const override { return nullptr; }
    bool has_port_map() const override { return true; }
    // Legacy files hold no lumped models.
    std::shared_ptr<Model> from_kvx6(Kvx6Stream& stream, ErrorHandler& error) const override {
        (void)stream, (void)error;
        return nullptr;
    }
    // The stamp of this model for `component` at `frequencies`; empty after reporting an error.
    virtual std::shared_ptr<MNAMatrix> mna_matrix(Component* component, const std::vector<double>& frequencies,
                                                  bool show_progress, _object* model_kwargs,
                                                  ErrorHandler& error) = 0;
};

}  // namespace velt
