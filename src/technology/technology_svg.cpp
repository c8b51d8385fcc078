/*
 * Produces the SVG text that gives layers their look: CSS rules for shapes and labels, and the
 * tiles that hatched fills repeat. The rules refer to tiles by an id built from layer and datatype
 * numbers, so both methods must form that id alike and pick the pattern through the same fallback.
 * Outlines, labels and hatches share one colour, darkened for a light page, while solid fills keep
 * the stored colour and take their opacity from the alpha byte.
 */
#include <charconv>
#include <cmath>

#include "base/text_format.h"
#include "geometry/svg.h"
#include "technology/technology.h"

namespace velt {

namespace {

// std::to_chars ignores the locale, so the decimal sign stays a point as CSS needs. The largest
// double takes 309 digits before the point, which 400 characters hold with room to spare.
std::string fixed3(double value) {
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 3);
    return std::string(buffer, result.ptr);
}

std::string layer_class(const Layer& layer) {
    return "layer_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
}

std::string label_class(const Layer& layer) {
    return "label_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
}

// Patterns drawn with hatches: a stored index outside the sixteen named ones is drawn solid,
// so that no fill names a pattern that is not defined.
uint32_t drawn_pattern(uint32_t pattern) { return pattern < layer_pattern_count ? pattern : PatternSolid; }

std::string stroke_color(const LayerSpec& spec, bool light_page) {
    return color_to_hex(light_page ? darken_color(spec.color) : spec.color);
}

}  // namespace

std::string color_to_hex(const std::array<uint8_t, 4>& color) {
    std::string text(1, '#');
    for (int i = 0; i < 3; ++i) append_hex_byte(text, color[i]);
    return text;
}

std::array<uint8_t, 4> darken_color(const std::array<uint8_t, 4>& color) {
    const double r = color[0] / 255.0, g = color[1] / 255.0, b = color[2] / 255.0;
    // The weighted brightness is mapped so that 0.5 gives 0 and 0.9 gives 1, then clamped. White
    // gives 1.25, clamped to 1, hence a factor of 0.45, and 255 becomes 115.
    double s = (0.299 * r + 0.587 * g + 0.114 * b - 0.5) / 0.4;
    s = s <= 0 ? 0 : s > 1 ? 1 : s;
    // The cubic is flat at both ends, so darkening sets in without a visible step. At brightness
    // 0.7, s is 0.5 and the factor 0.725.
    const double f = 1 - 0.55 * s * s * (3 - 2 * s);
    std::array<uint8_t, 4> result = color;
    for (int i = 0; i < 3; ++i) result[i] = static_cast<uint8_t>(std::round(color[i] / 255.0 * f * 255.0));
    return result;
}

std::string Technology::svg_layer_styles(bool light_page) const {
    std::string css;
    // Classes come from the layer numbers and not from the map key, so two names with the same
    // numbers yield two rules for one class.
    for (const auto& [key, spec] : layers) {
        const std::string fill = color_to_hex(spec->color);
        const std::string stroke = stroke_color(*spec, light_page);
        const double opacity = spec->color[3] / 255.0;
        css += '.';
        css += layer_class(spec->layer) + "{stroke:" + stroke + ";";
        switch (drawn_pattern(spec->pattern)) {
            case PatternHollow: css += "fill:none;"; break;
            case PatternSolid: css += "fill:" + fill + ";fill-opacity:" + fixed3(opacity) + ";"; break;
            default:
                // The power lifts partial opacity, since a hatch covers little of the area: 0.5
                // becomes 0.812, while 0 and 1 stay put.
                css += "fill:url(#pat-" + layer_class(spec->layer) + ");fill-opacity:" +
                       fixed3(std::pow(opacity, 0.3)) + ";";
        }
        css += "}." + label_class(spec->layer) + "{fill:" + stroke + ";}";
    }
    return css;
}

