#include "verification/work_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>

namespace velt {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> work_dir_counter{0};

// True when `path` is a directory itself (not a link to one), owned by this process's user and
// closed to everyone else: only then may the run write files there that KLayout later executes.
bool is_private_directory(const fs::path& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

}  // namespace

uint64_t next_work_dir_counter() { return work_dir_counter.load(); }

WorkDir::WorkDir(ErrorHandler& error) {
    std::error_code code;
    fs::path temporary = fs::temp_directory_path(code);
    if (code) {
        error.error("Unable to find the temporary directory: " + code.message());
        return;
    }
    std::random_device device("default");
    std::mt19937_64 generator(device());
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint64_t counter = work_dir_counter.fetch_add(1);
        fs::path candidate = temporary / ("kelvara_verify_" + std::to_string(counter) + "_" +
                                          std::to_string(generator()));
        // Created closed to other users (the umask can only remove bits), then checked before
        // anything is written into it.
        if (::mkdir(candidate.c_str(), 0700) != 0) continue;
        if (!is_private_directory(candidate)) continue;
        path = candidate.string();
        return;
    }
    error.error("Unable to create a working directory in '" + temporary.string() + "'.");
}

WorkDir::~WorkDir() {
    if (path.empty()) return;
    std::error_code code;
    fs::remove_all(fs::path(path), code);
}

}  // namespace velt
