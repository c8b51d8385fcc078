#pragma once
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "hierarchy/port_maps.h"

namespace velt {

// Port name and mode number of a port-mode name such as "P0@1".
struct PortModeName {
    std::string_view port;
    bool has_mode = false;
    uint64_t mode = 0;
};

// The last '@' between the first and the last byte, followed by decimal digits that fit in 64
// bits, separates port and mode; any other text is a bare port name ("a@b@12" → "a@b", 12;
// "@00", "P0@", "P0@x" → the whole text).
PortModeName split_port_mode_name(std::string_view name);

// "a+bj" with six significant digits; a real part equal to zero prints only "bj".
std::string complex_text(std::complex<double> value);

using ElementKey = std::pair<std::string, std::string>;  // (input, output) port-mode names
using ElementValues = std::vector<std::complex<double>>;
using ElementMap = std::map<ElementKey, ElementValues>;
using DelayMap = std::map<ElementKey, double>;

// Shared by the network matrices keyed by name pairs (S, Y, Z, MNA).
// "[f0, f1, ...]" with six significant digits.
void append_real_list(std::string& out, const std::vector<double>& values);
// "('a', 'b'): [v0, v1, ...]" per element in map order, joined by ", ".
void append_elements_text(std::string& out, const ElementMap& elements);
// Exact equality (NaN never equal): same lengths, equal doubles; same keys in order, values with
// equal real and imaginary parts.
bool values_identical(const std::vector<double>& a, const std::vector<double>& b);
bool elements_identical(const ElementMap& a, const ElementMap& b);
// Mirrors elements missing their transpose and averages transposed pairs over the frequency
// count (never past a shorter sequence); diagonals stay. Decisions use the map before the call.
void force_symmetric_elements(ElementMap& elements, size_t frequency_count);
// Hash of an element key: the hashes of the two names, combined.
struct ElementKeyHash {
    size_t operator()(const ElementKey& key) const;
};
// The repr pieces shared by the matrix text forms: a complex list "[a, b]", and the port table
// "'name': repr-or-None, ..." with planar ports first.
void append_values(std::string& out, const ElementValues& values);
void append_port_table(std::string& out, const PortMap& ports, const Port3DMap& ports3d);

// Scattering parameters sampled at `frequencies` (hertz), one sequence per ordered pair of port
// modes, with the ports they belong to. Element sequences hold one value per frequency; makers
// keep that, and the operations here never read past a shorter sequence.
class SMatrix : public BaseType {
  public:
    ElementMap elements;
    PortMap ports;
    Port3DMap ports3d;
    std::vector<double> frequencies;
    // Reference impedance (ohm) of the port modes whose values refer to other than 50 ohm, as a
    // Touchstone file gave them; write_snp writes them back.
    std::map<std::string, double> reference_impedances;

    SMatrix() : BaseType(SMatrixTag) {}

    // Deep copy of frequencies and elements; the port objects are shared with this matrix.
    std::shared_ptr<SMatrix> copy() const;
    // "S matrix with N ports", or the full repr text.
    std::string to_string(bool repr) const override;

    // The most port modes a dense order may hold: a dense matrix of more could not be stored.
    static constexpr uint64_t max_dense_modes = 65536;
    // The dense port-mode order: every mode of every port of the port table, sorted as text.
    // Throws std::length_error when the ports hold more than `max_dense_modes` modes together.
    std::vector<std::string> to_dense() const;
    // Mirrors elements missing their transpose and averages transposed pairs; diagonals stay.
    void force_symmetric();
    // Multiplies value k of every element by exp(i·2π·f_k·delay).
    void apply_time_delay(double delay);

    // Keeps every amplitude and replaces the phases by those of a minimum-phase-shift system,
    // keeping the measured phase of the sample nearest to zero on each side of f = 0.
    void estimate_phase();
    // One delay per element (seconds): the lossless estimate, or the actual delay.
    void estimate_delays(bool lossless, DelayMap& out) const;
    void estimate_delays_lossy(DelayMap& out) const;
    void estimate_delays_lossless(DelayMap& out) const;

    // Writes the matrix as a Touchstone file, its port modes ordered by port name (digits as
    // numbers) and then by mode number, with the reference impedances of the data; nothing is
    // written when an element's length differs from the number of frequencies.
    void write_snp(const std::string& filename, ErrorHandler& error) const;

    // Records. The native record stores no per-element count, so a matrix whose element lengths
    // differ from the number of frequencies is refused (nothing written, error reported).
    KELVARA_RECORD_ENTRY_POINTS(SMatrix);
};

// A frequency set is electrical when any frequency is below 6e12 Hz (NaN never counts), else
// optical; the class picks models, media and time steppers.
inline bool is_electrical(const std::vector<double>& frequencies) {
    for (double f : frequencies)
        if (f < 6e12) return true;
    return false;
}

// Minimum phase at every sample of one frequency side (side frequencies x, amplitudes a).
void minimum_phase(const std::vector<double>& x, const std::vector<double>& a, std::vector<double>& out);
// Change of the minimum phase across one frequency side.
double minimum_phase_change(const std::vector<double>& x, const std::vector<double>& a);

}  // namespace velt
