// Legacy records of paths, planar and 3D structures and ports, read from small files written
// here byte by byte. Referenced media and port specifications are placed in the stream's table
// beforehand, so these records are read on their own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "geometry/circle.h"
#include "geometry/path.h"
#include "geometry/path_section_curves.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "hierarchy/port.h"
#include "solid/port3d.h"
#include "solid/structure3d.h"
#include "store/kvx6_stream.h"
#include "technology/medium.h"
#include "technology/port_spec.h"
#include "kvx6_bytes.h"

namespace test_kvx6_shapes {

using namespace velt;
using test_support::Kvx6Bytes;

namespace {

using Write = std::function<void(Kvx6Bytes&)>;

// Locations the table holds objects for before any record is read.
constexpr uint64_t medium_location = 1;
// The three held locations are offsets inside the file signature. The header takes 30 bytes with
// the default grid and tolerance, so the first record starts at 30 and can never share a location
// with a held object.
constexpr uint64_t other_medium_location = 2;
constexpr uint64_t spec_location = 3;

// A legacy file whose records are appended in order and found by their locations.
class LegacyFile {
  public:
    explicit LegacyFile(uint16_t version) : bytes(version) {}

    // Appends a record of `kind` written by `body`; returns its location.
    uint64_t add(uint8_t kind, const Write& body) {
        // The returned location is that of the kind byte, which is what other records store to
        // refer to this one. A record must therefore be added after those it refers to, for
        // example a face before its extrusion.
        uint64_t location = bytes.here();
        bytes.byte(kind);
        body(bytes);
        return location;
    }

    // The stream over the finished file, with two media and a port specification held.
    std::unique_ptr<Kvx6Stream> open(ErrorHandler& error) {
        // `finish()` works on a copy, so `bytes` is left as it was. The objects are held right
        // after construction, before any caller can read a record that refers to them.
        auto stream = std::make_unique<Kvx6Stream>(bytes.finish(), 0, error);
        hold(*stream, medium_location, Kvx6Stream::MediumKind, medium);
        hold(*stream, other_medium_location, Kvx6Stream::MediumKind, other_medium);
        hold(*stream, spec_location, Kvx6Stream::PortSpecKind, spec);
        return stream;
    }

    // Public so that `stream_at` can measure where a body ends before the tables are appended.
    Kvx6Bytes bytes;
    // Tests compare these pointers with the ones found in the objects read, which shows that a
    // reference was resolved through the table and not by building a new medium.
    std::shared_ptr<Medium> medium = std::make_shared<Medium>();
    std::shared_ptr<Medium> other_medium = std::make_shared<Medium>();
    std::shared_ptr<PortSpec> spec = std::make_shared<PortSpec>();

