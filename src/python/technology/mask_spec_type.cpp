/*
 * Gives Python a value type over velt::MaskSpec, with a constructor, operators, properties and
 * conversion to and from expression text. Python arguments enter through mask_operand and
 * parse_mask_operands, which build masks of their own instead of sharing the caller's. Operator
 * results, parsed expressions and operand items leave through new_mask_object, which refuses too
 * deep a nesting before it wraps the mask. Property setters instead change the wrapped mask in
 * place, after the new value has been read in full. Failures are reported in the Python way, with
 * an exception pending and null, false or -1 returned.
 */
#include "python/technology/mask_spec_type.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/nesting.h"
#include "core/copy_context.h"
#include "core/units.h"
#include "geometry/vector.h"
#include "python/core/config_type.h"
#include "python/module/converters.h"
#include "python/module/errors.h"
#include "python/module/member_accessors.h"
#include "python/module/type_table.h"
#include "python/module/value_compare.h"
#include "python/module/wrapper.h"
#include "technology/mask_expression.h"
#include "technology/technology.h"
#include "python/module/core_value_kinds.h"
#include "technology/mask_spec.h"

namespace kelvara {

PyObject* mask_spec_to_python(const std::shared_ptr<velt::MaskSpec>& mask) { return wrap(mask, &mask_spec_type); }

bool mask_operand(PyObject* object, velt::MaskSpec& out) {
    if (object && PyObject_TypeCheck(object, &mask_spec_type)) {
        velt::MaskSpec* mask = self_core<velt::MaskSpec>(object);
        if (!mask) return false;
        // The copy is finished before `out` is touched, so an exception while copying leaves `out`
        // as it was. The failing returns of this function do not write to it either.
        velt::MaskSpec copy(*mask);
        out = std::move(copy);
        return true;
    }
    velt::Layer layer;
    if (!parse_layer_with_technology(object, nullptr, "", true, layer)) return false;
    out = velt::MaskSpec(layer);
    return true;
}

// The object is tried as a single operand first, so a value that reads as a layer becomes a list
// of one even if it could also be iterated. Only then is it walked as an iterable. An empty
// iterable succeeds with an empty list, and each failure leaves `out` empty.
bool parse_mask_operands(PyObject* object, std::vector<velt::MaskSpec>& out) {
    out.clear();
    velt::MaskSpec single;
    if (mask_operand(object, single)) {
        out.push_back(std::move(single));
        return true;
    }
    // The failed single reading left its error pending. It has to go before more Python calls are
    // made, and the check after the loop would otherwise take it for an error of the iteration.
    PyErr_Clear();
    PyRef iterator(object ? PyObject_GetIter(object) : nullptr);
    if (!iterator) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Operands must be either a layer, a MaskSpec, or an iterable of those.");
        return false;
    }
    while (PyRef item{PyIter_Next(iterator.get())}) {
        velt::MaskSpec mask;
        if (!mask_operand(item.get(), mask)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "All items in 'operands' must be MaskSpec instances or layers.");
            out.clear();
            return false;
        }
        out.push_back(std::move(mask));
    }
    // PyIter_Next returns null both at the end and when the iterator raises, so only the pending
    // error tells them apart. The operands read before the failure are dropped.
    if (PyErr_Occurred()) {
        out.clear();
        return false;
    }
    return true;
}

namespace {

// Built with push_back because an initializer list would hold a const element and force a copy of
// the whole mask tree.
std::vector<velt::MaskSpec> one_mask(velt::MaskSpec&& mask) {
    std::vector<velt::MaskSpec> list;
    list.push_back(std::move(mask));
    return list;
}

// A default-constructed mask stands for the bounds of the component, and is_bounds recognises it
// by comparing with such a mask.
std::vector<velt::MaskSpec> bounds_list() { return one_mask(velt::MaskSpec()); }

bool is_bounds(const velt::MaskSpec& mask) { return mask == velt::MaskSpec(); }

}  // namespace

