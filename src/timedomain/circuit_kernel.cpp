// Planning of the circuit kernel: silence, drivers and delay lines, units and their merging, the
// flow-order schedule, commit flags, direct terms, loop classes, external path delays and fusion.
#include "timedomain/circuit_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <queue>

#include "base/checked_math.h"
#include "timedomain/time_domain_model.h"

namespace velt {

namespace {

// "No path" in the delay tables: the value where delay sums clamp (saturating_sum).
constexpr uint64_t kernel_delay_infinite = std::numeric_limits<uint64_t>::max();
static_assert(kernel_delay_infinite == UINT64_MAX, "delay sums saturate at the infinite delay");

// A default-constructed reference, with kernel_none as its instance, means that no output is known
// to feed the port.
struct KernelPortRef {
    size_t instance = kernel_none, port = kernel_none;
    bool valid() const { return instance != kernel_none; }
};

// Tests one 2x2 block of a row-major matrix; row and column address its upper left number, so
// callers pass twice the port index.
bool kernel_block_finite(const std::vector<double>& m, size_t columns, size_t row, size_t column) {
    return std::isfinite(m[row * columns + column]) && std::isfinite(m[row * columns + column + 1]) &&
           std::isfinite(m[(row + 1) * columns + column]) && std::isfinite(m[(row + 1) * columns + column + 1]);
}

// 1 / z by Smith's division.
KernelComplex kernel_smith_reciprocal(KernelComplex z) {
    // Dividing by the larger part keeps the ratio within 1 and avoids forming c*c + d*d, which
    // could overflow. For 3 + 4i, r is 0.75 and den 6.25, giving 0.12 - 0.16i. z must not be zero.
    const double c = z.real(), d = z.imag();
    if (std::abs(c) >= std::abs(d)) {
        const double r = d / c, den = c + d * r;
        return {1.0 / den, -r / den};
    }
    const double r = c / d, den = c * r + d;
    return {r / den, -1.0 / den};
}

// The working tables of one planning run.
struct KernelPlanner {
    CircuitKernel& k;
    // For each input port, the output that feeds it within the same step. Ports fed by a delayed
    // or silent output stay invalid here.
    std::vector<std::vector<KernelPortRef>> driver;
    // The paths of each instance with the delays of its input and output ports added; silent
    // outputs are left out.
    std::vector<std::vector<KernelPath>> effective;
    // For each output, the sorted inputs that affect it in the same step. Units, loops and direct
    // terms all rest on this table.
    std::vector<std::vector<std::vector<size_t>>> zero_inputs;
    // The unit that computes each output, or kernel_none for silent and delayed outputs. It holds
    // indices into k.units and goes stale whenever that vector is rebuilt.
    std::vector<std::vector<size_t>> port_unit;
    // The index of the schedule entry that holds each unit, filled by make_schedule.
    std::vector<size_t> unit_entry;

    explicit KernelPlanner(CircuitKernel& kernel) : k(kernel) {}

    uint64_t input_delay(const KernelInstance& inst, size_t port) const {
        return inst.has_delays() ? inst.input_delays[port] : 0;
    }
    uint64_t output_delay(const KernelInstance& inst, size_t port) const {
        return inst.has_delays() ? inst.output_delays[port] : 0;
    }

    // Sorts the connections into two kinds: those that carry a value computed in this step, which
    // constrain the order of work, and those fed from an output delay line, which do not. It reads
    // the silent flags, so they must be set before.
    void drivers_and_lines() {
        k.line_propagate.clear();
        driver.assign(k.instances.size(), {});
        for (size_t i = 0; i < k.instances.size(); ++i) driver[i].assign(k.instances[i].size, KernelPortRef{});
        for (size_t s = 0; s < k.instances.size(); ++s) {
            const KernelInstance& inst = k.instances[s];
            for (const KernelConnection& c : inst.connections) {
                if (inst.silent[c.output]) continue;
                // A delayed output shows a value stored in earlier steps, so its target can take
                // it without waiting for the source to run.
                if (output_delay(inst, c.output) != 0)
                    k.line_propagate.push_back({s, c.output, c.target, c.port});
                else
                    driver[c.target][c.port] = {s, c.output};
            }
        }
    }

    // Finds which inputs each output needs in the same step. A path counts only if its own delay
    // and the delays of both its ports are zero: a zero-delay path into a port delayed by 3 has a
    // total of 3 and creates no dependency.
    void zero_delay_dependencies() {
        effective.assign(k.instances.size(), {});
        zero_inputs.assign(k.instances.size(), {});
        for (size_t i = 0; i < k.instances.size(); ++i) {
            const KernelInstance& inst = k.instances[i];
            zero_inputs[i].assign(inst.size, {});
            auto add = [&](size_t input, size_t output, uint64_t delay) {
                if (inst.silent[output]) return;
                // Saturation matters here: a sum that wrapped round could land on 0 and turn a
                // very long delay into an instant dependency.
                const uint64_t total =
                    saturating_sum(saturating_sum(delay, input_delay(inst, input)), output_delay(inst, output));
                effective[i].push_back({input, output, total});
                if (total == 0) zero_inputs[i][output].push_back(input);
            };
            // Without declared paths nothing rules out a dependency, so each input is linked to
            // each output at zero delay; two ports give four pairs.
            if (inst.paths_none) {
                for (size_t in = 0; in < inst.size; ++in)
                    for (size_t out = 0; out < inst.size; ++out) add(in, out, 0);
            } else {
                for (const KernelPath& p : inst.paths) add(p.input, p.output, p.delay);
            }
            // Several paths may join the same two ports. Sorted, unique sets let make_units
            // compare them as map keys and direct_terms search them by bisection.
            for (auto& set : zero_inputs[i]) {
                std::sort(set.begin(), set.end());
                set.erase(std::unique(set.begin(), set.end()), set.end());
            }
        }
    }

