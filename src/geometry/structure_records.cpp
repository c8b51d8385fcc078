/*
 * Routes structure records to the code of the right class. Writing calls write_record or
 * json_record on the object itself; reading takes the type tag of the record and calls the reader
 * that Structure::register_readers stored under it. One table serves KVX and JSON, so a class has
 * to be registered before a record of its kind is read. The free functions forward to this
 * dispatch.
 */
#include "geometry/structure_records.h"

#include <array>

#include "base/json_records.h"
#include "base/type_tag.h"

namespace velt {

namespace {

struct Readers {
    Structure::KvxReader kvx = nullptr;
    Structure::JsonReader json = nullptr;
};

// The table is built at its first use, so static objects in other source files can register in
// whatever order those files are initialised.
std::array<Readers, type_tag_count>& readers() {
    static std::array<Readers, type_tag_count> table{};
    return table;
}

const Readers* readers_of(uint8_t tag, ErrorHandler& error) {
    // The tag comes from the input, so it is checked before it indexes the table. An entry counts
    // as registered when its KVX reader is set, for JSON input too.
    const Readers* found = tag < type_tag_count ? &readers()[tag] : nullptr;
    if (found && found->kvx) return found;
    error.error("Expected structure type, found '" + type_name(tag) + "'.");
    return nullptr;
}

}  // namespace

void Structure::register_readers(uint8_t tag, KvxReader kvx_reader, JsonReader json_reader) {
    if (tag < type_tag_count) readers()[tag] = Readers{kvx_reader, json_reader};
}

void Structure::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Structure>& structure,
                          ErrorHandler& error) {
    // A null structure writes nothing, not even a tag.
    if (structure) structure->write_record(stream, out, error);
}

std::shared_ptr<Structure> Structure::read_kvx(KvxStream& stream, ErrorHandler& error) {
    const Readers* found = readers_of(stream.peek_type(), error);
    return found ? found->kvx(stream, error) : nullptr;
}

nlohmann::json Structure::to_json(const Structure& structure, Store& store, ErrorHandler& error) {
    return structure.json_record(store, error);
}

std::shared_ptr<Structure> Structure::from_json(const nlohmann::json& value, Store& store,
                                                ErrorHandler& error) {
    const Readers* found = readers_of(json_type_tag(value), error);
    return found ? found->json(value, store, error) : nullptr;
}

void structure_write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Structure>& structure,
                         ErrorHandler& error) {
    Structure::write_kvx(stream, out, structure, error);
}

std::shared_ptr<Structure> structure_read_kvx(KvxStream& stream, ErrorHandler& error) {
    return Structure::read_kvx(stream, error);
}

nlohmann::json structure_to_json(Store& store, const std::shared_ptr<Structure>& structure,
                                 ErrorHandler& error) {
    return held_to_json(store, structure, error);
}

std::shared_ptr<Structure> structure_from_json(Store& store, const nlohmann::json& value,
                                               ErrorHandler& error) {
    return Structure::from_json(value, store, error);
}

}  // namespace velt
