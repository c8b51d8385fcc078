#pragma once
// The stored form of a mask body, read the same way by every record stream that holds masks:
// flags, kind, dilation and translation, then the layer or the boolean operation and its two
// operand lists.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "technology/mask_spec.h"

namespace velt {

// Flags of a stored mask body: which of the optional fields follow its kind.
enum MaskBodyFlags : uint8_t { MaskFlagDilation = 1, MaskFlagTranslation = 2 };

// One body from `stream` (a record stream with read_byte, read_varint and read_signed_varint);
// `read_operands(list)` reads one operand list and returns false to stop, which gives an empty
// mask. A body of unknown kind reports and reads as an empty mask; an unknown operation reports
// and reads as a union.
template <class Stream, class ReadOperands>
MaskSpec read_mask_body_with(Stream& stream, ErrorHandler& error, ReadOperands read_operands) {
    const uint8_t flags = stream.read_byte();
    const uint8_t kind = stream.read_byte();
    int64_t dilation = 0, tx = 0, ty = 0;
    if (flags & MaskFlagDilation) dilation = stream.read_signed_varint();
    if (flags & MaskFlagTranslation) {
        tx = stream.read_signed_varint();
        ty = stream.read_signed_varint();
    }
    if (kind == MaskLayer) {
        const uint32_t layer = static_cast<uint32_t>(stream.read_varint());
        MaskSpec mask(Layer{layer, static_cast<uint32_t>(stream.read_varint())});
        mask.dilation = dilation;
        mask.translation = {tx, ty};
        return mask;
    }
    if (kind != MaskBoolean) {
        error.error("Unexpected MaskSpec type: invalid or corrupted file.");
        return MaskSpec();
    }
    uint32_t operation = stream.read_byte();
    if (operation > MaskXor) {
        error.error("Unexpected MaskSpec operation: invalid or corrupted file.");
        operation = MaskUnion;
    }
    std::vector<MaskSpec> operands[2];
    for (std::vector<MaskSpec>& list : operands)
        if (!read_operands(list)) return MaskSpec();
    return MaskSpec(std::move(operands[0]), std::move(operands[1]), operation, dilation, tx, ty);
}

}  // namespace velt
