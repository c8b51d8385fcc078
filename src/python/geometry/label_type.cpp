/*
 * Exposes velt::Label to Python as kelvara.Label: construction, comparison, attributes, copying
 * and geometric transforms. Each wrapper object holds a shared label, which label_init attaches
 * and the accessors fetch through label_of before touching it. Attribute setters and transforms
 * change that shared label in place, while copy wraps a clone. Anchor names from the constructor
 * and from the attribute go through the same parser, and every placement that leaves the
 * coordinate range ends in the same RuntimeError. The tables near the end tie these functions to
 * the type object, which a static registrar then records.
 */
#include "python/geometry/label_type.h"

#include <cctype>
#include <cstring>

#include "base/properties.h"
#include "base/type_tag.h"
#include "core/copy_context.h"
#include "geometry/label.h"
#include "geometry/primitives.h"
#include "python/base/properties_type.h"
#include "python/geometry/structure_methods.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/member_accessors.h"
#include "python/module/transform_methods.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

PyObject* label_to_python(const std::shared_ptr<velt::Label>& label) { return wrap(label, &label_type); }

namespace {

// A placement whose result leaves the coordinate range.
bool refuse_transform() {
    PyErr_SetString(PyExc_RuntimeError, velt::transform_range_message);
    return false;
}

constexpr char anchor_message[] =
    "Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'.";

// A null result means that the Python error is already set, so callers return their own failure
// value at once without setting another.
constexpr auto label_of = self_core<velt::Label>;

// Anchor code of a compass name in any case; ValueError for anything else.
bool parse_anchor(const char* name, int32_t& code) {
    size_t length = std::strlen(name);
    // The cast matters because toupper is undefined for negative values, which a plain char holds
    // for non-ASCII UTF-8 bytes. Missing characters become 0, which matches no letter.
    int first = length > 0 ? std::toupper(static_cast<unsigned char>(name[0])) : 0;
    int second = length > 1 ? std::toupper(static_cast<unsigned char>(name[1])) : 0;
    // The negative start value marks "no match", so the anchor codes themselves must stay
    // non-negative for the test below to work.
    int32_t found = -1;
    if (length == 1) {
        switch (first) {
            case 'E': found = velt::AnchorE; break;
            case 'N': found = velt::AnchorN; break;
            case 'O': found = velt::AnchorO; break;
            case 'S': found = velt::AnchorS; break;
            case 'W': found = velt::AnchorW; break;
        }
    } else if (length == 2 && (first == 'N' || first == 'S')) {
        // Two-letter names must have the vertical letter first: "se" gives first 'S' and second
        // 'E', hence AnchorSE, while "ES" does not enter this branch and "NN" enters it but leaves
        // found at -1. Both end in the ValueError.
        if (second == 'E') found = first == 'N' ? velt::AnchorNE : velt::AnchorSE;
        if (second == 'W') found = first == 'N' ? velt::AnchorNW : velt::AnchorSW;
    }
    if (found < 0) {
        PyErr_SetString(PyExc_ValueError, anchor_message);
        return false;
    }
    code = found;
    return true;
}

// All arguments are optional and are checked before the label is built, so a bad value returns -1
// with nothing attached to the wrapper.
int label_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"text", "origin", "anchor", "rotation", "scaling", "x_reflection", nullptr};
    const char* text = "";
    PyObject* origin_object = nullptr;
    const char* anchor_text = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    // "s" takes a str only and refuses None and texts holding a NUL character.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sOsddp:Label", const_cast<char**>(keywords), &text,
                                     &origin_object, &anchor_text, &rotation, &scaling, &x_reflection))
        return -1;
    KELVARA_TRY
    velt::IntVec2 origin;
    if (!parse_database_point(origin_object, "origin", false, origin) || !check_finite_factor(rotation) ||
        !check_finite_factor(scaling))
        return -1;
    // An omitted anchor leaves anchor_text null and keeps this default; an empty string is not an
    // omission and is refused by parse_anchor.
    int32_t anchor = velt::AnchorNW;
    if (anchor_text && !parse_anchor(anchor_text, anchor)) return -1;
    wrapper_attach(self, std::make_shared<velt::Label>(std::string(text), origin, rotation, scaling, anchor,
                                                       x_reflection != 0));
    return 0;
    KELVARA_CATCH(-1)
}

