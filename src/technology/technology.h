#pragma once
#include <map>
#include <memory>
#include <string>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "technology/layer_spec.h"

namespace velt {

class ParametricData;

// One fabrication process: its identity (name, version, process kit id) and its layers.
class Technology : public BaseType {
  public:
    std::string pda_id;
    std::string name;
    std::string version;
    std::map<std::string, std::shared_ptr<LayerSpec>> layers;
    std::shared_ptr<ParametricData> parametric_data;

    Technology() : BaseType(TechnologyTag) {}

    std::string id_string() override;
    std::string to_string(bool repr) const override;
    bool operator==(const Technology& other) const;

    static void write_kvx(KvxStream& stream, ByteBuffer& out,
                          const std::shared_ptr<Technology>& technology, ErrorHandler& error);
    static std::shared_ptr<Technology> read_kvx(KvxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const Technology& technology, Store& store, ErrorHandler& error);
    static std::shared_ptr<Technology> from_json(const nlohmann::json& value, Store& store,
                                                 ErrorHandler& error);
};

// The module's example technology.
Technology basic_technology();

}  // namespace velt
