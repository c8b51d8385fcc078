// Network matrices as values held by Python objects: inline records in native streams and JSON.
#include "python/core_value_kinds.h"
#include "python/s_matrix_type.h"

namespace kelvara {

namespace {

CoreValueKindRegistrar register_s_matrix_value(
    inline_value_kind<velt::SMatrix, &s_matrix_type, "SMatrix">(value_order::SMatrix, velt::SMatrixTag));

}  // namespace

}  // namespace kelvara
