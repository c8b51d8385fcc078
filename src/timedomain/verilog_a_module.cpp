// The module writer: option checks, the order of planning, emitting and contributing, channel
// mode with its single-carrier fallback, the header comments, the layout, and the file itself.
#include "timedomain/verilog_a_module.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/file_utils.h"
#include "timedomain/verilog_a_blocks.h"

namespace velt {

namespace {

const char travelling_wave[] = "travelling_wave";
const char packed_optical[] = "gf_45spclo_npe";
// Verilog-A text, not a number: the speed of light over the module parameter `wavelength`, which
// only channel mode declares.
const char dc_carrier[] = "299792458.0/wavelength";

// The isfinite test refuses NaN and infinity; zero and negative values fail the second one.
bool is_finite_positive(double value) { return std::isfinite(value) && value > 0; }

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Calls the emitter and checks that it gave one output per port.
EmitStatus run_emitter(const VerilogAEmitFunction& emit, const std::shared_ptr<VerilogABuilder>& builder,
                       const VerilogAPortPlan& plan, const std::string* carrier, size_t port_count,
                       std::vector<VerilogASignal>& outputs, ErrorHandler& error) {
    // Clearing first matters when the single-carrier attempt follows a channel attempt that
    // already filled `outputs`.
    outputs.clear();
    const EmitStatus status = emit(builder, plan.inputs, carrier, outputs);
    if (status != EmitStatus::emitted) return status;
    if (outputs.size() != port_count) {
        error.error("Time-stepper port metadata does not match its emitted outputs.");
        return EmitStatus::failed;
    }
    return EmitStatus::emitted;
}

// Each non-ASCII character one space: continuation bytes dropped, other bytes outside 32..126 a
// space.
std::string comment_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // "é" is the bytes C3 A9: C3 becomes the space and A9 is dropped. Line feeds become spaces
        // too, so a header text cannot run out of its comment line.
        if ((c & 0xC0) == 0x80) continue;
        out += (c >= 32 && c <= 126) ? static_cast<char>(c) : ' ';
    }
    return out;
}

// `fallback` asks the caller to retry with a single carrier, while `failed` ends the export.
enum class ChannelResult { written, fallback, failed };

