// Native and JSON records of paths, their sections and their width and offset profiles.
#include <cmath>
#include <initializer_list>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "geometry/path.h"
#include "geometry/path_section_curves.h"
#include "geometry/point_records.h"
#include "geometry/primitives.h"
#include "geometry/shape_support.h"
#include "geometry/structure_records.h"

namespace velt {

namespace {

// Readers by stored type tag, and the loader of top-level paths of a store document.
[[maybe_unused]] const StructureRecords<Path> records(PathTag);

// The same constant goes to write_base in write_record and to read_base in read_kvx, so the number
// written and the number the reader expects stay equal. It covers the native record only; the JSON
// record carries its own "type_version" string.
constexpr uint8_t path_version = 0;

// Bits of the one flag byte in a native path record, each a separate power of two so they can be
// combined: a path with a scaled profile and a round end stores 1 + 4 = 5. The values are part of
// the stored format, so renumbering them would change the meaning of existing records.
// HasCapExtensions describes the layout instead of the path: it says whether two more doubles
// follow.
enum PathFlags : uint8_t {
    ScaleProfile = 1,
    RoundStart = 2,
    RoundEnd = 4,
    HasCapExtensions = 8,
};

constexpr char section_kind_message[] = "Unexpected PathSection type: invalid or corrupted file.";
constexpr char interpolator_kind_message[] = "Unexpected PathInterpolator type: invalid or corrupted file.";
constexpr char slice_depth_message[] = "Slice interpolators nested too deeply.";
constexpr char segment_count_message[] = "Path segment section needs at least 2 distinct vertices.";
constexpr char bezier_count_message[] = "Path Bezier section needs at least 3 control points.";

constexpr char parametric_interpolator_message[] =
    "Parametric interpolators must have a single independent variable and must contain at least 2 expressions "
    "[..., value, gradient]";
constexpr char parametric_section_message[] =
    "Parametric paths must have a single independent variable and must contain at least 4 expressions "
    "[..., position_x, positon_y, gradient_x, gradient_y]";
constexpr char angle_message[] = "Angles and magnifications must be finite numbers.";
constexpr char caps_message[] = "Cap extensions must be finite numbers.";
constexpr char evals_message[] = "Path section evaluation counts are out of range.";

// Returns false at the first NaN or infinity. An empty list counts as finite.
bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// The checks the path builders apply to what a section record holds (finite angles, parametric
// expressions of the right shape), which every reader applies too; Euler sections refuse bad
// angles and clamp their fraction themselves. Reports and returns false otherwise.
bool section_acceptable(const PathSection& section, ErrorHandler& error) {
    const char* message = nullptr;
    // The kind decides which class the section is cast to, so it has to match the object's real
    // type. Segment, Euler and Bezier sections fall through to the default and pass: the readers
    // have already tested the vertex and control point counts, and the Euler constructor takes the
    // error handler itself.
    switch (section.kind) {
        case PathSection::Arc: {
            auto& s = static_cast<const ArcPathSection&>(section);
            if (!finite({s.initial_angle, s.final_angle, s.rotation})) message = angle_message;
            break;
        }
        case PathSection::Parametric: {
            auto& s = static_cast<const ParametricPathSection&>(section);
            // The shape of the expression is tested before the numbers, so a section with both
            // problems reports only the expression message. At most one message is kept, and a
            // null pointer at the end means the section passed.
            if (!s.valid)
                message = parametric_section_message;
            else if (!finite({s.rotation, s.scaling}))
                message = angle_message;
            break;
        }
        default:
            break;
    }
    if (message) error.error(message);
    return message == nullptr;
}

// Evaluation counts are 32-bit; a stored count beyond that is refused, not truncated.
bool evals_acceptable(uint64_t min_evals, uint64_t max_evals, ErrorHandler& error) {
    // The test has to run on the 64-bit values, before the callers narrow them with a cast.
    // 4294967295 still passes, while 4294967296 would turn into 0 once cast to 32 bits.
    if (min_evals <= UINT32_MAX && max_evals <= UINT32_MAX) return true;
    error.error(evals_message);
    return false;
}

// The constructor's check of cap extensions.
bool caps_acceptable(const Path& path, ErrorHandler& error) {
    // The check is repeated here because both readers construct the path with zero extensions and
    // fill in the fields afterwards, so the constructor does not see the stored values.
    if (finite({path.cap_extensions[0], path.cap_extensions[1]})) return true;
    error.error(caps_message);
    return false;
}

// Smallest section record: kind, two counts and two one-byte profile kinds.
constexpr uint64_t min_section_size = 5;

// Profile record, at most `depth_left` slices deep.
std::shared_ptr<PathInterpolator> read_interpolator(KvxStream& stream, ErrorHandler& error, uint32_t depth_left) {
    uint8_t kind = stream.read_byte();
    // Tested before the switch, so that a kind byte missing from a stream that has ended is
    // reported as truncation and is not taken for a real kind.
    if (stream.truncated(error)) return nullptr;
    std::shared_ptr<PathInterpolator> result;
    switch (kind) {
        case PathInterpolator::Constant: {
            double value = stream.read_double();
            if (stream.truncated(error)) return nullptr;
            // The record holds the constant as a double, but the profile is built from a 64-bit
            // integer, hence the conversion.
            return std::make_shared<ConstantPathInterpolator>(truncate_to_int64(value));
        }
        case PathInterpolator::Linear:
        case PathInterpolator::Smooth: {
            double a = stream.read_double();
            double b = stream.read_double();
            if (stream.truncated(error)) return nullptr;
            // Linear and smooth profiles share one layout, two end values, so they are read
            // together and only the class built differs.
            if (kind == PathInterpolator::Linear) return std::make_shared<LinearPathInterpolator>(a, b);
            return std::make_shared<SmoothPathInterpolator>(a, b);
        }
        case PathInterpolator::Parametric: {
            Expression expression = make_expression(stream, error);
            if (error.failed()) return nullptr;
            double scaling = stream.read_double();
            double offset = stream.read_double();
            if (stream.truncated(error)) return nullptr;
            auto interpolator = std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
            // The flag can be read only once the profile exists, so the object is built first and
            // simply discarded when its expression does not have the required shape.
            if (!interpolator->valid) {
                error.error(parametric_interpolator_message);
                return nullptr;
            }
            return interpolator;
        }
        case PathInterpolator::Slice: {
            // This bounds the recursion by the budget and not by what the stream contains. With
            // depth_left at 1, a slice around a plain profile is read, since the base gets a
            // budget of 0 and only a slice needs more. A second slice inside it arrives with 0 and
            // is refused.
            if (depth_left == 0) {
                error.error(slice_depth_message);
                return nullptr;
            }
            // The base record sits between the slice's kind byte and its limits, so it must be
            // read completely before the two doubles. The error test that follows must stay ahead
            // of base->clone(), because a failed read returns an empty pointer.
            std::shared_ptr<PathInterpolator> base = read_interpolator(stream, error, depth_left - 1);
            if (error.failed()) return nullptr;
            double a = stream.read_double();
            double b = stream.read_double();
            if (stream.truncated(error)) return nullptr;
            return make_slice_interpolator(base->clone(), a, b, error);
        }
        default:
            error.error(interpolator_kind_message);
            return nullptr;
    }
}

}  // namespace

// Native records

void write_expression_block(ByteBuffer& out, const Expression& expression) { write_expression_body(out, expression); }

// The profile must not be null if the record is to be read back: a null pointer writes no bytes at
// all, while read_interpolator expects at least a kind byte.
void write_path_interpolator(ByteBuffer& out, const PathInterpolator* interpolator) {
    // Slices are written iteratively from the outside in: each one's record is its kind byte,
    // then its base's record, then its limits.
    std::vector<const SlicePathInterpolator*> slices;
    // Walks inward, writing one kind byte per slice and remembering the slices in outer to inner
    // order. Afterwards the pointer stands on the innermost profile, the one that is not a slice.
    while (interpolator && interpolator->kind == PathInterpolator::Slice) {
        auto* slice = static_cast<const SlicePathInterpolator*>(interpolator);
        write_byte(out, PathInterpolator::Slice);
        slices.push_back(slice);
        interpolator = slice->base.get();
    }
    if (interpolator) {
        // The numeric value of the enumerator is what gets stored, and read_interpolator switches
        // on the same number. Reordering the enumerators would therefore change how existing
        // records are read.
        write_byte(out, static_cast<uint8_t>(interpolator->kind));
        switch (interpolator->kind) {
            case PathInterpolator::Constant:
                write_double(out, static_cast<const ConstantPathInterpolator*>(interpolator)->value);
                break;
            case PathInterpolator::Linear:
            case PathInterpolator::Smooth: {
                // Both kinds are reached through EndValuesPathInterpolator, which holds the two
                // values, so a single cast serves linear and smooth profiles.
                auto* p = static_cast<const EndValuesPathInterpolator*>(interpolator);
                write_double(out, p->values[0]);
                write_double(out, p->values[1]);
                break;
            }
            case PathInterpolator::Parametric: {
                auto* p = static_cast<const ParametricPathInterpolator*>(interpolator);
                write_expression_block(out, p->expression);
                write_double(out, p->scaling);
                write_double(out, p->offset);
                break;
            }
            default:
                break;
        }
    }
    // The limits go out from the innermost slice to the outermost, because the recursive reader
    // picks up a slice's limits only after its base has returned. For an outer slice (0, 0.5)
    // around an inner slice (0.25, 1), the bytes are two slice kinds, the inner profile, then
    // 0.25, 1, and finally 0, 0.5.
    for (auto slice = slices.rbegin(); slice != slices.rend(); ++slice) {
        write_double(out, (*slice)->limits[0]);
        write_double(out, (*slice)->limits[1]);
    }
}

// Starts a fresh depth budget for each call, so the width and the offset of a section may each
// nest up to max_slice_depth slices.
std::shared_ptr<PathInterpolator> read_path_interpolator(KvxStream& stream, ErrorHandler& error) {
    return read_interpolator(stream, error, max_slice_depth);
}

namespace {
// Writes the part common to all kinds first (kind, counts, width, offset) and then the fields of
// the one kind. No field has a name or a length of its own, so any change in order, number or type
// must be made in read_path_section as well.
void write_section(ByteBuffer& out, const PathSection& section) {
    write_byte(out, static_cast<uint8_t>(section.kind));
    write_varint(out, section.min_evals);
    write_varint(out, section.max_evals);
    write_path_interpolator(out, section.width.get());
    write_path_interpolator(out, section.offset.get());
    switch (section.kind) {
        case PathSection::Segment: {
            auto& s = static_cast<const SegmentPathSection&>(section);
            write_point_list(out, s.vertices);
            write_double(out, s.bevel_join_limit);
            write_byte(out, s.round_joins ? 1 : 0);
            break;
        }
        case PathSection::Arc: {
            auto& s = static_cast<const ArcPathSection&>(section);
            // This order is what read_path_section relies on when it indexes its array of nine: 0
            // and 1 are the endpoint delta, 2 and 3 the radius, 4 and 5 the center, 6 to 8 the
            // initial angle, final angle and rotation.
            for (double v : {s.endpoint_delta[0], s.endpoint_delta[1], s.radius[0], s.radius[1], s.center[0],
                             s.center[1], s.initial_angle, s.final_angle, s.rotation})
                write_double(out, v);
            break;
        }
        case PathSection::Euler: {
            auto& s = static_cast<const EulerPathSection&>(section);
            // The effective radius is cast to double because all elements of a braced list in a
            // range loop must have the same type. The reader turns this fifth value, v[4], back
            // into a 64-bit integer.
            for (double v : {s.endpoint_delta[0], s.endpoint_delta[1], s.origin[0], s.origin[1],
                             static_cast<double>(s.radius_eff), s.initial_angle, s.final_angle, s.euler_fraction})
                write_double(out, v);
            break;
        }
        case PathSection::Bezier:
            write_point_list(out, static_cast<const BezierPathSection&>(section).controls);
            break;
        case PathSection::Parametric: {
            auto& s = static_cast<const ParametricPathSection&>(section);
            write_expression_block(out, s.expression);
            write_double(out, s.origin[0]);
            write_double(out, s.origin[1]);
            write_double(out, s.rotation);
            write_double(out, s.scaling);
            write_byte(out, s.x_reflection ? 1 : 0);
            break;
        }
        default:
            break;
    }
}
}  // namespace

// Reads one section in the order write_section uses. It returns an empty pointer when a read or a
// check fails, and hands the finished section to the caller as its sole owner.
std::unique_ptr<PathSection> read_path_section(KvxStream& stream, ErrorHandler& error) {
    uint8_t kind = stream.read_byte();
    uint64_t min_count = stream.read_varint();
    uint64_t max_count = stream.read_varint();
    // Truncation is tested first, so the range check only judges counts that were really read.
    // Both tests must pass before the casts to 32 bits below.
    if (stream.truncated(error) || !evals_acceptable(min_count, max_count, error)) return nullptr;
    auto min_evals = static_cast<uint32_t>(min_count);
    auto max_evals = static_cast<uint32_t>(max_count);
    // The profiles come before the fields of the kind, so they are read before the kind is
    // examined. A record with an unknown kind is therefore refused only after its two profiles
    // have been read.
    std::shared_ptr<PathInterpolator> width = read_path_interpolator(stream, error);
    if (error.failed()) return nullptr;
    std::shared_ptr<PathInterpolator> offset = read_path_interpolator(stream, error);
    if (error.failed()) return nullptr;
    std::unique_ptr<PathSection> section;
    switch (kind) {
        case PathSection::Segment: {
            Ring vertices = read_point_list(stream, error);
            if (error.failed()) return nullptr;
            double limit = stream.read_double();
            bool round_joins = stream.read_byte() != 0;
            if (stream.truncated(error)) return nullptr;
            // A short vertex list is an error here and ends the reading of the whole path, whereas
            // section_from_json only warns and leaves the section out. The Bezier case below
            // differs from its JSON counterpart in the same way.
            if (vertices.size() < 2) {
                error.error(segment_count_message);
                return nullptr;
            }
            section = std::make_unique<SegmentPathSection>(std::move(vertices), limit, round_joins, min_evals,
                                                           max_evals, std::move(width), std::move(offset));
            break;
        }
        case PathSection::Arc: {
            double v[9];
            // The nine values are read unconditionally and tested once after the loop. No section
            // is built from them until that test has passed.
            for (double& value : v) value = stream.read_double();
            if (stream.truncated(error)) return nullptr;
            section = std::make_unique<ArcPathSection>(RealVec2{v[0], v[1]}, RealVec2{v[2], v[3]},
                                                       RealVec2{v[4], v[5]}, v[6], v[7], v[8], min_evals, max_evals,
                                                       std::move(width), std::move(offset));
            break;
        }
        case PathSection::Euler: {
            double v[8];
            for (double& value : v) value = stream.read_double();
            if (stream.truncated(error)) return nullptr;
            // The constructor receives the error handler because it can refuse its angles. It
            // still yields an object in that case, so the refusal is noticed only by the error
            // test at the end of this function.
            section = std::make_unique<EulerPathSection>(RealVec2{v[0], v[1]}, RealVec2{v[2], v[3]},
                                                         truncate_to_int64(v[4]), v[5], v[6], v[7], min_evals,
                                                         max_evals, std::move(width), std::move(offset), error);
            break;
        }
        case PathSection::Bezier: {
            Ring controls = read_point_list(stream, error);
            if (error.failed()) return nullptr;
            if (stream.truncated(error)) return nullptr;
            if (controls.size() < 3) {
                error.error(bezier_count_message);
                return nullptr;
            }
            section = std::make_unique<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                          std::move(offset));
            break;
        }
        case PathSection::Parametric: {
            Expression expression = make_expression(stream, error);
            if (error.failed()) return nullptr;
            double x = stream.read_double();
            double y = stream.read_double();
            double rotation = stream.read_double();
            double scaling = stream.read_double();
            bool x_reflection = stream.read_byte() != 0;
            if (stream.truncated(error)) return nullptr;
            // Unlike the parametric profile, the section's valid flag is not tested in this case;
            // section_acceptable does that below, together with the finite test of rotation and
            // scaling.
            section = std::make_unique<ParametricPathSection>(expression, RealVec2{x, y}, rotation, scaling,
                                                              x_reflection, min_evals, max_evals, std::move(width),
                                                              std::move(offset));
            break;
        }
        default:
            error.error(section_kind_message);
            return nullptr;
    }
    // The common exit for every kind that was built. The error test comes first to catch a refusal
    // by the Euler constructor, then the shared checks run on the finished section. On failure the
    // unique pointer releases the section.
    if (error.failed() || !section_acceptable(*section, error)) return nullptr;
    return section;
}

