#pragma once
#include <memory>
#include <string>

#include "circuit/s_matrix.h"
#include "python/common.h"

namespace kelvara {

extern PyTypeObject s_matrix_type;

// The wrapper recorded in the matrix, else a new one recorded there (new reference).
PyObject* get_s_matrix_object(const std::shared_ptr<velt::SMatrix>& matrix);

// An element key: a sequence of exactly two str (input, output). False with TypeError "Keys in
// 'elements' must be sequences of 2 strings: input, output." (or the encoding error) otherwise.
bool parse_element_key(PyObject* key, std::string& input, std::string& output);

// The port table shared by S matrices and pole-residue matrices. `parse_port_table` reads the
// `ports` argument (None or a dict of names to Port, FiberPort, GaussianPort or None);
// `note_port` adds a name-only entry for the port of a port-mode name that neither map holds;
// `port_table_object` lists planar ports, then 3D ports, each in name order (new reference).
bool parse_port_table(PyObject* ports, velt::PortMap& planar, velt::Port3DMap& ports3d);
void note_port(const std::string& name, velt::PortMap& planar, velt::Port3DMap& ports3d);
PyObject* port_table_object(const velt::PortMap& planar, const velt::Port3DMap& ports3d);
// An element key as the tuple (input, output) of two str (new reference).
PyObject* element_key_object(const velt::ElementKey& key);

}  // namespace kelvara
