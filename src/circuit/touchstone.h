#pragma once
// Touchstone (snp) files: the version 1 and version 2.0 keyword layouts read into flat arrays or
// S matrices, and flat arrays written as version 2.0 files.
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"

namespace velt {

class SMatrix;

// (port name, number of modes) per entry, in file-port order.
using SnpPortList = std::vector<std::pair<std::string, uint64_t>>;

// The next token of `file`: false when the file ends first. Separators are space, tab, CR and LF
// only; a token that starts with '!' starts a comment that hides the rest of its line; A to Z are
// stored lower-cased. `begins_line` is set when a line break stood before the token.
bool read_snp_token(FILE* file, std::string& token, bool& begins_line);

// The whole token as strtoul (base 10) or strtod in the C locale; a token that does not convert
// entirely records "Invalid unsigned integer value in file: <token>" or "Invalid floating point
// value in file: <token>" and gives false.
bool parse_snp_unsigned(const std::string& token, uint64_t& value, ErrorHandler& error);
bool parse_snp_real(const std::string& token, double& value, ErrorHandler& error);

// Reads a Touchstone file: `values` holds, per frequency, the N × N block in row-major order
// (rows are outgoing ports), `frequencies` the frequencies in hertz. On an error the outputs hold
// what was read until then; an unopenable file leaves them untouched.
// `references`, when given, receives the reference impedance of each port (ohm).
void load_snp(const std::string& filename, std::vector<std::complex<double>>& values,
              std::vector<double>& frequencies, uint64_t& ports, ErrorHandler& error,
              std::vector<double>* references = nullptr);
// The same over an open file; `filename` only names it in messages.
void read_snp(FILE* file, const std::string& filename, std::vector<std::complex<double>>& values,
              std::vector<double>& frequencies, uint64_t& ports, ErrorHandler& error,
              std::vector<double>* references = nullptr);

// An S matrix from a Touchstone file, its port modes named from `port_list` (filled with
// ("P0", 1), ("P1", 1), … when empty).
std::shared_ptr<SMatrix> load_snp_with_ports(const std::string& filename, SnpPortList& port_list,
                                             ErrorHandler& error);
// Names the flat data of a read file into `matrix`, as load_snp_with_ports does after reading.
// The port references other than 50 ohm go to the matrix's reference impedances.
void name_snp_ports(SMatrix& matrix, const std::vector<std::complex<double>>& values, uint64_t ports,
                    const std::string& filename, SnpPortList& port_list, ErrorHandler& error,
                    const std::vector<double>& references = {});

// Writes flat data (laid out as load_snp gives it) as a version 2.0 file, frequencies ascending.
// The file is written under a temporary name in the target's folder and renamed over the target
// once complete, so a failed write leaves an existing file as it was. A target that exists but
// is no regular file (a device, pipe or socket) is written in place.
// `references` (one per port, or none for 50 ohm) are written on the option line when all equal,
// else as a [Reference] keyword.
void touchstone_writer(const std::string& filename, const std::vector<std::complex<double>>& values,
                       const std::vector<double>& frequencies, uint64_t ports, ErrorHandler& error,
                       const std::vector<double>& references = {});

// The same file with the values asked for one row at a time: `fill_row(k, r, row)` writes the
// `ports` values of row r at frequency index k into `row`, so that memory stays within one row
// whatever the matrix size.
using TouchstoneRowSource = std::function<void(uint64_t k, uint64_t r, std::complex<double>* row)>;
void touchstone_writer(const std::string& filename, const TouchstoneRowSource& fill_row,
                       const std::vector<double>& frequencies, uint64_t ports, ErrorHandler& error,
                       const std::vector<double>& references = {});

}  // namespace velt
