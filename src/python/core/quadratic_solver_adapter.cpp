#include "python/core/quadratic_solver_adapter.h"

#include <cmath>
#include <cstring>

#include "core/quadratic_solver.h"
#include "python/module/interpreter_lock.h"

namespace kelvara {

namespace {

template <class T>
PyObject* numpy_copy(const std::vector<T>& values, int type) {
    npy_intp size = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_SimpleNew(1, &size, type);
    if (array && !values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), values.data(), values.size() * sizeof(T));
    return array;
}

// scipy.sparse.csc_matrix((data, indices, indptr), shape=(rows, columns)).
PyObject* csc_matrix(PyObject* sparse, const velt::CompressedColumns& matrix) {
    PyRef data(numpy_copy(matrix.value, NPY_FLOAT64));
    PyRef indices(numpy_copy(matrix.row, NPY_INT64));
    PyRef start(numpy_copy(matrix.start, NPY_INT64));
    if (!data || !indices || !start) return nullptr;
    PyRef function(PyObject_GetAttrString(sparse, "csc_matrix"));
    if (!function) return nullptr;
    PyRef args(Py_BuildValue("((OOO))", data.get(), indices.get(), start.get()));
    PyRef kwargs(Py_BuildValue("{s(LL)}", "shape", static_cast<long long>(matrix.rows),
                               static_cast<long long>(matrix.columns)));
    if (!args || !kwargs) return nullptr;
    return PyObject_Call(function.get(), args.get(), kwargs.get());
}

velt::QuadraticStatus status_of(long value) {
    // The solver's status codes: 1 solved, 2 solved inaccurately, 7 iteration limit reached.
    switch (value) {
        case 1: return velt::QuadraticStatus::Solved;
        case 2: return velt::QuadraticStatus::SolvedInaccurate;
        case 7: return velt::QuadraticStatus::IterationLimit;
        default: return velt::QuadraticStatus::Other;
    }
}

// The solver reports bad problem data by raising; that is a failed program, not an error of the
// caller. Errors that are not ordinary exceptions (memory, interrupts) stay pending.
int failed_program() {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
    return 1;
}

// Variables scaled so that P has a unit diagonal: the programs of the passivity enforcement mix
// variables whose effect differs by orders of magnitude (residues of lightly and of strongly
// damped poles), and the solver converges slowly on them even after its own data scaling.
// Returns the factors d (x = d·y for the solution y of the scaled program).
std::vector<double> unit_diagonal_scaling(velt::CompressedColumns& p, std::vector<double>& q,
                                          velt::CompressedColumns& a) {
    std::vector<double> d(static_cast<size_t>(p.columns), 1.0);
    for (int64_t j = 0; j < p.columns; ++j)
        for (int64_t k = p.start[static_cast<size_t>(j)]; k < p.start[static_cast<size_t>(j) + 1]; ++k)
            if (p.row[static_cast<size_t>(k)] == j) {
                const double value = p.value[static_cast<size_t>(k)];
                if (value > 0.0 && std::isfinite(value)) d[static_cast<size_t>(j)] = 1.0 / std::sqrt(value);
            }
    for (velt::CompressedColumns* m : {&p, &a})
        for (int64_t j = 0; j < m->columns && j < p.columns; ++j)
            for (int64_t k = m->start[static_cast<size_t>(j)]; k < m->start[static_cast<size_t>(j) + 1]; ++k) {
                double& value = m->value[static_cast<size_t>(k)];
                value *= d[static_cast<size_t>(j)];
                if (m == &p) value *= d[static_cast<size_t>(m->row[static_cast<size_t>(k)])];
            }
    for (size_t j = 0; j < q.size() && j < d.size(); ++j) q[j] *= d[j];
    return d;
}

constexpr double solver_tolerance = 1e-6;
constexpr long solver_iterations = 10000;

// Quadratic programs through the `osqp` package, imported with `scipy.sparse` on first use; the
// progress output off, tight tolerances and solution polishing. Passivity enforcement runs
// without the interpreter lock, so each program takes it for its Python calls (a thread that
// holds it already keeps it); an error stays pending on the thread for the caller to raise.
class OsqpSolver : public velt::QuadraticSolver {
  public:
    int solve(const velt::CompressedColumns& p, const std::vector<double>& q, const velt::CompressedColumns& a,
              const std::vector<double>& lower, const std::vector<double>& upper, velt::QuadraticStatus& status,
              std::vector<double>& x) override {
        // The scaling touches no Python object: it runs before the lock is taken, and the
        // solution is scaled back after it is released, so other threads' programs proceed meanwhile.
        velt::CompressedColumns scaled_p = p, scaled_a = a;
        std::vector<double> scaled_q = q;
        const std::vector<double> factors = unit_diagonal_scaling(scaled_p, scaled_q, scaled_a);
        int code = -1;
        {
            InterpreterLockHold held;
            code = solve_held(scaled_p, scaled_q, scaled_a, lower, upper, status, x);
        }
        if (code == 0)
            for (size_t j = 0; j < x.size() && j < factors.size(); ++j) x[j] *= factors[j];
        return code;
    }

