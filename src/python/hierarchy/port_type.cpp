/*
 * Implements the Python `Port` type as a wrapper around a shared `velt::Port`. Construction
 * converts Python values to database units, resolves the specification and only then attaches the
 * core object, which the getters, setters and methods afterwards reach through `port_of`. The
 * three comparison methods share one routine that first tests position and direction where they
 * count, then compares the two specifications according to the ports' inverted flags. The tables
 * near the end bind these functions to the type object, and a registrar object enters the type
 * under its name and tag.
 */
#include "python/hierarchy/port_type.h"

#include <vector>

#include "geometry/primitives.h"
#include "hierarchy/port_maps.h"
#include "python/core/config_type.h"
#include "python/hierarchy/terminal_type.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/solid/port3d_types.h"
#include "python/technology/port_spec_type.h"
#include "solid/port3d.h"
#include "technology/port_spec.h"
#include "technology/technology.h"
#include "python/module/core_value_kinds.h"
#include "hierarchy/port.h"

namespace kelvara {

PyObject* port_to_python(const std::shared_ptr<velt::Port>& port) { return wrap(port, &port_type); }

// Looks the types up by name at each call, so this file needs no direct reference to their type
// objects. Subclass instances count too, because `PyObject_TypeCheck` accepts them.
bool is_port3d_object(PyObject* object) {
    // The 3D port types register themselves under these names when they are part of the module.
    for (const char* name : {"FiberPort", "GaussianPort"}) {
        PyTypeObject* type = registered_type(name);
        // A null `type` means that the name is not registered; the loop then goes on to the next
        // name instead of failing.
        if (type && PyObject_TypeCheck(object, type)) return true;
    }
    return false;
}

// Accepts planar and 3D ports alike. Code that needs a `velt::Port` core must test against
// `port_type` instead, as `compatibility` does.
bool is_port_object(PyObject* object) { return PyObject_TypeCheck(object, &port_type) || is_port3d_object(object); }

namespace {

// The functions below that call this directly treat a null result as a failure whose Python
// exception is already set, and return their own error value at once.
constexpr auto port_of = self_core<velt::Port>;

// A port without a specification counts as not electrical, so it is reported as "optical".
bool electrical(const velt::Port& port) { return port.spec && port.spec->electrical(); }

// A port specification argument: a PortSpec, or the name of one in the default technology.
std::shared_ptr<velt::PortSpec> parse_port_spec(PyObject* object) {
    // A string is looked up among the ports of the default technology; passing null to
    // `parse_technology_or_default` asks for that default.
    if (PyUnicode_Check(object)) {
        std::string name;
        if (!parse_utf8(object, name)) return nullptr;
        std::shared_ptr<velt::Technology> technology = parse_technology_or_default(nullptr);
        if (!technology) return nullptr;
        auto found = technology->ports.find(name);
        if (found == technology->ports.end()) {
            PyErr_SetString(PyExc_ValueError, "Port specification name not found in technology.");
            return nullptr;
        }
        // Hands out the technology's own specification object, not a clone, so ports built from
        // the same name share it.
        return found->second;
    }
    // The type is tested before the initialization check, so a wrapper that was created but never
    // initialized fails here instead of yielding an empty pointer to the port.
    if (is_port_spec(object)) return check_initialized(object) ? share_of<velt::PortSpec>(object) : nullptr;
    PyErr_SetString(PyExc_TypeError, "Argument 'spec' must be a PortSpec instance or name.");
    return nullptr;
}

// Every conversion comes before `wrapper_attach`, so a bad argument returns -1 without having
// attached a new core to `self`.
int port_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"center", "input_direction", "spec", "extended", "inverted", "bend_radius",
                                     nullptr};
    PyObject *center_object = nullptr, *spec_object = nullptr;
    double input_direction = 0, bend_radius = 0;
    // These are `int` and not `bool` because the `p` format unit writes a whole int. The values
    // set here stand when the caller omits the arguments.
    int extended = 1, inverted = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdO|ppd:Port", const_cast<char**>(keywords), &center_object,
                                     &input_direction, &spec_object, &extended, &inverted, &bend_radius))
        return -1;
    KELVARA_TRY
    velt::IntVec2 center;
    int64_t radius = 0;
    if (!parse_database_point(center_object, "center", true, center) || !to_database_checked(bend_radius, radius))
        return -1;
    // A null result already carries its exception, either from a failed lookup or from a wrong
    // type, so the next line only passes the failure on.
    std::shared_ptr<velt::PortSpec> spec = parse_port_spec(spec_object);
    if (!spec) return -1;
    // The constructor snaps the centre for the given direction.
    wrapper_attach(self, std::make_shared<velt::Port>(center, input_direction, std::move(spec), extended != 0,
                                                      inverted != 0, radius));
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_classification(PyObject* self, void*) {
    velt::Port* port = port_of(self);
    if (!port) return nullptr;
    return PyUnicode_FromString(electrical(*port) ? "electrical" : "optical");
}

