// Extrusion of polygons into solids by an extrusion specification: prisms where the walls are
// vertical, lofted closed meshes where they lean.
#include "solid/extrusion.h"

#include <cmath>
#include <iterator>
#include <list>

#include "base/text_format.h"
#include "core/config.h"
#include "core/units.h"
#include "geometry/polygon.h"
#include "geometry/polygon_offset.h"
#include "geometry/ring_tree.h"
#include "solid/ring_loft.h"
#include "technology/extrusion_spec.h"

namespace velt {

// Joins slabs that lie on top of each other into one mesh per column, where column g is made of
// piece g of each slab. The stack is emptied at once, so it can take new slabs whichever way this
// returns.
void merge_slab_stack(SlabStack& stack, std::vector<std::shared_ptr<Structure3D>>& out) {
    std::vector<std::vector<SlabPiece>> slabs = std::move(stack.slabs);
    stack.slabs.clear();
    stack.last_upper = nullptr;
    if (slabs.empty()) return;
    // The fallback emits the slabs as separate solids. It can be used at any point of the loop
    // because merged columns reach the output only after all of them succeed; nothing is emitted
    // twice.
    auto append_unmerged = [&] {
        for (const auto& slab : slabs)
            for (const SlabPiece& record : slab) out.push_back(record.piece);
    };
    if (slabs.size() == 1) {
        append_unmerged();
        return;
    }
    const size_t last = slabs.size() - 1;
    std::vector<std::shared_ptr<Polyhedron>> merged;
    merged.reserve(slabs[0].size());
    for (size_t g = 0; g < slabs[0].size(); ++g) {
        uint64_t vertex_count = 0, triangle_count = 0;
        for (size_t k = 0; k <= last; ++k) {
            if (g >= slabs[k].size()) {
                append_unmerged();
                return;
            }
            const SlabPiece& record = slabs[k][g];
            // Sizes for the reserve calls, less what the join drops. Two boxes of 8 points and 12
            // triangles, with 4 lower points and caps of 2 triangles, give 8 + 4 = 12 points and
            // 10 + 10 = 20 triangles.
            vertex_count += record.piece->vertices.size() - (k > 0 ? record.lower_points : 0);
            triangle_count += record.piece->triangles.size() - (k > 0 ? record.lower_cap : 0) -
                              (k < last ? record.caps - record.lower_cap : 0);
        }
        const Polyhedron& first = *slabs[0][g].piece;
        auto column = std::make_shared<Polyhedron>(first.medium, std::vector<Polyhedron::Vertex>{},
                                                   std::vector<Polyhedron::Triangle>{});
        column->properties = first.properties;
        column->vertices.reserve(vertex_count);
        column->triangles.reserve(triangle_count);
        for (size_t k = 0; k <= last; ++k) {
            const SlabPiece& record = slabs[k][g];
            const Polyhedron& piece = *record.piece;
            const uint64_t before = column->vertices.size();
            const uint64_t skipped = k > 0 ? record.lower_points : 0;
            // The first points of a later slab are the top ring of the slab below.
            column->vertices.insert(column->vertices.end(), piece.vertices.begin() + std::min<uint64_t>(skipped, piece.vertices.size()),
                                    piece.vertices.end());
            // Maps a piece's indices to the column's. For the second of two such boxes, 8 points
            // are present and 4 are skipped, so the shift is 4: its point 0 becomes 4, the first
            // top point below, and its point 4 becomes 8, the first one added. This needs the top
            // ring to be the last points of the slab below, in the same order.
            const uint64_t shift = before - skipped;
            for (uint64_t i = 0; i < piece.triangles.size(); ++i) {
                // Triangles are ordered lower cap, upper cap, walls. Caps between two slabs would
                // lie inside the column, so only the first slab's lower cap and the last slab's
                // upper cap stay.
                if (k > 0 && i < record.lower_cap) continue;
                if (k < last && i >= record.lower_cap && i < record.caps) continue;
                const Polyhedron::Triangle& t = piece.triangles[i];
                column->triangles.push_back({t[0] + shift, t[1] + shift, t[2] + shift});
            }
        }
        // Tests that the joined surface has no gaps; if one column fails, the whole stack is
        // emitted unmerged.
        if (!column->is_closed()) {
            append_unmerged();
            return;
        }
        merged.push_back(std::move(column));
    }
    out.insert(out.end(), merged.begin(), merged.end());
}

namespace {

// One height of the angled extrusion: the polygons offset by d and their ring tree; the
// triangulations are made when a slab first needs them.
struct Level {
    int64_t z;
    int64_t d;
    RingTree tree;
    // The pointer also serves as identity: a slab continues the stack only if its lower level
    // holds the very object on which the last slab ended.
    std::shared_ptr<std::vector<Triangulation>> triangulation;
};

// Offsets beyond this magnitude leave the coordinate range of the offset library, and their
// differences must stay within 64 bits.
constexpr double offset_limit = 4611686018427387904.0;  // 2^62

// The state of one extrusion. It keeps references to the specification, the polygons and the error
// handler, which must outlive it, and run() moves the result out, so an object serves for one run.
class Extrusion {
  public:
    Extrusion(const ExtrusionSpec& spec_, const std::vector<Polygon>& polygons_, int64_t tolerance,
              std::shared_ptr<Medium> medium_, ErrorHandler& error_)
        : spec(spec_),
          polygons(polygons_),
          tol(tolerance > 0 ? tolerance : config.tolerance.load()),
          grid(config.grid),
          slope_tolerance(double(config.tolerance)),
          t(std::tan(spec_.sidewall_angle / 180.0 * 3.141592653589793)),
          medium(std::move(medium_)),
          error(error_) {}

