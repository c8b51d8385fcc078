#pragma once
// Sections of a path: one geometric primitive each, with width and offset profiles. A section
// is evaluated at its parameter t in [0, size] on any lateral line (wf, of): the curve at signed
// distance wf * width + of * offset along the left unit normal of the spine.
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "geometry/path_interpolator.h"
#include "geometry/primitives.h"
#include "geometry/vector.h"

namespace velt {

// Samples of one section in one polyline: the parameter of each recorded point and the
// distance from the point before it (0 for the first record).
struct SectionSamples {
    std::vector<double> parameters;
    std::vector<double> lengths;
    // Set for a lateral line away from the spine whose samples nobody reads: only its points are
    // kept.
    bool points_only = false;
    // Set when the caller has evaluated the line at the start of the sampled range (the search for
    // where the section meets the one before): start_point is that grid point, and the walk
    // starts from it.
    bool start_known = false;
    IntVec2 start_point{};
};

// Spine values of one section by parameter, kept while the lateral lines of an outline are
// sampled: the point, gradient and profile values at a parameter serve every lateral line and every
// later step of the same line that comes back to it. Entries are found by their exact parameter
// bits through an open-addressing index.
class SpineMemo {
  public:
    struct Entry {
        uint64_t piece;  // the straight piece of a segment section; 0 for the other kinds
        double t;        // the parameter, clamped to the section (to the piece for segments)
        RealVec2 position;
        RealVec2 gradient;
        double width;
        double width_derivative;
        double offset;
        RealVec2 normal;  // the left unit normal of the gradient (the gradient itself when it vanishes)
    };

    // The entry of (piece, t), compared bit for bit; or nullptr.
    const Entry* find(uint64_t piece, double t) const;
    // As find; on a miss `free_slot` is where an entry of (piece, t) goes (no_slot before the first).
    const Entry* find(uint64_t piece, double t, size_t& free_slot) const;
    void insert(const Entry& entry);
    // Enters an entry that find missed, at the free slot it gave, with no insertion in between.
    void insert(const Entry& entry, size_t free_slot);
    static constexpr size_t no_slot = SIZE_MAX;
    // Forgets every entry, keeping the storage for the next outline.
    void clear() {
        entries_.clear();
        slots_.clear();
        shift_ = 64;
    }
    // Entries the storage holds without growing.
    size_t capacity() const { return entries_.capacity(); }

  private:
    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_;  // entry index + 1 per slot, 0 when free; a power of two in size
    int shift_ = 64;               // 64 - log2 of the slot count

