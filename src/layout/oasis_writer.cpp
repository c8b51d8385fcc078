#include "layout/oasis_writer.h"

#include <memory>
#include <utility>

#include "base/text_format.h"
#include "core/config.h"
#include "core/parallel.h"
#include "core/file_utils.h"
#include "core/units.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/layout_stream.h"
#include "layout/exact_arithmetic.h"
#include "layout/oasis_element_records.h"

namespace velt::layout {

namespace {

bool write_start(OasWriterContext& context, OutputStream& stream) {
    ErrorHandler& error = *context.handler;
    if (!stream.write(reinterpret_cast<const uint8_t*>(oasis_signature), oasis_signature_size, error, "OASIS magic") ||
        !oasis_write_unsigned(stream, 1, error, "OASIS START record") ||
        !oasis_write_bstring(context, stream, "1.0", "OASIS version"))
        return false;
    // Grid steps per user unit: the database units of a user unit divided by the grid.
    ExactRational unit;
    if (!make_rational(ExactInteger(database_units_per_user_unit), ExactInteger(config.grid.load()), unit, error, "OASIS unit")) return false;
    const unsigned real_type = unit.denominator == 1 ? 0 : 4;
    return oasis_write_real(stream, unit.numerator, unit.denominator, real_type, error) &&
           oasis_write_unsigned(stream, 1, error, "OASIS offset-table flag");
}

// The records of a cell after its CELL record, into `body`.
bool encode_cell_body(OasWriterContext& context, MemoryOutputStream& body, const Component& component) {
    context.reset_modal();
    if (!oasis_write_properties(context, body, component.properties.get(), OasPropertyScope::Cell)) return false;
    for (const auto& [key, structures] : component.structures)
        for (const auto& structure : structures)
            if (!oasis_write_structure(context, body, *structure, key)) return false;
    for (const auto& reference : component.references)
        if (!oasis_write_placement(context, body, *reference)) return false;
    for (const auto& [key, labels] : component.labels)
        for (const auto& label : labels)
            if (!oasis_write_text(context, body, *label, key)) return false;
    return true;
}

bool write_cell_record(OasWriterContext& context, OutputStream& stream, uint64_t index) {
    ErrorHandler& error = *context.handler;
    return oasis_write_unsigned(stream, 13, error, "OASIS CELL record") &&
           oasis_write_unsigned(stream, index, error, "OASIS CELL reference");
}

bool write_cell(OasWriterContext& context, OutputStream& stream, const Component& component, uint64_t index) {
    if (!write_cell_record(context, stream, index)) return false;
    MemoryOutputStream body;
    return encode_cell_body(context, body, component) && oasis_write_cell_body(context, body.bytes);
}

// One compressed block into the file, within the export's work bound.
bool write_cblock(OasWriterContext& context, uint64_t size, const std::vector<uint8_t>& compressed) {
    ErrorHandler& error = *context.handler;
    OutputStream& stream = *context.stream;
    // Checked by subtraction: the total never exceeds the bound, so nothing wraps.
    const uint64_t total = context.cblock_work_total, packed = compressed.size();
    if (size > oasis_cblock_work_bound - total || packed > oasis_cblock_work_bound - size - total) {
        error.error("OASIS CBLOCK exceeds the configured work bound");
        return false;
    }
    context.cblock_work_total = total + size + packed;
    return oasis_write_unsigned(stream, 34, error, "OASIS CBLOCK record") &&
           oasis_write_unsigned(stream, 0, error, "OASIS compression type") &&
           oasis_write_unsigned(stream, size, error, "OASIS uncompressed size") &&
           oasis_write_unsigned(stream, packed, error, "OASIS compressed size") &&
           stream.write(compressed.data(), compressed.size(), error, "OASIS CBLOCK data");
}

// Cells whose bodies are compressed on other threads while the next cells are encoded here. The
// cells reach the file in order and as the one-thread writer puts them there (CELL record, then
// one CBLOCK), and what a cell reports (its encoding's warnings and error, its compression's
// error) is reported when its turn comes, so an export stops with the same message at the same
// cell. The bytes of the cells waiting for their turn are bounded.
class CellCompression {
  public:
    CellCompression(uint8_t level, size_t workers)
        : level_(level), workers_(workers, waiting_bound, [this](std::unique_ptr<Job>& job) { compress(*job); }) {}

    bool running() const { return workers_.threads() > 0; }

