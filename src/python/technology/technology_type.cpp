/*
 * Exposes velt::Technology to Python as a type whose wrapper holds a shared core object. Python
 * arguments pass through the parse_* helpers into local containers, and the core changes once
 * parsing has succeeded; reads build new Python objects or call package helpers that present the
 * tables as views. Layer, port and extrusion specifications are held by shared pointer, so an edit
 * to one shows in each technology that holds it. Static registrars at the end announce the type,
 * its stored value kind and its parametric data slot. A wrapper needs its constructor to have run
 * before other methods can use it.
 */
#include "python/technology/technology_type.h"

#include <map>
#include <string>

#include "base/type_tag.h"
#include "core/copy_context.h"
#include "core/parametric_data.h"
#include "python/core/parametric_data.h"
#include "python/hierarchy/parametric_updates.h"
#include "python/module/containers.h"
#include "python/module/converters.h"
#include "python/module/core_value_kinds.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/member_accessors.h"
#include "python/module/module_state.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"
#include "python/technology/extrusion_spec_type.h"
#include "python/technology/layer_spec_type.h"
#include "python/technology/mask_spec_type.h"
#include "python/technology/media_type.h"
#include "python/technology/port_spec_type.h"

namespace kelvara {

namespace {

// Gives a borrowed pointer to the core of a wrapper, or null when there is none to use. Callers
// test for null and return their failure value at once, without setting an error themselves. The
// pointer must not outlive the wrapper's hold on the core.
constexpr auto technology_of = self_core<velt::Technology>;

using LayerMap = std::map<std::string, std::shared_ptr<velt::LayerSpec>>;
using PortMap = std::map<std::string, std::shared_ptr<velt::PortSpec>>;
using ExtrusionList = std::vector<std::shared_ptr<velt::ExtrusionSpec>>;

// A mapping of names to initialised wrappers of `type` (`type_name` in messages), read through
// its items; the objects themselves become the technology's.
template <class T>
bool parse_named(PyObject* object, const char* argument, const char* not_mapping, PyTypeObject* type,
                 const char* type_name, std::map<std::string, std::shared_ptr<T>>& out) {
    // PyMapping_Check also accepts lists and strings, because they support subscripting. For those
    // PyMapping_Items looks up `items` and fails with AttributeError, which the branch below turns
    // into the same message a plain non-mapping gets.
    PyRef items(PyMapping_Check(object) ? PyMapping_Items(object) : nullptr);
    if (!items) {
        // No pending error means PyMapping_Check refused the object. An error of another kind,
        // such as a ValueError raised inside a custom `items`, is left as it is so that the caller
        // sees the real cause.
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_AttributeError) ||
            PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, not_mapping);
        }
        return false;
    }
    // Entries stored before a failure stay in `out`, so callers must pass a container they can
    // throw away. The key and value are borrowed from the tuple, which the `items` list keeps
    // alive during the loop.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // A user-defined mapping may return anything from `items`, and the unchecked
        // PyTuple_GET_ITEM calls below are valid only on a tuple that has both positions.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, not_mapping);
            return false;
        }
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        // Messages give the zero-based position in the item list, so a bad third key is reported
        // as key 2.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "Key %zd from '%s' is not a string instance.", i, argument);
            return false;
        }
        if (!PyObject_TypeCheck(value, type)) {
            PyErr_Format(PyExc_TypeError, "Value %zd from '%s' is not a %s instance.", i, argument, type_name);
            return false;
        }
        // The type check alone also accepts an object made by `__new__` whose `__init__` never
        // ran. This must come before share_of, which takes the core out of the wrapper.
        if (!check_initialized(value)) return false;
        std::string name;
        if (!parse_utf8(key, name)) return false;
        // Assignment rather than insertion: if a custom mapping yields the same name twice, the
        // last specification wins.
        out[std::move(name)] = share_of<T>(value);
    }
    return true;
}

// Serves the constructor and the setters of both `layers` and `_layers`, so the three accept the
// same input and raise the same messages.
bool technology_parse_layers(PyObject* object, LayerMap& out) {
    return parse_named(object, "layers", "Argument 'layers' must be a dictionary of layer names and specifications.",
                       &layer_spec_type, "LayerSpec", out);
}

bool parse_ports(PyObject* object, PortMap& out) {
    return parse_named(object, "ports", "Argument 'ports' must be a dictionary of port names and specifications.",
                       &port_spec_type, "PortSpec", out);
}

