// The corner points of a Manhattan polyline between two centres through waypoints: every segment
// horizontal or vertical, collinear moves merged, U-turns stepped sideways.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "core/units.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"

namespace kelvara {

namespace {

constexpr int manhattan_free_axis = -1;

// An axis argument: 1 or more means y, 0 x, a negative value free.
bool manhattan_axis(PyObject* object, int& out) {
    const long value = PyLong_AsLong(object);
    // PyLong_AsLong returns -1 both on failure and for a genuine -1, so the pending error tells
    // them apart; a plain -1 goes on to mean free.
    if (value == -1 && PyErr_Occurred()) return false;
    out = value < 0 ? manhattan_free_axis : value >= 1 ? 1 : 0;
    return true;
}

// The sum is taken in 128 bits because two large coordinates of the same sign can overflow
// int64_t. Division truncates toward zero, so -3 and 0 give -1.
int64_t manhattan_halfway(int64_t a, int64_t b) { return int64_t((__int128(a) + b) / 2); }

std::string manhattan_point_text(const velt::IntVec2& point) {
    return "(" + velt::format_g(velt::times_user_unit(point[0])) + ", " +
           velt::format_g(velt::times_user_unit(point[1])) + ")";
}

// The corner list given as coordinate values, alternately the new x or the new y of a running
// point; `axis` receives the axis of the first move.
std::vector<velt::IntVec2> manhattan_corners(const velt::IntVec2& s, const velt::IntVec2& e, int a1, int a2,
                                             const std::vector<int64_t>& values, int& axis) {
    std::vector<velt::IntVec2> corners;
    corners.reserve(values.size() + 1);
    // With just the end axis fixed, the list is read backwards from e, so the last value lies next
    // to the end. For s = (0, 0), e = (10, 10), a2 = 0 and values {5} this pushes (5, 10), then
    // (5, 0), and reverses them into travel order.
    if (a1 == manhattan_free_axis && a2 != manhattan_free_axis) {
        velt::IntVec2 p = e;
        int a = a2;
        for (auto v = values.rbegin(); v != values.rend(); ++v) {
            p[a] = *v;
            corners.push_back(p);
            a = 1 - a;
        }
        p[a] = s[a];
        corners.push_back(p);
        std::reverse(corners.begin(), corners.end());
        axis = a2;
        return corners;
    }
    int a = a1;
    // A free start axis is inferred. Without values the first move is along y when s and e share
    // x, otherwise along x. With values, a first value equal to the y of s counts as a y: that
    // move is empty and the next value is an x.
    if (a == manhattan_free_axis) a = values.empty() ? (s[0] == e[0] ? 1 : 0) : (values.front() == s[1] ? 1 : 0);
    axis = a;
    velt::IntVec2 p = s;
    for (int64_t v : values) {
        p[a] = v;
        corners.push_back(p);
        a = 1 - a;
    }
    p[a] = e[a];
    corners.push_back(p);
    return corners;
}

// Walks the corners from the first output point; false when a skipped-point warning raised.
bool manhattan_walk(std::vector<velt::IntVec2>& output, const std::vector<velt::IntVec2>& corners, int axis) {
    // c is the running point, a the axis of the latest move and d its sign, 0 while there is
    // nothing to reverse. A corner is reached by moving along a first and then across, so a
    // diagonal corner becomes an L.
    velt::IntVec2 c = output.front();
    int a = axis;
    int d = 0;
    for (const velt::IntVec2& q : corners) {
        if (c[a] != q[a]) {
            const int n = q[a] > c[a] ? 1 : -1;
            if (n + d == 0) {
                const int b = 1 - a;
                // With no sideways offset the U-turn cannot be stepped around, so the last point
                // is pulled back: (0, 0), (10, 0) followed by (4, 0) becomes (0, 0), (4, 0), with
                // a warning about (10, 0).
                if (c[b] == q[b]) {
                    const std::string text = "Skipped point " + manhattan_point_text(output.back()) + " from route";
                    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 2) < 0) return false;
                    c[a] = q[a];
                    output.back() = c;
                    // The shortened segment may now point the other way or have no length, so its
                    // sign is worked out again from the point before it.
                    const int64_t before = output.size() > 1 ? output[output.size() - 2][a] : c[a];
                    d = c[a] > before ? 1 : c[a] < before ? -1 : 0;
                } else {
                    // Going across first avoids the reversal: from (10, 0) after a move in +x, the
                    // corner (4, 5) is reached through (10, 5).
                    c[b] = q[b];
                    output.push_back(c);
                    c[a] = q[a];
                    output.push_back(c);
                    d = n;
                }
            } else {
                c[a] = q[a];
                // Going on in the same direction stretches the last segment by overwriting its
                // end. The first output point is the fixed start and must survive.
                if (output.size() == 1)
                    output.push_back(c);
                else
                    output.back() = c;
                d = n;
            }
        }
        const int b = 1 - a;
        if (c[b] != q[b]) {
            d = q[b] > c[b] ? 1 : -1;
            c[b] = q[b];
            a = b;
            output.push_back(c);
        }
    }
    return true;
}

