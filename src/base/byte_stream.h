#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "base/record_fwd.h"

namespace velt {

// Unsigned integers in little- or big-endian byte order at a byte address (char or uint8_t
// storage alike), so they hold on any host and need no alignment. The fixed widths are one
// unaligned load or store (and a byte swap where the host's order differs); `load_le`/`load_be`
// take any width up to 8.
inline uint64_t load_le(const void* at, unsigned n) {
    const auto* p = static_cast<const unsigned char*>(at);
    uint64_t value = 0;
    for (unsigned i = n; i-- > 0;) value = (value << 8) | p[i];
    return value;
}
inline uint64_t load_be(const void* at, unsigned n) {
    const auto* p = static_cast<const unsigned char*>(at);
    uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) value = (value << 8) | p[i];
    return value;
}

namespace byte_order {
template <class U>
constexpr U swapped(U value) {
    if constexpr (sizeof(U) == 2) return __builtin_bswap16(value);
    else if constexpr (sizeof(U) == 4) return __builtin_bswap32(value);
    else return __builtin_bswap64(value);
}
// `value` in the byte order `order`, from the host's order or back.
template <std::endian order, class U>
constexpr U as(U value) {
    if constexpr (std::endian::native == order) return value;
    else return swapped(value);
}
template <std::endian order, class U>
inline U load(const void* at) {
    U value;
    std::memcpy(&value, at, sizeof value);
    return as<order>(value);
}
template <std::endian order, class U>
inline void store(void* at, U value) {
    value = as<order>(value);
    std::memcpy(at, &value, sizeof value);
}
}  // namespace byte_order

inline uint16_t load_le16(const void* at) { return byte_order::load<std::endian::little, uint16_t>(at); }
inline uint32_t load_le32(const void* at) { return byte_order::load<std::endian::little, uint32_t>(at); }
inline uint64_t load_le64(const void* at) { return byte_order::load<std::endian::little, uint64_t>(at); }
inline uint16_t load_be16(const void* at) { return byte_order::load<std::endian::big, uint16_t>(at); }
inline uint32_t load_be32(const void* at) { return byte_order::load<std::endian::big, uint32_t>(at); }
inline uint64_t load_be64(const void* at) { return byte_order::load<std::endian::big, uint64_t>(at); }

