#pragma once
// Reader of native files of format versions 1 to 6. Read only: every object it gives is an
// ordinary current object. Records are found by location and introduced by a one-byte record
// kind; each location is decoded once and then served from the file table.
//
// Sources: kvx6_stream.cpp (header, tables, primitives, object header, loads),
// kvx6_dispatch.cpp (read_object), kvx6_component.cpp (component records),
// kvx6_records.cpp (masks, layers, labels, media, circuit models, technology, reference and
// S-matrix records) and kvx6_shapes.cpp (paths, planar and 3D structures, ports).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/error_handler.h"
#include "base/kvx_stream.h"
#include "core/config.h"
#include "core/layer.h"
#include "geometry/vector.h"

namespace velt {

class Component;
class ElectricalSpec;
class Expression;
class ExtrusionSpec;
class Label;
class LayerSpec;
class MaskSpec;
class Medium;
class Model;
class ParametricData;
class Path;
class PathInterpolator;
class PathSection;
class PoleResidueMatrix;
class Port;
class Port3D;
class PortSpec;
class Reference;
class SMatrix;
class Structure;
class Structure3D;
class Technology;
class Terminal;
class TimeDomainModel;
struct Media;
struct VirtualConnection;

class Kvx6Stream : public AbstractKvxStream {
  public:
    // Record kinds of these versions (not the type tags of version 7).
    enum Kind : uint8_t {
        ModelKind = 1,
        MediumKind = 2,
        TechnologyKind = 3,
        LayerSpecKind = 4,
        ExtrusionSpecKind = 5,
        MaskSpecKind = 6,
        PortSpecKind = 7,
        StructureKind = 8,
        Structure3DKind = 9,
        PortKind = 10,
        Port3DKind = 11,
        LabelKind = 12,
        ComponentKind = 13,
        ReferenceKind = 14,
        SMatrixKind = 15,
        PoleResidueMatrixKind = 16,
        ElectricalSpecKind = 17,
        TerminalKind = 18,
        TimeDomainModelKind = 19,
    };

    // One location of the file. `object` holds the object of class `Kvx6Class<kind>` once its
    // record has been read (ElectricalSpec is no BaseType, hence the type erasure).
    struct TableEntry {
        std::shared_ptr<void> object;
        uint8_t kind = 0;
        bool is_explicit = false;
        bool reading = false;  // its record is being read: reaching it again is a cycle
        std::string name;
        std::string version;
    };

    struct NameVersionHash {
        size_t operator()(const std::pair<std::string, std::string>& key) const;
    };

    // Deepest nesting of records through references and of recursive bodies (mask bodies,
    // slice interpolators) before a file counts as damaged.
    static constexpr int max_depth = 256;

    // The file's grid and tolerance (database units); everything else stays at the defaults.
    Config file_config;
    ByteReader input;

    std::unordered_map<uint64_t, TableEntry> table;
    std::unordered_multimap<std::string, uint64_t> component_index;
    std::unordered_multimap<std::pair<std::string, std::string>, uint64_t, NameVersionHash>
        technology_index;
    // Virtual connections that reference records carry, for the component record that places
    // the reference to collect.
    std::unordered_map<const Reference*, std::shared_ptr<std::vector<VirtualConnection>>>
        reference_connections;

    // Bytes held in memory, read (0) or write (1) mode; the header is read at once.
    Kvx6Stream(std::shared_ptr<const std::string> bytes, int mode, ErrorHandler& error);
    Kvx6Stream(std::string bytes, int mode, ErrorHandler& error)
        : Kvx6Stream(std::make_shared<const std::string>(std::move(bytes)), mode, error) {}
    // A file: "Unable to open '<path>'." when it does not open.
    Kvx6Stream(const std::filesystem::path& path, int mode, ErrorHandler& error);
    ~Kvx6Stream() override;

    std::string to_string(bool repr) const override;
    KELVARA_KVX_STREAM_OVERRIDES

