#pragma once
// Three-dimensional structures (solids), each made of one medium: a closed triangle mesh
// (Polyhedron), a planar face extruded between two limits along an axis (Extruded) and a boolean
// combination of two sets of solids (ConstructiveSolid).
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "geometry/vector.h"
#include "solid/solid_set.h"
#include "technology/medium.h"

namespace velt {

class Structure;
struct CopyContext;

// The box whose union with any box is that box: largest minimums, smallest maximums.
IntBox3 empty_box3();

class Structure3D : public BaseType {
  public:
    enum Kind : int32_t { PolyhedronKind = 0, ExtrudedKind = 1, ConstructiveSolidKind = 2 };

    int32_t kind;
    // Shared, never copied. Solids built outside the readers may lack one; every operation here
    // allows that.
    std::shared_ptr<Medium> medium;

    std::string to_string(bool repr) const override = 0;
    // The copy made once per copy context: `deep` copies faces and operands through the same
    // context, otherwise they are shared; the medium is always shared.
    virtual std::shared_ptr<Structure3D> clone(bool deep, CopyContext& context) const = 0;
    // (x, y, z) minimum, then maximum, in database units.
    virtual IntBox3 bounds3d(ErrorHandler& error) const = 0;

    // Records of a solid of any kind: written by its kind, read by the stored type tag.
    KELVARA_RECORD_ENTRY_POINTS(Structure3D);

  protected:
    Structure3D(uint8_t tag, int32_t kind_, std::shared_ptr<Medium> medium_)
        : BaseType(tag), kind(kind_), medium(std::move(medium_)) {}

    // Looks `this` up in the context's solid map: the copy recorded there, or null.
    std::shared_ptr<Structure3D> recorded_copy(CopyContext& context) const;
    // Records `copy` for `this` (an entry made meanwhile stays), then gives it a deep copy of
    // the properties; returns `copy`.
    std::shared_ptr<Structure3D> record_copy(std::shared_ptr<Structure3D> copy, CopyContext& context) const;
    // The medium's repr or str text, "None" without one.
    std::string medium_text(bool repr) const;

    // The head of every solid's record: the base (with the properties), then the medium, which a
    // stored solid must have. The reader answers null on failure, reported.
    static void write_head(KvxStream& stream, ByteBuffer& out, const Structure3D& solid, uint8_t version,
                           ErrorHandler& error);
    static std::shared_ptr<Medium> read_head(KvxStream& stream, uint8_t tag, uint8_t version,
                                             std::shared_ptr<Properties>& properties, ErrorHandler& error);
};

// Closed triangle mesh. Seen from outside, the vertices of each triangle run counter-clockwise.
class Polyhedron : public Structure3D {
  public:
    using Vertex = std::array<int64_t, 3>;     // database units
    using Triangle = std::array<uint64_t, 3>;  // vertex indices

    std::vector<Vertex> vertices;
    std::vector<Triangle> triangles;

    Polyhedron() : Structure3D(PolyhedronTag, PolyhedronKind, nullptr) {}
    Polyhedron(std::shared_ptr<Medium> medium_, std::vector<Vertex> vertices_, std::vector<Triangle> triangles_)
        : Structure3D(PolyhedronTag, PolyhedronKind, std::move(medium_)),
          vertices(std::move(vertices_)),
          triangles(std::move(triangles_)) {}

    // An even number of triangles in which every directed edge occurs once and its reverse
    // occurs too (no triangles: closed). Coordinates and index ranges are not looked at.
    bool is_closed() const;
    // Every index names a vertex (the readers refuse other meshes; users that index the vertex
    // list check meshes built elsewhere with this).
    bool indices_valid() const;

    std::string to_string(bool repr) const override;
    std::shared_ptr<Structure3D> clone(bool deep, CopyContext& context) const override;
    // The zero box when there are no vertices.
    IntBox3 bounds3d(ErrorHandler& error) const override;

    // Writes an ASCII PLY file (through a temporary file renamed into place). An empty path is
    // replaced by "polyhedron_<address>.ply", which the caller reads back. False when the file
    // cannot be written.
    bool write_ply(std::string& path) const;
    // The PLY text; false when the stream failed.
    bool write_ply_text(std::ostream& out) const;

    KELVARA_RECORD_ENTRY_POINTS(Polyhedron);
};

// A planar face swept along axis 0 (x), 1 (y) or 2 (z) between two limits, grown by the first
// dilation at limits[0] and by the second at limits[1]. The face's (u, v) run along axes
// (axis + 1) mod 3 and (axis + 2) mod 3.
class Extruded : public Structure3D {
  public:
    std::shared_ptr<Structure> face;  // shared, not owned
    std::array<int64_t, 2> limits{};
    std::array<int64_t, 2> dilations{};
    int32_t axis = 2;

    Extruded() : Structure3D(ExtrudedTag, ExtrudedKind, nullptr) {}
    Extruded(std::shared_ptr<Structure> face_, std::array<int64_t, 2> limits_, std::array<int64_t, 2> dilations_,
             int32_t axis_, std::shared_ptr<Medium> medium_);

    std::string to_string(bool repr) const override;
    std::shared_ptr<Structure3D> clone(bool deep, CopyContext& context) const override;
    // The face offset by the larger dilation (mitred), across the sorted limits.
    IntBox3 bounds3d(ErrorHandler& error) const override;

    KELVARA_RECORD_ENTRY_POINTS(Extruded);
};

// (union of operand1) op (union of operand2); op 0 union, 1 intersection, 2 difference,
// 3 symmetric difference.
class ConstructiveSolid : public Structure3D {
  public:
    SolidSet operand1;
    SolidSet operand2;
    int32_t operation = 0;

    ConstructiveSolid() : Structure3D(ConstructiveSolidTag, ConstructiveSolidKind, nullptr) {}
    ConstructiveSolid(SolidSet operand1_, SolidSet operand2_, int32_t operation_, std::shared_ptr<Medium> medium_)
        : Structure3D(ConstructiveSolidTag, ConstructiveSolidKind, std::move(medium_)),
          operand1(std::move(operand1_)),
          operand2(std::move(operand2_)),
          operation(operation_) {}

    // The members of both sets; recursive: nested constructive solids count their own members
    // instead, a solid counted at every place it occurs (saturating at 2^64 - 1).
    uint64_t operand_count(bool recursive) const;
    // '+', '*', '-', '^', or NUL for an operation outside 0..3.
    char operation_symbol() const;

    std::string to_string(bool repr) const override;
    std::shared_ptr<Structure3D> clone(bool deep, CopyContext& context) const override;
    IntBox3 bounds3d(ErrorHandler& error) const override;

    KELVARA_RECORD_ENTRY_POINTS(ConstructiveSolid);
};

// Value equality by kind: media by their own equality (two missing media are equal), extruded
// faces by structure equality, polyhedron lists exactly, constructive operands as sets of equal
// solids (each member of one set matched with an equal member of the other), so a deep copy and a
// solid read back from a record equal their source. Properties and ids take no part.
bool structure3d_equal(const Structure3D& a, const Structure3D& b);

// JSON of a solid of any kind (null for none), and the solid a JSON object describes.
nlohmann::json structure3d_to_json(Store& store, const std::shared_ptr<Structure3D>& solid, ErrorHandler& error);
std::shared_ptr<Structure3D> structure3d_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error);

}  // namespace velt
