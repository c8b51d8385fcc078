#pragma once
// A region of a component's layout derived from its layers: the shapes of one layer, or a
// boolean combination of two lists of sub-masks, either grown or shrunk (dilation) and shifted
// (translation). Masks are values: operand lists own their members, so every copy is deep.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/layer.h"

namespace velt {

struct CopyContext;
class MaskExpressionParser;
class Technology;

enum MaskType : uint32_t { MaskBoolean = 0, MaskLayer = 1 };
enum MaskOperation : uint32_t { MaskUnion = 0, MaskIntersection = 1, MaskDifference = 2, MaskXor = 3 };

// Display texts of layers in the text forms of masks (for example quoted layer names).
using LayerNameMap = std::map<Layer, std::string>;

// Nesting levels of operand lists that the readers accept below the outermost mask.
constexpr int max_mask_depth = 1000;

class MaskSpec : public BaseType {
  public:
    uint32_t mask_type = MaskBoolean;
    uint32_t operation = MaskUnion;  // 0 in every layer mask
    std::vector<MaskSpec> operands0;
    std::vector<MaskSpec> operands1;
    Layer layer;  // (0, 0) in operation masks
    int64_t dilation = 0;  // database units; negative shrinks
    std::array<int64_t, 2> translation{};  // database units, applied last

    // The empty operation mask: the component's bounds.
    MaskSpec() : BaseType(MaskSpecTag) {}
    // The layer mask of `layer`, without dilation or translation.
    explicit MaskSpec(Layer layer_) : BaseType(MaskSpecTag), mask_type(MaskLayer), layer(layer_) {}
    // An operation mask over the two lists, normalised.
    MaskSpec(std::vector<MaskSpec>&& first, std::vector<MaskSpec>&& second, uint32_t operation_,
             int64_t dilation_, int64_t translation_x, int64_t translation_y);
    // Deep copy; the copy has a new id and a deep copy of the properties.
    MaskSpec(const MaskSpec& other);
    MaskSpec(MaskSpec&& other) noexcept;
    MaskSpec& operator=(const MaskSpec&) = delete;
    // Takes over the other's contents and properties; this object keeps its id.
    MaskSpec& operator=(MaskSpec&& other) noexcept;
    // Frees deep trees without recursing once per level.
    ~MaskSpec() override;

    bool is_layer() const { return mask_type == MaskLayer; }

    // Simplifies an operation mask in place: the bounds drop their operation and dilation, an
    // empty first list takes the second, unions keep one list, lists lose duplicates, and a
    // single operand is lifted into this mask (unless the two dilations have opposite signs).
    void normalize();

    // Whether no chain of operands is longer than `levels` masks (this one counted); walks with
    // an explicit stack, so it measures trees too deep for the recursive operations.
    bool nested_within(uint32_t levels) const;

    // Equal masks hash equally: member order and repetition take no part.
    uint64_t hash() const;
    // Properties and ids take no part; operand lists match in order or as sets.
    bool operator==(const MaskSpec& other) const;
    bool operator!=(const MaskSpec& other) const { return !(*this == other); }

    // Appends this mask to `list` as members of a union: its own operands when it is a plain
    // union (or holds a single operand), else itself.
    void append_union_operands(std::vector<MaskSpec>& list) const&;
    // The same, moving this mask's parts into the list instead of copying them.
    void append_union_operands(std::vector<MaskSpec>& list) &&;

    // Exchanges everything but the object id (and the Python wrapper) with `other`.
    void swap_contents(MaskSpec& other) noexcept;

    // The copy recorded in the context for `source`, else a new copy recorded there.
    static std::shared_ptr<MaskSpec> clone(const std::shared_ptr<MaskSpec>& source, CopyContext& context);

    // Repr form (`repr`) or the infix expression form, with layers named by `names` where it
    // has them; `parenthesize` encloses a multi-member infix expression in parentheses.
    std::string format(const LayerNameMap& names, bool repr, bool parenthesize) const;
    std::string to_string(bool repr) const override;

    // Reads `text` into the parser's node tree, resolving quoted layer names through
    // `technology` (may be null); see MaskExpressionParser.
    static void parse(MaskExpressionParser& parser, const std::string& text, const Technology* technology);

    // Records. Nested operands are written as bodies without properties; readers refuse
    // nesting deeper than `max_mask_depth` and normalise every operation mask they read.
    KELVARA_RECORD_ENTRY_POINTS(MaskSpec);

  private:
    void format_into(std::string& out, const LayerNameMap& names, bool repr, bool parenthesize) const;
};

// The union of the layer masks of `a` and `b`, in this order, normalised.
MaskSpec layer_union_mask(Layer a, Layer b);
// `mask` dilated by `amount` as the dilation operator of mask expressions does it: a union of
// the one mask when both dilations are non-zero with opposite signs, else a copy with the
// amount added to its dilation.
MaskSpec dilated_mask(MaskSpec mask, int64_t amount);

}  // namespace velt
