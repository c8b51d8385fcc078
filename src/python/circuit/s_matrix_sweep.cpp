// The module function s_matrix: a component's S matrix over corners and random samples of its
// random variables, with the parametric objects rebuilt for every sample and the runs of the
// active model polled here, up to a number of them in progress at once.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/sample_plan.h"
#include "python/circuit/model_run.h"
#include "python/circuit/sweep_updates.h"
#include "python/hierarchy/component_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/type_table.h"
#include "python/technology/technology_type.h"

namespace kelvara {

namespace {

// Frequencies below this are served by the electrical model.
constexpr double electrical_frequency_limit = 6e12;

// Lines longer than 95 characters are cut by snprintf, not written past the buffer. A format with
// a single %zu simply ignores the second number, which is why it has a default.
void print_progress_line(const char* format, size_t first, size_t second = 0) {
    char line[96];
    std::snprintf(line, sizeof(line), format, first, second);
    print_progress_text(line);
}

// The generator seed: the low 32 bits of the given integer, or one value of the system's source.
bool parse_seed(PyObject* object, uint32_t& seed) {
    if (object == Py_None) {
        // Without a seed, two calls normally draw different samples. A caller who wants to repeat
        // a sweep has to pass an integer.
        std::random_device source;
        seed = static_cast<uint32_t>(source());
        return true;
    }
    if (!PyLong_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'random_seed' must be an integer.");
        return false;
    }
    const long long value = PyLong_AsLongLong(object);
    // -1 is both a legal seed and the conversion's error mark, so the error indicator decides
    // which it is. An integer too big for long long ends here with an OverflowError.
    if (value == -1 && PyErr_Occurred()) return false;
    // Going through the unsigned type makes the cut to 32 bits a plain modulo 2^32: -1 becomes
    // 4294967295 and 4294967301 becomes 5. Seeds that differ by a multiple of 2^32 therefore give
    // the same plan.
    seed = static_cast<uint32_t>(static_cast<unsigned long long>(value));
    return true;
}

// The sample plan of the sampled variables; false with a Python error.
bool make_sample_plan(const std::vector<std::shared_ptr<PyRandomVariable>>& sampled, long long random_samples,
                      long long corner_samples, double coverage, uint32_t seed, velt::SamplePlan& plan) {
    std::vector<velt::SampledVariable> variables;
    // The variables enter in the order of `sampled`, and s_matrix_function later reads column k of
    // a plan row as the value for sampled[k]. Reordering or skipping an entry here would hand
    // values to the wrong variables.
    for (const auto& variable : sampled) {
        velt::SampledVariable item;
        // A variable that is neither normal nor discrete keeps the default kind of a new
        // SampledVariable.
        if (variable->kind == PyRandomVariable::Normal) {
            item.kind = velt::SampledVariable::Normal;
        } else if (variable->kind == PyRandomVariable::Discrete) {
            item.kind = velt::SampledVariable::Discrete;
            // A discrete variable without a value list counts as having zero values.
            // PySequence_Size gives -1 with a Python error set when the object has no usable
            // length, hence the check before the cast to unsigned.
            const Py_ssize_t count = variable->value_spec ? PySequence_Size(variable->value_spec) : 0;
            if (count < 0) return false;
            item.value_count = static_cast<uint64_t>(count);
        }
        variables.push_back(item);
    }
    // The builder reports failures as a status and knows nothing of Python, so each failing status
    // is turned into an exception here. Only Ready goes on to the warning check below.
    switch (velt::build_sample_plan(variables, random_samples, corner_samples, coverage, seed, plan)) {
        case velt::SamplePlanStatus::Ready: break;
        case velt::SamplePlanStatus::TooManyVariables:
            PyErr_Format(PyExc_OverflowError, "Number of random variables is above the maximum allowed: %zu.",
                         velt::max_sampled_variables);
            return false;
        case velt::SamplePlanStatus::CombinationOverflow:
            PyErr_SetString(PyExc_OverflowError,
                            "Number of discrete variable combinations overflows the maximum integer size in this "
                            "platform. Please reduce the number of possible combinations.");
            return false;
        case velt::SamplePlanStatus::TooLarge:
            PyErr_SetString(PyExc_MemoryError,
                            "Sample plan is too large to be held in memory: reduce the number of samples, corners "
                            "or random variables.");
            return false;
    }
    // PyErr_WarnEx returns a negative number when the warning filters turn the warning into an
    // exception. That has to stop the sweep, or the code would run on with an exception pending.
    if (plan.random_samples_ignored &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "Argument 'random_samples' ignored: negative value is only meaningful when all variables are "
                     "discrete.",
                     1) < 0)
        return false;
    return true;
}

// The runs in progress, by sample, and the results they complete.
struct RunSlots {
    std::vector<PyRef> runs;       // by sample; empty once collected
    std::vector<size_t> occupied;  // samples with a run, in increasing order
    PyObject* results = nullptr;   // the results list (borrowed)
    size_t result_index = 0;       // where the S matrix goes in a result tuple
    bool show_progress = false;

