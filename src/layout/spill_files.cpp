#include "layout/spill_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace velt::layout {

namespace {

// Numbers the named spill files of the process.
std::atomic<uint64_t> spill_file_counter{0};

// Fresh random bits for each name, so that neither a name seen nor a fork makes the next ones
// predictable: one system call, where opening the system's random device for every file made the
// many small files of a compaction slow to create.
uint64_t name_random() {
    uint64_t value = 0;
    for (;;) {
        const ssize_t got = ::getrandom(&value, sizeof(value), 0);
        if (got == ssize_t(sizeof(value))) return value;
        if (got < 0 && errno != EINTR) return std::random_device("default")();
    }
}

}  // namespace

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
    if (this != &other) {
        close();
        file_ = other.file_;
        path_ = std::move(other.path_);
        other.file_ = nullptr;
        other.path_.clear();
    }
    return *this;
}

SpillFile SpillFile::create(const std::string& directory) {
    SpillFile result;
    if (directory.empty()) {
        result.file_ = std::tmpfile();
        return result;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint64_t number = spill_file_counter.fetch_add(1);
        std::string path =
            directory + "/kelvara_" + std::to_string(number) + "_" + std::to_string(name_random()) + ".tmp";
        // Owner-only permissions: the spilled layout must not be readable by other users of a
        // shared temporary directory.
        int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0) continue;
        FILE* file = ::fdopen(descriptor, "w+b");
        if (!file) {
            const int saved = errno;
            ::close(descriptor);
            ::unlink(path.c_str());
            errno = saved;
            continue;
        }
        result.file_ = file;
        result.path_ = std::move(path);
        return result;
    }
    return result;
}

void SpillFile::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!path_.empty()) {
        const int saved = errno;
        ::unlink(path_.c_str());  // a failure to remove is of no use to report
        errno = saved;
        path_.clear();
    }
}

bool SpillFile::rewind() {
    if (!file_ || std::fflush(file_) != 0) return false;
    return std::fseek(file_, 0, SEEK_SET) == 0;
}

}  // namespace velt::layout