    size_t slot_of(uint64_t piece, double t) const {
        // Fibonacci hashing: the top bits of the product index the table.
        return static_cast<size_t>(((std::bit_cast<uint64_t>(t) + piece) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    // insert where the index has no room for the entry yet: the first entry, growth of the index,
    // or a full memo.
    void insert_growing(const Entry& entry);
    // Enters entries_[index] in the first free slot from its own.
    void place(size_t index);
};

// The lookup and the common insertion are inline: the sampling loops ask them for every
// evaluation.
inline const SpineMemo::Entry* SpineMemo::find(uint64_t piece, double t, size_t& free_slot) const {
    free_slot = no_slot;
    if (slots_.empty()) return nullptr;
    uint64_t bits = std::bit_cast<uint64_t>(t);
    for (size_t i = slot_of(piece, t);; i = (i + 1) & (slots_.size() - 1)) {
        uint32_t slot = slots_[i];
        if (slot == 0) {
            free_slot = i;
            return nullptr;
        }
        const Entry& entry = entries_[slot - 1];
        if (entry.piece == piece && std::bit_cast<uint64_t>(entry.t) == bits) return &entry;
    }
}

inline void SpineMemo::insert(const Entry& entry, size_t free_slot) {
    // The index keeps at most half its slots in use; an entry that fits that enters its slot at
    // once.
    if (free_slot != no_slot && 2 * (entries_.size() + 1) <= slots_.size() && entries_.size() < UINT32_MAX - 1) {
        entries_.push_back(entry);
        slots_[free_slot] = static_cast<uint32_t>(entries_.size());
        return;
    }
    insert_growing(entry);
}

// The overrides of PathSection's pure virtual functions, declared by every section class in its
// public part; each class defines them itself (adding one to the interface is one edit here).
#define KELVARA_PATH_SECTION_OVERRIDES                                                                   \
    std::unique_ptr<PathSection> clone() const override;                                                 \
    void transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification) override; \
    std::string repr() const override;                                                                   \
    void position_and_gradient(RealVec2& position, RealVec2& gradient, ErrorHandler& error, double t) override;

class PathSection {
  public:
    enum Kind : int32_t { Segment = 0, Arc = 1, Euler = 2, Bezier = 3, Parametric = 4 };

    double size;
    // The width in place (it seldom repeats); the offset shared, as most paths keep one offset
    // that consecutive sections may share (Path::constant_offset).
    InPlaceProfile width;
    std::shared_ptr<PathInterpolator> offset;
    // Where evaluations are remembered while an outline is made (Path::to_polygon); none otherwise.
    SpineMemo* spine_memo = nullptr;
    // The 32-bit fields last: a derived class's first small field fits in the padding after them.
    int32_t kind;
    uint32_t min_evals = 0;
    uint32_t max_evals;

    PathSection(const PathSection&) = delete;
    PathSection& operator=(const PathSection&) = delete;
    virtual ~PathSection() = default;

    virtual std::unique_ptr<PathSection> clone() const = 0;
    virtual void transform(int64_t tx, int64_t ty, bool x_reflection, double rotation, double magnification) = 0;
    // Whether the section stays within the coordinate range through the placement, without
    // changing it: its integer points exactly where it has them, else the ends of its spine (an
    // end that cannot be evaluated now is left to the evaluation).
    virtual bool placement_fits(const Placement& placement);
    // Every step of the placement through transform.
    void place(const Placement& placement);

    // Point, gradient (derivative with respect to t), width and offset on the lateral line
    // (wf, of); beyond either end the line continues along the end gradient. The curvature is
    // computed only when asked for (positive for left turns).
    virtual void evaluate(RealVec2& position, RealVec2& gradient, double& width_value, double& offset_value,
                          double* curvature, ErrorHandler& error, double t, double wf, double of);
    // As evaluate, with the position rounded to the grid (half the grid when wf is 0).
    virtual void evaluate_on_grid(IntVec2& position, RealVec2& gradient, double& width_value,
                                  double& offset_value, double* curvature, ErrorHandler& error, double t,
                                  double wf, double of);
    // Appends the adaptive polyline of the lateral line over [t0, t1] to `points` and records
    // its samples. The range's end point is recorded (on the spine and centre line) but not
    // appended: the next section or the caller supplies it.
    virtual void sample(std::vector<IntVec2>& points, bool first_section, bool last_section,
                        SectionSamples& samples, ErrorHandler& error, double t0, double t1, double wf,
                        double of);
    virtual std::string repr() const = 0;
    // The spine point and its derivative with respect to t, for t in [0, size].
    virtual void position_and_gradient(RealVec2& position, RealVec2& gradient, ErrorHandler& error,
                                       double t) = 0;

  protected:
    PathSection(int32_t kind_, double size_, uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                std::shared_ptr<PathInterpolator> offset_);
    // Spine point, gradient, width with its derivative and offset at the clamped parameter tc,
    // remembered in the memo when one is set; false on error. The left unit normal n of G goes with them.
    bool spine_values(RealVec2& P, RealVec2& G, RealVec2& n, double& w, double& dw, double& o, ErrorHandler& error,
                      double tc);
    // evaluate without the curvature, as the base class does it for every kind but segments; false on
    // error. Inline where the sampling needs it (path_lateral.h).
    bool lateral_values(RealVec2& position, RealVec2& gradient, double& width_value, double& offset_value,
                        ErrorHandler& error, double t, double wf, double of);
    // min_evals = max(profile minima) * count, or the requested minimum when that is larger.
    void set_min_evals(uint64_t count, uint32_t requested);
    // ", size=..., min_evals=..., max_evals=..., width=..., offset=...)"
    std::string repr_tail() const;
};

// A polyline; its parameter runs one unit per straight piece.
class SegmentPathSection : public PathSection {
  public:
    bool round_joins;  // first: it takes the padding at the end of PathSection
    std::vector<IntVec2> vertices;
    double bevel_join_limit;

    SegmentPathSection(std::vector<IntVec2> vertices_, double bevel_join_limit_, bool round_joins_,
                       uint32_t min_evals_, uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                       std::shared_ptr<PathInterpolator> offset_);

    KELVARA_PATH_SECTION_OVERRIDES
    bool placement_fits(const Placement& placement) override;
    void evaluate(RealVec2& position, RealVec2& gradient, double& width_value, double& offset_value,
                  double* curvature, ErrorHandler& error, double t, double wf, double of) override;
    void sample(std::vector<IntVec2>& points, bool first_section, bool last_section, SectionSamples& samples,
                ErrorHandler& error, double t0, double t1, double wf, double of) override;

    // Segment index and local parameter of t (before the start on segment 0, past the end on
    // the last segment).
    void locate(double t, size_t& k, double& s) const;
    // Evaluation of segment k at local parameter s (extrapolated outside [0, 1]).
    void evaluate_piece(RealVec2& position, RealVec2& gradient, double& width_value, double& offset_value,
                        double* curvature, ErrorHandler& error, size_t k, double s, double wf, double of);
    void evaluate_piece_on_grid(IntVec2& position, RealVec2& gradient, double& width_value,
                                double& offset_value, ErrorHandler& error, size_t k, double s, double wf,
                                double of);
    // The lateral line is straight on every piece (constant profiles where they count).
    bool straight_lines(double wf, double of) const;
    // Local parameters on pieces i - 1 and i where their lateral lines meet; false with an
    // error when the search fails.
    bool join_parameters(size_t i, double& t1, double& t2, ErrorHandler& error, double wf, double of);

  private:
    void sample_piece(std::vector<IntVec2>& points, bool first_section, bool last_section,
                      SectionSamples& samples, ErrorHandler& error, size_t k, double sa, double sb, double wf,
                      double of);
};

// Circular or elliptical arc; `endpoint_delta` is spread linearly along it so that it ends
// exactly on a chosen point.
class ArcPathSection : public PathSection {
  public:
    RealVec2 endpoint_delta{};
    RealVec2 radius{};
    RealVec2 center{};
    double initial_angle;
    double final_angle;
    double rotation;
    double initial_theta = 0.0;
    double final_theta = 0.0;
    double rotation_cos = 1.0;
    double rotation_sin = 0.0;

    // From all fields (the records).
    ArcPathSection(const RealVec2& endpoint_delta_, const RealVec2& radius_, const RealVec2& center_,
                   double initial_angle_, double final_angle_, double rotation_, uint32_t min_evals_,
                   uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                   std::shared_ptr<PathInterpolator> offset_);
    // Starting at `start`.
    ArcPathSection(const IntVec2& start, int64_t rx, int64_t ry, double initial_angle_, double final_angle_,
                   double rotation_, uint32_t min_evals_, uint32_t max_evals_,
                   std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_);
    // Starting at `start` and ending exactly at `end`.
    ArcPathSection(const IntVec2& start, const IntVec2& end, int64_t rx, int64_t ry, double initial_angle_,
                   double final_angle_, double rotation_, uint32_t min_evals_, uint32_t max_evals_,
                   std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_);

    KELVARA_PATH_SECTION_OVERRIDES

  private:
    void derive();
    // The exact ellipse's point at parameter angle theta (without the end correction).
    RealVec2 ellipse_point(double theta) const;
    // (x, y) turned by the arc's rotation.
    RealVec2 rotated(double x, double y) const;
};

bool point_lists_equal(const std::vector<IntVec2>& a, const std::vector<IntVec2>& b);
// Every point through the placement within the coordinate range.
bool points_fit_placement(const std::vector<IntVec2>& points, const Placement& placement);

// Same kind, size, profiles and geometry; evaluation budgets take no part.
bool section_equal(const PathSection* p, const PathSection* q);

}  // namespace velt
