/*
 * Checks name order, type tags and symmetrisation of the terminal matrices. The tests fill the
 * public maps by hand, run the operation and compare the maps it leaves. Null terminals are
 * enough, as names alone matter here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "circuit/terminal_matrix.h"

namespace test_terminal_matrix {

using namespace velt;

TEST(TerminalMatrix, NamesFollowByteOrderAndIncludeUnusedTerminals) {
    MNAMatrix matrix;
    for (const char* name : {"b", "B", "a10", "a2"}) matrix.terminals.emplace(name, nullptr);
    // Uppercase sorts before lowercase in bytes, and a10 before a2 because '1' is less than '2'.
    EXPECT_EQ(matrix.terminal_names(), (std::vector<std::string>{"B", "a10", "a2", "b"}));
    EXPECT_EQ(matrix.type_tag, 35);
    EXPECT_EQ(YMatrix().type_tag, 34);
    EXPECT_EQ(ZMatrix().type_tag, 33);
}

TEST(TerminalMatrix, SymmetrisationCopiesUnpairedEntriesWhateverTheirLength) {
    // Makers keep one value per frequency; a matrix that does not is still never read past.
    YMatrix matrix;
    matrix.frequencies = {1.0, 2.0};
    matrix.elements[{"a", "b"}] = {1.0, 2.0, 3.0};
    matrix.elements[{"c", "d"}] = {4.0};
    matrix.elements[{"d", "c"}] = {2.0, 8.0};
    matrix.force_symmetric();
    EXPECT_EQ(matrix.elements.at({"b", "a"}), (ElementValues{1.0, 2.0, 3.0}));
    // Averaging covers the shortest of the frequencies and both lists: one value here, (4 + 2) / 2
    // = 3, so the 8 is dropped.
    EXPECT_EQ(matrix.elements.at({"c", "d"}), (ElementValues{3.0}));
    EXPECT_EQ(matrix.elements.at({"d", "c"}), (ElementValues{3.0}));
}

TEST(TerminalMatrix, SymmetrisationWithoutFrequenciesEmptiesPairs) {
    ZMatrix matrix;
    matrix.elements[{"a", "b"}] = {1.0};
    matrix.elements[{"b", "a"}] = {3.0};
    matrix.elements[{"a", "c"}] = {5.0};
    matrix.force_symmetric();
    EXPECT_TRUE(matrix.elements.at({"a", "b"}).empty());
    EXPECT_TRUE(matrix.elements.at({"b", "a"}).empty());
    EXPECT_EQ(matrix.elements.at({"c", "a"}), (ElementValues{5.0}));
}

}  // namespace test_terminal_matrix
