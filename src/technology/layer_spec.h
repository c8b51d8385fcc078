#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/copy_context.h"
#include "core/layer.h"

namespace velt {

// Fill pattern of a layer; the names of `layer_pattern_names` are its only text form.
enum LayerPattern : uint32_t {
    PatternSolid = 0,
    PatternHollow,
    PatternBackslash,
    PatternDoubleBackslash,
    PatternSlash,
    PatternDoubleSlash,
    PatternBar,
    PatternDoubleBar,
    PatternDash,
    PatternDoubleDash,
    PatternCross,
    PatternDoubleCross,
    PatternPlus,
    PatternDoublePlus,
    PatternDot,
    PatternColon,
};
constexpr uint32_t layer_pattern_count = 16;
extern const char* const layer_pattern_names[layer_pattern_count];

// The pattern's name; "" for a value outside the table.
const char* layer_pattern_name(uint32_t pattern);

// The pattern named by a JSON string (the first row with that name); solid for an unknown name.
// A value that is not a string throws the JSON library's type error.
void layer_pattern_from_json(const nlohmann::json& value, uint32_t& pattern);

// Default colour of a layer: red in bits 0-7, green 8-15, blue 16-23, alpha 24-31. A negative
// palette index takes the hue from the layer number; 0..8 choose a row of the hue table (larger
// values modulo 9; row 8 is grey).
uint32_t default_layer_color(Layer layer, int32_t palette_index);

// Specification of one layer of a technology: numbers, description, how it is drawn, its
// connectivity flags and minimum feature sizes (database units; 0 or less means none).
class LayerSpec : public BaseType {
  public:
    Layer layer;
    std::string description;
    std::array<uint8_t, 4> color{};  // red, green, blue, alpha
    uint32_t pattern = PatternSolid;
    bool conductive = false;
    bool device_marker = false;
    int64_t min_width = 0;
    int64_t min_spacing = 0;

    LayerSpec() : BaseType(LayerSpecTag) {}

    std::string to_string(bool repr) const override;
    // Properties and ids take no part.
    bool operator==(const LayerSpec& other) const;

    // The copy recorded in the context for `source`, else a new copy recorded there.
    static std::shared_ptr<LayerSpec> clone(const std::shared_ptr<LayerSpec>& source, CopyContext& context);

    // Records.
    KELVARA_RECORD_ENTRY_POINTS(LayerSpec);
};

}  // namespace velt