// _manhatan_path(center1, center2, start_axis, end_axis, waypoints)
PyObject* manhattan_path_function(PyObject*, PyObject* args) {
    if (!expect_arguments(args, 5, "Expected 5 arguments.")) return nullptr;
    KELVARA_TRY
    velt::IntVec2 s, e;
    if (!parse_database_point(PyTuple_GET_ITEM(args, 0), "center1", true, s) ||
        !parse_database_point(PyTuple_GET_ITEM(args, 1), "center2", true, e))
        return nullptr;
    int a1 = manhattan_free_axis, a2 = manhattan_free_axis;
    if (!manhattan_axis(PyTuple_GET_ITEM(args, 2), a1) || !manhattan_axis(PyTuple_GET_ITEM(args, 3), a2))
        return nullptr;

    PyObject* waypoints = PyTuple_GET_ITEM(args, 4);
    std::vector<double> numbers;
    std::vector<velt::IntVec2> corners;
    int axis = a1;
    if (parse_real_sequence(waypoints, "waypoints", true, numbers)) {
        std::vector<int64_t> values(numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i)
            if (!to_database_checked(numbers[i], values[i])) return nullptr;
        corners = manhattan_corners(s, e, a1, a2, values, axis);
    } else {
        // The argument was not a list of numbers; that error is dropped so that the one reported
        // comes from reading it as points.
        PyErr_Clear();
        if (!parse_database_points(waypoints, "waypoints", true, corners)) return nullptr;
        if (a1 == manhattan_free_axis && a2 == manhattan_free_axis) axis = !corners.empty() && corners.front()[0] == s[0] ? 1 : 0;
    }

    std::vector<velt::IntVec2> output;
    // The walk fixes the axis of its first move, so an end axis alone is honoured by walking from
    // e back to s and reversing the result.
    if (a1 == manhattan_free_axis && a2 != manhattan_free_axis) {
        output.push_back(e);
        std::reverse(corners.begin(), corners.end());
        corners.push_back(s);
        if (!manhattan_walk(output, corners, a2)) return nullptr;
        std::reverse(output.begin(), output.end());
    } else {
        output.push_back(s);
        if (a2 != manhattan_free_axis) {
            // `last` can refer into corners, so it must be read before the push_back below, which
            // may reallocate.
            const velt::IntVec2& last = corners.empty() ? s : corners.back();
            velt::IntVec2 middle = e;
            // Stopping halfway leaves a final move along a2: from (0, 0) to (10, 6) with a2 = 0,
            // middle is (5, 6).
            middle[a2] = manhattan_halfway(e[a2], last[a2]);
            corners.push_back(middle);
        }
        corners.push_back(e);
        if (!manhattan_walk(output, corners, axis)) return nullptr;
    }

    std::vector<velt::RealVec2> points;
    points.reserve(output.size());
    for (const velt::IntVec2& p : output)
        points.push_back({velt::times_user_unit(p[0]), velt::times_user_unit(p[1])});
    return points_to_numpy(points);
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_manhattan_path(
    PyMethodDef{"_manhatan_path", manhattan_path_function, METH_VARARGS, "_manhatan_path(*args)\n\nInternal use."});

}  // namespace

}  // namespace kelvara
