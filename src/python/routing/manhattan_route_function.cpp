// Manhattan routes between the two ports of a route component: straights, bends and S-bends made
// by Python factories and placed port to port, chosen by the relative position and direction of
// the ports alone (no search, no obstacles).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/config.h"
#include "core/units.h"
#include "geometry/shape_support.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "python/hierarchy/component_type.h"
#include "python/hierarchy/reference_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/routing/route_measures.h"
#include "technology/port_spec.h"

namespace kelvara {

namespace {

// Steps of the case analysis allowed for one leg of a route. A leg between two ports settles in a
// handful of steps; the bound only stops input whose steps would repeat without end.
constexpr int manhattan_step_limit = 256;

// Raised as a ValueError by both places that turn a direction into a quadrant: the step analysis
// and the choice of a waypoint angle.
constexpr char non_manhattan_message[] = "Internal routing received non-manhattan port direction.";

using RoutePort = std::shared_ptr<velt::Port>;
// Distances of the case analysis, wide enough that sums and multiples of coordinates never wrap.
using ManhattanWide = __int128;

enum class ManhattanSectionKind { straight, bend, s_bend };
enum class ManhattanSide { start, end };

// `object` holds a reference to the Python result for as long as the cache entry lives;
// `component` is the native object that references are built from.
struct ManhattanSection {
    PyRef object;
    std::shared_ptr<velt::Component> component;
};

int64_t manhattan_clamp(__int128 value) {
    constexpr __int128 high = INT64_MAX, low = INT64_MIN;
    return int64_t(value > high ? high : value < low ? low : value);
}

int64_t manhattan_clamp(double value) {
    // The negated comparison lets NaN land here too, where it gives 0. The limit 9.2e18 stays just
    // under 2^63, about 9.223e18, from which the cast would be undefined.
    if (!(value < 9.2e18)) return value != value ? 0 : INT64_MAX;
    if (value < -9.2e18) return INT64_MIN;
    return int64_t(value);
}

// The configured grid, read on every use: a factory may change it during a call.
int64_t manhattan_grid() { return std::max<int64_t>(int64_t(velt::config.grid), 1); }

// The state of one _route call: the route component, the names of its two ports, the factories
// with their keyword dictionaries and the sections they made.
struct ManhattanRoute {
    std::shared_ptr<velt::Component> component;
    std::string name1, name2;
    // These six pointers are borrowed from the argument tuple, so nothing here releases them.
    PyObject* straight_fn = nullptr;
    PyObject* straight_kwargs = nullptr;
    PyObject* bend_fn = nullptr;
    PyObject* bend_kwargs = nullptr;
    PyObject* s_bend_fn = nullptr;
    PyObject* s_bend_kwargs = nullptr;
    // The first key field separates the kinds, so a bend and a straight with equal numbers stay
    // apart. A std::map keeps its entries in place when others are added, which bend_left and
    // bend_right rely on.
    std::map<std::tuple<ManhattanSectionKind, int64_t, int64_t>, ManhattanSection> cache;
    int64_t radius = 0;
    const ManhattanSection* bend_left = nullptr;
    const ManhattanSection* bend_right = nullptr;

    // g × ceil(x / g), in double precision.
    ManhattanWide ceilg(double x) const {
        // Rounds toward positive infinity: with a grid of 5, 12 becomes 15 and -12 becomes -10.
        const double g = double(manhattan_grid());
        return manhattan_clamp(g * std::ceil(x / g));
    }

