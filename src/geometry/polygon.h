#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/contiguous_access.h"
#include "base/record_fwd.h"
#include "geometry/exact.h"
#include "geometry/structure.h"
#include "geometry/vector.h"

namespace velt {

// Segment (start, end) of an edge list.
struct Segment {
    IntVec2 start;
    IntVec2 end;
    bool operator==(const Segment& other) const { return start == other.start && end == other.end; }
};

struct PolygonExtras;

// The hole rings of a polygon, used like a vector of rings. They are held out of line together with
// the polygon's cached measures, allocated when the first hole is added or the first measure is
// cached, so that a polygon without holes carries one pointer for both. Copies and moves carry the
// rings only: the owning polygon copies its caches itself.
class HoleRings : public ContiguousAccess<HoleRings, Ring> {
  public:
    using value_type = Ring;
    using iterator = Ring*;
    using const_iterator = const Ring*;
    using size_type = size_t;

    HoleRings() = default;
    HoleRings(std::vector<Ring> rings);
    HoleRings(const HoleRings& other);
    HoleRings(HoleRings&& other);
    HoleRings& operator=(const HoleRings& other);
    HoleRings& operator=(HoleRings&& other);
    HoleRings& operator=(std::vector<Ring> rings);
    ~HoleRings();

    // The rings as a vector: read-only without allocating, or for changes (allocating the block).
    operator const std::vector<Ring>&() const;
    const std::vector<Ring>& rings() const { return *this; }
    std::vector<Ring>& rings();

    size_t size() const;
    Ring* begin();
    const Ring* begin() const;

    void push_back(const Ring& ring) { rings().push_back(ring); }
    void push_back(Ring&& ring) { rings().push_back(std::move(ring)); }
    template <class... Args>
    Ring& emplace_back(Args&&... args) {
        return rings().emplace_back(std::forward<Args>(args)...);
    }
    void reserve(size_t count) { rings().reserve(count); }
    void resize(size_t count) { rings().resize(count); }
    void clear();
    void swap(HoleRings& other);

    bool operator==(const HoleRings& other) const { return rings() == other.rings(); }
    bool operator==(const std::vector<Ring>& other) const { return rings() == other; }

  private:
    friend class Polygon;
    // The block, or null before anything was stored; ensure() makes it (safe to race: one wins).
    PolygonExtras* extras() const { return extras_.load(std::memory_order_acquire); }
    PolygonExtras& ensure() const;
    // Takes the other's block whole (rings and caches), leaving it without one.
    void take(HoleRings& other) noexcept;
    // A copy of the other's block whole (rings and caches), replacing this one's.
    void copy_all(const HoleRings& other);

    mutable std::atomic<PolygonExtras*> extras_{nullptr};
};

// Exterior ring and hole rings of integer points in database units, kept on the grid.
class Polygon : public Structure {
  public:
    Ring vertices;
    HoleRings holes;

    Polygon(Ring exterior = {}, std::vector<Ring> hole_rings = {});
  private:
    // Only the factories below name it: the ring taken without rounding or any other pass.
    struct TakenRing {};

  public:
    Polygon(TakenRing, Ring exterior);
    // The polygon of one ring whose points are all on the configured grid already: as the
    // constructor makes it (repeated points dropped) without rounding the points again.
    static std::shared_ptr<Polygon> from_grid_ring(Ring exterior);
    // The same for a ring known to hold no repeated point either: taken as it is.
    static std::shared_ptr<Polygon> from_clean_grid_ring(Ring exterior);
    Polygon(const Polygon& other);
    Polygon(Polygon&& other) noexcept;
    Polygon& operator=(const Polygon& other);
    Polygon& operator=(Polygon&& other) noexcept;

    // Clears the caches, rounds every ring to the configured grid and drops repeated points.
    void snap_to_grid();
    void clear_caches();

    bool append_content_key(std::string& key, ContentKeyMemo& memo) const override;
    bool append_content_key(std::string& key) const;
    std::string to_string(bool repr) const override;

