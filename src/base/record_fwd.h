#pragma once
// What a value header needs to declare its record entry points (native stream and JSON store)
// without including the stream or the JSON library: records are defined in *_records.cpp.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace velt {

class KvxStream;
class Kvx6Stream;
class Store;
struct ErrorHandler;

// Records are built in plain byte strings and appended to their stream in one piece.
using ByteBuffer = std::string;

// The record entry points of a class stored on its own, defined in its records file: the native
// record written into a stream's buffer and read back, the JSON record saved to a store document
// and loaded from it. Declared through this one set so that every class offers the same protocol.
#define KELVARA_RECORD_ENTRY_POINTS(T)                                                                    \
    static void write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<T>& object,          \
                          ErrorHandler& error);                                                          \
    static std::shared_ptr<T> read_kvx(KvxStream& stream, ErrorHandler& error);                         \
    static nlohmann::json to_json(const T& object, Store& store, ErrorHandler& error);                  \
    static std::shared_ptr<T> from_json(const nlohmann::json& value, Store& store, ErrorHandler& error)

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