velt::MaskSpec mask_spec_complement(const velt::MaskSpec& mask) {
    // Looks for a mask that is already a complement, bounds - {A, B}, so that it can be undone
    // instead of nested in another difference. The first list must hold the bounds alone and the
    // second must not be empty; other masks take the general form at the end.
    if (!mask.is_layer() && mask.operation == velt::MaskDifference && mask.operands0.size() == 1 &&
        is_bounds(mask.operands0[0]) && !mask.operands1.empty()) {
        std::vector<velt::MaskSpec> members = mask.operands1;
        // The complement of bounds - {A, B} dilated by 5 is the union of A and B dilated by -5,
        // since growing the outside shrinks the inside by as much. The translation stays, because
        // both sides of the edge move together. Plain negation of the lowest int64_t value would
        // be undefined behaviour, hence wrapping_sub.
        return velt::MaskSpec(std::move(members), {}, velt::MaskUnion, velt::wrapping_sub(0, mask.dilation),
                              mask.translation[0], mask.translation[1]);
    }
    // A layer mask keeps its layer, dilation and translation inside the difference, as any
    // other mask does.
    return velt::MaskSpec(bounds_list(), one_mask(velt::MaskSpec(mask)), velt::MaskDifference, 0, 0, 0);
}

namespace {

constexpr auto mask_of = self_core<velt::MaskSpec>;
// The position of a character is its operation code: '+' is 0, '*' is 1, '-' is 2 and '^' is 3.
// operation_code and get_operation both rely on this, so the order must stay in step with the velt
// operation constants.
constexpr char operation_characters[] = "+*-^";

// The code of an operation given as text of exactly one of "+", "*", "-" and "^".
bool operation_code(const char* text, Py_ssize_t size, uint32_t& out) {
    // strchr also matches the terminator of the searched string, so without the test for '\0' a
    // text of one null character would be accepted with code 4. For "-" the match is at offset 2,
    // which becomes the code.
    const char* found = size == 1 && text[0] != '\0' ? std::strchr(operation_characters, text[0]) : nullptr;
    if (!found) {
        PyErr_SetString(PyExc_ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'.");
        return false;
    }
    out = static_cast<uint32_t>(found - operation_characters);
    return true;
}

// Masks made from Python stay within the depth that every walk over them (copies, comparison,
// text, records) follows; false with ValueError pending for a deeper one.
bool mask_depth_acceptable(const velt::MaskSpec& mask) {
    if (mask.nested_within(velt::max_nesting_depth)) return true;
    PyErr_SetString(PyExc_ValueError, velt::nesting_message("Mask specification").c_str());
    return false;
}

int mask_spec_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"operand1", "operand2", "operation", "dilation", "translation", nullptr};
    PyObject *operand1 = nullptr, *operand2 = nullptr, *translation_object = nullptr;
    const char* operation_text = nullptr;
    Py_ssize_t operation_size = 0;
    double dilation = 0;
    // The "s#" format hands over the length with the text, so an embedded null character counts
    // towards the size and operation_code refuses the text instead of seeing only its start.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOs#dO:MaskSpec", const_cast<char**>(keywords), &operand1,
                                     &operand2, &operation_text, &operation_size, &dilation, &translation_object))
        return -1;
    KELVARA_TRY
    uint32_t operation = velt::MaskUnion;
    if (operation_text && !operation_code(operation_text, operation_size, operation)) return -1;
    auto absent = [](PyObject* object) { return !object || object == Py_None; };
    // With both operands missing or None the mask is the plain bounds. The operation text has been
    // checked by then, but neither it nor the dilation and translation are applied.
    if (absent(operand1) && absent(operand2)) {
        wrapper_attach(self, std::make_shared<velt::MaskSpec>());
        return 0;
    }
    std::vector<velt::MaskSpec> first, second;
    if (operand1 && !parse_mask_operands(operand1, first)) return -1;
    if (operand2 && !parse_mask_operands(operand2, second)) return -1;
    velt::IntVec2 translation{0, 0};
    int64_t amount = 0;
    if (!parse_database_point(translation_object, "translation", false, translation) ||
        !to_database_checked(dilation, amount))
        return -1;
    auto mask = std::make_shared<velt::MaskSpec>(std::move(first), std::move(second), operation, amount,
                                                 translation[0], translation[1]);
    // Checked before the mask is attached, so a mask nested too deeply is discarded here and
    // `self` never gets to hold it.
    if (!mask_depth_acceptable(*mask)) return -1;
    wrapper_attach(self, std::move(mask));
    return 0;
    KELVARA_CATCH(-1)
}

