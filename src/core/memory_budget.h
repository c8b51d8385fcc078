#pragma once
// The memory this process may still take, for the requests whose size a file or a caller chooses
// (delay lines, flattened hierarchies): they are refused with their size before anything is
// reserved, rather than ending in the system's out-of-memory killer.
#include <cstdint>
#include <string>

namespace velt {

// Bytes this process may still take: the least of the memory the system can give without swapping
// ("MemAvailable"), the room left under the control group's limit, and the room left under the
// address-space and data-size limits. UINT64_MAX when the system tells none of them.
uint64_t usable_memory();

// True when `bytes` fit in usable_memory(); requests up to 64 MiB always fit (no look is taken).
bool memory_fits(uint64_t bytes);

// A size for messages: "512 bytes", "1.5 MB", "16.0 GB" (powers of 1000, one decimal).
std::string memory_size_text(uint64_t bytes);

}  // namespace velt
