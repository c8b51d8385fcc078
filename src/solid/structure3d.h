#pragma once
// Three-dimensional structures: a closed triangle mesh (Polyhedron) and a planar face extruded
// between two limits along an axis (Extruded). They carry the medium they are made of.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/base_type.h"
#include "geometry/polygon.h"
#include "technology/medium.h"

namespace velt {

class Structure3D : public BaseType {
  public:
    enum Kind : int { PolyhedronKind = 0, ExtrudedKind = 1, ConstructiveSolidKind = 2 };

    int kind;
    std::shared_ptr<Medium> medium;

  protected:
    Structure3D(uint8_t tag, int kind_) : BaseType(tag), kind(kind_) {}
};

class Polyhedron : public Structure3D {
  public:
    std::vector<std::array<int64_t, 3>> vertices;    // database units
    std::vector<std::array<uint64_t, 3>> triangles;  // vertex indices, counter-clockwise outside

    Polyhedron() : Structure3D(PolyhedronTag, PolyhedronKind) {}
};

class Extruded : public Structure3D {
  public:
    std::shared_ptr<Polygon> face;
    std::array<int64_t, 2> limits{};
    std::array<int64_t, 2> dilations{};
    int32_t axis = 2;

    Extruded() : Structure3D(ExtrudedTag, ExtrudedKind) {}
};

}  // namespace velt