    KELVARA_STRUCTURE_OVERRIDES

    // The area or bounds when cached already (no work and no handler: the per-call fast paths).
    bool cached_area(ExactValue& out) const;
    bool cached_bounds(IntBox& out) const;

    // Convenience forms of the cached measures.
    ExactValue area() {
        ErrorHandler ignored;
        return area(ignored);
    }
    IntBox bounds() {
        ErrorHandler ignored;
        return bounds(ignored);
    }

    // Validation and orientation: counter-clockwise exterior, clockwise holes inside it.
    bool normalize();
    // True when no hole reaches outside the exterior ring (checked before normalize, which drops
    // such parts of holes).
    bool holes_within_exterior() const;
    // Rounds corners by arcs of the given radius (database units).
    void fillet(int64_t radius, ErrorHandler& error);
    uint64_t remove_collinear();
    bool contains_point(const IntVec2& point, bool exterior_only, ErrorHandler& error);
    std::vector<Segment> edges(bool merge, double corner_angle) const;
    std::vector<IntBox> bounds_of_holes();
    bool in_hole(const IntVec2& point, ErrorHandler& error);

    // Record readers (the writers are among the overrides).
    static std::shared_ptr<Polygon> read_kvx(KvxStream& stream, ErrorHandler& error);
    static std::shared_ptr<Polygon> from_json(const nlohmann::json& value, Store& store,
                                              ErrorHandler& error);
};

// What HoleRings holds out of line: the hole rings and the polygon's cached measures (each
// computed on first request). Threads may measure one polygon at once (core work runs without the
// interpreter lock), so each measure is stored once: a thread claims its slot, writes it and marks
// it complete; readers and copies take complete measures only.
struct PolygonExtras {
    enum : uint8_t { Empty, Claimed, Complete };
    std::vector<Ring> rings;
    ExactValue area;
    int64_t perimeter = 0;
    IntBox bounds;
    std::vector<IntBox> hole_bounds;
    std::atomic<uint8_t> area_state{Empty}, perimeter_state{Empty}, bounds_state{Empty}, hole_bounds_state{Empty};

    PolygonExtras() = default;
    // The rings and the complete measures.
    PolygonExtras(const PolygonExtras& other);
    PolygonExtras& operator=(const PolygonExtras&) = delete;

    // True when the measure of `state` is complete (its value may then be read).
    static bool complete(const std::atomic<uint8_t>& state) {
        return state.load(std::memory_order_acquire) == Complete;
    }
    // Stores a measure through `write` unless another thread stored or is storing it.
    template <class Write>
    static void store(std::atomic<uint8_t>& state, Write&& write) {
        uint8_t expected = Empty;
        if (!state.compare_exchange_strong(expected, Claimed, std::memory_order_acq_rel)) return;
        write();
        state.store(Complete, std::memory_order_release);
    }
    // Forgets every measure (the polygon changed: no other thread may be reading it).
    void clear_measures();
};

inline bool Polygon::cached_area(ExactValue& out) const {
    const PolygonExtras* block = holes.extras();
    if (!block || !PolygonExtras::complete(block->area_state)) return false;
    out = block->area;
    return true;
}

inline bool Polygon::cached_bounds(IntBox& out) const {
    const PolygonExtras* block = holes.extras();
    if (!block || !PolygonExtras::complete(block->bounds_state)) return false;
    out = block->bounds;
    return true;
}

// Point-list text in user units: "[(x, y), ...]".
std::string point_list_text(const Ring& ring);

// Polygon operations on single rings.
bool is_collinear(const IntVec2& a, const IntVec2& b, const IntVec2& c);
uint64_t remove_collinear_points(Ring& ring);
void fillet_ring(Ring& ring, double radius);
void ring_corner_edges(const Ring& ring, bool merge, std::vector<Segment>& output, double corner_angle);
std::vector<Interval> ring_cross_section(const Ring& ring, uint32_t axis, int64_t coordinate,
                                         bool hole, ErrorHandler& error);

}  // namespace velt
