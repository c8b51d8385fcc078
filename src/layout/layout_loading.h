#pragma once
// Loading a layout file: format detection by the first bytes, the reader run over an import
// builder, and the components it builds. Nothing here touches the interpreter.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "layout/import_builder.h"
#include "layout/layout_events.h"
#include "layout/layout_stream.h"

namespace velt {
class Properties;
class Technology;
}  // namespace velt

namespace velt::layout {

enum LayoutFormat : uint32_t { NoFormat = 0, GdsiiFormat = 1, OasisFormat = 2 };

// Recognises gzip (refused), GDSII and OASIS from the first bytes without consuming any.
bool sniff_format(InputStream& stream, uint32_t& format, ErrorHandler& error);

// The components of the file by name; empty after an error. Warnings of a successful load reach
// the handler as one text.
ComponentMap load_layout(const std::string& path, std::shared_ptr<Properties>& library_properties,
                         std::shared_ptr<Technology> technology, const LayerFilter& layers,
                         const std::vector<std::string>& cell_names, bool compact, const std::string& temp_dir,
                         ErrorHandler& error);

// The components of a layout stream in `format` (GdsiiFormat or OasisFormat), as `load_layout`
// builds them.
ComponentMap read_format_components(uint32_t format, InputStream& stream, const std::string& path,
                                    std::shared_ptr<Properties>& library_properties,
                                    std::shared_ptr<Technology> technology, const LayerFilter& layers,
                                    const std::vector<std::string>& cell_names, bool compact,
                                    const std::string& temp_dir, ErrorHandler& error);

// Feeds the file's events to the caller's sink; its warnings stay in the sink.
bool read_layout_events(const std::string& path, detail::EventSink& sink,
                        std::shared_ptr<Properties>& library_properties, ErrorHandler& error);

}  // namespace velt::layout
