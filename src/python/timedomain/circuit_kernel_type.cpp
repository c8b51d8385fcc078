// The Python type _CircuitKernel: reads and checks a flattened circuit of time steppers, lays out
// its port buffer and delay lines, plans it, steps it sample by sample and shows its plan.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/tuples.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/timedomain/native_step.h"
#include "timedomain/circuit_kernel.h"

namespace kelvara {

namespace {

using CircuitValue = velt::KernelComplex;

// The kernel record with the Python objects it uses: step callables, native step records, the
// shared port buffer and the two views of every instance.
class PyCircuitKernel final : public velt::CircuitKernel {
  public:
    // Strong reference to the zeroed complex array that init allocates. The port and body pointers
    // of the instances point into its memory, so it has to live as long as the record.
    PyObject* buffer = nullptr;
    // Strong references, where element i of each list belongs to instance i. The steps are filled
    // before the buffer exists and the views after it, so an init that fails in between leaves
    // lists of different lengths; code that releases or visits them must go by each list's own
    // length.
    std::vector<PyObject*> steps, input_views, output_views;
    // One entry per instance, null where the instance row gave None. The instance's entry, context
    // and state pointers are copied from this record, so it must not be dropped while the instance
    // can still be stepped.
    std::vector<std::unique_ptr<NativeStep>> natives;

    ~PyCircuitKernel() override {
        // Reference counts may not be touched once the interpreter is gone, so at that point the
        // references are left alone and the process end reclaims them.
        if (interpreter_finalized) return;
        for (auto* list : {&steps, &input_views, &output_views})
            for (PyObject* object : *list) Py_XDECREF(object);
        natives.clear();
        Py_XDECREF(buffer);
    }

  protected:
    // Runs the Python step of one instance with the same five arguments, in the same order, that
    // step() of the kernel takes. The body exchanges values through its two views of the shared
    // buffer, so its return value is dropped. On false the Python exception stays pending, and
    // circuit_kernel_step looks for it before it considers any other kind of failure.
    bool call_body(size_t index, void* time_index_object, bool update_state, bool shutdown) override {
        PyObject* result = PyObject_CallFunctionObjArgs(
            steps[index], input_views[index], output_views[index], static_cast<PyObject*>(time_index_object),
            update_state ? Py_True : Py_False, shutdown ? Py_True : Py_False, nullptr);
        if (!result) return false;
        Py_DECREF(result);
        return true;
    }
};

// Python allocates and frees this memory without running C++ constructors or destructors, so the
// shared pointer lives on the heap and the object holds a plain pointer to it. Null means that
// init has not succeeded yet or that the record was dropped.
struct CircuitKernelObject {
    PyObject_HEAD
    std::shared_ptr<PyCircuitKernel>* record;
};

// The result is borrowed and lasts as long as some share of the record does. Code that calls
// instance bodies must copy the shared pointer instead, as circuit_kernel_step does, since a body
// can replace the record.
PyCircuitKernel* circuit_record(PyObject* self) {
    auto* slot = reinterpret_cast<CircuitKernelObject*>(self)->record;
    return slot ? slot->get() : nullptr;
}

// Live kernel records by address, with the kernel object whose current record each is: the
// `_native_step` context is a plain int, and a binding of it finds the kernel to keep here.
std::unordered_map<const void*, PyObject*>& live_kernel_records() {
    // Allocated once and deliberately not destroyed at exit, so a kernel object that goes away
    // late still finds a map to erase itself from. The object pointers in it are borrowed;
    // circuit_kernel_drop_record removes the entry before the object's memory is freed.
    static auto* records = new std::unordered_map<const void*, PyObject*>();
    return *records;
}

// Drops the object's share of its record (and the record's entry among the live ones).
void circuit_kernel_drop_record(PyObject* self) {
    auto*& slot = reinterpret_cast<CircuitKernelObject*>(self)->record;
    if (!slot) return;
    // The key is the address of the velt::CircuitKernel base, the same pointer that the native
    // step tuples carry as their context. The derived address need not be equal to it, so each
    // access to the map casts in the same way.
    if (*slot) live_kernel_records().erase(static_cast<const velt::CircuitKernel*>(slot->get()));
    // The share goes before the pointer is cleared: a record freed here releases Python objects,
    // whose finalisers must find this object without a record.
    std::unique_ptr<std::shared_ptr<PyCircuitKernel>> held(std::exchange(slot, nullptr));
    // The slot is already null here. Releasing the share may run Python code that comes back to
    // this object, and a nested drop then returns at its first test instead of deleting twice. The
    // record itself survives if a running step or a binding holds another share.
    held.reset();
}

// The collector sees what the record refers to through the object that holds it: step callables
// that refer back to their kernel make a cycle it can break.
int circuit_kernel_traverse(PyObject* self, visitproc visit, void* arg) {
    // Also runs on objects that were created but not initialised, which have nothing to visit.
    PyCircuitKernel* kernel = circuit_record(self);
    if (!kernel) return 0;
    Py_VISIT(kernel->buffer);
    for (auto* list : {&kernel->steps, &kernel->input_views, &kernel->output_views})
        for (PyObject* object : *list) Py_VISIT(object);
    // Native records hold Python objects of their own. A non-zero result from the visitor has to
    // be passed on at once, which Py_VISIT does by itself for the plain references above.
    for (const std::unique_ptr<NativeStep>& native : kernel->natives)
        if (const int visited = native ? native->traverse(visit, arg) : 0) return visited;
    return 0;
}

// Breaks a reference cycle by giving up the whole record, after which the object behaves like an
// uninitialised one: step() raises and the getters return None, zero or an empty collection.
int circuit_kernel_clear(PyObject* self) {
    circuit_kernel_drop_record(self);
    return 0;
}

void circuit_kernel_dealloc(PyObject* self) {
    // The collector must stop tracking the object before its fields are taken apart, because
    // dropping the record can run Python code that starts a collection.
    PyObject_GC_UnTrack(self);
    circuit_kernel_drop_record(self);
    Py_TYPE(self)->tp_free(self);
}

const char circuit_rows_message[] = "Expected a sequence of tuples.";
const char circuit_port_message[] = "Instance port (%zd, %zd) out of range.";

// The row of a table at `index`, or null with a TypeError when it is not a tuple.
PyObject* circuit_row(PyObject* rows, Py_ssize_t index) {
    // The row is a borrowed reference owned by the sequence, so callers must keep `rows` alive
    // while they use it.
    PyObject* row = PySequence_Fast_ITEMS(rows)[index];
    if (PyTuple_Check(row)) return row;
    PyErr_SetString(PyExc_TypeError, circuit_rows_message);
    return nullptr;
}

// Reads every row of `table` through `read` (a tuple parse), row after row; false with the error
// pending. `holder` keeps the rows, whose objects the parsed rows borrow.
template <class Row, class Read>
bool circuit_rows(PyObject* table, std::vector<Row>& rows, PyRef& holder, Read read) {
    holder = PyRef(sequence_tuple(table, circuit_rows_message));
    if (!holder) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(holder.get());
    // The first bad row ends the loop. Rows before it stay in `rows`, which does no harm because
    // init gives up on the first false and discards its local vectors.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = circuit_row(holder.get(), i);
        Row row{};
        if (!item || !read(item, row)) return false;
        rows.push_back(row);
    }
    return true;
}

// The three object pointers are borrowed from the row tuple, which the table holder in init keeps
// alive. `native` and `paths` may be None.
struct InstanceRow {
    PyObject *step, *native;
    Py_ssize_t size;
    PyObject* paths;
};
// One factor for one port of one instance; the factor is checked later, once the instance sizes
// are known.
struct ModeRow {
    Py_ssize_t instance, port;
    Py_complex factor;
};
// Serves two tables. For a connection it reads source instance, source output, target instance,
// target port. For a delay it reads instance, port, input delay, output delay, so `c` and `d` are
// then sample counts and not indices.
struct QuadRow {
    Py_ssize_t a, b, c, d;
};
// Ties an external key, which is an index into the arrays given to step(), to one port of one
// instance.
struct ExternalRow {
    Py_ssize_t key, instance, port;
};
// `outgoing` is an int because the "p" format of the argument parser writes a C int, 0 or 1, for
// the truth of whatever object was given.
struct MonitorRow {
    Py_ssize_t key, instance, port;
    int outgoing;
};
// `matrix` is borrowed and may be anything NumPy can turn into a complex array.
struct DirectRow {
    Py_ssize_t instance;
    PyObject* matrix;
};
// `inputs` is a borrowed sequence of port indices of the same instance.
struct ActivationRow {
    Py_ssize_t instance, output;
    PyObject* inputs;
};

// Signs are tested before the casts, since -1 as size_t would be a huge index. Callers that just
// need a valid instance pass port 0, which also refuses an instance of size zero. For an instance
// with 2 ports, ports 0 and 1 pass and port 2 raises a ValueError.
bool check_kernel_port(const velt::CircuitKernel& kernel, Py_ssize_t instance, Py_ssize_t port) {
    if (instance >= 0 && size_t(instance) < kernel.instances.size() && port >= 0 &&
        size_t(port) < kernel.instances[size_t(instance)].size)
        return true;
    PyErr_Format(PyExc_ValueError, circuit_port_message, instance, port);
    return false;
}

// The largest number of complex values one buffer may hold.
constexpr size_t circuit_value_limit = size_t(PY_SSIZE_T_MAX) / sizeof(CircuitValue);

// A 1-D complex view of n values at `data`, based on `base`; null with the error pending.
PyObject* circuit_view(PyObject* base, CircuitValue* data, size_t n) {
    npy_intp length = npy_intp(n);
    PyObject* view = PyArray_New(&PyArray_Type, 1, &length, NPY_COMPLEX128, nullptr, data, 0, NPY_ARRAY_CARRAY,
                                 nullptr);
    if (!view) return nullptr;
    // PyArray_SetBaseObject takes over one reference to the base, even when it fails. The extra
    // reference is therefore made first, and the failure branch releases just the view. On success
    // the view keeps the buffer alive by itself, even if a step callable stores it beyond the
    // record's lifetime.
    Py_INCREF(base);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view), base) < 0) {
        Py_DECREF(view);
        return nullptr;
    }
    return view;
}

