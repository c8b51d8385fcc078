/*
 * Exposes velt::LayerSpec to Python as kelvara.LayerSpec. The constructor parses the layer first,
 * derives a default color and pattern from it where none is given, and attaches the finished spec
 * to the wrapper at the end. Getters and setters work on that same spec through layer_spec_of, and
 * most share their parsers with the constructor. Colors are kept as four RGBA bytes, patterns as
 * an index into the name table, and minimum lengths as database units in which 0 stands for no
 * minimum.
 */
#include "python/technology/layer_spec_type.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/units.h"
#include "python/module/converters.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/value_compare.h"
#include "python/module/wrapper.h"
#include "python/module/core_value_kinds.h"
#include "technology/layer_spec.h"

namespace kelvara {

PyObject* layer_spec_to_python(const std::shared_ptr<velt::LayerSpec>& spec) { return wrap(spec, &layer_spec_type); }

namespace {

// Null means the wrapper has no usable spec; callers then return their failure value without
// raising, relying on an error that is already set.
constexpr auto layer_spec_of = self_core<velt::LayerSpec>;
using Color = std::array<uint8_t, 4>;

// Minimum width and spacing: non-negative finite values below 2^63 database units, stored as
// value × 100000 + 0.5 truncated.
bool minimum_length(PyObject* object, const char* name, int64_t& out) {
    // A null object covers two cases: the constructor argument was omitted, or Python is deleting
    // the attribute. Both mean no minimum, just as None does.
    if (!object || object == Py_None) {
        out = 0;
        return true;
    }
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    const double scaled = velt::to_database(value);
    // Written as negated comparisons so that NaN, for which every comparison is false, is refused
    // too. The upper bound stops infinity and values whose conversion to int64_t would be
    // undefined.
    if (!(value >= 0) || !(scaled < 9223372036854775808.0)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite, non-negative length.", name);
        return false;
    }
    // Adding 0.5 before the cut rounds to the nearest unit, as the value is not negative here.
    // 0.000004 gives 0.4 + 0.5 = 0.9 and is stored as 0, which then reads back as None.
    out = static_cast<int64_t>(scaled + 0.5);
    return true;
}

// Works on whole code points, so digits from other scripts give -1 like any other character.
int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

bool parse_color_text(PyObject* text, Color& out) {
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0) return false;
    // The length is tested before the first character is read, so empty text skips the read and
    // fails the digit count below. '#abc' has length 4 and start 1, leaving 3 digits.
    const Py_ssize_t start = length > 0 && PyUnicode_ReadChar(text, 0) == '#' ? 1 : 0;
    const Py_ssize_t count = length - start;
    if (count != 3 && count != 4 && count != 6 && count != 8) {
        PyErr_SetString(PyExc_ValueError,
                        "String length invalid: 'color' format must match one of 'RGB', 'RGBA', 'RRGGBB', or "
                        "'RRGGBBAA' (3, 4, 6 or 8 hexadecimal digits) with an optional '#' prefix.");
        return false;
    }
    // Eight entries are enough because the count check above lets no longer text through.
    int digits[8];
    for (Py_ssize_t i = 0; i < count; ++i) {
        digits[i] = hex_digit(PyUnicode_ReadChar(text, start + i));
        if (digits[i] < 0) {
            // The index counts digits after the '#', so in '#12x' the reported position is 2.
            PyErr_Format(PyExc_ValueError,
                         "Character 'color[%d]' is not a valid hexadecimal digit (0-9, a-f, A-F).", static_cast<int>(i));
            return false;
        }
    }
    // The alpha starts at 255 and is overwritten only when the text holds a fourth component.
    Color color{0, 0, 0, 255};
    const bool short_form = count <= 4;
    const Py_ssize_t components = short_form ? count : count / 2;
    // A short digit is doubled, and 17 * d equals 16 * d + d: 'F80' gives 255, 136, 0. In the long
    // form two digits make one byte: '1A2B3C' gives 26, 43, 60.
    for (Py_ssize_t i = 0; i < components; ++i)
        color[i] = static_cast<uint8_t>(short_form ? 17 * digits[i] : 16 * digits[2 * i] + digits[2 * i + 1]);
    out = color;
    return true;
}

// A colour string ("#" optional; 3, 4, 6 or 8 hexadecimal digits) or a sequence of 3 or 4
// components from 0 to 255; the alpha is 255 when not given.
bool parse_color(PyObject* object, Color& out) {
    // Strings must be caught first, since a Python str also passes PySequence_Check and would be
    // read as a sequence of components.
    if (object && PyUnicode_Check(object)) return parse_color_text(object, out);
    if (!object || !PySequence_Check(object)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'color' must be a color string or tuple.");
        return false;
    }
    const Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    if (count != 3 && count != 4) {
        PyErr_SetString(PyExc_ValueError, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components.");
        return false;
    }
    // Filled in a local and copied out at the end, so a bad component leaves the caller's color
    // untouched.
    Color color{0, 0, 0, 255};
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        long value = item ? PyLong_AsLong(item.get()) : -1;
        // A missing item, a non-integer, an overflow and a value outside 0 to 255 all end in the
        // same ValueError. The first three leave an exception of their own, which is cleared
        // before the new one is set.
        if (!item || (value == -1 && PyErr_Occurred()) || value < 0 || value > 255) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "Component 'color[%d]' outside valid range [0-255].", static_cast<int>(i));
            return false;
        }
        color[i] = static_cast<uint8_t>(value);
    }
    out = color;
    return true;
}

