#pragma once
#include <memory>

#include "hierarchy/component.h"
#include "python/common.h"

namespace kelvara {

// Calls `callable` with the component's Python wrapper and drops what it returns; true unless a
// Python exception is pending afterwards. The callable is borrowed.
bool call_component_callback(PyObject* callable, const std::shared_ptr<velt::Component>& component);

}  // namespace kelvara
