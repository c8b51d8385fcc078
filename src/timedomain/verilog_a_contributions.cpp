// The statements that drive the emitter's outgoing waves out of the module's terminals.
#include <cmath>
#include <limits>

#include "timedomain/verilog_a_module.h"

namespace velt {

namespace {

// The emitted signal must be complex at an optical port and real at an electrical one.
bool check_output_kind(const VerilogAPortInfo& port, const VerilogASignal& signal, ErrorHandler& error) {
    // An imaginary text of "0.0" counts as complex, so an optical output that happens to be zero
    // passes.
    if (port.optical && !signal.is_complex()) {
        error.error("Optical output " + quote_text(port.key) + " must be complex.");
        return false;
    }
    if (!port.optical && signal.is_complex()) {
        error.error("Electrical output " + quote_text(port.key) + " must be real.");
        return false;
    }
    return true;
}

// I = (V − 2√Z·b)/Z: the current that makes the outgoing wave b leave through terminal t.
std::string outgoing_current(const std::string& t, const std::string& root, const std::string& z,
                             const std::string& wave) {
    // With b = 0 this reduces to I = V/Z, so the terminal loads its net like a resistor Z to gnd.
    // With no current flowing, V settles at 2√Z·b.
    return "I(" + t + ", gnd) <+ (V(" + t + ", gnd) - 2.0*(" + root + ")*(" + wave + "))/(" + z + ")";
}

bool has_tm_mode(const OpticalPortGroup& group) {
    for (int64_t mode : group.modes)
        if (mode == 1) return true;
    return false;
}

}  // namespace

// Ports and outputs are paired by index, so `outputs` needs at least one entry per port. An
// optical port drives two terminals, "_re" and "_im", with the same impedance; an electrical port
// drives one.
bool contribute_travelling_wave_outputs(const std::vector<VerilogAPortInfo>& ports,
                                        const std::vector<VerilogASignal>& outputs, VerilogABuilder& builder,
                                        ErrorHandler& error, double z0) {
    for (size_t i = 0; i < ports.size(); ++i) {
        const VerilogAPortInfo& port = ports[i];
        // Conjugation negates the imaginary text and leaves a real signal real, so the kind check
        // gives the same answer as on the original output.
        const VerilogASignal s = conjugate(outputs[i]);
        const std::string base = port_identifier(port);
        // The port's own impedance takes precedence; z0 fills in for ports that have none.
        const double z = port.impedance ? *port.impedance : z0;
        const std::string root = render_number(error, std::sqrt(z));
        const std::string w = render_number(error, z);
        builder.equation(outgoing_current(port.optical ? base + "_re" : base, root, w, s.real));
        if (!check_output_kind(port, s, error)) return false;
        // Written only after the check, which guarantees that an imaginary text exists here.
        if (port.optical) builder.equation(outgoing_current(base + "_im", root, w, s.imag));
    }
    // A number that could not be rendered does not stop the loop; it only turns the result false
    // here.
    return !error.failed();
}

bool contribute_foundry_outputs(const std::vector<VerilogAPortInfo>& ports, const std::vector<VerilogASignal>& outputs,
                                VerilogABuilder& builder, const std::vector<OpticalPortGroup>& groups,
                                ErrorHandler& error, double field_impedance) {
    // One field scale, the square root of the impedance, serves all optical outputs. Electrical
    // ports use their own impedance instead.
    const std::string f = render_number(error, std::sqrt(field_impedance));
    for (size_t i = 0; i < ports.size(); ++i) {
        const VerilogAPortInfo& port = ports[i];
        const VerilogASignal s = conjugate(outputs[i]);
        if (!check_output_kind(port, s, error)) return false;
        if (port.optical) {
            const std::string id = sanitize_identifier(port.name);
            // Each mode takes two neighbouring elements, real part first: mode 0 uses 4 and 5,
            // mode 1 uses 6 and 7.
            builder.equation("E(" + id + "[" + std::to_string(2 * (port.mode + 2)) + "]) <+ (" + f + ")*(" + s.real +
                             ")");
            builder.equation("E(" + id + "[" + std::to_string(2 * port.mode + 5) + "]) <+ (" + f + ")*(" + s.imag +
                             ")");
        } else {
            // There is no default impedance in this variant. NaN stands for a missing one, so
            // render_number reports it and the function ends up returning false.
            const double z = port.impedance ? *port.impedance : std::numeric_limits<double>::quiet_NaN();
            builder.equation(outgoing_current(port_identifier(port), render_number(error, std::sqrt(z)),
                                              render_number(error, z), s.real));
        }
    }
    for (const OpticalPortGroup& group : groups) {
        // Groups without mode 1 leave elements 6 and 7 undriven by the loop above, so they are set
        // to zero here. Doing this for a group that has the mode would add a second contribution
        // to the same elements.
        if (has_tm_mode(group)) continue;
        const std::string id = sanitize_identifier(group.name);
        builder.equation("E(" + id + "[6]) <+ 0.0");
        builder.equation("E(" + id + "[7]) <+ 0.0");
    }
    return !error.failed();
}

bool contribute_foundry_channel_outputs(const std::vector<VerilogAPortInfo>& ports,
                                        const std::vector<VerilogASignal>& outputs, VerilogABuilder& builder,
                                        const VerilogAPortPlan& plan, ErrorHandler& error, double field_impedance) {
    const std::string f = render_number(error, std::sqrt(field_impedance));
    for (size_t i = 0; i < ports.size(); ++i) {
        const VerilogAPortInfo& port = ports[i];
        const VerilogASignal s = conjugate(outputs[i]);
        if (!check_output_kind(port, s, error)) return false;
        // Terminal names come from the plan instead of being derived again, so `terminal_of` must
        // have an entry for each port and group name used here.
        const std::string& id = plan.terminal_of.at(port.name);
        // The index stays symbolic, so one statement covers every value of `channel`. With mode 1,
        // modes = 2, channel = 3 and arr_size = 8 it is 15, which selects elements 30 and 31.
        const std::string q = std::to_string(port.mode) + " + modes*channel + arr_size";
        builder.equation("E(" + id + "[2*(" + q + ")]) <+ (" + f + ")*(" + s.real + ")");
        builder.equation("E(" + id + "[2*(" + q + ") + 1]) <+ (" + f + ")*(" + s.imag + ")");
    }
    for (const OpticalPortGroup& group : plan.groups) {
        if (has_tm_mode(group)) continue;
        const std::string& id = plan.terminal_of.at(group.name);
        // The same index as above with the mode fixed at 1, so the zeros land exactly where that
        // mode's signal would go.
        const std::string q = "1 + modes*channel + arr_size";
        builder.equation("E(" + id + "[2*(" + q + ")]) <+ 0.0");
        builder.equation("E(" + id + "[2*(" + q + ") + 1]) <+ 0.0");
    }
    return !error.failed();
}

}  // namespace velt
