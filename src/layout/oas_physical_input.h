#pragma once
// The OASIS reader's view of a file: the bytes of an underlying stream, with the two validation
// sums of the format kept over every byte that passes.
#include <cstdint>
#include <string>
#include <vector>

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

    // The CRC-32 and the byte sum of everything handed out so far.
    uint32_t crc32_value() {
        settle();
        return accumulators_[0].value;
    }
    uint32_t checksum32_value() {
        settle();
        return accumulators_[1].value;
    }

  private:
    // Adds the bytes handed out since the last call to both sums.
    void settle();

    InputStream& source_;
    Accumulator accumulators_[2] = {{1, 0}, {2, 0}};
    // Bytes fetched from the source ahead of the reader. Only bytes handed out count in the sums,
    // so the sums and positions are those of a byte-by-byte read.
    std::vector<uint8_t> chunk_;
    uint64_t handed_ = 0;
    uint64_t settled_ = 0;
    // A failure of the source met while reading ahead, reported when the reader gets there.
    bool held_ = false;
    std::string held_message_;
};

}  // namespace velt::layout
