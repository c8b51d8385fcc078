#pragma once
// The interface between the layout readers and what they feed: cells, shapes, labels and
// placements in file database units, plus the reader warnings, each kept once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error_handler.h"
#include "base/properties.h"
#include "core/layer.h"
#include "geometry/vector.h"
#include "layout/exact_arithmetic.h"

namespace velt::layout::detail {

// Layer number and datatype (for GDSII: the DATATYPE, TEXTTYPE, NODETYPE or BOXTYPE).
using velt::Layer;

// A point in file database units; a point list may be taken over by the sink.
using Point = IntVec2;
using PointList = std::vector<Point>;

// How an element or placement repeats. Kind 1: copy (i, j) lies at
// i * step_a / divisor_a + j * step_b / divisor_b, computed exactly (repetition_offset).
struct Repetition {
    uint32_t kind = 0;  // 0 none, 1 lattice, 2 explicit offsets
    uint32_t count_a = 1;
    uint32_t count_b = 1;
    Point step_a{{0, 0}};
    Point step_b{{0, 0}};
    uint32_t divisor_a = 1;
    uint32_t divisor_b = 1;
    // False only for a GDSII array whose rotation is not a whole multiple of 90 degrees.
    bool right_angle = true;
    PointList offsets;
};

// Where a reader stands when it hands an element on: the record and its position in the file, and
// for a record inside a compressed block, the block's position and the record's offset in the
// block's decompressed bytes.
struct ElementPlace {
    uint64_t record = 0;
    uint64_t position = 0;
    bool in_block = false;
    uint64_t block_offset = 0;
    uint64_t block_position = 0;
};

// The text a reader makes of an element's failure, given the place of the element, as it reports
// one found when the element is handed on.
using PlaceText = std::function<std::string(const ElementPlace& place, const std::string& message)>;

struct Placement {
    uint64_t cell = 0;
    std::string name;
    Point origin{{0, 0}};
    Repetition repetition;
    double rotation = 0;
    double magnification = 1;
    bool x_reflection = false;
    uint32_t source_kind = 0;  // 0 GDSII SREF, 1 GDSII AREF, 2 OASIS PLACEMENT
    std::shared_ptr<Properties> properties;
    uint64_t source_position = 0;
};

class EventSink {
  public:
    virtual ~EventSink() = default;

    // The exact factor from file coordinates to internal database units.
    virtual bool set_units(const ExactRational& scale) = 0;
    virtual uint64_t begin_cell(const std::string& name) = 0;
    virtual bool polygon(uint64_t cell, bool is_rectangle, Layer layer, PointList& points,
                         const Repetition& repetition, std::shared_ptr<Properties> properties,
                         uint64_t source_position) = 0;
    virtual bool circle(uint64_t cell, Layer layer, int64_t x, int64_t y, uint64_t radius,
                        const Repetition& repetition, std::shared_ptr<Properties> properties,
                        uint64_t source_position) = 0;
    virtual bool path(uint64_t cell, Layer layer, PointList& points, uint64_t width,
                      bool width_scales, uint32_t path_type, int64_t begin_extension,
                      int64_t end_extension, const Repetition& repetition,
                      std::shared_ptr<Properties> properties, uint64_t source_position) = 0;
    virtual bool text(uint64_t cell, Layer layer, PointList& points, const std::string& text,
                      uint32_t anchor, bool x_reflection, const Repetition& repetition,
                      double rotation, double magnification, std::shared_ptr<Properties> properties,
                      uint64_t source_position) = 0;
    virtual bool placement(Placement&& placement) = 0;
    virtual void cell_properties(uint64_t cell, std::shared_ptr<Properties>&& properties) = 0;
    virtual void resolve_cell_names(const std::unordered_map<std::string, std::string>& names) = 0;
    virtual bool has_dependency_cycle() const = 0;

    // Records a recoverable defect; an equal text is kept once.
    void add_warning(const std::string& text);
    // Hands all warnings, joined with "; ", to the handler as one warning (nothing when there
    // are none or the handler holds an error).
    void flush_warnings(ErrorHandler& error) const;

    const std::vector<std::string>& warnings() const { return warnings_; }

    // For a sink that may find an element's failure after the reader has moved on (work done on
    // other threads): the reader keeps `place` at the element it hands on and gives `place_text`;
    // a failure the sink has named with them sets `failure_named`, and the reader then reports
    // the handler's message as it stands instead of naming its own place.
    ElementPlace place;
    PlaceText place_text;
    bool failure_named = false;

  private:
    std::vector<std::string> warnings_;
    std::unordered_set<std::string> seen_;
};

}  // namespace velt::layout::detail
