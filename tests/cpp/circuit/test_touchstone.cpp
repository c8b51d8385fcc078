/*
 * Exercises the text and native forms of circuit matrices: tokens and numbers, then whole text
 * files, then binary records. Text input comes from memory, while written files land in a
 * temporary folder that disappears with its owner. The record tests write an object and take the
 * stream's bytes, and some read them back from the returned location, at times after altering
 * bytes in between. Refusals are judged by the error message and by what is left behind, such as
 * no file or no bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix_records.h"
#include "circuit/touchstone.h"
#include "hierarchy/terminal.h"
#include "../technology/record_test_support.h"
#include "store/kvx_container.h"

namespace test_touchstone {

using namespace velt;

namespace {

// Every token of `text` with its begins-line flag.
std::vector<std::pair<std::string, bool>> tokens_of(std::string text) {
    std::vector<std::pair<std::string, bool>> result;
    // The stream reads from the string's own storage, so the string must stay alive and unresized
    // until fclose.
    FILE* file = fmemopen(text.data(), text.size(), "r");
    std::string token;
    bool line = false;
    while (read_snp_token(file, token, line)) result.emplace_back(token, line);
    std::fclose(file);
    return result;
}

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // mkdtemp replaces the six X's in place and so needs a writable buffer; the path then
        // copies the result.
        std::string pattern = (std::filesystem::temp_directory_path() / "touchstone_XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SMatrix two_frequency_matrix() {
    SMatrix matrix;
    matrix.frequencies = {2.0, 1.0};
    matrix.elements[{"P0@0", "P0@0"}] = {1.0, 2.0};
    matrix.ports3d.emplace("P0", nullptr);
    return matrix;
}

}  // namespace

TEST(TouchstoneTokens, SeparatorsCommentsAndCase) {
    using T = std::vector<std::pair<std::string, bool>>;
    // Form feed and vertical tab stay inside a token; A to Z are lowered while the bytes of Ä are
    // kept. The first token has a false flag because no line end precedes it.
    EXPECT_EQ(tokens_of("AbC\f1\vx  ÄZ"), (T{{"abc\f1\vx", false}, {"Äz", false}}));
    EXPECT_EQ(tokens_of("a\r\nb\tc"), (T{{"a", false}, {"b", true}, {"c", false}}));
    // An exclamation mark opens a comment only at the start of a token, so 1.0!x survives. The
    // comment runs to the line end, and y still begins its line despite the indent.
    EXPECT_EQ(tokens_of("1.0!x ! hidden !also\n! whole line\n  y !\nz"),
              (T{{"1.0!x", false}, {"y", true}, {"z", true}}));
    EXPECT_EQ(tokens_of("! only\n! comments"), T{});
    EXPECT_EQ(tokens_of(" \t\r\n"), T{});
}

TEST(TouchstoneNumbers, WholeTokenOnly) {
    ErrorHandler error;
    uint64_t count = 0;
    // The sign is accepted and the value wraps modulo 2^64, so -1 becomes the largest uint64_t.
    EXPECT_TRUE(parse_snp_unsigned("-1", count, error));
    EXPECT_EQ(count, UINT64_MAX);
    double value = 0.0;
    // Hexadecimal floats are accepted: 0x1p3 is 1 · 2^3 = 8. In 1,5 the comma is left over after
    // the 1, and a partly used token is refused.
    EXPECT_TRUE(parse_snp_real("0x1p3", value, error));
    EXPECT_EQ(value, 8.0);
    EXPECT_FALSE(parse_snp_real("1,5", value, error));
    EXPECT_EQ(error.message, "Invalid floating point value in file: 1,5");
    ErrorHandler second;
    EXPECT_FALSE(parse_snp_unsigned("2.0", count, second));
    EXPECT_EQ(second.message, "Invalid unsigned integer value in file: 2.0");
}

TEST(TouchstoneReader, OnlyOneLetterWordsNameTheParameterType) {
    // A NUL byte is an ordinary token character: as an option word it is unrecognised.
    std::string text("# \0 S RI\n1 1 0\n", 15);
    // The explicit lengths, 15 here and 64 for the warning, carry the NUL through, where a plain C
    // string would end at it.
    FILE* file = fmemopen(text.data(), text.size(), "r");
    std::vector<std::complex<double>> values;
    std::vector<double> frequencies;
    uint64_t ports = 0;
    ErrorHandler error;
    read_snp(file, "x.s1p", values, frequencies, ports, error);
    std::fclose(file);
    EXPECT_FALSE(error.failed()) << error.message;
    const std::string warning("Malformed option line in 'x.s1p': '\0' is not a recognized value.", 64);
    EXPECT_EQ(error.warnings, std::vector<std::string>{warning});
    EXPECT_EQ(ports, 1u);
    // The option line gives no unit, so the Touchstone default of GHz applies and 1 becomes 1e9.
    EXPECT_EQ(frequencies, std::vector<double>{1e9});
}

TEST(TouchstoneWriter, RefusesElementsOfAnotherLengthAndWritesNothing) {
    TempFolder folder;
    SMatrix matrix = two_frequency_matrix();
    // One value against two frequencies; the refusal must leave no file, not even an empty one, in
    // the folder.
    matrix.elements[{"P0@0", "P1@0"}] = {1.0};
    matrix.ports3d.emplace("P1", nullptr);
    const std::string target = (folder.path / "x.s2p").string();
    ErrorHandler error;
    matrix.write_snp(target, error);
    EXPECT_EQ(error.message, "Number of frequencies does not match the number of elements in ('P0@0', 'P1@0').");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));

    ErrorHandler sizes;
    // Called directly, the writer checks the flat list itself: one frequency and two ports need 1
    // · 2 · 2 = 4 values, not 3.
    touchstone_writer(target, {1.0, 2.0, 3.0}, {1.0}, 2, sizes);
    EXPECT_EQ(sizes.message, "S matrix size (3) does not match expected size (1 * 2 * 2).");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

TEST(TouchstoneWriter, NotANumberFrequenciesGoLast) {
    TempFolder folder;
    const std::string target = (folder.path / "x.s1p").string();
    ErrorHandler error;
    // Sorting carries each value along with its frequency: 1 takes 3, 2 takes 1 and nan takes 2.
    // NaN compares false with everything, so a plain less-than sort would have no valid order.
    touchstone_writer(target, {1.0, 2.0, 3.0}, {2.0, std::nan(""), 1.0}, 1, error);
    EXPECT_EQ(error.level, 0);
    EXPECT_EQ(contents(target),
              "[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Number of Frequencies] 3\n[Network Data]\n"
              "1 3 0\n2 1 0\nnan 2 0\n[End]\n");
}

TEST(SMatrixRecords, NativeWriterRefusesElementsOfAnotherLength) {
    auto matrix = std::make_shared<SMatrix>(two_frequency_matrix());
    ErrorHandler good;
    EXPECT_FALSE(kvx_bytes(matrix, true, false, good).empty());
    matrix->elements[{"P0@0", "P0@0"}].push_back(3.0);
    ErrorHandler error;
    EXPECT_TRUE(kvx_bytes(matrix, true, false, error).empty());
    EXPECT_EQ(error.message, "Number of frequencies does not match the number of elements in ('P0@0', 'P0@0').");
}

TEST(SMatrixRecords, NativeRoundTripKeepsBits) {
    auto matrix = std::make_shared<SMatrix>(two_frequency_matrix());
    // These values expose a lossy route: -0.0 equals 0.0 under ==, 1e-310 is subnormal and could
    // be flushed to zero, and NaN differs from itself, hence signbit and isnan below.
    matrix->elements[{"P0@0", "P0@0"}] = {{-0.0, 1e-310}, {std::nan(""), -2.5}};
    ErrorHandler error;
    KvxContainer writer(error);
    const uint64_t location = writer.write_object(matrix, error, true);
    writer.close(error);
    KvxContainer reader(writer.bytes(), error);
    std::shared_ptr<SMatrix> back = reader.read_object<SMatrix>(location, error, true, "Object");
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->frequencies, matrix->frequencies);
    const auto& values = back->elements.at({"P0@0", "P0@0"});
    EXPECT_TRUE(std::signbit(values[0].real()));
    EXPECT_EQ(values[0].imag(), 1e-310);
    EXPECT_TRUE(std::isnan(values[1].real()));
    // The name-only port is read into the planar map, where every road puts it.
    EXPECT_TRUE(back->ports3d.empty());
    ASSERT_EQ(back->ports.count("P0"), 1u);
    EXPECT_FALSE(back->ports.at("P0"));
}

TEST(TerminalMatrixRecords, NativeWriterRefusesElementsOfAnotherLength) {
    auto matrix = std::make_shared<ZMatrix>();
    matrix->frequencies = {1.0};
    matrix->elements[{"a", "b"}] = {1.0, 2.0};
    matrix->terminals = {{"a", nullptr}, {"b", nullptr}};
    ErrorHandler error;
    KvxContainer writer(error);
    EXPECT_EQ(writer.write_object_with(matrix, true, write_z_matrix, error), 0u);
    EXPECT_EQ(error.message, "Number of frequencies does not match the number of elements in ('a', 'b').");
}

TEST(TerminalMatrixRecords, RepeatedNativeKeysKeepLaterValuesAndEarlierTerminals) {
    auto matrix = std::make_shared<YMatrix>();
    matrix->frequencies = {1.0};
    matrix->elements[{"a", "a"}] = {1.0};
    matrix->elements[{"a", "b"}] = {2.0};
    auto terminal = std::make_shared<Terminal>();
    matrix->terminals = {{"a", terminal}, {"b", nullptr}};
    ErrorHandler error;
    KvxContainer writer(error);
    const uint64_t location = writer.write_object_with(matrix, true, write_y_matrix, error);
    writer.close(error);
    // Names are stored as a length byte and then the letters, so swapping one letter for another
    // keeps the offsets valid.
    std::string bytes = writer.bytes();
    // The second key and the second terminal name become "a" as well.
    const size_t key = bytes.find(std::string("\x01" "a" "\x01" "b", 4), location);
    // The search starts behind the key, whose own b would otherwise be a candidate; the zero byte
    // belongs to the null terminal. The literals are split because a and b would be read as
    // further hex digits of the escape.
    const size_t name = bytes.find(std::string("\x01" "b" "\x00", 3), key + 4);
    ASSERT_NE(key, std::string::npos);
    ASSERT_NE(name, std::string::npos);
    bytes[key + 3] = 'a';
    bytes[name + 1] = 'a';
    KvxContainer reader(bytes, error);
    auto back = reader.read_object_with<YMatrix>(location, true, "Object", read_y_matrix, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->elements.size(), 1u);
    // The second element's 2.0 replaces 1.0, whereas the first terminal entry stays: the later
    // null does not displace its object.
    EXPECT_EQ(back->elements.at({"a", "a"}), ElementValues{2.0});
    ASSERT_EQ(back->terminals.size(), 1u);
    EXPECT_TRUE(back->terminals.at("a"));
}

namespace {

// The record of `matrix` alone, as its writer makes it (no properties location).
template <class T, class Writer>
std::string record_of(const std::shared_ptr<T>& matrix, Writer writer) {
    ErrorHandler error;
    KvxContainer stream(false, false, error);
    const uint64_t location = stream.write_object_with(matrix, false, writer, error);
    return stream.bytes().substr(location);
}

// Every shorter prefix fails with an error, and so does every count byte raised to 127 (beyond
// what the record holds), with the stream's corrupt-count message.
template <class Reader>
void expect_damage_refused(const std::string& record, const std::vector<size_t>& count_bytes, Reader reader) {
    for (size_t n = 0; n < record.size(); ++n) {
        ErrorHandler error;
        test_support::RecordStream stream(record.substr(0, n));
        EXPECT_FALSE(reader(stream, error)) << n;
        EXPECT_TRUE(error.failed()) << n;
    }
    for (size_t place : count_bytes) {
        std::string damaged = record;
        damaged[place] = '\x7f';
        ErrorHandler error;
        test_support::RecordStream stream(damaged);
        EXPECT_FALSE(reader(stream, error)) << place;
        EXPECT_EQ(error.message, "Invalid count in kvx stream: corrupted or invalid file.") << place;
    }
}

}  // namespace

TEST(MatrixRecords, DamagedRecordsAreRefused) {
    auto s = std::make_shared<SMatrix>(two_frequency_matrix());
    const std::string s_record = record_of(s, [](KvxStream& st, ByteBuffer& b, const std::shared_ptr<SMatrix>& m,
                                                 ErrorHandler& e) { SMatrix::write_kvx(st, b, m, e); });
    // type, F, 2 frequencies, E, names and 2 values, P, Q
    const size_t s_elements = 1 + 1 + 16;
    // The element count is at offset 18; adding its byte, two five-byte names and two 16-byte
    // values gives 61, and the last place is 62.
    expect_damage_refused(s_record, {1, s_elements, s_elements + 1 + 10 + 32, s_elements + 1 + 10 + 32 + 1},
                          [](KvxStream& st, ErrorHandler& e) { return SMatrix::read_kvx(st, e); });

    auto z = std::make_shared<ZMatrix>();
    z->frequencies = {1.0, 2.0};
    z->elements[{"a", "b"}] = {1.0, 2.0};
    z->terminals = {{"a", nullptr}, {"b", nullptr}};
    const std::string z_record = record_of(z, write_z_matrix);
    const size_t z_elements = 1 + 1 + 16;
    // Here the names take two bytes each, so the terminal count is at 18 + 1 + 4 + 32 = 55.
    expect_damage_refused(z_record, {1, z_elements, z_elements + 1 + 4 + 32}, read_z_matrix);
}

}  // namespace test_touchstone
