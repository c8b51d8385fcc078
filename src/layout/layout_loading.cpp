/*
 * Opens a layout file, tells its format from the first bytes and runs the matching reader over a
 * sink. Detection only peeks, so the reader still starts at the first byte of the same stream.
 * load_layout feeds a builder, which finish_components turns into the component map while handing
 * its warnings to the handler; read_layout_events feeds the caller's sink and leaves the warnings
 * there. An empty map can mean a failure or a layout without components, so callers must look at
 * the handler's level.
 */
#include "layout/layout_loading.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text_format.h"
#include "core/file_utils.h"
#include "geometry/label.h"
#include "hierarchy/component.h"
#include "layout/gdsii_reader.h"
#include "layout/oasis_reader.h"

namespace velt::layout {

namespace {

// Older tools write names in Latin-1: the objects keep the file's bytes (so they are written back
// unchanged) and Python shows such names as Latin-1 text; one warning tells how many there are.
void warn_names_not_utf8(const ComponentMap& components, ErrorHandler& error) {
    // Counts occurrences, not distinct texts: a cell with a bad name and two bad labels adds 3.
    // The name is the map key, so it counts even where the component is null.
    uint64_t count = 0;
    for (const auto& [name, component] : components) {
        if (!is_valid_utf8(name)) ++count;
        if (!component) continue;
        for (const auto& [layer, labels] : component->labels)
            for (const auto& label : labels)
                if (label && !is_valid_utf8(label->text)) ++count;
    }
    if (count > 0)
        error.warning(std::to_string(count) + (count == 1 ? " name or text is" : " names or texts are") +
                      " not valid UTF-8 and shown as Latin-1 text.");
}

// Builds the components of a successful read and hands over the warnings; empty after an error.
ComponentMap finish_components(CompactVeltBuilder& builder, ErrorHandler& error) {
    ComponentMap components = builder.build_components();
    // Flushed after the build so that warnings added while building join the same text. The level
    // is tested only afterwards because a build that failed leaves its error in the handler.
    builder.flush_warnings(error);
    if (error.level == ErrorHandler::Error) return {};
    warn_names_not_utf8(components, error);
    return components;
}

}  // namespace

// The components of a layout stream in `format`: both formats build through one builder and
// differ only in the reader and in who asks for reference cycles.
ComponentMap read_format_components(uint32_t format, InputStream& stream, const std::string& path,
                                    std::shared_ptr<Properties>& library_properties,
                                    std::shared_ptr<Technology> technology, const LayerFilter& layers,
                                    const std::vector<std::string>& cell_names, bool compact,
                                    const std::string& temp_dir, ErrorHandler& error) {
    // The builder must outlive the reader, which feeds it by reference, and it is set up
    // completely before either reader starts.
    CompactVeltBuilder builder(std::move(technology), layers, cell_names, compact, temp_dir, error);
    builder.check_cycles = true;
    builder.measure_input(&stream);
    builder.label = path;
    if (format == GdsiiFormat) {
        if (!read_gdsii(stream, path, library_properties, builder, error, &builder)) return {};
    } else {
        {
            // The inner block ends the reader's life before finish_components builds from what it
            // delivered. Reading cells on threads is requested before parse_start, and not at all
            // when the builder compacts.
            OasReader reader(stream, path, library_properties, builder, error);
            if (!builder.compacting()) reader.read_cells_on_threads(&builder);
            if (!reader.parse_start()) return {};
        }
        // The reader has already asked the builder for reference cycles.
        builder.check_cycles = false;
    }
    return finish_components(builder, error);
}

bool sniff_format(InputStream& stream, uint32_t& format, ErrorHandler& error) {
    format = NoFormat;
    uint8_t bytes[oasis_signature_size] = {};
    uint64_t n = 0;
    // A short file is no error here: n then says how many bytes exist, and each test below checks
    // n before trusting its bytes.
    if (!stream.peek(bytes, oasis_signature_size, n, error)) return false;
    const char* message = "unrecognized content signature";
    if (n >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) {
        message = "gzip input is not supported yet";
    } else if (n >= 4 && bytes[0] == 0x00 && bytes[1] == 0x06 && bytes[2] == 0x00 && bytes[3] == 0x02) {
        format = GdsiiFormat;
        return true;
    } else if (n > 0 && std::memcmp(bytes, oasis_signature, n) == 0) {
        // Only the n bytes present were compared, so a file that ends inside the signature gets
        // here too: with 5 matching bytes and nothing after them, the message is about truncation,
        // not an unknown signature.
        if (n == oasis_signature_size) {
            format = OasisFormat;
            return true;
        }
        message = "truncated OASIS magic";
    }
    error.report_at_byte(stream.position(), "layout format", message);
    return false;
}

ComponentMap load_layout(const std::string& path, std::shared_ptr<Properties>& library_properties,
                         std::shared_ptr<Technology> technology, const LayerFilter& layers,
                         const std::vector<std::string>& cell_names, bool compact, const std::string& temp_dir,
                         ErrorHandler& error) {
    FileInputStream stream(path, error);
    if (!stream.is_open()) return {};
    // Left unset because sniff_format writes NoFormat before anything can fail.
    uint32_t format;
    if (!sniff_format(stream, format, error)) return {};
    return read_format_components(format, stream, path, library_properties, std::move(technology), layers, cell_names,
                                  compact, temp_dir, error);
}

bool read_layout_events(const std::string& path, detail::EventSink& sink,
                        std::shared_ptr<Properties>& library_properties, ErrorHandler& error) {
    FileInputStream stream(path, error);
    if (!stream.is_open()) return false;
    uint32_t format;
    if (!sniff_format(stream, format, error)) return false;
    bool ok = false;
    if (format == GdsiiFormat) {
        ok = read_gdsii(stream, path, library_properties, sink, error);
    } else {
        OasReader reader(stream, path, library_properties, sink, error);
        // Must come before parse_start, which does the whole read.
        reader.send_cells_read_on_threads();
        ok = reader.parse_start();
    }
    // A handler that already held an error before the call also gives false, even if the reader
    // succeeded.
    return ok && error.level != ErrorHandler::Error;
}

}  // namespace velt::layout