    // Collects every finished run; `still_running` tells whether one is still at work. False with a
    // Python error.
    bool scan(bool& still_running) {
        still_running = false;
        // `occupied` is compacted in place: samples still running are written back at `kept`,
        // which can't overtake `place`. With {0, 1, 2} and sample 1 finished, the list becomes {0,
        // 2}, still in increasing order.
        size_t kept = 0;
        for (size_t place = 0; place < occupied.size(); ++place) {
            const size_t i = occupied[place];
            PyObject* run = runs[i].get();
            std::string message;
            // An early return leaves `occupied` partly compacted. That does no harm, since
            // s_matrix_function gives up the whole sweep on false and never scans again.
            if (!parse_run_status(run, &message, nullptr, nullptr)) return false;
            if (message == "running") {
                still_running = true;
                occupied[kept++] = i;
                continue;
            }
            // Any status other than "running" and "success" counts as a failure, and one failed
            // run ends the sweep with that run's message.
            if (message != "success") {
                raise_unfinished_run(message, run, run_error_prefix, "Model");
                return false;
            }
            // The tuple slot below takes over this reference, so it isn't released here.
            PyObject* matrix = run_result_s_matrix(run);
            if (!matrix) return false;
            PyObject* result = PyList_GET_ITEM(results, static_cast<Py_ssize_t>(i));
            // PyTuple_SET_ITEM overwrites a slot without releasing what was there. The old None is
            // therefore fetched first and released by hand, after the matrix is in place so that
            // the slot never holds a dead pointer.
            PyObject* placeholder = PyTuple_GET_ITEM(result, static_cast<Py_ssize_t>(result_index));
            PyTuple_SET_ITEM(result, static_cast<Py_ssize_t>(result_index), matrix);
            Py_DECREF(placeholder);
            // Dropping the run now lets go of whatever it holds while the rest of the sweep
            // continues. Nothing looks at this slot again, because the sample is no longer kept in
            // `occupied`.
            runs[i] = PyRef();
            // Samples are counted from 1 in the output. These lines can appear out of order, since
            // a later sample may finish first.
            if (show_progress) print_progress_line("Sample %zu done.\n", i + 1);
        }
        occupied.resize(kept);
        return true;
    }
};

// The result tuple of a sample: the listed variables' current values and a place for its S matrix.
PyObject* sample_result(const std::vector<std::shared_ptr<PyRandomVariable>>& listed) {
    PyRef result(PyTuple_New(static_cast<Py_ssize_t>(listed.size() + 1)));
    if (!result) return nullptr;
    // Values go in the order of `listed`, the same order as the variables list returned to the
    // caller, so position k means the same variable in both.
    for (size_t k = 0; k < listed.size(); ++k)
        PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(k), current_value(*listed[k]));
    // None holds the last place until RunSlots::scan puts the matrix there. Its index equals
    // listed.size(), which is what `result_index` is set to.
    PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(listed.size()), Py_NewRef(Py_None));
    return result.release();
}