    // Encodes cell `index` here, queues it for compression, then writes the cells whose turn has
    // come. False at the first cell that failed, with its report in the context's handler.
    bool add(OasWriterContext& context, OutputStream& stream, const Component& component, uint64_t index) {
        auto job = std::make_unique<Job>();
        job->index = index;
        MemoryOutputStream body;
        bool encoded = false;
        {
            // The encoding reports into the cell's own handler, the file's handler restored on
            // every path out.
            struct Restore {
                OasWriterContext& context;
                ErrorHandler* handler;
                ~Restore() { context.handler = handler; }
            } restore{context, context.handler};
            context.handler = &job->encoding;
            encoded = encode_cell_body(context, body, component);
        }
        job->body = std::move(body.bytes);
        if (!encoded) {
            // The cells before it come first; then its CELL record, then its error.
            if (!write_ready(context, stream, true)) return false;
            return write_job(context, stream, *job);
        }
        const uint64_t weight = job->body.size();
        workers_.add(std::move(job), weight);
        return write_ready(context, stream, false);
    }

    // Writes every cell still waiting.
    bool finish(OasWriterContext& context, OutputStream& stream) { return write_ready(context, stream, true); }

  private:
    static constexpr uint64_t waiting_bound = uint64_t(16) << 20;

    struct Job {
        uint64_t index = 0;
        std::vector<uint8_t> body;
        std::vector<uint8_t> compressed;
        ErrorHandler encoding;
        ErrorHandler compression;
    };

    void compress(Job& job) const {
        if (job.body.empty()) return;
        OasWriterContext settings;
        settings.compression_level = level_;
        settings.handler = &job.compression;
        oasis_deflate_cblock(settings, job.body, job.compressed);
    }

    // Writes the cells at the front that are compressed, waiting for more while the bytes of
    // those left exceed the bound, or until none is left with `all`.
    bool write_ready(OasWriterContext& context, OutputStream& stream, bool all) {
        std::unique_ptr<Job> job;
        while (workers_.next(job, all))
            if (!write_job(context, stream, *job)) return false;
        return true;
    }

    bool write_job(OasWriterContext& context, OutputStream& stream, Job& job) {
        ErrorHandler& error = *context.handler;
        if (!write_cell_record(context, stream, job.index)) return false;
        for (std::string& warning : job.encoding.warnings) error.warning(std::move(warning));
        if (job.encoding.failed()) {
            error.error(std::move(job.encoding.message));
            return false;
        }
        if (job.compression.failed()) {
            error.error(std::move(job.compression.message));
            return false;
        }
        if (job.body.empty()) return true;
        return write_cblock(context, job.body.size(), job.compressed);
    }

