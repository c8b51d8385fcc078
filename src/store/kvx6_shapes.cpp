// Legacy records of paths, planar and 3D structures and ports.
//
// The bodies of these versions differ from the version-7 records (other flag bits, folded
// varints, no type versions), so they are decoded here and only the value constructors are
// shared. Counts are checked against the bytes left before anything is reserved, and every loop
// stops once the byte stream has failed; read_object reports the failed stream.
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/expression.h"
#include "geometry/circle.h"
#include "geometry/path.h"
#include "geometry/path_interpolator.h"
#include "geometry/path_section.h"
#include "geometry/path_section_curves.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "geometry/shape_support.h"
#include "hierarchy/port.h"
#include "solid/port3d.h"
#include "solid/port_mode.h"
#include "solid/structure3d.h"
#include "store/kvx6_stream.h"
#include "technology/medium.h"
#include "technology/port_spec.h"

namespace velt {

namespace {

constexpr char interpolator_kind_message[] = "Unexpected PathInterpolator type: invalid or corrupted file.";
constexpr char section_kind_message[] = "Unexpected PathSection type: invalid or corrupted file.";
constexpr char empty_segment_message[] = "Empty path segment vertex list: invalid or corrupted file.";
// The current reader's text for the same stored counts.
constexpr char legacy_evals_message[] = "Path section evaluation counts are out of range.";
constexpr char structure_kind_message[] = "Unexpected structure type: invalid or currupted file.";
constexpr char structure3d_kind_message[] = "Unexpected structure3d type: invalid or currupted file.";
constexpr char mode_kind_message[] = "Unexpected port mode type: invalid or currupted file.";
constexpr char operation_message[] = "Unexpected ConstructiveSolid operation: invalid or corrupted file.";
constexpr char axis_message[] = "Unexpected Extruded axis: invalid or corrupted file.";
constexpr char polarization_message[] = "Unexpected polarization: invalid or corrupted file.";
constexpr char triangle_index_message[] = "Polyhedron triangle index out of range: invalid or corrupted file.";

// Evaluation budget of sections stored before version 6, which keeps no counts.
constexpr uint32_t default_max_evals = 10000;

// Smallest stored sizes, for checking counts: an expression entry (two empty strings and a
// double), a path section (kind and two one-byte profiles, plus two counts from version 6), a
// point list, a vertex or triangle (three one-byte varints), a cross-section entry (two
// locations).
constexpr uint64_t min_expression_entry_bytes = 10;
constexpr uint64_t min_point_list_bytes = 1;
constexpr uint64_t min_triple_bytes = 3;
constexpr uint64_t min_cross_section_bytes = 2;

// This is a lower bound, not a real size: a constant profile alone takes nine bytes, its kind and
// a double. A count that passes the check can still run out of data, so the loop in read_path
// tests the stream before each section.
uint64_t min_section_bytes(uint16_t version) { return version >= 6 ? 5 : 3; }

// Lets a profile reader that has reported an error still hand back a usable object. Callers pass
// the result on without a null test, and read_path drops the whole path once the handler has
// failed.
std::shared_ptr<PathInterpolator> zero_interpolator() { return std::make_shared<ConstantPathInterpolator>(0); }

// What stands in for a section of unknown kind: a unit segment that keeps the profiles read.
std::unique_ptr<PathSection> substitute_section(std::shared_ptr<PathInterpolator> width,
                                                std::shared_ptr<PathInterpolator> offset) {
    return std::make_unique<SegmentPathSection>(std::vector<IntVec2>{{0, 0}, {1, 1}}, -1e-30, false, 0,
                                                default_max_evals, std::move(width), std::move(offset));
}

// Sections the legacy writers let through but the current readers refuse (so a design re-saved
// in the current format would not read back): the kind and the reason, or null for a usable one.
std::pair<const char*, const char*> unusable_section(const PathSection& section) {
    // Refuses NaN as well as both infinities.
    auto finite = [](std::initializer_list<double> values) {
        for (double v : values)
            if (!std::isfinite(v)) return false;
        return true;
    };
    // The kind decides which class the section is cast to, so each case must name the class that
    // carries that kind. Euler sections fall to the default: their constructor is given the error
    // handler when they are read.
    switch (section.kind) {
        case PathSection::Segment:
            // An empty list is already an error in read_path_section and costs the whole path. A
            // single vertex gets through there and is caught here, which costs just the section.
            if (static_cast<const SegmentPathSection&>(section).vertices.size() < 2)
                return {"segment", "fewer than 2 vertices"};
            break;
        case PathSection::Bezier:
            if (static_cast<const BezierPathSection&>(section).controls.size() < 3)
                return {"Bezier", "fewer than 3 control points"};
            break;
        case PathSection::Arc: {
            const auto& arc = static_cast<const ArcPathSection&>(section);
            if (!finite({arc.initial_angle, arc.final_angle, arc.rotation})) return {"arc", "angles that are not finite"};
            break;
        }
        case PathSection::Parametric: {
            const auto& curve = static_cast<const ParametricPathSection&>(section);
            // The expression is tested before the numbers, so a curve with both troubles is
            // reported for its expression.
            if (!curve.valid) return {"parametric", "an invalid expression"};
            if (!finite({curve.rotation, curve.scaling})) return {"parametric", "a rotation or scaling that is not finite"};
            break;
        }
        default: break;
    }
    // read_path looks at the first pointer alone to decide, so each refusal above must set it.
    return {nullptr, nullptr};
}

// The coordinates are read in statements of their own, which fixes x before y in the stream
// whatever is later done with the pair.
IntVec2 read_int_pair(Kvx6Stream& stream) {
    int64_t x = stream.read_signed_varint();
    int64_t y = stream.read_signed_varint();
    return {x, y};
}

std::array<int64_t, 2> read_int_array(Kvx6Stream& stream) {
    int64_t a = stream.read_signed_varint();
    int64_t b = stream.read_signed_varint();
    return {a, b};
}

uint32_t read_count32(Kvx6Stream& stream) { return static_cast<uint32_t>(stream.read_varint()); }

// Adds as unsigned numbers because signed overflow is undefined in C++, and stored differences can
// be of any size. A sum past the top wraps round: the largest int64_t plus 1 gives the smallest.
int64_t wrapping_sum(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Rectangle body: flags (bit 0: rotation follows), center, size, rotation.
std::shared_ptr<Structure> read_rectangle(Kvx6Stream& stream) {
    // The flags come first because they decide whether a rotation is stored at all. Reading one
    // that is absent would take the first eight bytes of the properties that follow.
    uint8_t flags = stream.read_byte();
    IntVec2 center = read_int_pair(stream);
    IntVec2 size = read_int_pair(stream);
    double rotation = (flags & 1) ? stream.read_double() : 0.0;
    auto rectangle = std::make_shared<Rectangle>(center, size, rotation);
    stream.read_properties(*rectangle);
    return rectangle;
}

// Circle body: flags (bits 0-3: inner radius, sector, rotation, min_evals follow), radius,
// inner radius, center, sector, rotation, min_evals.
std::shared_ptr<Structure> read_circle(Kvx6Stream& stream) {
    // Optional fields sit between the fixed ones, so the order of the reads is the format. With
    // flags 5 (bits 0 and 2) the stream holds radius, inner radius, center and rotation, while the
    // sector stays 0, 0 and min_evals stays 0.
    uint8_t flags = stream.read_byte();
    IntVec2 radius = read_int_pair(stream);
    IntVec2 inner{0, 0};
    if (flags & 1) inner = read_int_pair(stream);
    IntVec2 center = read_int_pair(stream);
    RealVec2 sector{0.0, 0.0};
    if (flags & 2) sector = stream.read_real_point();
    double rotation = (flags & 4) ? stream.read_double() : 0.0;
    uint32_t min_evals = (flags & 8) ? read_count32(stream) : 0;
    auto circle = std::make_shared<Circle>(radius, inner, center, sector, rotation, min_evals);
    stream.read_properties(*circle);
    return circle;
}

// Polygon body: a zero byte, the exterior ring, the hole rings. The rings are snapped to the
// configured grid by the polygon itself.
std::shared_ptr<Structure> read_polygon(Kvx6Stream& stream) {
    // Any other leading byte gives no object and no message here; read_object then reports the
    // empty object.
    if (stream.read_byte() != 0) return nullptr;
    Ring exterior = stream.read_points();
    uint64_t count = stream.read_varint();
    std::vector<Ring> holes;
    // A refused count leaves the stream failed, so the polygon built below without holes is
    // reported by read_object as a file error and does not pass for a complete one.
    if (stream.check_count(count, min_point_list_bytes)) {
        holes.reserve(count);
        for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) holes.push_back(stream.read_points());
    }
    auto polygon = std::make_shared<Polygon>(std::move(exterior), std::move(holes));
    stream.read_properties(*polygon);
    return polygon;
}

// Rebuilds a solid from two difference-coded lists, vertices and then triangles, and checks the
// indices once both are known. The caller has read the medium and will read the properties, so
// this function must stop exactly after the last triangle.
std::shared_ptr<Structure3D> read_polyhedron(Kvx6Stream& stream, std::shared_ptr<Medium> medium,
                                             ErrorHandler& error) {
    if (stream.read_byte() != 0) return nullptr;
    std::vector<Polyhedron::Vertex> vertices;
    uint64_t count = stream.read_varint();
    if (stream.check_count(count, min_triple_bytes)) {
        vertices.reserve(count);
        // The running vertex lives outside the loop because each stored triple is the step from
        // the vertex before, with the first counted from the origin. Steps (10, 0, 0) and (-4, 5,
        // 0) give the vertices (10, 0, 0) and (6, 5, 0).
        Polyhedron::Vertex vertex{};
        for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) {
            for (int64_t& value : vertex) value = wrapping_sum(value, stream.read_signed_varint());
            vertices.push_back(vertex);
        }
    }
    std::vector<Polyhedron::Triangle> triangles;
    count = stream.read_varint();
    if (stream.check_count(count, min_triple_bytes)) {
        triangles.reserve(count);
        // Indices are coded by corner in the same way: (0, 1, 2) followed by the step (1, 1, 1)
        // gives (1, 2, 3). The steps are unsigned, so an index can go down just by wrapping modulo
        // 2^64; indices_valid sees the final values.
        Polyhedron::Triangle triangle{};
        for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) {
            for (uint64_t& index : triangle) index += stream.read_varint();
            triangles.push_back(triangle);
        }
    }
    auto solid = std::make_shared<Polyhedron>(std::move(medium), std::move(vertices), std::move(triangles));
    // Indices are judged only on a complete read. A list cut short could leave triangles pointing
    // at vertices that did not arrive, and the message would then blame the indices for a
    // truncated file.
    if (!stream.input.failed() && !solid->indices_valid()) {
        error.error(triangle_index_message);
        return nullptr;
    }
    return solid;
}

