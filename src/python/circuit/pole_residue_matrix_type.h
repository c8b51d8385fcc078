#pragma once
#include <memory>

#include "python/module/common.h"
#include "circuit/pole_residue_matrix.h"

namespace kelvara {

extern PyTypeObject pole_residue_matrix_type;

// The wrapper recorded in the model, else a new one recorded there (new reference).
PyObject* get_pole_residue_matrix_object(const std::shared_ptr<velt::PoleResidueMatrix>& matrix);

// Equal frequency scaling, residues, poles and port maps, all exactly; delays are not compared.
bool pole_residue_matrix_equal(const velt::PoleResidueMatrix& p, const velt::PoleResidueMatrix& q);

// Reads a dict of element keys to delays in seconds into `out`, item by item: a value that is not
// a number raises RuntimeError "Error parsing item '...'.", a negative one ValueError. False with
// the exception pending.
bool parse_delay_mapping(PyObject* dict, velt::DelayMap& out);

}  // namespace kelvara
