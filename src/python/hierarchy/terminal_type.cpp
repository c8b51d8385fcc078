/*
 * Exposes the core terminal, a routing layer plus a 2D structure, to Python as kelvara.Terminal.
 * The position and size members hold no numbers of their own: they reach the structure through the
 * wrapper, take its bounding box and work from that, and a write to a midpoint moves the structure
 * itself. Core failures are collected in an ErrorHandler and turned into Python exceptions before
 * a result is returned. The method and attribute tables feed the type object near the end, and
 * static registrar objects announce it while the library loads.
 */
#include "python/hierarchy/terminal_type.h"

#include "geometry/structure.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/module/core_value_kinds.h"
#include "hierarchy/terminal.h"

namespace kelvara {

PyObject* terminal_to_python(const std::shared_ptr<velt::Terminal>& terminal) {
    return wrap(terminal, &terminal_type);
}

namespace {

// Yields null with a Python error set for a wrapper that holds no terminal, so callers just return
// their failure value. It is constexpr because MemberAccessors takes it as a template argument.
constexpr auto terminal_of = self_core<velt::Terminal>;

// The structure a terminal moves and measures; null with an error for an uninitialised wrapper
// or a terminal without a structure.
std::shared_ptr<velt::Structure> terminal_structure(PyObject* self) {
    velt::Terminal* terminal = terminal_of(self);
    if (!terminal) return nullptr;
    // The null pointer is still returned below, so a caller needs one null test for both failures
    // and must not replace the error already set.
    if (!terminal->structure) PyErr_SetString(PyExc_RuntimeError, "Terminal has no structure.");
    return terminal->structure;
}

// The constructor runs during static initialisation, which ties terminal_structure to the type
// without a call from elsewhere. The type is passed by address, as its definition comes further
// down.
StructureHolderRegistrar register_terminal_structure(&terminal_type, terminal_structure);

int terminal_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"routing_layer", "structure", nullptr};
    PyObject *layer_object = nullptr, *structure_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Terminal", const_cast<char**>(keywords), &layer_object,
                                     &structure_object))
        return -1;
    KELVARA_TRY
    velt::Layer layer;
    if (!parse_layer_with_technology(layer_object, nullptr, "routing_layer", true, layer)) return -1;
    // The terminal shares ownership of this structure, so moving it later through the terminal
    // also shows in the Python object passed in.
    std::shared_ptr<velt::Structure> structure = structure_from_python(structure_object);
    if (!structure) {
        PyErr_SetString(PyExc_TypeError, "Argument 'structure' must be a 2D structure.");
        return -1;
    }
    // Attaching comes last, once both arguments have been accepted, so a refused argument leaves
    // the wrapper as it was.
    wrapper_attach(self, std::make_shared<velt::Terminal>(layer, std::move(structure)));
    return 0;
    KELVARA_CATCH(-1)
}

// Makes the same call as the constructor, so assigning routing_layer accepts the same layer forms.
bool parse_routing_layer(PyObject* value, velt::Layer& out) {
    return parse_layer_with_technology(value, nullptr, "routing_layer", true, out);
}

// A failed conversion leaves out null and returns false, so the result must be tested before out
// is used.
bool parse_terminal_structure(PyObject* value, std::shared_ptr<velt::Structure>& out) {
    out = structure_from_python(value);
    if (out) return true;
    PyErr_SetString(PyExc_TypeError, "'structure' must be a 2D structure.");
    return false;
}

using TerminalRoutingLayer = MemberAccessors<terminal_of, &velt::Terminal::routing_layer>;
using TerminalStructure = MemberAccessors<terminal_of, &velt::Terminal::structure>;

// The bounds of the terminal's structure, or false with the error raised.
bool terminal_box(PyObject* self, velt::IntBox& box) {
    // The local shared pointer keeps the structure alive while its bounds are computed.
    std::shared_ptr<velt::Structure> structure = terminal_structure(self);
    if (!structure) return false;
    velt::ErrorHandler error;
    box = structure->bounds(error);
    // raise_error_handler returns true when it has raised, hence the negation; box is meaningful
    // only when this function returns true.
    return !raise_error_handler(error);
}