    // ---- Primitives: they report nothing; a failure shows as a failed byte stream. ----
    // LEB128 as stored, at most ten bytes (a longer one fails the stream).
    static uint64_t read_raw_varint(ByteReader& in);
    // The raw varint without its lowest bit.
    static uint64_t read_varint(ByteReader& in);
    // The raw varint u unfolded: u / 2 when even, -(u >> 1) when odd.
    static int64_t read_signed_varint(ByteReader& in);
    // Length (unsigned varint, low 32 bits), then the bytes.
    static std::string read_string(ByteReader& in);
    static Layer read_layer(ByteReader& in);
    // Count, then (dx, dy) steps from the previous point (the first from the origin).
    static std::vector<IntVec2> read_points(ByteReader& in);
    static RealVec2 read_real_point(ByteReader& in);
    // The same at the stream's own position.
    uint64_t read_varint() { return read_varint(input); }
    int64_t read_signed_varint() { return read_signed_varint(input); }
    std::string read_string() { return read_string(input); }
    Layer read_layer() { return read_layer(input); }
    std::vector<IntVec2> read_points() { return read_points(input); }
    RealVec2 read_real_point() { return read_real_point(input); }
    uint8_t read_byte() { return input.read_byte(); }
    double read_double() { return input.read_double(); }

    // Before reserving for an untrusted count: true when `count` items of at least `min_size`
    // bytes each can still be in the data; otherwise the byte stream is failed (the record then
    // ends in "File input error.").
    bool check_count(uint64_t count, uint64_t min_size);

    // Object header: one name string, a second from version 2, properties from version 6.
    static void read_properties(BaseType& object, ByteReader& in, uint16_t version);
    void read_properties(BaseType& object) { read_properties(object, input, version); }

    // ---- Records ----
    // The object of `kind` at `location` (0: read the location here, as an unsigned varint).
    // Each location is decoded once; empty (with a message) when it cannot be read.
    std::shared_ptr<void> read_object(uint8_t kind, uint64_t location, ErrorHandler& error);
    // The same, typed: `read<ComponentKind>(error)` reads a reference to a component.
    template <uint8_t K>
    auto read(ErrorHandler& error, uint64_t location = 0);
    // A count, then (name, reference to kind K) pairs, each given to `insert(object, name)` as it
    // comes; false as soon as a referenced object cannot be read.
    template <uint8_t K, class Insert>
    bool read_named(Insert insert, ErrorHandler& error);

    // Nesting budget of recursive reads: false (after reporting) beyond max_depth levels.
    // Every successful `enter` is paired with one `leave`.
    bool enter(ErrorHandler& error);
    void leave() { --depth_; }

    // The parametric data that ends component, model and technology records, through the
    // configuration's prototype. False when that read failed (it reported why); an empty result
    // is no failure.
    bool read_parametric_data(std::shared_ptr<ParametricData>& out, ErrorHandler& error);

    // Body readers, called by read_object after the kind byte (component records).
    std::shared_ptr<Component> read_component(ErrorHandler& error);

    // Masks, layers, labels, media and circuit models (kvx6_records.cpp).
    std::shared_ptr<Model> read_model(ErrorHandler& error);
    std::shared_ptr<Medium> read_medium(ErrorHandler& error);
    std::shared_ptr<LayerSpec> read_layer_spec(ErrorHandler& error);
    std::shared_ptr<MaskSpec> read_mask_spec(ErrorHandler& error);
    // One mask body with its operands (no object header).
    MaskSpec read_mask_body(ErrorHandler& error);
    std::shared_ptr<Label> read_label(ErrorHandler& error);
    std::shared_ptr<PoleResidueMatrix> read_pole_residue_matrix(ErrorHandler& error);
    std::shared_ptr<ElectricalSpec> read_electrical_spec(ErrorHandler& error);
    std::shared_ptr<Terminal> read_terminal(ErrorHandler& error);
    std::shared_ptr<TimeDomainModel> read_time_domain_model(ErrorHandler& error);
    // A media pair: false as soon as a present medium cannot be read.
    bool read_media(Media& media, ErrorHandler& error);
    // Technology records (kvx6_records.cpp).
    std::shared_ptr<Technology> read_technology(ErrorHandler& error);
    std::shared_ptr<ExtrusionSpec> read_extrusion_spec(ErrorHandler& error);
    std::shared_ptr<PortSpec> read_port_spec(ErrorHandler& error);
    // Reference and S-matrix records (kvx6_records.cpp). The reference reader files the
    // reference's virtual connections under `reference_connections`.
    std::shared_ptr<Reference> read_reference(ErrorHandler& error);
    std::shared_ptr<SMatrix> read_s_matrix(ErrorHandler& error);

