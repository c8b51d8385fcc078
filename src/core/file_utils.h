#pragma once
#include <cstdio>
#include <string>

namespace velt {

// fopen of the path's characters with the mode unchanged; null when the file cannot be opened.
FILE* open_file(const std::string& path, const char* mode);

}  // namespace velt

// True when a layout file is to be treated as OASIS (false: GDSII). By name: the extensions
// ".oas"/".OAS" and ".oasis"/".OASIS" exactly; by content: the 13 OASIS start bytes.
bool layout_format_detection(const std::string& path, bool by_content);
