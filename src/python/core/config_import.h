#pragma once
#include "python/module/common.h"
#include "base/error_handler.h"

namespace velt {
class KvxStream;
class Store;
}  // namespace velt

namespace kelvara {

// The configuration saved in a native stream as a dictionary (grid, tolerance,
// mesh_refinement, default_technology, default_time_steppers, default_kwargs), applied to the
// global record when `apply` is set. Null with the reason in `error` or pending in Python.
PyObject* read_kvx_stream_config(velt::KvxStream& stream, bool apply, velt::ErrorHandler& error);

// The same for the "config" object of a store document (only the keys it holds).
PyObject* import_config_json(velt::Store& store, bool apply, velt::ErrorHandler& error);

}  // namespace kelvara
