#include "core/file_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace velt {

FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

namespace {

// Folder and name of a path: "a/b/c.gds" gives "a/b" and "c.gds"; a bare name lives in ".".
void split_path(const std::string& path, std::string& folder, std::string& name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

}  // namespace

int create_temporary_file(const std::string& target, std::string& temporary) {
    std::string folder, name;
    split_path(target, folder, name);
    std::string stem = folder == "/" ? "/." : folder + "/.";
    stem += name.substr(0, 200);
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string candidate = stem + ".tmp";
        uint64_t bits = generator();
        for (int i = 0; i < 10; ++i, bits /= 36) candidate += digits[bits % 36];
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temporary = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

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