// Channel mode: one builder in array mode over the carrier channels. Fills the builder, the plan,
// the outputs and the extra header lines.
ChannelResult write_channels(const std::vector<VerilogAPortInfo>& ports, const VerilogAEmitFunction& emit,
                             double carrier, double field_impedance, std::shared_ptr<VerilogABuilder>& builder,
                             VerilogAPortPlan& plan, std::vector<VerilogASignal>& outputs,
                             std::vector<std::string>& extra_header, ErrorHandler& error) {
    builder = std::make_shared<VerilogABuilder>("channel", "channels");
    // Reserves the parameter's name before any generated name is requested, so that unique() does
    // not hand it out again.
    builder->used_names.insert("wavelength");
    // The default wavelength belongs to the nominal carrier: 2e14 Hz gives 1.49896229e-6 m. The
    // range excludes zero, by which the carrier text would divide.
    builder->declare("parameter real wavelength=" + render_number(error, 299792458.0 / carrier) + " from (0:inf)");
    // In a transient analysis each channel takes its frequency from ch_freq; in other analyses it
    // comes from the wavelength parameter.
    const std::string carrier_variable =
        select(*builder, "analysis(\"tran\")", "ch_freq[channel]", dc_carrier, "carrier_frequency");
    // The emitter receives the distance from the nominal carrier and not the absolute frequency.
    // Outside transient analysis, with the default wavelength, it is zero up to rounding.
    const std::string offset = builder->variable("carrier_frequency_offset");
    builder->equation(offset + " = " + carrier_variable + " - (" + render_number(error, carrier) + ")");
    // The planner returns 0 for success and 1 for a port set that needs the single-carrier form;
    // other values are failures. Planning must precede emitting, which reads plan.inputs, and
    // contributing needs the emitted outputs.
    const int planned = plan_foundry_channel_ports(ports, *builder, plan, error, field_impedance);
    if (planned == 1) return ChannelResult::fallback;
    if (planned != 0) return ChannelResult::failed;
    const EmitStatus status = run_emitter(emit, builder, plan, &offset, ports.size(), outputs, error);
    if (status == EmitStatus::unsupported_carrier) return ChannelResult::fallback;
    if (status != EmitStatus::emitted) return ChannelResult::failed;
    if (!contribute_foundry_channel_outputs(ports, outputs, *builder, plan, error, field_impedance))
        return ChannelResult::failed;

    extra_header = {"GF transient carrier channels: Spectre $cds_get_ch_freq_size()",
                    "GF transient frequencies: Spectre $cds_get_ch_freq()",
                    "GF packed entries per physical optical port: 8*channels",
                    "GF channel order: carrier-major incident TE/TM real/imag, then carrier-major outgoing TE/TM "
                    "real/imag",
                    "GF indices: q=2*carrier+mode; a_re=2*q, a_im=2*q+1, b_re=2*(q+2*N), b_im=2*(q+2*N)+1"};
    if (!builder->fitted_ranges.empty()) {
        // The intersection of every fitted range.
        double low = builder->fitted_ranges.front().first;
        double high = builder->fitted_ranges.front().second;
        for (const auto& [minimum, maximum] : builder->fitted_ranges) {
            low = std::max(low, minimum);
            high = std::min(high, maximum);
        }
        const std::string low_text = render_number(error, low);
        const std::string high_text = render_number(error, high);
        builder->declare("localparam real fitted_frequency_min=" + low_text);
        builder->declare("localparam real fitted_frequency_max=" + high_text);
        // The check runs in the initial block, outside the module's loop over channels, so it
        // needs a loop variable of its own.
        builder->declare("integer check_channel");
        builder->initial_statement(
            "if (analysis(\"tran\")) for (check_channel=0; check_channel<channels; check_channel=check_channel+1) "
            "if (ch_freq[check_channel] < fitted_frequency_min || ch_freq[check_channel] > fitted_frequency_max) "
            "$strobe(\"ERROR: Kelvara %m channel %0d frequency %e Hz is outside fitted range [%e, %e] Hz.\", "
            "check_channel, ch_freq[check_channel], fitted_frequency_min, fitted_frequency_max)");
        const std::string e = dc_carrier;
        // Outside transient analysis there is one frequency to test, the one from the wavelength
        // parameter. Like the transient check, it prints a message and does not stop the
        // simulation.
        builder->initial_statement("if (!analysis(\"tran\") && ((" + e + ") < fitted_frequency_min || (" + e +
                                   ") > fitted_frequency_max)) $strobe(\"ERROR: Kelvara %m frequency %e Hz is "
                                   "outside fitted range [%e, %e] Hz.\", " +
                                   e + ", fitted_frequency_min, fitted_frequency_max)");
        extra_header.push_back("GF fitted frequency range: " + low_text + " to " + high_text + " Hz");
    }
    return ChannelResult::written;
}

