/*
 * Packs a scene's resident meshes and overlay definitions into the sections of a binary assets
 * packet. ViewportScene::assets drives the work: AssetMeshWriter builds section 1,
 * write_overlay_definitions builds section 4 with an OverlayStringTable, and two more builders
 * supply sections 6 and 10. Section 1 takes several passes over the geometry: the first fixes
 * ranges, runs and totals, and the later ones write bytes that must match them. Failure travels up
 * as false or an empty vector, usually with a message in the ErrorHandler.
 */
#include "viewport/packets/assets_packet.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/text_format.h"
#include "core/units.h"
#include "viewport/packets/viewer_packet.h"
#include "viewport/query/placement_transforms.h"

namespace velt {

// Keeps the first error: once one is recorded, later messages are dropped and cannot hide the
// cause. It returns false either way, so callers can return its result directly.
bool asset_error(ErrorHandler& error, const char* message) {
    if (error.level < ErrorHandler::Error) error.error(message);
    return false;
}

// Gives each new text the next index: "A", "B", "A" leaves two entries, 0 and 1. The limits are
// tested before anything is inserted, so a refused text leaves the table unchanged.
bool OverlayStringTable::intern(const std::string& text, ErrorHandler& error) {
    if (indices_.count(text) != 0) return true;
    if (!is_valid_utf8(text)) return asset_error(error, "Viewport overlay string is not valid UTF-8.");
    // This test keeps bytes_ within UINT32_MAX, so the subtraction cannot wrap. With 10 bytes
    // left, a text of 10 fits and one of 11 fails.
    if (strings_.size() >= UINT32_MAX || text.size() > UINT32_MAX - bytes_)
        return asset_error(error, "Viewport overlay string table exceeds the packet limit.");
    // The index is the vector's size before push_back, so this line has to come first for map and
    // vector to agree.
    indices_.emplace(text, uint32_t(strings_.size()));
    strings_.push_back(text);
    bytes_ += text.size();
    return true;
}

namespace {

// First value that no longer fits a u32 field, hence the >= in the checks against it.
constexpr uint64_t asset_u32_end = uint64_t(1) << 32;
// Largest signed 32-bit value. It bounds the vertex counts of a single run and is itself still
// accepted.
constexpr uint32_t asset_run_vertex_limit = 2147483647u;

// One resident cell's place in section 1: its vertex ranges, runs and centre.
struct AssetSlot {
    uint64_t cell = 0;
    // Counted in vertices, not triangles: a cell with 2 triangles after one with 4 has
    // triangle_first 12 and triangle_count 6. Edges likewise count two vertices each.
    uint64_t triangle_first = 0, triangle_count = 0;
    uint64_t edge_first = 0, edge_count = 0;
    uint64_t run_first = 0, run_count = 0;
    // Zero until write_slot_record fills them. A cell without valid bounds keeps zero, so its
    // vertices are written relative to the origin.
    double center_x = 0.0, center_y = 0.0;
};

// A layer run of a slot: a layer index and the vertices of its triangles and edges.
struct AssetRun {
    // Position in scene.layers, not the layer number that ends up in the packet.
    uint64_t layer = 0;
    uint64_t triangle_vertices = 0;
    uint64_t edge_vertices = 0;
};

// Good for one call of write: gather appends to the slots, runs and totals, and write moves the
// buffer out. All passes visit cells and geometries in the same order, which is what makes the
// gathered ranges address the right vertices.
class AssetMeshWriter {
  public:
    AssetMeshWriter(const ViewportScene& scene, ErrorHandler& error) : scene_(scene), error_(error) {}