  private:
    static void hold(Kvx6Stream& stream, uint64_t location, uint8_t kind, std::shared_ptr<void> object) {
        // The object is passed as a void pointer, so `kind` is the only statement of its real
        // type. It must match the class, since nothing here would notice a wrong pairing.
        Kvx6Stream::TableEntry& entry = stream.table[location];
        entry.kind = kind;
        entry.object = std::move(object);
    }
};

struct GridGuard {
    // The member is initialised before the constructor body runs, so it captures the configuration
    // before the grid changes. The destructor restores it even when a failing ASSERT leaves the
    // test early; otherwise the changed grid would leak into later tests.
    Config saved = config;
    explicit GridGuard(int64_t grid) { config.grid = grid; }
    ~GridGuard() { config = saved; }
};

// Reads the one record of `kind` that `body` writes in a file of `version`.
template <uint8_t K>
auto read_record(uint16_t version, const Write& body, ErrorHandler& error) {
    LegacyFile file(version);
    uint64_t location = file.add(K, body);
    auto stream = file.open(error);
    // Checked between opening and reading, so that an error seen by the caller afterwards comes
    // from the record and not from the header or tables.
    EXPECT_FALSE(error.failed()) << error.message;
    return stream->read<K>(error, location);
}

// A sub-record written on its own after a dummy kind byte: the stream placed at its start.
std::unique_ptr<Kvx6Stream> stream_at(uint16_t version, const Write& body, uint64_t& start, uint64_t& end,
                                      ErrorHandler& error) {
    LegacyFile file(version);
    // `add` returns the location of the dummy kind byte, hence the + 1. For a lone constant
    // profile the kind byte is at 30, `start` is 31 and, with 9 bytes written, `end` is 40. The
    // file tables begin at `end`, so reading too far would not fail by itself; callers compare the
    // position with `end` to notice it.
    start = file.add(0, body) + 1;
    end = file.bytes.here();
    auto stream = file.open(error);
    // The seek comes after opening, so the position does not depend on where the constructor left
    // the stream.
    stream->input.seek(start);
    return stream;
}

void points(Kvx6Bytes& b, const std::vector<IntVec2>& list) {
    b.unsigned_varint(list.size());
    // Each point is written as a step from the one before, and the first as a step from the
    // origin. The list (0, 0), (100, 0), (100, 100) becomes 0 0, 100 0, 0 100.
    IntVec2 last{0, 0};
    for (const IntVec2& p : list) {
        b.signed_varint(p[0] - last[0]).signed_varint(p[1] - last[1]);
        last = p;
    }
}

void reals(Kvx6Bytes& b, std::initializer_list<double> values) {
    // No count is written, so the number of values must be exactly what the reader expects at that
    // place.
    for (double v : values) b.real(v);
}

Write constant(double value) {
    // The profile writers return closures that run later, inside `section` or `stream_at`. They
    // capture by value because the parameters are gone by then. A constant takes 9 bytes, the
    // linear and smooth profiles 17 each.
    return [=](Kvx6Bytes& b) { b.byte(0).real(value); };
}
Write linear(double a, double c) {
    return [=](Kvx6Bytes& b) { b.byte(1).real(a).real(c); };
}
Write smooth(double a, double c) {
    return [=](Kvx6Bytes& b) { b.byte(2).real(a).real(c); };
}

// One-parameter expression "u" with the given named expressions.
void expression(Kvx6Bytes& b, const std::vector<std::pair<std::string, std::string>>& entries) {
    // One parameter, then the number of named expressions. Each entry is its name, its text and a
    // real that is written as zero throughout these tests.
    b.unsigned_varint(1).string("u").unsigned_varint(entries.size());
    for (const auto& [name, text] : entries) b.string(name).string(text).real(0.0);
}

// Section: kind, counts from version 6, width and offset profiles, then `fields`.
Write section(uint16_t version, uint8_t kind, const Write& width, const Write& offset, const Write& fields,
              uint64_t min_evals = 0, uint64_t max_evals = 1000) {
    return [=](Kvx6Bytes& b) {
        b.byte(kind);
        // Below version 6 the two counts passed in are ignored and take no bytes; the reader would
        // otherwise take the first of them for the kind of the width profile. The defaults 0 and
        // 1000 apply to each caller that does not give its own.
        if (version >= 6) b.unsigned_varint(min_evals).unsigned_varint(max_evals);
        width(b);
        offset(b);
        fields(b);
    };
}

Write segment_fields(const std::vector<IntVec2>& vertices, bool round_joins = false) {
    return [=](Kvx6Bytes& b) {
        // Vertices, one real and the join flag as a byte of 0 or 1. An empty list is possible here
        // and gives just a zero count, which the error cases use.
        points(b, vertices);
        b.real(0.5).byte(round_joins ? 1 : 0);
    };
}

// Structure kind 3 and a path body holding `sections`.
Write path_body(uint8_t flags, const std::vector<Write>& sections) {
    return [=](Kvx6Bytes& b) {
        // After the structure kind and flags come the end position (100, -200), the end width 50
        // and the end offset 0. They are stored values and deliberately differ from what the
        // sections in these tests would lead to.
        b.byte(3).byte(flags).signed_varint(100).signed_varint(-200).signed_varint(50).signed_varint(0);
        // Only flag bit 1 brings extra bytes, the two cap extensions. Bits 2, 4 and 8 carry their
        // whole meaning in the flag byte, so the section count follows directly.
        if (flags & 1) reals(b, {10.0, 20.0});
        b.unsigned_varint(sections.size());
        for (const Write& s : sections) s(b);
        b.header_without_properties();
    };
}

std::shared_ptr<Path> read_path(uint16_t version, const Write& body, ErrorHandler& error) {
    // The cast is unchecked, so `body` must write structure kind 3. A null result passes through
    // the cast and stays null.
    return std::static_pointer_cast<Path>(read_record<Kvx6Stream::StructureKind>(version, body, error));
}

std::shared_ptr<PathSection> only_section(uint16_t version, const Write& s, ErrorHandler& error) {
    std::shared_ptr<Path> path = read_path(version, path_body(0, {s}), error);
    // Null covers two outcomes: the path was refused, or its section was dropped with a warning.
    // Callers assert on the result before they use it.
    if (!path || path->path_sections.size() != 1) return nullptr;
    return std::move(path->path_sections[0]);
}

Write square_face() {
    return [](Kvx6Bytes& b) {
        // Rectangle of 100 by 100 centred at the origin. Flag byte 0 means that no rotation is
        // stored, so the header follows the size at once.
        b.byte(0).byte(0).signed_varint(0).signed_varint(0).signed_varint(100).signed_varint(100);
        b.header_without_properties();
    };
}

}  // namespace

TEST(Kvx6PathRecords, InterpolatorsKeepTheirValuesAndBudgets) {
    struct Case {
        Write record;
        int32_t kind;
        double first;
        uint32_t min_evals;
    };
    Write slice_of_slice = [](Kvx6Bytes& b) {
        // Two slice kinds nest around one linear profile, and the limits follow from the inside
        // out: 0 to 0.5 belongs to the inner slice, 0.5 to 1 to the outer. The outer slice is the
        // one returned, so its first limit is 0.5 and its depth 2.
        b.byte(4).byte(4);
        linear(1, 5)(b);
        reals(b, {0.0, 0.5, 0.5, 1.0});
    };
    // Constants are cut toward zero: 12.9 gives 12, -2.5 gives -2 and -0.7 gives 0, where rounding
    // down would give -3 and -1 for the last two. The minimum evaluations are 1 for a constant, 2
    // for linear and 5 for smooth; the slice reports the 2 of the linear profile it wraps.
    const Case cases[] = {
        {constant(12.9), PathInterpolator::Constant, 12.0, 1},
        {constant(-2.5), PathInterpolator::Constant, -2.0, 1},
        {constant(-0.7), PathInterpolator::Constant, 0.0, 1},
        {linear(3, 7), PathInterpolator::Linear, 3.0, 2},
        {smooth(4, 8), PathInterpolator::Smooth, 4.0, 5},
        {slice_of_slice, PathInterpolator::Slice, 0.5, 2},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        uint64_t start, end;
        auto stream = stream_at(5, c.record, start, end, error);
        std::shared_ptr<PathInterpolator> p = stream->read_path_interpolator(error);
        ASSERT_TRUE(p);
        EXPECT_FALSE(error.failed()) << error.message;
        EXPECT_EQ(p->kind, c.kind);
        EXPECT_EQ(p->min_evals, c.min_evals);
        EXPECT_EQ(stream->input.tell(), end);
        double first = 0.0;
        if (c.kind == PathInterpolator::Constant) first = static_cast<ConstantPathInterpolator&>(*p).value;
        if (c.kind == PathInterpolator::Linear) first = static_cast<LinearPathInterpolator&>(*p).values[0];
        if (c.kind == PathInterpolator::Smooth) first = static_cast<SmoothPathInterpolator&>(*p).values[0];
        if (c.kind == PathInterpolator::Slice) {
            auto& outer = static_cast<SlicePathInterpolator&>(*p);
            EXPECT_EQ(outer.depth, 2u);
            first = outer.limits[0];
        }
        EXPECT_EQ(first, c.first);
    }
}

TEST(Kvx6PathRecords, ParametricInterpolatorOffsetFromVersionFive) {
    for (uint16_t version : {4, 5}) {
        Write record = [=](Kvx6Bytes& b) {
            b.byte(3);
            expression(b, {{"w", "2 * u"}, {"dw", "2"}});
            b.real(3.0);
            // Version 4 stores the scaling alone, and the offset must then come out as 0. Reading
            // an offset there would swallow 8 of the 9 bytes of the constant that follows.
            if (version >= 5) b.real(7.0);
            constant(1)(b);  // what follows
        };
        ErrorHandler error;
        uint64_t start, end;
        auto stream = stream_at(version, record, start, end, error);
        auto p = std::static_pointer_cast<ParametricPathInterpolator>(stream->read_path_interpolator(error));
        ASSERT_FALSE(error.failed()) << error.message;
        EXPECT_TRUE(p->valid);
        EXPECT_EQ(p->scaling, 3.0);
        EXPECT_EQ(p->offset, version >= 5 ? 7.0 : 0.0);
        EXPECT_EQ(stream->read_path_interpolator(error)->kind, PathInterpolator::Constant);
        // The kind check above is not enough. The first byte of 7.0 in little-endian order is 0,
        // the kind of a constant, so a version 5 reader that skipped the offset would still report
        // a constant. It would stop 8 bytes short of `end`, which this comparison catches.
        EXPECT_EQ(stream->input.tell(), end);
    }
}

TEST(Kvx6PathRecords, UnknownKindsSubstituteAndReadNothingMore) {
    ErrorHandler error;
    uint64_t start, end;
    // Kind 9 is unknown and nothing tells how long its fields are, so the reader stops after the
    // kind byte and leaves the 7 unread. It still returns a profile, a constant of 0, so its
    // callers get no null pointer.
    auto stream = stream_at(6, [](Kvx6Bytes& b) { b.byte(9).byte(7); }, start, end, error);
    std::shared_ptr<PathInterpolator> p = stream->read_path_interpolator(error);
    EXPECT_EQ(error.message, "Unexpected PathInterpolator type: invalid or corrupted file.");
    ASSERT_EQ(p->kind, PathInterpolator::Constant);
    EXPECT_EQ(static_cast<ConstantPathInterpolator&>(*p).value, 0.0);
    EXPECT_EQ(stream->input.tell(), start + 1);

    // Section kind 7 after counts and two constant profiles.
    ErrorHandler section_error;
    stream = stream_at(6, section(6, 7, constant(3), constant(0), [](Kvx6Bytes&) {}, 50, 100), start, end,
                       section_error);
    std::shared_ptr<PathSection> s = stream->read_path_section(section_error);
    EXPECT_EQ(section_error.message, "Unexpected PathSection type: invalid or corrupted file.");
    EXPECT_EQ(stream->input.tell(), end);
    // The substitute is a segment from (0, 0) to (1, 1). The counts 50 and 100 are consumed but
    // not applied, as the 2 and 10000 below show, while the width profile that was read, 3, is
    // kept.
    ASSERT_EQ(s->kind, PathSection::Segment);
    auto& segment = static_cast<SegmentPathSection&>(*s);
    EXPECT_EQ(segment.vertices, (std::vector<IntVec2>{{0, 0}, {1, 1}}));
    EXPECT_EQ(segment.bevel_join_limit, -1e-30);
    EXPECT_FALSE(segment.round_joins);
    EXPECT_EQ(segment.size, 1.0);
    EXPECT_EQ(segment.min_evals, 2u);
    EXPECT_EQ(segment.max_evals, 10000u);
    EXPECT_EQ(static_cast<ConstantPathInterpolator&>(*segment.width).value, 3.0);
}

TEST(Kvx6PathRecords, SectionEvaluationCounts) {
    struct Case {
        uint16_t version;
        uint32_t min_evals, max_evals;
        std::vector<IntVec2> vertices;
        Write width, offset;
        uint32_t expected_min, expected_max;
    };
    const std::vector<IntVec2> two{{0, 0}, {100, 0}};
    const std::vector<IntVec2> three{{0, 0}, {100, 0}, {100, 100}};
    // A stored minimum above the maximum is not clamped: 20 with a maximum of 10 gives the
    // section's own minimum, 2. That minimum equals the vertex count times the larger profile
    // minimum: 2 * 1 = 2 for two vertices with constant profiles, and 3 * 5 = 15 for three
    // vertices with a linear width (2) and a smooth offset (5). Version 5 stores no counts, so the
    // maximum becomes 10000.
    const Case cases[] = {
        {5, 0, 0, two, constant(10), constant(0), 2, 10000},
        {6, 20, 10, two, constant(10), constant(0), 2, 10},
        {6, 20, 10000, two, constant(10), constant(0), 20, 10000},
        {6, 0, 10000, three, linear(1, 2), smooth(0, 1), 15, 10000},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        auto s = only_section(c.version,
                              section(c.version, 0, c.width, c.offset, segment_fields(c.vertices, true), c.min_evals,
                                      c.max_evals),
                              error);
        ASSERT_TRUE(s) << error.message;
        // The size of a segment section is its number of edges, one less than its vertices.
        EXPECT_EQ(s->size, double(c.vertices.size() - 1));
        EXPECT_EQ(s->min_evals, c.expected_min);
        EXPECT_EQ(s->max_evals, c.expected_max);
        EXPECT_TRUE(static_cast<SegmentPathSection&>(*s).round_joins);
    }
    // Counts are read at full width: one beyond 32 bits fails the path with the current reader's
    // text instead of being cut (2^32 + 20 would be read as 20), and the section is read to its
    // end, so the stream stays in step for the next record.
    const uint64_t beyond = (uint64_t(1) << 32) + 20;
    for (const auto& [min_evals, max_evals] : {std::pair<uint64_t, uint64_t>{beyond, 10000}, {0, beyond}}) {
        ErrorHandler error;
        // The good section is placed after the bad one. If the reader left the bad section early,
        // it would take the good one from the wrong offset and could end with another message.
        auto good = section(6, 0, constant(10), constant(0), segment_fields(two));
        auto bad = section(6, 0, constant(10), constant(0), segment_fields(two), min_evals, max_evals);
        EXPECT_FALSE(read_path(6, path_body(0, {bad, good}), error));
        EXPECT_EQ(error.message, "Path section evaluation counts are out of range.");
    }
    ErrorHandler edge;
    // The limit is inclusive: the largest 32-bit value is accepted unchanged.
    auto widest = only_section(6, section(6, 0, constant(10), constant(0), segment_fields(two), 0, UINT32_MAX), edge);
    ASSERT_TRUE(widest) << edge.message;
    EXPECT_EQ(widest->max_evals, UINT32_MAX);
}

TEST(Kvx6PathRecords, CurvedSectionsMatchTheirConstructors) {
    // Every expected section gets fresh profile objects, so none of them shares state with another
    // or with the section read.
    auto width = [] { return std::make_shared<ConstantPathInterpolator>(10); };
    auto offset = [] { return std::make_shared<ConstantPathInterpolator>(0); };
    for (uint16_t version : {2, 3, 5, 6}) {
        // Version 6 stores the default 1000 of `section`. Earlier versions store no count, and the
        // reader supplies 10000.
        uint32_t max_evals = version >= 6 ? 1000 : 10000;
        ErrorHandler error;

        auto arc = only_section(
            version, section(version, 1, constant(10), constant(0), [](Kvx6Bytes& b) {
                reals(b, {1, 2, 300, 200, 5, 6, 10, 80, 30});
            }),
            error);
        ASSERT_TRUE(arc) << error.message;
        // The constructor takes the nine reals in the order in which they are stored. It serves as
        // the reference for derived values such as `initial_theta`, which the file does not hold.
        ArcPathSection arc_expected({1, 2}, {300, 200}, {5, 6}, 10, 80, 30, 0, max_evals, width(), offset());
        EXPECT_TRUE(section_equal(arc.get(), &arc_expected));
        EXPECT_EQ(static_cast<ArcPathSection&>(*arc).initial_theta, arc_expected.initial_theta);
        EXPECT_EQ(arc->min_evals, arc_expected.min_evals);
        EXPECT_EQ(arc->max_evals, max_evals);

        auto euler = only_section(
            version, section(version, 2, constant(10), constant(0), [](Kvx6Bytes& b) {
                reals(b, {0, 0, 0, 0, 345.9, 0, 90, 0.5});
            }),
            error);
        ASSERT_TRUE(euler) << error.message;
        // The stored radius 345.9 is cut to a whole number, not rounded. The expected section is
        // therefore built with 345.
        EXPECT_EQ(static_cast<EulerPathSection&>(*euler).radius_eff, 345);
        // The constructor reports into a handler of its own, so `error` holds nothing but what the
        // reader said.
        ErrorHandler scratch;
        EulerPathSection euler_expected(RealVec2{0, 0}, RealVec2{0, 0}, 345, 0, 90, 0.5, 0, max_evals, width(),
                                        offset(), scratch);
        EXPECT_TRUE(section_equal(euler.get(), &euler_expected));
        EXPECT_EQ(euler->min_evals, 5u);

        const std::vector<IntVec2> controls{{0, 0}, {100, 0}, {100, 100}, {200, 100}};
        auto bezier = only_section(
            version, section(version, 3, constant(10), constant(0), [&](Kvx6Bytes& b) { points(b, controls); }),
            error);
        ASSERT_TRUE(bezier) << error.message;
        BezierPathSection bezier_expected(controls, 0, max_evals, width(), offset());
        EXPECT_TRUE(section_equal(bezier.get(), &bezier_expected));
        EXPECT_EQ(bezier->min_evals, bezier_expected.min_evals);

        auto parametric = only_section(
            version, section(version, 4, constant(10), constant(0), [](Kvx6Bytes& b) {
                // All four expressions are given, the position and its derivatives. With only "x"
                // and "y" the section would be dropped, as the next test shows. The fields behind
                // them are origin, rotation, scaling and the reflection byte.
                expression(b, {{"x", "u"}, {"y", "0"}, {"dx", "1"}, {"dy", "0"}});
                reals(b, {7, 8, 90, 2});
                b.byte(1);
            }),
            error);
        ASSERT_TRUE(parametric) << error.message;
        auto& p = static_cast<ParametricPathSection&>(*parametric);
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.origin, (RealVec2{7, 8}));
        EXPECT_EQ(p.rotation, 90.0);
        EXPECT_EQ(p.scaling, 2.0);
        EXPECT_TRUE(p.x_reflection);
        EXPECT_EQ(p.min_evals, 5u);
    }
}

