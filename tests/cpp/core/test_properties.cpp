/*
 * Checks how lists of values kept under names are printed, compared, stored as binary records in a
 * KvxContainer and turned into JSON and back. Sound data goes through a writer, its `close` and a
 * reader over the finished bytes, while odd or damaged records are appended to the writer's output
 * by hand. Both readers take integer 0 for an unknown kind of value and keep the first of two
 * lists under one name. A refused binary record gives a null pointer plus a level or message in
 * the ErrorHandler, whereas JSON can also throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/json_records.h"
#include "base/properties.h"
#include "core/config.h"
#include "store/kvx_container.h"

namespace test_properties {

namespace {

using velt::PropertyList;
using velt::PropertyScalar;
using velt::PropertyValue;

// Lists are assigned by key, so of two entries with one key the last stays here, while the readers
// under test keep the first. Keys come in as C strings and end at their first NUL.
std::shared_ptr<velt::Properties> make(std::initializer_list<std::pair<const char*, PropertyList>> entries) {
    auto properties = std::make_shared<velt::Properties>();
    for (const auto& [key, list] : entries) properties->entries[key] = list;
    return properties;
}

TEST(Properties, TextForms) {
    velt::Properties empty;
    EXPECT_EQ(empty.to_string(true), "Properties()");
    EXPECT_EQ(empty.to_string(false), "Properties with 0 values");

    auto one = make({{"new_value", {int64_t{123}}}});
    EXPECT_EQ(one->to_string(true), "Properties(**{\"new_value\": 123})");
    EXPECT_EQ(one->to_string(false), "Properties with 1 value");

    // An integral double prints without a decimal point, so 3.0 and the integer 3 look alike
    // although they do not compare equal. In strings the quote and the backslash get a backslash,
    // while the newline and each byte beyond ASCII become a hex escape, which keeps the text plain
    // ASCII.
    const struct {
        PropertyList list;
        const char* text;
    } lists[] = {
        {{}, "Properties(**{\"k\": []})"},
        {{std::vector<PropertyScalar>{int64_t{1}, int64_t{2}}}, "Properties(**{\"k\": [1, 2]})"},
        {{int64_t{1}, std::vector<PropertyScalar>{int64_t{2}, int64_t{3}}}, "Properties(**{\"k\": [1, [2, 3]]})"},
        {{3.0}, "Properties(**{\"k\": 3})"},
        {{std::string("q\"\\\n\xc3\xa9")}, "Properties(**{\"k\": b\"q\\\"\\\\\\x0a\\xc3\\xa9\"})"},
    };
    for (const auto& c : lists) EXPECT_EQ(make({{"k", c.list}})->to_string(true), c.text);
}

TEST(Properties, EqualityByKindAndContent) {
    // The kind counts before the value: the double 3.0 is not the integer 3.
    EXPECT_FALSE(*make({{"a", {3.0}}}) == *make({{"a", {int64_t{3}}}}));
    // The order of insertion plays no part, and doubles compare by value and not by bits, so 0.0
    // equals -0.0.
    EXPECT_TRUE(*make({{"a", {0.0}}, {"b", {int64_t{1}}}}) == *make({{"b", {int64_t{1}}}, {"a", {-0.0}}}));
    // NaN differs from itself, so even an exact copy of a list that holds one is unequal to it.
    auto with_nan = make({{"a", {std::nan("")}}});
    EXPECT_FALSE(*with_nan == *velt::Properties::copy(*with_nan));
}

TEST(Properties, GdsPropertyAppends) {
    // The slot starts out null, so the first call has to create the Properties. The second call
    // has the same arguments and still adds a value: repeats are neither merged nor replaced.
    std::shared_ptr<velt::Properties> slot;
    velt::properties_add_gds_property(slot, 5, "ab");
    velt::properties_add_gds_property(slot, 5, "ab");
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->entries["S_GDS_PROPERTY"].size(), 2u);
}

// Writes one Properties record to a stream without properties locations and returns its bytes.
std::string record_bytes(const std::shared_ptr<velt::Properties>& properties, bool with_properties) {
    velt::ErrorHandler error;
    velt::KvxContainer stream(error);
    stream.with_properties = with_properties;
    stream.with_config = false;
    uint64_t location = stream.write_object(properties, error);
    // The first object comes right after the header, and the stream is not closed, so cutting at
    // `location` leaves the bytes of this one record.
    EXPECT_EQ(location, velt::KvxContainer::header_size);
    return stream.bytes().substr(location);
}

TEST(PropertiesRecords, WorkedGdsPropertyBytes) {
    std::shared_ptr<velt::Properties> properties;
    velt::properties_add_gds_property(properties, 5, "ab");
    // The length is given because the record holds a NUL, which would otherwise end the string
    // early. The literal is split before "ab" because a and b are hex digits and would be read as
    // part of the escape in front of them.
    std::string expected = std::string("\x02\x00\x01\x0eS_GDS_PROPERTY\x01\x04\x02\x01\x0a\x03\x02" "ab", 27);
    EXPECT_EQ(record_bytes(properties, true), expected);
    // The two forms differ by the second byte alone, which is there only with `with_properties`
    // set.
    EXPECT_EQ(record_bytes(properties, false), expected.substr(0, 1) + expected.substr(2));
}

std::shared_ptr<velt::Properties> round_trip(const std::shared_ptr<velt::Properties>& properties,
                                             velt::ErrorHandler& error) {
    // One handler collects the errors of both writing and reading, so callers check it once. The
    // bytes are copied after `close`, so the reader gets a finished container.
    velt::KvxContainer writer(error);
    uint64_t location = writer.write_object(properties, error, true);
    writer.close(error);
    velt::KvxContainer reader(std::make_shared<const std::string>(writer.bytes()), error);
    return reader.read_object<velt::Properties>(location, error);
}

TEST(PropertiesRecords, RoundTripKeepsEveryKind) {
    // The lowest integer here is one above the int64 minimum, whose digits without the sign fit no
    // signed literal. The key made of three bytes is passed on as a C string, so only its first
    // byte is stored; the value beside it keeps its leading NUL, being a string with a length.
    auto properties = make({
        {"int", {int64_t{0}, int64_t{-9223372036854775807}, std::numeric_limits<int64_t>::max()}},
        {"double", {2.5, -0.0}},
        {std::string("\xff\x00k", 3).c_str(), {std::string("\x00\xfe", 2)}},
        {"array", {std::vector<PropertyScalar>{int64_t{1}, 2.5, std::string("x")}}},
        {"empty", {}},
    });
    velt::ErrorHandler error;
    auto back = round_trip(properties, error);
    ASSERT_EQ(error.level, 0) << error.message;
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *properties);
}

// An empty list is written, as the type byte and a count of 0, yet it reads back as null with no
// error raised. Callers therefore have to take null at error level 0 as "no properties" and not as
// a failure.
TEST(PropertiesRecords, EmptyReadsAsNoProperties) {
    velt::ErrorHandler error;
    EXPECT_EQ(record_bytes(std::make_shared<velt::Properties>(), false), std::string("\x02\x00", 2));
    EXPECT_FALSE(round_trip(std::make_shared<velt::Properties>(), error));
    EXPECT_EQ(error.level, 0);
}

// Builds a readable stream holding one hand-made record body after the Properties frame.
std::shared_ptr<velt::Properties> read_body(const std::string& body, velt::ErrorHandler& error) {
    velt::KvxContainer writer(error);
    // The location is where the next byte will go, so it has to be taken before the append.
    uint64_t location = writer.output.size();
    writer.output.append(std::string("\x02\x00", 2) + body);
    // The append bypasses `write_object`, so the object and the version of its type are entered by
    // hand before the close. A type without a version entry counts as version 0, as the circle in
    // a later test shows.
    writer.written_objects[velt::ObjectId{1}] = {location, velt::PropertiesTag};
    writer.type_versions[velt::PropertiesTag] = 1;
    writer.close(error);
    velt::KvxContainer reader(std::make_shared<const std::string>(writer.bytes()), error);
    return reader.read_object<velt::Properties>(location, error);
}

TEST(PropertiesRecords, OddKindsAndDuplicateKeys) {
    velt::ErrorHandler error;
    // Two entries with key "a": kinds 0 and 5 read as 0, array element kind 4 reads as 0; the
    // first list of "a" wins.
    std::string body("\x02" "\x01" "a" "\x03\x00\x05\x04\x01\x04" "\x01" "a" "\x01\x01\x02", 14);
    auto properties = read_body(body, error);
    ASSERT_TRUE(properties) << error.message;
    // Unknown kinds have no bytes after the kind itself: the three values are 00, 05 and 04 01 04.
    // If the reader skipped a byte for one of them, the second entry would no longer start at its
    // key length.
    PropertyList expected = {int64_t{0}, int64_t{0}, std::vector<PropertyScalar>{int64_t{0}}};
    EXPECT_EQ(properties->entries.at("a"), expected);
}

TEST(PropertiesRecords, KeysEndAtTheFirstNul) {
    velt::ErrorHandler error;
    // Keys "a\0x" and "a" name the same entry, as a writer (of C strings) would have written
    // them; string values are bytes and keep theirs.
    static const char bytes[] = "\x02" "\x03" "a\0x" "\x01\x03\x03" "b\0c" "\x01" "a" "\x01\x01\x02";
    // `sizeof` counts the NUL that closes the literal, so one is taken off. The length is needed
    // because the body has NULs inside.
    std::string body(bytes, sizeof bytes - 1);
    auto properties = read_body(body, error);
    ASSERT_TRUE(properties) << error.message;
    // The first key has three bytes and is cut to "a", which makes the second entry a duplicate,
    // so its integer is dropped and the string stays.
    ASSERT_EQ(properties->entries.size(), 1u);
    PropertyList expected = {std::string("b\0c", 3)};
    EXPECT_EQ(properties->entries.at("a"), expected);
}

// The counts are read from the record and can be far larger than the bytes behind them, so memory
// cannot be reserved by them up front. The last body announces a key of 5 bytes and has 2.
TEST(PropertiesRecords, DamagedRecordsFailWithoutHugeAllocations) {
    const std::string bodies[] = {
        std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 9),            // absurd entry count
        std::string("\x01\x01" "a" "\xfe\xff\xff\xff\xff\xff\xff\x7f", 10),  // absurd value count
        std::string("\x01\x01" "a" "\x01\x04\xfe\xff\xff\xff\xff\xff\xff\x7f", 11),  // array count
        std::string("\x01\x05" "ab", 4),                                      // key cut short
    };
    for (const std::string& body : bodies) {
        // Each body gets a new handler, since a level left by the one before would hide a body
        // that raised no error.
        velt::ErrorHandler error;
        EXPECT_FALSE(read_body(body, error)) << body.size();
        EXPECT_EQ(error.level, 2) << body.size();
    }
}

TEST(PropertiesRecords, WrongTypeAndNewerVersionAreRefused) {
    velt::ErrorHandler error;
    velt::KvxContainer writer(error);
    uint64_t location = writer.output.size();
    writer.output.append(std::string("\x0d\x00", 2));
    // No version is entered for the circle, which is why the message below says 0. The upper limit
    // in that message is the newest Properties version the reader accepts.
    writer.written_objects[velt::ObjectId{1}] = {location, velt::CircleTag};
    writer.close(error);
    velt::KvxContainer reader(std::make_shared<const std::string>(writer.bytes()), error);
    EXPECT_FALSE(reader.read_object<velt::Properties>(location, error, false, "Properties"));
    EXPECT_EQ(error.message, "Expected type 'Properties <= 1' , found 'Circle == 0'.");
    // The same reader is asked again for the same location. The refused read left its mark there,
    // so the second one is taken for an object that contains itself; another try needs a new
    // reader.
    velt::ErrorHandler again;
    EXPECT_FALSE(reader.read_object<velt::Properties>(location, again, false, "Properties"));
    EXPECT_EQ(again.message, "Properties at 0x" + velt::hex_text(location) +
                                 " is self-referencing. Invalid file.");
}

TEST(PropertiesJson, FormAndReading) {
    std::shared_ptr<velt::Properties> properties;
    velt::properties_add_gds_property(properties, 5, "ab");
    nlohmann::json json = velt::Properties::to_json(*properties);
    // The default nlohmann object sorts its keys, so the text does not depend on the order in
    // which `to_json` sets them.
    EXPECT_EQ(json.dump(),
              "{\"data\":[{\"name\":\"S_GDS_PROPERTY\",\"values\":[{\"value\":[{\"value\":5,"
              "\"variant\":\"int64\"},{\"value\":\"ab\",\"variant\":\"string\"}],\"variant\":"
              "\"array\"}]}],\"type\":2,\"type_version\":\"0.0\"}");
    velt::ErrorHandler error;
    auto back = velt::Properties::from_json(json, error);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == *properties);

    // JSON differs from the binary record here: an empty list comes back as an empty object and
    // not as null.
    auto empty = velt::Properties::from_json(velt::Properties::to_json(velt::Properties()), error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());

    // A known but wrong type gives null and a message, even with null `data`. A number that can be
    // no type at all, such as 1e300, throws instead.
    EXPECT_FALSE(velt::Properties::from_json({{"type", 13}, {"data", nullptr}}, error));
    EXPECT_EQ(error.message, "Expected type 'Properties', found 'Circle'.");
    velt::ErrorHandler huge;
    EXPECT_THROW(velt::Properties::from_json({{"type", 1e300}, {"data", nullptr}}, huge), std::runtime_error);
}

TEST(PropertiesJson, UnknownVariantsAndDuplicates) {
    nlohmann::json json = nlohmann::json::parse(R"({"type": 2.7, "data": [
        {"name": "a", "values": [{"variant": "other"},
                                 {"variant": "array", "value": [{"variant": "x", "value": 1}]}]},
        {"name": "a", "values": [{"variant": "int64", "value": 7}]}]})");
    velt::ErrorHandler error;
    auto properties = velt::Properties::from_json(json, error);
    ASSERT_TRUE(properties);
    // An unknown variant gives 0 whether its value is missing, as in the first, or present, as in
    // the array element with 1. The later list with 7 is dropped as a duplicate.
    PropertyList expected = {int64_t{0}, std::vector<PropertyScalar>{int64_t{0}}};
    EXPECT_EQ(properties->entries.at("a"), expected);
    // The type is right but `data` is missing, and this throws instead of setting the handler.
    EXPECT_THROW(velt::Properties::from_json({{"type", 2}}, error), nlohmann::json::exception);
}

TEST(PropertiesJson, TypeTagIsANumberOfOneByte) {
    // Fractions are cut off before the range check, so 255.9 still passes as 255 while 256 is
    // refused.
    const struct {
        nlohmann::json type;
        unsigned tag;
    } cases[] = {{2, 2}, {2.9, 2}, {0, 0}, {255, 255}, {255.9, 255}};
    for (const auto& c : cases)
        EXPECT_EQ(velt::json_type_tag({{"type", c.type}}), c.tag) << c.type.dump();
    // Numbers no byte holds are refused, never wrapped onto a type they do not name.
    const nlohmann::json refused[] = {258, 258.5, -254.0, -1, 9999, 256, 1e300,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::infinity(), uint64_t(1) << 63};
    // Kept to their low byte, 258 and -254 would both become 2, the type of Properties, and a
    // wrong file would be read as one.
    for (const auto& type : refused) {
        try {
            velt::json_type_tag({{"type", type}});
            ADD_FAILURE() << type.dump();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("names no known type"), std::string::npos) << e.what();
        }
    }
    // Text is refused by the JSON library with its own exception, even when it spells a valid
    // number.
    EXPECT_THROW(velt::json_type_tag({{"type", "2"}}), nlohmann::json::type_error);
}

TEST(ConfigBlock, DefaultBytes) {
    velt::Config saved = velt::config;
    // The configuration is shared by the whole process and may have been changed before, so the
    // defaults are set before the stream is built.
    velt::config = velt::Config();
    velt::ErrorHandler error;
    velt::KvxContainer stream(error);
    std::string block;
    ASSERT_TRUE(stream.write_config(block, error));
    std::string expected = "\x88\x01\xa8\x0d";  // signed varints of 100 and 500
    // Doubles are stored lowest byte first: 20.0 is 0x4034000000000000, so 0x34 and 0x40 come
    // last.
    expected += std::string("\x00\x00\x00\x00\x00\x00\x34\x40", 8);  // 20.0
    expected += std::string("\x00\x00\x00", 3);
    EXPECT_EQ(block, expected);
    velt::config = saved;
}

}  // namespace

}  // namespace test_properties