    std::vector<std::shared_ptr<Structure3D>> run();

  private:
    const ExtrusionSpec& spec;
    const std::vector<Polygon>& polygons;
    // The height at which bisection stops and below which a failed loft is no longer split.
    const int64_t tol;
    const int64_t grid;
    // Taken from the configuration even when the caller gives a tolerance of its own.
    const double slope_tolerance;
    // Offset gained per unit of height below the reference: at 45 degrees, a section 100 above the
    // reference has an offset of about -100.
    const double t;
    std::shared_ptr<Medium> medium;
    ErrorHandler& error;
    std::vector<std::shared_ptr<Structure3D>> result;
    SlabStack stack;

    // The offset distance of the section at height z.
    int64_t d_at(int64_t z) const { return std::llround(double(__int128(spec.reference) - z) * t); }
    // False when the offset at height z is not finite or beyond the coordinate range.
    bool d_in_range(int64_t z) const {
        // The difference is taken in 128 bits, since two 64-bit heights can be further apart than
        // 64 bits hold.
        const double value = double(__int128(spec.reference) - z) * t;
        return std::isfinite(value) && std::fabs(value) < offset_limit;
    }
    // Starts from the original polygons each time, so rounding does not build up from level to
    // level.
    std::vector<Polygon> offset_by(int64_t d) { return offset(polygons, d, false, error); }
    RingTree tree_at(int64_t d) { return RingTree(offset_by(d)); }
    void flush() { merge_slab_stack(stack, result); }
    void vertical_walls();
    void angled_walls();
    // Slab steps; each returns the level to continue from.
    using Levels = std::list<Level>;
    Levels::iterator bisect(Levels& levels, Levels::iterator lower);
    bool slopes_match(const std::vector<std::shared_ptr<Polyhedron>>& pieces, const Level& lower,
                      const Level& upper, int64_t thickness) const;
};

// Rounds towards a: 3 and 4 give 3, 4 and 3 give 4. Neighbouring heights thus return an end, which
// tells the caller that no height lies between them.
int64_t midpoint(int64_t a, int64_t b) { return int64_t(a + (__int128(b) - a) / 2); }

std::vector<std::shared_ptr<Structure3D>> Extrusion::run() {
    const int64_t l0 = spec.limits[0], l1 = spec.limits[1];
    // Must precede d_at, whose llround needs a finite value within range. The offset is linear in
    // height, so checking both ends covers the heights between them.
    if (!d_in_range(l0) || !d_in_range(l1)) {
        error.error("Sidewall angle gives offsets outside the coordinate range.");
        return {};
    }
    const int64_t d_top = d_at(l1), d_bot = d_at(l0);
    // When the offset changes by less than one grid step over the full height, the lean is dropped
    // and plain prisms are used.
    if (std::llabs(d_top - d_bot) < grid)
        vertical_walls();
    else
        angled_walls();
    return std::move(result);
}

void Extrusion::vertical_walls() {
    const int64_t l0 = spec.limits[0], l1 = spec.limits[1];
    // The section at half height stands for the whole prism, which splits the remaining offset
    // difference between both ends.
    const int64_t d_mid = d_at(int64_t(l0 + (__int128(l1) - l0) / 2));
    for (Polygon& polygon : offset_by(d_mid))
        result.push_back(std::make_shared<Extruded>(std::make_shared<Polygon>(std::move(polygon)), spec.limits, std::array<int64_t, 2>{0, 0}, 2,
                                                    medium));
}

// Narrows down the height between two adjacent levels where the signature stops matching the lower
// one. Tree a keeps the lower signature and b differs from it throughout. With heights 0 and 100,
// tolerance 10 and a change at 30, the probes are 50, 25, 37 and 31, and the search stops at 31
// with a taken at 25 and b at 31.
Extrusion::Levels::iterator Extrusion::bisect(Levels& levels, Levels::iterator lower) {
    const Level& L = *lower;
    const Level& U = *std::next(lower);
    int64_t lo = L.z, hi = U.z;
    RingTree a = L.tree, b = U.tree;
    int64_t d_lo = L.d, d_hi = U.d;
    __int128 delta = __int128(hi) - lo;
    int64_t m = int64_t(lo + delta / 2);
    // The magnitude is compared because the limits may run downwards.
    while (tol < (delta < 0 ? -delta : delta)) {
        delta /= 2;
        m = int64_t(lo + delta);
        if (m == lo || m == hi) break;
        const int64_t d_m = d_at(m);
        RingTree probe = tree_at(d_m);
        // A probe that matches neither end counts as the upper side. If b then still differs from
        // the upper level, angled_walls bisects that remaining pair in turn.
        if (probe.signature == L.tree.signature) {
            lo = m;
            a = std::move(probe);
            d_lo = d_m;
            delta = __int128(hi) - m;
        } else {
            hi = m;
            b = std::move(probe);
            d_hi = d_m;
        }
    }
    auto upper = std::next(lower);
    // Both levels get the same height, a below b. This pair without thickness is what makes
    // angled_walls end the stack there. If the loop made no probe, they are the two end sections
    // placed at the midpoint.
    levels.insert(upper, Level{m, d_lo, std::move(a), nullptr});
    levels.insert(upper, Level{m, d_hi, std::move(b), nullptr});
    return lower;
}

// Checks that each wall of the loft leans as the offsets demand; a loft that joined the wrong
// points shows up as a wall of another slope.
bool Extrusion::slopes_match(const std::vector<std::shared_ptr<Polyhedron>>& pieces, const Level& lower,
                             const Level& upper, int64_t thickness) const {
    // For offsets 0 and 50 over a thickness of 100, s is 0.5; with a slope tolerance of 1 the
    // bound is 4 / 100 * 1.25 = 0.05, so slopes from 0.45 to 0.55 pass. Thinner slabs get a wider
    // bound, as rounded coordinates tilt them more.
    const double s = double(upper.d - lower.d) / double(thickness);
    const double bound = (4.0 * slope_tolerance / double(thickness)) * (s * s + 1.0);
    for (const auto& piece : pieces) {
        const auto& v = piece->vertices;
        for (const Polyhedron::Triangle& tri : piece->triangles) {
            const Polyhedron::Vertex &a = v[tri[0]], &b = v[tri[1]], &c = v[tri[2]];
            // Horizontal triangles, such as the caps, have no wall slope, and their normal would
            // make the divisor below zero.
            if (a[2] == b[2] && b[2] == c[2]) continue;
            double e1[3], e2[3];
            for (int k = 0; k < 3; ++k) {
                e1[k] = double(b[k]) - double(a[k]);
                e2[k] = double(c[k]) - double(a[k]);
            }
            const double nx = e1[1] * e2[2] - e1[2] * e2[1];
            const double ny = e1[2] * e2[0] - e1[0] * e2[2];
            const double nz = e1[0] * e2[1] - e1[1] * e2[0];
            const double slope = -nz / std::hypot(nx, ny);
            if (std::fabs(slope - s) > bound) return false;
        }
    }
    return true;
}

// Works up a list of levels from its first pair. Each pass either finishes the slab between them
// and erases the lower level, or inserts levels between them and tries again, until a single level
// is left. Finished lofts gather in the stack; flush() closes it wherever the next solid cannot
// continue the mesh.
void Extrusion::angled_walls() {
    Levels levels;
    const int64_t l0 = spec.limits[0], l1 = spec.limits[1];
    const int64_t d_bot = d_at(l0), d_top = d_at(l1);
    levels.push_back(Level{l0, d_bot, tree_at(d_bot), nullptr});
    levels.push_back(Level{l1, d_top, tree_at(d_top), nullptr});
    auto lower = levels.begin();
    while (std::next(lower) != levels.end()) {
        Level& L = *lower;
        Level& U = *std::next(lower);
        const int64_t z_lo = L.z, z_hi = U.z;
        if (z_lo == z_hi) {
            // A located change of topology: the solids below it end here.
            flush();
            lower = levels.erase(lower);
            continue;
        }
        if (L.tree.signature != U.tree.signature) {
            lower = bisect(levels, lower);
            continue;
        }
        // With equal signatures both sections are empty here, so this height yields no solid.
        if (L.tree.children.empty()) {
            flush();
            lower = levels.erase(lower);
            continue;
        }
        const __int128 span = __int128(z_hi) - z_lo;
        const __int128 thickness = span < 0 ? -span : span;
        // Too thin to loft on the grid: the lower section is extruded, with the offset difference
        // given as the dilation of its upper end.
        if (thickness < grid) {
            flush();
            extrude_ring_tree(L.tree, {z_lo, z_hi}, {0, U.d - L.d}, 2, medium, result);
            lower = levels.erase(lower);
            continue;
        }
        // Kept in the level, so that the upper triangulation of this slab is reused as the lower
        // one of the next, as the stack requires.
        if (!L.triangulation) L.triangulation = L.tree.triangulate();
        if (!U.triangulation) U.triangulation = U.tree.triangulate();
        std::vector<std::shared_ptr<Polyhedron>> pieces =
            loft_ring_trees(L.tree, U.tree, *L.triangulation, *U.triangulation, z_lo, z_hi, U.d - L.d, medium);
        const int64_t m = midpoint(z_lo, z_hi);
        const bool splittable = m != z_lo && m != z_hi;
        bool split = false;
        // No pieces means that the loft failed. It is retried on halves until the slab is within
        // tolerance or has no height left to split at; then a straight prism at the mean offset
        // takes its place, with a warning.
        if (pieces.empty()) {
            if (thickness <= tol || !splittable) {
                TextStream text;
                text << "Unable to generate angled extrusion between " << to_user(z_lo) << " and "
                     << to_user(z_hi) << " \u03bcm. Using an orthogonal profile.";
                error.warning(text.str());
                flush();
                extrude_ring_tree(tree_at(L.d + (U.d - L.d) / 2), {z_lo, z_hi}, {0, 0}, 2, medium, result);
                lower = levels.erase(lower);
                continue;
            }
            split = true;
        } else if (thickness > 2 * __int128(tol)) {
            // Slabs up to twice the tolerance are accepted without this check, which keeps slope
            // errors from splitting them further. A slab that cannot be split is accepted whatever
            // its slopes.
            split = !slopes_match(pieces, L, U, int64_t(thickness)) && splittable;
        }
        if (split) {
            const int64_t d_m = d_at(m);
            // The lower level stays in place, so the next pass tries the lower half and reuses the
            // triangulation already made for it.
            levels.insert(std::next(lower), Level{m, d_m, tree_at(d_m), nullptr});
            continue;
        }
        // Accepted: the slab continues the stack when it starts on the stack's last top.
        if (!stack.slabs.empty() && stack.last_upper != L.triangulation) flush();
        std::vector<SlabPiece> slab;
        slab.reserve(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            // Piece i belongs to entry i of both triangulations. These counts tell
            // merge_slab_stack which points and caps to drop; without an entry they are zero and
            // nothing is dropped.
            const uint64_t lower_points = i < L.triangulation->size() ? (*L.triangulation)[i].vertices.size() : 0;
            const uint64_t lower_cap = i < L.triangulation->size() ? (*L.triangulation)[i].triangles.size() : 0;
            const uint64_t upper_cap = i < U.triangulation->size() ? (*U.triangulation)[i].triangles.size() : 0;
            slab.push_back(SlabPiece{std::move(pieces[i]), lower_points, lower_cap, lower_cap + upper_cap});
        }
        stack.slabs.push_back(std::move(slab));
        // Holding the pointer keeps the triangulation alive after its level is erased, so the
        // identity test cannot match a new object at the same address.
        stack.last_upper = U.triangulation;
        lower = levels.erase(lower);
    }
    // The last stack has no later level to close it.
    flush();
}

}  // namespace

std::vector<std::shared_ptr<Structure3D>> ExtrusionSpec::extrude(const std::vector<Polygon>& polygons,
                                                                 int64_t extrusion_tolerance, unsigned classification,
                                                                 ErrorHandler& error) const {
    // A classification without a medium gives no solids and reports no error.
    std::shared_ptr<Medium> medium = media.get(classification);
    if (!medium) return {};
    return Extrusion(*this, polygons, extrusion_tolerance, std::move(medium), error).run();
}

}  // namespace velt
