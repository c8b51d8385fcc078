#pragma once
// Builder of native files of versions 1 to 6 for tests: legacy varints (LEB128, every integer
// folded with its low bit), strings, the header, records at known locations and the file tables.
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class Kvx6Bytes {
  public:
    struct Listed {
        uint64_t location;
        bool is_explicit;
        std::string name;
        std::string version;
    };

    explicit Kvx6Bytes(uint16_t version, uint64_t grid = 100, uint64_t tolerance = 500) : version_(version) {
        bytes_.assign("DORNKVX\0", 8);
        bytes_.push_back(static_cast<char>(version & 0xFF));
        bytes_.push_back(static_cast<char>(version >> 8));
        bytes_.append(16, '\0');
        unsigned_varint(grid);
        unsigned_varint(tolerance);
    }

    uint64_t here() const { return bytes_.size(); }

    Kvx6Bytes& byte(uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }
    Kvx6Bytes& raw_varint(uint64_t value) {
        do {
            uint8_t low = value & 0x7F;
            value >>= 7;
            byte(value ? low | 0x80 : low);
        } while (value);
        return *this;
    }
    Kvx6Bytes& unsigned_varint(uint64_t value) { return raw_varint(value << 1); }
    Kvx6Bytes& signed_varint(int64_t value) {
        return raw_varint(value >= 0 ? uint64_t(value) << 1 : (uint64_t(-(value + 1)) + 1) << 1 | 1);
    }
    Kvx6Bytes& string(const std::string& text) {
        unsigned_varint(text.size());
        bytes_ += text;
        return *this;
    }
    Kvx6Bytes& real(double value) {
        uint64_t bits;
        static_assert(sizeof bits == sizeof value);
        __builtin_memcpy(&bits, &value, sizeof bits);
        for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(bits >> (8 * i)));
        return *this;
    }
    // The object header of this version: names, then (version 6) no properties.
    Kvx6Bytes& header_without_properties() {
        string("");
        if (version_ >= 2) string("");
        if (version_ >= 6) unsigned_varint(0);
        return *this;
    }

    std::vector<Listed> components;
    std::vector<Listed> technologies;
    // Bytes of the stream's own object header; the default holds no properties.
    std::string root_header;

    // The whole file: records, tables and root header, with size and table offset patched in.
    std::string finish() {
        std::string out = bytes_;
        Kvx6Bytes tail(version_);
        tail.bytes_.clear();
        tail.unsigned_varint(components.size());
        for (const Listed& c : components) tail.unsigned_varint(c.location).byte(c.is_explicit).string(c.name);
        tail.unsigned_varint(technologies.size());
        for (const Listed& t : technologies)
            tail.unsigned_varint(t.location).byte(t.is_explicit).string(t.name).string(t.version);
        if (root_header.empty()) {
            tail.header_without_properties();
        } else {
            tail.bytes_ += root_header;
        }
        uint64_t table_offset = out.size();
        out += tail.bytes_;
        set_u64(out, 10, out.size());
        set_u64(out, 18, table_offset);
        return out;
    }

    static void set_u64(std::string& bytes, size_t offset, uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }

    const std::string& bytes() const { return bytes_; }

  private:
    uint16_t version_;
    std::string bytes_;
};

}  // namespace test_support