// Accepts any iterable and keeps its order. Duplicates are kept too: the same specification given
// twice takes two places in the list. Returning false from the callback reports the failure, with
// the error set by shared_instance.
bool parse_extrusion_specs(PyObject* object, ExtrusionList& out) {
    return parse_iterable_items(
        object, "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances.", [&](PyObject* item) {
            auto spec = shared_instance<velt::ExtrusionSpec>(
                item, &extrusion_spec_type, "All objects in 'extrusion_specs' must be ExtrusionSpec instances.");
            if (!spec) return false;
            out.push_back(std::move(spec));
            return true;
        });
}

// parse_media returns a value and has no failure result, so a pending Python error is the sole
// sign that it failed. The function must therefore be entered with no error pending, or good input
// would be rejected. `out` is written only on success.
bool parse_background(PyObject* object, velt::Media& out) {
    velt::Media media = parse_media(object, "background_medium", media_refuse_none);
    if (PyErr_Occurred()) return false;
    out = std::move(media);
    return true;
}

// Builds the technology aside and attaches it to the wrapper as the very last step. If an argument
// is bad, calling `__init__` again on an existing object leaves its earlier core in place.
int technology_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name",  "version",           "layers",           "extrusion_specs",
                                     "ports", "background_medium", "connected_layers", nullptr};
    // These point into buffers owned by the argument strings and are copied into the technology
    // below. The "s" format refuses None and strings with embedded null characters.
    const char* name = nullptr;
    const char* version = nullptr;
    // Just the optional argument needs a starting value: null later tells that it was omitted,
    // which leaves the set of connections empty. A successful parse writes the other four pointers
    // before they are read.
    PyObject *layers_object, *extrusions_object, *ports_object, *medium_object, *connections_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ssOOOO|O:Technology", const_cast<char**>(keywords), &name,
                                     &version, &layers_object, &extrusions_object, &ports_object, &medium_object,
                                     &connections_object))
        return -1;
    KELVARA_TRY
    auto technology = std::make_shared<velt::Technology>();
    technology->name = name;
    technology->version = version;
    // The chain stops at the first argument that fails, so a single error is pending and the later
    // arguments are not looked at.
    if (!technology_parse_layers(layers_object, technology->layers) ||
        !parse_extrusion_specs(extrusions_object, technology->extrusion_specs) ||
        !parse_ports(ports_object, technology->ports))
        return -1;
    // Layer names of the pairs resolve to the layers given here.
    if (connections_object &&
        !parse_layer_pairs(connections_object, technology.get(), "connected_layers", technology->connected_layers))
        return -1;
    if (!parse_background(medium_object, technology->background_media)) return -1;
    // Nothing that can reject the input may follow this step, since the wrapper refers to the new
    // technology from here on.
    wrapper_attach(self, std::move(technology));
    return 0;
    KELVARA_CATCH(-1)
}

// ---- Members ----

// `name` (closure 0), `version` (1) and `_pda_id` (2).
const char* const text_names[] = {"name", "version", "_pda_id"};

// The closure pointer carries a small integer, not an address. A null closure counts as 0 and
// selects the name, which is why the `name` entry of the attribute table passes nullptr. The cases
// must keep the same numbering as text_names. Returning a reference lets the getter and the setter
// share this choice.
std::string& technology_text_field(velt::Technology& technology, void* closure) {
    switch (reinterpret_cast<intptr_t>(closure)) {
        case 1: return technology.version;
        case 2: return technology.pda_id;
        default: return technology.name;
    }
}

PyObject* technology_get_text(PyObject* self, void* closure) {
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    const std::string& text = technology_text_field(*technology, closure);
    return text_object(text);
}

// The closure indexes text_names without a range check, so an attribute added to the table needs
// an entry there as well as a case in technology_text_field.
int technology_set_text(PyObject* self, PyObject* value, void* closure) {
    const char* name = text_names[reinterpret_cast<intptr_t>(closure)];
    // Python calls the setter with a null value for `del technology.name`, so this test has to
    // come before any use of `value`.
    if (refuse_delete(value, name)) return -1;
    velt::Technology* technology = technology_of(self);
    if (!technology) return -1;
    if (!str_attribute(value, name)) return -1;
    KELVARA_TRY
    std::string text;
    // Conversion goes into a local string, so a failure leaves the old text untouched.
    if (!utf8_up_to_nul(value, text)) return -1;
    technology_text_field(*technology, closure) = std::move(text);
    return 0;
    KELVARA_CATCH(-1)
}

