// The module function pole_residue_fit: rational fits of S matrices with shared poles, by pole
// count search or from given poles, with optional passivity enforcement.
#include <cfloat>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "circuit/pole_residue_matrix.h"
#include "circuit/s_matrix.h"
#include "circuit/vector_fitting.h"
#include "python/circuit/pole_residue_matrix_type.h"
#include "python/circuit/s_matrix_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/interpreter_lock.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

namespace {

using Complex = std::complex<double>;

// Passivity enforcement as the fitting function runs it: the data's frequencies, 20 iterations.
constexpr uint64_t passivity_iterations = 20;
constexpr double passivity_margin_1 = 1e-6, passivity_margin_2 = 1e-4;


// A RuntimeWarning unless silenced; false when the warning filters turned it into an exception.
bool warn(bool silence, const char* text) { return silence || PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) >= 0; }

// The delays argument: "auto" (the lossless estimate), a dict of element keys to seconds, or one
// number of seconds for every element (0 stores nothing).
bool parse_delays(PyObject* object, const velt::SMatrix& s_matrix, velt::DelayMap& out) {
    static const char type_message[] =
        "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'.";
    if (!object) return true;
    if (PyUnicode_Check(object)) {
        if (PyUnicode_CompareWithASCIIString(object, "auto") != 0) {
            PyErr_SetString(PyExc_TypeError, type_message);
            return false;
        }
        s_matrix.estimate_delays_lossless(out);
        return true;
    }
    if (PyDict_Check(object)) return parse_delay_mapping(object, out);
    const double delay = PyFloat_AsDouble(object);
    if (delay == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, type_message);
        return false;
    }
    if (delay < 0) {
        PyErr_SetString(PyExc_ValueError, "Delays cannot be negative.");
        return false;
    }
    if (delay > 0)
        for (const auto& element : s_matrix.elements) out[element.first] = delay;
    return true;
}

struct FitArguments {
    std::shared_ptr<velt::SMatrix> s_matrix;  // a private copy of the data
    velt::ComplexValues initial_poles;
    long min_poles = 0, max_poles = 30;
    double loss_factor = 1e-3, rms_error_tolerance = 1e-4;
    long max_iterations = 100, max_stale_iterations = 3;
    int real = 0, passive = 1, feedthrough = 0, stable = 1, silence_warnings = 0;
    velt::DelayMap delays;

    // The kernel stops at the tolerance only when no enforcement follows.
    double kernel_tolerance() const { return passive ? 0.0 : rms_error_tolerance; }

    // One kernel fit into `model`; false with the kernel's error raised. The kernel's warnings
    // are issued whatever silence_warnings says.
    // The kernel reads only the private copy of the data and fills a model no other thread can
    // reach, so it runs without the interpreter lock.
    bool fit(const velt::ComplexValues& poles, velt::PoleResidueMatrix& model, double& rms) const {
        velt::ErrorHandler error;
        return run_without_lock(error, [&] {
            rms = velt::vector_fit(real, feedthrough, stable, *s_matrix, poles, static_cast<uint64_t>(max_iterations),
                                   static_cast<uint64_t>(max_stale_iterations), delays, kernel_tolerance(), model,
                                   error);
        });
    }

    // Enforces passivity on `model`: `passive` tells whether it succeeded (a failure leaves the
    // model as it was), `rms` becomes the error of the enforced model against the data. False
    // with the solver's error pending (its package missing, an interrupt or a memory error).
    bool enforce_passivity(velt::PoleResidueMatrix& model, double& rms, bool& passive) const {
        // Without the interpreter lock, as the kernel runs; the solver takes it for its Python calls.
        double result = 0.0;
        if (!run_without_lock([&] {
                result = model.enforce_passivity(real, feedthrough, s_matrix->frequencies, passivity_iterations,
                                                 passivity_margin_1, passivity_margin_2);
                // A failure leaves the fit as it was, and with it the fit's own error.
                if (std::isfinite(result)) rms = model.get_rms_error(*s_matrix);
            }))
            return false;
        if (PyErr_Occurred()) return false;
        passive = std::isfinite(result);
        return true;
    }
};

// The given poles with positive real parts reflected (when stable) and, for real fits, each
// complex pole followed by its conjugate; walks the poles from the last to the first, dropping a
// partner found among the poles not yet visited.
velt::ComplexValues normalised_poles(velt::ComplexValues given, bool real, bool stable, bool& reflected,
                                     bool& completed) {
    velt::ComplexValues poles;
    poles.reserve(2 * given.size());
    size_t unvisited = given.size();
    while (unvisited > 0) {
        const Complex current = given[--unvisited];
        double re = current.real();
        const double im = current.imag();
        if (stable && re > 0) {
            re = -re;
            reflected = true;
        }
        poles.emplace_back(re, im);
        if (!real || im == 0) continue;
        size_t partner = 0;
        for (; partner < unvisited; ++partner) {
            double partner_re = given[partner].real();
            if (stable && partner_re > 0) partner_re = -partner_re;
            if (partner_re == re && given[partner].imag() == -im) break;
        }
        if (partner < unvisited) given[partner] = given[--unvisited];
        else completed = true;
        poles.emplace_back(re, -im);
    }
    return poles;
}

