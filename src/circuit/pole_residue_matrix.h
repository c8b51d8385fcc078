#pragma once
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "circuit/s_matrix.h"
#include "hierarchy/port_maps.h"

namespace velt {

// Residues of the dense form: N_in · N_out sequences, the one for input i and output o at
// position i + N_in · o; each holds one value per pole and the constant term last.
using ResidueList = std::vector<std::vector<std::complex<double>>>;

// Rational model of an S matrix: every element is a sum of first-order terms over the shared
// poles plus a constant term, optionally times a pure delay. With s = −j·h·f, element v is
//   exp(j·2π·f·d_v) · (r_v[N] + Σ_{n<N} r_v[n] / (s − p[n])).
// Each residue sequence holds N + 1 values (N = number of poles); the operations here never read
// past a shorter one and count its missing values as zero.
class PoleResidueMatrix : public BaseType {
  public:
    ElementMap residues;
    std::vector<std::complex<double>> poles;
    PortMap ports;
    Port3DMap ports3d;
    double frequency_scaling = 0.0;
    DelayMap delays;

    PoleResidueMatrix() : BaseType(PoleResidueMatrixTag) {}
    // Deep copies of residues, poles and delays; port objects are shared; a fresh id.
    PoleResidueMatrix(const PoleResidueMatrix& other) = default;

    std::shared_ptr<PoleResidueMatrix> copy() const { return std::make_shared<PoleResidueMatrix>(*this); }
    // "Pole-residue matrix with N poles and M ports", or the full repr text.
    std::string to_string(bool repr) const override;

    // The model's S matrix at `frequencies` (hertz, in the given order), with its port table.
    std::shared_ptr<SMatrix> evaluate(const std::vector<double>& frequencies) const;
    // RMS difference to sampled data over the union of both key sets and all frequencies; NaN
    // with no keys or no frequencies. A missing element or value counts as zero.
    double get_rms_error(const SMatrix& data) const;

    // The dense residue form: input and output names numbered by first appearance in key order.
    void dense_residues(ResidueList& residue_list, std::vector<std::string>& inputs,
                        std::vector<std::string>& outputs) const;
    // Writes a dense residue list back, creating an entry for every (input, output) pair.
    void set_dense_residues(const ResidueList& residue_list, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs);

    // True when no singular value of the rational part exceeds one at any frequency (delays play
    // no part).
    bool is_passive() const;
    // Reflects unstable poles and corrects the residues (the constant terms too with
    // `feedthrough`; conjugate pairs kept with `real`) until the model is passive, keeping the
    // change at `frequencies` small. The residues are written back for every (input, output) pair
    // of the dense form. Returns 0 when nothing had to change, the accumulated RMS change after
    // success, +∞ when it gives up; then the model is left exactly as it was (poles included),
    // never less passive or less accurate than before, and `largest_reached`, when given,
    // receives the largest singular value of the model the enforcement stopped at. The model
    // changes only on success: the driver works on copies, so an exception thrown on the way
    // (by the solver, for one) leaves it as it was too.
    double enforce_passivity(bool real, bool feedthrough, const std::vector<double>& frequencies,
                             uint64_t max_iterations, double feedthrough_margin, double frequency_margin,
                             double* largest_reached = nullptr);

    // Native and JSON records. The writers and the JSON reader refuse residue sequences whose
    // length is not the number of poles plus one (the native record stores no length).
    KELVARA_RECORD_ENTRY_POINTS(PoleResidueMatrix);
};

}  // namespace velt
