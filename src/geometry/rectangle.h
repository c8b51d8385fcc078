#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/record_fwd.h"
#include "geometry/polygon.h"
#include "geometry/shape_support.h"
#include "geometry/structure.h"
#include "geometry/vector.h"

namespace velt {

// A rectangle of the given size centred on `center`, turned by `rotation` degrees about it.
// Sizes are kept non-negative (only the JSON reader stores them as given). No caches.
class Rectangle : public Structure {
  public:
    IntVec2 center{};
    IntVec2 size{};
    double rotation = 0.0;

    // From the box spanned by two opposite corners (in any order).
    Rectangle(const IntBox& corners, double rotation);
    // From center, size (stored as absolute values) and rotation.
    Rectangle(const IntVec2& center, const IntVec2& size, double rotation);

    bool append_content_key(std::string& key, ContentKeyMemo& memo) const override;
    bool append_content_key(std::string& key) const;
    std::string to_string(bool repr) const override;

    KELVARA_STRUCTURE_OVERRIDES
    // The middle is the center.
    double mid(uint32_t axis, ErrorHandler& error) override;
    void set_mid(uint32_t axis, int64_t value, ErrorHandler& error) override;

    // Same center and size, rotations equal modulo 180 degrees.
    bool operator==(const Rectangle& other) const;

    // Record readers (the writers are among the overrides).
    static std::shared_ptr<Rectangle> read_kvx(KvxStream& stream, ErrorHandler& error);
    static std::shared_ptr<Rectangle> from_json(const nlohmann::json& value, Store& store,
                                                ErrorHandler& error);
};

}  // namespace velt
