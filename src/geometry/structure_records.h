#pragma once
// Records of the planar structures as one family: each class registers its readers under its
// stored type tag, so that readers of any structure find it without a list of the classes.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/kvx_stream.h"
#include "base/store.h"
#include "geometry/structure.h"

namespace velt {

// Registers the record readers of class T under its type tag, and the loader of top-level
// structures stored under that tag; one static object in each class's records file:
// `[[maybe_unused]] const StructureRecords<Polygon> records(PolygonTag);`
template <class T>
struct StructureRecords {
    explicit StructureRecords(uint8_t tag) : loader(tag) {
        Structure::register_readers(
            tag,
            [](KvxStream& stream, ErrorHandler& error) -> std::shared_ptr<Structure> {
                return T::read_kvx(stream, error);
            },
            [](const nlohmann::json& value, Store& store, ErrorHandler& error) -> std::shared_ptr<Structure> {
                return T::from_json(value, store, error);
            });
    }
    TopLevelLoader<Structure> loader;
};

void structure_write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Structure>& structure,
                         ErrorHandler& error);
std::shared_ptr<Structure> structure_read_kvx(KvxStream& stream, ErrorHandler& error);
nlohmann::json structure_to_json(Store& store, const std::shared_ptr<Structure>& structure,
                                 ErrorHandler& error);
std::shared_ptr<Structure> structure_from_json(Store& store, const nlohmann::json& value,
                                               ErrorHandler& error);

}  // namespace velt