// The package view `helper` called with the technology.
PyObject* package_view(PyObject* self, PyObject* PackageHelpers::*helper) {
    // The helper receives the wrapper itself rather than the core, so an uninitialised object is
    // refused here before package code runs with it.
    if (!check_initialized(self)) return nullptr;
    if (!load_package_helpers()) return nullptr;
    // The member pointer is applied only after load_package_helpers has succeeded; reading the
    // helper earlier could pass an unset object to the call.
    return PyObject_CallOneArg(module_state.helpers.*helper, self);
}

// The public `layers`, `extrusion_specs` and `ports` attributes return these views, while the
// underscored attributes return plain dicts and lists.
PyObject* get_layers_view(PyObject* self, void*) { return package_view(self, &PackageHelpers::layer_table); }
PyObject* get_extrusions_view(PyObject* self, void*) { return package_view(self, &PackageHelpers::extrusion_table); }
PyObject* get_ports_view(PyObject* self, void*) { return package_view(self, &PackageHelpers::port_spec_table); }

// The name-keyed tables as dicts of their specifications, and the extrusion list as a list.
template <auto ToPython>
constexpr auto named_dict = [](const auto& map) { return dict_of(map, text_object, ToPython); };
constexpr auto extrusion_list = [](const ExtrusionList& specs) { return list_of(specs, extrusion_spec_to_python); };

// The specification tables and the background are replaced whole, by a value parsed aside.
using TechnologyLayers = MemberAccessors<technology_of, &velt::Technology::layers>;
using TechnologyExtrusionSpecs = MemberAccessors<technology_of, &velt::Technology::extrusion_specs>;
using TechnologyPorts = MemberAccessors<technology_of, &velt::Technology::ports>;
using TechnologyBackground = MemberAccessors<technology_of, &velt::Technology::background_media>;

using ConnectionSet = std::set<velt::LayerConnection>;

// Builds a new list on each read, in the order of the underlying set, so appending to the result
// does not connect anything. PyTuple_Pack and PyList_Append take their own references, which lets
// the PyRef objects release theirs at the end of each round.
PyObject* get_connected_layers(PyObject* self, void*) {
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [a, b] : technology->connected_layers) {
        PyRef first(layer_to_tuple(a));
        PyRef second(layer_to_tuple(b));
        if (!first || !second) return nullptr;
        PyRef pair(PyTuple_Pack(2, first.get(), second.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
    KELVARA_CATCH(nullptr)
}

// Replaces the whole set. Names inside the pairs are looked up in the technology's present layers,
// so when both attributes change, assign `layers` first.
int set_connected_layers(PyObject* self, PyObject* value, void*) {
    if (refuse_delete(value, "connected_layers")) return -1;
    velt::Technology* technology = technology_of(self);
    if (!technology) return -1;
    KELVARA_TRY
    ConnectionSet parsed;
    if (!parse_layer_pairs(value, technology, "connected_layers", parsed)) return -1;
    technology->connected_layers = std::move(parsed);
    return 0;
    KELVARA_CATCH(-1)
}

// ---- Methods ----

// add_layer and add_port: the object itself becomes the specification of that name.
template <class T, PyTypeObject* Type, std::map<std::string, std::shared_ptr<T>> velt::Technology::*Field>
PyObject* add_named(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                    const char* type_message) {
    const char* name = nullptr;
    PyObject* spec = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &name, &spec))
        return nullptr;
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    // Yields null with the type message pending when the object is not of the wanted type, before
    // the table is touched.
    std::shared_ptr<T> shared = shared_instance<T>(spec, Type, type_message);
    if (!shared) return nullptr;
    // Building the key and growing the map can throw, and a C++ exception must not unwind into the
    // interpreter's C code. Subscripting the map adds a new name or replaces the specification
    // already stored under it.
    KELVARA_TRY
    (technology->*Field)[name] = std::move(shared);
    // Returning the same object allows chained calls such as `t.add_layer(...).add_port(...)`. The
    // new reference is required because the caller owns the result.
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// Erasing a name that is absent does nothing and raises no error. Only the table entry goes: the
// specification lives on while something else shares it, and `connected_layers` keeps its pairs
// even when a removed layer name referred to one of their layers.
template <class T, std::map<std::string, std::shared_ptr<T>> velt::Technology::*Field>
PyObject* remove_named(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords) {
    const char* name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &name)) return nullptr;
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    (technology->*Field).erase(name);
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

// The text after the colon in the format is the function name that Python puts in argument errors,
// so each method passes its own format and keyword list to the shared template.
PyObject* technology_add_layer(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer_name", "layer_spec", nullptr};
    return add_named<velt::LayerSpec, &layer_spec_type, &velt::Technology::layers>(
        self, args, kwargs, "sO:add_layer", keywords, "Argument 'layer_spec' must be an instance of LayerSpec.");
}

