#pragma once
#include <memory>
#include <nlohmann/json.hpp>

#include "geometry/structure.h"

namespace velt {

// Equality of two structures of the same class (different kinds are never equal).
bool structure_equal(const Structure& a, const Structure& b);
// True when the two structures cover the same region, whatever their classes.
bool structure_geometry_equal(Structure& a, Structure& b, ErrorHandler& error);

void structure_write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Structure>& structure,
                         ErrorHandler& error);
std::shared_ptr<Structure> structure_read_kvx(KvxStream& stream, ErrorHandler& error);
nlohmann::json structure_to_json(Store& store, const std::shared_ptr<Structure>& structure,
                                 ErrorHandler& error);
std::shared_ptr<Structure> structure_from_json(Store& store, const nlohmann::json& value,
                                               ErrorHandler& error);

}  // namespace velt
