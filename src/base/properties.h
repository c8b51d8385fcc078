#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"

namespace velt {

// Scalar kinds: 0 int64, 1 double, 2 byte string.
using PropertyScalar = std::variant<int64_t, double, std::string>;
// Value kinds: the scalar kinds plus 3, a flat array of scalars.
using PropertyValue = std::variant<int64_t, double, std::string, std::vector<PropertyScalar>>;
using PropertyList = std::vector<PropertyValue>;

// Named lists of typed values carried by every core object.
class Properties : public BaseType {
  public:
    using Map = std::unordered_map<std::string, PropertyList>;
    Map entries;

    Properties() : BaseType(PropertiesTag) {}

    static std::shared_ptr<Properties> copy(const Properties& source);

    std::string to_string(bool repr) const override;
    bool operator==(const Properties& other) const { return entries == other.entries; }

    // Records: the native stream record and the JSON object.
    static void write_kvx(KvxStream& stream, ByteBuffer& out,
                          const std::shared_ptr<Properties>& properties, ErrorHandler& error);
    static std::shared_ptr<Properties> read_kvx(KvxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const Properties& properties);
    // The JSON object of the properties, or null when there are none.
    static nlohmann::json to_json(const std::shared_ptr<Properties>& properties);
    static std::shared_ptr<Properties> from_json(const nlohmann::json& value, ErrorHandler& error);
};

// Reads a JSON record's "properties" member into `slot`; null (no properties) leaves `slot` as it is.
void read_json_properties(const nlohmann::json& record, std::shared_ptr<Properties>& slot, ErrorHandler& error);

// Appends one GDSII property (attribute, value) under "S_GDS_PROPERTY", creating the bag if needed.
void properties_add_gds_property(std::shared_ptr<Properties>& slot, int64_t attribute,
                                 std::string value);

PropertyValue read_property_value(KvxStream& stream, ErrorHandler& error);
nlohmann::json property_value_to_json(const PropertyValue& value);
nlohmann::json property_scalar_to_json(const PropertyScalar& value);
PropertyValue property_value_from_json(const nlohmann::json& value);

}  // namespace velt