// The module lines joined by line feeds, ending with one.
std::string lay_out_module(const VerilogAExportOptions& options, bool packed, const std::vector<std::string>& header,
                           const VerilogAPortPlan& plan, const VerilogABuilder& builder) {
    // Declarations and statements arrive without their semicolons, which are added here; function
    // texts are complete and only get indented. The port declarations of the plan come before
    // those of the builder.
    std::vector<std::string> lines = {"`include \"disciplines.vams\"", "`include \"constants.vams\"", ""};
    if (packed) {
        const std::vector<std::string>& discipline = optical_discipline_preamble();
        lines.insert(lines.end(), discipline.begin(), discipline.end());
        lines.emplace_back();
    }
    lines.push_back("// Generated by Kelvara from a configured TimeStepper.");
    lines.push_back("// Backend: " + options.backend);
    lines.push_back("// Port convention: " + options.port_convention);
    for (const std::string& line : header) lines.push_back("// " + comment_text(line));
    lines.push_back("module " + options.module_name.value_or("") + "(" + join_texts(plan.terminals, ", ") + ");");
    for (const std::string& d : plan.declarations) lines.push_back("    " + d + ";");
    for (const std::string& d : builder.declarations) lines.push_back("    " + d + ";");
    if (!builder.functions.empty()) {
        lines.emplace_back();
        for (const std::string& text : builder.functions) {
            if (text.empty()) continue;
            size_t start = 0;
            // Splits the function text at its line feeds so that each line is indented; empty
            // lines stay empty instead of becoming trailing spaces. The last piece has no line
            // feed after it and ends the loop.
            while (true) {
                const size_t end = text.find('\n', start);
                const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                lines.push_back(piece.empty() ? piece : "    " + piece);
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
    }
    if (!builder.initial_statements.empty()) {
        lines.emplace_back();
        lines.push_back("    analog initial begin");
        for (const std::string& s : builder.initial_statements) lines.push_back("        " + s + ";");
        lines.push_back("    end");
    }
    lines.emplace_back();
    // In array mode the whole analog block becomes a loop, so the statements run once per channel
    // with the builder's index variable.
    if (builder.array_mode()) {
        const std::string& i = builder.array_index;
        lines.push_back("    analog for (" + i + "=0; " + i + "<" + builder.array_size + "; " + i + "=" + i +
                        "+1) begin");
    } else {
        lines.push_back("    analog begin");
    }
    for (const std::string& s : builder.statements) lines.push_back("        " + s + ";");
    lines.push_back("    end");
    lines.push_back("endmodule");
    // The empty last element makes the joined text end with a line feed.
    lines.emplace_back();
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace

// Besides checking, this fills in defaults: a missing field impedance becomes 1.0 for the packed
// convention, and a missing module name comes from the file stem. It must run before
// emit_verilog_a_module, which would otherwise write an empty module name. The first problem found
// ends the check, possibly with the impedance default already set.
bool check_verilog_a_options(VerilogAExportOptions& options, ErrorHandler& error) {
    if (options.backend != "openvaf" && options.backend != "spectre") {
        error.error("backend must be one of ('openvaf', 'spectre').");
        return false;
    }
    const char* const z0_message = "z0 must be a finite positive scalar.";
    if (options.port_convention == travelling_wave) {
        if (!is_finite_positive(options.z0)) {
            error.error(z0_message);
            return false;
        }
        if (options.field_impedance) {
            error.error("field_impedance is only valid with gf_45spclo_npe.");
            return false;
        }
    } else if (options.port_convention == packed_optical) {
        if (options.backend == "openvaf") {
            error.error("port_convention='gf_45spclo_npe' is not supported with backend='openvaf'.");
            return false;
        }
        if (!is_finite_positive(options.z0)) {
            error.error(z0_message);
            return false;
        }
        if (options.field_impedance && !is_finite_positive(*options.field_impedance)) {
            error.error("field_impedance must be a finite positive scalar.");
            return false;
        }
        if (!options.field_impedance) options.field_impedance = 1.0;
    } else {
        error.error("port_convention must be one of ('travelling_wave', 'gf_45spclo_npe').");
        return false;
    }
    // The suffix includes its dot and is compared without regard to ASCII case, so ".VA" is
    // accepted.
    if (lower_ascii(options.suffix) != ".va") {
        error.error("Verilog-A output path must use the '.va' extension.");
        return false;
    }
    if (options.module_name) {
        // A name given explicitly must already be valid and is refused rather than altered,
        // whereas one taken from the file stem is adjusted without a message.
        if (sanitize_identifier(*options.module_name) != *options.module_name) {
            error.error("module_name must be a valid Verilog-A identifier.");
            return false;
        }
    } else {
        options.module_name = sanitize_identifier(options.stem);
    }
    return true;
}

// Returns the module text, or an empty string on failure with the reason left in the handler. Each
// port convention goes through the same order: plan the ports, run the emitter on the planned
// inputs, then contribute its outputs.
std::string emit_verilog_a_module(const VerilogAExportOptions& options, const std::vector<VerilogAPortInfo>& ports,
                                  const std::string& class_name, const VerilogAEmitFunction& emit,
                                  ErrorHandler& error, double carrier_frequency) {
    // Every convention other than travelling_wave counts as packed here, which relies on
    // check_verilog_a_options having refused unknown names.
    const bool packed = options.port_convention != travelling_wave;
    auto builder = std::make_shared<VerilogABuilder>();
    VerilogAPortPlan plan;
    std::vector<VerilogASignal> outputs;
    std::vector<std::string> extra_header;
    if (!packed) {
        if (!plan_travelling_wave_ports(ports, *builder, plan, error, options.z0)) return "";
        if (run_emitter(emit, builder, plan, nullptr, ports.size(), outputs, error) != EmitStatus::emitted) return "";
        if (!contribute_travelling_wave_outputs(ports, outputs, *builder, error, options.z0)) return "";
    } else {
        const double field_impedance = options.field_impedance.value_or(1.0);
        bool single_carrier = true;
        // A zero, negative or non-finite carrier skips channel mode, since the default wavelength
        // divides by it.
        if (is_finite_positive(carrier_frequency)) {
            switch (write_channels(ports, emit, carrier_frequency, field_impedance, builder, plan, outputs,
                                   extra_header, error)) {
                case ChannelResult::written: single_carrier = false; break;
                case ChannelResult::failed: return "";
                case ChannelResult::fallback: break;
            }
        }
        if (single_carrier) {
            // Everything of the channel attempt is dropped; its messages stay in the handler.
            builder = std::make_shared<VerilogABuilder>();
            // The terminals and declarations of the abandoned attempt must go, or they would
            // appear in the module next to the new ones.
            plan = VerilogAPortPlan();
            extra_header.clear();
            if (!plan_foundry_ports(ports, *builder, plan, error, field_impedance)) return "";
            if (run_emitter(emit, builder, plan, nullptr, ports.size(), outputs, error) != EmitStatus::emitted)
                return "";
            if (!contribute_foundry_outputs(ports, outputs, *builder, plan.groups, error, field_impedance)) return "";
        }
    }

    std::vector<std::string> header = {"Time stepper: " + class_name};
    std::vector<std::string> keys;
    keys.reserve(ports.size());
    for (const VerilogAPortInfo& port : ports) keys.push_back(port.key);
    header.push_back("Keys: " + join_texts(keys, ", "));
    header.push_back("Terminals: " + join_texts(plan.terminals, ", "));
    header.push_back("Carrier frequency: " + render_number(error, carrier_frequency) + " Hz");
    header.push_back("Optical z0: " + render_number(error, options.z0) + " ohm");
    for (const VerilogAPortInfo& port : ports)
        if (port.impedance)
            header.push_back("Electrical " + port.key + " z0: " + render_number(error, *port.impedance) + " ohm");
    if (options.field_impedance)
        header.push_back("Field impedance: " + render_number(error, *options.field_impedance) + " ohm");
    header.insert(header.end(), extra_header.begin(), extra_header.end());
    // Catches failures raised while rendering header numbers, as render_number reports through the
    // handler and not through its result.
    if (error.failed()) return "";

    std::string text = lay_out_module(options, packed, header, plan, *builder);
    // Header texts have been reduced to ASCII by then, but names, declarations and statements are
    // inserted as they are, so the finished text is tested as a whole.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        error.error("Generated Verilog-A source must be ASCII.");
        return "";
    }
    return text;
}

// The text goes into a temporary file that is renamed over `path` only once it is written and
// closed, so a failed write leaves an existing file unchanged. Rename works only within one
// filesystem, so the temporary file has to be on the same one as `path`.
bool write_verilog_a_file(const std::string& path, const std::string& text) {
    std::error_code code;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent and needs no directory. A directory that already exists
    // is not an error.
    if (!parent.empty()) std::filesystem::create_directories(parent, code);
    if (code) return false;
    std::string temporary;
    const int fd = create_temporary_file(path, temporary);
    if (fd < 0) return false;
    size_t written = 0;
    bool ok = true;
    while (ok && written < text.size()) {
        // write() may take only part of the data, so each turn continues after the bytes already
        // written. An interrupted call is repeated, and a result of zero counts as failure, which
        // keeps the loop from running forever.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    // close() stands first so that it runs even after a failed write; its own error counts too,
    // because some write errors show up only there.
    ok = (::close(fd) == 0) && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace velt
