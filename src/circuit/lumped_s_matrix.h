#pragma once
// The S matrix of a lumped network: MNA stamps terminated by the reference impedances of a port map
// and excited one port at a time.
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "circuit/lumped_port_map.h"
#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix.h"

namespace velt {

// The S matrix of the network `mna` seen through `port_map`: lumped_s_matrix of its stamps, after
// "MNA matrix is null." for an empty pointer.
std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<MNAMatrix>& mna, const LumpedPortMap& port_map,
                                         ErrorHandler& error);

// The S matrix of stamps `elements` (one value per frequency each) over the registered terminals
// `terminal_names` (sorted), seen through `port_map`; empty after reporting an error. The checks
// run in this order: empty port map, no terminals, stamps, port terminals, reference impedances.
std::shared_ptr<SMatrix> lumped_s_matrix(const std::vector<std::string>& terminal_names, const ElementMap& elements,
                                         const std::vector<double>& frequencies, const LumpedPortMap& port_map,
                                         ErrorHandler& error);

// True when every stamp is on registered terminals and holds one value per frequency; otherwise
// false after reporting the first that is not, its message starting with `label`.
bool validate_mna_stamps(const std::vector<std::string>& terminal_names, const ElementMap& elements,
                         size_t frequency_count, const std::string& label, ErrorHandler& error);
// True when every signal terminal and every reference terminal other than ground is registered.
bool validate_port_terminals(const LumpedPortMap& port_map, const std::vector<std::string>& terminal_names,
                             ErrorHandler& error);
// "'a', 'b'" (names quoted as they are, in order), or "(none)".
std::string format_terminal_list(const std::vector<std::string>& names);

}  // namespace velt
