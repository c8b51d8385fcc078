/*
 * Exports one component through the OASIS writer, writing a generated file name back to the
 * caller's string when it was empty.
 */
#include "hierarchy/component.h"
#include "hierarchy/export_preparation.h"
#include "layout/oasis_writer.h"

namespace velt {

bool Component::write_oas(std::string& filename, bool paths_to_polygons, uint8_t compression_level,
                          std::shared_ptr<Properties> library_properties, const PreExportFunction& pre_export,
                          ErrorHandler& error) {
    if (filename.empty()) filename = layout_file_name(name, ".oas");
    bool written = layout::write_oasis_file(filename, {this}, paths_to_polygons, compression_level,
                                            std::move(library_properties), pre_export, error);
    // A false result must come with an error, and a more precise one from the writer is kept.
    if (!written && !error.failed()) error.error("Unable to prepare components for OASIS export.");
    return written;
}

}  // namespace velt
