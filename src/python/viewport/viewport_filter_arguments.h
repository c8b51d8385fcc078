#pragma once
// Parsing of the visibility filter arguments shared by the viewport scene's query, raster and
// pick methods: hidden layers, hidden cells and hidden reference paths.
#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "viewport/query/visibility.h"

namespace kelvara {

// (layer, datatype) pairs from None or an iterable of pairs; `limit` items at most (0: any
// number). False with the Python error set.
bool parse_hidden_layer_argument(PyObject* object, uint64_t limit,
                                 std::vector<std::pair<uint32_t, uint32_t>>& out);
// Hidden cell IDs and reference paths from None or sequences; false with the Python error set.
bool parse_viewport_filter_arguments(PyObject* hidden_cells, PyObject* hidden_references,
                                     velt::ViewportFilters& out);

}  // namespace kelvara
