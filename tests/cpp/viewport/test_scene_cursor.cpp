/*
 * Checks a SceneCursor against the accessors of the scene it reads. A small scene is built in
 * memory, written to a sidecar image with tiny chunks and opened again from those bytes, so the
 * same comparisons run on both forms. Mesh reads follow a fixed order: begin() takes a record
 * index and that record's fields, and the reads after it must stay within the ranges given there.
 * The remaining tests feed damaged bytes or impossible requests, where a read must return false
 * and also leave the whole scene marked as failed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "sidecar_test_image.h"
#include "viewport/cache/sidecar_reader.h"
#include "viewport/scene/scene_cursor.h"
#include "viewport/stream/scene_builder.h"

namespace test_scene_cursor {

using namespace velt;
using layout::detail::PointList;
using viewport_test::sidecar_bytes_mapping;
using viewport_test::sidecar_image;
using viewport_test::sidecar_image_section;
using viewport_test::sidecar_image_section_size;
using viewport_test::SidecarImageOptions;

// One cell: squares (implicit rectangles) between polygons, so that explicit records sit after
// implicit ones and their stored mesh entries are shifted.
std::shared_ptr<ViewportScene> cursor_sample_scene() {
    ErrorHandler error;
    ViewportSceneBuilder builder(error, nullptr, std::nullopt);
    builder.set_units(layout::ExactRational{1, 1});
    const uint64_t top = builder.begin_cell("TOP");
    // An axis-parallel square of side 1000 with its lower left corner at (x, 0). These become the
    // implicit records, whose mesh entries are not stored in the image.
    auto square = [&](int64_t x) {
        PointList points{{x, 0}, {x + 1000, 0}, {x + 1000, 1000}, {x, 1000}};
        return builder.polygon(top, false, {1, 0}, points, {}, nullptr, 0);
    };
    EXPECT_TRUE(square(0));
    // An L shape: six corners, one of them re-entrant, so it cannot be kept as a rectangle and
    // needs stored mesh entries.
    PointList ell{{0, 0}, {30000, 0}, {30000, 10000}, {10000, 10000}, {10000, 30000}, {0, 30000}};
    EXPECT_TRUE(builder.polygon(top, false, {1, 0}, ell, {}, nullptr, 0));
    EXPECT_TRUE(square(5000));
    EXPECT_TRUE(square(9000));
    PointList triangle{{0, 0}, {4000, 0}, {0, 3000}};
    EXPECT_TRUE(builder.polygon(top, false, {2, 0}, triangle, {}, nullptr, 0));
    std::shared_ptr<ViewportScene> scene = builder.build_scene(true);
    EXPECT_TRUE(scene) << error.message;
    return scene;
}

// Holds the scene, the image written from it and the options used for writing, so each test can
// open undamaged or altered copies of the same bytes.
struct CursorFixture {
    std::shared_ptr<ViewportScene> memory;
    std::vector<uint8_t> image;
    SidecarImageOptions options;
    uint64_t last_explicit = 0;  // an explicit record after implicit ones

    CursorFixture() {
        memory = cursor_sample_scene();
        options.entries_per_chunk = 2;  // many chunks, so that the cursor changes chunk often
        // The chunk size has to be set before this call, since the image is cut into chunks here.
        // The same options later supply the identity that open() asks for.
        image = sidecar_image(*memory, options);
        // A later hit overwrites an earlier one, so the highest explicit index remains. It stays 0
        // if no record is explicit.
        for (uint64_t i = 0; i < memory->geometry_records.size(); ++i)
            if (!memory->geometry_records[i].implicit_rectangle) last_explicit = i;
    }
    // Takes the bytes as an argument so that a test can pass an altered copy. Source, top cell and
    // technology key are those the image was written with.
    std::shared_ptr<ViewportScene> open(const std::vector<uint8_t>& bytes) const {
        return scene_from_sidecar(sidecar_bytes_mapping(bytes), options.source, options.top_cell,
                                  options.technology_key);
    }
};

// The fields of a record, to compare two reads of it.
auto record_fields(const ViewportGeometry& g) {
    auto range = [](const ViewportRange& r) { return std::pair{r.first, r.count}; };
    // The tuple lets one EXPECT_EQ cover the record. A field added to ViewportGeometry goes
    // unchecked until it is listed here too.
    return std::tuple{g.cell, g.layer, g.source_type, g.bounds, range(g.coordinate_range), range(g.ring_range),
                      range(g.mesh_vertex_range), range(g.triangle_range), range(g.edge_range), g.reserved,
                      g.rectangle_code, g.implicit_rectangle};
}

// Runs of a record's entries from each of its entries to the end, against one by one reads.
template <class T, class Run, class Single>
void expect_runs_like_accessors(const ViewportRange& range, Run run, Single single) {
    // The bound is inclusive, so the last run has length zero and must succeed as well. A range of
    // 3 entries gives runs of 3, 2, 1 and 0, and an empty range still gives one empty run.
    for (uint64_t from = 0; from <= range.count; ++from) {
        std::vector<T> read(range.count - from);
        // A fatal failure here leaves this helper alone; the caller goes on with its next check.
        ASSERT_TRUE(run(range.first + from, range.count - from, read.data())) << from;
        for (uint64_t k = 0; k < read.size(); ++k) EXPECT_EQ(read[k], single(range.first + from + k)) << from;
    }
}

// Every record, triangle, edge and vertex the cursor reads for every record, one by one and as
// runs (across chunks), against the accessors.
void expect_cursor_reads_like_accessors(const ViewportScene& scene) {
    SceneCursor cursor(scene);
    for (uint64_t i = 0; i < scene.geometry_count(); ++i) {
        SCOPED_TRACE(i);
        const ViewportGeometry g = scene.geometry(i);
        ViewportGeometry whole;
        ASSERT_TRUE(cursor.record(i, whole));
        EXPECT_EQ(record_fields(whole), record_fields(g));
        // Selects the record for all the mesh reads below. Without it the cursor has no ranges to
        // check their indices against.
        ASSERT_TRUE(cursor.begin(i, g));
        expect_runs_like_accessors<RealVec2>(
            g.mesh_vertex_range, [&](uint64_t a, uint64_t n, RealVec2* o) { return cursor.vertices(a, n, o); },
            [&](uint64_t k) { return scene.mesh_vertex(k); });
        expect_runs_like_accessors<std::array<uint64_t, 3>>(
            g.triangle_range,
            [&](uint64_t a, uint64_t n, std::array<uint64_t, 3>* o) { return cursor.triangles(a, n, o); },
            [&](uint64_t k) { return scene.triangle(k); });
        expect_runs_like_accessors<std::array<uint64_t, 2>>(
            g.edge_range, [&](uint64_t a, uint64_t n, std::array<uint64_t, 2>* o) { return cursor.edges(a, n, o); },
            [&](uint64_t k) { return scene.edge(k); });
        for (uint64_t k = 0; k < g.triangle_range.count; ++k) {
            std::array<uint64_t, 3> t;
            ASSERT_TRUE(cursor.triangle(g.triangle_range.first + k, t));
            EXPECT_EQ(t, scene.triangle(g.triangle_range.first + k));
            // The corners are scene-wide vertex indices, not offsets into the record, so they go
            // to both readers unchanged.
            for (uint64_t v : t) {
                RealVec2 p;
                ASSERT_TRUE(cursor.vertex(v, p));
                EXPECT_EQ(p, scene.mesh_vertex(v));
            }
        }
        for (uint64_t k = 0; k < g.edge_range.count; ++k) {
            std::array<uint64_t, 2> e;
            ASSERT_TRUE(cursor.edge(g.edge_range.first + k, e));
            EXPECT_EQ(e, scene.edge(g.edge_range.first + k));
        }
    }
    // A failed read marks the scene, so this last check also catches a failure in an accessor
    // whose return value cannot report it.
    EXPECT_TRUE(scene.sidecar_valid());
}

// Every grid node and record head the cursor reads, against the accessors.
void expect_tables_read_like_accessors(const ViewportScene& scene) {
    SceneCursor cursor(scene);
    // A mapped scene has its nodes behind a pointer with a separate count, an in-memory one in a
    // vector.
    const uint64_t nodes = scene.mapped_grid_nodes ? scene.mapped_grid_node_count : scene.grid_nodes.size();
    // Without this, a scene with records but an empty grid would skip the node loop and pass.
    ASSERT_GE(nodes, scene.geometry_count());
    // Backwards, then forwards: the remembered chunks change on every step of either pass.
    for (int pass = 0; pass < 2; ++pass)
        for (uint64_t k = 0; k < nodes; ++k) {
            // With 5 nodes the first pass reads 4, 3, 2, 1, 0 and the second 0 to 4.
            const uint64_t n = pass == 0 ? nodes - 1 - k : k;
            ViewportGridNode node;
            ASSERT_TRUE(cursor.grid_node(n, node)) << n;
            const ViewportGridNode expected = scene.grid_list_node(n);
            EXPECT_EQ(node.geometry, expected.geometry) << n;
            EXPECT_EQ(node.next, expected.next) << n;
        }
    for (uint64_t i = 0; i < scene.geometry_count(); ++i) {
        // Starting values unlike a real record, so that a call returning true without writing its
        // outputs shows up in the comparison.
        uint64_t layer = UINT64_MAX;
        ViewportBox bounds{};
        // The prefetch result is not checked by itself; the head read after it must still give the
        // right values.
        cursor.prefetch_head(i);
        ASSERT_TRUE(cursor.record_head(i, layer, bounds)) << i;
        const ViewportGeometry g = scene.geometry(i);
        EXPECT_EQ(layer, g.layer) << i;
        EXPECT_EQ(bounds, g.bounds) << i;
    }
    EXPECT_TRUE(scene.sidecar_valid());
}

TEST(SceneCursor, ReadsEqualTheAccessorsInMemoryAndMapped) {
    CursorFixture f;
    ASSERT_TRUE(f.memory);
    expect_cursor_reads_like_accessors(*f.memory);
    expect_tables_read_like_accessors(*f.memory);
    auto mapped = f.open(f.image);
    ASSERT_TRUE(mapped);
    // Fewer stored vertices than scene vertices proves that the image leaves out those of implicit
    // records, so the comparison below really goes through shifted indices.
    ASSERT_LT(mapped->stored_mesh_vertex_count, mapped->mesh_vertex_count());
    // Makes sure the table comparison takes its mapped branch.
    ASSERT_NE(mapped->mapped_grid_nodes, nullptr);
    expect_cursor_reads_like_accessors(*mapped);
    expect_tables_read_like_accessors(*mapped);
}

TEST(SceneCursor, DamagedNodesAndRecordsFailTheScene) {
    CursorFixture f;
    ASSERT_TRUE(f.memory);
    // Both counts come from the in-memory scene. The image was written from it, so they also
    // locate the last record and node there.
    const uint64_t last = f.memory->geometry_records.size() - 1, nodes = f.memory->grid_nodes.size();
    const uint32_t grid_section = 15, geometry_section = 5;
    struct Case {
        const char* name;
        uint64_t offset;  // of the flipped byte
        std::function<bool(SceneCursor&)> read;
    };
    const uint64_t grid_end = sidecar_image_section(f.image, grid_section) +
                              sidecar_image_section_size(f.image, grid_section);
    const Case cases[] = {
        // The last node's link; the last record's layer word.
        {"node", grid_end - 2,
         [&](SceneCursor& c) {
             ViewportGridNode node;
             return c.grid_node(nodes - 1, node);
         }},
        {"record", sidecar_image_section(f.image, geometry_section) + 144 * last + 9,
         [&](SceneCursor& c) {
             uint64_t layer;
             ViewportBox bounds;
             return c.record_head(last, layer, bounds);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = f.image;
        // Flipping one bit changes the byte whatever its value was. The case works on its own
        // copy, leaving f.image intact for the others.
        image[c.offset] ^= 0x10;
        auto scene = f.open(image);
        // Opening succeeds despite the damage, which comes to light when the chunk holding it is
        // read.
        ASSERT_TRUE(scene);
        SceneCursor cursor(*scene);
        EXPECT_FALSE(c.read(cursor));
        EXPECT_FALSE(scene->sidecar_valid());
    }
    // Reads past the tables fail the scene as the accessors do.
    auto scene = f.open(f.image);
    SceneCursor cursor(*scene);
    ViewportGridNode node;
    // Valid indices end at nodes - 1, so this is the first one past the table.
    EXPECT_FALSE(cursor.grid_node(nodes, node));
    EXPECT_FALSE(scene->sidecar_valid());
}

TEST(SceneCursor, RefusalsMarkTheSceneFailed) {
    CursorFixture f;
    ASSERT_TRUE(f.memory);
    // The scan has no bound and relies on the sample containing at least one implicit rectangle.
    uint64_t square = 0;
    while (!f.memory->geometry_records[square].implicit_rectangle) ++square;
    const uint64_t e = f.last_explicit;
    ASSERT_EQ(e + 1, f.memory->geometry_records.size());
    // At least one implicit record must precede e. The two cases with a range below the implicit
    // entries depend on it, since otherwise there would be no shift to fall below.
    uint64_t implicit_before = 0;
    for (uint64_t i = 0; i < e; ++i) implicit_before += f.memory->geometry_records[i].implicit_rectangle;
    ASSERT_GE(implicit_before, 1u);
    const uint64_t stored_vertices = f.open(f.image)->stored_mesh_vertex_count;
    struct Case {
        const char* name;
        bool damaged;
        std::function<bool(const ViewportScene&, SceneCursor&)> read;
    };
    const Case cases[] = {
        {"record past the last", false,
         [](const ViewportScene& s, SceneCursor& c) {
             // The fields are those of a real record and the index alone is one too high: with 5
             // records, index 5 with the fields of record 4.
             return c.begin(s.geometry_count(), s.geometry(s.geometry_count() - 1));
         }},
        {"implicit record read as explicit", false,
         [&](const ViewportScene& s, SceneCursor& c) {
             ViewportGeometry g = s.geometry(square);
             g.implicit_rectangle = false;
             return c.begin(square, g);
         }},
        {"vertex range below the implicit entries", false,
         [&](const ViewportScene& s, SceneCursor& c) {
             ViewportGeometry g = s.geometry(e);
             // An explicit record's stored position is its first entry less the implicit entries
             // before it. Starting from 0 that would drop below zero, which wraps to a huge
             // unsigned value.
             g.mesh_vertex_range.first = 0;
             return c.begin(e, g);
         }},
        {"triangle range below the implicit entries", false,
         [&](const ViewportScene& s, SceneCursor& c) {
             ViewportGeometry g = s.geometry(e);
             // One implicit square already takes two triangles, so 1 still lies below the shift.
             g.triangle_range.first = 1;
             return c.begin(e, g);
         }},
        {"edge range past the stored edges", false,
         [&](const ViewportScene& s, SceneCursor& c) {
             ViewportGeometry g = s.geometry(e);
             // One more than all stored edges, so the range cannot fit wherever it starts.
             g.edge_range.count = s.stored_edge_count + 1;
             return c.begin(e, g);
         }},
        {"vertex outside the record's range", false,
         [&](const ViewportScene& s, SceneCursor& c) {
             const ViewportGeometry g = s.geometry(e);
             RealVec2 p;
             EXPECT_TRUE(c.begin(e, g));
             // This vertex exists in the scene but belongs to an earlier record. The check on
             // begin() shows that the refusal comes from the read itself.
             return c.vertex(g.mesh_vertex_range.first - 1, p);
         }},
        {"triangle run past the record's range", false,
         [&](const ViewportScene& s, SceneCursor& c) {
             const ViewportGeometry g = s.geometry(e);
             std::vector<std::array<uint64_t, 3>> out(g.triangle_range.count);
             EXPECT_TRUE(c.begin(e, g));
             // A full-length run moved up by one: for a range of 10 to 13 it asks for 11 to 14.
             // The output has room for the count requested.
             return c.triangles(g.triangle_range.first + 1, g.triangle_range.count, out.data());
         }},
        {"implicit edge run past the record's range", false,
         [&](const ViewportScene& s, SceneCursor& c) {
             const ViewportGeometry g = s.geometry(square);
             // Five slots for the five edges requested, one more than a rectangle has sides.
             std::array<std::array<uint64_t, 2>, 5> out;
             EXPECT_TRUE(c.begin(square, g));
             return c.edges(g.edge_range.first, 5, out.data());
         }},
        {"section outside the file", false,
         [](const ViewportScene&, SceneCursor& c) { return c.ensure_chunk(17, 0); }},
        {"scene already failed", false,
         [](const ViewportScene& s, SceneCursor& c) {
             // Section 11 holds the stored vertices and its first chunk exists, so the refusal can
             // come from the failed state alone.
             s.mark_failed();
             return c.ensure_chunk(11, 0);
         }},
        {"damaged vertex chunk", true,
         [&](const ViewportScene& s, SceneCursor& c) {
             const ViewportGeometry g = s.geometry(e);
             RealVec2 p;
             EXPECT_TRUE(c.begin(e, g));
             return c.vertex(g.mesh_vertex_range.first + g.mesh_vertex_range.count - 1, p);
         }},
        {"damaged vertex chunk at a run's end", true,
         [&](const ViewportScene& s, SceneCursor& c) {
             const ViewportGeometry g = s.geometry(e);
             std::vector<RealVec2> out(g.mesh_vertex_range.count);
             EXPECT_TRUE(c.begin(e, g));
             // With two entries per chunk, a run of three or more vertices spans several chunks.
             // The damage sits in the last of them, so a run that starts well must still be
             // refused.
             return c.vertices(g.mesh_vertex_range.first, g.mesh_vertex_range.count, out.data());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = f.image;
        // A stored vertex takes 16 bytes. With 9 of them, for example, the flipped byte is 16 * 8
        // + 3 = 131 bytes into the section.
        if (c.damaged) {
            // The last stored vertex (the last record's): its chunk digest no longer matches.
            image[sidecar_image_section(image, 11) + 16 * (stored_vertices - 1) + 3] ^= 0x10;
        }
        auto scene = f.open(image);
        ASSERT_TRUE(scene);
        SceneCursor cursor(*scene);
        // The read has to come before the validity check, because it is the read that marks the
        // scene. Each case opens its own scene, as a failed one refuses later reads.
        EXPECT_FALSE(c.read(*scene, cursor));
        EXPECT_FALSE(scene->sidecar_valid());
    }
}

}  // namespace test_scene_cursor