TEST(Kvx6PathRecords, SectionsTheCurrentFormatRefusesAreDropped) {
    // What a re-saved design could not read back: a parametric section of the parameter and two
    // named expressions, a segment of one vertex, a Bezier of two controls.
    const std::vector<std::pair<Write, std::string>> cases = {
        {section(5, 4, constant(10), constant(0),
                 [](Kvx6Bytes& b) {
                     expression(b, {{"x", "u"}, {"y", "0"}});
                     reals(b, {0, 0, 0, 1});
                     b.byte(0);
                 }),
         "A parametric section of a path has an invalid expression and was dropped."},
        {section(5, 0, constant(10), constant(0), segment_fields({{0, 0}}, false)),
         "A segment section of a path has fewer than 2 vertices and was dropped."},
        {section(5, 3, constant(10), constant(0), [](Kvx6Bytes& b) { points(b, {{0, 0}, {5, 5}}); }),
         "A Bezier section of a path has fewer than 3 control points and was dropped."},
    };
    for (const auto& [written, warning] : cases) {
        ErrorHandler error;
        std::shared_ptr<Path> path = read_path(5, path_body(0, {written}), error);
        ASSERT_TRUE(path) << error.message;
        // Only the section is lost. The path itself survives, here with no sections at all, and
        // the handler holds exactly one warning. Errors, in contrast, cost the whole path.
        EXPECT_TRUE(path->path_sections.empty());
        EXPECT_EQ(error.warnings, std::vector<std::string>{warning});
    }
}

