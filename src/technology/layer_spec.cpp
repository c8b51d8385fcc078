/*
 * Describes how a layer is drawn and which rules it carries, with its text form, comparison and
 * copying. A default colour is computed from the layer numbers alone, so the same layer gets the
 * same colour each time: the hue comes from a table, saturation and lightness from remainders, and
 * the result is packed into four bytes.
 */
#include "technology/layer_spec.h"

#include <cmath>

#include "base/properties.h"
#include "base/text_format.h"
#include "core/units.h"

namespace velt {

const char* const layer_pattern_names[layer_pattern_count] = {
    "solid", "hollow", "\\", "\\\\", "/", "//", "|", "||", "-", "=", "x", "xx", "+", "++", ".", ":"};

// An index past the table gives an empty name instead of reading beyond it.
const char* layer_pattern_name(uint32_t pattern) {
    return pattern < layer_pattern_count ? layer_pattern_names[pattern] : "";
}

namespace {

// Hues in sixths of a turn, in single precision; a negative hue is the grey row.
const float hue_table[9] = {3.5f, 0.0f, static_cast<float>(55.0 / 60.0), 4.5f, 1.5f, 0.5f,
                            static_cast<float>(175.0 / 60.0), static_cast<float>(320.0 / 60.0), -1.0f};

// Scales by 256 and clamps: 0.5 gives 128, while 1.0 would give 256 and is held at 255.
uint32_t color_byte(float channel, float m) {
    float v = (channel + m) * 256.0f;
    if (v < 0) return 0;
    if (v >= 256) return 255;
    return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t default_layer_color(Layer layer, int32_t palette_index) {
    // A negative palette index means that the layer number picks the hue.
    uint32_t index = palette_index >= 0 ? static_cast<uint32_t>(palette_index) : layer.layer;
    float h = hue_table[index % 9];
    // Layer + datatype wraps as a signed 32-bit number; the remainders keep its sign.
    int32_t d = static_cast<int32_t>(layer.layer + layer.datatype);
    int32_t r2 = d % 2;
    int32_t r3 = d % 3;
    // The grey row has no saturation, so c and x become 0 and each channel ends up equal to the
    // lightness.
    float s = h >= 0 ? static_cast<float>(r2) * 0.6f + 0.4f : 0.0f;
    float l = static_cast<float>(r3 * 0.25 + 0.30000001192092896);
    float c = static_cast<float>(s * (1.0 - std::fabs(1.0 - 2.0 * l)));
    float x = static_cast<float>(c * (1.0 - std::fabs(static_cast<double>(std::fmod(h, 2.0f)) - 1.0)));
    float red, green, blue;
    // A negative hue also lands here, harmlessly, since its c and x are 0.
    if (h < 1) {
        red = c, green = x, blue = 0;
    } else if (h < 2) {
        red = x, green = c, blue = 0;
    } else if (h < 3) {
        red = 0, green = c, blue = x;
    } else if (h < 4) {
        red = 0, green = x, blue = c;
    } else if (h < 5) {
        red = x, green = 0, blue = c;
    } else {
        red = c, green = 0, blue = x;
    }
    float m = static_cast<float>(l - c / 2.0);
    // Red sits in the lowest byte and the fixed 0x18 in the highest. Layer 1 with datatype 0 has
    // hue 0, saturation 1 and lightness 0.55, so c is 0.9, x is 0 and m is 0.1; the bytes are 255,
    // 25 and 25, packed as 0x181919FF.
    return color_byte(red, m) | color_byte(green, m) << 8 | color_byte(blue, m) << 16 | uint32_t{0x18} << 24;
}

std::string LayerSpec::to_string(bool repr) const {
    TextStream out;
    if (!repr) {
        out << "LayerSpec (" << layer.layer << ", " << layer.datatype << ')';
        return out.str();
    }
    std::string hex;
    for (uint8_t byte : color) append_hex_byte(hex, byte);
    out << "LayerSpec(layer=(" << layer.layer << ", " << layer.datatype << "), description=\"" << description
        << "\", color=\"#" << hex << "\", pattern=\"" << layer_pattern_name(pattern)
        << "\", conductive=" << (conductive ? "True" : "False")
        << ", device_marker=" << (device_marker ? "True" : "False");
    // Minimum sizes appear only when positive; zero is treated as no rule.
    if (min_width > 0) out << ", min_width=" << format_g(to_user(min_width));
    if (min_spacing > 0) out << ", min_spacing=" << format_g(to_user(min_spacing));
    out << ')';
    return out.str();
}

bool LayerSpec::operator==(const LayerSpec& other) const {
    if (this == &other) return true;
    // Properties take no part, so layers that differ only there compare equal.
    return layer == other.layer && color == other.color && pattern == other.pattern &&
           description == other.description && conductive == other.conductive &&
           device_marker == other.device_marker && min_width == other.min_width &&
           min_spacing == other.min_spacing;
}

std::shared_ptr<LayerSpec> LayerSpec::clone(const std::shared_ptr<LayerSpec>& source, CopyContext& context) {
    if (!source) return nullptr;
    // The copy constructor copies every field and deep-copies the properties; the id is new.
    return CopyContext::clone(context.layer_specs, source.get(), [&] { return std::make_shared<LayerSpec>(*source); });
}

}  // namespace velt
