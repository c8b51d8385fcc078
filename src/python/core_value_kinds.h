#pragma once
// Core objects that Python values may hold: how each Python type reaches its native record and
// its JSON form, and how a record or JSON form comes back as a Python object. A Python type joins
// by registering one CoreValueKind (see core_value_kinds.cpp for Properties and Technology).
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "python/common.h"

namespace velt {
class KvxStream;
class Store;
}  // namespace velt

namespace kelvara {

struct CoreValueKind {
    // Place in the test order of Python types (lower first; subclasses count as their base).
    int order;
    // The Python type, or null for record kinds without one (native values).
    PyTypeObject* type;
    // Type code of the record and the class name used in messages (null: "Object").
    uint8_t tag;
    const char* name;
    // True when the JSON form refers to the object saved in the store ("kelvara_ref") instead
    // of holding its JSON inline ("kelvara").
    bool json_reference;

    // Writes the core object of `object` (an instance of `type`) and returns its location.
    uint64_t (*write_kvx)(velt::KvxStream& stream, PyObject* object, bool is_explicit,
                          velt::ErrorHandler& error);
    // The Python object of the record at `location` (new reference), or null.
    PyObject* (*read_kvx)(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error);
    // The inline JSON data (or, for references, the store id as a JSON string) of `object`.
    nlohmann::json (*to_json)(velt::Store& store, PyObject* object, velt::ErrorHandler& error);
    // The Python object of inline JSON data (or of the stored id), or null. May throw.
    PyObject* (*from_json)(velt::Store& store, const nlohmann::json& value, velt::ErrorHandler& error);
    // Saves the core object of `object` in a store document and returns its id.
    std::string (*save)(velt::Store& store, PyObject* object, bool top, velt::ErrorHandler& error);
    // The Python object of a core object of this kind (new reference), or null.
    PyObject* (*to_python)(const std::shared_ptr<velt::BaseType>& core);
};

void register_core_value_kind(const CoreValueKind& kind);

struct CoreValueKindRegistrar {
    explicit CoreValueKindRegistrar(const CoreValueKind& kind) { register_core_value_kind(kind); }
};

// The first registered kind (in test order) whose Python type `object` is an instance of.
const CoreValueKind* core_value_kind_of(PyObject* object);
// The kind that reads records or JSON forms of a type code (null when none is registered).
const CoreValueKind* core_value_kind_for_tag(uint8_t tag);

// RuntimeError "Unrecognized serialized data type: invalid or corrupted file." (replacing any
// pending error); returns null.
PyObject* set_unrecognized_data();

}  // namespace kelvara