    // Section 1, or an empty vector on failure.
    std::vector<uint8_t> write() {
        if (!scene_.check_sidecar(error_)) return {};
        if (!gather()) return {};
        // Exact byte count: 16 for four counts; 68 per slot (16 of ranges, 48 of record, 4 of run
        // count); 20 per vertex (8 of position, 12 of colour); 16 per run. One slot with one
        // triangle and three edges in one run gives 16 + 68 + 20 * 9 + 16 = 280.
        const uint64_t size = 16 + 68 * slots_.size() + 20 * (triangle_total_ + edge_total_) + 16 * runs_.size();
        if (size > viewport_assets_mesh_limit) {
            asset_error(error_, "Viewport asset packet is too large.");
            return {};
        }
        // Has to pass before any output, since write_slot_record and the run table index
        // scene_.layers without checking.
        if (!layers_sound()) return {};
        out_.reserve(size);
        put_packet_u32(out_, uint32_t(slots_.size()));
        put_packet_u32(out_, uint32_t(triangle_total_));
        put_packet_u32(out_, uint32_t(edge_total_));
        for (const AssetSlot& slot : slots_) {
            put_packet_u32(out_, uint32_t(slot.triangle_first));
            put_packet_u32(out_, uint32_t(slot.triangle_count));
        }
        for (const AssetSlot& slot : slots_) {
            put_packet_u32(out_, uint32_t(slot.edge_first));
            put_packet_u32(out_, uint32_t(slot.edge_count));
        }
        // Also stores the centres that write_vertices subtracts, so it must run before the vertex
        // passes.
        for (AssetSlot& slot : slots_) write_slot_record(slot);
        // Four streams in this order: triangle positions, triangle colours, edge positions, edge
        // colours. A slot's range applies to both streams of its kind.
        if (!write_vertices(true, false) || !write_vertices(true, true) || !write_vertices(false, false) ||
            !write_vertices(false, true))
            return {};
        put_packet_u32(out_, uint32_t(runs_.size()));
        // Only counts are written; a slot's first run is the sum of the counts before it. Counts
        // 2, 0, 3 start at runs 0, 2, 2.
        for (const AssetSlot& slot : slots_) put_packet_u32(out_, uint32_t(slot.run_count));
        for (const AssetRun& run : runs_) {
            const ViewportLayer& layer = scene_.layers[run.layer];
            put_packet_u32(out_, layer.layer);
            put_packet_u32(out_, layer.datatype);
            put_packet_u32(out_, uint32_t(run.triangle_vertices));
            put_packet_u32(out_, uint32_t(run.edge_vertices));
        }
        // out_ is a member, so a plain return would copy the whole buffer.
        return std::move(out_);
    }

  private:
    // First pass: slot ranges, runs and totals.
    bool gather() {
        uint64_t resident = 0;
        for (const ViewportCell& cell : scene_.cells) resident += cell.geometry_slot >= 0 ? 1 : 0;
        if (resident >= asset_u32_end)
            return asset_error(error_, "Viewport asset slot count exceeds the packet limit.");
        slots_.reserve(resident);
        for (uint64_t c = 0; c < scene_.cells.size(); ++c) {
            const ViewportCell& cell = scene_.cells[c];
            // Slots are numbered by cell order here, not by the value of geometry_slot, which
            // section 4 writes as it stands.
            if (cell.geometry_slot < 0) continue;
            AssetSlot slot;
            slot.cell = c;
            slot.triangle_first = triangle_total_;
            slot.edge_first = edge_total_;
            slot.run_first = runs_.size();
            for (uint64_t k = 0; k < cell.geometry_range.count; ++k) {
                const ViewportGeometry g = scene_.geometry(cell.geometry_range.first + k);
                if (!scene_.check_sidecar(error_)) return false;
                const uint64_t triangles = g.triangle_range.count, edges = g.edge_range.count;
                // The first two tests keep the multiplications from overflowing. Both totals stay
                // below 2^32, so the subtractions cannot wrap, and a total of exactly 2^32 is
                // refused.
                if (triangles >= asset_u32_end || edges >= asset_u32_end ||
                    3 * triangles >= asset_u32_end - triangle_total_ || 2 * edges >= asset_u32_end - edge_total_)
                    return asset_error(error_, "Viewport asset geometry exceeds the packet limit.");
                triangle_total_ += 3 * triangles;
                edge_total_ += 2 * edges;
                // Only neighbouring geometries on one layer share a run: layers 3, 3, 5, 3 make
                // three runs. The run_first test opens a new run for each cell, even when the
                // previous cell ended on the same layer.
                if (runs_.size() == slot.run_first || runs_.back().layer != g.layer) runs_.push_back({g.layer, 0, 0});
                AssetRun& run = runs_.back();
                if (3 * triangles > asset_run_vertex_limit - run.triangle_vertices ||
                    2 * edges > asset_run_vertex_limit - run.edge_vertices)
                    return asset_error(error_, "Viewport asset layer run exceeds the packet limit.");
                run.triangle_vertices += 3 * triangles;
                run.edge_vertices += 2 * edges;
            }
            slot.triangle_count = triangle_total_ - slot.triangle_first;
            slot.edge_count = edge_total_ - slot.edge_first;
            slot.run_count = runs_.size() - slot.run_first;
            slots_.push_back(slot);
        }
        if (runs_.size() >= asset_u32_end)
            return asset_error(error_, "Viewport asset layer run count exceeds the packet limit.");
        return true;
    }

