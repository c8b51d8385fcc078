/*
 * Stores references and reads them back in two forms: compact binary records through a KvxStream
 * and JSON objects through a Store. The binary form starts with a flags byte and the component's
 * location, followed by just those fields whose flag is set, so reader and writer must keep the
 * same order. The JSON form holds every field under its key. In both, the component is an object
 * of its own that the record names by location or id, and a failed read gives null with the reason
 * in the error handler.
 */
#include <cstdint>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/config.h"
#include "geometry/point_records.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "hierarchy/update_kwargs.h"
#include "technology/json_numbers.h"

namespace velt {

namespace {

// Top-level references of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Reference> reference_loader(ReferenceTag);
// The writer puts this number in the record and the reader hands it to read_base, so both sides
// must use the same constant.
constexpr uint8_t reference_version = 0;

// Each flag marks a field that differs from its default and is therefore stored.
enum ReferenceFlags : uint8_t {
    // The values are single bits of a stored byte, so changing one would make existing records
    // read wrongly. An origin of (10, 0) with a rotation of 90 and all else at its default gives 1
    // | 2 = 3.
    HasOrigin = 1,
    HasRotation = 2,
    HasScaling = 4,
    // This bit is the whole value: no further bytes follow for the reflection.
    IsReflected = 8,
    HasRepetition = 16,
    HasUpdateKwargs = 32,
};

// The reader of update dictionaries: the prototype that start-up installs, or (before that) the
// base class, which reads records without dictionaries.
const UpdateKwargs& update_kwargs_reader() {
    // The fallback is built once and lives until the program ends, so the returned reference stays
    // valid. The prototype is looked up on each call, so one installed later is used from then on.
    static const UpdateKwargs plain;
    return config.update_kwargs_prototype ? *config.update_kwargs_prototype : plain;
}

}  // namespace

// The pointer must not be null, since it is dereferenced at once. A missing component is allowed
// and is stored as location 0.
void Reference::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Reference>& reference,
                          ErrorHandler& error) {
    const Reference& r = *reference;
    stream.write_base(out, r, reference_version, error);
    // A repetition is stored when its count is not 1, which includes an empty array with count 0.
    // A single placement is stored without its spacing, so a 1 by 1 array with spacing (500, 0)
    // reads back with the default spacing.
    const uint8_t flags = ((r.origin[0] != 0 || r.origin[1] != 0) ? HasOrigin : 0) |
                          (r.rotation != 0.0 ? HasRotation : 0) | (r.scaling != 1.0 ? HasScaling : 0) |
                          (r.x_reflection ? IsReflected : 0) | (r.repetition.count() != 1 ? HasRepetition : 0) |
                          (r.update_kwargs ? HasUpdateKwargs : 0);
    write_byte(out, flags);
    const uint64_t component = stream.write_object(r.component, error);
    // A component that places itself (through any chain of references) is still being written
    // here and has no location yet: location 0 would read back as "no component".
    if (r.component && component == 0 && !error.failed())
        error.error("Component '" + r.component->name + "' places itself: a reference cycle cannot be written.");
    write_varint(out, component);
    // From here on the fields carry no marks of their own; the flags alone tell the reader what
    // follows. Coordinates and spacing may be negative and need the signed encoding, while the
    // counts use the plain one.
    if (flags & HasOrigin) {
        write_signed_varint(out, r.origin[0]);
        write_signed_varint(out, r.origin[1]);
    }
    if (flags & HasRotation) write_double(out, r.rotation);
    if (flags & HasScaling) write_double(out, r.scaling);
    if (flags & HasRepetition) {
        write_varint(out, r.repetition.columns);
        write_varint(out, r.repetition.rows);
        write_signed_varint(out, r.repetition.spacing[0]);
        write_signed_varint(out, r.repetition.spacing[1]);
    }
    if (flags & HasUpdateKwargs) r.update_kwargs->write_kvx(out, stream, error);
}

