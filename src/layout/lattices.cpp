/*
 * Gathers points into rectangular lattices: equally spaced points on one line form a run, and
 * equal runs on evenly spaced lines form a lattice of at least four points. detect_lattices does
 * this in memory and marks the points it takes in `used`; compaction_sort does it over spill
 * files, passes lattices to a callback and writes the remaining points to `leftovers`. Both work
 * in (u, v), u along a run and v across the lines, so one algorithm serves row and column mode.
 * compaction_sort splits its sorted origins twice, and the second split must reproduce the first.
 */
#include "layout/lattices.h"

#include <algorithm>
#include <limits>

#include "base/checked_math.h"
#include "layout/exact_arithmetic.h"

namespace velt::layout {

namespace {

using int128 = __int128;

// Origin order of a pass: (y, x) in row mode, (x, y) in column mode.
struct OriginLess {
    bool column_mode;
    bool operator()(const OriginRecord& a, const OriginRecord& b) const {
        if (column_mode) return a.x != b.x ? a.x < b.x : a.y < b.y;
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    }
    static constexpr int key_words = 2;
    // Must rank the fields as operator() does. Word 0 is y in row mode, where true == false picks
    // r.y, and x in column mode; word 1 is the other coordinate.
    uint64_t key_word(const OriginRecord& r, int word) const {
        return signed_key_word((word == 0) == column_mode ? r.x : r.y);
    }
};

// Run order: start, count, step, line.
struct RunLess {
    // Start, count and step come first so that runs that can share a lattice are adjacent; line
    // comes last so that within such a group the lines ascend and their gaps can be compared in
    // one scan.
    bool operator()(const RowRunRecord& a, const RowRunRecord& b) const {
        if (a.start != b.start) return a.start < b.start;
        if (a.count != b.count) return a.count < b.count;
        if (a.step != b.step) return a.step < b.step;
        return a.line < b.line;
    }
    static constexpr int key_words = 4;
    uint64_t key_word(const RowRunRecord& r, int word) const {
        switch (word) {
            case 0: return signed_key_word(r.start);
            // The count is already unsigned, so it is its own key word; the signed fields go
            // through signed_key_word.
            case 1: return r.count;
            case 2: return signed_key_word(r.step);
            default: return signed_key_word(r.line);
        }
    }
};

constexpr size_t origin_run_capacity = spill_run_bytes / sizeof(OriginRecord);
constexpr size_t row_run_capacity = spill_run_bytes / sizeof(RowRunRecord);

// The lattice of a block of m runs of c points (first run at u = start, v = line, step along the
// run, line_step between runs), in the pass's orientation.
Lattice block_lattice(int64_t start, int64_t line, uint64_t c, uint64_t m, int64_t step, int64_t line_step,
                      bool column_mode) {
    if (column_mode) return {line, start, uint32_t(m), uint32_t(c), line_step, step};
    return {start, line, uint32_t(c), uint32_t(m), step, line_step};
}

bool block_fits(const Lattice& lattice) {
    return lattice_span_fits(lattice.columns, lattice.rows, lattice.step_x, lattice.step_y);
}

// One group of m runs (first run `first`, line step s): hands its lattice to the callback and
// writes the first point of each of its runs, (start, line), to the file of taken runs. False
// after an error or a refusal.
bool emit_lattice_group(const RowRunRecord& first, uint64_t m, int64_t s, bool column_mode,
                        const LatticeCallback& callback, SpillFile& taken, uint64_t& taken_count,
                        ErrorHandler& error) {
    const uint64_t c = first.count;
    // Tests c * m < 4 without a product that could overflow: (m + 3) / m is 4 / m rounded up. One
    // run needs 4 points, two or three runs need 2 each. A group that is too small is no error;
    // its points stay leftovers.
    if (c < (m + 3) / m) return true;
    // Checked before block_lattice, whose casts to uint32_t would otherwise drop the high bits
    // silently.
    if (m > UINT32_MAX || c > UINT32_MAX) {
        error.error("compact lattice dimensions exceed uint32 range");
        return false;
    }
    const Lattice lattice = block_lattice(first.start, first.line, c, m, first.step, s, column_mode);
    // A lattice too wide for int64 spans is passed over before anything reaches `taken`, so its
    // points also end up among the leftovers.
    if (!block_fits(lattice)) return true;
    if (!callback(lattice)) return false;
    std::vector<OriginRecord> buffer;
    buffer.reserve(spill_buffer_records);
    for (uint64_t r = 0; r < m; ++r) {
        // Computed in 128 bits because r * s, or its sum with the first line, could exceed int64
        // before the range check sees it.
        const int128 v = int128(first.line) + int128(r) * s;
        if (!fits_int64(v)) {
            error.error("compact lattice coordinate exceeds range");
            return false;
        }
        // Stored as (u, v) in the x and y fields whatever the mode, so in column mode these are
        // not real (x, y) origins. compaction_sort relies on this when it sorts and matches them.
        buffer.push_back(OriginRecord{first.start, int64_t(v)});
        // Flushes when the buffer is full and also at the last run, so no partly filled buffer is
        // left behind.
        if (buffer.size() == spill_buffer_records || r + 1 == m) {
            if (!taken.write(buffer.data(), buffer.size())) {
                error.error("compact lattice: unable to write temporary origin");
                return false;
            }
            taken_count += buffer.size();
            buffer.clear();
        }
    }
    return true;
}

// Splits origins, in the order of a pass, into maximal runs of equally spaced points on one line;
// a point that does not continue the current run starts the next one. Every run of two or more
// points starts at a (u, v) of its own: the runs of a line start at increasing u.
class RunSplitter {
  public:
    explicit RunSplitter(bool column_mode) : column_mode(column_mode) {}

