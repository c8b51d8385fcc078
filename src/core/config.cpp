#include "core/config.h"

#include "core/native.h"
#include "core/parametric_data.h"
#include "core/random_variable.h"
#include "circuit/model.h"
#include "hierarchy/update_kwargs.h"
#include "store/kvx_stream.h"
#include "store/store.h"
#include "technology/medium.h"
#include "technology/technology.h"
#include "timedomain/time_stepper.h"

namespace velt {

Config config;

Config::Config() = default;

Config::~Config() {
    // Released in the reverse of the field order.
    update_kwargs_prototype.reset();
    parametric_data_prototype.reset();
    random_variable_prototype.reset();
    time_stepper_prototype.reset();
    model_prototype.reset();
    medium_prototype.reset();
    native_prototype.reset();
    default_kwargs.reset();
    default_time_steppers.reset();
    default_technology.reset();
}

bool write_config(std::string& block, KvxStream& stream, ErrorHandler& error) {
    block.clear();
    write_signed_varint(block, config.grid);
    write_signed_varint(block, config.tolerance);
    write_double(block, config.mesh_refinement);
    write_varint(block, stream.write_object(config.default_technology, error));
    write_varint(block, stream.write_object(config.default_time_steppers, error));
    write_varint(block, stream.write_object(config.default_kwargs, error));
    return true;
}

bool Config::to_json(nlohmann::json& out, Store& store, ErrorHandler& error) const {
    try {
        nlohmann::json result = nlohmann::json::object();
        result["grid"] = grid;
        result["tolerance"] = tolerance;
        result["mesh_refinement"] = mesh_refinement;
        result["default_technology"] =
            default_technology ? nlohmann::json(store.save_object(default_technology, error))
                               : nlohmann::json(nullptr);
        nlohmann::json steppers(nullptr), kwargs(nullptr);
        if (default_time_steppers && !default_time_steppers->to_json(steppers, store, error)) {
            error.error("Error converting 'default_time_steppers'");
            return false;
        }
        if (default_kwargs && !default_kwargs->to_json(kwargs, store, error)) {
            error.error("Error converting 'default_kwargs'");
            return false;
        }
        result["default_time_steppers"] = std::move(steppers);
        result["default_kwargs"] = std::move(kwargs);
        out = std::move(result);
        return true;
    } catch (const std::exception& e) {
        error.error(e.what());
        return false;
    }
}

}  // namespace velt
