#pragma once
#include <memory>
#include <vector>

#include "python/module/common.h"
#include "technology/mask_spec.h"

namespace kelvara {

extern PyTypeObject mask_spec_type;

// The wrapper recorded in the mask, else a new one recorded there (new reference).
PyObject* mask_spec_to_python(const std::shared_ptr<velt::MaskSpec>& mask);

// A MaskSpec instance gives a copy of its mask; any other value is read as a layer (names in the
// default technology) and gives a layer mask. False with the reader's error pending.
bool mask_operand(PyObject* object, velt::MaskSpec& out);
// One operand (as mask_operand reads it) or an iterable of them.
bool parse_mask_operands(PyObject* object, std::vector<velt::MaskSpec>& out);
// A new set of the (layer, datatype) tuples of every layer mask in the tree of `mask` (empty for
// null).
PyObject* mask_layer_set(const velt::MaskSpec* mask);
// The complement of a mask within the bounds, normalised.
velt::MaskSpec mask_spec_complement(const velt::MaskSpec& mask);

}  // namespace kelvara