PyObject* get_mid(PyObject* self, void* closure) {
    KELVARA_TRY
    velt::IntBox box;
    if (!terminal_box(self, box)) return nullptr;
    // A null closure means x and any other pointer means y. With bounds 0 and 5 the result is 2.5
    // database units before conversion to user units; casting before the addition also keeps two
    // large coordinates from overflowing.
    const int axis = closure ? 1 : 0;
    // The halving is exact: half units stay.
    return user_float((static_cast<double>(box.min[axis]) + static_cast<double>(box.max[axis])) / 2.0);
    KELVARA_CATCH(nullptr)
}

// Moves the whole structure along one axis until its box is centred on the value; the size and the
// other axis stay unchanged. Every holder of the shared structure sees the move.
int set_mid(PyObject* self, PyObject* value, void* closure) {
    const int axis = closure ? 1 : 0;
    // Python signals deletion of an attribute with a null value, so this must precede any use of
    // value.
    if (refuse_delete(value, axis ? "y_mid" : "x_mid")) return -1;
    if (!PyNumber_Check(value)) {
        PyErr_SetString(PyExc_TypeError, axis ? "'y_mid' must be a number." : "'x_mid' must be a number.");
        return -1;
    }
    KELVARA_TRY
    int64_t v = 0;
    // Conversion comes before the box is read, so any Python code it runs cannot leave the
    // measured box out of date.
    if (!parse_database_length(value, v)) return -1;
    velt::IntBox box;
    if (!terminal_box(self, box)) return -1;
    // The shift is the target minus the current middle: for a box from 0 to 10 and a target of 12
    // it is 12 - 5 = 7. Two valid 64-bit coordinates can differ by more than 64 bits hold, so the
    // subtraction is done in 128 bits and checked before anything moves.
    const __int128 wide = static_cast<__int128>(v) - velt::half_sum(box.min[axis], box.max[axis]);
    if (!velt::fits_int64(wide)) {
        PyErr_SetString(PyExc_ValueError, coordinate_message);
        return -1;
    }
    const auto delta = static_cast<int64_t>(wide);
    velt::ErrorHandler error;
    // The structure was found to be present by terminal_box just above, so the pointer is used
    // without another test. The axis not being set gets a shift of zero.
    terminal_structure(self)->translate(axis ? 0 : delta, axis ? delta : 0, error);
    return raise_error_handler(error) ? -1 : 0;
    KELVARA_CATCH(-1)
}

PyObject* terminal_center(PyObject* self, PyObject*) {
    KELVARA_TRY
    velt::IntBox box;
    if (!terminal_box(self, box)) return nullptr;
    return user_point_array(velt::box_middle(box));
    KELVARA_CATCH(nullptr)
}

// Returns width then height: a box from (2, 1) to (10, 5) gives 8 and 4 database units, each
// converted to user units.
PyObject* terminal_size(PyObject* self, PyObject*) {
    KELVARA_TRY
    velt::IntBox box;
    if (!terminal_box(self, box)) return nullptr;
    // The difference in double: a box spanning the whole coordinate range does not overflow.
    auto extent = [&](int i) {
        return velt::to_user(static_cast<double>(box.max[i]) - static_cast<double>(box.min[i]));
    };
    return create_return_array({extent(0), extent(1)});
    KELVARA_CATCH(nullptr)
}

// IPython notebooks call this hook to draw the object. It asks for the terminal rather than its
// structure, so a missing structure is left to to_svg instead of being refused here.
PyObject* terminal_repr_svg(PyObject* self, PyObject*) {
    velt::Terminal* terminal = terminal_of(self);
    if (!terminal) return nullptr;
    KELVARA_TRY
    velt::ErrorHandler error;
    std::string page = terminal->to_svg(false, "", false, error);
    if (raise_error_handler(error)) return nullptr;
    return text_object(page);
    KELVARA_CATCH(nullptr)
}

