#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "base/text_format.h"
#include "core/units.h"
#include "routing/electrical/electrical_router.h"
#include "routing/electrical/open_heap.h"
#include "routing/electrical/route_geometry.h"

namespace velt {

// The records of the connection search, kept in the router's scratch between searches (named, so
// that the scratch may hold them).
namespace connection_search {

// A label in 32 bytes: its cost is that of the open entry that stands for it (the live cost while
// it waits), so it is not kept here; its track and the index of the label it came from fit 32 bits
// (the search holds fewer labels than that, see push_label).
struct SearchLabel {
    IntVec2 point{};
    int64_t via = -1;
    uint32_t track = 0;
    // The label it came from, `none` for a start label.
    uint32_t parent = none;

    static constexpr uint32_t none = UINT32_MAX;
};
static_assert(sizeof(SearchLabel) == 32);


// A live label of a track as the dominance walk reads it, without a visit to the label itself:
// its position along the track (y for vertical tracks, x otherwise), the other coordinate of its
// point, its cost, and its index with the top bit set when its point lies on the track's line.
struct PlacedLabel {
    int64_t position = 0;
    int64_t across = 0;
    int64_t cost = 0;
    uint64_t label = 0;

    static constexpr uint64_t on_line_flag = uint64_t(1) << 63;
    size_t index() const { return size_t(label & ~on_line_flag); }
    bool on_line() const { return (label & on_line_flag) != 0; }
};

// One search's record of a track, one pair of cache lines: the line, the cost and estimate taken
// from the router the first time they are asked for, and the track's live labels by position,
// equal positions in the order they came. Nearly every track holds at most three labels at a time,
// so those stay in the record itself; a track that needs more moves its labels to a list of the
// scratch for the rest of the search.
struct alignas(64) TrackRecord {
    static constexpr uint32_t held = 3;
    // The count of a record whose labels moved to a list.
    static constexpr uint32_t listed = UINT32_MAX;

    int64_t cost = 0;
    int64_t estimate = 0;
    int64_t coordinate = 0;
    // The number of labels held here, `listed` once they moved to a list; and 0 while they are
    // held here, else 1 + the index of their list.
    uint32_t count = 0;
    uint32_t list = 0;
    PlacedLabel labels[held];
};

}  // namespace connection_search

namespace {

using connection_search::goal_flag;
using connection_search::OpenHeap;
using connection_search::CompactEntries;
using connection_search::OpenEntry;
using connection_search::PlacedLabel;
using connection_search::SearchLabel;
using connection_search::TrackRecord;

// sqrt(2) - 1, the weight of the shorter side in the octile distance.
constexpr double octile_weight = 0.41421356237309515;

// The live cost of a label once its open entry has been taken: the label still lives, but no
// entry of the open list stands for it any more.
constexpr int64_t expanded_cost = INT64_MIN;

// ceil(d * sqrt(2)) of a whole length, the length of a 45-degree run of x extent d.
int64_t diagonal_length(int64_t d) { return int64_t(std::ceil(double(d) * sqrt2)); }

std::string user_text(int64_t value) { return format_g(to_user(value)); }

}  // namespace

struct ConnectionSearchScratch::State {
    std::vector<TrackRecord> records;
    // The label lists of the tracks that outgrew their records, the first `lists_used` in use.
    std::vector<std::vector<PlacedLabel>> lists;
    size_t lists_used = 0;
    std::vector<uint8_t> flags;
    // The tracks whose flags the last search wrote, which are the only ones not clear.
    std::vector<uint32_t> touched;
    std::vector<SearchLabel> labels;
    std::vector<int64_t> live_costs;
    CompactEntries open;
    std::vector<OpenEntry> wide_open;
    std::vector<size_t> pending;
};

ConnectionSearchScratch::ConnectionSearchScratch() = default;
ConnectionSearchScratch::~ConnectionSearchScratch() = default;
ConnectionSearchScratch::ConnectionSearchScratch(const ConnectionSearchScratch&) {}
ConnectionSearchScratch& ConnectionSearchScratch::operator=(const ConnectionSearchScratch&) { return *this; }

ConnectionSearchScratch::State& ConnectionSearchScratch::get() {
    if (!state_) state_ = std::make_unique<State>();
    return *state_;
}

namespace {

// The labels of a track held in its record, or in a list of the scratch, as the dominance walk
// reads and erases them.
struct RecordLabels {
    TrackRecord& record;
    PlacedLabel* data() const { return record.labels; }
    size_t size() const { return record.count; }
    void erase(size_t j) {
        std::copy(record.labels + j + 1, record.labels + record.count, record.labels + j);
        --record.count;
    }
};
struct ListLabels {
    std::vector<PlacedLabel>& list;
    PlacedLabel* data() const { return list.data(); }
    size_t size() const { return list.size(); }
    void erase(size_t j) { list.erase(list.begin() + std::ptrdiff_t(j)); }
};

// The index of the first of the count labels (ordered by position) whose position is not
// before(position) any more: a walk over the few labels a record holds, else a binary search.
template <typename Before>
[[gnu::always_inline]] inline size_t first_not_before(const PlacedLabel* held, size_t count, Before before) {
    size_t low = 0;
    if (count <= TrackRecord::held) {
        while (low < count && before(held[low].position)) ++low;
        return low;
    }
    return size_t(std::partition_point(held, held + count, [&](const PlacedLabel& e) { return before(e.position); }) -
                  held);
}
// The index of the first of the count labels at or after the position.
[[gnu::always_inline]] inline size_t first_at_or_after(const PlacedLabel* held, size_t count, int64_t position) {
    return first_not_before(held, count, [position](int64_t v) { return v < position; });
}
// The index of the first of the count (at least one) labels at or after the position, else of the
// last one: the label that the dominance walk examines first.
[[gnu::always_inline]] inline size_t first_examined(const PlacedLabel* held, size_t count, int64_t position) {
    if (count <= TrackRecord::held) {
        size_t j = 0;
        while (j + 1 < count && held[j].position < position) ++j;
        return j;
    }
    return std::min(first_at_or_after(held, count, position), count - 1);
}

// The dominance test of a new label against the live labels of its track, ordered by position:
// from the first label at or after the new one's position forward, then backward from the one
// before it. A label that the new one reaches as cheaply dies (its live cost becomes -1 and it
// leaves the track); a walk stops at the first label on the track's line that neither undercuts
// nor is undercut, and the new label is dropped as soon as one label reaches it as cheaply.
struct DominanceWalk {
    int64_t position = 0;
    int64_t across = 0;
    int64_t cost = 0;
    bool diagonal = false;
    int64_t* live_costs = nullptr;
    // The number of open entries that stand for dead labels.
    size_t* dead_open = nullptr;

