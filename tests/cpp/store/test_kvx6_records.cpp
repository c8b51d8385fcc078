// Legacy records that need no Python prototype: matrices, labels, electrical specifications and
// mask bodies, read straight from the legacy stream.
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <string>

#include "circuit/pole_residue_matrix.h"
#include "circuit/s_matrix.h"
#include "geometry/label.h"
#include "store/kvx6_stream.h"
#include "technology/mask_spec.h"
#include "technology/port_spec.h"
#include "kvx6_bytes.h"

namespace test_kvx6_records {

using namespace velt;
using test_support::Kvx6Bytes;

namespace {

// The object of `kind` read from a file of `version` holding the one record `write` adds.
std::shared_ptr<void> read_record(uint16_t version, uint8_t kind, const std::function<void(Kvx6Bytes&)>& write,
                                  ErrorHandler& error) {
    Kvx6Bytes file(version);
    // The location is taken before the kind byte, so it points at that byte. It stays valid after
    // `finish()`, which appends the tables behind the records and only overwrites the size and
    // table offset inside the fixed header.
    const uint64_t location = file.here();
    file.byte(kind);
    write(file);
    Kvx6Stream stream(file.finish(), AbstractKvxStream::Read, error);
    return stream.read_object(kind, location, error);
}

void complex_value(Kvx6Bytes& file, std::complex<double> value) { file.real(value.real()).real(value.imag()); }

}  // namespace

TEST(Kvx6Records, PoleResidueMatrixReadsOneResiduePerPoleAndTheConstant) {
    for (uint16_t version : {5, 6}) {
        ErrorHandler error;
        auto object = read_record(version, Kvx6Stream::PoleResidueMatrixKind, [&](Kvx6Bytes& f) {
            f.unsigned_varint(2);
            complex_value(f, {-1, 2});
            complex_value(f, {-0.5, 0});
            f.unsigned_varint(1).string("a").string("b");
            // No count is written before the residues: the reader has to derive it as the number
            // of poles plus one. Here 2 poles give 3 values, the last of which, 0.5, is the
            // constant.
            for (std::complex<double> r : {std::complex<double>(1, 0), {0, 2}, {0.5, 0}}) complex_value(f, r);
            // Delays exist only from version 6. A version 5 reader meets the port count at this
            // place, so writing them for both versions would shift every later field.
            if (version >= 6) f.unsigned_varint(1).string("a").string("b").real(1e-12);
            f.unsigned_varint(1).string("a").byte(0).unsigned_varint(0).real(2.5).header_without_properties();
        }, error);
        ASSERT_TRUE(object) << error.message;
        auto matrix = std::static_pointer_cast<PoleResidueMatrix>(object);
        EXPECT_EQ(matrix->poles.size(), 2u);
        EXPECT_EQ(matrix->residues.at({"a", "b"}), (ElementValues{{1, 0}, {0, 2}, {0.5, 0}}));
        EXPECT_EQ(matrix->delays.size(), version >= 6 ? 1u : 0u);
        EXPECT_EQ(matrix->ports.count("a"), 1u);
        // The key "a" is kept although its port is null, so code that walks `ports` must expect
        // empty values.
        EXPECT_FALSE(matrix->ports.at("a"));
        EXPECT_EQ(matrix->frequency_scaling, 2.5);
    }
}

TEST(Kvx6Records, LabelDefaultsAndElectricalPaths) {
    ErrorHandler error;
    auto label = std::static_pointer_cast<Label>(read_record(2, Kvx6Stream::LabelKind, [](Kvx6Bytes& f) {
        // Flag byte 1 sets the reflection alone. No bytes are written for rotation, scaling or
        // anchor, so the values checked below are the ones the reader supplies itself.
        f.byte(1).string("t").signed_varint(-3).signed_varint(4).header_without_properties();
    }, error));
    ASSERT_TRUE(label) << error.message;
    EXPECT_TRUE(label->x_reflection);
    EXPECT_EQ(label->rotation, 0.0);
    EXPECT_EQ(label->scaling, 1.0);
    EXPECT_EQ(label->anchor, 0);
    EXPECT_EQ(label->origin, (IntVec2{-3, 4}));

    auto spec = std::static_pointer_cast<ElectricalSpec>(read_record(6, Kvx6Stream::ElectricalSpecKind, [](Kvx6Bytes& f) {
        // An empty voltage path is just its zero count. The second point of the current path is
        // stored as a step from the first: (3, 4) plus (1, -1) gives (4, 3).
        f.unsigned_varint(0).unsigned_varint(2).signed_varint(3).signed_varint(4).signed_varint(1).signed_varint(-1);
    }, error));
    ASSERT_TRUE(spec) << error.message;
    EXPECT_TRUE(spec->voltage_path.empty());
    EXPECT_EQ(spec->current_path, (Ring{{3, 4}, {4, 3}}));
    EXPECT_FALSE(spec->impedance);
}

TEST(Kvx6Records, OperationMaskReadsDilationBeforeTranslationAndNormalises) {
    ErrorHandler error;
    auto mask = std::static_pointer_cast<MaskSpec>(read_record(6, Kvx6Stream::MaskSpecKind, [](Kvx6Bytes& f) {
        // Flag byte 3 announces both dilation and translation. Reading them in the other order
        // would give translation (5, 7) and dilation -9, which the three different values make
        // visible.
        f.byte(3).byte(0).signed_varint(5).signed_varint(7).signed_varint(-9).byte(MaskDifference);
        // An operand is a bare body: flags, type 1 and the two layer numbers. Operands carry no
        // object header; a single one closes the whole record.
        f.unsigned_varint(1).byte(0).byte(1).unsigned_varint(1).unsigned_varint(0);
        f.unsigned_varint(1).byte(0).byte(1).unsigned_varint(2).unsigned_varint(0);
        f.header_without_properties();
    }, error));
    ASSERT_TRUE(mask) << error.message;
    EXPECT_EQ(mask->mask_type, MaskBoolean);
    EXPECT_EQ(mask->operation, MaskDifference);
    EXPECT_EQ(mask->dilation, 5);
    EXPECT_EQ(mask->translation, (std::array<int64_t, 2>{7, -9}));
    ASSERT_EQ(mask->operands0.size(), 1u);
    EXPECT_EQ(mask->operands0[0].layer, (Layer{1, 0}));
}

// Counts far beyond the data end the record with the stream's failure, before anything is reserved.
TEST(Kvx6Records, CountsBeyondTheDataFailTheRecord) {
    // Each of these files is well under 100 bytes long, so no element size could make 2^40
    // elements fit. The counts sit at different depths of the records, because each one needs its
    // own check against the remaining data.
    const std::pair<uint8_t, std::function<void(Kvx6Bytes&)>> cases[] = {
        {Kvx6Stream::SMatrixKind, [](Kvx6Bytes& f) { f.unsigned_varint(1ull << 40).byte(0).byte(0).byte(0); }},
        {Kvx6Stream::SMatrixKind,
         [](Kvx6Bytes& f) { f.unsigned_varint(1).real(1).unsigned_varint(1ull << 40).byte(0).byte(0); }},
        {Kvx6Stream::PoleResidueMatrixKind, [](Kvx6Bytes& f) { f.unsigned_varint(1ull << 40).byte(0).byte(0); }},
        {Kvx6Stream::PoleResidueMatrixKind,
         [](Kvx6Bytes& f) { f.unsigned_varint(1ull << 58).byte(0).byte(0).byte(0); }},
        {Kvx6Stream::MaskSpecKind, [](Kvx6Bytes& f) { f.byte(0).byte(0).byte(0).unsigned_varint(1ull << 40); }},
        {Kvx6Stream::ElectricalSpecKind, [](Kvx6Bytes& f) { f.unsigned_varint(1ull << 40).byte(0); }},
    };
    for (const auto& [kind, write] : cases) {
        ErrorHandler error;
        EXPECT_FALSE(read_record(6, kind, write, error));
        // The kind is converted to int because a `uint8_t` would be printed as a character.
        EXPECT_EQ(error.message, "File input error.") << int(kind);
    }
}

// Operand bodies nested beyond the budget end the record with a message instead of exhausting the
// stack; a refused mask type inside an operand reports its text and the rest is still read.
TEST(Kvx6Records, MaskBodiesNestedTooDeeplyOrOfUnknownType) {
    ErrorHandler deep;
    EXPECT_FALSE(read_record(6, Kvx6Stream::MaskSpecKind, [](Kvx6Bytes& f) {
        // Each level is an operation whose first operand list holds exactly one body, the next
        // level, so the reader has to descend 100000 times before it meets a layer.
        for (int i = 0; i < 100000; ++i) f.byte(0).byte(0).byte(MaskUnion).unsigned_varint(1);
        f.byte(0).byte(1).unsigned_varint(1).unsigned_varint(0);
        // Closes the second operand list of each level, innermost first. The body is therefore
        // complete and well formed, and its depth is the only reason left to refuse it.
        for (int i = 0; i < 100000; ++i) f.unsigned_varint(0);
        f.header_without_properties();
    }, deep));
    EXPECT_EQ(deep.message, "Records nested too deeply: invalid or corrupted file.");

    ErrorHandler unknown;
    auto mask = std::static_pointer_cast<MaskSpec>(read_record(6, Kvx6Stream::MaskSpecKind, [](Kvx6Bytes& f) {
        f.byte(0).byte(0).byte(MaskIntersection).unsigned_varint(2);
        // Type 2 is refused, yet the dilation and translation announced by flag byte 3 must still
        // be consumed. Otherwise the layer operand after it would be read from the wrong place and
        // not come out as (4, 0).
        f.byte(3).byte(2).signed_varint(5).signed_varint(1).signed_varint(1);
        f.byte(0).byte(1).unsigned_varint(4).unsigned_varint(0);
        f.unsigned_varint(0).header_without_properties();
    }, unknown));
    // Unlike the nesting failure above, this one sets a message and still returns the mask. The
    // refused operand keeps its slot with a dilation of 0 instead of the stored 5.
    ASSERT_TRUE(mask);
    EXPECT_EQ(unknown.message, "Unexpected MaskSpec type: invalid or corrupted file.");
    ASSERT_EQ(mask->operands0.size(), 2u);
    EXPECT_EQ(mask->operands0[0].dilation, 0);
    EXPECT_EQ(mask->operands0[1].layer, (Layer{4, 0}));
}

}  // namespace test_kvx6_records