TEST(Kvx6PathRecords, PathBodyFlagsAndFields) {
    // 0x06 sets both round caps at once, and 0x01 is the value that makes `path_body` write the
    // cap extensions.
    for (uint8_t flags : {0x00, 0x01, 0x06, 0x08}) {
        ErrorHandler error;
        auto segment = section(6, 0, constant(10), constant(0), segment_fields({{0, 0}, {100, 0}}));
        auto path = read_path(6, path_body(flags, {segment}), error);
        ASSERT_TRUE(path) << error.message;
        // The end values come from the record and are not recomputed: the segment ends at (100, 0)
        // with width 10, yet the path reports (100, -200) and 50.
        EXPECT_EQ(path->end_position, (IntVec2{100, -200}));
        EXPECT_EQ(path->end_width, 50);
        EXPECT_EQ(path->end_offset, 0);
        EXPECT_EQ(path->round_caps[0], (flags & 2) != 0);
        EXPECT_EQ(path->round_caps[1], (flags & 4) != 0);
        EXPECT_EQ(path->scale_profile, (flags & 8) != 0);
        EXPECT_EQ(path->cap_extensions[0], (flags & 1) ? 10.0 : 0.0);
        EXPECT_EQ(path->cap_extensions[1], (flags & 1) ? 20.0 : 0.0);
        EXPECT_EQ(path->path_sections.size(), 1u);
    }
}

