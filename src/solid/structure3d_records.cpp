/*
 * Routes records and JSON of a solid whose kind is known only at run time to the matching concrete
 * class, and handles the head those records share. Writing chooses the class by the solid's kind
 * field, reading by the type tag found in the stream or JSON value. A further kind of solid
 * therefore needs a case in all four switches.
 */
#include <memory>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "solid/structure3d.h"

namespace velt {

namespace {

void report_unexpected(uint8_t tag, ErrorHandler& error) {
    error.error("Expected 3D structure type, found '" + type_name(tag) + "'.");
}

}  // namespace

void Structure3D::write_head(KvxStream& stream, ByteBuffer& out, const Structure3D& solid, uint8_t version,
                             ErrorHandler& error) {
    stream.write_base(out, solid, version, error);
    // Must follow the base, because read_head takes the two in this order.
    write_varint(out, stream.write_object(solid.medium, error));
}

std::shared_ptr<Medium> Structure3D::read_head(KvxStream& stream, uint8_t tag, uint8_t version,
                                               std::shared_ptr<Properties>& properties, ErrorHandler& error) {
    // After a failed base read the medium is not tried, and null tells the caller to stop. On
    // success the properties come back through the reference and the medium as the result.
    if (!stream.read_base(tag, version, properties, error)) return nullptr;
    return read_required_here<Medium>(stream, "Medium", error);
}

void Structure3D::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Structure3D>& solid,
                            ErrorHandler& error) {
    // A null solid adds nothing to the buffer and reports no error.
    if (!solid) return;
    // The casts below are unchecked: they hold because each class's constructor sets its own kind,
    // which must not change afterwards.
    switch (solid->kind) {
        case PolyhedronKind:
            Polyhedron::write_kvx(stream, out, std::static_pointer_cast<Polyhedron>(solid), error);
            break;
        case ExtrudedKind: Extruded::write_kvx(stream, out, std::static_pointer_cast<Extruded>(solid), error); break;
        case ConstructiveSolidKind:
            ConstructiveSolid::write_kvx(stream, out, std::static_pointer_cast<ConstructiveSolid>(solid), error);
            break;
        default: break;
    }
}

std::shared_ptr<Structure3D> Structure3D::read_kvx(KvxStream& stream, ErrorHandler& error) {
    // Only peeked at, so the chosen reader still finds the tag at the start of its record.
    const uint8_t tag = stream.peek_type();
    switch (tag) {
        case PolyhedronTag: return Polyhedron::read_kvx(stream, error);
        case ExtrudedTag: return Extruded::read_kvx(stream, error);
        case ConstructiveSolidTag: return ConstructiveSolid::read_kvx(stream, error);
        default: report_unexpected(tag, error); return nullptr;
    }
}

nlohmann::json Structure3D::to_json(const Structure3D& solid, Store& store, ErrorHandler& error) {
    switch (solid.kind) {
        case PolyhedronKind: return Polyhedron::to_json(static_cast<const Polyhedron&>(solid), store, error);
        case ExtrudedKind: return Extruded::to_json(static_cast<const Extruded&>(solid), store, error);
        case ConstructiveSolidKind:
            return ConstructiveSolid::to_json(static_cast<const ConstructiveSolid&>(solid), store, error);
        // Becomes a JSON null, without an error.
        default: return nullptr;
    }
}

std::shared_ptr<Structure3D> Structure3D::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    const uint8_t tag = json_type_tag(value);
    switch (tag) {
        case PolyhedronTag: return Polyhedron::from_json(value, store, error);
        case ExtrudedTag: return Extruded::from_json(value, store, error);
        case ConstructiveSolidTag: return ConstructiveSolid::from_json(value, store, error);
        default: report_unexpected(tag, error); return nullptr;
    }
}

nlohmann::json structure3d_to_json(Store& store, const std::shared_ptr<Structure3D>& solid, ErrorHandler& error) {
    // Takes the pointer, not a reference, so that a missing solid can be passed on too.
    return held_to_json(store, solid, error);
}

std::shared_ptr<Structure3D> structure3d_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    return Structure3D::from_json(value, store, error);
}

}  // namespace velt
