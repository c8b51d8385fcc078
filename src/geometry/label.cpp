/*
 * Places, compares, copies and prints text labels. Moves go through transform, which works out the
 * new integer position first and writes to the label only once it fits; mirror chains transform
 * calls on a scratch label and takes over the result. The anchor is kept as a plain code and
 * looked up in one table when its name or SVG alignment is needed, so each lookup also handles a
 * code that has no row.
 */
#include "geometry/label.h"
#include "core/units.h"

#include <cmath>
#include <numbers>

#include "base/text_format.h"
#include "core/config.h"
#include "core/copy_context.h"
#include "geometry/primitives.h"
#include "geometry/shape_support.h"
#include "geometry/svg.h"

namespace velt {

namespace {
using std::numbers::pi;

struct AnchorInfo {
    int32_t code;
    const char* name;
    const char* text_anchor;
    const char* baseline;
};

// The codes leave out 3 and 7, so rows are found by comparing codes, not by indexing.
constexpr AnchorInfo anchors[] = {
    {AnchorNW, "NW", "start", "text-before-edge"}, {AnchorN, "N", "middle", "text-before-edge"},
    {AnchorNE, "NE", "end", "text-before-edge"},   {AnchorW, "W", "start", "central"},
    {AnchorO, "O", "middle", "central"},           {AnchorE, "E", "end", "central"},
    {AnchorSW, "SW", "start", "text-after-edge"},  {AnchorS, "S", "middle", "text-after-edge"},
    {AnchorSE, "SE", "end", "text-after-edge"},
};

const AnchorInfo* find_anchor(int32_t code) {
    for (const AnchorInfo& info : anchors)
        if (info.code == code) return &info;
    return nullptr;
}
}  // namespace

const char* anchor_name(int32_t code) {
    const AnchorInfo* info = find_anchor(code);
    return info ? info->name : "";
}

Anchor anchor_from_name(std::string_view name) {
    for (const AnchorInfo& info : anchors)
        if (name == info.name) return static_cast<Anchor>(info.code);
    return AnchorNW;
}

Label::Label(std::string text_, const IntVec2& origin_, double rotation_, double scaling_, int32_t anchor_,
             bool x_reflection_)
    : BaseType(LabelTag),
      text(std::move(text_)),
      origin(origin_),
      rotation(rotation_),
      scaling(scaling_),
      anchor(anchor_),
      x_reflection(x_reflection_) {}

bool Label::transform(int64_t tx, int64_t ty, bool reflect, double phi, double magnification) {
    double sigma = reflect ? -1.0 : 1.0;
    const __int128 x = origin[0], y = origin[1];
    // 128 bits hold the sum of two 64-bit values, so the range can be tested after the addition.
    __int128 nx, ny;
    int64_t q;
    // Quarter turns without magnification stay in integers and are exact at any distance, where
    // doubles lose units beyond 2^53.
    const bool quarter = magnification == 1.0 && quarter_turn_count(phi, q);
    if (quarter) {
        const __int128 ys = reflect ? -y : y;
        // The remainder of a negative count is negative in C++, so 4 is added: q = -1 gives 3, a
        // turn by 270 degrees. A reflected label at (10, 3) with q = 1 has ys = -3 and lands at
        // (tx + 3, ty + 10).
        switch (((q % 4) + 4) % 4) {
            case 0: nx = tx + x, ny = ty + ys; break;
            case 1: nx = tx - ys, ny = ty + x; break;
            case 2: nx = tx - x, ny = ty - ys; break;
            default: nx = tx + ys, ny = ty - x; break;
        }
    } else {
        double theta = phi / 180.0 * pi;
        double c = std::cos(theta), s = std::sin(theta);
        double dx = double(origin[0]), dy = double(origin[1]) * sigma;
        double rx = (c * dx - s * dy) * magnification, ry = (s * dx + c * dy) * magnification;
        // Tested before llround, whose result is unspecified for values outside the 64-bit range.
        if (!double_fits_int64(rx) || !double_fits_int64(ry)) return false;
        nx = tx + __int128(std::llround(rx));
        ny = ty + __int128(std::llround(ry));
    }
    if (!fits_int64(nx) || !fits_int64(ny)) return false;
    origin = {static_cast<int64_t>(nx), static_cast<int64_t>(ny)};
    if (!quarter) scaling *= magnification;
    // A reflection reverses the sense of the old angle: 30 degrees, reflected and turned by 90,
    // becomes -30 + 90 = 60. The sum is not reduced to one turn; operator== compares modulo 360.
    rotation = sigma * rotation + phi;
    x_reflection = x_reflection != reflect;
    return true;
}

bool Label::mirror(const IntVec2& e, const IntVec2& o) {
    if (e == o) return true;
    // Negating INT64_MIN would overflow.
    if (o[0] == INT64_MIN || o[1] == INT64_MIN) return false;
    // The steps run on a copy of the placement, kept only when every step stays in range.
    Label moved(text, origin, rotation, scaling, anchor, x_reflection);
    bool ok = moved.transform(-o[0], -o[1], false, 0.0, 1.0);
    if (e[1] == o[1]) {
        ok = ok && moved.transform(o[0], o[1], true, 0.0, 1.0);
    } else {
        double a = std::atan2(double(wrapping_sub(e[1], o[1])), double(wrapping_sub(e[0], o[0]))) / pi * 180.0;
        // The axis is turned onto the x axis, then one call reflects, turns back and undoes the
        // shift. The label's angle r becomes -(r - a) + a = 2a - r, so an unrotated label mirrored
        // in a 45 degree line ends at 90.
        ok = ok && moved.transform(0, 0, false, -a, 1.0) && moved.transform(o[0], o[1], true, a, 1.0);
    }
    if (!ok) return false;
    origin = moved.origin;
    rotation = moved.rotation;
    scaling = moved.scaling;
    x_reflection = moved.x_reflection;
    return true;
}

bool Label::operator==(const Label& other) const {
    if (this == &other) return true;
    return origin == other.origin && anchor == other.anchor && x_reflection == other.x_reflection &&
           equal_modulo(rotation, other.rotation, 360.0) && std::fabs(scaling - other.scaling) < 1e-16 &&
           text == other.text;
}

std::shared_ptr<Label> Label::clone(CopyContext& context) const {
    return CopyContext::clone(context.labels, this, [this] {
        auto copy = std::make_shared<Label>(text, origin, rotation, scaling, anchor, x_reflection);
        copy->copy_properties_from(*this);
        return copy;
    });
}

std::string Label::to_string(bool repr) const {
    std::string result;
    if (!repr) {
        result = "Label \"";
        result += text;
        result += "\" at ";
        result += user_point_text(origin);
        return result;
    }
    result = "Label(text=\"";
    result += text;
    result += "\", origin=";
    result += user_point_text(origin);
    result += ", anchor=";
    result += anchor_name(anchor);
    result += ", rotation=";
    result += format_g(rotation);
    result += ", scaling=";
    result += format_g(scaling);
    result += ", x_reflection=";
    result += x_reflection ? "True" : "False";
    result += ")";
    return result;
}

std::string Label::to_svg(const Layer& layer, bool fragment) const {
    double x = to_user(origin[0]), y = to_user(origin[1]);
    // SVG applies the last transform in the list first, so the text is scaled, reflected, rotated
    // and only then moved to its origin.
    std::string group = "<g transform=\"translate(" + format_fixed6(x) + " " + format_fixed6(y) + ")";
    if (rotation != 0.0) group += " rotate(" + format_fixed6(rotation) + ")";
    if (x_reflection) group += " scale(1 -1)";
    double label_scaling = config.svg_label_scaling;
    // A positive setting multiplies the label's own scaling: 2 with a scaling of 0.5 gives k = 1,
    // which is left out. A negative one replaces it, so -3 draws at scale 3 whatever the label
    // says; 0 and -1 add no scale.
    if (label_scaling > 0) {
        double k = label_scaling * scaling;
        if (k != 1.0) group += " scale(" + format_fixed6(k) + ")";
    } else if (label_scaling < 0 && label_scaling != -1.0) {
        group += " scale(" + format_fixed6(std::fabs(label_scaling)) + ")";
    }
    const AnchorInfo* info = find_anchor(anchor);
    group += "\"><text class=\"label label_" + std::to_string(layer.layer) + "_" + std::to_string(layer.datatype);
    group += "\" text-anchor=\"";
    group += info ? info->text_anchor : "";
    group += "\" dominant-baseline=\"";
    group += info ? info->baseline : "";
    group += "\" x=\"0\" y=\"0\">";
    group += escape_xml(text);
    group += "</text></g>";
    if (fragment) return group;
    // The extent of the text is not measured, so the document box reaches one user unit to each
    // side of the origin.
    return svg_document(group, RealBox{{x - 1, y - 1}, {x + 1, y + 1}}, "", "", 1.0);
}

}  // namespace velt