    int64_t u_of(const OriginRecord& p) const { return column_mode ? p.y : p.x; }
    int64_t v_of(const OriginRecord& p) const { return column_mode ? p.x : p.y; }

    // True when p continues the current run (and joins it); false when p is to start a new one.
    bool extends(const OriginRecord& p) {
        // State changes only on success. The second point fixes the step, and later ones must
        // repeat it: u = 0, 1, 2, 4, 6 gives the run 0, 1, 2 with step 1, then 4 starts a new run
        // that 6 joins with step 2.
        int64_t d;
        if (length > 0 && v_of(p) == v_of(previous) && positive_difference(u_of(p), u_of(previous), d) &&
            (length == 1 || d == step)) {
            if (length == 1) step = d;
            ++length;
            previous = p;
            return true;
        }
        return false;
    }
    void start(const OriginRecord& p) {
        first = p;
        previous = p;
        length = 1;
        step = 0;
    }

    OriginRecord first{}, previous{};
    // Zero until the first start(), which makes extends() refuse the very first point; callers
    // also read it to see whether there is a run to finish.
    uint64_t length = 0;
    int64_t step = 0;

  private:
    bool column_mode;
};

}  // namespace

bool lattice_span_fits(uint32_t columns, uint32_t rows, int64_t step_x, int64_t step_y) {
    // Each factor fits in 64 bits, so the 128-bit product cannot overflow. Four points at step
    // 2^62 span 3 * 2^62, which is beyond int64 although every single step fits. Counts must be at
    // least 1, since 0 - 1 wraps to UINT32_MAX.
    int128 x = int128(uint32_t(columns - 1)) * step_x;
    int128 y = int128(uint32_t(rows - 1)) * step_y;
    return fits_int64(x) && fits_int64(y);
}

// `used` needs an entry for every origin. Entries already set are skipped and newly taken ones are
// set, so a second call in the other mode sees only what the first left. Lattices are appended to
// those already in the vector.
void detect_lattices(const std::vector<IntVec2>& origins, std::vector<char>& used, std::vector<Lattice>& lattices,
                     bool column_mode) {
    const int u = column_mode ? 1 : 0, v = 1 - u;
    std::vector<uint64_t> order;
    for (uint64_t i = 0; i < origins.size(); ++i)
        if (!used[i]) order.push_back(i);
    // Sorts indices rather than points, so a position in a run can be traced back to its entry in
    // `used`.
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        const IntVec2 &p = origins[a], &q = origins[b];
        return p[v] != q[v] ? p[v] < q[v] : p[u] < q[u];
    });
    auto coordinate = [&](size_t position, int axis) { return origins[order[position]][axis]; };

    // Runs: [first, first + count) of `order`.
    struct Run {
        int64_t start, line, step;
        size_t first, count;
    };
    std::vector<Run> runs;
    for (size_t line_begin = 0; line_begin < order.size();) {
        size_t line_end = line_begin + 1;
        while (line_end < order.size() && coordinate(line_end, v) == coordinate(line_begin, v)) ++line_end;
        size_t s = line_begin;
        while (s + 1 < line_end) {
            int64_t d;
            // A point whose successor gives no usable step is stepped over alone: it joins no run
            // and stays unused.
            if (!positive_difference(coordinate(s + 1, u), coordinate(s, u), d)) {
                ++s;
                continue;
            }
            // The pair s, s + 1 has already fixed d, so the scan goes on from the third point.
            size_t k = s + 2;
            while (k < line_end && int128(coordinate(k, u)) - coordinate(k - 1, u) == d) ++k;
            runs.push_back({coordinate(s, u), coordinate(s, v), d, s, k - s});
            // The point that broke the run may start the next one, but the last point of this run
            // is not reused, so runs share no points.
            s = k;
        }
        line_begin = line_end;
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.count != b.count) return a.count < b.count;
        if (a.step != b.step) return a.step < b.step;
        return a.line < b.line;
    });
    auto same_group = [&](const Run& a, const Run& b) {
        return a.start == b.start && a.count == b.count && a.step == b.step;
    };
    for (size_t group = 0; group < runs.size();) {
        size_t group_end = group + 1;
        while (group_end < runs.size() && same_group(runs[group], runs[group_end])) ++group_end;
        for (size_t i = group; i < group_end;) {
            size_t m = 1;
            int64_t s = 0;
            if (i + 1 < group_end && positive_difference(runs[i + 1].line, runs[i].line, s)) {
                m = 2;
                while (i + m < group_end && int128(runs[i + m].line) - runs[i + m - 1].line == s) ++m;
            } else {
                // A block of a single run has no line gap, so its line step is set to 0 whatever
                // the failed call left in s.
                s = 0;
            }
            const uint64_t c = runs[i].count;
            const Lattice lattice = block_lattice(runs[i].start, runs[i].line, c, m, runs[i].step, s, column_mode);
            // Four points are the minimum: one run of four or two runs of two pass, one run of
            // three does not. Runs of a rejected block keep their points unused.
            if (c * m >= 4 && block_fits(lattice)) {
                lattices.push_back(lattice);
                for (size_t r = i; r < i + m; ++r)
                    for (size_t p = runs[r].first; p < runs[r].first + runs[r].count; ++p) used[order[p]] = 1;
            }
            i += m;
        }
        group = group_end;
    }
}

