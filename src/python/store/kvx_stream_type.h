#pragma once
#include "python/module/common.h"

namespace kelvara {

// Native stream files opened for writing or reading.
extern PyTypeObject kvx_stream_type;

}  // namespace kelvara
