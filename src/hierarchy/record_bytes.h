#pragma once
// The record side of a native stream kept in memory, holding only records (no properties, no
// configuration): the bytes that stand for an object in a content key.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/kvx_stream.h"

namespace velt {

class RecordBytes : public KvxStream {
  public:
    RecordBytes() : KvxStream(Write) {
        with_properties = false;
        with_config = false;
    }
    void close(ErrorHandler&) override {}
    std::set<std::string> components(bool, ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<Component>> load_components(bool, ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<Component>> load_component(const std::string&, ErrorHandler&) override {
        return {};
    }
    std::set<std::pair<std::string, std::string>> technologies(bool, ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<Technology>> load_technologies(bool, ErrorHandler&) override { return {}; }
    std::vector<std::shared_ptr<Technology>> load_technology(const std::string&, const std::string&,
                                                             ErrorHandler&) override {
        return {};
    }
};

// The records of `object` (and of what it refers to); false when a writer reported an error.
template <class T>
bool record_bytes(const std::shared_ptr<T>& object, std::string& bytes) {
    ErrorHandler error;
    RecordBytes stream;
    stream.write_object(object, error);
    if (error.failed()) return false;
    bytes = stream.bytes();
    return true;
}

}  // namespace velt
