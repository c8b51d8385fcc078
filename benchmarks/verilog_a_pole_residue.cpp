// Cost of writing a pole-residue block at two sizes, per emitted statement (declarations and
// analog statements) and per emitted byte (those and the output texts). The per-byte ratio stays
// near 1 when no text is built in quadratic time; the per-statement ratio also grows with the
// number of residue terms each output sums, which a dense matrix of more poles has more of.
// Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_verilog_a_pole_residue.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "circuit/pole_residue_matrix.h"
#include "timedomain/verilog_a_blocks.h"

namespace {

struct Size {
    size_t poles;
    size_t keys;
};

struct Measure {
    double seconds = 1e300;  // best of the runs
    size_t statements = 0;
    size_t bytes = 0;
};

size_t text_bytes(const std::vector<std::string>& texts) {
    size_t total = 0;
    for (const std::string& text : texts) total += text.size();
    return total;
}

Measure measure(Size size, int repeats) {
    velt::PoleResidueMatrix matrix;
    matrix.frequency_scaling = velt::verilog_a_two_pi;
    for (size_t j = 0; j < size.poles; ++j)
        matrix.poles.emplace_back(-1e8 * static_cast<double>(j + 1), 3e8 * static_cast<double>(j));
    std::vector<std::string> keys;
    std::vector<velt::VerilogASignal> inputs;
    for (size_t k = 0; k < size.keys; ++k) {
        keys.push_back("P" + std::to_string(k));
        inputs.push_back({"V(in" + std::to_string(k) + ")", "V(in" + std::to_string(k) + "_im)"});
    }
    for (const std::string& a : keys) {
        for (const std::string& b : keys) {
            std::vector<std::complex<double>> values;
            for (size_t j = 0; j <= size.poles; ++j) values.emplace_back(1e7 * static_cast<double>(j + 1), -2e6);
            matrix.residues[{a, b}] = values;
            matrix.delays[{a, b}] = 1e-12 * static_cast<double>(a.size() + b.size());
        }
    }
    const std::vector<bool> kinds(size.keys, true);
    Measure result;
    for (int r = 0; r < repeats; ++r) {
        velt::VerilogABuilder builder;
        velt::ErrorHandler error;
        std::vector<velt::VerilogASignal> outputs;
        auto start = std::chrono::steady_clock::now();
        if (!velt::pole_residue(builder, inputs, keys, matrix, kinds, "model", std::string("carrier"), outputs, error)) {
            std::printf("%s\n", error.message.c_str());
            return Measure{};
        }
        auto stop = std::chrono::steady_clock::now();
        result.statements = builder.declarations.size() + builder.statements.size();
        result.bytes = text_bytes(builder.declarations) + text_bytes(builder.statements);
        for (const velt::VerilogASignal& out : outputs) result.bytes += out.real.size() + out.imag.size();
        result.seconds = std::min(result.seconds, std::chrono::duration<double>(stop - start).count());
    }
    return result;
}

}  // namespace

int main() {
    const Measure small = measure({20, 8}, 20);
    const Measure large = measure({80, 32}, 3);
    if (small.statements == 0 || large.statements == 0) return 1;
    for (const auto& [label, m] : {std::pair{"20 poles x 8 keys", small}, std::pair{"80 poles x 32 keys", large}})
        std::printf("pole_residue %s: %zu statements, %.3f us per statement, %zu bytes, %.2f ns per byte\n", label,
                    m.statements, m.seconds / static_cast<double>(m.statements) * 1e6, m.bytes,
                    m.seconds / static_cast<double>(m.bytes) * 1e9);
    std::printf("ratio large/small per statement: %.2f, per byte: %.2f\n",
                (large.seconds / static_cast<double>(large.statements)) /
                    (small.seconds / static_cast<double>(small.statements)),
                (large.seconds / static_cast<double>(large.bytes)) / (small.seconds / static_cast<double>(small.bytes)));
    return 0;
}
