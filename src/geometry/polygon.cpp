/*
 * Stores a polygon's rings, edits and prints them, and measures them lazily. A measure first looks
 * for a complete cached value in the block behind `holes`, otherwise computes it from the rings
 * and offers it to that block, where the first thread to claim the slot stores it. The rings are
 * public and nothing notices an edit, so code that changes them must call clear_caches or
 * snap_to_grid afterwards. Copying or moving a whole polygon carries the cached measures along,
 * while assigning only the holes does not.
 */
#include "geometry/polygon.h"
#include "core/units.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/text_format.h"
#include "core/config.h"
#include "geometry/primitives.h"
#include "geometry/svg.h"

namespace velt {

namespace {
const std::vector<Ring> no_rings;
}  // namespace

HoleRings::HoleRings(std::vector<Ring> rings) {
    if (!rings.empty()) ensure().rings = std::move(rings);
}

HoleRings::HoleRings(const HoleRings& other) : HoleRings(other.rings()) {}

// Takes the ring vector, not the block: the source keeps its block, and no measure comes across.
HoleRings::HoleRings(HoleRings&& other) {
    if (PolygonExtras* source = other.extras(); source && !source->rings.empty())
        ensure().rings = std::move(source->rings);
}

HoleRings& HoleRings::operator=(const HoleRings& other) {
    // The const rings() selects the overload that takes a vector by value, so the copy is finished
    // before the present rings are replaced.
    if (this != &other) *this = other.rings();
    return *this;
}

HoleRings& HoleRings::operator=(HoleRings&& other) {
    if (this == &other) return *this;
    PolygonExtras* source = other.extras();
    if (source && !source->rings.empty())
        ensure().rings = std::move(source->rings);
    else
        clear();
    return *this;
}

// With no block, an empty list needs no allocation; with one, it must still be stored to replace
// the old rings. Cached measures are left as they are, so the owning polygon has to clear them.
HoleRings& HoleRings::operator=(std::vector<Ring> rings) {
    if (!rings.empty() || extras()) ensure().rings = std::move(rings);
    return *this;
}

HoleRings::~HoleRings() { delete extras(); }

HoleRings::operator const std::vector<Ring>&() const {
    PolygonExtras* block = extras();
    return block ? block->rings : no_rings;
}

std::vector<Ring>& HoleRings::rings() { return ensure().rings; }

size_t HoleRings::size() const {
    PolygonExtras* block = extras();
    return block ? block->rings.size() : 0;
}

// Does not allocate, so a loop over the holes of a polygon without a block costs nothing; null
// with size 0 is an empty range.
Ring* HoleRings::begin() {
    PolygonExtras* block = extras();
    return block ? block->rings.data() : nullptr;
}

const Ring* HoleRings::begin() const {
    PolygonExtras* block = extras();
    return block ? block->rings.data() : nullptr;
}

void HoleRings::clear() {
    if (PolygonExtras* block = extras()) block->rings.clear();
}

void HoleRings::swap(HoleRings& other) {
    // Two empty lists return early because rings() below would allocate a block on each side.
    if (this == &other || (empty() && other.empty())) return;
    rings().swap(other.rings());
}

// Const because measures and const callers may need the block too; the pointer is mutable. When
// the exchange fails, it loads the winner's pointer into `block`, which is why that can be
// returned after the loser's allocation is deleted.
PolygonExtras& HoleRings::ensure() const {
    PolygonExtras* block = extras();
    if (block) return *block;
    auto* made = new PolygonExtras();
    if (extras_.compare_exchange_strong(block, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return *made;
    delete made;  // another thread stored its block first
    return *block;
}

void HoleRings::take(HoleRings& other) noexcept {
    if (!extras() && !other.extras()) return;  // nothing to exchange: most polygons have no block
    // The inner exchange detaches the other's block before the outer one installs it here, so the
    // two never own the same block; the block replaced here is deleted.
    delete extras_.exchange(other.extras_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_acq_rel);
}

// A measure that another thread is still writing is skipped, and the copy computes it again when
// asked.
PolygonExtras::PolygonExtras(const PolygonExtras& other) : rings(other.rings) {
    if (complete(other.area_state)) store(area_state, [&] { area = other.area; });
    if (complete(other.perimeter_state)) store(perimeter_state, [&] { perimeter = other.perimeter; });
    if (complete(other.bounds_state)) store(bounds_state, [&] { bounds = other.bounds; });
    if (complete(other.hole_bounds_state)) store(hole_bounds_state, [&] { hole_bounds = other.hole_bounds; });
}

void PolygonExtras::clear_measures() {
    area = ExactValue{};
    perimeter = 0;
    bounds = IntBox{};
    hole_bounds.clear();
    // A state left Complete would make readers return the zeroed value above, and store() would
    // refuse a new one.
    for (auto* state : {&area_state, &perimeter_state, &bounds_state, &hole_bounds_state})
        state->store(Empty, std::memory_order_release);
}

void HoleRings::copy_all(const HoleRings& other) {
    PolygonExtras* source = other.extras();
    if (!source && !extras()) return;
    // The copy is made before the exchange, so a failed allocation leaves the present block in
    // place.
    PolygonExtras* copied = source ? new PolygonExtras(*source) : nullptr;
    delete extras_.exchange(copied, std::memory_order_acq_rel);
}

Polygon::Polygon(Ring exterior, std::vector<Ring> hole_rings)
    : Structure(PolygonTag, PolygonKind), vertices(std::move(exterior)), holes(std::move(hole_rings)) {
    snap_to_grid();
}

Polygon::Polygon(TakenRing, Ring exterior) : Structure(PolygonTag, PolygonKind), vertices(std::move(exterior)) {}

std::shared_ptr<Polygon> Polygon::from_grid_ring(Ring exterior) {
    remove_repeated_points(exterior);
    return std::make_shared<Polygon>(TakenRing{}, std::move(exterior));
}

std::shared_ptr<Polygon> Polygon::from_clean_grid_ring(Ring exterior) {
    return std::make_shared<Polygon>(TakenRing{}, std::move(exterior));
}

// The cached measures describe exterior and holes together, so copy_all is right only alongside a
// copy of the same vertices.
Polygon::Polygon(const Polygon& other) : Structure(other), vertices(other.vertices) { holes.copy_all(other.holes); }

Polygon::Polygon(Polygon&& other) noexcept : Structure(std::move(other)), vertices(std::move(other.vertices)) {
    holes.take(other.holes);
    // The source ends as an empty polygon without a block, so no cached measure describes points
    // it has given up.
    other.vertices.clear();
}

Polygon& Polygon::operator=(const Polygon& other) {
    if (this == &other) return *this;
    BaseType::operator=(other);
    vertices = other.vertices;
    holes.copy_all(other.holes);
    return *this;
}

Polygon& Polygon::operator=(Polygon&& other) noexcept {
    if (this == &other) return *this;
    properties = std::move(other.properties);
    vertices = std::move(other.vertices);
    holes.take(other.holes);
    other.vertices.clear();
    return *this;
}

// Drops the measures but keeps the holes stored in the same block; without a block nothing can be
// cached.
void Polygon::clear_caches() {
    PolygonExtras* block = holes.extras();
    if (!block) return;
    block->clear_measures();
}

// Rounding comes before the removal because it can make neighbours equal: on a grid of 5, x values
// 4 and 6 both become 5.
void Polygon::snap_to_grid() {
    clear_caches();
    snap_ring(vertices, config.grid);
    remove_repeated_points(vertices);
    for (Ring& hole : holes) {
        snap_ring(hole, config.grid);
        remove_repeated_points(hole);
    }
}

namespace {
void append_bytes(std::string& key, const void* data, size_t size) {
    key.append(static_cast<const char*>(data), size);
}
// Writes the low byte first on every machine: 258 becomes the bytes 2, 1 and six zeros.
void append_u64(std::string& key, uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    append_bytes(key, bytes, 8);
}
// The leading count marks where a ring ends. Without it, moving a point from the end of one ring
// to the start of the next would give the same key.
void append_ring(std::string& key, const Ring& ring) {
    append_u64(key, ring.size());
    for (const IntVec2& p : ring) {
        append_u64(key, static_cast<uint64_t>(p[0]));
        append_u64(key, static_cast<uint64_t>(p[1]));
    }
}
}  // namespace

// The kind, then the exterior, then the number of holes and each hole. Point order counts, so the
// same outline started at another vertex has a different key, in line with equals_same_kind.
bool Polygon::append_content_key(std::string& key) const {
    uint32_t k = static_cast<uint32_t>(kind);
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((k >> (8 * i)) & 0xFF);
    append_bytes(key, bytes, 4);
    append_ring(key, vertices);
    append_u64(key, holes.size());
    for (const Ring& hole : holes) append_ring(key, hole);
    return true;
}

bool Polygon::append_content_key(std::string& key, ContentKeyMemo&) const {
    return append_content_key(key);
}

std::string point_list_text(const Ring& ring) {
    std::string text = "[";
    for (size_t i = 0; i < ring.size(); ++i) {
        if (i) text += ", ";
        text += '(';
        text += format_g(to_user(ring[i][0]));
        text += ", ";
        text += format_g(to_user(ring[i][1]));
        text += ')';
    }
    text += "]";
    return text;
}

std::string Polygon::to_string(bool repr) const {
    if (!repr)
        return "Polygon with " + std::to_string(vertices.size()) + " vertices and " +
               std::to_string(holes.size()) + " holes";
    std::string text = "Polygon(vertices=" + point_list_text(vertices) + ", holes=[";
    for (size_t i = 0; i < holes.size(); ++i) {
        if (i) text += ", ";
        text += point_list_text(holes[i]);
    }
    text += "])";
    return text;
}

// Unlike the copy constructor, this rounds the rings to the grid configured now and starts without
// cached measures, so the result can differ from the source if the grid has changed.
std::shared_ptr<Structure> Polygon::copy() const {
    auto result = std::make_shared<Polygon>();
    result->vertices = vertices;
    result->holes = holes;
    result->snap_to_grid();
    result->copy_properties_from(*this);
    return result;
}

Polygon Polygon::to_polygon(ErrorHandler&) {
    Polygon result;
    result.vertices = vertices;
    result.holes = holes;
    result.snap_to_grid();
    result.copy_properties_from(*this);
    return result;
}

ExactValue Polygon::area(ErrorHandler&) {
    PolygonExtras* block = holes.extras();
    if (block && PolygonExtras::complete(block->area_state)) return block->area;
    ExactValue total = exact_polygon_area(vertices);
    // Hole areas are added, not subtracted: a hole lowers the total through its opposite winding.
    // A counter-clockwise 10 by 10 exterior with a clockwise 2 by 2 hole gives 100 + (-4) = 96.
    for (const Ring& hole : holes) total = exact_add(total, exact_polygon_area(hole));
    PolygonExtras& extras = holes.ensure();
    // If another thread stored first, this does nothing; both computed the same total from the
    // same rings.
    PolygonExtras::store(extras.area_state, [&] { extras.area = total; });
    return total;
}

namespace {
// Starting from the last point includes the closing edge: (0, 0), (3, 0), (3, 4) gives 5 + 3 + 4 =
// 12. Coordinates become doubles before the subtraction, which could overflow in 64-bit integers.
double ring_length(const Ring& ring) {
    double sum = 0;
    if (ring.empty()) return sum;
    IntVec2 previous = ring.back();
    for (const IntVec2& p : ring) {
        double dx = double(p[0]) - double(previous[0]);
        double dy = double(p[1]) - double(previous[1]);
        sum += std::sqrt(dx * dx + dy * dy);
        previous = p;
    }
    return sum;
}
}  // namespace

int64_t Polygon::perimeter(ErrorHandler&) {
    PolygonExtras* block = holes.extras();
    if (block && PolygonExtras::complete(block->perimeter_state)) return block->perimeter;
    double sum = ring_length(vertices);
    for (const Ring& hole : holes) sum += ring_length(hole);
    // Adding a half makes the cast round to the nearest unit, as lengths are never negative: 12.4
    // gives 12 and 12.5 gives 13. Sums from 2^63 up are held at INT64_MAX, since casting them is
    // undefined.
    double value = sum + 0.5;
    int64_t result = value >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(value);
    PolygonExtras& extras = holes.ensure();
    PolygonExtras::store(extras.perimeter_state, [&] { extras.perimeter = result; });
    return result;
}

IntBox Polygon::bounds(ErrorHandler&) {
    PolygonExtras* block = holes.extras();
    if (block && PolygonExtras::complete(block->bounds_state)) return block->bounds;
    // Only the exterior counts, so a hole reaching outside it does not widen the box.
    IntBox result = bounds_of_points(vertices);
    PolygonExtras& extras = holes.ensure();
    PolygonExtras::store(extras.bounds_state, [&] { extras.bounds = result; });
    return result;
}

// A ring that encloses no area, such as points along one line, is empty even though it has
// vertices.
bool Polygon::is_empty(ErrorHandler& error) {
    if (vertices.empty()) return true;
    ExactValue a = area(error);
    return a.magnitude == 0 && !a.negative;
}

void Polygon::transform(int64_t tx, int64_t ty, bool x_reflection, double rotation,
                        double magnification, ErrorHandler& error) {
    // Every ring is transformed aside first, so a result outside the range leaves all unchanged.
    // The rings come back rounded to the grid, as snap_to_grid would round them.
    const int64_t grid = config.grid;
    // The shortcut is limited to a single ring, since with several a later one could fail after
    // earlier ones had moved. When it returns false, the general path starts again from the same
    // vertices.
    if (holes.empty() && transform_points_in_place(vertices, tx, ty, x_reflection, rotation, magnification, grid)) {
        // Mirroring flips the winding; reversing the points restores it, and with it the sign of
        // the area.
        if (x_reflection) std::reverse(vertices.begin(), vertices.end());
        clear_caches();
        remove_repeated_points(vertices);
        return;
    }
    Ring moved;
    std::vector<Ring> moved_holes(holes.size());
    bool in_range = transform_points_checked(vertices, tx, ty, x_reflection, rotation, magnification, moved, grid);
    for (size_t i = 0; in_range && i < holes.size(); ++i)
        in_range = transform_points_checked(holes[i], tx, ty, x_reflection, rotation, magnification, moved_holes[i],
                                            grid);
    if (!in_range) {
        error.error(transform_range_message);
        return;
    }
    // From here on nothing can be refused, so the new rings replace the old ones together.
    vertices = std::move(moved);
    if (!holes.empty() || !moved_holes.empty()) holes = std::move(moved_holes);
    // A negative magnification is a half turn and keeps the orientation; only reflection reverses.
    if (x_reflection) {
        std::reverse(vertices.begin(), vertices.end());
        for (Ring& hole : holes) std::reverse(hole.begin(), hole.end());
    }
    clear_caches();
    remove_repeated_points(vertices);
    for (Ring& hole : holes) remove_repeated_points(hole);
}

void Polygon::translate(int64_t dx, int64_t dy, ErrorHandler& error) {
    // A translation moves every point by the same amount: when the corners of the box around all
    // rings stay in range, so does every point, and the rings move in place.
    IntBox box = bounds_of_points(vertices);
    for (const Ring& hole : holes)
        if (!hole.empty()) box.unite(bounds_of_points(hole));
    IntVec2 moved;
    // With no reflection, no rotation and magnification 1, this serves purely as a range check on
    // the two corners; `moved` is not used.
    if (!vertices.empty() && (!transform_point_checked(box.min, dx, dy, false, 0.0, 1.0, moved) ||
                              !transform_point_checked(box.max, dx, dy, false, 0.0, 1.0, moved))) {
        error.error(transform_range_message);
        return;
    }
    IntVec2 d{dx, dy};
    for (IntVec2& p : vertices) p = p + d;
    for (Ring& hole : holes)
        for (IntVec2& p : hole) p = p + d;
    // Needed even for a plain shift, because the offset may be off the grid: with a grid of 5, x =
    // 10 moved by 3 is 13 and becomes 15. It also clears the measures of the old position.
    snap_to_grid();
}

namespace {
// Points after the first are implied straight lines in SVG path data, and z draws the closing
// edge, so the first point is not repeated.
void append_svg_ring(std::string& out, const Ring& ring) {
    out += "M ";
    for (size_t i = 0; i < ring.size(); ++i) {
        if (i) out += " ";
        out += format_fixed6(to_user(ring[i][0]));
        out += ",";
        out += format_fixed6(to_user(ring[i][1]));
    }
    out += " z";
}
}  // namespace

std::string Polygon::to_svg(const std::string& css_class, bool fragment, ErrorHandler& error) {
    std::string element = "<path class=\"" + css_class + "\" d=\"";
    if (!vertices.empty()) append_svg_ring(element, vertices);
    for (const Ring& hole : holes) {
        // An empty hole would leave a move command without coordinates in the path.
        if (hole.empty()) continue;
        element += " ";
        append_svg_ring(element, hole);
    }
    element += "\" />";
    if (fragment) return element;
    // Reached only for a whole document; a fragment needs no box and leaves the bounds uncomputed.
    IntBox box = bounds(error);
    RealBox user{{to_user(box.min[0]), to_user(box.min[1])},
                 {to_user(box.max[0]), to_user(box.max[1])}};
    return svg_document(element, user, "", "", 1.0);
}

bool Polygon::equals_same_kind(const Structure& other) const {
    // The cast is unchecked, so the caller must have established that `other` is a polygon.
    // Properties take no part in the comparison.
    const auto& polygon = static_cast<const Polygon&>(other);
    return vertices == polygon.vertices && holes == polygon.holes;
}

}  // namespace velt