// Writes the common base, the flag byte, the end state, the optional cap extensions, and then the
// counted sections. read_kvx consumes exactly this sequence.
void Path::write_record(KvxStream& stream, ByteBuffer& out, ErrorHandler& error) const {
    stream.write_base(out, *this, path_version, error);
    const Path& p = *this;
    uint8_t flags = 0;
    if (p.scale_profile) flags |= ScaleProfile;
    if (p.round_caps[0]) flags |= RoundStart;
    if (p.round_caps[1]) flags |= RoundEnd;
    // One nonzero extension is enough to store both: (0, 5) sets the bit and writes 0 and 5, while
    // (0, 0) leaves the bit clear and writes neither. The bit must be settled before the flag byte
    // goes out, since the reader needs it to know whether the doubles are there.
    if (p.cap_extensions[0] != 0.0 || p.cap_extensions[1] != 0.0) flags |= HasCapExtensions;
    write_byte(out, flags);
    write_signed_varint(out, p.end_position[0]);
    write_signed_varint(out, p.end_position[1]);
    write_signed_varint(out, p.end_width);
    write_signed_varint(out, p.end_offset);
    if (flags & HasCapExtensions) {
        write_double(out, p.cap_extensions[0]);
        write_double(out, p.cap_extensions[1]);
    }
    // The count precedes the sections because they carry no end marker.
    write_varint(out, p.path_sections.size());
    for (const auto& section : p.path_sections) write_section(out, *section);
}

