#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cache_mutex.h"
#include "base/record_fwd.h"
#include "geometry/polygon.h"
#include "geometry/shape_support.h"
#include "geometry/structure.h"
#include "geometry/vector.h"

namespace velt {

// A circle or ellipse, optionally with a concentric elliptical hole and cut to a sector (polar
// angles in the shape's own frame), turned by `rotation` degrees about its center. The polygon
// is computed on demand with the configured tolerance and kept until the geometry changes.
class Circle : public Structure {
  public:
    IntVec2 radius{};
    IntVec2 inner_radius{};  // a component below 1 means no hole
    IntVec2 center{};
    RealVec2 sector{};  // start <= end; equal angles mean the full shape
    double rotation = 0.0;
    uint32_t min_evals = 0;
    Polygon polygon_cache;  // empty exterior: not computed
    CacheMutex cache_mutex;  // held while the cache is filled

    // The sector is stored with the smaller angle first; the cache starts empty.
    Circle(const IntVec2& radius, const IntVec2& inner_radius, const IntVec2& center,
           const RealVec2& sector, double rotation, uint32_t min_evals);

    // Equal semi-axes of the outline and of the hole.
    bool is_circular() const;
    // No sector cut (the stored angles are equal).
    bool is_full() const { return sector[0] == sector[1]; }
    bool has_hole() const { return inner_radius[0] >= 1 && inner_radius[1] >= 1; }
    void clear_cache() { polygon_cache = Polygon(); }
    // Stores the angles in order (start <= end).
    void set_sector(double start, double end);

    bool append_content_key(std::string& key, ContentKeyMemo& memo) const override;
    bool append_content_key(std::string& key) const;
    std::string to_string(bool repr) const override;

    KELVARA_STRUCTURE_OVERRIDES
    // The middle is the center.
    double mid(uint32_t axis, ErrorHandler& error) override;
    void set_mid(uint32_t axis, int64_t value, ErrorHandler& error) override;

    // Same center, radii and inner radii, sectors within 1e-16; rotations compared modulo 360
    // for sectors, modulo 180 for full ellipses and not at all for full circular shapes.
    bool operator==(const Circle& other) const;

    // Record readers (the writers are among the overrides).
    static std::shared_ptr<Circle> read_kvx(KvxStream& stream, ErrorHandler& error);
    static std::shared_ptr<Circle> from_json(const nlohmann::json& value, Store& store, ErrorHandler& error);

  private:
    // The cached polygon, computed first when empty.
    Polygon& cached_polygon();
};

}  // namespace velt
