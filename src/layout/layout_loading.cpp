#include "layout/layout_loading.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "layout/gdsii_reader.h"
#include "layout/oasis_reader.h"

namespace velt::layout {

namespace {

constexpr char oasis_magic[] = "%SEMI-OASIS\r\n";
constexpr uint64_t oasis_magic_size = 13;

// Builds the components of a successful read and hands over the warnings; empty after an error.
ComponentMap finish_components(CompactVeltBuilder& builder, ErrorHandler& error) {
    ComponentMap components = builder.build_components();
    builder.flush_warnings(error);
    if (error.level == ErrorHandler::Error) return {};
    return components;
}

}  // namespace

bool sniff_format(InputStream& stream, uint32_t& format, ErrorHandler& error) {
    format = NoFormat;
    uint8_t bytes[oasis_magic_size] = {};
    uint64_t n = 0;
    if (!stream.peek(bytes, oasis_magic_size, n, error)) return false;
    const char* message = "unrecognized content signature";
    if (n >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) {
        message = "gzip input is not supported yet";
    } else if (n >= 4 && bytes[0] == 0x00 && bytes[1] == 0x06 && bytes[2] == 0x00 && bytes[3] == 0x02) {
        format = GdsiiFormat;
        return true;
    } else if (n > 0 && std::memcmp(bytes, oasis_magic, n) == 0) {
        if (n == oasis_magic_size) {
            format = OasisFormat;
            return true;
        }
        message = "truncated OASIS magic";
    }
    error.report_at_byte(stream.position(), "layout format", message);
    return false;
}

ComponentMap read_gdsii_components(InputStream& stream, const std::string& path,
                                   std::shared_ptr<Properties>& library_properties,
                                   std::shared_ptr<Technology> technology, const LayerFilter& layers,
                                   const std::vector<std::string>& cell_names, bool compact,
                                   const std::string& temp_dir, ErrorHandler& error) {
    CompactVeltBuilder builder(std::move(technology), layers, cell_names, compact, temp_dir, error);
    builder.check_cycles = true;
    builder.measure_input(&stream);
    if (!read_gdsii(stream, path, library_properties, builder, error)) return {};
    return finish_components(builder, error);
}

ComponentMap read_oasis_components(InputStream& stream, const std::string& path,
                                   std::shared_ptr<Properties>& library_properties,
                                   std::shared_ptr<Technology> technology, const LayerFilter& layers,
                                   const std::vector<std::string>& cell_names, bool compact,
                                   const std::string& temp_dir, ErrorHandler& error) {
    CompactVeltBuilder builder(std::move(technology), layers, cell_names, compact, temp_dir, error);
    builder.check_cycles = true;
    builder.measure_input(&stream);
    {
        OasReader reader(stream, path, library_properties, builder, error);
        if (!reader.parse_start()) return {};
    }
    // The reader has already asked the builder for reference cycles.
    builder.check_cycles = false;
    return finish_components(builder, error);
}

ComponentMap load_layout(const std::string& path, std::shared_ptr<Properties>& library_properties,
                         std::shared_ptr<Technology> technology, const LayerFilter& layers,
                         const std::vector<std::string>& cell_names, bool compact, const std::string& temp_dir,
                         ErrorHandler& error) {
    FileInputStream stream(path, error);
    if (!stream.is_open()) return {};
    uint32_t format;
    if (!sniff_format(stream, format, error)) return {};
    if (format == GdsiiFormat)
        return read_gdsii_components(stream, path, library_properties, std::move(technology), layers, cell_names,
                                     compact, temp_dir, error);
    return read_oasis_components(stream, path, library_properties, std::move(technology), layers, cell_names, compact,
                                 temp_dir, error);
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
        ok = reader.parse_start();
    }
    return ok && error.level != ErrorHandler::Error;
}

}  // namespace velt::layout
