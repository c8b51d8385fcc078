/*
 * Gives layout tests a temporary folder, byte-exact file access and a text form of a load's
 * outcome. Paths from ScratchFolder::file can be passed to write_file and read_file, and load_text
 * reduces a component map and its error handler to one string for comparison. The files last as
 * long as the ScratchFolder object.
 */
#pragma once
// Helpers of the layout tests: a private scratch folder and whole-file reads.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "geometry/label.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/layout_loading.h"

namespace layout_test {

// A folder made for one test and removed with everything in it.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        // mkdtemp replaces the six X characters in place with a unique suffix, so it needs a
        // writable string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "layout_XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        // The error_code overload reports file system errors without throwing them, which matters
        // in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    // Counts direct children; a subfolder counts as one and its content is not visited.
    size_t entries() const {
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(path); it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    }
};

inline std::string read_file(const std::string& path) {
    std::string bytes;
    // A file that cannot be opened gives the same empty string as an empty file.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
        std::fclose(f);
    }
    return bytes;
}

inline void write_file(const std::string& path, const std::string& bytes) {
    // Replaces the content of an existing file; binary mode keeps line ends unchanged.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A load as text: the handler's level, message and warnings, then each component by name with its
// structures, labels and references.
inline std::string load_text(const velt::layout::ComponentMap& components, const velt::ErrorHandler& error) {
    std::string text = "level " + std::to_string(error.level) + ": " + error.message + "\n";
    for (const std::string& warning : error.warnings) text += "warning " + warning + "\n";
    std::vector<std::string> names;
    for (const auto& entry : components) names.push_back(entry.first);
    // Sorting makes the component order independent of the map's iteration order, so two loads can
    // be compared as strings.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const velt::Component& component = *components.at(name);
        text += "component " + name + "\n";
        for (const auto& [layer, list] : component.structures)
            for (const auto& structure : list) text += " " + structure->to_string(true) + "\n";
        for (const auto& [layer, list] : component.labels)
            for (const auto& label : list) text += " " + label->to_string(true) + "\n";
        for (const auto& reference : component.references) text += " " + reference->to_string(true) + "\n";
    }
    return text;
}

}  // namespace layout_test
