// The S matrix of a lumped network from its MNA stamps and a port map.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "circuit/lumped_model.h"
#include "circuit/lumped_s_matrix.h"
#include "circuit/network_conversions.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "technology/technology.h"

namespace test_lumped_s_matrix {

using namespace velt;
using Complex = std::complex<double>;

namespace {

// Inputs of lumped_s_matrix gathered in one place, so that a test can change one of them and call
// again. The default is a single frequency.
struct Network {
    std::vector<std::string> terminals;
    ElementMap elements;
    std::vector<double> frequencies{1e9};
    LumpedPortMap ports;

    std::shared_ptr<SMatrix> s(ErrorHandler& error) const {
        return lumped_s_matrix(terminals, elements, frequencies, ports, error);
    }
    // A fresh handler is used on every call, so the message belongs to this attempt and not to an
    // earlier one.
    std::string failure() const {
        ErrorHandler error;
        EXPECT_FALSE(s(error));
        return error.message;
    }
    // Conductance g between terminals a and b (or from a to ground when b is empty).
    void conductance(const std::string& a, const std::string& b, Complex g) {
        // Adds to what is already stored, so conductances in parallel sum up. The vector is sized
        // from frequencies at the time of the call, hence frequencies must be set first; changing
        // their number later leaves elements of the wrong length.
        auto add = [&](const std::string& x, const std::string& y, Complex v) {
            auto& values = elements[{x, y}];
            values.resize(frequencies.size());
            for (Complex& value : values) value += v;
        };
        // The usual nodal stamp: +g on both diagonal entries and -g on the two entries between the
        // terminals. Ground has no row, so a grounded element touches a single diagonal entry.
        add(a, a, g);
        if (b.empty()) return;
        add(b, b, g);
        add(a, b, -g);
        add(b, a, -g);
    }
};

PortMapEntry grounded(const std::string& terminal, Complex impedance = 50) {
    return {terminal, ground_terminal_name(), impedance};
}

// Keys hold the input port first and the output second, both with the suffix @0. A missing key or
// frequency index throws instead of giving a default.
Complex at(const SMatrix& s, const std::string& input, const std::string& output, size_t f = 0) {
    return s.elements.at({input + "@0", output + "@0"}).at(f);
}

void expect_near(Complex actual, Complex expected) {
    EXPECT_NEAR(actual.real(), expected.real(), 1e-12);
    EXPECT_NEAR(actual.imag(), expected.imag(), 1e-12);
}

// Each step repairs the fault just reported and leaves or adds the next one, so the sequence pins
// down the order of the checks. Reordering them in lumped_s_matrix changes which message appears
// here.
TEST(LumpedSMatrix, ChecksRunInOrderWithTheirTexts) {
    Network net;
    EXPECT_EQ(net.failure(), "Port map is empty. Must specify terminal-to-port mapping.");
    net.ports["P1"] = grounded("c");
    net.elements[{"x", "y"}] = {1};
    EXPECT_EQ(net.failure(), "MNA matrix has no terminals.");
    // Only x is unregistered, yet the message names the whole element, here ('x', 'y').
    net.terminals = {"a", "b", "y"};
    EXPECT_EQ(net.failure(), "MNA matrix has a stamp on an unregistered terminal ('x', 'y').");
    net.terminals = {"a", "b", "x", "y"};
    net.frequencies = {1, 2, 3};
    net.elements[{"x", "y"}] = {1, 2};
    EXPECT_EQ(net.failure(), "MNA matrix MNA element ('x', 'y') has 2 values for 3 frequencies.");
    // The malformed element has to go before the port map is looked at, since elements are checked
    // first.
    net.elements.clear();
    net.terminals = {"a", "b"};
    EXPECT_EQ(net.failure(), "Port 'P1' references signal terminal 'c' which does not exist in the MNA matrix. "
                             "Available terminals: 'a', 'b'");
    // An empty reference is not taken as ground; grounded() passes ground_terminal_name() for
    // that.
    net.ports["P1"] = {"a", "", 50};
    EXPECT_EQ(net.failure(), "Port 'P1' references reference terminal '' which does not exist in the MNA matrix. "
                             "Available terminals: 'a', 'b'");
    EXPECT_EQ(format_terminal_list({}), "(none)");
}

TEST(LumpedSMatrix, ReferenceImpedancesNeedAPositiveRealPart) {
    // The bound is zero itself, with no margin: 1e-12 is accepted, and so is a reactive part of
    // either sign as long as the real part is positive.
    for (Complex accepted : {Complex(50, 0), Complex(50, -10), Complex(1e-12, 0)}) {
        Network net;
        net.terminals = {"a"};
        net.conductance("a", "", 0.01);
        net.ports["P"] = grounded("a", accepted);
        ErrorHandler error;
        EXPECT_TRUE(net.s(error)) << error.message;
    }
    for (Complex refused : {Complex(0, 0), Complex(-50, 0), Complex(0, 50)}) {
        Network net;
        net.terminals = {"a"};
        // Two ports are wrong and Q is inserted first, but the map is ordered by name, so P is the
        // one reported. R is valid and must not be named.
        net.ports["Q"] = grounded("a", refused);
        net.ports["P"] = grounded("a", refused);
        net.ports["R"] = grounded("a");
        EXPECT_EQ(net.failure(), "Reference impedance for port 'P' must have a positive real part.");
    }
}

TEST(LumpedSMatrix, ShuntConductanceReflects) {
    for (Complex zr : {Complex(50, 0), Complex(50, 20)}) {
        for (Complex g : {Complex(0.01, 0), Complex(0.02, 0), Complex(0.001, 0.003)}) {
            Network net;
            net.terminals = {"n"};
            net.frequencies = {1e9, 2e9};
            net.conductance("n", "", g);
            net.ports["P"] = grounded("n", zr);
            ErrorHandler error;
            auto s = net.s(error);
            ASSERT_TRUE(s) << error.message;
            // With zr = 50 and g = 0.01 this is (1 - 0.5) / (1 + 0.5) = 1/3, and g = 0.02 is
            // matched and gives 0. The numerator holds zr itself and not its conjugate, so a
            // switch to power waves would fail for zr = 50 + 20j while the real impedance still
            // passed.
            for (size_t f = 0; f < 2; ++f) expect_near(at(*s, "P", "P", f), (1.0 - zr * g) / (1.0 + zr * g));
        }
    }
}

TEST(LumpedSMatrix, SeriesResistorMatchesTheTextbookTwoPort) {
    // A series R between a and b, ports on both sides to ground with real reference impedances.
    // The values agree with scikit-rf's y2s (power waves) to 1e-8: 0.35483871, 0.79015798, 0.03225806.
    const double r = 30, z1 = 50, z2 = 75;
    Network net;
    net.terminals = {"a", "b"};
    net.conductance("a", "b", 1 / r);
    net.ports["P1"] = grounded("a", z1);
    net.ports["P2"] = grounded("b", z2);
    ErrorHandler error;
    auto s = net.s(error);
    ASSERT_TRUE(s) << error.message;
    // The total is 30 + 50 + 75 = 155, so the reflections are 55/155 = 0.3548 and 5/155 = 0.0323,
    // and the transmission is 2 * sqrt(3750) / 155 = 0.7902.
    const double total = r + z1 + z2;
    expect_near(at(*s, "P1", "P1"), (r + z2 - z1) / total);
    expect_near(at(*s, "P2", "P2"), (r + z1 - z2) / total);
    expect_near(at(*s, "P1", "P2"), 2 * std::sqrt(z1 * z2) / total);
    expect_near(at(*s, "P2", "P1"), 2 * std::sqrt(z1 * z2) / total);
    // The literals carry eight decimals, hence the wider tolerance than in expect_near.
    EXPECT_NEAR(at(*s, "P1", "P1").real(), 0.35483871, 1e-8);
    EXPECT_NEAR(at(*s, "P1", "P2").real(), 0.79015798, 1e-8);
}

TEST(LumpedSMatrix, DifferentialPortAndByteOrderOfPorts) {
    // Port P10 across a series R (floating reference), port P2 on b to ground.
    Network net;
    net.terminals = {"a", "b"};
    net.conductance("a", "b", 0.02);
    net.conductance("b", "", 0.01);
    net.ports["P2"] = grounded("b");
    // Terminal b is the reference of this port and at the same time the signal terminal of P2, so
    // the two ports are coupled through it.
    net.ports["P10"] = {"a", "b", 50};
    ErrorHandler error;
    auto s = net.s(error);
    ASSERT_TRUE(s) << error.message;
    std::vector<std::string> names;
    for (const auto& [name, port] : s->ports) names.push_back(name);
    // Ports are ordered by comparing bytes, not numbers: '1' sorts before '2', which puts P10
    // ahead of P2.
    EXPECT_EQ(names, (std::vector<std::string>{"P10", "P2"}));
    EXPECT_EQ(s->elements.size(), 4u);
    // A network of conductances is reciprocal.
    expect_near(at(*s, "P2", "P10"), at(*s, "P10", "P2"));
}

TEST(LumpedSMatrix, GroundIsTheOneByteEvenBesideATerminalOfThatName) {
    Network net;
    net.terminals = {"a", ground_terminal_name()};
    net.conductance("a", "", 0.02);
    // A listed terminal may bear the ground name and is still a separate node. If the port's
    // reference resolved to it, its 1e6 siemens would add 1e-6 ohm in series and give a reflection
    // of about 1e-6 / 100 = 1e-8, far above the 1e-12 tolerance. With true ground, 50 * 0.02 = 1
    // and the reflection is 0.
    net.elements[{ground_terminal_name(), ground_terminal_name()}] = {1e6};
    net.ports["P"] = grounded("a");
    ErrorHandler error;
    auto s = net.s(error);
    ASSERT_TRUE(s) << error.message;
    expect_near(at(*s, "P", "P"), 0);
}

TEST(LumpedSMatrix, NoFrequenciesGiveEmptyElements) {
    Network net;
    net.terminals = {"a", "b"};
    net.frequencies.clear();
    net.ports["A"] = grounded("a");
    net.ports["B"] = grounded("b");
    ErrorHandler error;
    auto s = net.s(error);
    ASSERT_TRUE(s) << error.message;
    // The four port pairs are present even without frequencies; it is their value vectors that are
    // empty.
    EXPECT_EQ(s->elements.size(), 4u);
    for (const auto& [key, values] : s->elements) EXPECT_TRUE(values.empty());
    EXPECT_TRUE(s->frequencies.empty());
}

TEST(LumpedSMatrix, FloatingTerminalIsNotAnError) {
    Network net;
    // Nothing is stamped on the second terminal, so its row and column are zero and the admittance
    // matrix alone is singular. The result at the port must come out as if that terminal were not
    // there.
    net.terminals = {"a", "floating"};
    net.frequencies = {1, 2, 3, 4};
    net.conductance("a", "", 0.02);
    net.ports["P"] = grounded("a");
    ErrorHandler error;
    auto s = net.s(error);
    ASSERT_TRUE(s) << error.message;
    expect_near(at(*s, "P", "P", 2), 0);
}

TEST(LumpedSMatrix, GroundedPortsOnEveryTerminalEqualTheYConversion) {
    auto y = std::make_shared<YMatrix>();
    y->frequencies = {1e9, 2e9};
    y->terminals = {{"a", nullptr}, {"b", nullptr}, {"c", nullptr}};
    // The values are deliberately not symmetric: a to b differs from b to a at the second
    // frequency, and b to c has no counterpart. Exchanging input and output would therefore show
    // up. Pairs that are absent count as zero.
    y->elements = {{{"a", "a"}, {Complex(0.03, 0.01), Complex(0.02, 0)}},
                   {{"a", "b"}, {Complex(-0.01, 0), Complex(-0.005, 0.002)}},
                   {{"b", "a"}, {Complex(-0.01, 0), Complex(-0.004, 0)}},
                   {{"b", "b"}, {Complex(0.02, -0.01), Complex(0.01, 0)}},
                   {{"c", "c"}, {Complex(0.05, 0), Complex(0.001, 0.02)}},
                   {{"b", "c"}, {Complex(-0.002, 0), Complex(0, -0.003)}}};
    auto mna = std::make_shared<MNAMatrix>();
    mna->frequencies = y->frequencies;
    mna->terminals = y->terminals;
    mna->elements = y->elements;
    const ImpedanceMap impedances{{"a", 50}, {"b", Complex(75, 10)}, {"c", 20}};
    LumpedPortMap ports;
    // Ports take the names of their terminals, so both conversions produce the same element keys
    // and can be compared entry by entry.
    for (const auto& [name, z] : impedances) ports[name] = grounded(name, z);
    ErrorHandler error;
    auto expected = y_to_s_matrix(y, impedances, error);
    auto actual = mna_to_s_matrix(mna, ports, error);
    ASSERT_TRUE(expected && actual) << error.message;
    ASSERT_EQ(actual->elements.size(), expected->elements.size());
    for (const auto& [key, values] : expected->elements)
        for (size_t f = 0; f < values.size(); ++f) expect_near(actual->elements.at(key)[f], values[f]);
    EXPECT_FALSE(mna_to_s_matrix(nullptr, ports, error));
    EXPECT_EQ(error.message, "MNA matrix is null.");
}

// A lumped model whose stamp is a shunt conductance on n, or that fails as told.
class ShuntModel : public LumpedModel {
  public:
    int calls = 0;
    // The two flags are independent: report raises an error and still returns a matrix, while give
    // = false returns null without any error.
    bool report = false, give = true;
    std::shared_ptr<MNAMatrix> mna_matrix(Component*, const std::vector<double>& frequencies, bool, _object*,
                                          ErrorHandler& error) override {
        ++calls;
        if (report) error.error("stamp failed");
        if (!give) return nullptr;
        auto mna = std::make_shared<MNAMatrix>();
        mna->frequencies = frequencies;
        mna->terminals["n"] = nullptr;
        mna->elements[{"n", "n"}] = ElementValues(frequencies.size(), 0.02);
        return mna;
    }
};

TEST(LumpedModel, SMatrixStepsAndPortsAttachedByName) {
    auto component = std::make_shared<Component>("c", std::make_shared<Technology>());
    auto port = std::make_shared<Port>(IntVec2{0, 0}, 0.0, nullptr, false, false, 0);
    component->ports["P1"] = port;
    ShuntModel model;
    ErrorHandler error;
    // The port map is empty here as well, so the message shows that the component is checked
    // first.
    EXPECT_FALSE(model.s_matrix(nullptr, {1e9}, false, nullptr, error));
    EXPECT_EQ(error.message, "LumpedModel::s_matrix called with null component.");
    // The handler keeps its state between calls, so it is reset before each new expectation.
    error = {};
    EXPECT_FALSE(model.s_matrix(component.get(), {1e9}, false, nullptr, error));
    EXPECT_EQ(error.message, "LumpedModel port_map is empty. Must specify terminal-to-port mapping.");
    // The empty port map is found before any stamping, so mna_matrix has not been called by either
    // failed attempt.
    EXPECT_EQ(model.calls, 0);

    // Both ports sit on the same terminal, but the component has P1 alone. P1 is attached by name,
    // and P2 stays in the result with a null port.
    model.port_map = {{"P1", grounded("n")}, {"P2", grounded("n")}};
    error = {};
    auto s = model.s_matrix(component.get(), {1e9}, false, nullptr, error);
    ASSERT_TRUE(s) << error.message;
    EXPECT_EQ(s->ports.at("P1"), port);
    EXPECT_EQ(s->ports.at("P2"), nullptr);

    model.report = true;
    error = {};
    // The matrix returned alongside the error is not used: a reported error is enough to fail, and
    // its message is passed on unchanged.
    EXPECT_FALSE(model.s_matrix(component.get(), {1e9}, false, nullptr, error));
    EXPECT_EQ(error.message, "stamp failed");
    model.report = false;
    model.give = false;
    error = {};
    EXPECT_FALSE(model.s_matrix(component.get(), {1e9}, false, nullptr, error));
    // A null matrix without a reported error gets a message of its own, so the caller is not left
    // with a silent failure.
    EXPECT_EQ(error.message, "LumpedModel::mna_matrix returned a null MNA matrix.");
    error = {};
    EXPECT_FALSE(model.setup_time_stepper(component.get(), 1e-12, 0, false, nullptr, error));
    EXPECT_EQ(error.message, "No default time stepper provided.");
    // ShuntModel does not override class_name, so it answers with the name of its base.
    EXPECT_EQ(model.class_name(), "LumpedModel");
    EXPECT_TRUE(model.has_port_map());
    EXPECT_EQ(Model().class_name(), "Model");
    EXPECT_FALSE(Model().has_port_map());
}

}  // namespace

}  // namespace test_lumped_s_matrix