inline void store_le(void* at, uint64_t value, unsigned n) {
    auto* p = static_cast<unsigned char*>(at);
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void store_be(void* at, uint64_t value, unsigned n) {
    auto* p = static_cast<unsigned char*>(at);
    for (unsigned i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(value >> (8 * (n - 1 - i)));
}
inline void store_le16(void* at, uint16_t value) { byte_order::store<std::endian::little>(at, value); }
inline void store_le32(void* at, uint32_t value) { byte_order::store<std::endian::little>(at, value); }
inline void store_le64(void* at, uint64_t value) { byte_order::store<std::endian::little>(at, value); }
inline void store_be16(void* at, uint16_t value) { byte_order::store<std::endian::big>(at, value); }
inline void store_be32(void* at, uint32_t value) { byte_order::store<std::endian::big>(at, value); }
inline void store_be64(void* at, uint64_t value) { byte_order::store<std::endian::big>(at, value); }

// Appends the `n` low bytes of `value` in little-endian order to a byte container (a string or a
// vector of char or uint8_t).
template <class Bytes>
inline void append_le(Bytes& out, uint64_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<typename Bytes::value_type>(value >> (8 * i)));
}

inline void write_byte(ByteBuffer& out, uint8_t value) { out.push_back(static_cast<char>(value)); }

inline void write_u64_le(ByteBuffer& out, uint64_t value) {
    char bytes[8];
    store_le64(bytes, value);
    out.append(bytes, 8);
}

inline void write_double(ByteBuffer& out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    write_u64_le(out, bits);
}

// Read cursor over an in-memory byte string or a seekable input stream (a file). Reading past
// the end yields zero bytes and leaves the reader failed; callers check `failed()` (or
// `remaining()` before trusting a count).
class ByteReader {
  public:
    ByteReader() : data_(std::make_shared<const std::string>()) {}
    explicit ByteReader(std::string bytes)
        : data_(std::make_shared<const std::string>(std::move(bytes))), size_(data_->size()) {}
    explicit ByteReader(std::shared_ptr<const std::string> bytes)
        : data_(std::move(bytes)), size_(data_->size()) {}
    // Reads from a stream; its length is measured once here. A stream that cannot be measured
    // gives an empty, failed reader.
    explicit ByteReader(std::shared_ptr<std::istream> stream) : stream_(std::move(stream)) {
        stream_->seekg(0, std::ios::end);
        std::streamoff end = stream_->tellg();
        stream_->seekg(0, std::ios::beg);
        if (end < 0 || !*stream_) {
            failed_ = true;
            stream_->clear();
            size_ = 0;
        } else {
            size_ = static_cast<uint64_t>(end);
        }
    }

    uint8_t read_byte() {
        uint8_t value = 0;
        read(&value, 1);
        return value;
    }

    // Copies n bytes; on a short read the missing bytes are zero and the reader fails.
    void read(void* target, size_t n) {
        uint64_t available = remaining();
        size_t take = n < available ? n : static_cast<size_t>(available);
        size_t got = take;
        if (take) {
            if (stream_) {
                stream_->read(static_cast<char*>(target), static_cast<std::streamsize>(take));
                got = static_cast<size_t>(stream_->gcount());
                if (got < take) stream_->clear();
            } else {
                std::memcpy(target, data_->data() + pos_, take);
            }
        }
        if (got < n) {
            std::memset(static_cast<char*>(target) + got, 0, n - got);
            failed_ = true;
        }
        pos_ += got;
    }

    // A string of n bytes, or an empty string and a failed reader when fewer remain. Nothing is
    // reserved before the length has been checked against the data.
    std::string read_bytes(uint64_t n) {
        if (n > remaining()) {
            seek(size_);
            failed_ = true;
            return {};
        }
        if (!stream_) {
            std::string out(data_->data() + pos_, static_cast<size_t>(n));
            pos_ += n;
            return out;
        }
        std::string out(static_cast<size_t>(n), '\0');
        read(out.data(), static_cast<size_t>(n));
        return out;
    }

    uint64_t read_u64_le() {
        uint8_t bytes[8];
        read(bytes, 8);
        return load_le64(bytes);
    }

    double read_double() {
        uint64_t bits = read_u64_le();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    void seek(uint64_t position) {
        if (position > size_) {
            position = size_;
            failed_ = true;
        }
        pos_ = position;
        if (stream_) {
            stream_->clear();
            stream_->seekg(static_cast<std::streamoff>(pos_), std::ios::beg);
        }
    }
    // Reads stop at `limit` (the end of a stream's record area) as if the data ended there.
    void set_limit(uint64_t limit) {
        if (limit < size_) size_ = limit;
    }
    uint64_t tell() const { return pos_; }
    uint64_t size() const { return size_; }
    uint64_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }
    bool failed() const { return failed_; }
    void set_failed() { failed_ = true; }

  private:
    std::shared_ptr<const std::string> data_;
    std::shared_ptr<std::istream> stream_;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    bool failed_ = false;
};

// Append-only output of a native stream, in memory or into a seekable output stream (a file).
// Only the fixed-size header is ever rewritten, through `patch`.
class ByteSink {
  public:
    ByteSink() = default;
    explicit ByteSink(std::shared_ptr<std::ostream> stream) : stream_(std::move(stream)), file_(true) {
        if (!*stream_) failed_ = true;
    }

    void append(const std::string& bytes) {
        if (file_) {
            if (stream_ && !failed_) {
                stream_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                if (!*stream_) failed_ = true;
            }
        } else {
            memory_ += bytes;
        }
        size_ += bytes.size();
    }

    // Overwrites bytes already written at `offset` and returns to the end.
    void patch(uint64_t offset, const std::string& bytes) {
        if (offset + bytes.size() > size_) {
            failed_ = true;
            return;
        }
        if (!file_) {
            memory_.replace(static_cast<size_t>(offset), bytes.size(), bytes);
            return;
        }
        if (failed_ || !stream_) return;
        stream_->seekp(static_cast<std::streamoff>(offset), std::ios::beg);
        stream_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        stream_->seekp(0, std::ios::end);
        if (!*stream_) failed_ = true;
    }

    void flush() {
        if (stream_ && !failed_) {
            stream_->flush();
            if (!*stream_) failed_ = true;
        }
    }

    uint64_t size() const { return size_; }
    bool failed() const { return failed_; }
    bool in_memory() const { return !file_; }
    // The bytes written so far (in-memory sinks only).
    const std::string& content() const { return memory_; }
    // Lets the output go (a file closes when its last holder lets go).
    void release() { stream_.reset(); }

  private:
    std::string memory_;
    std::shared_ptr<std::ostream> stream_;
    bool file_ = false;
    uint64_t size_ = 0;
    bool failed_ = false;
};

}  // namespace velt
