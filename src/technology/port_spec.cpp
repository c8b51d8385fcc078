/*
 * Builds, compares, prints and transforms port cross-sections held in integer database units.
 * Clones share one copy per source through a copy context, whereas the mirrored and combined
 * versions start from the scalar fields alone and then rebuild the profiles. Offsets are negated
 * and shifted with wrapping arithmetic, so extreme values stay defined. Exact equality looks at
 * keys and stored numbers, while profile matching reduces both sides to merged intervals per layer
 * and compares the covered extent.
 */
#include "technology/port_spec.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "base/properties.h"
#include "base/text_format.h"
#include "core/interpolator.h"
#include "core/units.h"
#include "geometry/point_text.h"

namespace velt {

std::ostream& operator<<(std::ostream& out, const PathProfile& profile) {
    return out << '(' << to_user(profile.width) << ", " << to_user(profile.offset) << ", ("
               << profile.layer.layer << ", " << profile.layer.datatype << "))";
}

namespace {

void write_user_points(std::ostream& out, const Ring& points) {
    out << '[';
    for (size_t i = 0; i < points.size(); ++i) {
        if (i) out << ", ";
        out << RealVec2{{to_user(points[i][0]), to_user(points[i][1])}};
    }
    out << ']';
}

// Negation goes through wrapping_sub because plain negation of the smallest int64_t is undefined.
// The point order is kept, so (3, 5) becomes (-3, 5) and a counter-clockwise loop comes out
// clockwise.
Ring mirrored(const Ring& points) {
    Ring result;
    result.reserve(points.size());
    for (const IntVec2& p : points) result.push_back({wrapping_sub(0, p[0]), p[1]});
    return result;
}

}  // namespace

bool ElectricalSpec::operator==(const ElectricalSpec& other) const {
    if (this == &other) return true;
    if (voltage_path != other.voltage_path || current_path != other.current_path) return false;
    // Comparing the pointers first settles two cases at once, so the next line can treat a single
    // null as a difference and the last one can dereference both.
    if (impedance == other.impedance) return true;  // the same object, or both absent
    if (!impedance || !other.impedance) return false;
    return *impedance == *other.impedance;
}

std::string ElectricalSpec::to_string(bool repr) const {
    TextStream out;
    out << "voltage_path=";
    write_user_points(out, voltage_path);
    out << ", current_path=";
    write_user_points(out, current_path);
    out << ", impedance=" << (impedance ? impedance->to_string(repr) : std::string("None"));
    return out.str();
}

std::shared_ptr<ElectricalSpec> ElectricalSpec::clone(const ElectricalSpec& source, CopyContext& context) {
    auto copy = std::make_shared<ElectricalSpec>();
    copy->voltage_path = source.voltage_path;
    copy->current_path = source.current_path;
    copy->impedance = Interpolator::clone(source.impedance, context);
    return copy;
}

// The local context lives for this call alone, so the mirrored part gets an impedance copy tied to
// no other cloning operation.
std::shared_ptr<ElectricalSpec> ElectricalSpec::inverted() const {
    auto result = std::make_shared<ElectricalSpec>();
    result->voltage_path = mirrored(voltage_path);
    result->current_path = mirrored(current_path);
    CopyContext context;
    result->impedance = Interpolator::clone(impedance, context);
    return result;
}

// Index 12 gives the three bytes 0xFF, '1', '2'. The digits carry no leading zeros, which the JSON
// writer relies on when it restores index order by key length.
std::string PortSpec::positional_key(uint64_t index) { return '\xFF' + std::to_string(index); }

bool PortSpec::named() const {
    if (path_profiles.empty()) return false;
    // The map sorts keys as unsigned bytes, so the first key is the smallest: if it starts with
    // 0xFF, so do the others, and one look decides for the whole map. A map mixing both kinds
    // counts as named.
    const std::string& first = path_profiles.begin()->first;
    // The cast is needed where char is signed, since the byte would then compare as -1 and not as
    // 0xFF.
    return first.empty() || static_cast<uint8_t>(first[0]) != 0xFF;
}

bool PortSpec::operator==(const PortSpec& other) const {
    if (this == &other) return true;
    if (width != other.width || limits != other.limits || default_radius != other.default_radius) return false;
    if (num_modes != other.num_modes || added_solver_modes != other.added_solver_modes) return false;
    if (polarization != other.polarization) return false;
    // Written as a negated "less than" so that a NaN difference counts as unequal. For values of 1
    // and above neighbouring doubles lie further apart than 1e-16, so the test amounts to exact
    // equality there.
    if (!(std::fabs(target_neff - other.target_neff) < 1e-16)) return false;
    if (path_profiles.size() != other.path_profiles.size()) return false;
    // Equal sizes were checked above, so one end test serves both iterators, and equal maps yield
    // their keys in the same order.
    for (auto a = path_profiles.begin(), b = other.path_profiles.begin(); a != path_profiles.end(); ++a, ++b) {
        if (a->first != b->first || a->second.width != b->second.width || a->second.offset != b->second.offset ||
            !(a->second.layer == b->second.layer))
            return false;
    }
    // With either part absent the specifications are equal only if both are, which leaves two
    // valid pointers for the last line.
    if (!electrical_spec || !other.electrical_spec) return !electrical_spec && !other.electrical_spec;
    return *electrical_spec == *other.electrical_spec;
}

std::string PortSpec::to_string(bool repr) const {
    TextStream out;
    if (!repr) {
        if (electrical_spec) out << "Electrical ";
        out << "PortSpec \"" << description << '"';
        return out.str();
    }
    const char* polarization_text = polarization == PolarizationTE ? "TE" : polarization == PolarizationTM ? "TM" : "";
    out << "PortSpec(description=\"" << description << "\", width=" << to_user(width) << ", limits=("
        << to_user(limits[0]) << ", " << to_user(limits[1]) << "), num_modes=" << num_modes
        << ", added_solver_modes=" << added_solver_modes << ", polarization=\"" << polarization_text
        << "\", target_neff=" << target_neff << ", default_radius=" << to_user(default_radius) << ", path_profiles=";
    // Named profiles print as a {"key": profile} mapping, positional ones as a plain list, which
    // keeps the 0xFF keys out of the text.
    bool by_name = named();
    out << (by_name ? '{' : '[');
    bool first = true;
    for (const auto& [key, profile] : path_profiles) {
        if (!first) out << ", ";
        first = false;
        if (by_name) out << '"' << key << "\": ";
        out << profile;
    }
    out << (by_name ? '}' : ']');
    if (electrical_spec) out << ", " << electrical_spec->to_string(repr);
    out << ')';
    return out.str();
}

// clone, inverted and combined_with start here. A scalar field left out of this list would
// silently fall back to its default in their results.
PortSpec PortSpec::scalar_copy() const {
    PortSpec copy;
    copy.description = description;
    copy.width = width;
    copy.limits = limits;
    copy.default_radius = default_radius;
    copy.num_modes = num_modes;
    copy.added_solver_modes = added_solver_modes;
    copy.polarization = polarization;
    copy.target_neff = target_neff;
    return copy;
}

std::shared_ptr<PortSpec> PortSpec::clone(const std::shared_ptr<PortSpec>& source, CopyContext& context) {
    if (!source) return nullptr;
    // A source met before in this context yields the recorded copy, so two owners of one
    // specification share one copy afterwards as well.
    auto found = context.port_specs.find(source.get());
    if (found != context.port_specs.end()) return found->second;
    auto copy = std::make_shared<PortSpec>(source->scalar_copy());
    copy->path_profiles = source->path_profiles;
    // Recorded before the parts below it are copied.
    context.port_specs.emplace(source.get(), copy);
    // Electrical parts are not looked up in the context themselves: two specifications sharing one
    // receive separate copies, with the impedance going through the context.
    if (source->electrical_spec) copy->electrical_spec = ElectricalSpec::clone(*source->electrical_spec, context);
    copy->copy_properties_from(*source);
    return copy;
}

// Both branches ask whether a mirror image exists, not how many there are. Two equal profiles at
// 500 and one at -500 are therefore symmetric. The electrical part is not considered.
bool PortSpec::symmetric() const {
    // Every profile off the centre line has a mirror image: the same width and layer at the opposite
    // offset. A few profiles are compared pair by pair, many through a sorted set.
    constexpr size_t compared_in_pairs = 16;
    if (path_profiles.size() <= compared_in_pairs) {
        for (const auto& profile : path_profiles) {
            const PathProfile& p = profile.second;
            if (p.offset == 0) continue;
            const int64_t mirrored = wrapping_sub(0, p.offset);
            const bool found = std::any_of(path_profiles.begin(), path_profiles.end(), [&](const auto& entry) {
                const PathProfile& q = entry.second;
                return q.width == p.width && q.offset == mirrored && q.layer == p.layer;
            });
            if (!found) return false;
        }
        return true;
    }
    // The set drops the keys and any duplicates, and finds a mirror image by lookup instead of a
    // scan over the profiles.
    std::set<std::tuple<int64_t, int64_t, Layer>> profiles;
    for (const auto& [key, p] : path_profiles) profiles.emplace(p.width, p.offset, p.layer);
    for (const auto& [w, offset, layer] : profiles)
        if (offset != 0 && !profiles.count({w, wrapping_sub(0, offset), layer})) return false;
    return true;
}

PortSpec PortSpec::inverted() const {
    PortSpec result = scalar_copy();
    for (const auto& [key, p] : path_profiles)
        result.path_profiles.emplace(key, PathProfile{p.width, wrapping_sub(0, p.offset), p.layer});
    if (electrical_spec) result.electrical_spec = electrical_spec->inverted();
    return result;
}

PortSpec::LayerCoverage PortSpec::layer_coverage(int64_t window_width) const {
    LayerCoverage table;
    // The open window (-b, b); wrapping keeps damaged extreme values defined.
    int64_t b = wrapping_add(window_width, 1) / 2;
    for (const auto& [key, p] : path_profiles) {
        int64_t h = wrapping_add(p.width, 1) / 2;
        int64_t lo = wrapping_sub(p.offset, h);
        int64_t hi = wrapping_add(p.offset, h);
        // With b = 5, a profile of width 4 at offset 5 spans [3, 7] and is clipped to [3, 5]. At
        // offset 7 it starts at 5, outside the open window, and is dropped. A layer without a hit
        // gets no entry, so it cannot make two tables differ.
        if (hi > -b && lo < b) table[p.layer].push_back({std::max(lo, -b), std::min(hi, b)});
    }
    for (auto& [layer, intervals] : table) {
        // Sorting by lower end lets the merge look at the last interval alone. Touching intervals
        // join too: [-3, 0] and [0, 4] become [-3, 4].
        std::sort(intervals.begin(), intervals.end());
        std::vector<Interval> merged;
        for (const Interval& interval : intervals) {
            if (!merged.empty() && interval[0] <= merged.back()[1])
                merged.back()[1] = std::max(merged.back()[1], interval[1]);
            else
                merged.push_back(interval);
        }
        intervals = std::move(merged);
    }
    return table;
}

bool PortSpec::profile_matches(const PortSpec& other) const {
    if (this == &other) return true;
    if (num_modes != other.num_modes || added_solver_modes != other.added_solver_modes ||
        polarization != other.polarization || electrical() != other.electrical())
        return false;
    // Both tables must use the same window, since clipping at different edges would make equal
    // profiles differ. The two widths themselves need not agree.
    int64_t window = std::max(width, other.width);
    return layer_coverage(window) == other.layer_coverage(window);
}

PortSpec PortSpec::combined_with(const PortSpec& other, int64_t offset) const {
    PortSpec result = scalar_copy();
    if (electrical_spec) {
        CopyContext context;
        result.electrical_spec = ElectricalSpec::clone(*electrical_spec, context);
    }
    // Profiles from both sides are renumbered with one running index. Keeping the old keys could
    // make them collide, and emplace would then drop the later profile. Names are lost, and the
    // electrical part comes from this specification alone.
    uint64_t index = 0;
    for (const auto& [key, p] : path_profiles) result.path_profiles.emplace(positional_key(index++), p);
    for (const auto& [key, p] : other.path_profiles)
        result.path_profiles.emplace(positional_key(index++),
                                     PathProfile{p.width, wrapping_add(p.offset, offset), p.layer});
    return result;
}

}  // namespace velt