    // To be called after each change of k.units, since the stored unit indices shift with it.
    void rebuild_port_units() {
        port_unit.assign(k.instances.size(), {});
        for (size_t i = 0; i < k.instances.size(); ++i) port_unit[i].assign(k.instances[i].size, kernel_none);
        for (size_t u = 0; u < k.units.size(); ++u)
            for (size_t o : k.units[u].outputs) port_unit[k.units[u].instance][o] = u;
    }

    // Splits an instance into units, the pieces that can be scheduled on their own. Outputs that
    // need exactly the same inputs share a unit: with outputs 0 and 1 depending on input 2 and
    // output 2 on nothing, two units result.
    void make_units() {
        k.units.clear();
        for (size_t i = 0; i < k.instances.size(); ++i) {
            const KernelInstance& inst = k.instances[i];
            std::map<std::vector<size_t>, size_t> by_inputs;
            bool any = false;
            for (size_t o = 0; o < inst.size; ++o) {
                // A silent output has nothing to compute and a delayed one is read from its line,
                // so neither needs a place in the flow order.
                if (inst.silent[o] || output_delay(inst, o) != 0) continue;
                auto found = by_inputs.find(zero_inputs[i][o]);
                size_t u;
                if (found == by_inputs.end()) {
                    u = k.units.size();
                    KernelUnit unit;
                    unit.instance = i;
                    unit.inputs = zero_inputs[i][o];
                    k.units.push_back(std::move(unit));
                    by_inputs.emplace(zero_inputs[i][o], u);
                } else {
                    u = found->second;
                }
                k.units[u].outputs.push_back(o);
                any = true;
            }
            // An instance with no output to compute still gets one unit, because commit_flags
            // expects each instance to appear in the schedule. Its undelayed inputs are listed so
            // that it comes after whatever drives them.
            if (!any) {
                KernelUnit unit;
                unit.instance = i;
                for (size_t p = 0; p < inst.size; ++p)
                    if (input_delay(inst, p) == 0) unit.inputs.push_back(p);
                k.units.push_back(std::move(unit));
            }
        }
        rebuild_port_units();
    }

    // An edge runs from the unit that produces a value to the unit that needs it in the same step.
    // Two units joined by several ports get repeated edges, which the graph searches tolerate.
    std::vector<std::vector<size_t>> unit_graph() const {
        std::vector<std::vector<size_t>> successors(k.units.size());
        for (size_t u = 0; u < k.units.size(); ++u) {
            const KernelUnit& unit = k.units[u];
            for (size_t p : unit.inputs) {
                const KernelPortRef d = driver[unit.instance][p];
                if (!d.valid()) continue;
                const size_t producer = port_unit[d.instance][d.port];
                if (producer != kernel_none) successors[producer].push_back(u);
            }
        }
        return successors;
    }

    // Joins units of one instance so that it is stepped in fewer pieces. Units linked by a path
    // must stay apart: if unit A feeds another instance whose output feeds unit B, a joint unit
    // would wait for itself.
    void merge_units() {
        // Merging changes the units of one instance only, so the counts taken here stay valid.
        std::vector<size_t> counts(k.instances.size(), 0);
        for (const KernelUnit& unit : k.units) ++counts[unit.instance];
        for (size_t i = 0; i < k.instances.size(); ++i) {
            if (counts[i] < 2) continue;
            std::vector<size_t> own;
            for (size_t u = 0; u < k.units.size(); ++u)
                if (k.units[u].instance == i) own.push_back(u);
            if (own.size() < 2) continue;
            // Rebuilt for each instance, because an earlier merge has renumbered the units and may
            // have added paths.
            const auto graph = unit_graph();
            std::vector<std::vector<size_t>> groups;
            for (size_t u : own) {
                bool placed = false;
                // First fit: the unit enters the first group in which no member reaches it and it
                // reaches no member, so the grouping depends on unit order.
                for (auto& group : groups) {
                    bool compatible = true;
                    for (size_t w : group)
                        if (graph_reaches(graph, u, w) || graph_reaches(graph, w, u)) {
                            compatible = false;
                            break;
                        }
                    if (compatible) {
                        group.push_back(u);
                        placed = true;
                        break;
                    }
                }
                if (!placed) groups.push_back({u});
            }
            // As many groups as units means that nothing was joined, and the tables can stay as
            // they are.
            if (groups.size() == own.size()) continue;
            std::vector<KernelUnit> merged;
            for (const auto& group : groups) {
                KernelUnit unit;
                unit.instance = i;
                for (size_t u : group) {
                    unit.outputs.insert(unit.outputs.end(), k.units[u].outputs.begin(), k.units[u].outputs.end());
                    unit.inputs.insert(unit.inputs.end(), k.units[u].inputs.begin(), k.units[u].inputs.end());
                }
                // unit_connections searches the outputs by bisection, so they must be sorted. Each
                // output belongs to one unit and cannot repeat, but inputs can be shared by the
                // joined units and need the duplicates removed.
                std::sort(unit.outputs.begin(), unit.outputs.end());
                std::sort(unit.inputs.begin(), unit.inputs.end());
                unit.inputs.erase(std::unique(unit.inputs.begin(), unit.inputs.end()), unit.inputs.end());
                merged.push_back(std::move(unit));
            }
            std::vector<KernelUnit> kept;
            // Units of other instances keep their relative order and the joined ones go to the
            // end, so indices change and port_unit must be rebuilt before the next unit_graph
            // call.
            for (KernelUnit& unit : k.units)
                if (unit.instance != i) kept.push_back(std::move(unit));
            for (KernelUnit& unit : merged) kept.push_back(std::move(unit));
            k.units = std::move(kept);
            rebuild_port_units();
        }
    }