    // Every run's layer (which covers every geometry's layer and every slot's colour layer) must
    // be in the layer table: a scene where one is not is damaged. Runs must name layers that fit.
    bool layers_sound() {
        const uint64_t layer_count = scene_.layers.size();
        bool damaged = false;
        // A slot without runs takes its colour from layer 0, so at least one layer must exist.
        for (const AssetSlot& slot : slots_) damaged |= slot.run_count == 0 && layer_count == 0;
        for (const AssetRun& run : runs_) damaged |= run.layer >= layer_count;
        if (damaged) {
            // Marking comes first so that check_sidecar sees the damage. False is returned
            // whatever it reports, because a damaged in-memory scene may give no message.
            scene_.mark_failed();
            scene_.check_sidecar(error_);
            return false;
        }
        for (const AssetRun& run : runs_) {
            const ViewportLayer& layer = scene_.layers[run.layer];
            // Values above 2147483647 turn negative in the cast, so both numbers must fit a signed
            // 32-bit integer although they are written unsigned.
            if (int32_t(layer.layer) < 0 || int32_t(layer.datatype) < 0)
                return asset_error(error_, "Viewport layer exceeds the packet limit.");
        }
        return true;
    }

    void write_slot_record(AssetSlot& slot) {
        const ViewportCell& cell = scene_.cells[slot.cell];
        RealBox box{};
        if (cell.bounds_valid) {
            box = box_to_user_units(cell.bounds);
            std::tie(slot.center_x, slot.center_y) = cell_center(cell);
        }
        // The slot shows the colour of its first run's layer; layers_sound has already verified
        // either index.
        const uint64_t colour_layer = slot.run_count == 0 ? 0 : runs_[slot.run_first].layer;
        const std::array<uint8_t, 4> colour = scene_.layers[colour_layer].color;
        put_packet_f64(out_, slot.center_x);
        put_packet_f64(out_, slot.center_y);
        put_packet_f32(out_, float(box.min[0] - slot.center_x));
        put_packet_f32(out_, float(box.min[1] - slot.center_y));
        put_packet_f32(out_, float(box.max[0] - slot.center_x));
        put_packet_f32(out_, float(box.max[1] - slot.center_y));
        put_packet_f32(out_, 0.5f);
        for (int j = 0; j < 3; ++j) put_packet_f32(out_, float(colour[j]) / 255.0f);
    }

    // One pass over every slot's triangles (or edges), writing positions or colours.
    bool write_vertices(bool triangles, bool colours) {
        for (const AssetSlot& slot : slots_) {
            const ViewportRange range = scene_.cells[slot.cell].geometry_range;
            for (uint64_t k = 0; k < range.count; ++k) {
                const ViewportGeometry g = scene_.geometry(range.first + k);
                if (!scene_.check_sidecar(error_)) return false;
                // Each pass reads the geometry afresh, so its layer is tested again instead of
                // relying on the runs checked earlier.
                if (g.layer >= scene_.layers.size()) {
                    scene_.mark_failed();
                    scene_.check_sidecar(error_);
                    return false;
                }
                const ViewportRange items = triangles ? g.triangle_range : g.edge_range;
                const uint64_t corners = triangles ? 3 : 2;
                // Every vertex repeats its layer's colour: 2 triangles emit 6 copies of three
                // floats. Byte 255 becomes 1.0 and 51 becomes 0.2; the fourth component is not
                // written.
                if (colours) {
                    const std::array<uint8_t, 4> c = scene_.layers[g.layer].color;
                    for (uint64_t v = 0; v < corners * items.count; ++v)
                        for (int j = 0; j < 3; ++j) put_packet_f32(out_, float(c[j]) / 255.0f);
                    continue;
                }
                for (uint64_t item = 0; item < items.count; ++item) {
                    // Edges fill only the first two entries, and corners keeps the loop below from
                    // reading the third.
                    uint64_t vertices[3];
                    if (triangles) {
                        const std::array<uint64_t, 3> t = scene_.triangle(items.first + item);
                        std::copy(t.begin(), t.end(), vertices);
                    } else {
                        const std::array<uint64_t, 2> e = scene_.edge(items.first + item);
                        std::copy(e.begin(), e.end(), vertices);
                    }
                    // A failed read has to stop here, before its values serve as vertex indices.
                    if (!scene_.check_sidecar(error_)) return false;
                    for (uint64_t j = 0; j < corners; ++j) {
                        const RealVec2 p = scene_.mesh_vertex(vertices[j]);
                        if (!scene_.check_sidecar(error_)) return false;
                        // Subtracting in double before narrowing keeps detail far from the origin.
                        // Near 1000000 neighbouring floats are 0.0625 apart, so 1000000.01 would
                        // round to 1000000, while its offset of 0.01 from a centre there survives.
                        put_packet_f32(out_, float(to_user(p[0]) - slot.center_x));
                        put_packet_f32(out_, float(to_user(p[1]) - slot.center_y));
                    }
                }
            }
        }
        return true;
    }