// Copies from the source's current position, so the caller rewinds first. A short read counts as a
// failure, and a count of zero succeeds without touching either file.
bool copy_origins(SpillFile& source, uint64_t count, SpillFile& destination, ErrorHandler& error,
                  const std::string& context) {
    std::vector<OriginRecord> buffer(spill_buffer_records);
    while (count > 0) {
        const size_t chunk = size_t(std::min<uint64_t>(count, spill_buffer_records));
        if (source.read(buffer.data(), chunk) != chunk || !destination.write(buffer.data(), chunk)) {
            error.error(context + ": unable to copy temporary origins");
            return false;
        }
        count -= chunk;
    }
    return true;
}

// With `presorted`, the input must already be in this pass's origin order, because it is read as
// it stands. On success the leftovers are rewound and in that same order. On failure they stay
// closed with a count of 0, though the callback may already have received lattices.
bool compaction_sort(SpillFile& input, uint64_t count, bool column_mode, bool presorted,
                     const LatticeCallback& callback, SpillFile& leftovers, uint64_t& leftover_count,
                     ErrorHandler& error, const std::string& directory) {
    leftovers.close();
    leftover_count = 0;
    const OriginLess origin_less{column_mode};

    // The origins, sorted.
    SpillFile sorted_file;
    // Points at whichever file holds the sorted origins. That file is read twice, once to find
    // runs and once to write leftovers, so it must stay open until the end.
    SpillFile* sorted = &input;
    if (!presorted) {
        sorted_file =
            external_sort<OriginRecord>(input, count, origin_run_capacity, origin_less, error, "compact origin sort", directory);
        if (!sorted_file) return false;
        sorted = &sorted_file;
    } else if (!input.rewind()) {
        error.error("unable to rewind sorted compact origins");
        return false;
    }

    // The runs of evenly spaced origins along each line.
    SpillFile runs = SpillFile::create(directory);
    if (!runs) {
        error.error("unable to create compact row-run file");
        return false;
    }
    uint64_t run_count = 0;
    {
        RunSplitter splitter(column_mode);
        RecordReader<OriginRecord> origins(*sorted);
        // Returns true when the scan may go on, which includes a single point that is not recorded
        // as a run. Such points therefore cannot enter a lattice and come out as leftovers.
        auto end_run = [&]() {
            if (splitter.length < 2 || splitter.step < 1) return true;
            const RowRunRecord run{splitter.u_of(splitter.first), splitter.v_of(splitter.first), splitter.step,
                                   splitter.length};
            if (!runs.write_one(run)) {
                error.error("unable to write compact row run");
                return false;
            }
            ++run_count;
            return true;
        };
        for (uint64_t i = 0; i < count; ++i) {
            OriginRecord p;
            if (!origins.next(p)) {
                error.error("unable to read sorted compact origins");
                return false;
            }
            if (splitter.extends(p)) continue;
            if (splitter.length > 0 && !end_run()) return false;
            splitter.start(p);
        }
        // No later point closes the last run, so it is ended here.
        if (splitter.length > 0 && !end_run()) return false;
    }

    // The runs the lattices take, by their first point (u, v): a lattice takes whole runs, so
    // its origins are the points of those runs.
    SpillFile taken = SpillFile::create(directory);
    if (!taken) {
        error.error("unable to create compact coverage file");
        return false;
    }
    uint64_t taken_count = 0;

    // Lattices: groups of equal runs on evenly spaced lines.
    if (run_count > 0) {
        SpillFile sorted_runs =
            external_sort<RowRunRecord>(runs, run_count, row_run_capacity, RunLess{}, error, "compact row-run sort", directory);
        if (!sorted_runs) return false;
        runs.close();
        // Only the first run, the number of runs, the line step and the last line of the open
        // group are held, so memory does not grow with the group. This works because RunLess
        // brings its runs in one after another.
        RowRunRecord group_first{};
        uint64_t group_runs = 0;
        int64_t line_step = 0, last_line = 0;
        RecordReader<RowRunRecord> run_records(sorted_runs);
        for (uint64_t i = 0; i < run_count; ++i) {
            RowRunRecord run;
            if (!run_records.next(run)) {
                error.error("unable to read sorted compact row runs");
                return false;
            }
            bool joins = false;
            if (group_runs > 0 && run.start == group_first.start && run.count == group_first.count &&
                run.step == group_first.step) {
                int64_t d;
                // The second run sets the line step, and later runs must match it exactly. A run
                // that breaks the spacing closes the group and opens the next, as in
                // detect_lattices.
                if (group_runs == 1 && positive_difference(run.line, last_line, d)) {
                    line_step = d;
                    joins = true;
                } else if (group_runs > 1 && int128(run.line) - last_line == line_step) {
                    joins = true;
                }
            }
            if (joins) {
                ++group_runs;
            } else {
                if (group_runs > 0 &&
                    !emit_lattice_group(group_first, group_runs, group_runs == 1 ? 0 : line_step, column_mode, callback,
                                        taken, taken_count, error))
                    return false;
                group_first = run;
                group_runs = 1;
                line_step = 0;
            }
            last_line = run.line;
        }
        // The last group is still open when the records run out.
        if (group_runs > 0 &&
            !emit_lattice_group(group_first, group_runs, group_runs == 1 ? 0 : line_step, column_mode, callback,
                                taken, taken_count, error))
            return false;
    }
    runs.close();

    // Leftovers: the origins no lattice takes.
    SpillFile rest = SpillFile::create(directory);
    if (!rest) {
        error.error("unable to create compact leftover file");
        return false;
    }
    uint64_t rest_count = count;
    // With nothing taken, every origin is a leftover and a plain copy replaces the coverage sort
    // and second split.
    if (taken_count == 0) {
        if (!sorted->rewind()) {
            error.error("unable to rewind sorted compact origins");
            return false;
        }
        if (!copy_origins(*sorted, count, rest, error, "compact leftovers")) return false;
    } else {
        // The taken runs in the order the runs come in the sorted origins: (v, u) of their first point.
        SpillFile sorted_taken = external_sort<OriginRecord>(taken, taken_count, origin_run_capacity,
                                                             OriginLess{false}, error, "compact coverage sort",
                                                             directory);
        if (!sorted_taken) return false;
        taken.close();
        if (!sorted->rewind()) {
            error.error("unable to rewind sorted compact origins");
            return false;
        }
        OriginRecord pending{};
        // Counts the taken runs not yet matched, including the one in `pending`. At zero `pending`
        // still holds its old value, so it may be compared only while this is positive.
        uint64_t pending_left = taken_count;
        RecordReader<OriginRecord> taken_records(sorted_taken);
        auto next_pending = [&]() {
            if (pending_left == 0) return true;
            if (!taken_records.next(pending)) {
                error.error("unable to read compact coverage");
                return false;
            }
            return true;
        };
        if (!next_pending()) return false;
        rest_count = 0;
        std::vector<OriginRecord> buffer;
        buffer.reserve(spill_buffer_records);
        auto keep = [&](const OriginRecord& p) {
            buffer.push_back(p);
            ++rest_count;
            if (buffer.size() < spill_buffer_records) return true;
            if (!rest.write(buffer.data(), buffer.size())) {
                error.error("compact leftovers: unable to write temporary origin");
                return false;
            }
            buffer.clear();
            return true;
        };
        // The origins are split into runs again, as for the row runs above; a run's first point waits until
        // its second tells whether it starts a run, and a taken run is left out whole.
        RunSplitter splitter(column_mode);
        RecordReader<OriginRecord> origins(*sorted);
        bool run_taken = false;
        // Example: u = 0, 1, 2, 3, 9 on one line with the run at 0 taken. Point 0 waits, 1 makes
        // the length 2 and matches `pending`, 2 and 3 are dropped with the run, and 9 starts anew
        // and is kept at the end, so rest_count is 1.
        for (uint64_t i = 0; i < count; ++i) {
            OriginRecord p;
            if (!origins.next(p)) {
                error.error("unable to read compact origins during coverage subtraction");
                return false;
            }
            if (splitter.extends(p)) {
                // Decided once per run, at its second point, since only runs of two or more points
                // are recorded. If the run is not taken, the waiting first point is written before
                // p, which keeps the leftovers in order.
                if (splitter.length == 2) {
                    run_taken = pending_left > 0 && pending.x == splitter.u_of(splitter.first) &&
                                pending.y == splitter.v_of(splitter.first);
                    if (run_taken) {
                        --pending_left;
                        if (!next_pending()) return false;
                    } else if (!keep(splitter.first)) {
                        return false;
                    }
                }
                if (!run_taken && !keep(p)) return false;
                continue;
            }
            // Length 1 means the first point is still waiting and no second came; for longer runs
            // its fate was settled at the second point.
            if (splitter.length == 1 && !keep(splitter.first)) return false;
            splitter.start(p);
            run_taken = false;
        }
        if (splitter.length == 1 && !keep(splitter.first)) return false;
        if (!buffer.empty() && !rest.write(buffer.data(), buffer.size())) {
            error.error("compact leftovers: unable to write temporary origin");
            return false;
        }
        // A taken run that met no match would leave its points both in a lattice and among the
        // leftovers, so the whole pass fails instead.
        if (pending_left > 0) {
            error.error("compact coverage exceeds the source origin count");
            return false;
        }
    }
    taken.close();
    if (!rest.rewind()) {
        error.error("unable to rewind compact leftovers");
        return false;
    }
    // The outputs are set only after every step has succeeded.
    leftovers = std::move(rest);
    leftover_count = rest_count;
    return true;
}

}  // namespace velt::layout
