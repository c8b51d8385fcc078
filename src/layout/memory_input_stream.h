#pragma once
// An input stream over bytes already in memory (layout bytes built by tests and fuzz inputs).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "layout/layout_stream.h"

namespace velt::layout {

class MemoryInputStream : public InputStream {
  public:
    // With `sized`, the stream tells its size, as a file does.
    explicit MemoryInputStream(std::string bytes, bool sized = false) : bytes_(std::move(bytes)), sized_(sized) {}

    uint64_t known_size() const override { return sized_ ? bytes_.size() : 0; }

    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler&) override {
        got = std::min<uint64_t>(count, bytes_.size() - offset_);
        if (got > 0) std::memcpy(buffer, bytes_.data() + offset_, got);
        offset_ += got;
        return true;
    }

  private:
    std::string bytes_;
    uint64_t offset_ = 0;
    bool sized_ = false;
};

}  // namespace velt::layout
