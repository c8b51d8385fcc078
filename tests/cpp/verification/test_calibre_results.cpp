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
// polygon mapped back through a rotated placement, an edge pair in a scaled cell-space placement,
// three single edges in the primary cell and one edge mapped back through a mirror.
const char* const database = "// header comment\nTOP 100\n\nw.\n3 3 3\nRule File Pathname: /r\nnarrow\n// skipped\n \n"
                             "p 1 3\nCN a 0 -1 1 0 100 0\n100 0\n100 100\n200 0\n"
                             "e 2 2\nCN b c 2 0 0 2 50 50\n0 0 10 0\n0 5 10 5\n"
                             "e 3 3\nCN TOP c 1 0 0 1 0 0\n0 0 1 0\n1 0 1 1\n1 1 0 1\n"
                             "s\n1 1 0\ne 1 1\nCN m -1 0 0 1 300 0\n300 0 200 0\n";

const char* const expected = R"({"categories": [{"description": "narrow\n", "name": "w"}, {"description": "", "name": "s"}],
 "cells": [{"name": "TOP", "references": [], "variant": ""},
  {"name": "a", "references": [{"mirror": false, "parent": "TOP", "rotation": 270.0, "scale": 1.0, "x": 1.0, "y": 0.0}], "variant": ""},
  {"name": "b", "references": [{"mirror": false, "parent": "TOP", "rotation": 0.0, "scale": 2.0, "x": 0.5, "y": 0.5}], "variant": ""},
  {"name": "m", "references": [{"mirror": true, "parent": "TOP", "rotation": 180.0, "scale": 1.0, "x": 3.0, "y": 0.0}], "variant": ""}],
 "description": "", "generator": "Calibre",
 "markers": [{"category": "w", "cell": "a", "holes": [], "hull": [[0.0, 0.0], [-1.0, 0.0], [0.0, 1.0]], "kind": "polygon"},
  {"category": "w", "cell": "b", "edges": [[[0.0, 0.0], [0.1, 0.0]], [[0.0, 0.05], [0.1, 0.05]]], "kind": "edge_pair", "symmetric": null},
  {"category": "w", "cell": "TOP", "edge": [[0.0, 0.0], [0.01, 0.0]], "kind": "edge"},
  {"category": "w", "cell": "TOP", "edge": [[0.01, 0.0], [0.01, 0.01]], "kind": "edge"},
  {"category": "w", "cell": "TOP", "edge": [[0.01, 0.01], [0.0, 0.01]], "kind": "edge"},
  {"category": "s", "cell": "m", "edge": [[-0.0, 0.0], [1.0, -0.0]], "kind": "edge"}],
 "top_cell": "TOP", "total": 6})";

TEST(CalibreResultsDatabase, EveryRecordKindAsResultsData) {
    const nlohmann::json whole = nlohmann::json::parse(expected);
    // Limit 4 ends inside the three-edge result: its first two edges are kept, all six counted.
    for (uint64_t limit : {0, 4}) {
        velt::VerificationResult result;
        velt::ErrorHandler error;
        ASSERT_TRUE(velt::read_calibre_results_text(database, "test.db", limit, result, error)) << error.message;
        nlohmann::json want = whole;
        if (limit) want["markers"].erase(want["markers"].begin() + 4, want["markers"].end());
        EXPECT_EQ(result.data, want) << limit;
        EXPECT_TRUE(result.data["total"].is_number_unsigned());
    }
}

TEST(CalibreResultsDatabase, EngineKeepsTheTableOfTheSameData) {
    ScratchFolder folder;
    write_file(folder.file("kept.db"), database);
    velt::VerificationRequest request;
    request.results_path = folder.file("kept.db");
    request.result_options = {{"max_results", "4"}};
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
    EXPECT_EQ(result.calibre->markers.size(), 4u);
    EXPECT_EQ(result.calibre->points.size(), 2u * (3 + 4 + 2 + 2));

    velt::VerificationResult read;
    ASSERT_TRUE(velt::read_calibre_results_database(request.results_path, 4, read, error));
    EXPECT_EQ(velt::calibre_results_json(*result.calibre), read.data);

    // A damaged database leaves the result as it was.
    write_file(folder.file("kept.db"), "TOP 1\nc\n1 1 0\np 1 2\n1 2\n");
    velt::ErrorHandler damaged;
    EXPECT_FALSE(velt::load_calibre_results(request, result, damaged));
    EXPECT_EQ(damaged.message,
              "Calibre results database '" + request.results_path + "', line 5: ended where 'x y' was expected.");
    EXPECT_EQ(result.calibre->markers.size(), 4u);
}

}  // namespace

}  // namespace test_calibre_results
