/*
 * Evaluates a rational model at given frequencies, measures its distance from sampled data, and
 * converts its residues between the per-element map and a dense list. evaluate builds an SMatrix
 * from the poles, residues and delays, and get_rms_error runs it at the data's own frequencies
 * before summing squared differences. dense_residues and set_dense_residues share one position
 * rule, so a list made by the first can go back through the second with the same name lists. Only
 * set_dense_residues changes the model; the other methods here are const.
 */
#include "circuit/pole_residue_matrix.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

#include "base/text_format.h"

namespace velt {

namespace {

// Sum of |values[k]|² over k < count, missing values counting as zero.
double squared_norm(const ElementValues* values, size_t count) {
    double sum = 0.0;
    if (!values) return sum;
    const size_t n = std::min(count, values->size());
    // std::norm gives the squared magnitude, so 3 + 4i adds 25, not 5.
    for (size_t k = 0; k < n; ++k) sum += std::norm((*values)[k]);
    return sum;
}

}  // namespace

std::string PoleResidueMatrix::to_string(bool repr) const {
    if (!repr)
        return "Pole-residue matrix with " + std::to_string(poles.size()) + " poles and " +
               std::to_string(ports.size() + ports3d.size()) + " ports";
    std::string out = "PoleResidueMatrix(poles=";
    append_values(out, poles);
    out += ", residues={";
    append_elements_text(out, residues);
    out += "}, frequency_scaling=" + format_g(frequency_scaling) + ", ports={";
    append_port_table(out, ports, ports3d);
    out += "}, delays={";
    bool first = true;
    for (const auto& [key, delay] : delays) {
        if (!first) out += ", ";
        first = false;
        out += "('" + key.first + "', '" + key.second + "'): " + format_g(delay);
    }
    out += "})";
    return out;
}

std::shared_ptr<SMatrix> PoleResidueMatrix::evaluate(const std::vector<double>& frequencies) const {
    auto result = std::make_shared<SMatrix>();
    result->frequencies = frequencies;
    result->ports = ports;
    result->ports3d = ports3d;
    const size_t count = frequencies.size();
    const size_t n_poles = poles.size();
    for (const auto& [key, r] : residues) {
        ElementValues values(count);
        // With 2 poles, a sequence of 3 values gives two pole terms and r[2] as the constant; a
        // sequence of 1 value gives one term and a zero constant.
        const size_t terms = std::min(n_poles, r.size());
        const std::complex<double> constant = r.size() > n_poles ? r[n_poles] : std::complex<double>();
        auto delay = delays.find(key);
        for (size_t k = 0; k < count; ++k) {
            // Poles and residues live in the scaled variable. For a scaled frequency of 2, s is
            // −2i, and a pole at −1 with residue 1 adds 1 / (1 − 2i) = 0.2 + 0.4i.
            const std::complex<double> s(0.0, -(frequencies[k] * frequency_scaling));
            std::complex<double> value = constant;
            for (size_t n = 0; n < terms; ++n) value += r[n] / (s - poles[n]);
            if (delay != delays.end()) {
                // The delay uses the unscaled frequency, unlike s. A delay times frequency of 0.25
                // gives theta = π/2, a factor of i: the phase turns and the magnitude stays.
                const double theta = ((2.0 * delay->second) * std::numbers::pi) * frequencies[k];
                value *= std::complex<double>(std::cos(theta), std::sin(theta));
            }
            values[k] = value;
        }
        result->elements.emplace(key, std::move(values));
    }
    return result;
}

double PoleResidueMatrix::get_rms_error(const SMatrix& data) const {
    const std::shared_ptr<SMatrix> model = evaluate(data.frequencies);
    const size_t count = data.frequencies.size();
    std::unordered_set<ElementKey, ElementKeyHash> keys;
    // Keys are gathered from both sides so that an element known to just one of them still adds to
    // the error.
    for (const auto& entry : data.elements) keys.insert(entry.first);
    for (const auto& entry : model->elements) keys.insert(entry.first);
    double sum = 0.0;
    for (const ElementKey& key : keys) {
        auto d = data.elements.find(key);
        auto m = model->elements.find(key);
        const ElementValues* measured = d == data.elements.end() ? nullptr : &d->second;
        const ElementValues* fitted = m == model->elements.end() ? nullptr : &m->second;
        if (measured && fitted) {
            // The model holds every value; values missing from the data count as zero.
            for (size_t k = 0; k < count; ++k) {
                const std::complex<double> x = k < measured->size() ? (*measured)[k] : std::complex<double>();
                const double re = x.real() - (*fitted)[k].real();
                const double im = x.imag() - (*fitted)[k].imag();
                sum += re * re + im * im;
            }
        } else {
            // The key came from one of the two maps, so at least one pointer is set. The
            // difference from a zero element is the element itself, hence its plain squared norm.
            sum += squared_norm(measured ? measured : fitted, count);
        }
    }
    // Mean over frequencies, then over elements: a sum of 8 with 4 frequencies and 2 keys gives
    // sqrt(8 / 4 / 2) = 1.
    return std::sqrt((sum / static_cast<double>(count)) / static_cast<double>(keys.size()));
}

void PoleResidueMatrix::dense_residues(ResidueList& residue_list, std::vector<std::string>& inputs,
                                       std::vector<std::string>& outputs) const {
    std::unordered_map<std::string, size_t> input_index, output_index;
    for (const auto& entry : residues) {
        const auto& [input, output] = entry.first;
        // The list size before the push is the new name's index. Numbering continues from what the
        // lists already hold, so they must come in empty for positions to start at zero.
        if (input_index.emplace(input, inputs.size()).second) inputs.push_back(input);
        if (output_index.emplace(output, outputs.size()).second) outputs.push_back(output);
    }
    // The first element sets the length for the whole list; longer sequences are cut to it and
    // shorter ones keep zeros at the end.
    const size_t length = residues.empty() ? 0 : residues.begin()->second.size();
    residue_list.assign(inputs.size() * outputs.size(), ElementValues(length));
    for (const auto& [key, values] : residues) {
        // With 2 inputs, input 1 and output 2 land at 1 + 2 · 2 = 5. Pairs without an element keep
        // their zero sequence.
        ElementValues& target = residue_list[input_index[key.first] + inputs.size() * output_index[key.second]];
        std::copy_n(values.begin(), std::min(length, values.size()), target.begin());
    }
}

void PoleResidueMatrix::set_dense_residues(const ResidueList& residue_list, const std::vector<std::string>& inputs,
                                           const std::vector<std::string>& outputs) {
    // Written into a copy that replaces the map at the end: an allocation failure on the way
    // leaves the model as it was.
    const size_t n_in = inputs.size();
    ElementMap updated = residues;
    for (size_t o = 0; o < outputs.size(); ++o)
        for (size_t i = 0; i < n_in; ++i) {
            const size_t position = i + n_in * o;
            // A list too short for the names leaves the remaining pairs as they were; elements
            // whose names are not listed also keep their residues.
            if (position >= residue_list.size()) continue;
            updated[ElementKey(inputs[i], outputs[o])] = residue_list[position];
        }
    residues.swap(updated);
}

}  // namespace velt
