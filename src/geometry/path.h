#pragma once
// A path: sections laid end to end along a spine, each with width and offset profiles, and a
// cap at each end. It grows at its end (path_building.cpp), is read through the queries of
// path_queries.cpp and is stored by path_records.cpp.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cache_mutex.h"
#include "base/contiguous_access.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/expression.h"
#include "geometry/path_interpolator.h"
#include "geometry/path_section.h"
#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "geometry/vector.h"

namespace velt {

// One point of the integration along a path.
struct IntegrationPoint {
    IntVec2 position{};
    RealVec2 direction{};
    double arc_length = 0.0;
    double width = 0.0;
    double offset = 0.0;
    double curvature = 0.0;
};

// The sections of a path, used like a vector of owning pointers. The first section is held in
// place and more go to an array of their own, so that a path of one section (a layout file's
// path, most paths built) needs no block for the list.
class PathSections : public ContiguousAccess<PathSections, std::unique_ptr<PathSection>> {
  public:
    using value_type = std::unique_ptr<PathSection>;
    using iterator = value_type*;
    using const_iterator = const value_type*;

    PathSections() = default;
    PathSections(const PathSections&) = delete;
    PathSections& operator=(const PathSections&) = delete;
    PathSections(PathSections&& other) noexcept { take(other); }
    PathSections& operator=(PathSections&& other) noexcept {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }
    ~PathSections() { clear(); }

    size_t size() const { return size_; }
    value_type* begin() { return many_ ? many_ : &one_; }
    const value_type* begin() const { return many_ ? many_ : &one_; }

    void reserve(size_t count) {
        if (count > capacity_) grow(count);
    }
    void push_back(value_type section) {
        if (size_ == capacity_) grow(size_t(capacity_) * 2);
        begin()[size_++] = std::move(section);
    }
    void clear() {
        delete[] many_;
        many_ = nullptr;
        one_.reset();
        size_ = 0;
        capacity_ = 1;
    }

  private:
    value_type one_;               // the section while there is at most one
    value_type* many_ = nullptr;   // the sections once there may be more (capacity_ of them)
    uint32_t size_ = 0;
    uint32_t capacity_ = 1;

    void grow(size_t count) {
        if (count > UINT32_MAX) throw std::length_error("too many path sections");
        auto* moved = new value_type[count];
        for (uint32_t i = 0; i < size_; ++i) moved[i] = std::move(begin()[i]);
        delete[] many_;
        many_ = moved;
        capacity_ = static_cast<uint32_t>(count);
    }
    void take(PathSections& other) noexcept {
        one_ = std::move(other.one_);
        many_ = other.many_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.many_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 1;
    }
};

class Path : public Structure {
  public:
    using Profile = std::shared_ptr<PathInterpolator>;

    IntVec2 end_position{};
    int64_t end_width = 0;
    int64_t end_offset = 0;
    double cap_extensions[2] = {0.0, 0.0};
    bool round_caps[2] = {false, false};
    bool scale_profile = false;
    // Held while the caches are filled or read by the measures and queries (in the padding after
    // the flags).
    CacheMutex cache_mutex;
    // A section may share a constant offset profile with the section before it (never with
    // another), so an offset is changed in place only once per run of sections that share it.
    PathSections path_sections;
    // Caches, emptied by every change: outline (empty exterior: not computed) and the sample
    // tables of the spine and the centre line (empty: not computed).
    struct Caches {
        Polygon outline;
        std::vector<SectionSamples> spine_table;
        std::vector<SectionSamples> center_table;
    };
    // Made on first use: most paths are built and stored without ever being measured. None is
    // the same as empty caches.
    std::unique_ptr<Caches> caches;

    // The origin is snapped to half the configured grid.
    Path(const IntVec2& origin, int64_t width, int64_t offset, const RealVec2& caps, bool round_start,
         bool round_end, bool scale_profile);

    void clear_caches() { caches.reset(); }
    // The caches, made empty when there are none.
    Caches& cache() {
        if (!caches) caches = std::make_unique<Caches>();
        return *caches;
    }
    // Sum of the section sizes, truncated at every step.
    uint64_t total_size() const;

    std::string to_string(bool repr) const override;

    std::shared_ptr<Path> updated_copy(int64_t width, int64_t offset, bool constant_width, bool constant_offset,
                                       bool relative, ErrorHandler& error);
    bool equals(const Path& other) const;

    bool has_constant_width() const;
    bool has_offset() const;
    bool has_plain_joins() const;
    // The joins of a layout file's PATH as it is read: no round joins and the bevel join limit
    // `layout_join_limit` on every segment section of more than two vertices, so the path is held
    // exactly by a PATH element (plain joins are held too).
    static constexpr double layout_join_limit = 1.0;
    bool has_layout_path_joins() const;

    KELVARA_STRUCTURE_OVERRIDES
    void rotate(const IntVec2& center, double angle, ErrorHandler& error) override;
    void scale(const IntVec2& center, double factor, ErrorHandler& error) override;
    void mirror(const IntVec2& p1, const IntVec2& p2, ErrorHandler& error) override;

