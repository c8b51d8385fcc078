/*
 * Gives a scattering matrix its text form, exact comparison, copying, dense port-mode order and
 * two in-place edits, symmetrising and adding a time delay. The append functions add to the end of
 * the caller's string; to_string chains them and supplies the outer braces itself. to_dense reads
 * element names through split_port_mode_name, but the result only matters for ports whose object
 * is null. The symmetry and comparison code works on bare maps and vectors, so it needs no
 * SMatrix, and force_symmetric merely passes its own members on.
 */
#include "circuit/s_matrix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "base/checked_math.h"
#include "base/text_format.h"
#include "core/hash.h"
#include "hierarchy/port.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

// What the matrix reads of a 3D port object: the modes of its port mode and its repr text.
uint64_t port3d_mode_count(const Port3D& port) { return port.mode ? port.mode->mode_count() : 1; }
std::string port3d_repr(const Port3D& port) { return port.to_string(true); }

}  // namespace

// Starts from the hash of the first name and mixes in the second; force_symmetric_elements keeps
// its key sets with it.
size_t ElementKeyHash::operator()(const ElementKey& key) const {
    uint64_t seed = std::hash<std::string>()(key.first);
    hash_combine(seed, std::hash<std::string>()(key.second));
    return static_cast<size_t>(seed);
}

void append_values(std::string& out, const ElementValues& values) {
    out += '[';
    for (size_t k = 0; k < values.size(); ++k) {
        if (k) out += ", ";
        out += complex_text(values[k]);
    }
    out += ']';
}

// One `first` flag runs through both loops, so a comma also joins the last planar port to the
// first 3D port, and no stray comma appears when either map is empty.
void append_port_table(std::string& out, const PortMap& ports, const Port3DMap& ports3d) {
    bool first = true;
    for (const auto& [name, port] : ports) {
        if (!first) out += ", ";
        first = false;
        out += "'" + name + "': " + (port ? port->to_string(true) : std::string("None"));
    }
    for (const auto& [name, port] : ports3d) {
        if (!first) out += ", ";
        first = false;
        out += "'" + name + "': " + (port ? port3d_repr(*port) : std::string("None"));
    }
}

// The returned port is a view into `name`, so the caller's text must outlive the result.
PortModeName split_port_mode_name(std::string_view name) {
    const size_t length = name.size();
    PortModeName result{name};
    // Keeps length - 2 from wrapping below zero; the shortest name with a mode is one byte, '@'
    // and one digit.
    if (length < 3) return result;
    size_t at = 0;
    // The scan never looks at index 0, which lets at == 0 mean that no separator was found. For
    // "P0@1" it starts and stops at index 2, giving port "P0" and the digits "1".
    for (size_t i = length - 2; i >= 1; --i)
        if (name[i] == '@') {
            at = i;
            break;
        }
    if (at == 0) return result;
    uint64_t mode = 0;
    if (!parse_decimal_u64(name.substr(at + 1), mode)) return result;
    return PortModeName{name.substr(0, at), true, mode};
}

std::string complex_text(std::complex<double> value) {
    const double a = value.real(), b = value.imag();
    if (a == 0.0) return format_g(b) + "j";
    // The sign is written apart from the digits, so 1-2i gives "1-2j". A NaN imaginary part fails
    // b >= 0 and takes the minus sign.
    return format_g(a) + (b >= 0.0 ? "+" : "-") + format_g(std::fabs(b)) + "j";
}

void append_real_list(std::string& out, const std::vector<double>& values) {
    out += '[';
    for (size_t k = 0; k < values.size(); ++k) {
        if (k) out += ", ";
        out += format_g(values[k]);
    }
    out += ']';
}

void append_elements_text(std::string& out, const ElementMap& elements) {
    bool first = true;
    for (const auto& [key, values] : elements) {
        if (!first) out += ", ";
        first = false;
        out += "('" + key.first + "', '" + key.second + "'): ";
        append_values(out, values);
    }
}

// Compares by value, not by bits: +0.0 and -0.0 match.
bool values_identical(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!(a[k] == b[k])) return false;
    return true;
}

bool elements_identical(const ElementMap& a, const ElementMap& b) {
    if (a.size() != b.size()) return false;
    // Both maps iterate in key order, so walking them in step pairs up equal keys, and the size
    // check above keeps j inside b.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.size() != j->second.size()) return false;
        for (size_t k = 0; k < i->second.size(); ++k)
            if (!(i->second[k].real() == j->second[k].real() && i->second[k].imag() == j->second[k].imag()))
                return false;
    }
    return true;
}

std::shared_ptr<SMatrix> SMatrix::copy() const {
    auto result = std::make_shared<SMatrix>();
    // Assigns the BaseType part alone; the members of SMatrix follow one by one, so a member added
    // to the class must be added here too or the copy keeps its default.
    static_cast<BaseType&>(*result) = static_cast<const BaseType&>(*this);
    result->elements = elements;
    result->ports = ports;
    result->ports3d = ports3d;
    result->frequencies = frequencies;
    result->reference_impedances = reference_impedances;
    return result;
}

std::string SMatrix::to_string(bool repr) const {
    if (!repr) return "S matrix with " + std::to_string(ports.size() + ports3d.size()) + " ports";
    std::string out = "SMatrix(frequencies=";
    append_real_list(out, frequencies);
    out += ", elements={";
    append_elements_text(out, elements);
    out += "}, ports={";
    append_port_table(out, ports, ports3d);
    out += "})";
    return out;
}

