#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "circuit/network_conversions.h"

namespace test_network_conversions {

using namespace velt;

TEST(NetworkConversions, PortNamesCutOnlyBeforeADigitSuffix) {
    EXPECT_EQ(unique_port_names({"P@x", "P@1", "x@7@0", "@7", "Q@", "R@18446744073709551616", "R@0", "P@0", "S"}),
              (std::vector<std::string>{"P@x", "P", "x@7", "", "Q@", "R@18446744073709551616", "R", "S"}));
}

TEST(NetworkConversions, ImpedancesAreCheckedInTerminalOrder) {
    ErrorHandler error;
    std::vector<std::complex<double>> out;
    EXPECT_TRUE(resolve_reference_impedances({"a", "b"}, {{"a", {50, -10}}, {"b", 75}, {"c", -1}}, out, error));
    EXPECT_EQ(out, (std::vector<std::complex<double>>{{50, -10}, 75}));
    EXPECT_FALSE(resolve_reference_impedances({"a", "b"}, {{"a", {0, 50}}}, out, error));
    EXPECT_EQ(error.message, "Reference impedance for terminal 'a' must have a positive real part.");
}

TEST(NetworkConversions, ShortSequencesReadAsZeroBeyondTheirEnd) {
    // Makers keep one value per frequency; a matrix that does not is still never read past.
    auto z = std::make_shared<ZMatrix>();
    z->frequencies = {1.0, 2.0};
    z->terminals.emplace("a", nullptr);
    z->elements[{"a", "a"}] = {150.0};
    ErrorHandler error;
    auto s = z_to_s_matrix(z, {{"a", 50.0}}, error);
    ASSERT_TRUE(s) << error.message;
    const ElementValues& values = s->elements.at({"a@0", "a@0"});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_NEAR(values[0].real(), 0.5, 1e-15);
    EXPECT_NEAR(values[1].real(), -1.0, 1e-15);
    auto y = z_to_y_matrix(*z, error);
    EXPECT_FALSE(y);
    EXPECT_EQ(error.message, "Z matrix is singular at frequency index 1. Cannot invert. (Check for floating nodes or "
                             "missing ground reference.)");
}

}  // namespace test_network_conversions