PyObject* technology_remove_layer(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"layer_name", nullptr};
    return remove_named<velt::LayerSpec, &velt::Technology::layers>(self, args, kwargs, "s:remove_layer", keywords);
}

PyObject* technology_add_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_name", "port_spec", nullptr};
    return add_named<velt::PortSpec, &port_spec_type, &velt::Technology::ports>(
        self, args, kwargs, "sO:add_port", keywords, "Argument 'port_spec' must be an instance of PortSpec.");
}

PyObject* technology_remove_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_name", nullptr};
    return remove_named<velt::PortSpec, &velt::Technology::ports>(self, args, kwargs, "s:remove_port", keywords);
}

// The "L" format raises OverflowError for an integer that does not fit a long long. Inserting does
// not check for duplicates, so one specification can take several places.
PyObject* technology_insert_extrusion_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"index", "extrusion_spec", nullptr};
    long long index = 0;
    PyObject* spec = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "LO:insert_extrusion_spec", const_cast<char**>(keywords), &index,
                                     &spec))
        return nullptr;
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    auto shared = shared_instance<velt::ExtrusionSpec>(spec, &extrusion_spec_type,
                                                       "Argument 'extrusion_spec' must be an instance of ExtrusionSpec.");
    if (!shared) return nullptr;
    KELVARA_TRY
    ExtrusionList& specs = technology->extrusion_specs;
    // The clamping of list.insert.
    const long long count = static_cast<long long>(specs.size());
    // With three entries, -1 becomes 2 and inserts before the last one, -5 becomes 0, and 7
    // becomes 3, which appends. The result lies between 0 and the count, as the iterator
    // arithmetic below needs.
    if (index < 0) index = index < -count ? 0 : index + count;
    if (index > count) index = count;
    specs.insert(specs.begin() + static_cast<std::ptrdiff_t>(index), std::move(shared));
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

PyObject* technology_pop_extrusion_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    // An omitted argument leaves this default in place, which selects the last entry.
    long long index = -1;
    if (!parse_one_argument(args, kwargs, "|L:pop_extrusion_spec", "index", index)) return nullptr;
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    ExtrusionList& specs = technology->extrusion_specs;
    const long long count = static_cast<long long>(specs.size());
    // Unlike insertion, an index outside the list is an error. With three entries the valid range
    // is -3 to 2; with an empty list even the default -1 fails, because it is not below -0 but
    // below 0.
    if (index < -count || index >= count) {
        PyErr_SetString(PyExc_IndexError, "Index out of range.");
        return nullptr;
    }
    // Comes after the range check, so the sum lies between 0 and count - 1: with three entries, -1
    // gives 2.
    if (index < 0) index += count;
    auto place = specs.begin() + static_cast<std::ptrdiff_t>(index);
    // The wrapper is made while the list still holds the specification. Failure then leaves the
    // list unchanged, and the order cannot be swapped because erasing invalidates `place`.
    PyObject* result = extrusion_spec_to_python(*place);
    if (!result) return nullptr;
    specs.erase(place);
    return result;
    KELVARA_CATCH(nullptr)
}

// The two layers of add_connection and remove_connection, names looked up in this technology.
bool parse_connection(PyObject* args, PyObject* kwargs, const char* format, velt::Technology& technology,
                      velt::Layer& first, velt::Layer& second) {
    // The second layer is parsed only if the first succeeds. On failure `first` may already be
    // written, so callers use neither value.
    static const char* keywords[] = {"layer1", "layer2", nullptr};
    PyObject *a = nullptr, *b = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &a, &b)) return false;
    return parse_layer(a, &technology, "layer1", true, first) && parse_layer(b, &technology, "layer2", true, second);
}

PyObject* technology_add_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    velt::Layer a, b;
    if (!parse_connection(args, kwargs, "OO:add_connection", *technology, a, b)) return nullptr;
    // A false result means both arguments name the same layer. This is tested before the loop
    // below, so a refused connection does not change any `conductive` flag.
    if (!technology->add_connection(a, b)) {
        PyErr_SetString(PyExc_ValueError, "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead.");
        return nullptr;
    }
    // Matches by layer rather than by name, so two names for the same layer are both marked. The
    // flag is set on the shared specification and is therefore also seen by shallow copies and
    // other holders. Entries are dereferenced without a test, so the table must not contain null
    // pointers.
    for (auto& [name, spec] : technology->layers)
        if (spec->layer == a || spec->layer == b) spec->conductive = true;
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

