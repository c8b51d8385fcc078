/*
 * Writes models and time steppers to KVX streams and to JSON, and builds them again. The fields
 * common to all classes are handled here; the rest goes through the object's own virtual
 * operations, and readers obtain new objects from prototypes in the shared `config`, which must be
 * installed before anything is read. KVX fields carry no names, so `read_model` has to consume
 * exactly the sequence `write_model` emits, with the class's own data last. Static registrars
 * connect these functions to the component records and to the store's loaders.
 */
#include "circuit/model_records.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/varint.h"
#include "circuit/lumped_model.h"
#include "circuit/model.h"
#include "core/config.h"
#include "hierarchy/model_records.h"
#include "timedomain/time_stepper.h"

namespace velt {

namespace {

// Version 1 added the lumped flag and port map.
constexpr uint8_t model_version = 1;

constexpr char models_not_ready[] = "Models cannot be read before the module is initialized.";
constexpr char steppers_not_ready[] = "Time steppers cannot be read before the module is initialized.";

// The registered prototype that reads records of its class; `not_ready` reported when start-up
// has not installed one yet.
template <class T>
std::shared_ptr<T> record_prototype(const std::shared_ptr<T>& prototype, const char* not_ready, ErrorHandler& error) {
    if (!prototype) error.error(not_ready);
    return prototype;
}

// A JSON record of the tag's class, read by its registered prototype.
template <class T>
std::shared_ptr<T> prototype_from_json(const nlohmann::json& value, uint8_t tag, const std::shared_ptr<T>& registered,
                                       const char* not_ready, Store& store, ErrorHandler& error) {
    // The type tag is checked before the prototype is looked up, so a record of another type is
    // reported as such even when no prototype is installed yet.
    if (!expect_json_type(value, tag, error)) return nullptr;
    const std::shared_ptr<T> prototype = record_prototype(registered, not_ready, error);
    if (!prototype) return nullptr;
    return prototype->from_json(value, store, error);
}

// Stores the stepper as a stream object of its own and returns the number by which the model
// record refers to it; `read_model` passes that number back to `read_object_with`.
uint64_t write_stepper_object(KvxStream& stream, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error) {
    return stream.write_object_with(
        stepper, false,
        [](KvxStream& s, ByteBuffer& b, const std::shared_ptr<TimeStepper>& t, ErrorHandler& e) {
            write_time_stepper(s, b, t, e);
        },
        error);
}

// Component records reach the model records through these entry points.
const ModelRecordsRegistrar register_model_records(ModelRecords{
    [](KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Model>& model, ErrorHandler& error) {
        // Registration happens during static initialisation. Prototypes are looked up only when a
        // record is read, so they need not be installed by then.
        write_model(stream, out, model, error);
    },
    read_model,
    model_to_json,
    model_from_json,
});

// Models saved at the top of a store document load through this loader.
const RegisteredLoader top_level_model_loader(
    ModelTag, [](Store& store, const std::string& id, const char* name, ErrorHandler& error) -> std::shared_ptr<BaseType> {
        // The loader's callback receives the value first and the store second, while
        // `model_from_json` takes them the other way round, hence the wrapper.
        return store.load_object_with<Model>(
            id, true, name,
            [](const nlohmann::json& value, Store& s, ErrorHandler& e) { return model_from_json(s, value, e); },
            error);
    });

// Time steppers saved at the top of a store document load through this loader.
const RegisteredLoader top_level_time_stepper_loader(
    TimeStepperTag,
    [](Store& store, const std::string& id, const char* name, ErrorHandler& error) -> std::shared_ptr<BaseType> {
        return store.load_object_with<TimeStepper>(
            id, true, name,
            [](const nlohmann::json& value, Store& s, ErrorHandler& e) { return time_stepper_from_json(s, value, e); },
            error);
    });

}  // namespace

bool write_model(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    // The version written here tells `read_model` whether a flag and port map follow, so a change
    // to the common fields needs a higher number and a matching test there.
    stream.write_base(out, *model, model_version, error);
    write_varint(out, write_stepper_object(stream, model->time_stepper, error));
    auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
    // The flag comes from the object's run-time type and is written for plain models too, because
    // the reader expects this byte in every version 1 record.
    write_byte(out, lumped ? 1 : 0);
    if (lumped) {
        write_varint(out, lumped->port_map.size());
        for (const auto& [name, entry] : lumped->port_map) {
            write_string(out, name);
            write_string(out, entry.signal_terminal);
            write_string(out, entry.reference_terminal);
            write_double(out, entry.impedance.real());
            write_double(out, entry.impedance.imag());
        }
    }
    // Must stay last: `read_model` calls the prototype's `read_kvx` only after it has consumed all
    // the common fields.
    return model->write_kvx(out, stream, error);
}

std::shared_ptr<Model> read_model(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(ModelTag, model_version, properties, error)) return nullptr;
    std::shared_ptr<TimeStepper> stepper = stream.read_object_with<TimeStepper>(
        stream.read_varint(), false, "TimeStepper", read_time_stepper, error);
    // An empty stepper is legal, since a model need not have its own, so failure is judged by the
    // error handler and the stream, not by the pointer.
    if (error.failed() || stream.truncated(error)) return nullptr;
    bool lumped = false;
    LumpedPortMap port_map;
    // Version 0 records have neither flag nor port map; reading a byte for them would swallow the
    // start of the class's own data.
    if (stream.type_versions[ModelTag] >= 1) {
        lumped = stream.read_byte() != 0;
        if (stream.truncated(error)) return nullptr;
    }
    if (lumped) {
        // Each entry holds at least three string lengths and two doubles.
        uint64_t count = stream.read_varint();
        // The smallest entry takes 19 bytes: three one-byte lengths of empty strings plus two
        // doubles of 8 bytes each.
        if (!stream.check_count(count, 19, error)) return nullptr;
        for (uint64_t i = 0; i < count; ++i) {
            std::string name = stream.read_string();
            PortMapEntry entry;
            entry.signal_terminal = stream.read_string();
            entry.reference_terminal = stream.read_string();
            double real = stream.read_double();
            double imag = stream.read_double();
            // Checked before the entry is stored, so values from a truncated entry never reach the
            // map.
            if (stream.truncated(error)) return nullptr;
            entry.impedance = {real, imag};
            port_map[std::move(name)] = std::move(entry);
        }
    }
    const auto prototype = record_prototype(config.model_prototype, models_not_ready, error);
    if (!prototype) return nullptr;
    // The prototype acts as a factory: only now is there an object to take the stepper, properties
    // and port map that were read earlier into locals.
    std::shared_ptr<Model> model = prototype->read_kvx(stream, error);
    if (!model) return nullptr;
    model->time_stepper = std::move(stepper);
    model->properties = std::move(properties);
    if (lumped) {
        auto* lumped_model = dynamic_cast<LumpedModel*>(model.get());
        // The flag comes from the stream and the class from the prototype, so they can disagree;
        // the port map then has nowhere to go and the whole read fails.
        if (!lumped_model) {
            error.error("Invalid KVX stream: model is marked as lumped, but deserialized object is not a LumpedModel.");
            return nullptr;
        }
        lumped_model->port_map = std::move(port_map);
    }
    return model;
}