// Builds a path with neutral values and overwrites them field by field. The first failure drops
// the partly filled path and returns an empty pointer, so the caller does not receive half a path.
std::shared_ptr<Path> Path::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto path = std::make_shared<Path>(IntVec2{0, 0}, 0, 0, RealVec2{0.0, 0.0}, false, false, false);
    if (!stream.read_base(PathTag, path_version, path->properties, error)) return nullptr;
    uint8_t flags = stream.read_byte();
    // Each bit is picked out separately, so a bit with no enumerator is ignored.
    path->scale_profile = (flags & ScaleProfile) != 0;
    path->round_caps[0] = (flags & RoundStart) != 0;
    path->round_caps[1] = (flags & RoundEnd) != 0;
    path->end_position[0] = stream.read_signed_varint();
    path->end_position[1] = stream.read_signed_varint();
    path->end_width = stream.read_signed_varint();
    path->end_offset = stream.read_signed_varint();
    // When the bit is clear nothing is read, and the zeros given to the constructor remain, which
    // is the case in which write_record omits the values.
    if (flags & HasCapExtensions) {
        path->cap_extensions[0] = stream.read_double();
        path->cap_extensions[1] = stream.read_double();
    }
    uint64_t count = stream.read_varint();
    // One truncation test covers all reads since the flag byte. It comes before the count is used
    // and before the extensions are judged.
    if (stream.truncated(error) || !caps_acceptable(*path, error)) return nullptr;
    // Tells check_count the fewest bytes a section can take: 1000 sections need at least 5000
    // bytes. The call must precede reserve, so that a refused count does not lead to an
    // allocation.
    if (!stream.check_count(count, min_section_size, error)) return nullptr;
    path->path_sections.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        std::unique_ptr<PathSection> section = read_path_section(stream, error);
        // Sections follow one another without separators, so after a failed one the start of the
        // next is unknown. Reading stops here, where the JSON reader can go on to the next item.
        if (!section || error.failed()) return nullptr;
        path->path_sections.push_back(std::move(section));
    }
    if (error.failed()) return nullptr;
    return path;
}