// Fields whose flag is clear keep what the constructor gave them. Those defaults must therefore
// equal the values the writer leaves out: origin (0, 0), rotation 0, scaling 1 and a single
// placement.
std::shared_ptr<Reference> Reference::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto reference = std::make_shared<Reference>(nullptr);
    if (!stream.read_base(ReferenceTag, reference_version, reference->properties, error)) return nullptr;
    const uint8_t flags = stream.read_byte();
    const uint64_t location = stream.read_varint();
    // Checked before the location is followed, since a value read past the end of the record says
    // nothing about where the component is.
    if (stream.truncated(error)) return nullptr;
    // Location 0 is the format's "none": the writer stores a reference without a component so.
    if (location != 0) {
        reference->component = read_required<Component>(stream, location, "Component", error);
        if (!reference->component) return nullptr;
    }
    if (flags & HasOrigin) {
        reference->origin[0] = stream.read_signed_varint();
        reference->origin[1] = stream.read_signed_varint();
    }
    if (flags & HasRotation) reference->rotation = stream.read_double();
    if (flags & HasScaling) reference->scaling = stream.read_double();
    reference->x_reflection = (flags & IsReflected) != 0;
    if (flags & HasRepetition) {
        // Read at full 64-bit width so that the range test sees the stored number. Narrowed first,
        // 4294967296 would turn into 0 and pass.
        const uint64_t columns = stream.read_varint();
        const uint64_t rows = stream.read_varint();
        // The counts a reference may hold, never wrapped.
        if (columns > UINT32_MAX || rows > UINT32_MAX) {
            error.error("Number of columns and rows out of range in stored reference.");
            return nullptr;
        }
        reference->repetition.columns = static_cast<uint32_t>(columns);
        reference->repetition.rows = static_cast<uint32_t>(rows);
        reference->repetition.spacing[0] = stream.read_signed_varint();
        reference->repetition.spacing[1] = stream.read_signed_varint();
    }
    // One test covers all the reads since the last one, and the factors are checked before the
    // reference can reach a caller.
    if (stream.truncated(error) || !finite_factors({reference->rotation, reference->scaling}, error)) return nullptr;
    if (flags & HasUpdateKwargs) {
        // The flag promises dictionaries, so a null result here is a failure and not an absent
        // value.
        reference->update_kwargs = update_kwargs_reader().read_kvx(stream, error);
        if (!reference->update_kwargs || stream.truncated(error)) return nullptr;
    }
    return reference;
}

// The update dictionaries are converted first, so a failure there returns before the component is
// saved to the store. Without dictionaries the key holds JSON null, which from_json tests for.
nlohmann::json Reference::to_json(const Reference& reference, Store& store, ErrorHandler& error) {
    nlohmann::json kwargs(nullptr);
    if (reference.update_kwargs && !reference.update_kwargs->to_json(kwargs, store, error)) {
        error.error("Error serializing reference update kwargs.");
        return nlohmann::json(nullptr);
    }
    const Repetition& repetition = reference.repetition;
    // Fields at their defaults are written too, because from_json fetches each key with at(),
    // which throws when the key is missing.
    return {{"type", int(ReferenceTag)},
            {"type_version", "0.0"},
            {"component", store.save_object(reference.component, error)},
            {"origin", nlohmann::json::array({reference.origin[0], reference.origin[1]})},
            {"rotation", reference.rotation},
            {"scaling", reference.scaling},
            {"x_reflection", reference.x_reflection ? 1 : 0},
            {"columns", repetition.columns},
            {"rows", repetition.rows},
            {"spacing", nlohmann::json::array({repetition.spacing[0], repetition.spacing[1]})},
            {"update_kwargs", std::move(kwargs)},
            {"properties", Properties::to_json(reference.properties)}};
}

// Returns null when the type, the factors, the component or the update dictionaries cannot be
// read. Missing keys surface as exceptions from the JSON library instead.
std::shared_ptr<Reference> Reference::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, ReferenceTag, error)) return nullptr;
    Repetition repetition;
    repetition.columns = json_to_uint32(value.at("columns"), "columns");
    repetition.rows = json_to_uint32(value.at("rows"), "rows");
    repetition.spacing = json_to_int_pair(value.at("spacing"));
    // "" is the store's "none": the writer stores a reference without a component so.
    const std::string id = value.at("component").get<std::string>();
    std::shared_ptr<Component> component;
    if (!id.empty()) component = store.load_object<Component>(id, true, "Component", error);
    auto reference = std::make_shared<Reference>(component);
    reference->origin = json_to_int_pair(value.at("origin"));
    reference->rotation = json_to_double(value.at("rotation"));
    reference->scaling = json_to_double(value.at("scaling"));
    if (!finite_factors({reference->rotation, reference->scaling}, error)) return nullptr;
    reference->x_reflection = bool_from_json(value.at("x_reflection"));
    reference->repetition = repetition;
    // An id that was given but loaded nothing is a failure, unlike an empty id, which leaves a
    // valid reference without a component.
    if (!id.empty() && !component) return nullptr;
    const nlohmann::json& kwargs = value.at("update_kwargs");
    if (!kwargs.is_null()) {
        reference->update_kwargs = update_kwargs_reader().from_json(kwargs, store, error);
        if (!reference->update_kwargs) {
            error.error("Error parsing reference's update kwargs.");
            return nullptr;
        }
    }
    // Problems with the properties reach the caller through the handler alone: the reference is
    // returned either way.
    read_json_properties(value, reference->properties, error);
    return reference;
}

}  // namespace velt
