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
