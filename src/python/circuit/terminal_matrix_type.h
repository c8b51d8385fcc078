#pragma once
#include <memory>
#include <string>

#include "python/module/common.h"
#include "circuit/terminal_matrix.h"

namespace kelvara {

extern PyTypeObject y_matrix_type;
extern PyTypeObject z_matrix_type;
extern PyTypeObject mna_matrix_type;

// The wrapper recorded in the matrix, else a new one recorded there (new reference).
PyObject* get_y_matrix_object(const std::shared_ptr<velt::YMatrix>& matrix);
PyObject* get_z_matrix_object(const std::shared_ptr<velt::ZMatrix>& matrix);
PyObject* get_mna_matrix_object(const std::shared_ptr<velt::MNAMatrix>& matrix);

// The inverse of a YMatrix (or ZMatrix) wrapper per frequency, wrapped as the other type; null
// with RuntimeError when the core conversion fails.
PyObject* invert_y_matrix(PyObject* y_matrix);
PyObject* invert_z_matrix(PyObject* z_matrix);

// A terminal pair: a sequence of exactly two str. False with TypeError "Keys in 'elements' must
// be sequences of 2 strings: terminal1, terminal2." (or the encoding error) otherwise.
bool parse_terminal_pair(PyObject* key, std::string& terminal1, std::string& terminal2);

// Same names in order, and per name both empty, the same Terminal, or terminals with the same
// routing layer and equal structures (both absent or equal).
bool terminal_maps_equal(const velt::TerminalMap& a, const velt::TerminalMap& b);

}  // namespace kelvara