std::string Technology::svg_fill_patterns(const RealBox& bounds, bool light_page, double scale_divisor) const {
    // One hundredth of the view box height is the unit for tile and line sizes, so hatches keep
    // their proportion to the drawing. The divisor must not be zero.
    const double u = svg_view_box(bounds)[3] * 0.01 / scale_divisor;
    std::string out;
    for (const auto& [key, spec] : layers) {
        const uint32_t pattern = drawn_pattern(spec->pattern);
        if (pattern == PatternSolid || pattern == PatternHollow) continue;
        // Odd pattern numbers count as the doubled variants and get a tile of 3 units instead of
        // 5, which packs the same lines closer.
        const bool doubled = pattern % 2 == 1;
        const double W = (doubled ? 3 : 5) * u, h = W / 2, w = 0.5 * u;
        const uint32_t L = spec->layer.layer, D = spec->layer.datatype;
        // Shifts the tile by a fraction that depends on the layer numbers, so overlapping layers
        // with the same hatch tend not to hide each other. Layer (2, 0) moves by 14/17 of a tile
        // in x and 3/19 in y.
        const double tx = static_cast<double>((7 * L + 13 * D) % 17) / 17 * W;
        const double ty = static_cast<double>((11 * L + 3 * D) % 19) / 19 * W;
        const std::string color = stroke_color(*spec, light_page);
        const std::string stroke_style = "stroke:" + color + ";stroke-width:" + format_fixed6(w);
        // Coordinates by letter: Z zero, W the tile, H half of it, M minus half, P tile and a half.
        auto value = [&](char code) -> std::string {
            switch (code) {
                case 'Z': return "0";
                case 'W': return format_fixed6(W);
                case 'H': return format_fixed6(h);
                case 'M': return std::string(1, '-').append(format_fixed6(h));
                default: return format_fixed6(W + h);
            }
        };
        // Four letters give x1, y1, x2, y2: "WZZW" runs from the upper right corner to the lower
        // left one.
        auto lines = [&](std::initializer_list<const char*> codes) {
            for (const char* c : codes)
                out += "<line x1=\"" + value(c[0]) + "\" y1=\"" + value(c[1]) + "\" x2=\"" + value(c[2]) +
                       "\" y2=\"" + value(c[3]) + "\" style=\"" + stroke_style + "\" />";
        };
        out += "<pattern id=\"pat-" + layer_class(spec->layer) + "\" patternUnits=\"userSpaceOnUse\" width=\"" +
               format_fixed6(W) + "\" height=\"" + format_fixed6(W) + "\" patternTransform=\"translate(" +
               format_fixed6(tx) + "," + format_fixed6(ty) + ")\">";
        switch (pattern) {
            case PatternBackslash:
            // A tile clips its content, so the diagonal alone would lose part of its stroke width
            // at the corners; the two outer lines pass through the other corners and fill those
            // gaps.
            case PatternDoubleBackslash: lines({"WZZW", "PHHP", "HMMH"}); break;
            case PatternSlash:
            case PatternDoubleSlash: lines({"ZZWW", "MHHP", "HMPH"}); break;
            case PatternBar:
            case PatternDoubleBar: lines({"HZHW"}); break;
            case PatternDash:
            case PatternDoubleDash: lines({"ZHWH"}); break;
            case PatternCross:
            case PatternDoubleCross: lines({"ZZWW", "MHHP", "HMPH", "WZZW", "PHHP", "HMMH"}); break;
            case PatternPlus:
            case PatternDoublePlus: lines({"HZHW", "ZHWH"}); break;
            default:
                out += "<circle cx=\"" + format_fixed6(h) + "\" cy=\"" + format_fixed6(h) + "\" r=\"" +
                       format_fixed6(w) + "\" style=\"stroke:none;fill:" + color + ";fill-opacity:1.0\" />";
        }
        out += "</pattern>";
    }
    return out;
}

}  // namespace velt