// One fit from the given poles; false with an exception pending. `passive` tells whether the
// enforcement, when asked for, succeeded.
bool fit_given_poles(const FitArguments& a, velt::PoleResidueMatrix& result, double& rms, bool& passive) {
    bool reflected = false, completed = false;
    const velt::ComplexValues poles = normalised_poles(a.initial_poles, a.real, a.stable, reflected, completed);
    if (reflected &&
        !warn(a.silence_warnings,
              "Initial poles with positive real part are anti-causal in the 's = -i h f' convention (see "
              "'PoleResidueMatrix') and were reflected onto the stable half-plane. If they come from the "
              "'exp(+i omega t)' convention, negate the poles and conjugate the S matrix data."))
        return false;
    if (completed && !warn(a.silence_warnings,
                           "If 'real=True', 'initial_poles' must come in conjugate pairs. Adding conjugates of "
                           "provided ones."))
        return false;
    if (!a.fit(poles, result, rms)) return false;
    return !a.passive || a.enforce_passivity(result, rms, passive);
}

// Pole counts from min_poles upward until the best error is within the tolerance; false with an
// exception pending. `passive` tells whether the enforcement of the kept fit, when asked for,
// succeeded.
bool search_pole_counts(FitArguments& a, std::shared_ptr<velt::PoleResidueMatrix>& result, double& best,
                        bool& passive) {
    if (a.min_poles > a.max_poles) {
        PyErr_SetString(PyExc_TypeError, "'min_poles' cannot be greater than 'max_poles'.");
        return false;
    }
    const size_t frequency_count = a.s_matrix->frequencies.size();
    if (frequency_count < 2) {
        PyErr_SetString(PyExc_ValueError, "At least 2 frequencies are required.");
        return false;
    }
    const size_t limit = velt::max_fit_poles(a.real, a.feedthrough, frequency_count);
    if (static_cast<size_t>(a.max_poles) > limit) {
        const std::string text = "'max_poles' can be at most " + std::to_string(limit) +
                                 " due to the number of frequencies (" + std::to_string(frequency_count) + ").";
        if (!warn(a.silence_warnings, text.c_str())) return false;
        a.max_poles = static_cast<long>(limit);
        if (a.min_poles > a.max_poles) a.min_poles = a.max_poles;
    }
    best = DBL_MAX;
    bool accepted = false;
    for (long count = a.min_poles; count <= a.max_poles && a.rms_error_tolerance < best; ++count) {
        const size_t n = static_cast<size_t>(count);
        velt::ComplexValues poles(n);
        velt::place_initial_poles(a.real, a.s_matrix->frequencies, a.real, a.real ? n % 2 : 0, poles, a.loss_factor);
        auto candidate = std::make_shared<velt::PoleResidueMatrix>();
        double rms = 0;
        if (!a.fit(poles, *candidate, rms)) return false;
        if (!(rms < best)) continue;
        bool candidate_passive = true;
        if (a.passive) {
            if (!a.enforce_passivity(*candidate, rms, candidate_passive)) return false;
            if (!(rms < best) || (accepted && !candidate_passive)) continue;
        }
        result.swap(candidate);
        best = rms;
        passive = candidate_passive;
        accepted = true;
    }
    if (accepted) return true;
    // Returning the empty model would pass a failure off as a result.
    if (!(a.rms_error_tolerance < DBL_MAX))
        PyErr_SetString(PyExc_RuntimeError,
                        "No fit was attempted: 'rms_error_tolerance' must be below the largest finite number.");
    else
        PyErr_SetString(PyExc_RuntimeError, "Pole-residue fit failed: no attempted fit had a finite RMS error.");
    return false;
}

