// Closedness test and PLY writing of large closed meshes, and the angled extrusion of many
// rectangles. Built with -DKELVARA_BENCHMARKS=ON; benchmarks/bench_solids.py runs it and compares
// with trimesh. Prints CSV rows: task, size, seconds, and a note.
//
//     build/benchmark_solids <folder for the PLY file>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "core/config.h"
#include "geometry/polygon.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A torus of m by n quads (2 m n triangles), the same as bench_solids.py builds for trimesh.
velt::Polyhedron torus(int m, int n) {
    velt::Polyhedron mesh;
    const double pi = 3.141592653589793;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            // Vertices are stored row by row, j fastest, which is the order the index function
            // below relies on.
            const double u = 2 * pi * i / m, v = 2 * pi * j / n;
            // Distance from the z axis: 700000 at the inner side of the tube, 1300000 at the
            // outer.
            const double r = 1e6 + 3e5 * std::cos(v);
            mesh.vertices.push_back({std::llround(r * std::cos(u)), std::llround(r * std::sin(u)),
                                     std::llround(3e5 * std::sin(v))});
        }
    // The remainders join the last row and column to the first. For 250 by 200, index(250, 0) is 0
    // and index(249, 200) is 49800. Without them the indices would miss the seam and the mesh
    // would not close.
    auto index = [&](int i, int j) { return uint64_t((i % m) * n + (j % n)); };
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            // Both triangles of a quad run counterclockwise seen from outside and cross their
            // shared diagonal in opposite directions, as neighbouring quads do along their common
            // edges.
            mesh.triangles.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
            mesh.triangles.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
        }
    return mesh;
}

// Returns the shortest of the runs. The callable is run `repeat` times, so it must bear
// repetition, and whatever it stores through captures is left from the last run.
template <class F>
double best_of(F&& f, int repeat = 3) {
    double best = 1e300;
    for (int k = 0; k < repeat; ++k) {
        auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    std::printf("task,size,seconds,note\n");
    // These sizes give 100000 and 1000000 triangles.
    for (auto [m, n] : {std::pair{250, 200}, std::pair{1000, 500}}) {
        velt::Polyhedron mesh = torus(m, n);
        bool closed = false;
        const double time = best_of([&] { closed = mesh.is_closed(); });
        std::printf("is_closed,%zu,%.6f,%s\n", mesh.triangles.size(), time, closed ? "closed" : "OPEN");
        // The row is printed first, so the output shows which size failed before the exit code
        // reports it.
        if (!closed) return 1;
    }
    {
        velt::Polyhedron mesh = torus(1000, 500);
        std::string path = (folder / "benchmark_solids.ply").string();
        bool written = false;
        const double time = best_of([&] { written = mesh.write_ply(path); }, 1);
        // The size has to be read before the file is removed. The existence check matters because
        // file_size throws for a missing file; here that case gives 0.
        const auto size = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
        std::filesystem::remove(path);
        std::printf("write_ply,%zu,%.6f,%ju bytes\n", mesh.triangles.size(), time, uintmax_t(size));
        // Checked only after the removal, so a failed write leaves no partial file behind.
        if (!written) return 1;
    }
    {
        // 1000 rectangles of 1 by 2 user units, 10 degree sidewalls over 0.22, reference on top.
        std::vector<velt::Polygon> rectangles;
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 25; ++j) {
                // A pitch of 500000 leaves gaps of 400000 in x and 300000 in y. A 10 degree wall
                // 22000 high shifts an edge by only about 3879, so neighbours stay apart and no
                // rectangle collapses.
                const int64_t x = i * 500000, y = j * 500000;
                rectangles.emplace_back(velt::Ring{{{x, y}}, {{x + 100000, y}}, {{x + 100000, y + 200000}}, {{x, y + 200000}}});
            }
        velt::ExtrusionSpec spec;
        spec.media.media[0] = std::make_shared<velt::Medium>();
        spec.limits = {0, 22000};
        spec.sidewall_angle = 10;
        spec.reference = 22000;
        velt::ErrorHandler error;
        std::vector<std::shared_ptr<velt::Structure3D>> solids;
        // From the second run on, the assignment also releases the previous solids inside the
        // timed region; the first run has none to release.
        const double time = best_of([&] { solids = spec.extrude(rectangles, 0, 0, error); });
        size_t meshes = 0, heights = 0;
        for (const auto& solid : solids) {
            // Solids of other kinds still count in the printed total, but not as meshes. This
            // check is also what makes the static_cast below valid.
            if (solid->kind != velt::Structure3D::PolyhedronKind) continue;
            ++meshes;
            std::set<int64_t> z;
            for (const auto& v : static_cast<const velt::Polyhedron&>(*solid).vertices) z.insert(v[2]);
            // The set keeps distinct heights, so a mesh with vertices only at its bottom and top
            // adds 2.
            heights += z.size();
        }
        // Both averages divide by the number of rectangles, not meshes: 1000 meshes of two levels
        // each print 1.00 and 2.00.
        std::printf("extrude,%zu,%.6f,%zu solids; %.2f lofted meshes and %.2f levels per polygon%s\n",
                    rectangles.size(), time, solids.size(), double(meshes) / rectangles.size(),
                    double(heights) / rectangles.size(), error.failed() ? "; ERROR" : "");
        if (error.failed()) return 1;
    }
    return 0;
}
