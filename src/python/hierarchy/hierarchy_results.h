#pragma once
// Python results shared by the Component and Reference measures and content queries.
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "python/module/containers.h"
#include "geometry/vector.h"
#include "hierarchy/hierarchy_geometry.h"
#include "python/module/converters.h"

namespace velt {
class Label;
class Technology;
}  // namespace velt

namespace kelvara {

// What a measured box is turned into: the (minimum, maximum) pair of point arrays, the centre
// (integer sums halved toward zero) or the size (integer differences), in user units.
enum class BoxResult { bounds, center, size };
PyObject* box_to_python(const velt::IntBox& box, BoxResult kind);

// A new list of the wrappers of the labels.
PyObject* labels_to_list(const std::vector<std::shared_ptr<velt::Label>>& labels);

// A dict from layer tuple to the list that `to_list` makes of that layer's entries.
template <class Map, class ToList>
PyObject* layer_dict(const Map& map, ToList to_list) {
    return dict_of(map, layer_to_tuple, to_list);
}

// An iterable of layers (pairs or names of the technology's layers) into `out`. A value that
// cannot be iterated raises TypeError `type_message`; an item that is no layer raises
// RuntimeError "All items in 'layers' must be sequences of 2 non-negative integers or existing
// layer names."; an error of the iteration itself passes unchanged.
bool parse_layer_filter(PyObject* object, const velt::Technology* technology, const char* type_message,
                        velt::LayerSet& out);

}  // namespace kelvara