namespace {

// The JSON record of a model or a time stepper: its own members with its type tag, the record
// version and its properties; null, with "Error in <kind> serialization.", when its own fail.
template <class Of>
nlohmann::json tagged_record_json(Store& store, const Of& object, const char* kind, ErrorHandler& error) {
    // Null is a sufficient start even when `to_json` writes nothing, because assigning by key
    // turns a null value into an object.
    nlohmann::json value(nullptr);
    if (!object.to_json(value, store, error)) {
        error.error(std::string("Error in ") + kind + " serialization.");
        return nlohmann::json(nullptr);
    }
    // Set after the object's own members, so these three keys win over members of the same name.
    value["type"] = int(object.type_tag);
    value["type_version"] = "0.0";
    value["properties"] = Properties::to_json(object.properties);
    return value;
}

}  // namespace

nlohmann::json model_to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    nlohmann::json value = tagged_record_json(store, *model, "Model", error);
    if (value.is_null()) return value;
    value["time_stepper"] =
        model->time_stepper ? time_stepper_to_json(store, model->time_stepper, error) : nlohmann::json(nullptr);
    auto* lumped = dynamic_cast<const LumpedModel*>(model.get());
    value["base_class"] = lumped ? "LumpedModel" : "Model";
    if (lumped) {
        // Made an object explicitly, so a lumped model without ports is saved as an empty object
        // and not as null, which `model_from_json` would refuse.
        nlohmann::json ports = nlohmann::json::object();
        for (const auto& [name, entry] : lumped->port_map) {
            // The ground terminal is saved as null rather than by name; `model_from_json` turns
            // null back into `ground_terminal_name()`.
            ports[name] = {
                {"signal_terminal", entry.signal_terminal},
                {"reference_terminal", entry.reference_terminal == ground_terminal_name()
                                           ? nlohmann::json(nullptr)
                                           : nlohmann::json(entry.reference_terminal)},
                {"impedance", nlohmann::json::array({entry.impedance.real(), entry.impedance.imag()})},
            };
        }
        value["port_map"] = std::move(ports);
    }
    return value;
}