// JSON records

namespace {

// A stored evaluation count; negative values read as their 64-bit two's complement, which the
// range check then refuses.
uint64_t json_to_count(const nlohmann::json& value) {
    // Booleans are accepted as counts of 1 or 0. The unsigned branch keeps large values exact, and
    // the rest goes through a signed conversion: -1 becomes 18446744073709551615, far above the
    // 32-bit limit that evals_acceptable enforces.
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    return static_cast<uint64_t>(json_to_int64(value));
}

nlohmann::json pair(double a, double b) { return nlohmann::json::array({a, b}); }

// Elements past the second are ignored. With fewer than two, at() throws a JSON exception, as it
// does for a missing key elsewhere in these readers; nothing here catches it, so it passes out of
// Path::from_json to its caller.
RealVec2 real_pair(const nlohmann::json& value) { return {json_to_double(value.at(0)), json_to_double(value.at(1))}; }

// The JSON counterpart of read_interpolator, with the same depth budget and the same messages.
// Fields are found by name, so their order in the document does not matter.
std::shared_ptr<PathInterpolator> interpolator_from_json(const nlohmann::json& value, ErrorHandler& error,
                                                         uint32_t depth_left) {
    std::string variant = value.at("variant").get<std::string>();
    if (variant == "constant")
        return std::make_shared<ConstantPathInterpolator>(truncate_to_int64(value.at("value").get<double>()));
    if (variant == "linear" || variant == "smooth") {
        RealVec2 values = real_pair(value.at("values"));
        if (variant == "linear") return std::make_shared<LinearPathInterpolator>(values[0], values[1]);
        return std::make_shared<SmoothPathInterpolator>(values[0], values[1]);
    }
    if (variant == "parametric") {
        Expression expression;
        expression_entries_from_json(value.at("expression"), expression);
        // The entries are compiled before the profile is built from them, and the valid flag is
        // read only afterwards.
        expression.compile(error);
        double scaling = json_to_double(value.at("scaling"));
        double offset = json_to_double(value.at("offset"));
        auto interpolator = std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
        if (!interpolator->valid) {
            error.error(parametric_interpolator_message);
            return nullptr;
        }
        return interpolator;
    }
    if (variant == "slice") {
        if (depth_left == 0) {
            error.error(slice_depth_message);
            return nullptr;
        }
        std::shared_ptr<PathInterpolator> base = interpolator_from_json(value.at("base"), error, depth_left - 1);
        // Tests the pointer and not error.failed(), because the handler may already hold an error
        // from an earlier section: Path::from_json carries on after a bad one, and that must not
        // make later profiles look broken.
        if (!base) return nullptr;
        RealVec2 limits = real_pair(value.at("limits"));
        return make_slice_interpolator(base->clone(), limits[0], limits[1], error);
    }
    error.error("Invalid interpolator type: " + variant);
    return nullptr;
}

// The warning for a stored section too short to build: the document still loads without it.
std::string dropped_section_message(const char* kind, const std::string& path, const char* reason) {
    // For a segment of the path named "path 'p1'" this gives: A segment section of path 'p1' has
    // fewer than 2 distinct vertices and was dropped.
    return std::string("A ") + kind + " section of " + path + " has " + reason + " and was dropped.";
}

// The path being read, as warnings name it: by its id when it is a stored object of its own,
// else as a path inside the stored object being read.
std::string stored_path_name(const nlohmann::json& value, const Store& store) {
    const std::string& id = store.loading_id();
    // An empty id means no stored object can be named, so the warning stays general. With id 'c1',
    // the result is "path 'c1'" if the value is that object itself, and "a path in stored object
    // 'c1'" if it lies inside it.
    if (id.empty()) return "a path";
    if (store.loading_itself(value)) return "path '" + id + "'";
    return "a path in stored object '" + id + "'";
}

// One section of "path_sections", or an empty pointer (after reporting why). `path` names the
// path in warnings.
std::unique_ptr<PathSection> section_from_json(const nlohmann::json& value, ErrorHandler& error,
                                               const std::string& path) {
    std::string variant = value.at("variant").get<std::string>();
    uint64_t min_count = json_to_count(value.at("min_evals"));
    uint64_t max_count = json_to_count(value.at("max_evals"));
    if (!evals_acceptable(min_count, max_count, error)) return nullptr;
    auto min_evals = static_cast<uint32_t>(min_count);
    auto max_evals = static_cast<uint32_t>(max_count);
    std::shared_ptr<PathInterpolator> width = path_interpolator_from_json(value.at("width"), error);
    if (!width) return nullptr;
    std::shared_ptr<PathInterpolator> offset = path_interpolator_from_json(value.at("offset"), error);
    if (!offset) return nullptr;
    if (variant == "segment") {
        Ring vertices = point_list_from_json(value.at("vertices"));
        // Repeats are removed before counting, so the limit applies to distinct vertices: (5, 5),
        // (5, 5) shrinks to one point and the section is dropped, even though two were stored.
        remove_repeated_points(vertices);
        if (vertices.size() < 2) {
            error.warning(dropped_section_message("segment", path, "fewer than 2 distinct vertices"));
            return nullptr;
        }
        double limit = json_to_double(value.at("bevel_join_limit"));
        bool round_joins = bool_from_json(value.at("round_joins"));
        return std::make_unique<SegmentPathSection>(std::move(vertices), limit, round_joins, min_evals, max_evals,
                                                    std::move(width), std::move(offset));
    }
    if (variant == "arc") {
        RealVec2 radius = real_pair(value.at("radius"));
        RealVec2 center = real_pair(value.at("center"));
        RealVec2 delta = real_pair(value.at("endpoint_delta"));
        double a0 = json_to_double(value.at("initial_angle"));
        double a1 = json_to_double(value.at("final_angle"));
        double rotation = json_to_double(value.at("rotation"));
        // The constructor takes delta, radius, center, not the order in which they are read above.
        // All three have the same type, so a swap would compile without complaint.
        return std::make_unique<ArcPathSection>(delta, radius, center, a0, a1, rotation, min_evals, max_evals,
                                                std::move(width), std::move(offset));
    }
    if (variant == "euler") {
        // The radius is read as an integer, matching path_section_to_json, which writes it without
        // the detour through double that the native record takes.
        int64_t radius = json_to_int64(value.at("radius_eff"));
        RealVec2 origin = real_pair(value.at("origin"));
        RealVec2 delta = real_pair(value.at("endpoint_delta"));
        double a0 = json_to_double(value.at("initial_angle"));
        double a1 = json_to_double(value.at("final_angle"));
        double fraction = json_to_double(value.at("euler_fraction"));
        return std::make_unique<EulerPathSection>(delta, origin, radius, a0, a1, fraction, min_evals, max_evals,
                                                  std::move(width), std::move(offset), error);
    }
    if (variant == "bezier") {
        // Control points as stored: a repeated control changes the curve.
        Ring controls = point_list_from_json(value.at("controls"));
        if (controls.size() < 3) {
            error.warning(dropped_section_message("Bezier", path, "fewer than 3 control points"));
            return nullptr;
        }
        return std::make_unique<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                   std::move(offset));
    }
    if (variant == "parametric") {
        Expression expression;
        expression_entries_from_json(value.at("expression"), expression);
        expression.compile(error);
        RealVec2 origin = real_pair(value.at("origin"));
        double rotation = json_to_double(value.at("rotation"));
        double scaling = json_to_double(value.at("scaling"));
        bool x_reflection = bool_from_json(value.at("x_reflection"));
        auto section = std::make_unique<ParametricPathSection>(expression, origin, rotation, scaling, x_reflection,
                                                               min_evals, max_evals, std::move(width),
                                                               std::move(offset));
        // Only the shape of the expression is settled here. Path::from_json then passes the
        // section to section_acceptable, which adds the finite test of rotation and scaling.
        if (!section->valid) {
            error.error(parametric_section_message);
            return nullptr;
        }
        return section;
    }
    error.error("Invalid section variant: " + variant);
    return nullptr;
}

}  // namespace

