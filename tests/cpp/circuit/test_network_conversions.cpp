/*
 * Tests the conversions from impedance matrices to admittance and scattering matrices, together
 * with the helpers that derive port names and reference impedances. The first tests use
 * hand-worked inputs to fix naming, checking order and the treatment of missing values. The last
 * one fills element maps and dense Eigen matrices with the same random numbers, converts the maps
 * and repeats the arithmetic on the dense side. The two must agree in every bit, so the order of
 * operations in the expected values matters.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "circuit/network_conversions.h"

namespace test_network_conversions {

using namespace velt;

TEST(NetworkConversions, PortNamesCutOnlyBeforeADigitSuffix) {
    // Only the last suffix goes, so x@7@0 becomes x@7, and @7 becomes an empty name. The number
    // 18446744073709551616 is 2^64, one more than 64 bits hold, so that name stays whole. P@0
    // gives P again and is dropped; the others keep the order of first appearance.
    EXPECT_EQ(unique_port_names({"P@x", "P@1", "x@7@0", "@7", "Q@", "R@18446744073709551616", "R@0", "P@0", "S"}),
              (std::vector<std::string>{"P@x", "P", "x@7", "", "Q@", "R@18446744073709551616", "R", "S"}));
}

TEST(NetworkConversions, ImpedancesAreCheckedInTerminalOrder) {
    ErrorHandler error;
    std::vector<std::complex<double>> out;
    EXPECT_TRUE(resolve_reference_impedances({"a", "b"}, {{"a", {50, -10}}, {"b", 75}, {"c", -1}}, out, error));
    EXPECT_EQ(out, (std::vector<std::complex<double>>{{50, -10}, 75}));
    // Terminal b has no entry at all, but a comes first and its zero real part is what gets
    // reported.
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
    // With S = (Z − 50) / (Z + 50), 150 gives 100 / 200 = 0.5, and the missing second value, read
    // as 0, gives −50 / 50 = −1.
    EXPECT_NEAR(values[0].real(), 0.5, 1e-15);
    EXPECT_NEAR(values[1].real(), -1.0, 1e-15);
    // The same zero is a singular 1 × 1 matrix, so inverting fails at index 1 although the
    // scattering form exists.
    auto y = z_to_y_matrix(*z, error);
    EXPECT_FALSE(y);
    EXPECT_EQ(error.message, "Z matrix is singular at frequency index 1. Cannot invert. (Check for floating nodes or "
                             "missing ground reference.)");
}

// The inversion and the conversions give, bit for bit, what Eigen's PartialPivLU gives for the
// same matrices: its inverse, and the closed form's solve and products (here z→s).
TEST(NetworkConversions, ResultsAreThoseOfEigensPartialPivLU) {
    std::mt19937_64 random(11);
    std::normal_distribution<double> normal;
    for (Eigen::Index n : {1, 3, 9, 24}) {
        const std::vector<std::string> names = [&] {
            std::vector<std::string> out;
            // Adding 100 keeps every name at three digits, so alphabetical order equals the index
            // order of the dense matrices; t10 would sort before t9.
            for (Eigen::Index i = 0; i < n; ++i) out.push_back("t" + std::to_string(100 + i));
            return out;
        }();
        auto z = std::make_shared<ZMatrix>();
        z->frequencies = {1.0, 2.0, 3.0};
        for (const std::string& name : names) z->terminals.emplace(name, nullptr);
        std::vector<Eigen::MatrixXcd> dense(3, Eigen::MatrixXcd(n, n));
        for (Eigen::Index r = 0; r < n; ++r)
            for (Eigen::Index c = 0; c < n; ++c) {
                ElementValues& values = z->elements[{names[size_t(r)], names[size_t(c)]}];
                for (auto& matrix : dense) {
                    matrix(r, c) = {50 * normal(random), 50 * normal(random)};
                    values.push_back(matrix(r, c));
                }
            }
        ErrorHandler error;
        const auto y = z_to_y_matrix(*z, error);
        ASSERT_TRUE(y) << error.message;
        ImpedanceMap impedances;
        for (const std::string& name : names) impedances[name] = {50.0, -3.0};
        const auto s_of_z = z_to_s_matrix(z, impedances, error);
        ASSERT_TRUE(s_of_z) << error.message;
        const std::complex<double> zr(50.0, -3.0);
        const double root = std::sqrt(zr.real());
        for (size_t k = 0; k < dense.size(); ++k) {
            const Eigen::MatrixXcd inverse = Eigen::PartialPivLU<Eigen::MatrixXcd>(dense[k]).inverse();
            Eigen::MatrixXcd a = dense[k], m = dense[k];
            a.diagonal().array() += zr;
            m.diagonal().array() -= zr;
            // Going by S = diag(1/root) · (Z − zr) · (Z + zr)⁻¹ · diag(root), the last two factors
            // are solved for together; forming the inverse first could round differently and break
            // the bitwise match.
            const Eigen::MatrixXcd x = Eigen::PartialPivLU<Eigen::MatrixXcd>(a).solve(
                Eigen::MatrixXcd(Eigen::VectorXcd::Constant(n, root).asDiagonal()));
            const Eigen::MatrixXcd lm = Eigen::VectorXcd::Constant(n, 1.0 / root).asDiagonal() * m;
            const Eigen::MatrixXcd expected_s = lm * x;
            for (Eigen::Index r = 0; r < n; ++r)
                for (Eigen::Index c = 0; c < n; ++c) {
                    const std::complex<double> found = y->elements.at({names[size_t(r)], names[size_t(c)]})[k];
                    // Comparing bytes also tells +0 from −0, which operator== would not.
                    EXPECT_EQ(std::memcmp(&found, &inverse(r, c), sizeof found), 0) << n << " " << k;
                    // Scattering elements are keyed column first, the admittance elements above
                    // row first.
                    const std::complex<double> wave =
                        s_of_z->elements.at({names[size_t(c)] + "@0", names[size_t(r)] + "@0"})[k];
                    EXPECT_EQ(std::memcmp(&wave, &expected_s(r, c), sizeof wave), 0) << n << " " << k;
                }
        }
    }
}

}  // namespace test_network_conversions