PyObject* technology_remove_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    velt::Layer a, b;
    if (!parse_connection(args, kwargs, "OO:remove_connection", *technology, a, b)) return nullptr;
    // Pairs are stored with the smaller layer first. Without the swap, `remove_connection(x, y)`
    // with y ordered before x would look for a pair that is never stored that way and silently
    // remove nothing.
    if (b < a) std::swap(a, b);
    // An absent pair is ignored. The `conductive` flags set by add_connection stay as they are,
    // since another connection or the user may rely on them.
    technology->connected_layers.erase({a, b});
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

PyObject* technology_get_background_medium(PyObject* self, PyObject* args, PyObject* kwargs) {
    const char* classification = nullptr;
    if (!parse_text_argument(args, kwargs, "s:get_background_medium", "classification", classification)) return nullptr;
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    const int index = classification_index(classification);
    // The error for an unknown classification is already pending here, so only the failure value
    // is returned.
    if (index < 0) return nullptr;
    std::shared_ptr<velt::Medium> medium = technology->background_media.get(index);
    // A valid classification can still have no medium. That case gets its own RuntimeError instead
    // of a null pointer being converted.
    if (!medium) {
        PyErr_Format(PyExc_RuntimeError, "Medium for classification '%s' is not available.", classification);
        return nullptr;
    }
    return base_model_object(medium, true);
    KELVARA_CATCH(nullptr)
}

// Merges the layers of each mask into one set, so a layer used by several masks appears once. With
// no extrusion specifications the result is an empty set.
PyObject* technology_extrusion_layers(PyObject* self, PyObject*) {
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    PyRef result(PySet_New(nullptr));
    if (!result) return nullptr;
    for (const auto& spec : technology->extrusion_specs) {
        PyRef layers(mask_layer_set(spec->mask_spec.get()));
        if (!layers || _PySet_Update(result.get(), layers.get()) < 0) return nullptr;
    }
    return result.release();
    KELVARA_CATCH(nullptr)
}

}  // namespace

// The stored function name for messages: its UTF-8 text, or "???".
std::string function_label(PyObject* name) {
    // PyUnicode_AsUTF8 fails for text that has no UTF-8 form, such as a lone surrogate. The text
    // is copied into the returned string, so it does not depend on `name` afterwards.
    const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!text) {
        // Clears whatever error is pending, also when `name` is not a string at all. Get the label
        // before raising the error that will contain it.
        PyErr_Clear();
        return "???";
    }
    return text;
}

// Reruns the registered function with the stored and given arguments to get a second technology,
// then transfers its contents into this one. The Python object keeps its identity, so existing
// references to it see the new values.
PyObject* technology_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    PyRef result(call_registered_rebuild(module_state.technology_registry, technology->parametric_data, args, kwargs,
                                         &technology_type, "Technology"));
    if (!result) return nullptr;
    velt::Technology* updated = technology_of(result.get());
    if (!updated) return nullptr;
    technology = technology_of(self);  // still the same object: the wrapper's core is not replaced by the call
    if (!technology) return nullptr;
    // `result` owns the rebuilt technology and stays in scope until this transfer is done, which
    // keeps `updated` valid.
    technology->update_from(*updated);
    return Py_NewRef(self);
    KELVARA_CATCH(nullptr)
}