int set_center(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "center")) return -1;
    velt::Port* port = port_of(self);
    if (!port) return -1;
    KELVARA_TRY
    velt::IntVec2 center;
    // The value is fully parsed before the port is touched, so a rejected centre leaves the old
    // one in place.
    if (!parse_database_point(value, "center", true, center)) return -1;
    note_possible_change();
    // Goes through the port's own setter and not a plain assignment, because that is where the
    // centre is snapped.
    port->set_center(center);
    return 0;
    KELVARA_CATCH(-1)
}

// Serves two attributes. The getset table passes a null closure for `num_modes` and a non-null one
// for `added_solver_modes`; only whether it is null matters, not the text it points to.
PyObject* get_mode_count(PyObject* self, void* closure) {
    velt::Port* port = port_of(self);
    if (!port) return nullptr;
    // Without a specification both counts read as 0 instead of raising an error.
    if (!port->spec) return PyLong_FromLong(0);
    return PyLong_FromUnsignedLong(closure ? port->spec->added_solver_modes : port->spec->num_modes);
}

// Takes only a PortSpec object, unlike the constructor, which also accepts a name. The checks run
// before the assignment, so a refused value leaves the current specification in place.
int set_spec(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "spec")) return -1;
    velt::Port* port = port_of(self);
    if (!port) return -1;
    if (!is_port_spec(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'spec' must be an instance of PortSpec.");
        return -1;
    }
    if (!check_initialized(value)) return -1;
    std::shared_ptr<velt::PortSpec> spec = share_of<velt::PortSpec>(value);
    // The classification of a port is fixed when it is made.
    if (electrical(*port) && !spec->electrical()) {
        PyErr_SetString(PyExc_TypeError, "'spec' must be an electrical port specification.");
        return -1;
    }
    if (!electrical(*port) && spec->electrical()) {
        PyErr_SetString(PyExc_TypeError, "'spec' cannot be an electrical port specification.");
        return -1;
    }
    // The port shares ownership of the specification with the Python object it came from, so later
    // changes to that object show through the port.
    port->spec = std::move(spec);
    return 0;
}

PyObject* port_terminals(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* name = nullptr;
    if (!parse_text_argument(args, kwargs, "|z:terminals", "name", name)) return nullptr;
    velt::Port* port = port_of(self);
    if (!port) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    // `name` stays null when the argument is omitted or None, which selects the dictionary form
    // below. An empty string is not null and is looked up like any other name.
    if (name) {
        std::shared_ptr<velt::Terminal> terminal = port->get_terminal(name, error);
        // The error handler is checked before the null test, so that a real failure raises and
        // only a profile without a terminal gives None.
        if (raise_error_handler(error)) return nullptr;
        if (!terminal) Py_RETURN_NONE;
        return terminal_to_python(terminal);
    }
    auto terminals = port->terminals(error);
    if (raise_error_handler(error)) return nullptr;
    // `PyRef` owns the dictionary while it is being filled, so a failure part way drops it;
    // `release` passes ownership to the caller on success.
    PyRef result(PyDict_New());
    if (!result || !add_entries(result.get(), terminals, interned_name, terminal_to_python)) return nullptr;
    return result.release();
    KELVARA_CATCH(nullptr)
}

