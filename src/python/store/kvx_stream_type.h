#pragma once
#include <filesystem>

#include "python/module/common.h"

namespace kelvara {

// Native stream files opened for writing or reading.
extern PyTypeObject kvx_stream_type;

// The path named by a file-system-encoded bytes object (as the file-system path converter gives it).
std::filesystem::path fs_path_of(PyObject* fs_bytes);

}  // namespace kelvara
