#pragma once
// Export of a configured time stepper as one Verilog-A module: the module's terminals and the
// incident waves read from them, the contributions that drive the outgoing waves, and the writer
// that orders the work around the emitter (the package's Python side) and lays the text out.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "timedomain/verilog_a_builder.h"

namespace velt {

// One exported port: one time-stepper key.
struct VerilogAPortInfo {
    std::string key;
    std::string name;   // physical port name
    int64_t mode = 0;   // mode within the port (0 TE, 1 TM for the packed optical convention)
    bool optical = false;
    std::optional<double> impedance;  // the port's own reference impedance, ohm
};

// One physical optical port with its modes, ascending.
struct OpticalPortGroup {
    std::string name;
    std::vector<int64_t> modes;
};

// Terminals, declarations (without semicolons) and incident-wave inputs, one per port record.
struct VerilogAPortPlan {
    std::vector<std::string> terminals;
    std::vector<std::string> declarations;
    std::vector<VerilogASignal> inputs;
    std::vector<OpticalPortGroup> groups;
    std::map<std::string, std::string> terminal_of;  // physical optical port -> terminal
};

// Base name of a port's electrical or travelling-wave terminals.
std::string port_identifier(const VerilogAPortInfo& port);
// Optical ports grouped by physical name in first-appearance order, modes sorted.
std::vector<OpticalPortGroup> group_optical_ports(const std::vector<VerilogAPortInfo>& ports);
// Checks the modes of one physical port ([0] or [0, 1]) and takes its identifier.
bool check_foundry_port(const std::string& name, const std::vector<int64_t>& modes, std::set<std::string>& taken,
                        std::string& identifier, ErrorHandler& error);

bool plan_travelling_wave_ports(const std::vector<VerilogAPortInfo>& ports, VerilogABuilder& builder,
                                VerilogAPortPlan& plan, ErrorHandler& error, double z0);
bool plan_foundry_ports(const std::vector<VerilogAPortInfo>& ports, VerilogABuilder& builder, VerilogAPortPlan& plan,
                        ErrorHandler& error, double field_impedance);
// 0 planned, 1 a port is not optical (nothing changed), 2 failed.
int plan_foundry_channel_ports(const std::vector<VerilogAPortInfo>& ports, VerilogABuilder& builder,
                               VerilogAPortPlan& plan, ErrorHandler& error, double field_impedance);

bool contribute_travelling_wave_outputs(const std::vector<VerilogAPortInfo>& ports,
                                        const std::vector<VerilogASignal>& outputs, VerilogABuilder& builder,
                                        ErrorHandler& error, double z0);
bool contribute_foundry_outputs(const std::vector<VerilogAPortInfo>& ports, const std::vector<VerilogASignal>& outputs,
                                VerilogABuilder& builder, const std::vector<OpticalPortGroup>& groups,
                                ErrorHandler& error, double field_impedance);
bool contribute_foundry_channel_outputs(const std::vector<VerilogAPortInfo>& ports,
                                        const std::vector<VerilogASignal>& outputs, VerilogABuilder& builder,
                                        const VerilogAPortPlan& plan, ErrorHandler& error, double field_impedance);

struct VerilogAExportOptions {
    std::string backend = "openvaf";
    std::string port_convention = "travelling_wave";
    std::optional<std::string> module_name;
    std::string stem;
    std::string suffix;
    double z0 = 50.0;
    std::optional<double> field_impedance;
};

// Checks the options in a fixed order and completes them: the module name is set and the packed
// optical convention gets a field impedance of 1.0 when none was given.
bool check_verilog_a_options(VerilogAExportOptions& options, ErrorHandler& error);

// What the emitter reports: outputs written, the carrier context cannot be used (only when one was
// given), or failed with a Python exception pending.
enum class EmitStatus : int { emitted = 0, unsupported_carrier = 1, failed = 2 };

// (builder, incident-wave inputs, carrier variable or null, outputs to fill).
using VerilogAEmitFunction =
    std::function<EmitStatus(const std::shared_ptr<VerilogABuilder>&, const std::vector<VerilogASignal>&,
                             const std::string*, std::vector<VerilogASignal>&)>;

// The module text (ASCII, lines ended by line feeds), or "" when the export failed.
std::string emit_verilog_a_module(const VerilogAExportOptions& options, const std::vector<VerilogAPortInfo>& ports,
                                  const std::string& class_name, const VerilogAEmitFunction& emit,
                                  ErrorHandler& error, double carrier_frequency);

// Writes the text to a new file made exclusively next to the destination (missing parent folders
// created) and renames it onto the destination; on failure only that file is removed. False when
// anything failed: the destination then is untouched.
bool write_verilog_a_file(const std::string& path, const std::string& text);

}  // namespace velt