std::shared_ptr<Model> model_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    std::shared_ptr<Model> model =
        prototype_from_json(value, ModelTag, config.model_prototype, models_not_ready, store, error);
    if (!model) return nullptr;
    // A null member leaves the stepper as `from_json` made it; if that is empty,
    // `setup_time_stepper` falls back on the default one.
    const nlohmann::json& stepper = value.at("time_stepper");
    if (!stepper.is_null()) model->time_stepper = time_stepper_from_json(store, stepper, error);
    read_json_properties(value, model->properties, error);
    auto base_class = value.find("base_class");
    // Records without "base_class" count as plain models. Those return just below, without a look
    // at "port_map".
    const std::string kind = base_class == value.end() ? "Model" : base_class->get<std::string>();
    if (kind == "Model") return model;
    if (kind != "LumpedModel") {
        error.error("Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'.");
        return nullptr;
    }
    auto* lumped = dynamic_cast<LumpedModel*>(model.get());
    if (!lumped) {
        error.error("Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel.");
        return nullptr;
    }
    auto ports = value.find("port_map");
    if (ports == value.end() || !ports->is_object()) {
        error.error("Invalid model JSON: lumped model must contain an object-valued 'port_map'.");
        return nullptr;
    }
    for (const auto& [name, item] : ports->items()) {
        PortMapEntry entry;
        entry.signal_terminal = item.at("signal_terminal").get<std::string>();
        const nlohmann::json& reference = item.at("reference_terminal");
        entry.reference_terminal = reference.is_null() ? ground_terminal_name() : reference.get<std::string>();
        const nlohmann::json& impedance = item.at("impedance");
        // Two forms are accepted: [50, 10] gives 50 + 10i, and a bare 50 gives 50 + 0i.
        // `model_to_json` writes the array form.
        if (impedance.is_array())
            entry.impedance = {impedance.at(0).get<double>(), impedance.at(1).get<double>()};
        else
            entry.impedance = {impedance.get<double>(), 0.0};
        lumped->port_map[name] = std::move(entry);
    }
    return model;
}

// Time steppers -------------------------------------------------------------------------------

nlohmann::json time_stepper_to_json(Store& store, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error) {
    return tagged_record_json(store, *stepper, "TimeStepper", error);
}

std::shared_ptr<TimeStepper> time_stepper_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    std::shared_ptr<TimeStepper> stepper =
        prototype_from_json(value, TimeStepperTag, config.time_stepper_prototype, steppers_not_ready, store, error);
    if (!stepper) return nullptr;
    read_json_properties(value, stepper->properties, error);
    return stepper;
}

bool write_time_stepper(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<TimeStepper>& stepper,
                        ErrorHandler& error) {
    // The version 0 here must match the one `read_time_stepper` passes to `read_base`. A stepper
    // record is just this head followed by the class's own data.
    stream.write_base(out, *stepper, 0, error);
    return stepper->write_kvx(out, stream, error);
}

std::shared_ptr<TimeStepper> read_time_stepper(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(TimeStepperTag, 0, properties, error)) return nullptr;
    const auto prototype = record_prototype(config.time_stepper_prototype, steppers_not_ready, error);
    if (!prototype) return nullptr;
    std::shared_ptr<TimeStepper> stepper = prototype->read_kvx(stream, error);
    if (stepper) stepper->properties = std::move(properties);
    return stepper;
}

}  // namespace velt
