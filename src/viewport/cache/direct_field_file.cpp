/*
 * Stores a scene's direct field in a file beside its sidecar and serves it from a mapping of that
 * file. The file is a fixed header, a table with one entry per plane, and the float values plane
 * after plane. A digest covers everything from byte 40 on, and the loader compares the fields
 * before it one by one. Attaching first tries the existing file; failing that, it computes the
 * field, writes it and maps the result through the same checks. Writer and loader must change
 * together, since the loader accepts only the exact layout that the writer produces.
 */
#include "viewport/cache/direct_field_file.h"

#include <stdio.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "viewport/cache/sidecar_format.h"

namespace velt {

namespace {

// Temporary names of this writer alone.
std::atomic<uint64_t> direct_field_temporary_counter{0};

// Little-endian writer into a byte buffer.
struct FieldBytes {
    std::string bytes;
    void u16(uint16_t v) { append_le(bytes, v, 2); }
    void u32(uint32_t v) { append_le(bytes, v, 4); }
    void u64(uint64_t v) { append_le(bytes, v, 8); }
};

}  // namespace

bool write_direct_field_file(const std::string& target, uint64_t sidecar_digest, const ViewportDirectField& field) {
    uint64_t planes = field.plane_layers.size();
    uint64_t plane_values = uint64_t(field.width) * field.height;
    // Dividing the limit by `planes` tests the product without forming it, so the multiplication
    // that follows cannot overflow. The zero test has to come first, because it guards that
    // division.
    if (planes == 0 || plane_values == 0 || planes > direct_field_max_values ||
        plane_values > direct_field_max_values / planes || field.cells.size() != plane_values * planes)
        return false;
    // A table entry takes 16 bytes: layer, a zero word and the plane's offset. Three planes of 10
    // by 10 values put the values at 112 + 48 = 160, the second plane at 560 and the end of the
    // file at 160 + 1200 = 1360.
    uint64_t value_offset = direct_field_file_header_size + 16 * planes;
    uint64_t file_size = value_offset + 4 * plane_values * planes;

    FieldBytes head;
    head.bytes.append("QXVL", 4);
    head.u16(1);
    head.u16(1);
    head.u32(0x01020304u);
    head.u32(uint32_t(direct_field_file_header_size));
    head.u64(file_size);
    head.u64(sidecar_digest);
    head.u64(0);  // digest, written last
    head.u64(field.top_cell);
    for (int64_t v : box_coordinates(field.bounds)) head.u64(uint64_t(v));
    head.u32(field.width);
    head.u32(field.height);
    head.u32(uint32_t(planes));
    head.u32(1);
    head.u64(direct_field_file_header_size);
    head.u64(value_offset);
    for (uint64_t p = 0; p < planes; ++p) {
        head.u32(field.plane_layers[p]);
        head.u32(0);
        head.u64(value_offset + p * 4 * plane_values);
    }

    ViewportTemporaryFile file(target, direct_field_temporary_counter);
    if (!file.valid()) return false;
    bool good = std::fwrite(head.bytes.data(), 1, head.bytes.size(), file.stream) == head.bytes.size();
    // Bytes 0 to 39 stay out of the digest because its own slot, bytes 32 to 39, is filled in only
    // at the end. Passing the running digest on to each later block gives the same result as the
    // loader's single pass.
    uint64_t digest = viewport_fnv1a(head.bytes.data() + 40, head.bytes.size() - 40);
    std::array<uint8_t, 4096> block;
    size_t used = 0;
    for (size_t i = 0; good && i < field.cells.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &field.cells[i], 4);
        store_le32(block.data() + used, bits);
        used += 4;
        // The block size is a multiple of 4, so `used` meets it exactly; the second condition
        // writes the shorter remainder. With 1500 cells, 4096 bytes go out after the first 1024
        // and 1904 after the last.
        if (used == block.size() || i + 1 == field.cells.size()) {
            digest = viewport_fnv1a(block.data(), used, digest);
            good = std::fwrite(block.data(), 1, used, file.stream) == used;
            used = 0;
        }
    }
    // Confirms that the bytes written add up to the size the header declares, before the position
    // moves back to the digest.
    good = good && ::ftello(file.stream) == off_t(file_size);
    uint8_t digest_bytes[8];
    store_le64(digest_bytes, digest);
    good = good && ::fseeko(file.stream, 32, SEEK_SET) == 0 && std::fwrite(digest_bytes, 1, 8, file.stream) == 8;
    if (!good) {
        file.discard();
        return false;
    }
    return file.publish();
}

