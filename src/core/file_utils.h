#pragma once
#include <cstdio>
#include <string>

namespace velt {

// fopen of the path's characters with the mode unchanged; null when the file cannot be opened.
FILE* open_file(const std::string& path, const char* mode);

// Creates a new file exclusively next to `target` (for writing, to be renamed over the target
// once complete); its name starts with a dot and a part of the target's name so that it is
// recognisable, and ends with a random suffix. Returns the descriptor and sets `temporary`, or
// returns -1 with errno set.
int create_temporary_file(const std::string& target, std::string& temporary);

}  // namespace velt

// True when a layout file is to be treated as OASIS (false: GDSII). By name: the extensions
// ".oas"/".OAS" and ".oasis"/".OASIS" exactly; by content: the 13 OASIS start bytes.
bool layout_format_detection(const std::string& path, bool by_content);
