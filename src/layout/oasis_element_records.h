#pragma once
// The element records of an OASIS cell body: structures as RECTANGLE, POLYGON, PATH and CIRCLE,
// references as PLACEMENT, labels as TEXT, each followed by its PROPERTY records.
#include <vector>

#include "core/layer.h"
#include "geometry/vector.h"
#include "layout/oasis_writer_primitives.h"

namespace velt {
class Polygon;
class Path;
class Circle;
class Label;
class Reference;
class Structure;
}  // namespace velt

namespace velt::layout {

// One polygon, with or without holes, as RECTANGLE and POLYGON records.
bool oasis_write_polygon(OasWriterContext& context, OutputStream& stream, const Polygon& polygon, const Layer& key,
                         const Properties* properties);
// One snapped ring as a RECTANGLE or POLYGON record; nothing for fewer than three vertices.
bool oasis_write_contour(OasWriterContext& context, OutputStream& stream, const std::vector<IntVec2>& ring,
                         const Layer& key, const Properties* properties);
// One path as a PATH record, or as polygons when it has round caps.
bool oasis_write_path(OasWriterContext& context, OutputStream& stream, Path& path, const Layer& key);
bool oasis_write_structure(OasWriterContext& context, OutputStream& stream, Structure& structure, const Layer& key);
bool oasis_write_circle(OasWriterContext& context, OutputStream& stream, const Circle& circle, const Layer& key);
bool oasis_write_placement(OasWriterContext& context, OutputStream& stream, const Reference& reference);
bool oasis_write_text(OasWriterContext& context, OutputStream& stream, const Label& label, const Layer& key);

}  // namespace velt::layout