// The mask is moved into shared ownership only after the depth check accepts it. Code that builds
// a mask for Python should return it through here, so that the depth limit holds for the result.
PyObject* new_mask_object(velt::MaskSpec&& mask) {
    if (!mask_depth_acceptable(mask)) return nullptr;
    return mask_spec_to_python(std::make_shared<velt::MaskSpec>(std::move(mask)));
}

// Operand lists: closure null for the first, non-null for the second.
PyObject* get_operands(PyObject* self, void* closure) {
    velt::MaskSpec* mask = mask_of(self);
    if (!mask) return nullptr;
    KELVARA_TRY
    const std::vector<velt::MaskSpec>& list = closure ? mask->operands1 : mask->operands0;
    PyRef result(PyList_New(0));
    // A layer mask has no meaningful operand lists, so it reports an empty list for both. A failed
    // PyList_New leaves by the same line, as null.
    if (!result || mask->is_layer()) return result.release();
    for (const velt::MaskSpec& operand : list) {
        // Each item wraps its own copy, so changing mask.operand1[0] from Python does not alter
        // the mask. To change an operand, a caller must assign a whole new list to the property.
        PyRef item(new_mask_object(velt::MaskSpec(operand)));
        if (!item || PyList_Append(result.get(), item.get()) < 0) return nullptr;
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

int set_operands(PyObject* self, PyObject* value, void* closure) {
    velt::MaskSpec* mask = mask_of(self);
    if (!mask || refuse_delete(value)) return -1;
    KELVARA_TRY
    std::vector<velt::MaskSpec> list;
    // Read into a local list, so a bad operand leaves the mask unchanged. As mask_operand copies,
    // assigning a mask to its own operand1 stores its earlier value and cannot form a cycle.
    if (!parse_mask_operands(value, list)) return -1;
    for (const velt::MaskSpec& member : list) {
        // An operand sits one level below the mask that receives it, so it may use one level less
        // than the limit for the whole mask.
        if (member.nested_within(velt::max_nesting_depth - 1)) continue;
        PyErr_SetString(PyExc_ValueError, velt::nesting_message("Mask specification").c_str());
        return -1;
    }
    (closure ? mask->operands1 : mask->operands0) = std::move(list);
    mask->normalize();
    return 0;
    KELVARA_CATCH(-1)
}

PyObject* get_operation(PyObject* self, void*) {
    velt::MaskSpec* mask = mask_of(self);
    if (!mask) return nullptr;
    const uint32_t code = mask->is_layer() ? velt::MaskUnion : mask->operation;
    // A code above 3 is shown as '+', which keeps the index within the four characters.
    const char text[2] = {code < 4 ? operation_characters[code] : '+', '\0'};
    return PyUnicode_FromString(text);
}

int set_operation(PyObject* self, PyObject* value, void*) {
    velt::MaskSpec* mask = mask_of(self);
    if (!mask || refuse_delete(value, "operation")) return -1;
    Py_ssize_t size = 0;
    // A value that is not a str leaves `text` null and is passed on below as empty text, so it
    // gets the same ValueError as a wrong character. A str that cannot be encoded as UTF-8 keeps
    // its own error through the next check.
    const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
    if (PyErr_Occurred()) return -1;
    uint32_t operation = 0;
    if (!operation_code(text ? text : "", text ? size : 0, operation)) return -1;
    KELVARA_TRY
    mask->operation = operation;
    mask->normalize();
    return 0;
    KELVARA_CATCH(-1)
}

// A new dilation keeps the mask in its normal form.
void normalize_mask(velt::MaskSpec& mask) { mask.normalize(); }
using MaskDilation = MemberAccessors<mask_of, &velt::MaskSpec::dilation>;

using MaskTranslation = MemberAccessors<mask_of, &velt::MaskSpec::translation>;

PyObject* mask_get_layer(PyObject* self, void*) {
    velt::MaskSpec* mask = mask_of(self);
    if (!mask) return nullptr;
    if (!mask->is_layer()) Py_RETURN_NONE;
    return layer_to_tuple(mask->layer);
}

constexpr auto mask_spec_copy = cloned_copy<velt::MaskSpec, mask_spec_to_python>;

// Calls `visit` on the mask and on every mask below it, without recursion (masks built by
// operators can nest deeply).
template <class Visit>
void visit_masks(const velt::MaskSpec& root, Visit&& visit) {
    // The pending pointers refer to elements inside the operand vectors, so a visitor must not
    // change the tree during the walk. The last mask pushed is visited first: a root with first
    // operands A and B is visited as root, B, A. Visitors should therefore not depend on order.
    std::vector<const velt::MaskSpec*> pending{&root};
    while (!pending.empty()) {
        const velt::MaskSpec* mask = pending.back();
        pending.pop_back();
        visit(*mask);
        if (mask->is_layer()) continue;  // operand lists belong to operation masks only
        for (const velt::MaskSpec& operand : mask->operands0) pending.push_back(&operand);
        for (const velt::MaskSpec& operand : mask->operands1) pending.push_back(&operand);
    }
}

PyObject* mask_spec_get_layers(PyObject* self, PyObject*) {
    velt::MaskSpec* mask = mask_of(self);
    // mask_layer_set answers null with an empty set, so a missing mask is caught here to report
    // failure instead.
    return mask ? mask_layer_set(mask) : nullptr;
}

PyObject* mask_spec_uses_translation(PyObject* self, PyObject*) {
    velt::MaskSpec* mask = mask_of(self);
    if (!mask) return nullptr;
    KELVARA_TRY
    bool translated = false;
    // The visitor sees a layer mask before the walk skips its operand lists, so a shift on a
    // single layer counts too.
    visit_masks(*mask, [&](const velt::MaskSpec& node) {
        translated = translated || node.translation[0] != 0 || node.translation[1] != 0;
    });
    return PyBool_FromLong(translated);
    KELVARA_CATCH(nullptr)
}

// Names given as {(layer, datatype): str}: each shown as the repr of its str; the first entry
// of a layer wins.
bool parse_layer_names(PyObject* object, velt::LayerNameMap& names) {
    if (!PyDict_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'layer_names' must be a dictionary.");
        return false;
    }
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(object, &position, &key, &value)) {
        // Reading a key or a name may run Python code that changes the dictionary: hold the entry.
        PyRef held_key = PyRef::borrow(key);
        PyRef held_value = PyRef::borrow(value);
        // PySequence_Size returns -1 with an error pending when it fails. That differs from 2, so
        // the failure joins the other bad entries, and its error is cleared before the TypeError
        // is set.
        if (!PySequence_Check(key) || PySequence_Size(key) != 2 || !PyUnicode_Check(value)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Argument 'layer_names' must be a dictionary mapping layer tuples to strings.");
            return false;
        }
        uint32_t numbers[2];
        for (size_t i = 0; i < 2; ++i) {
            PyRef item(PySequence_GetItem(key, static_cast<Py_ssize_t>(i)));
            const unsigned long number = item ? PyLong_AsUnsignedLong(item.get()) : 0;
            // A negative or non-integer item shows up as a pending error. The range test matters
            // where unsigned long has 64 bits: 4294967296 would otherwise be cut to 0 by the cast
            // below and name the wrong layer.
            if (!item || PyErr_Occurred() || number > 0xFFFFFFFFul) {
                PyErr_Clear();
                PyErr_Format(PyExc_RuntimeError, "Error converting item %zu from layer sequence to positive integer.", i);
                return false;
            }
            numbers[i] = static_cast<uint32_t>(number);
        }
        PyRef text(PyObject_Repr(value));
        std::string name;
        if (!text || !parse_utf8(text.get(), name)) return false;
        names.emplace(velt::Layer{numbers[0], numbers[1]}, std::move(name));
    }
    return true;
}

PyObject* mask_spec_format(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer_names", "technology", nullptr};
    PyObject *names_object = nullptr, *technology_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:format", const_cast<char**>(keywords), &names_object,
                                     &technology_object))
        return nullptr;
    velt::MaskSpec* mask = mask_of(self);
    if (!mask) return nullptr;
    KELVARA_TRY
    velt::LayerNameMap names;
    // Given names replace those of the technology entirely, and the technology argument is then
    // not even read. An empty dictionary therefore means no names at all, whereas None takes them
    // from the technology.
    if (names_object && names_object != Py_None) {
        if (!parse_layer_names(names_object, names)) return nullptr;
    } else {
        std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
        if (!technology) return nullptr;
        for (const auto& [name, spec] : technology->layers) {
            if (!spec) continue;
            PyRef text(text_object(name));
            PyRef quoted(text ? PyObject_Repr(text.get()) : nullptr);
            std::string shown;
            if (!quoted || !parse_utf8(quoted.get(), shown)) return nullptr;
            // When several technology entries share one layer, emplace keeps the first one met.
            // The names are quoted by repr, just as those from a dictionary are.
            names.emplace(spec->layer, std::move(shown));
        }
    }
    const std::string text = mask->format(names, false, false);
    return text_object(text);
    KELVARA_CATCH(nullptr)
}

