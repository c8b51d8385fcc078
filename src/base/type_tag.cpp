/*
 * Maps type tags to their names and back through one table indexed by tag value.
 */
#include "base/type_tag.h"

namespace velt {

namespace {
// The order must follow the TypeTag values. Raising type_tag_count without adding a name leaves a
// null entry, which neither lookup checks for.
constexpr const char* names[type_tag_count] = {
    "Void",          "Store",         "Properties",        "RandomVariable", "Expression",
    "Native",        "Medium",        "LayerSpec",         "MaskSpec",       "ExtrusionSpec",
    "PortSpec",      "Technology",    "Rectangle",         "Circle",         "Polygon",
    "Path",          "Polyhedron",    "Extruded",          "ConstructiveSolid", "Label",
    "Port",          "FiberPort",     "GaussianPort",      "Terminal",       "Model",
    "Reference",     "Component",     "SMatrix",           "PoleResidueMatrix", "TimeDomainModel",
    "TimeSeries",    "TimeStepper",   "Interpolator",      "ZMatrix",        "YMatrix",
    "MNAMatrix",     "PathLengthMatching",
};
}  // namespace

std::string type_name(unsigned tag) {
    // Higher bits are dropped before the range test, so 0x101 gives "Store".
    tag &= 0xFFu;
    return tag < type_tag_count ? names[tag] : "";
}

TypeTag type_tag_from_name(std::string_view name) {
    for (int tag = 1; tag < type_tag_count; ++tag)
        if (name == names[tag]) return static_cast<TypeTag>(tag);
    return Void;
}

}  // namespace velt
