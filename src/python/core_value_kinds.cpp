/*
 * Adapts Python wrappers of core objects to the binary stream and the JSON store through a table
 * of function pointers, one entry per kind. Static registrars fill the table while the module's
 * globals are constructed, and lookups by Python type or by record tag then scan it in order. On
 * the way out, an adapter takes the shared core out of a wrapper and hands it to the stream or
 * store. On the way back, it wraps the core that the stream or store returns.
 */
#include "python/core_value_kinds.h"

#include <algorithm>
#include <vector>

#include "core/native.h"
#include "base/properties.h"
#include "python/properties_type.h"
#include "python/py_native.h"
#include "python/technology_type.h"
#include "python/wrapper.h"
#include "base/kvx_stream.h"
#include "base/store.h"

namespace kelvara {

namespace {

// The table is a function-local static, so it is constructed on the first call. Registrars in
// other source files may run earlier than the ones here and still find a usable table.
std::vector<CoreValueKind>& kinds() {
    static std::vector<CoreValueKind> table;
    return table;
}

// The core object of a wrapper; RuntimeError for one that was never initialised.
template <class T>
std::shared_ptr<T> core_share(PyObject* object) {
    if (!check_initialized(object)) return nullptr;
    return share_of<T>(object);
}

// A null from properties_core becomes a null share, which the callers below turn into location 0,
// a null JSON value or an empty id.
std::shared_ptr<velt::Properties> properties_share(PyObject* object) {
    if (!properties_core(object)) return nullptr;
    return share_of<velt::Properties>(object);
}

// Properties ----------------------------------------------------------------------------------

uint64_t properties_write(velt::KvxStream& stream, PyObject* object, bool is_explicit,
                          velt::ErrorHandler& error) {
    auto properties = properties_share(object);
    return properties ? stream.write_object(properties, error, is_explicit) : 0;
}

PyObject* properties_read(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) {
    // A null result alone does not tell an empty record from a failed read. The level from before
    // the call is kept so that only a null with no new error level and no Python exception counts
    // as an empty bag.
    int level = error.level;
    auto properties = stream.read_object<velt::Properties>(location, error, true, "Properties");
    // An empty bag is stored as a record without entries, which its reader gives as none.
    if (!properties && error.level == level && !PyErr_Occurred()) {
        properties = std::make_shared<velt::Properties>();
        // Enters the substitute bag for this location, so the stream's table and the returned
        // wrapper refer to the same shared object.
        auto& entry = stream.location_table[location];
        entry.object = properties;
        entry.type = velt::PropertiesTag;
    }
    return properties ? wrap_properties(properties) : nullptr;
}

nlohmann::json properties_json(velt::Store&, PyObject* object, velt::ErrorHandler&) {
    auto properties = properties_share(object);
    if (!properties) return nlohmann::json(nullptr);
    return velt::Properties::to_json(*properties);
}

PyObject* properties_from_json(velt::Store&, const nlohmann::json& value, velt::ErrorHandler& error) {
    auto properties = velt::Properties::from_json(value, error);
    return properties ? wrap_properties(properties) : nullptr;
}

std::string properties_save(velt::Store& store, PyObject* object, bool top,
                            velt::ErrorHandler& error) {
    auto properties = properties_share(object);
    if (!properties) return {};
    return store.save_object_with(
        properties, top,
        [](const std::shared_ptr<velt::Properties>& p, velt::Store&, velt::ErrorHandler&) {
            return velt::Properties::to_json(*p);
        },
        error);
}

// The cast is unchecked: the caller must pass a core that really is a Properties object, as a
// match on PropertiesTag implies.
PyObject* properties_to_python(const std::shared_ptr<velt::BaseType>& core) {
    return wrap_properties(std::static_pointer_cast<velt::Properties>(core));
}

// Technology ----------------------------------------------------------------------------------

uint64_t technology_write(velt::KvxStream& stream, PyObject* object, bool is_explicit,
                          velt::ErrorHandler& error) {
    auto technology = core_share<velt::Technology>(object);
    return technology ? stream.write_object(technology, error, is_explicit) : 0;
}

PyObject* technology_read(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) {
    auto technology = stream.read_object<velt::Technology>(location, error, true, "Technology");
    return technology ? technology_to_python(technology) : nullptr;
}

std::string technology_save(velt::Store& store, PyObject* object, bool top,
                            velt::ErrorHandler& error) {
    auto technology = core_share<velt::Technology>(object);
    if (!technology) return {};
    return store.save_object(technology, top, error);
}

nlohmann::json technology_json(velt::Store& store, PyObject* object, velt::ErrorHandler& error) {
    // Producing the JSON form also saves the technology, as a non-top object, and the form is just
    // the resulting id. That is why this kind is registered with json_reference set.
    return nlohmann::json(technology_save(store, object, false, error));
}

PyObject* technology_from_json(velt::Store& store, const nlohmann::json& id,
                               velt::ErrorHandler& error) {
    // The id must be a JSON string; for another JSON type get throws, and the caller has to catch
    // it.
    auto technology =
        store.load_object<velt::Technology>(id.get<std::string>(), true, "Technology", error);
    return technology ? technology_to_python(technology) : nullptr;
}

PyObject* technology_core_to_python(const std::shared_ptr<velt::BaseType>& core) {
    return technology_to_python(std::static_pointer_cast<velt::Technology>(core));
}

// Native values (records only: they have no Python type of their own) ------------------------

PyObject* native_read(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) {
    auto value = stream.read_object<velt::Native>(location, error, true, nullptr);
    // A native value can be returned just when it carries a Python object. The local share keeps
    // the value alive while get_base_object works on its raw pointer.
    if (!value || !value->python_object) return nullptr;
    return get_base_object(value.get(), true);
}

PyObject* native_from_json(velt::Store& store, const nlohmann::json& value,
                           velt::ErrorHandler& error) {
    auto native = velt::native_from_json(store, value, error);
    if (!native || !native->python_object) return nullptr;
    return get_base_object(native.get(), true);
}

PyObject* native_to_python(const std::shared_ptr<velt::BaseType>& core) {
    return get_base_object(core.get(), true);
}

// The initialisers are positional and must follow the member order of CoreValueKind. Only the
// address of the type is taken here, so the type need not be ready yet.
CoreValueKindRegistrar register_properties({1, &properties_type, velt::PropertiesTag, "Properties",
                                            false, properties_write, properties_read,
                                            properties_json, properties_from_json, properties_save,
                                            properties_to_python});
CoreValueKindRegistrar register_technology({7, &technology_type, velt::TechnologyTag, "Technology",
                                            true, technology_write, technology_read,
                                            technology_json, technology_from_json, technology_save,
                                            technology_core_to_python});
// The null type keeps this kind out of lookups by Python object, so it is found by its tag alone.
// The writing, JSON output and saving pointers are null, and callers must not call through them.
CoreValueKindRegistrar register_native({1000, nullptr, velt::NativeTag, nullptr, false, nullptr,
                                        native_read, nullptr, native_from_json, nullptr,
                                        native_to_python});

}  // namespace

void register_core_value_kind(const CoreValueKind& kind) {
    auto& table = kinds();
    // upper_bound places a kind after those of equal order, so ties keep their registration order.
    // Registering 7, 1000 and then 1 gives 1, 7, 1000. The insertion may move the elements, which
    // invalidates pointers handed out by the lookups below, so registration has to come first.
    auto place = std::upper_bound(table.begin(), table.end(), kind,
                                  [](const CoreValueKind& a, const CoreValueKind& b) {
                                      return a.order < b.order;
                                  });
    table.insert(place, kind);
}

// Instances of subclasses match too and the first match wins, so a subclass with a kind of its own
// needs a lower order than its base.
const CoreValueKind* core_value_kind_of(PyObject* object) {
    for (const CoreValueKind& kind : kinds())
        if (kind.type && PyObject_TypeCheck(object, kind.type)) return &kind;
    return nullptr;
}

const CoreValueKind* core_value_kind_for_tag(uint8_t tag) {
    for (const CoreValueKind& kind : kinds())
        if (kind.tag == tag) return &kind;
    return nullptr;
}

PyObject* set_unrecognized_data() {
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized serialized data type: invalid or corrupted file.");
    return nullptr;
}

}  // namespace kelvara