    // Examines the label at j: true when the new label is dominated; otherwise the label is
    // erased when the new one undercuts it, and stop is set when the walk ends there.
    template <typename Labels>
    bool examine(Labels& set, size_t j, bool& erased, bool& stop) const {
        const PlacedLabel& other = set.data()[j];
        const int64_t dx = std::llabs(position - other.position);
        const int64_t d = diagonal ? diagonal_length(dx) : dx + std::llabs(across - other.across);
        erased = false;
        stop = false;
        if (cost >= other.cost + d) return true;
        if (other.cost >= cost + d) {
            int64_t& live = live_costs[other.index()];
            if (live != expanded_cost) ++*dead_open;
            live = -1;
            set.erase(j);
            erased = true;
            return false;
        }
        stop = other.on_line();
        return false;
    }

    // Whether the new label is dominated; the labels it undercuts on the way are gone either way.
    template <typename Labels>
    bool dominated(Labels set) const {
        const size_t low = first_at_or_after(set.data(), set.size(), position);
        bool erased = false, stop = false;
        for (size_t j = low; j < set.size();) {
            if (examine(set, j, erased, stop)) return true;
            if (stop) break;
            if (!erased) ++j;
        }
        // Entries before `low` are untouched by the forward walk; an erase moves the entry after
        // the removed one down to its index, so the walk goes on from the index it examined.
        for (size_t next = low; next > 0;) {
            const size_t j = next - 1;
            if (examine(set, j, erased, stop)) return true;
            if (stop) break;
            next = j;
        }
        return false;
    }
};

// The live labels of one track, ordered by position: in its record, or in a list of the scratch
// once more labels than the record holds are live at a time.
class TrackLabels {
  public:
    TrackLabels(TrackRecord& record, ConnectionSearchScratch::State& scratch)
        : record_(record), scratch_(scratch), list_(record.list ? &scratch.lists[record.list - 1] : nullptr) {}

    bool in_record() const { return list_ == nullptr; }
    RecordLabels record_labels() const { return {record_}; }
    ListLabels list_labels() const { return {*list_}; }
    const PlacedLabel* data() const { return list_ ? list_->data() : record_.labels; }
    size_t size() const { return list_ ? list_->size() : record_.count; }
    const PlacedLabel& operator[](size_t j) const { return data()[j]; }

    void insert(size_t j, const PlacedLabel& label) {
        if (!list_ && record_.count == TrackRecord::held) {
            if (scratch_.lists_used == scratch_.lists.size()) scratch_.lists.emplace_back();
            list_ = &scratch_.lists[scratch_.lists_used++];
            list_->assign(record_.labels, record_.labels + record_.count);
            record_.list = uint32_t(scratch_.lists_used);
            record_.count = TrackRecord::listed;
        }
        if (list_) {
            list_->insert(list_->begin() + std::ptrdiff_t(j), label);
            return;
        }
        std::copy_backward(record_.labels + j, record_.labels + record_.count, record_.labels + record_.count + 1);
        record_.labels[j] = label;
        ++record_.count;
    }

  private:
    TrackRecord& record_;
    ConnectionSearchScratch::State& scratch_;
    std::vector<PlacedLabel>* list_;
};

// What one search reads and keeps of each track: a byte of flags with the kind and what is known
// of the track, and its record (they stay the same for the whole search, as does the usability).
// Both live in the router's scratch: a search clears the flags that the last one wrote, and takes
// a track's kind with its usability, its line and empty labels the first time it touches it. The
// junctions are read from the router's flat store.
class SearchTracks {
  public:
    SearchTracks(const ElectricalRouter& router, ConnectionSearchScratch::State& scratch,
                 const JunctionStore& junctions, const IntVec2& end, const std::vector<IntBox>& goals)
        : router_(router),
          junctions_(junctions),
          end_(end),
          goals_(goals),
          scratch_(scratch),
          states_(scratch.records),
          flags_(scratch.flags),
          pending_(scratch.pending) {
        const size_t n = router.tracks.size();
        states_.resize(n);
        if (flags_.size() != n) {
            flags_.assign(n, 0);
        } else {
            for (uint32_t t : scratch.touched) flags_[t] = 0;
        }
        scratch.touched.clear();
        scratch.lists_used = 0;
    }