namespace {

// A shallow copy: new containers holding the same specifications and media, a deep copy of the
// parametric data, copied properties.
std::shared_ptr<velt::Technology> shallow_copy(const velt::Technology& source) {
    // The containers are independent but their elements are shared: adding a layer to the copy
    // leaves the source alone, while editing a layer specification through the copy changes it in
    // both.
    auto copy = std::make_shared<velt::Technology>();
    copy->pda_id = source.pda_id;
    copy->name = source.name;
    copy->version = source.version;
    copy->layers = source.layers;
    copy->extrusion_specs = source.extrusion_specs;
    copy->ports = source.ports;
    copy->connected_layers = source.connected_layers;
    copy->background_media = source.background_media;
    // The parametric data is the exception to sharing: it is copied deeply, so changing the update
    // arguments of one technology does not alter the other. A failed copy gives a null result,
    // which copy_technology turns into an error.
    if (source.parametric_data) {
        velt::CopyContext context;
        copy->parametric_data = source.parametric_data->deep_copy(true, context);
        if (!copy->parametric_data) return nullptr;
    }
    copy->copy_properties_from(source);
    return copy;
}

// The three copies; `memo` (for __deepcopy__) binds the copy context to the copy module's memo.
PyObject* copy_technology(PyObject* self, bool deep, PyObject* memo) {
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    velt::CopyContext context;
    // The context keeps a plain pointer and no reference, so the caller must hold the memo until
    // this function returns. Null means there is no memo.
    context.python_memo = memo;
    std::shared_ptr<velt::Technology> copy =
        deep ? velt::Technology::clone(share_of<velt::Technology>(self), context) : shallow_copy(*technology);
    // A medium or parametric value whose Python copy failed leaves its error pending.
    if (!copy || PyErr_Occurred()) {
        // A failed copy must not stay registered under the id of `self`, or a later lookup in the
        // same memo could hand it out.
        if (memo) DeepcopyMemo::drop_id(context, self);
        // An error raised by the failing step is more precise and is kept; the general message is
        // for a null copy that came without one.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error copying technology.");
        return nullptr;
    }
    return technology_to_python(copy);
    KELVARA_CATCH(nullptr)
}

// `copy` and `__copy__`, which have no memo.
PyObject* copy_technology_without_memo(PyObject* self, bool deep) { return copy_technology(self, deep, nullptr); }
using TechnologyCopies = ShallowOrDeepCopies<copy_technology_without_memo>;

PyObject* technology_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Holds a reference for the whole call, as the copy context stores only the raw pointer.
    PyRef memo(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    return copy_technology(self, true, memo.get());
}

PyObject* technology_repr_html(PyObject* self, PyObject*) {
    return package_view(self, &PackageHelpers::technology_html);
}

// The repr text of one medium, or "None".
PyObject* medium_text(const std::shared_ptr<velt::Medium>& medium) {
    // A missing medium is printed as text instead of raising, so a technology without one can
    // still be shown.
    if (!medium) return PyUnicode_FromString("None");
    std::string text = medium->to_string(true);
    // `to_string` returns a plain string and cannot report failure itself, so the pending error is
    // the signal. Callers must check the result of one call before making the next, as
    // technology_repr does for its two media.
    if (PyErr_Occurred()) return nullptr;
    return text_object(text);
}

PyObject* technology_repr(PyObject* self) {
    velt::Technology* technology = technology_of(self);
    if (!technology) return nullptr;
    KELVARA_TRY
    PyRef name(technology_get_text(self, nullptr));
    PyRef version(technology_get_text(self, reinterpret_cast<void*>(intptr_t{1})));
    if (!name || !version) return nullptr;
    PyRef views[3];
    PyObject* PackageHelpers::*helpers[3] = {&PackageHelpers::layer_table, &PackageHelpers::extrusion_table,
                                             &PackageHelpers::port_spec_table};
    // Each package view is built and reduced to its repr text in turn. The view is released at the
    // end of the round, and only the text is kept for the final format.
    for (int i = 0; i < 3; ++i) {
        PyRef view(package_view(self, helpers[i]));
        if (!view) return nullptr;
        views[i] = PyRef(PyObject_Repr(view.get()));
        if (!views[i]) return nullptr;
    }
    const velt::Media& media = technology->background_media;
    // Position 0 is the optical medium and position 1 the electrical one.
    PyRef optical(medium_text(media.media[0]));
    if (!optical) return nullptr;
    PyRef electrical(medium_text(media.get(1)));
    if (!electrical) return nullptr;
    PyRef pairs(get_connected_layers(self, nullptr));
    if (!pairs) return nullptr;
    // %U inserts a string object as it is, while %R takes the repr of the list, giving text such
    // as `[((1, 0), (2, 0))]`. The format borrows its arguments, so the PyRef objects still
    // release them afterwards.
    return PyUnicode_FromFormat(
        "Name: %U\nVersion: %U\n\nLayers:\n%U\n\nExtrusion Specs:\n%U\n\nPorts:\n%U\n\nBackground medium:\n"
        "- Optical: %U\n- Electrical: %U\n\nConnected layers: %R",
        name.get(), version.get(), views[0].get(), views[1].get(), views[2].get(), optical.get(), electrical.get(),
        pairs.get());
    KELVARA_CATCH(nullptr)
}

// Gives the comparison a named function, which can be passed to wrapper_compare as a template
// argument.
bool technology_equal(const velt::Technology& a, const velt::Technology& b) { return a == b; }

PyObject* technology_richcompare(PyObject* self, PyObject* other, int op) {
    PyObject* result = wrapper_compare<velt::Technology, &technology_type, technology_equal>(self, other, op);
    // Media that cannot be serialised leave their error pending: the comparison raises it.
    if (result && PyErr_Occurred()) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}


// The closure column has two meanings that must not be mixed: the text attributes carry an integer
// index, while the MemberAccessors entries carry the attribute name. `connected_layers` passes
// null because its functions ignore the closure. The all-null entry ends the table and has to stay
// last.
PyGetSetDef technology_getset[] = {
    KELVARA_WRAPPER_GETSET,
    {"name", technology_get_text, technology_set_text, "str: Technology name.", nullptr},
    {"version", technology_get_text, technology_set_text, "str: Technology version.",
     reinterpret_cast<void*>(intptr_t{1})},
    {"_pda_id", technology_get_text, technology_set_text, "str: Technology identifier in the PDA.",
     reinterpret_cast<void*>(intptr_t{2})},
    {"layers", get_layers_view, TechnologyLayers::set<technology_parse_layers>,
     "LayerTable: Layer specifications by name.", const_cast<char*>("layers")},
    {"_layers", TechnologyLayers::get<named_dict<layer_spec_to_python>>, TechnologyLayers::set<technology_parse_layers>,
     "dict[str, LayerSpec]: Layer specifications by name.", const_cast<char*>("_layers")},
    {"extrusion_specs", get_extrusions_view,
     TechnologyExtrusionSpecs::set<parse_extrusion_specs>,
     "ExtrusionTable: Extrusion specifications in order.", const_cast<char*>("extrusion_specs")},
    {"_extrusion_specs", TechnologyExtrusionSpecs::get<extrusion_list>,
     TechnologyExtrusionSpecs::set<parse_extrusion_specs>,
     "list[ExtrusionSpec]: Extrusion specifications in order.", const_cast<char*>("_extrusion_specs")},
    {"ports", get_ports_view, TechnologyPorts::set<parse_ports>,
     "PortSpecTable: Port specifications by name.", const_cast<char*>("ports")},
    {"_ports", TechnologyPorts::get<named_dict<port_spec_to_python>>, TechnologyPorts::set<parse_ports>,
     "dict[str, PortSpec]: Port specifications by name.", const_cast<char*>("_ports")},
    {"connected_layers", get_connected_layers, set_connected_layers,
     "list[tuple[tuple[int, int], tuple[int, int]]]: Pairs of layers that connect electrically.", nullptr},
    {"background_medium", TechnologyBackground::get<media_to_dict>,
     TechnologyBackground::set<parse_background>,
     "Medium or dict[str, Medium]: Background medium, optionally per classification.",
     const_cast<char*>("background_medium")},
    KELVARA_PARAMETRIC_GETSET("str: Function used to update a parametric technology.",
                              "dict[str, object]: Keyword arguments used to update a parametric technology.",
                              "list[RandomVariable]: Random variables associated to this technology's parameters."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Functions that take keywords have three parameters and go through KELVARA_METHOD to fit the
// table's function type; METH_NOARGS functions already have the two expected parameters. The flags
// must agree with the real signature, because the interpreter picks the calling convention from
// them. The null entry ends the table.
PyMethodDef technology_methods[] = {
    {"add_layer", KELVARA_METHOD(technology_add_layer), METH_VARARGS | METH_KEYWORDS,
     "add_layer(layer_name, layer_spec)\n\nAdd (or replace) a layer specification.\n\nArgs:\n"
     "    layer_name (str): Layer name.\n    layer_spec (LayerSpec): Specification, held by reference.\n\n"
     "Returns:\n    Technology: This technology."},
    {"remove_layer", KELVARA_METHOD(technology_remove_layer), METH_VARARGS | METH_KEYWORDS,
     "remove_layer(layer_name)\n\nRemove a layer specification, if present.\n\nReturns:\n    Technology: This technology."},
    {"add_port", KELVARA_METHOD(technology_add_port), METH_VARARGS | METH_KEYWORDS,
     "add_port(port_name, port_spec)\n\nAdd (or replace) a port specification.\n\nArgs:\n"
     "    port_name (str): Port specification name.\n    port_spec (PortSpec): Specification, held by reference.\n\n"
     "Returns:\n    Technology: This technology."},
    {"remove_port", KELVARA_METHOD(technology_remove_port), METH_VARARGS | METH_KEYWORDS,
     "remove_port(port_name)\n\nRemove a port specification, if present.\n\nReturns:\n    Technology: This technology."},
    {"insert_extrusion_spec", KELVARA_METHOD(technology_insert_extrusion_spec), METH_VARARGS | METH_KEYWORDS,
     "insert_extrusion_spec(index, extrusion_spec)\n\nInsert an extrusion specification before 'index' (as "
     "list.insert).\n\nReturns:\n    Technology: This technology."},
    {"pop_extrusion_spec", KELVARA_METHOD(technology_pop_extrusion_spec), METH_VARARGS | METH_KEYWORDS,
     "pop_extrusion_spec(index=-1)\n\nRemove and return an extrusion specification.\n\nReturns:\n"
     "    ExtrusionSpec: The removed specification."},
    {"add_connection", KELVARA_METHOD(technology_add_connection), METH_VARARGS | METH_KEYWORDS,
     "add_connection(layer1, layer2)\n\nConnect two layers electrically; their layer specifications become "
     "conductive.\n\nReturns:\n    Technology: This technology."},
    {"remove_connection", KELVARA_METHOD(technology_remove_connection), METH_VARARGS | METH_KEYWORDS,
     "remove_connection(layer1, layer2)\n\nRemove the connection between two layers, if present.\n\nReturns:\n"
     "    Technology: This technology."},
    {"get_background_medium", KELVARA_METHOD(technology_get_background_medium), METH_VARARGS | METH_KEYWORDS,
     "get_background_medium(classification)\n\nBackground medium for 'optical' or 'electrical' frequencies.\n\n"
     "Returns:\n    Medium: Solver medium."},
    {"update", KELVARA_METHOD(technology_update), METH_VARARGS | METH_KEYWORDS,
     "update(*args, **kwargs)\n\nRebuild this parametric technology with updated keyword arguments.\n\nReturns:\n"
     "    Technology: This technology."},
    {"extrusion_layers", technology_extrusion_layers, METH_NOARGS,
     "extrusion_layers()\n\nLayers used by the masks of the extrusion specifications.\n\nReturns:\n"
     "    set[tuple[int, int]]: Layers."},
    {"copy", KELVARA_METHOD(TechnologyCopies::copy), METH_VARARGS | METH_KEYWORDS,
     "copy(deep=False)\n\nCopy of this technology.\n\nArgs:\n    deep (bool): Also copy the specifications.\n\n"
     "Returns:\n    Technology: Copy."},
    {"__copy__", TechnologyCopies::shallow, METH_NOARGS, "Shallow copy."},
    {"__deepcopy__", KELVARA_METHOD(technology_deepcopy), METH_VARARGS | METH_KEYWORDS, "Deep copy."},
    {"_repr_html_", technology_repr_html, METH_NOARGS, "HTML summary."},
    {nullptr, nullptr, 0, nullptr},
};

// The signature on the first line repeats the keyword order of technology_init by hand, so the two
// have to be changed together.
constexpr char technology_doc[] =
    "Technology(name, version, layers, extrusion_specs, ports, background_medium, connected_layers=())\n\n"
    "Fabrication technology.\n\nArgs:\n"
    "    name (str): Technology name.\n    version (str): Technology version.\n"
    "    layers (dict[str, LayerSpec]): Layer specifications by name.\n"
    "    extrusion_specs (Sequence[ExtrusionSpec]): Extrusion specifications in order.\n"
    "    ports (dict[str, PortSpec]): Port specifications by name.\n"
    "    background_medium (Medium or dict[str, Medium]): Background medium, optionally per classification.\n"
    "    connected_layers (Sequence[tuple]): Pairs of layers that connect electrically.";

}  // namespace

// Designated initialisers must follow the declaration order of the fields, so a new slot cannot be
// added at just any place in this list.
PyTypeObject technology_type = make_type({
    .name = "kelvara.Technology",
    .doc = technology_doc,
    .compare = technology_richcompare,
    .methods = technology_methods,
    .getset = technology_getset,
    .init = technology_init,
    .repr = technology_repr,
});

namespace {

// The registrars are static objects that act through their constructors while the library loads,
// before Python code can use the type. The explicit order constants matter because C++ does not
// fix the initialisation order between source files.
TypeRegistrar register_technology({type_order::Technology, "Technology", &technology_type, true, nullptr});
// Technologies are stored once in store documents; values refer to them by their stored id.
CoreValueKindRegistrar register_technology_value(
    stored_value_kind<velt::Technology, &technology_type, "Technology">(value_order::Technology, velt::TechnologyTag));

// Returns the address of the shared pointer rather than its value, so the caller can replace the
// parametric data as well as read it. The address is valid only while the owner keeps its core,
// and null means the owner has none.
std::shared_ptr<velt::ParametricData>* technology_parametric_slot(PyObject* owner) {
    velt::Technology* technology = self_core<velt::Technology>(owner);
    return technology ? &technology->parametric_data : nullptr;
}

ParametricOwnerRegistrar register_technology_parametric(
    {parametric_order::Technology, &technology_type, technology_parametric_slot});

}  // namespace

PyObject* technology_to_python(const std::shared_ptr<velt::Technology>& technology) {
    return wrap(technology, &technology_type);
}

}  // namespace kelvara
