// A pole-residue matrix written as continuous-time state equations: one complex state per
// (input, pole) held in two electrical nodes integrated with idt, and every output the
// residue-weighted sum of its inputs' states plus the constant term times the input.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "circuit/pole_residue_matrix.h"
#include "timedomain/verilog_a_blocks.h"

namespace velt {

namespace {

// One element in the matrix's order, with its residues in rad/s.
struct ScaledElement {
    // Points at the key stored in the matrix's residue map, so the matrix must outlive the element
    // and stay unchanged while it is in use.
    const ElementKey* key;
    std::vector<std::complex<double>> residues;  // P scaled residues
    std::complex<double> constant;                // D, unscaled
};

bool is_finite_complex(std::complex<double> z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// −1/p with the division steps that keep the intermediate values in range.
std::complex<double> negative_reciprocal(std::complex<double> p) {
    // The larger component divides the smaller one, so |q| is at most 1 and pr² + pi², which could
    // overflow or underflow, is not formed. With p = −3 + 4i the second branch gives q = −0.75 and
    // d = 6.25, hence 0.12 + 0.16i. A zero p would divide by zero; the validation refuses such
    // poles before the call.
    const double pr = p.real();
    const double pi = p.imag();
    if (std::fabs(pr) >= std::fabs(pi)) {
        const double q = pi / pr;
        const double d = pi * q + pr;
        return {-1.0 / d, q / d};
    }
    const double q = pr / pi;
    const double d = pr * q + pi;
    return {-q / d, 1.0 / d};
}

// The element's impulse response is real: a real constant term, and every pole that carries a
// residue either real with a real residue or paired with its conjugate carrying the conjugate
// residue.
bool has_real_impulse_response(const ScaledElement& element, const std::vector<std::complex<double>>& poles) {
    if (std::fabs(element.constant.imag()) > 1e-9) return false;
    // Indices of poles that carry a residue and have not been matched yet. Each round takes out
    // one, or two for a pair, so the loop ends, and a complex pole listed twice needs two separate
    // conjugates.
    std::set<size_t> open;
    for (size_t j = 0; j < poles.size(); ++j)
        if (!is_negligible(element.residues[j])) open.insert(j);
    while (!open.empty()) {
        const size_t k = *open.begin();
        open.erase(open.begin());
        const std::complex<double> pk = poles[k];
        const std::complex<double> rk = element.residues[k];
        if (std::fabs(pk.imag()) <= 1e-9) {
            if (std::fabs(rk.imag()) > 1e-9) return false;
            continue;
        }
        auto partner = open.end();
        for (auto it = open.begin(); it != open.end(); ++it) {
            const std::complex<double> pj = poles[*it];
            const std::complex<double> rj = element.residues[*it];
            // The tolerance grows with the magnitudes above a floor of 1e-9: poles near 2e9 rad/s
            // may differ by about 2 rad/s. Pole and residue must both match, since a conjugate
            // pole with another residue leaves an imaginary part in the sum.
            if (std::abs(pj - std::conj(pk)) <= 1e-9 * std::max({std::abs(pj), std::abs(pk), 1.0}) &&
                std::abs(rj - std::conj(rk)) <= 1e-9 * std::max({std::abs(rj), std::abs(rk), 1.0})) {
                partner = it;
                break;
            }
        }
        if (partner == open.end()) return false;
        open.erase(partner);
    }
    return true;
}

// The validations of the matrix against the keys, in order; false with the message recorded.
bool validate_pole_residue(const std::vector<VerilogASignal>& inputs, const std::vector<std::string>& keys,
                           const PoleResidueMatrix& matrix, const std::vector<bool>& output_kinds,
                           std::map<std::string_view, size_t>& key_index, std::vector<std::complex<double>>& poles,
                           std::vector<ScaledElement>& elements, ErrorHandler& error) {
    // Keys, inputs and output kinds are parallel lists read by the same index later, so unequal
    // lengths have to stop here.
    if (inputs.size() != keys.size() || output_kinds.size() != keys.size()) {
        error.error("Pole-residue signal metadata does not match its keys.");
        return false;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        // The index stores views of the key strings, so the list of keys must outlive it.
        if (!key_index.emplace(keys[i], i).second) {
            error.error("Pole-residue keys must be unique.");
            return false;
        }
    }
    const double h = matrix.frequency_scaling;
    if (!std::isfinite(h) || !(h > 0.0)) {
        error.error("Pole-residue frequency_scaling must be finite and positive.");
        return false;
    }
    // Poles and residues share this factor to reach rad/s: with h = 1e-12, a stored pole of −0.5
    // becomes −0.5e12 times 2π.
    const double scale = verilog_a_two_pi / h;
    poles.reserve(matrix.poles.size());
    for (std::complex<double> p : matrix.poles) {
        const std::complex<double> scaled = p * scale;
        // The negated comparison also refuses a real part of zero. The state equations depend on
        // that: their steady state is −u/p, which a zero pole would make infinite.
        if (!is_finite_complex(scaled) || !(scaled.real() < 0.0)) {
            error.error("Pole-residue poles must be finite and strictly stable.");
            return false;
        }
        poles.push_back(scaled);
    }
    const size_t P = poles.size();
    elements.reserve(matrix.residues.size());
    for (const auto& [key, values] : matrix.residues) {
        // P residues in the order of the poles, then the constant term in the last place.
        if (values.size() != P + 1) {
            error.error("Pole-residue element " + key_pair_text(key.first, key.second) +
                        " has the wrong number of residues.");
            return false;
        }
        ScaledElement element{&key, {}, values[P]};
        element.residues.reserve(P);
        bool finite = is_finite_complex(element.constant);
        for (size_t j = 0; j < P; ++j) {
            element.residues.push_back(values[j] * scale);
            finite = finite && is_finite_complex(element.residues.back());
        }
        if (!finite) {
            error.error("Pole-residue element " + key_pair_text(key.first, key.second) + " contains non-finite values.");
            return false;
        }
        elements.push_back(std::move(element));
    }
    // Unmatched delays are gathered first, so one message names them all.
    std::vector<std::string> unmatched;
    for (const auto& [key, delay] : matrix.delays)
        if (matrix.residues.count(key) == 0) unmatched.push_back(key_pair_text(key.first, key.second));
    if (!unmatched.empty()) {
        error.error("Pole-residue delays have no matching elements: [" + join_texts(unmatched, ", ") + "].");
        return false;
    }
    for (const auto& [key, delay] : matrix.delays) {
        if (!std::isfinite(delay) || delay < 0.0) {
            error.error("Pole-residue delay for " + key_pair_text(key.first, key.second) +
                        " must be finite and non-negative.");
            return false;
        }
    }
    // A set, so that a channel used by several elements is named once, in sorted order. Past this
    // check the caller's key_index.at() finds an entry for both channels of an element.
    std::set<std::string> missing;
    for (const ScaledElement& element : elements) {
        if (key_index.count(element.key->first) == 0) missing.insert(element.key->first);
        if (key_index.count(element.key->second) == 0) missing.insert(element.key->second);
    }
    if (!missing.empty()) {
        std::vector<std::string> quoted;
        for (const std::string& name : missing) quoted.push_back(quote_text(name));
        error.error("Pole-residue channels are not present in time-stepper keys: [" + join_texts(quoted, ", ") + "].");
        return false;
    }
    return true;
}

}  // namespace

// Each state follows dx/dt = p·x + u. Element (a, b) adds to output b the sum of r·x over the
// poles plus D·u, both for input a, delayed as a whole if it has a delay. Nodes and equations go
// into the builder as they are formed, so an element refused after the validation leaves them
// there, with outputs untouched.
bool pole_residue(VerilogABuilder& builder, const std::vector<VerilogASignal>& inputs,
                  const std::vector<std::string>& keys, const PoleResidueMatrix& matrix,
                  const std::vector<bool>& output_kinds, std::string_view name,
                  const std::optional<std::string>& frequency, std::vector<VerilogASignal>& outputs,
                  ErrorHandler& error) {
    std::map<std::string_view, size_t> key_index;
    std::vector<std::complex<double>> poles;
    std::vector<ScaledElement> elements;
    if (!validate_pole_residue(inputs, keys, matrix, output_kinds, key_index, poles, elements, error)) return false;
    const size_t P = poles.size();
    const std::string base_name(name);

    std::set<size_t> used_inputs;
    for (const ScaledElement& element : elements)
        for (std::complex<double> r : element.residues)
            if (r != 0.0) {
                // The exact test for zero matches the one that picks the terms below; a looser one
                // could skip a state that a term then reads. An input that acts through constant
                // terms alone gets no nodes.
                used_inputs.insert(key_index.at(element.key->first));
                break;
            }

    // States: (input i, pole j) at i * P + j.
    std::vector<VerilogASignal> states(used_inputs.empty() ? 0 : keys.size() * P);
    for (size_t i : used_inputs) {
        VerilogASignal u = inputs[i];
        if (u.imag.empty()) u.imag = "0.0";
        for (size_t j = 0; j < P; ++j) {
            const std::string base = base_name + "_" + keys[i] + "_" + std::to_string(j);
            const std::string nr = builder.node(base + "_re");
            const std::string ni = builder.node(base + "_im");
            VerilogASignal x{"V(" + nr + ")", "V(" + ni + ")"};
            VerilogASignal derivative, steady;
            // Without a carrier the pole is a constant and the arithmetic is done here. With one
            // the pole becomes p + i·2πf, the shift that an envelope on exp(−iωt) sees, and since
            // f is an expression of the module the products have to be written out as text.
            if (!frequency) {
                derivative = sum_signals({multiply_signal(x, poles[j], error), u});
                steady = multiply_signal(u, negative_reciprocal(poles[j]), error);
            } else {
                const std::string PR = render_number(error, poles[j].real());
                // Appended piece by piece: "(" + a temporary inserts at the front of that temporary,
                // in which GCC 12 sees an overlapping copy that cannot happen (-Wrestrict).
                std::string PI = "(";
                PI += render_number(error, poles[j].imag());
                PI += ") + (";
                PI += render_number(error, verilog_a_two_pi);
                PI += ")*(";
                PI += *frequency;
                PI += ")";
                // The squared magnitude of the shifted pole. The steady state is −u/p =
                // −u·conj(p)/|p|², split into real and imaginary parts below.
                const std::string den = "(" + PR + ")*(" + PR + ") + (" + PI + ")*(" + PI + ")";
                derivative.real = "(" + PR + ")*(" + x.real + ") - (" + PI + ")*(" + x.imag + ") + (" + u.real + ")";
                derivative.imag = "(" + PI + ")*(" + x.real + ") + (" + PR + ")*(" + x.imag + ") + (" + u.imag + ")";
                steady.real = "(-(" + PR + ")*(" + u.real + ") - (" + PI + ")*(" + u.imag + "))/(" + den + ")";
                steady.imag = "(-(" + PR + ")*(" + u.imag + ") + (" + PI + ")*(" + u.real + "))/(" + den + ")";
            }
            // The start value of idt hangs on the analysis: zero, a filter at rest, or the steady
            // value at which the derivative vanishes.
            const std::string ir = select(builder, "analysis(\"tran\")", "0.0", steady.real, base_name + "_initial_re");
            const std::string ii = select(builder, "analysis(\"tran\")", "0.0", steady.imag, base_name + "_initial_im");
            builder.equation("V(" + nr + ") <+ idt(" + derivative.real + ", " + ir + ")");
            builder.equation("V(" + ni + ") <+ idt(" + derivative.imag + ", " + ii + ")");
            states[i * P + j] = std::move(x);
        }
    }

    // Grouped by output, because elements come in the matrix's order and several may feed one
    // output.
    std::vector<std::vector<VerilogASignal>> contributions(keys.size());
    for (const ScaledElement& element : elements) {
        const std::string& a = element.key->first;
        const std::string& b = element.key->second;
        const size_t ia = key_index.at(a);
        const size_t ib = key_index.at(b);
        // An electrical output is real, so a complex input may reach it with negligible
        // coefficients alone.
        if (!output_kinds[ib]) {
            if (inputs[ia].is_complex()) {
                bool negligible = is_negligible(element.constant);
                for (std::complex<double> r : element.residues) negligible = negligible && is_negligible(r);
                if (!negligible) {
                    error.error("Electrical output " + quote_text(b) + " cannot depend on complex input " +
                                quote_text(a) + ".");
                    return false;
                }
            }
            // For a real input, conjugate poles with conjugate residues give conjugate terms whose
            // imaginary parts cancel. That is what allows the imaginary part of an electrical
            // output to be dropped at the end.
            if (!has_real_impulse_response(element, poles)) {
                error.error("Pole-residue element " + key_pair_text(a, b) +
                            " does not have a real impulse response required by an electrical output.");
                return false;
            }
        }
        std::vector<VerilogASignal> terms;
        for (size_t j = 0; j < P; ++j)
            if (element.residues[j] != 0.0) terms.push_back(multiply_signal(states[ia * P + j], element.residues[j], error));
        if (element.constant != 0.0) terms.push_back(multiply_signal(inputs[ia], element.constant, error));
        VerilogASignal contribution = sum_signals(terms);
        auto delay = matrix.delays.find(*element.key);
        // The delay applies to the finished sum and not to the states, because elements with other
        // outputs and delays share those states.
        if (delay != matrix.delays.end() && delay->second != 0.0)
            contribution = delay_signal(builder, contribution, delay->second, base_name + "_" + a + "_" + b + "_delay",
                                        frequency, error);
        contributions[ib].push_back(std::move(contribution));
    }

    outputs.clear();
    outputs.reserve(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
        VerilogASignal out = sum_signals(contributions[k]);
        // The form of an output follows its kind and not its coefficients: a complex one gets both
        // parts even if its sum came out real.
        if (output_kinds[k]) {
            if (out.imag.empty()) out.imag = "0.0";
        } else {
            out.imag.clear();
        }
        outputs.push_back(std::move(out));
    }
    // The rendering helpers report through the handler and their calls are not checked one by one,
    // so the verdict is taken from it here.
    return !error.failed();
}

}  // namespace velt
