#pragma once
#include <complex>
#include <map>
#include <string>

namespace velt {

// One port of a lumped network: the terminal its signal is taken at, the terminal it is measured
// against (or the name of ground) and its reference impedance in ohms.
struct PortMapEntry {
    std::string signal_terminal;
    std::string reference_terminal;
    std::complex<double> impedance;

    bool operator==(const PortMapEntry&) const = default;
};

// Port name -> entry, in byte order of the names: the port order of every computation.
using LumpedPortMap = std::map<std::string, PortMapEntry>;

// The reference terminal that stands for ground: the one byte 0xFF, which no terminal name given
// from Python can equal.
const std::string& ground_terminal_name();

}  // namespace velt
