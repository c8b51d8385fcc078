// Terminals, declarations and incident waves of an exported time stepper: travelling-wave ports,
// packed optical ports for one carrier, and packed optical ports per simulator carrier channel.
#include <algorithm>
#include <cmath>
#include <limits>

#include "timedomain/verilog_a_module.h"

namespace velt {

namespace {

// An empty run does not count, so a key that merely ends in '#' or '@' is not read as carrying a
// number.
bool is_digit_run(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// (V + Z·I)/(2√Z) at terminal t, with 2√Z computed as √Z + √Z.
std::string incident_wave(const std::string& t, double z, ErrorHandler& error) {
    // The voltage plus Z times the current is twice √Z times the incident wave, hence the divisor:
    // for Z = 50 it is about 14.142.
    const double root = std::sqrt(z);
    std::string text = "(V(" + t + ", gnd) + (" + render_number(error, z) + ")*I(" + t + ", gnd))/(";
    return text + render_number(error, root + root) + ")";
}

}  // namespace

// Keeps the key when it already spells out name and mode, and builds "name@mode" otherwise. Key
// "P0@1#2" with name "P0" and mode 1 loses "#2" for the comparison, matches, and is returned
// sanitized as a whole, with "#2" still in it. Key "in" with name "P0" and mode 0 gives the
// sanitized "P0@0".
std::string port_identifier(const VerilogAPortInfo& port) {
    std::string_view k = port.key;
    const size_t hash = k.rfind('#');
    if (hash != std::string_view::npos && is_digit_run(k.substr(hash + 1))) k = k.substr(0, hash);
    const size_t at = k.rfind('@');
    if (at != std::string_view::npos && k.substr(0, at) == port.name) {
        std::string_view digits = k.substr(at + 1);
        if (is_digit_run(digits)) {
            // Compared as text without leading zeros: a run of any length is read without overflow.
            const size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
            // Digits "007" are compared as "7". For "000" no other digit is found, and the cap at
            // the last position leaves one "0".
            if (port.mode >= 0 && digits.substr(first) == std::to_string(port.mode))
                return sanitize_identifier(port.key);
        }
    }
    return sanitize_identifier(port.name + "@" + std::to_string(port.mode));
}

std::vector<OpticalPortGroup> group_optical_ports(const std::vector<VerilogAPortInfo>& ports) {
    std::vector<OpticalPortGroup> groups;
    std::map<std::string, size_t> position;
    for (const VerilogAPortInfo& port : ports) {
        if (!port.optical) continue;
        // The size before the insertion is the index the new group will get; for a known name
        // emplace changes nothing and returns the earlier index. Ports b@1, a@0, b@0 thus give b
        // with [0, 1], then a with [0].
        auto [found, added] = position.emplace(port.name, groups.size());
        if (added) groups.push_back({port.name, {}});
        groups[found->second].modes.push_back(port.mode);
    }
    // A repeated mode stays in the list, where check_foundry_port finds it.
    for (OpticalPortGroup& group : groups) std::sort(group.modes.begin(), group.modes.end());
    return groups;
}

bool check_foundry_port(const std::string& name, const std::vector<int64_t>& modes, std::set<std::string>& taken,
                        std::string& identifier, ErrorHandler& error) {
    for (size_t i = 0; i < modes.size(); ++i) {
        // After sorting, mode i must stand at place i: [1] fails at once, [0, 0] at the second
        // entry and [0, 1, 2] at the third.
        if (modes[i] != static_cast<int64_t>(i) || modes[i] >= 2) {
            error.error("GF optical port " + quote_text(name) +
                        " must contain consecutive modes starting at 0, with at most TE and TM.");
            return false;
        }
    }
    identifier = sanitize_identifier(name);
    // Two different port names can sanitize to the same identifier, which would declare one
    // terminal twice. The set is the caller's, so names are compared across calls.
    if (!taken.insert(identifier).second) {
        error.error("Physical port names collide after Verilog-A sanitization.");
        return false;
    }
    return true;
}

// An optical port takes two electrical terminals, one for each part of its wave, and an electrical
// port takes one. Inputs are added in the order of the ports, which ties an input to its port by
// index.
bool plan_travelling_wave_ports(const std::vector<VerilogAPortInfo>& ports, VerilogABuilder& builder,
                                VerilogAPortPlan& plan, ErrorHandler& error, double z0) {
    std::set<std::string> taken;
    std::vector<std::string> terminals;
    for (const VerilogAPortInfo& port : ports) {
        const std::string base = port_identifier(port);
        std::vector<std::string> names;
        if (port.optical) {
            names = {base + "_re", base + "_im"};
        } else {
            names = {base};
        }
        // The comparison covers the derived names: an optical base "x" takes "x_re" and "x_im", so
        // an electrical port with base "x_re" is refused.
        for (const std::string& name : names) {
            if (taken.count(name) != 0) {
                error.error("Time-stepper keys collide after Verilog-A sanitization.");
                return false;
            }
        }
        for (const std::string& name : names) {
            taken.insert(name);
            builder.used_names.insert(name);
            terminals.push_back(name);
        }
        // The port's own impedance wins over the common z0.
        const double z = port.impedance ? *port.impedance : z0;
        VerilogASignal signal;
        signal.real = incident_wave(names[0], z, error);
        if (port.optical) signal.imag = incident_wave(names[1], z, error);
        plan.inputs.push_back(conjugate(signal));
    }
    // The reference node of the incident waves comes last in the terminal list, and its name is
    // reserved so that the builder knows it is in use.
    terminals.push_back("gnd");
    builder.used_names.insert("gnd");
    plan.terminals = terminals;
    const std::string joined = join_texts(terminals, ", ");
    plan.declarations = {"inout " + joined, "electrical " + joined};
    return !error.failed();
}

// Each optical port becomes one bus of eight elements that holds its modes, and electrical ports
// follow as single terminals with a shared ground. The plan is filled step by step, so after a
// failure it holds a partial result that must not be used.
bool plan_foundry_ports(const std::vector<VerilogAPortInfo>& ports, VerilogABuilder& builder, VerilogAPortPlan& plan,
                        ErrorHandler& error, double field_impedance) {
    plan.groups = group_optical_ports(ports);
    std::set<std::string> taken;
    std::vector<std::string> optical_terminals;
    for (const OpticalPortGroup& group : plan.groups) {
        std::string identifier;
        if (!check_foundry_port(group.name, group.modes, taken, identifier, error)) return false;
        plan.terminal_of[group.name] = identifier;
        plan.terminals.push_back(identifier);
        optical_terminals.push_back(identifier);
        builder.used_names.insert(identifier);
    }
    for (const std::string& t : optical_terminals) plan.declarations.push_back("inout [0:7] " + t);
    for (const std::string& t : optical_terminals) plan.declarations.push_back("optical [0:7] " + t);

    std::map<std::string, std::string> electrical_terminal;
    std::vector<std::string> electrical;
    for (const VerilogAPortInfo& port : ports) {
        if (port.optical) continue;
        const std::string base = port_identifier(port);
        // The set already holds the optical names, so an electrical port cannot take the name of
        // an optical bus either.
        if (!taken.insert(base).second) {
            error.error("Port names collide after Verilog-A sanitization.");
            return false;
        }
        electrical_terminal[port.key] = base;
        electrical.push_back(base);
        builder.used_names.insert(base);
    }
    // A module with optical ports alone gets no ground terminal, as its inputs read fields and no
    // voltages.
    if (!electrical.empty()) {
        // The ground terminal is a terminal like the others: an optical port named gnd would
        // otherwise be declared twice.
        if (taken.count("gnd") != 0) {
            error.error("Port names collide after Verilog-A sanitization.");
            return false;
        }
        electrical.push_back("gnd");
        plan.terminals.insert(plan.terminals.end(), electrical.begin(), electrical.end());
        const std::string joined = join_texts(electrical, ", ");
        plan.declarations.push_back("inout " + joined);
        plan.declarations.push_back("electrical " + joined);
        builder.used_names.insert("gnd");
    }

    // Dividing the field by √Z gives a wave whose squared magnitude is |E|²/Z; a field impedance
    // of 4 divides by 2.
    const std::string f = render_number(error, std::sqrt(field_impedance));
    for (const VerilogAPortInfo& port : ports) {
        VerilogASignal signal;
        if (port.optical) {
            const std::string& id = plan.terminal_of[port.name];
            // Real and imaginary parts lie side by side: mode 0 reads elements 0 and 1, mode 1
            // reads 2 and 3. Elements 4 to 7 are not read here.
            signal.real = "E(" + id + "[" + std::to_string(2 * port.mode) + "])/(" + f + ")";
            signal.imag = "E(" + id + "[" + std::to_string(2 * port.mode + 1) + "])/(" + f + ")";
        } else {
            // There is no default impedance in this convention; a missing one is passed on as NaN
            // instead of being replaced by a guess.
            const double z = port.impedance ? *port.impedance : std::numeric_limits<double>::quiet_NaN();
            signal.real = incident_wave(electrical_terminal[port.key], z, error);
        }
        plan.inputs.push_back(conjugate(signal));
    }
    return !error.failed();
}

int plan_foundry_channel_ports(const std::vector<VerilogAPortInfo>& ports, VerilogABuilder& builder,
                               VerilogAPortPlan& plan, ErrorHandler& error, double field_impedance) {
    // This runs before the builder or the plan is touched, so on 1 the caller can still plan the
    // ports another way.
    for (const VerilogAPortInfo& port : ports)
        if (!port.optical) return 1;
    // These names are reserved before the ports are named, because the port identifiers go through
    // builder.unique() below and must not take one of them.
    for (const char* name : {"channels", "modes", "arr_size", "ch_freq", "fitted_frequency_min",
                             "fitted_frequency_max", "check_channel"})
        builder.used_names.insert(name);
    plan.groups = group_optical_ports(ports);
    std::set<std::string> taken;
    for (const OpticalPortGroup& group : plan.groups) {
        std::string identifier;
        if (!check_foundry_port(group.name, group.modes, taken, identifier, error)) return 2;
        identifier = builder.unique(identifier);
        plan.terminal_of[group.name] = identifier;
        plan.terminals.push_back(identifier);
    }
    // The order matters: arr_size is computed from channels and modes, and the size of ch_freq
    // from channels.
    plan.declarations = {"parameter integer channels=$cds_get_ch_freq_size() from [1:128]",
                         "localparam integer modes=2", "localparam integer arr_size=channels*modes",
                         "parameter real ch_freq[0:channels-1]=$cds_get_ch_freq()"};
    // Three channels with two modes make a bus of 24 elements, 0 to 23. The incident waves below
    // use the lower half, 0 to 11.
    for (const std::string& t : plan.terminals) plan.declarations.push_back("inout [0:4*channels*modes-1] " + t);
    for (const std::string& t : plan.terminals) plan.declarations.push_back("optical [0:4*channels*modes-1] " + t);

    const std::string f = render_number(error, std::sqrt(field_impedance));
    for (const VerilogAPortInfo& port : ports) {
        const std::string& id = plan.terminal_of[port.name];
        // The text refers to a module variable named channel, so the inputs are valid where that
        // variable is in scope. Mode 1 in channel 2 gives 1 + 2·2 = 5, hence elements 10 and 11.
        const std::string q = std::to_string(port.mode) + " + modes*channel";
        VerilogASignal signal;
        signal.real = "E(" + id + "[2*(" + q + ")])/(" + f + ")";
        signal.imag = "E(" + id + "[2*(" + q + ") + 1])/(" + f + ")";
        plan.inputs.push_back(conjugate(signal));
    }
    return error.failed() ? 2 : 0;
}

}  // namespace velt