// Unpacks from the lowest byte up: 0x80FF0010 becomes 0x10, 0x00, 0xFF, 0x80, so the alpha sits in
// the highest byte.
Color color_bytes(uint32_t packed) {
    return {static_cast<uint8_t>(packed), static_cast<uint8_t>(packed >> 8), static_cast<uint8_t>(packed >> 16),
            static_cast<uint8_t>(packed >> 24)};
}

// Palette index of a base colour name; -1 for any other text.
int base_color_index(std::string_view name) {
    static constexpr std::string_view names[] = {"blue",  "red",  "yellow",  "purple", "green",
                                                 "orange", "cyan", "magenta", "grey",   "gray"};
    // 'grey' and 'gray' are entries 8 and 9 of the list but name one color, so 9 is mapped back to
    // 8. The comparison is case-sensitive, and the order of the names fixes the palette index.
    for (int i = 0; i < 10; ++i)
        if (name == names[i]) return i < 9 ? i : 8;
    return -1;
}

// Index of a pattern name; -1 when the text names none.
int pattern_index(const char* name) {
    // Compares up to the terminating NUL, so a caller whose text may contain one has to rule that
    // out first, as set_pattern does.
    for (uint32_t i = 0; i < velt::layer_pattern_count; ++i)
        if (std::strcmp(name, velt::layer_pattern_names[i]) == 0) return static_cast<int>(i);
    return -1;
}

// A hatch pattern chosen from the layer numbers: 2 + (|layer - datatype| mod 14).
uint32_t default_pattern(const velt::Layer& layer) {
    // Widened to 64 bits before subtracting, so the difference can't wrap. Layer 3 with datatype
    // 10 gives |-7| = 7 and pattern 9; results run from 2 to 15, so indices 0 and 1 are never
    // picked by default.
    const int64_t difference = static_cast<int64_t>(layer.layer) - static_cast<int64_t>(layer.datatype);
    return static_cast<uint32_t>(2 + std::llabs(difference) % 14);
}

// Arguments after 'pattern' are keyword-only because of the '$' in the format. `description` and
// `pattern_name` point into the argument strings, so they are valid only during this call and the
// description is stored in the spec before it returns.
int layer_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer", "description", "color", "pattern", "conductive",
                                     "device_marker", "min_width", "min_spacing", nullptr};
    PyObject *layer_object = nullptr, *color_object = Py_None, *min_width_object = nullptr,
             *min_spacing_object = nullptr;
    const char* description = nullptr;
    const char* pattern_name = "";
    int conductive = 0, device_marker = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|Os$ppOO:LayerSpec", const_cast<char**>(keywords),
                                     &layer_object, &description, &color_object, &pattern_name, &conductive,
                                     &device_marker, &min_width_object, &min_spacing_object))
        return -1;
    KELVARA_TRY
    auto spec = std::make_shared<velt::LayerSpec>();
    // The layer has to be parsed before the color and pattern below, as both defaults are computed
    // from it.
    if (!minimum_length(min_width_object, "min_width", spec->min_width) ||
        !minimum_length(min_spacing_object, "min_spacing", spec->min_spacing) ||
        !parse_layer_with_technology(layer_object, nullptr, "layer", true, spec->layer))
        return -1;
    if (color_object == Py_None) {
        spec->color = color_bytes(velt::default_layer_color(spec->layer, -1));
    } else {
        // Text is first looked up as a base color name and only then read as hexadecimal. The two
        // can't clash, because each name contains a letter that is no hexadecimal digit. This
        // lookup happens only here; parse_color itself knows no names.
        int index = -1;
        if (PyUnicode_Check(color_object)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(color_object, &size);
            if (!text) return -1;
            index = base_color_index(std::string_view(text, static_cast<size_t>(size)));
        }
        if (index >= 0)
            spec->color = color_bytes(velt::default_layer_color(spec->layer, index));
        else if (!parse_color(color_object, spec->color))
            return -1;
    }
    // Empty text, which is also the default, asks for the hatch derived from the layer numbers.
    // The choice is made once: assigning another layer later goes through parse_spec_layer and
    // does not choose the pattern again.
    if (*pattern_name == '\0') {
        spec->pattern = default_pattern(spec->layer);
    } else {
        const int index = pattern_index(pattern_name);
        if (index < 0) {
            PyErr_SetString(PyExc_ValueError,
                            "Argument 'pattern' must be one of 'solid', 'hollow', '', '\\', '/', '//', '|', '||', "
                            "'-', '=', 'x', 'xx', '+', '++', '.', or ':'.");
            return -1;
        }
        spec->pattern = static_cast<uint32_t>(index);
    }
    spec->description = description;
    spec->conductive = conductive != 0;
    spec->device_marker = device_marker != 0;
    wrapper_attach(self, std::move(spec));
    return 0;
    KELVARA_CATCH(-1)
}

