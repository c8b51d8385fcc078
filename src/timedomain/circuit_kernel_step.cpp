// Stepping of the circuit kernel: instance calls with mode factors and delay lines, hand-on along
// connections, fused members, the per-sample step and the zero-delay loop solver.
#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseLU>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "timedomain/circuit_kernel.h"
#include "timedomain/time_domain_model_step.h"

namespace velt {

// Working storage of one loop's solve. The vectors hold two reals per loop edge k, the real part
// at 2k and the imaginary part at 2k + 1: x the edge inputs, r the residual, delta the Newton
// update and rhs the negated residual. ScheduleEntry::use_sparse tells which of the two
// factorizations is current.
struct LoopSolverState {
    Eigen::FullPivLU<Eigen::MatrixXd> dense;
    std::unique_ptr<Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>>> sparse;
    Eigen::VectorXd x, r, delta, rhs;
};

namespace {

// One value copied whole: a copy in two halves makes the next whole read of it wait for both.
inline void copy_value(const KernelCopy& copy) { std::memcpy(copy.destination, copy.source, sizeof(KernelComplex)); }

// Both tolerances must be exceeded for a difference to count. With tolerances 1e-6 absolute and
// 1e-3 relative, 1.0 and 1.0005 agree: 5e-4 is above the first but below about 1e-3. A NaN
// difference is caught first, since the comparisons below would be false for it and report
// agreement.
bool kernel_values_differ(KernelComplex v, KernelComplex u, double abs_tolerance, double rel_tolerance) {
    const double difference = std::abs(v - u);
    if (std::isnan(difference)) return true;
    return difference > abs_tolerance && difference > rel_tolerance * std::max(std::abs(v), std::abs(u));
}

}  // namespace

// Runs no body and reports failure, so an instance without a native entry stops the step here.
// failure_code stays 0 in that case, which circuit_kernel_native_step turns into 1.
bool CircuitKernel::call_body(size_t, void*, bool, bool) { return false; }

// Calls one instance on the values now in its port inputs, without handing the outputs on;
// propagate does that. Mode factors multiply the inputs before the body and are divided out of
// inputs and outputs afterwards. With factor 2 and input 3 the body sees 6, an output of 10
// becomes 5, and the input returns to 3 for the next call.
bool CircuitKernel::call_instance(size_t index, int64_t time_index, void* time_index_object, bool update_state,
                                  bool shutdown) {
    ++evaluations;
    KernelInstance& inst = instances[index];
    for (const auto& [p, f] : inst.mode_factors) inst.port_inputs[p] *= f;
    // Without delays nothing is copied between port and body buffers, so this path relies on both
    // pointers naming the same storage.
    if (inst.has_delays()) {
        for (size_t i = 0; i < inst.size; ++i)
            inst.body_inputs[i] = inst.input_delays[i] > 0 ? inst.input_line.read(i) : inst.port_inputs[i];
        // The first loop scaled only the port inputs, so a value read from the line gets its
        // factor here. An undelayed input was copied after scaling and would be multiplied twice.
        for (const auto& [p, f] : inst.mode_factors)
            if (inst.input_delays[p] > 0) inst.body_inputs[p] *= f;
    }
    if (inst.native()) {
        const int64_t code = inst.entry(inst.body_inputs, inst.body_outputs, time_index, update_state, shutdown,
                                        inst.context, inst.state, inst.cstate);
        if (code != 0) {
            failure_instance = index;
            failure_code = code;
            return false;
        }
    } else {
        // A body that leaves an output unwritten yields zero on this path, while a native entry
        // finds the output buffer as the previous call left it.
        std::fill(inst.body_outputs, inst.body_outputs + inst.size, KernelComplex(0.0, 0.0));
        if (!call_body(index, time_index_object, update_state, shutdown)) return false;
    }
    if (inst.has_delays()) {
        // A delayed output must not reach its port in the same sample. Its port is left alone
        // here, and step fills ports from the delay lines, dividing by the factor there.
        for (size_t i = 0; i < inst.size; ++i)
            if (inst.output_delays[i] == 0) inst.port_outputs[i] = inst.body_outputs[i];
        for (const auto& [p, f] : inst.mode_factors) {
            inst.port_inputs[p] /= f;
            if (inst.output_delays[p] == 0) inst.port_outputs[p] /= f;
        }
    } else {
        for (const auto& [p, f] : inst.mode_factors) {
            inst.port_inputs[p] /= f;
            inst.port_outputs[p] /= f;
        }
    }
    return true;
}

// Hands a unit's outputs to the inputs they feed. When converged is given it is only ever cleared,
// so the caller must set it to true first. The first difference ends the checking but not the
// copying: every connection is still written.
void CircuitKernel::propagate(const KernelUnit& unit, bool* converged) {
    const KernelInstance& inst = instances[unit.instance];
    bool checking = converged != nullptr;
    for (const KernelConnection& c : unit.connections) {
        const KernelComplex v = inst.port_outputs[c.output];
        KernelComplex& u = instances[c.target].port_inputs[c.port];
        if (checking && kernel_values_differ(v, u, abs_tolerance, rel_tolerance)) {
            *converged = false;
            checking = false;
        }
        u = v;
    }
}

// Runs a fused member by gathering its inputs, computing, and copying its outputs onward in one
// go. On failure it returns before the output copies, so their destinations keep their earlier
// values.
KELVARA_STEP_INLINE bool CircuitKernel::run_fused(const FusedMember& member, int64_t time_index, bool update_state,
                                                  bool shutdown) {
    for (const KernelCopy& copy : member.input_copies) *copy.destination = *copy.source;
    for (const KernelLineRead& read : member.input_reads) *read.destination = read.line->read(read.port);
    ++evaluations;
    if (member.applied) {
        // The entries accumulate into the outputs, so these must start from zero. Each entry is a
        // real 2x2 matrix on the real and imaginary parts: a = 0, b = -1, c = 1, d = 0 turns 1 +
        // 2i into -2 + i, a multiplication by i. This form also covers conjugation, which no
        // complex factor could express.
        std::fill(member.body_outputs, member.body_outputs + member.size, KernelComplex(0.0, 0.0));
        for (const KernelAppliedEntry& e : member.applied_entries) {
            const KernelComplex x = member.body_inputs[e.input];
            member.body_outputs[e.output] +=
                KernelComplex(e.a * x.real() + e.b * x.imag(), e.c * x.real() + e.d * x.imag());
        }
    } else {
        // A time-domain model is stepped here rather than through its entry, which would do the same.
        const int64_t code =
            member.model
                ? (member.model->native_step_inline(member.body_inputs, member.body_outputs, update_state) ? 0 : 1)
                : member.entry(member.body_inputs, member.body_outputs, time_index, update_state, shutdown,
                               member.context, member.state, member.cstate);
        if (code != 0) {
            failure_instance = member.instance;
            failure_code = code;
            return false;
        }
    }
    for (const KernelCopy& copy : member.output_copies) copy_value(copy);
    return true;
}

// Calls the units in order and propagates each one before the next, so a later unit sees this
// sample's values. Since several units may call the same instance, only a committing unit may
// update its state, and only the unit marked last may pass on the shutdown.
bool CircuitKernel::step_loop_free_units(const ScheduleEntry& entry, int64_t time_index, void* time_index_object,
                                         bool update_state, bool shutdown) {
    for (size_t u : entry.units) {
        const KernelUnit& unit = units[u];
        const bool update = update_state && unit.commits;
        const bool stop = update_state ? shutdown && unit.commits && unit.last : shutdown && unit.last;
        if (!call_instance(unit.instance, time_index, time_index_object, update, stop)) return false;
        propagate(unit, nullptr);
    }
    return true;
}

// Advances the circuit by one sample, or evaluates it without committing when update_state is
// false. Inputs are set up first, then the schedule runs, then state is committed, and only then
// are the outputs collected. A failure returns at once and leaves the outputs array unwritten.
bool CircuitKernel::step(const KernelComplex* inputs, KernelComplex* outputs, int64_t time_index,
                         void* time_index_object, bool update_state, bool shutdown) {
    failure_code = 0;
    // These instances start from the inputs kept by the last updating step, so an evaluation
    // without update leaves no trace in them. External inputs are written afterwards and therefore
    // take precedence.
    for (size_t i : plain) {
        KernelInstance& inst = instances[i];
        std::copy(inst.committed.begin(), inst.committed.end(), inst.port_inputs);
    }
    for (const KernelExternal& e : externals) instances[e.instance].port_inputs[e.port] = inputs[e.key];
    // Values leaving the delay lines are set before any scheduled member runs, and the copies that
    // follow can then carry them to the inputs they feed.
    for (const KernelOutputRead& read : output_reads) {
        const KernelComplex value = read.line->read(read.port);
        *read.destination = read.has_factor ? value / read.factor : value;
    }
    for (const KernelCopy& copy : propagate_copies) *copy.destination = *copy.source;
    for (size_t e = 0; e < schedule_members.size(); ++e) {
        bool ok;
        const size_t member = schedule_members[e];
        if (member != kernel_none) {
            ok = run_fused(members[member], time_index, update_state, shutdown);
            if (!ok) return false;
            continue;
        }
        ScheduleEntry& entry = schedule[e];
        // With fewer than two iterations allowed, a loop is not solved: its units are called once
        // in order, like those of a loop-free entry.
        if (entry.is_loop && max_iterations >= 2)
            ok = solve_loop(entry, time_index, time_index_object, update_state, shutdown);
        else
            ok = step_loop_free_units(entry, time_index, time_index_object, update_state, shutdown);
        if (!ok) return false;
    }
    if (update_state) {
        // These instances update their state only now, when the schedule has settled their inputs.
        // Their outputs are not propagated again.
        for (size_t i : commit_pass)
            if (!call_instance(i, time_index, time_index_object, true, shutdown)) return false;
        for (size_t i : plain) {
            KernelInstance& inst = instances[i];
            std::copy(inst.port_inputs, inst.port_inputs + inst.size, inst.committed.begin());
        }
        // The pushes come last because the commit pass still reads the input lines through
        // call_instance; pushing earlier could change what it reads. They happen only on an
        // updating step, so a repeated evaluation reads the same delayed values.
        for (const KernelLinePush& push : line_pushes) push.line->push(push.port, *push.source);
    }
    // A key without an external port or monitor reads zero. Monitors are written after the
    // externals, so a monitor wins where both use the same key.
    std::fill(outputs, outputs + num_keys, KernelComplex(0.0, 0.0));
    for (const KernelExternal& e : externals) outputs[e.key] = instances[e.instance].port_outputs[e.port];
    for (const KernelMonitor& m : monitors) {
        const KernelInstance& inst = instances[m.instance];
        outputs[m.key] = m.outgoing ? inst.port_outputs[m.port] : inst.port_inputs[m.port];
    }
    return true;
}

// Clears the failure records, the kept inputs and the delay lines. The context, state and cstate
// of the members are not touched here.
void CircuitKernel::reset() {
    unconverged.clear();
    inconsistent = kernel_none;
    failure_instance = kernel_none;
    failure_code = 0;
    failure_message.clear();
    evaluations = 0;
    // An affine loop keeps its factorization, because solve_loop uses it without checking or
    // rebuilding it. Other loops build theirs anew at the next solve that needs one.
    for (ScheduleEntry& entry : schedule)
        if (!entry.affine) entry.jacobian_valid = false;
    for (KernelInstance& inst : instances) {
        std::fill(inst.committed.begin(), inst.committed.end(), KernelComplex(0.0, 0.0));
        std::fill(inst.port_inputs, inst.port_inputs + inst.size, KernelComplex(0.0, 0.0));
        inst.input_line.clear();
        inst.output_line.clear();
    }
}

// Records a failure that belongs to the loop as a whole, hence no failure_instance. The nonzero
// code is what circuit_kernel_native_step passes to its caller.
void CircuitKernel::set_loop_failure(const ScheduleEntry& entry, const char* suffix) {
    failure_instance = kernel_none;
    failure_code = -1;
    failure_message = "Newton update of the zero-delay loop through instances " + loop_member_text(entry.members) +
                      suffix;
}

// Collects the entries of the loop's Jacobian. The residual is x - y, so the Jacobian is the
// identity minus dy/dx; only the negated derivatives are stored here and the factorization adds
// the identity. A member's derivatives come from its direct matrix where that is usable, otherwise
// from central differences that call the member.
bool CircuitKernel::build_loop_jacobian(ScheduleEntry& entry, int64_t time_index, void* time_index_object,
                                        bool planning) {
    entry.entries.clear();
    if (!entry.solver) entry.solver = std::make_shared<LoopSolverState>();
    // Outputs of the forward perturbation; local, so that a member that steps this kernel again
    // from its own body cannot change them under this build.
    std::vector<KernelComplex> kept;
    for (size_t m = 0; m < entry.members.size(); ++m) {
        const size_t index = entry.members[m];
        KernelInstance& inst = instances[index];
        const auto& ins = entry.member_inputs[m];
        const auto& outs = entry.member_outputs[m];
        const size_t columns = 2 * inst.size;
        // One NaN or infinity in the leading element of a needed 2x2 block sends the whole member
        // to differences, never just the one block.
        bool known = !inst.direct.empty();
        for (size_t j = 0; j < outs.size() && known; ++j)
            for (size_t k : ins)
                if (std::isnan(inst.direct[2 * entry.loop[outs[j]].source_port * columns +
                                           2 * entry.loop[k].target_port]) ||
                    std::isinf(inst.direct[2 * entry.loop[outs[j]].source_port * columns +
                                           2 * entry.loop[k].target_port])) {
                    known = false;
                    break;
                }
        if (known) {
            for (size_t j : outs)
                for (size_t k : ins) {
                    // The direct matrix is stored row by row, with two rows and two columns per
                    // port. For a two-port member, source port 1 and target port 0 give columns =
                    // 4, row = 2 and column = 0, so the block sits at indices 8, 9, 12 and 13.
                    const size_t row = 2 * entry.loop[j].source_port, column = 2 * entry.loop[k].target_port;
                    for (int a = 0; a < 2; ++a)
                        for (int b = 0; b < 2; ++b)
                            entry.entries.push_back({int32_t(2 * j + a), int32_t(2 * k + b),
                                                     -inst.direct[(row + a) * columns + column + b]});
                }
            continue;
        }
        // Planning must not call members, so one without usable direct values adds no entries and
        // the build still returns true.
        if (planning) continue;
        for (size_t k : ins) {
            KernelComplex& input = inst.port_inputs[entry.loop[k].target_port];
            const KernelComplex x = input;
            // The step grows with the input but has a floor, so that an input at zero still moves:
            // a magnitude of 200 gives 2e-3, and 0.3 gives 1e-5.
            const double h = std::max(std::abs(x), 1.0) * 1e-5;
            for (int b = 0; b < 2; ++b) {
                // The real and imaginary parts are perturbed separately, since a member need not
                // be complex-differentiable. Each pass fills one real column of the Jacobian.
                const KernelComplex perturbation = b == 0 ? KernelComplex(h, 0.0) : KernelComplex(0.0, h);
                input = x + perturbation;
                if (!call_instance(index, time_index, time_index_object, false, false)) {
                    input = x;
                    return false;
                }
                kept.clear();
                for (size_t j : outs) kept.push_back(inst.port_outputs[entry.loop[j].source_port]);
                input = x - perturbation;
                if (!call_instance(index, time_index, time_index_object, false, false)) {
                    input = x;
                    return false;
                }
                // The input is restored, but the port outputs remain those of the last perturbed
                // call. solve_loop therefore works from the residual it already holds and calls
                // the members again before reading outputs.
                input = x;
                for (size_t j = 0; j < outs.size(); ++j) {
                    // With h = 1e-5 and outputs 4e-5 + 2e-5i apart, d is 2 + i, which stores -2 in
                    // the real row and -1 in the imaginary row.
                    const KernelComplex d = (kept[j] - inst.port_outputs[entry.loop[outs[j]].source_port]) / (2 * h);
                    entry.entries.push_back({int32_t(2 * outs[j]), int32_t(2 * k + b), -d.real()});
                    entry.entries.push_back({int32_t(2 * outs[j] + 1), int32_t(2 * k + b), -d.imag()});
                }
            }
        }
    }
    return true;
}

// Factorizes the identity plus the collected entries and returns false when that fails. The
// Jacobian is marked valid either way, so a caller that sees false must clear the mark itself, as
// solve_loop does.
bool loop_jacobian_factorization(CircuitKernel&, ScheduleEntry& entry) {
    if (!entry.solver) entry.solver = std::make_shared<LoopSolverState>();
    LoopSolverState& solver = *entry.solver;
    const Eigen::Index n = Eigen::Index(2 * entry.loop.size());
    entry.jacobian_valid = true;
    // Two reals per edge: 16 edges give n = 32 and stay dense, 17 give 34 and go sparse.
    entry.use_sparse = n > 32;
    if (!entry.use_sparse) {
        Eigen::MatrixXd matrix = Eigen::MatrixXd::Identity(n, n);
        for (const KernelJacobianEntry& e : entry.entries) matrix(e.row, e.column) += e.value;
        solver.dense.compute(matrix);
        return solver.dense.isInvertible();
    }
    std::vector<Eigen::Triplet<double>> triplets;
    triplets.reserve(entry.entries.size() + size_t(n));
    for (const KernelJacobianEntry& e : entry.entries) triplets.emplace_back(e.row, e.column, e.value);
    // setFromTriplets sums duplicates, so the ones add to any diagonal entry already collected
    // from an output that feeds its own member.
    for (Eigen::Index i = 0; i < n; ++i) triplets.emplace_back(i, i, 1.0);
    Eigen::SparseMatrix<double> matrix(n, n);
    matrix.setFromTriplets(triplets.begin(), triplets.end());
    solver.sparse = std::make_unique<Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>>>();
    solver.sparse->analyzePattern(matrix);
    solver.sparse->factorize(matrix);
    return solver.sparse->info() == Eigen::Success;
}

// Evaluates every member on the current inputs without propagating in between, so that all outputs
// belong to the same x. No state is updated, which lets the solver repeat this as often as it
// needs.
bool CircuitKernel::loop_members_call(ScheduleEntry& entry, int64_t time_index, void* time_index_object) {
    for (size_t m : entry.members)
        if (!call_instance(m, time_index, time_index_object, false, false)) return false;
    return true;
}

// Fills the residual r = x - y of every edge; true when every edge has converged.
bool CircuitKernel::loop_residual(ScheduleEntry& entry) {
    LoopSolverState& s = *entry.solver;
    bool converged = true;
    for (size_t k = 0; k < entry.loop.size(); ++k) {
        const KernelLoopEdge& e = entry.loop[k];
        const KernelComplex x(s.x[Eigen::Index(2 * k)], s.x[Eigen::Index(2 * k + 1)]);
        const KernelComplex y = instances[e.source].port_outputs[e.source_port];
        const KernelComplex r = x - y;
        s.r[Eigen::Index(2 * k)] = r.real();
        s.r[Eigen::Index(2 * k + 1)] = r.imag();
        const double size = std::abs(r);
        // Meeting either tolerance is enough. The test is written negated so that a NaN residual,
        // for which both comparisons are false, counts as not converged.
        if (!(size <= abs_tolerance || size <= rel_tolerance * std::max(std::abs(x), std::abs(y)))) converged = false;
    }
    return converged;
}

// Solves for the inputs on the loop's edges so that each equals the output feeding it. An affine
// loop takes one exact step and any other loop iterates by Newton's method. The trial calls leave
// member state alone; once the values stand, they are propagated and each committing member is
// called a last time to update its state.
bool CircuitKernel::solve_loop(ScheduleEntry& entry, int64_t time_index, void* time_index_object, bool update_state,
                               bool shutdown) {
    if (!entry.solver) entry.solver = std::make_shared<LoopSolverState>();
    // The running solve keeps its own share of the solver state.
    std::shared_ptr<LoopSolverState> share = entry.solver;
    LoopSolverState& s = *share;
    const size_t edges = entry.loop.size();
    const Eigen::Index n = Eigen::Index(2 * edges);
    s.x.resize(n);
    s.r.resize(n);
    s.delta.resize(n);
    auto write_inputs = [&]() {
        for (size_t k = 0; k < edges; ++k)
            instances[entry.loop[k].target].port_inputs[entry.loop[k].target_port] =
                KernelComplex(s.x[Eigen::Index(2 * k)], s.x[Eigen::Index(2 * k + 1)]);
    };
    auto solve = [&]() {
        s.rhs = -s.r;
        if (entry.use_sparse)
            s.delta = s.sparse->solve(s.rhs);
        else
            s.delta = s.dense.solve(s.rhs);
    };
    // The values already at the port inputs serve as the starting guess.
    for (size_t k = 0; k < edges; ++k) {
        const KernelComplex x = instances[entry.loop[k].target].port_inputs[entry.loop[k].target_port];
        s.x[Eigen::Index(2 * k)] = x.real();
        s.x[Eigen::Index(2 * k + 1)] = x.imag();
    }
    if (!loop_members_call(entry, time_index, time_index_object)) return false;
    // This also fills the residual that both branches below solve from.
    bool converged = loop_residual(entry);
    // One step is exact here. For y = 0.5x + 1 from x = 0, the residual is -1 and the Jacobian
    // 0.5, so delta is 2 and x = 2 reproduces itself. The factorization must already exist, as
    // this branch never builds it.
    if (entry.affine) {
        solve();
        s.x += s.delta;
        write_inputs();
        for (size_t m = 0; m < entry.members.size(); ++m) {
            const size_t index = entry.members[m];
            KernelInstance& inst = instances[index];
            // A predictable member is not called again: its outputs from the call at the old x are
            // corrected by its direct matrix times delta. The others are called on the new inputs.
            if (!entry.predictable[m]) {
                if (!call_instance(index, time_index, time_index_object, false, false)) return false;
                continue;
            }
            const size_t columns = 2 * inst.size;
            for (size_t p = 0; p < inst.size; ++p) {
                KernelComplex sum(0.0, 0.0);
                for (size_t k : entry.member_inputs[m]) {
                    const size_t c = 2 * entry.loop[k].target_port;
                    const double dr = s.delta[Eigen::Index(2 * k)], di = s.delta[Eigen::Index(2 * k + 1)];
                    const double* row0 = &inst.direct[2 * p * columns + c];
                    const double* row1 = row0 + columns;
                    sum += KernelComplex(row0[0] * dr + row0[1] * di, row1[0] * dr + row1[1] * di);
                }
                inst.port_outputs[p] += sum;
            }
        }
    } else if (!converged) {
        int64_t i = 0;
        while (i < max_iterations) {
            // A Jacobian from an earlier iteration or sample is reused while it works; fresh tells
            // whether this iteration built its own.
            bool fresh = false;
            if (!entry.jacobian_valid) {
                if (!build_loop_jacobian(entry, time_index, time_index_object, false)) return false;
                if (!loop_jacobian_factorization(*this, entry)) {
                    entry.jacobian_valid = false;
                    set_loop_failure(entry, " has a singular jacobian.");
                    return false;
                }
                fresh = true;
            }
            solve();
            if (!s.delta.allFinite()) {
                // With a fresh Jacobian there is nothing left to try. With a reused one, x is
                // still unchanged, so the next iteration rebuilds the matrix and solves again, at
                // the cost of one iteration.
                if (fresh) {
                    set_loop_failure(entry, " is not finite.");
                    return false;
                }
                entry.jacobian_valid = false;
                ++i;
                continue;
            }
            const double old = s.r.cwiseAbs().maxCoeff();
            s.x += s.delta;
            write_inputs();
            if (!loop_members_call(entry, time_index, time_index_object)) return false;
            converged = loop_residual(entry);
            if (converged) break;
            // The largest residual must at least halve, or the Jacobian is rebuilt: from 1e-3, a
            // drop to 4e-4 keeps it and 6e-4 discards it.
            if (s.r.cwiseAbs().maxCoeff() > 0.5 * old) entry.jacobian_valid = false;
            ++i;
        }
        // Running out of iterations is not a failure: the step goes on with the last iterate, and
        // the first such loop is remembered until reset.
        if (!converged && unconverged.empty()) unconverged = entry.members;
    }
    for (const auto& member_units : entry.member_units)
        for (size_t u : member_units) propagate(units[u], nullptr);
    // Commits only after all members' settled outputs have been propagated, so each updating call
    // sees solved inputs. Without update_state, a member is called here only to deliver the
    // shutdown.
    for (size_t m = 0; m < entry.members.size(); ++m) {
        const size_t c = entry.commit_unit[m];
        if (c == kernel_none) continue;
        const KernelUnit& unit = units[c];
        bool update, stop;
        if (update_state) {
            if (!unit.commits) continue;
            update = true;
            stop = shutdown && unit.last;
        } else {
            if (!(shutdown && unit.last)) continue;
            update = false;
            stop = true;
        }
        if (!call_instance(entry.members[m], time_index, time_index_object, update, stop)) return false;
        for (size_t u : entry.member_units[m]) {
            // The committing call of an affine loop should reproduce what was just handed on. If
            // an output differs beyond the tolerances, the first such member is recorded in
            // inconsistent, and the step still succeeds.
            if (entry.affine) {
                bool same = true;
                propagate(units[u], &same);
                if (!same && inconsistent == kernel_none) inconsistent = entry.members[m];
            } else {
                propagate(units[u], nullptr);
            }
        }
    }
    return true;
}

// Entry with the same argument order as the member calls above; context must be a CircuitKernel,
// which holds its own state, so both state arguments are ignored. Zero means success, and a
// failure that set no code is reported as 1.
int64_t circuit_kernel_native_step(const KernelComplex* inputs, KernelComplex* outputs, int64_t time_index,
                                   bool update_state, bool shutdown, void* context, double*, KernelComplex*) {
    auto* kernel = static_cast<CircuitKernel*>(context);
    if (kernel->step(inputs, outputs, time_index, nullptr, update_state, shutdown)) return 0;
    return kernel->failure_code != 0 ? kernel->failure_code : 1;
}

}  // namespace velt
