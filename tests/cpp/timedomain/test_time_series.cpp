/*
 * Checks a table of complex samples with one row per key: how it is built, printed, compared,
 * copied and joined, and how it is written to and read from binary and JSON records. Values lie
 * column by column, so all keys of one sample are adjacent, and both record forms keep that order.
 * Shorter rows are padded with zeros, and a series built from an empty mapping still has length 1.
 * Many cases sit at the edges of 64-bit counts and of float64, where a product or an index could
 * wrap or round.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../hierarchy/hierarchy_test_support.h"
#include "base/byte_stream.h"
#include "base/properties.h"
#include "base/varint.h"
#include "timedomain/time_series.h"

namespace test_time_series {

using namespace velt;
using Complex = std::complex<double>;

namespace {

// Returns a shared pointer because the record helpers take their objects that way. The step of
// 1e-10 is shared by default, as series with different steps cannot be joined.
std::shared_ptr<TimeSeries> make_time_series(const TimeSeries::Mapping& values, double step = 1e-10,
                                             int64_t index = 0) {
    return std::make_shared<TimeSeries>(values, step, index);
}

std::vector<Complex> series_row(const TimeSeries& series, const std::string& key) {
    std::vector<Complex> out;
    // row_of gives a negative number for an unknown key, which ends here as an empty row. It must
    // be checked before the cast to an unsigned row number.
    const int64_t r = series.row_of(key);
    if (r < 0) return out;
    for (uint64_t c = 0; c < series.length(); ++c) out.push_back(series.value(uint64_t(r), c));
    return out;
}

}  // namespace

TEST(TimeSeries, ConstructionSortsKeysAndPadsWithZeros) {
    struct Case {
        const char* what;
        TimeSeries::Mapping values;
        std::vector<std::string> keys;
        uint64_t length;
    };
    // Length is that of the longest list, but at least 1. Keys sort by unsigned bytes: B (0x42)
    // comes before a (0x61), and a key starting with 0xc3 comes after z, where a comparison of
    // signed chars would put it first.
    const std::vector<Case> cases = {
        {"padded", {{"P0@0", {0, 1, 2, 3}}, {"T1", {-1, -2, -3}}}, {"P0@0", "T1"}, 4},
        {"sorted", {{"b", {1}}, {"a", {1, 2}}}, {"a", "b"}, 2},
        {"prefix first", {{"ab", {}}, {"a", {}}, {"B", {}}}, {"B", "a", "ab"}, 1},
        {"bytes above 0x7f last", {{"\xc3\xa9", {1}}, {"z", {1}}}, {"z", "\xc3\xa9"}, 1},
        {"all empty", {{"a", {}}, {"b", {}}}, {"a", "b"}, 1},
        {"no keys", {}, {}, 1},
    };
    for (const Case& c : cases) {
        TimeSeries series(c.values, 1.0, 0);
        EXPECT_EQ(series.keys(), c.keys) << c.what;
        EXPECT_EQ(series.length(), c.length) << c.what;
        // The table is always full, rows times length, so the case without keys has length 1 but
        // no values.
        EXPECT_EQ(series.data().size(), c.keys.size() * c.length) << c.what;
    }
    TimeSeries padded(cases[0].values, 1.0, 0);
    EXPECT_EQ(series_row(padded, "T1"), (std::vector<Complex>{-1, -2, -3, 0}));
    // Column by column: the values of both keys at one sample are adjacent.
    EXPECT_EQ(padded.data()[2], Complex(1));
    // The value of row r at sample c is at c * rows + r. Here that is 1 * 2 + 1 = 3, the second
    // value of T1.
    EXPECT_EQ(padded.data()[3], Complex(-2));
    // The constructor that takes only a length keeps a length of 0 as it is, unlike the empty
    // mapping on the next line, which gives 1.
    EXPECT_EQ(TimeSeries(uint64_t(0)).to_string(false), "Time series with 0 values of length 0");
    EXPECT_EQ(TimeSeries(TimeSeries::Mapping{}, 1.0, 0).to_string(false), "Time series with 0 values of length 1");
}

TEST(TimeSeries, TextForms) {
    TimeSeries series({{"T1", {Complex(-1, 0), Complex(2, 0.5)}}}, 1e-10, 5);
    EXPECT_EQ(series.to_string(true), "TimeSeries(values={\"T1\": [-1+0j, 2+0.5j]}, time_step=1e-10, time_index=5)");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TimeSeries values({{"a", {Complex(0, 0), Complex(-0.0, 2), Complex(0, -0.5), Complex(1, -2), Complex(1, nan),
                              Complex(1234567, 0)}},
                       {"b", {}}},
                      1.0, -3);
    // A real part of zero, negative zero included, is left out, while a zero imaginary part is
    // still printed. NaN appears after a minus sign, numbers have six significant digits, and the
    // empty row shows its padding.
    EXPECT_EQ(values.to_string(true),
              "TimeSeries(values={\"a\": [0j, 2j, -0.5j, 1-2j, 1-nanj, 1.23457e+06+0j], \"b\": [0j, 0j, 0j, 0j, 0j, "
              "0j]}, time_step=1, time_index=-3)");
    EXPECT_EQ(values.to_string(false), "Time series with 2 values of length 6");
}

TEST(TimeSeries, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto base = make_time_series({{"a", {0, 1}}});
    struct Case {
        const char* what;
        std::shared_ptr<TimeSeries> other;
        bool equal;
    };
    // Values may differ by an absolute 1e-16: 1e-17 against 0 passes and 2e-16 does not. Step,
    // index, keys and length must agree, so an extra zero sample makes a series unequal even
    // though padding would add the same zero.
    const std::vector<Case> cases = {
        {"same values", make_time_series({{"a", {0, 1}}}), true},
        {"within 1e-16", make_time_series({{"a", {1e-17, 1}}}), true},
        {"beyond 1e-16", make_time_series({{"a", {2e-16, 1}}}), false},
        {"index", make_time_series({{"a", {0, 1}}}, 1e-10, 1), false},
        {"step", make_time_series({{"a", {0, 1}}}, 2e-10), false},
        {"key", make_time_series({{"b", {0, 1}}}), false},
        {"length", make_time_series({{"a", {0, 1, 0}}}), false},
        {"nan", make_time_series({{"a", {nan, 1}}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(TimeSeries::equal(*base, *c.other), c.equal) << c.what;
    auto with_nan = make_time_series({{"a", {nan}}});
    // An object equals itself even with NaN inside, but its copy does not, because NaN never
    // compares equal by value.
    EXPECT_TRUE(TimeSeries::equal(*with_nan, *with_nan));
    EXPECT_FALSE(TimeSeries::equal(*with_nan, TimeSeries(*with_nan)));
    EXPECT_TRUE(TimeSeries::equal(TimeSeries(TimeSeries::Mapping{}, 1, 0), TimeSeries(TimeSeries::Mapping{}, 1, 0)));
}

TEST(TimeSeries, CopyKeepsValuesAndDropsId) {
    auto series = make_time_series({{"a", {1, 2}}}, 1e-10, 7);
    series->ensure_properties();
    series->ensure_id();
    TimeSeries copy(*series);
    EXPECT_TRUE(TimeSeries::equal(copy, *series));
    EXPECT_FALSE(copy.has_id());
    ASSERT_TRUE(copy.properties);
    // The pointers must differ: with a shared properties object, a change made through the copy
    // would show up in the original.
    EXPECT_NE(copy.properties, series->properties);
    EXPECT_EQ(copy.python_object, nullptr);
}

TEST(TimeSeries, Concatenation) {
    // Three samples from index 0 end at index 3, exactly where the next series starts, so the join
    // gives no warning.
    auto a = make_time_series({{"x", {1, 2, 3}}}, 1e-10, 0);
    auto b = make_time_series({{"y", {4, 5}}}, 1e-10, 3);
    ErrorHandler error;
    auto joined = time_series_concatenation(*a, *b, error);
    ASSERT_TRUE(joined);
    EXPECT_EQ(error.level, ErrorHandler::None);
    EXPECT_EQ(joined->keys(), (std::vector<std::string>{"x", "y"}));
    // The result has the keys of both operands, and each row is zero over the samples where its
    // operand had no such key.
    EXPECT_EQ(series_row(*joined, "x"), (std::vector<Complex>{1, 2, 3, 0, 0}));
    EXPECT_EQ(series_row(*joined, "y"), (std::vector<Complex>{0, 0, 0, 4, 5}));
    EXPECT_EQ(joined->time_index(), 0);

    // Same keys: whole blocks appended.
    auto c = make_time_series({{"x", {6}}, {"y", {7}}}, 1e-10, 5);
    ErrorHandler same;
    auto longer = time_series_concatenation(*joined, *c, same);
    ASSERT_TRUE(longer);
    EXPECT_EQ(series_row(*longer, "y"), (std::vector<Complex>{0, 0, 0, 4, 5, 7}));

    struct Case {
        const char* what;
        int64_t first_index, second_index;
        std::string warning;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    // The end index is the first index plus the three samples: 0 + 3 = 3, and -10 + 3 = -7. The
    // last case ends 3 above the largest int64, so the sum must be formed in a wider type to be
    // printed.
    const std::vector<Case> cases = {
        {"gap", 0, 7, "'time_index' of second operand (7) does not match the end index of the first (3)."},
        {"negative", -10, 0, "'time_index' of second operand (0) does not match the end index of the first (-7)."},
        // The end index leaves the int64 range: printed exactly, not wrapped.
        {"beyond int64", max, 0,
         "'time_index' of second operand (0) does not match the end index of the first (9223372036854775810)."},
    };
    for (const Case& k : cases) {
        ErrorHandler warned;
        auto first = make_time_series({{"x", {1, 2, 3}}}, 1e-10, k.first_index);
        auto second = make_time_series({{"x", {4}}}, 1e-10, k.second_index);
        auto result = time_series_concatenation(*first, *second, warned);
        // A gap only warns: the samples are still joined back to back, giving 3 + 1 = 4, with
        // nothing filled in between.
        ASSERT_TRUE(result) << k.what;
        EXPECT_EQ(result->length(), 4u) << k.what;
        EXPECT_EQ(warned.level, ErrorHandler::Warning) << k.what;
        ASSERT_EQ(warned.warnings.size(), 1u) << k.what;
        EXPECT_EQ(warned.warnings[0], k.warning) << k.what;
    }
    // No overflow either when the end index is exactly the next start.
    ErrorHandler exact;
    // One sample at max - 1 ends at max, the last index that still fits, so this pair lies on the
    // boundary of the case above and must stay silent.
    auto end = make_time_series({{"x", {1}}}, 1e-10, max - 1);
    auto next = make_time_series({{"x", {1}}}, 1e-10, max);
    EXPECT_TRUE(time_series_concatenation(*end, *next, exact));
    EXPECT_EQ(exact.level, ErrorHandler::None);

    // The joined length must stay a signed 64-bit count.
    const auto longest = std::make_shared<TimeSeries>(uint64_t(max));
    const auto one = std::make_shared<TimeSeries>(uint64_t(1));
    ErrorHandler too_long;
    EXPECT_FALSE(time_series_concatenation(*longest, *one, too_long));
    EXPECT_EQ(too_long.message, "The joined TimeSeries would be longer than 9223372036854775807 samples.");
    ErrorHandler longest_fits;
    // One sample less than above: max - 1 plus 1 is exactly the largest allowed length, so the
    // limit itself is accepted.
    auto joined_longest = time_series_concatenation(*std::make_shared<TimeSeries>(uint64_t(max - 1)), *one,
                                                    longest_fits);
    ASSERT_TRUE(joined_longest) << longest_fits.message;
    EXPECT_EQ(joined_longest->length(), uint64_t(max));
    // Keys over a long keyless span: rows x columns values that cannot be counted are exhausted memory,
    // never a wrapped count.
    const auto keyed = make_time_series({{"a", {1}}, {"b", {1}}, {"c", {1}}, {"d", {1}}}, 0.0, 0);
    ErrorHandler unbounded;
    EXPECT_THROW(time_series_concatenation(*std::make_shared<TimeSeries>(uint64_t(1) << 62), *keyed, unbounded),
                 std::bad_alloc);

    ErrorHandler refused;
    // The steps differ by about two parts in 10^16, and the index fits, so only an exact
    // comparison of the steps can refuse this pair.
    auto other_step = make_time_series({{"x", {1}}}, 1.0000000000000002e-10, 3);
    EXPECT_FALSE(time_series_concatenation(*a, *other_step, refused));
    EXPECT_EQ(refused.message, "Operation can only be performed between TimeSeries with equal 'time_step'.");
}

TEST(TimeSeriesRecords, NativeRecordLayoutAndRoundTrip) {
    auto series = make_time_series({{"a", {1, 2}}, {"b", {Complex(0, 3)}}}, 0.5, -4);
    std::string record = hierarchy_test::record_of(series);
    // Spells out the layout by hand: type byte, rows, columns, values, keys, time step, index.
    // Changing the order or a width makes existing records unreadable.
    ByteBuffer expected;
    write_byte(expected, TimeSeriesTag);
    write_varint(expected, 2);
    write_varint(expected, 2);
    // Real and imaginary parts column by column: a = 1 and b = 3j at the first sample, then a = 2
    // and the padding zero of b.
    for (double v : {1.0, 0.0, 0.0, 3.0, 2.0, 0.0, 0.0, 0.0}) write_double(expected, v);
    write_string(expected, "a");
    write_string(expected, "b");
    write_double(expected, 0.5);
    write_double(expected, -4.0);
    EXPECT_EQ(record, expected);

    // A key of 200 bytes takes a two-byte length.
    auto long_key = make_time_series({{std::string(200, 'k'), {1}}});
    // Type byte, two one-byte counts, one complex value of 16 bytes, the key with its length, then
    // step and index. A varint holds seven bits per byte, so 200 needs two.
    EXPECT_EQ(hierarchy_test::record_of(long_key).size(), 1 + 1 + 1 + 16 + 2 + 200 + 16u);

    // Properties are added only now, because the bytes compared above contain none. The round trip
    // must bring them back with the series.
    series->ensure_properties().entries["x"] = {PropertyValue(int64_t(1))};
    auto empty = std::make_shared<TimeSeries>(TimeSeries::Mapping{}, 1.0, 0);
    // 2^53 + 1 is the first positive integer that a float64 cannot hold; it rounds to 2^53, which
    // the last check of this test expects.
    auto huge_index = make_time_series({{"a", {1}}}, 1.0, (int64_t(1) << 53) + 1);
    ErrorHandler error;
    auto back = hierarchy_test::kvx_round_trip<TimeSeries>({series, empty, huge_index}, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_TRUE(back[0] && back[1] && back[2]);
    EXPECT_TRUE(TimeSeries::equal(*back[0], *series));
    ASSERT_TRUE(back[0]->properties);
    EXPECT_EQ(back[0]->properties->entries.size(), 1u);
    EXPECT_TRUE(TimeSeries::equal(*back[1], *empty));
    // The index travels as a float64.
    EXPECT_EQ(back[2]->time_index(), int64_t(1) << 53);
}

TEST(TimeSeriesRecords, NativeReaderRefusesDamagedRecords) {
    std::string record = hierarchy_test::record_of(make_time_series({{"a", {1, 2}}, {"bc", {3}}}, 0.5, 2));
    // Cuts the record at every length, so each field is broken off once. An empty stream must fail
    // as well, but its message is not fixed here.
    for (size_t n = 0; n < record.size(); ++n) {
        ErrorHandler error;
        test_support::RecordStream stream(record.substr(0, n));
        EXPECT_FALSE(TimeSeries::read_kvx(stream, error)) << n;
        if (n > 0) {
            EXPECT_EQ(error.message, "Unexpected end of data in kvx stream: corrupted or invalid file.") << n;
        }
    }
    ErrorHandler whole;
    // The uncut record has to load, which shows that the failures above come from the cut and not
    // from the record itself.
    test_support::RecordStream full(record);
    EXPECT_TRUE(TimeSeries::read_kvx(full, whole)) << whole.message;

    struct Case {
        const char* what;
        uint64_t rows, columns;
        double time_index;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 2^32 times 2^32 wraps to 0 and 2^61 values of 16 bytes wrap too, so both products need a
    // check before use. 2^20 times 2^20 can be counted, but the data ends long before. With 2^40
    // rows and no columns the values take no bytes, yet the keys are still missing.
    const std::vector<Case> cases = {
        {"rows x columns overflow", uint64_t(1) << 32, uint64_t(1) << 32, 0,
         "Invalid count in kvx stream: corrupted or invalid file."},
        {"bytes overflow", uint64_t(1) << 61, 1, 0, "Invalid count in kvx stream: corrupted or invalid file."},
        {"far beyond the data", uint64_t(1) << 20, uint64_t(1) << 20, 0,
         "Unexpected end of data in kvx stream: corrupted or invalid file."},
        {"keys beyond the data", uint64_t(1) << 40, 0, 0,
         "Unexpected end of data in kvx stream: corrupted or invalid file."},
        {"nan index", 0, 1, nan, "Invalid TimeSeries data."},
        {"index beyond 2^63", 0, 1, 9223372036854777856.0, "Invalid TimeSeries data."},
        {"index below int64", 0, 1, -1e19, "Invalid TimeSeries data."},
        {"index 2^63", 0, 1, 9223372036854775808.0, "Invalid TimeSeries data."},
        // A length is a signed 64-bit count: more columns are refused even without keys.
        {"columns 2^63", 0, uint64_t(1) << 63, 0, "Invalid TimeSeries data."},
        {"columns 2^64 - 1", 0, ~uint64_t(0), 0, "Invalid TimeSeries data."},
        // Without keys no value holds a sample: every length but 1 is refused.
        {"keyless, no columns", 0, 0, 0, "Invalid TimeSeries data."},
        {"keyless, 2 columns", 0, 2, 0, "Invalid TimeSeries data."},
        {"keyless, 2^40 columns", 0, uint64_t(1) << 40, 0, "Invalid TimeSeries data."},
        {"keyless, INT64_MAX columns", 0, uint64_t(std::numeric_limits<int64_t>::max()), 0,
         "Invalid TimeSeries data."},
    };
    for (const Case& c : cases) {
        ByteBuffer bad;
        write_byte(bad, TimeSeriesTag);
        write_varint(bad, c.rows);
        write_varint(bad, c.columns);
        // Step and index follow the counts directly, which is a complete record only when there
        // are no rows. For the cases with rows these 16 bytes are all the data left to read.
        write_double(bad, 1.0);
        write_double(bad, c.time_index);
        ErrorHandler error;
        test_support::RecordStream stream(bad);
        EXPECT_FALSE(TimeSeries::read_kvx(stream, error)) << c.what;
        EXPECT_EQ(error.message, c.message) << c.what;
    }
    // Index -2^63 is the smallest one that fits, the largest float64 below 2^63 the largest.
    struct Fits {
        uint64_t columns;
        double stored;
        int64_t index;
    };
    // The lower limit -2^63 is itself a float64. Just below 2^63 float64 values are 1024 apart, so
    // the largest that fits is 2^63 - 1024.
    for (const Fits& f : {Fits{1, -9223372036854775808.0, std::numeric_limits<int64_t>::min()},
                          Fits{1, 9223372036854774784.0, int64_t(9223372036854774784)}}) {
        ByteBuffer record;
        write_byte(record, TimeSeriesTag);
        write_varint(record, 0);
        write_varint(record, f.columns);
        write_double(record, 1.0);
        write_double(record, f.stored);
        ErrorHandler error;
        test_support::RecordStream stream(record);
        auto series = TimeSeries::read_kvx(stream, error);
        ASSERT_TRUE(series) << error.message;
        EXPECT_EQ(series->time_index(), f.index);
        EXPECT_EQ(series->length(), f.columns);
    }

    // A repeated key would hide every row after its first.
    ByteBuffer repeated;
    write_byte(repeated, TimeSeriesTag);
    write_varint(repeated, 2);
    write_varint(repeated, 1);
    // The rows hold different values, 1 and 2, under the same key, so a lookup by key could reach
    // only one of them.
    for (double v : {1.0, 0.0, 2.0, 0.0}) write_double(repeated, v);
    write_string(repeated, "a");
    write_string(repeated, "a");
    write_double(repeated, 1.0);
    write_double(repeated, 0.0);
    ErrorHandler repeated_error;
    test_support::RecordStream repeated_stream(repeated);
    EXPECT_FALSE(TimeSeries::read_kvx(repeated_stream, repeated_error));
    EXPECT_EQ(repeated_error.message, "Invalid TimeSeries data.");

    // Another type byte in place of the series' own.
    for (const auto& [tag, name] : {std::pair<uint8_t, std::string>{29, "TimeDomainModel"}, {99, ""}}) {
        // Only the first byte changes, so the rest is still a valid series and the type check
        // alone must refuse it. Type 99 has no name, which leaves the name empty in the message.
        std::string other = record;
        other[0] = char(tag);
        ErrorHandler error;
        test_support::RecordStream stream(other);
        EXPECT_FALSE(TimeSeries::read_kvx(stream, error)) << int(tag);
        EXPECT_EQ(error.message, "Expected type 'TimeSeries <= 0' , found '" + name + " == 0'.") << int(tag);
    }
}

TEST(TimeSeriesRecords, IndexNearTheInt64LimitSurvivesTheNativeRecord) {
    // The indices from 2^63 - 512 on, whose nearest float64 is 2^63 (outside the int64 range), are
    // written as the largest float64 below it, 2^63 - 1024, and come back as that.
    const int64_t max = std::numeric_limits<int64_t>::max();
    // This is 2^63 - 1024. Without the limit the writer would store 2^63, which the reader
    // refuses, and the file could not be loaded again.
    const int64_t top = int64_t(9223372036854774784);
    auto near_limit = make_time_series({{"a", {1}}}, 1.0, max - 1);
    auto at_limit = make_time_series({{"a", {1}}}, 1.0, max);
    // max - 511 is 2^63 - 512, halfway between the two neighbouring float64 values; the tie rounds
    // up to 2^63 and must be brought back down. One less, max - 512, already rounds down by
    // itself.
    auto first_rounded = make_time_series({{"a", {1}}}, 1.0, max - 511);
    auto last_nearest = make_time_series({{"a", {1}}}, 1.0, max - 512);
    ErrorHandler error;
    auto back = hierarchy_test::kvx_round_trip<TimeSeries>({near_limit, at_limit, first_rounded, last_nearest}, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_TRUE(back[0] && back[1] && back[2] && back[3]);
    // All four indices end at the same value, three through the limit and the last through
    // ordinary rounding.
    EXPECT_EQ(back[0]->time_index(), top);
    EXPECT_EQ(back[1]->time_index(), top);
    EXPECT_EQ(back[2]->time_index(), top);
    EXPECT_EQ(back[3]->time_index(), top);
}

TEST(TimeSeriesRecords, JsonRecord) {
    // JSON keeps the index as an integer, so 2^53 + 1 comes back exactly here, unlike in the
    // binary record.
    auto series = make_time_series({{"a", {1, 2}}, {"b", {Complex(0, 3)}}}, 0.5, (int64_t(1) << 53) + 1);
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json value = TimeSeries::to_json(*series, store, error);
    EXPECT_EQ(value["type"], 30);
    EXPECT_TRUE(value["type"].is_number_integer());
    EXPECT_EQ(value["type_version"], "0.0");
    // Rows, columns, and 2 for the real and imaginary parts; the product 8 must match the length
    // of the flat value list.
    EXPECT_EQ(value["shape"], nlohmann::json({2, 2, 2}));
    EXPECT_EQ(value["values"], nlohmann::json({1.0, 0.0, 0.0, 3.0, 2.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(value["keys"], nlohmann::json({"a", "b"}));
    // The entry is present even when null. A record with the entry removed is refused further
    // down, so a writer may not leave it out.
    EXPECT_TRUE(value["properties"].is_null());
    auto back = TimeSeries::from_json(value, store, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(TimeSeries::equal(*back, *series));
    EXPECT_FALSE(back->properties);

    nlohmann::json empty = TimeSeries::to_json(TimeSeries(TimeSeries::Mapping{}, 1.0, 0), store, error);
    // No rows but one column: the length of 1 is stored in the shape, since the empty value list
    // cannot show it.
    EXPECT_EQ(empty["shape"], nlohmann::json({0, 1, 2}));
    EXPECT_EQ(empty["values"], nlohmann::json::array());

    // Several edits keep the product right so that one rule alone can refuse them: 1 x 4 x 2 is
    // still 8 but does not fit two keys, and -2 x -2 x 2 is 8 with negative sizes. 2 x 2^62 x 2 is
    // 2^64 and would wrap to 0.
    hierarchy_test::expect_store_reports<TimeSeries>(
        value, {
                   {"third shape entry", [](nlohmann::json& v) { v["shape"][2] = 3; }, "Invalid TimeSeries data."},
                   {"rows and keys", [](nlohmann::json& v) { v["shape"] = {1, 4, 2}; }, "Invalid TimeSeries data."},
                   {"values count", [](nlohmann::json& v) { v["values"].erase(0); }, "Invalid TimeSeries data."},
                   {"negative shape", [](nlohmann::json& v) { v["shape"] = {-2, -2, 2}; }, "Invalid TimeSeries data."},
                   {"huge shape", [](nlohmann::json& v) { v["shape"] = {2, uint64_t(1) << 62, 2}; },
                    "Invalid TimeSeries data."},
                   {"index out of int64", [](nlohmann::json& v) { v["time_index"] = 1e300; },
                    "Invalid TimeSeries data."},
                   {"index 2^63", [](nlohmann::json& v) { v["time_index"] = uint64_t(1) << 63; },
                    "Invalid TimeSeries data."},
                   // -2^63 - 1 parses as the float -2^63.
                   {"index below int64", [](nlohmann::json& v) { v["time_index"] = -9223372036854775809.0; },
                    "Invalid TimeSeries data."},
                   {"keyless and long",
                    [](nlohmann::json& v) {
                        // Zero rows make the value count 0, in agreement with the emptied lists,
                        // so only the rule that a series without keys has length 1 can refuse this
                        // record.
                        v["shape"] = {0, uint64_t(1) << 62, 2};
                        v["values"] = nlohmann::json::array();
                        v["keys"] = nlohmann::json::array();
                    },
                    "Invalid TimeSeries data."},
                   {"repeated key", [](nlohmann::json& v) { v["keys"] = {"a", "a"}; }, "Invalid TimeSeries data."},
                   {"other type", [](nlohmann::json& v) { v["type"] = 29; },
                    "Expected type 'TimeSeries', found 'TimeDomainModel'."},
                   {"unknown type", [](nlohmann::json& v) { v["type"] = 99; }, "Expected type 'TimeSeries', found ''."},
                   {"type as text", [](nlohmann::json& v) { v["type"] = "TimeSeries"; }, "type must be number"},
                   {"no properties", [](nlohmann::json& v) { v.erase("properties"); }, "properties"},
                   {"values not numbers", [](nlohmann::json& v) { v["values"][0] = "x"; }, "type must be number"},
               });
}

}  // namespace test_time_series