// Reads one direct matrix into the instance's (2n)x(2n) real form; false with the error pending.
bool read_direct_matrix(PyObject* object, Py_ssize_t index, velt::KernelInstance& inst) {
    // Yields a contiguous, aligned array in row order, converting or copying if needed, so the
    // values can be read below through one flat index.
    PyRef array(PyArray_FROM_OTF(object, NPY_COMPLEX128, NPY_ARRAY_IN_ARRAY));
    if (!array) return false;
    auto* data = reinterpret_cast<PyArrayObject*>(array.get());
    const size_t n = inst.size, columns = 2 * n;
    // Each complex port becomes a pair of real numbers, real part first, hence twice as many rows
    // and columns. A second matrix for the same instance replaces the first one completely.
    inst.direct.assign(columns * columns, 0.0);
    const npy_intp* shape = PyArray_DIMS(data);
    const auto* values = static_cast<const CircuitValue*>(PyArray_DATA(data));
    // A matrix that is already in the doubled form is taken as it is, using the real parts of its
    // elements. The two accepted shapes cannot be confused, because n equals 2n just for n = 0,
    // and init refuses such an instance before this call.
    if (PyArray_NDIM(data) == 2 && size_t(shape[0]) == columns && size_t(shape[1]) == columns) {
        for (size_t i = 0; i < columns * columns; ++i) inst.direct[i] = values[i].real();
        return true;
    }
    if (PyArray_NDIM(data) == 2 && size_t(shape[0]) == n && size_t(shape[1]) == n) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (size_t o = 0; o < n; ++o)
            for (size_t i = 0; i < n; ++i) {
                // Row `o` is the output port and column `i` the input port. Each complex element
                // becomes a 2x2 block that multiplies (real, imaginary) pairs: 3+4i gives the rows
                // (3, -4) and (4, 3), so the input 1+0i yields 3 and 4.
                const CircuitValue v = values[o * n + i];
                double* row0 = &inst.direct[2 * o * columns + 2 * i];
                double* row1 = row0 + columns;
                if (std::isinf(v.real()) || std::isinf(v.imag())) {
                    // An infinite part in either component marks the whole block as NaN, so no
                    // finite neighbour in the block can be mistaken for a known coefficient.
                    row0[0] = row0[1] = row1[0] = row1[1] = nan;
                } else {
                    row0[0] = v.real();
                    row0[1] = -v.imag();
                    row1[0] = v.imag();
                    row1[1] = v.real();
                }
            }
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Direct matrix of instance %zd must have shape (%zu, %zu) or (%zu, %zu).", index, n,
                 n, columns, columns);
    return false;
}

