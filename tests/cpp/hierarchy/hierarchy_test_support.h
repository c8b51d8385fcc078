#pragma once
// Pieces shared by the tests of ports and terminals.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../technology/record_test_support.h"
#include "base/kvx_stream.h"
#include "core/config.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace hierarchy_test {

// Restores the global configuration when the test leaves its scope.
struct ConfigGuard {
    velt::Config saved = velt::config;
    ~ConfigGuard() { velt::config = saved; }
};

// The record of `object` as written into a stream without properties (after the records it
// refers to), and the whole stream.
template <class T>
std::string record_of(const std::shared_ptr<T>& object, std::string* stream_bytes = nullptr) {
    velt::ErrorHandler error;
    velt::KvxContainer writer(false, false, error);
    uint64_t location = writer.write_object(object, error);
    writer.close(error);
    if (stream_bytes) *stream_bytes = writer.bytes();
    return writer.bytes().substr(location);
}

// Writes the objects into one closed in-memory stream with properties and reads them back.
template <class T>
std::vector<std::shared_ptr<T>> kvx_round_trip(const std::vector<std::shared_ptr<T>>& objects,
                                               velt::ErrorHandler& error) {
    velt::KvxContainer writer(error);
    std::vector<uint64_t> locations;
    for (const auto& object : objects) locations.push_back(writer.write_object(object, error, true));
    writer.close(error);
    velt::KvxContainer reader(writer.bytes(), error);
    std::vector<std::shared_ptr<T>> result;
    for (uint64_t location : locations) result.push_back(reader.read_object<T>(location, error, true, "Object"));
    return result;
}

// Reads a record alone (locations it names are unknown): every shorter prefix must fail with an
// error; the whole record gives the reader's error about what it names, returned here.
template <class T>
std::string expect_truncations_fail(const std::string& record) {
    for (size_t n = 0; n < record.size(); ++n) {
        velt::ErrorHandler error;
        test_support::RecordStream stream(record.substr(0, n));
        EXPECT_FALSE(T::read_kvx(stream, error)) << n;
        EXPECT_TRUE(error.failed()) << n;
    }
    velt::ErrorHandler error;
    test_support::RecordStream stream(record);
    EXPECT_FALSE(T::read_kvx(stream, error));
    return error.message;
}

// A damaged JSON record loaded through the store: an empty result and an error containing
// `message`.
struct JsonDamage {
    const char* what;
    std::function<void(nlohmann::json&)> damage;
    std::string message;
};

template <class T>
void expect_store_reports(const nlohmann::json& record, const std::vector<JsonDamage>& cases) {
    for (const JsonDamage& c : cases) {
        nlohmann::json value = record;
        c.damage(value);
        velt::ErrorHandler error;
        velt::StoreDocument reader(error);
        reader.data["x"] = value;
        EXPECT_FALSE(reader.load_object<T>("x", true, "Object", error)) << c.what;
        EXPECT_TRUE(error.failed()) << c.what;
        EXPECT_NE(error.message.find(c.message), std::string::npos) << c.what << ": " << error.message;
    }
}

}  // namespace hierarchy_test