// The face is a planar structure record of its own, reached by location. read_object puts the
// cursor back after reading it, so the limits are read from this record and not from behind the
// face.
std::shared_ptr<Structure3D> read_extruded(Kvx6Stream& stream, std::shared_ptr<Medium> medium,
                                           ErrorHandler& error) {
    uint8_t flags = stream.read_byte();
    std::shared_ptr<Structure> face = stream.read<Kvx6Stream::StructureKind>(error);
    if (!face) return nullptr;
    std::array<int64_t, 2> limits = read_int_array(stream);
    // Without bit 0 nothing is stored for the dilations and both are zero.
    std::array<int64_t, 2> dilations{0, 0};
    if (flags & 1) dilations = read_int_array(stream);
    uint8_t axis = stream.read_byte();
    if (axis > 2) {
        error.error(axis_message);
        return nullptr;
    }
    return std::make_shared<Extruded>(std::move(face), limits, dilations, axis, std::move(medium));
}

// An operand set: a count, then that many solids; a solid listed twice is held once.
bool read_operands(Kvx6Stream& stream, SolidSet& operands, ErrorHandler& error) {
    uint64_t count = stream.read_varint();
    // Returns true although nothing was read: the failed stream already carries the error, and
    // false is kept for an operand that could not be read.
    if (!stream.check_count(count, 1)) return true;
    for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) {
        std::shared_ptr<Structure3D> operand = stream.read<Kvx6Stream::Structure3DKind>(error);
        if (!operand) return false;
        // read_object keeps one shared object per location, so a location listed twice brings the
        // same pointer again.
        operands.insert(std::move(operand));
    }
    return true;
}

