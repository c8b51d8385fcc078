/*
 * Replaces files so that a regular target starts to change only once its new content is complete,
 * and tells OASIS layouts from GDSII ones. `FileReplacement::open` takes one of three routes by
 * what the path names: a temporary file beside the target, a buffer in memory, or the target
 * itself for a device or pipe. The later steps know the route from `temporary_` (not empty for the
 * first) and `in_memory_` (true for the second). The order is `open`, writing through `stream()`,
 * then `commit`; `discard` cleans up before a reopening and in the destructor.
 */
#include "core/file_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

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
        // The root keeps its slash: "/c.gds" gives "/" and "c.gds", where the plain cut would give
        // an empty folder.
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

}  // namespace

int create_temporary_file(const std::string& target, std::string& temporary) {
    std::string folder, name;
    split_path(target, folder, name);
    std::string stem = folder == "/" ? "/." : folder + "/.";
    // File systems commonly limit a name to 255 bytes; the dot, 200 bytes, ".tmp" and 10 digits
    // make at most 215.
    stem += name.substr(0, 200);
    // One generator per thread, seeded on first use there, so concurrent calls need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string candidate = stem + ".tmp";
        uint64_t bits = generator();
        for (int i = 0; i < 10; ++i, bits /= 36) candidate += digits[bits % 36];
        // O_EXCL makes the call fail when the name is taken, so an existing file is not opened or
        // emptied by accident.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temporary = std::move(candidate);
            return fd;
        }
        // Only a taken name is worth another draw; other errors go to the caller through errno.
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool FileReplacement::open(const std::string& path, std::string& reason) {
    discard();
    target_ = path;
    struct stat info {};
    bool found = false;
    if (!path.empty() && ::lstat(path.c_str(), &info) == 0) {
        found = true;
        if (S_ISLNK(info.st_mode)) {
            // The file a link names is replaced; the link stays.
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                target_ = real;
                std::free(real);
            }
            // Until here `info` describes the link itself; the type and permission tests below
            // need the file behind it.
            found = ::stat(target_.c_str(), &info) == 0;
        }
    }
    if (found && S_ISDIR(info.st_mode)) {
        reason = std::strerror(EISDIR);
        return false;
    }
    const bool regular = found && S_ISREG(info.st_mode);
    // Renaming over a file needs only the folder's permission; a file this user may not write is
    // refused as opening it for writing would be.
    if (regular && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (found && !regular) {
        // A device, pipe or socket would be replaced by the renamed file: it is written in place.
        auto file = std::make_shared<std::fstream>(target_, std::ios::out | std::ios::binary);
        if (!file->is_open()) {
            reason = std::strerror(errno);
            return false;
        }
        stream_ = std::move(file);
        return true;
    }
    int fd = path.empty() ? -1 : create_temporary_file(target_, temporary_);
    if (fd < 0) {
        // errno is taken before later calls can change it; an empty path made no attempt at a file
        // and gets its number here.
        const int number = path.empty() ? ENOENT : errno;
        temporary_.clear();
        // A folder that takes no new file: an existing file may still be rewritten, from memory
        // at commit so that a failure before then leaves it whole.
        if (regular && (number == EACCES || number == EPERM || number == EROFS)) {
            stream_ = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
            in_memory_ = true;
            return true;
        }
        reason = std::strerror(number);
        return false;
    }
    // A replaced file keeps its permissions.
    if (regular) (void)::fchmod(fd, info.st_mode & 07777);
    ::close(fd);
    auto file = std::make_shared<std::fstream>(temporary_, std::ios::in | std::ios::out | std::ios::trunc |
                                                               std::ios::binary);
    if (!file->is_open()) {
        reason = std::strerror(errno);
        discard();
        return false;
    }
    stream_ = std::move(file);
    return true;
}

bool FileReplacement::commit() {
    if (!stream_) return false;
    bool good = static_cast<bool>(stream_->flush());
    if (in_memory_) {
        // The cast holds because `in_memory_` is set only together with a stringstream.
        std::string content = static_cast<std::stringstream&>(*stream_).str();
        stream_.reset();
        in_memory_ = false;
        if (!good) return false;
        std::ofstream file(target_, std::ios::out | std::ios::trunc | std::ios::binary);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        file.close();
        return !file.fail();
    }
    // Closed by hand, since a caller's copy of the shared pointer would keep the file open past
    // the reset. Closing can also report a late write error, which must stop the rename.
    if (auto* file = dynamic_cast<std::fstream*>(stream_.get())) {
        file->close();
        good = good && !file->fail();
    }
    stream_.reset();
    if (temporary_.empty()) return good;
    if (good && ::rename(temporary_.c_str(), target_.c_str()) == 0) {
        // The name is forgotten so that `discard` in the destructor has nothing to unlink.
        temporary_.clear();
        return true;
    }
    discard();
    return false;
}

void FileReplacement::discard() {
    stream_.reset();
    in_memory_ = false;
    if (temporary_.empty()) return;
    ::unlink(temporary_.c_str());
    temporary_.clear();
}

}  // namespace velt

namespace {
bool ends_with(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    // The size test comes first: for a shorter text the unsigned subtraction would wrap and
    // `compare` would throw.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}
}  // namespace

bool layout_format_detection(const std::string& path, bool by_content) {
    if (by_content) {
        FILE* file = velt::open_file(path, "r");
        if (!file) return false;
        char bytes[velt::oasis_signature_size];
        size_t read = std::fread(bytes, 1, sizeof bytes, file);
        std::fclose(file);
        // A file shorter than the signature gives a short read and counts as GDSII, as does one
        // that cannot be opened.
        return read == sizeof bytes && std::memcmp(bytes, velt::oasis_signature, sizeof bytes) == 0;
    }
    if (path.size() <= 3) return false;
    if (ends_with(path, ".oas") || ends_with(path, ".OAS")) return true;
    return path.size() > 5 && (ends_with(path, ".oasis") || ends_with(path, ".OASIS"));
}
