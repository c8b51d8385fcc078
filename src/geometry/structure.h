#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "geometry/exact.h"
#include "geometry/vector.h"

namespace velt {

class Polygon;
struct CopyContext;

// Structure kinds (records store the type tag instead).
enum StructureKind : int32_t {
    RectangleKind = 0,
    CircleKind = 1,
    PolygonKind = 2,
    PathKind = 3,
};

// Interval (low, high) of a cross-section along the other axis.
using Interval = std::pair<int64_t, int64_t>;

// The overrides of Structure's pure virtual functions, declared by every structure class in
// its public part; each class defines them itself (adding one to the interface is one edit here).
#define KELVARA_STRUCTURE_OVERRIDES                                                                \
    std::shared_ptr<Structure> copy() const override;                                              \
    Polygon to_polygon(ErrorHandler& error) override;                                              \
    ExactValue area(ErrorHandler& error) override;                                                 \
    int64_t perimeter(ErrorHandler& error) override;                                               \
    IntBox bounds(ErrorHandler& error) override;                                                   \
    bool is_empty(ErrorHandler& error) override;                                                   \
    void transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification, \
                   ErrorHandler& error) override;                                                  \
    void translate(int64_t dx, int64_t dy, ErrorHandler& error) override;                          \
    std::vector<Interval> cross_section(uint32_t axis, int64_t coordinate, ErrorHandler& error) override; \
    std::string to_svg(const std::string& css_class, bool fragment, ErrorHandler& error) override; \
    void write_record(KvxStream& stream, ByteBuffer& out, ErrorHandler& error) const override;     \
    nlohmann::json json_record(Store& store, ErrorHandler& error) const override;                  \
    bool equals_same_kind(const Structure& other) const override;

// Base of the planar structures. Coordinates are database units, angles degrees.
class Structure : public BaseType {
  public:
    int32_t kind;

    Structure(uint8_t tag, int32_t structure_kind) : BaseType(tag), kind(structure_kind) {}
    Structure(const Structure&) = default;

    // New structure of the same class and geometry, deep-copied properties, fresh id.
    virtual std::shared_ptr<Structure> copy() const = 0;
    // Outline as exterior and hole rings on the configured grid.
    virtual Polygon to_polygon(ErrorHandler& error) = 0;
    virtual ExactValue area(ErrorHandler& error) = 0;
    virtual int64_t perimeter(ErrorHandler& error) = 0;
    virtual IntBox bounds(ErrorHandler& error) = 0;
    virtual bool is_empty(ErrorHandler& error) = 0;
    // p -> t + R(rotation) * magnification * F(p), F reflecting y when x_reflection is set.
    virtual void transform(int64_t tx, int64_t ty, bool x_reflection, double rotation,
                           double magnification, ErrorHandler& error) = 0;
    virtual void translate(int64_t dx, int64_t dy, ErrorHandler& error) = 0;
    // Shared implementations over transform/translate; Path overrides them.
    virtual void rotate(const IntVec2& center, double angle, ErrorHandler& error);
    virtual void scale(const IntVec2& center, double factor, ErrorHandler& error);
    virtual void mirror(const IntVec2& axis_endpoint, const IntVec2& axis_origin, ErrorHandler& error);
    // Intervals of the other coordinate where the line x = c (axis 0) or y = c (axis 1) is inside.
    virtual std::vector<Interval> cross_section(uint32_t axis, int64_t coordinate,
                                                ErrorHandler& error) = 0;
    // The SVG element with the given class, or a whole page when `fragment` is false.
    virtual std::string to_svg(const std::string& css_class, bool fragment, ErrorHandler& error) = 0;

    // The middle along axis 0 (x) or 1 (y) and moving it there: by default the middle of the
    // bounds, (min + max) / 2 exactly, and a translation that brings the middle halved toward zero
    // to `value`; shapes built around a center (Rectangle, Circle) report and set that center.
    virtual double mid(uint32_t axis, ErrorHandler& error);
    virtual void set_mid(uint32_t axis, int64_t value, ErrorHandler& error);

    // Records, defined in each class's records file. `equals_same_kind` compares with a
    // structure of the same kind (callers check the kinds first).
    virtual void write_record(KvxStream& stream, ByteBuffer& out, ErrorHandler& error) const = 0;
    virtual nlohmann::json json_record(Store& store, ErrorHandler& error) const = 0;
    virtual bool equals_same_kind(const Structure& other) const = 0;

    // Record entry points of the native stream and the store: writing through the virtual
    // functions above, reading by the stored type tag through the readers each class registers
    // (StructureRecords, structure_records.h).
    static void write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Structure>& structure,
                          ErrorHandler& error);
    static std::shared_ptr<Structure> read_kvx(KvxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const Structure& structure, Store& store, ErrorHandler& error);
    static std::shared_ptr<Structure> from_json(const nlohmann::json& value, Store& store,
                                                ErrorHandler& error);

    using KvxReader = std::shared_ptr<Structure> (*)(KvxStream& stream, ErrorHandler& error);
    using JsonReader = std::shared_ptr<Structure> (*)(const nlohmann::json& value, Store& store,
                                                      ErrorHandler& error);
    static void register_readers(uint8_t tag, KvxReader kvx_reader, JsonReader json_reader);
};

// The copy of `source` made within one deep copy: the copy already recorded in the context's
// structure map, else a new one from `copy()` recorded there. Layouts, terminals, extruded faces
// and mode cross-sections that share a structure share its copy.
std::shared_ptr<Structure> clone_structure(const Structure& source, CopyContext& context);

// -p for the centre of a rotation, scaling or mirror axis; false with the range error for a
// coordinate at the lowest int64 value, whose negation int64 cannot hold.
bool negated_center(const IntVec2& p, IntVec2& out, ErrorHandler& error);

// Equality of two structures of the same class (different kinds are never equal).
bool structure_equal(const Structure& a, const Structure& b);
// True when the two structures cover the same region, whatever their classes.
bool structure_geometry_equal(Structure& a, Structure& b, ErrorHandler& error);

}  // namespace velt
