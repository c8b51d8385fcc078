/*
 * Stores random variables as binary records and as JSON objects, adding type, version and
 * properties around fields that the variable's own virtual methods handle. Writers call those
 * methods on the variable itself, readers on the configured prototype, which returns a new
 * variable. Properties are attached to that variable only once it exists.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "core/config.h"
#include "core/random_variable.h"

namespace velt {

namespace {

constexpr uint8_t random_variable_version = 0;

// Reports the error itself, so callers just return on null. The pointer is borrowed from the
// configuration record and must not be kept or freed.
const RandomVariable* prototype(ErrorHandler& error) {
    if (!config.random_variable_prototype)
        error.error("Random variables cannot be read before the module is initialized.");
    return config.random_variable_prototype.get();
}

// Top-level objects of this class in a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<RandomVariable> random_variable_loader(RandomVariableTag);
}  // namespace

bool RandomVariable::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<RandomVariable>& variable,
                               ErrorHandler& error) {
    // The frame goes out before the fields, so when this returns false `out` still holds the frame
    // and must not be taken for a whole record.
    stream.write_base(out, *variable, random_variable_version, error);
    return variable->write_fields(out, stream, error);
}

std::shared_ptr<RandomVariable> RandomVariable::read_kvx(KvxStream& stream, ErrorHandler& error) {
    // The frame comes before the fields in the stream, so the properties are held here until there
    // is a variable to move them to.
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(RandomVariableTag, random_variable_version, properties, error)) return nullptr;
    const RandomVariable* factory = prototype(error);
    if (!factory) return nullptr;
    std::shared_ptr<RandomVariable> variable = factory->read_fields(stream, error);
    if (!variable) return nullptr;
    variable->properties = std::move(properties);
    return variable;
}

nlohmann::json RandomVariable::to_json(const RandomVariable& variable, Store& store, ErrorHandler& error) {
    nlohmann::json out;
    if (!variable.fields_to_json(out, store, error)) {
        error.error("Error in RandomVariable object serialization.");
        return nullptr;
    }
    // These keys share one object with the fields and are set last, so a field named "type",
    // "type_version" or "properties" would be overwritten.
    out["type"] = static_cast<int>(RandomVariableTag);
    out["type_version"] = "0.0";
    out["properties"] = Properties::to_json(variable.properties);
    return out;
}

std::shared_ptr<RandomVariable> RandomVariable::from_json(const nlohmann::json& value, Store& store,
                                                          ErrorHandler& error) {
    if (!expect_json_type(value, RandomVariableTag, error)) return nullptr;
    const RandomVariable* factory = prototype(error);
    if (!factory) return nullptr;
    std::shared_ptr<RandomVariable> variable = factory->fields_from_json(value, store, error);
    if (!variable) {
        error.error("Error in RandomVariable object deserialization.");
        return nullptr;
    }
    // The variable is returned even if reading its properties reports an error.
    read_json_properties(value, variable->properties, error);
    return variable;
}

}  // namespace velt