    // Hands each unit the connections that leave from its outputs. It has to follow the merging,
    // which builds new units without connections. Delayed outputs belong to no unit and travel
    // through line_propagate instead.
    void unit_connections() {
        for (KernelUnit& unit : k.units)
            for (const KernelConnection& c : k.instances[unit.instance].connections)
                if (std::binary_search(unit.outputs.begin(), unit.outputs.end(), c.output))
                    unit.connections.push_back(c);
    }

    // Turns the unit graph into a list in which producers come before consumers, with units that
    // depend on each other gathered in one loop entry.
    void make_schedule() {
        const auto graph = unit_graph();
        k.schedule.clear();
        unit_entry.assign(k.units.size(), kernel_none);
        for (auto& component : strongly_connected_order(graph)) {
            ScheduleEntry entry;
            const size_t first = component.front();
            // A single unit is a loop too when one of its outputs feeds its own input in the same
            // step.
            entry.is_loop = component.size() > 1 ||
                            std::find(graph[first].begin(), graph[first].end(), first) != graph[first].end();
            // Taken before the entry is appended, so the current size is the index the entry will
            // have.
            for (size_t u : component) unit_entry[u] = k.schedule.size();
            entry.units = std::move(component);
            k.schedule.push_back(std::move(entry));
        }
    }

    // Decides when each instance may commit its step. The last of its units in the schedule can do
    // so if each input has its value by then; otherwise the instance is put on the list for a
    // separate commit pass.
    void commit_flags() {
        std::vector<size_t> last(k.instances.size(), kernel_none);
        // Later entries overwrite earlier ones, which leaves the last scheduled unit. make_units
        // gave each instance at least one, so no slot stays at kernel_none.
        for (const ScheduleEntry& entry : k.schedule)
            for (size_t u : entry.units) last[k.units[u].instance] = u;
        k.commit_pass.clear();
        for (size_t i = 0; i < k.instances.size(); ++i) {
            KernelInstance& inst = k.instances[i];
            KernelUnit& unit = k.units[last[i]];
            unit.last = true;
            const size_t e = unit_entry[last[i]];
            bool commits = true;
            for (size_t p = 0; p < inst.size && commits; ++p) {
                const KernelPortRef d = driver[i][p];
                // An undriven input gets no new value from the schedule and a delayed one is read
                // from its line, so neither can hold back the commit.
                if (!d.valid() || input_delay(inst, p) != 0) continue;
                // The lookup is valid because a driver is an output that is neither silent nor
                // delayed, and make_units put each of those in a unit.
                const size_t de = unit_entry[port_unit[d.instance][d.port]];
                // The value is in time if its producer ran in an earlier entry or is solved in the
                // same loop. With the last unit in entry 3 and a producer in entry 5, the instance
                // has to wait for the commit pass. This happens for inputs that act on outputs
                // only after a delay.
                if (de < e || (de == e && k.schedule[e].is_loop)) continue;
                commits = false;
            }
            unit.commits = commits;
            inst.commit_pass = !commits;
            if (!commits) k.commit_pass.push_back(i);
        }
    }

