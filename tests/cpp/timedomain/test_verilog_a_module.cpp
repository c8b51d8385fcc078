/*
 * Checks the Verilog-A text, port plans and error messages of the module writer, mostly by
 * comparing exact strings. Port descriptions go to a planner, which yields terminals, declarations
 * and one input expression per port; an emitter turns the inputs into outputs, and the
 * contribution functions write those back to the terminals. The earlier tests call planners and
 * contribution functions on their own, while the VerilogAModule tests run the whole chain with a
 * FakeEmitter as the block. A planner reserves its terminal names in the shared VerilogABuilder,
 * so names requested later steer clear of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "timedomain/verilog_a_blocks.h"
#include "timedomain/verilog_a_module.h"

namespace test_verilog_a_module {

using namespace velt;
using Lines = std::vector<std::string>;

namespace {

// Formats expected numbers with the library's own renderer, so these tests pin the structure of
// the text and not the digits. The local error is dropped, so pass finite values only.
std::string R(double value) {
    ErrorHandler error;
    return render_number(error, value);
}

// Key and mode are separate arguments so that a test can make them disagree.
VerilogAPortInfo optical(std::string key, std::string name, int64_t mode) {
    return {std::move(key), std::move(name), mode, true, std::nullopt};
}

// The mode is fixed at 0, which is why electrical terminals end in _0. Without an impedance the
// travelling-wave plan falls back to its reference value, whereas the foundry plan fails.
VerilogAPortInfo electrical(std::string key, std::string name, std::optional<double> impedance = std::nullopt) {
    return {std::move(key), std::move(name), 0, false, impedance};
}

std::string wave(const std::string& t, double z) {
    return "(V(" + t + ", gnd) + (" + R(z) + ")*I(" + t + ", gnd))/(" + R(std::sqrt(z) + std::sqrt(z)) + ")";
}

Lines split_lines(const std::string& text) {
    Lines lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // The rest after the last newline is kept even when empty, so text ending in a newline gives a
    // final "" entry.
    lines.push_back(text.substr(start));
    return lines;
}

// An emitter that hands each port its own input back (or what `fill` makes), counting its calls
// and the carrier variables it was given.
struct FakeEmitter {
    // When empty, the emitter copies inputs to outputs, which keeps one output per port.
    std::function<void(VerilogABuilder&, const std::vector<VerilogASignal>&, std::vector<VerilogASignal>&)> fill;
    // Consulted only when a carrier variable is passed, so a refused channel attempt can still be
    // followed by a successful single-carrier call.
    EmitStatus channel_status = EmitStatus::emitted;
    // One entry per call, in call order; a call without a carrier variable is stored as "".
    std::vector<std::string> carriers;

    // The returned function captures this, so the FakeEmitter must outlive it.
    VerilogAEmitFunction function() {
        return [this](const std::shared_ptr<VerilogABuilder>& builder, const std::vector<VerilogASignal>& inputs,
                      const std::string* carrier, std::vector<VerilogASignal>& outputs) {
            // Recorded before the early return below, so that a refused attempt is counted too.
            carriers.push_back(carrier ? *carrier : "");
            if (carrier && channel_status != EmitStatus::emitted) return channel_status;
            if (fill) {
                fill(*builder, inputs, outputs);
            } else {
                outputs = inputs;
            }
            return EmitStatus::emitted;
        };
    }
};

// Builds options that have passed validation. The stem "dut" reappears as the module name in the
// expected text.
VerilogAExportOptions options_of(const std::string& convention) {
    VerilogAExportOptions options;
    options.backend = "spectre";
    options.port_convention = convention;
    options.stem = "dut";
    options.suffix = ".va";
    ErrorHandler error;
    EXPECT_TRUE(check_verilog_a_options(options, error)) << error.message;
    return options;
}

}  // namespace

TEST(VerilogAPorts, PortIdentifiers) {
    struct Case {
        VerilogAPortInfo port;
        const char* expected;
    };
    // The digits in the key are used only if the key starts with the port name and they agree with
    // the mode: P1@007 with mode 7 keeps 007, but P1@1 with mode 0 gives P1_0. A foreign prefix,
    // missing digits or a number too large for the mode type fall back to name and mode. A #2
    // after valid digits becomes _2.
    const std::vector<Case> cases = {
        {optical("P1@0", "P1", 0), "P1_0"},
        {optical("P1@1", "P1", 1), "P1_1"},
        {optical("in", "P1", 0), "P1_0"},
        {optical("P1@0#2", "P1", 0), "P1_0_2"},
        {optical("P1@1", "P1", 0), "P1_0"},
        {optical("P1@007", "P1", 7), "P1_007"},
        {optical("P1@#3", "P1", 0), "P1_0"},
        {optical("Q@0", "P1", 0), "P1_0"},
        {optical("P1@99999999999999999999", "P1", 3), "P1_3"},
    };
    for (const Case& c : cases) EXPECT_EQ(port_identifier(c.port), c.expected) << c.port.key;
}

TEST(VerilogAPorts, GroupsAndModeChecks) {
    // Mode 1 of b comes first and its mode 0 last, to show that groups keep the order of first
    // appearance while modes inside a group are sorted. The electrical port forms no group.
    const std::vector<VerilogAPortInfo> ports = {optical("b@1", "b", 1), electrical("e", "e"), optical("a@0", "a", 0),
                                                 optical("b@0", "b", 0)};
    const std::vector<OpticalPortGroup> groups = group_optical_ports(ports);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "b");
    EXPECT_EQ(groups[0].modes, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(groups[1].name, "a");

    const std::string modes_message =
        "GF optical port 'p' must contain consecutive modes starting at 0, with at most TE and TM.";
    // A duplicate mode, a missing mode 0 and a third mode all give the same message.
    for (const std::vector<int64_t>& modes : std::vector<std::vector<int64_t>>{{0, 0}, {1}, {0, 1, 2}}) {
        // A fresh set for each round, so that a name left by an earlier round cannot cause the
        // collision error instead.
        std::set<std::string> taken;
        std::string id;
        ErrorHandler error;
        EXPECT_FALSE(check_foundry_port("p", modes, taken, id, error));
        EXPECT_EQ(error.message, modes_message);
    }
    // This set is shared by the two calls below: p.1 takes p_1, and p-1 then sanitizes to the same
    // identifier and is refused.
    std::set<std::string> taken;
    std::string id;
    ErrorHandler error;
    EXPECT_TRUE(check_foundry_port("p.1", {0, 1}, taken, id, error));
    EXPECT_EQ(id, "p_1");
    EXPECT_FALSE(check_foundry_port("p-1", {0}, taken, id, error));
    EXPECT_EQ(error.message, "Physical port names collide after Verilog-A sanitization.");
}

TEST(VerilogAPorts, TravellingWavePlan) {
    VerilogABuilder builder;
    VerilogAPortPlan plan;
    ErrorHandler error;
    // V brings its own 25 ohm, while W has none and takes the 50.0 passed last.
    ASSERT_TRUE(plan_travelling_wave_ports({optical("P1@0", "P1", 0), electrical("V", "V", 25.0), electrical("W", "W")},
                                           builder, plan, error, 50.0));
    // An optical mode needs two terminals, one for each part of the complex wave; an electrical
    // port needs one. Ground comes last.
    EXPECT_EQ(plan.terminals, (Lines{"P1_0_re", "P1_0_im", "V_0", "W_0", "gnd"}));
    EXPECT_EQ(plan.declarations, (Lines{"inout P1_0_re, P1_0_im, V_0, W_0, gnd",
                                        "electrical P1_0_re, P1_0_im, V_0, W_0, gnd"}));
    ASSERT_EQ(plan.inputs.size(), 3u);
    EXPECT_EQ(plan.inputs[0].real, wave("P1_0_re", 50.0));
    // The imaginary part is negated on the way in, and the contribution functions negate it again
    // on the way out.
    EXPECT_EQ(plan.inputs[0].imag, "-(" + wave("P1_0_im", 50.0) + ")");
    EXPECT_EQ(plan.inputs[1].real, wave("V_0", 25.0));
    // An empty imaginary expression marks a real signal.
    EXPECT_TRUE(plan.inputs[1].imag.empty());
    EXPECT_EQ(plan.inputs[2].real, wave("W_0", 50.0));
    // Terminals and ground are reserved in the builder, so a block asking for P1_0_re afterwards
    // gets P1_0_re_2 and cannot shadow the port.
    EXPECT_EQ(builder.used_names.count("gnd"), 1u);
    EXPECT_EQ(builder.unique("P1_0_re"), "P1_0_re_2");

    // Keys x and P1@0 both name mode 0 of P1.
    VerilogABuilder other;
    VerilogAPortPlan clash;
    EXPECT_FALSE(plan_travelling_wave_ports({optical("P1@0", "P1", 0), optical("x", "P1", 0)}, other, clash, error,
                                            50.0));
    EXPECT_EQ(error.message, "Time-stepper keys collide after Verilog-A sanitization.");
}

TEST(VerilogAPorts, SingleCarrierPackedPlan) {
    VerilogABuilder builder;
    VerilogAPortPlan plan;
    ErrorHandler error;
    // The modes are given in reverse with an electrical port between them, so the checks show that
    // inputs follow port order and not bus order.
    ASSERT_TRUE(plan_foundry_ports({optical("a@1", "a", 1), electrical("v", "v", 50.0), optical("a@0", "a", 0)},
                                   builder, plan, error, 4.0));
    // Both modes of a share one bus of eight entries. Inputs occupy 0 to 3 and outputs 4 to 7,
    // with the real part before the imaginary part of each mode.
    EXPECT_EQ(plan.terminals, (Lines{"a", "v_0", "gnd"}));
    EXPECT_EQ(plan.declarations, (Lines{"inout [0:7] a", "optical [0:7] a", "inout v_0, gnd", "electrical v_0, gnd"}));
    // Mode 1 reads from entry 2*1 = 2, and its imaginary part from 3. The divisor is sqrt(4.0) =
    // 2, from the optical impedance passed last.
    EXPECT_EQ(plan.inputs[0].real, "E(a[2])/(" + R(2.0) + ")");
    EXPECT_EQ(plan.inputs[0].imag, "-(E(a[3])/(" + R(2.0) + "))");
    // The electrical port uses its own 50 ohm and is not affected by the optical 4.0.
    EXPECT_EQ(plan.inputs[1].real, wave("v_0", 50.0));
    EXPECT_EQ(plan.inputs[2].real, "E(a[0])/(" + R(2.0) + ")");
}

TEST(VerilogAPorts, SingleCarrierPackedPlanFailures) {
    struct Case {
        std::vector<VerilogAPortInfo> ports;
        const char* message;
    };
    // A missing or negative impedance ends up as nan in the rendered number. The v_0 cases collide
    // because electrical v becomes v_0, which either an optical bus or a second port of the same
    // name already holds.
    const std::vector<Case> cases = {
        {{electrical("v", "v")}, "Cannot emit non-finite numeric value nan."},
        {{electrical("v", "v", -1.0)}, "Cannot emit non-finite numeric value nan."},
        {{optical("v_0@0", "v_0", 0), electrical("v", "v", 50.0)}, "Port names collide after Verilog-A sanitization."},
        {{electrical("x", "v", 50.0), electrical("y", "v", 50.0)}, "Port names collide after Verilog-A sanitization."},
        // The ground terminal counts as taken: it would otherwise be declared twice.
        {{optical("gnd@0", "gnd", 0), electrical("v", "v", 50.0)}, "Port names collide after Verilog-A sanitization."},
    };
    for (const Case& c : cases) {
        VerilogABuilder builder;
        VerilogAPortPlan plan;
        ErrorHandler error;
        EXPECT_FALSE(plan_foundry_ports(c.ports, builder, plan, error, 1.0));
        EXPECT_EQ(error.message, c.message);
    }
    // Without electrical ports there is no ground terminal, so an optical port may be named gnd.
    VerilogABuilder builder;
    VerilogAPortPlan plan;
    ErrorHandler error;
    EXPECT_TRUE(plan_foundry_ports({optical("gnd@0", "gnd", 0)}, builder, plan, error, 1.0));
    EXPECT_EQ(plan.terminals, (Lines{"gnd"}));
}

TEST(VerilogAPorts, ChannelPlan) {
    VerilogABuilder builder("channel", "channels");
    VerilogAPortPlan plan;
    ErrorHandler error;
    // A result of 1 means that the channel layout does not apply, here because of the electrical
    // port. It must leave plan and builder unchanged, since the next call uses both again.
    EXPECT_EQ(plan_foundry_channel_ports({optical("a@0", "a", 0), electrical("v", "v", 50.0)}, builder, plan, error,
                                         1.0),
              1);
    EXPECT_TRUE(plan.declarations.empty());
    // The name is reserved only when the channel plan goes ahead.
    EXPECT_EQ(builder.used_names.count("channels"), 0u);

    // The ports are deliberately named like the loop variable and the channel count, which the
    // module needs for itself, so both buses get the suffix _2.
    ASSERT_EQ(plan_foundry_channel_ports({optical("channels@0", "channels", 0), optical("channel@1", "channel", 1),
                                          optical("channel@0", "channel", 0)},
                                         builder, plan, error, 1.0),
              0);
    EXPECT_EQ(plan.terminals, (Lines{"channels_2", "channel_2"}));
    // Sizes are declared before the buses whose ranges use them. Each bus has room for two modes
    // even if, like channels_2, it carries one.
    EXPECT_EQ(plan.declarations,
              (Lines{"parameter integer channels=$cds_get_ch_freq_size() from [1:128]", "localparam integer modes=2",
                     "localparam integer arr_size=channels*modes",
                     "parameter real ch_freq[0:channels-1]=$cds_get_ch_freq()",
                     "inout [0:4*channels*modes-1] channels_2", "inout [0:4*channels*modes-1] channel_2",
                     "optical [0:4*channels*modes-1] channels_2", "optical [0:4*channels*modes-1] channel_2"}));
    // Entries advance by mode first and then by channel: mode 1 of channel 3 has its real part at
    // 2*(1 + 2*3) = 14 and its imaginary part at 15.
    EXPECT_EQ(plan.inputs[1].real, "E(channel_2[2*(1 + modes*channel)])/(" + R(1.0) + ")");
    EXPECT_EQ(plan.inputs[1].imag, "-(E(channel_2[2*(1 + modes*channel) + 1])/(" + R(1.0) + "))");

    VerilogABuilder failing("channel", "channels");
    VerilogAPortPlan failed_plan;
    // A result of 2 reports a bad port set, here mode 1 without mode 0, as distinct from the 1 for
    // a layout that does not apply.
    EXPECT_EQ(plan_foundry_channel_ports({optical("a@1", "a", 1)}, failing, failed_plan, error, 1.0), 2);
}

TEST(VerilogAContributions, TravellingWaveAndKindChecks) {
    VerilogABuilder builder;
    ErrorHandler error;
    // The outgoing wave b is imposed through the current I = (V - 2*sqrt(z)*b)/z. For v with z =
    // 25 this gives the factor 5 and the divisor 25 expected below.
    ASSERT_TRUE(contribute_travelling_wave_outputs({optical("P@0", "P", 0), electrical("v", "v", 25.0)},
                                                   {{"a", "b"}, {"c", ""}}, builder, error, 50.0));
    const std::string r50 = R(std::sqrt(50.0)), w50 = R(50.0);
    EXPECT_EQ(builder.statements,
              (Lines{"I(P_0_re, gnd) <+ (V(P_0_re, gnd) - 2.0*(" + r50 + ")*(a))/(" + w50 + ")",
                     "I(P_0_im, gnd) <+ (V(P_0_im, gnd) - 2.0*(" + r50 + ")*(-(b)))/(" + w50 + ")",
                     "I(v_0, gnd) <+ (V(v_0, gnd) - 2.0*(" + R(5.0) + ")*(c))/(" + R(25.0) + ")"}));

    struct Case {
        VerilogAPortInfo port;
        VerilogASignal output;
        const char* message;
    };
    // An optical output needs an imaginary part, and an electrical output must leave it empty.
    const std::vector<Case> cases = {
        {optical("P1@0", "P1", 0), {"a", ""}, "Optical output 'P1@0' must be complex."},
        {electrical("v", "v"), {"a", "b"}, "Electrical output 'v' must be real."},
    };
    for (const Case& c : cases) {
        // 0 is the travelling-wave convention, 1 the eight-entry bus and 2 the channel bus.
        for (int convention = 0; convention < 3; ++convention) {
            VerilogABuilder b;
            ErrorHandler e;
            VerilogAPortPlan plan;
            // Groups and terminal name are filled in by hand because no planner runs here.
            plan.groups = group_optical_ports({c.port});
            plan.terminal_of[c.port.name] = "t";
            // An electrical port is not handed to the channel variant, as its planner turns such
            // ports away. In that case ok is false without a call, and the message is not
            // compared.
            bool ok = convention == 0   ? contribute_travelling_wave_outputs({c.port}, {c.output}, b, e, 50.0)
                      : convention == 1 ? contribute_foundry_outputs({c.port}, {c.output}, b, plan.groups, e, 1.0)
                      : c.port.optical  ? contribute_foundry_channel_outputs({c.port}, {c.output}, b, plan, e, 1.0)
                                        : false;
            EXPECT_FALSE(ok);
            if (convention < 2 || c.port.optical) { EXPECT_EQ(e.message, c.message); }
        }
    }
}

TEST(VerilogAContributions, PackedEntries) {
    const std::string f = R(std::sqrt(2.0));
    VerilogABuilder single;
    ErrorHandler error;
    const std::vector<VerilogAPortInfo> one_mode = {optical("p.q@0", "p.q", 0)};
    // The output half starts at entry 4. With only mode 0 present, entries 6 and 7 are still
    // driven, with 0.0. The factor is the root of the impedance 2.0.
    ASSERT_TRUE(contribute_foundry_outputs(one_mode, {{"a", "b"}}, single, group_optical_ports(one_mode), error, 2.0));
    EXPECT_EQ(single.statements, (Lines{"E(p_q[4]) <+ (" + f + ")*(a)", "E(p_q[5]) <+ (" + f + ")*(-(b))",
                                        "E(p_q[6]) <+ 0.0", "E(p_q[7]) <+ 0.0"}));

    const std::vector<VerilogAPortInfo> two_modes = {optical("p@0", "p", 0), optical("p@1", "p", 1)};
    VerilogABuilder both;
    ASSERT_TRUE(contribute_foundry_outputs(two_modes, {{"a", "b"}, {"c", "d"}}, both, group_optical_ports(two_modes),
                                           error, 2.0));
    EXPECT_EQ(both.statements, (Lines{"E(p[4]) <+ (" + f + ")*(a)", "E(p[5]) <+ (" + f + ")*(-(b))",
                                      "E(p[6]) <+ (" + f + ")*(c)", "E(p[7]) <+ (" + f + ")*(-(d))"}));

    VerilogAPortPlan plan;
    plan.groups = group_optical_ports(one_mode);
    // The bus name must come from this map and not from sanitizing the port name again, or a
    // suffix added by the planner would be lost.
    plan.terminal_of["p.q"] = "t_2";
    VerilogABuilder channels("channel", "channels");
    ASSERT_TRUE(contribute_foundry_channel_outputs(one_mode, {{"a", "b"}}, channels, plan, error, 2.0));
    // Outputs follow all inputs, offset by arr_size. With 3 channels and 2 modes arr_size is 6, so
    // mode 1 of channel 2 lands on 2*(1 + 4 + 6) = 22 and 23, the last entries of a bus of 24.
    EXPECT_EQ(channels.statements,
              (Lines{"E(t_2[2*(0 + modes*channel + arr_size)]) <+ (" + f + ")*(a)",
                     "E(t_2[2*(0 + modes*channel + arr_size) + 1]) <+ (" + f + ")*(-(b))",
                     "E(t_2[2*(1 + modes*channel + arr_size)]) <+ 0.0",
                     "E(t_2[2*(1 + modes*channel + arr_size) + 1]) <+ 0.0"}));
}

TEST(VerilogAModule, EmptyTravellingWaveModule) {
    FakeEmitter emitter;
    ErrorHandler error;
    VerilogAExportOptions options = options_of("travelling_wave");
    // With no ports the ground terminal is still declared, and a carrier of zero is accepted.
    const std::string text = emit_verilog_a_module(options, {}, "Empty", emitter.function(), error, 0.0);
    EXPECT_EQ(text, "`include \"disciplines.vams\"\n`include \"constants.vams\"\n\n"
                    "// Generated by Kelvara from a configured TimeStepper.\n// Backend: spectre\n"
                    "// Port convention: travelling_wave\n// Time stepper: Empty\n// Keys: \n// Terminals: gnd\n"
                    "// Carrier frequency: " + R(0.0) + " Hz\n// Optical z0: " + R(50.0) + " ohm\n"
                    "module dut(gnd);\n    inout gnd;\n    electrical gnd;\n\n    analog begin\n    end\n"
                    "endmodule\n");
    // The emitter is called exactly once, without a carrier variable, even though there are no
    // ports.
    EXPECT_EQ(emitter.carriers, Lines{""});
}

TEST(VerilogAModule, LayoutOfFunctionsInitialStatementsAndHeader) {
    FakeEmitter emitter;
    // Statements are given with and without a semicolon, and the output must have exactly one in
    // each case. The blank line inside the first function stays unindented, and the empty function
    // leaves no trace.
    emitter.fill = [](VerilogABuilder& builder, const std::vector<VerilogASignal>& inputs,
                      std::vector<VerilogASignal>& outputs) {
        builder.declare("real x;");
        builder.function("a\n\nb");
        builder.function("");
        builder.initial_statement("x = 1");
        builder.equation("x = 2;");
        outputs = inputs;
    };
    VerilogAExportOptions options = options_of("travelling_wave");
    ErrorHandler error;
    // The two bytes of the accented letter become a single space in the header comments, so that
    // the source stays ASCII.
    const Lines lines = split_lines(emit_verilog_a_module(options, {electrical("v\xc3\xa9", "v", 75.0)},
                                                          "Cl\xc3\xa9", emitter.function(), error, 1e14));
    ASSERT_FALSE(error.failed()) << error.message;
    // Only the end of the text is compared. Note the order in the analog block: the emitter's
    // statements come before the port contributions.
    const Lines expected_tail = {"// Time stepper: Cl ",
                                 "// Keys: v ",
                                 "// Terminals: v_0, gnd",
                                 "// Carrier frequency: " + R(1e14) + " Hz",
                                 "// Optical z0: " + R(50.0) + " ohm",
                                 "// Electrical v  z0: " + R(75.0) + " ohm",
                                 "module dut(v_0, gnd);",
                                 "    inout v_0, gnd;",
                                 "    electrical v_0, gnd;",
                                 "    real x;",
                                 "",
                                 "    a",
                                 "",
                                 "    b",
                                 "",
                                 "    analog initial begin",
                                 "        x = 1;",
                                 "    end",
                                 "",
                                 "    analog begin",
                                 "        x = 2;",
                                 "        I(v_0, gnd) <+ (V(v_0, gnd) - 2.0*(" + R(std::sqrt(75.0)) + ")*(" +
                                     wave("v_0", 75.0) + "))/(" + R(75.0) + ");",
                                 "    end",
                                 "endmodule",
                                 ""};
    // Stops here if the text is too short, because the iterator subtraction below would otherwise
    // go before the beginning.
    ASSERT_GE(lines.size(), expected_tail.size());
    EXPECT_EQ(Lines(lines.end() - static_cast<std::ptrdiff_t>(expected_tail.size()), lines.end()), expected_tail);
}

TEST(VerilogAModule, Failures) {
    struct Case {
        const char* name;
        std::function<void(VerilogABuilder&, const std::vector<VerilogASignal>&, std::vector<VerilogASignal>&)> fill;
        double carrier;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"one output short",
         [](VerilogABuilder&, const std::vector<VerilogASignal>& inputs, std::vector<VerilogASignal>& outputs) {
             // One output for two ports, so that the counts differ.
             outputs.assign(inputs.begin(), inputs.end() - 1);
         },
         0.0, "Time-stepper port metadata does not match its emitted outputs."},
        {"non-ASCII statement",
         [](VerilogABuilder& builder, const std::vector<VerilogASignal>& inputs, std::vector<VerilogASignal>& outputs) {
             // In a statement a non-ASCII character is an error, unlike in the header, where it is
             // replaced.
             builder.equation("x = \xc3\xa9");
             outputs = inputs;
         },
         0.0, "Generated Verilog-A source must be ASCII."},
        {"NaN carrier", nullptr, std::numeric_limits<double>::quiet_NaN(), "Cannot emit non-finite numeric value nan."},
        {"infinite carrier", nullptr, std::numeric_limits<double>::infinity(),
         "Cannot emit non-finite numeric value inf."},
    };
    for (const Case& c : cases) {
        FakeEmitter emitter;
        // A case with nullptr gives an empty function, so the emitter echoes its inputs and only
        // the carrier can fail.
        emitter.fill = c.fill;
        ErrorHandler error;
        // A failure returns an empty string, never partial text. The electrical port without
        // impedance is valid here because this convention has a default.
        EXPECT_EQ(emit_verilog_a_module(options_of("travelling_wave"), {optical("a@0", "a", 0), electrical("v", "v")},
                                        "S", emitter.function(), error, c.carrier),
                  "")
            << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
    }
}

TEST(VerilogAModule, ChannelModeAndItsFallbacks) {
    const std::vector<VerilogAPortInfo> ports = {optical("a@0", "a", 0)};
    FakeEmitter emitter;
    // The module must state the overlap of the fitted ranges: 1.0e14 to 2.0e14 and 1.5e14 to
    // 2.5e14 leave 1.5e14 to 2.0e14.
    emitter.fill = [](VerilogABuilder& builder, const std::vector<VerilogASignal>& inputs,
                      std::vector<VerilogASignal>& outputs) {
        builder.fit_frequency_range(1.0e14, 2.0e14);
        builder.fit_frequency_range(1.5e14, 2.5e14);
        outputs = inputs;
    };
    ErrorHandler error;
    const std::string text = emit_verilog_a_module(options_of("gf_45spclo_npe"), ports, "S", emitter.function(),
                                                   error, 1.9e14);
    ASSERT_FALSE(error.failed()) << error.message;
    // A single entry shows that the channel attempt succeeded and no second call was made.
    EXPECT_EQ(emitter.carriers, Lines{"carrier_frequency_offset[channel]"});
    EXPECT_NE(text.find("    localparam real fitted_frequency_min=" + R(1.5e14) + ";\n"
                        "    localparam real fitted_frequency_max=" + R(2.0e14) + ";\n    integer check_channel;\n"),
              std::string::npos);
    EXPECT_NE(text.find("// GF fitted frequency range: " + R(1.5e14) + " to " + R(2.0e14) + " Hz\n"), std::string::npos);
    // The default wavelength is the speed of light over the carrier, 299792458/1.9e14, or about
    // 1.578e-6 m.
    EXPECT_NE(text.find("    parameter real wavelength=" + R(299792458.0 / 1.9e14) + " from (0:inf);\n"),
              std::string::npos);
    // Blocks receive the distance from the nominal carrier and not the absolute frequency: a
    // channel at 1.91e14 has an offset of 1e12.
    EXPECT_NE(text.find("        carrier_frequency_offset[channel] = carrier_frequency[channel] - (" + R(1.9e14) +
                        ");\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n    analog initial begin\n        if (analysis(\"tran\")) for (check_channel=0;"),
              std::string::npos);
    EXPECT_NE(text.find("\n    analog for (channel=0; channel<channels; channel=channel+1) begin\n"),
              std::string::npos);

    // Single carrier: fitted ranges are ignored; no carrier, a non-optical port, or an emitter
    // that cannot serve the channels all give the 8-entry layout.
    struct Fallback {
        const char* name;
        std::vector<VerilogAPortInfo> ports;
        double carrier;
        EmitStatus channel_status;
        // The expected calls. The unsupported carrier gives two, the refused one and the retry;
        // the other cases never reach the emitter in channel form.
        Lines carriers;
    };
    const std::vector<Fallback> fallbacks = {
        {"zero carrier", ports, 0.0, EmitStatus::emitted, {""}},
        {"negative carrier", ports, -1.0, EmitStatus::emitted, {""}},
        {"electrical port", {optical("a@0", "a", 0), electrical("v", "v", 50.0)}, 1.9e14, EmitStatus::emitted, {""}},
        {"unsupported carrier", ports, 1.9e14, EmitStatus::unsupported_carrier,
         {"carrier_frequency_offset[channel]", ""}},
    };
    for (const Fallback& f : fallbacks) {
        FakeEmitter fallback;
        // Uses the fill that reports fitted ranges, so that their absence from the text below
        // means something.
        fallback.fill = emitter.fill;
        fallback.channel_status = f.channel_status;
        ErrorHandler e;
        const std::string single = emit_verilog_a_module(options_of("gf_45spclo_npe"), f.ports, "S",
                                                         fallback.function(), e, f.carrier);
        ASSERT_FALSE(e.failed()) << f.name << ": " << e.message;
        EXPECT_EQ(fallback.carriers, f.carriers) << f.name;
        EXPECT_NE(single.find("    inout [0:7] a;\n"), std::string::npos) << f.name;
        EXPECT_NE(single.find("\n    analog begin\n"), std::string::npos) << f.name;
        for (const char* absent : {"fitted_frequency", "GF ", "genvar", "wavelength"})
            EXPECT_EQ(single.find(absent), std::string::npos) << f.name << ": " << absent;
    }

    // A message recorded during the abandoned channel attempt (the wavelength of a subnormal
    // carrier is infinite; the electrical port sends the writer to the fallback) still fails the
    // export after the fallback.
    FakeEmitter failing;
    // 299792458/1e-320 is about 3e328, beyond the largest double of about 1.8e308.
    EXPECT_EQ(emit_verilog_a_module(options_of("gf_45spclo_npe"), {optical("a@0", "a", 0), electrical("v", "v", 50.0)},
                                    "S", failing.function(), error, 1e-320),
              "");
    EXPECT_EQ(error.message, "Cannot emit non-finite numeric value inf.");
}

}  // namespace test_verilog_a_module
