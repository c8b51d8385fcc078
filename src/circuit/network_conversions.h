#pragma once
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix.h"

namespace velt {

// Reference impedance (ohms, real part positive) per terminal or port name.
using ImpedanceMap = std::map<std::string, std::complex<double>>;

// The port names of port-mode names, each once, in order of first appearance: the text before
// the last '@' when only decimal digits fitting in 64 bits follow it ("x@7@0" → "x@7", "@7" →
// ""), else the whole text ("P@x", "P@").
std::vector<std::string> unique_port_names(const std::vector<std::string>& port_mode_names);

// One impedance per name, in the order of the names. False with an error for a name missing from
// `impedances` or one whose impedance has a real part that is not positive.
bool resolve_reference_impedances(const std::vector<std::string>& names, const ImpedanceMap& impedances,
                                  std::vector<std::complex<double>>& out, ErrorHandler& error);

// Conversions between S, Y and Z over the same frequencies, with the waves of terminal i scaled
// by sqrt(Re Zr_i) (Zr not conjugated). Y and Z terminals become single-mode ports "name@0" of an
// S matrix, and the single-mode ports of an S matrix terminals of a Y or Z matrix. Each returns a
// new matrix, or null after reporting an error (a singular system names its frequency index;
// nothing of the earlier frequencies is returned).
std::shared_ptr<SMatrix> z_to_s_matrix(const std::shared_ptr<ZMatrix>& z_matrix, const ImpedanceMap& impedances,
                                       ErrorHandler& error);
std::shared_ptr<SMatrix> y_to_s_matrix(const std::shared_ptr<YMatrix>& y_matrix, const ImpedanceMap& impedances,
                                       ErrorHandler& error);
std::shared_ptr<YMatrix> s_to_y_matrix(const std::shared_ptr<SMatrix>& s_matrix, const ImpedanceMap& impedances,
                                       ErrorHandler& error);
std::shared_ptr<ZMatrix> s_to_z_matrix(const std::shared_ptr<SMatrix>& s_matrix, const ImpedanceMap& impedances,
                                       ErrorHandler& error);

// s_to_y_matrix and s_to_z_matrix of a matrix whose dense port-mode order (SMatrix::to_dense)
// was taken beforehand: these read only the matrix's elements and frequencies, never its ports.
std::shared_ptr<YMatrix> s_to_y_matrix(const SMatrix& s_matrix, const std::vector<std::string>& order,
                                       const ImpedanceMap& impedances, ErrorHandler& error);
std::shared_ptr<ZMatrix> s_to_z_matrix(const SMatrix& s_matrix, const std::vector<std::string>& order,
                                       const ImpedanceMap& impedances, ErrorHandler& error);

// Inversion per frequency; the result shares the source's Terminal objects.
std::shared_ptr<ZMatrix> y_to_z_matrix(const YMatrix& y_matrix, ErrorHandler& error);
std::shared_ptr<YMatrix> z_to_y_matrix(const ZMatrix& z_matrix, ErrorHandler& error);

}  // namespace velt
