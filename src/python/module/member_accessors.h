#pragma once
// The attribute accessors of a wrapped type for a member that is read and written as it is
// stored: a getter and a setter for its getset table. A type names how it finds its core object
// (`Of`, null with a Python error set, as `self_core<T>` does) and the member:
//   using TerminalRoutingLayer = MemberAccessors<terminal_of, &velt::Terminal::routing_layer>;
//   {"routing_layer", TerminalRoutingLayer::get<layer_to_tuple>,
//    TerminalRoutingLayer::set<parse_routing_layer>, "tuple[int, int]: Layer used for routing.",
//    const_cast<char*>("routing_layer")},
// The setter refuses deletion under the attribute name given as the entry's closure, finds the
// core object, reads the value with `Parse(value, out)` into a fresh value (false with a Python
// error set) and stores it only when that succeeded; `Then(core)`, when given, runs after the
// store (a cache dropped, say; one that returns an int, a check of the stored value, answers for
// the setter). The getter hands the member to `ToPython`.
// Attributes whose setter checks more than the value alone, or reads the value before it looks
// up the object, keep accessors of their own.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "python/module/common.h"
#include "python/module/converters.h"
#include "python/module/wrapper.h"

namespace kelvara {

template <auto Of, auto Member>
struct MemberAccessors {
    using Core = std::remove_pointer_t<decltype(Of(std::declval<PyObject*>()))>;
    using Value = std::remove_cvref_t<decltype(std::declval<Core&>().*Member)>;

    template <auto ToPython>
    static PyObject* get(PyObject* self, void*) {
        Core* core = Of(self);
        if (!core) return nullptr;
        KELVARA_TRY
        return ToPython(core->*Member);
        KELVARA_CATCH(nullptr)
    }

    template <auto Parse, auto Then = nullptr>
    static int set(PyObject* self, PyObject* value, void* closure) {
        if (refuse_delete(value, static_cast<const char*>(closure))) return -1;
        return store<Parse, Then>(Of(self), value);
    }

    // The setter of the technology specifications, which find their object before they refuse a
    // deletion: an uninitialised specification reports that first, whatever it is given.
    template <auto Parse, auto Then = nullptr>
    static int set_object_first(PyObject* self, PyObject* value, void* closure) {
        Core* core = Of(self);
        if (!core || refuse_delete(value, static_cast<const char*>(closure))) return -1;
        return store<Parse, Then>(core, value);
    }

  private:
    template <auto Parse, auto Then = nullptr>
    static int store(Core* core, PyObject* value) {
        if (!core) return -1;
        KELVARA_TRY
        Value parsed{};
        if (!Parse(value, parsed)) return -1;
        // The parse may have run Python code (a value's own conversion) and let another thread
        // measure meanwhile: the store counts as a change of its own.
        note_possible_change();
        core->*Member = std::move(parsed);
        if constexpr (std::is_null_pointer_v<decltype(Then)>) {
            return 0;
        } else if constexpr (std::is_same_v<decltype(Then(*core)), int>) {
            return Then(*core);
        } else {
            Then(*core);
            return 0;
        }
        KELVARA_CATCH(-1)
    }
};

// A shared member that may be unset: None for an unset one, else `ToPython` of it.
template <auto ToPython>
constexpr auto none_or = [](const auto& shared) -> PyObject* {
    if (!shared) Py_RETURN_NONE;
    return ToPython(shared);
};

// A held Python object, None when there is none (new reference).
inline PyObject* object_or_none(PyObject* const& object) { return Py_NewRef(object ? object : Py_None); }

// Python bools of bool members, and the setters' reading of one (the value's truth; false with
// the error of a value without one pending).
inline PyObject* bool_object(const bool& value) { return PyBool_FromLong(value); }
inline bool parse_truth(PyObject* value, bool& out) {
    const int truth = PyObject_IsTrue(value);
    out = truth > 0;
    return truth >= 0;
}

// Python ints of counts.
inline PyObject* count_object(const uint32_t& count) { return PyLong_FromUnsignedLong(count); }

// Python floats of double members and of lengths in database units (in user units), and the
// setters' readings of them: any object with __float__ (false with the conversion error
// pending), a length then scaled by to_database_checked.
inline PyObject* float_object(const double& value) { return PyFloat_FromDouble(value); }
inline PyObject* user_length_object(const int64_t& value) { return user_float(value); }
inline bool parse_float_value(PyObject* value, double& out) {
    out = PyFloat_AsDouble(value);
    return !(out == -1.0 && PyErr_Occurred());
}
// The float of an attribute being set: a deletion is refused first (naming the attribute where
// `name` is given), then the value read as parse_float_value reads it.
inline bool float_attribute(PyObject* value, const char* name, double& out) {
    return !refuse_delete(value, name) && parse_float_value(value, out);
}
inline bool parse_database_length(PyObject* value, int64_t& out) {
    double user = 0;
    return parse_float_value(value, user) && to_database_checked(user, out);
}

// An attribute's name as a template argument, for the parsers whose messages name it.
template <size_t N>
struct AttributeName {
    char text[N];
    constexpr AttributeName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Angles and magnifications: a float that must be finite (ValueError otherwise);
// `finite_number` first refuses what is not a number with TypeError "'<name>' must be a number.".
inline bool parse_finite_float(PyObject* value, double& out) {
    return parse_float_value(value, out) && check_finite_factor(out);
}
template <AttributeName Name>
bool finite_number(PyObject* value, double& out) {
    if (!PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a number.", Name.text);
        return false;
    }
    return parse_finite_float(value, out);
}

// The setters' reading of a point into database units (the messages name the attribute), into a
// point or a pair; the getters hand points to `user_point_array`, pairs to `user_pair_array`.
template <AttributeName Name>
bool database_point(PyObject* value, velt::IntVec2& out) {
    return parse_database_point(value, Name.text, true, out);
}
template <AttributeName Name>
bool database_pair(PyObject* value, std::array<int64_t, 2>& out) {
    velt::IntVec2 point;
    if (!parse_database_point(value, Name.text, true, point)) return false;
    out = {point[0], point[1]};
    return true;
}
inline PyObject* user_pair_array(const std::array<int64_t, 2>& pair) { return user_point_array({pair[0], pair[1]}); }

}  // namespace kelvara
