// Cost of the walks through a component hierarchy that visit shared cells.
// Built with -DKELVARA_BENCHMARKS=ON; run build/benchmark_hierarchy_walks.
//
// - Equality with an equal copy, the reference-cycle search and the emptiness test on hierarchies
//   where each level places 10 references to the 2 cells of the level below (10^depth paths at
//   depth `depth`, 2 * depth + 2 distinct components). Each is measured against a linear
//   baseline in the same run: the dependency walk of the same hierarchy, which visits every
//   distinct component once. Their time must follow the distinct components, not the paths.
// - A query [marker, "P.*"] over 10^4 references: each pattern compiled once per query; the
//   cost per visited reference is reported against the placed ports of every reference.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/name_pattern.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace {

using Clock = std::chrono::steady_clock;
using velt::Component;

template <class F>
double best_seconds(int runs, int calls, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        auto start = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
    }
    return best;
}

// "a3" for prefix 'a' and level 3.
std::string level_name(char prefix, int level) {
    std::string name(1, prefix);
    name += std::to_string(level);
    return name;
}

std::shared_ptr<Component> make(const std::string& name, const std::shared_ptr<velt::Technology>& technology) {
    return std::make_shared<Component>(name, technology);
}

// The top of a hierarchy `depth` levels deep; with `filled` the two bottom cells hold a rectangle.
std::shared_ptr<Component> shared_cells(int depth, bool filled) {
    auto technology = std::make_shared<velt::Technology>();
    std::shared_ptr<Component> cells[2] = {make("c0", technology), make("c1", technology)};
    if (filled)
        for (auto& cell : cells)
            cell->structures[{1, 0}].push_back(std::make_shared<velt::Rectangle>(velt::IntBox{{0, 0}, {10, 10}}, 0.0));
    for (int level = 1; level <= depth; ++level) {
        std::shared_ptr<Component> next[2] = {make(level_name('a', level), technology),
                                              make(level_name('b', level), technology)};
        for (auto& parent : next)
            for (int i = 0; i < 10; ++i) {
                auto reference = std::make_shared<velt::Reference>(cells[i % 2]);
                reference->origin = {int64_t(i) * 1000, 0};
                parent->references.push_back(reference);
            }
        cells[0] = next[0];
        cells[1] = next[1];
    }
    auto top = make("top", technology);
    top->references.push_back(std::make_shared<velt::Reference>(cells[0]));
    top->references.push_back(std::make_shared<velt::Reference>(cells[1]));
    return top;
}

int walks() {
    int status = 0;
    std::printf("hierarchy walks: microseconds per distinct component (ratio to the dependency walk)\n");
    std::printf("  %5s %9s %12s %22s %22s %22s\n", "depth", "cells", "paths", "equal copy", "cycle search",
                "is_empty");
    double first_ratio[3] = {0, 0, 0}, last_ratio[3] = {0, 0, 0};
    for (int depth : {2, 4, 8, 16, 32}) {
        auto a = shared_cells(depth, true), b = shared_cells(depth, true), hollow = shared_cells(depth, false);
        const double cells = 2.0 * depth + 3;
        const double baseline = best_seconds(5, 20, [&] { (void)a->dependencies(); });
        bool ok = true;
        const double times[3] = {
            best_seconds(5, 20, [&] { ok = ok && *a == *b; }),
            best_seconds(5, 20, [&] { ok = ok && !a->detect_dependency_cycle(); }),
            best_seconds(5, 20, [&] { ok = ok && hollow->is_empty(false); }),
        };
        if (!ok) {
            std::printf("  wrong result at depth %d\n", depth);
            status = 1;
        }
        std::printf("  %5d %9.0f %12.0e", depth, cells, 2.0 * 10.0 * std::pow(10.0, depth - 1));
        for (int k = 0; k < 3; ++k) {
            const double ratio = times[k] / baseline;
            if (depth == 2) first_ratio[k] = ratio;
            last_ratio[k] = ratio;
            std::printf(" %12.3f (%6.1fx)", times[k] / cells * 1e6, ratio);
        }
        std::printf("\n");
    }
    const char* names[3] = {"equal copy", "cycle search", "is_empty"};
    const double allowed[3] = {4.0, 4.0, 4.0};
    for (int k = 0; k < 3; ++k) {
        const double growth = last_ratio[k] / first_ratio[k];
        std::printf("  %s: ratio to the baseline at depth 32 / at depth 2: %.2f (%s)\n", names[k], growth,
                    growth < allowed[k] ? "follows the distinct components" : "TOO STEEP");
        if (growth >= allowed[k]) status = 1;
    }
    return status;
}

int query() {
    const int count = 10000;
    auto technology = std::make_shared<velt::Technology>();
    auto spec = std::make_shared<velt::PortSpec>();
    spec->width = 500;
    auto leaf = make("leaf", technology);
    for (int i = 0; i < 4; ++i)
        leaf->ports["P" + std::to_string(i)] =
            std::make_shared<velt::Port>(velt::IntVec2{0, int64_t(i) * 1000}, 0.0, spec, false, false, 0);
    leaf->ports["Q"] = std::make_shared<velt::Port>(velt::IntVec2{0, -1000}, 0.0, spec, false, false, 0);
    auto top = make("top", technology);
    for (int i = 0; i < count; ++i) {
        auto reference = std::make_shared<velt::Reference>(leaf);
        reference->origin = {int64_t(i) * 10000, 0};
        reference->rotation = 90.0 * (i % 4);
        top->references.push_back(reference);
    }
    velt::ErrorHandler error;
    size_t selected = 0;
    const double compile = best_seconds(5, 100, [&] {
        velt::QuerySpec q{velt::QueryEntry::marker(), {velt::NamePattern::compile("P.*", error), -1}};
    });
    const double walk = best_seconds(5, 3, [&] {
        velt::QuerySpec q{velt::QueryEntry::marker(), {velt::NamePattern::compile("P.*", error), -1}};
        std::vector<std::shared_ptr<velt::Port>> ports;
        std::vector<std::shared_ptr<velt::Port3D>> ports3d;
        std::vector<std::shared_ptr<velt::Terminal>> terminals;
        top->query(q.begin(), q.end(), ports, ports3d, terminals, error);
        selected = ports.size();
    });
    const double baseline = best_seconds(5, 3, [&] {
        size_t placed = 0;
        velt::ErrorHandler placing;
        for (const auto& reference : top->references) placed += reference->get_all_ports(placing).size();
        if (placed == 0) std::printf("nothing placed\n");
    });
    std::printf("query [marker, \"P.*\"] over %d references (%zu ports selected)\n", count, selected);
    std::printf("  patterns compiled per query: 1 (%.2f us)\n", compile * 1e6);
    std::printf("  per visited reference: %.3f us; placed ports of every reference: %.3f us (ratio %.2f)\n",
                walk / count * 1e6, baseline / count * 1e6, walk / baseline);
    if (selected != size_t(4 * count) || error.level != 0) {
        std::printf("  wrong selection\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    int status = walks();
    status |= query();
    return status;
}
