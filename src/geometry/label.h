#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/layer.h"
#include "geometry/vector.h"

namespace velt {

struct CopyContext;

// Which point of a label's text box lies at its origin: 4 * row + column, row 0 north, 1 middle,
// 2 south, column 0 west, 1 center, 2 east. Other codes name no anchor.
enum Anchor : int32_t {
    AnchorNW = 0,
    AnchorN = 1,
    AnchorNE = 2,
    AnchorW = 4,
    AnchorO = 5,
    AnchorE = 6,
    AnchorSW = 8,
    AnchorS = 9,
    AnchorSE = 10,
};

// Compass name of an anchor code; empty for a code that names none.
const char* anchor_name(int32_t code);
// The anchor whose compass name this is; NW for any other text.
Anchor anchor_from_name(std::string_view name);

// A text annotation at an origin, aligned by its anchor, rotated, scaled and optionally mirrored.
class Label : public BaseType {
  public:
    std::string text;
    IntVec2 origin{};
    double rotation = 0.0;
    double scaling = 1.0;
    int32_t anchor = AnchorNW;
    bool x_reflection = false;

    Label() : BaseType(LabelTag) {}
    Label(std::string text, const IntVec2& origin, double rotation, double scaling, int32_t anchor,
          bool x_reflection);

    // Placement: reflection of y, magnification, rotation, then translation (added after rounding).
    // False, with the label unchanged, when the new origin would leave the coordinate range.
    bool transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification);
    // Reflection across the line through the two points; nothing when they coincide. False, with
    // the label unchanged, when the new origin would leave the coordinate range.
    bool mirror(const IntVec2& axis_endpoint, const IntVec2& axis_origin);
    bool operator==(const Label& other) const;
    // The copy recorded in the context for this label, else a new copy recorded there.
    std::shared_ptr<Label> clone(CopyContext& context) const;

    std::string to_string(bool repr) const override;
    std::string to_svg(const Layer& layer, bool fragment) const;

    // Records.
    static void write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Label>& label,
                          ErrorHandler& error);
    static std::shared_ptr<Label> read_kvx(KvxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const Label& label, Store& store, ErrorHandler& error);
    static std::shared_ptr<Label> from_json(const nlohmann::json& value, Store& store, ErrorHandler& error);
};

}  // namespace velt