// Builds a complete new record on the side and attaches it to the object as the last step. If any
// check fails, the local record is released and an object that was already initialised keeps its
// old one. The tables are parsed first, then the instances are made, since the other tables are
// checked against their sizes.
int circuit_kernel_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"instances",     "mode_factors",  "connections",    "externals", "monitors",
                                     "num_keys",      "abs_tolerance", "rel_tolerance",  "max_iterations",
                                     "delays",        "directs",       "activations",    "stateless", "fuse",
                                     nullptr};
    PyObject *instances_arg, *modes_arg, *connections_arg, *externals_arg, *monitors_arg;
    PyObject *delays_arg = nullptr, *directs_arg = nullptr, *activations_arg = nullptr, *stateless_arg = nullptr;
    Py_ssize_t num_keys;
    double abs_tolerance, rel_tolerance;
    long max_iterations;
    int fuse = 1;
    // The first nine arguments are required. The object arguments after the bar stay null when
    // they are left out, which the later code tests before it reads the table; `fuse` keeps its
    // default of 1.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOnddl|OOOOp:_CircuitKernel", const_cast<char**>(keywords),
                                     &instances_arg, &modes_arg, &connections_arg, &externals_arg, &monitors_arg,
                                     &num_keys, &abs_tolerance, &rel_tolerance, &max_iterations, &delays_arg,
                                     &directs_arg, &activations_arg, &stateless_arg, &fuse))
        return -1;
    KELVARA_TRY
    std::vector<InstanceRow> instance_rows;
    std::vector<ModeRow> mode_rows;
    std::vector<QuadRow> connection_rows, delay_rows;
    std::vector<ExternalRow> external_rows;
    std::vector<MonitorRow> monitor_rows;
    std::vector<DirectRow> direct_rows;
    std::vector<ActivationRow> activation_rows;
    std::vector<Py_ssize_t> stateless_rows;
    // These holders must outlive the parsed rows, which keep borrowed pointers to steps, native
    // tuples, paths, matrices and input lists. They are released when init returns; by then the
    // record has its own references to what it needs.
    PyRef instance_table, mode_table, connection_table, external_table, monitor_table, delay_table, direct_table,
        activation_table, stateless_table;
    if (!circuit_rows(instances_arg, instance_rows, instance_table, [](PyObject* t, InstanceRow& r) {
            return PyArg_ParseTuple(t, "OOnO", &r.step, &r.native, &r.size, &r.paths) != 0;
        }))
        return -1;
    if (!circuit_rows(modes_arg, mode_rows, mode_table, [](PyObject* t, ModeRow& r) {
            return PyArg_ParseTuple(t, "nnD", &r.instance, &r.port, &r.factor) != 0;
        }))
        return -1;
    // Shared by the connection and delay tables, which both have rows of four integers.
    auto quad = [](PyObject* t, QuadRow& r) { return PyArg_ParseTuple(t, "nnnn", &r.a, &r.b, &r.c, &r.d) != 0; };
    if (!circuit_rows(connections_arg, connection_rows, connection_table, quad)) return -1;
    if (!circuit_rows(externals_arg, external_rows, external_table, [](PyObject* t, ExternalRow& r) {
            return PyArg_ParseTuple(t, "nnn", &r.key, &r.instance, &r.port) != 0;
        }))
        return -1;
    if (!circuit_rows(monitors_arg, monitor_rows, monitor_table, [](PyObject* t, MonitorRow& r) {
            return PyArg_ParseTuple(t, "nnnp", &r.key, &r.instance, &r.port, &r.outgoing) != 0;
        }))
        return -1;
    if (delays_arg && !circuit_rows(delays_arg, delay_rows, delay_table, quad)) return -1;
    if (directs_arg && !circuit_rows(directs_arg, direct_rows, direct_table, [](PyObject* t, DirectRow& r) {
            return PyArg_ParseTuple(t, "nO", &r.instance, &r.matrix) != 0;
        }))
        return -1;
    if (activations_arg && !circuit_rows(activations_arg, activation_rows, activation_table,
                                         [](PyObject* t, ActivationRow& r) {
                                             return PyArg_ParseTuple(t, "nnO", &r.instance, &r.output, &r.inputs) != 0;
                                         }))
        return -1;
    if (stateless_arg) {
        stateless_table = PyRef(sequence_tuple(stateless_arg, "Expected a sequence of instance indices."));
        if (!stateless_table) return -1;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(stateless_table.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            // Without an exception type, an integer too large for Py_ssize_t is clipped instead of
            // raising, and the port check further down then refuses it as out of range. The value
            // -1 is both a legal result and the error mark, hence the extra test.
            const Py_ssize_t index = PyNumber_AsSsize_t(PySequence_Fast_ITEMS(stateless_table.get())[i], nullptr);
            if (index == -1 && PyErr_Occurred()) return -1;
            stateless_rows.push_back(index);
        }
    }
    // Has to come before the cast to an unsigned count, where a negative number would turn into a
    // huge one.
    if (num_keys < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'num_keys' cannot be negative.");
        return -1;
    }

    auto kernel = std::make_shared<PyCircuitKernel>();
    kernel->num_keys = uint64_t(num_keys);
    kernel->abs_tolerance = abs_tolerance;
    kernel->rel_tolerance = rel_tolerance;
    // Zero and negative limits count as 1, and a limit of 1 is the case that the getters report as
    // the "lagged" solver.
    kernel->max_iterations = max_iterations < 1 ? 1 : int64_t(max_iterations);
    kernel->fuse = fuse != 0;

    // Instances, with the buffer length summed under an overflow check.
    size_t buffer_length = 0;
    // Steps, native records and instances grow together, one element per row, so a single index
    // works for all three. Code that adds a way to skip a row would break that pairing.
    for (size_t index = 0; index < instance_rows.size(); ++index) {
        const InstanceRow& row = instance_rows[index];
        if (!PyCallable_Check(row.step) || row.size < 0) {
            PyErr_SetString(PyExc_TypeError, "Argument 'instances' must hold (callable, native, size, paths) tuples.");
            return -1;
        }
        const size_t n = size_t(row.size);
        // Twice n is needed for the ports and possibly as much again for the delay lines' body
        // side, so 4n must still fit. The first test keeps the subtraction from wrapping: with a
        // limit of 100, n = 30 would give 100 - 120 in unsigned arithmetic. With n = 20, a length
        // of 20 passes and 21 is refused.
        if (n > circuit_value_limit / 4 || buffer_length > circuit_value_limit - 4 * n) {
            PyErr_NoMemory();
            return -1;
        }
        // Just the port inputs and outputs are counted here; the second pair is added later for
        // instances that turn out to have delays.
        buffer_length += 2 * n;
        kernel->steps.push_back(Py_NewRef(row.step));
        // The null placeholder keeps the lists aligned and is replaced below when the row brings a
        // native step.
        kernel->natives.push_back(nullptr);
        kernel->instances.emplace_back();
        velt::KernelInstance& inst = kernel->instances.back();
        if (row.native != Py_None) {
            auto record = std::make_unique<NativeStep>();
            // Both calls report failure through a pending Python error, and check_builtin_step
            // compares the record with the instance's port count. Until the move below, the record
            // belongs to this scope and is released on an early return.
            if (!parse_native_step(row.native, *record) || !check_builtin_step(*record, n)) return -1;
            inst.entry = reinterpret_cast<velt::NativeStepFunction>(record->entry);
            inst.context = record->context;
            inst.state = record->state;
            inst.cstate = record->cstate;
            // The state objects are None when there is no array: sizes only of arrays.
            if (record->state)
                inst.state_size = size_t(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(record->state_object)));
            if (record->cstate)
                inst.cstate_size = size_t(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(record->cstate_object)));
            // The pointers copied into the instance remain valid, because moving the unique
            // pointer does not move the record it owns.
            kernel->natives.back() = std::move(record);
        }
        inst.size = n;
        // The per-port tables get their full length here, so the later loops can index them by any
        // port that check_kernel_port accepted.
        inst.committed.assign(n, CircuitValue(0.0, 0.0));
        inst.silent.assign(n, false);
        inst.activated.assign(n, false);
        inst.activation_inputs.assign(n, {});
        if (row.paths != Py_None) {
            // None and an empty sequence are different inputs: None leaves the flag alone, while
            // an empty sequence clears it with no paths listed. The plan getter shows the first as
            // None and the second as an empty tuple.
            inst.paths_none = false;
            PyRef paths(sequence_tuple(row.paths, circuit_rows_message));
            if (!paths) return -1;
            const Py_ssize_t count = PySequence_Fast_GET_SIZE(paths.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                Py_ssize_t input, output, delay;
                PyObject* item = circuit_row(paths.get(), i);
                if (!item || !PyArg_ParseTuple(item, "nnn", &input, &output, &delay)) return -1;
                // Both ports must lie in 0..n-1 and the delay must not be negative. With n = 2,
                // the path (0, 1, 0) is accepted while (0, 2, 0) raises.
                if (input < 0 || size_t(input) >= n || output < 0 || size_t(output) >= n || delay < 0) {
                    PyErr_Format(PyExc_ValueError, "Invalid path (%zd, %zd, %zd) for instance %zu.", input, output,
                                 delay, index);
                    return -1;
                }
                inst.paths.push_back({size_t(input), size_t(output), uint64_t(delay)});
            }
        }
    }

    // Runs before the buffer is allocated, because delays change its length.
    for (const QuadRow& row : delay_rows) {
        if (!check_kernel_port(*kernel, row.a, row.b)) return -1;
        if (row.c < 0 || row.d < 0) {
            PyErr_SetString(PyExc_ValueError, "Delays cannot be negative.");
            return -1;
        }
        velt::KernelInstance& inst = kernel->instances[size_t(row.a)];
        // Room for a separate body side is added when the instance gets its delay tables. Ports
        // without a row of their own keep zero delays: for an instance of size 2, the row (0, 1,
        // 3, 5) gives input delays 0, 3 and output delays 0, 5, and the buffer grows by 4 values.
        if (!inst.has_delays()) {
            // Doubling the size cannot overflow, since the instance loop has already limited it to
            // a quarter of the value limit.
            if (buffer_length > circuit_value_limit - 2 * inst.size) {
                PyErr_NoMemory();
                return -1;
            }
            buffer_length += 2 * inst.size;
            inst.input_delays.assign(inst.size, 0);
            inst.output_delays.assign(inst.size, 0);
        }
        // When two rows name the same port, the later one wins.
        inst.input_delays[size_t(row.b)] = uint64_t(row.c);
        inst.output_delays[size_t(row.b)] = uint64_t(row.d);
    }

    // The shared port buffer, carved instance after instance, and the views of every body.
    npy_intp length = npy_intp(buffer_length);
    // Allocated once at its final length. The raw pointers and views made below point into it, so
    // the array must not be resized or replaced for the life of the record.
    kernel->buffer = PyArray_ZEROS(1, &length, NPY_COMPLEX128, 0);
    if (!kernel->buffer) return -1;
    auto* cursor = static_cast<CircuitValue*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(kernel->buffer)));
    // This loop must hand out exactly the values that were counted above. With instance 0 of size
    // 2 without delays and instance 1 of size 1 with delays, the length is 4 + 2 + 2 = 8: instance
    // 0 has inputs at 0-1 and outputs at 2-3, and instance 1 has port values at 4 and 5 and body
    // values at 6 and 7.
    for (size_t index = 0; index < kernel->instances.size(); ++index) {
        velt::KernelInstance& inst = kernel->instances[index];
        const size_t n = inst.size;
        inst.port_inputs = cursor;
        inst.port_outputs = cursor + n;
        cursor += 2 * n;
        if (inst.has_delays()) {
            inst.body_inputs = cursor;
            inst.body_outputs = cursor + n;
            cursor += 2 * n;
            // The delay tables are complete by now, so the lines can be laid out; a false result
            // is reported as lack of memory.
            if (!inst.input_line.layout(inst.input_delays) || !inst.output_line.layout(inst.output_delays)) {
                PyErr_NoMemory();
                return -1;
            }
        } else {
            // Without delays the body shares the port's own memory, so what it writes is at once
            // the port's output.
            inst.body_inputs = inst.port_inputs;
            inst.body_outputs = inst.port_outputs;
        }
        // Bodies see the body side, not the ports, which matters for an instance with delays. Each
        // view is stored as soon as it exists, so a later failure releases it together with the
        // record.
        PyObject* input_view = circuit_view(kernel->buffer, inst.body_inputs, n);
        if (!input_view) return -1;
        kernel->input_views.push_back(input_view);
        PyObject* output_view = circuit_view(kernel->buffer, inst.body_outputs, n);
        if (!output_view) return -1;
        kernel->output_views.push_back(output_view);
    }

    // Factors are appended, not replaced, so two rows for one port leave two entries.
    for (const ModeRow& row : mode_rows) {
        if (!check_kernel_port(*kernel, row.instance, row.port)) return -1;
        const CircuitValue factor(row.factor.real, row.factor.imag);
        // A zero or non-finite factor would make every later value of the port infinite or NaN.
        if (!std::isfinite(factor.real()) || !std::isfinite(factor.imag()) || factor == CircuitValue(0.0, 0.0)) {
            PyErr_Format(PyExc_ValueError, "Mode factor (%zd, %zd) must be finite and non-zero.", row.instance,
                         row.port);
            return -1;
        }
        kernel->instances[size_t(row.instance)].mode_factors.push_back({size_t(row.port), factor});
    }

    for (const ActivationRow& row : activation_rows) {
        if (!check_kernel_port(*kernel, row.instance, row.output)) return -1;
        // The output was checked by the line above, and each input is checked against the same
        // instance below. An empty sequence is accepted and marks the output as activated with no
        // inputs.
        PyRef inputs(sequence_tuple(row.inputs, "Activation inputs must be a sequence."));
        if (!inputs) return -1;
        std::vector<size_t> listed;
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(inputs.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            const Py_ssize_t port = PyNumber_AsSsize_t(PySequence_Fast_ITEMS(inputs.get())[i], nullptr);
            if (port == -1 && PyErr_Occurred()) return -1;
            if (!check_kernel_port(*kernel, row.instance, port)) return -1;
            listed.push_back(size_t(port));
        }
        velt::KernelInstance& inst = kernel->instances[size_t(row.instance)];
        inst.activated[size_t(row.output)] = true;
        // A repeated output takes the input list of its last row.
        inst.activation_inputs[size_t(row.output)] = std::move(listed);
    }

    for (Py_ssize_t index : stateless_rows) {
        // Port 0 stands for the instance itself here, so an instance without ports cannot be
        // marked.
        if (!check_kernel_port(*kernel, index, 0)) return -1;
        kernel->instances[size_t(index)].stateless = true;
    }

    for (const DirectRow& row : direct_rows) {
        // Must come before the indexing in the next line, and it also makes sure that the matrix
        // has at least one port to describe.
        if (!check_kernel_port(*kernel, row.instance, 0)) return -1;
        if (!read_direct_matrix(row.matrix, row.instance, kernel->instances[size_t(row.instance)])) return -1;
    }

    for (const QuadRow& row : connection_rows) {
        // Both ends are checked, because the connection is stored with its source while the target
        // is kept as bare indices. The row (0, 1, 2, 0) is stored under instance 0 as output 1
        // going to port 0 of instance 2.
        if (!check_kernel_port(*kernel, row.a, row.b) || !check_kernel_port(*kernel, row.c, row.d)) return -1;
        kernel->instances[size_t(row.a)].connections.push_back({size_t(row.b), size_t(row.c), size_t(row.d)});
    }

    for (const ExternalRow& row : external_rows) {
        // Keys index the arrays given to step(), which are checked against num_keys values, so a
        // key equal to num_keys would already lie past the end.
        if (row.key < 0 || row.key >= num_keys) {
            PyErr_Format(PyExc_ValueError, "External index %zd out of range.", row.key);
            return -1;
        }
        if (!check_kernel_port(*kernel, row.instance, row.port)) return -1;
        kernel->externals.push_back({size_t(row.key), size_t(row.instance), size_t(row.port)});
    }
    for (const MonitorRow& row : monitor_rows) {
        // Same rule as for the externals: with num_keys = 4 the keys 0 to 3 are valid.
        if (row.key < 0 || row.key >= num_keys) {
            PyErr_Format(PyExc_ValueError, "External index %zd out of range.", row.key);
            return -1;
        }
        if (!check_kernel_port(*kernel, row.instance, row.port)) return -1;
        kernel->monitors.push_back({size_t(row.key), size_t(row.instance), size_t(row.port), row.outgoing != 0});
    }

    // Decides whether the two native getters offer an entry at all. A kernel without instances
    // counts as native, since nothing clears the flag.
    kernel->all_native = true;
    for (const velt::KernelInstance& inst : kernel->instances)
        if (!inst.native()) kernel->all_native = false;

    std::string error;
    // Planning needs the finished tables, including paths, directs, activations and connections,
    // so it comes after the last of them has been read. Anything added to the instances after this
    // call would not be part of the plan.
    if (!kernel->plan_builder(error)) {
        PyErr_SetString(PyExc_ValueError, error.c_str());
        return -1;
    }
    auto& records = live_kernel_records();
    // Makes room before anything visible changes, so that adding the new entry does not need to
    // rehash the map.
    records.reserve(records.size() + 1);
    auto*& slot = reinterpret_cast<CircuitKernelObject*>(self)->record;
    if (!slot) slot = new std::shared_ptr<PyCircuitKernel>();
    // The old record goes once the new one is in place; a running step or a binding keeps its own
    // share.
    if (*slot) records.erase(static_cast<const velt::CircuitKernel*>(slot->get()));
    // Stores a borrowed pointer to the object. A reference here would keep the kernel alive for
    // ever, as the entry is removed by the object's own teardown.
    records.emplace(static_cast<const velt::CircuitKernel*>(kernel.get()), self);
    // The new record is in the slot before the old one is released. That release can run Python
    // finalisers, and they then see a fully initialised kernel.
    std::shared_ptr<PyCircuitKernel> old = std::exchange(*slot, std::move(kernel));
    old.reset();
    return 0;
    KELVARA_CATCH(-1)
}

