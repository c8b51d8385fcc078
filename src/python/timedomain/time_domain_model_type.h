#pragma once
#include <memory>

#include "python/module/common.h"
#include "timedomain/time_domain_model.h"

namespace kelvara {

extern PyTypeObject time_domain_model_type;

// The wrapper recorded in the model, else a new one recorded there (new reference).
PyObject* get_time_domain_model_object(const std::shared_ptr<velt::TimeDomainModel>& model);

}  // namespace kelvara