    // Building (path_building.cpp). Empty profiles keep the current end values.
    void prepare_section(Profile& width, Profile& offset, ErrorHandler& error);
    void segment(std::vector<IntVec2> vertices, bool relative, bool round_joins, uint32_t min_evals,
                 uint32_t max_evals, Profile width, Profile offset, double bevel_join_limit, ErrorHandler& error);
    void segment_to(int64_t x, int64_t y, bool relative, bool round_joins, uint32_t min_evals, uint32_t max_evals,
                    Profile width, double bevel_join_limit, Profile offset, ErrorHandler& error);
    void arc(int64_t rx, int64_t ry, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
             ErrorHandler& error, double initial_angle, double final_angle, double rotation);
    void arc_with_endpoint(int64_t x, int64_t y, int64_t rx, int64_t ry, uint32_t min_evals, uint32_t max_evals,
                           Profile width, double initial_angle, double final_angle, double rotation,
                           Profile offset, ErrorHandler& error);
    void euler_arc(int64_t radius, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
                   ErrorHandler& error, double initial_angle, double final_angle, double euler_fraction);
    void euler_arc_with_endpoint(int64_t x, int64_t y, int64_t radius, uint32_t min_evals, uint32_t max_evals,
                                 Profile width, Profile offset, double initial_angle, double final_angle,
                                 double euler_fraction, ErrorHandler& error);
    void turn(int64_t radius, uint32_t min_evals, uint32_t max_evals, Profile width, Profile offset,
              ErrorHandler& error, double angle, double euler_fraction);
    void turn_with_endpoint(int64_t x, int64_t y, int64_t radius, uint32_t min_evals, uint32_t max_evals,
                            Profile width, Profile offset, double angle, double euler_fraction,
                            ErrorHandler& error);
    void bezier(std::vector<IntVec2> controls, bool relative, uint32_t min_evals, uint32_t max_evals,
                Profile width, Profile offset, ErrorHandler& error);
    void parametric(const Expression& expression, bool relative, uint32_t min_evals, uint32_t max_evals,
                    Profile width, Profile offset, ErrorHandler& error);
    void s_bend(int64_t x, int64_t y, bool relative, const double* direction, uint32_t min_evals,
                uint32_t max_evals, Profile width, double euler_fraction, Profile offset, ErrorHandler& error);

    // Queries (path_queries.cpp).
    void at(IntVec2& position, RealVec2& gradient, int64_t& width, int64_t& offset, ErrorHandler& error,
            double u);
    void vertices(std::vector<IntVec2>& points, bool include_end, ErrorHandler& error, double wf, double of);
    double length(bool include_offset, ErrorHandler& error);
    void interpolate(const std::vector<double>& distances, bool include_offset, std::vector<IntVec2>& positions,
                     std::vector<RealVec2>& gradients, std::vector<int64_t>& widths,
                     std::vector<int64_t>& offsets, ErrorHandler& error);
    std::vector<IntegrationPoint> integration_points(bool include_offset, ErrorHandler& error, double width_rtol,
                                                     double offset_rtol, double curvature_rtol);

    // Record readers (path_records.cpp; the writers are among the overrides).
    static std::shared_ptr<Path> read_kvx(KvxStream& stream, ErrorHandler& error);
    static std::shared_ptr<Path> from_json(const nlohmann::json& value, Store& store, ErrorHandler& error);

  private:
    // Computes the outline cache when it is empty; false with an error, leaving it empty.
    bool build_outline(ErrorHandler& error);
    // Moves the sections and the end through the placement, negating the offsets when asked and
    // scaling the profiles by profile_factor (1: unchanged). When a point would leave the
    // coordinate range nothing changes and the error says so.
    void place(const Placement& placement, bool negate_offsets, double profile_factor, ErrorHandler& error);
    void add_section(std::unique_ptr<PathSection> section);
    // A constant offset profile of `value` for a new section.
    Profile constant_offset(int64_t value) const;
    // Sets `end_value` to the profile's value at the end, rounded; false with an error.
    static bool take_end_value(PathInterpolator& profile, int64_t& end_value, ErrorHandler& error);
    // Before the last section is extended: the end values from its profiles.
    bool prepare_extension(SegmentPathSection& last, ErrorHandler& error);
    // The last section's end direction (1, 0 for an empty path); false with an error.
    bool end_direction(RealVec2& direction, ErrorHandler& error);
    // Moves end_position to the end of the last section on the half grid.
    void move_to_last_end(ErrorHandler& error);
    // Adds a section whose construction reported to `error` (nothing when it failed) and moves to
    // its end.
    void add_curve(std::unique_ptr<PathSection> section, ErrorHandler& error);
    // Before a turn by `angle` degrees: the section's profiles prepared and the start and end angles
    // of the arc that leaves the path's end direction; false with an error.
    bool start_turn(Profile& width, Profile& offset, double angle, double& initial, double& final,
                    ErrorHandler& error);
    // The last section when a segment with these settings may extend it.
    SegmentPathSection* extendable_segment(const Profile& width, const Profile& offset, double bevel_join_limit,
                                           bool round_joins) const;
};

// Records of the parts of a path, shared with the other readers and writers of point lists.
void write_path_interpolator(ByteBuffer& out, const PathInterpolator* interpolator);
std::shared_ptr<PathInterpolator> read_path_interpolator(KvxStream& stream, ErrorHandler& error);
std::unique_ptr<PathSection> read_path_section(KvxStream& stream, ErrorHandler& error);
void write_expression_block(ByteBuffer& out, const Expression& expression);
nlohmann::json path_section_to_json(const PathSection* section);
nlohmann::json path_interpolator_to_json(const PathInterpolator* interpolator);
std::shared_ptr<PathInterpolator> path_interpolator_from_json(const nlohmann::json& value, ErrorHandler& error);

}  // namespace velt
