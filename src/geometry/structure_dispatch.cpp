/*
 * Picks the class that handles a structure, from its kind when comparing or writing and from the
 * stored type tag when reading. The free functions hold the switches for equality, stream records
 * and JSON reading, and the static members of Structure forward to them; for JSON writing the
 * switch sits in the member and the free function forwards. A new planar class therefore needs a
 * case in each switch as well as a loader. Reading an unexpected tag reports an error and returns
 * null.
 */
#include "geometry/structure_dispatch.h"

#include "core/properties.h"
#include "core/type_tag.h"
#include "geometry/circle.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/rectangle.h"
#include "store/kvx_stream.h"
#include "store/store.h"

namespace velt {

// Each planar class joins the switches below with its own kind (records) or tag (readers).

namespace {

// Top-level planar structures of a store document load through the structure dispatch.
[[maybe_unused]] const TopLevelLoader<Structure> rectangle_loader(RectangleTag);
// Nothing refers to these objects by name; they exist for what their constructors do at program
// start, hence the attribute against unused warnings.
[[maybe_unused]] const TopLevelLoader<Structure> circle_loader(CircleTag);
[[maybe_unused]] const TopLevelLoader<Structure> polygon_loader(PolygonTag);
[[maybe_unused]] const TopLevelLoader<Structure> path_loader(PathTag);
// Compares the stored points in order, so it tests how the rings are written down and not which
// region they cover; structure_geometry_equal does the latter.
bool polygon_rings_equal(const Polygon& a, const Polygon& b) {
    return a.vertices == b.vertices && a.holes == b.holes;
}
}  // namespace

bool structure_equal(const Structure& a, const Structure& b) {
    if (&a == &b) return true;
    // Must come before the switch: the casts below treat b as the class of a, which holds only
    // when the kinds match.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case RectangleKind:
            return static_cast<const Rectangle&>(a) == static_cast<const Rectangle&>(b);
        case CircleKind:
            return static_cast<const Circle&>(a) == static_cast<const Circle&>(b);
        case PolygonKind:
            return polygon_rings_equal(static_cast<const Polygon&>(a), static_cast<const Polygon&>(b));
        case PathKind:
            return static_cast<const Path&>(a).equals(static_cast<const Path&>(b));
        default:
            return false;
    }
}

// Compares regions by their exclusive or, so a rectangle can equal a polygon with the same four
// corners. Both sides are turned into polygons first, which means curved shapes are compared by
// their outlines on the grid.
bool structure_geometry_equal(Structure& a, Structure& b, ErrorHandler& error) {
    if (&a == &b) return true;
    bool a_empty = a.is_empty(error);
    bool b_empty = b.is_empty(error);
    if (a_empty != b_empty) return false;
    // Two empty shapes would have an empty exclusive or wherever they lie, so their bounds decide
    // instead.
    if (a_empty) return a.bounds(error) == b.bounds(error);
    std::vector<Polygon> first, second;
    first.push_back(a.to_polygon(error));
    second.push_back(b.to_polygon(error));
    // An empty result means that no area belongs to just one of the two.
    return boolean(first, second, BooleanXor).empty();
}

void structure_write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Structure>& structure,
                         ErrorHandler& error) {
    // A null structure adds nothing to the output and sets no error.
    if (!structure) return;
    switch (structure->kind) {
        case RectangleKind:
            // The pointer cast shares ownership with the caller's pointer, so no copy of the
            // structure is made.
            Rectangle::write_kvx(stream, out, std::static_pointer_cast<Rectangle>(structure), error);
            break;
        case CircleKind:
            Circle::write_kvx(stream, out, std::static_pointer_cast<Circle>(structure), error);
            break;
        case PolygonKind:
            Polygon::write_kvx(stream, out, std::static_pointer_cast<Polygon>(structure), error);
            break;
        case PathKind:
            Path::write_kvx(stream, out, std::static_pointer_cast<Path>(structure), error);
            break;
        default:
            break;
    }
}

std::shared_ptr<Structure> structure_read_kvx(KvxStream& stream, ErrorHandler& error) {
    // The tag is only looked at, not taken from the stream, since the chosen class reads the
    // record itself.
    uint8_t tag = stream.peek_type();
    switch (tag) {
        case RectangleTag:
            return Rectangle::read_kvx(stream, error);
        case CircleTag:
            return Circle::read_kvx(stream, error);
        case PolygonTag:
            return Polygon::read_kvx(stream, error);
        case PathTag:
            return Path::read_kvx(stream, error);
        default:
            // The message names the type that was found, and callers get null along with the
            // error.
            error.error("Expected structure type, found '" + type_name(tag) + "'.");
            return nullptr;
    }
}

nlohmann::json structure_to_json(Store& store, const std::shared_ptr<Structure>& structure,
                                 ErrorHandler& error) {
    // A missing structure becomes JSON null, and the check must precede the dereference below.
    if (!structure) return nullptr;
    return Structure::to_json(*structure, store, error);
}

std::shared_ptr<Structure> structure_from_json(Store& store, const nlohmann::json& value,
                                               ErrorHandler& error) {
    // Here the tag comes from the JSON value itself, then selects the class as in the stream
    // reader.
    uint8_t tag = json_type_tag(value);
    switch (tag) {
        case RectangleTag:
            return Rectangle::from_json(value, store, error);
        case CircleTag:
            return Circle::from_json(value, store, error);
        case PolygonTag:
            return Polygon::from_json(value, store, error);
        case PathTag:
            return Path::from_json(value, store, error);
        default:
            error.error("Expected structure type, found '" + type_name(tag) + "'.");
            return nullptr;
    }
}

void Structure::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Structure>& structure,
                          ErrorHandler& error) {
    structure_write_kvx(stream, out, structure, error);
}

std::shared_ptr<Structure> Structure::read_kvx(KvxStream& stream, ErrorHandler& error) {
    return structure_read_kvx(stream, error);
}

// Holds the switch itself. structure_to_json calls this function, so forwarding back to it, as the
// neighbouring members do with theirs, would recurse without end.
nlohmann::json Structure::to_json(const Structure& structure, Store& store, ErrorHandler& error) {
    switch (structure.kind) {
        case RectangleKind:
            return Rectangle::to_json(static_cast<const Rectangle&>(structure), store, error);
        case CircleKind:
            return Circle::to_json(static_cast<const Circle&>(structure), store, error);
        case PolygonKind:
            return Polygon::to_json(static_cast<const Polygon&>(structure), store, error);
        case PathKind:
            return Path::to_json(static_cast<const Path&>(structure), store, error);
        // A kind outside the list yields JSON null without an error.
        default:
            return nullptr;
    }
}

// Takes the value before the store, while the free function takes them the other way round.
std::shared_ptr<Structure> Structure::from_json(const nlohmann::json& value, Store& store,
                                                ErrorHandler& error) {
    return structure_from_json(store, value, error);
}

}  // namespace velt
