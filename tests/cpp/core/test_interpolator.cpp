/*
 * Exercises Interpolator, a table of real or complex outputs over sample coordinates: linear
 * evaluation, text, cloning, equality, and storage as kvx records and as JSON. The matrix x has
 * one row per parameter and one column per sample, and an entry of y holds one output with its
 * samples and a flag that marks it as real. Several record tests write bodies by hand through
 * stream_with and decode them with read_back, which fixes the byte layout independently of the
 * class's own writer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <cmath>

#include "base/properties.h"
#include "base/varint.h"
#include "core/copy_context.h"
#include "core/interpolator.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_interpolator {

using namespace velt;

namespace {

// Builds a one-parameter table: xs becomes the single row of x, and outputs[i] is paired with
// real[i], so real needs at least as many entries as outputs.
std::shared_ptr<Interpolator> make_interpolator(const std::vector<double>& xs,
                                                const std::vector<std::vector<std::complex<double>>>& outputs,
                                                const std::vector<bool>& real) {
    auto result = std::make_shared<Interpolator>();
    result->x.resize(1, static_cast<Eigen::Index>(xs.size()));
    for (size_t j = 0; j < xs.size(); ++j) result->x(0, static_cast<Eigen::Index>(j)) = xs[j];
    for (size_t i = 0; i < outputs.size(); ++i) result->y.push_back(InterpolatorValue{outputs[i], real[i]});
    return result;
}

std::shared_ptr<Interpolator> simple() { return make_interpolator({0, 1, 2}, {{1, 2, 3}}, {true}); }

// Evaluation fills the buffer through a bare pointer, so it is sized beforehand to one double per
// query and real column: one query on one complex output needs 2.
std::vector<double> linear(Interpolator& interpolator, std::vector<double> queries) {
    std::vector<double> out(queries.size() * interpolator.real_columns());
    interpolator.evaluate_linear(queries.data(), queries.size(), out.data());
    return out;
}

}  // namespace

TEST(Interpolator, SampleTableAndLinearEvaluation) {
    auto interpolator = simple();
    EXPECT_EQ(interpolator->real_columns(), 1u);
    EXPECT_EQ(interpolator->sample_table(), (std::vector<double>{1, 2, 3}));
    // Outside the samples the end segments go on by default. The slope is 1, so 3 gives 3 + 1 = 4
    // and -1 gives 1 - 1 = 0.
    EXPECT_EQ(linear(*interpolator, {0.5, 3, -1}), (std::vector<double>{1.5, 4, 0}));
    interpolator->extrapolation = Interpolator::Constant;
    EXPECT_EQ(linear(*interpolator, {3, -1, 1.25}), (std::vector<double>{3, 1, 2.25}));
    EXPECT_TRUE(std::isnan(linear(*interpolator, {std::nan("")})[0]));
}

TEST(Interpolator, ComplexColumns) {
    // A complex output takes two columns and a real one takes one, hence 3. The table goes sample
    // by sample: 1, 2, 5 for the first and 3, -4, 6 for the second.
    auto interpolator = make_interpolator({0, 1}, {{{1, 2}, {3, -4}}, {5, 6}}, {false, true});
    EXPECT_EQ(interpolator->real_columns(), 3u);
    EXPECT_EQ(interpolator->sample_table(), (std::vector<double>{1, 2, 5, 3, -4, 6}));

    // Phases 3, -3 and 0 sit at the odd table positions. The step from 3 to -3 exceeds pi, so 2 pi
    // is added, giving about 3.283; the last phase gets the same shift, and its step is then 6.283
    // - 3.283 = 3, within pi.
    auto phases = make_interpolator({0, 1, 2}, {{std::polar(2.0, 3.0), std::polar(1.0, -3.0), std::polar(1.0, 0.0)}},
                                    {false});
    phases->coords = Interpolator::MagPhase;
    const std::vector<double>& table = phases->sample_table();
    EXPECT_DOUBLE_EQ(table[0], 2.0);
    EXPECT_DOUBLE_EQ(table[1], 3.0);
    EXPECT_NEAR(table[3], -3.0 + 2 * M_PI, 1e-12);
    EXPECT_NEAR(table[5], 2 * M_PI, 1e-12);  // unwrapped along the samples

    // With two parameters phases stay principal values.
    auto planar = std::make_shared<Interpolator>(*phases);
    planar->x.resize(2, 3);
    planar->x.setZero();
    // The table of phases has already been requested and planar is a copy of that object, so the
    // check uses one that has not yet built a table.
    Interpolator fresh_planar;
    fresh_planar.x = planar->x;
    fresh_planar.y = planar->y;
    fresh_planar.coords = Interpolator::MagPhase;
    EXPECT_NEAR(fresh_planar.sample_table()[3], -3.0, 1e-12);
}

// The phases are 0 and pi. Only a step greater than pi is unwrapped; treating pi itself as a jump
// would turn the second phase into -pi.
TEST(Interpolator, PhaseJumpOfExactlyPiIsKept) {
    auto interpolator = make_interpolator({0, 1}, {{{1, 0}, {-1, 0}}}, {false});
    interpolator->coords = Interpolator::MagPhase;
    EXPECT_DOUBLE_EQ(interpolator->sample_table()[3], M_PI);
}

// A single sample gives no slope, so its value 7 is returned on both sides even though
// extrapolation is the default. With no samples the result is NaN, but the complex output still
// takes two columns.
TEST(Interpolator, DegenerateTables) {
    Interpolator empty;
    EXPECT_EQ(empty.real_columns(), 0u);
    EXPECT_TRUE(empty.sample_table().empty());
    auto single = make_interpolator({5}, {{7}}, {true});
    EXPECT_EQ(linear(*single, {-100, 5, 100}), (std::vector<double>{7, 7, 7}));
    auto none = make_interpolator({}, {{}}, {false});
    std::vector<double> out = linear(*none, {1});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(std::isnan(out[0]));
}

// Equal coordinates at an end leave a segment of width zero, whose slope would divide by zero.
// Queries beyond that end hold the outermost sample: with x = 0, 1, 1 and y = 0, 1, 5, the query 2
// gives 5, while -1 still extrapolates to -1 at the other end. A query on the repeated coordinate
// takes the later sample, so 1 gives 5, and in the second case 0 gives 1.
TEST(Interpolator, EqualCoordinatesAtTheEndsStayFinite) {
    struct Case {
        std::vector<double> xs;
        std::vector<std::complex<double>> ys;
        std::vector<double> queries, expected;
    };
    const Case cases[] = {
        {{0, 1, 1}, {0, 1, 5}, {0.5, 1, 2, -1}, {0.5, 5, 5, -1}},
        {{0, 0, 1}, {3, 1, 2}, {-1, 0, 0.5, 2}, {3, 1, 1.5, 3}},
        {{2, 2}, {4, 6}, {1, 2, 3}, {4, 6, 6}},
    };
    for (const Case& c : cases) {
        auto interpolator = make_interpolator(c.xs, {c.ys}, {true});
        std::vector<double> out = linear(*interpolator, c.queries);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_TRUE(std::isfinite(out[i]));
            EXPECT_DOUBLE_EQ(out[i], c.expected[i]) << c.queries[i];
        }
    }
}

TEST(Interpolator, TextForms) {
    auto interpolator = simple();
    EXPECT_EQ(interpolator->to_string(true),
              "Interpolator(x=[0, 1, 2], y=[[1, 2, 3]], method=\"linear\", coords=\"real_imag\", "
              "extrapolation=\"extrapolate\", parameter_names=())");
    interpolator->scalar_value = true;
    EXPECT_NE(interpolator->to_string(true).find("y=[1, 2, 3], "), std::string::npos);
    EXPECT_EQ(interpolator->to_string(false), "Interpolator for 1 value with 3 samples");
    // A code without a name prints as an empty string here, whereas to_json writes the first name
    // for it.
    interpolator->method = 9;
    EXPECT_NE(interpolator->to_string(true).find("method=\"\""), std::string::npos);

    Interpolator planar;
    planar.x.resize(2, 2);
    // Eigen fills row by row, so the samples are the columns (0, 1) and (2, 3); the text lists x
    // by sample.
    planar.x << 0, 2, 1, 3;
    planar.y = {InterpolatorValue{{{1, 2}, {1, -2}}, false}, InterpolatorValue{{{2, 0}, {0, -2}}, false}};
    planar.parameter_names = {"a", "b"};
    planar.y.push_back(InterpolatorValue{{1e-7, 1234567}, true});
    planar.y.pop_back();
    EXPECT_EQ(planar.to_string(true),
              "Interpolator(x=[[0, 1], [2, 3]], y=[[1+2j, 1-2j], [2+0j, -2j]], method=\"linear\", "
              "coords=\"real_imag\", extrapolation=\"extrapolate\", parameter_names=(\"a\", \"b\"))");
    planar.x.resize(2, 4);
    EXPECT_EQ(planar.to_string(false), "Interpolator for 2 values with 4 samples and 2 parameters");
    auto numbers = make_interpolator({1e-7, 1234567}, {{{0, 2}, {-0.0, -2}}}, {false});
    EXPECT_EQ(numbers->to_string(true).substr(0, 44), "Interpolator(x=[1e-07, 1.23457e+06], y=[[2j,");
}

// A context remembers which copy belongs to which source, so objects that share an interpolator
// can still share it after copying. A second context starts empty and yields a separate copy with
// its own id. Properties are duplicated, not shared: equal content behind a different pointer.
TEST(Interpolator, CloneThroughContexts) {
    auto source = simple();
    source->ensure_properties().entries["k"] = {int64_t{3}};
    CopyContext context;
    auto first = Interpolator::clone(source, context);
    auto again = Interpolator::clone(source, context);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, source);
    ASSERT_TRUE(first->properties);
    EXPECT_NE(first->properties, source->properties);
    EXPECT_EQ(*first->properties, *source->properties);
    CopyContext other;
    auto second = Interpolator::clone(source, other);
    EXPECT_NE(second, first);
    EXPECT_NE(second->object_id(), first->object_id());
    EXPECT_EQ(first->to_string(true), source->to_string(true));
}

// Each case changes one thing in one of two equal objects and compares both ways, so a check that
// walks only one operand's lists cannot hide a difference. Properties do not count. Coordinates
// compare exactly: the next double after 2 already differs. The same three values as a column
// instead of a row differ too.
TEST(Interpolator, EqualityFollowsEveryCompiledField) {
    auto base = [] {
        auto result = make_interpolator({0, 1, 2}, {{1, 2, 3}, {{1, 1}, {2, 0}, {0, -1}}}, {true, false});
        result->parameter_names = {"f"};
        return result;
    };
    struct Case {
        const char* name;
        std::function<void(Interpolator&)> change;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"nothing", [](Interpolator&) {}, true},
        {"properties", [](Interpolator& i) { i.ensure_properties().entries["k"] = {int64_t{1}}; }, true},
        {"scalar flag", [](Interpolator& i) { i.scalar_value = true; }, false},
        {"method", [](Interpolator& i) { i.method = Interpolator::Pchip; }, false},
        {"coordinates", [](Interpolator& i) { i.coords = Interpolator::MagPhase; }, false},
        {"extrapolation", [](Interpolator& i) { i.extrapolation = Interpolator::Constant; }, false},
        {"x value", [](Interpolator& i) { i.x(0, 2) = std::nextafter(2.0, 3.0); }, false},
        {"x shape", [](Interpolator& i) { i.x.resize(3, 1); i.x << 0, 1, 2; }, false},
        {"x NaN", [](Interpolator& i) { i.x(0, 1) = std::nan(""); }, false},
        {"y value", [](Interpolator& i) { i.y[1].samples[2] = {0, -1.5}; }, false},
        {"y kind", [](Interpolator& i) { i.y[0].real = false; }, false},
        {"y count", [](Interpolator& i) { i.y.pop_back(); }, false},
        {"parameter names", [](Interpolator& i) { i.parameter_names = {"g"}; }, false},
        {"no parameter names", [](Interpolator& i) { i.parameter_names.clear(); }, false},
    };
    for (const Case& c : cases) {
        auto a = base();
        auto b = base();
        c.change(*b);
        EXPECT_EQ(*a == *b, c.equal) << c.name;
        EXPECT_EQ(*b == *a, c.equal) << c.name;
    }
    // NaN is unequal to itself, so comparing values would give false; an object equals itself by
    // identity.
    auto nan = base();
    nan->x(0, 0) = std::nan("");
    EXPECT_TRUE(*nan == *nan);  // the same object
}

// The maker may add an entry for the very source it is copying. That entry stays in the map, yet
// the caller receives the object the maker returned. A maker returning null yields null and leaves
// no entry, so a later lookup does not find a null copy.
TEST(CopyContext, EntryMadeMeanwhileStays) {
    CopyContext context;
    int source = 0;
    auto recorded = std::make_shared<Interpolator>();
    auto made = CopyContext::clone(context.interpolators, &source, [&] {
        context.interpolators.emplace(&source, recorded);
        return std::make_shared<Interpolator>();
    });
    EXPECT_NE(made, recorded);
    EXPECT_EQ(context.interpolators.at(&source), recorded);
    auto failed = CopyContext::clone(context.interpolators, &made, [] { return std::shared_ptr<Interpolator>(); });
    EXPECT_FALSE(failed);
    EXPECT_EQ(context.interpolators.count(&made), 0u);
}

namespace {

// Wraps one record in a complete container: writer supplies the body for a default Interpolator,
// location receives its place, and the container is closed before its bytes are taken.
template <class Writer>
std::string stream_with(Writer writer, uint64_t& location) {
    ErrorHandler error;
    KvxContainer stream(true, true, error);
    auto object = std::make_shared<Interpolator>();
    location = stream.write_object_with(object, true, writer, error);
    stream.close(error);
    return stream.bytes();
}

std::shared_ptr<Interpolator> read_back(const std::string& bytes, uint64_t location, ErrorHandler& error) {
    KvxContainer reader(bytes, error);
    return reader.read_object<Interpolator>(location, error);
}

}  // namespace

// The expected bytes are put together by hand, so a layout change breaks this test even if writer
// and reader change together. The second half uses method, coords and extrapolation other than the
// defaults, because a field the reader skipped would otherwise pass.
TEST(InterpolatorRecords, NativeLayoutAndRoundTrip) {
    auto interpolator = simple();
    ErrorHandler error;
    KvxContainer stream(true, true, error);
    ByteBuffer record;
    Interpolator::write_kvx(stream, record, interpolator, error);
    ByteBuffer expected;
    write_byte(expected, InterpolatorTag);
    write_varint(expected, 0);  // no properties
    write_varint(expected, 3);
    write_varint(expected, 1);
    for (double v : {0.0, 1.0, 2.0}) write_double(expected, v);
    write_varint(expected, 1);
    // The real flag decides how many doubles follow: three for these 3 real samples, six if they
    // were complex.
    write_byte(expected, 1);
    for (double v : {1.0, 2.0, 3.0}) write_double(expected, v);
    // Five zero bytes close the record: an empty name list, then one byte each for the scalar flag
    // and the three codes. The explicit length is needed because a literal starting with a zero
    // byte would otherwise give an empty string.
    expected += std::string("\x00\x00\x00\x00\x00", 5);
    EXPECT_EQ(record, expected);

    auto full = make_interpolator({0, 1}, {{{1, -2}, {3, 4}}, {5, 6}}, {false, true});
    full->parameter_names = {"f"};
    full->method = Interpolator::Pchip;
    full->coords = Interpolator::MagPhase;
    full->extrapolation = Interpolator::Constant;
    full->scalar_value = false;
    full->ensure_properties().entries["p"] = {std::string("v")};
    uint64_t location = stream.write_object(full, error, true);
    stream.close(error);
    auto read = read_back(stream.bytes(), location, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->x, full->x);
    EXPECT_EQ(read->y, full->y);
    EXPECT_EQ(read->parameter_names, full->parameter_names);
    EXPECT_EQ(read->method, full->method);
    EXPECT_EQ(read->coords, full->coords);
    EXPECT_EQ(read->extrapolation, full->extrapolation);
    ASSERT_TRUE(read->properties);
    EXPECT_EQ(*read->properties, *full->properties);
}

TEST(InterpolatorRecords, OlderClassVersions) {
    // Version 0: no dimension count, no names, no extrapolation byte.
    uint64_t location = 0;
    std::string bytes = stream_with(
        [](KvxStream& s, ByteBuffer& out, const std::shared_ptr<Interpolator>& object, ErrorHandler& e) {
            // The number passed here is the class version, by which the reader chooses the body
            // layout.
            s.write_base(out, *object, 0, e);
            write_varint(out, 2);
            write_double(out, 0.0);
            write_double(out, 4.0);
            write_varint(out, 1);
            write_byte(out, 0);
            for (double v : {1.0, -1.0, 2.0, 0.5}) write_double(out, v);
            // Method 3, coords 1 and the scalar flag end the body. With no extrapolation byte the
            // reader takes Extrapolate.
            write_byte(out, 3);
            write_byte(out, 1);
            write_byte(out, 1);
        },
        location);
    ErrorHandler error;
    auto read = read_back(bytes, location, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->dimensions(), 1u);
    EXPECT_EQ(read->samples(), 2u);
    EXPECT_EQ(read->y[0].samples[1], std::complex<double>(2.0, 0.5));
    EXPECT_FALSE(read->y[0].real);
    EXPECT_TRUE(read->parameter_names.empty());
    EXPECT_EQ(read->method, 3);
    EXPECT_EQ(read->coords, 1);
    EXPECT_EQ(read->extrapolation, Interpolator::Extrapolate);
    EXPECT_TRUE(read->scalar_value);

    // Version 1: dimension count and names, still no extrapolation byte.
    bytes = stream_with(
        [](KvxStream& s, ByteBuffer& out, const std::shared_ptr<Interpolator>& object, ErrorHandler& e) {
            s.write_base(out, *object, 1, e);
            // One sample of two dimensions: the doubles 1 and 2 land in column 0, rows 0 and 1,
            // and the name count has to be 2 as well.
            write_varint(out, 1);
            write_varint(out, 2);
            write_double(out, 1.0);
            write_double(out, 2.0);
            write_varint(out, 1);
            write_byte(out, 7);  // any non-zero flag is real
            write_double(out, 9.0);
            write_varint(out, 2);
            write_string(out, "a");
            write_string(out, "b");
            write_byte(out, 0);
            write_byte(out, 0);
            write_byte(out, 0);
        },
        location);
    read = read_back(bytes, location, error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->dimensions(), 2u);
    EXPECT_EQ(read->x(1, 0), 2.0);
    EXPECT_TRUE(read->y[0].real);
    EXPECT_EQ(read->parameter_names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read->extrapolation, Interpolator::Extrapolate);
    EXPECT_FALSE(read->scalar_value);

    // Version 3 is newer than this reader.
    bytes = stream_with(
        [](KvxStream& s, ByteBuffer& out, const std::shared_ptr<Interpolator>& object, ErrorHandler& e) {
            // No body is needed: the version alone must stop the reader.
            s.write_base(out, *object, 3, e);
        },
        location);
    ErrorHandler newer;
    EXPECT_FALSE(read_back(bytes, location, newer));
    EXPECT_TRUE(newer.failed());
}

TEST(InterpolatorRecords, NativeFailures) {
    struct Case {
        std::function<void(ByteBuffer&)> body;
        const char* message;
    };
    const std::vector<Case> cases = {
        {[](ByteBuffer& out) {
             write_varint(out, 1);
             write_varint(out, 2);
             write_double(out, 0);
             write_double(out, 0);
             write_varint(out, 0);
             write_varint(out, 1);
             write_string(out, "a");
             out += std::string(4, '\0');
         },
         "parameter_names size must match the number of dimensions in x."},
        {[](ByteBuffer& out) { write_varint(out, uint64_t(1) << 50); },
         "Invalid count in kvx stream: corrupted or invalid file."},
        {[](ByteBuffer& out) {
             // Four samples of 2^58 coordinates make 2^60 doubles or 2^63 bytes, more than a
             // signed 64-bit size can hold, so a plain product could overflow.
             write_varint(out, 4);
             write_varint(out, uint64_t(1) << 58);
         },
         "Invalid count in kvx stream: corrupted or invalid file."},
        {[](ByteBuffer& out) {
             write_varint(out, 1);
             write_varint(out, 1);
             write_double(out, 0);
             write_varint(out, uint64_t(1) << 40);
         },
         "Invalid count in kvx stream: corrupted or invalid file."},
        // Samples of no coordinates cannot be interpolated: refused like the document does.
        {[](ByteBuffer& out) {
             write_varint(out, 2);
             write_varint(out, 0);
             out += std::string(8, '\0');
         },
         "Invalid 'Interpolator' dimension."},
        // No samples: nothing to read for any D, but D must still be a matrix dimension.
        {[](ByteBuffer& out) {
             write_varint(out, 0);
             // Zero times any D is zero, so checking only the product with the sample count would
             // let this through.
             write_varint(out, ~uint64_t(0));
             out += std::string(8, '\0');
         },
         "Invalid count in kvx stream: corrupted or invalid file."},
    };
    for (const Case& c : cases) {
        uint64_t location = 0;
        std::string bytes = stream_with(
            [&](KvxStream& s, ByteBuffer& out, const std::shared_ptr<Interpolator>& object, ErrorHandler& e) {
                s.write_base(out, *object, 2, e);
                c.body(out);
            },
            location);
        ErrorHandler error;
        EXPECT_FALSE(read_back(bytes, location, error));
        EXPECT_EQ(error.message, c.message);
    }
}

// Here read_kvx works on bare bytes without a container around them. The record stops after the
// real part of its one complex sample, so even the whole of it is incomplete, and each shorter
// piece must fail as well.
TEST(InterpolatorRecords, TruncatedRecord) {
    ByteBuffer record;
    write_byte(record, InterpolatorTag);
    write_varint(record, 1);
    write_varint(record, 1);
    write_double(record, 0);
    write_varint(record, 1);
    write_byte(record, 0);
    write_double(record, 1);
    ErrorHandler error;
    KvxContainer stream(false, false, error);
    // These settings are made by hand: without the property entry the sample count follows the tag
    // at once, and version 2 selects the layout with dimension count, names and extrapolation
    // byte.
    stream.with_properties = false;
    stream.type_versions[InterpolatorTag] = 2;
    for (size_t length = 1; length < record.size(); ++length) {
        stream.input = ByteReader(record.substr(0, length));
        // A new handler for each length, since an earlier failure would otherwise satisfy the
        // check.
        ErrorHandler error;
        EXPECT_FALSE(Interpolator::read_kvx(stream, error)) << length;
        EXPECT_TRUE(error.failed()) << length;
    }
    // Four bytes are left where one complex sample needs 16, so this is refused as a bad count and
    // not as an unexpected end.
    stream.input = ByteReader(record.substr(0, record.size() - 4));
    EXPECT_FALSE(Interpolator::read_kvx(stream, error));
    EXPECT_EQ(error.message, "Invalid count in kvx stream: corrupted or invalid file.");
    // Of the 11 zero bytes, 8 complete the imaginary part. The other 3 are fewer than the 5 needed
    // for the name count, three codes and scalar flag, so the reader runs out of data.
    record += std::string(11, '\0');
    stream.input = ByteReader(record);
    ErrorHandler short_tail;
    EXPECT_FALSE(Interpolator::read_kvx(stream, short_tail));
    EXPECT_EQ(short_tail.message, "Unexpected end of data in kvx stream: corrupted or invalid file.");
}

TEST(InterpolatorRecords, JsonRoundTrip) {
    ErrorHandler error;
    StoreDocument store(error);
    auto interpolator = simple();
    nlohmann::json json = Interpolator::to_json(*interpolator, store, error);
    // JSON lists x by sample, so the 1 by 3 matrix becomes three lists of one number.
    EXPECT_EQ(json["x"], nlohmann::json::parse("[[0.0],[1.0],[2.0]]"));
    EXPECT_EQ(json["y"], nlohmann::json::parse("[[1.0,2.0,3.0]]"));
    EXPECT_EQ(json["parameter_names"], nlohmann::json::array());
    // Written as an integer because the reader refuses a boolean true.
    EXPECT_TRUE(json["scalar_value"].is_number_integer());
    EXPECT_EQ(json["type"], 32);
    EXPECT_EQ(json["type_version"], "0.0");
    EXPECT_TRUE(json["properties"].is_null());
    EXPECT_EQ(json["method"], "linear");

    auto complex = make_interpolator({0, 1}, {{{1, -2}, {0, 1}}}, {false});
    complex->method = 17;  // unknown codes are written as the first name
    json = Interpolator::to_json(*complex, store, error);
    EXPECT_EQ(json["y"], nlohmann::json::parse("[[[1.0,-2.0],[0.0,1.0]]]"));
    EXPECT_EQ(json["method"], "linear");
    auto read = Interpolator::from_json(json, store, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->y, complex->y);
    EXPECT_EQ(read->x, complex->x);

    // The reader is lenient in places: a flat x counts as samples of one dimension, and an unknown
    // method name or a coords value that is no string falls back to the first choice. A known
    // extrapolation name is still honoured.
    nlohmann::json loose = json;
    loose["x"] = {0, 1};
    loose["method"] = "spline";
    loose["coords"] = 1;
    loose["extrapolation"] = "constant";
    loose["scalar_value"] = 1;
    loose["parameter_names"] = {"t"};
    read = Interpolator::from_json(loose, store, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->x, complex->x);
    EXPECT_EQ(read->method, Interpolator::Linear);
    EXPECT_EQ(read->coords, Interpolator::RealImag);
    EXPECT_EQ(read->extrapolation, Interpolator::Constant);
    EXPECT_TRUE(read->scalar_value);
    EXPECT_EQ(read->parameter_names, std::vector<std::string>{"t"});

    // An empty x gives a 0 by 0 matrix, and both null and an empty list are accepted as outputs.
    // The null one has no number to mark it as real, so its flag is false.
    nlohmann::json empty = json;
    empty["x"] = nlohmann::json::array();
    empty["y"] = {nullptr, nlohmann::json::array()};
    read = Interpolator::from_json(empty, store, error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dimensions(), 0u);
    EXPECT_EQ(read->samples(), 0u);
    ASSERT_EQ(read->y.size(), 2u);
    EXPECT_FALSE(read->y[0].real);
    EXPECT_FALSE(error.failed());
}

// Failures come in two kinds. Mismatched sizes, names or type return null and set a message; a
// missing key, wrong JSON kinds and a bad scalar flag throw, so callers must be ready for both.
TEST(InterpolatorRecords, JsonFailures) {
    ErrorHandler ignored;
    StoreDocument store(ignored);
    const nlohmann::json base = Interpolator::to_json(*simple(), store, ignored);
    struct Case {
        const char* key;
        nlohmann::json value;
        const char* message;
    };
    const std::vector<Case> reported = {
        {"x", nlohmann::json::parse("[[0, 1], [2]]"), "All 'Interpolator' samples must have the same dimension."},
        {"x", nlohmann::json::parse("[[], []]"), "Invalid 'Interpolator' dimension."},
        {"y", nlohmann::json::parse("[[1, 2]]"), "Size of 'Interpolator' values must match the number of samples."},
        {"type", 13, "Expected type 'Interpolator', found 'Circle'."},
        {"parameter_names", {"a", "b"}, "parameter_names size must match the number of parameters in x."},
    };
    for (const Case& c : reported) {
        nlohmann::json json = base;
        json[c.key] = c.value;
        ErrorHandler error;
        EXPECT_FALSE(Interpolator::from_json(json, store, error)) << c.key;
        EXPECT_EQ(error.message, c.message);
    }
    // Only the integers 0 and 1 pass, so a boolean and the float 0.0 are refused even though they
    // could be converted.
    for (const nlohmann::json& flag : {nlohmann::json(true), nlohmann::json(2), nlohmann::json(-1), nlohmann::json(0.0)}) {
        nlohmann::json json = base;
        json["scalar_value"] = flag;
        try {
            Interpolator::from_json(json, store, ignored);
            // Reached only if nothing was thrown. Exceptions of the JSON library do not derive
            // from std::runtime_error, so they would escape the catch and fail the test too.
            FAIL() << flag;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Expected integer 0 or 1.");
        }
    }
    nlohmann::json missing = base;
    missing.erase("y");
    EXPECT_THROW(Interpolator::from_json(missing, store, ignored), nlohmann::json::out_of_range);
    nlohmann::json bad_sample = base;
    // The first sample is a pair, so the plain 3 cannot be read as one. In the next document the
    // list [3] lacks its second element, which is a range error instead of a type error.
    bad_sample["y"] = nlohmann::json::parse("[[[1, 2], 3, [4, 5]]]");
    EXPECT_THROW(Interpolator::from_json(bad_sample, store, ignored), nlohmann::json::type_error);
    nlohmann::json short_sample = base;
    short_sample["y"] = nlohmann::json::parse("[[[1, 2], [3], [4, 5]]]");
    EXPECT_THROW(Interpolator::from_json(short_sample, store, ignored), nlohmann::json::out_of_range);
    EXPECT_THROW(Interpolator::from_json(nlohmann::json::array(), store, ignored), nlohmann::json::type_error);
    // Outputs are read one by one: a first output that is no array fails before a later
    // output of the wrong size is looked at.
    nlohmann::json one_sample = base;
    one_sample["x"] = nlohmann::json::parse("[[0]]");
    one_sample["y"] = nlohmann::json::parse("[5, [1, 2]]");
    EXPECT_THROW(Interpolator::from_json(one_sample, store, ignored), nlohmann::json::type_error);
    // The first output now fits the one sample, so the reader reaches the second, whose two values
    // are reported through the handler instead of thrown.
    one_sample["y"] = nlohmann::json::parse("[[5], [1, 2]]");
    ErrorHandler size_error;
    EXPECT_FALSE(Interpolator::from_json(one_sample, store, size_error));
    EXPECT_EQ(size_error.message, "Size of 'Interpolator' values must match the number of samples.");
}

// The id from save_object is the key for loading. The document is written before the buffer is
// copied, and the reader gets its own stream and store, so the result must come from the text
// alone.
TEST(InterpolatorRecords, StoreDocumentRoundTrip) {
    auto interpolator = make_interpolator({0, 1, 2}, {{{1, 2}, {3, 4}, {5, 6}}}, {false});
    interpolator->parameter_names = {"f"};
    interpolator->ensure_properties().entries["k"] = {int64_t{4}};
    ErrorHandler error;
    auto buffer = std::make_shared<std::stringstream>();
    StoreDocument writer(buffer, Store::Write, error);
    std::string id = writer.save_object(interpolator, error);
    writer.write_document(error);
    std::string document = buffer->str();
    // Stops here on a write error, so that a failed load below points to the reader.
    ASSERT_FALSE(error.failed()) << error.message;
    StoreDocument reader(std::make_shared<std::stringstream>(document), Store::Read, error);
    auto read = reader.load_object_with<Interpolator>(
        id, true, nullptr, [](const nlohmann::json& v, Store& s, ErrorHandler& e) { return Interpolator::from_json(v, s, e); },
        error);
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->x, interpolator->x);
    EXPECT_EQ(read->y, interpolator->y);
    EXPECT_EQ(read->parameter_names, interpolator->parameter_names);
    ASSERT_TRUE(read->properties);
    EXPECT_EQ(*read->properties, *interpolator->properties);
}

}  // namespace test_interpolator
