#include "viewport/cache/sidecar_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace velt {

namespace {

constexpr int temporary_name_attempts = 16;

// The SIGBUS guard. Live mappings sit in a fixed table of slots (a mapping that finds none full is
// left unguarded and relies on the size check of the requests alone). The handler only reads the
// table, maps anonymous pages and stores flags, all of which are safe in a signal handler.
constexpr size_t guard_slot_count = 4096;
std::atomic<ViewportSidecarMapping*> guard_slots[guard_slot_count];
// Handlers running now, on any thread. A handler reads the mappings it finds in the table (and the
// failure flags they link to), so a mapping taken out of the table, or a flag unlinked, may go only
// once no handler that could have seen it is still running.
std::atomic<uint32_t> guard_handlers_running{0};
struct sigaction guard_previous_action;
std::once_flag guard_installed;
uintptr_t guard_page_size = 4096;

// Hands a fault the guard does not own to the action that was in place before it.
void guard_chain(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = guard_previous_action;
    // SIG_DFL and SIG_IGN share the handler word with a handler taking siginfo, whatever the flags.
    if (previous.sa_handler == SIG_IGN) {
        // An ignored signal stays ignored when it was sent; a fault cannot be ignored (the kernel
        // would have ended the process), so it takes the default action below.
        if (info == nullptr || info->si_code <= 0) return;
    } else if (previous.sa_handler != SIG_DFL) {
        if ((previous.sa_flags & SA_SIGINFO) != 0)
            previous.sa_sigaction(signal, info, context);
        else
            previous.sa_handler(signal);
        return;
    }
    // The default action: restore it and raise again, so the process ends as it would have (a
    // returned fault would strike again; a sent signal needs the raise).
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

// Whether the guard owns the fault at `at` (a page of a registered mapping that it could fill).
bool guard_catch(uintptr_t at) {
    if (at == 0) return false;
    for (std::atomic<ViewportSidecarMapping*>& slot : guard_slots) {
        ViewportSidecarMapping* mapping = slot.load(std::memory_order_seq_cst);
        if (mapping == nullptr) continue;
        const uintptr_t start = reinterpret_cast<uintptr_t>(mapping->data);
        if (at < start || at - start >= mapping->size) continue;
        // Zeros over the lost page; the faulting read runs again and finds them.
        void* page = reinterpret_cast<void*>(at & ~(guard_page_size - 1));
        if (::mmap(page, size_t(guard_page_size), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            return false;
        viewport_mapping_fault(*mapping);
        return true;
    }
    return false;
}

void guard_on_bus(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    guard_handlers_running.fetch_add(1, std::memory_order_seq_cst);
    // Only a read beyond the end of a mapped file; a sent signal carries no fault address.
    const bool caught =
        guard_catch(info && info->si_code == BUS_ADRERR ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    // Done with the table before the previous action, which may not return.
    guard_handlers_running.fetch_sub(1, std::memory_order_seq_cst);
    errno = saved_errno;
    if (!caught) guard_chain(signal, info, context);
}

void guard_install() {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) guard_page_size = uintptr_t(page);
    struct sigaction action{};
    action.sa_sigaction = guard_on_bus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &guard_previous_action);
    // A child forked while a handler ran on another thread has no such thread: no handler runs
    // there, and its mappings must not wait for one.
    ::pthread_atfork(nullptr, nullptr, [] { guard_handlers_running.store(0, std::memory_order_seq_cst); });
}

// Waits until no handler that could still see what was just taken out of the table runs.
void guard_wait_for_handlers() {
    while (guard_handlers_running.load(std::memory_order_seq_cst) != 0) ::sched_yield();
}

void guard_register(ViewportSidecarMapping* mapping) {
    std::call_once(guard_installed, guard_install);
    for (std::atomic<ViewportSidecarMapping*>& slot : guard_slots) {
        ViewportSidecarMapping* expected = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(expected, mapping, std::memory_order_seq_cst))
            return;
    }
}

void guard_unregister(ViewportSidecarMapping* mapping) {
    for (std::atomic<ViewportSidecarMapping*>& slot : guard_slots) {
        ViewportSidecarMapping* expected = mapping;
        if (slot.load(std::memory_order_relaxed) == mapping &&
            slot.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) {
            guard_wait_for_handlers();
            return;
        }
    }
}

}  // namespace

void (*viewport_files_checked_hook)() = nullptr;

void ViewportSidecarMapping::link_failure_flag(std::atomic<uint8_t>* flag) const {
    // A handler may be raising the flag linked before: the old flag may go only once it is done.
    if (failure_flag_.exchange(flag, std::memory_order_seq_cst) != nullptr) guard_wait_for_handlers();
}

void viewport_mapping_fault(ViewportSidecarMapping& mapping) {
    mapping.truncated_.store(1, std::memory_order_release);
    if (std::atomic<uint8_t>* flag = mapping.failure_flag_.load(std::memory_order_acquire))
        flag->store(1, std::memory_order_release);
}

ViewportSidecarMapping::~ViewportSidecarMapping() {
    // Only mappings made by `map_viewport_sidecar` (with a descriptor) were registered.
    if (descriptor >= 0) guard_unregister(this);
    if (address != reinterpret_cast<void*>(~uintptr_t(0))) ::munmap(address, size_t(size));
    if (descriptor >= 0) ::close(descriptor);
}

bool ViewportSidecarMapping::intact() const {
    if (truncated()) return false;
    if (descriptor < 0) return true;
    struct stat info;
    return ::fstat(descriptor, &info) == 0 && info.st_size >= 0 && uint64_t(info.st_size) >= size;
}

void ViewportSidecarMapping::release_pages() const {
    if (address != reinterpret_cast<void*>(~uintptr_t(0))) ::madvise(address, size_t(size), MADV_DONTNEED);
}

bool ViewportSidecarMapping::read_file_bytes(const uint8_t* begin, uint64_t length, uint8_t* out) const {
    if (descriptor < 0 || begin < data || uint64_t(begin - data) > size || length > size - uint64_t(begin - data))
        return false;
    uint64_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(descriptor, out + done, size_t(length - done), off_t(uint64_t(begin - data) + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += uint64_t(got);
    }
    return true;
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
    guard_register(mapping.get());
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
