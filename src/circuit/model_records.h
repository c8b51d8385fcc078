#pragma once
// The native and JSON records of models and time steppers. Model records hold the common part
// (head, time stepper, lumped port map, envelope keys); the model's own operations write and read
// the rest, and readers build models through the configuration's model prototype.
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

class Model;
class TimeStepper;

bool write_model(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Model>& model, ErrorHandler& error);
std::shared_ptr<Model> read_model(KvxStream& stream, ErrorHandler& error);
// Null after an error.
nlohmann::json model_to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error);
// Missing members and members of the wrong kind throw the JSON library's exceptions.
std::shared_ptr<Model> model_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

// The stepper's own members, "type", "type_version" and "properties"; null after an error.
nlohmann::json time_stepper_to_json(Store& store, const std::shared_ptr<TimeStepper>& stepper, ErrorHandler& error);
// A new stepper built by the configuration's prototype; empty after an error. Missing members
// throw the JSON library's exceptions.
std::shared_ptr<TimeStepper> time_stepper_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);
bool write_time_stepper(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<TimeStepper>& stepper,
                        ErrorHandler& error);
std::shared_ptr<TimeStepper> read_time_stepper(KvxStream& stream, ErrorHandler& error);

}  // namespace velt