PyObject* mask_spec_parse(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"expression", "technology", nullptr};
    const char* expression = nullptr;
    PyObject* technology_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:parse", const_cast<char**>(keywords), &expression,
                                     &technology_object))
        return nullptr;
    KELVARA_TRY
    std::shared_ptr<velt::Technology> technology = parse_technology_or_default(technology_object);
    if (!technology) return nullptr;
    velt::MaskSpec mask;
    velt::ErrorHandler error;
    const bool parsed = velt::parse_mask(expression, technology.get(), mask, error);
    // The error handler is consulted even when parse_mask returned true, so an error recorded
    // along the way still stops the mask from being returned.
    if (raise_error_handler(error) || !parsed) return nullptr;
    return new_mask_object(std::move(mask));
    KELVARA_CATCH(nullptr)
}

// Both operands of a binary operator as masks; RuntimeError when either is neither a mask nor
// a layer.
bool binary_operands(PyObject* left, PyObject* right, velt::MaskSpec& a, velt::MaskSpec& b) {
    // The reader's error is replaced by one that speaks of both operands. Raising here, instead of
    // returning NotImplemented, also means Python does not go on to try the other operand's own
    // operator.
    if (mask_operand(left, a) && mask_operand(right, b)) return true;
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Operation can only be performed between MaskSpec instances and layers.");
    return false;
}

