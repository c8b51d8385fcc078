/*
 * Writes and reads the mode part of a port's binary record. A leading kind byte selects one of two
 * layouts: four doubles for a beam, or fiber settings followed by a counted list of structure and
 * medium locations. Fields carry no names, so the two functions must list them in the same order.
 * The reader checks for truncation after groups of reads, and always before a value is used to
 * size memory.
 */
#include "base/kvx_stream.h"
#include "solid/port_mode.h"
#include "technology/port_spec.h"

namespace velt {

namespace {
// A cross-section entry holds two locations of at least one byte each.
constexpr uint64_t min_entry_bytes = 2;
}  // namespace

void PortMode::write_kvx(KvxStream& stream, ByteBuffer& out, const PortMode& mode, ErrorHandler& error) {
    write_byte(out, static_cast<uint8_t>(mode.kind));
    if (mode.kind == GaussianKind) {
        const auto& gaussian = static_cast<const GaussianMode&>(mode);
        write_double(out, gaussian.waist_radius);
        write_double(out, gaussian.waist_position);
        write_double(out, gaussian.polarization_angle);
        write_double(out, gaussian.field_tolerance);
        return;
    }
    const auto& fiber = static_cast<const FiberMode&>(mode);
    write_signed_varint(out, fiber.size[0]);
    write_signed_varint(out, fiber.size[1]);
    write_signed_varint(out, fiber.extrusion_limits[0]);
    write_signed_varint(out, fiber.extrusion_limits[1]);
    write_double(out, fiber.target_neff);
    write_varint32(out, fiber.num_modes);
    write_varint32(out, fiber.added_solver_modes);
    write_byte(out, static_cast<uint8_t>(fiber.polarization));
    write_varint(out, fiber.cross_section.size());
    for (const CrossSectionEntry& entry : fiber.cross_section) {
        // write_object returns the object's location, and that is what the entry stores, not the
        // object's own bytes. The structure comes before the medium, as the reader expects.
        write_varint(out, stream.write_object(entry.structure, error));
        write_varint(out, stream.write_object(entry.medium, error));
    }
}

std::shared_ptr<PortMode> PortMode::read_kvx(KvxStream& stream, ErrorHandler& error) {
    uint8_t kind = stream.read_byte();
    // Checked at once because the kind decides how the following bytes are read.
    if (stream.truncated(error)) return nullptr;
    if (kind == GaussianKind) {
        auto mode = std::make_shared<GaussianMode>();
        mode->waist_radius = stream.read_double();
        mode->waist_position = stream.read_double();
        mode->polarization_angle = stream.read_double();
        mode->field_tolerance = stream.read_double();
        if (stream.truncated(error)) return nullptr;
        return mode;
    }
    if (kind != FiberKind) {
        error.error("Unexpected port mode type: invalid or currupted file.");
        return nullptr;
    }
    auto mode = std::make_shared<FiberMode>();
    mode->size[0] = stream.read_signed_varint();
    mode->size[1] = stream.read_signed_varint();
    mode->extrusion_limits[0] = stream.read_signed_varint();
    mode->extrusion_limits[1] = stream.read_signed_varint();
    mode->target_neff = stream.read_double();
    // The counts are read as 64 bits and narrowed by a checking helper. A plain assignment to the
    // 32-bit fields would turn 4294967297 into 1.
    const uint64_t num_modes = stream.read_varint();
    const uint64_t added_modes = stream.read_varint();
    if (!narrow_stored_mode_counts(num_modes, added_modes, mode->num_modes, mode->added_solver_modes, error))
        return nullptr;
    // The value comes from an unsigned byte, so it cannot be negative and the upper bound alone
    // covers the range.
    mode->polarization = stream.read_byte();
    // The polarization names are looked up by this value wherever the mode is shown or exported.
    if (mode->polarization > FiberMode::PolarizationTM) {
        error.error("Unexpected polarization: invalid or corrupted file.");
        return nullptr;
    }
    uint64_t count = stream.read_varint();
    // Must come before reserve: the count is taken from the file, and a false one could request a
    // huge allocation. A count of 1000000 implies at least 2000000 bytes of entries. Truncation is
    // tested first, so a count from a short read is not considered.
    if (stream.truncated(error) || !stream.check_count(count, min_entry_bytes, error)) return nullptr;
    mode->cross_section.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        CrossSectionEntry entry;
        entry.structure = read_required_here<Structure>(stream, "Structure", error);
        // An entry without a structure or medium rejects the whole mode, which upholds the
        // non-empty rule of CrossSectionEntry.
        if (!entry.structure) return nullptr;
        entry.medium = read_required_here<Medium>(stream, "Medium", error);
        if (!entry.medium) return nullptr;
        mode->cross_section.push_back(std::move(entry));
    }
    return mode;
}

}  // namespace velt
