#pragma once
// Core objects that Python values may hold: how each Python type reaches its native record and
// its JSON form, and how a record or JSON form comes back as a Python object. A Python type joins
// by registering one CoreValueKind in its own file, most through `inline_value_kind`.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "python/module/common.h"
#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/kvx_stream.h"
#include "base/store.h"
#include "python/module/type_table.h"
#include "python/module/wrapper.h"

namespace kelvara {

// The order in which the value encoders test an object against the registered Python types
// (lower first; an instance of a subclass counts as its base). A new kind takes its place here.
namespace value_order {
enum : int {
    Properties = 1, Expression, Technology, Rectangle, Circle, Polygon, Path, Label, Interpolator,
    RandomVariable, FiberPort, GaussianPort, Component, Reference,
    // Records without a Python type of their own come after every type.
    Native,
    // Appended kinds (the numbers above stay as they are).
    Model,
    PoleResidueMatrix,
    // Network matrices (no type among them derives from another, so their place is free).
    SMatrix, YMatrix, ZMatrix, MNAMatrix,
    // Time-domain values (unrelated to every type above).
    TimeSeries, TimeStepper, TimeDomainModel,
    // Matching groups (unrelated to every type above).
    PathLengthMatching,
    // Technology specifications, solids, planar ports and terminals (unrelated to every type above).
    LayerSpec, MaskSpec, ExtrusionSpec, PortSpec, Polyhedron, Extruded, ConstructiveSolid, Port, Terminal,
};
}

struct CoreValueKind {
    // Place in the test order of Python types (value_order).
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

// A class name as a template argument.
template <size_t N>
struct ClassName {
    char text[N];
    constexpr ClassName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// The kind of a core class T stored inline: its own record in native streams, its own JSON object
// in store documents, and the get-or-create wrapper of Python type `Type`. `Name` names the class
// in the messages of record readers.
template <class T, PyTypeObject* Type, ClassName Name>
struct InlineValueKind {
    static std::shared_ptr<T> share(PyObject* object) {
        if (!check_initialized(object)) return nullptr;
        return share_of<T>(object);
    }
    static uint64_t write(velt::KvxStream& stream, PyObject* object, bool is_explicit,
                          velt::ErrorHandler& error) {
        auto core = share(object);
        return core ? stream.write_object(core, error, is_explicit) : 0;
    }
    static PyObject* read(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) {
        auto core = stream.read_object<T>(location, error, true, Name.text);
        return core ? wrap(core, Type) : nullptr;
    }
    static nlohmann::json to_json(velt::Store& store, PyObject* object, velt::ErrorHandler& error) {
        auto core = share(object);
        return core ? T::to_json(*core, store, error) : nlohmann::json(nullptr);
    }
    static PyObject* from_json(velt::Store& store, const nlohmann::json& value, velt::ErrorHandler& error) {
        auto core = T::from_json(value, store, error);
        return core ? wrap(core, Type) : nullptr;
    }
    static std::string save(velt::Store& store, PyObject* object, bool top, velt::ErrorHandler& error) {
        auto core = share(object);
        return core ? store.save_object(core, top, error) : std::string();
    }
    static PyObject* to_python(const std::shared_ptr<velt::BaseType>& core) { return wrap_core(core, Type); }
};

// The kind of an inline class, registered in the file of its Python type:
//   CoreValueKindRegistrar register_circle_value(
//       inline_value_kind<velt::Circle, &circle_type, "Circle">(value_order::Circle, velt::CircleTag));
template <class T, PyTypeObject* Type, ClassName Name>
CoreValueKind inline_value_kind(int order, uint8_t tag) {
    using Kind = InlineValueKind<T, Type, Name>;
    return CoreValueKind{order,      Type,           tag,       Name.text,         false,
                         Kind::write, Kind::read, Kind::to_json, Kind::from_json, Kind::save,
                         Kind::to_python};
}

// An exported Python type whose core class is held inline in values, registered in its own file
// with both of its places: the type under `Name` at `type_place` of the start-up order (with an
// optional step before readying), and its inline value kind at `value_place` with record type `tag`:
//   InlineValueTypeRegistrar<velt::Circle, &circle_type, "Circle"> register_circle(
//       type_order::Circle, value_order::Circle, velt::CircleTag);
template <class T, PyTypeObject* Type, ClassName Name>
struct InlineValueTypeRegistrar {
    InlineValueTypeRegistrar(int type_place, int value_place, uint8_t tag, void (*prepare)() = nullptr) {
        register_type({type_place, Name.text, Type, true, prepare});
        register_core_value_kind(inline_value_kind<T, Type, Name>(value_place, tag));
    }
};

// The kind of a class stored once in store documents (technologies, components): values refer to
// the stored object by its id ("kelvara_ref"), so objects shared by several values stay shared.
template <class T, PyTypeObject* Type, ClassName Name>
CoreValueKind stored_value_kind(int order, uint8_t tag) {
    using Kind = InlineValueKind<T, Type, Name>;
    CoreValueKind kind = inline_value_kind<T, Type, Name>(order, tag);
    kind.json_reference = true;
    kind.to_json = [](velt::Store& store, PyObject* object, velt::ErrorHandler& error) {
        return nlohmann::json(Kind::save(store, object, false, error));
    };
    kind.from_json = [](velt::Store& store, const nlohmann::json& id, velt::ErrorHandler& error) -> PyObject* {
        auto core = store.load_object<T>(id.get<std::string>(), true, Name.text, error);
        return core ? wrap(core, Type) : nullptr;
    };
    return kind;
}

// The kind of a class whose Python objects may be instances of Python subclasses (models, time
// steppers): the records and JSON forms of the core come from the class's own functions
// (`WriteRecord`, `ReadRecord`, `ToJson`, `FromJson`, with the signatures of the core's writers
// and readers), and `ToPython` rebuilds the Python object of a core (its registered class).
// `Share(object)` is the core of a value, null when the object has none. JSON is inline.
template <class T, ClassName Name, auto Share, auto ToPython, auto WriteRecord, auto ReadRecord, auto ToJson,
          auto FromJson>
struct SubclassedValueKind {
    static uint64_t write(velt::KvxStream& stream, PyObject* object, bool is_explicit,
                          velt::ErrorHandler& error) {
        std::shared_ptr<T> core = Share(object);
        if (!core) return 0;
        return stream.write_object_with(
            core, is_explicit,
            [](velt::KvxStream& s, velt::ByteBuffer& b, const std::shared_ptr<T>& c, velt::ErrorHandler& e) {
                WriteRecord(s, b, c, e);
            },
            error);
    }
    static PyObject* read(velt::KvxStream& stream, uint64_t location, velt::ErrorHandler& error) {
        auto core = stream.read_object_with<T>(location, true, Name.text, ReadRecord, error);
        return core ? ToPython(core) : nullptr;
    }
    static nlohmann::json to_json(velt::Store& store, PyObject* object, velt::ErrorHandler& error) {
        std::shared_ptr<T> core = Share(object);
        return core ? ToJson(store, core, error) : nlohmann::json(nullptr);
    }
    static PyObject* from_json(velt::Store& store, const nlohmann::json& value, velt::ErrorHandler& error) {
        auto core = FromJson(store, value, error);
        return core ? ToPython(core) : nullptr;
    }
    static std::string save(velt::Store& store, PyObject* object, bool top, velt::ErrorHandler& error) {
        std::shared_ptr<T> core = Share(object);
        if (!core) return {};
        return store.save_object_with(
            core, top,
            [](const std::shared_ptr<T>& c, velt::Store& s, velt::ErrorHandler& e) { return ToJson(s, c, e); },
            error);
    }
    static PyObject* to_python(const std::shared_ptr<velt::BaseType>& core) {
        return ToPython(std::dynamic_pointer_cast<T>(core));
    }
    static CoreValueKind kind(int order, PyTypeObject* type, uint8_t tag) {
        return CoreValueKind{order, type, tag, Name.text, false, write, read, to_json, from_json, save, to_python};
    }
};

// RuntimeError "Unrecognized serialized data type: invalid or corrupted file." (replacing any
// pending error); returns null.
PyObject* set_unrecognized_data();

}  // namespace kelvara
