/*
 * Triangulates sets of rings in integer coordinates with exact predicates. triangulate_ring_set
 * joins the rings, merges equal points, inserts the vertices into a super-triangle, brings in the
 * edges by flips (insert_edges) or midpoint splits (conform_to_edges) and erases what lies
 * outside, in that order. Edge i of a triangle runs from corner i to the next corner, with
 * neighbour i across it and bit i of its fixed flags. Vertices 0 to 2 are the super-triangle until
 * finish renumbers everything and closes the object.
 */
#include "geometry/triangulation.h"

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <deque>
#include <numeric>

namespace velt {

namespace {

using i128 = __int128;
namespace mp = boost::multiprecision;

// Entries a per-thread scratch vector keeps room for between uses.
constexpr size_t scratch_kept_entries = 4096;

// A vector kept per thread (one for each tag) for the temporaries of one step, so that
// triangulating many small polygons does not allocate them every time. It is empty when leased,
// and its storage goes back to the system afterwards when a large input grew it.
template <class T, int Tag>
class ScratchLease {
  public:
    // Two leases of the same type and tag must not be alive together on one thread: the second
    // would clear the vector the first is using. Hence a separate tag number for each temporary.
    ScratchLease() : vector_(kept()) { vector_.clear(); }
    ~ScratchLease() {
        // Capacity is tested rather than size, because users swap other vectors into the lease and
        // may leave it holding storage that it did not grow itself.
        if (vector_.capacity() > scratch_kept_entries) std::vector<T>().swap(vector_);
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    std::vector<T>& operator*() { return vector_; }

  private:
    // Out of line, so that callers hold the vector's address instead of looking the thread's
    // storage up at every use.
    [[gnu::noinline]] static std::vector<T>& kept() {
        thread_local std::vector<T> vector;
        return vector;
    }
    std::vector<T>& vector_;
};

template <typename T>
int sign_of(const T& v) {
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

// The most negative 128-bit value could not be negated, but the arguments here are differences of
// 64-bit values and stay within 2^64.
i128 abs128(i128 v) { return v < 0 ? -v : v; }

// The largest relative error of one double operation rounded to nearest; the filter bounds below
// are multiples of it.
constexpr double epsilon = 1.1102230246251565e-16;  // 2^-53

}  // namespace

namespace {

// Sign of l - r, the two products of an orientation determinant, when the filter can decide it, else 0.
inline int orientation_filter_of_products(double l, double r) {
    // Rounding can move det by no more than bound, so a det beyond it has the true sign. With l =
    // 6 and r = 2, det is 4 against a bound of about 2.7e-15, which gives 1. A result of 0 means
    // undecided, not collinear: two zero products also end here, as both comparisons are strict.
    const double det = l - r;
    const double bound = (3.0 + 16.0 * epsilon) * epsilon * (std::fabs(l) + std::fabs(r));
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return 0;
}

// Sign of (b - a) x (c - a) from the floating-point filter, 0 when the filter cannot decide.
// Shewchuk's bound also covers differences rounded to the nearest double, so it holds for every
// coordinate magnitude. The differences are taken in 64 bits when they fit (always within the
// triangulator's coordinate range), as the 128-bit conversion is a library call.
inline int orientation_filter(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c) {
    int64_t d[4];
    double l, r;
    // Joined with | instead of ||, so that all four differences are computed and a single branch
    // depends on the outcome.
    if (!(int(__builtin_sub_overflow(b[0], a[0], &d[0])) | int(__builtin_sub_overflow(b[1], a[1], &d[1])) |
          int(__builtin_sub_overflow(c[0], a[0], &d[2])) | int(__builtin_sub_overflow(c[1], a[1], &d[3])))) {
        l = double(d[0]) * double(d[3]);
        r = double(d[1]) * double(d[2]);
    } else {
        // A difference of two 64-bit values can need 65 bits, so it is formed exactly in 128 bits
        // and rounded once, which is what the error bound allows for.
        l = double(i128(b[0]) - a[0]) * double(i128(c[1]) - a[1]);
        r = double(i128(b[1]) - a[1]) * double(i128(c[0]) - a[0]);
    }
    return orientation_filter_of_products(l, r);
}

[[gnu::noinline]] int orientation_exact(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c) {
    const i128 abx = i128(b[0]) - a[0], aby = i128(b[1]) - a[1];
    const i128 acx = i128(c[0]) - a[0], acy = i128(c[1]) - a[1];
    // With differences below 2^62 each product is below 2^124, so their difference fits in 128
    // bits. Larger differences reach at most 2^64, and their products fit easily in the 256-bit
    // type.
    const i128 limit = i128(1) << 62;
    if (abs128(abx) < limit && abs128(aby) < limit && abs128(acx) < limit && abs128(acy) < limit)
        return sign_of(abx * acy - aby * acx);
    const mp::int256_t d = mp::int256_t(abx) * mp::int256_t(acy) - mp::int256_t(aby) * mp::int256_t(acx);
    return sign_of(d);
}

inline int orientation_sign(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c) {
    const int s = orientation_filter(a, b, c);
    return s != 0 ? s : orientation_exact(a, b, c);
}

// The triangulator's own points (the inputs within ±cdt_max_coordinate, their midpoints and the
// super-triangle's corners) stay below 2^62 in magnitude, so their differences never overflow 64
// bits: the predicates below take them without the overflow checks.
inline int orientation_of_points(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c) {
    const int s = orientation_filter_of_products(double(b[0] - a[0]) * double(c[1] - a[1]),
                                                 double(b[1] - a[1]) * double(c[0] - a[0]));
    return s != 0 ? s : orientation_exact(a, b, c);
}

// The in-circle determinant with d moved to the origin, positive when d lies inside the circle
// through a, b, c taken counter-clockwise. For a = (1, 0), b = (0, 1), c = (-1, 0) all lifts are 1
// and the cross terms are 1, 0 and 1, so the determinant is 2. T must hold fourth powers:
// differences below 2^30 keep each product below 2^122, which i128 can sum.
template <typename T>
int in_circle_with(i128 adx, i128 ady, i128 bdx, i128 bdy, i128 cdx, i128 cdy) {
    const T ax(adx), ay(ady), bx(bdx), by(bdy), cx(cdx), cy(cdy);
    const T alift = ax * ax + ay * ay;
    const T blift = bx * bx + by * by;
    const T clift = cx * cx + cy * cy;
    const T det = alift * (bx * cy - by * cx) + blift * (cx * ay - cy * ax) + clift * (ax * by - ay * bx);
    return sign_of(det);
}

using u128 = unsigned __int128;

// acc += x * y in 256-bit two's complement (four 64-bit limbs, least significant first).
void add_wide_product(uint64_t acc[4], i128 x, i128 y) {
    // The magnitudes are formed in unsigned arithmetic, where negation is defined even for the
    // most negative i128.
    const u128 mx = x < 0 ? -u128(x) : u128(x), my = y < 0 ? -u128(y) : u128(y);
    const uint64_t x0 = uint64_t(mx), x1 = uint64_t(mx >> 64), y0 = uint64_t(my), y1 = uint64_t(my >> 64);
    const u128 p00 = u128(x0) * y0, p01 = u128(x0) * y1, p10 = u128(x1) * y0, p11 = u128(x1) * y1;
    // Long multiplication on 64-bit halves. middle gathers the parts of weight 2^64 and passes its
    // overflow on to high, of weight 2^128. Each is a sum of a few 64-bit terms, so neither can
    // overflow 128 bits.
    const u128 middle = (p00 >> 64) + uint64_t(p01) + uint64_t(p10);
    const u128 high = (middle >> 64) + (p01 >> 64) + (p10 >> 64) + uint64_t(p11);
    const uint64_t product[4] = {uint64_t(p00), uint64_t(middle), uint64_t(high),
                                 uint64_t(high >> 64) + uint64_t(p11 >> 64)};
    // Equal signs make the product positive and its magnitude is added; otherwise it is
    // subtracted. A total that falls below zero wraps round, which is its two's complement form.
    if ((x < 0) == (y < 0)) {
        u128 carry = 0;
        for (int k = 0; k < 4; ++k) {
            const u128 sum = u128(acc[k]) + product[k] + carry;
            acc[k] = uint64_t(sum);
            carry = sum >> 64;
        }
    } else {
        uint64_t borrow = 0;
        for (int k = 0; k < 4; ++k) {
            const u128 difference = u128(acc[k]) - product[k] - borrow;
            acc[k] = uint64_t(difference);
            // A difference below zero wraps to a value whose upper half is not 0, and that marks a
            // borrow of 1 from the next limb.
            borrow = (difference >> 64) != 0 ? 1 : 0;
        }
    }
}

// Exact in-circle sign for differences below 2^62: the lifts and the cross terms fit in 126
// bits and the three products below 2^252, so a fixed 256-bit sum holds the determinant.
int in_circle_wide(i128 ax, i128 ay, i128 bx, i128 by, i128 cx, i128 cy) {
    uint64_t acc[4] = {0, 0, 0, 0};
    add_wide_product(acc, ax * ax + ay * ay, bx * cy - by * cx);
    add_wide_product(acc, bx * bx + by * by, cx * ay - cy * ax);
    add_wide_product(acc, cx * cx + cy * cy, ax * by - ay * bx);
    // The total stays far below 2^255 in magnitude, so the top bit is set exactly when the sum is
    // negative.
    if (acc[3] >> 63) return -1;
    return (acc[0] | acc[1] | acc[2] | acc[3]) != 0 ? 1 : 0;
}

// In-circle sign from Shewchuk's floating-point filter, given the differences a - d, b - d, c - d
// (valid for differences rounded to doubles), 0 when the filter cannot decide.
inline int in_circle_filter_of_differences(double ax, double ay, double bx, double by, double cx, double cy) {
    const double bxcy = bx * cy, cxby = cx * by, cxay = cx * ay, axcy = ax * cy;
    const double axby = ax * by, bxay = bx * ay;
    const double alift = ax * ax + ay * ay, blift = bx * bx + by * by, clift = cx * cx + cy * cy;
    const double det = alift * (bxcy - cxby) + blift * (cxay - axcy) + clift * (axby - bxay);
    // The determinant with every subtraction replaced by a sum of magnitudes. It measures how
    // large the rounding errors can be even where the terms of det cancel each other.
    const double permanent = (std::fabs(bxcy) + std::fabs(cxby)) * alift + (std::fabs(cxay) + std::fabs(axcy)) * blift +
                             (std::fabs(axby) + std::fabs(bxay)) * clift;
    const double bound = (10.0 + 96.0 * epsilon) * epsilon * permanent;
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return 0;
}

// The same for the points a, b, c and d.
inline int in_circle_filter(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c, const CdtPoint& d) {
    int64_t e[6];
    double ax, ay, bx, by, cx, cy;
    if (!(int(__builtin_sub_overflow(a[0], d[0], &e[0])) | int(__builtin_sub_overflow(a[1], d[1], &e[1])) |
          int(__builtin_sub_overflow(b[0], d[0], &e[2])) | int(__builtin_sub_overflow(b[1], d[1], &e[3])) |
          int(__builtin_sub_overflow(c[0], d[0], &e[4])) | int(__builtin_sub_overflow(c[1], d[1], &e[5])))) {
        ax = double(e[0]), ay = double(e[1]), bx = double(e[2]);
        by = double(e[3]), cx = double(e[4]), cy = double(e[5]);
    } else {
        ax = double(i128(a[0]) - d[0]), ay = double(i128(a[1]) - d[1]), bx = double(i128(b[0]) - d[0]);
        by = double(i128(b[1]) - d[1]), cx = double(i128(c[0]) - d[0]), cy = double(i128(c[1]) - d[1]);
    }
    return in_circle_filter_of_differences(ax, ay, bx, by, cx, cy);
}

[[gnu::noinline]] int in_circle_exact(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c, const CdtPoint& d) {
    const i128 adx = i128(a[0]) - d[0], ady = i128(a[1]) - d[1];
    const i128 bdx = i128(b[0]) - d[0], bdy = i128(b[1]) - d[1];
    const i128 cdx = i128(c[0]) - d[0], cdy = i128(c[1]) - d[1];
    // The largest difference selects the cheapest arithmetic that is still exact: 128 bits below
    // 2^30, the same after common factors of two are removed, the 256-bit sum below 2^62, and 512
    // bits beyond that.
    const i128 m = std::max({abs128(adx), abs128(ady), abs128(bdx), abs128(bdy), abs128(cdx), abs128(cdy)});
    if (m < (i128(1) << 30)) return in_circle_with<i128>(adx, ady, bdx, bdy, cdx, cdy);
    // Points scaled up from coarser coordinates share many low zero bits; dividing every
    // difference by the same power of two keeps the sign and often brings them into 128 bits.
    const uint64_t low = uint64_t(adx | ady | bdx | bdy | cdx | cdy);
    // The count of trailing zeros is undefined for 0, hence the test. For differences that are
    // multiples of 4096 and below 2^40, the shift of at least 12 brings them below 2^28 and so
    // into 128 bits. The bits shifted out are all zero, so negative values divide exactly too.
    if (low != 0) {
        const int shift = __builtin_ctzll(low);
        if (shift > 0 && (m >> shift) < (i128(1) << 30))
            return in_circle_with<i128>(adx >> shift, ady >> shift, bdx >> shift, bdy >> shift, cdx >> shift,
                                        cdy >> shift);
    }
    if (m < (i128(1) << 62)) return in_circle_wide(adx, ady, bdx, bdy, cdx, cdy);
    return in_circle_with<mp::int512_t>(adx, ady, bdx, bdy, cdx, cdy);
}

inline int in_circle_sign(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c, const CdtPoint& d) {
    const int s = in_circle_filter(a, b, c, d);
    return s != 0 ? s : in_circle_exact(a, b, c, d);
}

// Whether d lies on or outside the circle through a, b, c (counter-clockwise), for points of the
// triangulator (see orientation_of_points).
inline bool outside_circle_of_points(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c, const CdtPoint& d) {
    const int s = in_circle_filter_of_differences(double(a[0] - d[0]), double(a[1] - d[1]), double(b[0] - d[0]),
                                                  double(b[1] - d[1]), double(c[0] - d[0]), double(c[1] - d[1]));
    // Four points on one circle count as outside. Flipping their diagonal would gain nothing, and
    // for the corners of a square it could go back and forth without end.
    return s != 0 ? s < 0 : in_circle_exact(a, b, c, d) <= 0;
}

}  // namespace

// Takes any 64-bit coordinates, unlike the predicates for the triangulator's own points. Returns 1
// when a, b, c turn counter-clockwise, -1 when clockwise and 0 when they lie on one line.
int orientation(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c) { return orientation_sign(a, b, c); }

// Returns 1 when d lies inside the circle through a, b, c taken counter-clockwise, 0 on it and -1
// outside. With a, b, c clockwise the sign is reversed.
int in_circle(const CdtPoint& a, const CdtPoint& b, const CdtPoint& c, const CdtPoint& d) {
    return in_circle_sign(a, b, c, d);
}

// Compacts the points in place, rewrites each edge to the new indices with the smaller one first,
// and returns the new index of each old point. Points A, B, A with the edge {1, 2} become A, B
// with the map {0, 1, 0} and the edge {0, 1}. An edge whose ends were merged stays in the list
// with a == b, and the insertion skips it later.
std::vector<uint32_t> remove_duplicate_points(std::vector<CdtPoint>& points,
                                              std::vector<CdtEdge>& edges) {
    // Open addressing over the indices of the kept points (no allocation per point); the first
    // occurrence of each point stays, in input order.
    unsigned bits = 4;
    while (bits < 63 && (size_t(1) << bits) < 2 * points.size()) ++bits;
    // The number of slots is a power of two at least twice the number of points, so a mask
    // replaces the modulo and probing meets an empty slot. Ten points get 32 slots.
    const size_t mask = (size_t(1) << bits) - 1;
    ScratchLease<uint32_t, 6> slots_lease;
    ScratchLease<CdtPoint, 7> kept_lease;
    std::vector<uint32_t>& slots = *slots_lease;
    std::vector<CdtPoint>& kept = *kept_lease;
    slots.assign(mask + 1, UINT32_MAX);
    std::vector<uint32_t> map(points.size());
    kept.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const CdtPoint& p = points[i];
        // Multiplication carries differences upwards only, so the shifts that follow bring the
        // high bits down to the low ones that the mask keeps.
        uint64_t h = uint64_t(p[0]) * 0x9E3779B97F4A7C15ull ^ uint64_t(p[1]) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 29;
        size_t slot = size_t(h) & mask;
        while (slots[slot] != UINT32_MAX && kept[slots[slot]] != p) slot = (slot + 1) & mask;
        if (slots[slot] == UINT32_MAX) {
            slots[slot] = uint32_t(kept.size());
            kept.push_back(p);
        }
        map[i] = slots[slot];
    }
    for (CdtEdge& e : edges) {
        if (e.a >= map.size() || e.b >= map.size()) throw TriangulationError("Constraint edge index out of range.");
        uint32_t a = map[e.a], b = map[e.b];
        e.a = std::min(a, b);
        e.b = std::max(a, b);
    }
    // The caller receives the compacted vector; the lease takes over the caller's old storage,
    // which its destructor frees when it is large.
    points.swap(kept);
    return map;
}

namespace {

// Position along a Hilbert curve of order 16, for a cache-friendly insertion order.
uint64_t hilbert_index(uint32_t x, uint32_t y) {
    const uint32_t n = 1u << 16;
    uint64_t d = 0;
    for (uint32_t s = n / 2; s > 0; s /= 2) {
        const uint32_t rx = (x & s) > 0;
        const uint32_t ry = (y & s) > 0;
        // The quadrants are numbered 0 lower left, 1 upper left, 2 upper right and 3 lower right,
        // and s * s is the number of cells in each one passed over.
        d += uint64_t(s) * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            // The curve runs turned in the two lower quadrants, so the coordinates are swapped,
            // and in the right one mirrored first, to let the next round treat the quadrant like
            // the whole square. Subtracting from n - 1 inverts all 16 bits, of which later rounds
            // read those below s.
            if (rx == 1) {
                x = n - 1 - x;
                y = n - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

// A strict test: when an end of one segment lies on the line of the other, a product is 0 and the
// answer is no.
bool proper_crossing(const CdtPoint& p, const CdtPoint& q, const CdtPoint& a, const CdtPoint& b) {
    return orientation_of_points(a, b, p) * orientation_of_points(a, b, q) < 0 && orientation_of_points(p, q, a) * orientation_of_points(p, q, b) < 0;
}

// The corner after and before corner i of a triangle (i in 0..2), without a division.
inline int next3(int i) { return i == 2 ? 0 : i + 1; }
inline int prev3(int i) { return i == 0 ? 2 : i - 1; }

// Returns -1 when v is not a corner. Callers that index with the result must already know that the
// triangle holds v.
int index_of(const ConstrainedDelaunay::Triangle& t, uint32_t v) {
    return t.vertices[0] == v ? 0 : (t.vertices[1] == v ? 1 : (t.vertices[2] == v ? 2 : -1));
}


}  // namespace

// The working vectors a finished triangulation left on this thread, empty, for the next one to
// start from (a triangulation made while another is alive starts without them).
struct ConstrainedDelaunay::Spare {
    std::vector<CdtPoint> points, out_vertices;
    std::vector<Triangle> triangles;
    std::vector<uint32_t> vertex_triangle, around;
    std::vector<uint8_t> fixed_flags;
    std::vector<std::pair<uint32_t, int>> legalize_stack;
    std::vector<ConformPiece> conform_stack;
    std::vector<std::pair<uint32_t, uint32_t>> conform_crossed;

    // Out of line, as ScratchLease::kept.
    [[gnu::noinline]] static Spare& of_thread() {
        thread_local Spare spare;
        return spare;
    }
    // Keeps the member's storage in the slot when the slot is free and the storage not large; the
    // member is left empty either way.
    template <class V>
    static void give(V& member, V& slot) {
        // A slot is free while its capacity is 0. When two triangulations end on one thread, the
        // first one's storage is kept and the second one's is released.
        if (slot.capacity() == 0 && member.capacity() <= scratch_kept_entries) {
            member.clear();
            member.swap(slot);
        } else {
            V().swap(member);
        }
    }
    template <class V>
    static void take(V& member, V& slot) {
        // A member that already has storage keeps it. The swap leaves the slot without capacity,
        // which marks it as free for the next give.
        if (member.capacity() == 0) member.swap(slot);
    }
};

// The single list of pairs used by both the constructor and the destructor, so a vector added here
// is borrowed and returned alike.
template <class F>
void ConstrainedDelaunay::for_each_storage(F&& f) {
    Spare& spare = Spare::of_thread();
    f(points_, spare.points);
    f(out_vertices_, spare.out_vertices);
    f(triangles_, spare.triangles);
    f(vertex_triangle_, spare.vertex_triangle);
    f(around_, spare.around);
    f(fixed_flags_, spare.fixed_flags);
    f(legalize_stack_, spare.legalize_stack);
    f(conform_stack_, spare.conform_stack);
    f(conform_crossed_, spare.conform_crossed);
}

// The cap on refinement_bits matters when every coordinate is 0: the scaling loop in
// insert_vertices then has no other limit, and a shift of 40 still fits in 64 bits.
ConstrainedDelaunay::ConstrainedDelaunay(unsigned refinement_bits, bool keep_fixed_edges)
    : refinement_bits_(std::min(refinement_bits, 40u)), keep_fixed_edges_(keep_fixed_edges) {
    for_each_storage([](auto& member, auto& slot) { Spare::take(member, slot); });
}

// After finish some of the members have been given back already. Giving them again does no harm,
// as a member without storage leaves the slot as it was.
ConstrainedDelaunay::~ConstrainedDelaunay() {
    for_each_storage([](auto& member, auto& slot) { Spare::give(member, slot); });
}

namespace {

// A key holds one vertex index in each 32-bit half. The first step folds the upper half into the
// lower, and the last brings the well-mixed high bits down to where the mask takes them.
inline size_t edge_count_hash(uint64_t key) {
    key ^= key >> 31;
    key *= 0x9E3779B97F4A7C15ull;
    key ^= key >> 29;
    return size_t(key);
}

}  // namespace

// The capacity must be a power of two, as slots are found with a mask, and larger than the number
// of live keys, or the probing loop below would not end.
void ConstrainedDelaunay::EdgeCounts::rehash(size_t capacity) {
    // The new table takes storage the thread kept; the old one's is kept in turn.
    ScratchLease<uint64_t, 8> keys_lease;
    ScratchLease<uint32_t, 9> values_lease;
    std::vector<uint64_t>& old_keys = *keys_lease;
    std::vector<uint32_t>& old_values = *values_lease;
    old_keys.assign(capacity, empty);
    old_values.assign(capacity, 0);
    keys_.swap(old_keys);
    values_.swap(old_values);
    // Tombstones are not copied, so afterwards the occupied slots are exactly the live ones.
    occupied_ = live_;
    const size_t mask = capacity - 1;
    for (size_t k = 0; k < old_keys.size(); ++k) {
        // Skips tombstones and empty slots with one comparison, which relies on empty being the
        // larger of the two markers and on both lying above every real key.
        if (old_keys[k] >= tombstone) continue;
        size_t s = edge_count_hash(old_keys[k]) & mask;
        while (keys_[s] != empty) s = (s + 1) & mask;
        keys_[s] = old_keys[k];
        values_[s] = old_values[k];
    }
}

// Leaves the table without slots but usable: find returns null on it, and operator[] makes a new
// table first. The old storage stays with the thread for a later rehash.
void ConstrainedDelaunay::EdgeCounts::reset() {
    ScratchLease<uint64_t, 8> keys_lease;
    ScratchLease<uint32_t, 9> values_lease;
    keys_.swap(*keys_lease);
    values_.swap(*values_lease);
    // What the table got in exchange is freed (assigning {} would keep its capacity).
    std::vector<uint64_t>().swap(keys_);
    std::vector<uint32_t>().swap(values_);
    live_ = occupied_ = 0;
}
void ConstrainedDelaunay::EdgeCounts::reserve(size_t count) {
    // A count of 100 gives 256 slots, so that many new keys fit in a fresh table without another
    // rehash. The table is not made smaller here.
    size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    if (capacity > keys_.size()) rehash(capacity);
}

// The probe passes over tombstones, since the key may lie behind one, and ends at an empty slot.
// The returned pointer holds until the next insertion, which may move the values.
uint32_t* ConstrainedDelaunay::EdgeCounts::find(uint64_t key) {
    if (keys_.empty()) return nullptr;
    const size_t mask = keys_.size() - 1;
    for (size_t s = edge_count_hash(key) & mask;; s = (s + 1) & mask) {
        if (keys_[s] == key) return &values_[s];
        if (keys_[s] == empty) return nullptr;
    }
}

uint32_t& ConstrainedDelaunay::EdgeCounts::operator[](uint64_t key) {
    // At most three quarters of the slots in use, so every probe meets an empty slot.
    if (4 * (occupied_ + 1) > 3 * keys_.size()) {
        // The size follows the live keys and not the occupied slots, so a table full of tombstones
        // is cleaned without growing. With 16 slots the step to a thirteenth occupied one triggers
        // the rehash, and 12 live keys then get 32 slots.
        size_t capacity = 16;
        while (capacity < 2 * (live_ + 1)) capacity *= 2;
        rehash(capacity);
    }
    const size_t mask = keys_.size() - 1;
    // The first tombstone on the way is remembered, but the search goes on to an empty slot,
    // because the key may still follow. Reusing a tombstone leaves occupied_ alone, as it is
    // counted there already. A new key starts with the value 0.
    size_t reusable = SIZE_MAX;
    for (size_t s = edge_count_hash(key) & mask;; s = (s + 1) & mask) {
        if (keys_[s] == key) return values_[s];
        if (keys_[s] == tombstone && reusable == SIZE_MAX) reusable = s;
        if (keys_[s] == empty) {
            if (reusable == SIZE_MAX) {
                reusable = s;
                ++occupied_;
            }
            keys_[reusable] = key;
            values_[reusable] = 0;
            ++live_;
            return values_[reusable];
        }
    }
}

void ConstrainedDelaunay::EdgeCounts::erase(uint64_t key) {
    uint32_t* value = find(key);
    if (!value) return;
    // Keys and values share their positions, so the offset of the value is the slot. It becomes a
    // tombstone rather than empty, or probes for keys stored beyond it would stop too early.
    keys_[size_t(value - values_.data())] = tombstone;
    --live_;
}

// A 64-bit xorshift generator. The state must not start at 0, which these steps would leave at 0
// for good.
uint32_t ConstrainedDelaunay::next_random() {
    random_state_ ^= random_state_ << 13;
    random_state_ ^= random_state_ >> 7;
    random_state_ ^= random_state_ << 17;
    return uint32_t(random_state_ >> 32);
}

// finish renumbers the vertices and gives the working vectors away, so no further change is
// possible after it.
void ConstrainedDelaunay::check_open() const {
    if (final_) throw TriangulationError("The triangulation is already finished.");
}

// Corners go in counter-clockwise, with na across a-b, nb across b-c and nc across c-a, and the
// flag bits in the same order. Each corner's vertex_triangle_ entry is pointed here as well, which
// keeps the rule that the entry names a triangle holding the vertex; the walks around a vertex
// start from it.
void ConstrainedDelaunay::set_triangle(uint32_t t, uint32_t a, uint32_t b, uint32_t c, uint32_t na,
                                       uint32_t nb, uint32_t nc, unsigned flags) {
    triangles_[t] = Triangle{{a, b, c}, {na, nb, nc}};
    fixed_flags_[t] = uint8_t(flags);
    vertex_triangle_[a] = t;
    vertex_triangle_[b] = t;
    vertex_triangle_[c] = t;
}

// Tells the triangle beyond an edge who its neighbour is now. It does nothing when t is none, as
// happens on the outer hull.
void ConstrainedDelaunay::replace_neighbour(uint32_t t, uint32_t old_neighbour, uint32_t new_neighbour) {
    if (t == none) return;
    for (uint32_t& n : triangles_[t].neighbours)
        if (n == old_neighbour) {
            n = new_neighbour;
            return;
        }
}

void ConstrainedDelaunay::insert_vertices(const std::vector<CdtPoint>& points) {
    check_open();
    if (!points_.empty()) throw TriangulationError("Vertices can be inserted only once.");
    // Each inserted vertex adds two triangles, so half the 32-bit range is about as many vertices
    // as 32-bit triangle indices allow.
    if (points.size() > size_t(UINT32_MAX) / 2) throw TriangulationError("Too many triangulation vertices.");
    int64_t max_abs = 0;
    for (const CdtPoint& p : points)
        for (int64_t v : p) {
            if (v > cdt_max_coordinate || v < -cdt_max_coordinate)
                throw TriangulationError("Triangulation coordinates out of range.");
            max_abs = std::max(max_abs, v < 0 ? -v : v);
        }
    // Coordinates are scaled up by the largest power of two that fits, up to refinement_bits_, to
    // leave room for exact midpoints. With a shift of 12 an edge of length 1 becomes 4096 long and
    // can be halved twelve times.
    shift_ = 0;
    while (shift_ < refinement_bits_ && (max_abs << (shift_ + 1)) <= cdt_max_coordinate) ++shift_;
    input_count_ = points.size();

    int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    points_.reserve(points.size() + 3);
    // Places 0 to 2 are kept for the super-triangle, filled in once the bounding box is known, so
    // input point i gets the index i + 3.
    points_.resize(3);
    for (size_t i = 0; i < points.size(); ++i) {
        const CdtPoint p{points[i][0] * (int64_t(1) << shift_), points[i][1] * (int64_t(1) << shift_)};
        if (i == 0) {
            min_x = max_x = p[0];
            min_y = max_y = p[1];
        } else {
            min_x = std::min(min_x, p[0]);
            max_x = std::max(max_x, p[0]);
            min_y = std::min(min_y, p[1]);
            max_y = std::max(max_y, p[1]);
        }
        points_.push_back(p);
    }
    // Super-triangle strictly enclosing the square of half-size r about the box's centre.
    const int64_t cx = int64_t((i128(min_x) + max_x) / 2), cy = int64_t((i128(min_y) + max_y) / 2);
    // The added 2 makes up for halves rounded down and keeps r positive when all points coincide.
    // Points spanning 0 to 10 on both axes give the centre (5, 5), r = 7 and the corners (-23,
    // -9), (33, -9) and (5, 33).
    const int64_t r = std::max(max_x - min_x, max_y - min_y) / 2 + 2;
    points_[0] = {cx - 4 * r, cy - 2 * r};
    points_[1] = {cx + 4 * r, cy - 2 * r};
    points_[2] = {cx, cy + 4 * r};
    triangles_.reserve(2 * points_.size() + 8);
    triangles_.push_back(Triangle{{0, 1, 2}, {none, none, none}});
    fixed_flags_.push_back(0);
    vertex_triangle_.assign(points_.size(), none);
    vertex_triangle_[0] = vertex_triangle_[1] = vertex_triangle_[2] = 0;
    last_triangle_ = 0;

    ScratchLease<std::pair<uint64_t, uint32_t>, 0> order_lease;
    std::vector<std::pair<uint64_t, uint32_t>>& order = *order_lease;
    order.reserve(points.size());
    const double span_x = double(max_x) - double(min_x), span_y = double(max_y) - double(min_y);
    for (uint32_t i = 3; i < points_.size(); ++i) {
        // When all points share one x the span is 0, and the position is set to 0 instead of
        // dividing by it; y is treated likewise.
        const double fx = span_x > 0 ? (double(points_[i][0]) - double(min_x)) / span_x : 0.0;
        const double fy = span_y > 0 ? (double(points_[i][1]) - double(min_y)) / span_y : 0.0;
        const uint32_t hx = uint32_t(std::clamp(fx, 0.0, 1.0) * 65535.0);
        const uint32_t hy = uint32_t(std::clamp(fy, 0.0, 1.0) * 65535.0);
        order.emplace_back(hilbert_index(hx, hy), i);
    }
    // Equal curve positions are ordered by vertex index, so the insertion order depends on nothing
    // but the input.
    std::sort(order.begin(), order.end());
    // The insertion returns another index when a vertex already stands at that place. Callers
    // therefore merge equal points first, as triangulate_ring_set does.
    for (const auto& [key, v] : order)
        if (insert_point_index(v) != v) throw TriangulationError("Duplicate triangulation vertex.");
}

// Walks from the last triangle changed towards p, crossing an edge that has p on its outer side
// until there is none. The result is {t, 0, 0} for a point inside t, {t, 1, i} on edge i and {t,
// 2, i} at corner i.
ConstrainedDelaunay::Location ConstrainedDelaunay::locate(const CdtPoint& p) {
    uint32_t t = last_triangle_ < triangles_.size() ? last_triangle_ : 0;
    const size_t limit = 4 * triangles_.size() + 64;
    size_t steps = 0;
    // The signs of p against the edges of the triangle where the walk stops (all three are
    // taken there), kept for the classification below.
    int o[3];
    bool known = true;
    while (true) {
        const Triangle& tr = triangles_[t];
        // Testing the edges from a random one on breaks up cycles, which a fixed order could run
        // into where the triangulation is not Delaunay, as fixed edges allow.
        const uint32_t r = next_random() % 3;
        bool moved = false;
        for (uint32_t k = 0; k < 3; ++k) {
            const int i = int(r + k >= 3 ? r + k - 3 : r + k);
            o[i] = orientation_of_points(points_[tr.vertices[i]], points_[tr.vertices[next3(i)]], p);
            if (o[i] < 0) {
                if (tr.neighbours[i] == none) throw TriangulationError("Point outside the triangulation.");
                t = tr.neighbours[i];
                moved = true;
                break;
            }
        }
        if (!moved) break;
        if (++steps > limit) {
            // The walk went round in circles: fall back to a scan.
            bool found = false;
            for (uint32_t s = 0; s < triangles_.size() && !found; ++s) {
                const Triangle& ts = triangles_[s];
                found = true;
                for (int i = 0; i < 3; ++i)
                    if (orientation_of_points(points_[ts.vertices[i]], points_[ts.vertices[next3(i)]], p) < 0) found = false;
                if (found) t = s;
            }
            if (!found) throw TriangulationError("Point outside the triangulation.");
            known = false;
            break;
        }
    }
    const Triangle& tr = triangles_[t];
    if (!known)
        for (int i = 0; i < 3; ++i) o[i] = orientation_of_points(points_[tr.vertices[i]], points_[tr.vertices[next3(i)]], p);
    // Edge i and the edge before it meet at corner i, so p on both lines is that corner. This test
    // has to come first, as a corner would also pass the edge test below.
    for (int i = 0; i < 3; ++i)
        if (o[i] == 0 && o[prev3(i)] == 0) return {t, 2, i};
    for (int i = 0; i < 3; ++i)
        if (o[i] == 0) return {t, 1, i};
    return {t, 0, 0};
}

// points_ and vertex_triangle_ must already have an entry for v. When a vertex stands there
// already, its index is returned and nothing changes, and the caller has to deal with the unused
// entry.
uint32_t ConstrainedDelaunay::insert_point_index(uint32_t v) {
    const Location loc = locate(points_[v]);
    if (loc.kind == 2) return triangles_[loc.triangle].vertices[loc.index];
    if (loc.kind == 0)
        split_triangle(loc.triangle, v);
    else
        split_edge(loc.triangle, loc.index, v);
    return v;
}

void ConstrainedDelaunay::split_triangle(uint32_t t, uint32_t p) {
    // Taken as a copy, because growing the vector below may move its storage.
    const Triangle old = triangles_[t];
    const uint32_t a = old.vertices[0], b = old.vertices[1], c = old.vertices[2];
    const uint32_t na = old.neighbours[0], nb = old.neighbours[1], nc = old.neighbours[2];
    const unsigned f = fixed_flags_[t];
    const uint32_t t1 = uint32_t(triangles_.size()), t2 = t1 + 1;
    triangles_.resize(triangles_.size() + 2);
    fixed_flags_.resize(triangles_.size());
    // The three triangles each keep one old edge as their edge 0, so its flag moves to bit 0, and
    // have p as corner 2. The edges at p are new and not fixed.
    set_triangle(t, a, b, p, na, t1, t2, f & 1);
    set_triangle(t1, b, c, p, nb, t2, t, (f >> 1) & 1);
    set_triangle(t2, c, a, p, nc, t, t1, (f >> 2) & 1);
    // The neighbour across a-b still borders t and needs no change.
    replace_neighbour(nb, t, t1);
    replace_neighbour(nc, t, t2);
    last_triangle_ = t;
    // Only the old edges can fail the circle test after the split, and they are edge 0 in all
    // three triangles, opposite p.
    legalize_stack_.assign({{t, 0}, {t1, 0}, {t2, 0}});
    legalize(legalize_stack_);
}

// Splits both triangles at edge a-b. With c the far corner of t and d that of o, they become t =
// (c, a, p), t2 = (b, c, p), o = (a, d, p) and t4 = (d, b, p), again with an old outer edge as
// edge 0 and p as corner 2.
void ConstrainedDelaunay::split_edge(uint32_t t, int i, uint32_t p) {
    const Triangle tt = triangles_[t];
    const uint32_t a = tt.vertices[i], b = tt.vertices[next3(i)], c = tt.vertices[prev3(i)];
    const uint32_t o = tt.neighbours[i], nbc = tt.neighbours[next3(i)], nca = tt.neighbours[prev3(i)];
    if (o == none) throw TriangulationError("Point on the outer boundary.");
    const Triangle ot = triangles_[o];
    const int j = index_of(ot, b);
    const uint32_t d = ot.vertices[prev3(j)];
    const uint32_t nad = ot.neighbours[next3(j)], ndb = ot.neighbours[prev3(j)];
    const unsigned ab = (fixed_flags_[t] >> i) & 1;
    const unsigned f_bc = (fixed_flags_[t] >> (next3(i))) & 1, f_ca = (fixed_flags_[t] >> (prev3(i))) & 1;
    const unsigned f_ad = (fixed_flags_[o] >> (next3(j))) & 1, f_db = (fixed_flags_[o] >> (prev3(j))) & 1;
    const uint32_t t2 = uint32_t(triangles_.size()), t4 = t2 + 1;
    triangles_.resize(triangles_.size() + 2);
    fixed_flags_.resize(triangles_.size());
    // Both halves of a fixed edge stay fixed. The half a-p is edge 1 of t and edge 2 of o; the
    // half p-b is edge 2 of t2 and edge 1 of t4.
    set_triangle(t, c, a, p, nca, o, t2, f_ca | (ab << 1));
    set_triangle(t2, b, c, p, nbc, t, t4, f_bc | (ab << 2));
    set_triangle(o, a, d, p, nad, t4, t, f_ad | (ab << 2));
    set_triangle(t4, d, b, p, ndb, t2, o, f_db | (ab << 1));
    replace_neighbour(nbc, t, t2);
    replace_neighbour(ndb, o, t4);
    if (ab) {
        if (const uint32_t* found = counts_.find(edge_key(a, b))) {
            // The count is copied before the table changes, since an insertion may move the
            // values. Each half then carries the full count, so the parity met on crossing it
            // stays the same.
            const uint32_t count = *found;
            counts_.erase(edge_key(a, b));
            counts_[edge_key(a, p)] += count;
            counts_[edge_key(p, b)] += count;
        }
    }
    last_triangle_ = t;
    legalize_stack_.assign({{t, 0}, {t2, 0}, {o, 0}, {t4, 0}});
    legalize(legalize_stack_);
}

// The edge must have a neighbour and the two triangles must form a strictly convex quadrilateral.
// force_edge tests this by orientation; in restore_delaunay it follows from the failed circle
// test.
void ConstrainedDelaunay::flip(uint32_t t, int i) {
    const Triangle& tt = triangles_[t];
    flip_across(t, i, index_of(triangles_[tt.neighbours[i]], tt.vertices[next3(i)]));
}

// j is the corner of v in the neighbour o. The shared edge of t = (u, v, p) and o = (v, u, q)
// gives way to p-q, leaving t = (p, u, q) and o = (q, v, p) with the new edge as edge 2 of both,
// not fixed. legalize and restore_delaunay rely on these corner positions.
inline void ConstrainedDelaunay::flip_across(uint32_t t, int i, int j) {
    const Triangle tt = triangles_[t];
    const uint32_t u = tt.vertices[i], v = tt.vertices[next3(i)], p = tt.vertices[prev3(i)];
    const uint32_t nvp = tt.neighbours[next3(i)], npu = tt.neighbours[prev3(i)];
    const uint32_t o = tt.neighbours[i];
    const Triangle ot = triangles_[o];
    const uint32_t q = ot.vertices[prev3(j)];
    const uint32_t nuq = ot.neighbours[next3(j)], nqv = ot.neighbours[prev3(j)];
    const unsigned f_vp = (fixed_flags_[t] >> (next3(i))) & 1, f_pu = (fixed_flags_[t] >> (prev3(i))) & 1;
    const unsigned f_uq = (fixed_flags_[o] >> (next3(j))) & 1, f_qv = (fixed_flags_[o] >> (prev3(j))) & 1;
    set_triangle(t, p, u, q, npu, nuq, o, f_pu | (f_uq << 1));
    set_triangle(o, q, v, p, nqv, nvp, t, f_qv | (f_vp << 1));
    // Only u-q and v-p change hands between the two triangles, so only the neighbours across those
    // two have to be told.
    replace_neighbour(nuq, o, t);
    replace_neighbour(nvp, t, o);
}

// Hull edges and fixed edges pass without a test, as neither may be flipped.
bool ConstrainedDelaunay::locally_delaunay(uint32_t t, int i) const {
    const Triangle& tt = triangles_[t];
    const uint32_t o = tt.neighbours[i];
    if (o == none) return true;
    if ((fixed_flags_[t] >> i) & 1) return true;
    const uint32_t v = tt.vertices[next3(i)];
    const Triangle& ot = triangles_[o];
    const uint32_t q = ot.vertices[prev3(index_of(ot, v))];
    return outside_circle_of_points(points_[tt.vertices[0]], points_[tt.vertices[1]], points_[tt.vertices[2]], points_[q]);
}

void ConstrainedDelaunay::legalize(std::vector<std::pair<uint32_t, int>>& stack) {
    // locally_delaunay and flip in one, so that the neighbour's corner is found once.
    while (!stack.empty()) {
        const auto [t, i] = stack.back();
        stack.pop_back();
        const Triangle& tt = triangles_[t];
        const uint32_t o = tt.neighbours[i];
        if (o == none || ((fixed_flags_[t] >> i) & 1)) continue;
        const Triangle& ot = triangles_[o];
        const int j = index_of(ot, tt.vertices[next3(i)]);
        if (outside_circle_of_points(points_[tt.vertices[0]], points_[tt.vertices[1]], points_[tt.vertices[2]],
                                     points_[ot.vertices[prev3(j)]]))
            continue;
        flip_across(t, i, j);
        // After the flip the inserted point p is corner 0 of t and corner 2 of o. Edge 1 of t and
        // edge 0 of o lie opposite it and now face new triangles, so they are checked next; the
        // loop ends when no such edge fails the test.
        stack.emplace_back(t, 1);
        stack.emplace_back(o, 0);
    }
}

// On success t and i name the edge as one of its triangles sees it, which may run from v to u.
// They are left alone when the edge does not exist.
bool ConstrainedDelaunay::find_edge(uint32_t u, uint32_t v, uint32_t& t, int& i) const {
    if (u < 3) std::swap(u, v);  // the super-triangle's corners have many triangles around them
    const uint32_t start = vertex_triangle_[u];
    if (start == none) return false;
    // Whether triangle `cur` (around u, which it holds at corner k) has the edge u-v.
    auto holds = [&](uint32_t cur, int& k) {
        const Triangle& tr = triangles_[cur];
        k = index_of(tr, u);
        if (tr.vertices[next3(k)] == v) {
            t = cur;
            i = k;
            return true;
        }
        if (tr.vertices[prev3(k)] == v) {
            t = cur;
            i = prev3(k);
            return true;
        }
        return false;
    };
    // Around u one way until the walk closes or meets the hull, then the other way from the start.
    uint32_t cur = start;
    int k = 0;
    for (size_t guard = 0; guard <= triangles_.size(); ++guard) {
        if (holds(cur, k)) return true;
        // Crossing the edge that comes into u turns counter-clockwise around it. The second loop
        // crosses the edge that leaves u and so turns clockwise.
        cur = triangles_[cur].neighbours[prev3(k)];
        if (cur == none || cur == start) break;
    }
    // The walk went all the way round u without finding v. Only a walk stopped at the hull has
    // triangles left on the other side of the start.
    if (cur == start) return false;
    cur = triangles_[start].neighbours[index_of(triangles_[start], u)];
    for (size_t guard = 0; cur != none && cur != start && guard <= triangles_.size(); ++guard) {
        if (holds(cur, k)) return true;
        cur = triangles_[cur].neighbours[k];
    }
    return false;
}

// Lists the triangles at v counter-clockwise from the stored one. At a vertex on the hull, those
// on the clockwise side of the start follow at the end. The comparison with the triangle count
// bounds both loops.
void ConstrainedDelaunay::triangles_around(uint32_t v, std::vector<uint32_t>& out) const {
    out.clear();
    const uint32_t start = vertex_triangle_[v];
    if (start == none) return;
    uint32_t cur = start;
    do {
        out.push_back(cur);
        const Triangle& tr = triangles_[cur];
        cur = tr.neighbours[prev3(index_of(tr, v))];
    } while (cur != none && cur != start && out.size() <= triangles_.size());
    if (cur == start) return;
    cur = triangles_[start].neighbours[index_of(triangles_[start], v)];
    while (cur != none && cur != start && out.size() <= triangles_.size()) {
        out.push_back(cur);
        const Triangle& tr = triangles_[cur];
        cur = tr.neighbours[index_of(tr, v)];
    }
}

// The edge must already exist in the triangulation. Its count grows with each use, so an edge
// given twice has an even count and does not separate inside from outside in
// erase_outer_triangles_and_holes.
void ConstrainedDelaunay::add_fixed(uint32_t a, uint32_t b, uint32_t count) {
    uint32_t t;
    int i;
    if (!find_edge(a, b, t, i)) throw TriangulationError("Unable to insert a constraint edge.");
    fixed_flags_[t] |= uint8_t(1u << i);
    const uint32_t o = triangles_[t].neighbours[i];
    // The neighbour holds the edge in the opposite direction, so there it starts at the corner
    // that ends it here.
    if (o != none) fixed_flags_[o] |= uint8_t(1u << index_of(triangles_[o], triangles_[t].vertices[next3(i)]));
    counts_[edge_key(a, b)] += count;
}

// Goes from a towards b and returns the first vertex met on the segment, which is b when none lies
// between. The edges cut before that vertex are listed in crossed, in order; an empty list means
// that a and the returned vertex already share an edge.
uint32_t ConstrainedDelaunay::trace_segment(uint32_t a, uint32_t b,
                                            std::vector<std::pair<uint32_t, uint32_t>>& crossed) {
    crossed.clear();
    const CdtPoint& pa = points_[a];
    const CdtPoint& pb = points_[b];
    auto ahead = [&](uint32_t q) {
        // Collinear points behind a also have orientation 0; the sign of the dot product tells the
        // two directions apart.
        const i128 dot = (i128(pb[0]) - pa[0]) * (i128(points_[q][0]) - pa[0]) +
                         (i128(pb[1]) - pa[1]) * (i128(points_[q][1]) - pa[1]);
        return dot > 0;
    };
    // Find the triangle around a whose wedge holds the direction to b.
    uint32_t t = none;
    int edge = 0;
    triangles_around(a, around_);
    for (uint32_t cur : around_) {
        const Triangle& tr = triangles_[cur];
        const int k = index_of(tr, a);
        const uint32_t q = tr.vertices[next3(k)], r = tr.vertices[prev3(k)];
        if (q == b || r == b) return b;
        const int oq = orientation_of_points(pa, pb, points_[q]);
        const int orr = orientation_of_points(pa, pb, points_[r]);
        if (oq == 0 && q >= 3 && ahead(q)) return q;
        if (orr == 0 && r >= 3 && ahead(r)) return r;
        // q lies to the right of the line and r to the left, so the segment leaves this triangle
        // through the edge q-r opposite a.
        if (oq < 0 && orr > 0) {
            t = cur;
            edge = next3(k);
            break;
        }
    }
    if (t == none) throw TriangulationError("Unable to trace a constraint edge.");
    while (true) {
        const Triangle& tr = triangles_[t];
        const uint32_t q = tr.vertices[edge], r = tr.vertices[next3(edge)];
        // A fixed edge may not be flipped away, so a segment that cuts one cannot be inserted.
        if ((fixed_flags_[t] >> edge) & 1) throw TriangulationError("Intersecting constraint edges.");
        crossed.emplace_back(q, r);
        const uint32_t o = tr.neighbours[edge];
        if (o == none) throw TriangulationError("Unable to trace a constraint edge.");
        const Triangle& ot = triangles_[o];
        const int j = index_of(ot, r);  // ot holds the edge (r, q)
        const uint32_t s = ot.vertices[prev3(j)];
        if (s == b) return b;
        const int os = orientation_of_points(pa, pb, points_[s]);
        if (os == 0) {
            if (s < 3) throw TriangulationError("Unable to trace a constraint edge.");
            return s;
        }
        t = o;
        // A vertex s on the right replaces q and the walk leaves through (s, r); on the left it
        // replaces r and the way out is (q, s). Thus q stays on the right and r on the left
        // throughout.
        edge = os < 0 ? prev3(j) : next3(j);  // (s, r) or (q, s)
    }
}

// Makes a-b an edge by flipping away whatever crosses it. When the segment runs through other
// vertices it is done in pieces: c is the first vertex on the way, and the next round starts from
// there.
void ConstrainedDelaunay::force_edge(uint32_t a, uint32_t b, uint32_t count) {
    std::vector<std::pair<uint32_t, uint32_t>> crossed;
    while (a != b) {
        const uint32_t c = trace_segment(a, b, crossed);
        if (!crossed.empty()) {
            std::deque<std::pair<uint32_t, uint32_t>> queue(crossed.begin(), crossed.end());
            std::vector<std::pair<uint32_t, uint32_t>> created;
            // Turns an endless exchange of edges into an exception. Three crossed edges allow 16 *
            // 9 + 64 = 208 rounds.
            const size_t bound = 16 * crossed.size() * crossed.size() + 64;
            size_t rounds = 0;
            while (!queue.empty()) {
                if (++rounds > bound) throw TriangulationError("Unable to insert a constraint edge.");
                const auto [u0, v0] = queue.front();
                queue.pop_front();
                uint32_t t;
                int i;
                if (!find_edge(u0, v0, t, i)) throw TriangulationError("Unable to insert a constraint edge.");
                const Triangle& tt = triangles_[t];
                const uint32_t u = tt.vertices[i], v = tt.vertices[next3(i)], p = tt.vertices[prev3(i)];
                const Triangle& ot = triangles_[tt.neighbours[i]];
                const uint32_t q = ot.vertices[prev3(index_of(ot, v))];
                // The edge can be flipped when u and v lie strictly on opposite sides of p-q, that
                // is, when the quadrilateral is convex. Otherwise it returns to the end of the
                // queue and is tried again after other flips have changed its surroundings.
                if (orientation_of_points(points_[p], points_[q], points_[u]) * orientation_of_points(points_[p], points_[q], points_[v]) < 0) {
                    flip(t, i);
                    // A new diagonal that ends at a or c cannot properly cross a-c. Any other one
                    // may still do so and then has to be flipped again later.
                    if (p != a && p != c && q != a && q != c &&
                        proper_crossing(points_[p], points_[q], points_[a], points_[c]))
                        queue.emplace_back(p, q);
                    else
                        created.emplace_back(p, q);
                } else {
                    queue.emplace_back(u0, v0);
                }
            }
            // The edge is fixed before the Delaunay property is restored, or the flips there could
            // remove it again.
            add_fixed(a, c, count);
            created.emplace_back(a, c);
            restore_delaunay(created);
        } else {
            add_fixed(a, c, count);
        }
        a = c;
    }
}

void ConstrainedDelaunay::restore_delaunay(std::vector<std::pair<uint32_t, uint32_t>>& edges) {
    // Edges to check, with a triangle that held them when they were queued.
    struct Item {
        uint32_t u, v, hint;
    };
    std::vector<Item> stack;
    for (const auto& [u, v] : edges) {
        uint32_t t;
        int i;
        if (!find_edge(u, v, t, i)) continue;
        // The flips may have spoiled the surroundings too, so all three edges of both triangles
        // beside each edge are queued.
        for (uint32_t side : {t, triangles_[t].neighbours[i]}) {
            if (side == none) continue;
            const Triangle& tr = triangles_[side];
            for (int k = 0; k < 3; ++k) stack.push_back({tr.vertices[k], tr.vertices[next3(k)], side});
        }
    }
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        uint32_t t = item.hint;
        int i = -1;
        const Triangle& th = triangles_[t];
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = th.vertices[k], b = th.vertices[next3(k)];
            if ((a == item.u && b == item.v) || (a == item.v && b == item.u)) i = k;
        }
        // Later flips may have rebuilt the hinted triangle. The edge is then searched for, and
        // skipped when it no longer exists.
        if (i < 0 && !find_edge(item.u, item.v, t, i)) continue;
        if (locally_delaunay(t, i)) continue;
        const Triangle tt = triangles_[t];
        const uint32_t uu = tt.vertices[i], vv = tt.vertices[next3(i)], p = tt.vertices[prev3(i)];
        const uint32_t o = tt.neighbours[i];
        const Triangle& ot = triangles_[o];
        const uint32_t q = ot.vertices[prev3(index_of(ot, vv))];
        flip(t, i);  // t = (p, uu, q), o = (q, vv, p)
        // The four sides of the quadrilateral face a new triangle now and are checked again, each
        // with the triangle that holds it after the flip.
        stack.push_back({p, uu, t});
        stack.push_back({uu, q, t});
        stack.push_back({q, vv, o});
        stack.push_back({vv, p, o});
    }
}

// Brings an edge in by halving the pieces that still cross others and inserting the midpoints as
// vertices, until each piece is an edge of the triangulation. splits_left is shared with the other
// edges of the call and goes down by one for each vertex added.
void ConstrainedDelaunay::conform_edge(uint32_t a, uint32_t b, uint32_t count, size_t& splits_left) {
    // Pieces of the edge still to conform, the next one on top. Worked on first to last along the
    // edge, as a recursion on the two halves would, but on an explicit stack: needle-thin polygons
    // make chains of thousands of pieces.
    std::vector<ConformPiece>& stack = conform_stack_;
    std::vector<std::pair<uint32_t, uint32_t>>& crossed = conform_crossed_;
    stack.clear();
    stack.push_back({a, b, 0});
    while (!stack.empty()) {
        const ConformPiece piece = stack.back();
        stack.pop_back();
        const uint32_t u = piece.a, w = piece.b;
        if (u == w) continue;
        if (piece.depth > 200) {  // cannot happen with halving, kept as a bound
            force_edge(u, w, count);
            continue;
        }
        const uint32_t c = trace_segment(u, w, crossed);
        if (crossed.empty()) {
            // u and c are joined already, so this part is only marked, and the rest from c to w
            // goes back on the stack.
            add_fixed(u, c, count);
            stack.push_back({c, w, piece.depth});
            continue;
        }
        if (c != w) {
            // The far part is pushed first so that the near one comes off the stack first.
            stack.push_back({c, w, piece.depth + 1});
            stack.push_back({u, c, piece.depth + 1});
            continue;
        }
        const i128 sx = i128(points_[u][0]) + points_[w][0], sy = i128(points_[u][1]) + points_[w][1];
        // An odd midpoint is not exact; past the split budget the polygon is splitting without
        // end (thin spikes whose every midpoint encroaches on the next edge). Either way the
        // piece is forced in as it stands.
        if (sx % 2 != 0 || sy % 2 != 0 || splits_left == 0) {
            force_edge(u, w, count);
            continue;
        }
        // The midpoint has to be stored before the insertion, which works by index. Should a
        // vertex already stand there, the entry is taken back, no split is counted and the halves
        // run through that vertex.
        const uint32_t m = uint32_t(points_.size());
        points_.push_back({int64_t(sx / 2), int64_t(sy / 2)});
        vertex_triangle_.push_back(none);
        const uint32_t v = insert_point_index(m);
        if (v != m) {
            points_.pop_back();
            vertex_triangle_.pop_back();
        } else {
            --splits_left;
        }
        stack.push_back({v, w, piece.depth + 1});
        stack.push_back({u, v, piece.depth + 1});
    }
}

void ConstrainedDelaunay::insert_edges(const std::vector<CdtEdge>& edges) {
    check_open();
    counts_.reserve(counts_.size() + edges.size());
    for (const CdtEdge& e : edges) {
        if (e.a >= input_count_ || e.b >= input_count_) throw TriangulationError("Constraint edge index out of range.");
        // The 3 skips the super-triangle's corners. Edges whose ends were merged have no length
        // and are left out.
        if (e.a != e.b) force_edge(e.a + 3, e.b + 3, 1);
    }
}

void ConstrainedDelaunay::conform_to_edges(const std::vector<CdtEdge>& edges) {
    check_open();
    // The budget grows with the input but is common to all its edges. Once it is used up, pieces
    // that still cross something are forced in by flips instead of being split.
    size_t splits_left = conform_split_budget * (input_count_ + edges.size());
    for (const CdtEdge& e : edges) {
        if (e.a >= input_count_ || e.b >= input_count_) throw TriangulationError("Constraint edge index out of range.");
        if (e.a != e.b) conform_edge(e.a + 3, e.b + 3, 1, splits_left);
    }
}

// Keeps the triangles an odd number of constraint crossings away from the outside. A flood fill
// starts at the super-triangle with parity 0 and changes parity at each edge with an odd count.
// With one square inside another, the band between them gets 1 and is kept, while the inner square
// gets 0 and becomes a hole. The border shared by two rings has count 2 and changes nothing.
void ConstrainedDelaunay::erase_outer_triangles_and_holes() {
    check_open();
    ScratchLease<char, 1> parity_lease;
    ScratchLease<uint32_t, 2> queue_lease;
    std::vector<char>& parity = *parity_lease;
    std::vector<uint32_t>& queue = *queue_lease;
    // The value -1 marks triangles not reached yet, so each one enters the queue once at most.
    parity.assign(triangles_.size(), -1);
    queue.reserve(triangles_.size());
    for (uint32_t t = 0; t < triangles_.size(); ++t) {
        const auto& v = triangles_[t].vertices;
        if (v[0] < 3 || v[1] < 3 || v[2] < 3) {
            parity[t] = 0;
            queue.push_back(t);
        }
    }
    for (size_t head = 0; head < queue.size(); ++head) {
        const uint32_t t = queue[head];
        const Triangle& tr = triangles_[t];
        for (int i = 0; i < 3; ++i) {
            const uint32_t n = tr.neighbours[i];
            if (n == none || parity[n] >= 0) continue;
            uint32_t count = 0;
            if ((fixed_flags_[t] >> i) & 1) {
                if (const uint32_t* found = counts_.find(edge_key(tr.vertices[i], tr.vertices[next3(i)])))
                    count = *found;
            }
            // With closed rings every path to a triangle gives the same parity, so the first visit
            // can settle it.
            parity[n] = char(parity[t] ^ (count & 1));
            queue.push_back(n);
        }
    }
    ScratchLease<char, 3> keep_lease;
    std::vector<char>& keep = *keep_lease;
    keep.resize(triangles_.size());
    for (size_t t = 0; t < triangles_.size(); ++t) keep[t] = parity[t] == 1;
    finish(keep);
}

// Keeps every triangle whose corners are all input or inserted points. Constraint edges play no
// part here, so holes stay filled.
void ConstrainedDelaunay::erase_super_triangle() {
    check_open();
    std::vector<char> keep(triangles_.size());
    for (size_t t = 0; t < triangles_.size(); ++t) {
        const auto& v = triangles_[t].vertices;
        keep[t] = v[0] >= 3 && v[1] >= 3 && v[2] >= 3;
    }
    finish(keep);
}

void ConstrainedDelaunay::finish(const std::vector<char>& keep) {
    ScratchLease<uint32_t, 4> index_lease;
    std::vector<uint32_t>& new_index = *index_lease;
    // The new numbers are settled before any triangle is copied, as a neighbour may come later in
    // the list. Dropped triangles keep none, which turns the edges towards them into the border of
    // the result.
    new_index.assign(triangles_.size(), none);
    uint32_t count = 0;
    for (size_t t = 0; t < triangles_.size(); ++t)
        if (keep[t]) new_index[t] = count++;
    ScratchLease<Triangle, 5> kept_lease;
    std::vector<Triangle>& kept = *kept_lease;
    kept.reserve(count);
    for (size_t t = 0; t < triangles_.size(); ++t) {
        if (!keep[t]) continue;
        Triangle tr = triangles_[t];
        for (int i = 0; i < 3; ++i) {
            tr.vertices[i] -= 3;
            tr.neighbours[i] = tr.neighbours[i] == none ? none : new_index[tr.neighbours[i]];
        }
        kept.push_back(tr);
    }
    triangles_.swap(kept);
    fixed_.clear();
    if (keep_fixed_edges_) {
        fixed_.reserve(counts_.size());
        counts_.for_each([this](uint64_t key, uint32_t n) {
            const uint32_t a = uint32_t(key >> 32), b = uint32_t(key);
            // The keys are rebuilt, since they contain the old vertex numbers, which are 3 too
            // high.
            if (a >= 3 && b >= 3) fixed_[edge_key(a - 3, b - 3)] = n;
        });
    }
    counts_.reset();
    out_vertices_.clear();
    out_vertices_.reserve(points_.size() - 3);
    // Undoes the scaling, rounding to the nearest integer with halves away from zero; working on
    // magnitudes treats both signs alike. With shift_ = 2, 5 becomes (5 + 2) >> 2 = 1, 6 becomes 2
    // and -6 becomes -2. Input points come back exactly, so only inserted midpoints are rounded.
    const i128 half = shift_ > 0 ? i128(1) << (shift_ - 1) : 0;
    for (size_t k = 3; k < points_.size(); ++k) {
        CdtPoint p;
        for (int c = 0; c < 2; ++c) {
            const i128 v = points_[k][c];
            p[c] = int64_t(v >= 0 ? (v + half) >> shift_ : -((-v + half) >> shift_));
        }
        out_vertices_.push_back(p);
    }
    Spare& spare = Spare::of_thread();
    // These are not needed for the results, so they go back now instead of in the destructor, and
    // a triangulation started while this one is alive can use them.
    Spare::give(points_, spare.points);
    Spare::give(vertex_triangle_, spare.vertex_triangle);
    Spare::give(fixed_flags_, spare.fixed_flags);
    final_ = true;
}

namespace {

// What tracing the boundary loops works in. A directed edge of a triangle: its unordered pair, its
// place in triangle order (3t + i) and whether it runs from the smaller vertex to the larger.
struct DirectedEdge {
    uint64_t pair;
    uint32_t place;
    bool rising;
};
// A boundary edge from `from` to `to`, edge place % 3 of triangle place / 3.
struct BoundaryEdge {
    uint32_t from, to, place;
    bool alive;
    uint32_t triangle() const { return place / 3; }
};
// The boundary edges leaving one vertex: boundary[begin, end), `left` of them not yet walked.
struct BoundaryGroup {
    uint32_t vertex;
    size_t begin, end, left;
};

}  // namespace

// Directed boundary edges are those that remain when each directed edge, met in triangle order,
// cancels a present opposite edge or is kept otherwise; they are grouped by their first vertex
// (ascending), each group in triangle order, and walked into loops.
bool trace_boundary_loops(const std::vector<ConstrainedDelaunay::Triangle>& triangles,
                          std::vector<std::vector<uint64_t>>& loops) {
    constexpr uint32_t none = ConstrainedDelaunay::none;
    using Directed = DirectedEdge;
    using Boundary = BoundaryEdge;
    using Group = BoundaryGroup;
    loops.clear();
    ScratchLease<Directed, 10> directed_lease;
    ScratchLease<uint8_t, 11> on_boundary_lease;
    ScratchLease<Boundary, 12> boundary_lease;
    ScratchLease<Group, 13> groups_lease;
    ScratchLease<uint64_t, 14> loop_lease;
    std::vector<Directed>& directed = *directed_lease;
    std::vector<uint8_t>& on_boundary = *on_boundary_lease;
    std::vector<Boundary>& boundary = *boundary_lease;
    std::vector<Group>& groups = *groups_lease;
    std::vector<uint64_t>& loop = *loop_lease;  // the loop being walked
    const size_t count = triangles.size() * 3;
    directed.clear();
    directed.reserve(count);
    for (uint32_t t = 0; t < triangles.size(); ++t)
        for (int i = 0; i < 3; ++i) {
            const uint64_t a = triangles[t].vertices[i], b = triangles[t].vertices[(i + 1) % 3];
            // The smaller vertex goes into the upper half, so both directions of an edge get the
            // same pair and are neighbours after sorting.
            directed.push_back({a < b ? (a << 32) | b : (b << 32) | a, uint32_t(3 * t + i), a < b});
        }
    // Per unordered pair, at most one direction is present at a time: an edge removes the opposite
    // one if present and is present afterwards otherwise. Every occurrence of the direction
    // present at the end is a boundary edge.
    std::sort(directed.begin(), directed.end(), [](const Directed& x, const Directed& y) {
        return x.pair != y.pair ? x.pair < y.pair : x.place < y.place;
    });
    on_boundary.assign(count, 0);
    for (size_t run = 0; run < directed.size();) {
        size_t last = run;
        int present = -1;  // -1 neither, else the direction present (1 rising)
        // An edge from a vertex to itself is its own opposite.
        const bool self = (directed[run].pair >> 32) == (directed[run].pair & UINT32_MAX);
        for (; last < directed.size() && directed[last].pair == directed[run].pair; ++last) {
            const int direction = directed[last].rising ? 1 : 0;
            // An edge between two kept triangles occurs once each way and cancels; a border edge
            // occurs once and remains. Rising, falling, rising ends with rising present, and then
            // both rising occurrences are marked.
            present = present == (self ? direction : 1 - direction) ? -1 : direction;
        }
        if (present >= 0)
            for (size_t k = run; k < last; ++k)
                if ((directed[k].rising ? 1 : 0) == present) on_boundary[directed[k].place] = 1;
        run = last;
    }
    boundary.clear();
    // Going by place instead of through the sorted list brings the edges back into triangle order.
    for (uint32_t place = 0; place < count; ++place)
        if (on_boundary[place]) {
            const auto& tr = triangles[place / 3];
            const int i = int(place % 3);
            boundary.push_back({tr.vertices[i], tr.vertices[(i + 1) % 3], place, true});
        }
    // By first vertex, each vertex's edges in triangle order.
    std::sort(boundary.begin(), boundary.end(), [](const Boundary& x, const Boundary& y) {
        return x.from != y.from ? x.from < y.from : x.place < y.place;
    });
    groups.clear();
    for (size_t k = 0; k < boundary.size();) {
        size_t end = k;
        while (end < boundary.size() && boundary[end].from == boundary[k].from) ++end;
        groups.push_back({boundary[k].from, k, end, end - k});
        k = end;
    }
    // The group of vertex v with edges left, or null.
    auto find = [&](uint32_t v) -> Group* {
        auto it = std::lower_bound(groups.begin(), groups.end(), v,
                                   [](const Group& g, uint32_t x) { return g.vertex < x; });
        // A group that is used up counts as missing, which is how the walk below notices that a
        // vertex offers no way on.
        return it != groups.end() && it->vertex == v && it->left != 0 ? &*it : nullptr;
    };
    // Must be given a group with edges left, as the scan for a live edge has no other end.
    auto front = [&](const Group& g) -> Boundary& {
        size_t k = g.begin;
        while (!boundary[k].alive) ++k;
        return boundary[k];
    };
    auto take = [&](Group& g, Boundary& edge) {
        edge.alive = false;
        --g.left;
    };
    size_t first = 0;  // groups before it have no edges left
    for (;;) {
        while (first < groups.size() && groups[first].left == 0) ++first;
        if (first == groups.size()) break;
        // Start where the first edge ends at a vertex with a single way on, if there is one.
        size_t start = first;
        for (size_t g = first; g < groups.size(); ++g) {
            if (groups[g].left == 0) continue;
            const Group* end = find(front(groups[g]).to);
            if (end && end->left == 1) {
                start = g;
                break;
            }
        }
        // The starting edge is not taken here. The walk begins at its far end and can take it when
        // it comes back to its first vertex, which closes the loop.
        uint32_t current = front(groups[start]).to;
        uint32_t triangle = front(groups[start]).triangle();
        loop.clear();
        while (true) {
            Group* group = find(current);
            if (!group) {
                loops.clear();
                return false;
            }
            uint32_t next;
            if (group->left == 1) {
                Boundary& edge = front(*group);
                next = edge.to;
                triangle = edge.triangle();
                take(*group, edge);
            } else {
                // Several boundary edges leave this vertex, so the right one is found by turning
                // around it from the triangle just walked, neighbour by neighbour, to a triangle
                // that owns one of them. The loop thus stays with connected triangles where parts
                // touch in a single point.
                size_t guard = 0;
                while (true) {
                    Boundary* match = nullptr;
                    for (size_t k = group->begin; k < group->end && !match; ++k)
                        if (boundary[k].alive && boundary[k].triangle() == triangle) match = &boundary[k];
                    if (match) {
                        next = match->to;
                        take(*group, *match);
                        break;
                    }
                    const auto& tr = triangles[triangle];
                    const int k = tr.vertices[0] == current ? 0 : (tr.vertices[1] == current ? 1 : 2);
                    triangle = tr.neighbours[k];
                    // Running off the mesh or turning too often means the triangles do not fit
                    // together; the result is then cleared and the failure reported.
                    if (triangle == none || ++guard > triangles.size()) {
                        loops.clear();
                        return false;
                    }
                }
            }
            loop.push_back(next);
            // The loop ends at the first vertex with no edges left. While one has some, the walk
            // goes on through it, so a loop can pass a vertex more than once.
            if (find(next)) {
                current = next;
            } else {
                loops.emplace_back(loop.begin(), loop.end());
                break;
            }
        }
    }
    return true;
}

// Triangulates the area covered by the rings under the even-odd rule. With conforming set, points
// may be added on the edges and the boundary loops are traced as well. Returns false with an empty
// result and a reported error on failure.
bool triangulate_ring_set(const std::vector<std::vector<CdtPoint>>& rings, bool conforming,
                          RingTriangulation& result, ErrorHandler& error) {
    result = RingTriangulation{};
    try {
        std::vector<CdtPoint> points;
        std::vector<CdtEdge> edges;
        size_t total = 0;
        for (const auto& ring : rings) total += ring.size();
        if (total > size_t(UINT32_MAX) / 2) throw TriangulationError("Too many triangulation vertices.");
        points.reserve(total);
        edges.reserve(total);
        for (const auto& ring : rings) {
            const uint32_t o = uint32_t(points.size()), m = uint32_t(ring.size());
            points.insert(points.end(), ring.begin(), ring.end());
            if (m == 0) continue;
            // The closing edge goes first when conforming and last otherwise, and the order of
            // insertion can influence the result. A ring of one point gives an edge from the point
            // to itself, which is skipped later.
            if (conforming) edges.push_back({std::min(o, o + m - 1), std::max(o, o + m - 1)});
            for (uint32_t k = 0; k + 1 < m; ++k) edges.push_back({o + k, o + k + 1});
            if (!conforming) edges.push_back({std::min(o, o + m - 1), std::max(o, o + m - 1)});
        }
        // Has to come before insert_vertices, which throws on equal points. The returned map is
        // not needed, as the edges are already renumbered.
        remove_duplicate_points(points, edges);
        if (points.size() < 3) throw TriangulationError("Triangulation requires at least 3 distinct vertices.");
        // Twelve extra bits leave room for midpoints; without conforming no vertex is added and
        // none are needed. The edge counts are not kept, as the result does not use them.
        ConstrainedDelaunay cdt(conforming ? 12 : 0, false);
        cdt.insert_vertices(points);
        if (conforming)
            cdt.conform_to_edges(edges);
        else
            cdt.insert_edges(edges);
        cdt.erase_outer_triangles_and_holes();
        result.vertices = cdt.vertices();
        result.triangles.reserve(cdt.triangles().size());
        for (const auto& t : cdt.triangles())
            result.triangles.push_back({t.vertices[0], t.vertices[1], t.vertices[2]});
        if (conforming && !trace_boundary_loops(cdt.triangles(), result.boundaries))
            throw TriangulationError("Unable to trace the boundary loops.");
        return true;
    } catch (const std::exception& e) {
        // The exception may come after the result was partly filled, so it is emptied again.
        result = RingTriangulation{};
        error.error(std::string("Unable to triangulate polygon: ") + e.what());
    } catch (...) {
        result = RingTriangulation{};
        error.error("Unable to triangulate polygon.");
    }
    return false;
}

// Adds no vertices, so the result's vertices are the input points with repeats removed. Errors go
// to a local handler and reach the caller only as false. Rings that enclose no area, such as three
// points on one line, also give false: their edges cover each other twice and no triangle is kept.
bool triangulate_rings_exactly(const std::vector<IntVec2>& outline, const std::vector<std::vector<IntVec2>>& holes,
                               RingTriangulation& result) {
    std::vector<std::vector<CdtPoint>> rings;
    rings.reserve(1 + holes.size());
    auto add_ring = [&rings](const std::vector<IntVec2>& ring) {
        std::vector<CdtPoint>& out = rings.emplace_back();
        out.reserve(ring.size());
        for (const IntVec2& p : ring) out.push_back({p[0], p[1]});
    };
    add_ring(outline);
    for (const auto& hole : holes) add_ring(hole);
    ErrorHandler ignored;
    return triangulate_ring_set(rings, false, result, ignored) && !result.triangles.empty();
}

}  // namespace velt
