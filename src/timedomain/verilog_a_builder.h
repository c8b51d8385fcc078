#pragma once
// The Verilog-A module under construction while a time stepper is exported, and the algebra of
// the signals that travel between its generators as pairs of expression texts.
#include <complex>
#include <string>
#include <string_view>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_handler.h"

namespace velt {

// A signal value as Verilog-A expression texts; an empty `imag` marks a real-valued signal.
struct VerilogASignal {
    std::string real;
    std::string imag;

    bool is_complex() const { return !imag.empty(); }
};

// Declarations, statements and analog functions of one module, with the identifiers taken so
// far. Lists only grow; the module writer adds the semicolons and the indentation.
class VerilogABuilder {
  public:
    std::vector<std::string> declarations;
    std::vector<std::string> initial_statements;
    std::vector<std::string> statements;
    std::vector<std::string> functions;
    std::vector<std::pair<double, double>> fitted_ranges;
    std::string array_index;  // genvar of the channel arrays; empty outside array mode
    std::string array_size;   // parameter holding the array length (array mode only)
    std::unordered_set<std::string> used_names;

    VerilogABuilder() = default;
    // Array mode: the index name is reserved as given and declared as a genvar.
    VerilogABuilder(std::string index, std::string size);

    bool array_mode() const { return !array_index.empty(); }

    // Trailing ";" characters are removed; the texts are not checked.
    void declare(std::string_view text);
    void initial_statement(std::string_view text);
    void equation(std::string_view text);
    // Stored with surrounding whitespace trimmed.
    void function(std::string_view text);
    void fit_frequency_range(double minimum, double maximum);

    // A fresh identifier derived from the name (name, name_2, name_3, ...), recorded as used.
    std::string unique(std::string_view name);
    // Declare an electrical node or a real variable under a unique identifier and return the
    // text that refers to it (the current element in array mode).
    std::string node(std::string_view name);
    std::string variable(std::string_view name);

  private:
    // Per sanitised name, the suffix counter from which the next search for a free name starts:
    // every smaller suffix is taken already, so repeated names cost no rescan.
    std::unordered_map<std::string, uint64_t> next_suffix_;
};

// Letters and digits kept, other bytes "_" (continuation bytes dropped), outer "_" stripped,
// "model" when nothing is left, "m_" before a leading digit or a reserved word.
std::string sanitize_identifier(std::string_view name);
// Exact, case-sensitive test against the language's reserved words.
bool is_reserved_word(std::string_view word);
// Argument count of a builtin of the parametric expression language, or -1 for other names.
int expression_builtin_arity(std::string_view name);
// The lines that declare the optical discipline, for modules of the foundry port convention.
const std::vector<std::string>& optical_discipline_preamble();

// The one form of every emitted number: "%.17e". A non-finite value records "Cannot emit
// non-finite numeric value nan." (inf, -inf) and gives "0.0".
std::string render_number(ErrorHandler& error, double value);
// The text between quotes as messages show it (Python's str form for ASCII text).
std::string quote_text(std::string_view text);
// Texts joined, the separator written only after a non-empty result.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);
// "(" first ", " second ")" with both quoted: an (input key, output key) pair in messages.
std::string key_pair_text(std::string_view first, std::string_view second);

// Signal algebra: complex arithmetic written out on the real and imaginary texts, every operand
// parenthesised, with no simplification beyond dropping "0.0" terms and zero coefficient parts.
VerilogASignal conjugate(const VerilogASignal& signal);
VerilogASignal polar(std::string_view amplitude, std::string_view phase);
VerilogASignal multiply_dynamic(const VerilogASignal& a, const VerilogASignal& b);
VerilogASignal multiply_signal(const VerilogASignal& signal, std::complex<double> coefficient,
                               ErrorHandler& error);
std::string sum_terms(const std::vector<std::string>& terms);
VerilogASignal sum_signals(const std::vector<VerilogASignal>& signals);
// Magnitude at most 1e-9 (NaN is not negligible).
bool is_negligible(std::complex<double> value);

}  // namespace velt