    // Rewrites each direct matrix in place so that it relates the values exchanged between
    // instances, and checks it against the declared paths. The matrix holds a 2x2 block of real
    // numbers per port pair, with outputs along the rows and inputs along the columns.
    bool direct_terms(std::string& error) {
        for (size_t i = 0; i < k.instances.size(); ++i) {
            KernelInstance& inst = k.instances[i];
            if (inst.direct.empty()) continue;
            const size_t n = inst.size, columns = 2 * n;
            // Copied before the rewriting below, because fuse_members needs the matrix as the
            // instance body sees it, without mode factors.
            if (inst.stateless) inst.body_direct = inst.direct;
            std::vector<KernelComplex> m(n, KernelComplex(1.0, 0.0));
            for (const auto& [port, factor] : inst.mode_factors) m[port] = factor;
            // Looks at the delay of the path itself and not at the port delays. A block whose path
            // is declared with zero delay but runs through a delayed port is therefore cleared
            // further down and not reported as an error.
            std::vector<bool> declared(n * n, inst.paths_none);
            if (!inst.paths_none)
                for (const KernelPath& p : inst.paths)
                    if (p.delay == 0) declared[p.input * n + p.output] = true;
            for (size_t o = 0; o < n; ++o) {
                const KernelComplex out_factor = kernel_smith_reciprocal(m[o]);
                for (size_t in = 0; in < n; ++in) {
                    double* b00 = &inst.direct[2 * o * columns + 2 * in];
                    double* b10 = b00 + columns;
                    const bool finite = kernel_block_finite(inst.direct, columns, 2 * o, 2 * in);
                    const auto& set = zero_inputs[i][o];
                    if (std::binary_search(set.begin(), set.end(), in)) {
                        // A coefficient that is not finite is left in place as a mark that it is
                        // unknown; loops() then refuses to treat the loop as affine.
                        if (!finite) continue;
                        // F(1/m[o]) . B . F(m[i]): the term between kernel values.
                        const double x = out_factor.real(), y = out_factor.imag();
                        const double u = m[in].real(), v = m[in].imag();
                        const double a = b00[0], b = b00[1], c = b10[0], d = b10[1];
                        // F(u + iv) is the real matrix with rows (u, -v) and (v, u). The block
                        // need not represent a complex number, so the products do not commute and
                        // are written out. With the identity block, m[in] = i and m[o] = 1 the
                        // result has rows (0, -1) and (1, 0), a quarter turn.
                        const double p00 = a * u + b * v, p01 = -a * v + b * u;
                        const double p10 = c * u + d * v, p11 = -c * v + d * u;
                        b00[0] = x * p00 - y * p10;
                        b00[1] = x * p01 - y * p11;
                        b10[0] = y * p00 + x * p10;
                        b10[1] = y * p01 + x * p11;
                        continue;
                    }
                    const bool zero = finite && b00[0] == 0.0 && b00[1] == 0.0 && b10[0] == 0.0 && b10[1] == 0.0;
                    if (zero) continue;
                    // A finite, nonzero term means that the input acts at once, which contradicts
                    // the declared delays. Accepting it would leave a dependency that the schedule
                    // knows nothing about.
                    if (finite && !declared[in * n + o]) {
                        char text[200];
                        std::snprintf(text, sizeof(text),
                                      "Instance %zu declares a direct term from input %zu to output %zu without a "
                                      "zero-delay path.",
                                      i, in, o);
                        error = text;
                        return false;
                    }
                    // No dependency exists within the step for this pair, so the term must not
                    // enter the loop equations.
                    b00[0] = b00[1] = b10[0] = b10[1] = 0.0;
                }
            }
        }
        return true;
    }