// Advances the circuit by one sample on the caller's arrays. Besides an exception raised by a
// body, a failing step can stem from a native instance or from the solver, and the two are told
// apart by the failure fields of the record.
PyObject* circuit_kernel_step(PyObject* self, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 5) {
        PyErr_SetString(PyExc_TypeError, "step() takes exactly 5 arguments.");
        return nullptr;
    }
    KELVARA_TRY
    auto* slot = reinterpret_cast<CircuitKernelObject*>(self)->record;
    if (!slot || !*slot) {
        PyErr_SetString(PyExc_RuntimeError, "Uninitialized _CircuitKernel.");
        return nullptr;
    }
    // This step's own share: a step callable may re-initialise the kernel while it runs.
    std::shared_ptr<PyCircuitKernel> kernel = *slot;
    const size_t keys = size_t(kernel->num_keys);
    // The raw pointers stay usable during the step because the argument tuple keeps both arrays
    // alive.
    CircuitValue* inputs = check_step_array(PyTuple_GET_ITEM(args, 0), keys, "inputs");
    if (!inputs) return nullptr;
    CircuitValue* outputs = check_step_array(PyTuple_GET_ITEM(args, 1), keys, "outputs");
    if (!outputs) return nullptr;
    PyObject* time_object = PyTuple_GET_ITEM(args, 2);
    // The index goes to the kernel twice: as a number, and as the original object that call_body
    // passes on to Python steps. A value outside the range of long long raises here, before any
    // state has changed.
    const long long time_index = PyLong_AsLongLong(time_object);
    if (time_index == -1 && PyErr_Occurred()) return nullptr;
    // The truth test can run Python code and fail, which it reports as -1, hence the int instead
    // of a bool.
    const int update_state = PyObject_IsTrue(PyTuple_GET_ITEM(args, 3));
    if (update_state < 0) return nullptr;
    const int shutdown = PyObject_IsTrue(PyTuple_GET_ITEM(args, 4));
    if (shutdown < 0) return nullptr;
    if (kernel->step(inputs, outputs, time_index, time_object, update_state != 0, shutdown != 0)) Py_RETURN_NONE;
    // An exception from a Python body comes first. Setting another error here would replace it and
    // hide the cause.
    if (PyErr_Occurred()) return nullptr;
    // No instance means that the solver failed and left a message. Otherwise an instance's native
    // step returned a code, and that code is reported with the instance's index.
    if (kernel->failure_instance == velt::kernel_none)
        PyErr_SetString(PyExc_RuntimeError, kernel->failure_message.c_str());
    else
        PyErr_Format(PyExc_RuntimeError, "Native step of instance %zu failed with code %lld.",
                     kernel->failure_instance, static_cast<long long>(kernel->failure_code));
    return nullptr;
    KELVARA_CATCH(nullptr)
}

