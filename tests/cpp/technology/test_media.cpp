/*
 * Checks a container with two medium slots, optical at index 0 and electrical at index 1, in
 * comparison, text, JSON and native kvx form. The cases build a value with `pair`, send it through
 * a writer and compare what the reader gives back, at times into a target that already holds a
 * medium, so that leftovers would show. Tests that read media first declare a MediumPrototype and
 * keep it in scope. An ErrorHandler keeps its state between calls, so a check of its message or
 * level depends on the calls made before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../hex_text.h"
#include "base/properties.h"
#include "record_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"
#include "technology/medium.h"

namespace test_media {

using namespace velt;
using test_support::ByteMedium;
using test_support::hex;
using test_support::MediumPrototype;

namespace {

std::shared_ptr<ByteMedium> medium(std::string bytes) { return std::make_shared<ByteMedium>(std::move(bytes)); }

// Either argument may be null, which leaves that slot empty. The objects are shared with the
// caller, not copied, so tests can compare slot pointers with the ones passed in.
Media pair(std::shared_ptr<Medium> optical, std::shared_ptr<Medium> electrical) {
    Media media;
    media.media = {std::move(optical), std::move(electrical)};
    return media;
}

}  // namespace

TEST(Media, CountGetAndEquality) {
    auto optical = medium("glass");
    auto electrical = medium("oxide");
    EXPECT_EQ(Media().count(), 0u);
    EXPECT_EQ(pair(optical, electrical).count(), 2u);
    Media only_optical = pair(optical, nullptr);
    EXPECT_EQ(only_optical.get(0), optical);
    // An empty electrical slot falls back to the optical medium. The reverse does not hold: with
    // only an electrical medium, get(0) stays null.
    EXPECT_EQ(only_optical.get(1), optical);
    EXPECT_EQ(only_optical.get(2), nullptr);
    Media only_electrical = pair(nullptr, electrical);
    EXPECT_EQ(only_electrical.get(0), nullptr);
    EXPECT_EQ(only_electrical.get(1), electrical);
    EXPECT_EQ(pair(optical, electrical).get(7), nullptr);

    EXPECT_TRUE(Media() == Media());
    EXPECT_FALSE(only_optical == Media());
    EXPECT_FALSE(Media() == only_optical);
    // Two separate objects with the same bytes are equal, so the comparison goes by content and
    // not by pointer.
    EXPECT_TRUE(pair(medium("glass"), nullptr) == only_optical);
    EXPECT_FALSE(pair(medium("glass2"), nullptr) == only_optical);
    EXPECT_FALSE(pair(optical, medium("x")) == pair(optical, medium("y")));
    EXPECT_FALSE(only_electrical == only_optical);

    Media copy = pair(optical, electrical).copy();
    EXPECT_NE(copy.media[0], optical);
    EXPECT_TRUE(copy == pair(optical, electrical));
    // Plain copying shares the medium objects, while copy() above makes new ones with equal
    // content.
    Media shared = only_optical;
    EXPECT_EQ(shared.media[0], optical);
}

TEST(Media, TextForms) {
    auto optical = medium("glass");
    auto electrical = medium("oxide");
    EXPECT_EQ(pair(optical, nullptr).to_string(true), "ByteMedium('glass')");
    EXPECT_EQ(pair(optical, nullptr).to_string(false), "ByteMedium glass");
    // An optical medium alone prints as the medium itself; once the electrical slot is filled,
    // braces and keys tell the slots apart.
    EXPECT_EQ(pair(nullptr, electrical).to_string(true), "{\"electrical\": ByteMedium('oxide')}");
    EXPECT_EQ(pair(optical, electrical).to_string(true),
              "{\"optical\": ByteMedium('glass'), \"electrical\": ByteMedium('oxide')}");
    EXPECT_EQ(Media().to_string(true), "{}");
}

TEST(Media, JsonRecords) {
    MediumPrototype prototype;
    ErrorHandler error;
    StoreDocument store(error);
    auto optical = medium("glass");
    optical->ensure_properties().entries["n"] = {1.5};
    nlohmann::json value = Media::to_json(pair(optical, nullptr), store, error);
    EXPECT_EQ(value["optical"]["type"], 6);
    EXPECT_EQ(value["optical"]["type_version"], "0.0");
    EXPECT_EQ(value["optical"]["medium"], "glass");
    EXPECT_TRUE(value["electrical"].is_null());
    Media back;
    // The null written for the electrical slot has to clear this medium, or the comparison below
    // fails.
    back.media[1] = medium("stale");
    Media::from_json(back, value, store, error);
    EXPECT_EQ(error.level, 0) << error.message;
    EXPECT_TRUE(back == pair(optical, nullptr));
    ASSERT_TRUE(back.media[0]->properties);
    EXPECT_EQ(*back.media[0]->properties, *optical->properties);

    nlohmann::json empty = Media::to_json(Media(), store, error);
    EXPECT_EQ(empty, nlohmann::json::parse(R"({"optical": null, "electrical": null})"));

    // A medium without properties reads back without a Properties object.
    nlohmann::json plain = medium_to_json(store, medium("air"), error);
    EXPECT_TRUE(plain["properties"].is_null());
    EXPECT_FALSE(medium_from_json(store, plain, error)->properties);

    // A medium that cannot write itself.
    auto broken = medium("x");
    // With this flag set the medium gives no bytes, and the writer answers with JSON null plus an
    // error on the handler.
    broken->fail = true;
    EXPECT_TRUE(medium_to_json(store, broken, error).is_null());
    EXPECT_EQ(error.message, "Error in object serialization.");
}

TEST(Media, JsonReadingFailures) {
    MediumPrototype prototype;
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json good = medium_to_json(store, medium("glass"), error);

    nlohmann::json other = good;
    other["type"] = 7;
    EXPECT_FALSE(medium_from_json(store, other, error));
    EXPECT_EQ(error.message, "Expected type 'Medium', found 'LayerSpec'.");

    ErrorHandler unbuilt;
    nlohmann::json wrong = good;
    wrong["medium"] = 42;
    EXPECT_FALSE(medium_from_json(store, wrong, unbuilt));
    EXPECT_EQ(unbuilt.message, "Error in object deserialization.");

    // Both slots are read before the caller looks at the handler.
    ErrorHandler both;
    Media media;
    // The electrical slot is filled although the optical one failed, and the error of the first
    // slot is still there afterwards.
    Media::from_json(media, {{"optical", wrong}, {"electrical", good}}, store, both);
    EXPECT_FALSE(media.media[0]);
    EXPECT_TRUE(media.media[1]);
    EXPECT_EQ(both.message, "Error in object deserialization.");

    // Missing keys and wrong kinds throw.
    EXPECT_ANY_THROW(Media::from_json(media, {{"optical", nullptr}}, store, error));
    EXPECT_ANY_THROW(Media::from_json(media, nlohmann::json::array(), store, error));
    // The key may hold null, as for a medium without properties, but it may not be missing.
    nlohmann::json no_properties = good;
    no_properties.erase("properties");
    EXPECT_ANY_THROW(medium_from_json(store, no_properties, error));
    EXPECT_ANY_THROW(medium_from_json(store, nlohmann::json("glass"), error));
}

TEST(Media, NativePairsShareMediaRecords) {
    MediumPrototype prototype;
    auto optical = medium(std::string(200, 'g'));  // a two-byte count
    auto electrical = medium("oxide");
    ErrorHandler error;
    KvxContainer writer(error);
    ByteBuffer first, second, empty;
    // The media records go to the writer's own output; the pair buffer gets only a mask byte and
    // the locations. Bit 0 of the mask stands for optical and bit 1 for electrical, so both give 3
    // and optical alone gives 1.
    Media::write_kvx(writer, first, pair(optical, electrical), error);
    size_t size = writer.output.size();
    Media::write_kvx(writer, second, pair(optical, nullptr), error);
    EXPECT_EQ(writer.output.size(), size);  // each medium once per stream
    Media::write_kvx(writer, empty, Media(), error);
    EXPECT_EQ(hex(empty), "00");
    EXPECT_EQ(static_cast<uint8_t>(first[0]), 3);
    EXPECT_EQ(static_cast<uint8_t>(second[0]), 1);
    // The medium record: type byte, properties location, count varint, then the bytes.
    uint64_t location = writer.written_objects.at(optical->object_id()).location;
    std::string record = writer.bytes().substr(location, 4);
    EXPECT_EQ(static_cast<uint8_t>(record[0]), 6);
    writer.close(error);
    ASSERT_EQ(error.level, 0) << error.message;

    KvxContainer reader(writer.bytes(), error);
    const std::pair<ByteBuffer, Media> cases[] = {
        {first, pair(optical, electrical)}, {second, pair(optical, nullptr)}, {empty, Media()}};
    for (const auto& [bytes, expected] : cases) {
        // The pair record is put behind the closed stream and the reader moved to that point, so
        // the locations inside the pair still lead back to the media records in front of it.
        reader.input = ByteReader(writer.bytes() + bytes);
        reader.input.seek(writer.bytes().size());
        Media media;
        media.media[0] = medium("stale");
        ASSERT_TRUE(Media::read_kvx(media, reader, error)) << error.message;
        EXPECT_TRUE(media == expected) << hex(bytes);
        EXPECT_EQ(reader.input.remaining(), 0u);
    }
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST(Media, NativeFailures) {
    MediumPrototype prototype;
    // A medium without bytes: an error, no record and no location for it.
    auto broken = medium("x");
    broken->fail = true;
    ErrorHandler error;
    KvxContainer writer(error);
    size_t size = writer.output.size();
    // Location 0 is the failure result. The size was taken after the writer was built, so only
    // output from this call could change it.
    EXPECT_EQ(writer.write_object(std::shared_ptr<Medium>(broken), error), 0u);
    EXPECT_EQ(error.message, "Error in object serialization.");
    EXPECT_EQ(writer.output.size(), size);
    EXPECT_EQ(writer.written_objects.count(broken->object_id()), 0u);

    // A location that cannot be read ends the pair at once, leaving the later slot alone.
    ErrorHandler read_error;
    KvxContainer good_writer(read_error);
    ByteBuffer record;
    auto electrical = medium("oxide");
    // The record names both media, so a reader that went on after the first failure would replace
    // `kept`.
    Media::write_kvx(good_writer, record, pair(medium("bad"), electrical), read_error);
    good_writer.close(read_error);
    KvxContainer reader(good_writer.bytes(), read_error);
    reader.input = ByteReader(good_writer.bytes() + record);
    reader.input.seek(good_writer.bytes().size());
    Media media;
    auto kept = medium("kept");
    media.media[1] = kept;
    EXPECT_FALSE(Media::read_kvx(media, reader, read_error));
    EXPECT_EQ(media.media[1], kept);

    // Unknown locations and truncated pairs.
    ErrorHandler unknown;
    // Mask 1 promises an optical medium, and 0x7f is its location, which the reader does not know.
    reader.input = ByteReader(std::string("\x01\x7f", 2));
    EXPECT_FALSE(Media::read_kvx(media, reader, unknown));
    EXPECT_EQ(unknown.message, "Medium not found in data: unknown location 0x7f");
    ErrorHandler cut;
    // Mask 2 promises an electrical location, but the input ends after the mask.
    reader.input = ByteReader(std::string("\x02", 1));
    EXPECT_FALSE(Media::read_kvx(media, reader, cut));
    EXPECT_EQ(cut.level, ErrorHandler::Error);
}

}  // namespace test_media
