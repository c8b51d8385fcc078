/*
 * Stores extrusion specifications in a compact binary form and as JSON. The binary record leaves
 * out what can be rebuilt: a zero angle is omitted, and a reference on the bottom, top or middle
 * is kept as a kind and not a coordinate. A leading shape byte tells the reader which fields
 * follow, so write_kvx and read_kvx must keep the same field order. The JSON form spells out each
 * value. Binary reading reports damage through the handler and a null result, while JSON
 * conversion may also throw.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "geometry/point_records.h"
#include "technology/json_numbers.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_spec.h"

namespace velt {

namespace {
constexpr uint8_t extrusion_spec_version = 0;

// The low two bits hold the reference kind, 0 to 3, and the next bit says that an angle follows. A
// tilted wall referenced to the top gives 2 | 4 = 6.
enum : uint8_t { ShapeKindBits = 3, ShapeAngle = 4 };

// Top-level extrusion specifications of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<ExtrusionSpec> extrusion_spec_loader(ExtrusionSpecTag);
}  // namespace

void ExtrusionSpec::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<ExtrusionSpec>& spec,
                              ErrorHandler& error) {
    // Dereferenced without a test: the caller must pass a specification.
    const ExtrusionSpec& s = *spec;
    stream.write_base(out, s, extrusion_spec_version, error);
    const uint8_t kind = s.reference_kind();
    const bool angled = !(s.sidewall_angle == 0.0);  // a NaN angle is written too
    write_byte(out, kind | (angled ? ShapeAngle : 0));
    Media::write_kvx(stream, out, s.media, error);
    write_signed_varint(out, s.limits[0]);
    write_signed_varint(out, s.limits[1]);
    if (angled) write_double(out, s.sidewall_angle);
    if (kind == ReferenceExplicit) write_signed_varint(out, s.reference);
    // Only the location of the mask goes into this record, after the object itself has been given
    // to the stream.
    write_varint(out, stream.write_object(s.mask_spec, error));
}

std::shared_ptr<ExtrusionSpec> ExtrusionSpec::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto spec = std::make_shared<ExtrusionSpec>();
    if (!stream.read_base(ExtrusionSpecTag, extrusion_spec_version, spec->properties, error)) return nullptr;
    uint8_t shape = stream.read_byte();
    // The shape byte decides how the rest is read, so truncation is checked before going on.
    if (stream.truncated(error) || !Media::read_kvx(spec->media, stream, error)) return nullptr;
    spec->limits[0] = stream.read_signed_varint();
    spec->limits[1] = stream.read_signed_varint();
    // Without the flag the angle keeps its default of 0.
    if (shape & ShapeAngle) spec->sidewall_angle = stream.read_double();
    // Needs both limits already read, since three of the kinds are derived from them: limits 0 and
    // 220 with the middle kind give 110. Only the explicit kind has a coordinate in the record.
    switch (shape & ShapeKindBits) {
        case ReferenceBottom: spec->reference = spec->limits[0]; break;
        case ReferenceTop: spec->reference = spec->limits[1]; break;
        case ReferenceMiddle: spec->reference = spec->middle(); break;
        default: spec->reference = stream.read_signed_varint();
    }
    uint64_t location = stream.read_varint();
    // Checked before the location is used, because a value read past the end means nothing.
    if (stream.truncated(error)) return nullptr;
    spec->mask_spec = stream.read_object<MaskSpec>(location, error, true, "MaskSpec");
    // A specification without a mask is not accepted from a record.
    if (!spec->mask_spec) return nullptr;
    return spec;
}

nlohmann::json ExtrusionSpec::to_json(const ExtrusionSpec& spec, Store& store, ErrorHandler& error) {
    // The reference is written as a coordinate even when it matches a limit, so a reader needs no
    // kinds.
    return {{"type", int(ExtrusionSpecTag)},
            {"type_version", "0.0"},
            {"limits", {spec.limits[0], spec.limits[1]}},
            {"sidewall_angle", spec.sidewall_angle},
            {"reference", spec.reference},
            {"media", Media::to_json(spec.media, store, error)},
            {"mask_spec", spec.mask_spec ? MaskSpec::to_json(*spec.mask_spec, store, error) : nlohmann::json(nullptr)},
            {"properties", Properties::to_json(spec.properties)}};
}

std::shared_ptr<ExtrusionSpec> ExtrusionSpec::from_json(const nlohmann::json& value, Store& store,
                                                        ErrorHandler& error) {
    if (!expect_json_type(value, ExtrusionSpecTag, error)) return nullptr;
    auto spec = std::make_shared<ExtrusionSpec>();
    const nlohmann::json& limits = json_array_member(value, "limits");
    // Fewer than two limits make at() throw; further elements are ignored.
    spec->limits = {json_to_int64(limits.at(0)), json_to_int64(limits.at(1))};
    spec->sidewall_angle = json_to_double(value.at("sidewall_angle"));
    spec->reference = json_to_int64(value.at("reference"));
    Media::from_json(spec->media, value.at("media"), store, error);
    // The media conversion reports through the handler, so that is tested before the mask is read.
    if (error.failed()) return nullptr;
    spec->mask_spec = MaskSpec::from_json(value.at("mask_spec"), store, error);
    if (!spec->mask_spec) return nullptr;
    read_json_properties(value, spec->properties, error);
    return spec;
}

}  // namespace velt