    const ViewportScene& scene_;
    ErrorHandler& error_;
    std::vector<AssetSlot> slots_;
    std::vector<AssetRun> runs_;
    uint64_t triangle_total_ = 0, edge_total_ = 0;
    std::vector<uint8_t> out_;
};

// Cell names, label texts, port names and connection endpoint names; each ill-formed UTF-8
// sequence (names read from older layout files may be Latin-1) is written as U+FFFD.
bool intern_overlay_strings(const ViewportScene& scene, OverlayStringTable& table, ErrorHandler& error) {
    // Strings are stored in their replaced form, so lookups must apply the same replacement. The
    // order of the loops below decides the indices.
    auto add = [&](const std::string& text) { return table.intern(replace_invalid_utf8(text), error); };
    for (const ViewportCell& cell : scene.cells)
        if (!add(cell.name)) return false;
    for (const ViewportLabel& label : scene.labels)
        if (!add(label.text)) return false;
    for (const ViewportPort& port : scene.ports)
        if (!add(port.name)) return false;
    for (const ViewportConnection& connection : scene.connections)
        if (!add(connection.endpoint_names[0]) || !add(connection.endpoint_names[1])) return false;
    return true;
}

bool fits_range(const ViewportRange& range) { return range.first < asset_u32_end && range.count < asset_u32_end; }

// Section 4: cells, labels, ports, connections and their strings.
std::vector<uint8_t> write_overlay_definitions(const ViewportScene& scene, ErrorHandler& error) {
    const uint64_t cells = scene.cells.size(), labels = scene.labels.size(), ports = scene.ports.size(),
                   connections = scene.connections.size();
    if (cells >= asset_u32_end || labels >= asset_u32_end || ports >= asset_u32_end || connections >= asset_u32_end) {
        asset_error(error, "Viewport overlay definition count exceeds the packet limit.");
        return {};
    }
    OverlayStringTable table;
    if (!intern_overlay_strings(scene, table, error)) return {};
    // Repeats the replacement made while interning; looking up the raw text would miss a name that
    // had been altered.
    auto index = [&](const std::string& text) { return table.index(replace_invalid_utf8(text)); };
    const uint64_t strings = table.strings().size();
    std::vector<uint8_t> out;
    out.reserve(48 + 32 * cells + 64 * labels + 80 * ports + 96 * connections + 8 * strings + table.byte_total());
    // Twelve u32 values, 48 bytes: four record counts, the four record sizes in the same order,
    // the string count and byte total, and two zeros. A change to a record's layout must also
    // change its size here and in the reserve above.
    for (uint64_t v : {cells, labels, ports, connections, uint64_t(32), uint64_t(64), uint64_t(80), uint64_t(96),
                       strings, table.byte_total(), uint64_t(0), uint64_t(0)})
        put_packet_u32(out, uint32_t(v));
    for (const ViewportCell& cell : scene.cells) {
        if (!fits_range(cell.label_range) || !fits_range(cell.port_range) || !fits_range(cell.connection_range)) {
            asset_error(error, "Viewport overlay cell range exceeds the packet limit.");
            return {};
        }
        put_packet_u32(out, index(cell.name));
        for (const ViewportRange& range : {cell.label_range, cell.port_range, cell.connection_range}) {
            put_packet_u32(out, uint32_t(range.first));
            put_packet_u32(out, uint32_t(range.count));
        }
        // Any negative slot, meaning no resident geometry, becomes 0xFFFFFFFF.
        put_packet_u32(out, cell.geometry_slot < 0 ? 0xFFFFFFFFu : uint32_t(cell.geometry_slot));
    }
    for (const ViewportLabel& label : scene.labels) {
        put_packet_u32(out, uint32_t(label.cell));
        put_packet_u32(out, uint32_t(label.layer));
        put_packet_u32(out, index(label.text));
        put_packet_u32(out, label.x_reflection ? 1 : 0);
        put_packet_f64(out, to_user(label.origin[0]));
        put_packet_f64(out, to_user(label.origin[1]));
        put_packet_f64(out, label.rotation);
        put_packet_f64(out, label.scaling);
        put_packet_u32(out, label.anchor);
        // Padding that puts the following u64 at offset 56 of the 64-byte record, a multiple of 8.
        put_packet_u32(out, 0);
        put_packet_u64(out, label.reserved);
    }
    for (const ViewportPort& port : scene.ports) {
        put_packet_u32(out, uint32_t(port.cell));
        put_packet_u32(out, index(port.name));
        put_packet_u32(out, port.kind);
        // Independent bits: a port that is electrical and inverted gives 1 + 4 = 5.
        put_packet_u32(out, (port.electrical ? 1u : 0u) | (port.extended ? 2u : 0u) | (port.inverted ? 4u : 0u));
        // The 80-byte record leaves room for six f64 values from center and input_vector together,
        // after 16 bytes of integers and before 16 of width and radius.
        for (int64_t v : port.center) put_packet_f64(out, to_user(v));
        for (double v : port.input_vector) put_packet_f64(out, v);
        put_packet_f64(out, to_user(port.width));
        put_packet_f64(out, to_user(port.bend_radius));
    }
    for (const ViewportConnection& connection : scene.connections) {
        if (connection.definition_id >= asset_u32_end) {
            asset_error(error, "Viewport connection definition ID exceeds the packet limit.");
            return {};
        }
        const std::array<double, 4>& c = connection.centers;
        put_packet_u32(out, uint32_t(connection.cell));
        put_packet_u32(out, uint32_t(connection.definition_id));
        put_packet_u32(out, index(connection.endpoint_names[0]));
        put_packet_u32(out, index(connection.endpoint_names[1]));
        // Set when both ends have exactly equal coordinates; there is no tolerance.
        put_packet_u32(out, c[0] == c[2] && c[1] == c[3] ? 1 : 0);
        // Brings the integers to 32 bytes; with eight f64 values the record makes 96.
        for (int k = 0; k < 3; ++k) put_packet_u32(out, 0);
        for (int end = 0; end < 2; ++end) {
            put_packet_f64(out, to_user(c[2 * end]));
            put_packet_f64(out, to_user(c[2 * end + 1]));
            put_packet_f64(out, connection.normals[2 * end]);
            put_packet_f64(out, connection.normals[2 * end + 1]);
        }
    }
    // Offsets count from the first text byte, after the string records: "AB", "C", "DEF" give the
    // pairs (0, 2), (2, 1), (3, 3).
    uint64_t offset = 0;
    for (const std::string& text : table.strings()) {
        put_packet_u32(out, uint32_t(offset));
        put_packet_u32(out, uint32_t(text.size()));
        offset += text.size();
    }
    // The texts follow in index order without terminators, so the lengths above are needed to
    // separate them.
    for (const std::string& text : table.strings()) out.insert(out.end(), text.begin(), text.end());
    return out;
}

}  // namespace

// Builds the sections one after another and stops at the first failure, returning an empty vector
// and never a partial packet.
std::vector<uint8_t> ViewportScene::assets(uint64_t generation, ErrorHandler& error) const {
    const ViewportRequestScope request;
    if (!check_files(error)) return {};
    const std::vector<uint8_t> meshes = AssetMeshWriter(*this, error).write();
    // A successful section 1 has at least 16 bytes even without slots, so empty can only mean
    // failure.
    if (meshes.empty()) return {};
    const std::vector<uint8_t> overlay = write_overlay_definitions(*this, error);
    if (overlay.empty() || error.failed()) return {};
    // Neither body is ever empty on success; an empty one without a message comes from an
    // in-memory scene found damaged, which fails the request as well.
    const std::vector<uint8_t> atlas = build_atlas_section(*this, error);
    if (atlas.empty() || error.failed()) return {};
    const std::vector<uint8_t> edges = write_nonresident_edges(*this, error);
    if (edges.empty() || error.failed()) return {};
    // Catches a read failure from the later sections before the packet is assembled.
    if (!check_sidecar(error)) return {};
    // The sections are passed by reference to avoid copying; the vectors outlive the call.
    return write_viewport_packet(ViewportAssetsPacket, 0, generation,
                                 {{1, std::cref(meshes)}, {4, std::cref(overlay)}, {6, std::cref(atlas)},
                                  {10, std::cref(edges)}},
                                 error);
}

}  // namespace velt