// The inverse of path_interpolator_from_json. A null pointer yields a JSON null, since the result
// is then not assigned.
nlohmann::json path_interpolator_to_json(const PathInterpolator* interpolator) {
    // Iterative over chains of slices: the innermost profile first, then each slice around it.
    std::vector<const SlicePathInterpolator*> slices;
    while (interpolator && interpolator->kind == PathInterpolator::Slice) {
        auto* slice = static_cast<const SlicePathInterpolator*>(interpolator);
        slices.push_back(slice);
        interpolator = slice->base.get();
    }
    nlohmann::json result;
    if (interpolator) {
        switch (interpolator->kind) {
            case PathInterpolator::Constant:
                result = {{"variant", "constant"},
                          {"value", static_cast<const ConstantPathInterpolator*>(interpolator)->value}};
                break;
            case PathInterpolator::Linear:
            case PathInterpolator::Smooth: {
                auto* p = static_cast<const EndValuesPathInterpolator*>(interpolator);
                result = {{"variant", p->kind == PathInterpolator::Linear ? "linear" : "smooth"},
                          {"values", pair(p->values[0], p->values[1])}};
                break;
            }
            case PathInterpolator::Parametric: {
                auto* p = static_cast<const ParametricPathInterpolator*>(interpolator);
                nlohmann::json expression;
                expression_entries_to_json(expression, p->expression);
                result = {{"variant", "parametric"},
                          {"expression", std::move(expression)},
                          {"scaling", p->scaling},
                          {"offset", p->offset}};
                break;
            }
            default:
                break;
        }
    }
    // The slices were collected from outer to inner, so going backwards wraps the innermost
    // profile first. A constant inside slice B inside slice A becomes B around the constant, then
    // A around that.
    for (auto slice = slices.rbegin(); slice != slices.rend(); ++slice) {
        nlohmann::json outer = {{"variant", "slice"},
                                {"base", std::move(result)},
                                {"limits", pair((*slice)->limits[0], (*slice)->limits[1])}};
        // The new object is built in its own variable because it takes over the old result as its
        // "base"; only then does it become the result for the next slice out.
        result = std::move(outer);
    }
    return result;
}

