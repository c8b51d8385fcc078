#include "core/memory_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace velt {

namespace {

constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();

// The start of a small system file (at most 4095 bytes), empty when it cannot be read.
std::string system_file_head(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    size_t done = 0;
    while (done < sizeof buffer - 1) {
        const ssize_t got = ::read(fd, buffer + done, sizeof buffer - 1 - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
    }
    ::close(fd);
    return std::string(buffer, done);
}

// The leading decimal number of `text`, or `unknown` ("max" and anything else that is not one).
uint64_t leading_number(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return unknown;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 ? uint64_t(value) : unknown;
}

// "MemAvailable" of /proc/meminfo in bytes.
uint64_t available_system_memory() {
    const std::string info = system_file_head("/proc/meminfo");
    const size_t at = info.find("MemAvailable:");
    if (at == std::string::npos) return unknown;
    size_t digits = at + std::strlen("MemAvailable:");
    while (digits < info.size() && info[digits] == ' ') ++digits;
    const uint64_t kib = leading_number(info.substr(digits, 32));
    return kib == unknown || kib > unknown / 1024 ? unknown : kib * 1024;
}

// The room left under the control group's memory limit (version 2, else version 1).
uint64_t control_group_room() {
    uint64_t limit = leading_number(system_file_head("/sys/fs/cgroup/memory.max"));
    uint64_t usage = leading_number(system_file_head("/sys/fs/cgroup/memory.current"));
    if (limit == unknown) {
        limit = leading_number(system_file_head("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
        usage = leading_number(system_file_head("/sys/fs/cgroup/memory/memory.usage_in_bytes"));
    }
    if (limit == unknown) return unknown;
    if (usage == unknown) return limit;
    return usage >= limit ? 0 : limit - usage;
}

// The room left under a resource limit, given what the process holds of it now.
uint64_t limit_room(int resource, uint64_t held) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unknown;
    const uint64_t bound = uint64_t(limit.rlim_cur);
    return held >= bound ? 0 : bound - held;
}

// The process's virtual size in bytes (first field of /proc/self/statm, in pages).
uint64_t virtual_size() {
    const uint64_t pages = leading_number(system_file_head("/proc/self/statm"));
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages == unknown || page <= 0 || pages > unknown / uint64_t(page)) return 0;
    return pages * uint64_t(page);
}

}  // namespace

uint64_t usable_memory() {
    uint64_t room = available_system_memory();
    if (room == unknown) {
        const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) room = uint64_t(pages) * uint64_t(page);
    }
    room = std::min(room, control_group_room());
    const uint64_t held = virtual_size();
    room = std::min(room, limit_room(RLIMIT_AS, held));
    room = std::min(room, limit_room(RLIMIT_DATA, held));
    return room;
}

bool memory_fits(uint64_t bytes) {
    constexpr uint64_t always = uint64_t(64) << 20;
    return bytes <= always || bytes <= usable_memory();
}

std::string memory_size_text(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes) / 1000.0;
    size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace velt