PyObject* circuit_kernel_reset(PyObject* self, PyObject*) {
    // An object without a record has no state to reset, so the call succeeds and does nothing.
    if (PyCircuitKernel* kernel = circuit_record(self)) kernel->reset();
    Py_RETURN_NONE;
}

// Python forms of the kernel's values.
PyObject* circuit_index(size_t index) {
    // The kernel marks a missing index with a reserved size_t value, which must not reach Python
    // as a huge integer.
    if (index == velt::kernel_none) Py_RETURN_NONE;
    return PyLong_FromSize_t(index);
}

PyObject* circuit_index_tuple(const std::vector<size_t>& items) { return tuple_of(items, circuit_index); }

PyObject* circuit_connection(const velt::KernelConnection& c) {
    return Py_BuildValue("(nnn)", Py_ssize_t(c.output), Py_ssize_t(c.target), Py_ssize_t(c.port));
}

PyObject* circuit_matrix(const std::vector<double>& values, size_t n) {
    // An empty table means that the instance has no such matrix. Otherwise `values` must hold
    // exactly 4n² numbers, because the copy goes by the vector's length and not by the array's: an
    // instance with 2 ports needs 16.
    if (values.empty()) Py_RETURN_NONE;
    npy_intp shape[2] = {npy_intp(2 * n), npy_intp(2 * n)};
    PyObject* array = PyArray_SimpleNew(2, shape, NPY_FLOAT64);
    if (!array) return nullptr;
    std::copy(values.begin(), values.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

PyObject* circuit_delays(const std::vector<uint64_t>& delays) {
    // None tells an instance without delay tables apart from one whose delays are given per port,
    // some of which may be zero.
    if (delays.empty()) Py_RETURN_NONE;
    return tuple_of(delays, [](uint64_t d) { return PyLong_FromUnsignedLongLong(d); });
}

// Each part is built into its own owner and they are checked together afterwards, so a failure
// releases the parts that were made. The "O" codes of the final call add references of their own,
// which is why the owners may still release theirs.
PyObject* circuit_instance_dict(PyCircuitKernel& kernel, size_t index) {
    const velt::KernelInstance& inst = kernel.instances[index];
    PyRef native(kernel.natives[index] ? kernel.natives[index]->as_tuple() : Py_NewRef(Py_None));
    PyRef modes(tuple_of(inst.mode_factors, [](const std::pair<size_t, CircuitValue>& m) {
        Py_complex factor{m.second.real(), m.second.imag()};
        // The "D" code expects the address of a Py_complex, hence the local copy.
        return Py_BuildValue("(nD)", Py_ssize_t(m.first), &factor);
    }));
    PyRef input_delays(circuit_delays(inst.input_delays));
    PyRef output_delays(circuit_delays(inst.output_delays));
    PyRef connections(tuple_of(inst.connections, circuit_connection));
    PyRef paths(inst.paths_none ? Py_NewRef(Py_None) : tuple_of(inst.paths, [](const velt::KernelPath& p) {
        return Py_BuildValue("(nnK)", Py_ssize_t(p.input), Py_ssize_t(p.output), (unsigned long long)p.delay);
    }));
    // The elements of a std::vector<bool> are proxies and not real objects, so the flags are
    // widened to numbers before they go through the tuple helper.
    std::vector<size_t> silent_flags(inst.silent.begin(), inst.silent.end());
    PyRef silent(tuple_of(silent_flags, [](size_t bit) { return PyBool_FromLong(long(bit)); }));
    PyRef direct(circuit_matrix(inst.direct, inst.size));
    PyRef body_direct(circuit_matrix(inst.body_direct, inst.size));
    if (!native || !modes || !input_delays || !output_delays || !connections || !paths || !silent || !direct ||
        !body_direct)
        return nullptr;
    return Py_BuildValue("{s:n,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O}", "size", Py_ssize_t(inst.size), "native",
                         native.get(), "mode_factors", modes.get(), "input_delays", input_delays.get(),
                         "output_delays", output_delays.get(), "connections", connections.get(), "paths", paths.get(),
                         "silent", silent.get(), "direct", direct.get(), "stateless",
                         inst.stateless ? Py_True : Py_False, "body_direct", body_direct.get(), "commit_pass",
                         inst.commit_pass ? Py_True : Py_False);
}

PyObject* circuit_loop_dict(const velt::ScheduleEntry& entry) {
    PyRef loop(tuple_of(entry.loop, [](const velt::KernelLoopEdge& e) {
        return Py_BuildValue("(nnnn)", Py_ssize_t(e.source), Py_ssize_t(e.source_port), Py_ssize_t(e.target),
                             Py_ssize_t(e.target_port));
    }));
    PyRef members(circuit_index_tuple(entry.members));
    PyRef member_units(tuple_of(entry.member_units, circuit_index_tuple));
    PyRef commit_unit(circuit_index_tuple(entry.commit_unit));
    std::vector<size_t> predictable_flags(entry.predictable.begin(), entry.predictable.end());
    // Predictability is reported for affine loops alone; other loops show None, which differs from
    // a tuple of False values.
    PyRef predictable(entry.affine ? tuple_of(predictable_flags, [](size_t b) { return PyBool_FromLong(long(b)); })
                                   : Py_NewRef(Py_None));
    PyRef entries(tuple_of(entry.entries, [](const velt::KernelJacobianEntry& e) {
        return Py_BuildValue("(iid)", int(e.row), int(e.column), e.value);
    }));
    if (!loop || !members || !member_units || !commit_unit || !predictable || !entries) return nullptr;
    return Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O}", "loop", loop.get(), "members", members.get(),
                         "member_units", member_units.get(), "commit_unit", commit_unit.get(), "affine",
                         entry.affine ? Py_True : Py_False, "predictable", predictable.get(), "entries",
                         entries.get(), "use_sparse", entry.use_sparse ? Py_True : Py_False);
}