// Copies the bytes into a new array on each read, so the array is detached from the spec. A color
// is changed by assigning the attribute, which goes through parse_color.
PyObject* get_color(PyObject* self, void*) {
    velt::LayerSpec* spec = layer_spec_of(self);
    if (!spec) return nullptr;
    const npy_intp size = 4;
    PyObject* array = new_return_array(1, &size, NPY_UINT8);
    if (!array) return nullptr;
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), spec->color.data(), 4);
    return array;
}

PyObject* get_pattern(PyObject* self, void*) {
    velt::LayerSpec* spec = layer_spec_of(self);
    return spec ? PyUnicode_FromString(velt::layer_pattern_name(spec->pattern)) : nullptr;
}

int set_pattern(PyObject* self, PyObject* value, void*) {
    velt::LayerSpec* spec = layer_spec_of(self);
    if (!spec || refuse_delete(value, "pattern")) return -1;
    Py_ssize_t size = 0;
    const char* name = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
    // A string that can't be encoded as UTF-8 keeps its own error. A value that is no string
    // leaves `name` null with no error pending and gets the ValueError below.
    if (PyErr_Occurred()) return -1;
    // Text with an embedded NUL is refused here: 'x\0y' has size 3 but strlen 1, and would
    // otherwise be taken for the pattern 'x'.
    const int index = name && std::strlen(name) == static_cast<size_t>(size) ? pattern_index(name) : -1;
    if (index < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Argument 'pattern' must be one of 'solid', 'hollow', '\\', '\\\\', '/', '//', '-', '=', "
                        "'x', 'xx', '+', '++', '.', or ':'.");
        return -1;
    }
    spec->pattern = static_cast<uint32_t>(index);
    return 0;
}

// Flags: closure null for `conductive`, non-null for `device_marker`.
PyObject* get_flag(PyObject* self, void* closure) {
    velt::LayerSpec* spec = layer_spec_of(self);
    if (!spec) return nullptr;
    return PyBool_FromLong(closure ? spec->device_marker : spec->conductive);
}

int set_flag(PyObject* self, PyObject* value, void* closure) {
    velt::LayerSpec* spec = layer_spec_of(self);
    if (!spec || refuse_delete(value)) return -1;
    // Any object with a truth value is accepted, not just bool. The result is negative when
    // evaluating it raises, and the flag is then left as it was.
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    (closure ? spec->device_marker : spec->conductive) = truth != 0;
    return 0;
}

