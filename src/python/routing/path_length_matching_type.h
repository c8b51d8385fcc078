#pragma once
#include <memory>

#include "python/module/common.h"
#include "routing/matching/path_length_matching.h"

namespace kelvara {

extern PyTypeObject path_length_matching_type;

// The wrapper recorded in the group, else a new one recorded there (new reference).
PyObject* path_length_matching_wrap(const std::shared_ptr<velt::PathLengthMatching>& matching);

}  // namespace kelvara