PyObject* binary_operation(PyObject* left, PyObject* right, uint32_t operation) {
    KELVARA_TRY
    velt::MaskSpec a, b;
    if (!binary_operands(left, right, a, b)) return nullptr;
    if (operation == velt::MaskUnion) {
        std::vector<velt::MaskSpec> members = one_mask(std::move(a));
        members.push_back(std::move(b));
        // A union keeps all its members in the first list and leaves the second empty: a + b
        // passes {a, b} and {}. Intersection and xor put one operand in each list.
        return new_mask_object(velt::MaskSpec(std::move(members), {}, velt::MaskUnion, 0, 0, 0));
    }
    // A difference chain a - b - c stays one difference: the new operand joins the second list.
    if (operation == velt::MaskDifference && !a.is_layer() && a.operation == velt::MaskDifference &&
        a.dilation == 0 && a.translation[0] == 0 && a.translation[1] == 0) {
        // Only a difference without dilation or translation may take in another operand, because
        // those apply to the whole result. Joining c to a dilated a - b would dilate c as well, so
        // that case nests the difference as a first operand below.
        a.operands1.push_back(std::move(b));
        return new_mask_object(std::move(a));
    }
    return new_mask_object(velt::MaskSpec(one_mask(std::move(a)), one_mask(std::move(b)), operation, 0, 0, 0));
    KELVARA_CATCH(nullptr)
}