// Compares the labels by value, not by identity. Both objects must already be initialized labels,
// since the cores are dereferenced without a check here.
bool label_equal(PyObject* a, PyObject* b) { return *core_of<velt::Label>(a) == *core_of<velt::Label>(b); }

PyObject* label_richcompare(PyObject* self, PyObject* other, int op) {
    return wrapper_richcompare(self, other, op, &label_type, label_equal);
}

PyObject* get_text(PyObject* self, void*) {
    velt::Label* l = label_of(self);
    if (!l) return nullptr;
    // Text read from layout files may hold a NUL byte: the Python text ends there.
    size_t length = std::strlen(l->text.c_str());
    return name_to_python(std::string_view(l->text.data(), length));
}

int set_text(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    velt::Label* l = label_of(self);
    if (!l) return -1;
    if (!str_attribute(value, "text")) return -1;
    KELVARA_TRY
    return parse_utf8(value, l->text) ? 0 : -1;
    KELVARA_CATCH(-1)
}

using LabelOrigin = MemberAccessors<label_of, &velt::Label::origin>;
using LabelRotation = MemberAccessors<label_of, &velt::Label::rotation>;
using LabelScaling = MemberAccessors<label_of, &velt::Label::scaling>;
using LabelReflection = MemberAccessors<label_of, &velt::Label::x_reflection>;

PyObject* get_anchor(PyObject* self, void*) {
    velt::Label* l = label_of(self);
    if (!l) return nullptr;
    return PyUnicode_FromString(velt::anchor_name(l->anchor));
}

// The name is parsed into a local code first, so an unknown name raises ValueError and leaves the
// label's anchor as it was.
int set_anchor(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value)) return -1;
    velt::Label* l = label_of(self);
    if (!l) return -1;
    if (!str_attribute(value, "anchor")) return -1;
    // The UTF-8 buffer belongs to the str object and stays valid while value is alive, so it needs
    // no release.
    const char* name = PyUnicode_AsUTF8(value);
    if (!name) return -1;
    int32_t code;
    if (!parse_anchor(name, code)) return -1;
    l->anchor = code;
    return 0;
}

// The copy context lives for this one call, so two copies of the same label share no copying
// state.
PyObject* label_copy(PyObject* self, PyObject*) {
    velt::Label* l = label_of(self);
    if (!l) return nullptr;
    KELVARA_TRY
    velt::CopyContext context;
    return label_to_python(l->clone(context));
    KELVARA_CATCH(nullptr)
}

// The label moves only when the whole step stays in the coordinate range.
struct LabelTransforms {
    static velt::Label* of(PyObject* self) { return label_of(self); }
    static bool transform(velt::Label& l, const velt::IntVec2& t, bool x_reflection, double rotation, double scaling) {
        return l.transform(t[0], t[1], x_reflection, rotation, scaling) || refuse_transform();
    }
    static bool translate(velt::Label& l, const velt::IntVec2& t) {
        return l.transform(t[0], t[1], false, 0.0, 1.0) || refuse_transform();
    }
    // Rotation and scaling share this path; rotating tells whether amount is an angle or a factor.
    // For a label at (10, 0) turned by 90 degrees around (4, 0), the first step gives (6, 0), the
    // turn gives (0, 6) and the shift back gives (4, 6).
    static bool about_center(velt::Label& l, const velt::IntVec2& c, bool rotating, double amount) {
        // Moved to the center's origin and back; the label stays as it was when a step leaves the range.
        const velt::IntVec2 origin = l.origin;
        // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow; such a
        // center is refused before the minus sign is applied.
        if (c[0] == INT64_MIN || c[1] == INT64_MIN || !l.transform(-c[0], -c[1], false, 0.0, 1.0))
            return refuse_transform();
        if (!l.transform(c[0], c[1], false, rotating ? amount : 0.0, rotating ? 1.0 : amount)) {
            // The first step was a pure translation, so the origin is the only thing it changed
            // and the only thing put back.
            l.origin = origin;
            return refuse_transform();
        }
        return true;
    }
    static bool mirror(velt::Label& l, const velt::IntVec2& endpoint, const velt::IntVec2& origin) {
        return l.mirror(endpoint, origin) || refuse_transform();
    }
    static constexpr bool mirror_origin_required = false;
    static constexpr bool arguments_first = false;
};
using LabelTransformMethods = TransformMethods<LabelTransforms>;

