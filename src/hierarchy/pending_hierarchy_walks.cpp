// TEMPORARY: stand-ins for hierarchy operations being built on another branch, so that this
// branch builds and links. Delete this file when that branch is merged; its definitions replace
// these.
#include "circuit/model.h"
#include "hierarchy/component.h"

namespace velt {

std::shared_ptr<Model> Component::find_active_model(bool electrical) const {
    auto found = models.find(electrical ? active_electrical_model_name : active_optical_model_name);
    return found == models.end() ? nullptr : found->second;
}

}  // namespace velt
