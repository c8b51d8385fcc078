#include "layout/oas_physical_input.h"

#include <zlib.h>

#include <algorithm>

namespace velt::layout {

namespace {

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

bool OasPhysicalInput::read_raw(uint8_t* buffer, uint64_t count, uint64_t& got,
                                ErrorHandler& error) {
    if (!source_.read(buffer, count, got, error)) return false;
    for (Accumulator& accumulator : accumulators_) accumulate(accumulator, buffer, got);
    return true;
}

}  // namespace velt::layout
