/*
 * Checks that solids survive storage, both as binary container records and as JSON, and that
 * damaged input is refused. Binary tests write an object graph, close the container and read it
 * again by location; objects shared in the graph must come back shared, whereas JSON repeats them
 * in full. Damage tests append hand-built records to a valid container and list them in its object
 * table so the normal read path reaches them. Faults in binary data are expected as a null result
 * with a message, while malformed JSON may also raise exceptions.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "../hex_text.h"
#include "base/properties.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "solid_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_solid_records {

using namespace velt;
using test_support::hex;
using test_support::make_medium;
using test_support::MediumPrototype;
using test_support::tetrahedron;

namespace {

// The default medium is created anew at each call, so two solids share one just when a test passes
// it in. Both number pairs hold a positive and a negative value, so a round trip covers both
// signs.
std::shared_ptr<Extruded> extruded_over(std::shared_ptr<Structure> face, std::shared_ptr<Medium> medium = make_medium()) {
    return std::make_shared<Extruded>(std::move(face), std::array<int64_t, 2>{-100, 5000},
                                      std::array<int64_t, 2>{30, -20}, 1, std::move(medium));
}

// Each call gives a separate polygon; tests about a shared face keep one result and pass it on.
std::shared_ptr<Structure> square_face() {
    return std::make_shared<Polygon>(Ring{{{0, 0}}, {{1000, 0}}, {{1000, 1000}}, {{0, 1000}}});
}

// Writes `object` into a closed container; `location` receives its record location.
template <class T>
std::string written(const std::shared_ptr<T>& object, uint64_t& location, ErrorHandler& error) {
    KvxContainer writer(error);
    // The location is an offset from the start of the container, so it stays valid in the returned
    // bytes and also when a test appends records behind them.
    location = writer.write_object(object, error);
    writer.close(error);
    return writer.bytes();
}

// A reader over the container `bytes` followed by hand-made records at the given offsets from
// the end of the container, each listed in the object table with its type.
struct Damaged {
    ErrorHandler error;
    std::unique_ptr<KvxContainer> reader;
    // Length of the intact container, and so the location of the first hand-made record. Offsets
    // passed to list() and read() count from here.
    uint64_t base;

    Damaged(const std::string& bytes, const std::string& records) {
        // The container has to be opened from its own bytes before the input is replaced, as the
        // appended records would otherwise stand where it expects its end. Existing locations are
        // unaffected because nothing is inserted ahead of them.
        reader = std::make_unique<KvxContainer>(bytes, error);
        base = bytes.size();
        reader->input = ByteReader(bytes + records);
    }
    // The null object marks the entry as not yet read, so the first request decodes it from the
    // input. A record that is not listed has no known location and cannot be reached.
    void list(uint64_t offset, uint8_t type) { reader->location_table[base + offset] = {nullptr, type}; }
    template <class T>
    std::shared_ptr<T> read(uint64_t offset, ErrorHandler& out) {
        return reader->read_object<T>(base + offset, out, true, "Solid");
    }
};

// The location of the medium record in a container that holds one medium and nothing else.
uint64_t medium_location(const std::string& bytes, ErrorHandler& error) {
    KvxContainer reader(bytes, error);
    for (const auto& [location, entry] : reader.location_table)
        if (entry.type == MediumTag) return location;
    // Records use 0 for no object, so it cannot be mistaken for a real location.
    return 0;
}

}  // namespace

TEST(SolidRecords, PolyhedronDeltas) {
    MediumPrototype prototype;
    ErrorHandler error;
    // The triangles name vertex 2 although there are just two vertices. Writing accepts this,
    // which lets the test check the wrapped index difference and then the reader's range check on
    // the same data.
    auto solid = std::make_shared<Polyhedron>(make_medium(), std::vector<Polyhedron::Vertex>{{0, 0, 0}, {100000, 0, -1}},
                                              std::vector<Polyhedron::Triangle>{{0, 1, 2}, {0, 2, 1}});
    KvxContainer writer(error);
    const uint64_t location = writer.write_object(solid, error);
    const uint64_t medium = writer.written_objects.at(solid->medium->object_id()).location;
    ByteBuffer expected;
    write_byte(expected, PolyhedronTag);
    write_varint(expected, 0);  // no properties
    write_varint(expected, medium);
    write_varint(expected, 2);
    // Coordinates have their sign folded into the lowest bit: 100000 becomes 200000 and -1 becomes
    // 2·1 + 1 = 3.
    for (uint64_t value : {0, 0, 0, 200000, 0, 3}) write_varint(expected, value);
    write_varint(expected, 2);
    // Indices are stored as differences from the same corner of the triangle before, starting from
    // zero: {0, 1, 2} stays as it is, and {0, 2, 1} becomes 0, 1 and 1 - 2. They are not
    // sign-folded, so a step down wraps around.
    for (uint64_t value : {0, 1, 2, 0, 1}) write_varint(expected, value);
    expected += std::string(9, '\xff');  // 1 - 2 wraps to 2^64 - 1
    // Has to run before close(): the solid's record is the last thing written so far, so
    // everything from its location on is that record alone.
    EXPECT_EQ(hex(writer.bytes().substr(location)), hex(expected));
    writer.close(error);
    ASSERT_EQ(error.level, 0) << error.message;

    // Index 2 names no vertex of two: refused on reading.
    KvxContainer reader(writer.bytes(), error);
    ErrorHandler refused;
    EXPECT_FALSE(reader.read_object<Polyhedron>(location, refused, true, "Polyhedron"));
    EXPECT_EQ(refused.message, "Invalid Polyhedron triangle index: invalid or corrupted file.");
}

TEST(SolidRecords, NativeRoundTripsShareWhatTheSourcesShare) {
    MediumPrototype prototype;
    ErrorHandler error;
    auto mesh = tetrahedron(100000, make_medium("si"));
    // Extreme coordinates: min + 1 is the lowest value whose magnitude, 2^63 - 1, still fits a
    // signed 64-bit number, so sign folding can represent it. The magnitude of min itself would
    // not fit.
    mesh->vertices[2] = {std::numeric_limits<int64_t>::min() + 1, std::numeric_limits<int64_t>::max(), -7};
    mesh->ensure_properties().entries["name"] = {std::string("mesh")};
    auto face = square_face();
    // This solid takes the mesh's medium and shares its face with `second`. Further down it is
    // also a member of both operand sets of `both`, so the graph shares a medium, a face and a
    // solid.
    auto first = extruded_over(face, mesh->medium);
    auto second = std::make_shared<Extruded>(face, std::array<int64_t, 2>{0, 1}, std::array<int64_t, 2>{0, 0}, 0,
                                             make_medium("air"));
    auto both = std::make_shared<ConstructiveSolid>(SolidSet{first, mesh}, SolidSet{first}, 3, make_medium());
    auto top = std::make_shared<ConstructiveSolid>(SolidSet{both, second}, SolidSet{}, 1, make_medium());

    KvxContainer writer(error);
    const uint64_t location = writer.write_object(top, error);
    // `first` is reached by two paths and `second` by one, yet two records are expected: an object
    // already written is referred to by location and not written again.
    size_t extruded_records = 0;
    for (const auto& [id, entry] : writer.written_objects) extruded_records += entry.type == ExtrudedTag;
    EXPECT_EQ(extruded_records, 2u);
    writer.close(error);
    ASSERT_EQ(error.level, 0) << error.message;

    KvxContainer reader(writer.bytes(), error);
    auto back = reader.read_object<ConstructiveSolid>(location, error, true, "ConstructiveSolid");
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->operation, 1);
    ASSERT_EQ(back->operand1.size(), 2u);
    std::shared_ptr<ConstructiveSolid> both_back;
    std::shared_ptr<Extruded> second_back;
    // Members are told apart by kind, so the test does not depend on the order in which a set
    // returns them.
    for (const auto& member : back->operand1) {
        if (member->kind == Structure3D::ConstructiveSolidKind) both_back = std::static_pointer_cast<ConstructiveSolid>(member);
        else second_back = std::static_pointer_cast<Extruded>(member);
    }
    ASSERT_TRUE(both_back && second_back);
    ASSERT_EQ(both_back->operand2.size(), 1u);
    auto first_back = std::static_pointer_cast<Extruded>(*both_back->operand2.begin());
    EXPECT_EQ(both_back->operand1.count(first_back), 1u);  // one object in both sets
    EXPECT_EQ(first_back->face, second_back->face);       // one face for both solids
    EXPECT_TRUE(structure_equal(*first_back->face, *face));
    EXPECT_EQ(first_back->limits, first->limits);
    EXPECT_EQ(first_back->dilations, first->dilations);
    EXPECT_EQ(first_back->axis, 1);
    EXPECT_EQ(both_back->operation, 3);
    // Picks the mesh out of the operand set by kind. Its extreme coordinates, its properties and
    // the medium it shares with the extruded solid are checked together here.
    for (const auto& member : both_back->operand1) {
        if (member->kind != Structure3D::PolyhedronKind) continue;
        auto mesh_back = std::static_pointer_cast<Polyhedron>(member);
        EXPECT_TRUE(structure3d_equal(*mesh_back, *mesh));
        ASSERT_TRUE(mesh_back->properties);
        EXPECT_EQ(*mesh_back->properties, *mesh->properties);
        EXPECT_EQ(mesh_back->medium, first_back->medium);  // one medium record, shared again
    }
    // Operands compare by value: what is read back equals its source.
    EXPECT_TRUE(structure3d_equal(*back, *top));
    EXPECT_TRUE(structure3d_equal(*first_back, *first));
}

TEST(SolidRecords, DamagedNativeRecords) {
    MediumPrototype prototype;
    ErrorHandler setup;
    uint64_t unused = 0;
    auto medium = make_medium();
    // The container holds one medium and no solid. The hand-made records can refer to a valid
    // medium, so a failure comes from the part that was damaged.
    const std::string bytes = written(std::shared_ptr<Medium>(medium), unused, setup);
    const uint64_t medium_at = medium_location(bytes, setup);
    ASSERT_NE(medium_at, 0u);
    // The start common to the solid records: the tag, an empty property list and the medium's
    // location. What a case appends is the part particular to its kind.
    auto head = [&](uint8_t tag) {
        ByteBuffer record;
        write_byte(record, tag);
        write_varint(record, 0);
        write_varint(record, medium_at);
        return record;
    };
    struct Case {
        const char* name;
        ByteBuffer record;
        std::string message;
    };
    std::vector<Case> cases;
    {
        ByteBuffer r = head(PolyhedronTag);
        write_varint(r, uint64_t(1) << 40);  // a count no data can hold
        cases.push_back({"huge vertex count", r, "Invalid count in kvx stream: corrupted or invalid file."});
    }
    {
        ByteBuffer r = head(PolyhedronTag);
        write_varint(r, 1);
        for (int i = 0; i < 3; ++i) write_varint(r, 0);
        // With the largest 64-bit count, multiplying by three indices or by an element size would
        // wrap to another number. The count therefore has to be compared with the data left before
        // it is used in a product.
        write_varint(r, std::numeric_limits<uint64_t>::max());
        cases.push_back({"huge triangle count", r, "Invalid count in kvx stream: corrupted or invalid file."});
    }
    {
        ByteBuffer r = head(PolyhedronTag);
        write_varint(r, 1);
        for (int i = 0; i < 3; ++i) write_varint(r, 0);
        write_varint(r, 2);
        // As differences these are the triangles {0, 0, 0} and {0, 0, 1}. With a single vertex 0
        // is the one valid index, so the second triangle is refused.
        for (uint64_t v : {0, 0, 0, 0, 0, 1}) write_varint(r, v);
        cases.push_back({"index beyond the vertices", r, "Invalid Polyhedron triangle index: invalid or corrupted file."});
    }
    {
        ByteBuffer r = head(PolyhedronTag);
        write_varint(r, 1);
        for (int i = 0; i < 3; ++i) write_varint(r, 0);
        cases.push_back({"no triangle count", r, "Unexpected end of data in kvx stream: corrupted or invalid file."});
    }
    {
        ByteBuffer r;
        write_byte(r, PolyhedronTag);
        write_varint(r, 0);
        // The second zero is the medium's location, meaning none, and a solid may not go without a
        // medium.
        write_varint(r, 0);
        cases.push_back({"no medium", r, "Medium required, but no location provided. Invalid kvx file."});
    }
    // A record of one byte is enough, because the tag is refused before anything after it is read.
    // Tag 200 has no name, which leaves the quotes in the next message empty.
    cases.push_back({"polygon tag", ByteBuffer(1, char(PolygonTag)), "Expected 3D structure type, found 'Polygon'."});
    cases.push_back({"unknown tag", ByteBuffer(1, char(200)), "Expected 3D structure type, found ''."});
    for (const Case& c : cases) {
        Damaged damaged(bytes, c.record);
        // The listed type is the record's own tag, so the table and the record agree and the error
        // comes from the record's content. Each case has its own container and handler, so no
        // earlier failure can affect it.
        damaged.list(0, c.record[0]);
        ErrorHandler error;
        EXPECT_FALSE(damaged.read<Structure3D>(0, error)) << c.name;
        EXPECT_EQ(error.message, c.message) << c.name;
    }
}

TEST(SolidRecords, DamagedExtrudedAndNesting) {
    MediumPrototype prototype;
    ErrorHandler setup;
    // A valid Extruded whose axis byte is then changed.
    uint64_t location = 0;
    auto solid = extruded_over(square_face());
    std::string bytes = written(solid, location, setup);
    ASSERT_EQ(setup.level, 0) << setup.message;
    for (uint8_t axis : {2, 3, 7, 255}) {
        // The axis is the last byte of the record, which the container's trailer follows.
        std::string damaged = bytes;
        // Reads the intact record once to learn where it ends. The position afterwards is one past
        // the axis byte, even though the face and the medium lie elsewhere in the container, so
        // the test needs no fixed offset.
        ErrorHandler find;
        KvxContainer probe(bytes, find);
        probe.input.seek(location);
        ErrorHandler read_error;
        ASSERT_TRUE(Extruded::read_kvx(probe, read_error));
        damaged[probe.input.tell() - 1] = char(axis);
        KvxContainer reader(damaged, find);
        ErrorHandler error;
        auto back = reader.read_object<Structure3D>(location, error, true, "Structure3D");
        // Axes 0 to 2 are valid. The loop takes the highest of them and the first value above it,
        // so a limit that is off by one either way would fail.
        if (axis <= 2) {
            ASSERT_TRUE(back) << error.message;
            EXPECT_EQ(std::static_pointer_cast<Extruded>(back)->axis, axis);
        } else {
            EXPECT_FALSE(back);
            EXPECT_EQ(error.message, "Invalid Extruded axis: invalid or corrupted file.");
        }
    }

    // Constructive solids: one that holds itself, and a chain deeper than the reading budget.
    uint64_t unused = 0;
    auto medium = make_medium();
    const std::string base = written(std::shared_ptr<Medium>(medium), unused, setup);
    const uint64_t medium_at = medium_location(base, setup);
    // Builds a constructive solid with at most one member: tag, no properties, medium, first
    // operand list, empty second list, operation 0. Passing 0 gives an empty list, which works
    // because 0 is not a real location.
    auto member_of = [&](uint64_t member) {
        ByteBuffer r;
        write_byte(r, ConstructiveSolidTag);
        write_varint(r, 0);
        write_varint(r, medium_at);
        write_varint(r, member ? 1 : 0);
        if (member) write_varint(r, member);
        write_varint(r, 0);
        write_byte(r, 0);
        return r;
    };
    {
        // The record sits at base.size() and names that same location as its member. The reader
        // has to notice that this object is still being read, or it would recurse without end.
        Damaged self(base, member_of(base.size()));
        self.list(0, ConstructiveSolidTag);
        ErrorHandler error;
        EXPECT_FALSE(self.read<ConstructiveSolid>(0, error));
        EXPECT_EQ(error.message, "Structure3D at 0x" + hex_text(base.size()) + " is self-referencing. Invalid file.");
    }
    {
        std::string records;
        std::vector<uint64_t> offsets;
        for (int i = 0; i < 3000; ++i) {
            // The offset is taken before the record is appended, so it marks where the record
            // starts. Record i names record i - 1 and record 0 is empty, so reading the last one
            // opens 3000 levels.
            offsets.push_back(records.size());
            records += member_of(i == 0 ? 0 : base.size() + offsets[i - 1]);
        }
        Damaged chain(base, records);
        for (uint64_t offset : offsets) chain.list(offset, ConstructiveSolidTag);
        ErrorHandler error;
        EXPECT_FALSE(chain.read<ConstructiveSolid>(offsets.back(), error));
        EXPECT_EQ(error.message, "Records nested too deeply: invalid or corrupted file.");
        ErrorHandler shallow;
        // Uses the same reader after the refusal. Record 500 opens 501 levels, which is within the
        // budget; if the failed read had left its depth counted, this one would be refused as
        // well.
        auto ok = chain.read<ConstructiveSolid>(offsets[500], shallow);
        ASSERT_TRUE(ok) << shallow.message;
        EXPECT_EQ(ok->operand_count(true), 0u);
    }
}

TEST(SolidRecords, SharedChainThroughTheStream) {
    MediumPrototype prototype;
    ErrorHandler error;
    std::shared_ptr<Structure3D> chain = tetrahedron();
    // Each level holds the level below in both operand sets. That makes 61 solids but 2^60 paths
    // to the tetrahedron, so writing, reading and bounds must handle a shared solid once;
    // following each path would not finish.
    for (int i = 0; i < 60; ++i)
        chain = std::make_shared<ConstructiveSolid>(SolidSet{chain}, SolidSet{chain}, 0, make_medium());
    uint64_t location = 0;
    const std::string bytes = written(chain, location, error);
    KvxContainer reader(bytes, error);
    auto back = reader.read_object<ConstructiveSolid>(location, error, true, "ConstructiveSolid");
    ASSERT_TRUE(back) << error.message;
    EXPECT_EQ(back->bounds3d(error), (IntBox3{{{0, 0, 0}}, {{100000, 100000, 100000}}}));
    // The count includes repeats: one tetrahedron at the bottom, doubled at each of the 60 levels.
    EXPECT_EQ(back->operand_count(true), uint64_t(1) << 60);
}

TEST(SolidRecords, PolyhedronJson) {
    MediumPrototype prototype;
    ErrorHandler error;
    StoreDocument store(error);
    auto mesh = tetrahedron();
    nlohmann::json value = Polyhedron::to_json(*mesh, store, error);
    EXPECT_EQ(value["type"], 16);
    EXPECT_EQ(value["type_version"], "0.0");
    // Vertices and triangles are written as flat number lists, three to an item. Reading also
    // takes nested lists, as the cases below show.
    EXPECT_EQ(value["vertices"], nlohmann::json::parse("[0,0,0,100000,0,0,0,100000,0,0,0,100000]"));
    EXPECT_EQ(value["triangles"], nlohmann::json::parse("[0,2,1,0,1,3,1,2,3,0,3,2]"));
    EXPECT_TRUE(value["properties"].is_null());
    auto back = Polyhedron::from_json(value, store, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(structure3d_equal(*back, *mesh));

    struct Case {
        const char* vertices;
        std::vector<Polyhedron::Vertex> expected;
    };
    // Numbers past the third in a nested vertex are ignored, as is an incomplete group at the end
    // of a flat list, so [0, 0, 0, 1] gives one vertex. Fractions are cut towards zero, making
    // -2.9 into -2. An empty list and null both give no vertices.
    const Case cases[] = {
        {"[[0, 0, 0], [1, 2, 3]]", {{0, 0, 0}, {1, 2, 3}}},
        {"[[0, 0, 0, 9], [1, 2, 3]]", {{0, 0, 0}, {1, 2, 3}}},
        {"[0, 0, 0, 1, 2, 3]", {{0, 0, 0}, {1, 2, 3}}},
        {"[0, 0, 0, 1]", {{0, 0, 0}}},
        {"[2.9, -2.9, 0]", {{2, -2, 0}}},
        {"[]", {}},
        {"null", {}},
    };
    for (const Case& c : cases) {
        nlohmann::json item = value;
        item["vertices"] = nlohmann::json::parse(c.vertices);
        // The triangles are emptied because the tetrahedron's use indices up to 3, which would be
        // out of range for the shorter vertex lists.
        item["triangles"] = nlohmann::json::array();
        auto read = Polyhedron::from_json(item, store, error);
        ASSERT_TRUE(read) << c.vertices;
        EXPECT_EQ(read->vertices, c.expected) << c.vertices;
    }
    nlohmann::json triangles = value;
    triangles["triangles"] = nlohmann::json::parse("[[0, 2, 1.7], [3.2, 0, 1]]");
    EXPECT_EQ(Polyhedron::from_json(triangles, store, error)->triangles,
              (std::vector<Polyhedron::Triangle>{{0, 2, 1}, {3, 0, 1}}));

    ErrorHandler beyond;
    // The tetrahedron has the vertices 0 to 3, so 4 is the first invalid index. It is reported
    // through the handler, like a damaged binary record.
    triangles["triangles"] = nlohmann::json::parse("[0, 1, 4]");
    EXPECT_FALSE(Polyhedron::from_json(triangles, store, beyond));
    EXPECT_EQ(beyond.message, "Invalid Polyhedron triangle index: invalid or corrupted file.");
    ErrorHandler negative;
    triangles["triangles"] = nlohmann::json::parse("[0, 1, -1]");
    EXPECT_FALSE(Polyhedron::from_json(triangles, store, negative));
    triangles["triangles"] = nlohmann::json::parse("[0, 1, 1e30]");
    // 1e30 fits no 64-bit integer, so the conversion itself throws before an index check could
    // run. This is the standard library's exception; the library's json::out_of_range is a
    // separate type that does not derive from it.
    EXPECT_THROW(Polyhedron::from_json(triangles, store, error), std::out_of_range);
    triangles["triangles"] = nlohmann::json::parse("[[0, 1]]");
    // A nested triangle that is too short throws, in contrast to an incomplete group at the end of
    // a flat list of vertices, which is dropped.
    EXPECT_THROW(Polyhedron::from_json(triangles, store, error), nlohmann::json::out_of_range);
    triangles["triangles"] = nlohmann::json::parse("[0, \"1\", 2]");
    EXPECT_THROW(Polyhedron::from_json(triangles, store, error), nlohmann::json::type_error);

    ErrorHandler wrong;
    nlohmann::json other = value;
    other["type"] = 17;
    // A wrong type is a message and a null result, whereas a missing key, tested next, is an
    // exception. Callers have to be ready for both.
    EXPECT_FALSE(Polyhedron::from_json(other, store, wrong));
    EXPECT_EQ(wrong.message, "Expected type 'Polyhedron', found 'Extruded'.");
    nlohmann::json missing = value;
    missing.erase("medium");
    EXPECT_THROW(Polyhedron::from_json(missing, store, error), nlohmann::json::out_of_range);
    // The vertices are read before the triangles: their fault is the one raised.
    nlohmann::json both = value;
    both["vertices"] = nlohmann::json::parse("[[0, 0]]");
    both.erase("triangles");
    try {
        Polyhedron::from_json(both, store, error);
        ADD_FAILURE() << "no exception";
    } catch (const nlohmann::json::out_of_range& e) {
        // The library uses id 401 for an array index out of range and 403 for a missing key. 401
        // therefore shows that the short vertex was met first and not the absent triangle list.
        EXPECT_EQ(e.id, 401) << e.what();
    }
}

TEST(SolidRecords, UnionsSharingAMemberListWriteTheirOwnMembers) {
    MediumPrototype prototype;
    ErrorHandler error;
    auto face = square_face();
    std::vector<std::shared_ptr<Structure3D>> solids;
    for (int i = 0; i < 4; ++i) solids.push_back(extruded_over(face));
    // Both extensions of `pair` start from its list; the first appends to it.
    SolidSet pair{solids[0], solids[1]}, first = pair, second = pair;
    // After this insert `pair` must still show two members, although the list it started from may
    // now hold three. The insert after it must not replace or pick up the member added here.
    first.insert(solids[2]);
    second.insert(solids[3]);
    std::vector<std::shared_ptr<ConstructiveSolid>> unions;
    for (const SolidSet* set : {&pair, &first, &second})
        unions.push_back(std::make_shared<ConstructiveSolid>(*set, SolidSet{}, 0, make_medium()));

    KvxContainer writer(error);
    std::vector<uint64_t> locations;
    for (const auto& solid : unions) locations.push_back(writer.write_object(solid, error));
    writer.close(error);
    ASSERT_EQ(error.level, 0) << error.message;
    KvxContainer reader(writer.bytes(), error);
    std::vector<std::shared_ptr<ConstructiveSolid>> back;
    for (uint64_t location : locations) {
        back.push_back(reader.read_object<ConstructiveSolid>(location, error, true, "ConstructiveSolid"));
        ASSERT_TRUE(back.back()) << error.message;
    }
    EXPECT_EQ(back[0]->operand1.size(), 2u);
    EXPECT_EQ(back[1]->operand1.size(), 3u);
    EXPECT_EQ(back[2]->operand1.size(), 3u);
    // The unions are read through one reader, so a solid they share is the same object in each.
    // That is why membership can be tested with the members of another union.
    for (const auto& member : back[0]->operand1) {
        EXPECT_EQ(back[1]->operand1.count(member), 1u);
        EXPECT_EQ(back[2]->operand1.count(member), 1u);
    }
    // Both sets have three members and share two, so the sizes alone would not show that the third
    // ones were mixed up.
    EXPECT_FALSE(back[1]->operand1.same_members(back[2]->operand1));

    StoreDocument store(error);
    for (size_t i = 0; i < unions.size(); ++i) {
        // The JSON writer walks the same sets and has to respect their own sizes too.
        nlohmann::json value = ConstructiveSolid::to_json(*unions[i], store, error);
        EXPECT_EQ(value["operands"][0].size(), back[i]->operand1.size());
    }
}

TEST(SolidRecords, ExtrudedAndConstructiveJson) {
    MediumPrototype prototype;
    ErrorHandler error;
    StoreDocument store(error);
    auto face = square_face();
    auto solid = extruded_over(face);
    nlohmann::json value = Extruded::to_json(*solid, store, error);
    EXPECT_EQ(value["type"], 17);
    EXPECT_EQ(value["axis"], "y");
    EXPECT_EQ(value["limits"], nlohmann::json::parse("[-100, 5000]"));
    EXPECT_EQ(value["dilations"], nlohmann::json::parse("[30, -20]"));
    auto back = Extruded::from_json(value, store, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(structure3d_equal(*back, *solid));
    value["axis"] = "w";
    // Limits are cut towards zero and a third number is ignored. An unknown axis letter is not an
    // error and reads as axis 0.
    value["limits"] = nlohmann::json::parse("[1.9, -1.9, 7]");
    back = Extruded::from_json(value, store, error);
    EXPECT_EQ(back->axis, 0);
    EXPECT_EQ(back->limits, (std::array<int64_t, 2>{1, -1}));
    // Numeric axes are not understood either: 2 reads as axis 0 and not as the third axis.
    value["axis"] = 2;
    EXPECT_EQ(Extruded::from_json(value, store, error)->axis, 0);
    value["limits"] = nlohmann::json::parse("[1]");
    EXPECT_THROW(Extruded::from_json(value, store, error), nlohmann::json::out_of_range);

    // Shared members are written in full at each place and come back as distinct objects.
    ConstructiveSolid both(SolidSet{solid}, SolidSet{solid}, 2, make_medium());
    nlohmann::json csg = ConstructiveSolid::to_json(both, store, error);
    EXPECT_EQ(csg["operation"], "-");
    ASSERT_EQ(csg["operands"].size(), 2u);
    EXPECT_EQ(csg["operands"][0][0], csg["operands"][1][0]);
    auto csg_back = ConstructiveSolid::from_json(csg, store, error);
    ASSERT_TRUE(csg_back) << error.message;
    ASSERT_EQ(csg_back->operand1.size(), 1u);
    ASSERT_EQ(csg_back->operand2.size(), 1u);
    // JSON has no references, so the solid written twice returns as two objects. They are equal in
    // value, which is enough for the whole solid to equal its source.
    EXPECT_NE(*csg_back->operand1.begin(), *csg_back->operand2.begin());
    EXPECT_TRUE(structure3d_equal(**csg_back->operand1.begin(), *solid));
    EXPECT_TRUE(structure3d_equal(*csg_back, both));
    EXPECT_EQ(csg_back->operation, 2);
    // An unknown operation reads as 0, and null in place of an operand list reads as an empty set.
    // A list that is absent altogether throws, as tested further down.
    csg["operation"] = "/";
    csg["operands"][1] = nullptr;
    csg_back = ConstructiveSolid::from_json(csg, store, error);
    EXPECT_EQ(csg_back->operation, 0);
    EXPECT_TRUE(csg_back->operand2.empty());
    ConstructiveSolid odd(SolidSet{}, SolidSet{}, 9, make_medium());
    EXPECT_EQ(ConstructiveSolid::to_json(odd, store, error)["operation"], "+");

    // The dispatch by type.
    ErrorHandler polygon;
    // This copy still carries the one-number limits from above, which would throw if they were
    // read. A message about the type shows that the type is checked first.
    nlohmann::json flat = value;
    flat["type"] = 14;
    EXPECT_FALSE(structure3d_from_json(store, flat, polygon));
    EXPECT_EQ(polygon.message, "Expected 3D structure type, found 'Polygon'.");
    flat.erase("type");
    EXPECT_THROW(structure3d_from_json(store, flat, error), nlohmann::json::out_of_range);
    nlohmann::json short_operands = ConstructiveSolid::to_json(both, store, error);
    short_operands["operands"].erase(1);
    EXPECT_THROW(ConstructiveSolid::from_json(short_operands, store, error), nlohmann::json::out_of_range);

    // Nesting past the reader's depth limit is refused, not followed.
    nlohmann::json nested = ConstructiveSolid::to_json(odd, store, error);
    // Each pass wraps the value so far in one more solid, giving a depth beyond the limit that
    // binary records use. Moving the inner value avoids copying the whole nesting at each step.
    for (int i = 0; i < KvxStream::max_read_depth + 100; ++i) {
        nlohmann::json outer = ConstructiveSolid::to_json(odd, store, error);
        outer["operands"][0].push_back(std::move(nested));
        nested = std::move(outer);
    }
    ErrorHandler deep;
    EXPECT_FALSE(ConstructiveSolid::from_json(nested, store, deep));
    EXPECT_EQ(deep.message, "Records nested too deeply: invalid or corrupted file.");
    nlohmann::json shallow = ConstructiveSolid::to_json(odd, store, error);
    // Together with the innermost solid this makes 901 levels, which must still be accepted, so
    // the limit cannot drop to 900 unnoticed.
    for (int i = 0; i < 900; ++i) {
        nlohmann::json outer = ConstructiveSolid::to_json(odd, store, error);
        outer["operands"][0].push_back(std::move(shallow));
        shallow = std::move(outer);
    }
    ErrorHandler fine;
    EXPECT_TRUE(ConstructiveSolid::from_json(shallow, store, fine)) << fine.message;
}

TEST(SolidRecords, StoreDocumentsLoadSolidsByType) {
    MediumPrototype prototype;
    ErrorHandler error;
    auto stream = std::make_shared<std::stringstream>();
    auto mesh = tetrahedron();
    auto solid = extruded_over(square_face());
    auto csg = std::make_shared<ConstructiveSolid>(SolidSet{mesh}, SolidSet{solid}, 1, make_medium());
    {
        StoreDocument store(stream, Store::Write, error);
        store.save_object(mesh, true, error);
        store.save_object(solid, true, error);
        store.save_object(csg, true, error);
        // The document has to be written after the last save and before the text is taken from the
        // stream.
        store.write_document(error);
    }
    ASSERT_EQ(error.level, 0) << error.message;
    // Reading starts from a new stream over the saved text, so it does not depend on where writing
    // left the first one.
    StoreDocument reader(std::make_shared<std::stringstream>(stream->str()), Store::Read, error);
    auto objects = reader.load_by_type(error);
    ASSERT_EQ(error.level, 0) << error.message;
    ASSERT_EQ(objects.size(), 3u);
    std::vector<int> kinds;
    for (const auto& object : objects) {
        auto loaded = std::dynamic_pointer_cast<Structure3D>(object);
        ASSERT_TRUE(loaded);
        kinds.push_back(loaded->kind);
    }
    // One kind each of polyhedron, extruded and constructive solid, in that order. The
    // constructive solid's own operands must not add entries, hence three objects and not five.
    EXPECT_EQ(kinds, (std::vector<int>{0, 1, 2}));
}

TEST(SolidRecords, LocationsThatGiveNothingAreErrors) {
    MediumPrototype prototype;
    ErrorHandler setup;
    auto face = square_face();
    auto solid = extruded_over(face, make_medium("bad"));  // its medium reads back as nothing
    KvxContainer writer(setup);
    const uint64_t solid_at = writer.write_object(std::shared_ptr<Structure3D>(solid), setup);
    const uint64_t face_at = writer.written_objects.at(face->object_id()).location;
    const uint64_t medium_at = writer.written_objects.at(solid->medium->object_id()).location;
    auto good_medium = make_medium();
    // A readable medium in the same container lets the hand-made record below get past its medium
    // and fail at its member.
    const uint64_t good_at = writer.write_object(std::shared_ptr<Medium>(good_medium), setup);
    writer.close(setup);
    ASSERT_EQ(setup.level, 0) << setup.message;

    ErrorHandler silent;
    ByteBuffer record;
    write_byte(record, ConstructiveSolidTag);
    write_varint(record, 0);
    write_varint(record, good_at);
    write_varint(record, 1);
    write_varint(record, face_at);  // a polygon, read before as the face of another solid
    write_varint(record, 0);
    write_byte(record, 0);
    Damaged damaged(writer.bytes(), record);
    damaged.list(0, ConstructiveSolidTag);
    ErrorHandler first;
    // The solid fails because its medium does, and the message names the medium's location, where
    // the fault lies, not the solid's.
    EXPECT_FALSE(damaged.reader->read_object<Structure3D>(solid_at, first));
    EXPECT_EQ(first.message, "Medium at 0x" + hex_text(medium_at) + " could not be read: invalid or corrupted file.");
    // Loads the polygon as a general structure, which is valid and leaves the object known to the
    // reader. Asking for the same location as a 3D solid must then fail with an error, not return
    // the polygon under the wrong type.
    ASSERT_TRUE(damaged.reader->read_object<Structure>(face_at, silent)) << silent.message;
    ErrorHandler error;
    EXPECT_FALSE(damaged.read<ConstructiveSolid>(0, error));
    EXPECT_EQ(error.message, "Structure3D at 0x" + hex_text(face_at) + " could not be read: invalid or corrupted file.");
}

}  // namespace test_solid_records