TEST(Kvx6PathRecords, PathsWithErrorsAreDropped) {
    auto nothing = [](Kvx6Bytes&) {};
    struct Case {
        Write section;
        const char* message;  // null: the expression compiler's own
    };
    // An empty vertex list is an error, while a list of one vertex only drops its section with a
    // warning. The reader has to tell the two apart.
    const Case cases[] = {
        {section(5, 0, [](Kvx6Bytes& b) { b.byte(6); }, constant(0), nothing),
         "Unexpected PathInterpolator type: invalid or corrupted file."},
        {section(5, 9, constant(10), constant(0), nothing), "Unexpected PathSection type: invalid or corrupted file."},
        {section(5, 0, constant(10), constant(0), segment_fields({})),
         "Empty path segment vertex list: invalid or corrupted file."},
        {section(5, 4, constant(10), constant(0),
                 [](Kvx6Bytes& b) {
                     expression(b, {{"x", "u +"}, {"y", "0"}, {"dx", "1"}, {"dy", "0"}});
                     reals(b, {0, 0, 0, 1});
                     b.byte(0);
                 }),
         nullptr},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        // A readable section precedes each bad one, which shows that one error discards the whole
        // path and not just what follows it.
        auto good = section(5, 0, constant(10), constant(0), segment_fields({{0, 0}, {100, 0}}));
        EXPECT_FALSE(read_path(5, path_body(0, {good, c.section}), error));
        // This also covers the case with a null message, where the wording belongs to the
        // expression compiler and only the failure itself is fixed.
        EXPECT_TRUE(error.failed());
        if (c.message) {
            EXPECT_EQ(error.message, c.message);
        }
    }
}

TEST(Kvx6StructureRecords, RectanglesAndCircles) {
    for (uint16_t version : {2, 3, 5, 6}) {
        ErrorHandler error;
        auto rectangle = std::static_pointer_cast<Rectangle>(
            read_record<Kvx6Stream::StructureKind>(version, [](Kvx6Bytes& b) {
                // Flag 1 announces the rotation stored after the size. The negative width is
                // stored as it is and must come back positive, 300, with the centre unchanged.
                b.byte(0).byte(1).signed_varint(10).signed_varint(20).signed_varint(-300).signed_varint(200);
                b.real(30).header_without_properties();
            }, error));
        ASSERT_TRUE(rectangle) << error.message;
        EXPECT_EQ(*rectangle, Rectangle({10, 20}, {300, 200}, 30));
        EXPECT_EQ(rectangle->size, (IntVec2{300, 200}));

        auto plain = std::static_pointer_cast<Circle>(read_record<Kvx6Stream::StructureKind>(
            version, [](Kvx6Bytes& b) {
                // With flag byte 0 only radius and centre are stored. Inner radius, sector,
                // rotation and evaluation count must take their zero defaults.
                b.byte(1).byte(0).signed_varint(50).signed_varint(40).signed_varint(7).signed_varint(8);
                b.header_without_properties();
            }, error));
        ASSERT_TRUE(plain) << error.message;
        EXPECT_EQ(plain->radius, (IntVec2{50, 40}));
        EXPECT_EQ(plain->inner_radius, (IntVec2{0, 0}));
        EXPECT_EQ(plain->center, (IntVec2{7, 8}));
        EXPECT_EQ(plain->sector, (RealVec2{0, 0}));
        EXPECT_EQ(plain->rotation, 0.0);
        EXPECT_EQ(plain->min_evals, 0u);

        auto full = std::static_pointer_cast<Circle>(read_record<Kvx6Stream::StructureKind>(
            version, [](Kvx6Bytes& b) {
                // All four flag bits are set, and all four optional fields are present. The inner
                // radius comes between radius and centre, the others after the centre. The sector
                // is stored as 90, 30 and must come back in ascending order.
                b.byte(1).byte(15).signed_varint(50).signed_varint(50).signed_varint(20).signed_varint(10);
                b.signed_varint(7).signed_varint(8);
                reals(b, {90, 30, 15});
                b.unsigned_varint(64).header_without_properties();
            }, error));
        ASSERT_TRUE(full) << error.message;
        EXPECT_EQ(*full, Circle({50, 50}, {20, 10}, {7, 8}, {30, 90}, 15, 64));
        EXPECT_EQ(full->sector, (RealVec2{30, 90}));
        EXPECT_EQ(full->min_evals, 64u);
    }
}

TEST(Kvx6StructureRecords, PolygonsSnapWithTheGlobalGrid) {
    struct Case {
        int64_t grid;
        std::vector<IntVec2> stored;
        std::vector<IntVec2> expected;
    };
    // Halves go up: 150 becomes 200 and -150 becomes -100. On the odd grid 5 the negative side
    // does not mirror the positive one: 8 becomes 10 but -8 becomes -5, and -9 becomes -10. After
    // snapping, repeated neighbours and a last vertex equal to the first are removed, so five
    // points become three. A single vertex is kept.
    const Case cases[] = {
        {100, {{149, -149}, {150, -150}, {0, 300}}, {{100, -100}, {200, -100}, {0, 300}}},
        {5, {{8, -8}, {-9, 0}, {0, 20}}, {{10, -5}, {-10, 0}, {0, 20}}},
        {10, {{0, 0}, {0, 0}, {10, 0}, {10, 10}, {0, 0}}, {{0, 0}, {10, 0}, {10, 10}}},
        {10, {{3, 3}}, {{0, 0}}},
    };
    for (const Case& c : cases) {
        // The file header always holds grid 100, yet the expected values follow the grid set here.
        // Snapping therefore uses the global configuration, and the guard restores it at the end
        // of each round.
        GridGuard guard(c.grid);
        ErrorHandler error;
        auto polygon = std::static_pointer_cast<Polygon>(read_record<Kvx6Stream::StructureKind>(
            6, [&](Kvx6Bytes& b) {
                b.byte(2).byte(0);
                points(b, c.stored);
                b.unsigned_varint(1);
                // The hole holds the same points as the outline and must come back equal to it, so
                // holes are snapped and thinned by the same rules and keep their direction.
                points(b, c.stored);
                b.header_without_properties();
            }, error));
        ASSERT_TRUE(polygon) << error.message;
        EXPECT_EQ(polygon->vertices, c.expected);
        ASSERT_EQ(polygon->holes.size(), 1u);
        EXPECT_EQ(polygon->holes[0], c.expected);
    }
}