    // The section of `kind` with the given parameters, made by its factory on first use.
    const ManhattanSection* section(ManhattanSectionKind kind, int64_t a, int64_t b, double angle) {
        // Repeated parameters reuse one component instead of calling the factory again. The angle
        // is not part of the key, so a caller must encode it in `a`, as get_bend_section does.
        const auto key = std::make_tuple(kind, a, b);
        if (auto found = cache.find(key); found != cache.end()) return &found->second;
        PyObject* function = kind == ManhattanSectionKind::straight ? straight_fn : kind == ManhattanSectionKind::bend ? bend_fn : s_bend_fn;
        PyObject* kwargs = kind == ManhattanSectionKind::straight ? straight_kwargs
                           : kind == ManhattanSectionKind::bend   ? bend_kwargs
                                                         : s_bend_kwargs;
        const char* message = kind == ManhattanSectionKind::straight ? "Expected Component instance from 'straight_fn' call."
                              : kind == ManhattanSectionKind::bend   ? "Expected Component instance from 'bend_fn' call."
                                                            : "Expected Component instance from 's_bend_fn' call.";
        // Parameters are written into the dictionary itself, so a later call overwrites them while
        // other keywords stay as given. PyDict_SetItemString takes its own reference, so the local
        // one can be released.
        auto set_item = [kwargs](const char* name, double value) {
            PyRef number(PyFloat_FromDouble(value));
            return number && PyDict_SetItemString(kwargs, name, number.get()) == 0;
        };
        const bool set = kind == ManhattanSectionKind::bend     ? set_item("angle", angle)
                         : kind == ManhattanSectionKind::straight ? set_item("length", velt::to_user(a))
                                                         : set_item("length", velt::to_user(a)) &&
                                                               set_item("offset", velt::to_user(b));
        if (!set) return nullptr;
        PyRef no_arguments(PyTuple_New(0));
        if (!no_arguments) return nullptr;
        PyRef result(PyObject_Call(function, no_arguments.get(), kwargs));
        if (!result) return nullptr;
        if (!PyObject_TypeCheck(result.get(), &component_type)) {
            PyErr_SetString(PyExc_TypeError, message);
            return nullptr;
        }
        std::shared_ptr<velt::Component> made = share_of<velt::Component>(result.get());
        if (!made) {
            PyErr_SetString(PyExc_TypeError, message);
            return nullptr;
        }
        // A section that holds the route itself would make the hierarchy endless.
        if (made.get() == component.get() || made->dependencies().count(component.get()) != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Adding this component would create a dependency cycle.");
            return nullptr;
        }
        auto inserted = cache.emplace(key, ManhattanSection{std::move(result), std::move(made)});
        return &inserted.first->second;
    }

    const ManhattanSection* get_bend_section(double angle) {
        // The bit pattern serves as an exact integer key: two angles share a section only when
        // their doubles are identical.
        return section(ManhattanSectionKind::bend, std::bit_cast<int64_t>(angle), 0, angle);
    }

    // Places the section at one side: its entry port meets `port`, which becomes its exit port.
    bool place_route_section(const ManhattanSection& section, ManhattanSide side, RoutePort& port) {
        auto reference = std::make_shared<velt::Reference>(section.component);
        PyRef wrapper(reference_to_python(reference));
        // Checked before the push_back, so a failure here leaves the component's references
        // unchanged.
        if (!wrapper) return false;
        component->references.push_back(reference);
        const std::string& entry = side == ManhattanSide::start ? name1 : name2;
        const std::string& exit = side == ManhattanSide::start ? name2 : name1;
        velt::ErrorHandler error;
        if (!reference->connect(entry, *port, 0, error)) {
            raise_error_handler(error);
            // Returning false promises a pending Python error, so a general one is set when the
            // handler raised none.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_RuntimeError, "Unable to connect a route section to the route.");
            return false;
        }
        velt::ErrorHandler placing;
        std::vector<velt::Port> ports = reference->get_ports(exit, placing);
        if (raise_error_handler(placing)) return false;
        if (ports.size() != 1) {
            PyErr_Format(PyExc_RuntimeError, "Expected a port with name '%s' in route section.", exit.c_str());
            return false;
        }
        // The pointer is replaced and the old Port left alone, so other holders of it, such as the
        // waypoint in the main loop, keep their position.
        port = std::make_shared<velt::Port>(ports[0]);
        return true;
    }

    bool add_bend(const ManhattanSection* bend, ManhattanSide side, RoutePort& port) {
        return place_route_section(*bend, side, port);
    }

