/*
 * Claims a fresh file name beside the target, lets the caller write through `stream`, then renames
 * the file over the target in `commit`. A file that never reached a successful commit is deleted
 * by the destructor.
 */
#include "layout/temporary_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "layout/byte_streams.h"

namespace velt::layout {

namespace {
std::atomic<uint64_t> temporary_counter{0};
}

TemporaryFileOutput::TemporaryFileOutput(const std::string& path, ErrorHandler& error) : path_(path) {
    int descriptor = -1;
    for (int attempt = 0; attempt < 16 && descriptor < 0; ++attempt) {
        // The process id separates processes and the atomic counter separates threads, for example
        // `a.kvx.tmp812_0`, then `a.kvx.tmp812_1` if the first exists.
        temporary_ = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(temporary_counter++);
        descriptor = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST) break;
    }
    if (descriptor < 0) {
        error.report_at_byte(0, "layout file " + path, std::strerror(errno));
        // An empty name keeps the destructor from unlinking a file this object did not create.
        temporary_.clear();
        return;
    }
    ::close(descriptor);
    stream_ = std::make_unique<FileOutputStream>(temporary_, error);
}

TemporaryFileOutput::~TemporaryFileOutput() {
    stream_.reset();
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

bool TemporaryFileOutput::is_open() const { return stream_ && stream_->is_open(); }

OutputStream& TemporaryFileOutput::stream() { return *stream_; }

bool TemporaryFileOutput::commit(ErrorHandler& error) {
    // Read before the reset, which destroys the stream.
    const uint64_t total = stream_->total;
    stream_.reset();
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error.report_at_byte(total, "layout file " + path_, std::strerror(errno));
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace velt::layout
