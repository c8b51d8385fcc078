#pragma once
// The signal blocks that generators and the package's exporter compose a Verilog-A module from.
// Every block only writes text into the builder; failures go to the caller's error handler
// (first error wins) and the block still returns placeholder text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_handler.h"
#include "timedomain/verilog_a_builder.h"

namespace velt {

class Expression;
class Interpolator;
class PoleResidueMatrix;

// 2π as every block writes and scales with it.
constexpr double verilog_a_two_pi = 6.283185307179586;

// Declares a real variable and sets it with "if (condition) v = (a); else v = (b)"; returns v.
std::string select(VerilogABuilder& builder, std::string_view condition, std::string_view when_true,
                   std::string_view when_false, std::string_view name);

// First-order low-pass state that keeps the fraction `coefficient` of its distance to a constant
// input after `interval` seconds. Coefficient 0 returns the input, 1 the rendered zero.
std::string low_pass(VerilogABuilder& builder, std::string_view input, double coefficient, double interval,
                     std::string_view name, ErrorHandler& error);

// The signal delayed part by part with absdelay (held at 0.0 during the first delay interval of
// a transient analysis); with a frequency text the signal is first turned by the delay's phase.
VerilogASignal delay_signal(VerilogABuilder& builder, const VerilogASignal& signal, double delay,
                            std::string_view name, const std::optional<std::string>& frequency,
                            ErrorHandler& error);
std::string delay_part(VerilogABuilder& builder, std::string_view name, std::string_view delay_text,
                       std::string_view expression, std::string_view suffix);

// "white_noise(power, \"label\")" with a unique label, reserved but not declared.
std::string white_noise(VerilogABuilder& builder, std::string_view power, std::string_view name);

// One real signal per named entry of the expression, with parameter i bound to the real text of
// input i. False after the first failing entry; `outputs` then holds the entries before it.
bool expression(VerilogABuilder& builder, const Expression& expression, const std::vector<VerilogASignal>& inputs,
                std::string_view prefix, std::vector<VerilogASignal>& outputs, ErrorHandler& error);

// Continuous-time state equations of a pole-residue matrix, one output signal per key. Output
// kinds: true for a complex (optical) output, false for a real (electrical) one.
bool pole_residue(VerilogABuilder& builder, const std::vector<VerilogASignal>& inputs,
                  const std::vector<std::string>& keys, const PoleResidueMatrix& matrix,
                  const std::vector<bool>& output_kinds, std::string_view name,
                  const std::optional<std::string>& frequency, std::vector<VerilogASignal>& outputs,
                  ErrorHandler& error);

// Outcome of the interpolator block.
enum class InterpolationStatus : int { Written = 0, Unsupported = 1, Failed = 2 };

// Analog functions evaluating a one-dimensional interpolator at `argument`; `signal` is set when
// the functions were written (also when a number in them was not finite).
InterpolationStatus interpolate(VerilogABuilder& builder, const Interpolator& interpolator, std::string_view argument,
                                std::string_view name, VerilogASignal& signal, ErrorHandler& error);

// Flags of an interpolation function body.
struct InterpolationForm {
    bool polynomial = false;  // one polynomial through all samples
    bool clamped = false;     // constant outside the sample range
};

// Writes one analog function of `value` through the samples and returns the call of it.
std::string interpolation_function(VerilogABuilder& builder, std::string_view name, std::string_view suffix,
                                   const std::vector<double>& values, const std::vector<double>& x,
                                   std::string_view argument, InterpolationForm form, ErrorHandler& error);

// A balanced tree of if/else blocks over the breakpoints whose leaves set `target` on one straight
// segment of `value`; segments lo to hi, segment i spanning x[i] to x[i + 1].
void emit_linear_lookup(std::string_view target, const std::vector<double>& x, const std::vector<double>& y,
                        size_t lo, size_t hi, const std::string& indentation, std::vector<std::string>& lines,
                        ErrorHandler& error);

}  // namespace velt