// Works in stages: read the arguments, obtain the component with its technology and model, gather
// the variables, plan the samples, then loop over the plan. Each failure returns null with a
// Python error set. The loop starts one run per sample and polls the runs in progress between
// starts.
PyObject* s_matrix_function(PyObject*, PyObject* args, PyObject* kwargs) {
    KELVARA_TRY
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    // Positional arguments are counted by hand because any number of variables may follow the
    // first two, which PyArg_ParseTupleAndKeywords can't express.
    if (count < 2) {
        PyErr_SetString(PyExc_TypeError,
                        "'s_matrix' expects at least 2 positional arguments: component and frequencies.");
        return nullptr;
    }
    std::vector<double> frequencies;
    if (!parse_real_sequence(PyTuple_GET_ITEM(args, 1), "frequencies", true, frequencies) || PyErr_Occurred())
        return nullptr;

    // The order of the names must match both the format string and the list of addresses in the
    // call below; a new option needs an entry in all three.
    static const char* keywords[] = {"show_progress",    "random_samples",
                                     "corner_samples",   "corner_coverage",
                                     "random_seed",      "parallel_jobs",
                                     "chain_technology_updates", "chain_component_updates",
                                     "component_args",   "component_kwargs",
                                     "model_kwargs",     "callback_fn",
                                     nullptr};
    // The "p" format code writes an int, so the flags are int and not bool; "L" likewise needs
    // long long.
    int show_progress = 1;
    long long random_samples = 0, corner_samples = 0, parallel_jobs = 0;
    double coverage = 0.95;
    PyObject* seed_object = Py_None;
    int chain_technology = 1, chain_component = 1;
    PyObject* component_args = nullptr;
    PyObject* component_kwargs = nullptr;
    PyObject* model_kwargs = nullptr;
    PyObject* callback = nullptr;
    // The positional arguments are handled separately, so the parser gets an empty tuple and sees
    // keywords alone. The same tuple later stands in for a missing `component_args`.
    PyRef no_arguments(PyTuple_New(0));
    if (!no_arguments ||
        !PyArg_ParseTupleAndKeywords(no_arguments.get(), kwargs, "|$pLLdOLppOOOO:s_matrix",
                                     const_cast<char**>(keywords), &show_progress, &random_samples,
                                     &corner_samples, &coverage, &seed_object, &parallel_jobs, &chain_technology,
                                     &chain_component, &component_args, &component_kwargs, &model_kwargs,
                                     &callback))
        return nullptr;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(coverage > 0 && coverage < 1)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'corner_coverage' must be strictly between 0 and 1.");
        return nullptr;
    }
    // Unlike `callback_fn`, these three options don't take None: leaving one out gives a null
    // pointer, while an explicit None fails the type check.
    if (component_args && !PyTuple_Check(component_args)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_args' must be a tuple.");
        return nullptr;
    }
    if (component_kwargs && !PyDict_Check(component_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component_kwargs' must be a dict.");
        return nullptr;
    }
    if (model_kwargs && !PyDict_Check(model_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'model_kwargs' must be a dict.");
        return nullptr;
    }
    if (callback == Py_None) callback = nullptr;
    if (callback && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'callback_fn' must be callable.");
        return nullptr;
    }
    uint32_t seed = 0;
    if (!parse_seed(seed_object, seed)) return nullptr;

    // The main component, given or made by the component function.
    SweepTarget target;
    // One low frequency is enough to choose the electrical model for the whole sweep: with 1e12
    // and 2e14 in the list, `electrical` is true for both.
    for (double frequency : frequencies)
        if (frequency < electrical_frequency_limit) target.electrical = true;
    target.component_args = component_args ? component_args : no_arguments.get();
    target.component_kwargs = component_kwargs;
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    // The type is tested before callability, so a Component whose class also defines __call__ is
    // used as a component and isn't called.
    if (PyObject_TypeCheck(first, &component_type)) {
        if (!target.take_component(Py_NewRef(first), false)) return nullptr;
    } else if (PyCallable_Check(first)) {
        target.function = PyRef::borrow(first);
        if (!target.call_function(component_kwargs)) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "Argument 'component' must be a Component instance or a callable that returns a Component "
                        "instance.");
        return nullptr;
    }
    // The technology may be absent. An empty reference is an error only when there was a
    // technology to convert, which is what the next line tells apart.
    PyRef technology_object(target.technology ? technology_to_python(target.technology) : nullptr);
    if (target.technology && !technology_object) return nullptr;
    if (!target.model->python_object) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    // Holding a reference keeps the model's Python object alive until the function returns.
    PyRef model_object = PyRef::borrow(static_cast<PyObject*>(target.model->python_object));

    // Variables, update plan and sample plan.
    SweepUpdates updates;
    if (count > 2) {
        for (Py_ssize_t i = 2; i < count; ++i) {
            PyObject* argument = PyTuple_GET_ITEM(args, i);
            std::shared_ptr<PyRandomVariable> variable = parse_sweep_variable(
                argument, target.component_object.get(), technology_object.get(), model_object.get());
            // An argument is tried as a variable first. A null result without an error means it
            // has another form, so it is tried as a reference updates pair; a null result with an
            // error ends the call.
            if (variable) {
                if (!add_sweep_variable(updates, variable)) return nullptr;
            } else if (PyErr_Occurred() || !parse_reference_updates(argument, updates)) {
                return nullptr;
            }
        }
    } else if (!collect_owner_variables(updates, target, technology_object.get(), model_object.get())) {
        return nullptr;
    }
    const std::vector<std::shared_ptr<PyRandomVariable>> sampled = sampled_variables(updates);
    // Checked before the updates are planned, so that too many variables are reported without
    // doing that work.
    if (sampled.size() > velt::max_sampled_variables) {
        PyErr_Format(PyExc_OverflowError, "Number of random variables is above the maximum allowed: %zu.",
                     velt::max_sampled_variables);
        return nullptr;
    }
    std::vector<std::shared_ptr<PyRandomVariable>> listed;
    if (!plan_sweep_updates(updates, target, chain_technology, chain_component, listed) || PyErr_Occurred())
        return nullptr;
    velt::SamplePlan plan;
    if (!make_sample_plan(sampled, random_samples, corner_samples, coverage, seed, plan)) return nullptr;
    const size_t samples = plan.rows;

    // The result and what every sample hands on.
    PyRef variables(list_of(listed, wrap_random_variable));
    if (!variables) return nullptr;
    PyRef results(PyList_New(static_cast<Py_ssize_t>(samples)));
    PyRef result(results ? PyTuple_Pack(2, variables.get(), results.get()) : nullptr);
    PyRef variables_tuple(PyList_AsTuple(variables.get()));
    // The dict is copied so that the caller's `model_kwargs` doesn't gain an "updates" key. An
    // "updates" entry given by the caller is replaced in the copy.
    PyRef run_kwargs(model_kwargs ? PyDict_Copy(model_kwargs) : PyDict_New());
    if (!result || !variables_tuple || !run_kwargs ||
        PyDict_SetItemString(run_kwargs.get(), "updates", updates.updates.get()) < 0)
        return nullptr;
    // The list is filled before anything can see it.
    for (size_t s = 0; s < samples; ++s) PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(s), Py_NewRef(Py_None));

    RunSlots slots;
    // There is one slot per sample, so a run and its result tuple share the same index.
    slots.runs.resize(samples);
    slots.results = results.get();
    slots.result_index = listed.size();
    slots.show_progress = show_progress;
    for (size_t s = 0; s < samples; ++s) {
        if (show_progress) print_progress_line("Starting sample %zu of %zu\u2026\n", s + 1, samples);
        const double* row = plan.row(s);
        // All variables get their new values before anything is rebuilt, so an object that depends
        // on several of them is rebuilt with values from one row.
        for (size_t k = 0; k < sampled.size(); ++k) {
            PyRef value(sampled[k]->set_by_cdf(row[k]));
            if (!value) return nullptr;
        }
        if (!apply_sample_updates(updates, target)) return nullptr;
        if (callback) {
            // Called after the rebuild, so the callback sees this sample's component. Its return
            // value is dropped, and an exception from it ends the sweep.
            PyRef called(PyObject_CallFunctionObjArgs(callback, target.component_object.get(), variables_tuple.get(),
                                                      nullptr));
            if (!called) return nullptr;
        }
        if (!fill_reference_updates(updates)) return nullptr;
        PyObject* sample = sample_result(listed);
        if (!sample) return nullptr;
        // PyList_SetItem takes over the tuple and releases the None it replaces. The tuple must be
        // in the list before the scan below, which writes the matrix into it.
        PyList_SetItem(results.get(), static_cast<Py_ssize_t>(s), sample);
        PyRef run(call_model_start(target.model, target.component.get(), frequencies, run_kwargs.get()));
        if (!run || PyErr_Occurred()) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error starting S matrix computation.");
            return nullptr;
        }
        slots.runs[s] = std::move(run);
        // Samples are added in rising order, which keeps `occupied` sorted as RunSlots requires.
        slots.occupied.push_back(s);
        const bool last = s + 1 == samples;
        // Waits until another run may start, or after the last sample until none is left. With
        // parallel_jobs = 2, sample 1 starts right after sample 0, then the loop polls until one
        // of them is collected before sample 2 starts. With no limit, polling begins only after
        // the last start.
        while (true) {
            const size_t running = slots.occupied.size();
            if (!(running > 0 && last) && (parallel_jobs <= 0 || running < static_cast<size_t>(parallel_jobs))) break;
            bool still_running = false;
            if (!slots.scan(still_running)) return nullptr;
            // There is no pause when the scan collected everything, so the loop ends at once. A
            // false return from the pause ends the sweep with it.
            if (still_running && !pause_between_polls(model_poll_interval)) return nullptr;
        }
    }

    // By now the loop has collected every run, so none is in progress while the objects are
    // rebuilt.
    if (!reset_sweep_updates(updates, target)) return nullptr;
    if (show_progress && samples > 0) print_progress_text("All samples done!\n");
    return result.release();
    KELVARA_CATCH(nullptr)
}

