/*
 * Writes small components to real GDSII files and compares the resulting bytes. The first two
 * tests go through write(), which saves into a scratch folder and reads the file back, and
 * body_of(), which cuts off a head of fixed size. That offset holds only for a library name of one
 * or two letters and a first structure name of three or four, so the components are called "tops".
 * The last test calls the component's own write method and looks at the names it picks.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "../hex_text.h"
#include "core/config.h"
#include "geometry/polygon.h"
#include "hierarchy/component.h"
#include "hierarchy/reference.h"
#include "layout/gdsii_writer.h"
#include "layout_test_support.h"

namespace test_gdsii_writer {

using test_support::hex;
using velt::Component;
using velt::IntVec2;

namespace {

// The records after the library head (HEADER, BGNLIB, LIBNAME, UNITS) and the first BGNSTR and
// STRNAME, for a library named "L" and a first structure of a four-letter name.
std::string body_of(const std::string& bytes) { return bytes.substr(6 + 28 + 6 + 20 + 28 + 8); }

// A grid of 10 database units: coordinates below are ten times the grid steps written.
struct GridTen {
    // Takes the old grid before the constructor body replaces it, and the destructor puts it back
    // even when an ASSERT leaves the test early.
    int64_t saved = velt::config.grid;
    GridTen() { velt::config.grid = 10; }
    ~GridTen() { velt::config.grid = saved; }
};

std::string write(Component& top, velt::ErrorHandler& error, const layout_test::ScratchFolder& folder) {
    std::string path = folder.file("out.gds");
    // A failed write gives an empty string, on which body_of() throws because its start lies past
    // the end.
    if (!velt::layout::write_gdsii_file(path, {&top}, true, 0, "L", nullptr, error)) return "";
    return layout_test::read_file(path);
}

}  // namespace

TEST(GdsiiWriter, ArrayForms) {
    GridTen grid;
    layout_test::ScratchFolder folder;
    auto leaf = std::make_shared<Component>("leaf", nullptr);
    // Three columns 100 apart and two rows 200 apart are stored as an origin and two far corners:
    // 3 * 100 / 10 = 30 (1E) in x and 2 * 200 / 10 = 40 (28) in y. The rotation turns the leaf but
    // not the lattice. At 90 degrees the column axis points along y, so the counts swap to 2 and 3
    // and the corners become (0, 40) and (30, 0).
    struct Row {
        double rotation;
        const char* expected;
    } rows[] = {
        {0, "00 04 0B 00 00 08 12 06 6C 65 61 66 00 08 13 02 00 03 00 02 "
            "00 1C 10 03 00 00 00 00 00 00 00 00 00 00 00 1E 00 00 00 00 00 00 00 00 00 00 00 28 00 04 11 00"},
        {90, "00 04 0B 00 00 08 12 06 6C 65 61 66 00 06 1A 01 00 00 00 0C 1C 05 42 5A 00 00 00 00 00 00 "
             "00 08 13 02 00 02 00 03 "
             "00 1C 10 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 28 00 00 00 1E 00 00 00 00 00 04 11 00"},
    };
    for (const Row& r : rows) {
        auto top = std::make_shared<Component>("tops", nullptr);
        auto reference = std::make_shared<velt::Reference>(leaf);
        reference->rotation = r.rotation;
        reference->repetition = velt::Repetition{3, 2, IntVec2{{100, 200}}};
        top->references.push_back(reference);
        velt::ErrorHandler error;
        std::string bytes = write(*top, error, folder);
        // Checked before body_of() so that a failed write shows its message and not an exception.
        ASSERT_EQ(error.level, 0) << error.message;
        std::string body = body_of(bytes);
        // Compares up to the end-of-structure record. The explicit length 4 is needed because the
        // pattern contains zero bytes.
        EXPECT_EQ(hex(body.substr(0, body.find(std::string("\x00\x04\x07\x00", 4)))), r.expected) << r.rotation;
    }

    // 45 degrees: six placements, rows outer, columns inner.
    auto top = std::make_shared<Component>("tops", nullptr);
    auto reference = std::make_shared<velt::Reference>(leaf);
    // An array can only be stored along the axes, so at this angle each placement becomes a
    // reference of its own.
    reference->rotation = 45;
    reference->repetition = velt::Repetition{3, 2, IntVec2{{100, 200}}};
    top->references.push_back(reference);
    auto empty = std::make_shared<velt::Reference>(leaf);
    // Zero columns means no placements: this reference must add nothing to the six origins below.
    empty->repetition.columns = 0;
    top->references.push_back(empty);
    velt::ErrorHandler error;
    std::string body = body_of(write(*top, error, folder));
    std::vector<std::pair<int, int>> origins;
    // Finds each coordinate record that holds a single point (12 bytes). Its x starts 4 bytes in
    // and its y 8 bytes in.
    for (size_t at = body.find(std::string("\x00\x0c\x10\x03", 4)); at != std::string::npos;
         at = body.find(std::string("\x00\x0c\x10\x03", 4), at + 1)) {
        auto value = [&](size_t k) { return int(uint8_t(body[k])) << 24 | int(uint8_t(body[k + 1])) << 16 |
                                            int(uint8_t(body[k + 2])) << 8 | int(uint8_t(body[k + 3])); };
        origins.emplace_back(value(at + 4), value(at + 8));
    }
    EXPECT_EQ(origins, (std::vector<std::pair<int, int>>{{0, 0}, {10, 0}, {20, 0}, {0, 20}, {10, 20}, {20, 20}}));
}

TEST(GdsiiWriter, PolygonsBelowThreePointsWriteNothing) {
    GridTen grid;
    layout_test::ScratchFolder folder;
    auto top = std::make_shared<Component>("tops", nullptr);
    // Two points span no area, so this polygon is skipped without an error. Only the triangle on
    // the same layer appears, closed to four points: 4 + 4 * 8 = 36 bytes (24), with 50 / 10 = 5
    // as its side.
    top->structures[velt::Layer{1, 0}].push_back(
        std::make_shared<velt::Polygon>(velt::Ring{IntVec2{{0, 0}}, IntVec2{{50, 0}}}));
    top->structures[velt::Layer{1, 0}].push_back(
        std::make_shared<velt::Polygon>(velt::Ring{IntVec2{{0, 0}}, IntVec2{{50, 0}}, IntVec2{{0, 50}}}));
    velt::ErrorHandler error;
    std::string body = body_of(write(*top, error, folder));
    EXPECT_EQ(hex(body), "00 04 08 00 00 06 0D 02 00 01 00 06 0E 02 00 00 "
                         "00 24 10 03 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 05 "
                         "00 00 00 00 00 00 00 00 00 04 11 00 00 04 07 00 00 04 04 00");
}

TEST(GdsiiWriter, ComponentWriteGdsUsesDefaultNameAndLibraryName) {
    layout_test::ScratchFolder folder;
    char previous[4096];
    ASSERT_TRUE(::getcwd(previous, sizeof previous));
    // The default file name is relative, so the test moves into the scratch folder to keep the
    // output there.
    ASSERT_EQ(::chdir(folder.path.c_str()), 0);
    Component component("a/b:c", nullptr);
    // Passed in empty; the call picks a name and returns it here.
    std::string file_name;
    velt::ErrorHandler error;
    bool ok = component.write_gds(file_name, true, 0, nullptr, error);
    std::string bytes = layout_test::read_file("abc.gds");
    // The old directory is restored before ok is checked, since a failing ASSERT returns at once
    // and would leave later tests in the scratch folder.
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_TRUE(ok) << error.message;
    // The slash and the colon are dropped from the file name, whereas the library name keeps them.
    EXPECT_EQ(file_name, "abc.gds");
    // LIBNAME is the component's name.
    EXPECT_EQ(bytes.substr(34, 10), std::string("\x00\x0a\x02\x06" "a/b:c\x00", 10));
}

}  // namespace test_gdsii_writer