    // Prepares the loop entries for solving: the instances involved, the connections that close
    // the loop, and, where the direct terms allow it, a factorized linear system. It uses the
    // matrices as direct_terms left them. When max_iterations is 1 none of this is built.
    bool loops(std::string& error) {
        if (k.max_iterations == 1) return true;
        for (ScheduleEntry& entry : k.schedule) {
            if (!entry.is_loop) continue;
            for (size_t u : entry.units) {
                // An instance may have several units in the loop but is listed once, in order of
                // first appearance.
                const size_t inst = k.units[u].instance;
                if (std::find(entry.members.begin(), entry.members.end(), inst) == entry.members.end())
                    entry.members.push_back(inst);
            }
            for (size_t u : entry.units) {
                const KernelUnit& unit = k.units[u];
                for (size_t p : unit.inputs) {
                    const KernelPortRef d = driver[unit.instance][p];
                    // Keeps the connections whose two ends lie in this entry; the entry's index
                    // follows from its address in the schedule.
                    if (!d.valid() || unit_entry[port_unit[d.instance][d.port]] != size_t(&entry - k.schedule.data()))
                        continue;
                    const KernelLoopEdge edge{d.instance, d.port, unit.instance, p};
                    // Two units of one instance can need the same input, which would list the
                    // connection twice and give the loop a redundant unknown.
                    const bool seen = std::any_of(entry.loop.begin(), entry.loop.end(), [&](const KernelLoopEdge& e) {
                        return e.source == edge.source && e.source_port == edge.source_port &&
                               e.target == edge.target && e.target_port == edge.target_port;
                    });
                    if (!seen) entry.loop.push_back(edge);
                }
            }
            const size_t count = entry.members.size();
            entry.member_units.assign(count, {});
            entry.commit_unit.assign(count, kernel_none);
            entry.member_inputs.assign(count, {});
            entry.member_outputs.assign(count, {});
            for (size_t m = 0; m < count; ++m) {
                for (size_t u : entry.units)
                    if (k.units[u].instance == entry.members[m]) {
                        entry.member_units[m].push_back(u);
                        // Stays at kernel_none if the last unit of the instance is scheduled
                        // outside this loop.
                        if (k.units[u].last) entry.commit_unit[m] = u;
                    }
                for (size_t e = 0; e < entry.loop.size(); ++e) {
                    // Both lists hold positions in entry.loop. A connection from an instance to
                    // itself appears in each of them.
                    if (entry.loop[e].target == entry.members[m]) entry.member_inputs[m].push_back(e);
                    if (entry.loop[e].source == entry.members[m]) entry.member_outputs[m].push_back(e);
                }
            }
            // A loop is affine when each member has a direct matrix and the tested coefficients
            // between loop ports are finite. One member without a matrix settles the matter for
            // the whole loop.
            entry.affine = true;
            for (size_t m = 0; m < count && entry.affine; ++m) {
                const KernelInstance& inst = k.instances[entry.members[m]];
                if (inst.direct.empty()) {
                    entry.affine = false;
                    break;
                }
                const size_t columns = 2 * inst.size;
                for (size_t w : entry.member_outputs[m])
                    for (size_t kk : entry.member_inputs[m])
                        if (!std::isfinite(inst.direct[2 * entry.loop[w].source_port * columns +
                                                       2 * entry.loop[kk].target_port]))
                            entry.affine = false;
            }
            if (!entry.affine) continue;
            // Stricter than the affine test: for a predictable member the coefficients from loop
            // inputs are tested for all of its outputs, not just for those that feed the loop.
            entry.predictable.assign(count, true);
            for (size_t m = 0; m < count; ++m) {
                const KernelInstance& inst = k.instances[entry.members[m]];
                const size_t columns = 2 * inst.size;
                for (size_t r = 0; r < inst.size; ++r)
                    for (size_t kk : entry.member_inputs[m])
                        if (!std::isfinite(inst.direct[2 * r * columns + 2 * entry.loop[kk].target_port]))
                            entry.predictable[m] = false;
            }
            // The matrix has to be filled before it can be factorized. In the scalar case x = g*x
            // + s the solution is s / (1 - g): a gain of 0.5 gives 2s, while a gain of 1 leaves
            // nothing to divide by, which is the failure reported here.
            k.build_loop_jacobian(entry, 0, nullptr, true);
            if (!loop_jacobian_factorization(k, entry)) {
                error = "Zero-delay loop through instances " + loop_member_text(entry.members) +
                        " has unit gain and no solution.";
                return false;
            }
        }
        return true;
    }