// Operands are solids read through read_object, so they may be constructive solids themselves. One
// that contains itself, directly or through others, meets its own table entry still marked as
// being read and is refused, which ends the recursion.
std::shared_ptr<Structure3D> read_constructive_solid(Kvx6Stream& stream, std::shared_ptr<Medium> medium,
                                                     ErrorHandler& error) {
    if (stream.read_byte() != 0) return nullptr;
    SolidSet first, second;
    // The two sets are told apart by order alone, and the second is not read when an operand of
    // the first is missing.
    if (!read_operands(stream, first, error) || !read_operands(stream, second, error)) return nullptr;
    uint8_t operation = stream.read_byte();
    if (operation > 3) {
        error.error(operation_message);
        return nullptr;
    }
    return std::make_shared<ConstructiveSolid>(std::move(first), std::move(second), operation, std::move(medium));
}

// The values go into named variables first because C++ does not fix the order in which function
// arguments are evaluated; four reads inside the call could come off the stream in any order.
std::shared_ptr<PortMode> read_gaussian_mode(Kvx6Stream& stream) {
    double waist_radius = stream.read_double();
    double waist_position = stream.read_double();
    double polarization_angle = stream.read_double();
    double field_tolerance = stream.read_double();
    return std::make_shared<GaussianMode>(waist_radius, waist_position, polarization_angle, field_tolerance);
}

