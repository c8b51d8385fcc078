#pragma once
// What a value header needs to declare its record entry points (native stream and JSON store)
// without including the stream or the JSON library: records are defined in *_records.cpp.
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace velt {

class KvxStream;
class Kvx6Stream;
class Store;

// Records are built in plain byte strings and appended to their stream in one piece.
using ByteBuffer = std::string;

}  // namespace velt

// The overrides of the record functions of a class whose records are read through a prototype
// (models, time steppers, parametric data, update arguments): the class's own data written to
// the native stream and to JSON, and the factories that make a new `Base` from either.
#define KELVARA_PROTOTYPE_RECORD_OVERRIDES(Base)                                                         \
    bool write_kvx(::velt::ByteBuffer& out, ::velt::KvxStream& stream, ::velt::ErrorHandler& error)      \
        const override;                                                                                  \
    std::shared_ptr<Base> read_kvx(::velt::KvxStream& stream, ::velt::ErrorHandler& error) const override; \
    bool to_json(::nlohmann::json& out, ::velt::Store& store, ::velt::ErrorHandler& error) const override; \
    std::shared_ptr<Base> from_json(const ::nlohmann::json& value, ::velt::Store& store,                  \
                                    ::velt::ErrorHandler& error) const override;