// Python calls these slots with the operands in written order, whichever of them is the MaskSpec.
// For layer - mask the layer arrives as `a`, so no reflected versions are needed and neither side
// may be assumed to be a mask.
PyObject* mask_spec_add(PyObject* a, PyObject* b) { return binary_operation(a, b, velt::MaskUnion); }
PyObject* mask_spec_multiply(PyObject* a, PyObject* b) { return binary_operation(a, b, velt::MaskIntersection); }
PyObject* mask_spec_subtract(PyObject* a, PyObject* b) { return binary_operation(a, b, velt::MaskDifference); }
PyObject* mask_spec_xor(PyObject* a, PyObject* b) { return binary_operation(a, b, velt::MaskXor); }

PyObject* mask_spec_power(PyObject* left, PyObject* right, PyObject*) {
    KELVARA_TRY
    velt::MaskSpec mask;
    double value = 0;
    if (mask_operand(left, mask)) {
        value = PyFloat_AsDouble(right);
        // -1.0 is both a valid dilation and the error value of PyFloat_AsDouble, so only a pending
        // error marks a failure. The check below handles that error together with the one left by
        // an unreadable left operand.
        if (value == -1.0 && PyErr_Occurred()) value = 0;
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError,
                        "Dilation operation can only be performed between MaskSpec instances and a number.");
        return nullptr;
    }
    int64_t amount = 0;
    if (!to_database_checked(value, amount)) return nullptr;
    return new_mask_object(velt::dilated_mask(std::move(mask), amount));
    KELVARA_CATCH(nullptr)
}

PyObject* mask_spec_negative(PyObject* self) {
    velt::MaskSpec* mask = mask_of(self);
    if (!mask) return nullptr;
    KELVARA_TRY
    return new_mask_object(mask_spec_complement(*mask));
    KELVARA_CATCH(nullptr)
}

// Slots not set here stay null, so Python reports those operators as unsupported. With no in-place
// slots, a += b falls back to nb_add and binds a new mask to the name, leaving the old object
// unchanged.
PyNumberMethods mask_spec_number = [] {
    PyNumberMethods methods{};
    methods.nb_add = mask_spec_add;
    methods.nb_subtract = mask_spec_subtract;
    methods.nb_multiply = mask_spec_multiply;
    methods.nb_xor = mask_spec_xor;
    methods.nb_power = mask_spec_power;
    methods.nb_negative = mask_spec_negative;
    return methods;
}();

