/*
 * Holds the rules of a matching group outside its storage: which settings may be combined, which
 * tolerance applies, how the group is copied and how it prints. The enum codes are plain bytes
 * that index the name tables, and both the error messages and the printed form go through that
 * lookup. A tolerance of 0 means unset, so readers of the field should go through
 * effective_tolerance.
 */
#include "routing/matching/path_length_matching.h"

#include <set>

#include "base/text_format.h"
#include "core/interpolator.h"

namespace velt {

namespace {

// N is deduced from the table, so the bound follows when a name is added. With three names, code 3
// gives "" instead of reading past the end.
template <size_t N>
const char* matching_name_of_code(const char* const (&names)[N], uint8_t code) {
    return code < N ? names[code] : "";
}

// "(a, b)", "(a,)" for one element, "()" for none.
template <class T, class Format>
void matching_write_tuple(TextStream& out, const std::vector<T>& values, Format format) {
    out << '(';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out << ", ";
        out << format(values[i]);
    }
    // The comma after a single element is what makes Python read "(a,)" as a tuple and not as a
    // bracketed number.
    if (values.size() == 1) out << ',';
    out << ')';
}

std::string matching_number_text(double value) { return format_g(value); }

}  // namespace

const char* PathLengthMatching::objective_name(uint8_t code) { return matching_name_of_code(objective_names, code); }

const char* PathLengthMatching::bends_name(uint8_t code) { return matching_name_of_code(bends_names, code); }

double PathLengthMatching::default_tolerance(uint8_t objective) {
    if (objective == Phase) return 0.005;
    if (objective == GroupDelay) return 0.01;
    return 0.001;
}

double PathLengthMatching::effective_tolerance() const {
    return tolerance > 0 ? tolerance : default_tolerance(objective);
}

// Checks run from the nets to the numbers and stop at the first failure, so at most one error is
// reported per call. The counts of targets and offsets come last because they depend on the nets.
bool PathLengthMatching::validate(ErrorHandler& error) const {
    std::set<int64_t> seen;
    for (int64_t net : nets) {
        if (net < 0) {
            error.error("Net indices in 'nets' must be non-negative.");
            return false;
        }
        // insert reports in its second member whether the value was new, so one pass finds a
        // repeat.
        if (!seen.insert(net).second) {
            error.error("Net index " + std::to_string(net) + " repeated in 'nets'.");
            return false;
        }
    }
    if (frequency < 0) {
        error.error("'frequency' cannot be negative.");
        return false;
    }
    if (objective == Phase || objective == GroupDelay) {
        // Either source of the index is enough, and both may be set together. Writing !(frequency
        // > 0) also turns down a NaN here, which the test for a negative value lets through.
        if (!index && !(frequency > 0)) {
            error.error(std::string("Objective '") + objective_name(objective) +
                        "' requires 'index' -- an interpolator over curvature holding " +
                        (objective == Phase ? "n_eff" : "n_group") +
                        " values -- or 'frequency', to mode-solve one from the route's own cross-section.");
            return false;
        }
    } else if (objective == Length) {
        // Length needs neither setting, so giving one is an error rather than being silently
        // ignored.
        if (index) {
            error.error("'index' is only used by the optical objectives.");
            return false;
        }
        if (frequency != 0) {
            error.error("'frequency' is only used by the optical objectives.");
            return false;
        }
    }
    if (tolerance < 0) {
        error.error("'tolerance' cannot be negative.");
        return false;
    }
    if (min_gap < 0) {
        error.error("'min_gap' cannot be negative.");
        return false;
    }
    // A group without nets has no count to compare with, so its targets and offsets pass unchecked
    // here. With nets, an empty target or empty offsets pass as unset, and one target is shared.
    if (!nets.empty()) {
        const size_t n = nets.size();
        if (target.size() > 1 && target.size() != n) {
            error.error("'target' must be a single value or one value per net (" + std::to_string(n) + "), not " +
                        std::to_string(target.size()) + ".");
            return false;
        }
        if (!offsets.empty() && offsets.size() != n) {
            error.error("'offsets' must have one value per net (" + std::to_string(n) + "), not " +
                        std::to_string(offsets.size()) + ".");
            return false;
        }
    }
    return true;
}

std::shared_ptr<PathLengthMatching> PathLengthMatching::clone(CopyContext& context) const {
    auto copy = std::make_shared<PathLengthMatching>(*this);
    // The copy constructor leaves both groups pointing at the same interpolator; this line gives
    // the copy its own. Going through the context lets several groups cloned with one context go
    // on sharing a single copied index.
    copy->index = Interpolator::clone(index, context);
    return copy;
}

// The short form gives only the net count and the objective. The repr form leaves out offsets,
// frequency, min_gap and strict while they are at their defaults, and does not mention the index.
std::string PathLengthMatching::to_string(bool repr) const {
    TextStream out;
    if (!repr) {
        out << "PathLengthMatching " << nets.size() << " net(s), " << objective_name(objective);
        return out.str();
    }
    out << "PathLengthMatching(nets=";
    matching_write_tuple(out, nets, [](int64_t net) { return std::to_string(net); });
    out << ", target=";
    if (target.empty())
        out << "None";
    else if (target.size() == 1)
        out << matching_number_text(target[0]);
    else
        matching_write_tuple(out, target, matching_number_text);
    if (!offsets.empty()) {
        out << ", offsets=";
        matching_write_tuple(out, offsets, matching_number_text);
    }
    out << ", objective=\"" << objective_name(objective) << '"';
    if (frequency > 0) out << ", frequency=" << matching_number_text(frequency);
    // Prints the tolerance in force, so a phase group with none set shows 0.005 and not the stored
    // 0.
    out << ", tolerance=" << matching_number_text(effective_tolerance());
    out << ", bends=\"" << bends_name(bends) << '"';
    if (min_gap > 0) out << ", min_gap=" << matching_number_text(min_gap);
    if (strict) out << ", strict=True";
    out << ')';
    return out.str();
}

}  // namespace velt