    const uint8_t level_;
    OrderedWorkers<std::unique_ptr<Job>> workers_;
};

// The cells in order: compressed on other threads where there is more than one cell to compress
// and more than one core, else each in turn here.
bool write_cells(OasWriterContext& context, OutputStream& stream) {
    const auto& components = *context.components;
    const size_t cores = cores_for_call();
    if (context.compression_level > 0 && components.size() > 1 && cores > 1) {
        CellCompression compression(context.compression_level, std::min<size_t>(cores - 1, 7));
        if (compression.running()) {
            for (uint64_t i = 0; i < components.size(); ++i)
                if (!compression.add(context, stream, *components[i], i)) return false;
            return compression.finish(context, stream);
        }
    }
    for (uint64_t i = 0; i < components.size(); ++i)
        if (!write_cell(context, stream, *components[i], i)) return false;
    return true;
}

bool write_end(OasWriterContext& context, OutputStream& stream) {
    ErrorHandler& error = *context.handler;
    MemoryOutputStream end;
    if (!oasis_write_unsigned(end, 2, error, "OASIS END record")) return false;
    for (uint64_t offset : context.table_offsets)
        if (!oasis_write_unsigned(end, 1, error, "OASIS table strict-mode flag") ||
            !oasis_write_unsigned(end, offset, error, "OASIS table offset"))
            return false;
    // Padding so that the record, with its one-byte validation scheme, is 256 bytes long.
    const uint64_t written = end.total();
    uint64_t padding = 256;
    for (uint64_t length = 0; length <= 255 && padding == 256; ++length)
        if ((length <= 127 && written + length == 254) || (length >= 128 && written + length == 253))
            padding = length;
    if (padding == 256) {
        error.error("Unable to construct the 256-byte OASIS END record");
        return false;
    }
    const std::vector<uint8_t> zeros(padding, 0);
    if (!oasis_write_unsigned(end, padding, error, "OASIS END padding length") ||
        (padding > 0 && !end.write(zeros.data(), zeros.size(), error, "OASIS END padding")) ||
        !oasis_write_unsigned(end, 0, error, "OASIS validation scheme"))
        return false;
    if (end.bytes.size() != 256) {
        error.error("OASIS END record is not exactly 256 bytes");
        return false;
    }
    return stream.write(end.bytes.data(), end.bytes.size(), error, "OASIS END record");
}

// Names and string values of one bag in the given scope.
bool gather_bag(ErrorHandler& error, const Properties* properties, std::set<std::string>& propnames,
                std::set<std::string>& propstrings, OasPropertyScope scope) {
    if (!properties) return true;
    for (const auto& [name, values] : properties->entries) {
        if (oasis_scope_excludes(scope, name)) continue;
        if (!oasis_check_nstring(error, name, "OASIS property name")) return false;
        propnames.insert(name);
        for (const PropertyValue& value : values) {
            if (const auto* text = std::get_if<std::string>(&value)) {
                propstrings.insert(*text);
            } else if (const auto* array = std::get_if<std::vector<PropertyScalar>>(&value)) {
                for (const PropertyScalar& item : *array)
                    if (const auto* item_text = std::get_if<std::string>(&item)) propstrings.insert(*item_text);
            }
        }
    }
    return true;
}

// Numbers the strings of a set from 0 in byte-wise order.
std::map<std::string, uint64_t> number_table(std::set<std::string>&& names) {
    std::map<std::string, uint64_t> table;
    uint64_t number = 0;
    for (auto it = names.begin(); it != names.end();) {
        auto node = names.extract(it++);
        table.emplace_hint(table.end(), std::move(node.value()), number++);
    }
    return table;
}

bool gather_names(OasWriterContext& context) {
    ErrorHandler& error = *context.handler;
    std::set<std::string> textstrings, propnames, propstrings;
    uint64_t index = 0;
    for (const auto& component : *context.components) {
        ErrorHandler unfit;
        if (!oasis_check_nstring(unfit, component->name, "OASIS cell name")) {
            // Say which cell: the file is refused before anything is written.
            error.error("Component name '" + escape_repr(component->name) +
                        "' cannot be written to OASIS: cell names must be non-empty and hold only printable "
                        "ASCII characters other than space.");
            return false;
        }
        context.cell_index[component.get()] = index++;
        if (!oasis_collect_property_names(context, component->properties.get(), propnames, propstrings,
                                          OasPropertyScope::Cell))
            return false;
        for (const auto& [key, structures] : component->structures)
            for (const auto& structure : structures)
                if (!oasis_collect_property_names(context, structure->properties.get(), propnames, propstrings))
                    return false;
        for (const auto& [key, labels] : component->labels)
            for (const auto& label : labels) {
                if (!oasis_check_astring(error, label->text, "OASIS text") ||
                    !oasis_collect_property_names(context, label->properties.get(), propnames, propstrings))
                    return false;
                textstrings.insert(label->text);
            }
        for (const auto& reference : component->references)
            if (!oasis_collect_property_names(context, reference->properties.get(), propnames, propstrings))
                return false;
    }
    if (!oasis_collect_property_names(context, context.library_properties.get(), propnames, propstrings,
                                      OasPropertyScope::File))
        return false;
    context.textstrings = number_table(std::move(textstrings));
    context.propnames = number_table(std::move(propnames));
    context.propstrings = number_table(std::move(propstrings));
    return true;
}

}  // namespace

bool oasis_collect_property_names(OasWriterContext& context, const Properties* properties,
                                  std::set<std::string>& propnames, std::set<std::string>& propstrings,
                                  OasPropertyScope scope) {
    return gather_bag(*context.handler, properties, propnames, propstrings, scope);
}

bool oasis_find_reference_cycle(const Component* component, const ExportMap& preparation_map, OasVisitStates& states,
                                const Component*& closing) {
    // Enters a component: false when it is done, true with `closing` when it is on the path,
    // else marks it on the path and pushes it.
    struct Frame {
        const Component* component;
        size_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](const Component* c, bool& cycle) {
        auto [it, fresh] = states.try_emplace(c, OasVisit::OnPath);
        if (!fresh) {
            cycle = it->second == OasVisit::OnPath;
            if (cycle) closing = c;
            return;
        }
        stack.push_back({c, 0});
    };
    bool cycle = false;
    enter(component, cycle);
    while (!cycle && !stack.empty()) {
        Frame& frame = stack.back();
        const auto& references = frame.component->references;
        if (frame.next == references.size()) {
            states[frame.component] = OasVisit::Done;
            stack.pop_back();
            continue;
        }
        const Reference& reference = *references[frame.next++];
        if (!reference.component || reference.repetition.columns == 0 || reference.repetition.rows == 0) continue;
        const Component* target = reference.component.get();
        auto prepared = preparation_map.find(target);
        if (prepared != preparation_map.end()) target = prepared->second.get();
        enter(target, cycle);
    }
    return cycle;
}

bool oasis_write_cell_body(OasWriterContext& context, const std::vector<uint8_t>& body) {
    ErrorHandler& error = *context.handler;
    OutputStream& stream = *context.stream;
    if (body.empty()) return true;
    if (context.compression_level == 0) return stream.write(body.data(), body.size(), error, "OASIS cell body");
    std::vector<uint8_t> compressed;
    return oasis_deflate_cblock(context, body, compressed) && write_cblock(context, body.size(), compressed);
}

bool oasis_writer(OasWriterContext& context, OutputStream& stream) {
    context.stream = &stream;
    ErrorHandler& error = *context.handler;
    if (!write_start(context, stream) ||
        !oasis_write_properties(context, stream, context.library_properties.get(), OasPropertyScope::File))
        return false;
    const auto& components = *context.components;
    if (!write_cells(context, stream)) return false;
    for (uint64_t i = 0; i < components.size(); ++i) {
        if (i == 0) context.table_offsets[0] = stream.total();
        if (!oasis_write_unsigned(stream, 4, error, "OASIS CELLNAME record") ||
            !oasis_write_bstring(context, stream, components[i]->name, "OASIS CELLNAME string") ||
            !oasis_write_unsigned(stream, i, error, "OASIS CELLNAME reference"))
            return false;
    }
    return oasis_write_name_table(context, context.textstrings, 6, context.table_offsets[1], "OASIS TEXTSTRING") &&
           oasis_write_name_table(context, context.propnames, 8, context.table_offsets[2], "OASIS PROPNAME") &&
           oasis_write_name_table(context, context.propstrings, 10, context.table_offsets[3], "OASIS PROPSTRING") &&
           write_end(context, stream);
}

bool write_oasis_file(const std::string& path, const std::vector<Component*>& components, bool paths_to_polygons,
                      uint8_t compression_level, std::shared_ptr<Properties> library_properties,
                      const PreExportFunction& pre_export, ErrorHandler& error) {
    if (compression_level > 9) {
        error.error("OASIS compression level must be between 0 and 9");
        return false;
    }
    std::vector<std::shared_ptr<Component>> prepared;
    ExportMap preparation_map;
    if (!prepare_export_components(components, prepared, preparation_map, pre_export, error)) return false;
    return write_oasis(path, prepared, preparation_map, paths_to_polygons, compression_level,
                       std::move(library_properties), error);
}

bool write_oasis(const std::string& path, const std::vector<std::shared_ptr<Component>>& prepared,
                 const ExportMap& preparation_map, bool paths_to_polygons, uint8_t compression_level,
                 std::shared_ptr<Properties> library_properties, ErrorHandler& error) {
    OasVisitStates states;
    for (const auto& component : prepared) {
        const Component* closing = nullptr;
        if (oasis_find_reference_cycle(component.get(), preparation_map, states, closing)) {
            error.error("OASIS export does not support reference cycles involving component '" + closing->name + "'");
            return false;
        }
    }

    OasWriterContext context;
    context.components = &prepared;
    context.preparation_map = &preparation_map;
    context.paths_to_polygons = paths_to_polygons;
    context.compression_level = compression_level;
    context.library_properties = std::move(library_properties);
    context.handler = &error;
    if (!gather_names(context)) return false;

    // The stream writes under a temporary name and moves the file into place when it closes; a
    // stream destroyed unclosed removes it, so a failed export leaves no partial file.
    FileOutputStream stream(path, error);
    if (!stream.is_open()) return false;
    return oasis_writer(context, stream) && stream.close(error);
}

}  // namespace velt::layout
