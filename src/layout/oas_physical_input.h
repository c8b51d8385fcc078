#pragma once
// The OASIS reader's view of a file: the bytes of an underlying stream, with the two validation
// sums of the format kept over every byte that passes.
#include <cstdint>

#include "layout/layout_stream.h"

namespace velt::layout {

class OasPhysicalInput : public InputStream {
  public:
    // One running validation value: scheme 1 is CRC-32, scheme 2 the byte sum modulo 2^32.
    struct Accumulator {
        int32_t scheme;
        uint32_t value;
    };

    explicit OasPhysicalInput(InputStream& source) : source_(source) {}

    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) override;

    // The CRC-32 and the byte sum of everything pulled through so far.
    uint32_t crc32_value() const { return accumulators_[0].value; }
    uint32_t checksum32_value() const { return accumulators_[1].value; }

  private:
    InputStream& source_;
    Accumulator accumulators_[2] = {{1, 0}, {2, 0}};
};

}  // namespace velt::layout
