#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "sidecar_test_image.h"
#include "viewport/cache/sidecar_reader.h"
#include "viewport/cache/sidecar_writer.h"
#include "viewport/packets/viewer_packet.h"
#include "viewport/query/visibility.h"
#include "viewport/stream/scene_builder.h"

namespace test_sidecar_reader {

using namespace velt;
using viewport_test::refresh_sidecar_digests;
using viewport_test::sidecar_bytes_mapping;
using viewport_test::sidecar_image;
using viewport_test::sidecar_image_put_u64;
using viewport_test::sidecar_image_section;
using viewport_test::sidecar_image_u64;
using viewport_test::SidecarImageOptions;
using layout::detail::PointList;
using layout::detail::Repetition;

// TOP: an L-shaped polygon, a square and a label, a 3 x 2 lattice and an explicit list of CHILD;
// CHILD: squares on two layers, triangles and a placement of LEAF; LEAF: one square. Squares
// become implicit rectangles; TOP gets a port by hand (streamed scenes have none).
void feed_sample(ViewportSceneBuilder& builder, uint64_t child_triangles) {
    builder.set_units(layout::ExactRational{1, 1});
    const uint64_t top = builder.begin_cell("TOP"), child = builder.begin_cell("CHILD"),
                   leaf = builder.begin_cell("LEAF");
    auto square = [&](uint64_t cell, layout::detail::Layer layer, int64_t x, int64_t y, int64_t side) {
        // Coordinates in hundreds: the scene snaps them to the default grid of 100.
        x *= 100;
        y *= 100;
        side *= 100;
        PointList points{{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
        return builder.polygon(cell, false, layer, points, {}, nullptr, 7);
    };
    PointList ell{{0, 0}, {30000, 0}, {30000, 10000}, {10000, 10000}, {10000, 30000}, {0, 30000}};
    EXPECT_TRUE(builder.polygon(top, false, {1, 0}, ell, {}, nullptr, 11));
    EXPECT_TRUE(square(top, {2, 0}, 400, 400, 50));
    for (uint64_t k = 0; k < 9; ++k)
        EXPECT_TRUE(square(child, {uint32_t(1 + k % 2), 0}, int64_t(20 * k), int64_t(7 * k), 10));
    for (uint64_t k = 0; k < child_triangles; ++k) {
        const int64_t x = int64_t(5000 * k);
        PointList triangle{{x, 0}, {x + 4000, 0}, {x, 3000}};
        EXPECT_TRUE(builder.polygon(child, false, {3, 0}, triangle, {}, nullptr, 0));
    }
    EXPECT_TRUE(square(leaf, {1, 0}, 0, 0, 5));
    PointList at{{5, 5}};
    EXPECT_TRUE(builder.text(top, {2, 0}, at, "hello", 5, false, {}, 0.0, 1.0, nullptr, 99));
    auto place = [&](uint64_t parent, const std::string& name, int64_t x, int64_t y, const Repetition& r) {
        layout::detail::Placement p;
        p.cell = parent;
        p.name = name;
        p.origin = {x, y};
        p.repetition = r;
        return builder.placement(std::move(p));
    };
    Repetition lattice;
    lattice.kind = 1;
    lattice.count_a = 3;
    lattice.count_b = 2;
    lattice.step_a = {1000, 0};
    lattice.step_b = {0, 700};
    Repetition list;
    list.kind = 2;
    list.offsets = {{0, 0}, {-500, 20}, {300, -900}};
    EXPECT_TRUE(place(top, "CHILD", 1000, 0, lattice));
    EXPECT_TRUE(place(top, "CHILD", -3000, 0, list));
    EXPECT_TRUE(place(child, "LEAF", 3, 4, {}));
}

std::shared_ptr<ViewportScene> sample_scene(uint64_t child_triangles = 1) {
    ErrorHandler error;
    ViewportSceneBuilder builder(error, nullptr, std::nullopt);
    feed_sample(builder, child_triangles);
    std::shared_ptr<ViewportScene> scene = builder.build_scene(true);
    EXPECT_TRUE(scene) << error.message;
    if (!scene) return scene;
    ViewportPort port;
    port.name = "in";
    port.kind = ViewportGaussianPort;
    port.center = {1, 2, 3};
    port.input_vector = {0.0, 1.0, 0.0};
    port.width = 40;
    port.extended = true;
    scene->ports.push_back(port);
    scene->cells[0].port_range = {0, 1};
    for (uint64_t c = 1; c < scene->cells.size(); ++c) scene->cells[c].port_range = {1, 0};
    return scene;
}

std::shared_ptr<ViewportScene> open_image(const std::vector<uint8_t>& image, const SidecarImageOptions& options = {}) {
    return scene_from_sidecar(sidecar_bytes_mapping(image), options.source, options.top_cell, options.technology_key);
}

// Every accessor of both scenes over every index, compared value for value.
void expect_same_records(const ViewportScene& memory, const ViewportScene& mapped) {
    ASSERT_EQ(mapped.geometry_count(), memory.geometry_count());
    ASSERT_EQ(mapped.placement_count(), memory.placement_count());
    ASSERT_EQ(mapped.coordinate_count(), memory.coordinate_count());
    ASSERT_EQ(mapped.ring_end_count(), memory.ring_end_count());
    ASSERT_EQ(mapped.mesh_vertex_count(), memory.mesh_vertex_count());
    ASSERT_EQ(mapped.triangle_count(), memory.triangle_count());
    ASSERT_EQ(mapped.edge_count(), memory.edge_count());
    ASSERT_EQ(mapped.repetition_offset_count(), memory.repetition_offset_count());
    for (uint64_t i = 0; i < memory.geometry_count(); ++i) {
        const ViewportGeometry a = memory.geometry(i), b = mapped.geometry(i);
        EXPECT_EQ(encode_geometry_record(a, 0), encode_geometry_record(b, 0)) << i;
        EXPECT_EQ(a.coordinate_range.count, b.coordinate_range.count);
        EXPECT_EQ(a.rectangle_code, b.rectangle_code);
    }
    for (uint64_t i = 0; i < memory.placement_count(); ++i)
        EXPECT_EQ(encode_placement_record(memory.placement(i)), encode_placement_record(mapped.placement(i))) << i;
    for (uint64_t i = 0; i < memory.coordinate_count(); ++i) EXPECT_EQ(memory.coordinate(i), mapped.coordinate(i)) << i;
    for (uint64_t i = 0; i < memory.ring_end_count(); ++i) EXPECT_EQ(memory.ring_end(i), mapped.ring_end(i)) << i;
    for (uint64_t i = 0; i < memory.mesh_vertex_count(); ++i)
        EXPECT_EQ(memory.mesh_vertex(i), mapped.mesh_vertex(i)) << i;
    for (uint64_t i = 0; i < memory.triangle_count(); ++i) EXPECT_EQ(memory.triangle(i), mapped.triangle(i)) << i;
    for (uint64_t i = 0; i < memory.edge_count(); ++i) EXPECT_EQ(memory.edge(i), mapped.edge(i)) << i;
    for (uint64_t i = 0; i < memory.repetition_offset_count(); ++i)
        EXPECT_EQ(memory.repetition_offset(i), mapped.repetition_offset(i)) << i;
    for (uint64_t i = 0; i < memory.grid_bucket_heads.size(); ++i)
        EXPECT_EQ(memory.grid_bucket_head(i), mapped.grid_bucket_head(i)) << i;
    for (uint64_t i = 0; i < memory.grid_nodes.size(); ++i) {
        EXPECT_EQ(memory.grid_list_node(i).geometry, mapped.grid_list_node(i).geometry) << i;
        EXPECT_EQ(memory.grid_list_node(i).next, mapped.grid_list_node(i).next) << i;
    }
    ASSERT_EQ(mapped.cells.size(), memory.cells.size());
    for (uint64_t c = 0; c < memory.cells.size(); ++c) {
        const ViewportCell &a = memory.cells[c], &b = mapped.cells[c];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.bounds, b.bounds);
        EXPECT_EQ(a.bounds_valid, b.bounds_valid);
        EXPECT_EQ(a.geometry_slot, b.geometry_slot);
        EXPECT_EQ(a.effective_geometry_count, b.effective_geometry_count);
        EXPECT_EQ(a.effective_instance_count, b.effective_instance_count);
        const ViewportCellGrid ga = memory.cell_grid(c), gb = mapped.cell_grid(c);
        EXPECT_EQ(std::tie(ga.columns, ga.rows, ga.bucket_first, ga.bucket_count, ga.node_first, ga.node_count,
                           ga.overflow_head),
                  std::tie(gb.columns, gb.rows, gb.bucket_first, gb.bucket_count, gb.node_first, gb.node_count,
                           gb.overflow_head));
        std::vector<uint64_t> layers = memory.cell_layers[c];
        std::sort(layers.begin(), layers.end());
        EXPECT_EQ(layers, mapped.cell_layers[c]);
    }
    ASSERT_EQ(mapped.labels.size(), memory.labels.size());
    EXPECT_EQ(mapped.labels[0].text, memory.labels[0].text);
    EXPECT_EQ(mapped.labels[0].reserved, memory.labels[0].reserved);
    ASSERT_EQ(mapped.layers.size(), memory.layers.size());
    for (uint64_t l = 0; l < memory.layers.size(); ++l) {
        EXPECT_EQ(mapped.layers[l].name, memory.layers[l].name);
        EXPECT_EQ(mapped.layers[l].color, memory.layers[l].color);
        EXPECT_EQ(mapped.layers[l].pattern, memory.layers[l].pattern);
    }
    EXPECT_TRUE(mapped.sidecar_valid());
}

TEST(SidecarReader, MappedSceneAnswersLikeTheSceneItWasWrittenFrom) {
    auto memory = sample_scene();
    ASSERT_TRUE(memory);
    for (uint64_t per_chunk : {uint64_t(0), uint64_t(1), uint64_t(3)}) {
        SCOPED_TRACE(per_chunk);
        SidecarImageOptions options;
        options.entries_per_chunk = per_chunk;
        const std::vector<uint8_t> image = sidecar_image(*memory, options);
        auto mapped = open_image(image, options);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->top_cell, 0u);
        EXPECT_EQ(mapped->instance_count, memory->instance_count);
        ASSERT_EQ(mapped->ports.size(), 1u);
        EXPECT_EQ(mapped->ports[0].kind, ViewportGaussianPort);
        EXPECT_TRUE(mapped->ports[0].extended && !mapped->ports[0].electrical);
        EXPECT_EQ(mapped->hierarchy_depth, 2u);  // TOP -> CHILD -> LEAF
        // Implicit rectangles store nothing but their record.
        EXPECT_LT(mapped->stored_coordinate_count, mapped->coordinate_count());
        EXPECT_EQ(mapped->mapped_geometry_bytes(),
                  144 * mapped->geometry_count() + 16 * mapped->stored_coordinate_count +
                      8 * mapped->stored_ring_end_count + 16 * mapped->stored_mesh_vertex_count +
                      24 * mapped->stored_triangle_count + 16 * mapped->stored_edge_count +
                      8 * mapped->mapped_grid_bucket_count + 16 * mapped->mapped_grid_node_count);
        EXPECT_EQ(mapped->mapped_placement_bytes(), 160 * 3 + 16 * 3);
        EXPECT_EQ(memory->mapped_geometry_bytes(), 0u);
        expect_same_records(*memory, *mapped);
        // Owners of logical entries of every kind, the derived ones of implicit rectangles included,
        // with the whole owning record.
        for (uint32_t kind = 0; kind < 5; ++kind) {
            const uint64_t counts[5] = {memory->coordinate_count(), memory->ring_end_count(),
                                        memory->mesh_vertex_count(), memory->triangle_count(), memory->edge_count()};
            for (uint64_t i = 0; i < counts[kind]; ++i) {
                uint64_t a, b;
                const ViewportGeometry ga = memory->owning_geometry(kind, i, a);
                const ViewportGeometry gb = mapped->owning_geometry(kind, i, b);
                ASSERT_EQ(a, b) << kind << " " << i;
                EXPECT_EQ(ga.coordinate_range.first, gb.coordinate_range.first);
                EXPECT_EQ(ga.coordinate_range.count, gb.coordinate_range.count);
                EXPECT_EQ(ga.edge_range.count, gb.edge_range.count);
                EXPECT_EQ(ga.bounds, gb.bounds);
                EXPECT_EQ(ga.implicit_rectangle, gb.implicit_rectangle);
            }
        }
        // Materialised arrays equal the in-memory ones and count as retained.
        EXPECT_EQ(mapped->retained_geometry_bytes(), 0u);
        EXPECT_EQ(mapped->materialize_coordinates(), memory->coordinates);
        EXPECT_EQ(mapped->materialize_ring_ends(), memory->ring_ends);
        EXPECT_EQ(mapped->materialize_mesh_vertices(), memory->mesh_vertices);
        EXPECT_EQ(mapped->materialize_triangles(), memory->triangles);
        EXPECT_EQ(mapped->materialize_edges(), memory->edges);
        EXPECT_EQ(mapped->materialize_placements().size(), memory->placement_records.size());
        EXPECT_GT(mapped->retained_geometry_bytes(), 0u);
        EXPECT_GT(mapped->retained_placement_bytes(), 0u);
        EXPECT_TRUE(mapped->sidecar_valid());
    }
}

TEST(SidecarReader, PublishedSidecarAnswersLikeTheMaterialisedScene) {
    // The writer streams the staged geometry; the same events materialised give the reference.
    // The explicit list of TOP comes before CHILD's lattice placement, whose first offset index
    // stays 0 while the running offset count is 3.
    ErrorHandler error;
    ViewportSceneBuilder streamed(error, nullptr, std::nullopt), materialised(error, nullptr, std::nullopt);
    feed_sample(streamed, 4);
    feed_sample(materialised, 4);
    auto scene = streamed.build_scene(false);
    auto memory = materialised.build_scene(true);
    ASSERT_TRUE(scene && memory) << error.message;
    char directory[] = "/tmp/kelvara_sidecar_published_XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string path = std::string(directory) + "/s.qxvs";
    const SidecarImageOptions options;
    ASSERT_TRUE(write_viewport_sidecar(streamed, path, *scene, options.source, std::nullopt, options.technology_key));
    auto mapping = map_viewport_sidecar(path);
    ASSERT_TRUE(mapping);
    auto mapped = scene_from_sidecar(mapping, options.source, std::nullopt, options.technology_key);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(memory->placement(1).offsets_count, 3u);
    EXPECT_EQ(memory->placement(2).repetition_kind, 0u);
    EXPECT_EQ(memory->placement(2).offsets_first, 0u);
    expect_same_records(*memory, *mapped);
    std::remove(path.c_str());
    ::rmdir(directory);
}

TEST(SidecarReader, StaleForeignAndDamagedFilesDoNotOpen) {
    auto memory = sample_scene();
    ASSERT_TRUE(memory);
    const std::vector<uint8_t> good = sidecar_image(*memory);
    ASSERT_TRUE(open_image(good));
    const uint64_t index = sidecar_image_section(good, 16), labels = sidecar_image_section(good, 7);
    const uint64_t cells = memory->cells.size();
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&, SidecarImageOptions&)> change;
        bool refresh;  // recompute the digests after the change
    };
    const Case cases[] = {
        {"other path", [](auto&, auto& o) { o.source.path += "x"; }, false},
        {"other size", [](auto&, auto& o) { ++o.source.size; }, false},
        {"touched", [](auto&, auto& o) { ++o.source.modified; }, false},
        {"top cell requested", [](auto&, auto& o) { o.top_cell = "TOP"; }, false},
        {"other technology", [](auto&, auto& o) { o.technology_key ^= 1; }, false},
        {"empty", [](auto& b, auto&) { b.clear(); }, false},
        {"one byte short", [](auto& b, auto&) { b.pop_back(); }, false},
        {"one byte extra", [](auto& b, auto&) { b.push_back(0); }, false},
        {"version 2", [](auto& b, auto&) { b[4] = 2; }, false},
        {"file size field", [](auto& b, auto&) { sidecar_image_put_u64(b, 24, b.size() + 1); }, false},
        {"label byte", [=](auto& b, auto&) { b[labels + 8 + 8 + 8 + 2] ^= 1; }, false},
        {"index magic", [=](auto& b, auto&) { b[index] = 'X'; }, true},
        {"implicit count", [=](auto& b, auto&) { b[index + 168] += 1; }, true},
        {"rank beyond the cells", [=](auto& b, auto&) { sidecar_image_put_u64(b, index + 176 + 40, cells); }, true},
        {"overflow head outside its nodes",
         [=](auto& b, auto&) { sidecar_image_put_u64(b, index + 176 + 128, uint64_t(1) << 40); }, true},
        {"repeated layer in a list",
         [=](auto& b, auto&) {
             // CHILD (cell 1) lists two or more layers: make its second equal its first.
             const uint64_t list_first = sidecar_image_u64(b, index + 176 + 136 + 72);
             const uint64_t lists = index + 176 + 136 * cells;
             sidecar_image_put_u64(b, lists + 8 * (list_first + 1), sidecar_image_u64(b, lists + 8 * list_first));
         },
         true},
        {"chunk beyond 4 MiB",
         [=](auto& b, auto&) {
             const uint64_t list_total = sidecar_image_u64(b, index + 40);
             sidecar_image_put_u64(b, index + 176 + 136 * cells + 8 * list_total + 16, 4194305);
         },
         true},
        {"chunk table out of order",
         [=](auto& b, auto&) {
             const uint64_t list_total = sidecar_image_u64(b, index + 40);
             b[index + 176 + 136 * cells + 8 * list_total] = 6;  // the first chunk (geometry) claims placements
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = good;
        SidecarImageOptions options;
        c.change(image, options);
        if (c.refresh) refresh_sidecar_digests(image);
        EXPECT_FALSE(open_image(image, options));
    }
    // The requested top cell is part of the match.
    SidecarImageOptions requested;
    requested.top_cell = "TOP";
    const std::vector<uint8_t> for_top = sidecar_image(*memory, requested);
    EXPECT_TRUE(open_image(for_top, requested));
    requested.top_cell = "CHILD";
    EXPECT_FALSE(open_image(for_top, requested));
}

// Touches every accessor of the scene.
void read_everything(const ViewportScene& scene) {
    for (uint64_t i = 0; i < scene.geometry_count(); ++i) scene.geometry(i);
    for (uint64_t i = 0; i < scene.placement_count(); ++i) scene.placement(i);
    for (uint64_t i = 0; i < scene.coordinate_count(); ++i) scene.coordinate(i);
    for (uint64_t i = 0; i < scene.ring_end_count(); ++i) scene.ring_end(i);
    for (uint64_t i = 0; i < scene.mesh_vertex_count(); ++i) scene.mesh_vertex(i);
    for (uint64_t i = 0; i < scene.triangle_count(); ++i) scene.triangle(i);
    for (uint64_t i = 0; i < scene.edge_count(); ++i) scene.edge(i);
    for (uint64_t i = 0; i < scene.repetition_offset_count(); ++i) scene.repetition_offset(i);
    for (uint64_t i = 0; i < scene.mapped_grid_bucket_count; ++i) scene.grid_bucket_head(i);
    for (uint64_t i = 0; i < scene.mapped_grid_node_count; ++i) scene.grid_list_node(i);
}

TEST(SidecarReader, DamagedBulkChunksFailOnFirstUse) {
    auto memory = sample_scene();
    ASSERT_TRUE(memory);
    SidecarImageOptions options;
    options.entries_per_chunk = 2;
    const std::vector<uint8_t> good = sidecar_image(*memory, options);
    auto at = [&](uint32_t section, uint64_t offset) { return sidecar_image_section(good, section) + offset; };
    // The triangle record (CHILD's last) is the first record with stored entries after TOP's
    // polygon; its ranges locate entries of another owner.
    uint64_t first_square = 0;
    while (!memory->geometry_records[first_square].implicit_rectangle) ++first_square;
    const uint64_t parent_of_second = memory->placement_records[1].parent_cell;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        bool refresh;
    };
    const Case cases[] = {
        {"coordinate byte", [&](auto& b) { b[at(9, 3)] ^= 0x10; }, false},
        {"ring end byte", [&](auto& b) { b[at(10, 0)] ^= 0x10; }, false},
        {"mesh vertex byte", [&](auto& b) { b[at(11, 9)] ^= 0x10; }, false},
        {"triangle byte", [&](auto& b) { b[at(12, 0)] ^= 0x10; }, false},
        {"edge byte", [&](auto& b) { b[at(13, 8)] ^= 0x10; }, false},
        {"repetition offset byte", [&](auto& b) { b[at(14, 17)] ^= 0x10; }, false},
        {"grid byte", [&](auto& b) { b[at(15, 0)] ^= 0x10; }, false},
        {"geometry byte", [&](auto& b) { b[at(5, 30)] ^= 0x10; }, false},
        {"placement byte", [&](auto& b) { b[at(6, 17)] ^= 0x10; }, false},
        {"cycle through a placement",
         [&](auto& b) { sidecar_image_put_u64(b, at(6, 160 + 8), parent_of_second); }, true},
        {"implicit count of a record", [&](auto& b) { b[at(5, 144 * 1 + 20)] ^= 2; }, true},
        {"layer outside the cell's list", [&](auto& b) { sidecar_image_put_u64(b, at(5, 8), 2); }, true},
        {"invalid rectangle code",
         [&](auto& b) { sidecar_image_put_u64(b, at(5, 144 * first_square + 64), 0x1e); }, true},
        {"ring end past its outline", [&](auto& b) { sidecar_image_put_u64(b, at(10, 0), 7); }, true},
        {"triangle outside its mesh", [&](auto& b) { sidecar_image_put_u64(b, at(12, 0), 1000); }, true},
        {"edge outside its mesh", [&](auto& b) { sidecar_image_put_u64(b, at(13, 8), 1000); }, true},
        {"mesh vertex not finite",
         [&](auto& b) { sidecar_image_put_u64(b, at(11, 8), 0x7ff8000000000000ull); }, true},
        {"bucket head outside the cell's nodes",
         [&](auto& b) { sidecar_image_put_u64(b, at(15, 0), 1000); }, true},
        {"node outside the cell's geometry",
         [&](auto& b) { sidecar_image_put_u64(b, at(15, 8 * memory->grid_bucket_heads.size()), 1000); }, true},
        {"lattice element beyond 64 bits",
         [&](auto& b) { sidecar_image_put_u64(b, at(6, 104), 0x4400000000000000ull); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = good;
        c.change(image);
        if (c.refresh) refresh_sidecar_digests(image);
        auto scene = open_image(image, options);
        ASSERT_TRUE(scene);  // the file digest does not cover bulk data
        EXPECT_TRUE(scene->sidecar_valid());
        read_everything(*scene);
        ErrorHandler error;
        EXPECT_FALSE(scene->check_sidecar(error));
        EXPECT_EQ(error.message, "Viewport scene sidecar validation failed.");
        // Once failed, every chunk answers false and accessors their failure values.
        EXPECT_FALSE(scene->validate_chunk(5, 0, 0));
        EXPECT_EQ(scene->geometry(0).source_type, uint32_t(ViewportPolygonSource));
        EXPECT_EQ(scene->geometry(0).bounds, (ViewportBox{}));
    }
}

TEST(SidecarReader, BucketHeadTableLongerThanTheBucketCountDoesNotOpen) {
    // Nodes are read at 8 x buckets into the grid section: a head table that runs past the bucket
    // count (the node table shorter by as much) would move the last nodes past the section's end.
    auto memory = sample_scene();
    ASSERT_TRUE(memory);
    ASSERT_GE(memory->grid_nodes.size(), 2u);
    SidecarImageOptions options;
    ASSERT_TRUE(open_image(sidecar_image(*memory, options)));
    options.heads_taken_from_nodes = 2;
    EXPECT_FALSE(open_image(sidecar_image(*memory, options)));
}

TEST(SidecarReader, CellLayerListsOutOfOrderDoNotOpen) {
    auto memory = sample_scene();
    ASSERT_TRUE(memory);
    bool several = false;
    for (const ViewportCell& cell : memory->cells)
        for (uint64_t k = 1; k < cell.geometry_range.count; ++k)
            several |= memory->geometry_records[cell.geometry_range.first + k].layer !=
                       memory->geometry_records[cell.geometry_range.first].layer;
    ASSERT_TRUE(several);  // some cell has geometry on two layers
    SidecarImageOptions options;
    options.descending_layer_lists = true;
    EXPECT_FALSE(open_image(sidecar_image(*memory, options)));
}

TEST(SidecarReader, BadIndicesAndMisdirectedChunksMarkTheSceneFailed) {
    auto memory = sample_scene();
    ASSERT_TRUE(memory);
    EXPECT_TRUE(memory->validate_chunk(99, 7, 12345));  // in memory: nothing to check
    const std::vector<uint8_t> image = sidecar_image(*memory);
    const std::function<void(const ViewportScene&)> faults[] = {
        [](const ViewportScene& s) { s.geometry(s.geometry_count()); },
        [](const ViewportScene& s) { EXPECT_EQ(s.coordinate(s.coordinate_count()), IntVec2{}); },
        [](const ViewportScene& s) { EXPECT_EQ(s.ring_end(s.ring_end_count()), 0u); },
        [](const ViewportScene& s) { EXPECT_EQ(s.mesh_vertex(s.mesh_vertex_count()), RealVec2{}); },
        [](const ViewportScene& s) { EXPECT_EQ(s.triangle(s.triangle_count()), (std::array<uint64_t, 3>{})); },
        [](const ViewportScene& s) { EXPECT_EQ(s.edge(UINT64_MAX), (std::array<uint64_t, 2>{})); },
        [](const ViewportScene& s) {
            RealVec2 out[2];
            EXPECT_FALSE(s.mesh_vertex_run(s.mesh_vertex_count(), 2, out));
        },
        [](const ViewportScene& s) { s.grid_list_node(s.mapped_grid_node_count); },
        [](const ViewportScene& s) { s.validate_chunk(15, 1, s.mapped_grid_bucket_count); },  // a node asked as bucket
        [](const ViewportScene& s) { s.validate_chunk(9, 0, s.stored_coordinate_count); },     // after the last chunk
    };
    for (const auto& fault : faults) {
        auto scene = open_image(image);
        ASSERT_TRUE(scene);
        fault(*scene);
        EXPECT_FALSE(scene->sidecar_valid());
    }
    auto scene = open_image(image);
    ASSERT_TRUE(scene);
    // Derived entries of an implicit rectangle: the record's bounds and code.
    uint64_t square = 0;
    while (!memory->geometry_records[square].implicit_rectangle) ++square;
    const ViewportGeometry g = scene->geometry(square);
    for (uint64_t j = 0; j < 4; ++j) {
        const uint64_t corner = (g.rectangle_code >> (2 * j)) & 3;
        const IntVec2 expected{{(corner == 1 || corner == 2) ? g.bounds.max[0] : g.bounds.min[0],
                                corner >= 2 ? g.bounds.max[1] : g.bounds.min[1]}};
        EXPECT_EQ(scene->coordinate(g.coordinate_range.first + j), expected);
    }
    EXPECT_EQ(scene->ring_end(g.ring_range.first), g.coordinate_range.first + 4);
    EXPECT_TRUE(scene->sidecar_valid());
}

TEST(SidecarReader, ConcurrentFirstUseChecksOnceAndAgrees) {
    auto memory = sample_scene();
    ASSERT_TRUE(memory);
    for (bool damaged : {false, true}) {
        std::vector<uint8_t> image = sidecar_image(*memory);
        if (damaged) image[sidecar_image_section(image, 9) + 1] ^= 1;
        auto scene = open_image(image);
        ASSERT_TRUE(scene);
        std::atomic<int> valid{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] { valid += scene->validate_chunk(9, 0, 0) ? 1 : 0; });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(valid.load(), damaged ? 0 : 16);
        const ViewportSidecarChunk& chunk = scene->validation->chunks[scene->validation->section_chunks[8][0]];
        EXPECT_EQ(chunk.state.load(), damaged ? 3 : 2);
    }
}

// Whether every bulk chunk got its background verdict (bounded wait: a few hundred small chunks).
bool wait_for_early_verdicts(const ViewportSceneValidation& state) {
    for (int spin = 0; spin < 20000; ++spin) {
        bool done = true;
        for (const ViewportSidecarChunk& chunk : state.chunks) done = done && chunk.early.load() >= EarlyDigestMatches;
        if (done) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(SidecarReader, BackgroundChecksKeepEachVerdictForTheFirstTouch) {
    // The background checks judge chunks ahead of the requests, but a damaged chunk fails the
    // scene only when a request touches it, and a sound one is still claimed by that request.
    auto memory = sample_scene(1000);
    ASSERT_TRUE(memory);
    SidecarImageOptions options;
    options.entries_per_chunk = 4;
    char directory[] = "/tmp/kelvara_sidecar_early_XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string path = std::string(directory) + "/a.qxvs";
    for (uint32_t damaged : {0u, uint32_t(SidecarCoordinates), uint32_t(SidecarTriangles)}) {
        std::vector<uint8_t> image = sidecar_image(*memory, options);
        if (damaged != 0) image[sidecar_image_section(image, damaged) + 1] ^= 1;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        auto mapping = map_viewport_sidecar(path);
        ASSERT_TRUE(mapping);
        auto scene = scene_from_sidecar(mapping, options.source, options.top_cell, options.technology_key);
        ASSERT_TRUE(scene);
        scene->sidecar = mapping;
        ErrorHandler error;
        ASSERT_TRUE(scene->check_files(error));
        const ViewportSceneValidation& state = *scene->validation;
        if (state.early_checks) {
            wait_for_early_verdicts(state);
            const ViewportSidecarChunk& first = state.chunks[state.section_chunks[damaged ? damaged - 1 : 8][0]];
            EXPECT_EQ(first.early.load(), damaged ? EarlyDamaged : EarlySound);
            for (const ViewportSidecarChunk& chunk : state.chunks) EXPECT_EQ(chunk.state.load(), 0);
        }
        EXPECT_TRUE(scene->sidecar_valid());
        EXPECT_TRUE(scene->validate_chunk(SidecarGeometry, 0, 0));
        EXPECT_EQ(scene->validate_chunk(SidecarCoordinates, 0, 0), damaged != SidecarCoordinates);
        EXPECT_EQ(scene->validate_chunk(SidecarTriangles, 0, 0), damaged == 0);
        EXPECT_EQ(scene->sidecar_valid(), damaged == 0);
        if (damaged == 0) expect_same_records(*memory, *scene);
    }
    std::remove(path.c_str());
    ::rmdir(directory);
}

// A mapping of `image` written to a file, which is gone again (the mapping keeps it open).
std::shared_ptr<ViewportSidecarMapping> map_image_file(const std::vector<uint8_t>& image) {
    char directory[] = "/tmp/kelvara_sidecar_image_XXXXXX";
    if (!mkdtemp(directory)) return nullptr;
    const std::string path = std::string(directory) + "/a.qxvs";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    auto mapping = map_viewport_sidecar(path);
    std::remove(path.c_str());
    ::rmdir(directory);
    return mapping;
}

// A file-backed scene of `memory` written as a sidecar file (gone again, the mapping keeps it).
std::shared_ptr<ViewportScene> open_mapped_sample(const ViewportScene& memory) {
    auto mapping = map_image_file(sidecar_image(memory));
    if (!mapping) return nullptr;
    const SidecarImageOptions options;
    auto scene = scene_from_sidecar(mapping, options.source, options.top_cell, options.technology_key);
    if (scene) scene->sidecar = mapping;
    return scene;
}

TEST(SidecarReader, ForkedChildChecksAChunkItsParentsBackgroundThreadsLeftHalfDone) {
    // Threads do not survive a fork: a chunk a background thread was working on when the process
    // forked is checked by the child's request instead of being waited for forever.
    auto memory = sample_scene(1000);
    ASSERT_TRUE(memory);
    auto scene = open_mapped_sample(*memory);
    ASSERT_TRUE(scene);
    ErrorHandler error;
    ASSERT_TRUE(scene->check_files(error));
    if (!scene->validation->early_checks) GTEST_SKIP() << "one core: no background checks";
    ViewportSceneValidation& state = *scene->validation;
    wait_for_early_verdicts(state);
    ViewportSidecarChunk& chunk = state.chunks[state.section_chunks[SidecarMeshVertices - 1][0]];
    chunk.early.store(EarlyWorking);  // as the fork finds it
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(10);
        const bool valid = scene->validate_chunk(SidecarMeshVertices, 0, 0) && scene->sidecar_valid() &&
                           chunk.early.load() == EarlySound;
        std::_Exit(valid ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    chunk.early.store(EarlySound);
}

// The threads of this process, from its task folder.
size_t process_threads() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

TEST(SidecarReader, ScenesCheckingAtOnceShareTheBackgroundThreads) {
    // Each scene's background checks hold a chunk-sized buffer per thread: eight scenes starting
    // them at once take no more threads than one would, and every scene still reads as sound.
    auto memory = sample_scene(20000);
    ASSERT_TRUE(memory);
    const std::vector<uint8_t> image = sidecar_image(*memory);
    const SidecarImageOptions options;
    std::vector<std::shared_ptr<ViewportScene>> scenes;
    for (int k = 0; k < 8; ++k) {
        auto mapping = map_image_file(image);
        ASSERT_TRUE(mapping);
        scenes.push_back(scene_from_sidecar(mapping, options.source, options.top_cell, options.technology_key));
        ASSERT_TRUE(scenes.back());
        scenes.back()->sidecar = mapping;
    }
    const size_t before = process_threads();
    ASSERT_GT(before, 0u);
    ErrorHandler error;
    for (const auto& scene : scenes) ASSERT_TRUE(scene->check_files(error));
    EXPECT_LE(process_threads(), before + 4);
    for (const auto& scene : scenes) {
        scene->check_files(error);
        for (uint64_t i = 0; i < scene->geometry_count(); i += 97) scene->geometry(i);
        for (uint64_t i = 0; i < scene->mesh_vertex_count(); i += 97) scene->mesh_vertex(i);
        EXPECT_TRUE(scene->sidecar_valid());
    }
    scenes.clear();
    EXPECT_LE(process_threads(), before);  // joined with their scenes
}

TEST(SidecarReader, BackgroundChecksWaitWhileARequestRuns) {
    // The background checks take no chunk while a request runs anywhere in the process and reads
    // checked chunks only, and do their work once none runs.
    auto memory = sample_scene(1000);
    ASSERT_TRUE(memory);
    auto scene = open_mapped_sample(*memory);
    ASSERT_TRUE(scene);
    const ViewportSceneValidation& state = *scene->validation;
    auto untouched = [&] {
        for (const ViewportSidecarChunk& chunk : state.chunks)
            if (chunk.early.load() != EarlyNone) return false;
        return true;
    };
    ErrorHandler error;
    {
        const ViewportRequestScope request;
        ASSERT_TRUE(scene->check_files(error));
        if (!state.early_checks) GTEST_SKIP() << "one core: no background checks";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(untouched());
        EXPECT_TRUE(ViewportRequestScope::any_running());
        // A request that finds a chunk unchecked has the background checks work beside it.
        EXPECT_TRUE(scene->validate_chunk(SidecarGeometry, 0, 0));
        bool helped = false;
        for (int spin = 0; spin < 20000 && !helped; ++spin) {
            for (const ViewportSidecarChunk& chunk : state.chunks)
                helped = helped || (chunk.state.load() == 0 && chunk.early.load() >= EarlyDigestMatches);
            if (!helped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(helped);
    }
    EXPECT_FALSE(ViewportRequestScope::any_running());
    EXPECT_TRUE(wait_for_early_verdicts(state));
    EXPECT_TRUE(scene->validate_chunk(SidecarMeshVertices, 0, 0));
    EXPECT_TRUE(scene->sidecar_valid());
    // A query runs until its packet is written: its writer holds the mark.
    auto packet = scene->prepare_query(-1e6, -1e6, 1e6, 1e6, 0, 1000, 0, 640, 480, 4, {}, ViewportFilters{}, error);
    ASSERT_TRUE(packet) << error.message;
    EXPECT_TRUE(ViewportRequestScope::any_running());
    packet.reset();
    EXPECT_FALSE(ViewportRequestScope::any_running());
}

TEST(SidecarReader, FirstTouchOfALateChunkChecksThatChunkAlone) {
    auto memory = sample_scene(1000);  // 1000 triangles: stored ring ends and nodes
    ASSERT_TRUE(memory);
    SidecarImageOptions options;
    options.entries_per_chunk = 1;
    const std::vector<uint8_t> good = sidecar_image(*memory, options);
    auto states = [](const ViewportScene& scene, uint32_t section) {
        std::vector<uint8_t> out;
        for (uint64_t at : scene.validation->section_chunks[section - 1])
            out.push_back(scene.validation->chunks[at].state.load());
        return out;
    };
    {
        auto scene = open_image(good, options);
        ASSERT_TRUE(scene);
        // The last stored ring end and the last node compare with the entry before them, read as
        // it stands: no chunk before theirs is hashed or checked.
        EXPECT_TRUE(scene->validate_chunk(SidecarRingEnds, 0, scene->stored_ring_end_count - 1));
        EXPECT_TRUE(scene->validate_chunk(SidecarGrid, 2, scene->mapped_grid_node_count - 1));
        const ViewportGridNode last = scene->grid_list_node(scene->mapped_grid_node_count - 1);
        EXPECT_EQ(last.geometry, memory->grid_nodes.back().geometry);
        EXPECT_TRUE(scene->sidecar_valid());
        for (uint32_t section : {uint32_t(SidecarRingEnds), uint32_t(SidecarGrid)}) {
            const std::vector<uint8_t> seen = states(*scene, section);
            ASSERT_GE(seen.size(), 3u);
            EXPECT_EQ(seen.back(), 2);
            EXPECT_EQ(seen[seen.size() - 2], 0);
        }
    }
    // A node naming more than one record past the node before it (in the chunk before) fails its
    // own chunk on first touch, while that chunk before stays unchecked.
    uint64_t node = 0;
    for (const ViewportCellGrid& grid : memory->cell_grids)
        if (grid.node_count >= 3 && node == 0) node = grid.node_first + 1;
    ASSERT_GT(node, 0u);
    const uint64_t previous = memory->grid_nodes[node - 1].geometry;
    std::vector<uint8_t> image = good;
    sidecar_image_put_u64(image, sidecar_image_section(image, 15) + 8 * memory->grid_bucket_heads.size() + 16 * node,
                          previous + 2);
    refresh_sidecar_digests(image);
    auto scene = open_image(image, options);
    ASSERT_TRUE(scene);
    scene->grid_list_node(node);
    EXPECT_FALSE(scene->sidecar_valid());
    const std::vector<uint8_t> seen = states(*scene, SidecarGrid);
    const uint64_t position = memory->grid_bucket_heads.size() + node;
    EXPECT_EQ(seen[position], 3);
    EXPECT_EQ(seen[position - 1], 0);
}

TEST(SidecarReader, RingEndAfterADamagedChunkNeverServesTheDamagedValue) {
    // One triangle's outline split into two rings (ends first + 1 and first + 3), each ring end in a
    // chunk of its own. The second ring end's chunk is checked against the first as it stands; a
    // damaged first chunk still fails whenever its ring end is read, whichever is read first.
    auto memory = sample_scene(3);
    ASSERT_TRUE(memory);
    uint64_t record = memory->geometry_count(), stored = 0;
    for (uint64_t r = 0, running = 0; r < memory->geometry_count(); ++r) {
        const ViewportGeometry& g = memory->geometry_records[r];
        if (g.implicit_rectangle) continue;
        if (record == memory->geometry_count() && g.coordinate_range.count == 3 && g.ring_range.count == 1) {
            record = r;
            stored = running;
        }
        running += g.ring_range.count;
    }
    ASSERT_LT(record, memory->geometry_count());
    ViewportGeometry& split = memory->geometry_records[record];
    const uint64_t ring = split.ring_range.first, start = split.coordinate_range.first;
    memory->ring_ends.insert(memory->ring_ends.begin() + int64_t(ring), start + 1);
    split.ring_range.count = 2;
    for (uint64_t r = record + 1; r < memory->geometry_count(); ++r) ++memory->geometry_records[r].ring_range.first;
    SidecarImageOptions options;
    options.entries_per_chunk = 1;
    const std::vector<uint8_t> good = sidecar_image(*memory, options);
    const uint64_t first_end = sidecar_image_section(good, 10) + 8 * stored;
    {
        auto scene = open_image(good, options);
        ASSERT_TRUE(scene);
        EXPECT_EQ(scene->ring_end(ring + 1), start + 3);
        EXPECT_EQ(scene->ring_end(ring), start + 1);
        EXPECT_TRUE(scene->sidecar_valid());
    }
    struct Damage {
        uint64_t value;
        bool digests;  // refreshed, so that only the checks behind them can fail
    };
    // Below its true value with a stale digest, the same with a fresh one (at the ring's start: its
    // own check fails), and past the second ring end (its own check passes, the second's fails).
    for (const Damage& damage : {Damage{start, false}, Damage{start, true}, Damage{start + 3, true}}) {
        std::vector<uint8_t> image = good;
        sidecar_image_put_u64(image, first_end, damage.value);
        if (damage.digests) refresh_sidecar_digests(image);
        for (bool second_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << damage.value - start << (damage.digests ? " fresh" : " stale")
                                            << (second_first ? " second first" : " first first"));
            auto scene = open_image(image, options);
            ASSERT_TRUE(scene);
            const uint64_t a = second_first ? ring + 1 : ring, b = second_first ? ring : ring + 1;
            const uint64_t value_a = scene->ring_end(a);
            if (scene->sidecar_valid()) {
                EXPECT_EQ(value_a, a == ring ? damage.value : start + 3);
            }
            const uint64_t value_b = scene->ring_end(b);
            (void)value_b;
            // Both ends of the outline read: the damage is always found.
            EXPECT_FALSE(scene->sidecar_valid());
            ErrorHandler error;
            EXPECT_FALSE(scene->check_sidecar(error));
        }
    }
}

TEST(SidecarReader, RecordRunsReadOnlyCheckedChunks) {
    // Runs of a record's mesh vertices, triangles and edges across chunk boundaries: each run read
    // equals the entries one by one, and a run whose last entry lies in a damaged chunk is refused
    // (the reads one by one, as the callers fall back to, then fail the scene).
    auto memory = sample_scene(40);
    ASSERT_TRUE(memory);
    uint64_t tested = 0;
    for (uint64_t per_chunk = 2; per_chunk <= 16; ++per_chunk) {
        // A record whose stored vertices start in one chunk and end in the next.
        uint64_t crossing = memory->geometry_count(), crossing_last = 0;
        for (uint64_t r = 0, stored = 0; r < memory->geometry_count(); ++r) {
            const ViewportGeometry& g = memory->geometry_records[r];
            if (g.implicit_rectangle) continue;
            const uint64_t n = g.mesh_vertex_range.count;
            if (crossing == memory->geometry_count() && n >= 2 && n <= per_chunk &&
                stored / per_chunk != (stored + n - 1) / per_chunk) {
                crossing = r;
                crossing_last = stored + n - 1;
            }
            stored += n;
        }
        if (crossing == memory->geometry_count()) continue;
        ++tested;
        SidecarImageOptions options;
        options.entries_per_chunk = per_chunk;
        const std::vector<uint8_t> good = sidecar_image(*memory, options);
        for (bool damaged : {false, true}) {
            SCOPED_TRACE(testing::Message() << per_chunk << (damaged ? " damaged" : ""));
            std::vector<uint8_t> image = good;
            if (damaged) image[sidecar_image_section(image, 11) + 16 * crossing_last + 3] ^= 0x20;
            auto mapped = open_image(image, options);
            ASSERT_TRUE(mapped);
            for (uint64_t r = 0; r < memory->geometry_count(); ++r) {
                const ViewportGeometry g = memory->geometry_records[r];
                const ViewportRange v = g.mesh_vertex_range, t = g.triangle_range, e = g.edge_range;
                std::vector<RealVec2> vertices(v.count);
                std::vector<std::array<uint64_t, 3>> triangles(t.count);
                std::vector<std::array<uint64_t, 2>> edges(e.count);
                const bool run = mapped->mesh_vertex_run(v.first, v.count, vertices.data());
                if (r == crossing) {
                    EXPECT_EQ(run, !damaged);
                }
                if (run) {
                    for (uint64_t k = 0; k < v.count; ++k)
                        EXPECT_EQ(vertices[k], memory->mesh_vertices[v.first + k]);
                } else {
                    for (uint64_t k = 0; k < v.count; ++k) mapped->mesh_vertex(v.first + k);
                }
                if (mapped->triangle_run(t.first, t.count, triangles.data())) {
                    for (uint64_t k = 0; k < t.count; ++k) EXPECT_EQ(triangles[k], memory->triangles[t.first + k]);
                }
                if (mapped->edge_run(e.first, e.count, edges.data())) {
                    for (uint64_t k = 0; k < e.count; ++k) EXPECT_EQ(edges[k], memory->edges[e.first + k]);
                }
            }
            EXPECT_EQ(mapped->sidecar_valid(), !damaged);
        }
    }
    EXPECT_GT(tested, 0u);
}

// The owner a mapped read finds is kept per thread for the next read: reads of two mapped scenes
// whose records differ at the same indices, taken in turn on one thread (a record of the other
// scene read between them), each answer for their own scene, and so does a scene opened after
// another one has gone.
TEST(SidecarReader, ReadsOfScenesInTurnOnOneThreadAnswerForTheirOwnScene) {
    auto few = sample_scene(1), many = sample_scene(40);
    ASSERT_TRUE(few && many);
    SidecarImageOptions chunked;
    chunked.entries_per_chunk = 3;
    // The mappings name the images' bytes: the images outlive the scenes.
    const std::vector<uint8_t> image_a = sidecar_image(*few, chunked), image_b = sidecar_image(*many),
                               image_c = sidecar_image(*many, chunked);
    auto a = open_image(image_a);
    auto b = open_image(image_b);
    ASSERT_TRUE(a && b);
    auto read_all = [](const ViewportScene& memory, const ViewportScene& mapped, const ViewportScene& other,
                       uint64_t i) {
        if (i < memory.coordinate_count()) {
            EXPECT_EQ(mapped.coordinate(i), memory.coordinate(i)) << i;
        }
        other.geometry(i % other.geometry_count());
        if (i < memory.ring_end_count()) {
            EXPECT_EQ(mapped.ring_end(i), memory.ring_end(i)) << i;
        }
        if (i < memory.mesh_vertex_count()) {
            EXPECT_EQ(mapped.mesh_vertex(i), memory.mesh_vertex(i)) << i;
            RealVec2 vertex{};
            EXPECT_TRUE(mapped.mesh_vertex_run(i, 1, &vertex));
            EXPECT_EQ(vertex, memory.mesh_vertex(i)) << i;
        }
        if (i < memory.triangle_count()) {
            EXPECT_EQ(mapped.triangle(i), memory.triangle(i)) << i;
        }
        if (i < memory.edge_count()) {
            EXPECT_EQ(mapped.edge(i), memory.edge(i)) << i;
        }
    };
    const uint64_t last = std::max(many->coordinate_count(), many->mesh_vertex_count());
    for (uint64_t i = 0; i < last; ++i) {
        read_all(*few, *a, *b, i);
        read_all(*many, *b, *a, i);
    }
    // A scene opened after `a` has gone (perhaps where it was) reads its own records.
    a.reset();
    auto c = open_image(image_c);
    ASSERT_TRUE(c);
    for (uint64_t i = 0; i < last; ++i) read_all(*many, *c, *b, last - 1 - i);
    EXPECT_TRUE(b->sidecar_valid() && c->sidecar_valid());
}

TEST(SidecarReader, DamagedCacheFileIsRemovedWhileStillTheMappedOne) {
    auto memory = sample_scene();
    ASSERT_TRUE(memory);
    std::vector<uint8_t> image = sidecar_image(*memory);
    image[sidecar_image_section(image, 9) + 2] ^= 4;
    char directory[] = "/tmp/kelvara_sidecar_reader_XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string path = std::string(directory) + "/a.qxvs";
    auto write = [&](const std::string& target) {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    };
    for (bool replaced : {false, true}) {
        write(path);
        auto mapping = map_viewport_sidecar(path);
        ASSERT_TRUE(mapping);
        const SidecarImageOptions options;
        auto scene = scene_from_sidecar(mapping, options.source, options.top_cell, options.technology_key);
        ASSERT_TRUE(scene);
        scene->sidecar = mapping;
        scene->sidecar_path = path;
        scene->file_backed = true;
        if (replaced) {
            // Another process published a new file under the name meanwhile: it stays.
            const std::string other = path + ".new";
            write(other);
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        }
        scene->coordinate(0);
        EXPECT_FALSE(scene->sidecar_valid());
        struct stat info;
        EXPECT_EQ(::lstat(path.c_str(), &info) == 0, replaced);
    }
    std::remove(path.c_str());
    ::rmdir(directory);
}

// The descriptor of the sidecar that the shrinking hook truncates.
int shrink_descriptor = -1;
void shrink_to_one_page() {
    if (::ftruncate(shrink_descriptor, 4096) != 0) std::_Exit(4);
    viewport_files_checked_hook = nullptr;
}

TEST(SidecarReader, FileShrunkAfterTheRequestCheckFailsTheRequestInsteadOfKillingIt) {
    // A request checks the file sizes first; another process shrinks the file between that check
    // and the mapped reads (here the test hook, right after the check). The reads find zeros, and
    // the request fails naming the cause. In a child process: without the guard the first read
    // past the new end kills it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum Request { Reads, Assets };
    for (const Request request : {Reads, Assets}) {
        auto child = [request] {
            auto memory = sample_scene(3000);
            if (!memory) std::_Exit(2);
            const std::vector<uint8_t> image = sidecar_image(*memory);
            char directory[] = "/tmp/kelvara_sidecar_shrunk_XXXXXX";
            if (!mkdtemp(directory)) std::_Exit(2);
            const std::string path = std::string(directory) + "/a.qxvs";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
            auto mapping = map_viewport_sidecar(path);
            shrink_descriptor = ::open(path.c_str(), O_RDWR);
            std::remove(path.c_str());
            ::rmdir(directory);
            const SidecarImageOptions options;
            auto scene = scene_from_sidecar(mapping, options.source, options.top_cell, options.technology_key);
            if (!mapping || shrink_descriptor < 0 || !scene || image.size() < 4 * 4096) std::_Exit(2);
            scene->sidecar = mapping;
            scene->file_backed = true;
            ErrorHandler error;
            viewport_files_checked_hook = shrink_to_one_page;
            if (request == Assets) {
                if (!scene->assets(1, error).empty()) std::_Exit(3);
            } else {
                // What a walk reads, to the last entry of every kind.
                if (!scene->check_files(error)) std::_Exit(2);
                for (uint64_t i = 0; i < scene->geometry_count(); ++i) scene->geometry(i);
                for (uint64_t i = 0; i < scene->placement_count(); ++i) scene->placement(i);
                for (uint64_t i = 0; i < scene->coordinate_count(); ++i) scene->coordinate(i);
                for (uint64_t i = 0; i < scene->mesh_vertex_count(); ++i) scene->mesh_vertex(i);
                for (uint64_t i = 0; i < scene->triangle_count(); ++i) scene->triangle(i);
                for (uint64_t i = 0; i < scene->edge_count(); ++i) scene->edge(i);
                for (uint64_t i = 0; i < scene->mapped_grid_bucket_count; ++i) scene->grid_bucket_head(i);
                scene->check_sidecar(error);
            }
            // The guard flags a mapping only when a read hit a page the file lost.
            const bool failed = mapping->truncated() && error.message == "Viewport sidecar file was truncated while in use." &&
                                !scene->sidecar_valid() && !scene->check_files(error);
            std::_Exit(failed ? 0 : 3);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << (request == Assets ? "assets" : "reads");
    }
}

}  // namespace test_sidecar_reader
