/*
 * Gives extrusion specifications their value operations: text form, comparison, copying and
 * exchange. The kind of reference plane is not stored but worked out from the coordinates each
 * time it is asked for, so it follows any change of the limits.
 */
#include "technology/extrusion_spec.h"

#include <cmath>
#include <utility>

#include "base/text_format.h"
#include "core/copy_context.h"
#include "core/units.h"
#include "technology/mask_spec.h"

namespace velt {

// The sum is made in unsigned arithmetic, where overflow wraps instead of being undefined, and
// turned back to signed before the division so that negative limits keep their sign.
int64_t ExtrusionSpec::middle_of(const std::array<int64_t, 2>& limits) {
    // In 64-bit integers, the quotient truncated toward zero (limits -3 and 0 give -1).
    return static_cast<int64_t>(static_cast<uint64_t>(limits[0]) + static_cast<uint64_t>(limits[1])) / 2;
}

// The order settles ties: limits 0 and 1 have the middle 0, and a reference of 0 is reported as
// bottom.
uint8_t ExtrusionSpec::reference_kind() const {
    if (reference == limits[0]) return ReferenceBottom;
    if (reference == limits[1]) return ReferenceTop;
    if (reference == middle()) return ReferenceMiddle;
    return ReferenceExplicit;
}

std::string ExtrusionSpec::to_string(bool repr) const {
    TextStream out;
    if (!repr) {
        out << "ExtrusionSpec for range " << to_user(limits[0]) << " to " << to_user(limits[1]);
        return out.str();
    }
    out << "ExtrusionSpec(mask_spec=" << (mask_spec ? mask_spec->to_string(true) : std::string("None"))
        << ", medium=" << media.to_string(true) << ", limits=(" << to_user(limits[0]) << ", " << to_user(limits[1])
        << "), sidewall_angle=" << sidewall_angle << ", reference=";
    switch (reference_kind()) {
        case ReferenceBottom: out << "\"bottom\")"; break;
        case ReferenceTop: out << "\"top\")"; break;
        case ReferenceMiddle: out << "\"middle\")"; break;
        default: out << to_user(reference) << ')';
    }
    return out.str();
}

bool ExtrusionSpec::operator==(const ExtrusionSpec& other) const {
    if (this == &other) return true;
    if (limits != other.limits || reference != other.reference) return false;
    // Written as a negated test so that a NaN angle compares unequal.
    if (!(std::fabs(sidewall_angle - other.sidewall_angle) < 1e-16)) return false;
    // The same mask object needs no deeper comparison; otherwise both must exist and be equal in
    // value.
    if (mask_spec != other.mask_spec) {
        if (!mask_spec || !other.mask_spec || !(*mask_spec == *other.mask_spec)) return false;
    }
    return media == other.media;
}

std::shared_ptr<ExtrusionSpec> ExtrusionSpec::clone(const std::shared_ptr<ExtrusionSpec>& source,
                                                    CopyContext& context) {
    if (!source) return nullptr;
    // Sources reached twice in one context yield the same copy, which preserves sharing between
    // the owners.
    return CopyContext::clone(context.extrusion_specs, source.get(), [&] {
        auto copy = std::make_shared<ExtrusionSpec>();
        copy->mask_spec = MaskSpec::clone(source->mask_spec, context);
        copy->media = source->media;  // media are shared, not copied
        copy->limits = source->limits;
        copy->sidewall_angle = source->sidewall_angle;
        copy->reference = source->reference;
        copy->copy_properties_from(*source);
        return copy;
    });
}

// The mask stays with its owner, so a caller that wants a full exchange must swap it separately.
void ExtrusionSpec::swap_fields(ExtrusionSpec& other) noexcept {
    if (this == &other) return;
    properties.swap(other.properties);
    std::swap(media, other.media);
    std::swap(limits, other.limits);
    std::swap(sidewall_angle, other.sidewall_angle);
    std::swap(reference, other.reference);
}

}  // namespace velt