// Reads the body of a fiber mode in place, within the port's record. The cross-section comes last
// and refers to structures and media by location; one unreadable entry gives up the mode, and with
// it the port.
std::shared_ptr<PortMode> read_fiber_mode(Kvx6Stream& stream, ErrorHandler& error) {
    auto mode = std::make_shared<FiberMode>();
    mode->size = read_int_array(stream);
    mode->extrusion_limits = read_int_array(stream);
    mode->target_neff = stream.read_double();
    const uint64_t num_modes = stream.read_varint();
    const uint64_t added_modes = stream.read_varint();
    // The counts are stored as 64-bit varints, and this is the same narrowing that read_port_spec
    // uses, so both kinds of port accept the same range.
    if (!narrow_stored_mode_counts(num_modes, added_modes, mode->num_modes, mode->added_solver_modes, error))
        return nullptr;
    uint8_t polarization = stream.read_byte();
    if (polarization > FiberMode::PolarizationTM) {
        error.error(polarization_message);
        return nullptr;
    }
    mode->polarization = polarization;
    uint64_t count = stream.read_varint();
    // The mode is returned as it stands because the refused count has failed the stream, which
    // read_object reports after the port is built.
    if (!stream.check_count(count, min_cross_section_bytes)) return mode;
    mode->cross_section.reserve(count);
    for (uint64_t i = 0; i < count && !stream.input.failed(); ++i) {
        CrossSectionEntry entry;
        entry.structure = stream.read<Kvx6Stream::StructureKind>(error);
        if (!entry.structure) return nullptr;
        entry.medium = stream.read<Kvx6Stream::MediumKind>(error);
        if (!entry.medium) return nullptr;
        mode->cross_section.push_back(std::move(entry));
    }
    return mode;
}

}  // namespace

// Expression sub-record: parameter names, then named expressions with their last values.
std::shared_ptr<Expression> Kvx6Stream::read_expression(ErrorHandler& error) {
    std::vector<std::string> names;
    uint64_t count = read_varint();
    if (check_count(count, 1)) {
        names.reserve(count);
        for (uint64_t i = 0; i < count && !input.failed(); ++i) names.push_back(read_string());
    }
    auto expression = std::make_shared<Expression>(names);
    count = read_varint();
    if (check_count(count, min_expression_entry_bytes)) {
        // Room is added on top of the entries already present, since the constructor has been
        // given the parameter names and may have made entries of its own.
        expression->entries.reserve(expression->entries.size() + count);
        for (uint64_t i = 0; i < count && !input.failed(); ++i) {
            std::string name = read_string();
            std::string text = read_string();
            double value = read_double();
            expression->append_entry(std::move(name), std::move(text), value);
        }
    }
    // A truncated expression is left to the failed stream's message.
    if (!input.failed()) expression->compile(error);
    // The result is not null even when compiling fails. Callers dereference it at once, and learn
    // of the failure from the error handler.
    return expression;
}