// The constructor runs when the module is loaded and hands over the method entry. The defaults
// shown in the text are repeated by hand from s_matrix_function, so a changed default has to be
// edited in both places.
FunctionRegistrar register_s_matrix(PyMethodDef{
    "s_matrix", KELVARA_METHOD(s_matrix_function), METH_VARARGS | METH_KEYWORDS,
    "s_matrix(component, frequencies, *variables, show_progress=True, random_samples=0, corner_samples=0, "
    "corner_coverage=0.95, random_seed=None, parallel_jobs=0, chain_technology_updates=True, "
    "chain_component_updates=True, component_args=(), component_kwargs={}, model_kwargs={}, callback_fn=None)\n\n"
    "Compute variations of a component's S matrix.\n\n"
    "Every sample sets the random variables, rebuilds the parametric objects that depend on them and\n"
    "starts the S-matrix computation of the component's active model. Technologies are updated\n"
    "before components, sub-components before their parents, and models after components. After\n"
    "the last sample every updated object is rebuilt with its original keyword arguments.\n\n"
    "Args:\n"
    "    component (Component | Callable): Component, or a function that returns one.\n"
    "    frequencies (Sequence[float]): Frequency values (Hz).\n"
    "    *variables: ``RandomVariable`` instances, ``(name, object)`` or ``(name, object, kwargs)``\n"
    "      tuples (object a Component, Technology or Model, or one of 'component', 'technology'\n"
    "      and 'model'), or ``(ref_spec, updates)`` pairs of variables passed to the model under\n"
    "      the keyword 'updates'. Without any, the variables listed by the component, its\n"
    "      technology and its active model are used.\n"
    "    show_progress (bool): Print one line per started and finished sample.\n"
    "    random_samples (int): Number of Latin-hypercube samples. Negative: every combination\n"
    "      of values (only when all variables are discrete).\n"
    "    corner_samples (int): Number of corner samples; negative: every corner.\n"
    "    corner_coverage (float): Probability between the two corners of a normal variable.\n"
    "    random_seed (int | None): Seed of the random generator.\n"
    "    parallel_jobs (int): Most runs in progress at once; zero or negative: no limit.\n"
    "    chain_technology_updates (bool): Rebuild the components that use an updated technology.\n"
    "    chain_component_updates (bool): Rebuild the components that reference an updated one.\n"
    "    component_args (tuple): Positional arguments for the component function or update.\n"
    "    component_kwargs (dict): Keyword arguments for the component function or update.\n"
    "    model_kwargs (dict): Keyword arguments passed to the model's ``start``.\n"
    "    callback_fn (Callable | None): Called as ``callback_fn(component, variables)`` before\n"
    "      every run starts.\n\n"
    "Returns:\n"
    "    tuple[list[RandomVariable], list[tuple]]: The variables and, per sample, their values\n"
    "    followed by the computed ``SMatrix``."});

}  // namespace

}  // namespace kelvara
