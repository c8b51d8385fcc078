/*
 * Writes conditionals, first-order low-passes, delays and noise sources as Verilog-A text into a
 * VerilogABuilder and returns expression texts that other blocks can nest. The low-pass and the
 * delay both go through select to give their start-up a value of its own. Both check their numbers
 * before they touch the builder, so a rejected or trivial call leaves no declaration behind.
 */
#include "timedomain/verilog_a_blocks.h"

#include <cmath>

namespace velt {


std::string select(VerilogABuilder& builder, std::string_view condition, std::string_view when_true,
                   std::string_view when_false, std::string_view name) {
    std::string v = builder.variable(name);
    std::string statement;
    statement.reserve(condition.size() + when_true.size() + when_false.size() + 2 * v.size() + 32);
    // Both branches assign the same variable, so it has a value whichever way the condition goes.
    statement.append("if (").append(condition).append(") ").append(v).append(" = (").append(when_true);
    statement.append("); else ").append(v).append(" = (").append(when_false).append(")");
    builder.equation(statement);
    return v;
}

std::string low_pass(VerilogABuilder& builder, std::string_view input, double coefficient, double interval,
                     std::string_view name, ErrorHandler& error) {
    if (!std::isfinite(coefficient) || coefficient < 0.0 || coefficient > 1.0) {
        error.error("Low-pass coefficient must be finite and between zero and one.");
        return "";
    }
    if (coefficient == 0.0) return std::string(input);
    std::string zero = render_number(error, 0.0);
    if (coefficient == 1.0) return zero;
    std::string n = builder.node(name);
    // Solves exp(-rate * interval) = coefficient: 0.5 over 1e-12 s gives a rate of about 6.93e11
    // per second. The early returns above keep the logarithm away from 0 and the rate away from
    // zero.
    const double rate = -std::log(coefficient) / interval;
    // A transient run starts the state at zero; other analyses start it at the input, where the
    // integrand vanishes.
    std::string init = select(builder, "analysis(\"tran\")", zero, input, std::string(name) + "_initial");
    builder.equation("V(" + n + ") <+ idt((" + render_number(error, rate) + ")*((" + std::string(input) + ") - V(" +
                     n + ")), " + init + ")");
    return "V(" + n + ")";
}

std::string delay_part(VerilogABuilder& builder, std::string_view name, std::string_view delay_text,
                       std::string_view expression, std::string_view suffix) {
    const std::string part = std::string(name) + "_" + std::string(suffix);
    const std::string d(delay_text);
    // The delayed value needs its own variable because select only takes finished expression
    // texts.
    std::string v = builder.variable(part);
    builder.equation(v + " = absdelay(" + std::string(expression) + ", " + d + ", " + d + ")");
    return select(builder, "analysis(\"tran\") && $abstime < (" + d + ")", "0.0", v, part + "_initialized");
}

VerilogASignal delay_signal(VerilogABuilder& builder, const VerilogASignal& signal, double delay,
                            std::string_view name, const std::optional<std::string>& frequency,
                            ErrorHandler& error) {
    if (!std::isfinite(delay) || delay < 0.0) {
        error.error("Delay must be finite and non-negative.");
        return signal;
    }
    if (delay == 0.0) return signal;
    VerilogASignal turned = signal;
    if (frequency) {
        VerilogASignal phasor =
            polar("1.0", "(" + render_number(error, delay * verilog_a_two_pi) + ")*(" + *frequency + ")");
        // The product has both parts even for a real signal, so a frequency makes the result
        // complex. A delay of a quarter period turns the signal by π/2.
        turned = multiply_dynamic(phasor, signal);
    }
    const std::string d = render_number(error, delay);
    VerilogASignal result;
    result.real = delay_part(builder, name, d, turned.real, "re");
    if (turned.is_complex()) result.imag = delay_part(builder, name, d, turned.imag, "im");
    return result;
}

std::string white_noise(VerilogABuilder& builder, std::string_view power, std::string_view name) {
    std::string label = builder.unique(name);
    return "white_noise(" + std::string(power) + ", \"" + label + "\")";
}

}  // namespace velt