// Reads a kind byte and the body that belongs to it. Whatever goes wrong, the result is a usable
// profile and the trouble is left in the handler or the stream, so read_path_section can go on
// without null tests.
std::shared_ptr<PathInterpolator> Kvx6Stream::read_path_interpolator(ErrorHandler& error) {
    uint8_t kind = read_byte();
    switch (kind) {
        case PathInterpolator::Constant:
            return std::make_shared<ConstantPathInterpolator>(truncate_to_int64(read_double()));
        case PathInterpolator::Linear:
        case PathInterpolator::Smooth: {
            // Linear and smooth profiles have the same body of two doubles, and the kind decides
            // just the class built from them.
            double a = read_double();
            double b = read_double();
            if (kind == PathInterpolator::Linear) return std::make_shared<LinearPathInterpolator>(a, b);
            return std::make_shared<SmoothPathInterpolator>(a, b);
        }
        case PathInterpolator::Parametric: {
            std::shared_ptr<Expression> expression = read_expression(error);
            double scaling = read_double();
            // Version 5 added the offset. For an older file, reading it would swallow the eight
            // bytes that follow and put the rest of the section out of step.
            double offset = version >= 5 ? read_double() : 0.0;
            return std::make_shared<ParametricPathInterpolator>(*expression, scaling, offset);
        }
        case PathInterpolator::Slice: {
            // A slice holds another profile in place, not by location, so read_object does not
            // count this nesting and it is counted here. One kind byte is enough to open a level,
            // so without the budget a run of slice bytes would recurse once per byte.
            if (!enter(error)) return zero_interpolator();
            std::shared_ptr<PathInterpolator> base = read_path_interpolator(error);
            // Given back as soon as the inner profile is read, so the budget measures depth and
            // not the number of slices. The early return above has no level to give back.
            leave();
            double a = read_double();
            double b = read_double();
            std::shared_ptr<PathInterpolator> slice = make_slice_interpolator(std::move(base), a, b, error);
            // A slice that cannot be made comes back null and is replaced here, which keeps the
            // promise of a non-null result.
            return slice ? slice : zero_interpolator();
        }
        // The length of an unknown body is not known, so what follows in this record is read out
        // of step. The damage ends with the record: its path is dropped, and read_object returns
        // to the position saved before it.
        default:
            error.error(interpolator_kind_message);
            return zero_interpolator();
    }
}

