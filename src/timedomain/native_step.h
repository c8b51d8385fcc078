#pragma once
#include <complex>
#include <cstdint>

namespace velt {

// A compiled per-sample step entry: (inputs, outputs, time_index, update_state, shutdown, context,
// state, cstate) -> 0 on success, any other value a failure code. Inputs and outputs hold one
// complex value per key; the state arrays may be null.
using NativeStepFunction = int64_t (*)(const std::complex<double>* inputs, std::complex<double>* outputs,
                                       int64_t time_index, bool update_state, bool shutdown, void* context,
                                       double* state, std::complex<double>* cstate);

// A compiled block entry: (inputs, outputs, count, time_index, shutdown, context, state, cstate,
// error_offset). Inputs and outputs hold count samples of n values each, sample by sample; the
// entry always commits its state and may store the failing sample's position in `error_offset`.
using NativeBlockFunction = int64_t (*)(const std::complex<double>* inputs, std::complex<double>* outputs,
                                        int64_t count, int64_t time_index, bool shutdown, void* context,
                                        double* state, std::complex<double>* cstate, int64_t* error_offset);

}  // namespace velt
