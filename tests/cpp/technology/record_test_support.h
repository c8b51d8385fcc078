#pragma once
// Pieces shared by the record tests of the technology classes.
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/kvx_stream.h"
#include "store/kvx_container.h"
#include "core/config.h"
#include "core/hash.h"
#include "technology/medium.h"

namespace test_support {

// The record side of a native stream without properties locations, over given bytes (read) or
// collecting records (write), with the class versions set by the test.
struct RecordStream : velt::KvxStream {
    explicit RecordStream(int mode = Read) : velt::KvxStream(mode) { with_properties = false; }
    explicit RecordStream(std::string bytes) : RecordStream(Read) { input = velt::ByteReader(std::move(bytes)); }
    void close(velt::ErrorHandler&) override {}
    std::set<std::string> components(bool, velt::ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<velt::Component>> load_components(bool, velt::ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<velt::Component>> load_component(const std::string&, velt::ErrorHandler&) override {
        return {};
    }
    std::set<std::pair<std::string, std::string>> technologies(bool, velt::ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<velt::Technology>> load_technologies(bool, velt::ErrorHandler&) override {
        return {};
    }
    std::vector<std::shared_ptr<velt::Technology>> load_technology(const std::string&, const std::string&,
                                                                   velt::ErrorHandler&) override {
        return {};
    }
};

// A medium over a byte string: its JSON value is the string, its serialised form the bytes. A
// medium with `fail` set yields neither.
class ByteMedium : public velt::Medium {
  public:
    std::string bytes;
    bool fail = false;

    explicit ByteMedium(std::string bytes_ = {}) : bytes(std::move(bytes_)) {}

    std::string to_string(bool repr) const override { return (repr ? "ByteMedium('" : "ByteMedium ") + bytes + (repr ? "')" : ""); }
    std::shared_ptr<velt::Medium> copy(bool) const override { return std::make_shared<ByteMedium>(bytes); }
    bool equals(const std::shared_ptr<velt::Medium>& other) const override {
        if (other.get() == this) return true;
        auto same = std::dynamic_pointer_cast<ByteMedium>(other);
        return same && same->bytes == bytes;
    }
    uint64_t hash() const override {
        uint64_t seed = 0;
        for (unsigned char c : bytes) velt::hash_combine(seed, c);
        return seed;
    }
    bool to_json(nlohmann::json& out) const override {
        if (fail) return false;
        out = bytes;
        return true;
    }
    std::shared_ptr<velt::Medium> from_json(const nlohmann::json& value) const override {
        if (!value.is_string()) return nullptr;
        return std::make_shared<ByteMedium>(value.get<std::string>());
    }
    bool to_bytes(std::string& out) const override {
        if (fail) return false;
        out = bytes;
        return true;
    }
    std::shared_ptr<velt::Medium> from_bytes(const std::string& data) const override {
        if (data == "bad") return nullptr;
        return std::make_shared<ByteMedium>(data);
    }
};

// Installs a ByteMedium prototype for the life of the object.
struct MediumPrototype {
    std::shared_ptr<velt::Medium> saved = velt::config.medium_prototype;
    MediumPrototype() { velt::config.medium_prototype = std::make_shared<ByteMedium>(); }
    ~MediumPrototype() { velt::config.medium_prototype = saved; }
};

// A record written beside a stream that holds the records it refers to (media, masks,
// specifications), and read back from there.
struct WrittenRecord {
    std::string stream_bytes;
    velt::ByteBuffer record;
};

template <class T>
WrittenRecord write_beside(const std::shared_ptr<T>& object, velt::ErrorHandler& error) {
    velt::KvxContainer writer(error);
    WrittenRecord written;
    T::write_kvx(writer, written.record, object, error);
    writer.close(error);
    written.stream_bytes = writer.bytes();
    return written;
}

template <class T>
std::shared_ptr<T> read_beside(const WrittenRecord& written, velt::ErrorHandler& error) {
    velt::KvxContainer reader(written.stream_bytes, error);
    reader.input = velt::ByteReader(written.stream_bytes + written.record);
    reader.input.seek(written.stream_bytes.size());
    return T::read_kvx(reader, error);
}

}  // namespace test_support
