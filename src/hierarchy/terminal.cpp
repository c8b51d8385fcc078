/*
 * Compares, describes, places, copies and draws terminals, handing the geometric part to the
 * structure and adding the routing layer where it matters. Two ways of copying stand side by side:
 * transformed() makes a fresh structure and leaves the properties behind, while clone() goes
 * through a CopyContext and keeps them. A null structure is handled in each method before the
 * pointer is used.
 */
#include "hierarchy/terminal.h"

#include "base/text_format.h"
#include "core/config.h"
#include "core/copy_context.h"
#include "core/units.h"
#include "geometry/label.h"
#include "geometry/shape_support.h"
#include "geometry/structure.h"
#include "geometry/svg.h"
#include "hierarchy/hierarchy_geometry.h"

namespace velt {

Terminal::Terminal(const Layer& routing_layer_, std::shared_ptr<Structure> structure_)
    : BaseType(TerminalTag), structure(std::move(structure_)), routing_layer(routing_layer_) {}

// Properties take no part in the comparison, so a terminal equals its clone even after the
// properties of one have changed.
bool Terminal::operator==(const Terminal& other) const {
    if (this == &other) return true;
    if (!(routing_layer == other.routing_layer)) return false;
    if (!structure || !other.structure) return !structure && !other.structure;
    return structure_equal(*structure, *other.structure);
}

bool Terminal::append_content_key(std::string& key, ContentKeyMemo& memo) const {
    key.push_back(static_cast<char>(TerminalTag));
    // Each number takes four bytes, lowest first, so the key does not depend on the machine's byte
    // order: layer 258 becomes 2, 1, 0, 0. With the tag and the presence byte the part before the
    // structure's key is always 10 bytes long.
    for (uint32_t value : {routing_layer.layer, routing_layer.datatype})
        for (int shift = 0; shift < 32; shift += 8) key.push_back(static_cast<char>((value >> shift) & 0xFF));
    key.push_back(structure ? 1 : 0);
    if (!structure) return true;
    return structure->append_content_key(key, memo);
}

std::string Terminal::to_string(bool repr) const {
    if (repr) {
        return "Terminal(routing_layer=(" + std::to_string(routing_layer.layer) + ", " +
               std::to_string(routing_layer.datatype) +
               "), structure=" + (structure ? structure->to_string(true) : std::string("None")) + ")";
    }
    if (!structure) return "Terminal without structure";
    // There is no handler to report to here, so a failure to find the bounds becomes part of the
    // returned text.
    ErrorHandler own;
    const IntBox box = structure->bounds(own);
    if (own.failed()) return "Terminal with invalid structure:" + own.message;
    const IntVec2 middle = box_middle(box);
    return "Terminal at (" + format_g(times_user_unit(middle[0])) + ", " + format_g(times_user_unit(middle[1])) +
           ")";
}

Terminal Terminal::transformed(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification,
                               ErrorHandler& error) const {
    Terminal result(routing_layer, nullptr);
    if (structure) {
        // transform() works in place and the structure may be shared, so it has to be copied first
        // or the original terminal would move as well.
        result.structure = structure->copy();
        result.structure->transform(tx, ty, x_reflection, rotation, magnification, error);
    }
    return result;
}

std::shared_ptr<Terminal> Terminal::clone(CopyContext& context) const {
    return CopyContext::clone(context.terminals, this, [&] {
        auto copy = std::make_shared<Terminal>(routing_layer, structure ? clone_structure(*structure, context)
                                                                        : nullptr);
        // The constructor takes the layer and the structure alone, so the properties need this
        // separate step.
        copy->copy_properties_from(*this);
        return copy;
    });
}

std::string Terminal::to_svg(bool partial, const std::string& name, bool solid, ErrorHandler& error) const {
    // A terminal without a structure (only a JSON record makes one) has nothing to draw.
    if (!structure) return {};
    const IntBox box = structure->bounds(error);
    std::string text;
    // Solid and dashed drawings have separate settings for showing names, and an empty name is not
    // drawn under either.
    if (!name.empty() && (solid ? config.svg_port_names : config.svg_reference_port_names)) {
        const Label label(name, box_middle(box), 0.0, 1.0, AnchorO, false);
        text += label.to_svg(routing_layer, true);
    }
    // SVG paints in document order, so the shape is drawn over the name added before it.
    text += structure->to_svg(solid ? "terminal" : "terminal dashed", true, error);
    if (partial) return text;
    // The page is sized from the structure's bounds alone; the name does not widen it.
    const RealBox page{{times_user_unit(box.min[0]), times_user_unit(box.min[1])},
                       {times_user_unit(box.max[0]), times_user_unit(box.max[1])}};
    return svg_document(text, page, "", "", 1.0);
}

}  // namespace velt