PyObject* pole_residue_fit_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"s_matrix",     "initial_poles",        "min_poles", "max_poles",
                                     "loss_factor",  "rms_error_tolerance",  "max_iterations",
                                     "max_stale_iterations", "real", "passive", "feedthrough", "delays",
                                     "stable",       "silence_warnings",     nullptr};
    PyObject* s_matrix = nullptr;
    PyObject* initial_poles = nullptr;
    PyObject* delays = nullptr;
    FitArguments a;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OllddllpppOpp:pole_residue_fit", const_cast<char**>(keywords),
                                     &s_matrix, &initial_poles, &a.min_poles, &a.max_poles, &a.loss_factor,
                                     &a.rms_error_tolerance, &a.max_iterations, &a.max_stale_iterations, &a.real,
                                     &a.passive, &a.feedthrough, &delays, &a.stable, &a.silence_warnings))
        return nullptr;
    KELVARA_TRY
    if (!PyObject_TypeCheck(s_matrix, &s_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_matrix' must be an SMatrix instance.");
        return nullptr;
    }
    if (!check_initialized(s_matrix)) return nullptr;
    // A private copy of the data: the fits read it without the interpreter lock, while another
    // thread may change the matrix in place.
    a.s_matrix = share_of<velt::SMatrix>(s_matrix)->copy();
    if (initial_poles && !parse_number_array(initial_poles, "initial_poles", true, a.initial_poles)) return nullptr;
    if (a.min_poles < 0 || a.max_poles < 0 || a.max_iterations < 0 || a.max_stale_iterations < 0) {
        PyErr_SetString(PyExc_ValueError, "Arguments 'min_poles', 'max_poles', 'max_iterations', and "
                                          "'max_stale_iterations' cannot be negative.");
        return nullptr;
    }
    if (!parse_delays(delays, *a.s_matrix, a.delays)) return nullptr;

    auto result = std::make_shared<velt::PoleResidueMatrix>();
    double rms = 0;
    bool passive = true;
    if (!a.initial_poles.empty()) {
        if (!fit_given_poles(a, *result, rms, passive)) return nullptr;
    } else if (!search_pole_counts(a, result, rms, passive)) {
        return nullptr;
    }

    // The enforcement's own result decides: after a failure the model is the unenforced fit, which
    // the passivity check alone may pass although it keeps an unstable pole.
    if (a.passive && !passive &&
        !warn(a.silence_warnings, "Passivity enforcement failed: result is not passive."))
        return nullptr;
    PyRef error(PyFloat_FromDouble(rms));
    if (!error) return nullptr;
    if (a.rms_error_tolerance < rms && !a.silence_warnings &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "Desired RMS error tolerance not reached: %S.", error.get()) < 0)
        return nullptr;
    PyRef model(get_pole_residue_matrix_object(result));
    if (!model) return nullptr;
    return PyTuple_Pack(2, model.get(), error.get());
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_pole_residue_fit(PyMethodDef{
    "pole_residue_fit", KELVARA_METHOD(pole_residue_fit_function), METH_VARARGS | METH_KEYWORDS,
    "pole_residue_fit(s_matrix, initial_poles=(), min_poles=0, max_poles=30, loss_factor=1e-3, "
    "rms_error_tolerance=1e-4, max_iterations=100, max_stale_iterations=3, real=False, passive=True, "
    "feedthrough=False, delays=0, stable=True, silence_warnings=False)\n\n"
    "Fit S matrix elements with rational functions sharing a set of poles.\n\n"
    "The fit uses the time convention exp(-i 2 pi f t): the model is evaluated at s = -i h f (see\n"
    "'PoleResidueMatrix'), so causal responses have poles with negative real part, and a delay d\n"
    "is the factor exp(+i 2 pi f d). Touchstone data written with the exp(+j omega t) convention\n"
    "(as by scikit-rf) must be conjugated before fitting, for example\n"
    "``SMatrix(s.frequencies, {k: numpy.conj(v) for k, v in s.elements.items()}, s.ports)``.\n\n"
    "Args:\n"
    "    s_matrix (SMatrix): S matrix to fit.\n"
    "    initial_poles (Sequence[complex]): Poles to start from (in the convention above with\n"
    "      h = 2 pi). When given, a single fit is made; otherwise pole counts from 'min_poles' to\n"
    "      'max_poles' are tried until the error tolerance is met.\n"
    "    min_poles (int): Smallest number of poles tried without initial poles.\n"
    "    max_poles (int): Largest number of poles tried without initial poles.\n"
    "    loss_factor (float): Ratio between the real and imaginary parts of the complex initial\n"
    "      poles placed automatically.\n"
    "    rms_error_tolerance (float): RMS error that ends the search.\n"
    "    max_iterations (int): Limit of pole relocations per fit.\n"
    "    max_stale_iterations (int): Limit of relocations in a row without error improvement.\n"
    "    real (bool): Poles come in conjugate pairs, for real-valued (non-baseband) systems.\n"
    "    passive (bool): Enforce passivity of the result. When that fails, the fit is returned as\n"
    "      it was before the enforcement, with a warning.\n"
    "    feedthrough (bool): Include a constant term in the model.\n"
    "    delays (str | float | dict[tuple[str, str], float]): Time delays removed before fitting:\n"
    "      one value for every element, one per element key, or 'auto' to estimate them.\n"
    "    stable (bool): Reflect initial poles with positive real part and keep the fitted poles\n"
    "      in the stable half-plane.\n"
    "    silence_warnings (bool): Suppress this function's own warnings.\n\n"
    "Returns:\n"
    "    tuple[PoleResidueMatrix, float]: Resulting matrix and RMS error."});

}  // namespace

}  // namespace kelvara