// Minimums: closure null for `min_width`, non-null for `min_spacing`.
PyObject* get_minimum(PyObject* self, void* closure) {
    velt::LayerSpec* spec = layer_spec_of(self);
    if (!spec) return nullptr;
    const int64_t value = closure ? spec->min_spacing : spec->min_width;
    // Units of 0 stand for no minimum, so assigning 0 and assigning None both read back as None.
    if (value == 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(velt::to_user(value));
}

// Has no refusal of deletion, unlike the other setters here: `del spec.min_width` arrives as a
// null value, which minimum_length turns into 0.
int set_minimum(PyObject* self, PyObject* value, void* closure) {
    velt::LayerSpec* spec = layer_spec_of(self);
    if (!spec) return -1;
    int64_t length = 0;
    if (!minimum_length(value, closure ? "min_spacing" : "min_width", length)) return -1;
    (closure ? spec->min_spacing : spec->min_width) = length;
    return 0;
}

// One function serves copy(), __copy__ and __deepcopy__, so shallow and deep copies of a layer
// specification are made the same way.
constexpr auto layer_spec_copy = cloned_copy<velt::LayerSpec, layer_spec_to_python>;

// Fixes the extra arguments of the layer parser to those the constructor uses, so assignment and
// construction accept the same forms of layer.
bool parse_spec_layer(PyObject* value, velt::Layer& out) {
    return parse_layer_with_technology(value, nullptr, "layer", true, out);
}

using LayerSpecLayer = MemberAccessors<layer_spec_of, &velt::LayerSpec::layer>;
using LayerSpecDescription = MemberAccessors<layer_spec_of, &velt::LayerSpec::description>;
using LayerSpecColor = MemberAccessors<layer_spec_of, &velt::LayerSpec::color>;

// For the flags and minimums only the null state of the closure is read, not its text. Dropping
// the text from 'device_marker' would make that attribute read and write `conductive`. The name
// passed to set_object_first entries serves the generic setter instead.
PyGetSetDef layer_spec_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"layer", LayerSpecLayer::get<layer_to_tuple>, LayerSpecLayer::set_object_first<parse_spec_layer>,
     "tuple[int, int]: Layer and datatype.", const_cast<char*>("layer")},
    {"description", LayerSpecDescription::get<text_object>, LayerSpecDescription::set_object_first<utf8_up_to_nul>,
     "str: Layer description.", const_cast<char*>("description")},
    {"color", get_color, LayerSpecColor::set_object_first<parse_color>, "numpy.ndarray: RGBA color bytes.",
     const_cast<char*>("color")},
    {"pattern", get_pattern, set_pattern, "str: Fill pattern.", nullptr},
    {"conductive", get_flag, set_flag, "bool: Whether the layer conducts.", nullptr},
    {"device_marker", get_flag, set_flag, "bool: Whether the layer marks devices.",
     const_cast<char*>("device_marker")},
    {"min_width", get_minimum, set_minimum, "float or None: Minimum feature width.", nullptr},
    {"min_spacing", get_minimum, set_minimum, "float or None: Minimum feature spacing.",
     const_cast<char*>("min_spacing")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The same function is listed with and without an argument: METH_O only lets copy.deepcopy pass
// its memo. The null entry marks the end of the table.
PyMethodDef layer_spec_methods[] = {
    {"copy", layer_spec_copy, METH_NOARGS, "copy()\n\nCreate a copy of this layer specification.\n\n"
                                           "Returns:\n    LayerSpec: Copy."},
    {"__copy__", layer_spec_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", layer_spec_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char layer_spec_doc[] =
    "LayerSpec(layer, description, color=None, pattern='', *, conductive=False, device_marker=False, "
    "min_width=None, min_spacing=None)\n\n"
    "Specification of a layer: how it is named, drawn and checked.\n\n"
    "Args:\n"
    "    layer (tuple[int, int] or str): Layer and datatype, or a layer name of the default technology.\n"
    "    description (str): Layer description.\n"
    "    color (str, Sequence[int] or None): Color as hexadecimal text ('#RRGGBBAA' and shorter forms), a\n"
    "      sequence of 3 or 4 components, a base color name ('blue', 'red', 'yellow', 'purple', 'green',\n"
    "      'orange', 'cyan', 'magenta', 'grey') or None for a default color.\n"
    "    pattern (str): Fill pattern; empty for a hatch chosen from the layer numbers.\n"
    "    conductive (bool): Whether the layer conducts.\n"
    "    device_marker (bool): Whether the layer marks devices.\n"
    "    min_width (float or None): Minimum feature width.\n"
    "    min_spacing (float or None): Minimum feature spacing.";

}  // namespace

// Uses designated initializers, so the entries must keep the order in which the parameter type
// declares its fields.
PyTypeObject layer_spec_type = make_type({
    .name = "kelvara.LayerSpec",
    .doc = layer_spec_doc,
    .compare = wrapper_value_compare<velt::LayerSpec, &layer_spec_type>,
    .methods = layer_spec_methods,
    .getset = layer_spec_getset,
    .init = layer_spec_init,
});

namespace {
// Registers the type from a static constructor, without a call from elsewhere in this code. The
// variable is not read again; it exists for what its constructor does.
InlineValueTypeRegistrar<velt::LayerSpec, &layer_spec_type, "LayerSpec"> register_layer_spec(
    type_order::LayerSpec, value_order::LayerSpec, velt::LayerSpecTag);
}  // namespace

}  // namespace kelvara
