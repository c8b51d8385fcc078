#pragma once
// How component records reach the records of circuit models. The model records belong to a
// library above this one, so they join here by registering their four entry points once; until
// they do, a component holding models reports that it cannot be saved or loaded.
#include <memory>

#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

class Model;

struct ModelRecords {
    // Writes the model's native record into `out` (the stream calls it once per model).
    void (*write_kvx)(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Model>& model,
                      ErrorHandler& error) = nullptr;
    std::shared_ptr<Model> (*read_kvx)(KvxStream& stream, ErrorHandler& error) = nullptr;
    nlohmann::json (*to_json)(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error) = nullptr;
    std::shared_ptr<Model> (*from_json)(Store& store, const nlohmann::json& value, ErrorHandler& error) = nullptr;
};

// The registered model records (all empty until registered).
ModelRecords& model_records();

struct ModelRecordsRegistrar {
    explicit ModelRecordsRegistrar(const ModelRecords& records) { model_records() = records; }
};

}  // namespace velt