// The counts and both profiles come before the body for every kind, so they are read before the
// switch and even an unknown kind can keep its profiles. Each branch returns a section, with
// errors left in the handler.
std::unique_ptr<PathSection> Kvx6Stream::read_path_section(ErrorHandler& error) {
    uint8_t kind = read_byte();
    uint32_t min_evals = 0;
    uint32_t max_evals = default_max_evals;
    if (version >= 6) {
        // Evaluation counts are stored as 64-bit numbers: one beyond 32 bits is refused, never
        // cut. The section is still read to its end, so the path's record stays in step.
        const uint64_t min_count = read_varint();
        const uint64_t max_count = read_varint();
        // Refused counts leave the defaults of 0 and 10000 in place. The message is held back on a
        // failed stream, where the numbers are not real counts.
        if (min_count > UINT32_MAX || max_count > UINT32_MAX) {
            if (!input.failed()) error.error(legacy_evals_message);
        } else {
            min_evals = static_cast<uint32_t>(min_count);
            max_evals = static_cast<uint32_t>(max_count);
            // A minimum that is not below the maximum is dropped, not clamped: 20 and 50 are kept,
            // while 50 and 50 become 0 and 50.
            if (min_evals >= max_evals) min_evals = 0;
        }
    }
    std::shared_ptr<PathInterpolator> width = read_path_interpolator(error);
    std::shared_ptr<PathInterpolator> offset = read_path_interpolator(error);
    switch (kind) {
        case PathSection::Segment: {
            std::vector<IntVec2> vertices = read_points();
            double limit = read_double();
            bool round_joins = read_byte() != 0;
            // Tested after the limit and the join flag have been read, so the next section still
            // starts at the right byte.
            if (vertices.empty()) {
                if (!input.failed()) error.error(empty_segment_message);
                return substitute_section(std::move(width), std::move(offset));
            }
            return std::make_unique<SegmentPathSection>(std::move(vertices), limit, round_joins, min_evals,
                                                        max_evals, std::move(width), std::move(offset));
        }
        case PathSection::Arc: {
            RealVec2 delta = read_real_point();
            RealVec2 radius = read_real_point();
            RealVec2 center = read_real_point();
            double initial_angle = read_double();
            double final_angle = read_double();
            double rotation = read_double();
            return std::make_unique<ArcPathSection>(delta, radius, center, initial_angle, final_angle, rotation,
                                                    min_evals, max_evals, std::move(width), std::move(offset));
        }
        case PathSection::Euler: {
            RealVec2 delta = read_real_point();
            RealVec2 origin = read_real_point();
            int64_t radius_eff = truncate_to_int64(read_double());
            double initial_angle = read_double();
            double final_angle = read_double();
            double fraction = read_double();
            // The constructor takes the handler because the bend is worked out there and can fail;
            // read_path then leaves the path out.
            return std::make_unique<EulerPathSection>(delta, origin, radius_eff, initial_angle, final_angle,
                                                      fraction, min_evals, max_evals, std::move(width),
                                                      std::move(offset), error);
        }
        case PathSection::Bezier: {
            // Short lists are let through here and dropped with a warning by read_path.
            std::vector<IntVec2> controls = read_points();
            return std::make_unique<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                       std::move(offset));
        }
        case PathSection::Parametric: {
            std::shared_ptr<Expression> expression = read_expression(error);
            RealVec2 origin = read_real_point();
            double rotation = read_double();
            double scaling = read_double();
            bool x_reflection = read_byte() != 0;
            return std::make_unique<ParametricPathSection>(*expression, origin, rotation, scaling, x_reflection,
                                                           min_evals, max_evals, std::move(width),
                                                           std::move(offset));
        }
        default:
            error.error(section_kind_message);
            return substitute_section(std::move(width), std::move(offset));
    }
}

// Path body: flags (bit 0: cap extensions follow; bits 1 and 2: round caps; bit 3: scaled
// profiles), end position, end width and offset, cap extensions, sections, object header.
std::shared_ptr<Path> Kvx6Stream::read_path(ErrorHandler& error) {
    // Starts from an empty path and fills in its fields as they are read, since the sections can
    // be added only after the end position and caps that precede them in the record.
    auto path = std::make_shared<Path>(IntVec2{0, 0}, 0, 0, RealVec2{0.0, 0.0}, false, false, false);
    uint8_t flags = read_byte();
    // With flags 11 (bits 0, 1 and 3) the cap extensions follow, the first cap is round, the
    // second is not, and the profiles are scaled.
    path->round_caps[0] = (flags & 2) != 0;
    path->round_caps[1] = (flags & 4) != 0;
    path->scale_profile = (flags & 8) != 0;
    path->end_position = read_int_pair(*this);
    path->end_width = read_signed_varint();
    path->end_offset = read_signed_varint();
    if (flags & 1) {
        path->cap_extensions[0] = read_double();
        path->cap_extensions[1] = read_double();
    }
    uint64_t count = read_varint();
    if (check_count(count, min_section_bytes(version))) {
        path->path_sections.reserve(count);
        for (uint64_t i = 0; i < count && !input.failed(); ++i) {
            std::unique_ptr<PathSection> section = read_path_section(error);
            // Sections from a stream that has run out hold filler values, and a warning about them
            // would hide the real cause.
            if (section && !input.failed()) {
                auto [kind, reason] = unusable_section(*section);
                if (kind) {
                    // A warning and not an error: the path survives with its remaining sections,
                    // whereas an error would make the test at the end discard it.
                    error.warning(std::string("A ") + kind + " section of a path has " + reason + " and was dropped.");
                    continue;
                }
            }
            path->path_sections.push_back(std::move(section));
        }
    }
    read_properties(*path);
    // Substitutes for unknown profiles and sections, failed bends and bad expressions (or any
    // error before the path) leave the path out.
    if (error.failed()) return nullptr;
    return path;
}

