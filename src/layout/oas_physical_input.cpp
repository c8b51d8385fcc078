/*
 * Reads the source in chunks ahead of the reader, while the CRC-32 and the byte sum advance only
 * over bytes already read. read_raw hands out the current chunk and fetches the next once that one
 * is used up; settle brings the sums up to position() and has to run before a chunk is dropped,
 * because it sums from the chunk itself. Each fetch that brings bytes also records where the
 * source then stood, for the two lookups at the end.
 */
#include "layout/oas_physical_input.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace velt::layout {

namespace {

constexpr uint64_t read_ahead = 65536;

void accumulate(OasPhysicalInput::Accumulator& accumulator, const uint8_t* data, uint64_t count) {
    if (accumulator.scheme == 1) {
        uLong crc = accumulator.value;
        while (count > 0) {
            // zlib takes the length as a 32-bit uInt, so a longer run goes in pieces, each
            // continuing from the CRC before it.
            uInt piece = static_cast<uInt>(std::min<uint64_t>(count, 0xFFFFFFFFu));
            crc = ::crc32(crc, data, piece);
            data += piece;
            count -= piece;
        }
        accumulator.value = static_cast<uint32_t>(crc);
    } else if (accumulator.scheme == 2) {
        uint32_t sum = accumulator.value;
        for (uint64_t i = 0; i < count; ++i) sum += data[i];
        accumulator.value = sum;
    }
}

}  // namespace

void OasPhysicalInput::settle() {
    const uint64_t read = position();
    // Carried bytes precede the current chunk, and a CRC depends on order, so they are summed
    // first.
    if (settled_ < chunk_start_ && settled_ < read) {
        const uint64_t end = std::min(read, chunk_start_);
        for (Accumulator& accumulator : accumulators_)
            accumulate(accumulator, carried_.data() + (settled_ - carried_start_), end - settled_);
        settled_ = end;
    }
    if (settled_ >= chunk_start_) carried_.clear();
    if (read > settled_) {
        for (Accumulator& accumulator : accumulators_)
            accumulate(accumulator, chunk_.data() + (settled_ - chunk_start_), read - settled_);
        settled_ = read;
    }
}

bool OasPhysicalInput::read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) {
    got = 0;
    if (handed_ == chunk_.size() && count > 0) {
        settle();
        // Bytes handed out only to be peeked at are summed once read.
        const uint64_t from = std::max(settled_, chunk_start_);
        // If 65536 bytes were handed out but only 65530 read, the last 6 move to carried_ with
        // carried_start_ 65530. When carried_ already holds bytes, `from` is the chunk's start, so
        // the append leaves no gap.
        if (from < chunk_start_ + chunk_.size()) {
            if (carried_.empty()) carried_start_ = from;
            carried_.insert(carried_.end(), chunk_.begin() + ptrdiff_t(from - chunk_start_), chunk_.end());
        }
        chunk_start_ += chunk_.size();
        chunk_.clear();
        if (held_) {
            held_ = false;
            error.error(held_message_);
            return false;
        }
        chunk_.resize(read_ahead);
        handed_ = 0;
        uint64_t arrived = 0;
        ErrorHandler ahead;
        const bool ok = source_.read(chunk_.data(), read_ahead, arrived, ahead);
        chunk_.resize(arrived);
        if (arrived > 0) {
            fetched_ += arrived;
            fetches_.emplace_back(fetched_, source_.position());
        }
        if (!ok) {
            if (arrived == 0) {
                error.error(ahead.message);
                return false;
            }
            // The bytes that arrived before the failure are handed out first; the message waits
            // for the next fetch.
            held_ = true;
            held_message_ = ahead.message;
        }
    }
    got = std::min<uint64_t>(count, chunk_.size() - handed_);
    if (got > 0) std::memcpy(buffer, chunk_.data() + handed_, got);
    handed_ += got;
    return true;
}

uint64_t OasPhysicalInput::source_position_in(const std::vector<std::pair<uint64_t, uint64_t>>& fetches,
                                              uint64_t handed, uint64_t none) {
    // The first chunk reaching byte `handed` - 1 was the last one fetched by then.
    auto fetch = std::lower_bound(fetches.begin(), fetches.end(), handed,
                                  [](const std::pair<uint64_t, uint64_t>& entry, uint64_t h) { return entry.first < h; });
    // With chunks ending at 65536 and 131072, `handed` 65536 finds the first and 65537 the second.
    if (fetch == fetches.end()) return fetches.empty() ? none : fetches.back().second;
    return fetch->second;
}

void OasPhysicalInput::copy_fetches(uint64_t from, uint64_t to, std::vector<std::pair<uint64_t, uint64_t>>& out) const {
    auto less = [](const std::pair<uint64_t, uint64_t>& entry, uint64_t h) { return entry.first < h; };
    auto first = std::lower_bound(fetches_.begin(), fetches_.end(), from, less);
    auto last = std::lower_bound(first, fetches_.end(), to, less);
    // The chunk that reaches `to` is included, so that looking up `to` in the copy finds it.
    out.assign(first, last == fetches_.end() ? last : last + 1);
}

}  // namespace velt::layout
