/*
 * Checks three in-memory behaviours of a pole-residue model: flattening its keyed residues into a
 * dense list and writing them back, tolerating value sequences of the wrong length, and copying.
 * The models are built directly in memory, so no file reader validates them first. Each value
 * sequence holds one residue per pole followed by a constant term, which makes poles plus one the
 * expected length.
 */
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "base/properties.h"
#include "circuit/pole_residue_matrix.h"
#include "hierarchy/port.h"

namespace test_pole_residue_matrix {

using namespace velt;
using Complex = std::complex<double>;

namespace {

// One pole calls for two values per key: its residue and the constant. The values count upward in
// key order, so the first key gets (1, i) and the second (2, 2i), and a misplaced entry cannot
// compare equal.
PoleResidueMatrix model_with_keys(const std::vector<ElementKey>& keys) {
    PoleResidueMatrix model;
    model.poles = {Complex(-1.0, 0.0)};
    double value = 1.0;
    for (const ElementKey& key : keys) {
        model.residues[key] = {Complex(value, 0.0), Complex(0.0, value)};
        value += 1.0;
    }
    return model;
}

}  // namespace

TEST(PoleResidueDense, NamesFollowFirstAppearanceAndWriteBackFillsTheGrid) {
    PoleResidueMatrix model = model_with_keys({{"a", "x"}, {"a", "y"}, {"b", "x"}});
    ResidueList list;
    std::vector<std::string> inputs, outputs;
    model.dense_residues(list, inputs, outputs);
    EXPECT_EQ(inputs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(outputs, (std::vector<std::string>{"x", "y"}));
    ASSERT_EQ(list.size(), 4u);
    // Inputs vary fastest: the index is output position times input count plus input position, so
    // (b, x) is 0*2+1 = 1 and (a, y) is 1*2+0 = 2.
    EXPECT_EQ(list[0], model.residues.at({"a", "x"}));
    EXPECT_EQ(list[1], model.residues.at({"b", "x"}));
    EXPECT_EQ(list[2], model.residues.at({"a", "y"}));
    // The model has no (b, y) element, so its cell holds zeros at the expected length, here 2.
    EXPECT_EQ(list[3], ElementValues(2));
    list[3] = {Complex(7.0, 0.0), Complex(8.0, 0.0)};
    model.set_dense_residues(list, inputs, outputs);
    // Writing back stores all four cells, so the key that was absent now exists.
    ASSERT_EQ(model.residues.size(), 4u);
    EXPECT_EQ(model.residues.at({"b", "y"}), list[3]);

    // Sorting would put y before z; the expected order shows that the names follow the keys
    // instead.
    PoleResidueMatrix unsorted = model_with_keys({{"a", "z"}, {"b", "y"}});
    ResidueList list2;
    std::vector<std::string> inputs2, outputs2;
    unsorted.dense_residues(list2, inputs2, outputs2);
    EXPECT_EQ(inputs2, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(outputs2, (std::vector<std::string>{"z", "y"}));
    EXPECT_EQ(list2[0], unsorted.residues.at({"a", "z"}));
    EXPECT_EQ(list2[3], unsorted.residues.at({"b", "y"}));

    PoleResidueMatrix empty;
    ResidueList none;
    std::vector<std::string> no_inputs, no_outputs;
    empty.dense_residues(none, no_inputs, no_outputs);
    EXPECT_TRUE(none.empty() && no_inputs.empty() && no_outputs.empty());
}

TEST(PoleResidueDense, ShortSequencesAreNeverReadPast) {
    // Only a JSON record could hold sequences of other lengths; nothing reads beyond them.
    PoleResidueMatrix model;
    model.poles = {Complex(-1.0, 0.0), Complex(-2.0, 0.0)};
    model.frequency_scaling = 1.0;
    model.residues[{"a", "b"}] = {Complex(1.0, 0.0)};
    model.residues[{"a", "c"}] = {Complex(1.0, 0.0), Complex(2.0, 0.0), Complex(3.0, 0.0), Complex(4.0, 0.0)};
    ResidueList list;
    std::vector<std::string> inputs, outputs;
    model.dense_residues(list, inputs, outputs);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (ElementValues{Complex(1.0, 0.0)}));
    // Element index 0 below is the sample at frequency 0, where each term reduces to residue / (0
    // − pole).
    auto s = model.evaluate({0.0, 1.0});
    EXPECT_EQ(s->elements.at({"a", "b"})[0], Complex(1.0, 0.0));  // 1/(0 − (−1)), no constant term
    // 1/1 + 2/2 + 3 = 5: the third value is the constant and the fourth is ignored.
    EXPECT_EQ(s->elements.at({"a", "c"})[0], Complex(1.0 + 1.0 + 3.0, 0.0));
}

TEST(PoleResidueCopy, SharesPortsAndOwnsItsValues) {
    PoleResidueMatrix model = model_with_keys({{"P@0", "P@0"}});
    auto port = std::make_shared<Port>(IntVec2{0, 0}, 0.0, nullptr, false, false, 0);
    model.ports["P"] = port;
    model.ensure_properties();
    model.ensure_id();
    auto copy = model.copy();
    EXPECT_EQ(copy->type_tag, PoleResidueMatrixTag);
    // Comparing shared pointers compares addresses, so this requires the very same port object.
    EXPECT_EQ(copy->ports.at("P"), port);
    EXPECT_FALSE(copy->has_id());
    EXPECT_NE(copy->properties, model.properties);
    // Changing the source after copying shows whether the two models share value storage.
    model.residues.begin()->second[0] = Complex(99.0, 0.0);
    EXPECT_EQ(copy->residues.begin()->second[0], Complex(1.0, 0.0));
}

}  // namespace test_pole_residue_matrix