    // The junctions of track t, in the order of its junction lists.
    const JunctionRecord* junctions_begin(size_t t) const { return junctions_.records.data() + junctions_.begin[t]; }
    const JunctionRecord* junctions_end(size_t t) const { return junctions_.records.data() + junctions_.begin[t + 1]; }

    // The kind of a track whose usability is known.
    TrackKind kind(size_t t) const { return TrackKind((flags_[t] >> kind_shift) & kind_mask); }
    // The labels of track t; its line is known once they are asked for.
    TrackLabels labels(size_t t) {
        TrackRecord& s = states_[t];
        if (!(flags_[t] & labels_live)) {
            s.coordinate = router_.tracks[t].coordinate;
            s.count = 0;
            s.list = 0;
            flags_[t] |= labels_live;
        }
        return TrackLabels(s, scratch_);
    }
    int64_t coordinate(size_t t) const { return states_[t].coordinate; }
    // Asks for the first junctions of track t ahead of their use, as steps when the search reads
    // those.
    void prefetch_junctions(size_t t) const {
        const size_t first = junctions_.begin[t], last = junctions_.begin[t + 1];
        if (first == last) return;  // none (the store may hold none at all)
        const bool stepped = junctions_.stepped();
        const char* start = stepped ? reinterpret_cast<const char*>(junctions_.steps.data() + first)
                                    : reinterpret_cast<const char*>(junctions_.records.data() + first);
        const size_t bytes = (last - first) * (stepped ? sizeof(JunctionStep) : sizeof(JunctionRecord));
        // Every line of them, up to eight.
        const uintptr_t line = reinterpret_cast<uintptr_t>(start) & ~uintptr_t(63);
        const uintptr_t stop = std::min(reinterpret_cast<uintptr_t>(start) + bytes, line + 8 * 64);
        for (uintptr_t a = line; a < stop; a += 64) __builtin_prefetch(reinterpret_cast<const void*>(a));
    }
    // Asks for the record of track t ahead of its use.
    void prefetch(size_t t) const {
        const char* record = reinterpret_cast<const char*>(&states_[t]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + 64);
    }

    // Whether track t is usable; the kind, and the cost of a usable track, are known from then on.
    // Every other flag of a track is set after this one.
    bool usable(size_t t) {
        uint8_t& f = flags_[t];
        if (!(f & usable_known)) {
            const bool open = router_.track_usable(t);
            if (open) states_[t].cost = router_.track_cost(t);
            // Listed before it is marked, so that a failing list never leaves a mark the next
            // search would not clear.
            scratch_.touched.push_back(uint32_t(t));
            f |= uint8_t(usable_known | (open ? usable_bit : 0) | (uint8_t(router_.tracks[t].kind) << kind_shift));
        }
        return f & usable_bit;
    }
    // The estimate from the track's box, Manhattan; for searches without diagonal tracks.
    int64_t box_estimate(size_t t) {
        TrackRecord& s = states_[t];
        if (!(flags_[t] & estimate_known)) {
            s.estimate = search_estimate(router_.tracks[t].box(), end_, goals_, false);
            flags_[t] |= estimate_known;
        }
        return s.estimate;
    }

    // Whether the search may pass junction j of track t: its other track usable, the junction
    // not taken by another group's own metal, and a turn inside the turn window when there is one.
    bool junction_open(size_t t, const JunctionRecord& j) { return junction_open(t, j.track, j.owner, j.point); }
    bool junction_open(size_t t, size_t u, int32_t owner, const IntVec2& point) {
        const ElectricalRouter& r = router_;
        if (!usable(u)) return false;
        if (owner != -1 && int64_t(owner) != r.current_group) return false;
        if (r.turn_window && kind(u) != kind(t)) {
            const int64_t along = point[r.turn_axis == 0 ? 0 : 1];
            if (along < r.turn_low || along > r.turn_high) return false;
        }
        return true;
    }

    // Whether some end track is reachable from the usable start tracks through open junctions.
    bool end_reachable(const std::vector<size_t>& starts, const std::vector<bool>& end_track) {
        std::vector<size_t>& pending = pending_;
        pending.clear();
        for (size_t t : starts)
            if (!(flags_[t] & seen_bit) && usable(t)) {
                flags_[t] |= seen_bit;
                pending.push_back(t);
            }
        while (!pending.empty()) {
            const size_t t = pending.back();
            pending.pop_back();
            if (end_track[t]) return true;
            for (const JunctionRecord* j = junctions_begin(t), *last = junctions_end(t); j != last; ++j) {
                const size_t u = j->track;
                if ((flags_[u] & seen_bit) || !junction_open(t, *j)) continue;
                flags_[u] |= seen_bit;
                pending.push_back(u);
            }
        }
        return false;
    }

