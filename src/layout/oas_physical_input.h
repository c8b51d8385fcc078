#pragma once
// The OASIS reader's view of a file: the bytes of an underlying stream, with the two validation
// sums of the format kept over every byte that passes.
#include <cstdint>
#include <string>
#include <utility>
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
    uint64_t known_size() const override { return source_.known_size(); }

    // Where the source stood while a reader of this stream had taken `handed` bytes: the source is
    // read ahead in chunks, and what a load may create is measured by the source's position.
    uint64_t source_position_at(uint64_t handed) const {
        return source_position_in(fetches_, handed, source_.position());
    }
    // The same from a copy of the chunks fetched (see copy_fetches); `none` where none was.
    static uint64_t source_position_in(const std::vector<std::pair<uint64_t, uint64_t>>& fetches, uint64_t handed,
                                       uint64_t none);
    // The chunks fetched that the bytes from `from` to `to` lie in, for source_position_in.
    void copy_fetches(uint64_t from, uint64_t to, std::vector<std::pair<uint64_t, uint64_t>>& out) const;

    // The CRC-32 and the byte sum of everything read so far (bytes peeked at do not count yet).
    uint32_t crc32_value() {
        settle();
        return accumulators_[0].value;
    }
    uint32_t checksum32_value() {
        settle();
        return accumulators_[1].value;
    }

  private:
    // Adds the bytes read since the last call to both sums.
    void settle();

    InputStream& source_;
    Accumulator accumulators_[2] = {{1, 0}, {2, 0}};
    // Bytes fetched from the source ahead of the reader. Only bytes read count in the sums, so the
    // sums and positions are those of a byte-by-byte read.
    std::vector<uint8_t> chunk_;
    uint64_t handed_ = 0;
    uint64_t chunk_start_ = 0;  // the offset of the chunk's first byte
    uint64_t settled_ = 0;      // the bytes in the sums
    // Bytes of earlier chunks handed out to be peeked at and not yet read, from `carried_start_`.
    std::vector<uint8_t> carried_;
    uint64_t carried_start_ = 0;
    // A failure of the source met while reading ahead, reported when the reader gets there.
    bool held_ = false;
    std::string held_message_;
    // For each chunk fetched: the bytes fetched up to its end and the source's position after it.
    std::vector<std::pair<uint64_t, uint64_t>> fetches_;
    uint64_t fetched_ = 0;
};

}  // namespace velt::layout
