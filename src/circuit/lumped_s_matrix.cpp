/*
 * Solves a network of nodal stamps for its scattering response by loading each port with its
 * reference impedance and driving one port per right-hand-side column. mna_to_s_matrix unwraps the
 * matrix and hands over to lumped_s_matrix, which validates, resolves names to indices, then
 * solves once per frequency and turns node voltages into waves. Name lookups are binary searches,
 * so terminal names must arrive sorted. Validation has to come before indexing, since the index
 * lookup itself doesn't detect an unknown name.
 */
#include "circuit/lumped_s_matrix.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace velt {

namespace {

using Matrix = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic>;

bool registered(const std::vector<std::string>& names, const std::string& name) {
    return std::binary_search(names.begin(), names.end(), name);
}

// Gives the insertion point for an absent name, which can be another terminal's index or one past
// the end, so call it for names already found registered.
size_t index_of(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::lower_bound(names.begin(), names.end(), name) - names.begin());
}

bool finite(const Matrix& values) {
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        const std::complex<double> value = values.data()[i];
        if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) return false;
    }
    return true;
}

// Where a port sits in the terminal order: its signal node and, unless grounded, its reference.
struct PortNodes {
    size_t signal = 0;
    // Stays 0 for a grounded port, which is also a valid node index, so test grounded before using
    // it.
    size_t reference = 0;
    bool grounded = false;
};

}  // namespace

std::string format_terminal_list(const std::vector<std::string>& names) {
    if (names.empty()) return "(none)";
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += "'" + name + "'";
    }
    return text;
}

bool validate_mna_stamps(const std::vector<std::string>& terminal_names, const ElementMap& elements,
                         size_t frequency_count, const std::string& label, ErrorHandler& error) {
    for (const auto& [key, values] : elements) {
        if (!registered(terminal_names, key.first) || !registered(terminal_names, key.second)) {
            error.error(label + " has a stamp on an unregistered terminal ('" + key.first + "', '" + key.second +
                        "').");
            return false;
        }
        if (values.size() != frequency_count) {
            error.error(label + " MNA element ('" + key.first + "', '" + key.second + "') has " +
                        std::to_string(values.size()) + " values for " + std::to_string(frequency_count) +
                        " frequencies.");
            return false;
        }
    }
    return true;
}

bool validate_port_terminals(const LumpedPortMap& port_map, const std::vector<std::string>& terminal_names,
                             ErrorHandler& error) {
    const std::unordered_set<std::string> names(terminal_names.begin(), terminal_names.end());
    for (const auto& [port, entry] : port_map) {
        const char* which = nullptr;
        const std::string* terminal = nullptr;
        // Ground is exempt from the lookup as a reference but not as a signal.
        if (!names.count(entry.signal_terminal)) {
            which = "signal";
            terminal = &entry.signal_terminal;
        } else if (entry.reference_terminal != ground_terminal_name() && !names.count(entry.reference_terminal)) {
            which = "reference";
            terminal = &entry.reference_terminal;
        }
        if (which) {
            error.error("Port '" + port + "' references " + which + " terminal '" + *terminal +
                        "' which does not exist in the MNA matrix. Available terminals: " +
                        format_terminal_list(terminal_names));
            return false;
        }
    }
    return true;
}

std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<MNAMatrix>& mna, const LumpedPortMap& port_map,
                                         ErrorHandler& error) {
    if (!mna) {
        error.error("MNA matrix is null.");
        return nullptr;
    }
    return lumped_s_matrix(mna->terminal_names(), mna->elements, mna->frequencies, port_map, error);
}

