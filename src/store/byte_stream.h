#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace velt {

// Records are built in plain byte strings and appended to their stream in one piece.
using ByteBuffer = std::string;

inline void write_byte(ByteBuffer& out, uint8_t value) { out.push_back(static_cast<char>(value)); }

inline void write_u64_le(ByteBuffer& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void write_double(ByteBuffer& out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    write_u64_le(out, bits);
}

// Read cursor over an in-memory byte string. Reading past the end yields zero bytes and leaves
// the reader failed; callers check `failed()` (or `remaining()` before trusting a count).
class ByteReader {
  public:
    ByteReader() : data_(std::make_shared<const std::string>()) {}
    explicit ByteReader(std::string bytes)
        : data_(std::make_shared<const std::string>(std::move(bytes))) {}
    explicit ByteReader(std::shared_ptr<const std::string> bytes) : data_(std::move(bytes)) {}

    // Reads stop at `limit` (the end of a stream's record area) as if the data ended there.
    void set_limit(uint64_t limit) { limit_ = limit < data_->size() ? static_cast<size_t>(limit) : data_->size(); }

    uint8_t read_byte() {
        if (pos_ >= end()) {
            failed_ = true;
            return 0;
        }
        return static_cast<uint8_t>((*data_)[pos_++]);
    }

    // Copies n bytes; on a short read the missing bytes are zero and the reader fails.
    void read(void* target, size_t n) {
        size_t available = pos_ < end() ? end() - pos_ : 0;
        size_t take = n < available ? n : available;
        if (take) std::memcpy(target, data_->data() + pos_, take);
        if (take < n) {
            std::memset(static_cast<char*>(target) + take, 0, n - take);
            failed_ = true;
        }
        pos_ += take;
    }

    // A string of n bytes, or an empty string and a failed reader when fewer remain.
    std::string read_bytes(uint64_t n) {
        if (n > remaining()) {
            pos_ = end();
            failed_ = true;
            return {};
        }
        std::string out(data_->data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return out;
    }

    uint64_t read_u64_le() {
        uint8_t bytes[8];
        read(bytes, 8);
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
        return value;
    }

    double read_double() {
        uint64_t bits = read_u64_le();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    void seek(uint64_t position) {
        if (position > data_->size()) {
            pos_ = data_->size();
            failed_ = true;
        } else {
            pos_ = static_cast<size_t>(position);
        }
    }
    uint64_t tell() const { return pos_; }
    uint64_t size() const { return data_->size(); }
    uint64_t remaining() const { return pos_ < end() ? end() - pos_ : 0; }
    bool failed() const { return failed_; }
    void set_failed() { failed_ = true; }
    const std::string& bytes() const { return *data_; }

  private:
    size_t end() const { return limit_ < data_->size() ? limit_ : data_->size(); }

    std::shared_ptr<const std::string> data_;
    size_t limit_ = static_cast<size_t>(-1);
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace velt