// How the profiles of two ports are compared after the position tests: `direct` when the ports'
// inverted flags call for the specifications as they are, else `mirrored` (a symmetric
// specification may still match directly) or `inverse_only`.
enum class ProfileTest { direct, mirrored, inverse_only };

// The test is not written symmetrically: `a` supplies the symmetry check and the left side of each
// comparison, while `b` is the one that gets inverted.
bool profiles_agree(const velt::PortSpec& a, const velt::PortSpec& b, ProfileTest test) {
    switch (test) {
        case ProfileTest::direct:
            return a.profile_matches(b);
        case ProfileTest::mirrored:
            // A symmetric profile equals its own mirror image, so a direct match is enough. If
            // that fails, the inverted form of `b` is still tried.
            if (a.symmetric() && a.profile_matches(b)) return true;
            return a.profile_matches(b.inverted());
        case ProfileTest::inverse_only:
            return a.profile_matches(b.inverted());
    }
    // Reached only if `test` holds none of the listed values; it gives the function a defined
    // result in that case.
    return false;
}

enum class Compatibility { matches, connected, connectable };

// Shared body of `matches`, `is_connected_to` and `can_connect_to`. `kind` chooses the position
// tests and the profile test, and `format` carries the method name for argument errors.
PyObject* compatibility(PyObject* self, PyObject* args, PyObject* kwargs, Compatibility kind, const char* format) {
    PyObject* other_object = nullptr;
    if (!parse_one_argument(args, kwargs, format, "port", other_object)) return nullptr;
    velt::Port* a = port_of(self);
    if (!a) return nullptr;
    if (!PyObject_TypeCheck(other_object, &port_type)) {
        // A 3D port is a valid argument that never fits a planar one, so the answer is False; an
        // object that is no port at all raises TypeError.
        if (is_port3d_object(other_object)) Py_RETURN_FALSE;
        PyErr_SetString(PyExc_TypeError, "Argument 'port' must be an instance of one of the port classes.");
        return nullptr;
    }
    velt::Port* b = port_of(other_object);
    if (!b) return nullptr;
    KELVARA_TRY
    if (!a->spec || !b->spec || electrical(*a) != electrical(*b)) Py_RETURN_FALSE;
    // Only whether the flags agree matters: two inverted ports are compared just like two that are
    // not.
    const bool same_inversion = a->inverted == b->inverted;
    ProfileTest test = ProfileTest::direct;
    switch (kind) {
        case Compatibility::matches:
            // Centres are compared exactly, in integer database units, while directions are
            // compared modulo a full turn, so 0 and 360 degrees agree.
            if (a->center != b->center || !velt::equal_modulo(a->input_direction, b->input_direction, 360.0))
                Py_RETURN_FALSE;
            // With differing flags one of the two profiles is reversed, so the specifications have
            // to agree after mirroring.
            test = same_inversion ? ProfileTest::direct : ProfileTest::mirrored;
            break;
        case Compatibility::connected:
            // Connected ports face each other. For directions 0 and 180, the left side is 0 - 180
            // = -180, which equals 180 modulo 360, so the pair passes.
            if (a->center != b->center ||
                !velt::equal_modulo(a->input_direction - 180.0, b->input_direction, 360.0))
                Py_RETURN_FALSE;
            // The choice is the opposite of the one for `matches`: facing ports see each other's
            // profile mirrored, so equal flags need the mirrored test, and differing flags cancel
            // the mirroring.
            test = same_inversion ? ProfileTest::mirrored : ProfileTest::direct;
            break;
        // Neither centre nor direction is read here, so ports that lie far apart can still give
        // True.
        case Compatibility::connectable:
            test = same_inversion ? ProfileTest::inverse_only : ProfileTest::direct;
            break;
    }
    // Both specifications are known to be non-null here, since a missing one has already returned
    // False.
    return PyBool_FromLong(profiles_agree(*a->spec, *b->spec, test));
    KELVARA_CATCH(nullptr)
}