std::shared_ptr<ViewportDirectField> load_direct_field(const std::shared_ptr<ViewportSidecarMapping>& mapping,
                                                       uint64_t sidecar_digest, const ViewportScene& scene) {
    // The whole header must be present before the fixed-offset reads below and the comparison of
    // the first four bytes.
    if (!mapping || mapping->size < direct_field_file_header_size) return nullptr;
    SidecarCursor cursor{mapping->data, mapping->size};
    uint16_t version = 0, second = 0;
    uint32_t order = 0, header_size = 0, width = 0, height = 0, planes = 0, kind = 0;
    uint64_t file_size = 0, stored_sidecar = 0, digest = 0, top_cell = 0, table_offset = 0, value_offset = 0;
    ViewportBox bounds{};
    // Skips the four letters, which are compared further down. The reads that follow must keep the
    // order in which the writer appended the fields.
    cursor.offset = 4;
    cursor.read_u16(version);
    cursor.read_u16(second);
    cursor.read_u32(order);
    cursor.read_u32(header_size);
    cursor.read_u64(file_size);
    cursor.read_u64(stored_sidecar);
    cursor.read_u64(digest);
    cursor.read_u64(top_cell);
    cursor.read_box(bounds);
    cursor.read_u32(width);
    cursor.read_u32(height);
    cursor.read_u32(planes);
    cursor.read_u32(kind);
    cursor.read_u64(table_offset);
    cursor.read_u64(value_offset);
    // These comparisons come before the digest because they touch only the header, while the
    // digest reads nearly the whole file. A file made for another sidecar is thus turned away
    // early.
    if (std::memcmp(mapping->data, "QXVL", 4) != 0 || version != 1 || second != 1 || order != 0x01020304u ||
        header_size != direct_field_file_header_size || file_size != mapping->size || stored_sidecar != sidecar_digest)
        return nullptr;
    if (viewport_fnv1a(mapping->data + 40, size_t(mapping->size - 40)) != digest) return nullptr;
    if (top_cell != scene.top_cell || kind != 1 || table_offset != direct_field_file_header_size ||
        value_offset != direct_field_file_header_size + 16 * uint64_t(planes) || planes == 0 ||
        planes > scene.layers.size() || width < 1 || width > direct_field_max_side || height < 1 ||
        height > direct_field_max_side)
        return nullptr;
    uint64_t plane_values = uint64_t(width) * height;
    uint64_t values = plane_values * planes;  // at most 2560 * 2560 * 2^32: no overflow
    // `file_size` already equals the mapped size, so this equality proves that the table and all
    // values lie inside the mapping.
    if (values > direct_field_max_values || file_size != value_offset + 4 * values) return nullptr;

    DirectFieldLayout layout;
    // The scene works out its own layout, and the stored one must match it exactly; a file that is
    // intact but describes other bounds, sizes or planes is not used.
    if (!scene.direct_field_layout(layout) || layout.bounds != bounds || layout.width != width ||
        layout.height != height || layout.plane_layers.size() != planes)
        return nullptr;
    for (uint64_t p = 0; p < planes; ++p) {
        // `reserved` starts at 1, so an entry passes only if the read really delivers a zero.
        uint32_t layer = 0, reserved = 1;
        uint64_t offset = 0;
        cursor.read_u32(layer);
        cursor.read_u32(reserved);
        cursor.read_u64(offset);
        // Each plane has just one acceptable offset, directly behind the plane before it, so gaps
        // and overlaps are refused.
        if (layer != layout.plane_layers[p] || reserved != 0 || offset != value_offset + p * 4 * plane_values)
            return nullptr;
    }
    const uint8_t* value_bytes = mapping->data + value_offset;
    for (uint64_t i = 0; i < values; ++i) {
        float value;
        std::memcpy(&value, value_bytes + 4 * i, 4);
        // Infinities, NaN and negative values are refused here, so users of the mapped values need
        // not test for them.
        if (!std::isfinite(value) || !(value >= 0.0f)) return nullptr;
    }
    auto field = std::make_shared<ViewportDirectField>();
    field->top_cell = top_cell;
    field->bounds = bounds;
    field->width = width;
    field->height = height;
    field->plane_layers = std::move(layout.plane_layers);
    // The values are used in place. `value_offset` is a multiple of 16, so they are aligned for
    // float whenever the start of the mapping is. The field holds the mapping as well, because
    // this pointer is good only while the mapping exists.
    field->mapped_cells = reinterpret_cast<const float*>(value_bytes);
    field->mapping = mapping;
    return field;
}

void ViewportScene::attach_direct_field(const std::string& sidecar_path, uint64_t sidecar_digest) {
    try {
        std::string field_path = std::filesystem::path(sidecar_path).replace_extension(".qxvl").string();
        if (auto field = load_direct_field(map_viewport_sidecar(field_path), sidecar_digest, *this)) {
            direct_field = std::move(field);
            direct_field_path = field_path;
            direct_field_cache_hit = true;
            // Validation has read every value, so the pages it touched are let go again.
            direct_field->mapping->release_pages();
            return;
        }
        compute_direct_field();
        if (!direct_field) return;
        // If writing or reopening fails, the field computed in memory stays in place and the scene
        // goes on using it.
        if (!write_direct_field_file(field_path, sidecar_digest, *direct_field)) return;
        auto field = load_direct_field(map_viewport_sidecar(field_path), sidecar_digest, *this);
        if (!field) return;
        direct_field = std::move(field);
        direct_field_path = field_path;
        direct_field_cache_hit = false;
        direct_field->mapping->release_pages();
    } catch (...) {
        // An exception does not leave this method, so trouble with the field does not stop the
        // scene from opening. With the path cleared, remove_damaged_cache_files leaves the field
        // file alone.
        direct_field_path.clear();
        direct_field_cache_hit = false;
    }
}

void ViewportScene::remove_damaged_cache_files() const {
    // The file at each name is removed only while it is the very file this scene maps: a sidecar
    // rebuilt and renamed there since is left alone.
    if (sidecar && !sidecar_path.empty()) remove_mapped_cache_file(sidecar_path, *sidecar);
    // A field held in memory has no mapped file to compare with, so only a mapped field with a
    // known path is considered.
    if (direct_field && direct_field->mapping && !direct_field_path.empty())
        remove_mapped_cache_file(direct_field_path, *direct_field->mapping);
}

}  // namespace velt