std::shared_ptr<PathInterpolator> path_interpolator_from_json(const nlohmann::json& value, ErrorHandler& error) {
    return interpolator_from_json(value, error, max_slice_depth);
}

// The section must not be null, as its kind is read at once. An unknown kind gives a JSON null
// without counts or profiles.
nlohmann::json path_section_to_json(const PathSection* section) {
    nlohmann::json result;
    switch (section->kind) {
        case PathSection::Segment: {
            auto* s = static_cast<const SegmentPathSection*>(section);
            result = {{"variant", "segment"},
                      {"vertices", point_list_to_json(s->vertices)},
                      {"bevel_join_limit", s->bevel_join_limit},
                      {"round_joins", s->round_joins ? 1 : 0}};
            break;
        }
        case PathSection::Arc: {
            auto* s = static_cast<const ArcPathSection*>(section);
            result = {{"variant", "arc"},
                      {"radius", pair(s->radius[0], s->radius[1])},
                      {"center", pair(s->center[0], s->center[1])},
                      {"endpoint_delta", pair(s->endpoint_delta[0], s->endpoint_delta[1])},
                      {"initial_angle", s->initial_angle},
                      {"final_angle", s->final_angle},
                      {"rotation", s->rotation}};
            break;
        }
        case PathSection::Euler: {
            auto* s = static_cast<const EulerPathSection*>(section);
            result = {{"variant", "euler"},
                      {"radius_eff", s->radius_eff},
                      {"origin", pair(s->origin[0], s->origin[1])},
                      {"endpoint_delta", pair(s->endpoint_delta[0], s->endpoint_delta[1])},
                      {"initial_angle", s->initial_angle},
                      {"final_angle", s->final_angle},
                      {"euler_fraction", s->euler_fraction}};
            break;
        }
        case PathSection::Bezier:
            result = {{"variant", "bezier"},
                      {"controls", point_list_to_json(static_cast<const BezierPathSection*>(section)->controls)}};
            break;
        case PathSection::Parametric: {
            auto* s = static_cast<const ParametricPathSection*>(section);
            nlohmann::json expression;
            expression_entries_to_json(expression, s->expression);
            result = {{"variant", "parametric"},
                      {"expression", std::move(expression)},
                      {"origin", pair(s->origin[0], s->origin[1])},
                      {"rotation", s->rotation},
                      {"scaling", s->scaling},
                      {"x_reflection", s->x_reflection ? 1 : 0}};
            break;
        }
        default:
            return nullptr;
    }
    // The common fields must be added after the switch, because each case assigns a whole new
    // object to result and would wipe out anything set earlier.
    result["min_evals"] = section->min_evals;
    result["max_evals"] = section->max_evals;
    result["width"] = path_interpolator_to_json(section->width.get());
    result["offset"] = path_interpolator_to_json(section->offset.get());
    return result;
}

