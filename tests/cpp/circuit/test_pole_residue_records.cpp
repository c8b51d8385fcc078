/*
 * Takes pole-residue models through their binary and JSON records and checks what survives and
 * what is refused. A sample model with awkward values is written and read back, then models and
 * records with mismatched lengths are tried against the writer and the JSON reader. The last test
 * feeds the binary reader cut-off records and inflated counts, expecting a null result together
 * with an error each time. The rule behind the length checks is one value per pole plus one
 * constant.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "../hierarchy/hierarchy_test_support.h"
#include "base/byte_stream.h"
#include "base/varint.h"
#include "circuit/pole_residue_matrix.h"
#include "hierarchy/port.h"
#include "technology/port_spec.h"

namespace test_pole_residue_records {

using namespace velt;
using Complex = std::complex<double>;

namespace {

// Two poles give three values per element. The negative zero and 1e-300 would expose any loss of
// bits, the delay for (x, y) has no matching residues, and one port is an object while the other
// is just a name.
std::shared_ptr<PoleResidueMatrix> sample_model() {
    auto model = std::make_shared<PoleResidueMatrix>();
    model->poles = {Complex(-1.0, 2.0), Complex(-1.0, -2.0)};
    model->residues[{"b@0", "a@0"}] = {Complex(0.1, -0.2), Complex(0.1, 0.2), Complex(-0.0, 1e-300)};
    model->residues[{"a@0", "b@0"}] = {Complex(3.0, 0.0), Complex(4.0, 0.0), Complex(0.5, 0.0)};
    model->delays[{"a@0", "b@0"}] = 1e-12;
    model->delays[{"x", "y"}] = 2.0;
    model->ports["a"] = std::make_shared<Port>(IntVec2{0, 0}, 0.0, std::make_shared<PortSpec>(), false, false, 0);
    model->ports3d["b"] = nullptr;
    model->frequency_scaling = 6.283185307179586;
    return model;
}

// Plain equality treats -0.0 and 0.0 as the same number, so the bytes are compared to catch a lost
// sign.
bool same_bits(const Complex& a, const Complex& b) { return std::memcmp(&a, &b, sizeof(Complex)) == 0; }

}  // namespace

TEST(PoleResidueRecords, NativeRoundTripKeepsEverything) {
    ErrorHandler error;
    auto model = sample_model();
    auto back = hierarchy_test::kvx_round_trip<PoleResidueMatrix>({model}, error);
    ASSERT_FALSE(error.failed()) << error.message;
    ASSERT_TRUE(back[0]);
    const PoleResidueMatrix& m = *back[0];
    // The loop below advances both maps together, so equal sizes must be established first or the
    // second iterator could run past its end.
    ASSERT_EQ(m.residues.size(), 2u);
    auto j = model->residues.cbegin();
    for (auto i = m.residues.cbegin(); i != m.residues.cend(); ++i, ++j) {
        EXPECT_EQ(i->first, j->first);
        ASSERT_EQ(i->second.size(), 3u);
        for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(i->second[k], j->second[k]));
    }
    EXPECT_EQ(m.poles, model->poles);
    EXPECT_EQ(m.delays, model->delays);
    EXPECT_EQ(m.frequency_scaling, model->frequency_scaling);
    ASSERT_EQ(m.ports.count("a"), 1u);
    EXPECT_TRUE(m.ports.at("a"));
    // A name-only port written from the 3D map reads into the planar map.
    EXPECT_TRUE(m.ports3d.empty());
    ASSERT_EQ(m.ports.count("b"), 1u);
    EXPECT_FALSE(m.ports.at("b"));
}

TEST(PoleResidueRecords, WritersAndJsonReaderRefuseOtherResidueLengths) {
    auto model = sample_model();
    model->residues[{"c@0", "c@0"}] = {Complex(1.0, 0.0)};
    ErrorHandler error;
    KvxContainer writer(false, false, error);
    // A zero result signals that the object was not written; the message names the element at
    // fault.
    EXPECT_EQ(writer.write_object(model, error), 0u);
    EXPECT_EQ(error.message, "Residues of element ('c@0', 'c@0') have length 1, but 3 expected.");

    ErrorHandler json_error;
    StoreDocument store(json_error);
    // The unedited record must be produced without error, so that each failure below comes from
    // its own edit.
    nlohmann::json record = PoleResidueMatrix::to_json(*sample_model(), store, json_error);
    ASSERT_FALSE(json_error.failed()) << json_error.message;
    // The first edit shortens one sequence to 2 of its 3 values. The second leaves the sequences
    // alone but raises the poles to 3, so the expected length becomes 4 and the untouched residues
    // are now the wrong ones.
    hierarchy_test::expect_store_reports<PoleResidueMatrix>(
        record, {
                    {"short residues", [](nlohmann::json& v) { v["residues"][0][1].erase(0); },
                     "have length 2, but 3 expected."},
                    {"extra pole", [](nlohmann::json& v) { v["poles"].push_back({-5.0, 0.0}); },
                     "have length 3, but 4 expected."},
                    {"other type", [](nlohmann::json& v) { v["type"] = 27; },
                     "Expected type 'PoleResidueMatrix', found 'SMatrix'."},
                });
}

TEST(PoleResidueRecords, NativeReaderBoundsEveryCount) {
    std::string record;
    {
        auto model = sample_model();
        // Both port maps are emptied so that the record tested below carries no port entries.
        model->ports.clear();
        model->ports3d.clear();
        record = hierarchy_test::record_of(model);
    }
    // Every shorter prefix fails with an error; the whole record reads.
    for (size_t n = 0; n < record.size(); ++n) {
        ErrorHandler error;
        test_support::RecordStream stream(record.substr(0, n));
        EXPECT_FALSE(PoleResidueMatrix::read_kvx(stream, error)) << n;
        EXPECT_TRUE(error.failed()) << n;
    }
    ErrorHandler whole;
    test_support::RecordStream full(record);
    EXPECT_TRUE(PoleResidueMatrix::read_kvx(full, whole)) << whole.message;

    // Counts far beyond the bytes that follow fail before anything is reserved.
    for (int field = 0; field < 3; ++field) {
        ByteBuffer bad;
        write_byte(bad, PoleResidueMatrixTag);
        // This is 2^63 − 1. Multiplied by the 16 bytes of a complex double it no longer fits in 64
        // bits, so a bounds check made by plain multiplication would wrap around.
        write_varint(bad, field == 0 ? std::numeric_limits<uint64_t>::max() / 2 : 0);  // poles
        write_varint(bad, field == 1 ? uint64_t{1} << 40 : 0);  // residue entries
        write_varint(bad, field == 2 ? uint64_t{1} << 50 : 0);  // delays
        // Some bytes do follow the counts, so the stream is not simply at its end; 64 are still
        // far too few for the counts claimed.
        bad += std::string(64, '\0');
        ErrorHandler error;
        test_support::RecordStream stream(bad);
        EXPECT_FALSE(PoleResidueMatrix::read_kvx(stream, error)) << field;
        EXPECT_TRUE(error.failed()) << field;
    }
}

}  // namespace test_pole_residue_records
