#include <gtest/gtest.h>

#include <string>

#include "verification/calibre_results.h"
#include "verification/calibre_run.h"
#include "verification_test_support.h"

namespace test_calibre_results {

namespace {

using verification_test::ScratchFolder;
using verification_test::write_file;

// Every record kind: comment and blank lines, a dotted check name, a dropped pathname line, a
// polygon, an edge pair in a cell-space placement, a polygon mapped back through a rotation, three
// single edges in the primary cell and one mapped back through a mirror.
const char* const database = R"(// written by a test
TOP 1000

width.
3 3 4 Dec 17 09:00:00 2026
Rule File Pathname: /decks/rules.svrf
min width 0.2
// a comment line the reader skips
 
  second line	
p 1 4
0 0
1234 0
1234 -500
0 -500
e 2 2
CN sub c 1 0 0 1 5000 -2500
0 0 100 0
0 100 100 100
p 3 3
CN inv 0 1 -1 0 1000 2000
1000 2000
1000 3000
0 2000
space
2 2 0
e 1 3
CN TOP c 1 0 0 1 7 7
0 0 10 0
10 0 10 10
10 10 0 10
e 2 1
CN mir -1 0 0 1 3000 0
3000 0 2000 0
)";

const char* const expected = R"({"categories": [{"description": "min width 0.2\n\nsecond line", "name": "width"},
 {"description": "", "name": "space"}],
 "cells": [{"name": "TOP", "references": [], "variant": ""},
  {"name": "sub", "references": [{"mirror": false, "parent": "TOP", "rotation": 0.0, "scale": 1.0, "x": 5.0, "y": -2.5}], "variant": ""},
  {"name": "inv", "references": [{"mirror": false, "parent": "TOP", "rotation": 90.0, "scale": 1.0, "x": 1.0, "y": 2.0}], "variant": ""},
  {"name": "mir", "references": [{"mirror": true, "parent": "TOP", "rotation": 180.0, "scale": 1.0, "x": 3.0, "y": 0.0}], "variant": ""}],
 "description": "", "generator": "Calibre",
 "markers": [
  {"category": "width", "cell": "TOP", "holes": [], "hull": [[0.0, 0.0], [1.234, 0.0], [1.234, -0.5], [0.0, -0.5]], "kind": "polygon"},
  {"category": "width", "cell": "sub", "edges": [[[0.0, 0.0], [0.1, 0.0]], [[0.0, 0.1], [0.1, 0.1]]], "kind": "edge_pair", "symmetric": null},
  {"category": "width", "cell": "inv", "holes": [], "hull": [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], "kind": "polygon"},
  {"category": "space", "cell": "TOP", "edge": [[0.0, 0.0], [0.01, 0.0]], "kind": "edge"},
  {"category": "space", "cell": "TOP", "edge": [[0.01, 0.0], [0.01, 0.01]], "kind": "edge"},
  {"category": "space", "cell": "TOP", "edge": [[0.01, 0.01], [0.0, 0.01]], "kind": "edge"},
  {"category": "space", "cell": "mir", "edge": [[0.0, 0.0], [1.0, 0.0]], "kind": "edge"}],
 "top_cell": "TOP", "total": 7})";

TEST(CalibreResultsDatabase, EveryRecordKindAsResultsData) {
    const nlohmann::json whole = nlohmann::json::parse(expected);
    // Limit 5 ends inside the three-edge result: its first two edges are kept, all seven counted.
    for (uint64_t limit : {0, 5}) {
        velt::VerificationResult result;
        velt::ErrorHandler error;
        ASSERT_TRUE(velt::read_calibre_results_text(database, "test.db", limit, result, error)) << error.message;
        nlohmann::json want = whole;
        if (limit) want["markers"].erase(want["markers"].begin() + 5, want["markers"].end());
        EXPECT_EQ(result.data, want) << limit;
        EXPECT_TRUE(result.data["total"].is_number_unsigned());
    }
}

TEST(CalibreResultsDatabase, EngineKeepsTheTableOfTheSameData) {
    ScratchFolder folder;
    write_file(folder.file("kept.db"), database);
    velt::VerificationRequest request;
    request.results_path = folder.file("kept.db");
    request.result_options = {{"max_results", "6"}};
    velt::VerificationResult result;
    result.log = "old";
    result.exit_code = 3;
    velt::ErrorHandler error;
    ASSERT_TRUE(velt::load_calibre_results(request, result, error)) << error.message;
    ASSERT_TRUE(result.calibre);
    EXPECT_TRUE(result.data.is_null());
    EXPECT_EQ(result.log, "");
    EXPECT_EQ(result.exit_code, 0);
    // Points past the limit are not kept: the table holds exactly the points of its markers.
    EXPECT_EQ(result.calibre->markers.size(), 6u);
    EXPECT_EQ(result.calibre->points.size(), 2u * (4 + 4 + 3 + 2 + 2 + 2));

    velt::VerificationResult read;
    ASSERT_TRUE(velt::read_calibre_results_database(request.results_path, 6, read, error));
    EXPECT_EQ(velt::calibre_results_json(*result.calibre), read.data);

    // A damaged database leaves the result as it was.
    write_file(folder.file("kept.db"), "TOP 1\nc\n1 1 0\np 1 2\n1 2\n");
    velt::ErrorHandler damaged;
    EXPECT_FALSE(velt::load_calibre_results(request, result, damaged));
    EXPECT_EQ(damaged.message,
              "Calibre results database '" + request.results_path + "', line 5: ended where 'x y' was expected.");
    EXPECT_EQ(result.calibre->markers.size(), 6u);
}

}  // namespace

}  // namespace test_calibre_results
