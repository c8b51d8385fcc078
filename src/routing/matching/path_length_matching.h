#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/copy_context.h"

namespace velt {

class Interpolator;

// One path-length matching group: which nets are matched, to what, measured how and under which
// constraints. Unset numbers are stored as 0.
class PathLengthMatching : public BaseType {
  public:
    enum Objective : uint8_t { Length = 0, Phase = 1, GroupDelay = 2 };
    enum Bends : uint8_t { Free = 0, EqualAdded = 1, Equal = 2 };

    static constexpr const char* objective_names[] = {"length", "phase", "group_delay"};
    static constexpr const char* bends_names[] = {"free", "equal_added", "equal"};

    std::vector<int64_t> nets;
    std::vector<double> target;
    std::vector<double> offsets;
    uint8_t objective = Length;
    std::shared_ptr<Interpolator> index;
    double frequency = 0.0;
    double tolerance = 0.0;
    uint8_t bends = Free;
    double min_gap = 0.0;
    bool strict = false;

    PathLengthMatching() : BaseType(PathLengthMatchingTag) {}
    PathLengthMatching(const PathLengthMatching& other) = default;
    PathLengthMatching& operator=(const PathLengthMatching&) = delete;

    // Name of an objective or bends code ("" for a code without one).
    static const char* objective_name(uint8_t code);
    static const char* bends_name(uint8_t code);
    // Tolerance of an objective when none is set: 0.001 for length, 0.005 for phase, 0.01 for
    // group delay.
    static double default_tolerance(uint8_t objective);
    // The set tolerance, or the objective's default when it is not above 0.
    double effective_tolerance() const;

    // Checks the group's invariants; the first failure is reported as an error and gives false.
    bool validate(ErrorHandler& error) const;

    // A new object with its own id, the same fields, the properties copied and the index
    // interpolator copied through the context (once per context).
    std::shared_ptr<PathLengthMatching> clone(CopyContext& context) const;

    std::string to_string(bool repr) const override;

    // Records.
    KELVARA_RECORD_ENTRY_POINTS(PathLengthMatching);
};

}  // namespace velt
