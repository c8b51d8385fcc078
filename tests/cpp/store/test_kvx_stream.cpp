/*
 * Exercises the kvx binary format at two levels: the variable-length integer and string encodings,
 * and whole streams written and read back through KvxContainer. A typical stream test writes
 * objects into an in-memory writer, closes it, takes its bytes, optionally patches them at known
 * offsets, and hands them to a reader whose constructor parses the header and trailer before any
 * record is loaded. The layout relied on is a 26-byte header with the total size at offset 10 and
 * the trailer offset at 18, then the records, then the trailer. Failures are reported through an
 * ErrorHandler, so tests compare exact message texts, often with a fresh handler for each failure.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "base/properties.h"
#include "core/config.h"
#include "store/kvx_container.h"
#include "technology/technology.h"
#include "../hex_text.h"

namespace test_kvx_stream {

using namespace velt;

namespace {

using test_support::hex;
using test_support::unhex;

// Sets nothing but name and version. Without Properties there is no dependency to write first,
// which is why tests can expect the record of such a technology at offset 26, right after the
// header.
std::shared_ptr<Technology> make_technology(const std::string& name, const std::string& version) {
    auto technology = std::make_shared<Technology>();
    technology->name = name;
    technology->version = version;
    return technology;
}

// The by-value parameter is moved into the shared buffer, so a caller passing a named string keeps
// its own copy and can go on patching it.
std::shared_ptr<const std::string> shared(std::string bytes) {
    return std::make_shared<const std::string>(std::move(bytes));
}

// Decodes eight little-endian bytes, starting from the most significant one at offset + 7. The
// cast to uint8_t stops bytes of 0x80 and above from sign-extending into the result. There is no
// bounds check, so offset + 8 must not exceed the size.
uint64_t u64_at(const std::string& bytes, size_t offset) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// Overwrites eight existing bytes, lowest first, the inverse of u64_at. The string is never grown,
// so the field must already exist.
void set_u64(std::string& bytes, size_t offset, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A closed in-memory stream holding one technology written explicitly.
std::string technology_stream(std::shared_ptr<Technology> technology) {
    ErrorHandler error;
    KvxContainer stream(error);
    stream.write_object(technology, error, true);
    stream.close(error);
    // EXPECT rather than ASSERT, because a fatal assertion expands to a plain return and cannot be
    // used in a function that returns a value.
    EXPECT_EQ(error.level, 0) << error.message;
    return stream.bytes();
}

// The process id in the name keeps test processes running at the same time from sharing a file.
std::filesystem::path temp_path(const char* name) {
    return std::filesystem::temp_directory_path() /
           (std::string("kelvara_kvx_") + std::to_string(::getpid()) + "_" + name);
}

}  // namespace

// The leading one bits of the first byte give the number of extra bytes, and each length starts
// counting where the shorter one ends. 200 takes two bytes: 200 - 128 = 72, whose low six bits (8)
// go into the first byte as 88 and the rest (1) into the second. The table sits on both sides of
// several length boundaries, such as 127/128 and 16511/16512. From 72624976668147840 on, FF is
// followed by the plain value in eight little-endian bytes, with nothing subtracted.
TEST(KvxVarint, UnsignedEncodings) {
    const std::pair<uint64_t, const char*> table[] = {
        {0, "00"},
        {1, "01"},
        {127, "7F"},
        {128, "80 00"},
        {129, "81 00"},
        {200, "88 01"},
        {16511, "BF FF"},
        {16512, "C0 00 00"},
        {2113663, "DF FF FF"},
        {2113664, "E0 00 00 00"},
        {270549120, "F0 00 00 00 00"},
        {4294967295ull, "F7 EF F7 FB 1D"},
        {72624976668147839ull, "FE FF FF FF FF FF FF FF"},
        {72624976668147840ull, "FF 80 40 20 10 08 04 02 01"},
        {1ull << 63, "FF 00 00 00 00 00 00 00 80"},
        {std::numeric_limits<uint64_t>::max(), "FF FF FF FF FF FF FF FF FF"},
    };
    for (const auto& [value, expected] : table) {
        ByteBuffer out;
        write_varint(out, value);
        EXPECT_EQ(hex(out), expected) << value;
        ByteReader in(out);
        EXPECT_EQ(read_varint(in), value);
        EXPECT_FALSE(in.failed());
    }
    ByteBuffer out;
    write_varint32(out, 0xFFFFFFFFu);
    EXPECT_EQ(hex(out), "F7 EF F7 FB 1D");
    // The nine-byte form is accepted for a value that would fit in one byte, so decoding does not
    // insist on the shortest encoding.
    ByteReader long_form(unhex("FF 05 00 00 00 00 00 00 00"));
    EXPECT_EQ(read_varint(long_form), 5u);
}

// The sign is kept in the lowest bit and the magnitude above it, and the result is written as an
// unsigned varint. So -1 becomes 1 * 2 + 1 = 3, and 64 becomes 128, the first value needing two
// bytes.
TEST(KvxVarint, SignedEncodings) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    const std::pair<int64_t, const char*> table[] = {
        {0, "00"},
        {1, "02"},
        {-1, "03"},
        {63, "7E"},
        {-63, "7F"},
        {64, "80 00"},
        {-64, "81 00"},
        {max, "FF FE FF FF FF FF FF FF FF"},
        {-max, "FF FF FF FF FF FF FF FF FF"},
    };
    for (const auto& [value, expected] : table) {
        ByteBuffer out;
        write_signed_varint(out, value);
        EXPECT_EQ(hex(out), expected) << value;
        ByteReader in(out);
        EXPECT_EQ(read_signed_varint(in), value);
    }
    // The magnitude of the smallest int64_t does not fit in 63 bits. It is written with the same
    // bytes as -max and therefore reads back as -max, one off from the input.
    ByteBuffer most_negative;
    write_signed_varint(most_negative, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(hex(most_negative), "FF FF FF FF FF FF FF FF FF");
    ByteReader back(most_negative);
    EXPECT_EQ(read_signed_varint(back), -max);
    // A sign bit with magnitude zero, a negative zero, decodes to plain 0.
    ByteReader one(unhex("01"));
    EXPECT_EQ(read_signed_varint(one), 0);
}

TEST(KvxVarint, Strings) {
    ByteBuffer out;
    write_string(out, "");
    EXPECT_EQ(hex(out), "00");
    // A length beyond the data fails the reader without reserving the length.
    ByteReader in(unhex("F7 EF F7 FB 1D 41"));
    EXPECT_EQ(read_string(in), "");
    EXPECT_TRUE(in.failed());
}

TEST(KvxStream, HeaderTrailerAndExplicitTable) {
    (void)velt::config.grid;  // the configuration writer lives with the record
    std::string bytes = technology_stream(make_technology("T", "1"));
    // Guards the fixed-offset reads below, which need the complete 26-byte header.
    ASSERT_GE(bytes.size(), 26u);
    // The explicit length 8 keeps the terminating zero byte, which is part of the identifier and
    // would be dropped by the plain C string constructor.
    EXPECT_EQ(bytes.substr(0, 8), std::string("DORNKVX\0", 8));
    EXPECT_EQ(hex(bytes.substr(8, 2)), "07 00");
    EXPECT_EQ(u64_at(bytes, 10), bytes.size());
    uint64_t trailer = u64_at(bytes, 18);
    ASSERT_LT(trailer, bytes.size());
    // The technology has no Properties: its record is the first, at 26.
    EXPECT_EQ(static_cast<uint8_t>(bytes[26]), TechnologyTag);
    std::string tail = bytes.substr(trailer);
    // Root location 0, 36 type versions, one object, then the explicit table 01 1A 0B.
    EXPECT_EQ(hex(tail.substr(0, 2)), "00 24");
    // Offset 38 is 2 + 36: the root location, the count, then one byte per type version. The
    // object table holds one entry, location 26 (1A) with type code 11 (0B), and the explicit
    // table at 41 repeats it.
    EXPECT_EQ(hex(tail.substr(38, 3)), "01 1A 0B");
    EXPECT_EQ(hex(tail.substr(41, 3)), "01 1A 0B");
    // The configuration block: grid 100, tolerance 500, 20.0 and three empty locations.
    ByteBuffer block;
    write_signed_varint(block, 100);
    write_signed_varint(block, 500);
    write_double(block, 20.0);
    block += std::string(3, '\0');
    // The block is preceded by its length. Here it is 2 + 2 + 8 + 3 = 15 bytes, and a length below
    // 128 is a one-byte varint, so a single char is enough.
    EXPECT_EQ(hex(tail.substr(44)), hex(std::string(1, char(block.size())) + block));
}

// Pins the little-endian field layout on a header assembled by hand: size 100 appears as 64 at
// offset 10 and trailer offset 90 as 5A at offset 18.
TEST(KvxStream, HeaderPatchBytes) {
    // Bytes 8 to 25 of a 100-byte stream whose trailer starts at byte 90.
    std::string header(26, '\0');
    header.replace(0, 8, std::string("DORNKVX\0", 8));
    header[8] = 7;
    set_u64(header, 10, 100);
    set_u64(header, 18, 90);
    EXPECT_EQ(hex(header.substr(8)),
              "07 00 64 00 00 00 00 00 00 00 5A 00 00 00 00 00 00 00");
}

TEST(KvxStream, RoundTripAndSharing) {
    auto properties = std::make_shared<Properties>();
    properties->entries["key"] = {int64_t{3}};
    auto a = make_technology("A", "1");
    auto b = make_technology("B", "2");
    a->properties = properties;
    b->properties = properties;
    ErrorHandler error;
    KvxContainer writer(error);
    uint64_t first = writer.write_object(a, error, true);
    uint64_t size = writer.output.size();
    // Writing the same object again returns the known location and adds no bytes to the output.
    EXPECT_EQ(writer.write_object(a, error, true), first);
    EXPECT_EQ(writer.output.size(), size);
    writer.write_object(b, error, true);
    // Equal content, distinct objects: two records.
    auto c = make_technology("A", "1");
    // Written without the explicit flag, so this record is in the stream but not in the explicit
    // table. That accounts for the counts of 2 and 3 further down.
    EXPECT_NE(writer.write_object(c, error), first);
    // The stream's own Properties are separate from those of the technologies and must be filled
    // before close to reach the reader.
    writer.ensure_properties().entries["root"] = {std::string("yes")};
    writer.close(error);
    ASSERT_EQ(error.level, 0) << error.message;

    KvxContainer reader(shared(writer.bytes()), error);
    ASSERT_EQ(error.level, 0) << error.message;
    ASSERT_EQ(reader.explicit_objects.size(), 2u);
    auto technologies = reader.load_technologies(true, error);
    ASSERT_EQ(technologies.size(), 2u);
    EXPECT_EQ(technologies[0]->name, "A");
    EXPECT_EQ(technologies[1]->name, "B");
    ASSERT_TRUE(technologies[0]->properties);
    // Compares pointers, not contents: the Properties object shared by both technologies must come
    // back as one shared object.
    EXPECT_EQ(technologies[0]->properties, technologies[1]->properties);
    ASSERT_TRUE(reader.properties);
    EXPECT_EQ(reader.properties->entries.count("root"), 1u);
    EXPECT_EQ(reader.load_technologies(false, error).size(), 3u);
    // The lookup by name and version covers non-explicit records too, so it finds both a and c.
    EXPECT_EQ(reader.load_technology("A", "1", error).size(), 2u);
    EXPECT_TRUE(reader.load_technology("Z", "1", error).empty());
    EXPECT_EQ(reader.technologies(true, error).size(), 2u);
    EXPECT_EQ(error.level, 0) << error.message;
}

// The explicit list follows the order in which objects are first flagged explicit, not the order
// of their records. Here b is flagged before a although a was written first, and flagging b again
// adds no second entry.
TEST(KvxStream, ExplicitListOrder) {
    auto a = make_technology("A", "1");
    auto b = make_technology("B", "1");
    ErrorHandler error;
    KvxContainer writer(error);
    uint64_t la = writer.write_object(a, error);  // first as a dependency
    uint64_t lb = writer.write_object(b, error, true);
    writer.write_object(a, error, true);
    writer.write_object(b, error, true);
    ASSERT_EQ(writer.explicit_objects.size(), 2u);
    EXPECT_EQ(writer.explicit_objects[0].location, lb);
    EXPECT_EQ(writer.explicit_objects[1].location, la);
}

TEST(KvxStream, CycleWritesLocationZero) {
    auto a = make_technology("A", "1");
    ErrorHandler error;
    KvxContainer writer(error);
    // Starts at a value that is neither 0 nor a likely location, so the later check proves that
    // the nested call returned 0.
    uint64_t inner = 1234;
    auto writer_fn = [&](KvxStream& s, ByteBuffer& out, const std::shared_ptr<Technology>& t,
                         ErrorHandler& e) {
        inner = s.write_object(t, e);  // the object refers back to itself
        Technology::write_kvx(s, out, t, e);
    };
    // While a's record is still being produced it has no location yet, so the nested write yields
    // 0 instead of recursing forever. The outer call still completes and places the record at 26.
    uint64_t location = writer.write_object_with(a, false, writer_fn, error);
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(location, 26u);
}

// A location listed as a component that already holds a technology (loaded through another
// record) is reported with read_base's text instead of giving no component silently.
TEST(KvxStream, ListedLocationHoldingAnotherClassIsReported) {
    std::string bytes = technology_stream(make_technology("T", "1"));
    const size_t trailer = static_cast<size_t>(u64_at(bytes, 18));
    // The record at 26 (0x1A) is listed with type code 11; list it as a component (26) instead.
    const std::string listed = unhex("1A 0B");
    // Searching from the trailer leaves the record itself alone. The pair occurs in the object
    // table and in the explicit table, and both type codes are changed, while the record's own
    // leading type byte stays 11.
    for (size_t at = bytes.find(listed, trailer); at != std::string::npos; at = bytes.find(listed, at + 2))
        bytes[at + 1] = 26;
    ErrorHandler error;
    KvxContainer reader(shared(bytes), error);
    ASSERT_EQ(error.level, 0) << error.message;
    // Loading the technology first puts an object of another class at location 26, which the
    // component calls below then run into.
    EXPECT_TRUE(reader.read_object<Technology>(26, error));
    // The explicit table keeps the listed type code (the object table now names the technology).
    ErrorHandler loading;
    EXPECT_TRUE(reader.load_components(true, loading).empty());
    EXPECT_EQ(loading.message, "Expected type 'Component <= 1' , found 'Technology == 0'.");
    ErrorHandler names;
    EXPECT_TRUE(reader.components(true, names).empty());
    EXPECT_TRUE(names.failed());
}

TEST(KvxStream, ReadObjectMessages) {
    std::string bytes = technology_stream(make_technology("T", "1"));
    {
        ErrorHandler error;
        KvxContainer reader(shared(bytes), error);
        // Location 0 means no object. With the required flag set it is an error, and the class
        // name passed in becomes part of the message.
        EXPECT_FALSE(reader.read_object<Properties>(0, error, true, "Properties"));
        EXPECT_EQ(error.message, "Properties required, but no location provided. Invalid kvx file.");
    }
    {
        ErrorHandler error;
        KvxContainer reader(shared(bytes), error);
        EXPECT_FALSE(reader.read_object<Technology>(0x1234, error, true));
        EXPECT_EQ(error.message, "Object not found in data: unknown location 0x1234");
    }
    {
        ErrorHandler error;
        KvxContainer reader(shared(bytes), error);
        EXPECT_FALSE(reader.read_object<Properties>(26, error, true, "Properties"));
        EXPECT_EQ(error.message, "Expected type 'Properties <= 1' , found 'Technology == 0'.");
        ErrorHandler again;
        // The failed read above leaves its mark on this reader: a second attempt at the same
        // location is reported as self-referencing instead of repeating the type mismatch. The
        // location is printed in hexadecimal, 26 as 0x1a.
        EXPECT_FALSE(reader.read_object<Properties>(26, again, true, "Properties"));
        EXPECT_EQ(again.message, "Properties at 0x1a is self-referencing. Invalid file.");
    }
    {
        ErrorHandler error;
        KvxContainer reader(shared(bytes), error);
        EXPECT_TRUE(reader.read_object<Technology>(26, error, true, "Technology"));
        // Once the location holds a loaded technology, asking for another class returns null with
        // no error, even though the object is required. Callers must therefore check the pointer
        // as well as the handler.
        EXPECT_FALSE(reader.read_object<Properties>(26, error, true, "Properties"));
        EXPECT_EQ(error.level, 0);
    }
}

TEST(KvxStream, ClassVersionCheck) {
    std::string bytes = technology_stream(make_technology("T", "1"));
    uint64_t trailer = u64_at(bytes, 18);
    // Entry 11 of the type-version table: root location byte, count byte, then codes 1..36.
    size_t entry = static_cast<size_t>(trailer) + 2 + (TechnologyTag - 1);
    bytes[entry] = 1;
    ErrorHandler error;
    KvxContainer reader(shared(bytes), error);
    // A class version that is too new does not stop the stream from opening. It is reported when a
    // record of that class is read.
    ASSERT_EQ(error.level, 0) << error.message;
    EXPECT_TRUE(reader.load_technologies(true, error).empty());
    EXPECT_EQ(error.message, "Expected type 'Technology <= 0' , found 'Technology == 1'.");
}

TEST(KvxStream, HeaderErrors) {
    std::string good = technology_stream(make_technology("T", "1"));
    uint64_t trailer = u64_at(good, 18);
    auto message = [](std::string bytes) {
        ErrorHandler error;
        KvxContainer reader(shared(std::move(bytes)), error);
        return error.message;
    };
    EXPECT_EQ(message(good.substr(0, 25)), "Invalid header size for kvx stream.");
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    EXPECT_EQ(message(bad_magic), "Invalid identifier in kvx stream header.");
    const std::pair<int, const char*> versions[] = {
        {0, "This kvx file was created with a beta version of kelvara and it is not supported by "
            "this release."},
        {6, "This kvx file does not support this function."},
        {8, "This kvx file was created with a more recent version of kelvara and cannot be loaded "
            "in this version."},
    };
    for (const auto& [version, expected] : versions) {
        std::string bytes = good;
        bytes[8] = static_cast<char>(version);
        EXPECT_EQ(message(bytes), expected);
    }
    // The size stored in the header must equal the actual length, so even one appended byte is
    // refused.
    std::string longer = good + "x";
    EXPECT_EQ(message(longer), "Invalid kvx stream size.");
    std::string count37 = good;
    // The count byte follows the one-byte root location. The table may hold at most 36 entries,
    // and 37 is refused.
    count37[trailer + 1] = 37;
    EXPECT_EQ(message(count37), "Invalid type version table size: corrupted or invalid file.");
    std::string past_end = good;
    set_u64(past_end, 18, good.size() + 5);
    EXPECT_EQ(message(past_end), "Unable to read header from kvx stream.");
    // A 26-byte stream whose trailer offset points at nothing readable.
    std::string bare = good.substr(0, 26);
    // The size field is corrected as well, so that the size check passes and the unreadable
    // trailer is what fails.
    set_u64(bare, 10, 26);
    set_u64(bare, 18, 26);
    EXPECT_EQ(message(bare), "Unable to read header from kvx stream.");
    // The unpatched stream gives no message, which shows that the failures above come from the
    // patches.
    EXPECT_EQ(message(good), "");
}

TEST(KvxStream, TypeVersionCountZeroAccepted) {
    // Root 0, count 0, no objects, no explicit entries, empty configuration block.
    std::string bytes(std::string("DORNKVX\0", 8) + std::string("\x07\x00", 2) + std::string(16, '\0'));
    // These five bytes are the whole trailer, which starts at 26 and makes the stream 31 bytes
    // long. Type codes without an entry in the version table keep version 0.
    bytes += unhex("00 00 00 00 00");
    set_u64(bytes, 10, bytes.size());
    set_u64(bytes, 18, 26);
    ErrorHandler error;
    KvxContainer reader(shared(bytes), error);
    EXPECT_EQ(error.level, 0) << error.message;
    for (uint8_t v : reader.type_versions) EXPECT_EQ(v, 0);
}

TEST(KvxStream, HugeTableCountsAreRefused) {
    std::string bytes(std::string("DORNKVX\0", 8) + std::string("\x07\x00", 2) + std::string(16, '\0'));
    // After a zero root and zero type versions, FF introduces a raw eight-byte count of 2^60 - 1
    // with no entries behind it. The count must be rejected against the remaining data before it
    // is used to size a table.
    bytes += unhex("00 00 FF FF FF FF FF FF FF FF 0F");  // 2^60-ish objects
    set_u64(bytes, 10, bytes.size());
    set_u64(bytes, 18, 26);
    ErrorHandler error;
    KvxContainer reader(shared(bytes), error);
    EXPECT_EQ(error.message, "Unable to read header from kvx stream.");
    EXPECT_TRUE(reader.location_table.empty());
}

// There are no expectations on the results, since some damage still leaves a readable stream. The
// test passes when every truncation and every altered byte is handled without a crash or an
// escaping exception.
TEST(KvxStream, DamagedBytesNeverCrash) {
    auto properties = std::make_shared<Properties>();
    properties->entries["k"] = {std::string("value"), std::vector<PropertyScalar>{1.5, int64_t{2}}};
    auto technology = make_technology("Name", "Version");
    technology->properties = properties;
    std::string good = technology_stream(technology);
    for (size_t cut = 0; cut < good.size(); ++cut) {
        std::string truncated = good.substr(0, cut);
        ErrorHandler error;
        KvxContainer reader(shared(truncated), error);
        // Records are loaded only if the constructor accepted the header and trailer, so damage
        // inside a record gets as far as the record readers.
        if (error.level == 0) reader.load_technologies(false, error);
    }
    // Starting at 10 keeps the identifier and version intact, because damage there would be
    // refused before the deeper parsing is reached. The three masks flip the lowest bit, the
    // highest bit and all bits of a byte.
    for (size_t i = 10; i < good.size(); ++i) {
        for (int flip : {0x01, 0x80, 0xFF}) {
            std::string damaged = good;
            damaged[i] = static_cast<char>(damaged[i] ^ flip);
            ErrorHandler error;
            KvxContainer reader(shared(damaged), error);
            if (error.level == 0) reader.load_technologies(false, error);
        }
    }
}

TEST(KvxStream, ByteFormsOfTheFlags) {
    auto technology = make_technology("T", "1");
    technology->ensure_properties().entries["p"] = {int64_t{1}};
    ErrorHandler error;
    // The technology does have Properties, but with both flags false they are left out and the
    // trailer offset stays 0.
    std::string none = kvx_bytes(technology, false, false, error);
    EXPECT_EQ(u64_at(none, 10), none.size());
    EXPECT_EQ(u64_at(none, 18), 0u);
    // Without Properties the record is its type code and the body: name and version, four empty
    // lists (layers, extrusions, ports, connections), no media and no parametric data; nothing
    // follows it.
    EXPECT_EQ(hex(none.substr(26)), "0B 01 54 01 31 00 00 00 00 00 00");
    // The same input must give identical bytes on every call.
    EXPECT_EQ(none, kvx_bytes(technology, false, false, error));
    ErrorHandler read_error;
    KvxContainer reader(shared(none), read_error);
    // A trailer offset of 0 makes these bytes unreadable as a stream: opening them reports an
    // error of level 2.
    EXPECT_EQ(read_error.level, 2);

    std::string properties_only = kvx_bytes(technology, true, false, error);
    uint64_t offset = u64_at(properties_only, 18);
    EXPECT_EQ(offset + 1, properties_only.size());  // the root location varint only
    std::string config_only = kvx_bytes(technology, false, true, error);
    EXPECT_EQ(u64_at(config_only, 18), 0u);
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST(KvxStream, CloseTwiceAndText) {
    ErrorHandler error;
    KvxContainer writer(error);
    EXPECT_EQ(writer.to_string(true), "KvxStream(..., 'w')");
    EXPECT_EQ(writer.to_string(false), "KvxStream in write mode");
    writer.close(error);
    std::string bytes = writer.bytes();
    // A second close must neither append another trailer nor raise an error. The writer holds no
    // objects, so this also shows that an empty stream can be opened again.
    writer.close(error);
    EXPECT_EQ(writer.bytes(), bytes);
    EXPECT_EQ(error.level, 0);
    KvxContainer reader(shared(bytes), error);
    EXPECT_EQ(reader.to_string(true), "KvxStream(..., 'r')");
    EXPECT_EQ(reader.to_string(false), "KvxStream in read mode");
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST(KvxStream, FilesAndDestructorClose) {
    auto path = temp_path("destructor.kvx");
    {
        ErrorHandler error;
        KvxContainer writer(path, AbstractKvxStream::Write, error);
        writer.write_object(make_technology("File", "7"), error, true);
        ASSERT_EQ(error.level, 0) << error.message;
        // No close: the destructor finishes the file.
    }
    ErrorHandler error;
    auto stream = open_kvx_stream(path, error);
    ASSERT_TRUE(stream);
    ASSERT_EQ(error.level, 0) << error.message;
    auto technologies = stream->load_technologies(true, error);
    ASSERT_EQ(technologies.size(), 1u);
    EXPECT_EQ(technologies[0]->name, "File");
    // Closed before the file is removed, so that the deletion does not act on a file the stream
    // still has open.
    stream->close(error);
    EXPECT_EQ(error.level, 0) << error.message;
    std::filesystem::remove(path);

    ErrorHandler missing;
    auto none = open_kvx_stream(temp_path("missing.kvx"), missing);
    EXPECT_FALSE(none);
    EXPECT_EQ(missing.message, "Unable to open '" + temp_path("missing.kvx").string() + "'.");

    ErrorHandler unwritable;
    // A constructor cannot return null the way open_kvx_stream does, so the failure is visible
    // only in the handler.
    KvxContainer writer(std::filesystem::path("/nonexistent-dir/x.kvx"), AbstractKvxStream::Write,
                     unwritable);
    EXPECT_EQ(unwritable.message, "Unable to open '/nonexistent-dir/x.kvx'.");
}

TEST(KvxStream, TwoObjectsWithOneIdAreRefused) {
    auto first = std::make_shared<Properties>();
    first->entries["a"] = {int64_t{1}};
    auto second = std::make_shared<Properties>();
    second->entries["b"] = {int64_t{2}};
    // Gives two distinct objects one id, which the writer must tell apart from the same object
    // being written twice.
    second->set_id(first->object_id());
    ErrorHandler error;
    KvxContainer writer(error);
    uint64_t location = writer.write_object(first, error, true);
    EXPECT_EQ(writer.write_object(first, error, true), location);  // the same object twice is fine
    EXPECT_EQ(error.level, 0) << error.message;
    // The refused object gets location 0 and is not added to the explicit list, which stays at one
    // entry.
    EXPECT_EQ(writer.write_object(second, error, true), 0u);
    EXPECT_EQ(error.message, "Two different objects share the id '" + id_to_text(first->object_id()) + "'.");
    EXPECT_EQ(writer.explicit_objects.size(), 1u);
}

TEST(KvxStream, ReaderExceptionsAreReportedWhereTheRecordIsRead) {
    ErrorHandler error;
    KvxContainer writer(error);
    uint64_t location = writer.write_object(make_technology("A", "1"), error, true);
    writer.close(error);
    KvxContainer reader(shared(writer.bytes()), error);
    ASSERT_EQ(error.level, 0) << error.message;
    // Remembered because reading a record moves the input, and the position must be restored even
    // when the read fails.
    uint64_t position = reader.input.tell();
    // The exception thrown by the callback must not leave read_object_with. It becomes a null
    // result with the exception's text in the handler, and the nesting depth returns to 0 so that
    // later reads start from a consistent state.
    auto read = reader.read_object_with<Technology>(
        location, true, "Technology",
        [](KvxStream&, ErrorHandler&) -> std::shared_ptr<Technology> { throw std::runtime_error("Damaged."); },
        error);
    EXPECT_FALSE(read);
    EXPECT_EQ(error.message, "Damaged.");
    EXPECT_EQ(reader.input.tell(), position);
    EXPECT_EQ(reader.read_depth, 0);
}

}  // namespace test_kvx_stream