PyObject* circuit_kernel_plan(PyObject* self, void*) {
    KELVARA_TRY
    PyCircuitKernel* kernel = circuit_record(self);
    // The getter gives None for an object without a record, and otherwise a new dict on each
    // access, so changing the result does not affect the kernel.
    if (!kernel) Py_RETURN_NONE;
    std::vector<size_t> indices(kernel->instances.size());
    // The helper passes elements and not positions, so the indices themselves are made the
    // elements. This lets circuit_instance_dict pair an instance with its native record.
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    PyRef instances(tuple_of(indices, [&](size_t i) { return circuit_instance_dict(*kernel, i); }));
    PyRef units(tuple_of(kernel->units, [](const velt::KernelUnit& u) -> PyObject* {
        PyRef outputs(circuit_index_tuple(u.outputs));
        PyRef connections(tuple_of(u.connections, circuit_connection));
        if (!outputs || !connections) return nullptr;
        return Py_BuildValue("(nOOOO)", Py_ssize_t(u.instance), outputs.get(), u.commits ? Py_True : Py_False,
                             u.last ? Py_True : Py_False, connections.get());
    }));
    // With an iteration limit of 1 no loop solver is described. Such an entry still has its loop
    // flag set to True, but its last element is None.
    const bool loops = kernel->max_iterations != 1;
    PyRef schedule(tuple_of(kernel->schedule, [&](const velt::ScheduleEntry& e) -> PyObject* {
        PyRef entry_units(circuit_index_tuple(e.units));
        // None here means that the entry is not a fused member; otherwise the number is a position
        // in "members", not an instance index.
        PyRef member(circuit_index(e.fused_member));
        PyRef loop(e.is_loop && loops ? circuit_loop_dict(e) : Py_NewRef(Py_None));
        if (!entry_units || !member || !loop) return nullptr;
        return Py_BuildValue("(OOOO)", entry_units.get(), e.is_loop ? Py_True : Py_False, member.get(), loop.get());
    }));
    PyRef commit_pass(circuit_index_tuple(kernel->commit_pass));
    PyRef members(tuple_of(kernel->members, [](const velt::FusedMember& m) -> PyObject* {
        PyRef entries(tuple_of(m.applied_entries, [](const velt::KernelAppliedEntry& e) {
            return Py_BuildValue("(nndddd)", Py_ssize_t(e.input), Py_ssize_t(e.output), e.a, e.b, e.c, e.d);
        }));
        if (!entries) return nullptr;
        return Py_BuildValue("(nOO)", Py_ssize_t(m.instance), m.applied ? Py_True : Py_False, entries.get());
    }));
    PyRef plain(circuit_index_tuple(kernel->plain));
    PyRef line_propagate(tuple_of(kernel->line_propagate, [](const velt::KernelLoopEdge& e) {
        return Py_BuildValue("(nnnn)", Py_ssize_t(e.source), Py_ssize_t(e.source_port), Py_ssize_t(e.target),
                             Py_ssize_t(e.target_port));
    }));
    PyRef externals(tuple_of(kernel->externals, [](const velt::KernelExternal& e) {
        return Py_BuildValue("(nnn)", Py_ssize_t(e.key), Py_ssize_t(e.instance), Py_ssize_t(e.port));
    }));
    PyRef monitors(tuple_of(kernel->monitors, [](const velt::KernelMonitor& m) {
        return Py_BuildValue("(nnnO)", Py_ssize_t(m.key), Py_ssize_t(m.instance), Py_ssize_t(m.port),
                             m.outgoing ? Py_True : Py_False);
    }));
    if (!instances || !units || !schedule || !commit_pass || !members || !plain || !line_propagate || !externals ||
        !monitors)
        return nullptr;
    return Py_BuildValue("{s:i,s:K,s:L,s:d,s:d,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O}", "version", 1, "num_keys",
                         (unsigned long long)kernel->num_keys, "max_iterations", (long long)kernel->max_iterations,
                         "abs_tolerance", kernel->abs_tolerance, "rel_tolerance", kernel->rel_tolerance, "fuse",
                         kernel->fuse ? Py_True : Py_False, "instances", instances.get(), "units", units.get(),
                         "schedule", schedule.get(), "commit_pass", commit_pass.get(), "members", members.get(),
                         "plain", plain.get(), "line_propagate", line_propagate.get(), "externals", externals.get(),
                         "monitors", monitors.get());
    KELVARA_CATCH(nullptr)
}

PyObject* circuit_kernel_evaluations(PyObject* self, void*) {
    PyCircuitKernel* kernel = circuit_record(self);
    // Zero stands both for a kernel without a record and for one that has made no evaluations.
    return PyLong_FromUnsignedLongLong(kernel ? kernel->evaluations : 0);
}

PyObject* circuit_kernel_failure(PyObject* self, void*) {
    PyCircuitKernel* kernel = circuit_record(self);
    // Code 0 means that no native failure is recorded. The instance can be None while the code is
    // not 0, so readers must test the tuple and not its first element.
    if (!kernel || kernel->failure_code == 0) Py_RETURN_NONE;
    PyRef instance(circuit_index(kernel->failure_instance));
    if (!instance) return nullptr;
    return Py_BuildValue("(OL)", instance.get(), static_cast<long long>(kernel->failure_code));
}

PyObject* circuit_kernel_failure_message(PyObject* self, void*) {
    PyCircuitKernel* kernel = circuit_record(self);
    if (!kernel || kernel->failure_message.empty()) Py_RETURN_NONE;
    return utf8_to_python(kernel->failure_message);
}

PyObject* circuit_kernel_inconsistent(PyObject* self, void*) {
    PyCircuitKernel* kernel = circuit_record(self);
    if (!kernel) Py_RETURN_NONE;
    // Gives None as well when the kernel holds the reserved "no instance" value.
    return circuit_index(kernel->inconsistent);
}

PyObject* circuit_kernel_unconverged(PyObject* self, void*) {
    PyCircuitKernel* kernel = circuit_record(self);
    // An empty list is turned into None, so a plain truth test or a comparison with None tells
    // whether a loop failed.
    if (!kernel || kernel->unconverged.empty()) Py_RETURN_NONE;
    return circuit_index_tuple(kernel->unconverged);
}

PyObject* circuit_index_list(const std::vector<size_t>& items) { return list_of(items, PyLong_FromSize_t); }

// A getter's list of indices, gathered by `gather(kernel, items)` from the kernel's record; empty
// while the kernel has no record.
template <class Gather>
PyObject* kernel_index_list(PyObject* self, Gather gather) {
    KELVARA_TRY
    std::vector<size_t> items;
    if (PyCircuitKernel* kernel = circuit_record(self)) gather(*kernel, items);
    // The indices are gathered in C++ first and converted at the end, so `gather` does not have to
    // handle Python errors.
    return circuit_index_list(items);
    KELVARA_CATCH(nullptr)
}