PyObject* port_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    return compatibility(self, args, kwargs, Compatibility::matches, "O:matches");
}

PyObject* port_is_connected_to(PyObject* self, PyObject* args, PyObject* kwargs) {
    return compatibility(self, args, kwargs, Compatibility::connected, "O:is_connected_to");
}

PyObject* port_can_connect_to(PyObject* self, PyObject* args, PyObject* kwargs) {
    return compatibility(self, args, kwargs, Compatibility::connectable, "O:can_connect_to");
}

// A new float64 array of three database values in user units.
PyObject* user_vector3(const std::array<double, 3>& values) {
    return vector3_to_array(velt::to_user(values[0]), velt::to_user(values[1]), velt::to_user(values[2]));
}

PyObject* port_axis_aligned_properties(PyObject* self, PyObject*) {
    velt::Port* port = port_of(self);
    if (!port) return nullptr;
    KELVARA_TRY
    velt::AxisAlignedProperties view = port->axis_aligned_properties();
    PyRef center(user_vector3(view.center));
    if (!center) return nullptr;
    PyRef size(user_vector3(view.size));
    if (!size) return nullptr;
    // The `s` format unit needs a null-terminated string, so the single direction character is put
    // into a two-element buffer.
    const char direction[2] = {view.direction, '\0'};
    // The `O` units take new references for the tuple, so `center` and `size` still release their
    // own on return.
    return Py_BuildValue("(OOsdd)", center.get(), size.get(), direction, view.theta, view.phi);
    KELVARA_CATCH(nullptr)
}

bool port_equal(const velt::Port& a, const velt::Port& b) { return velt::ports_equal(a, b); }

// The centre keeps its place when the direction changes; it is snapped again only when it is set.
using PortCenter = MemberAccessors<port_of, &velt::Port::center>;
using PortInputDirection = MemberAccessors<port_of, &velt::Port::input_direction>;
using PortBendRadius = MemberAccessors<port_of, &velt::Port::bend_radius>;
using PortExtended = MemberAccessors<port_of, &velt::Port::extended>;
using PortInverted = MemberAccessors<port_of, &velt::Port::inverted>;
using PortSpecMember = MemberAccessors<port_of, &velt::Port::spec>;

