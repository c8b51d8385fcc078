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