TEST(Kvx6StructureRecords, UnreadableStructures) {
    ErrorHandler error;
    LegacyFile file(6);
    uint64_t polygon = file.add(Kvx6Stream::StructureKind, [](Kvx6Bytes& b) { b.byte(2).byte(1); });
    uint64_t unknown = file.add(Kvx6Stream::StructureKind, [](Kvx6Bytes& b) { b.byte(4); });
    auto stream = file.open(error);
    // `read_structure` expects the position just behind the record's kind byte. This case runs
    // first because it must leave the handler untouched, while the second one sets a message.
    stream->input.seek(polygon + 1);
    EXPECT_FALSE(stream->read_structure(error));
    EXPECT_EQ(error.level, 0);
    // Structure kind and flag byte have been read and nothing else: the record starts at
    // `polygon`, so the position is 3 bytes on. The result is null without any error, so a caller
    // cannot rely on the handler alone.
    EXPECT_EQ(stream->input.tell(), polygon + 3);
    stream->input.seek(unknown + 1);
    EXPECT_FALSE(stream->read_structure(error));
    EXPECT_EQ(error.message, "Unexpected structure type: invalid or currupted file.");
}

TEST(Kvx6StructureRecords, CountsBeyondTheDataFailTheStream) {
    const uint64_t huge = uint64_t(1) << 40;
    // One oversized count for each place that holds one: outline vertices, holes, path sections
    // and, inside a parametric section, the parameters of its expression.
    const Write bodies[] = {
        [=](Kvx6Bytes& b) { b.byte(2).byte(0).unsigned_varint(huge); },
        [=](Kvx6Bytes& b) { b.byte(2).byte(0).unsigned_varint(0).unsigned_varint(huge); },
        [=](Kvx6Bytes& b) {
            b.byte(3).byte(0).signed_varint(0).signed_varint(0).signed_varint(0).signed_varint(0);
            b.unsigned_varint(huge);
        },
        [=](Kvx6Bytes& b) {
            b.byte(3).byte(0).signed_varint(0).signed_varint(0).signed_varint(0).signed_varint(0);
            b.unsigned_varint(1);
            section(6, 4, constant(1), constant(0), [=](Kvx6Bytes& e) { e.unsigned_varint(huge); })(b);
        },
    };
    for (const Write& body : bodies) {
        ErrorHandler error;
        // The returned object is ignored on purpose; what counts is that the stream ends in its
        // failure state.
        read_record<Kvx6Stream::StructureKind>(6, body, error);
        EXPECT_EQ(error.message, "File input error.");
    }
}

