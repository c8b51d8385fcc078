// Module functions that plan path-length matching without routing anything: insert lengths and
// depths, per-net targets, insert corners, the bus plan of a fan of nets and the equal-bend-count
// plan.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/units.h"
#include "python/module/converters.h"
#include "python/module/type_table.h"
#include "python/module/tuples.h"
#include "routing/matching/census_plan.h"
#include "routing/matching/insert_models.h"
#include "routing/matching/matching_targets.h"
#include "routing/matching/ride_bus_plan.h"

namespace kelvara {

namespace {

// planner_kind sets no error itself, so _match_insert and _match_corners both raise a ValueError
// with this text.
constexpr char planner_kind_message[] = "Argument 'kind' must be 'trombone' or 'staircase'.";

// "trombone" or "staircase"; false (without an error) for anything else.
bool planner_kind(const char* text, uint8_t& kind) {
    // The comparison is exact and case-sensitive, so "Trombone" is refused. On refusal `kind`
    // keeps its earlier value.
    if (std::strcmp(text, "trombone") == 0) {
        kind = velt::TromboneInsert;
        return true;
    }
    if (std::strcmp(text, "staircase") == 0) {
        kind = velt::StaircaseInsert;
        return true;
    }
    return false;
}

// Shared by the insert, ride bus and census functions. The single scale is used for both x and y,
// so these planners treat the two directions alike, and the axis is set to -1, neither of the
// values 0 and 1 that _match_corners accepts.
velt::BendModel planner_model(double bend_value, double radius, double scale) {
    velt::BendModel model;
    model.bend_value = bend_value;
    model.radius = radius;
    model.straight_x = scale;
    model.straight_y = scale;
    model.axis = -1;
    return model;
}

// Each element becomes a new Python int, and the caller owns the returned tuple.
PyObject* planner_int_tuple(const std::vector<int32_t>& values) {
    return tuple_of(values, [](int32_t value) { return PyLong_FromLong(value); });
}

// Lengths that become corner coordinates: finite and within the coordinate range.
bool planner_lengths_in_range(std::initializer_list<double> values) {
    // Only the success of the conversion matters and the scaled integer is thrown away. The caller
    // returns nullptr directly on false, so it relies on the failed conversion having set the
    // Python error.
    for (double value : values) {
        int64_t scaled = 0;
        if (!to_database_checked(value, scaled)) return false;
    }
    return true;
}

// _match_insert(kind, quantity, value, count, bend_value, radius, scale)
PyObject* match_insert_function(PyObject*, PyObject* args) {
    const char *kind_text = nullptr, *quantity = nullptr;
    double value = 0, bend_value = 0, radius = 0, scale = 0;
    int count = 0;
    // The two strings point into the argument objects and must not be freed. They are usable for
    // as long as the argument tuple lives, which covers this call.
    if (!PyArg_ParseTuple(args, "ssdiddd:_match_insert", &kind_text, &quantity, &value, &count, &bend_value, &radius,
                          &scale))
        return nullptr;
    uint8_t kind = 0;
    // The kind is checked before the quantity, so a call with both wrong reports the kind.
    if (!planner_kind(kind_text, kind)) {
        PyErr_SetString(PyExc_ValueError, planner_kind_message);
        return nullptr;
    }
    const velt::BendModel model = planner_model(bend_value, radius, scale);
    // The same `value` argument has two readings: for "depth" it is the length from which a depth
    // is computed, and for "delta" it is the input from which the added length is computed.
    if (std::strcmp(quantity, "depth") == 0)
        return PyFloat_FromDouble(velt::insert_depth_for_length(kind, count, model, value));
    if (std::strcmp(quantity, "delta") == 0)
        return PyFloat_FromDouble(velt::insert_added_length(kind, count, model, value));
    PyErr_SetString(PyExc_ValueError, "Argument 'quantity' must be 'depth' or 'delta'.");
    return nullptr;
}

// _match_resolve_targets(lengths, target, offsets)
PyObject* match_resolve_targets_function(PyObject*, PyObject* args) {
    PyObject *lengths_object = nullptr, *target_object = nullptr, *offsets_object = nullptr;
    // The three objects are borrowed from the argument tuple, so they are not released here.
    if (!PyArg_ParseTuple(args, "OOO:_match_resolve_targets", &lengths_object, &target_object, &offsets_object))
        return nullptr;
    KELVARA_TRY
    std::vector<double> lengths, targets, offsets;
    // Parsing stops at the first argument that fails, so its error is the one raised. The target
    // goes through a different parser from the lengths and offsets, which are read as sequences.
    if (!parse_real_sequence(lengths_object, "lengths", true, lengths) ||
        !parse_real_values(target_object, "target", false, targets) ||
        !parse_real_sequence(offsets_object, "offsets", false, offsets))
        return nullptr;
    velt::ErrorHandler error;
    std::vector<double> resolved = velt::resolve_matching_targets(lengths, targets, offsets, error);
    // Only the Error level stops the call, and it becomes a ValueError with the handler's message.
    // With any other level the resolved targets are returned.
    if (error.level == velt::ErrorHandler::Error) {
        PyErr_SetString(PyExc_ValueError, error.message.c_str());
        return nullptr;
    }
    return float_tuple(resolved);
    KELVARA_CATCH(nullptr)
}

// _match_corners(kind, from, to, center, width, depth, axis, count, gap)
PyObject* match_corners_function(PyObject*, PyObject* args) {
    const char* kind_text = nullptr;
    PyObject *from_object = nullptr, *to_object = nullptr;
    double center = 0, width = 0, depth = 0, gap = 0;
    int axis = 0, count = 0;
    // The format follows the Python argument order, with the two integers axis and count between
    // depth and gap. The pointers passed must match it letter by letter, since the compiler cannot
    // check them against the format.
    if (!PyArg_ParseTuple(args, "sOOdddiid:_match_corners", &kind_text, &from_object, &to_object, &center, &width,
                          &depth, &axis, &count, &gap))
        return nullptr;
    KELVARA_TRY
    velt::IntVec2 from{0, 0}, to{0, 0};
    // The points are converted to integer database coordinates at once, whereas center, width and
    // depth are passed on as doubles after a range check.
    if (!parse_database_point(from_object, "from", true, from) || !parse_database_point(to_object, "to", true, to))
        return nullptr;
    // The axis is tested before the kind and the lengths, so it is the error reported when several
    // of these are wrong.
    if (axis != 0 && axis != 1) {
        PyErr_SetString(PyExc_ValueError, "Argument 'axis' must be 0 or 1.");
        return nullptr;
    }
    uint8_t kind = 0;
    if (!planner_kind(kind_text, kind)) {
        PyErr_SetString(PyExc_ValueError, planner_kind_message);
        return nullptr;
    }
    // The gap spaces trombone loops only.
    if (!planner_lengths_in_range({center, width, depth}) ||
        (kind != velt::StaircaseInsert && !planner_lengths_in_range({gap})))
        return nullptr;
    // A staircase uses neither the count nor the gap. Its gap is not range-checked either, so a
    // value that would stop a trombone call has no effect on a staircase.
    const std::vector<velt::IntVec2> corners =
        kind == velt::StaircaseInsert ? velt::staircase_corners(from, to, axis, center, width, depth)
                                      : velt::trombone_corners(from, to, axis, count, center, width, depth, gap);
    // The corners are integers in database units and are converted back, so Python gets (x, y)
    // pairs in user units.
    return tuple_of(corners, [](const velt::IntVec2& corner) {
        return Py_BuildValue("(dd)", velt::to_user(corner[0]), velt::to_user(corner[1]));
    });
    KELVARA_CATCH(nullptr)
}

// One (source, goal) pair of a fan as a census entry.
bool planner_fan_net(PyObject* item, velt::CensusEntry& entry) {
    // PyArg_ParseTuple needs a real tuple, so another sequence such as a list is converted first.
    // Both branches yield an owned reference, which is why an existing tuple gets an extra one.
    PyRef pair(PyTuple_Check(item) ? Py_NewRef(item) : PySequence_Tuple(item));
    if (!pair) return false;
    PyObject *source = nullptr, *goal = nullptr;
    // Exactly two elements are required. Source and goal are borrowed from `pair`, which therefore
    // has to outlive the parsing of both points.
    if (!PyArg_ParseTuple(pair.get(), "OO", &source, &goal)) return false;
    // Only the end points of the entry are set here; its length and bend count are not, unlike in
    // _match_census_plan.
    return parse_database_point(source, "source", true, entry.start) &&
           parse_database_point(goal, "goal", true, entry.end);
}

// _match_ride_bus(nets, target_floor, gap, bend_value, radius, scale=1.0)
PyObject* match_ride_bus_function(PyObject*, PyObject* args) {
    PyObject* nets = nullptr;
    double target_floor = 0, gap = 0, bend_value = 0, radius = 0, scale = 1.0;
    // The bar makes the scale optional; when it is omitted the variable keeps its initial 1.0.
    if (!PyArg_ParseTuple(args, "Odddd|d:_match_ride_bus", &nets, &target_floor, &gap, &bend_value, &radius, &scale))
        return nullptr;
    KELVARA_TRY
    std::vector<velt::CensusEntry> entries;
    const bool parsed = parse_sequence_items(
        nets, "'nets' must be a sequence.", [&](Py_ssize_t count) { entries.reserve(reserve_count(count)); },
        [&](PyObject* item) {
            // The entry is appended only after both of its points were parsed, so a bad pair never
            // leaves a half-filled net in the vector.
            velt::CensusEntry entry;
            if (!planner_fan_net(item, entry)) return false;
            entries.push_back(entry);
            return true;
        });
    if (!parsed) return nullptr;
    velt::Fan fan;
    // None means that the nets could not be described as a fan. This differs from a dictionary
    // whose "handled" is False, which means that a fan was found but the plan does not handle it.
    if (!velt::describe_fan(entries, fan)) Py_RETURN_NONE;
    const velt::RideBusPlan plan =
        velt::ride_bus_plan(fan, entries, planner_model(bend_value, radius, scale), {}, target_floor, gap);
    // "N" hands the new tuples over to the dictionary without adding a reference, while "O" adds
    // one for the borrowed True or False. If a tuple could not be created, its null pointer makes
    // the whole call fail. The plan's values are included even when "handled" is False, so the
    // caller has to look at that flag first.
    return Py_BuildValue("{s:O,s:s,s:d,s:i,s:d,s:d,s:N,s:N,s:N,s:N,s:N}", "handled",
                         plan.handled ? Py_True : Py_False, "notes", plan.notes.c_str(), "target", plan.target,
                         "axis", static_cast<int>(fan.axis), "source", fan.start, "goal", fan.end, "source_levels",
                         float_tuple(fan.start_across), "goal_levels", float_tuple(fan.end_across),
                         "rides", float_tuple(plan.bus), "source_risers", float_tuple(plan.rise),
                         "goal_risers", float_tuple(plan.fall));
    KELVARA_CATCH(nullptr)
}

// _match_census_plan(lengths, bend_counts, bend_value, radius, scale, tolerance)
PyObject* match_census_plan_function(PyObject*, PyObject* args) {
    PyObject *lengths_object = nullptr, *counts_object = nullptr;
    double bend_value = 0, radius = 0, scale = 0, tolerance = 0;
    if (!PyArg_ParseTuple(args, "OOdddd:_match_census_plan", &lengths_object, &counts_object, &bend_value, &radius,
                          &scale, &tolerance))
        return nullptr;
    KELVARA_TRY
    std::vector<double> lengths;
    std::vector<int64_t> counts;
    if (!parse_real_sequence(lengths_object, "lengths", true, lengths) ||
        !parse_integer_sequence(counts_object, "bend_counts", true, counts))
        return nullptr;
    // The loop below reads both vectors with one index, so the sizes must agree. Three lengths
    // with two bend counts raise a ValueError.
    if (lengths.size() != counts.size()) {
        PyErr_SetString(PyExc_ValueError, "'lengths' and 'bend_counts' must have the same size.");
        return nullptr;
    }
    // One entry per net, in argument order. Only the length and the bend count are filled in,
    // since this function receives no end points.
    std::vector<velt::CensusEntry> entries(lengths.size());
    for (size_t j = 0; j < entries.size(); ++j) {
        entries[j].value = lengths[j];
        entries[j].bends = static_cast<int32_t>(counts[j]);
    }
    const velt::CensusPlan plan = velt::census_plan(entries, planner_model(bend_value, radius, scale), tolerance);
    // The notes are copied into a Python string, so the plan may go out of scope on return. The
    // bend count is cast because "i" reads an int from the variable arguments.
    return Py_BuildValue("{s:O,s:s,s:i,s:d,s:N}", "handled", plan.handled ? Py_True : Py_False, "notes",
                         plan.notes.c_str(), "bend_count", static_cast<int>(plan.bend_count), "target", plan.target,
                         "added_bends", planner_int_tuple(plan.added_bends));
    KELVARA_CATCH(nullptr)
}

// The name in each method entry is the one Python sees. The format strings above repeat it after
// the colon for argument errors, so a rename has to change both.
FunctionRegistrar register_match_insert(
    PyMethodDef{"_match_insert", match_insert_function, METH_VARARGS, "_match_insert(*args)\n\nInternal use."});
FunctionRegistrar register_match_resolve_targets(PyMethodDef{"_match_resolve_targets", match_resolve_targets_function,
                                                             METH_VARARGS,
                                                             "_match_resolve_targets(*args)\n\nInternal use."});
FunctionRegistrar register_match_corners(
    PyMethodDef{"_match_corners", match_corners_function, METH_VARARGS, "_match_corners(*args)\n\nInternal use."});
FunctionRegistrar register_match_ride_bus(
    PyMethodDef{"_match_ride_bus", match_ride_bus_function, METH_VARARGS, "_match_ride_bus(*args)\n\nInternal use."});
FunctionRegistrar register_match_census_plan(PyMethodDef{"_match_census_plan", match_census_plan_function,
                                                         METH_VARARGS, "_match_census_plan(*args)\n\nInternal use."});

}  // namespace

}  // namespace kelvara
