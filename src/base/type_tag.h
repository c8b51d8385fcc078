#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace velt {

// One-byte class identity shared by the native format, the JSON store and Python.
enum TypeTag : uint8_t {
    Void = 0,
    StoreTag = 1,
    PropertiesTag = 2,
    RandomVariableTag = 3,
    ExpressionTag = 4,
    NativeTag = 5,
    MediumTag = 6,
    LayerSpecTag = 7,
    MaskSpecTag = 8,
    ExtrusionSpecTag = 9,
    PortSpecTag = 10,
    TechnologyTag = 11,
    RectangleTag = 12,
    CircleTag = 13,
    PolygonTag = 14,
    PathTag = 15,
    PolyhedronTag = 16,
    ExtrudedTag = 17,
    ConstructiveSolidTag = 18,
    LabelTag = 19,
    PortTag = 20,
    FiberPortTag = 21,
    GaussianPortTag = 22,
    TerminalTag = 23,
    ModelTag = 24,
    ReferenceTag = 25,
    ComponentTag = 26,
    SMatrixTag = 27,
    PoleResidueMatrixTag = 28,
    TimeDomainModelTag = 29,
    TimeSeriesTag = 30,
    TimeStepperTag = 31,
    InterpolatorTag = 32,
    // The terminal-matrix tag types (circuit/terminal_matrix.h) take the plain names.
    ZMatrixTypeTag = 33,
    YMatrixTypeTag = 34,
    MNAMatrixTypeTag = 35,
    PathLengthMatchingTag = 36,
};

constexpr int type_tag_count = 37;

// Name of a tag ("" for a tag outside 0..36). Only the low byte of the argument counts.
std::string type_name(unsigned tag);

// Exact, case-sensitive lookup over tags 1..36; anything else (including "Void") gives Void.
TypeTag type_tag_from_name(std::string_view name);

}  // namespace velt