// Picks the body by kind. The four readers take in the object's properties themselves, so nothing
// may be read here after they return.
std::shared_ptr<Structure> Kvx6Stream::read_structure(ErrorHandler& error) {
    uint8_t kind = read_byte();
    switch (kind) {
        case 0: return read_rectangle(*this);
        case 1: return read_circle(*this);
        case 2: return read_polygon(*this);
        case 3: return read_path(error);
        default:
            error.error(structure_kind_message);
            return nullptr;
    }
}

// The medium stands between the kind and the body and is needed by all three solids, so it is read
// once here and handed on. The body readers stop before the properties, which are read here as
// well.
std::shared_ptr<Structure3D> Kvx6Stream::read_structure3d(ErrorHandler& error) {
    uint8_t kind = read_byte();
    std::shared_ptr<Medium> medium = read<MediumKind>(error);
    if (!medium) return nullptr;
    std::shared_ptr<Structure3D> solid;
    switch (kind) {
        case Structure3D::PolyhedronKind: solid = read_polyhedron(*this, std::move(medium), error); break;
        case Structure3D::ExtrudedKind: solid = read_extruded(*this, std::move(medium), error); break;
        case Structure3D::ConstructiveSolidKind:
            solid = read_constructive_solid(*this, std::move(medium), error);
            break;
        default:
            error.error(structure3d_kind_message);
            return nullptr;
    }
    // The body reader has either reported its error or met an unexpected leading byte, which
    // read_object reports as an empty object.
    if (!solid) return nullptr;
    read_properties(*solid);
    return solid;
}

// Planar port: flags (bit 0 extended, bit 1 inverted, bit 2 bend radius follows), center, input
// direction, bend radius, specification. The port snaps its center for its direction.
std::shared_ptr<Port> Kvx6Stream::read_port(ErrorHandler& error) {
    // With flags 5 the port is extended, not inverted, and a bend radius stands between the
    // direction and the specification; without bit 2 the radius is 0.
    uint8_t flags = read_byte();
    IntVec2 center = read_int_pair(*this);
    double direction = read_double();
    int64_t bend_radius = (flags & 4) ? read_signed_varint() : 0;
    // Ports that name the same location share one specification, because read_object serves an
    // object it has already read.
    std::shared_ptr<PortSpec> spec = read<PortSpecKind>(error);
    if (!spec) return nullptr;
    auto port = std::make_shared<Port>(center, direction, std::move(spec), (flags & 1) != 0, (flags & 2) != 0,
                                       bend_radius);
    read_properties(*port);
    return port;
}

// 3D port: a zero byte, center, input vector, mode. The port snaps its center to half the grid
// and normalises its input vector.
std::shared_ptr<Port3D> Kvx6Stream::read_port3d(ErrorHandler& error) {
    if (read_byte() != 0) return nullptr;
    std::array<int64_t, 3> center{};
    for (int64_t& value : center) value = read_signed_varint();
    std::array<double, 3> input_vector{};
    for (double& value : input_vector) value = read_double();
    // The mode is stored in place and has no location, so it is not shared through the table and
    // each port builds its own.
    uint8_t kind = read_byte();
    std::shared_ptr<PortMode> mode;
    switch (kind) {
        case PortMode::GaussianKind: mode = read_gaussian_mode(*this); break;
        case PortMode::FiberKind: mode = read_fiber_mode(*this, error); break;
        default:
            error.error(mode_kind_message);
            return nullptr;
    }
    // Reached with null by the fiber reader alone, which has already reported the reason; the
    // Gaussian reader returns a mode in every case.
    if (!mode) return nullptr;
    auto port = std::make_shared<Port3D>(center, input_vector, std::move(mode));
    read_properties(*port);
    return port;
}

}  // namespace velt