// `center` and `spec` have hand-written setters because one must snap and the other must check the
// classification; the other writable entries assign the member through `MemberAccessors`. Entries
// with a null setter are read-only.
PyGetSetDef port_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"classification", get_classification, nullptr, "str: Port classification: 'optical' or 'electrical'.",
     nullptr},
    {"center", PortCenter::get<user_point_array>, set_center, "ndarray: Port center, snapped to the grid.", nullptr},
    {"input_direction", PortInputDirection::get<float_object>, PortInputDirection::set<parse_float_value>,
     "float: Direction of power entering the component through the port (in degrees).",
     const_cast<char*>("input_direction")},
    {"num_modes", get_mode_count, nullptr, "int: Number of modes of the port specification.", nullptr},
    {"added_solver_modes", get_mode_count, nullptr,
     "int: Modes added to the mode solver beyond those of the port specification.", const_cast<char*>("added")},
    {"spec", PortSpecMember::get<none_or<port_spec_to_python>>, set_spec, "PortSpec: Port specification.", nullptr},
    {"extended", PortExtended::get<bool_object>, PortExtended::set<parse_truth>,
     "bool: Whether the port is extended into the simulation boundary during extrusion.",
     const_cast<char*>("extended")},
    {"inverted", PortInverted::get<bool_object>, PortInverted::set<parse_truth>,
     "bool: Whether the port specification is used with inverted offsets.", const_cast<char*>("inverted")},
    {"bend_radius", PortBendRadius::get<user_length_object>, PortBendRadius::set<parse_database_length>,
     "float: Bend radius of the port (positive for a left turn following the input direction).",
     const_cast<char*>("bend_radius")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions that take keyword arguments have three parameters instead of the two the table's field
// type expects, so they go through `KELVARA_METHOD`. The entry flagged `METH_NOARGS` already has
// the plain signature.
PyMethodDef port_methods[] = {
    KELVARA_COPY_METHODS(velt::Port, port_type,
                         "copy(deep=False)\n\nCopy of this port.\n\nArgs:\n"
                         "    deep (bool): Also copy the port specification.\n\nReturns:\n    Port: Copy."),
    {"terminals", KELVARA_METHOD(port_terminals), METH_VARARGS | METH_KEYWORDS,
     "terminals(name=None)\n\nTerminals of the path profiles of the port specification.\n\nArgs:\n"
     "    name (str): Name of one path profile.\n\nReturns:\n"
     "    Terminal or dict[str, Terminal]: The terminal of that profile (None when there is none), or a "
     "dictionary of the terminals of all profiles."},
    {"matches", KELVARA_METHOD(port_matches), METH_VARARGS | METH_KEYWORDS,
     "matches(port)\n\nWhether another port lies at the same place, in the same direction, with a matching "
     "profile.\n\nArgs:\n    port (Port): Port to compare.\n\nReturns:\n    bool: Result."},
    {"is_connected_to", KELVARA_METHOD(port_is_connected_to), METH_VARARGS | METH_KEYWORDS,
     "is_connected_to(port)\n\nWhether another port lies at the same place, facing this one, with a "
     "compatible profile.\n\nArgs:\n    port (Port): Port to compare.\n\nReturns:\n    bool: Result."},
    {"can_connect_to", KELVARA_METHOD(port_can_connect_to), METH_VARARGS | METH_KEYWORDS,
     "can_connect_to(port)\n\nWhether another port could be connected to this one (position and direction "
     "not compared).\n\nArgs:\n    port (Port): Port to compare.\n\nReturns:\n    bool: Result."},
    {"_axis_aligned_properties", port_axis_aligned_properties, METH_NOARGS,
     "_axis_aligned_properties()\n\nThe port as an axis-aligned plane: center, size, direction, theta and "
     "phi."},
    {nullptr, nullptr, 0, nullptr},
};

// The type's method table: its own members, then the solver exports.
PyMethodDef* port_method_table() {
    // The type object keeps a pointer into this table, so the vector is static and must not be
    // changed after the first call: growing it could move the entries.
    static std::vector<PyMethodDef> table = joined_methods({port_methods, port_solver_methods});
    return table.data();
}

constexpr char port_doc[] =
    "Port(center, input_direction, spec, extended=True, inverted=False, bend_radius=0)\n\n"
    "Planar port of a component.\n\n"
    "Args:\n"
    "    center (Sequence[float]): Port center, snapped to the grid along the input axis and to half the grid "
    "across it.\n"
    "    input_direction (float): Direction of power entering the component (in degrees).\n"
    "    spec (PortSpec or str): Port specification, or its name in the default technology.\n"
    "    extended (bool): Whether the port is extended into the simulation boundary during extrusion.\n"
    "    inverted (bool): Whether the specification is used with inverted offsets.\n"
    "    bend_radius (float): Bend radius for bent ports (positive for a left turn).";

}  // namespace

PyTypeObject port_type = make_type({
    .name = "kelvara.Port",
    .doc = port_doc,
    .compare = wrapper_compare<velt::Port, &port_type, port_equal>,
    .methods = port_method_table(),
    .getset = port_getset,
    .init = port_init,
});

namespace {
// Defined after `port_type` so that, within this file, the type object is initialized before the
// registrar that refers to it.
InlineValueTypeRegistrar<velt::Port, &port_type, "Port"> register_port(
    type_order::Port, value_order::Port, velt::PortTag);
}  // namespace

}  // namespace kelvara