    // Per track one byte of what is known and the track's kind in its top bits, kept apart from the
    // records so that the tests of a junction walk read a small dense array.
    static constexpr uint8_t usable_known = 1, usable_bit = 2, estimate_known = 8, seen_bit = 16;
    static constexpr int kind_shift = 5;
    static constexpr uint8_t kind_mask = 3, labels_live = 128;

    // The flags and records, for the junction visits that read them in place.
    const uint8_t* flag_data() const { return flags_.data(); }
    const TrackRecord* record_data() const { return states_.data(); }
    const std::vector<std::vector<PlacedLabel>>& label_lists() const { return scratch_.lists; }
    // Learns whether track t is usable (and so its cost); returns its flags.
    [[gnu::noinline]] uint8_t settle(size_t t) {
        usable(t);
        return flags_[t];
    }

  private:

    const ElectricalRouter& router_;
    const JunctionStore& junctions_;
    IntVec2 end_;
    const std::vector<IntBox>& goals_;
    ConnectionSearchScratch::State& scratch_;
    std::vector<TrackRecord>& states_;
    std::vector<uint8_t>& flags_;
    std::vector<size_t>& pending_;
};

// The state of one connection search: labels, their per-track lists ordered by position, and the
// open heap.
class RouteSearch {
  public:
    RouteSearch(const ElectricalRouter& router, ConnectionSearchScratch::State& scratch, SearchTracks& known,
                const IntVec2& end, std::vector<IntBox> goals)
        : labels(scratch.labels),
          live_costs(scratch.live_costs),
          open(scratch.open, scratch.wide_open),
          router_(router),
          known_(known),
          end_(end),
          goals_(std::move(goals)) {
        labels.clear();
    }

    std::vector<SearchLabel>& labels;
    // The cost of each label while it lives, -1 once a cheaper label has undercut it: a dense
    // array, so that telling stale heap entries apart does not read the labels. It holds at least
    // as many entries as there are labels, grown ahead in steps and kept between searches; those
    // past the last label mean nothing.
    std::vector<int64_t>& live_costs;
    OpenHeap open;
    // The number of open entries whose labels have died since they were pushed.
    size_t dead_open = 0;

    // Drops the open entries of dead labels once they make up half the open list, so that the
    // heap is not moved for each of them as it comes to the top. An entry is dropped exactly when
    // taking it would skip it, so the entries taken are the same.
    void drop_dead_entries() {
        if (dead_open < 64 || 2 * dead_open < open.size()) return;
        const int64_t* live = live_costs.data();
        open.remove_unless([live](const OpenEntry& e) { return (e.index & goal_flag) || e.g == live[e.index]; });
        dead_open = 0;
    }

    // Adds a label unless a label of the track already reaches its point as cheaply; labels it
    // undercuts die.
    void push_label(size_t track, IntVec2 point, int64_t cost, int64_t parent, int64_t via) {
        const TrackKind kind = known_.kind(track);
        TrackLabels set = known_.labels(track);
        const int64_t line = known_.coordinate(track);
        const bool vertical = kind == TrackKind::vertical;
        const int64_t position = vertical ? point[1] : point[0], across = vertical ? point[0] : point[1];
        const DominanceWalk walk{position, across, cost, is_diagonal(kind), live_costs.data(), &dead_open};
        if (set.in_record() ? walk.dominated(set.record_labels()) : walk.dominated(set.list_labels())) return;
        const size_t index = labels.size();
        // A label's index must fit the parent field of the labels after it, below `none`.
        if (index >= SearchLabel::none) throw std::length_error("The connection search holds too many labels.");
        labels.push_back({point, via, uint32_t(track), parent < 0 ? SearchLabel::none : uint32_t(parent)});
        if (index == live_costs.size()) live_costs.resize(2 * index + 256);
        live_costs[index] = cost;
        const uint64_t flag = line_value(kind, point) == line ? PlacedLabel::on_line_flag : 0;
        // After the labels at equal positions, which came first.
        set.insert(first_not_before(set.data(), set.size(), [position](int64_t v) { return v <= position; }),
                   PlacedLabel{position, across, cost, uint64_t(index) | flag});
        const int64_t h = router_.diagonal
                              ? search_estimate(IntBox{point[0], point[1], point[0], point[1]}, end_, goals_, true)
                              : known_.box_estimate(track);
        open.push({cost + h, cost, uint64_t(index)});
        // A label that goes straight to the top is most often the next one expanded: its
        // junctions are asked for now, while the rest of this expansion runs.
        if (open.top_label() == index) known_.prefetch_junctions(track);
    }

  private:
    const ElectricalRouter& router_;
    SearchTracks& known_;
    IntVec2 end_;
    std::vector<IntBox> goals_;
};

// The offers of labels across the junctions of one expanded label. What every offer reads is
// copied here first, so that it stays in registers over the junctions of the expansion instead of
// being read again through the search's objects after each write.
struct JunctionOffers {
    const uint8_t* flags;
    const TrackRecord* records;
    // The label lists of the tracks that outgrew their records (the list of lists may grow).
    const std::vector<std::vector<PlacedLabel>>& lists;
    SearchTracks& known;
    RouteSearch& search;
    // The expanded label's track kind and index.
    TrackKind kind;
    int64_t parent;
    int64_t via_cost;
    int64_t group;
    bool turn_window;
    size_t turn_axis;
    int64_t turn_low;
    int64_t turn_high;

