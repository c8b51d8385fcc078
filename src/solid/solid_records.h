#pragma once
// Pieces shared by the native record readers of the solids.
#include <cstdint>
#include <memory>
#include <string>

#include "base/kvx_stream.h"

namespace velt {

// The required object at `location`. A location that gives nothing without saying why (an object
// of another kind read there before, or a reader that returned nothing silently) is reported as
// an error too, so a failed read never looks like a success.
template <class T>
std::shared_ptr<T> read_required(KvxStream& stream, uint64_t location, const char* kind, ErrorHandler& error) {
    std::shared_ptr<T> object = stream.read_object<T>(location, error, true, kind);
    if (!object && !error.failed())
        error.error(std::string(kind) + " at 0x" + hex_location(location) +
                    " could not be read: invalid or corrupted file.");
    return object;
}

}  // namespace velt