    // Straights shorter than one database unit place nothing.
    bool add_straight_section(ManhattanWide length, ManhattanSide side, RoutePort& port) {
        if (length < 1) return true;
        // Zero and negative lengths have already returned as success, which lets the case analysis
        // pass expressions such as r + aq without testing their sign.
        const ManhattanSection* straight = section(ManhattanSectionKind::straight, manhattan_clamp(length), 0, 0);
        return straight && place_route_section(*straight, side, port);
    }

    // S-bends go at the start side only; a length of 0 or less places nothing.
    bool add_s_bend_section(ManhattanWide length, ManhattanWide offset, RoutePort& port) {
        if (length <= 0) return true;
        const ManhattanSection* s_bend =
            section(ManhattanSectionKind::s_bend, manhattan_clamp(length), manhattan_clamp(offset), 0);
        return s_bend && place_route_section(*s_bend, ManhattanSide::start, port);
    }

    void set_extended(const std::string& name, bool value) {
        if (auto found = component->ports.find(name); found != component->ports.end()) found->second->extended = value;
    }

    bool build_manhattan_route(RoutePort a, RoutePort b, bool final, RoutePort& out_a, RoutePort& out_b);
    int manhattan_step(RoutePort& a, RoutePort& b, bool final, std::vector<std::pair<int, bool>>& edits);
};

// Quarter turns of a travel direction that is a multiple of 90 within 1e-16; -1 otherwise.
int manhattan_quadrant(double travel) {
    const double turns = std::round(travel / 90.0);
    // Negated so that NaN and infinite directions are refused as well. Doubles near 90 are about
    // 1.4e-14 apart, so for a nonzero multiple of 90 the tolerance amounts to exact equality.
    if (!(std::fabs(travel - turns * 90.0) < 1e-16)) return -1;
    // fmod keeps the sign, hence the shift afterwards: -90 gives -1 and then 3, while 450 gives 5
    // turns and then 1.
    const int64_t q = int64_t(std::fmod(turns, 4.0));
    return int((q % 4 + 4) % 4);
}

// Indexed by quadrant: 0 is +x, 1 is +y, 2 is -x and 3 is -y.
constexpr int64_t manhattan_unit_x[4] = {1, 0, -1, 0};
constexpr int64_t manhattan_unit_y[4] = {0, 1, 0, -1};

// Forward and leftward components of v in the frame of quadrant q.
ManhattanWide manhattan_forward(const velt::IntVec2& from, const velt::IntVec2& to, int q) {
    // Example for q = 1, heading +y: from (0, 0) to (3, 5) the forward part is 5 and the leftward
    // part is -3, meaning 3 to the right.
    const ManhattanWide dx = ManhattanWide(to[0]) - from[0], dy = ManhattanWide(to[1]) - from[1];
    return dx * manhattan_unit_x[q] + dy * manhattan_unit_y[q];
}
ManhattanWide manhattan_leftward(const velt::IntVec2& from, const velt::IntVec2& to, int q) {
    const ManhattanWide dx = ManhattanWide(to[0]) - from[0], dy = ManhattanWide(to[1]) - from[1];
    return -dx * manhattan_unit_y[q] + dy * manhattan_unit_x[q];
}
ManhattanWide manhattan_abs(ManhattanWide v) { return v < 0 ? -v : v; }
// |B − A| along the axis of quadrant q.
ManhattanWide manhattan_along_axis(const velt::IntVec2& a, const velt::IntVec2& b, int q) {
    return manhattan_abs(q % 2 == 0 ? ManhattanWide(b[0]) - a[0] : ManhattanWide(b[1]) - a[1]);
}

// An S-bend of two equal arcs of radius r with sideways offset m is sqrt(m × (4r - m)) long, and
// callers pass those two factors. The absolute values keep the root real when a factor is
// negative.
double manhattan_root(ManhattanWide x, ManhattanWide y) { return std::sqrt(std::fabs(double(x)) * std::fabs(double(y))); }

// Extended-flag edits recorded by the first step of a final leg: (which, value) where which is 1
// for name1, 2 for name2; applied when the rest of the leg succeeds.
constexpr int manhattan_edit_name1 = 1;
constexpr int manhattan_edit_name2 = 2;

// One step of the case analysis: -1 on failure (Python error pending), 0 when A and B are joined,
// 1 when the ports left over need another step.
int ManhattanRoute::manhattan_step(RoutePort& a, RoutePort& b, bool final, std::vector<std::pair<int, bool>>& edits) {
    const int qa = manhattan_quadrant(a->input_direction + 180.0);
    const int qb = manhattan_quadrant(b->input_direction + 180.0);
    if (qa < 0 || qb < 0) {
        PyErr_SetString(PyExc_ValueError, non_manhattan_message);
        return -1;
    }
    const ManhattanWide r = radius;
    const ManhattanWide g = manhattan_grid();
    const ManhattanSection* plus = bend_left;
    const ManhattanSection* minus = bend_right;
    const ManhattanSide start = ManhattanSide::start, end = ManhattanSide::end;
    auto ok = [](bool placed) { return placed ? 1 : -1; };

    if (qa == qb) {
        const ManhattanWide fwd = manhattan_forward(a->center, b->center, qa);
        const ManhattanWide lat = manhattan_leftward(a->center, b->center, qa);
        const ManhattanWide alat = manhattan_abs(lat);
        const ManhattanSection* turn = lat > 0 ? plus : minus;
        if (lat != 0 && alat < 2 * r) {
            // A U-turn of two bends shifts a by 2r, too much for this gap, so an S-bend first
            // moves a away by half the excess. With r = 10, g = 1 and lat = 10, m is 5 and the
            // S-bend is 14 long; the gap becomes 15, the bends overshoot it by 5, and a later
            // S-bend takes up that rest.
            const ManhattanWide m = ceilg(double(2 * r - alat) / 2.0);
            const bool placed = add_straight_section(fwd, start, a) &&
                                add_s_bend_section(ceilg(manhattan_root(m, 4 * r - m)), lat > 0 ? -m : m, a) &&
                                add_bend(turn, start, a) && add_bend(turn, start, a);
            return ok(placed);
        }
        // With at least 2r of sideways room, the port that is ahead turns toward the other, which
        // leaves the directions perpendicular.
        if (lat != 0) return ok(fwd <= 0 ? add_bend(turn, start, a) : add_bend(turn, end, b));
        // The ports are in line but too close for one of them to make a U-turn. Both turn to the
        // same side and stay parallel, so a nonzero forward gap becomes a sideways gap under 2r,
        // which the first branch handles next.
        if (fwd > -2 * r && fwd < 2 * r) {
            const bool placed = add_bend(fwd <= 0 ? minus : plus, start, a) && add_bend(fwd <= 0 ? plus : minus, end, b);
            if (final && placed) set_extended(fwd <= 0 ? name1 : name2, false);
            return ok(placed);
        }
        if (fwd <= -2 * r) {
            // The U-turn leaves the ports facing each other, 2r apart sideways and at least 2r
            // apart forward.
            const bool placed = add_bend(plus, start, a) && add_bend(plus, start, a);
            if (final && placed) set_extended(name1, false);
            return ok(placed);
        }
        const bool placed = add_bend(minus, end, b) && add_bend(minus, end, b);
        if (final && placed) set_extended(name2, false);
        return ok(placed);
    }

    if (qb == (qa + 2) % 4) {
        const ManhattanWide fwd = manhattan_forward(a->center, b->center, qa);
        const ManhattanWide lat = manhattan_leftward(a->center, b->center, qa);
        const ManhattanWide alat = manhattan_abs(lat);
        // The length an S-bend needs to cover the whole sideways gap, rounded up to the grid. The
        // formula holds for gaps below 4r, and the branches that use the result are reached only
        // with such gaps.
        const ManhattanWide big_l = ceilg(manhattan_root(4 * r - alat, alat));
        const ManhattanSection* toward = lat > 0 ? plus : minus;
        const ManhattanSection* away = lat > 0 ? minus : plus;
        const ManhattanWide width = a->spec ? a->spec->width : 0;
        auto direct = [&]() {
            if (lat == 0) return ok(add_straight_section(manhattan_along_axis(a->center, b->center, qa), start, a));
            // A remainder of at most two grid steps is absorbed by stretching the S-bend, which
            // avoids a tiny straight. With r = 10, g = 1 and lat = 5, big_l is 14: fwd = 16 gives
            // one S-bend of 16, while fwd = 30 gives 14 plus a straight of 16.
            if (fwd - big_l <= 2 * g) return ok(add_s_bend_section(fwd, lat, a));
            return ok(add_s_bend_section(big_l, lat, a) &&
                      add_straight_section(manhattan_along_axis(a->center, b->center, qa), start, a));
        };
        // b makes a U-turn away from a. Both then head the same way, 2r further apart sideways,
        // and the same-direction case takes over.
        auto hook = [&]() {
            if (final) edits.push_back({manhattan_edit_name2, false});
            return ok(add_bend(toward, end, b) && add_bend(toward, end, b));
        };
        if (fwd >= 2 * r && alat >= 2 * r) {
            // Two opposite bends and two straights end at b. The last length is measured after the
            // earlier calls have moved a, so the order of the && chain matters. With r = 10, fwd =
            // 50 and lat = 30 the straights are 10 and 30.
            const bool placed = add_bend(toward, start, a) && add_straight_section(alat - 2 * r, start, a) &&
                                add_bend(away, start, a) &&
                                add_straight_section(manhattan_along_axis(a->center, b->center, qa), start, a);
            return placed ? 0 : -1;
        }
        // The gap is under 2r here, and so is the unrounded S-bend length; the hook is needed just
        // when grid rounding lifts big_l above fwd.
        if (fwd >= 2 * r) return fwd >= big_l ? (direct() < 0 ? -1 : 0) : hook();
        // Turning toward each other uses up 2r of the gap and leaves the ports facing again, at
        // least 2r apart along the new direction.
        if (alat >= 4 * r) return ok(add_bend(toward, start, a) && add_bend(away, end, b));
        if (fwd >= big_l) return direct() < 0 ? -1 : 0;
        if ((alat < 2 * r || fwd > -big_l) && fwd > -2 * r) return hook();
        if (final) {
            const bool extended = alat >= 2 * r + width;
            edits.push_back({manhattan_edit_name1, extended});
            edits.push_back({manhattan_edit_name2, extended});
        }
        // b lies behind a, so both make U-turns toward each other. They end up facing, with -fwd
        // between them and a sideways gap of |alat - 4r|.
        return ok(add_bend(toward, start, a) && add_bend(toward, start, a) && add_bend(away, end, b) &&
                  add_bend(away, end, b));
    }

    // Perpendicular directions.
    const ManhattanWide aq = manhattan_forward(a->center, b->center, qa);
    const ManhattanWide ar = manhattan_forward(b->center, a->center, qb);
    // True when b travels to the right of a's direction, as with qa = 0 and qb = 3. Turning a left
    // then makes it face b.
    const bool left = (qb - qa + 4) % 4 == 3;
    const ManhattanSection* turn = left ? plus : minus;
    const ManhattanSection* other = left ? minus : plus;
    auto record_edits = [&]() {
        if (!final) return;
        if (ar < 0 && aq < 0) {
            edits.push_back({manhattan_edit_name2, false});
        } else {
            edits.push_back({manhattan_edit_name1, aq >= 0});
            edits.push_back({manhattan_edit_name2, ar >= 0});
        }
    };
    // One bend where the two lines cross joins the ports: r = 10, aq = 30 and ar = 25 give a
    // straight of 20, the bend and a straight of 15.
    if (std::min(aq, ar) >= r) {
        const bool placed = add_straight_section(aq - r, start, a) && add_bend(turn, start, a) &&
                            add_straight_section(manhattan_along_axis(a->center, b->center, qb), start, a);
        return placed ? 0 : -1;
    }
    const ManhattanWide ar_r = ar - r, aq_r = aq - r;
    // Turning b would make the ports face with aq - r ahead and |ar - r| sideways, so this tests
    // beforehand whether an S-bend will fit. With r = 10, g = 1 and ar = 5 the S-bend needs 14, so
    // aq must be at least 24.
    if (ar >= -r && aq >= r + ceilg(manhattan_root(ar_r, 4 * r - manhattan_abs(ar_r))))
        return ok(add_bend(turn, end, b));
    // b is more than r behind, so the length r + aq is negative and places nothing. The bend alone
    // gives a the direction of b and hands over to the same-direction case.
    if (aq < -r) {
        record_edits();
        return ok(add_straight_section(r + aq, start, a) && add_bend(other, start, a));
    }
    // The mirror image of the test for b: after a bends, the ports face with ar - r ahead and |aq
    // - r| sideways.
    if (ar >= r + ceilg(manhattan_root(aq_r, 4 * r - manhattan_abs(aq_r)))) return ok(add_bend(turn, start, a));
    // b is at most r behind. The straight carries a on until it is r past b, 6 long for r = 10 and
    // aq = -4, before it bends into the direction of b.
    if (aq < 0) {
        record_edits();
        return ok(add_straight_section(r + aq, start, a) && add_bend(other, start, a));
    }
    // The two bends reverse b and shift it 2r along a's direction. With r = 10, aq = 3 and ar = -4
    // the straight is 6 long, and the next step sees aq = 23 and ar = 10, enough for a single
    // bend.
    if (ar < 0) {
        record_edits();
        return ok(add_straight_section(r + ar, end, b) && add_bend(other, end, b) && add_bend(other, end, b));
    }
    // The ports lie ahead of each other but too close. The bends move both by the same amount and
    // swap their directions, so with r = 10, aq = 5 and ar = 3 become aq = -3 and ar = -5, which
    // the branch for negative aq handles next.
    return ok(add_bend(other, start, a) && add_bend(other, end, b));
}

// Joins A and B step by step; the ports it ends with go to the outputs. Extended-flag edits of a
// final leg wait for the whole leg to succeed.
bool ManhattanRoute::build_manhattan_route(RoutePort a, RoutePort b, bool final, RoutePort& out_a, RoutePort& out_b) {
    std::vector<std::pair<int, bool>> edits;
    for (int step = 0;; ++step) {
        if (step == manhattan_step_limit) {
            PyErr_Format(PyExc_RuntimeError,
                         "Manhattan route between ports '%s' and '%s' did not settle within %d steps.", name1.c_str(),
                         name2.c_str(), manhattan_step_limit);
            return false;
        }
        // Extended flags are decided in the first step alone; after it, a and b no longer sit
        // where the leg began.
        const int result = manhattan_step(a, b, final && step == 0, edits);
        if (result < 0) return false;
        if (result == 0) break;
    }
    for (const auto& [which, value] : edits) set_extended(which == manhattan_edit_name1 ? name1 : name2, value);
    out_a = std::move(a);
    out_b = std::move(b);
    return true;
}

// The travel direction at a waypoint, chosen in the frame of the current start port.
bool choose_waypoint_angle(const velt::Port& s, const velt::IntVec2& p, const velt::IntVec2& next, ManhattanWide r,
                           ManhattanWide g, double& out) {
    const double theta = s.input_direction + 180.0;
    const int q = manhattan_quadrant(theta);
    if (q < 0) {
        PyErr_SetString(PyExc_ValueError, non_manhattan_message);
        return false;
    }
    // f1 and l1 locate p as seen from s, f2 and l2 locate the following point as seen from p, both
    // in the frame of s. The outcome keeps the heading, turns it by 90 degrees toward the side of
    // p, or reverses it.
    const ManhattanWide f1 = manhattan_forward(s.center, p, q), l1 = manhattan_leftward(s.center, p, q);
    const ManhattanWide f2 = manhattan_forward(p, next, q), l2 = manhattan_leftward(p, next, q);
    const ManhattanWide al1 = manhattan_abs(l1);
    const double gd = double(g);
    const ManhattanWide big_l = ManhattanWide(manhattan_clamp(gd * std::ceil(manhattan_root(4 * r - al1, al1) / gd)));
    const double toward = l1 > 0 ? theta + 90 : theta - 90;
    const bool both_left = l1 > 0 && l2 > 0, both_right = l1 < 0 && l2 < 0;
    const bool fits = big_l <= f1 && al1 < r;
    // When m reaches r, both distances leave room for the radius, so a single bend can arrive at p
    // sideways.
    const ManhattanWide m = std::min(al1, f1);
    if (both_left && fits) {
        // A waypoint within reach of an S-bend turns early if the route goes on to the same side.
        // Heading +x from (0, 0) with r = 10 and g = 1, p = (30, 5) and next = (32, 40) give f1 =
        // 30, big_l = 14 and f2 = 2, hence a left turn.
        out = f1 >= r && f2 <= r ? theta + 90 : theta;
    } else if (both_left) {
        out = m >= r ? theta + 90 : (f2 < 0 || al1 < 3 * r) ? theta + 180 : theta + 90;
    } else if (fits) {
        out = both_right && f1 >= r && f2 <= r ? toward : theta;
    } else if (m < r) {
        out = (f2 < 0 || !both_right || al1 < 3 * r) ? theta + 180 : toward;
    } else if (both_right || f2 < r) {
        out = toward;
    } else if (f1 <= 2 * r) {
        out = theta;
    } else {
        out = (al1 > 2 * r || big_l > f1) ? toward : theta;
    }
    return true;
}

// RuntimeWarning when a leg ends with its two ports apart; false when the warning raised.
bool manhattan_warn_unless_connected(const velt::Port& a, const velt::Port& b) {
    if (a.is_connected_to(b)) return true;
    const std::string text = "Routing unable to connect the required ports. Disconnection between ports at " +
                             velt::user_point_text(a.center) + " and " + velt::user_point_text(b.center) + ".";
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 3) == 0;
}

// _route(component, radius, waypoints, straight_fn, straight_kwargs, bend_fn, bend_kwargs, s_bend_fn,
// s_bend_kwargs)
PyObject* manhattan_route_function(PyObject*, PyObject* args) {
    if (!expect_arguments(args, 9, "Expected 9 arguments.")) return nullptr;
    KELVARA_TRY
    PyObject* component_object = PyTuple_GET_ITEM(args, 0);
    ManhattanRoute route;
    if (!route_component_argument(component_object, false, "Argument 'component' must be a Component instance.",
                                  route.component))
        return nullptr;
    if (route.component->ports.size() != 2) {
        PyErr_SetString(PyExc_TypeError, "Component expected to have 2 ports.");
        return nullptr;
    }
    const double radius_value = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 1));
    // -1.0 is also a valid conversion result, so the pending error decides; a real -1.0 goes on to
    // the checks below.
    if (radius_value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Argument 'radius' must be a float.");
        return nullptr;
    }
    if (!to_database_checked(radius_value, route.radius)) return nullptr;
    if (route.radius < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'radius' cannot be negative.");
        return nullptr;
    }
    std::vector<std::array<double, 3>> waypoint_values;
    if (!parse_3d_point_sequence(PyTuple_GET_ITEM(args, 2), "waypoints", true, waypoint_values)) return nullptr;
    std::vector<std::pair<velt::IntVec2, double>> waypoints;
    waypoints.reserve(waypoint_values.size());
    for (const auto& [x, y, angle] : waypoint_values) {
        velt::IntVec2 point;
        if (!to_database_checked(x, point[0]) || !to_database_checked(y, point[1])) return nullptr;
        // Angles stay in degrees and bypass the database conversion, so they need their own check.
        // A NaN would also slip past the angle < 0 test further down.
        if (!std::isfinite(angle)) {
            PyErr_SetString(PyExc_ValueError, coordinate_message);
            return nullptr;
        }
        waypoints.emplace_back(point, angle);
    }
    route.straight_fn = PyTuple_GET_ITEM(args, 3);
    route.straight_kwargs = PyTuple_GET_ITEM(args, 4);
    route.bend_fn = PyTuple_GET_ITEM(args, 5);
    route.bend_kwargs = PyTuple_GET_ITEM(args, 6);
    route.s_bend_fn = PyTuple_GET_ITEM(args, 7);
    route.s_bend_kwargs = PyTuple_GET_ITEM(args, 8);
    if (!route_factory_argument(route.straight_fn, route.straight_kwargs, PyExc_ValueError,
                                "Argument 'straight_fn' must be callable.",
                                "Argument 'straight_kwargs' must be a dictionary.") ||
        !route_factory_argument(route.bend_fn, route.bend_kwargs, PyExc_ValueError,
                                "Argument 'bend_fn' must be callable.",
                                "Argument 'bend_kwargs' must be a dictionary.") ||
        !route_factory_argument(route.s_bend_fn, route.s_bend_kwargs, PyExc_ValueError,
                                "Argument 's_bend_fn' must be callable.",
                                "Argument 's_bend_kwargs' must be a dictionary."))
        return nullptr;

    // The ports are held here: a factory may change the component's port map.
    auto first = route.component->ports.begin();
    auto second = std::next(first);
    route.name1 = first->first;
    route.name2 = second->first;
    // Works on a copy, so the component's own port keeps its direction. Afterwards input_direction
    // + 180 equals the original input direction, which is the travel direction used throughout.
    auto turned = [](const velt::Port& port) {
        auto copy = std::make_shared<velt::Port>(port);
        copy->input_direction -= 180.0;
        copy->inverted = !copy->inverted;
        return copy;
    };
    RoutePort s = turned(*first->second);
    RoutePort e = turned(*second->second);

    for (int side = 0; side < 2; ++side) {
        RoutePort& port = side == 0 ? s : e;
        // A slanted port first gets a bend to the nearest axis, because the step analysis refuses
        // other directions. d is the excess in (-45, 45]: a travel direction of 100 gives 10 and a
        // start bend of -10, while 80 gives -10 and a bend of 10. At the end the section runs
        // backwards, hence the opposite sign.
        double d = std::fmod(port->input_direction + 180.0, 90.0);
        if (d > 45.0) d -= 90.0;
        if (d <= -45.0) d += 90.0;
        if (std::fabs(d) < 1e-16) continue;
        const ManhattanSection* bend = route.get_bend_section(side == 0 ? -d : d);
        if (!bend || !route.place_route_section(*bend, side == 0 ? ManhattanSide::start : ManhattanSide::end, port))
            return nullptr;
    }
    // The step analysis dereferences both bend pointers, so they must be set before the first leg
    // is built.
    route.bend_left = route.get_bend_section(90.0);
    if (!route.bend_left) return nullptr;
    route.bend_right = route.get_bend_section(-90.0);
    if (!route.bend_right) return nullptr;

    for (size_t i = 0; i < waypoints.size(); ++i) {
        const auto& [point, given_angle] = waypoints[i];
        double angle = given_angle;
        // A negative angle asks for a choice by position, and the last waypoint looks ahead to the
        // end port. The chosen value may itself be negative and is used as it stands.
        if (angle < 0) {
            const velt::IntVec2& next = i + 1 < waypoints.size() ? waypoints[i + 1].first : e->center;
            if (!choose_waypoint_angle(*s, point, next, route.radius, manhattan_grid(), angle)) return nullptr;
        }
        auto w = std::make_shared<velt::Port>(point, angle, s->spec, false, !s->inverted, 0);
        RoutePort out_a, out_b;
        if (!route.build_manhattan_route(s, w, false, out_a, out_b)) return nullptr;
        if (!manhattan_warn_unless_connected(*out_a, *out_b)) return nullptr;
        // The next leg starts from the waypoint itself and not from where the last one stopped, so
        // a gap reported by the warning does not shift the rest of the route.
        s = w->reversed();
    }
    RoutePort out_a, out_b;
    // With waypoints the last leg runs from a waypoint to the end, so extended flags are adjusted
    // only when a single leg spans both component ports.
    if (!route.build_manhattan_route(s, e, waypoints.empty(), out_a, out_b)) return nullptr;
    if (!manhattan_warn_unless_connected(*out_a, *out_b)) return nullptr;
    // The component was changed in place; the caller gets a new reference to the object it passed
    // in.
    return Py_NewRef(component_object);
    KELVARA_CATCH(nullptr)
}

FunctionRegistrar register_manhattan_route(
    PyMethodDef{"_route", manhattan_route_function, METH_VARARGS, "_route(*args)\n\nInternal use."});

}  // namespace

}  // namespace kelvara