    JunctionOffers(const ElectricalRouter& router, SearchTracks& tracks, RouteSearch& route_search, TrackKind from,
                   size_t label, int64_t via)
        : flags(tracks.flag_data()),
          records(tracks.record_data()),
          lists(tracks.label_lists()),
          known(tracks),
          search(route_search),
          kind(from),
          parent(int64_t(label)),
          via_cost(via),
          group(router.current_group),
          turn_window(router.turn_window),
          turn_axis(router.turn_axis == 0 ? 0 : 1),
          turn_low(router.turn_low),
          turn_high(router.turn_high) {}

    // A label on track u at junction point (x, y), reached at cost `reached` (the label's cost and the
    // way along the expanded track), unless the junction is closed: u unusable, taken by another
    // group's own metal, or a turn outside the turn window. The track's kind change, the via and
    // u's cost are added; a label that the first label the dominance walk would examine reaches
    // as cheaply is refused at once, without the walk.
    // `windowed` false: the search has no turn window, which is then not tested.
    template <bool windowed = true>
    [[gnu::always_inline]] void offer(size_t u, int64_t x, int64_t y, int64_t reached, int64_t via, int32_t owner) {
        uint8_t f = flags[u];
        // The usable bit is only ever set with the known one.
        if (!(f & SearchTracks::usable_bit)) {
            if (f & SearchTracks::usable_known) return;
            f = known.settle(u);
            if (!(f & SearchTracks::usable_bit)) return;
        }
        if (owner != -1 && int64_t(owner) != group) return;
        const TrackKind next_kind = TrackKind((f >> SearchTracks::kind_shift) & SearchTracks::kind_mask);
        if (windowed && turn_window && next_kind != kind) {
            const int64_t along = turn_axis == 0 ? x : y;
            if (along < turn_low || along > turn_high) return;
        }
        const TrackRecord& record = records[u];
        const int64_t cost = reached + (next_kind != kind ? 1 : 0) + (via != -1 ? via_cost : 0) + record.cost;
        if (f & SearchTracks::labels_live) {
            // One test for the common case of 1 to `held` labels in the record.
            const size_t count = record.count;
            if (count - 1 < TrackRecord::held) {
                if (first_dominates(record.labels, count, next_kind, x, y, cost)) return;
            } else if (count == TrackRecord::listed) {
                const std::vector<PlacedLabel>& list = lists[record.list - 1];
                if (!list.empty() && first_dominates(list.data(), list.size(), next_kind, x, y, cost)) return;
            }
        }
        search.push_label(u, IntVec2{x, y}, cost, parent, via);
    }

