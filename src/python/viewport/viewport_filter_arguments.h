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
// The three visibility arguments of a query, pick or raster: the hidden layers (at most `limit`,
// 0 for any number), then the hidden cells and reference paths. False with the Python error set.
inline bool parse_visibility_arguments(PyObject* hidden_layers, PyObject* hidden_cells, PyObject* hidden_references,
                                       uint64_t limit, std::vector<std::pair<uint32_t, uint32_t>>& layers_out,
                                       velt::ViewportFilters& filters_out) {
    return parse_hidden_layer_argument(hidden_layers, limit, layers_out) &&
           parse_viewport_filter_arguments(hidden_cells, hidden_references, filters_out);
}

}  // namespace kelvara