    // Paths, planar and 3D structures and ports (kvx6_shapes.cpp).
    std::shared_ptr<Structure> read_structure(ErrorHandler& error);
    std::shared_ptr<Path> read_path(ErrorHandler& error);
    std::shared_ptr<Structure3D> read_structure3d(ErrorHandler& error);
    std::shared_ptr<Port> read_port(ErrorHandler& error);
    std::shared_ptr<Port3D> read_port3d(ErrorHandler& error);
    // Inline sub-records of paths; the legacy Python value reader reads expressions too.
    std::shared_ptr<Expression> read_expression(ErrorHandler& error);
    std::shared_ptr<PathInterpolator> read_path_interpolator(ErrorHandler& error);
    std::unique_ptr<PathSection> read_path_section(ErrorHandler& error);

  private:
    void read_header(ErrorHandler& error);
    void read_tables(ErrorHandler& error);
    // Runs the body reader of `kind` (the dispatch table).
    std::shared_ptr<void> read_body(uint8_t kind, ErrorHandler& error);
    // Locations of the index entries of a component name or technology key, in index order.
    template <class Index, class Key>
    std::vector<uint64_t> locations_of(const Index& index, const Key& key) const;
    template <class T>
    std::vector<std::shared_ptr<T>> load_locations(const std::vector<uint64_t>& locations,
                                                   uint8_t kind, ErrorHandler& error);

    int depth_ = 0;
};

// The class of the objects of each record kind.
template <uint8_t K> struct Kvx6Class;
template <> struct Kvx6Class<Kvx6Stream::ModelKind> { using type = Model; };
template <> struct Kvx6Class<Kvx6Stream::MediumKind> { using type = Medium; };
template <> struct Kvx6Class<Kvx6Stream::TechnologyKind> { using type = Technology; };
template <> struct Kvx6Class<Kvx6Stream::LayerSpecKind> { using type = LayerSpec; };
template <> struct Kvx6Class<Kvx6Stream::ExtrusionSpecKind> { using type = ExtrusionSpec; };
template <> struct Kvx6Class<Kvx6Stream::MaskSpecKind> { using type = MaskSpec; };
template <> struct Kvx6Class<Kvx6Stream::PortSpecKind> { using type = PortSpec; };
template <> struct Kvx6Class<Kvx6Stream::StructureKind> { using type = Structure; };
template <> struct Kvx6Class<Kvx6Stream::Structure3DKind> { using type = Structure3D; };
template <> struct Kvx6Class<Kvx6Stream::PortKind> { using type = Port; };
template <> struct Kvx6Class<Kvx6Stream::Port3DKind> { using type = Port3D; };
template <> struct Kvx6Class<Kvx6Stream::LabelKind> { using type = Label; };
template <> struct Kvx6Class<Kvx6Stream::ComponentKind> { using type = Component; };
template <> struct Kvx6Class<Kvx6Stream::ReferenceKind> { using type = Reference; };
template <> struct Kvx6Class<Kvx6Stream::SMatrixKind> { using type = SMatrix; };
template <> struct Kvx6Class<Kvx6Stream::PoleResidueMatrixKind> { using type = PoleResidueMatrix; };
template <> struct Kvx6Class<Kvx6Stream::ElectricalSpecKind> { using type = ElectricalSpec; };
template <> struct Kvx6Class<Kvx6Stream::TerminalKind> { using type = Terminal; };
template <> struct Kvx6Class<Kvx6Stream::TimeDomainModelKind> { using type = TimeDomainModel; };

template <uint8_t K>
auto Kvx6Stream::read(ErrorHandler& error, uint64_t location) {
    return std::static_pointer_cast<typename Kvx6Class<K>::type>(read_object(K, location, error));
}

template <uint8_t K, class Insert>
bool Kvx6Stream::read_named(Insert insert, ErrorHandler& error) {
    uint64_t count = read_varint();
    // A name length and a location: two bytes at least.
    if (!check_count(count, 2)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = read_string();
        auto object = read<K>(error);
        if (!object) return false;
        insert(std::move(object), std::move(name));
    }
    return true;
}

}  // namespace velt
