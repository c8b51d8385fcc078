#include "viewport/cache/sidecar_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velt {

namespace {

constexpr int temporary_name_attempts = 16;

}  // namespace

ViewportSidecarMapping::~ViewportSidecarMapping() {
    if (address != reinterpret_cast<void*>(~uintptr_t(0))) ::munmap(address, size_t(size));
    if (descriptor >= 0) ::close(descriptor);
}

bool ViewportSidecarMapping::intact() const {
    if (descriptor < 0) return true;
    struct stat info;
    return ::fstat(descriptor, &info) == 0 && info.st_size >= 0 && uint64_t(info.st_size) >= size;
}

void ViewportSidecarMapping::release_pages() const {
    if (address != reinterpret_cast<void*>(~uintptr_t(0))) ::madvise(address, size_t(size), MADV_DONTNEED);
}

std::shared_ptr<ViewportSidecarMapping> map_viewport_sidecar(const std::string& path) {
    // No blocking open: a FIFO at the name must not stall the opener.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
        uint64_t(info.st_size) > uint64_t(SIZE_MAX)) {
        ::close(fd);
        return nullptr;
    }
    void* address = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<ViewportSidecarMapping> mapping;
    try {
        mapping = std::make_shared<ViewportSidecarMapping>();
    } catch (...) {
        ::munmap(address, size_t(info.st_size));
        ::close(fd);
        throw;
    }
    mapping->address = address;
    mapping->descriptor = fd;
    mapping->data = static_cast<const uint8_t*>(address);
    mapping->size = uint64_t(info.st_size);
    mapping->device = info.st_dev;
    mapping->inode = info.st_ino;
    return mapping;
}

void remove_mapped_cache_file(const std::string& path, const ViewportSidecarMapping& mapping) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return;
    if (S_ISREG(info.st_mode) && info.st_dev == mapping.device && info.st_ino == mapping.inode)
        ::unlink(path.c_str());
}

ViewportTemporaryFile::ViewportTemporaryFile(const std::string& target, std::atomic<uint64_t>& counter)
    : target_path(target) {
    std::string prefix = target + ".tmp." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        std::string name = prefix + std::to_string(counter.fetch_add(1));
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return;
        }
        stream = ::fdopen(fd, "wb");
        if (stream == nullptr) {
            ::close(fd);
            ::unlink(name.c_str());
            return;
        }
        temporary_path = std::move(name);
        return;
    }
}

ViewportTemporaryFile::~ViewportTemporaryFile() { discard(); }

void ViewportTemporaryFile::discard() {
    if (stream == nullptr) return;
    std::fclose(stream);
    stream = nullptr;
    ::unlink(temporary_path.c_str());
}

bool ViewportTemporaryFile::publish() {
    if (stream == nullptr) return false;
    bool good = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    good = std::fclose(stream) == 0 && good;
    stream = nullptr;
    if (good && ::rename(temporary_path.c_str(), target_path.c_str()) == 0) return true;
    ::unlink(temporary_path.c_str());
    return false;
}

}  // namespace velt
