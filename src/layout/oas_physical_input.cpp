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
    if (handed_ > settled_)
        for (Accumulator& accumulator : accumulators_)
            accumulate(accumulator, chunk_.data() + settled_, handed_ - settled_);
    settled_ = handed_;
}

bool OasPhysicalInput::read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) {
    got = 0;
    if (handed_ == chunk_.size() && count > 0) {
        settle();
        if (held_) {
            held_ = false;
            error.error(held_message_);
            return false;
        }
        chunk_.resize(read_ahead);
        handed_ = settled_ = 0;
        uint64_t arrived = 0;
        ErrorHandler ahead;
        const bool ok = source_.read(chunk_.data(), read_ahead, arrived, ahead);
        chunk_.resize(arrived);
        if (!ok) {
            if (arrived == 0) {
                error.error(ahead.message);
                return false;
            }
            held_ = true;
            held_message_ = ahead.message;
        }
    }
    got = std::min<uint64_t>(count, chunk_.size() - handed_);
    if (got > 0) std::memcpy(buffer, chunk_.data() + handed_, got);
    handed_ += got;
    return true;
}

}  // namespace velt::layout
