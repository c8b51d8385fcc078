#pragma once
// Key strings of the import builder's compaction keys: canonical byte strings that are equal
// exactly when two keys are the same key, and the name hash of composite cells.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/layer.h"
#include "geometry/primitives.h"

namespace velt {
class Properties;
}

namespace velt::layout {

// Names in byte order with their values; an absent bag and an empty one give the same string.
std::string properties_key_string(const std::shared_ptr<Properties>& properties);

std::string area_key_string(bool is_rectangle, bool is_circle, const Layer& layer, const std::vector<IntVec2>& points,
                            const std::shared_ptr<Properties>& properties);

// Starts with the byte 2, which no area key string starts with.
std::string placement_key_string(const std::string& name, double rotation, double magnification, bool x_reflection,
                                 const std::shared_ptr<Properties>& properties);

// Appends a signed or unsigned integer as 8 bytes, most significant first.
void append_key_integer(std::string& out, uint64_t value);

// "_KELVARA_COMPACT_" + the 16 hexadecimal digits of the FNV-1a hash of a composite's content key.
std::string composite_cell_name(std::string_view content_key);

}  // namespace velt::layout