PyObject* circuit_kernel_silent_outputs(PyObject* self, void*) {
    return kernel_index_list(self, [](const PyCircuitKernel& kernel, std::vector<size_t>& keys) {
        // Looks up the flag of the port that each external is tied to and reports the external's
        // key, in the order of the externals table.
        for (const velt::KernelExternal& e : kernel.externals)
            if (kernel.instances[e.instance].silent[e.port]) keys.push_back(e.key);
    });
}

// A getter's list or dict (`created`), filled by `fill(kernel, result)` from the kernel's record
// (false on a Python error); empty while the kernel has no record.
template <class Fill>
PyObject* kernel_collection(PyObject* self, PyObject* created, Fill fill) {
    // Takes ownership of `created` at once. If the caller could not create the collection, the
    // null is returned as it is, with the caller's error still pending, and a failed fill drops
    // the partly filled collection.
    PyRef result(created);
    KELVARA_TRY
    PyCircuitKernel* kernel = circuit_record(self);
    if (!result || !kernel) return result.release();
    if (!fill(*kernel, result.get())) return nullptr;
    return result.release();
    KELVARA_CATCH(nullptr)
}

PyObject* circuit_kernel_activated_by(PyObject* self, void*) {
    return kernel_collection(self, PyDict_New(), [](PyCircuitKernel& kernel, PyObject* result) {
        // Asks for a fresh set of flags by instance and port instead of reading the stored
        // `silent` ones that silent_outputs uses.
        const auto silent = kernel.find_silent_outputs(true);
        for (const velt::KernelExternal& e : kernel.externals) {
            if (!silent[e.instance][e.port]) continue;
            std::vector<size_t> sources;
            // The sources are the external inputs with a path to this output. If the output with
            // key 2 is silent and paths run from 0 to 2 and from 1 to 2, the entry is 2: [0, 1].
            // An output without any path gets an empty list.
            for (const velt::KernelPathDelay& d : kernel.path_delays)
                if (d.output == e.key) sources.push_back(d.input);
            PyRef key(PyLong_FromSize_t(e.key));
            PyRef list(circuit_index_list(sources));
            // PyDict_SetItem adds its own references, so the key and the list are still released
            // by their owners.
            if (!key || !list || PyDict_SetItem(result, key.get(), list.get()) < 0) return false;
        }
        return true;
    });
}

PyObject* circuit_kernel_loops(PyObject* self, void*) {
    return kernel_collection(self, PyList_New(0), [](PyCircuitKernel& kernel, PyObject* result) {
        for (const velt::ScheduleEntry& entry : kernel.schedule) {
            if (!entry.is_loop) continue;
            std::vector<size_t> instances;
            for (size_t u : entry.units) {
                const size_t i = kernel.units[u].instance;
                // An instance can be split into several units, so it is listed once, at its first
                // unit: units of instances 3, 5, 3 give (3, 5).
                if (std::find(instances.begin(), instances.end(), i) == instances.end()) instances.push_back(i);
            }
            // The iteration limit is tested first, so an affine loop is still "lagged" when the
            // limit is 1. With a higher limit it is "linear" if affine and "newton" if not.
            const char* solver = kernel.max_iterations == 1 ? "lagged" : entry.affine ? "linear" : "newton";
            PyRef members(circuit_index_tuple(instances));
            if (!members) return false;
            PyRef item(Py_BuildValue("(Os)", members.get(), solver));
            if (!item || PyList_Append(result, item.get()) < 0) return false;
        }
        return true;
    });
}

PyObject* circuit_kernel_path_delays(PyObject* self, void*) {
    return kernel_collection(self, PyDict_New(), [](PyCircuitKernel& kernel, PyObject* result) {
        for (const velt::KernelPathDelay& d : kernel.path_delays) {
            // The key is the (input, output) pair of external keys. If the list held a pair twice,
            // the later delay would remain in the dict.
            PyRef key(Py_BuildValue("(nn)", Py_ssize_t(d.input), Py_ssize_t(d.output)));
            PyRef value(PyLong_FromUnsignedLongLong(d.delay));
            if (!key || !value || PyDict_SetItem(result, key.get(), value.get()) < 0) return false;
        }
        return true;
    });
}

PyObject* circuit_kernel_schedule(PyObject* self, void*) {
    KELVARA_TRY
    PyCircuitKernel* kernel = circuit_record(self);
    if (!kernel) Py_RETURN_NONE;
    PyRef result(PyList_New(0));
    if (!result) return nullptr;
    // Adds one call to the list and returns false with the Python error pending, which ends the
    // getter and releases the partial list.
    auto append = [&](size_t instance, bool commits, bool in_loop) {
        PyRef item(Py_BuildValue("(nOO)", Py_ssize_t(instance), commits ? Py_True : Py_False,
                                 in_loop ? Py_True : Py_False));
        return item && PyList_Append(result.get(), item.get()) == 0;
    };
    for (const velt::ScheduleEntry& entry : kernel->schedule)
        for (size_t u : entry.units)
            if (!append(kernel->units[u].instance, kernel->units[u].commits, entry.is_loop)) return nullptr;
    // These calls are listed after the whole schedule, marked as committing and outside a loop.
    // The list therefore shows them in a block at its end, whatever position the instance had
    // before.
    for (size_t i : kernel->commit_pass)
        if (!append(i, true, false)) return nullptr;
    return result.release();
    KELVARA_CATCH(nullptr)
}

PyObject* circuit_kernel_runs(PyObject* self, void*) {
    return kernel_collection(self, PyList_New(0), [](PyCircuitKernel& kernel, PyObject* result) {
        std::vector<size_t> run;
        auto close = [&]() {
            // Closing an empty run is a success that adds nothing, so several unfused entries in a
            // row do not produce empty tuples.
            if (run.empty()) return true;
            PyRef tuple(circuit_index_tuple(run));
            run.clear();
            return tuple && PyList_Append(result, tuple.get()) == 0;
        };
        for (const velt::ScheduleEntry& entry : kernel.schedule) {
            // A fused entry extends the current run and any other entry ends it. Fused instances 4
            // and 5, then an unfused entry, then fused instance 7 give [(4, 5), (7,)].
            if (entry.fused_member != velt::kernel_none) {
                run.push_back(kernel.members[entry.fused_member].instance);
            } else if (!close()) {
                return false;
            }
        }
        // The last run has no unfused entry after it, so it has to be closed here or it would be
        // lost.
        return close();
    });
}

PyObject* circuit_kernel_applied(PyObject* self, void*) {
    return kernel_index_list(self, [](const PyCircuitKernel& kernel, std::vector<size_t>& applied) {
        // Reports instance indices and not positions in the member list.
        for (const velt::FusedMember& m : kernel.members)
            if (m.applied) applied.push_back(m.instance);
    });
}

PyObject* circuit_kernel_native_step_get(PyObject* self, void*) {
    PyCircuitKernel* kernel = circuit_record(self);
    // A single Python step rules out the native entry, because the native function has no Python
    // time object to pass on to it.
    if (!kernel || !kernel->all_native) Py_RETURN_NONE;
    // The cast matters: the context travels as an untyped address, and both the map of live
    // kernels and check_circuit_kernel_keys treat it as a pointer to the base class. The tuple
    // holds no reference to the kernel; the binding takes one through keep_circuit_kernel_context.
    return native_step_tuple(reinterpret_cast<void*>(&velt::circuit_kernel_native_step),
                             static_cast<velt::CircuitKernel*>(kernel));
}

