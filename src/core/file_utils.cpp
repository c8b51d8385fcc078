#include "core/file_utils.h"

#include <cstring>

namespace velt {

FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

}  // namespace velt

namespace {
bool ends_with(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}
}  // namespace

bool layout_format_detection(const std::string& path, bool by_content) {
    if (by_content) {
        FILE* file = velt::open_file(path, "r");
        if (!file) return false;
        char bytes[13];
        size_t read = std::fread(bytes, 1, sizeof bytes, file);
        std::fclose(file);
        return read == sizeof bytes && std::memcmp(bytes, "%SEMI-OASIS\r\n", 13) == 0;
    }
    if (path.size() <= 3) return false;
    if (ends_with(path, ".oas") || ends_with(path, ".OAS")) return true;
    return path.size() > 5 && (ends_with(path, ".oasis") || ends_with(path, ".OASIS"));
}
