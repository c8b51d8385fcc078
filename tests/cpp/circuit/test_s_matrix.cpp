/*
 * Exercises the S matrix: naming the rows of its dense form, averaging reciprocal elements,
 * copying, printing, and estimating phases and delays. Dense names come from the port maps, with
 * the element keys consulted for ports that are stored as a name alone. The port map comparisons
 * are tested here too, since both planar and 3D ports are compared by content and not by address.
 * Many cases use short, empty or non-number data, where the result must be a defined value or an
 * exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/properties.h"
#include "circuit/s_matrix.h"
#include "hierarchy/port.h"
#include "hierarchy/port_maps.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"
#include "technology/port_spec.h"

namespace test_s_matrix {

using namespace velt;

namespace {

// Ports made here differ in mode count and direction alone, so a comparison or naming test can
// vary one property at a time.
std::shared_ptr<Port> port_with_modes(uint32_t modes, double direction = 0.0) {
    auto spec = std::make_shared<PortSpec>();
    spec->num_modes = modes;
    return std::make_shared<Port>(IntVec2{0, 0}, direction, spec, false, false, 0);
}

std::vector<std::string> dense_of(const SMatrix& matrix) { return matrix.to_dense(); }

}  // namespace

TEST(SMatrixDense, PortObjectsTakeEveryModeOfTheirSpecification) {
    SMatrix matrix;
    // The elements mention just mode 0 of P, yet P@1 is expected as well: the specification
    // decides when a port object exists. A port with zero modes still gets one entry, its bare
    // name.
    matrix.elements[{"P@0", "P@0"}] = {1.0};
    matrix.ports["P"] = port_with_modes(2);
    matrix.ports["Z"] = port_with_modes(0);
    EXPECT_EQ(dense_of(matrix), (std::vector<std::string>{"P@0", "P@1", "Z"}));
}

TEST(SMatrixDense, ModeNumbersSortAsText) {
    SMatrix matrix;
    matrix.ports["P0"] = port_with_modes(11);
    matrix.ports3d["P1"] = nullptr;
    // Compared as text, "10" comes before "2". P1 has neither an object nor any keys, so it gets
    // the single name P1@0.
    EXPECT_EQ(dense_of(matrix), (std::vector<std::string>{"P0@0", "P0@1", "P0@10", "P0@2", "P0@3", "P0@4",
                                                          "P0@5", "P0@6", "P0@7", "P0@8", "P0@9", "P1@0"}));
}

TEST(SMatrixDense, NoPortsAndUnknownPortsGiveNoEntries) {
    SMatrix matrix;
    matrix.elements[{"X@0", "Y@0"}] = {1.0};
    // Element keys do not create names by themselves; a port has to be in one of the maps. After Y
    // is added, X still yields nothing.
    EXPECT_TRUE(dense_of(matrix).empty());
    matrix.ports["Y"] = nullptr;
    EXPECT_EQ(dense_of(matrix), (std::vector<std::string>{"Y@0"}));
}

// Mode counts of stored specifications and mode numbers of element keys come from files: a total
// beyond what a dense matrix can hold is refused before any name is made.
TEST(SMatrixDense, ModeTotalsBeyondTheBoundAreRefused) {
    SMatrix huge;
    huge.ports["P"] = port_with_modes(UINT32_MAX);
    EXPECT_THROW(dense_of(huge), std::length_error);
    SMatrix from_keys;
    // The mode number is 2^63 − 2, so the implied count of 2^63 − 1 still fits a signed 64-bit
    // integer. It has to be refused for its size, as it does not overflow.
    from_keys.elements[{"Q@9223372036854775806", "Q@0"}] = {1.0};
    from_keys.ports["Q"] = nullptr;
    EXPECT_THROW(dense_of(from_keys), std::length_error);
    SMatrix sum;
    sum.ports["A"] = port_with_modes(static_cast<uint32_t>(SMatrix::max_dense_modes));
    // B has zero modes but still takes one name, which pushes the total to one above the limit.
    // Without B the total equals the limit exactly and is accepted.
    sum.ports["B"] = port_with_modes(0);
    EXPECT_THROW(dense_of(sum), std::length_error);
    sum.ports.erase("B");
    EXPECT_EQ(dense_of(sum).size(), SMatrix::max_dense_modes);
}

TEST(SMatrixReciprocity, ShortSequencesAreAveragedOverTheirCommonLength) {
    SMatrix matrix;
    matrix.frequencies = {1.0, 2.0, 3.0};
    matrix.elements[{"A@0", "B@0"}] = {2.0, 4.0};
    matrix.elements[{"B@0", "A@0"}] = {0.0};
    // The common length is 1, so both directions become (2 + 0) / 2 = 1. The unpaired 4.0 is
    // dropped, and neither sequence is padded to the three frequencies.
    matrix.force_symmetric();
    EXPECT_EQ(matrix.elements.at({"A@0", "B@0"}), (ElementValues{1.0}));
    EXPECT_EQ(matrix.elements.at({"B@0", "A@0"}), (ElementValues{1.0}));
}

TEST(SMatrixCopy, SharesPortsAndCopiesEverythingElse) {
    SMatrix matrix;
    matrix.frequencies = {1e14};
    matrix.elements[{"P@0", "P@0"}] = {0.5};
    matrix.ports["P"] = port_with_modes(1);
    matrix.ensure_properties();
    auto copy = matrix.copy();
    EXPECT_EQ(copy->ports.at("P"), matrix.ports.at("P"));
    EXPECT_NE(copy->properties, matrix.properties);
    // Here the copy is changed and the source checked, so shared element storage would show up.
    copy->elements.at({"P@0", "P@0"})[0] = 2.0;
    EXPECT_EQ(matrix.elements.at({"P@0", "P@0"})[0], 0.5);
    EXPECT_NE(copy->id_string(), matrix.id_string());
}

TEST(SMatrixText, ReprEmbedsPlanarPortsBeforeNameOnlyEntries) {
    SMatrix matrix;
    matrix.ports["Z"] = port_with_modes(1);
    matrix.ports3d["A"] = nullptr;
    const std::string text = matrix.to_string(true);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Z comes before A because the planar map is printed first, whatever the names.
    EXPECT_EQ(text.rfind("SMatrix(frequencies=[], elements={}, ports={'Z': Port(", 0), 0u) << text;
    EXPECT_NE(text.find("), 'A': None})"), std::string::npos) << text;
    // The short form counts the planar and the 3D port together.
    EXPECT_EQ(matrix.to_string(false), "S matrix with 2 ports");
}

TEST(PortMaps, ComparePortsByTheirFields) {
    auto a = port_with_modes(1, 90.0);
    // 450 degrees is 90 plus a full turn, so this port must equal the first although the stored
    // numbers and the objects differ.
    auto b = port_with_modes(1, 450.0);
    auto c = port_with_modes(1, 90.5);
    auto d = port_with_modes(2, 90.0);
    PortMap first{{"p", a}}, second{{"p", b}};
    EXPECT_TRUE(port_maps_equal(first, second));
    EXPECT_FALSE(port_maps_equal(first, PortMap{{"p", c}}));
    EXPECT_FALSE(port_maps_equal(first, PortMap{{"p", d}}));
    // A port object does not match an entry that has just a name, while two such entries under the
    // same name do match.
    EXPECT_FALSE(port_maps_equal(first, PortMap{{"p", nullptr}}));
    EXPECT_FALSE(port_maps_equal(first, PortMap{{"q", a}}));
    EXPECT_FALSE(port_maps_equal(first, PortMap{}));
    EXPECT_TRUE(port_maps_equal(PortMap{}, PortMap{}));
    EXPECT_TRUE(port3d_maps_equal(Port3DMap{{"x", nullptr}}, Port3DMap{{"x", nullptr}}));
    EXPECT_FALSE(port3d_maps_equal(Port3DMap{{"x", nullptr}}, Port3DMap{{"y", nullptr}}));
}

TEST(SMatrixEstimates, MinimumPhaseOfTheLastSampleRepeatsTheOneBefore) {
    std::vector<double> x{1.0, 2.0, 4.0, 8.0}, a{1.0, 0.8, 0.5, 0.2}, theta;
    minimum_phase(x, a, theta);
    ASSERT_EQ(theta.size(), 4u);
    // Four samples leave three intervals, and the last sample takes the phase of the one before
    // it.
    EXPECT_EQ(theta[3], theta[2]);
    EXPECT_NE(theta[1], theta[0]);
    std::vector<double> with_zero{1.0, 0.0, 0.5, 0.2};
    // Minimum phase is derived from the logarithm of the magnitude, which is not finite at zero.
    // One zero sample therefore gives zeros throughout, and they must replace the earlier contents
    // of the reused vector.
    minimum_phase(x, with_zero, theta);
    EXPECT_EQ(theta, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(minimum_phase_change(x, with_zero), 0.0);
    // A single sample spans no frequency interval, so the change is zero.
    EXPECT_EQ(minimum_phase_change({1.0}, {1.0}), 0.0);
}

TEST(SMatrixEstimates, NonNumbersInFrequenciesAndValuesGiveNaNDelays) {
    SMatrix matrix;
    // The frequencies contain a NaN and also step back from 3 to 2, so they cannot be relied on to
    // be ordered.
    matrix.frequencies = {1.0, NAN, 3.0, 2.0};
    matrix.elements[{"A@0", "B@0"}] = {1.0, 1.0, 1.0, 1.0};
    matrix.elements[{"A@0", "C@0"}] = {1.0};  // shorter than the frequencies
    DelayMap delays;
    matrix.estimate_delays(false, delays);
    EXPECT_TRUE(std::isnan(delays.at({"A@0", "B@0"})));
    EXPECT_TRUE(std::isnan(delays.at({"A@0", "C@0"})));

    // With clean frequencies and a full-length sequence, the NaN delay can come only from the
    // middle value.
    matrix.frequencies = {1.0, 2.0, 3.0};
    matrix.elements.erase({"A@0", "C@0"});
    matrix.elements[{"A@0", "B@0"}] = {1.0, {NAN, NAN}, 1.0};
    // Clearing the map ensures that the NaN checked next was stored by this call and is not left
    // from the previous one.
    delays.clear();
    matrix.estimate_delays(true, delays);
    EXPECT_TRUE(std::isnan(delays.at({"A@0", "B@0"})));
    matrix.estimate_phase();  // leaves no value unread or unwritten past the end
}

TEST(SMatrixEstimates, NoFrequenciesGiveNaNPerElement) {
    SMatrix matrix;
    matrix.elements[{"A@0", "B@0"}] = {};
    DelayMap delays;
    matrix.estimate_delays(true, delays);
    // The element still gets an entry when there is nothing to estimate from, so looking up its
    // key does not throw.
    EXPECT_TRUE(std::isnan(delays.at({"A@0", "B@0"})));
    matrix.estimate_phase();
    EXPECT_TRUE(matrix.elements.at({"A@0", "B@0"}).empty());
}

TEST(SMatrixDense, NameOnlyPortsTakeTheHighestModeOfTheirKeys) {
    SMatrix matrix;
    matrix.elements[{"Q@0", "Q@3"}] = {1.0};
    matrix.elements[{"B", "B"}] = {1.0};
    matrix.ports3d["Q"] = nullptr;
    matrix.ports3d["B"] = nullptr;
    matrix.ports["U"] = nullptr;
    // Q has keys for modes 0 and 3, and the gap is filled up to the highest. B appears in the keys
    // without a mode number and keeps its bare name, while U has no keys and falls back to mode 0.
    EXPECT_EQ(dense_of(matrix), (std::vector<std::string>{"B", "Q@0", "Q@1", "Q@2", "Q@3", "U@0"}));
}

TEST(PortMaps, Compare3DPortsByCentreVectorAndMode) {
    auto mode = std::make_shared<GaussianMode>(250000, 0, 0, 0.01);
    // The x component is lowered by dx, so the vector is slightly shorter than one unit; rescaling
    // it would hide the difference tested below.
    auto port = [&](double dx, std::shared_ptr<PortMode> m) {
        return Port3D::from_stored({0, 0, 0}, {1.0 - dx, 0.0, 0.0}, m);
    };
    Port3DMap first{{"g", port(0, mode)}};
    // Doubles just below 1 are about 1.1e-16 apart, so 1 − 1e-17 rounds to exactly 1. A step of
    // 1e-15 is about nine such gaps and stays visible, so the comparison allows no tolerance of
    // that size.
    EXPECT_TRUE(port3d_maps_equal(first, Port3DMap{{"g", port(1e-17, mode)}}));
    EXPECT_FALSE(port3d_maps_equal(first, Port3DMap{{"g", port(1e-15, mode)}}));
    auto wider = std::make_shared<GaussianMode>(260000, 0, 0, 0.01);
    EXPECT_FALSE(port3d_maps_equal(first, Port3DMap{{"g", port(0, wider)}}));
}

TEST(SMatrixText, ThreeDPortsTakeTheirModesAndReprText) {
    auto fiber = std::make_shared<FiberMode>();
    fiber->num_modes = 3;
    SMatrix matrix;
    matrix.ports3d["f"] = Port3D::from_stored({0, 0, 0}, {0, 0, 1}, fiber);
    EXPECT_EQ(dense_of(matrix), (std::vector<std::string>{"f@0", "f@1", "f@2"}));
    // The matrix text must contain the port's own full text, so the two printers have to stay in
    // step.
    EXPECT_NE(matrix.to_string(true).find(matrix.ports3d["f"]->to_string(true)), std::string::npos);
}

}  // namespace test_s_matrix