// Unlike the native record, this one has no optional fields: cap extensions are written even when
// both are zero. from_json fetches these keys with at(), so leaving one out here would make
// reading throw.
nlohmann::json Path::json_record(Store&, ErrorHandler&) const {
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& section : path_sections) sections.push_back(path_section_to_json(section.get()));
    return {{"type", int(PathTag)},
            {"type_version", "0.0"},
            {"scale_profile", scale_profile ? 1 : 0},
            {"round_caps", nlohmann::json::array({round_caps[0] ? 1 : 0, round_caps[1] ? 1 : 0})},
            {"cap_extensions", pair(cap_extensions[0], cap_extensions[1])},
            {"end_position", nlohmann::json::array({end_position[0], end_position[1]})},
            {"end_width", end_width},
            {"end_offset", end_offset},
            {"path_sections", std::move(sections)},
            {"properties", Properties::to_json(properties)}};
}

// Fills a neutral path from named fields. A wrong type or cap extensions that are not finite
// return an empty pointer; a bad section does not, so the caller has to consult the error handler
// as well as the pointer.
std::shared_ptr<Path> Path::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, PathTag, error)) return nullptr;
    auto path = std::make_shared<Path>(IntVec2{0, 0}, 0, 0, RealVec2{0.0, 0.0}, false, false, false);
    path->scale_profile = bool_from_json(value.at("scale_profile"));
    const nlohmann::json& caps = value.at("round_caps");
    path->round_caps[0] = bool_from_json(caps.at(0));
    path->round_caps[1] = bool_from_json(caps.at(1));
    const nlohmann::json& extensions = value.at("cap_extensions");
    path->cap_extensions[0] = json_to_double(extensions.at(0));
    path->cap_extensions[1] = json_to_double(extensions.at(1));
    if (!caps_acceptable(*path, error)) return nullptr;
    path->end_position = json_to_int_pair(value.at("end_position"));
    path->end_width = json_to_int64(value.at("end_width"));
    path->end_offset = json_to_int64(value.at("end_offset"));
    const nlohmann::json& sections = value.at("path_sections");
    // If "path_sections" is present but is not an array, the path is left with no sections.
    if (sections.is_array()) {
        const std::string name = stored_path_name(value, store);
        for (const nlohmann::json& item : sections) {
            std::unique_ptr<PathSection> section = section_from_json(item, error, name);
            // A section that was dropped or refused is skipped and the loop goes on, so one pass
            // can report several problems. The sections kept retain their stored order.
            if (section && section_acceptable(*section, error)) path->path_sections.push_back(std::move(section));
        }
    }
    read_json_properties(value, path->properties, error);
    return path;
}

}  // namespace velt
