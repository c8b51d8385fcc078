#include "entries.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "base/properties.h"
#include "circuit/model_records.h"
#include "circuit/pole_residue_matrix.h"
#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix_records.h"
#include "circuit/touchstone.h"
#include "core/expression.h"
#include "core/config.h"
#include "core/interpolator.h"
#include "core/native.h"
#include "core/random_variable.h"
#include "geometry/label.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_intersection.h"
#include "geometry/polygon_offset.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/gdsii_reader.h"
#include "layout/import_builder.h"
#include "layout/layout_loading.h"
#include "layout/memory_input_stream.h"
#include "layout/oasis_reader.h"
#include "solid/port3d.h"
#include "solid/structure3d.h"
#include "store/kvx6_stream.h"
#include "store/kvx_container.h"
#include "store/store_document.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_expression.h"
#include "technology/mask_spec.h"
#include "technology/medium.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "timedomain/time_domain_model.h"
#include "timedomain/time_series.h"
#include "timedomain/time_stepper.h"
#include "verification/calibre_results.h"
#include "verification/klayout_run.h"
#include "viewport/cache/direct_field_file.h"
#include "viewport/cache/sidecar_format.h"
#include "viewport/cache/sidecar_reader.h"
#include "viewport/scene/scene_cursor.h"
#include "viewport/stream/scene_builder.h"

namespace fuzz_entries {

namespace {

using velt::ErrorHandler;

// Reads the record at `location` by its table type and writes it back into memory.
template <class T>
std::shared_ptr<T> read_and_rewrite(velt::KvxStream& stream, uint64_t location) {
    ErrorHandler error;
    std::shared_ptr<T> object = stream.read_object<T>(location, error);
    if (object && !error.failed()) {
        ErrorHandler writing;
        velt::kvx_bytes(object, true, false, writing);
        object->to_string(true);
    }
    return object;
}

// A medium that is its stored bytes: without the Python module there is no solver medium, and
// solids and fiber ports reach their own fields only past the media they hold.
class FuzzMedium : public velt::Medium {
  public:
    explicit FuzzMedium(std::string bytes_ = {}) : bytes(std::move(bytes_)) {}
    std::string to_string(bool) const override { return "FuzzMedium"; }
    std::shared_ptr<velt::Medium> copy(bool) const override { return std::make_shared<FuzzMedium>(bytes); }
    bool equals(const std::shared_ptr<velt::Medium>& other) const override {
        auto same = std::dynamic_pointer_cast<FuzzMedium>(other);
        return same && same->bytes == bytes;
    }
    uint64_t hash() const override { return std::hash<std::string>()(bytes); }
    bool to_bytes(std::string& out) const override {
        out = bytes;
        return true;
    }
    std::shared_ptr<velt::Medium> from_bytes(const std::string& data) const override {
        return std::make_shared<FuzzMedium>(data);
    }

  private:
    std::string bytes;
};

// Installs the byte medium as the prototype for one input, restoring the previous one after.
struct FuzzMediumPrototype {
    std::shared_ptr<velt::Medium> saved = velt::config.medium_prototype;
    FuzzMediumPrototype() { velt::config.medium_prototype = std::make_shared<FuzzMedium>(); }
    ~FuzzMediumPrototype() { velt::config.medium_prototype = saved; }
};

// Solids: their native records written back, and the measures that walk a whole tree. The repr
// is left out: a tree that shares sub-solids prints each at every place it occurs.
void read_solid(velt::KvxStream& stream, uint64_t location) {
    ErrorHandler error;
    std::shared_ptr<velt::Structure3D> solid = stream.read_object<velt::Structure3D>(location, error);
    if (!solid || error.failed()) return;
    ErrorHandler writing;
    velt::kvx_bytes(solid, true, false, writing);
    solid->to_string(false);
    solid->bounds3d(writing);
    if (auto mesh = std::dynamic_pointer_cast<velt::Polyhedron>(solid)) mesh->is_closed();
    if (auto combined = std::dynamic_pointer_cast<velt::ConstructiveSolid>(solid)) combined->operand_count(true);
}

// Terminal matrices: their records are free functions of their tag.
template <class Tag>
void read_terminal_matrix(velt::KvxStream& stream, uint64_t location) {
    using Matrix = velt::TerminalMatrix<Tag>;
    ErrorHandler error;
    auto matrix = stream.read_object_with<Matrix>(
        location, false, nullptr,
        [](velt::KvxStream& s, ErrorHandler& e) { return velt::read_terminal_matrix<Tag>(s, e); }, error);
    if (!matrix || error.failed()) return;
    ErrorHandler writing;
    velt::kvx_bytes_with(matrix, true, false,
                         [](velt::KvxStream& s, velt::ByteBuffer& b, const std::shared_ptr<Matrix>& m, ErrorHandler& e) {
                             velt::write_terminal_matrix<Tag>(s, b, m, e);
                         },
                         writing);
    matrix->to_string(true);
}

void read_record(velt::KvxStream& stream, uint64_t location, uint8_t type) {
    switch (type) {
        case velt::PropertiesTag: read_and_rewrite<velt::Properties>(stream, location); break;
        case velt::RandomVariableTag: read_and_rewrite<velt::RandomVariable>(stream, location); break;
        case velt::ExpressionTag: read_and_rewrite<velt::Expression>(stream, location); break;
        case velt::NativeTag: read_and_rewrite<velt::Native>(stream, location); break;
        case velt::LayerSpecTag: read_and_rewrite<velt::LayerSpec>(stream, location); break;
        case velt::MaskSpecTag: read_and_rewrite<velt::MaskSpec>(stream, location); break;
        case velt::ExtrusionSpecTag: read_and_rewrite<velt::ExtrusionSpec>(stream, location); break;
        case velt::PortSpecTag: read_and_rewrite<velt::PortSpec>(stream, location); break;
        case velt::TechnologyTag: read_and_rewrite<velt::Technology>(stream, location); break;
        case velt::RectangleTag:
        case velt::CircleTag:
        case velt::PolygonTag:
        case velt::PathTag: read_and_rewrite<velt::Structure>(stream, location); break;
        case velt::LabelTag: read_and_rewrite<velt::Label>(stream, location); break;
        case velt::PolyhedronTag:
        case velt::ExtrudedTag:
        case velt::ConstructiveSolidTag: read_solid(stream, location); break;
        case velt::FiberPortTag:
        case velt::GaussianPortTag: read_and_rewrite<velt::Port3D>(stream, location); break;
        case velt::InterpolatorTag: read_and_rewrite<velt::Interpolator>(stream, location); break;
        case velt::PoleResidueMatrixTag: read_and_rewrite<velt::PoleResidueMatrix>(stream, location); break;
        case velt::TimeSeriesTag: read_and_rewrite<velt::TimeSeries>(stream, location); break;
        case velt::TimeDomainModelTag: read_and_rewrite<velt::TimeDomainModel>(stream, location); break;
        case velt::SMatrixTag: read_and_rewrite<velt::SMatrix>(stream, location); break;
        case velt::YMatrixTag::type_tag: read_terminal_matrix<velt::YMatrixTag>(stream, location); break;
        case velt::ZMatrixTag::type_tag: read_terminal_matrix<velt::ZMatrixTag>(stream, location); break;
        case velt::MNAMatrixTag::type_tag: read_terminal_matrix<velt::MNAMatrixTag>(stream, location); break;
        default: break;
    }
}

// The stream's table entries in location order (the table itself is unordered).
std::vector<std::pair<uint64_t, uint8_t>> table_entries(const velt::KvxStream& stream) {
    std::vector<std::pair<uint64_t, uint8_t>> entries;
    entries.reserve(stream.location_table.size());
    for (const auto& [location, entry] : stream.location_table) entries.emplace_back(location, entry.type);
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::unique_ptr<velt::KvxStream> open_stream(const uint8_t* data, size_t size) {
    ErrorHandler error;
    auto stream = std::make_unique<velt::KvxContainer>(std::string(reinterpret_cast<const char*>(data), size), error);
    if (error.failed()) return nullptr;
    return stream;
}

// Pulls fixed-size values from the input; zeros once it is used up.
class ByteSource {
  public:
    ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }
    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    uint64_t bytes(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) value |= uint64_t(byte()) << (8 * i);
        return value;
    }

