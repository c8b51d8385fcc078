#pragma once
// Rectangular lattices among the origins of one compaction key: found in memory, or by passes
// over spill files when the origins did not fit in memory. Both find the same lattices: runs of
// equally spaced origins along one axis, stacked at a constant step along the other, with at
// least 4 points; the row pass comes first and the column pass takes what it left.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "geometry/primitives.h"
#include "layout/spill_files.h"

namespace velt::layout {

// Element (i, j), i < columns and j < rows, lies at (x0 + i * step_x, y0 + j * step_y).
struct Lattice {
    int64_t x0 = 0;
    int64_t y0 = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    int64_t step_x = 0;
    int64_t step_y = 0;
};

// Spill records (native byte order).
struct OriginRecord {
    int64_t x;
    int64_t y;
};
static_assert(sizeof(OriginRecord) == 16);

// `count` points on one line: u of the first point (`start`), the common v (`line`) and the u
// distance between neighbours (`step`).
struct RowRunRecord {
    int64_t start;
    int64_t line;
    int64_t step;
    uint64_t count;
};
static_assert(sizeof(RowRunRecord) == 32);

// (columns - 1) * step_x and (rows - 1) * step_y both fit the int64 range.
bool lattice_span_fits(uint32_t columns, uint32_t rows, int64_t step_x, int64_t step_y);

// One in-memory pass (rows along x, or columns along y) over the origins whose `used` flag is
// clear: appends the lattices found and sets the flags of the origins they take.
void detect_lattices(const std::vector<IntVec2>& origins, std::vector<char>& used, std::vector<Lattice>& lattices,
                     bool column_mode);

using LatticeCallback = std::function<bool(const Lattice&)>;

// One pass over a file of `count` OriginRecord: every lattice found goes to `callback` (false
// aborts the pass) and the origins no lattice covers come back in `leftovers`, rewound, sorted
// by the pass's order. False after an error (recorded) or a refused lattice, with no leftovers.
// `presorted` skips the sort of an input already in the pass's order. The input stays open.
bool compaction_sort(SpillFile& input, uint64_t count, bool column_mode, bool presorted,
                     const LatticeCallback& callback, SpillFile& leftovers, uint64_t& leftover_count,
                     ErrorHandler& error, const std::string& directory);

// Copies `count` OriginRecord from the source's position to the destination's.
bool copy_origins(SpillFile& source, uint64_t count, SpillFile& destination, ErrorHandler& error,
                  const std::string& context);

}  // namespace velt::layout
