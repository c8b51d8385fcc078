#pragma once
// The stepping of a time-domain model, inline: the model's own entry points and the circuit
// kernel, which steps its time-domain model instances without going through their native entry,
// share it.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "timedomain/time_domain_model.h"

namespace velt {

// For the steps that run once an instance and sample: small enough to take their place in the
// caller's loop, where the call would cost as much as the step.
#if defined(__GNUC__)
#define KELVARA_STEP_INLINE __attribute__((always_inline)) inline
#else
#define KELVARA_STEP_INLINE inline
#endif

// a·b as the compiler's complex multiplication computes it, (ar·br − ai·bi, ar·bi + ai·br), with
// its recovery of infinite parts when both come out NaN left to that multiplication itself.
inline std::complex<double> complex_product(std::complex<double> a, std::complex<double> b) {
    double re = a.real() * b.real() - a.imag() * b.imag();
    double im = a.real() * b.imag() + a.imag() * b.real();
#if defined(__GNUC__) && defined(__SSE2__)
    // Kept as two scalars: packed into one vector register (gcc's straight-line vectorizer does
    // that), the product would be computed a second time for the NaN test below.
    asm("" : "+x"(re), "+x"(im));
#endif
    if (std::isnan(re) && std::isnan(im)) [[unlikely]]
        return a * b;
    return {re, im};
}

#if defined(__SSE2__)
inline __m128d packed_load(const std::complex<double>& value) {
    return _mm_loadu_pd(reinterpret_cast<const double*>(&value));
}

inline void packed_store(std::complex<double>& value, __m128d packed) {
    _mm_storeu_pd(reinterpret_cast<double*>(&value), packed);
}

// a·b for a factor a stored as (ar, ar, −ai, ai), with b and its swap (bi, br): (ar, ar)·b +
// (−ai, ai)·(bi, br) is lane for lane (ar·br − ai·bi, ar·bi + ai·br), complex_product before its
// recovery of infinite parts (−ai·bi is −(ai·bi) exactly, and x + −y is x − y).
KELVARA_STEP_INLINE __m128d packed_product(const double* a, __m128d b, __m128d b_swapped) {
    return _mm_add_pd(_mm_mul_pd(_mm_load_pd(a), b), _mm_mul_pd(_mm_load_pd(a + 2), b_swapped));
}

KELVARA_STEP_INLINE __m128d swapped(__m128d b) { return _mm_shuffle_pd(b, b, 1); }

// One committing step of an active key of a one-pole low-pass on vector registers, its factors
// A, B, C, r and D packed as packed_product takes them: x and v, its pole state and last input,
// become the new ones and y the output; false, with nothing changed, when the new state or the
// output has a NaN part. Every product reaches one of them and a NaN part stays NaN through the
// sums, so without one no product came out NaN in both parts, the one case where complex_product
// recovers infinite parts; a sample with one is left to it.
KELVARA_STEP_INLINE bool packed_low_pass_step(const double* factors, __m128d u, __m128d& x, __m128d& v, __m128d& y) {
    const __m128d us = swapped(u);
    const __m128d next =
        _mm_add_pd(_mm_add_pd(packed_product(factors + 4, u, us), packed_product(factors, x, swapped(x))),
                   packed_product(factors + 8, v, swapped(v)));
    const __m128d z = _mm_add_pd(packed_product(factors + 16, u, us), packed_product(factors + 12, next, swapped(next)));
    const __m128d out = _mm_add_pd(_mm_setzero_pd(), z);
    if (_mm_movemask_pd(_mm_or_pd(_mm_cmpunord_pd(next, next), _mm_cmpunord_pd(out, out)))) [[unlikely]]
        return false;
    x = next;
    v = u;
    y = out;
    return true;
}
#endif

template <size_t FixedPoles>
KELVARA_STEP_INLINE void TimeDomainModel::advance_with(const Complex* inputs, Complex* outputs, Complex* states,
                                                       uint8_t* active, bool update_state) {
    const size_t key_count = keys.size();
    const size_t poles = FixedPoles == any_pole_count ? size_t(pole_count) : FixedPoles;
    const size_t block = poles + 1;
    // The outputs may be the inputs: they are cleared first, as the inputs are read after.
    if (key_count == 1)
        outputs[0] = Complex(0.0, 0.0);
    else
        std::fill(outputs, outputs + key_count, Complex(0.0, 0.0));
    const Complex* abc = step_coefficients.data();
    for (size_t k = 0; k < key_count; ++k) {
        const Complex u = inputs[k];
        Complex* x = states + k * block;
        if (active[k]) {
            const Complex v = x[poles];
            for (size_t j = 0; j < poles; ++j)
                x[j] = complex_product(abc[3 * j + 1], u) + complex_product(abc[3 * j], x[j]) +
                       complex_product(abc[3 * j + 2], v);
            x[poles] = u;
        } else if (u != Complex(0.0, 0.0)) {
            for (size_t j = 0; j < poles; ++j) x[j] = complex_product(abc[3 * j + 1], u);
            active[k] = 1;
            x[poles] = u;
        }
    }
    const StepPath* const first = step_paths.data();
    const StepPath* const end = first + step_paths.size();
    const Complex* const residues = step_residues.data();
    for (const StepPath* path = first; path != end;) {
        const size_t k = size_t(path->input_index);
        if (!active[k]) {
            do ++path;
            while (path != end && size_t(path->input_index) == k);
            continue;
        }
        const Complex* x = states + k * block;
        const Complex* r = residues + path->residue_offset;
        Complex z = complex_product(r[poles], inputs[k]);
        for (size_t j = 0; j < poles; ++j) z += complex_product(r[j], x[j]);
        Complex& y = outputs[path->output_index];
        if (path->line_length == 0)
            y += z;
        else
            pass_line(size_t(path - first), z, y, update_state);
        ++path;
    }
}

// One committing step of a key with one pole and one path without a delay line, advance_with<1>
// operation for operation: x is its pole state, v its last input, active its flag; returns the
// path's output.
KELVARA_STEP_INLINE std::complex<double> one_pole_one_path_step(const std::complex<double>* abc,
                                                                const std::complex<double>* r,
                                                                std::complex<double> u, std::complex<double>& x,
                                                                std::complex<double>& v, uint8_t& active) {
    using Complex = std::complex<double>;
    if (active) {
        x = complex_product(abc[1], u) + complex_product(abc[0], x) + complex_product(abc[2], v);
        v = u;
    } else if (u != Complex(0.0, 0.0)) {
        x = complex_product(abc[1], u);
        active = 1;
        v = u;
    } else {
        return Complex(0.0, 0.0);
    }
    Complex z = complex_product(r[1], u);
    z += complex_product(r[0], x);
    return Complex(0.0, 0.0) + z;
}

KELVARA_STEP_INLINE void TimeDomainModel::advance_one_pole_one_path(const Complex* inputs, Complex* outputs) {
    // The outputs may be the inputs: the output is cleared first, as the input is read after.
    outputs[0] = Complex(0.0, 0.0);
    const Complex u = inputs[0];
#if defined(__SSE2__)
    if (active_inputs[0]) {
        __m128d x = packed_load(state[0]), v = packed_load(state[1]), y;
        if (packed_low_pass_step(low_pass_factors, packed_load(u), x, v, y)) {
            packed_store(state[0], x);
            packed_store(state[1], v);
            packed_store(outputs[0], y);
            return;
        }
    }
#endif
    outputs[0] =
        one_pole_one_path_step(step_coefficients.data(), step_residues.data(), u, state[0], state[1], active_inputs[0]);
}

KELVARA_STEP_INLINE void TimeDomainModel::advance_inline(const Complex* inputs, Complex* outputs, bool update_state) {
    if (update_state && one_pole_one_path) {
        advance_one_pole_one_path(inputs, outputs);
        return;
    }
    Complex* states = state.data();
    uint8_t* active = active_inputs.data();
    if (!update_state) {
        std::copy(state.begin(), state.end(), scratch_state.begin());
        std::copy(active_inputs.begin(), active_inputs.end(), scratch_active.begin());
        states = scratch_state.data();
        active = scratch_active.data();
    }
    // One pole (a low-pass, the usual building block) with its loops unrolled; the arithmetic is
    // the same in every form.
    if (pole_count == 1)
        advance_with<1>(inputs, outputs, states, active, update_state);
    else
        advance_general(inputs, outputs, states, active, update_state);
}

KELVARA_STEP_INLINE bool TimeDomainModel::native_step_inline(const Complex* inputs, Complex* outputs,
                                                             bool update_state) {
    if (time_step == 0) {
        native_error = time_step_unset_message;
        return false;
    }
    advance_inline(inputs, outputs, update_state);
    return true;
}

}  // namespace velt