    // A coordinate: most often a small multiple of 100 (shapes that meet and overlap), else any
    // value the bindings accept (user values below 2^63 database units in magnitude).
    int64_t coordinate() {
        uint8_t mode = byte();
        if (mode % 4 != 0) return int64_t(int16_t(bytes(2))) * 100;
        constexpr int64_t limit = std::numeric_limits<int64_t>::max() - 1023;
        int64_t value = int64_t(bytes(8));
        return std::clamp(value, -limit, limit);
    }

    velt::Ring ring() {
        size_t count = 1 + byte() % 24;
        velt::Ring points;
        points.reserve(count);
        for (size_t i = 0; i < count && !empty(); ++i) points.push_back({coordinate(), coordinate()});
        return points;
    }

    // Up to four polygons of up to two holes each.
    std::vector<velt::Polygon> polygons() {
        size_t count = byte() % 5;
        std::vector<velt::Polygon> result;
        for (size_t i = 0; i < count && !empty(); ++i) {
            velt::Ring exterior = ring();
            std::vector<velt::Ring> holes;
            size_t hole_count = byte() % 3;
            for (size_t h = 0; h < hole_count && !empty(); ++h) holes.push_back(ring());
            result.emplace_back(std::move(exterior), std::move(holes));
        }
        return result;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Sizes and distances as the bindings pass them: any database value, most often a small one.
int64_t distance(ByteSource& source) { return source.coordinate(); }

// A stream over the bytes of one record alone, without header or tables: locations it names are
// unknown to it.
class SingleRecordStream : public velt::KvxStream {
  public:
    explicit SingleRecordStream(std::string bytes) : velt::KvxStream(Read) {
        with_properties = false;
        input = velt::ByteReader(std::move(bytes));
    }
    void close(ErrorHandler&) override {}
    std::set<std::string> components(bool, ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<velt::Component>> load_components(bool, ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<velt::Component>> load_component(const std::string&, ErrorHandler&) override {
        return {};
    }
    std::set<std::pair<std::string, std::string>> technologies(bool, ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<velt::Technology>> load_technologies(bool, ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<velt::Technology>> load_technology(const std::string&, const std::string&,
                                                                   ErrorHandler&) override {
        return {};
    }
};

// Outside errors (allocation failures, library exceptions) end the call the way the bindings'
// guards end it: as an error of that call.
template <class F>
void guarded(F body) {
    try {
        body();
    } catch (const std::exception&) {
    }
}

}  // namespace

void kvx_stream(const uint8_t* data, size_t size) {
    FuzzMediumPrototype media;
    guarded([&] {
        std::unique_ptr<velt::KvxStream> stream = open_stream(data, size);
        if (!stream) return;
        for (const auto& [location, type] : table_entries(*stream)) read_record(*stream, location, type);
        ErrorHandler error;
        stream->technologies(false, error);
    });
}

void kvx6_stream(const uint8_t* data, size_t size) {
    guarded([&] {
        const auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
        std::vector<uint64_t> locations;
        {
            ErrorHandler error;
            velt::Kvx6Stream stream(bytes, velt::AbstractKvxStream::Read, error);
            if (error.failed()) return;
            ErrorHandler loading;
            stream.components(false, loading);
            stream.technologies(false, loading);
            stream.load_components(false, loading);
            stream.load_technologies(false, loading);
            for (const auto& [location, entry] : stream.table) locations.push_back(location);
        }
        // A failed read leaves the byte stream failed: each kind gets a fresh stream.
        std::sort(locations.begin(), locations.end());
        if (locations.size() > 8) locations.resize(8);
        for (uint8_t kind = velt::Kvx6Stream::ModelKind; kind <= velt::Kvx6Stream::TimeDomainModelKind; ++kind) {
            ErrorHandler error;
            velt::Kvx6Stream stream(bytes, velt::AbstractKvxStream::Read, error);
            for (uint64_t location : locations) {
                ErrorHandler reading;
                stream.read_object(kind, location, reading);
            }
        }
    });
}

// Legacy records of structures, solids and ports: the input's first byte picks the file version
// (1 to 6), the rest is the record area, read at its start as the kind its first byte names. A
// medium and a port specification are held at locations 1 and 3 for records to refer to; paths
// that come out are outlined and measured.
void kvx6_shapes(const uint8_t* data, size_t size) {
    guarded([&] {
        if (size == 0) return;
        const uint16_t version = data[0] % 6 + 1;
        std::string file("DORNKVX\0", 8);
        file.push_back(static_cast<char>(version));
        file.push_back('\0');
        file.append(16, '\0');
        file += "\xC8\x01\xE8\x07";  // grid 100 and tolerance 500, folded
        const uint64_t start = file.size();
        file.append(reinterpret_cast<const char*>(data) + 1, size - 1);
        const uint64_t tables = file.size();
        // No components, no technologies, the root object header without properties.
        file.append(version >= 6 ? 5 : version >= 2 ? 4 : 3, '\0');
        for (int i = 0; i < 8; ++i) {
            file[10 + i] = static_cast<char>((uint64_t(file.size()) >> (8 * i)) & 0xFF);
            file[18 + i] = static_cast<char>((tables >> (8 * i)) & 0xFF);
        }
        ErrorHandler error;
        velt::Kvx6Stream stream(std::move(file), 0, error);
        if (error.failed()) return;
        auto entry = [](std::shared_ptr<void> object, uint8_t kind) {
            velt::Kvx6Stream::TableEntry made;
            made.object = std::move(object);
            made.kind = kind;
            return made;
        };
        stream.table[1] = entry(std::make_shared<velt::Medium>(), velt::Kvx6Stream::MediumKind);
        stream.table[3] = entry(std::make_shared<velt::PortSpec>(), velt::Kvx6Stream::PortSpecKind);
        const uint8_t kind = size > 1 ? data[1] : 0;
        if (kind < velt::Kvx6Stream::StructureKind || kind > velt::Kvx6Stream::Port3DKind) return;
        std::shared_ptr<void> object = stream.read_object(kind, start, error);
        if (kind != velt::Kvx6Stream::StructureKind || !object || error.failed()) return;
        auto path = std::dynamic_pointer_cast<velt::Path>(std::static_pointer_cast<velt::Structure>(object));
        if (!path) return;
        ErrorHandler outline, length, bounds;
        path->to_polygon(outline);
        path->length(true, length);
        path->bounds(bounds);
    });
}

void store_document(const uint8_t* data, size_t size) {
    guarded([&] {
        ErrorHandler error;
        auto text = std::make_shared<std::stringstream>(std::string(reinterpret_cast<const char*>(data), size));
        velt::StoreDocument store(text, velt::Store::Read, error);
        if (error.failed()) return;
        std::vector<std::shared_ptr<velt::BaseType>> objects = store.load_by_type(error);
        for (const auto& object : objects)
            if (object) object->to_string(true);
    });
}

void time_records(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        guarded([&] {
            SingleRecordStream stream(bytes);
            ErrorHandler error;
            std::shared_ptr<velt::TimeSeries> series = velt::TimeSeries::read_kvx(stream, error);
            if (!series || error.failed()) return;
            ErrorHandler writing;
            velt::kvx_bytes(series, true, false, writing);
            series->to_string(true);
        });
        guarded([&] {
            // Without the Python module there is no prototype stepper: the envelope is read and the
            // record refused.
            SingleRecordStream stream(bytes);
            ErrorHandler error;
            velt::read_time_stepper(stream, error);
        });
        return;
    }
    guarded([&] {
        // The record inside a document of its own, so that the document's nesting limit applies.
        auto text = std::make_shared<std::stringstream>("{\"type\": 1, \"data\": {\"series\": " + bytes +
                                                        ", \"stepper\": " + bytes +
                                                        "}, \"top_content\": [], \"config\": null, "
                                                        "\"properties\": null}");
        ErrorHandler error;
        velt::StoreDocument store(text, velt::Store::Read, error);
        if (error.failed()) return;
        std::shared_ptr<velt::TimeSeries> series =
            store.load_object<velt::TimeSeries>("series", true, "TimeSeries", error);
        ErrorHandler stepping;
        store.load_object_with<velt::TimeStepper>(
            "stepper", true, "TimeStepper",
            [](const nlohmann::json& v, velt::Store& s, ErrorHandler& e) {
                return velt::time_stepper_from_json(s, v, e);
            },
            stepping);
        if (!series || error.failed()) return;
        ErrorHandler writing;
        velt::TimeSeries::to_json(*series, store, writing).dump();
        series->to_string(false);
    });
}

namespace {

// A model read from a record: stepped on a few samples (with and without updates, at another time
// step and after a reset), its views taken and its records written back.
void use_time_domain_model(const std::shared_ptr<velt::TimeDomainModel>& model, velt::Store* store) {
    model->to_string(true);
    model->to_string(false);
    model->direct_matrix();
    model->stateless();
    std::vector<velt::TimeDomainModel::Complex> inputs(model->keys.size(), 1.0), outputs(model->keys.size());
    for (int sample = 0; sample < 4; ++sample) {
        ErrorHandler stepping;
        model->step_single(inputs.data(), outputs.data(), sample != 1, stepping);
        velt::time_domain_model_native_step(inputs.data(), outputs.data(), sample, sample != 2, false, model.get(),
                                            nullptr, nullptr);
        std::fill(inputs.begin(), inputs.end(), velt::TimeDomainModel::Complex(0.0, 0.5));
    }
    ErrorHandler writing;
    velt::kvx_bytes(model, true, false, writing);
    if (store) velt::TimeDomainModel::to_json(*model, *store, writing).dump();
    // A coarser step: shorter lines, resampled (never longer than the ones just made).
    if (model->time_step > 0) model->set_time_step(model->time_step * 2);
    model->reset();
    ErrorHandler again;
    model->step_single(inputs.data(), outputs.data(), true, again);
}

}  // namespace

void time_domain_model_records(const uint8_t* data, size_t size) {
    if (size == 0) return;
    if (data[0] % 2 == 0) {
        // A whole native stream: every model it lists.
        guarded([&] {
            auto stream = open_stream(data + 1, size - 1);
            if (!stream) return;
            for (const auto& [location, type] : table_entries(*stream)) {
                if (type != velt::TimeDomainModelTag) continue;
                ErrorHandler error;
                auto model = stream->read_object<velt::TimeDomainModel>(location, error);
                if (model && !error.failed()) use_time_domain_model(model, nullptr);
            }
        });
        return;
    }
    guarded([&] {
        // The record inside a document of its own, so that the document's nesting limit applies.
        const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
        auto text = std::make_shared<std::stringstream>("{\"type\": 1, \"data\": {\"model\": " + bytes +
                                                        "}, \"top_content\": [], \"config\": null, "
                                                        "\"properties\": null}");
        ErrorHandler error;
        velt::StoreDocument store(text, velt::Store::Read, error);
        if (error.failed()) return;
        auto model = store.load_object<velt::TimeDomainModel>("model", true, "TimeDomainModel", error);
        if (model && !error.failed()) use_time_domain_model(model, &store);
    });
}

void mask_expression(const uint8_t* data, size_t size) {
    guarded([&] {
        // Quoted names resolve through a small technology.
        static const std::shared_ptr<velt::Technology> technology = [] {
            auto t = std::make_shared<velt::Technology>();
            t->name = "Fuzz";
            for (uint32_t i = 0; i < 3; ++i) {
                auto spec = std::make_shared<velt::LayerSpec>();
                spec->layer = {i + 1, i};
                t->layers[std::string(1, static_cast<char>('A' + i))] = spec;
            }
            return t;
        }();
        std::string text(reinterpret_cast<const char*>(data), size);
        velt::MaskSpec mask;
        ErrorHandler error;
        if (!velt::parse_mask(text, technology.get(), mask, error)) return;
        mask.to_string(true);
        mask.hash();
        velt::MaskSpec again;
        velt::parse_mask(mask.to_string(false), technology.get(), again, error);
    });
}

void path_outline(const uint8_t* data, size_t size) {
    guarded([&] {
        std::unique_ptr<velt::KvxStream> stream = open_stream(data, size);
        if (!stream) return;
        for (const auto& [location, type] : table_entries(*stream)) {
            if (type != velt::PathTag) continue;
            ErrorHandler error;
            auto structure = stream->read_object<velt::Structure>(location, error);
            auto path = std::dynamic_pointer_cast<velt::Path>(structure);
            if (!path || error.failed()) continue;
            ErrorHandler outline, length, bounds;
            path->to_polygon(outline);
            path->length(true, length);
            path->bounds(bounds);
        }
    });
}

void boolean(const uint8_t* data, size_t size) {
    guarded([&] {
        ByteSource source(data, size);
        int operation = source.byte() % 4;
        std::vector<velt::Polygon> a = source.polygons();
        std::vector<velt::Polygon> b = source.polygons();
        velt::boolean(a, b, operation);
    });
}

void offset(const uint8_t* data, size_t size) {
    guarded([&] {
        ByteSource source(data, size);
        bool round_joins = source.byte() % 2 != 0;
        int64_t d = distance(source);
        std::vector<velt::Polygon> polygons = source.polygons();
        ErrorHandler error;
        velt::offset(polygons, d, round_joins, error);
    });
}

void heal(const uint8_t* data, size_t size) {
    guarded([&] {
        ByteSource source(data, size);
        int64_t s = distance(source);
        std::vector<velt::Polygon> polygons = source.polygons();
        ErrorHandler error;
        velt::heal(polygons, s, error);
    });
}

void intersection_test(const uint8_t* data, size_t size) {
    guarded([&] {
        ByteSource source(data, size);
        std::vector<velt::Polygon> a = source.polygons();
        std::vector<velt::Polygon> b = source.polygons();
        for (const velt::Polygon& p : a)
            for (const velt::Polygon& q : b) velt::intersects(p, q);
    });
}

// Runs a layout reader over the bytes into an import builder and builds the components, once
// plainly and once with compaction.
template <typename Reader>
void read_layout_bytes(const uint8_t* data, size_t size, Reader&& run_reader) {
    for (const bool compact : {false, true}) {
        guarded([&] {
            static const std::shared_ptr<velt::Technology> technology = std::make_shared<velt::Technology>();
            velt::layout::MemoryInputStream stream(std::string(reinterpret_cast<const char*>(data), size));
            const velt::layout::LayerFilter layers;
            const std::vector<std::string> cells;
            ErrorHandler error;
            velt::layout::CompactVeltBuilder builder(technology, layers, cells, compact, "", error);
            builder.measure_input(&stream);
            std::shared_ptr<velt::Properties> library_properties;
            if (!run_reader(stream, library_properties, builder, error)) return;
            velt::layout::ComponentMap components = builder.build_components();
            builder.flush_warnings(error);
        });
    }
}

void gdsii_reader(const uint8_t* data, size_t size) {
    read_layout_bytes(data, size, [](auto& stream, auto& library_properties, auto& builder, ErrorHandler& error) {
        return velt::layout::read_gdsii(stream, "fuzz.gds", library_properties, builder, error);
    });
}

// The load of OASIS bytes as text (error, warnings, every component's content), its cells read
// on threads or on this one.
std::string oasis_load_text(const uint8_t* data, size_t size, bool threads) {
    const uint64_t saved = velt::layout::oasis_cells_on_threads_from;
    velt::layout::oasis_cells_on_threads_from = threads ? 0 : UINT64_MAX;
    static const std::shared_ptr<velt::Technology> technology = std::make_shared<velt::Technology>();
    velt::layout::MemoryInputStream stream(std::string(reinterpret_cast<const char*>(data), size), true);
    ErrorHandler error;
    std::shared_ptr<velt::Properties> library_properties;
    std::string text;
    try {
        const velt::layout::ComponentMap components =
            velt::layout::read_format_components(velt::layout::OasisFormat, stream, "fuzz.oas", library_properties,
                                                 technology, {}, {}, false, "", error);
        std::map<std::string, std::shared_ptr<velt::Component>> sorted(components.begin(), components.end());
        for (const auto& [name, component] : sorted) {
            text += "component " + name + "\n";
            for (const auto& [layer, list] : component->structures)
                for (const auto& structure : list) text += structure->to_string(true) + "\n";
            for (const auto& [layer, list] : component->labels)
                for (const auto& label : list) text += label->to_string(true) + "\n";
            for (const auto& reference : component->references) text += reference->to_string(true) + "\n";
        }
    } catch (const std::exception& failure) {
        text += std::string("exception ") + failure.what() + "\n";
    }
    velt::layout::oasis_cells_on_threads_from = saved;
    text += "level " + std::to_string(error.level) + ": " + error.message + "\n";
    for (const std::string& warning : error.warnings) text += "warning " + warning + "\n";
    return text;
}

void oasis_reader(const uint8_t* data, size_t size) {
    read_layout_bytes(data, size, [](auto& stream, auto& library_properties, auto& builder, ErrorHandler& error) {
        velt::layout::OasReader reader(stream, "fuzz.oas", library_properties, builder, error);
        if (!reader.parse_start()) return false;
        builder.check_cycles = false;
        return true;
    });
    // Cells read on threads give what one thread gives, errors and warnings included.
    if (oasis_load_text(data, size, true) != oasis_load_text(data, size, false)) std::abort();
}

// The scene streamed from the bytes as text: the error, or the warnings and the scene's cells and
// arrays; for OASIS, the cells read ahead on threads and sent in order, or each in turn.
std::string viewport_stream_text(const uint8_t* data, size_t size, bool threads) {
    const uint64_t saved = velt::layout::oasis_cells_on_threads_from;
    velt::layout::oasis_cells_on_threads_from = threads ? 0 : UINT64_MAX;
    std::string text;
    try {
        velt::layout::MemoryInputStream stream(std::string(reinterpret_cast<const char*>(data), size));
        ErrorHandler error;
        uint32_t format;
        if (velt::layout::sniff_format(stream, format, error)) {
            velt::ViewportSceneBuilder builder(error, nullptr, std::nullopt);
            std::shared_ptr<velt::Properties> library_properties;
            bool read = false;
            if (format == velt::layout::GdsiiFormat) {
                read = velt::layout::read_gdsii(stream, "fuzz.gds", library_properties, builder, error);
            } else {
                velt::layout::OasReader reader(stream, "fuzz.oas", library_properties, builder, error);
                reader.send_cells_read_on_threads();
                read = reader.parse_start();
            }
            if (builder.finish_staging() && read && !error.failed()) {
                std::shared_ptr<velt::ViewportScene> scene = builder.build_scene(true);
                builder.flush_warnings(error);
                if (scene) {
                    text += "cells " + std::to_string(scene->cells.size()) + " geometry " +
                            std::to_string(scene->geometry_count()) + " placements " +
                            std::to_string(scene->placement_count()) + "\n";
                    for (const velt::ViewportCell& cell : scene->cells) text += cell.name + "\n";
                    for (const velt::IntVec2& p : scene->materialize_coordinates())
                        text += std::to_string(p[0]) + "," + std::to_string(p[1]) + " ";
                    for (const auto& t : scene->materialize_triangles())
                        text += std::to_string(t[0]) + "," + std::to_string(t[1]) + "," + std::to_string(t[2]) + " ";
                }
            }
        }
        text = std::to_string(int(error.level)) + " " + error.message + "\n" + text;
    } catch (...) {
        text = "exception";
    }
    velt::layout::oasis_cells_on_threads_from = saved;
    return text;
}

void viewport_layout_stream(const uint8_t* data, size_t size) {
    guarded([&] {
        if (viewport_stream_text(data, size, true) != viewport_stream_text(data, size, false)) std::abort();
    });
}

namespace {

uint64_t fuzz_sidecar_u64(const std::vector<uint8_t>& bytes, uint64_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[at + i];
    return value;
}

void fuzz_sidecar_put_u64(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// A mutated sidecar almost never keeps its digests, and would stop at the first check. Every
// chunk digest the chunk table names inside its section, then the file digest, are recomputed,
// so that inputs reach the index, the chunk table and the chunk checks.
void refresh_fuzz_sidecar_digests(std::vector<uint8_t>& bytes) {
    const uint64_t size = bytes.size();
    if (size < velt::sidecar_first_section_offset) return;
    velt::SidecarSections sections{};
    for (uint64_t s = 0; s < velt::sidecar_section_count; ++s) {
        const uint64_t entry = velt::sidecar_header_size + 24 * s;
        const uint64_t offset = fuzz_sidecar_u64(bytes, entry + 8), length = fuzz_sidecar_u64(bytes, entry + 16);
        if (offset > size || length > size - offset) return;
        sections[s] = {bytes.data() + offset, length};
    }
    const velt::SidecarSection& index = sections[velt::SidecarIndex - 1];
    if (index.size >= velt::sidecar_index_header_size) {
        const uint64_t start = uint64_t(index.data - bytes.data());
        const uint64_t chunks = fuzz_sidecar_u64(bytes, start + 24), cells = fuzz_sidecar_u64(bytes, start + 32),
                       lists = fuzz_sidecar_u64(bytes, start + 40);
        uint64_t table = 0;
        if (cells < index.size && lists < index.size &&
            !__builtin_add_overflow(velt::sidecar_index_header_size, 136 * cells + 8 * lists, &table)) {
            for (uint64_t k = 0; k < chunks && table <= index.size && index.size - table >= 144; ++k, table += 144) {
                const uint64_t record = start + table;
                const uint64_t section = fuzz_sidecar_u64(bytes, record) & 0xffffffffu;
                if (section < 1 || section > velt::sidecar_section_count) continue;
                const velt::SidecarSection& bulk = sections[section - 1];
                const uint64_t at = fuzz_sidecar_u64(bytes, record + 8), length = fuzz_sidecar_u64(bytes, record + 16);
                if (at > bulk.size || length > bulk.size - at) continue;
                fuzz_sidecar_put_u64(bytes, record + 136, velt::viewport_fnv1a(bulk.data + at, size_t(length)));
            }
        }
    }
    fuzz_sidecar_put_u64(bytes, 32, velt::sidecar_file_digest(bytes.data() + velt::sidecar_header_size, sections));
}

}  // namespace

namespace {

// Whether the scene is still sound after each read of a fixed walk over every table.
std::vector<bool> viewport_sidecar_soundness(const velt::ViewportScene& scene) {
    std::vector<bool> out;
    for (uint64_t i = scene.geometry_count(); i-- > 0;) {
        scene.geometry(i);
        out.push_back(scene.sidecar_valid());
        const velt::ViewportGeometry g = scene.geometry(i);
        if (g.triangle_range.count > 0 && g.triangle_range.count <= 4096) {
            scene.triangle(g.triangle_range.first + g.triangle_range.count - 1);
            out.push_back(scene.sidecar_valid());
        }
        if (g.ring_range.count > 0 && g.ring_range.count <= 4096) {
            scene.ring_end(g.ring_range.first);
            out.push_back(scene.sidecar_valid());
        }
    }
    for (uint64_t i = 0; i < scene.placement_count(); ++i) scene.placement(i);
    out.push_back(scene.sidecar_valid());
    for (uint64_t i = 0; i < scene.mesh_vertex_count(); ++i) scene.mesh_vertex(i);
    out.push_back(scene.sidecar_valid());
    for (uint64_t i = 0; i < scene.edge_count(); ++i) scene.edge(i);
    out.push_back(scene.sidecar_valid());
    for (uint64_t i = 0; i < scene.mapped_grid_node_count; ++i) scene.grid_list_node(i);
    out.push_back(scene.sidecar_valid());
    for (uint64_t i = 0; i < scene.mapped_grid_bucket_count; ++i) scene.grid_bucket_head(i);
    out.push_back(scene.sidecar_valid());
    for (uint64_t i = 0; i < scene.coordinate_count(); ++i) scene.coordinate(i);
    out.push_back(scene.sidecar_valid());
    return out;
}

// The sidecar `bytes` read twice, from memory and from a file whose chunks the background checks
// judged first: the two walks must agree read by read.
void viewport_sidecar_checked_ahead(const std::vector<uint8_t>& bytes, const velt::ViewportSourceIdentity& source,
                                    const std::optional<std::string>& top_cell, uint64_t technology_key) {
    auto memory_mapping = std::make_shared<velt::ViewportSidecarMapping>();
    memory_mapping->data = bytes.data();
    memory_mapping->size = bytes.size();
    std::shared_ptr<velt::ViewportScene> plain =
        velt::scene_from_sidecar(memory_mapping, source, top_cell, technology_key);
    if (!plain) return;
    char name[] = "/tmp/kelvara_fuzz_sidecar_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    std::shared_ptr<velt::ViewportSidecarMapping> file_mapping = written ? velt::map_viewport_sidecar(name) : nullptr;
    ::unlink(name);
    if (!file_mapping) return;
    std::shared_ptr<velt::ViewportScene> ahead =
        velt::scene_from_sidecar(file_mapping, source, top_cell, technology_key);
    if (!ahead) std::abort();
    ahead->sidecar = file_mapping;
    ErrorHandler error;
    if (!ahead->check_files(error)) std::abort();
    // Until every chunk has a verdict (a bounded wait; none on a single core).
    for (int spin = 0; ahead->validation->early_checks && spin < 2000; ++spin) {
        bool done = true;
        for (const velt::ViewportSidecarChunk& chunk : ahead->validation->chunks)
            done = done && chunk.early.load() >= velt::EarlyDigestMatches;
        if (done) break;
        ::usleep(50);
    }
    if (viewport_sidecar_soundness(*plain) != viewport_sidecar_soundness(*ahead)) std::abort();
}

}  // namespace

void viewport_sidecar(const uint8_t* input, size_t input_size) {
    guarded([&] {
        // The bytes stand for a mapped sidecar, its digests made to match. The source it names is
        // taken as the one asked for, so that inputs reach past the identity match into the tables
        // and the chunks.
        std::vector<uint8_t> bytes(input, input + input_size);
        refresh_fuzz_sidecar_digests(bytes);
        const uint8_t* data = bytes.data();
        const size_t size = bytes.size();
        auto mapping = std::make_shared<velt::ViewportSidecarMapping>();
        mapping->data = data;
        mapping->size = size;
        velt::ViewportSourceIdentity source;
        std::optional<std::string> top_cell;
        uint64_t technology_key = 0;
        velt::SidecarSections sections;
        if (velt::read_sidecar_sections(data, size, sections)) {
            velt::SidecarCursor cursor{sections[0].data, sections[0].size};
            uint64_t modified = 0, requested = 0;
            std::string name, top_name;
            if (cursor.read_string(source.path) && cursor.read_u64(source.size) && cursor.read_u64(modified) &&
                cursor.read_u64(requested) && cursor.read_string(name) && cursor.read_string(top_name) &&
                cursor.read_u64(technology_key)) {
                source.modified = int64_t(modified);
                if (requested == 1) top_cell = name;
            }
        }
        std::shared_ptr<velt::ViewportScene> scene =
            velt::scene_from_sidecar(mapping, source, top_cell, technology_key);
        if (!scene) return;
        // Each record's runs first, last record first (so that chunks are touched before the ones
        // ahead of them): a run read while the scene stays sound equals its entries one by one.
        for (uint64_t i = scene->geometry_count(); i-- > 0;) {
            const velt::ViewportGeometry g = scene->geometry(i);
            if (!scene->sidecar_valid()) break;
            // Every other record first checks its triangle and mesh vertex chunks as a pair, as a
            // pick does; the rest meet them one by one through the runs.
            if (i % 2 == 1) scene->validate_triangle_chunks(i);
            const velt::ViewportRange v = g.mesh_vertex_range, t = g.triangle_range, e = g.edge_range;
            if (v.count > 4096 || t.count > 4096 || e.count > 4096) continue;
            std::vector<velt::RealVec2> vertices(v.count);
            std::vector<std::array<uint64_t, 3>> triangles(t.count);
            std::vector<std::array<uint64_t, 2>> edges(e.count);
            const bool vertex_run = scene->mesh_vertex_run(v.first, v.count, vertices.data());
            const bool triangle_run = scene->triangle_run(t.first, t.count, triangles.data());
            const bool edge_run = scene->edge_run(e.first, e.count, edges.data());
            for (uint64_t k = 0; k < v.count; ++k) {
                const velt::RealVec2 one = scene->mesh_vertex(v.first + k);
                if (vertex_run && scene->sidecar_valid() && std::memcmp(&one, &vertices[k], sizeof(one)) != 0)
                    std::abort();
            }
            for (uint64_t k = 0; k < t.count; ++k)
                if (triangle_run && scene->triangle(t.first + k) != triangles[k] && scene->sidecar_valid())
                    std::abort();
            for (uint64_t k = 0; k < e.count; ++k)
                if (edge_run && scene->edge(e.first + k) != edges[k] && scene->sidecar_valid()) std::abort();
        }
        // Every accessor over every index, then the materialised arrays.
        for (uint64_t i = 0; i < scene->geometry_count(); ++i) scene->geometry(i);
        for (uint64_t i = 0; i < scene->placement_count(); ++i) scene->placement(i);
        for (uint64_t i = 0; i < scene->repetition_offset_count(); ++i) scene->repetition_offset(i);
        for (uint64_t i = 0; i < scene->mapped_grid_bucket_count; ++i) scene->grid_bucket_head(i);
        for (uint64_t i = 0; i < scene->mapped_grid_node_count; ++i) scene->grid_list_node(i);
        for (uint64_t i = 0; i < scene->cells.size(); ++i) scene->cell_grid(i);
        scene->materialize_coordinates();
        scene->materialize_ring_ends();
        scene->materialize_mesh_vertices();
        scene->materialize_triangles();
        scene->materialize_edges();
        scene->materialize_placements();
        ErrorHandler error;
        scene->check_sidecar(error);
        // The in-place reads of the raster and the query over a scene of their own: while it stays
        // sound, every grid node, record head, record and mesh run equals what its accessors give.
        if (std::shared_ptr<velt::ViewportScene> raster_scene =
                velt::scene_from_sidecar(mapping, source, top_cell, technology_key)) {
            velt::SceneCursor cursor(*raster_scene);
            for (uint64_t i = raster_scene->mapped_grid_node_count; i-- > 0;) {
                velt::ViewportGridNode node;
                if (!cursor.grid_node(i, node)) break;
                const velt::ViewportGridNode expected = raster_scene->grid_list_node(i);
                if (raster_scene->sidecar_valid() && (node.geometry != expected.geometry || node.next != expected.next))
                    std::abort();
            }
            for (uint64_t i = 0; i < raster_scene->geometry_count(); ++i) {
                uint64_t layer = 0;
                velt::ViewportBox bounds;
                if (!cursor.record_head(i, layer, bounds)) break;
                const velt::ViewportGeometry expected = raster_scene->geometry(i);
                if (raster_scene->sidecar_valid() && (layer != expected.layer || !(bounds == expected.bounds)))
                    std::abort();
            }
            // Whole records and their meshes as runs, as the query reads them.
            auto same_range = [](const velt::ViewportRange& a, const velt::ViewportRange& b) {
                return a.first == b.first && a.count == b.count;
            };
            std::vector<velt::RealVec2> vertices;
            std::vector<std::array<uint64_t, 3>> triangles;
            std::vector<std::array<uint64_t, 2>> edges;
            for (uint64_t i = 0; i < raster_scene->geometry_count() && raster_scene->sidecar_valid(); ++i) {
                velt::ViewportGeometry g;
                if (!cursor.record(i, g)) break;
                const velt::ViewportGeometry expected = raster_scene->geometry(i);
                if (!raster_scene->sidecar_valid()) break;
                if (g.layer != expected.layer || !(g.bounds == expected.bounds) ||
                    g.implicit_rectangle != expected.implicit_rectangle ||
                    g.rectangle_code != expected.rectangle_code ||
                    !same_range(g.mesh_vertex_range, expected.mesh_vertex_range) ||
                    !same_range(g.triangle_range, expected.triangle_range) ||
                    !same_range(g.edge_range, expected.edge_range))
                    std::abort();
                if (!cursor.begin(i, g)) break;
                vertices.resize(g.mesh_vertex_range.count);
                triangles.resize(g.triangle_range.count);
                edges.resize(g.edge_range.count);
                if (!cursor.vertices(g.mesh_vertex_range.first, g.mesh_vertex_range.count, vertices.data()) ||
                    !cursor.triangles(g.triangle_range.first, g.triangle_range.count, triangles.data()) ||
                    !cursor.edges(g.edge_range.first, g.edge_range.count, edges.data()))
                    break;
                // Bit for bit: a stored coordinate may be any double.
                for (uint64_t k = 0; k < vertices.size(); ++k) {
                    const velt::RealVec2 v = raster_scene->mesh_vertex(g.mesh_vertex_range.first + k);
                    if (std::memcmp(&vertices[k], &v, sizeof v) != 0 && raster_scene->sidecar_valid()) std::abort();
                }
                for (uint64_t k = 0; k < triangles.size(); ++k)
                    if (triangles[k] != raster_scene->triangle(g.triangle_range.first + k) &&
                        raster_scene->sidecar_valid())
                        std::abort();
                for (uint64_t k = 0; k < edges.size(); ++k)
                    if (edges[k] != raster_scene->edge(g.edge_range.first + k) && raster_scene->sidecar_valid())
                        std::abort();
            }
        }
        // One input in eight (by its digest) also from a file, with the background checks done
        // before the first touch: every read must find the scene as sound as without them.
        if ((velt::viewport_fnv1a(input, input_size) & 7) == 0)
            viewport_sidecar_checked_ahead(bytes, source, top_cell, technology_key);
    });
}

namespace {

// The sidecar digest the direct-field inputs are read against.
constexpr uint64_t direct_field_fuzz_sidecar = 0x5EED;

// A flat top cell on two layers with enough (counted, not stored) mesh to get a direct field: a
// 1,024 x 2 raster of two planes, small enough for a fuzz input.
std::unique_ptr<velt::ViewportScene> direct_field_fuzz_scene() {
    auto scene = std::make_unique<velt::ViewportScene>();
    scene->layers.resize(2);
    const velt::ViewportBox boxes[2] = {{0, 0, 1024000, 2000}, {512000, 0, 1024000, 2000}};
    velt::ViewportCell cell;
    cell.geometry_range = {0, 2};
    cell.placement_range = {0, 0};
    cell.bounds = boxes[0];
    cell.bounds_valid = true;
    for (uint32_t layer = 0; layer < 2; ++layer) {
        velt::ViewportGeometry g;
        g.cell = 0;
        g.layer = layer;
        g.bounds = boxes[layer];
        g.triangle_range.count = layer == 0 ? 200000 : 0;
        g.edge_range.count = layer == 0 ? 200000 : 1;
        scene->geometry_records.push_back(g);
    }
    scene->cells.push_back(cell);
    scene->top_cell = 0;
    return scene;
}

void put_direct_field_u64(std::string& bytes, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = char(value >> (8 * i));
}

}  // namespace

void viewport_direct_field(const uint8_t* data, size_t size) {
    static const std::unique_ptr<velt::ViewportScene> scene = direct_field_fuzz_scene();
    guarded([&] {
        // The bytes stand for a mapped `.qxvl` file. Its size, sidecar digest and file digest are
        // set to what the reader compares, so that inputs reach past them into the plane table and
        // the values.
        std::string bytes(reinterpret_cast<const char*>(data), size);
        if (bytes.size() >= velt::direct_field_file_header_size) {
            put_direct_field_u64(bytes, 16, bytes.size());
            put_direct_field_u64(bytes, 24, direct_field_fuzz_sidecar);
            put_direct_field_u64(bytes, 32, velt::viewport_fnv1a(bytes.data() + 40, bytes.size() - 40));
        }
        auto mapping = std::make_shared<velt::ViewportSidecarMapping>();
        mapping->data = reinterpret_cast<const uint8_t*>(bytes.data());
        mapping->size = bytes.size();
        std::shared_ptr<velt::ViewportDirectField> field =
            velt::load_direct_field(mapping, direct_field_fuzz_sidecar, *scene);
        if (!field) return;
        // The scene carries the field while its accessors and every value are read.
        scene->direct_field = field;
        double total = scene->direct_field_width() + scene->direct_field_height() +
                       scene->direct_field_plane_count() + scene->mapped_direct_field_bytes();
        const uint64_t values = uint64_t(field->width) * field->height * field->plane_layers.size();
        for (uint64_t i = 0; i < values; ++i) total += field->mapped_cells[i];
        scene->direct_field.reset();
        if (!(total >= 0.0)) std::abort();  // the reader lets no negative or NaN value through
    });
}

std::string viewport_direct_field_written() {
    std::unique_ptr<velt::ViewportScene> scene = direct_field_fuzz_scene();
    scene->compute_direct_field();
    std::string bytes;
    char pattern[] = "/tmp/direct-field-seed-XXXXXX";
    if (!scene->direct_field || !::mkdtemp(pattern)) return bytes;
    std::string path = std::string(pattern) + "/seed.qxvl";
    if (velt::write_direct_field_file(path, direct_field_fuzz_sidecar, *scene->direct_field)) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code code;
    std::filesystem::remove_all(pattern, code);
    return bytes;
}

void touchstone_reader(const uint8_t* data, size_t size) {
    guarded([&] {
        // The reader works on a C file; the bytes are read in place through a memory stream.
        std::string bytes(reinterpret_cast<const char*>(data), size);
        FILE* file = bytes.empty() ? nullptr : fmemopen(bytes.data(), bytes.size(), "r");
        if (!file) return;
        std::vector<std::complex<double>> values;
        velt::SMatrix matrix;
        uint64_t ports = 0;
        ErrorHandler error;
        velt::read_snp(file, "fuzz.snp", values, matrix.frequencies, ports, error);
        std::fclose(file);
        if (error.failed()) return;
        velt::SnpPortList names;
        velt::name_snp_ports(matrix, values, ports, "fuzz.snp", names, error);
    });
}

void verification_results(const uint8_t* data, size_t size) {
    guarded([&] {
        std::string_view bytes(reinterpret_cast<const char*>(data), size);
        size_t split = bytes.find('\0');
        std::string_view results_text = bytes.substr(0, split);
        std::string_view placements_text =
            split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
        nlohmann::json results = nlohmann::json::parse(results_text, nullptr, false);
        if (results.is_discarded()) return;
        nlohmann::json placements = nlohmann::json::parse(placements_text, nullptr, false);
        if (placements.is_discarded()) placements = nullptr;
        velt::add_schematic_placements(results, placements);
    });
}

// A Calibre ASCII results database; the first byte, when there is one, sets the marker limit.
void calibre_results_database(const uint8_t* data, size_t size) {
    guarded([&] {
        std::string_view bytes(reinterpret_cast<const char*>(data), size);
        uint64_t limit = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) % 8;
        velt::VerificationResult result;
        velt::ErrorHandler error;
        velt::read_calibre_results_text(bytes.empty() ? bytes : bytes.substr(1), "fuzz.db", limit, result, error);
    });
}

const std::vector<Harness>& harnesses() {
    static const std::vector<Harness> table = {
        {"kvx_stream", kvx_stream}, {"kvx6_stream", kvx6_stream}, {"store_document", store_document},
        {"path_outline", path_outline}, {"mask_expression", mask_expression}, {"boolean", boolean},
        {"offset", offset}, {"heal", heal},
        {"intersection_test", intersection_test}, {"gdsii_reader", gdsii_reader},
        {"oasis_reader", oasis_reader}, {"viewport_layout_stream", viewport_layout_stream},
        {"viewport_sidecar", viewport_sidecar}, {"viewport_direct_field", viewport_direct_field},
        {"touchstone_reader", touchstone_reader}, {"kvx6_shapes", kvx6_shapes},
        {"time_records", time_records}, {"time_domain_model_records", time_domain_model_records},
        {"verification_results", verification_results},
        {"calibre_results_database", calibre_results_database},
    };
    return table;
}

}  // namespace fuzz_entries