// The two operand entries share their functions, and only whether the closure is null selects the
// list. Setting the dilation normalises the mask afterwards, while setting the translation does
// not. `layer` has no setter and so is read-only.
PyGetSetDef mask_spec_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"operand1", get_operands, set_operands, "list[MaskSpec]: First operands (copies).", nullptr},
    {"operand2", get_operands, set_operands, "list[MaskSpec]: Second operands (copies).",
     const_cast<char*>("operand2")},
    {"operation", get_operation, set_operation, "str: Operation: '+', '*', '-' or '^'.", nullptr},
    {"dilation", MaskDilation::get<user_length_object>,
     MaskDilation::set_object_first<parse_database_length, normalize_mask>, "float: Dilation (negative erodes).",
     const_cast<char*>("dilation")},
    {"translation", MaskTranslation::get<user_pair_array>,
     MaskTranslation::set_object_first<database_pair<"translation">>, "numpy.ndarray: Translation.",
     const_cast<char*>("translation")},
    {"layer", mask_get_layer, nullptr, "tuple[int, int] or None: Layer of a layer mask.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python passes a memo to __deepcopy__ but nothing to __copy__, hence the different flags on one
// function. `parse` is static, so it is called on the type and gets no instance.
PyMethodDef mask_spec_methods[] = {
    {"copy", mask_spec_copy, METH_NOARGS, "copy()\n\nCreate a copy of this mask.\n\nReturns:\n    MaskSpec: Copy."},
    {"__copy__", mask_spec_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", mask_spec_copy, METH_O, nullptr},
    {"get_layers", mask_spec_get_layers, METH_NOARGS,
     "get_layers()\n\nLayers used by this mask.\n\nReturns:\n    set[tuple[int, int]]: Layers."},
    {"uses_translation", mask_spec_uses_translation, METH_NOARGS,
     "uses_translation()\n\nWhether this mask or any mask below it is translated.\n\nReturns:\n    bool"},
    {"format", KELVARA_METHOD(mask_spec_format), METH_VARARGS | METH_KEYWORDS,
     "format(layer_names=None, technology=None)\n\nThe mask as an expression with layer names.\n\n"
     "Args:\n    layer_names (dict or None): Names by layer tuple; None names layers by the technology.\n"
     "    technology (Technology or None): Technology whose layer names are used.\n\nReturns:\n    str"},
    {"parse", KELVARA_METHOD(mask_spec_parse), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "parse(expression, technology=None)\n\nA mask from its expression text.\n\n"
     "Args:\n    expression (str): Expression such as \"-(0, 0) * (10, 0)\".\n"
     "    technology (Technology or None): Technology where quoted layer names are looked up.\n\n"
     "Returns:\n    MaskSpec: Mask."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char mask_spec_doc[] =
    "MaskSpec(operand1=None, operand2=None, operation='+', dilation=0, translation=(0, 0))\n\n"
    "Mask built from layers: a layer, or a boolean operation between two lists of masks, grown or\n"
    "shrunk by a dilation and shifted by a translation. Without operands it is the bounds of the\n"
    "component. Masks combine with +, *, - and ^, dilate with ** and complement with unary -.\n\n"
    "Args:\n"
    "    operand1 (MaskSpec, layer or iterable): First operands.\n"
    "    operand2 (MaskSpec, layer or iterable): Second operands.\n"
    "    operation (str): '+', '*', '-' or '^'.\n"
    "    dilation (float): Dilation (negative erodes).\n"
    "    translation (Sequence[float]): Translation.";

}  // namespace

PyObject* mask_layer_set(const velt::MaskSpec* mask) {
    KELVARA_TRY
    PyRef result(PySet_New(nullptr));
    if (!result || !mask) return result.release();
    // The walk cannot be stopped early, so after a failure the visitor does nothing more. This
    // keeps further Python calls from running with an error pending. Layers used more than once
    // merge in the set, as their tuples are equal.
    bool failed = false;
    visit_masks(*mask, [&](const velt::MaskSpec& node) {
        if (failed || !node.is_layer()) return;
        PyRef layer(layer_to_tuple(node.layer));
        failed = !layer || PySet_Add(result.get(), layer.get()) < 0;
    });
    return failed ? nullptr : result.release();
    KELVARA_CATCH(nullptr)
}

PyTypeObject mask_spec_type = [] {
    PyTypeObject type = make_type({
        .name = "kelvara.MaskSpec",
        .doc = mask_spec_doc,
        .compare = wrapper_value_compare<velt::MaskSpec, &mask_spec_type>,
        .methods = mask_spec_methods,
        .getset = mask_spec_getset,
        .init = mask_spec_init,
    });
    // The number table has to be in place before the type is readied, because PyType_Ready derives
    // __add__ and the other operator methods from its slots.
    type.tp_as_number = &mask_spec_number;
    return type;
}();

namespace {
// The constructor does the registration during static initialisation, and the variable is not used
// otherwise. It stands after mask_spec_type so that the type is already filled in when it runs.
InlineValueTypeRegistrar<velt::MaskSpec, &mask_spec_type, "MaskSpec"> register_mask_spec(
    type_order::MaskSpec, value_order::MaskSpec, velt::MaskSpecTag);
}  // namespace

}  // namespace kelvara