PyObject* circuit_kernel_native_series_get(PyObject* self, void*) {
    PyCircuitKernel* kernel = circuit_record(self);
    // Follows the same conditions and uses the same context as the single step entry; just the
    // function differs, so the two tuples can be told apart by their first element alone.
    if (!kernel || !kernel->all_native) Py_RETURN_NONE;
    return native_step_tuple(reinterpret_cast<void*>(&velt::circuit_kernel_native_series),
                             static_cast<velt::CircuitKernel*>(kernel));
}

PyMethodDef circuit_kernel_methods[] = {
    {"step", circuit_kernel_step, METH_VARARGS,
     "step(inputs, outputs, time_index, update_state, shutdown)\n\nAdvance the circuit by one sample."},
    {"reset", circuit_kernel_reset, METH_NOARGS,
     "Zero the committed instance inputs and delay lines and clear :attr:`unconverged`."},
    {nullptr, nullptr, 0, nullptr},
};

// The setter of each entry is null, so assigning to one of these attributes raises an
// AttributeError.
PyGetSetDef circuit_kernel_getset[] = {
    {"evaluations", circuit_kernel_evaluations, nullptr,
     "int: Instance evaluations since the last reset, by call or applied in place (read only).", nullptr},
    {"failure", circuit_kernel_failure, nullptr,
     "tuple[int | None, int] | None: Instance and code of the native failure in the last step, if any; the "
     "instance is None for a solver failure (read only).",
     nullptr},
    {"failure_message", circuit_kernel_failure_message, nullptr,
     "str | None: Description of the last solver failure (read only).", nullptr},
    {"inconsistent", circuit_kernel_inconsistent, nullptr,
     "int | None: Instance whose committing call missed the outputs its direct term predicted since the last "
     "reset (read only).",
     nullptr},
    {"unconverged", circuit_kernel_unconverged, nullptr,
     "tuple[int, ...] | None: Instances of the first zero-delay loop that failed to converge since the last reset "
     "(read only).",
     nullptr},
    {"silent_outputs", circuit_kernel_silent_outputs, nullptr,
     "list[int]: External outputs that are always zero (read only).", nullptr},
    {"activated_by", circuit_kernel_activated_by, nullptr,
     "dict[int, list[int]]: External inputs that activate each external output that is silent without them (read "
     "only).",
     nullptr},
    {"loops", circuit_kernel_loops, nullptr,
     "list[tuple[tuple[int, ...], str]]: Zero-delay loops as (instances, solver) with the solver 'lagged', "
     "'linear' or 'newton' (read only).",
     nullptr},
    {"path_delays", circuit_kernel_path_delays, nullptr,
     "dict[tuple[int, int], int]: Minimum delay in samples from each external input to each external output it "
     "reaches (read only).",
     nullptr},
    {"schedule", circuit_kernel_schedule, nullptr,
     "list[tuple[int, bool, bool]]: Planned calls per sample as (instance, commits, in a loop) (read only).",
     nullptr},
    {"runs", circuit_kernel_runs, nullptr,
     "list[tuple[int, ...]]: Maximal runs of consecutive fused instances in schedule order (read only).", nullptr},
    {"applied", circuit_kernel_applied, nullptr,
     "list[int]: Fused stateless instances applied in place instead of called (read only).", nullptr},
    {"plan", circuit_kernel_plan, nullptr,
     "dict: Units, schedule, loop solvers, members and per-instance tables that step() follows, for code "
     "generators. Loop solver entries describe the Jacobian the kernel factorizes; its Eigen factorization is not "
     "reproducible bitwise from them (read only).",
     nullptr},
    {"_native_step", circuit_kernel_native_step_get, nullptr,
     "tuple[int, int, None, None] | None: Native step tuple of the whole circuit, or None when an instance is not "
     "native (read only).",
     nullptr},
    {"_native_series", circuit_kernel_native_series_get, nullptr,
     "tuple[int, int, None, None] | None: Native block entry of the whole circuit, stepping a series of samples "
     "with the results of :meth:`step` sample by sample, or None when an instance is not native (read only).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char circuit_kernel_doc[] =
    "_CircuitKernel(instances, mode_factors, connections, externals, monitors, num_keys, abs_tolerance, "
    "rel_tolerance, max_iterations, delays=(), directs=(), activations=(), stateless=(), fuse=True)\n\n"
    "Flow-order stepping of a flattened circuit of time steppers.";

// PyType_GenericNew leaves the memory after the object header zeroed, so `record` is null until
// init succeeds. The methods and getters rely on that null to handle an object made by __new__
// alone.
PyTypeObject circuit_kernel_type = make_type<CircuitKernelObject>({
    .name = "kelvara._CircuitKernel",
    .doc = circuit_kernel_doc,
    .methods = circuit_kernel_methods,
    .getset = circuit_kernel_getset,
    .init = circuit_kernel_init,
    .new_object = PyType_GenericNew,
    .dealloc = circuit_kernel_dealloc,
    .traverse = circuit_kernel_traverse,
    .clear = circuit_kernel_clear,
});

}  // namespace

bool keep_circuit_kernel_context(void* entry, void* context, PyObject*& owner, std::shared_ptr<void>& share,
                                 bool block) {
    // The function address identifies a circuit kernel. Entries of other kinds are accepted at
    // once, with `owner` and `share` left untouched.
    const bool step_entry = entry == reinterpret_cast<void*>(&velt::circuit_kernel_native_step);
    const bool series_entry = entry == reinterpret_cast<void*>(&velt::circuit_kernel_native_series);
    if (!step_entry && !series_entry) return true;
    // The two functions are not interchangeable, so the kind of entry must match the use: `block`
    // true requires the series entry and false the single step.
    if (series_entry != block) {
        PyErr_SetString(PyExc_ValueError, block
                                              ? "The native step of a circuit kernel cannot be used as a block entry."
                                              : "The block entry of a circuit kernel cannot be used as a native step.");
        return false;
    }
    const auto& records = live_kernel_records();
    // The context is looked up as a bare address and not followed. It is found just while some
    // kernel object holds that record as its current one, so a tuple read before a
    // re-initialisation is refused.
    auto found = records.find(context);
    if (found == records.end()) {
        PyErr_SetString(PyExc_ValueError, "The context of a circuit kernel's native step must be a live kernel.");
        return false;
    }
    // Both are needed: the object reference keeps the kernel object alive, and the share keeps
    // this very record even if the object is initialised again later. `owner` is overwritten
    // without releasing an earlier value, so callers must pass it in empty.
    owner = Py_NewRef(found->second);
    share = *reinterpret_cast<CircuitKernelObject*>(found->second)->record;
    return true;
}

// Makes sure that a caller's arrays are long enough for the kernel behind a native step. Steps of
// other kinds pass without a check.
bool check_circuit_kernel_keys(void* entry, const void* context, size_t key_count) {
    if (entry != reinterpret_cast<void*>(&velt::circuit_kernel_native_step) &&
        entry != reinterpret_cast<void*>(&velt::circuit_kernel_native_series))
        return true;
    // A context that is no live kernel is refused where the binding keeps it.
    if (live_kernel_records().count(context) == 0) return true;
    // The address may be followed here because the test above found it among the live records. For
    // a kernel built with 4 keys, a count of 3 raises and counts of 4 or more pass.
    const uint64_t needed = static_cast<const velt::CircuitKernel*>(context)->num_keys;
    if (key_count >= needed) return true;
    // The kernel reads and writes one value per key it was built with.
    PyErr_Format(PyExc_ValueError, "Native step '%s' needs at least %llu keys.", "circuit kernel",
                 (unsigned long long)needed);
    return false;
}

namespace {

// Runs during static initialisation and stores just the address of the type for the module's type
// table.
TypeRegistrar register_circuit_kernel({type_order::CircuitKernel, "_CircuitKernel", &circuit_kernel_type, true,
                                       nullptr});
}  // namespace

}  // namespace kelvara