// A named function is needed because wrapper_compare takes its equality test as a template
// argument; the result is that of the core type's own operator.
bool terminal_equal(const velt::Terminal& a, const velt::Terminal& b) { return a == b; }

// x_mid and y_mid share one getter and one setter, told apart by the closure alone: the x entry
// must stay null, while the text in the y entry is never read. The all-null entry ends the table.
PyGetSetDef terminal_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"routing_layer", TerminalRoutingLayer::get<layer_to_tuple>, TerminalRoutingLayer::set<parse_routing_layer>,
     "tuple[int, int]: Layer used for routing.", const_cast<char*>("routing_layer")},
    {"structure", TerminalStructure::get<none_or<structure_to_python>>,
     TerminalStructure::set<parse_terminal_structure>, "Rectangle, Circle, Polygon or Path: Terminal structure.",
     const_cast<char*>("structure")},
    KELVARA_STRUCTURE_BOUNDS_GETSET,
    {"x_mid", get_mid, set_mid, "float: Bounding box center in the x axis.", nullptr},
    {"y_mid", get_mid, set_mid, "float: Bounding box center in the y axis.", const_cast<char*>("y")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef terminal_methods[] = {
    KELVARA_COPY_METHODS(velt::Terminal, terminal_type,
                         "copy(deep=False)\n\nCopy of this terminal.\n\nArgs:\n"
                         "    deep (bool): Also copy the structure.\n\nReturns:\n    Terminal: Copy."),
    {"bounds", reinterpret_cast<PyCFunction>(structure_bounds), METH_NOARGS,
     "bounds()\n\nBounds of the terminal structure.\n\nReturns:\n    tuple: The lower-left and upper-right "
     "corners of the bounding box: ``((min_x, min_y), (max_x, max_y))``."},
    {"center", terminal_center, METH_NOARGS,
     "center()\n\nCenter of the bounding box of the terminal structure.\n\nReturns:\n    ndarray: Center."},
    {"size", terminal_size, METH_NOARGS,
     "size()\n\nSize of the bounding box of the terminal structure.\n\nReturns:\n    ndarray: Size."},
    KELVARA_TRANSFORM_METHODS(StructureTransformMethods, structure_transform_doc, structure_translate_doc,
                              structure_rotate_doc, structure_scale_doc, structure_mirror_doc),
    {"_repr_svg_", terminal_repr_svg, METH_NOARGS,
     "_repr_svg_()\n\nSVG representation of this terminal.\n\nReturns:\n    str: SVG document."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char terminal_doc[] =
    "Terminal(routing_layer, structure)\n\n"
    "Electrical terminal: a planar structure marking where an electrical connection is made, with the layer "
    "used when routing from it.\n\n"
    "Args:\n"
    "    routing_layer (tuple[int, int] or str): Layer used for routing, or its name in the default "
    "technology.\n"
    "    structure (Rectangle, Circle, Polygon or Path): Terminal structure (shared, not copied).";

}  // namespace

// The type keeps pointers to the documentation and tables above, so they must have static storage.
PyTypeObject terminal_type = make_type({
    .name = "kelvara.Terminal",
    .doc = terminal_doc,
    .compare = wrapper_compare<velt::Terminal, &terminal_type, terminal_equal>,
    .methods = terminal_methods,
    .getset = terminal_getset,
    .init = terminal_init,
});

namespace {
// Must stay below terminal_type: statics of one source file are initialised in order of
// definition, so the type is complete when this registrar runs.
InlineValueTypeRegistrar<velt::Terminal, &terminal_type, "Terminal"> register_terminal(
    type_order::Terminal, value_order::Terminal, velt::TerminalTag);
}  // namespace

}  // namespace kelvara
