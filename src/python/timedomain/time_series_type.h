#pragma once
#include <memory>

#include "python/module/common.h"
#include "timedomain/time_series.h"

namespace kelvara {

extern PyTypeObject time_series_type;

// The wrapper recorded in the series, else a new one recorded there (new reference).
PyObject* get_time_series_object(const std::shared_ptr<velt::TimeSeries>& series);

}  // namespace kelvara