// The wrapper's common attributes come first, and the all-null entry ends the table for the
// interpreter; new attributes must go before it.
PyGetSetDef label_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"text", get_text, set_text, "str: Label text.", nullptr},
    {"origin", LabelOrigin::get<user_point_array>, LabelOrigin::set<database_point<"origin">>,
     "numpy.ndarray: Label position.", nullptr},
    {"anchor", get_anchor, set_anchor, "str: Anchor of the text at the origin.", nullptr},
    {"rotation", LabelRotation::get<float_object>, LabelRotation::set<parse_finite_float>,
     "float: Rotation angle (in degrees).", nullptr},
    {"scaling", LabelScaling::get<float_object>, LabelScaling::set<parse_finite_float>, "float: Text magnification.",
     nullptr},
    {"x_reflection", LabelReflection::get<bool_object>, LabelReflection::set<parse_truth>,
     "bool: Mirror the text across its x axis.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The transform entries come from LabelTransformMethods, so their behavior is changed in
// LabelTransforms above and only their help texts here. The null entry must stay last.
PyMethodDef label_methods[] = {
    {"add_gds_property", KELVARA_METHOD(add_gds_property<label_of>), METH_VARARGS | METH_KEYWORDS,
     "add_gds_property(attribute, value)\n\nAdd a property for layout files.\n\nArgs:\n"
     "    attribute (int): Property number.\n    value (str): Property value."},
    KELVARA_ONE_COPY_METHODS(label_copy, "copy()\n\nCreate a copy of this label.\n\nReturns:\n    New copy."),
    KELVARA_TRANSFORM_METHODS(
        LabelTransformMethods,
        "transform(translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n\n"
        "Transform this label: mirror, scale, rotate (in degrees), then translate.\n\nReturns:\n    This object.",
        "translate(translation)\n\nMove this label.\n\nReturns:\n    This object.",
        "rotate(rotation, center=(0, 0))\n\nRotate this label around a center (in degrees).\n\nReturns:\n"
        "    This object.",
        "scale(scaling, center=(0, 0))\n\nScale this label around a center.\n\nReturns:\n    This object.",
        "mirror(axis_endpoint=(1, 0), axis_origin=(0, 0))\n\nMirror this label across the line through the two "
        "points.\n\nReturns:\n    This object."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr char label_doc[] =
    "Label(text='', origin=(0, 0), anchor='NW', rotation=0, scaling=1, x_reflection=False)\n\n"
    "Text annotation.\n\n"
    "Args:\n"
    "    text (str): Label text.\n"
    "    origin (Sequence[float]): Label position.\n"
    "    anchor (str): Point of the text box at the origin: one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S',\n"
    "      'SE'.\n"
    "    rotation (float): Rotation angle (in degrees).\n"
    "    scaling (float): Text magnification.\n"
    "    x_reflection (bool): Mirror the text across its x axis.";

}  // namespace

PyTypeObject label_type = make_type({
    .name = "kelvara.Label",
    .doc = label_doc,
    .compare = label_richcompare,
    .methods = label_methods,
    .getset = label_getset,
    .init = label_init,
});

namespace {
// A namespace-scope object whose constructor runs during static initialization. It takes the
// address of label_type and stands below it, so the type object is initialized first.
InlineValueTypeRegistrar<velt::Label, &label_type, "Label"> register_label(
    type_order::Label, value_order::Label, velt::LabelTag);
}  // namespace

}  // namespace kelvara
