/*
 * Gathers the pieces of a Verilog-A module as text and does complex arithmetic on pairs of
 * expression texts. Names pass through sanitize_identifier and unique, which records them in
 * used_names, before node or variable declares them and returns the text that refers to them. A
 * signal counts as complex exactly when its imaginary text is non-empty, so the arithmetic writes
 * "0.0", not an empty text, for a complex signal whose imaginary part vanishes. Numbers are
 * rendered through render_number, which reports non-finite values but still returns usable text.
 */
#include "timedomain/verilog_a_builder.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "base/text_format.h"

namespace velt {

namespace {

// The reserved words, each with one space on either side, so that a word is reserved exactly
// when " " + word + " " occurs in the text.
constexpr std::string_view reserved_word_text =
    " abstol access alias aliasparam always analog analysis and assign automatic begin branch"
    " buf bufif0 bufif1 case casex casez cell cmos config connect connectmodule connectrules "
    "continuous ddt_nature default defparam derivative design discipline discrete domain edge"
    " else end endcase endconfig endconnectrules enddiscipline endfunction endgenerate "
    "endmodule endnature endparamset endprimitive endspecify endtable endtask event exclude "
    "final_step flow for force forever fork from function generate genvar ground highz0 "
    "highz1 if ifnone idt_nature incdir include inf initial initial_step inout input instance"
    " integer join large liblist library localparam macromodule medium module nand nature "
    "negedge nmos nor noshowcancelled not notif0 notif1 or output parameter paramset pmos "
    "posedge potential primitive pull0 pull1 pulldown pullup pulsestyle_ondetect "
    "pulsestyle_onevent rcmos real realtime reg release repeat resolveto rnmos root rpmos "
    "rtran rtranif0 rtranif1 scalared showcancelled signed small specify specparam strong0 "
    "strong1 string supply0 supply1 table task time tran tranif0 tranif1 transition tri tri0 "
    "tri1 triand trior trireg units unsigned use vectored wait wand weak0 weak1 while wire "
    "wor xnor xor ";

bool is_ascii_alphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only the end is stripped. The inner semicolon of "if (c) v = (a); else v = (b)" stays, as the
// statement needs it.
std::string_view without_trailing_semicolons(std::string_view text) {
    while (!text.empty() && text.back() == ';') text.remove_suffix(1);
    return text;
}

// The control bytes 0x1C to 0x1F count as space too, which gives the same ASCII set that Python's
// str.strip removes.
bool is_trimmed_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

VerilogABuilder::VerilogABuilder(std::string index, std::string size)
    : array_index(std::move(index)), array_size(std::move(size)) {
    // Reserving the index keeps unique from giving a node or variable the genvar's name, which
    // would clash with its declaration.
    used_names.insert(array_index);
    declarations.push_back("genvar " + array_index);
}

void VerilogABuilder::declare(std::string_view text) {
    declarations.emplace_back(without_trailing_semicolons(text));
}

void VerilogABuilder::initial_statement(std::string_view text) {
    initial_statements.emplace_back(without_trailing_semicolons(text));
}

void VerilogABuilder::equation(std::string_view text) {
    statements.emplace_back(without_trailing_semicolons(text));
}

void VerilogABuilder::function(std::string_view text) {
    while (!text.empty() && is_trimmed_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_trimmed_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    functions.emplace_back(text);
}

void VerilogABuilder::fit_frequency_range(double minimum, double maximum) {
    fitted_ranges.emplace_back(minimum, maximum);
}

// The first request for "out" returns "out", the next ones "out_2" and "out_3". If "out_2" was
// already taken under its own name, the loop steps past it. Different inputs can share a base:
// "a-b" and "a_b" both sanitise to "a_b" and are told apart by the suffix.
std::string VerilogABuilder::unique(std::string_view name) {
    std::string base = sanitize_identifier(name);
    if (used_names.insert(base).second) return base;
    uint64_t& counter = next_suffix_[base];
    // A new map entry starts at 0, so it is raised to 2, the first suffix in use.
    if (counter < 2) counter = 2;
    std::string candidate = base + "_" + std::to_string(counter);
    while (used_names.count(candidate) != 0) candidate = base + "_" + std::to_string(++counter);
    // Moves past the suffix just taken, so the next search for this base starts at a number not
    // yet tried.
    ++counter;
    used_names.insert(candidate);
    return candidate;
}

std::string VerilogABuilder::node(std::string_view name) {
    std::string id = unique(name);
    if (!array_mode()) {
        declare("electrical " + id);
        return id;
    }
    // The range of an electrical vector stands before the name, while variable puts the range of a
    // real array after it. The returned text includes the index, so callers use it like a scalar
    // and must not add another.
    declare("electrical [0:" + array_size + "-1] " + id);
    return id + "[" + array_index + "]";
}

std::string VerilogABuilder::variable(std::string_view name) {
    std::string id = unique(name);
    if (!array_mode()) {
        declare("real " + id);
        return id;
    }
    declare("real " + id + "[0:" + array_size + "-1]");
    return id + "[" + array_index + "]";
}

// The blanks on both sides make "end" match only as a whole word, not inside "endcase". The word
// itself must contain no blank, which holds for sanitised text.
bool is_reserved_word(std::string_view word) {
    if (word.empty()) return false;
    std::string padded;
    padded.reserve(word.size() + 2);
    padded += ' ';
    padded += word;
    padded += ' ';
    return reserved_word_text.find(padded) != std::string_view::npos;
}

std::string sanitize_identifier(std::string_view name) {
    std::string text;
    text.reserve(name.size() + 2);
    for (unsigned char c : name) {
        // Skipping UTF-8 continuation bytes makes a multi-byte character count once: "é" becomes a
        // single "_" from its lead byte.
        if (c >= 0x80 && c <= 0xBF) continue;
        text += is_ascii_alphanumeric(c) ? static_cast<char>(c) : '_';
    }
    size_t first = text.find_first_not_of('_');
    if (first == std::string::npos) return "model";
    size_t last = text.find_last_not_of('_');
    text = text.substr(first, last - first + 1);
    // Tested after the outer underscores are gone, since stripping can expose a digit or a
    // keyword: "_wire_" becomes "wire" and then "m_wire", and "é1" becomes "m_1".
    if ((text[0] >= '0' && text[0] <= '9') || is_reserved_word(text)) text.insert(0, "m_");
    return text;
}

int expression_builtin_arity(std::string_view name) {
    // The string_view keys point at string literals, which live as long as the program, so the
    // static map can hold them.
    static const std::unordered_map<std::string_view, int> builtins = {
        {"abs", 1},  {"acos", 1},  {"and", 2}, {"asin", 1}, {"atan", 1},  {"atan2", 2},
        {"ceil", 1}, {"cos", 1},   {"cosh", 1}, {"exp", 1},  {"floor", 1}, {"if", 3},
        {"ln", 1},   {"log", 1},   {"log10", 1}, {"max", 2}, {"min", 2},   {"or", 2},
        {"pow", 2},  {"sin", 1},   {"sinh", 1}, {"sqrt", 1}, {"tan", 1},   {"tanh", 1},
    };
    auto found = builtins.find(name);
    return found == builtins.end() ? -1 : found->second;
}

// The `ifndef guard skips the block when EFIELD is already defined, and a module can set its own
// tolerance by defining EFIELD_ABSTOL first. The list is built on the first call and shared by
// reference afterwards.
const std::vector<std::string>& optical_discipline_preamble() {
    static const std::vector<std::string> lines = {
        "`ifndef EFIELD",
        "`define EFIELD",
        "nature Efield",
        "    units = \"V/m\";",
        "    access = E;",
        "    sigtype = \"optical\";",
        "`ifdef EFIELD_ABSTOL",
        "    abstol = `EFIELD_ABSTOL;",
        "`else",
        "    abstol = 1e-6;",
        "`endif",
        "endnature",
        "",
        "discipline optical",
        "    potential Efield;",
        "enddiscipline",
        "`endif",
    };
    return lines;
}

std::string render_number(ErrorHandler& error, double value) {
    if (std::isfinite(value)) return format_scientific17(value);
    const char* word = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    error.error(std::string("Cannot emit non-finite numeric value ") + word + ".");
    // The placeholder keeps the surrounding expression well formed, so callers can go on and check
    // the error handler at the end.
    return "0.0";
}

std::string quote_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text has a single quote and no double one, as in
    // "it's". With both kinds present, single quotes are used and the inner ones are escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control-character branch,
    // so UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            append_hex_byte(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Leading empty texts add no separator, but later ones do: "", "a", "", "b" joined with
        // "," gives "a,,b".
        if (i > 0 && !out.empty()) out += separator;
        out += texts[i];
    }
    return out;
}

std::string key_pair_text(std::string_view first, std::string_view second) {
    return "(" + quote_text(first) + ", " + quote_text(second) + ")";
}

// Signal algebra

VerilogASignal conjugate(const VerilogASignal& signal) {
    if (!signal.is_complex()) return signal;
    return {signal.real, "-(" + signal.imag + ")"};
}

VerilogASignal polar(std::string_view amplitude, std::string_view phase) {
    std::string a(amplitude), p(phase);
    return {"(" + a + ")*cos(" + p + ")", "(" + a + ")*sin(" + p + ")"};
}

// The result is complex even for two real operands, because the missing imaginary parts enter as
// "0.0" and both product texts are written out.
VerilogASignal multiply_dynamic(const VerilogASignal& a, const VerilogASignal& b) {
    const std::string ai = a.is_complex() ? a.imag : "0.0";
    const std::string bi = b.is_complex() ? b.imag : "0.0";
    return {"(" + a.real + ")*(" + b.real + ") - (" + ai + ")*(" + bi + ")",
            "(" + a.real + ")*(" + bi + ") + (" + ai + ")*(" + b.real + ")"};
}

// Expands (c + id)(x + iy) into cx - dy and cy + dx, leaving out terms whose factor is absent.
// With 2i and a real x, the real part is "0.0" and the imaginary part is 2 times x.
VerilogASignal multiply_signal(const VerilogASignal& signal, std::complex<double> coefficient,
                               ErrorHandler& error) {
    const double c = coefficient.real();
    const double d = coefficient.imag();
    // Zero parts (either sign) are neither rendered nor used; NaN is not zero.
    const bool use_c = !(c == 0.0);
    const bool use_d = !(d == 0.0);
    const bool is_complex = signal.is_complex();
    std::string C, D, minus_D;
    if (use_c) C = render_number(error, c);
    if (use_d) {
        D = render_number(error, d);
        // The negated number is rendered on its own, so the real part stays a plain sum that
        // sum_terms can join with plus signs.
        minus_D = render_number(error, -d);
    }
    std::vector<std::string> real_terms, imag_terms;
    if (use_c) real_terms.push_back("(" + C + ")*(" + signal.real + ")");
    if (use_d && is_complex) real_terms.push_back("(" + minus_D + ")*(" + signal.imag + ")");
    if (use_c && is_complex) imag_terms.push_back("(" + C + ")*(" + signal.imag + ")");
    if (use_d) imag_terms.push_back("(" + D + ")*(" + signal.real + ")");
    VerilogASignal result;
    result.real = sum_terms(real_terms);
    // A complex signal stays complex even when the coefficient is zero: sum_terms then returns
    // "0.0", which is not empty.
    if (use_d || is_complex) result.imag = sum_terms(imag_terms);
    return result;
}

std::string sum_terms(const std::vector<std::string>& terms) {
    std::string out;
    for (const std::string& term : terms) {
        // Compares text, not value: only the exact "0.0" is dropped, while a zero from
        // render_number has the long exponent form and stays as a term.
        if (term == "0.0") continue;
        if (!out.empty()) out += " + ";
        out += '(';
        out += term;
        out += ')';
    }
    return out.empty() ? "0.0" : out;
}

VerilogASignal sum_signals(const std::vector<VerilogASignal>& signals) {
    std::vector<std::string> reals, imags;
    bool any_complex = false;
    reals.reserve(signals.size());
    for (const VerilogASignal& signal : signals) {
        reals.push_back(signal.real);
        // Real signals add nothing to the imaginary sum, and one complex signal is enough to make
        // the result complex.
        if (signal.is_complex()) {
            any_complex = true;
            imags.push_back(signal.imag);
        }
    }
    VerilogASignal result;
    result.real = sum_terms(reals);
    if (any_complex) result.imag = sum_terms(imags);
    return result;
}

bool is_negligible(std::complex<double> value) {
    const double magnitude = std::abs(value);
    // Up to magnitude 1 the bound is 1e-9; for finite values above 1 it grows with the value but
    // stays far below it, so they do not pass.
    return magnitude <= std::max(magnitude, 1.0) * 1e-9;
}

}  // namespace velt
