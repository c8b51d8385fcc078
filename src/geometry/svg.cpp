/*
 * Builds SVG text for drawings given in user units with y up. svg_document wraps finished markup
 * in a page whose group flips the y axis, and svg_view_box negates the y range to match.
 * svg_rotated_shape completes one shape and returns it alone or through svg_document, while
 * svg_name_text makes label elements for such content.
 */
#include "geometry/svg.h"

#include <cmath>

#include "base/text_format.h"
#include "core/config.h"

namespace velt {

// Bounds from (0, 0) to (10, 4) have a margin of 0.05 * 10 = 0.5 and give {-0.5, -4.5, 11, 5}: the
// top edge y = 4 becomes the smallest y once flipped.
std::array<double, 4> svg_view_box(const RealBox& bounds) {
    const double w = bounds.max[0] - bounds.min[0];
    const double h = bounds.max[1] - bounds.min[1];
    const double c = 0.05 * (w > h ? w : h);
    return {bounds.min[0] - c, -(bounds.max[1]) - c, w + 2 * c, h + 2 * c};
}

std::string svg_rotated_shape(std::string element, double cx, double cy, double rotation, bool fragment,
                              const RealBox& bounds) {
    // SVG applies a transform list to a point from right to left: the centre moves to the origin,
    // the shape turns there, then it moves back. The text starts by closing the caller's open
    // attribute and leaves its own value open for the quote added below.
    if (rotation != 0.0)
        element += "\" transform=\"translate(" + format_fixed6(cx) + " " + format_fixed6(cy) + ") rotate(" +
                   format_fixed6(rotation) + ") translate(" + format_fixed6(-cx) + " " + format_fixed6(-cy) + ")";
    element += "\" />";
    if (fragment) return element;
    return svg_document(element, bounds, "", "", 1.0);
}

std::string svg_document(const std::string& content, const RealBox& bounds,
                         const std::string& extra_style, const std::string& extra_definitions,
                         double scale) {
    const std::array<double, 4> box = svg_view_box(bounds);
    // The page is 10 * scale rem high, so this width comes out as 0.1 rem whatever the scale and
    // the size of the drawing.
    const double s = box[3] * 0.01 / scale;
    auto n = [](double v) { return format_fixed6(v); };

    std::string page;
    page.reserve(2048 + content.size() + extra_style.size() + extra_definitions.size());
    page += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    page += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" height=\"";
    page += n(10 * scale) + "rem\" viewBox=\"";
    page += n(box[0]) + " " + n(box[1]) + " " + n(box[2]) + " " + n(box[3]);
    page += "\"><style>path{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" + n(s);
    page += ";}rect{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" + n(s);
    page += ";}circle{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" + n(s);
    page += ";}ellipse{fill:#535e59;fill-opacity:0.094;stroke:#535e59;stroke-width:" + n(s);
    page += ";}.reference{fill:none;stroke:#221f20;stroke-width:" + n(0.7 * s);
    // Labels are flipped a second time, since the group around the content would otherwise show
    // them upside down.
    page += ";}.label{transform:scale(1,-1);fill:#221f20;font-weight:bold;font-size:" + n(8 * s);
    page += "px;}.terminal{fill:none;stroke:#805080;stroke-width:" + n(s);
    page += ";}.dashed{stroke-dasharray:" + n(5 * s) + "," + n(3 * s);
    page += ";}.port{fill:none;stroke:#805080;stroke-width:" + n(2 * s);
    page += ";}.virtual-connection{fill:none;stroke:#907090;stroke-width:" + n(1.5 * s);
    page += ";}" + extra_style;
    page += "</style><defs><path id=\"port-symbol\" class=\"port\" d=\"M 0," + n(-4 * s) + " L " +
            n(6 * s) + ",0 0," + n(4 * s);
    page += "\" /><path id=\"ref-port-symbol\" class=\"port\" style=\"stroke-opacity:0.33;\" d=\"M 0," +
            n(-3 * s) + " C " + n(4 * s) + "," + n(-3 * s) + " " + n(4 * s) + "," + n(3 * s) + " 0," +
            n(3 * s);
    page += "\" /><circle id=\"port-bend-symbol\" style=\"stroke-width:0;stroke:none;fill:#805080;"
            "fill-opacity:1;\" cx=\"0\" cy=\"0\" r=\"" + n(1.8 * s);
    page += "\" /><circle id=\"connection-symbol\" style=\"stroke-width:0;stroke:none;fill:#907090;"
            "fill-opacity:1;\" cx=\"0\" cy=\"0\" r=\"" + n(2.1 * s);
    page += "\" />" + extra_definitions;
    page += "</defs><g transform=\"scale(1 -1)\">";
    page += content;
    page += "</g></svg>";
    return page;
}

std::string svg_name_text(std::string_view anchor_attributes, const std::string& x, const std::string& y,
                          std::string_view name) {
    const double scaling = std::fabs(config.svg_label_scaling);
    const bool wrap = scaling != 1.0;
    std::string text;
    if (wrap) text += "<g transform=\"scale(" + format_fixed6(scaling) + ")\">";
    text += "<text class=\"label\" ";
    text += anchor_attributes;
    text += " x=\"" + x + "\" y=\"" + y + "\">";
    // The name alone is escaped; the anchor attributes and positions must already be valid
    // attribute text.
    text += escape_xml(name);
    text += "</text>";
    if (wrap) text += "</g>";
    return text;
}

}  // namespace velt