std::vector<std::string> SMatrix::to_dense() const {
    // Highest mode seen per port name in the element keys; a bare name counts as -1.
    std::unordered_map<std::string_view, int64_t> highest;
    auto note = [&](const std::string& name) {
        const PortModeName split = split_port_mode_name(name);
        // Mode numbers beyond int64 saturate; no port has that many modes.
        const int64_t mode = !split.has_mode ? -1
                             : split.mode > static_cast<uint64_t>(INT64_MAX - 1)
                                 ? INT64_MAX - 1
                                 : static_cast<int64_t>(split.mode);
        // The map key is a view into an element's key string, valid because `elements` does not
        // change during this call. Names "P0", "P0@0" and "P0@2" leave 2 for "P0".
        auto [entry, inserted] = highest.try_emplace(split.port, mode);
        if (!inserted) entry->second = std::max(entry->second, mode);
    };
    for (const auto& entry : elements) {
        note(entry.first.first);
        note(entry.first.second);
    }
    // Count for a port whose object is null: highest mode plus one. A highest mode of 2 gives 3, a
    // port seen only by its bare name gives 0, and a port that no element names gives 1. The
    // saturation above leaves room for this + 1.
    auto name_only_count = [&](const std::string& name) -> int64_t {
        auto found = highest.find(name);
        return (found == highest.end() ? 0 : found->second) + 1;
    };
    // Mode counts come from stored specifications and element keys; the total is checked before
    // any name is made, so a damaged count cannot exhaust memory.
    std::vector<std::pair<const std::string*, int64_t>> counts;
    uint64_t total = 0;
    auto count_one = [&](const std::string& name, int64_t count) {
        counts.emplace_back(&name, count);
        // A count below 1 still adds one bare name. Capping each addition just over the limit, and
        // checking after each, keeps the sum from overflowing.
        total += count < 1 ? 1 : std::min<uint64_t>(static_cast<uint64_t>(count), max_dense_modes + 1);
        if (total > max_dense_modes)
            throw std::length_error("S matrix ports hold more than " + std::to_string(max_dense_modes) +
                                    " modes in total.");
    };
    // A planar port without a specification counts 0 and so appears under its bare name, while a
    // 3D port without a mode object counts 1 and appears as "name@0".
    for (const auto& [name, port] : ports)
        count_one(name, port ? (port->spec ? static_cast<int64_t>(port->spec->num_modes) : 0) : name_only_count(name));
    for (const auto& [name, port] : ports3d)
        count_one(name, port ? static_cast<int64_t>(port3d_mode_count(*port)) : name_only_count(name));
    std::vector<std::string> order;
    order.reserve(static_cast<size_t>(total));
    for (const auto& [name, count] : counts) {
        if (count < 1) {
            order.push_back(*name);
            continue;
        }
        for (int64_t m = 0; m < count; ++m) order.push_back(*name + "@" + std::to_string(m));
    }
    // Text order, not numeric order: "P0@10" comes before "P0@2".
    std::sort(order.begin(), order.end());
    return order;
}

// Sorts the keys into two sets before changing the map; mirroring during the scan could make a
// newly added transpose pass for an original pair.
void force_symmetric_elements(ElementMap& elements, size_t frequency_count) {
    std::unordered_set<ElementKey, ElementKeyHash> mirror, average;
    for (const auto& [key, values] : elements) {
        const auto& [in, out] = key;
        if (in == out) continue;
        // Of a complete pair only the key with in < out is kept, so each pair is averaged once.
        if (elements.find(ElementKey(out, in)) == elements.end())
            mirror.insert(key);
        else if (in < out)
            average.insert(key);
    }
    for (const ElementKey& key : mirror) {
        ElementValues copied = elements.at(key);
        elements.emplace(ElementKey(key.second, key.first), std::move(copied));
    }
    for (const ElementKey& key : average) {
        ElementValues& forward = elements.at(key);
        ElementValues& backward = elements.at(ElementKey(key.second, key.first));
        // Sequences hold one value per frequency; a shorter one limits the average to its length.
        const size_t n = std::min({frequency_count, forward.size(), backward.size()});
        // Both halves end up with n values, so a longer one is shortened. Values 0.2 and 0.4 both
        // become 0.3.
        ElementValues mean(n);
        for (size_t k = 0; k < n; ++k)
            mean[k] = {(backward[k].real() + forward[k].real()) * 0.5, (backward[k].imag() + forward[k].imag()) * 0.5};
        forward = mean;
        backward = std::move(mean);
    }
}

void SMatrix::force_symmetric() { force_symmetric_elements(elements, frequencies.size()); }

void SMatrix::apply_time_delay(double delay) {
    const size_t n = frequencies.size();
    if (n == 0) return;
    // The factors depend on frequency alone, so they are computed once for all elements. A delay
    // of 1e-12 s at 2.5e11 Hz is a quarter turn, theta = π/2, and multiplies by i.
    std::vector<std::complex<double>> factors(n);
    for (size_t k = 0; k < n; ++k) {
        const double theta = (delay * frequencies[k]) * 6.283185307179586;
        factors[k] = std::exp(std::complex<double>(0.0, theta));
    }
    for (auto& [key, values] : elements) {
        // Values beyond the frequency count stay as they are.
        const size_t count = std::min(n, values.size());
        for (size_t k = 0; k < count; ++k) values[k] *= factors[k];
    }
}

}  // namespace velt
