// The layout-event builder: units, cells and their unique names, placements with their
// repetitions, synthetic cells for repeated elements, the final name table and the cycle test.
#include "viewport/stream/scene_builder.h"

#include <cmath>
#include <quadmath.h>

#include "base/checked_math.h"
#include "geometry/vector.h"

namespace velt {


namespace {

// The integer rounded to the nearest binary128 value, ties to even.
__float128 builder_to_quad(const layout::ExactInteger& value) {
    // The sign is set aside and put back at the end, so a negative value rounds exactly as its
    // positive counterpart does.
    layout::ExactInteger magnitude = value < 0 ? layout::ExactInteger(-value) : value;
    // Zero has no highest set bit for msb to find, so it has to return here.
    if (magnitude == 0) return 0;
    const unsigned bits = unsigned(boost::multiprecision::msb(magnitude)) + 1;
    // A binary128 significand holds 113 bits. A 115-bit magnitude gives a shift of 2: its upper
    // 113 bits go into top and the lower 2 decide the rounding.
    const unsigned shift = bits > 113 ? bits - 113 : 0;
    layout::ExactInteger top = magnitude >> shift;
    if (shift > 0) {
        const layout::ExactInteger rest = magnitude - (top << shift);
        const layout::ExactInteger half = layout::ExactInteger(1) << (shift - 1);
        // With a shift of 2, half is 2: a rest of 3 rounds up, 1 rounds down, and 2 rounds up only
        // when top is odd. A carry out of the top bit gives 2^113, a power of two and so still
        // exact.
        if (rest > half || (rest == half && (top & 1) != 0)) ++top;
    }
    // As top is at most 2^113, each part converts to binary128 exactly and so does their sum; the
    // only rounding is the one done above.
    const uint64_t low = static_cast<uint64_t>(top & layout::ExactInteger(UINT64_MAX));
    const uint64_t high = static_cast<uint64_t>(top >> 64);
    __float128 result = __float128(high) * __float128(18446744073709551616.0) + __float128(low);
    // The cap keeps the shift within int. Any shift that large is already far beyond the binary128
    // exponent range and gives infinity, which set_units then rejects.
    result = ldexpq(result, int(std::min<unsigned>(shift, 100000)));
    return value < 0 ? -result : result;
}

// Whether a rounded lattice position lies within [-2^63, 2^63].
bool builder_position_in_range(double value) {
    if (!std::isfinite(value)) return false;
    const double rounded = std::round(value);
    return rounded >= -9223372036854775808.0 && rounded <= 9223372036854775808.0;
}

}  // namespace

// The default of units_factors is computed from units_scale, so units_scale must stay declared
// before it.
ViewportSceneBuilder::ViewportSceneBuilder(ErrorHandler& error, std::shared_ptr<Technology> technology_,
                                           std::optional<std::string> requested_top_cell_)
    : units_scale{layout::ExactInteger(0), layout::ExactInteger(1)},
      technology(std::move(technology_)),
      requested_top_cell(std::move(requested_top_cell_)),
      error_handler(&error) {}

ViewportSceneBuilder::~ViewportSceneBuilder() = default;

// Exact scale, integer factors and double describe one scale and must change together; coordinates
// converted earlier are not redone. False is returned when the quotient, as a double, is zero,
// negative, infinite or NaN, but the fields have been overwritten by then.
bool ViewportSceneBuilder::set_units(const layout::ExactRational& scale) {
    units_scale = scale;
    units_factors = layout::scale_factors(scale);
    units_scale_value = double(builder_to_quad(scale.numerator) / builder_to_quad(scale.denominator));
    return std::isfinite(units_scale_value) && units_scale_value > 0;
}

// Reached through convert once scale_by_nearest has declined the value; the description goes along
// for the error report.
bool ViewportSceneBuilder::convert_exactly(int64_t value, int64_t& out, const char* description) {
    return layout::scale_by_rational(value, units_scale, units_factors, INT64_MIN, INT64_MAX, out, *error_handler,
                                     description);
}

bool ViewportSceneBuilder::convert_points(const layout::detail::PointList& points, std::vector<IntVec2>& out,
                                          const char* description, bool& by_nearest) {
    out.resize(points.size());
    uint64_t largest = 0;
    // One pass finds the largest magnitude, so a single range test covers the whole list. Negating
    // in uint64_t lets INT64_MIN give 2^63 without signed overflow.
    for (const IntVec2& p : points)
        for (int64_t c : {p[0], p[1]}) largest = std::max(largest, c < 0 ? uint64_t(0) - uint64_t(c) : uint64_t(c));
    const layout::ScaleFactors& f = units_factors;
    // This can stay true when the product test below fails; the slower loop then converts the
    // points, and the caller still learns that the nearest integer alone applies.
    by_nearest = f.exact_up_to != 0 && largest <= f.exact_up_to;
    // With every product below 2^63 each coordinate is value * (+-nearest), as scale_by_nearest
    // gives it, and none can leave the int64 range.
    if (by_nearest && (unsigned __int128)largest * f.nearest < (unsigned __int128)(uint64_t(1) << 63)) {
        // With nearest 10 and negative false, the point (3, -7) becomes (30, -70).
        const int64_t factor = f.negative ? -int64_t(f.nearest) : int64_t(f.nearest);
        for (size_t i = 0; i < points.size(); ++i) out[i] = {points[i][0] * factor, points[i][1] * factor};
        return true;
    }
    // The first coordinate that fails ends the loop, leaving out at full size but only partly
    // converted.
    for (size_t i = 0; i < points.size(); ++i)
        if (!convert(points[i][0], out[i][0], description) || !convert(points[i][1], out[i][1], description))
            return false;
    return true;
}

uint64_t ViewportSceneBuilder::begin_cell(const std::string& name) {
    const uint64_t index = cells.size();
    Cell cell;
    cell.unique_name = cell_names.take(name);
    cell.name = name;
    cells.push_back(std::move(cell));
    // emplace keeps an existing entry, so of several cells with one name the first is the one
    // placements find by that name. The others are reachable by index and unique name.
    cell_index_by_name.emplace(name, index);
    cell_index_by_unique_name[cells.back().unique_name] = index;
    return index;
}

// Both kinds share one counter: a geometry cell numbered 0 is followed by a label cell numbered 1.
// The name is not entered in cell_index_by_name, so a placement cannot reach the cell by name.
// Appending may reallocate cells, so a reference to a Cell must not be kept across this call.
uint64_t ViewportSceneBuilder::make_synthetic_cell(bool label) {
    const uint64_t n = synthetic_cell_counter++;
    Cell cell;
    cell.name = (label ? "_KELVARA_VIEWPORT_LABEL_" : "_KELVARA_VIEWPORT_") + std::to_string(n);
    cell.unique_name = cell.name;
    cell.synthetic = true;
    const uint64_t index = cells.size();
    cell_names.hold(cell.name);
    cell_index_by_unique_name[cell.name] = index;
    cells.push_back(std::move(cell));
    return index;
}

bool ViewportSceneBuilder::fill_placement(int64_t x, int64_t y, const layout::detail::Repetition& repetition, Placement& placement) {
    ViewportPlacement& record = placement.record;
    if (!convert(x, record.origin[0], "layout placement coordinate") ||
        !convert(y, record.origin[1], "layout placement coordinate"))
        return false;
    // Multiplying in binary128 keeps a coordinate above 2^53 from being rounded before it is
    // scaled; the product is rounded to double once.
    auto lattice = [&](int64_t value) { return double(__float128(value) * __float128(units_scale_value)); };
    record.lattice_origin = {lattice(x), lattice(y)};
    if (repetition.kind == 2) {
        record.repetition_kind = 1;
        record.columns = uint32_t(repetition.offsets.size());
        record.rows = 1;
        placement.offsets.reserve(repetition.offsets.size());
        for (const IntVec2& offset : repetition.offsets) {
            // The absolute position is converted and the origin subtracted afterwards, so each
            // copy lands where a separate placement would. Where conversion rounds to nearest,
            // scale 0.4 with x 1 and offset 1 gives origin 0 and position 1, hence offset 1; the
            // offset converted alone would give 0.
            const __int128 sx = __int128(x) + offset[0], sy = __int128(y) + offset[1];
            if (!fits_int64(sx) || !fits_int64(sy)) return false;
            int64_t cx, cy;
            if (!convert(int64_t(sx), cx, "layout repeated placement coordinate") ||
                !convert(int64_t(sy), cy, "layout repeated placement coordinate"))
                return false;
            const __int128 dx = __int128(cx) - record.origin[0], dy = __int128(cy) - record.origin[1];
            if (!fits_int64(dx) || !fits_int64(dy)) return false;
            placement.offsets.push_back({int64_t(dx), int64_t(dy)});
        }
        return true;
    }
    record.repetition_kind = 0;
    record.columns = repetition.count_a;
    record.rows = repetition.count_b;
    // Steps stay fractional so that no error builds up along the lattice. At scale 1 a step of 10
    // with divisor 4 is 2.5 and column 100 lies at 250; a step rounded to 3 would put it at 300.
    record.column_step = {lattice(repetition.step_a[0]) / double(repetition.divisor_a),
                          lattice(repetition.step_a[1]) / double(repetition.divisor_a)};
    record.row_step = {lattice(repetition.step_b[0]) / double(repetition.divisor_b),
                       lattice(repetition.step_b[1]) / double(repetition.divisor_b)};
    // Both counts must be at least 1, since the unsigned subtraction wraps at 0.
    const uint32_t last_column = record.columns - 1, last_row = record.rows - 1;
    // Position is linear in column and row, so its extremes lie at the corners and testing these
    // four covers the whole lattice.
    const uint32_t corners[4][2] = {{0, 0}, {0, last_row}, {last_column, 0}, {last_column, last_row}};
    for (const auto& corner : corners) {
        for (int axis = 0; axis < 2; ++axis) {
            const double position = record.lattice_origin[axis] + double(corner[0]) * record.column_step[axis] +
                                    double(corner[1]) * record.row_step[axis];
            if (!builder_position_in_range(position)) {
                // An error already reported is kept as the first cause.
                if (!error_handler->failed())
                    error_handler->error("layout repetition endpoint exceeds the coordinate range");
                return false;
            }
        }
    }
    // A step beyond the int64 range (possible where a single column or row never reaches it)
    // saturates instead of converting out of range.
    if (record.column_step[1] == 0 && record.row_step[0] == 0)
        record.spacing = {round_to_int64(record.column_step[0]), round_to_int64(record.row_step[1])};
    return true;
}

// The child is kept by name with child_cell unset, so a cell may be placed before it is defined.
// The parent index must come from begin_cell, as it is used unchecked. A failed conversion leaves
// the parent cell unchanged.
bool ViewportSceneBuilder::placement(layout::detail::Placement&& event) {
    Placement entry;
    entry.child_name = std::move(event.name);
    entry.record.parent_cell = event.cell;
    entry.record.rotation = event.rotation;
    entry.record.scaling = event.magnification;
    entry.record.x_reflection = event.x_reflection;
    entry.record.reserved = event.source_position;
    if (!fill_placement(event.origin[0], event.origin[1], event.repetition, entry)) return false;
    cells[event.cell].placements.push_back(std::move(entry));
    return true;
}

// The event is accepted and dropped, as Cell has no field for properties.
void ViewportSceneBuilder::cell_properties(uint64_t, std::shared_ptr<Properties>&&) {}

// Replaces names by their entries in the map, then rebuilds the lookup tables, whose keys would
// otherwise be stale. Each string is looked up once: with 3 mapped to 7 and 7 to TOP, cell 3 ends
// as 7. Cell indices do not change, so a child_cell already set stays valid.
void ViewportSceneBuilder::resolve_cell_names(const std::unordered_map<std::string, std::string>& names) {
    for (Cell& cell : cells) {
        if (!cell.synthetic) {
            auto found = names.find(cell.name);
            if (found != names.end()) cell.name = found->second;
        }
    }
    for (Cell& cell : cells) {
        for (Label& label : cell.labels) {
            auto found = names.find(label.record.text);
            if (found != names.end()) label.record.text = found->second;
        }
        for (Placement& placement : cell.placements) {
            auto found = names.find(placement.child_name);
            if (found != names.end()) placement.child_name = found->second;
        }
    }
    cell_index_by_name.clear();
    cell_index_by_unique_name.clear();
    cell_names.clear();
    // Going in index order again gives a duplicated name to its first cell, as begin_cell did.
    for (uint64_t index = 0; index < cells.size(); ++index) {
        Cell& cell = cells[index];
        if (cell.synthetic) {
            cell_names.hold(cell.unique_name);
        } else {
            cell.unique_name = cell_names.take(cell.name);
            cell_index_by_name.emplace(cell.name, index);
        }
        cell_index_by_unique_name[cell.unique_name] = index;
    }
}

// A set child_cell wins over the name; its default, UINT64_MAX, fails the test and leads to the
// name lookup. Callers must compare the result with cells.size() before indexing.
uint64_t ViewportSceneBuilder::resolve_child(const Placement& placement) const {
    if (placement.child_cell < cells.size()) return placement.child_cell;
    auto found = cell_index_by_name.find(placement.child_name);
    return found == cell_index_by_name.end() ? cells.size() : found->second;
}

// Every cell serves as a root, because a cycle may be unreachable from any top cell.
bool ViewportSceneBuilder::has_dependency_cycle() const { return placement_cycle(nullptr); }

bool ViewportSceneBuilder::placement_cycle(const std::vector<uint64_t>* roots) const {
    // Depth first with an explicit stack (a file may nest cells far deeper than the call stack):
    // state 1 is a cell on the current chain, 2 one whose placements are all walked.
    std::vector<uint8_t> state(cells.size(), 0);
    std::vector<std::pair<uint64_t, uint64_t>> stack;  // cell, next placement
    const uint64_t root_count = roots ? roots->size() : cells.size();
    for (uint64_t k = 0; k < root_count; ++k) {
        const uint64_t root = roots ? (*roots)[k] : k;
        if (state[root] != 0) continue;
        state[root] = 1;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            // These are references into the stack, which push_back may reallocate, so next is
            // advanced before the push and neither is used after it.
            auto& [cell, next] = stack.back();
            if (next == cells[cell].placements.size()) {
                state[cell] = 2;
                stack.pop_back();
                continue;
            }
            const uint64_t child = resolve_child(cells[cell].placements[next++]);
            // A child that does not resolve cannot close a chain and is passed over.
            if (child >= cells.size()) continue;
            // A cell placing itself is caught here too. If A places B and C and both place D, the
            // second visit finds D in state 2, which is sharing and no cycle.
            if (state[child] == 1) return true;
            if (state[child] == 0) {
                state[child] = 1;
                stack.push_back({child, 0});
            }
        }
    }
    return false;
}

}  // namespace velt