TEST(Kvx6SolidRecords, Polyhedra) {
    ErrorHandler error;
    LegacyFile file(5);
    uint64_t location = file.add(Kvx6Stream::Structure3DKind, [](Kvx6Bytes& b) {
        b.byte(0).unsigned_varint(medium_location).byte(0).unsigned_varint(4);
        // Vertices are steps from the one before: (10, 0, 0), then (0, 10, 0) gives (10, 10, 0),
        // (-10, -10, 5) gives (0, 0, 5) and (0, 0, 5) gives (0, 0, 10).
        for (int64_t v : {10, 0, 0, 0, 10, 0, -10, -10, 5, 0, 0, 5}) b.signed_varint(v);
        b.unsigned_varint(2);
        // Triangles are steps too, corner by corner from the previous triangle. The first is 0, 1,
        // 2 as written; adding 0, 1, 1 to it gives 0, 2, 3. The steps are unsigned, and each
        // resulting index must stay below the vertex count of 4.
        for (uint64_t v : {0, 1, 2, 0, 1, 1}) b.unsigned_varint(v);
        b.header_without_properties();
    });
    auto stream = file.open(error);
    auto solid = std::static_pointer_cast<Polyhedron>(stream->read<Kvx6Stream::Structure3DKind>(error, location));
    ASSERT_TRUE(solid) << error.message;
    EXPECT_EQ(solid->vertices, (std::vector<Polyhedron::Vertex>{{10, 0, 0}, {10, 10, 0}, {0, 0, 5}, {0, 0, 10}}));
    EXPECT_EQ(solid->triangles, (std::vector<Polyhedron::Triangle>{{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(solid->medium, file.medium);
    EXPECT_EQ(solid->type_tag, PolyhedronTag);
}

TEST(Kvx6SolidRecords, ExtrudedAndConstructiveSolids) {
    for (uint16_t version : {2, 3, 5, 6}) {
        LegacyFile file(version);
        uint64_t face = file.add(Kvx6Stream::StructureKind, square_face());
        uint64_t plain = file.add(Kvx6Stream::Structure3DKind, [=](Kvx6Bytes& b) {
            b.byte(1).unsigned_varint(medium_location).byte(0).unsigned_varint(face);
            // Limits along the axis, then the axis as a byte. With flag byte 0 no dilation is
            // stored, and the expected object has (0, 0).
            b.signed_varint(-5).signed_varint(5).byte(2).header_without_properties();
        });
        uint64_t dilated = file.add(Kvx6Stream::Structure3DKind, [=](Kvx6Bytes& b) {
            b.byte(1).unsigned_varint(other_medium_location).byte(1).unsigned_varint(face);
            // Flag byte 1 adds the two dilation values, 1 and -1, between the limits and the axis
            // byte.
            b.signed_varint(0).signed_varint(10).signed_varint(1).signed_varint(-1).byte(0);
            b.header_without_properties();
        });
        uint64_t csg = file.add(Kvx6Stream::Structure3DKind, [=](Kvx6Bytes& b) {
            b.byte(2).unsigned_varint(medium_location).byte(0);
            // The same solid is listed twice in the first operand. Operands are sets, so the two
            // references must end up as one member.
            b.unsigned_varint(2).unsigned_varint(plain).unsigned_varint(plain);
            b.unsigned_varint(1).unsigned_varint(dilated);
            b.byte(2).header_without_properties();
        });

        ErrorHandler error;
        auto stream = file.open(error);
        // The composite is read first and brings in its operands through their locations. The
        // operands are then read by location themselves to be compared with what it holds.
        auto solid =
            std::static_pointer_cast<ConstructiveSolid>(stream->read<Kvx6Stream::Structure3DKind>(error, csg));
        ASSERT_TRUE(solid) << error.message;
        auto first = std::static_pointer_cast<Extruded>(stream->read<Kvx6Stream::Structure3DKind>(error, plain));
        auto second = std::static_pointer_cast<Extruded>(stream->read<Kvx6Stream::Structure3DKind>(error, dilated));
        EXPECT_TRUE(solid->operand1.same_members(SolidSet{first}));
        EXPECT_TRUE(solid->operand2.same_members(SolidSet{second}));
        EXPECT_EQ(solid->operation, 2);
        EXPECT_EQ(solid->type_tag, ConstructiveSolidTag);
        auto face_object = stream->read<Kvx6Stream::StructureKind>(error, face);
        EXPECT_TRUE(structure3d_equal(*first, Extruded(face_object, {-5, 5}, {0, 0}, 2, file.medium)));
        EXPECT_TRUE(structure3d_equal(*second, Extruded(face_object, {0, 10}, {1, -1}, 0, file.other_medium)));
        // This is a comparison of pointers: the face is read once and shared by everything that
        // refers to its location.
        EXPECT_EQ(first->face, face_object);
        EXPECT_EQ(first->type_tag, ExtrudedTag);
    }
}

TEST(Kvx6SolidRecords, BadCodesFailTheRecord) {
    // Each body may refer to the face record at `face`.
    struct Case {
        // The face location is a parameter because it is known only once the file for the case has
        // been started.
        std::function<void(Kvx6Bytes&, uint64_t face)> body;
        const char* message;
    };
    const Case cases[] = {
        {[](Kvx6Bytes& b, uint64_t) { b.byte(3).unsigned_varint(medium_location); },
         "Unexpected structure3d type: invalid or currupted file."},
        {[](Kvx6Bytes& b, uint64_t face) {
             b.byte(1).unsigned_varint(medium_location).byte(0).unsigned_varint(face);
             b.signed_varint(0).signed_varint(1).byte(3).header_without_properties();
         },
         "Unexpected Extruded axis: invalid or corrupted file."},
        {[](Kvx6Bytes& b, uint64_t) {
             b.byte(2).unsigned_varint(medium_location).byte(0).unsigned_varint(0).unsigned_varint(0).byte(4);
             b.header_without_properties();
         },
         "Unexpected ConstructiveSolid operation: invalid or corrupted file."},
        {[](Kvx6Bytes& b, uint64_t) {
             // There is a single vertex, so 0 is the only valid index. The triangle 0, 0, 1 goes
             // just one beyond it.
             b.byte(0).unsigned_varint(medium_location).byte(0).unsigned_varint(1);
             b.signed_varint(0).signed_varint(0).signed_varint(0);
             b.unsigned_varint(1).unsigned_varint(0).unsigned_varint(0).unsigned_varint(1);
             b.header_without_properties();
         },
         "Polyhedron triangle index out of range: invalid or corrupted file."},
        {[](Kvx6Bytes& b, uint64_t) {
             b.byte(0).unsigned_varint(medium_location).byte(0).unsigned_varint(uint64_t(1) << 40);
         },
         "File input error."},
    };
    for (const Case& c : cases) {
        LegacyFile file(6);
        // Every file gets a face record, even where the case does not use it, so that all bodies
        // can be written by the same code.
        uint64_t face = file.add(Kvx6Stream::StructureKind, square_face());
        uint64_t location = file.add(Kvx6Stream::Structure3DKind, [&](Kvx6Bytes& b) { c.body(b, face); });
        ErrorHandler error;
        auto stream = file.open(error);
        auto solid = stream->read<Kvx6Stream::Structure3DKind>(error, location);
        EXPECT_EQ(error.message, c.message);
        // A failed stream is reported when the record ends, whatever the record gave.
        if (std::string(c.message) != "File input error.") {
            EXPECT_FALSE(solid);
        }
    }
}

TEST(Kvx6PortRecords, PlanarPortsSnapByDirection) {
    struct Case {
        double direction;
        IntVec2 expected;
    };
    // The coordinate along the port's direction snaps to the full grid and the other one to half
    // of it. With grid 100, 149 becomes 100 or 150: at 180 degrees x is 100 and y is 150, at 90
    // degrees the reverse. -270 behaves like 90, and at 45 degrees both use the half grid. The
    // direction itself is stored unchanged and not brought into a fixed range.
    const Case cases[] = {{180, {100, 150}}, {90, {150, 100}}, {-270, {150, 100}}, {45, {150, 150}}};
    GridGuard guard(100);
    for (uint16_t version : {2, 3, 5, 6}) {
        for (const Case& c : cases) {
            ErrorHandler error;
            auto port = read_record<Kvx6Stream::PortKind>(version, [&](Kvx6Bytes& b) {
                // Flag byte 7 turns on the bend radius, `extended` and `inverted`. Only the bend
                // radius adds bytes, placed between the direction and the specification.
                b.byte(7).signed_varint(149).signed_varint(149).real(c.direction).signed_varint(-250);
                b.unsigned_varint(spec_location).header_without_properties();
            }, error);
            ASSERT_TRUE(port) << error.message;
            EXPECT_EQ(port->center, c.expected);
            EXPECT_EQ(port->input_direction, c.direction);
            EXPECT_EQ(port->bend_radius, -250);
            EXPECT_TRUE(port->extended);
            EXPECT_TRUE(port->inverted);
            EXPECT_EQ(port->type_tag, PortTag);
        }
    }
    ErrorHandler error;
    auto port = read_record<Kvx6Stream::PortKind>(6, [](Kvx6Bytes& b) {
        // Without flags the specification location directly follows the direction. A reader that
        // still expected a bend radius would take the location for it.
        b.byte(0).signed_varint(0).signed_varint(0).real(0).unsigned_varint(spec_location);
        b.header_without_properties();
    }, error);
    ASSERT_TRUE(port) << error.message;
    EXPECT_EQ(port->bend_radius, 0);
    EXPECT_FALSE(port->extended);
    EXPECT_FALSE(port->inverted);
}

TEST(Kvx6PortRecords, GaussianAndFiberPorts) {
    GridGuard guard(100);
    for (uint16_t version : {2, 3, 5, 6}) {
        LegacyFile file(version);
        uint64_t gaussian = file.add(Kvx6Stream::Port3DKind, [](Kvx6Bytes& b) {
            // All three coordinates snap to half the grid of 100: 149 becomes 150, -149 becomes
            // -150 and 26 becomes 50.
            b.byte(0).signed_varint(149).signed_varint(-149).signed_varint(26);
            // The direction is brought to unit length, so (0, 0, 2) becomes (0, 0, 1). The fiber
            // port below stores a zero vector, which has no length to divide by and must stay
            // zero.
            reals(b, {0, 0, 2});
            b.byte(0);
            reals(b, {2.5, 1.0, 45, 1e-3});
            b.header_without_properties();
        });
        uint64_t face = file.add(Kvx6Stream::StructureKind, square_face());
        uint64_t fiber = file.add(Kvx6Stream::Port3DKind, [=](Kvx6Bytes& b) {
            b.byte(0).signed_varint(0).signed_varint(0).signed_varint(0);
            reals(b, {0, 0, 0});
            b.byte(1).signed_varint(500).signed_varint(400).signed_varint(-10).signed_varint(10);
            b.real(1.45).unsigned_varint(2).unsigned_varint(1).byte(2);
            // Each layer of the cross-section is a pair of locations, structure then medium. Both
            // use the same face with different media, so a mixed-up pairing shows in the checks at
            // the end.
            b.unsigned_varint(2).unsigned_varint(face).unsigned_varint(medium_location);
            b.unsigned_varint(face).unsigned_varint(other_medium_location).header_without_properties();
        });

        ErrorHandler error;
        auto stream = file.open(error);
        auto port = stream->read<Kvx6Stream::Port3DKind>(error, gaussian);
        ASSERT_TRUE(port) << error.message;
        EXPECT_EQ(port->center, (std::array<int64_t, 3>{150, -150, 50}));
        EXPECT_EQ(port->input_vector, (std::array<double, 3>{0, 0, 1}));
        EXPECT_EQ(port->type_tag, GaussianPortTag);
        EXPECT_EQ(*port->mode, GaussianMode(2.5, 1.0, 45, 1e-3));

        port = stream->read<Kvx6Stream::Port3DKind>(error, fiber);
        ASSERT_TRUE(port) << error.message;
        EXPECT_EQ(port->input_vector, (std::array<double, 3>{0, 0, 0}));
        EXPECT_EQ(port->type_tag, FiberPortTag);
        auto& mode = static_cast<FiberMode&>(*port->mode);
        EXPECT_EQ(mode.size, (std::array<int64_t, 2>{500, 400}));
        EXPECT_EQ(mode.extrusion_limits, (std::array<int64_t, 2>{-10, 10}));
        EXPECT_EQ(mode.target_neff, 1.45);
        EXPECT_EQ(mode.num_modes, 2u);
        EXPECT_EQ(mode.added_solver_modes, 1u);
        EXPECT_EQ(mode.polarization, FiberMode::PolarizationTM);
        ASSERT_EQ(mode.cross_section.size(), 2u);
        EXPECT_EQ(mode.cross_section[0].structure, mode.cross_section[1].structure);
        EXPECT_EQ(mode.cross_section[0].medium, file.medium);
        EXPECT_EQ(mode.cross_section[1].medium, file.other_medium);
    }
}

TEST(Kvx6PortRecords, UnreadablePorts) {
    struct Case {
        Write body;
        const char* message;
    };
    // A valid start of a port, up to its direction. The cases that use it can therefore fail only
    // in the mode that follows.
    auto head = [](Kvx6Bytes& b) {
        b.byte(0).signed_varint(0).signed_varint(0).signed_varint(0);
        reals(b, {1, 0, 0});
    };
    // The first case has flag byte 1 and gives null with no message, just as a flagged polygon
    // does. In the last one 2^32 is the smallest count that does not fit in 32 bits; cutting it
    // would silently give 0 modes.
    const Case cases[] = {
        {[](Kvx6Bytes& b) { b.byte(1); }, ""},
        {[=](Kvx6Bytes& b) {
             head(b);
             b.byte(2);
         },
         "Unexpected port mode type: invalid or currupted file."},
        {[=](Kvx6Bytes& b) {
             head(b);
             b.byte(1).signed_varint(1).signed_varint(1).signed_varint(0).signed_varint(1).real(0);
             b.unsigned_varint(1).unsigned_varint(0).byte(3).unsigned_varint(0);
         },
         "Unexpected polarization: invalid or corrupted file."},
        {[=](Kvx6Bytes& b) {
             head(b);
             b.byte(1).signed_varint(1).signed_varint(1).signed_varint(0).signed_varint(1).real(0);
             b.unsigned_varint(uint64_t(1) << 32).unsigned_varint(0).byte(0).unsigned_varint(0);
         },
         "Number of modes out of range: invalid or corrupted file."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        uint64_t start, end;
        auto stream = stream_at(6, c.body, start, end, error);
        // Null is required in each case, including the one that reports nothing, so callers have
        // to test the pointer as well as the handler.
        EXPECT_FALSE(stream->read_port3d(error));
        EXPECT_EQ(error.message, c.message);
    }
}

}  // namespace test_kvx6_shapes