std::shared_ptr<SMatrix> lumped_s_matrix(const std::vector<std::string>& terminal_names, const ElementMap& elements,
                                         const std::vector<double>& frequencies, const LumpedPortMap& port_map,
                                         ErrorHandler& error) {
    if (port_map.empty()) {
        error.error("Port map is empty. Must specify terminal-to-port mapping.");
        return nullptr;
    }
    if (terminal_names.empty()) {
        error.error("MNA matrix has no terminals.");
        return nullptr;
    }
    const size_t frequency_count = frequencies.size();
    if (!validate_mna_stamps(terminal_names, elements, frequency_count, "MNA matrix", error)) return nullptr;
    if (!validate_port_terminals(port_map, terminal_names, error)) return nullptr;
    for (const auto& [port, entry] : port_map) {
        // The negated comparison refuses NaN along with zero and negative values; the real part
        // later goes under a square root that is used as a divisor.
        if (!(entry.impedance.real() > 0)) {
            error.error("Reference impedance for port '" + port + "' must have a positive real part.");
            return nullptr;
        }
    }

    const size_t n = terminal_names.size(), m = port_map.size();
    auto result = std::make_shared<SMatrix>();
    result->frequencies = frequencies;
    std::vector<std::string> ports;
    std::vector<PortNodes> nodes;
    std::vector<std::complex<double>> impedances;
    for (const auto& [port, entry] : port_map) {
        ports.push_back(port);
        // The ports stay null here; LumpedModel::s_matrix fills in those it can match by name.
        result->ports.emplace(port, nullptr);
        PortNodes node;
        node.signal = index_of(terminal_names, entry.signal_terminal);
        node.grounded = entry.reference_terminal == ground_terminal_name();
        if (!node.grounded) node.reference = index_of(terminal_names, entry.reference_terminal);
        nodes.push_back(node);
        impedances.push_back(entry.impedance);
    }
    // The stamps of each terminal pair and the result sequence of each port pair, found once.
    std::vector<const ElementValues*> stamps(n * n, nullptr);
    // A pair without a stamp keeps a null pointer and counts as zero. The first name gives the
    // row, the second the column: with 3 terminals, the pair (1, 2) lands in cell 1 * 3 + 2 = 5.
    for (const auto& [key, values] : elements)
        stamps[index_of(terminal_names, key.first) * n + index_of(terminal_names, key.second)] = &values;
    // These pointers are kept across later insertions, so the map must not move its values. The
    // key names the driven port first and the observed port second: with ports a and b, slot 1 * 2
    // + 0 = 2 holds ('a@0', 'b@0'), the wave leaving b when a is driven.
    std::vector<ElementValues*> outputs(m * m, nullptr);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < m; ++j)
            outputs[i * m + j] =
                &(result->elements[{ports[j] + "@0", ports[i] + "@0"}] = ElementValues(frequency_count));

    // Incident waves of amplitude 1: the excitation of port k is 2·√R_k / Zr_k, assigned.
    Matrix excitations = Matrix::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m));
    // Each port drives its own column, so ports that share a terminal don't overwrite each other.
    // For 50 ohms the entry is 2 * 7.071 / 50 = 0.2828.
    for (size_t k = 0; k < m; ++k) {
        const std::complex<double> e = 2.0 * std::sqrt(impedances[k].real()) / impedances[k];
        excitations(Eigen::Index(nodes[k].signal), Eigen::Index(k)) = e;
        if (!nodes[k].grounded) excitations(Eigen::Index(nodes[k].reference), Eigen::Index(k)) = -e;
    }
    // Without frequencies the result still carries the ports and one empty sequence per port pair.
    if (frequency_count == 0) return result;

    const auto rows = Eigen::Index(n), columns = Eigen::Index(m);
    Matrix system(rows, rows), solution(rows, columns);
    for (size_t f = 0; f < frequency_count; ++f) {
        system.setZero();
        for (size_t cell = 0; cell < n * n; ++cell)
            if (stamps[cell]) system(Eigen::Index(cell / n), Eigen::Index(cell % n)) = (*stamps[cell])[f];
        // The ports terminated by their reference impedances.
        for (size_t k = 0; k < m; ++k) {
            const std::complex<double> y = 1.0 / impedances[k];
            const auto s = Eigen::Index(nodes[k].signal);
            // The admittance is stamped as a two-terminal element: for 50 ohms, 0.02 on both
            // diagonals and -0.02 across. Adding rather than assigning keeps the network's stamps
            // and the loads of other ports on the same node.
            system(s, s) += y;
            if (nodes[k].grounded) continue;
            const auto r = Eigen::Index(nodes[k].reference);
            system(r, r) += y;
            system(s, r) -= y;
            system(r, s) -= y;
        }
        // Full pivoting copes with zero diagonals, as in the current rows that assemble_mna adds
        // for aliases. One factorization serves the excitations of all ports.
        solution = system.fullPivLu().solve(excitations);
        if (!finite(solution)) {
            error.error("Singular augmented MNA matrix at frequency index " + std::to_string(f) +
                        ". Check stamp consistency and port reference definitions.");
            return nullptr;
        }
        for (size_t k = 0; k < m; ++k) {
            const double root = std::sqrt(impedances[k].real());
            for (size_t j = 0; j < m; ++j) {
                // For a real impedance, port voltage over √R is the incident plus the outgoing
                // wave, so subtracting the unit incident wave at the driven port leaves the
                // outgoing one. A single 50 ohm port with 150 ohms to ground: v = 0.2828 / (0.02 +
                // 0.00667) = 10.61, over 7.071 gives 1.5, minus 1 gives 0.5.
                std::complex<double> v = solution(Eigen::Index(nodes[k].signal), Eigen::Index(j));
                if (!nodes[k].grounded) v -= solution(Eigen::Index(nodes[k].reference), Eigen::Index(j));
                (*outputs[k * m + j])[f] = v / root - (j == k ? 1.0 : 0.0);
            }
        }
    }
    return result;
}

}  // namespace velt