    // Dijkstra from each external input key over the port graph; only keys named by a row take
    // part, which gives the same pairs as a graph over every key.
    void external_path_delays() {
        k.path_delays.clear();
        // Sorted and unique, so that the position of a key found by bisection can serve as its
        // node number.
        std::vector<size_t> input_keys, output_keys;
        for (const KernelExternal& e : k.externals) {
            input_keys.push_back(e.key);
            output_keys.push_back(e.key);
        }
        for (const KernelMonitor& m : k.monitors) output_keys.push_back(m.key);
        for (auto* keys : {&input_keys, &output_keys}) {
            std::sort(keys->begin(), keys->end());
            keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
        }
        std::vector<size_t> base(k.instances.size());
        size_t nodes = 0;
        for (size_t i = 0; i < k.instances.size(); ++i) {
            // Each instance takes one node per input followed by one per output. Sizes 2 and 3
            // give bases 0 and 4, and the external input keys start at node 10.
            base[i] = nodes;
            nodes += 2 * k.instances[i].size;
        }
        const size_t input_base = nodes, output_base = nodes + input_keys.size();
        nodes = output_base + output_keys.size();
        auto input_node = [&](size_t key) {
            return input_base + size_t(std::lower_bound(input_keys.begin(), input_keys.end(), key) - input_keys.begin());
        };
        auto output_node = [&](size_t key) {
            return output_base +
                   size_t(std::lower_bound(output_keys.begin(), output_keys.end(), key) - output_keys.begin());
        };
        std::vector<std::vector<std::pair<size_t, uint64_t>>> edges(nodes);
        for (size_t i = 0; i < k.instances.size(); ++i) {
            const KernelInstance& inst = k.instances[i];
            // These weights already contain the port delays, so the connections between instances
            // cost nothing; adding the delays there would count them twice.
            for (const KernelPath& p : effective[i]) edges[base[i] + p.input].push_back({base[i] + inst.size + p.output, p.delay});
            for (const KernelConnection& c : inst.connections)
                if (!inst.silent[c.output]) edges[base[i] + inst.size + c.output].push_back({base[c.target] + c.port, 0});
        }
        for (const KernelExternal& e : k.externals) {
            // An external row works both ways: its key feeds the input side of the port, and the
            // output side of the port leads back to the key.
            edges[input_node(e.key)].push_back({base[e.instance] + e.port, 0});
            edges[base[e.instance] + k.instances[e.instance].size + e.port].push_back({output_node(e.key), 0});
        }
        for (const KernelMonitor& m : k.monitors) {
            // An outgoing monitor taps the output node of the port, another one the input node.
            const size_t from = base[m.instance] + (m.outgoing ? k.instances[m.instance].size : 0) + m.port;
            edges[from].push_back({output_node(m.key), 0});
        }
        // Not cleared between keys: a distance is read only once the reached flag of its node is
        // set for the current key.
        std::vector<uint64_t> distance(nodes);
        std::vector<bool> reached(nodes), done(nodes);
        using Item = std::pair<uint64_t, size_t>;
        for (size_t key : input_keys) {
            std::fill(reached.begin(), reached.end(), false);
            std::fill(done.begin(), done.end(), false);
            std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
            const size_t start = input_node(key);
            distance[start] = 0;
            reached[start] = true;
            queue.push({0, start});
            while (!queue.empty()) {
                const auto [d, node] = queue.top();
                queue.pop();
                // A node is queued again each time a shorter way to it turns up. The first copy
                // taken out has the smallest delay, and later ones are skipped.
                if (done[node]) continue;
                done[node] = true;
                for (const auto& [next, weight] : edges[node]) {
                    const uint64_t candidate = saturating_sum(d, weight);
                    // The flag keeps an unreached node apart from one whose sum was clamped to the
                    // largest value, so a saturated path is still recorded.
                    if (!reached[next] || candidate < distance[next]) {
                        reached[next] = true;
                        distance[next] = candidate;
                        queue.push({candidate, next});
                    }
                }
            }
            // A pair that is absent from the result means that no path joins the two keys.
            for (size_t out : output_keys)
                if (reached[output_node(out)]) k.path_delays.push_back({key, out, distance[output_node(out)]});
        }
    }
};

}  // namespace

// Empties the signal history but keeps delays and offsets, so the line can start again without a
// new layout.
void KernelDelayLine::clear() {
    std::fill(store.begin(), store.end(), KernelComplex(0.0, 0.0));
    std::fill(positions.begin(), positions.end(), 0);
}

// Packs the ring buffers of all ports into one store. A port with delay d gets d + 1 slots and an
// undelayed port none: delays 3, 0, 2 give offsets 0, 4, 4 and 7 slots. After false the line needs
// another successful layout before use.
bool KernelDelayLine::layout(const std::vector<uint64_t>& port_delays) {
    delays = port_delays;
    offsets.assign(delays.size(), 0);
    positions.assign(delays.size(), 0);
    const uint64_t limit = uint64_t(std::numeric_limits<ptrdiff_t>::max()) / sizeof(KernelComplex);
    uint64_t total = 0;
    for (size_t p = 0; p < delays.size(); ++p) {
        offsets[p] = size_t(total);
        if (delays[p] == 0) continue;
        // The first test guarantees that the subtraction in the second cannot wrap below zero, and
        // together they keep the total within the limit.
        if (delays[p] >= limit || total > limit - delays[p] - 1) return false;
        total += delays[p] + 1;
    }
    store.assign(size_t(total), KernelComplex(0.0, 0.0));
    return true;
}

std::string loop_member_text(const std::vector<size_t>& members) {
    std::string text;
    for (size_t m = 0; m < members.size(); ++m) {
        if (m) text += ", ";
        text += std::to_string(members[m]);
    }
    return text;
}

// Looks for a path of at least one edge, so a node reaches itself only through a cycle. The
// explicit stack avoids deep recursion on large circuits.
bool graph_reaches(const std::vector<std::vector<size_t>>& successors, size_t from, size_t to) {
    std::vector<bool> visited(successors.size(), false);
    std::vector<size_t> stack{from};
    while (!stack.empty()) {
        const size_t node = stack.back();
        stack.pop_back();
        for (size_t next : successors[node]) {
            if (next == to) return true;
            if (!visited[next]) {
                visited[next] = true;
                stack.push_back(next);
            }
        }
    }
    return false;
}

// Tarjan's algorithm with its own stack of frames, each holding a node and the next edge to look
// at. Components are completed consumers first, hence the reversal at the end. Edges 0 to 1, 1 to
// 2 and 2 to 1 give {0}, then {1, 2}.
std::vector<std::vector<size_t>> strongly_connected_order(const std::vector<std::vector<size_t>>& successors) {
    const size_t n = successors.size();
    std::vector<int64_t> index(n, -1), lowlink(n, 0);
    std::vector<bool> on_stack(n, false);
    std::vector<size_t> stack;
    std::vector<std::pair<size_t, size_t>> frames;
    std::vector<std::vector<size_t>> components;
    int64_t counter = 0;
    for (size_t v = 0; v < n; ++v) {
        if (index[v] != -1) continue;
        index[v] = lowlink[v] = counter++;
        stack.push_back(v);
        on_stack[v] = true;
        frames.push_back({v, 0});
        while (!frames.empty()) {
            // These are references into the frame vector, and adding a frame may move its storage.
            // That is why the loop breaks straight after the push and the node is copied before
            // the pop.
            auto& [w, e] = frames.back();
            bool descended = false;
            while (e < successors[w].size()) {
                const size_t x = successors[w][e++];
                if (index[x] == -1) {
                    index[x] = lowlink[x] = counter++;
                    stack.push_back(x);
                    on_stack[x] = true;
                    frames.push_back({x, 0});
                    descended = true;
                    break;
                }
                // Nodes that have left the stack belong to a finished component; counting them
                // would join components that are not mutually reachable.
                if (on_stack[x]) lowlink[w] = std::min(lowlink[w], index[x]);
            }
            if (descended) continue;
            const size_t node = w;
            frames.pop_back();
            // Does what the return from a recursive call would do: the parent learns how far back
            // its child can reach.
            if (!frames.empty()) lowlink[frames.back().first] = std::min(lowlink[frames.back().first], lowlink[node]);
            // The node reaches nothing older on the stack, so it and what lies above it form one
            // component.
            if (lowlink[node] == index[node]) {
                std::vector<size_t> component;
                size_t popped;
                do {
                    popped = stack.back();
                    stack.pop_back();
                    on_stack[popped] = false;
                    component.push_back(popped);
                } while (popped != node);
                std::reverse(component.begin(), component.end());
                components.push_back(std::move(component));
            }
        }
    }
    std::reverse(components.begin(), components.end());
    return components;
}

// Finds outputs that can carry no signal by repeated sweeps. It starts with none marked and only
// adds marks, so it must end. Two outputs that wait for each other stay unmarked, as neither can
// be shown silent first.
std::vector<std::vector<bool>> CircuitKernel::find_silent_outputs(bool externals_silent) const {
    const size_t count = instances.size();
    std::vector<std::vector<KernelPortRef>> driver(count);
    std::vector<std::vector<bool>> active(count), silent(count);
    for (size_t i = 0; i < count; ++i) {
        driver[i].assign(instances[i].size, KernelPortRef{});
        active[i].assign(instances[i].size, false);
        silent[i].assign(instances[i].size, false);
    }
    // Unlike the planner's table this one includes delayed outputs, since a delay postpones a
    // signal but does not remove it.
    for (size_t s = 0; s < count; ++s)
        for (const KernelConnection& c : instances[s].connections) driver[c.target][c.port] = {s, c.output};
    if (!externals_silent)
        for (const KernelExternal& e : externals) active[e.instance][e.port] = true;
    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t i = 0; i < count; ++i) {
            const KernelInstance& inst = instances[i];
            for (size_t o = 0; o < inst.size; ++o) {
                // An output without the activated flag is never marked, whatever its inputs do.
                if (silent[i][o] || !inst.activated[o]) continue;
                bool all_silent = true;
                // An activated output with an empty input list passes this loop untouched and is
                // silent from the first sweep.
                for (size_t p : inst.activation_inputs[o]) {
                    const KernelPortRef d = driver[i][p];
                    // An input counts as quiet if no external signal enters it and it has either
                    // no driver or a silent one.
                    if (active[i][p] || (d.valid() && !silent[d.instance][d.port])) {
                        all_silent = false;
                        break;
                    }
                }
                if (all_silent) {
                    silent[i][o] = true;
                    changed = true;
                }
            }
        }
    }
    return silent;
}