  private:
    // The program as the solver takes it (scaled), with the lock held; `x` the scaled solution.
    static int solve_held(const velt::CompressedColumns& p, const std::vector<double>& q,
                          const velt::CompressedColumns& a, const std::vector<double>& lower,
                          const std::vector<double>& upper, velt::QuadraticStatus& status, std::vector<double>& x) {
        // A missing package is the caller's to report: its ImportError stays set.
        PyRef osqp(PyImport_ImportModule("osqp"));
        if (!osqp) return -1;
        PyRef sparse(PyImport_ImportModule("scipy.sparse"));
        if (!sparse) return -1;
        PyRef p_matrix(csc_matrix(sparse.get(), p));
        PyRef a_matrix(csc_matrix(sparse.get(), a));
        PyRef q_array(numpy_copy(q, NPY_FLOAT64));
        PyRef lower_array(numpy_copy(lower, NPY_FLOAT64));
        PyRef upper_array(numpy_copy(upper, NPY_FLOAT64));
        if (!p_matrix || !a_matrix || !q_array || !lower_array || !upper_array) return failed_program();
        PyRef solver(PyObject_CallMethod(osqp.get(), "OSQP", nullptr));
        if (!solver) return failed_program();
        PyRef setup(PyObject_GetAttrString(solver.get(), "setup"));
        PyRef args(PyTuple_Pack(5, p_matrix.get(), q_array.get(), a_matrix.get(), lower_array.get(), upper_array.get()));
        // The programs are built in normalised units (corrections of about the size of the
        // violation, which may be 1e-4 and less): the default tolerances of 1e-3 would accept an
        // almost-zero correction. Polishing makes the active constraints hold exactly.
        PyRef kwargs(Py_BuildValue("{sOsdsdsOsl}", "verbose", Py_False, "eps_abs", solver_tolerance, "eps_rel",
                                   solver_tolerance, "polishing", Py_True, "max_iter", solver_iterations));
        if (!setup || !args || !kwargs) return failed_program();
        PyRef done(PyObject_Call(setup.get(), args.get(), kwargs.get()));
        if (!done) return failed_program();
        PyRef solve(PyObject_GetAttrString(solver.get(), "solve"));
        PyRef no_args(PyTuple_New(0));
        PyRef solve_kwargs(Py_BuildValue("{sO}", "raise_error", Py_False));
        if (!solve || !no_args || !solve_kwargs) return failed_program();
        PyRef result(PyObject_Call(solve.get(), no_args.get(), solve_kwargs.get()));
        if (!result) return failed_program();
        PyRef info(PyObject_GetAttrString(result.get(), "info"));
        PyRef status_value(info ? PyObject_GetAttrString(info.get(), "status_val") : nullptr);
        if (!status_value) return failed_program();
        const long code = PyLong_AsLong(status_value.get());
        if (code == -1 && PyErr_Occurred()) return failed_program();
        PyRef solution_object(PyObject_GetAttrString(result.get(), "x"));
        if (!solution_object) return failed_program();
        PyRef solution(PyArray_FROMANY(solution_object.get(), NPY_FLOAT64, 1, 1, NPY_ARRAY_CARRAY_RO));
        if (!solution) return failed_program();
        PyArrayObject* array = reinterpret_cast<PyArrayObject*>(solution.get());
        const double* values = static_cast<const double*>(PyArray_DATA(array));
        x.assign(values, values + PyArray_SIZE(array));
        status = status_of(code);
        return 0;
    }
};

}  // namespace

std::shared_ptr<velt::QuadraticSolver> make_quadratic_solver() { return std::make_shared<OsqpSolver>(); }

}  // namespace kelvara
