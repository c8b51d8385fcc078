#pragma once
// The smooth section kinds: Euler bends, Bézier curves and curves given by an expression. Their
// size is 1; lateral lines, the grid and sampling come from the generic section operations.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "core/expression.h"
#include "geometry/path_section.h"

namespace velt {

// A bend whose curvature grows linearly from zero (a clothoid) into a circular middle part and
// falls back to zero; `radius_eff` is the radius of the circular arc with the same end points
// and turn. The shape is built in normalised units and scaled by `scale_factor`.
class EulerPathSection : public PathSection {
  public:
    RealVec2 endpoint_delta{};
    RealVec2 origin{};
    RealVec2 circle_origin{};
    RealVec2 midpoint{};
    int64_t radius_eff;
    double initial_angle;
    double final_angle;
    double euler_fraction;
    double scale_factor = 1.0;
    double junction_radius = 0.0;
    double total_length = 0.0;
    double spiral_length = 0.0;
    double spiral_angle = 0.0;
    double direction_sin = 0.0;
    double direction_cos = 1.0;
    double mirror_angle = 0.0;
    bool clockwise = false;

    // From all fields (the records and the path's bends); runs the setup, which reports an
    // error and falls back to a circular arc when the fraction leaves no room for it.
    EulerPathSection(const RealVec2& endpoint_delta_, const RealVec2& origin_, int64_t radius_eff_,
                     double initial_angle_, double final_angle_, double euler_fraction_, uint32_t min_evals_,
                     uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                     std::shared_ptr<PathInterpolator> offset_, ErrorHandler& error);
    // From `start`, ending exactly at `end`.
    EulerPathSection(const IntVec2& start, const IntVec2& end, int64_t radius_eff_, double initial_angle_,
                     double final_angle_, double euler_fraction_, uint32_t min_evals_, uint32_t max_evals_,
                     std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                     ErrorHandler& error);

    KELVARA_PATH_SECTION_OVERRIDES
    // Also the effective radius, which magnifications scale.
    bool placement_fits(const Placement& placement) override;

  private:
    void setup(ErrorHandler& error);
};

// Bézier curve of any degree through integer control points.
class BezierPathSection : public PathSection {
  public:
    std::vector<IntVec2> controls;
    std::vector<IntVec2> derivative_controls;

    BezierPathSection(std::vector<IntVec2> controls_, uint32_t min_evals_, uint32_t max_evals_,
                      std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_);

    KELVARA_PATH_SECTION_OVERRIDES
    bool placement_fits(const Placement& placement) override;

  private:
    // The controls and the derivative controls as doubles, four per control: its x and y, then x and
    // y of the derivative control of the same index (zero for the last control). Evaluations copy it
    // as their work space; derive() keeps it in step with both lists.
    std::vector<double> control_values;

    void derive();
};

// A curve given by a one-parameter expression whose last four entries are x, y, dx/du and dy/du
// in user units, placed by reflection, scaling, rotation and translation.
class ParametricPathSection : public PathSection {
  public:
    Expression expression;
    RealVec2 origin{};
    double rotation;
    double scaling;
    bool x_reflection;
    double* x_slot = nullptr;
    double* y_slot = nullptr;
    double* dx_slot = nullptr;
    double* dy_slot = nullptr;
    bool valid = false;
    // An evaluation writes the expression's slots: one path may be turned into outlines on
    // several threads at once.
    std::mutex evaluation_mutex;

    ParametricPathSection(const Expression& expression_, const RealVec2& origin_, double rotation_,
                          double scaling_, bool x_reflection_, uint32_t min_evals_, uint32_t max_evals_,
                          std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_);

    KELVARA_PATH_SECTION_OVERRIDES
};

}  // namespace velt