// Turns the plan into flat lists of pointers for stepping and collects the instances that can be
// run in a single call. The lists point into the instances and their buffers, so this must run
// again if either is moved.
void CircuitKernel::fuse_members() {
    output_reads.clear();
    propagate_copies.clear();
    line_pushes.clear();
    members.clear();
    for (KernelInstance& inst : instances) {
        if (!inst.has_delays()) continue;
        for (size_t j = 0; j < inst.size; ++j) {
            // An input line stores what arrives at the port, an output line what the body
            // produces; the port output is then read back from the line.
            if (inst.input_delays[j] > 0) line_pushes.push_back({&inst.input_line, j, inst.port_inputs + j});
            if (inst.output_delays[j] > 0) {
                line_pushes.push_back({&inst.output_line, j, inst.body_outputs + j});
                KernelComplex factor(1.0, 0.0);
                // Tells a port without a mode factor from one whose factor happens to be 1.
                bool has_factor = false;
                for (const auto& [port, f] : inst.mode_factors)
                    if (port == j) {
                        factor = f;
                        has_factor = true;
                    }
                output_reads.push_back({&inst.output_line, j, inst.port_outputs + j, factor, has_factor});
            }
        }
    }
    for (const KernelLoopEdge& e : line_propagate)
        propagate_copies.push_back(
            {instances[e.source].port_outputs + e.source_port, instances[e.target].port_inputs + e.target_port});
    std::vector<size_t> unit_count(instances.size(), 0);
    for (const KernelUnit& unit : units) ++unit_count[unit.instance];
    std::vector<bool> fused(instances.size(), false);
    for (ScheduleEntry& entry : schedule) {
        entry.fused_member = kernel_none;
        if (!fuse || entry.is_loop || entry.units.size() != 1) continue;
        const KernelUnit& unit = units[entry.units[0]];
        KernelInstance& inst = instances[unit.instance];
        // Fusing requires that one call does the whole step: a single unit that also commits, a
        // native entry function, and no mode factors to apply around it.
        if (!unit.commits || !unit.last || unit_count[unit.instance] != 1 || !inst.native() ||
            !inst.mode_factors.empty())
            continue;
        FusedMember member;
        member.instance = unit.instance;
        member.size = inst.size;
        member.entry = inst.entry;
        member.context = inst.context;
        member.state = inst.state;
        member.cstate = inst.cstate;
        const bool input_delayed =
            std::any_of(inst.input_delays.begin(), inst.input_delays.end(), [](uint64_t d) { return d > 0; });
        const bool output_delayed =
            std::any_of(inst.output_delays.begin(), inst.output_delays.end(), [](uint64_t d) { return d > 0; });
        // Without delays on a side, the body works directly on the port buffers and no copies are
        // needed there.
        member.body_inputs = input_delayed ? inst.body_inputs : inst.port_inputs;
        member.body_outputs = output_delayed ? inst.body_outputs : inst.port_outputs;
        if (input_delayed)
            for (size_t i = 0; i < inst.size; ++i) {
                // When some inputs are delayed the body has its own buffer, and the undelayed
                // ports must be copied into it too.
                if (inst.input_delays[i] == 0)
                    member.input_copies.push_back({inst.port_inputs + i, inst.body_inputs + i});
                else
                    member.input_reads.push_back({&inst.input_line, i, inst.body_inputs + i});
            }
        // Delayed outputs are left out because output_reads fills their port values from the line.
        if (output_delayed)
            for (size_t i = 0; i < inst.size; ++i)
                if (inst.output_delays[i] == 0)
                    member.output_copies.push_back({inst.body_outputs + i, inst.port_outputs + i});
        // Added after the copies from body to port, since these read the port values that those
        // have just written.
        for (const KernelConnection& c : unit.connections)
            member.output_copies.push_back({inst.port_outputs + c.output, instances[c.target].port_inputs + c.port});
        const bool body_finite =
            !inst.body_direct.empty() && std::all_of(inst.body_direct.begin(), inst.body_direct.end(),
                                                     [](double x) { return std::isfinite(x); });
        const bool undelayed =
            std::all_of(inst.paths.begin(), inst.paths.end(), [](const KernelPath& p) { return p.delay == 0; });
        // A stateless instance with a finite matrix and no delayed path is fully described by that
        // matrix, so its outputs are a plain product and the entry function can be bypassed.
        member.applied = inst.stateless && body_finite && undelayed && inst.size > 0;
        if (member.applied) {
            const size_t columns = 2 * inst.size;
            const std::vector<double>& b = inst.body_direct;
            for (size_t i = 0; i < inst.size; ++i)
                for (size_t o = 0; o < inst.size; ++o) {
                    const KernelAppliedEntry e{i, o, b[2 * o * columns + 2 * i], b[2 * o * columns + 2 * i + 1],
                                               b[(2 * o + 1) * columns + 2 * i], b[(2 * o + 1) * columns + 2 * i + 1]};
                    // Blocks of zeros are dropped, so the work follows the number of coupled port
                    // pairs and not the square of the port count.
                    if (e.a != 0.0 || e.b != 0.0 || e.c != 0.0 || e.d != 0.0) member.applied_entries.push_back(e);
                }
        }
        // The cast relies on the entry function: the context is taken as a TimeDomainModel only
        // when that function is the model's own native step.
        if (!member.applied && member.entry == &time_domain_model_native_step)
            member.model = static_cast<TimeDomainModel*>(member.context);
        entry.fused_member = members.size();
        fused[unit.instance] = true;
        members.push_back(std::move(member));
    }
    plain.clear();
    for (size_t i = 0; i < instances.size(); ++i)
        if (!fused[i]) plain.push_back(i);
    // Runs parallel to the schedule, with kernel_none for entries that were not fused.
    schedule_members.clear();
    for (const ScheduleEntry& entry : schedule) schedule_members.push_back(entry.fused_member);
}

// Runs the planning steps in the order their data require. Units are merged before connections and
// schedule refer to them, commit flags need the schedule, and the direct terms must be converted
// before the loops are factorized. On false the error text is set and the plan is left half built,
// so it must not be run.
bool CircuitKernel::plan_builder(std::string& error) {
    KernelPlanner planner(*this);
    const auto silent = find_silent_outputs(false);
    // Set before the planner starts, because drivers, dependencies and units all skip silent
    // outputs.
    for (size_t i = 0; i < instances.size(); ++i) instances[i].silent = silent[i];
    planner.drivers_and_lines();
    planner.zero_delay_dependencies();
    planner.make_units();
    planner.merge_units();
    planner.unit_connections();
    planner.make_schedule();
    planner.commit_flags();
    if (!planner.direct_terms(error)) return false;
    if (!planner.loops(error)) return false;
    planner.external_path_delays();
    // Reads the commit flags and the saved body matrices, so it has to come after both have been
    // settled.
    fuse_members();
    plan_blocks();
    return true;
}

}  // namespace velt