    // Whether the first label that the dominance walk of push_label would examine among the count
    // (at least one) labels of a track reaches the point (x, y) as cheaply: the walk would drop the new
    // label there before changing anything.
    [[gnu::always_inline]] static bool first_dominates(const PlacedLabel* held, size_t count, TrackKind kind,
                                                       int64_t x, int64_t y, int64_t cost) {
        const bool vertical = kind == TrackKind::vertical;
        const int64_t position = vertical ? y : x, across = vertical ? x : y;
        const PlacedLabel& other = held[first_examined(held, count, position)];
        const int64_t dx = std::llabs(position - other.position);
        const int64_t d = is_diagonal(kind) ? diagonal_length(dx) : dx + std::llabs(across - other.across);
        return cost >= other.cost + d;
    }
};

void search_failure(ErrorHandler& error, std::string text) { error.error(std::move(text)); }

// Whether a start and an end track share a part of the graph that no own metal takes.
bool freely_joined(const JunctionStore& store, const std::vector<size_t>& starts, const std::vector<size_t>& ends) {
    const std::vector<uint32_t>& part = store.free_component;
    for (size_t s : starts)
        for (size_t e : ends)
            if (s < part.size() && e < part.size() && part[s] != JunctionStore::taken && part[s] == part[e])
                return true;
    return false;
}

}  // namespace

int64_t search_estimate(const IntBox& box, const IntVec2& point, const std::vector<IntBox>& goals, bool octile) {
    auto value = [&](int64_t dx, int64_t dy) {
        if (!octile) return dx + dy;
        return std::max(dx, dy) + int64_t(std::floor(double(std::min(dx, dy)) * octile_weight));
    };
    if (goals.empty()) {
        const int64_t dx =
            point[0] > box.max[0] ? point[0] - box.max[0] : (point[0] < box.min[0] ? box.min[0] - point[0] : 0);
        const int64_t dy =
            point[1] > box.max[1] ? point[1] - box.max[1] : (point[1] < box.min[1] ? box.min[1] - point[1] : 0);
        return value(dx, dy);
    }
    int64_t best = INT64_MAX;
    for (const IntBox& g : goals) {
        const int64_t dx =
            g.max[0] < box.min[0] ? box.min[0] - g.max[0] : (box.max[0] < g.min[0] ? g.min[0] - box.max[0] : 0);
        const int64_t dy =
            g.max[1] < box.min[1] ? box.min[1] - g.max[1] : (box.max[1] < g.min[1] ? g.min[1] - box.max[1] : 0);
        best = std::min(best, value(dx, dy));
    }
    return best;
}

std::vector<size_t> ElectricalRouter::endpoint_tracks(int64_t x, int64_t y, size_t layer) const {
    std::vector<size_t> result;
    if (layer >= mesh.rules.size()) return result;
    const int64_t w = mesh.rules[layer].width, s = mesh.rules[layer].spacing, h = w / 2;
    // Straight tracks within w + s across of the point, diagonal ones through it.
    const int64_t r = saturating_add(w, s);
    for (size_t t : tracks_near(layer, box_around(x, y, r, r), false)) {
        const RoutingTrack& track = tracks[t];
        if (track.layer != layer || !track_usable(t)) continue;
        if (is_diagonal(track.kind)) {
            if (endpoint_kind != -1) continue;
            if (line_value(track.kind, {x, y}) != track.coordinate) continue;
            if (x < track.x0 || x > track.x1 || y < track.y0 || y > track.y1) continue;
            result.push_back(t);
            continue;
        }
        const bool horizontal = track.kind == TrackKind::horizontal;
        if (endpoint_kind == 0 && (horizontal || track.coordinate != x)) continue;
        if (endpoint_kind > 0 && (!horizontal || track.coordinate != y)) continue;
        const int64_t along = horizontal ? x : y;
        if (horizontal ? (along < track.x0 || along > track.x1) : (along < track.y0 || along > track.y1)) continue;
        const int64_t b = horizontal ? y : x, c = track.coordinate;
        if (std::llabs(c - b) > w + s) continue;
        IntBox stub{x - h, y - h, x + h, y + h};
        if (horizontal) {
            stub.min[1] = std::min(b, c) - h;
            stub.max[1] = std::max(b, c) + h;
        } else {
            stub.min[0] = std::min(b, c) - h;
            stub.max[0] = std::max(b, c) + h;
        }
        if (!box_clear(stub, layer)) continue;
        const std::vector<IntVec2> outline = box_outline(stub);
        bool touched = false;
        for (const MetalPiece& piece : metal_pieces) {
            if (piece.layer != layer || int64_t(piece.group) == current_group) continue;
            if (!overlaps_strictly(piece.box, stub)) continue;
            if (piece.touches(outline)) {
                touched = true;
                break;
            }
        }
        if (!touched) result.push_back(t);
    }
    return result;
}

std::string ElectricalRouter::describe_blocker(int64_t x, int64_t y, size_t layer) const {
    if (layer >= mesh.rules.size()) return {};
    const int64_t s = mesh.rules[layer].spacing, reach = mesh.rules[layer].width + 2 * s;
    const IntBox window{x - reach, y - reach, x + reach, y + reach};
    int64_t best = reach + 1;
    std::string text;
    auto consider = [&](const IntBox& box, const std::string& what) {
        const int64_t distance = std::max({int64_t(0), box.min[0] - x, x - box.max[0], box.min[1] - y, y - box.max[1]});
        if (distance >= best) return;
        best = distance;
        text = what + " at (" + user_text(box.min[0]) + ", " + user_text(box.min[1]) + ") to (" +
               user_text(box.max[0]) + ", " + user_text(box.max[1]) + ")";
    };
    if (layer < mesh.obstacle_boxes.size())
        mesh.visit_boxes(layer, window, [&](size_t j) {
            const IntBox& grown = mesh.obstacle_boxes[layer][j];
            if (overlaps_strictly(grown, window)) consider(grown.grown(-s), "the obstacle");
            return false;
        });
    for (const MetalPiece& piece : metal_pieces) {
        if (piece.layer != layer || int64_t(piece.group) == current_group) continue;
        if (overlaps_strictly(piece.box, window))
            consider(piece.box.grown(-s), "net " + std::to_string(piece.group) + "'s metal");
    }
    return text;
}

ElectricalRoute ElectricalRouter::search_route(const ConnectionRequest& request, std::vector<int64_t>& out,
                                               ErrorHandler& error) const {
    out.clear();
    if (std::max(request.start_layer, request.end_layer) >= mesh.rules.size()) {
        search_failure(error, "Routing layer index is out of range.");
        return {};
    }
    // A negative via cost makes a via and its way back a cycle of falling cost, which the search
    // would follow without end.
    if (request.via_cost < 0) {
        search_failure(error, "Via cost may not be negative.");
        return {};
    }
    std::vector<IntBox> goals;
    for (const Polygon& polygon : request.end_conductors) {
        const IntBox b = bounds_of_points(polygon.vertices);
        goals.push_back(b);
    }
    auto tracks_of = [&](const IntVec2& point, size_t layer, const std::vector<Polygon>& conductors) {
        if (conductors.empty()) return endpoint_tracks(point[0], point[1], layer);
        std::vector<size_t> found;
        IntVec2 joined{};
        // Only straight tracks whose box meets a conductor's bounds can join it.
        std::vector<size_t> near;
        for (const Polygon& polygon : conductors) {
            const IntBox b = bounds_of_points(polygon.vertices);
            const std::vector<size_t> some = tracks_near(layer, b, true);
            near.insert(near.end(), some.begin(), some.end());
        }
        std::sort(near.begin(), near.end());
        near.erase(std::unique(near.begin(), near.end()), near.end());
        for (size_t t : near)
            if (tracks[t].layer == layer && track_usable(t) && tracks[t].join_point(conductors, point, joined))
                found.push_back(t);
        return found;
    };
    auto unreachable = [&](const IntVec2& point, size_t layer, const std::vector<Polygon>& conductors) {
        if (!conductors.empty()) {
            search_failure(error, "No track reaches the conductor this route was to join.");
            return;
        }
        const std::string blocker = describe_blocker(point[0], point[1], layer);
        search_failure(error, "Routing endpoint (" + user_text(point[0]) + ", " + user_text(point[1]) +
                                  ") cannot be reached: " +
                                  (blocker.empty() ? std::string("no track runs through it.")
                                                   : "no track leaves it clear of " + blocker + "."));
    };
    const std::vector<size_t> starts = tracks_of(request.start, request.start_layer, request.start_conductors);
    if (starts.empty()) {
        unreachable(request.start, request.start_layer, request.start_conductors);
        return {};
    }
    const std::vector<size_t> ends = tracks_of(request.end, request.end_layer, request.end_conductors);
    if (ends.empty()) {
        unreachable(request.end, request.end_layer, request.end_conductors);
        return {};
    }

    std::vector<bool> end_track(tracks.size(), false);
    for (size_t t : ends) end_track[t] = true;
    // Every track that the label search can reach ends up holding a live label that is popped,
    // so the search fails exactly when no end track is reachable. A walk over the junctions under
    // the same tests finds that at a fraction of the cost of a search that would take labels over
    // everything it reaches before the heap runs dry; it is taken once the search runs long.
    // The junction lists laid out flat, or laid out here when they were set by hand since.
    JunctionStore own_store;
    const JunctionStore* store = &junction_store;
    if (!search_scratch.junctions_current && !junctions_indexed()) {
        own_store = laid_out_junctions();
        store = &own_store;
    }
    ConnectionSearchScratch::State& scratch = search_scratch.get();
    SearchTracks known(*this, scratch, *store, request.end, goals);
    RouteSearch search(*this, scratch, known, request.end, goals);
    for (size_t t : starts) {
        if (!known.usable(t)) continue;
        const bool off = request.start_conductors.empty() &&
                         line_value(tracks[t].kind, request.start) != tracks[t].coordinate;
        search.push_label(t, request.start, off ? 1 : 0, -1, -1);
    }

    // A search that has not ended after a share of the tracks' worth of expansions walks once to
    // see whether it can end at all; short searches never pay for the walk.
    // Nor when a start and an end track lie in one part of the graph that own metal leaves free:
    // the search then ends on a route.
    const size_t walk_after = std::max(size_t(256), tracks.size() / 8);
    size_t expanded = 0;
    bool walked = bundle_mask.empty() && !turn_window && freely_joined(*store, starts, ends);
    int64_t last = -1;
    const bool stepped = store->stepped();
    while (!search.open.empty()) {
        search.drop_dead_entries();
        // Every entry left may have been dead: taking them one by one would have ended here too.
        if (search.open.empty()) break;
        const OpenEntry top = search.open.top();
        search.open.pop();
        // The entry on top now is likely the next one taken: its label is asked for while this one
        // is expanded (and its junctions once that is done).
        if (!search.open.empty()) {
            const size_t next = size_t(search.open.top_label());
            __builtin_prefetch(&search.live_costs[next]);
            __builtin_prefetch(&search.labels[next]);
        }
        if (top.index & goal_flag) {
            last = int64_t(top.index & ~goal_flag);
            break;
        }
        const size_t i = size_t(top.index);
        if (top.g != search.live_costs[i]) {
            if (search.dead_open != 0) --search.dead_open;
            continue;
        }
        search.live_costs[i] = expanded_cost;
        const SearchLabel label = search.labels[i];
        // The label's cost, which its live entry holds.
        const int64_t label_cost = top.g;
        const TrackKind kind = known.kind(label.track);
        const bool slanted = is_diagonal(kind);
        if (!walked && ++expanded > walk_after) {
            walked = true;
            if (!known.end_reachable(starts, end_track)) break;
        }
        if (end_track[label.track]) {
            const RoutingTrack& track = tracks[label.track];
            bool reached = true;
            int64_t c = label_cost;
            if (request.end_conductors.empty()) {
                if (slanted) {
                    c += diagonal_length(std::llabs(request.end[0] - label.point[0]));
                } else {
                    c += search_estimate({label.point[0], label.point[1], label.point[0], label.point[1]},
                                         request.end, {}, diagonal);
                    if (line_value(track.kind, request.end) != track.coordinate) c += 1;
                }
            } else {
                IntVec2 joined{};
                reached = track.join_point(request.end_conductors, label.point, joined);
                if (reached)
                    c += slanted ? diagonal_length(std::llabs(joined[0] - label.point[0]))
                                 : std::llabs(joined[0] - label.point[0]) + std::llabs(joined[1] - label.point[1]);
            }
            if (reached) search.open.push({c, c, uint64_t(i) | goal_flag});
        }
        JunctionOffers offers(*this, known, search, kind, i, request.via_cost);
        auto visit = [&](size_t u, const IntVec2& q, int64_t via, int32_t owner) {
            const int64_t dx = std::llabs(q[0] - label.point[0]), dy = std::llabs(q[1] - label.point[1]);
            offers.offer(u, q[0], q[1], label_cost + (slanted ? diagonal_length(dx) : dx + dy), via, owner);
        };
        // The junctions of the entry on top are asked for before this expansion as well as after
        // it: when it is still the top then, they have had this expansion's time to come.
        if (!search.open.empty()) known.prefetch_junctions(search.labels[size_t(search.open.top_label())].track);
        // The records of the tracks across are read next, each from a place of its own.
        const size_t first = store->begin[label.track], end = store->begin[label.track + 1];
        // Steps along a horizontal or vertical track: the way across from the label to the line is
        // the same for every junction, and the junction's point is (position, line) or (line,
        // position), so that only the distance along the line is measured per junction.
        const JunctionStep* steps = store->steps.data();
        auto straight_steps = [&](auto vertical_kind, auto windowed_kind) {
            constexpr bool vertical = decltype(vertical_kind)::value;
            constexpr bool windowed = decltype(windowed_kind)::value;
            const int64_t line = known.coordinate(label.track);
            const int64_t from = label.point[vertical ? 1 : 0];
            const int64_t across = label_cost + std::llabs(line - label.point[vertical ? 0 : 1]);
            for (size_t k = first; k != end; ++k) {
                const JunctionStep& junction = steps[k];
                const int64_t along = junction.along;
                offers.offer<windowed>(junction.track, vertical ? line : along, vertical ? along : line,
                                       across + std::llabs(along - from), junction.via, -1);
            }
        };
        if (stepped) {
            for (size_t k = first; k != end; ++k) known.prefetch(steps[k].track);
            if (kind == TrackKind::horizontal) {
                turn_window ? straight_steps(std::false_type{}, std::true_type{})
                            : straight_steps(std::false_type{}, std::false_type{});
            } else if (kind == TrackKind::vertical) {
                turn_window ? straight_steps(std::true_type{}, std::true_type{})
                            : straight_steps(std::true_type{}, std::false_type{});
            } else {
                const int64_t line = known.coordinate(label.track);
                for (size_t k = first; k != end; ++k)
                    visit(steps[k].track, line_point(kind, line, steps[k].along), steps[k].via, -1);
            }
        } else {
            const JunctionRecord* records = store->records.data();
            for (size_t k = first; k != end; ++k) known.prefetch(records[k].track);
            for (size_t k = first; k != end; ++k)
                visit(records[k].track, records[k].point, records[k].via, records[k].owner);
        }
        // The top now is the next entry taken unless it is stale; its label was asked for or has
        // just been written.
        if (!search.open.empty()) known.prefetch_junctions(search.labels[size_t(search.open.top_label())].track);
    }
    if (last < 0) {
        search_failure(error, "No electrical route found between the given endpoints.");
        return {};
    }

    std::vector<size_t> path_tracks;
    std::vector<int64_t> path_vias;
    std::vector<IntVec2> path_points;
    for (int64_t j = last; j >= 0;
         j = search.labels[size_t(j)].parent == SearchLabel::none ? -1 : int64_t(search.labels[size_t(j)].parent)) {
        path_tracks.push_back(search.labels[size_t(j)].track);
        path_vias.push_back(search.labels[size_t(j)].via);
        path_points.push_back(search.labels[size_t(j)].point);
    }
    std::reverse(path_tracks.begin(), path_tracks.end());
    std::reverse(path_vias.begin(), path_vias.end());
    std::reverse(path_points.begin(), path_points.end());
    out.assign(path_tracks.begin(), path_tracks.end());

    ElectricalRoute route;
    const RoutingTrack& first = tracks[path_tracks.front()];
    IntVec2 begin = request.start;
    if (!request.start_conductors.empty()) {
        IntVec2 joined{};
        if (first.join_point(request.start_conductors, request.start, joined)) begin = joined;
    }
    route.polylines.push_back({begin});
    route.layers.push_back(int64_t(request.start_layer));
    auto append = [&](const IntVec2& p) {
        std::vector<IntVec2>& line = route.polylines.back();
        if (line.back() != p) line.push_back(p);
    };
    if (first.kind == TrackKind::horizontal) append({begin[0], first.coordinate});
    if (first.kind == TrackKind::vertical) append({first.coordinate, begin[1]});
    for (size_t j = 1; j < path_tracks.size(); ++j) {
        const RoutingTrack& previous = tracks[path_tracks[j - 1]];
        const RoutingTrack& current = tracks[path_tracks[j]];
        if (current.kind == previous.kind && current.layer == previous.layer) continue;
        append(path_points[j]);
        if (path_vias[j] != -1) {
            route.vias.push_back({path_points[j][0], path_points[j][1], path_vias[j]});
            route.polylines.push_back({path_points[j]});
            route.layers.push_back(int64_t(current.layer));
        }
    }
    const RoutingTrack& final_track = tracks[path_tracks.back()];
    const IntVec2 current = route.polylines.back().back();
    if (request.end_conductors.empty()) {
        if (!is_diagonal(final_track.kind) && current[0] != request.end[0] && current[1] != request.end[1])
            append(final_track.kind == TrackKind::horizontal ? IntVec2{request.end[0], current[1]}
                                                             : IntVec2{current[0], request.end[1]});
        append(request.end);
    } else {
        IntVec2 joined{};
        if (final_track.join_point(request.end_conductors, current, joined)) append(joined);
    }
    for (std::vector<IntVec2>& line : route.polylines) {
        electrical::remove_collinear_points(line);
        line.erase(std::unique(line.begin(), line.end()), line.end());
    }
    return route;
}

}  // namespace velt
