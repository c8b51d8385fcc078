#pragma once
// Reader of Calibre's ASCII DRC results database: the file becomes the same results data that the
// KLayout DRC dump macro writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_handler.h"
#include "verification/verification_run.h"

namespace velt {

// A results database as read, before it becomes results data: the texts once each and every point
// in one array, so that a large database costs a few allocations instead of several per marker.
struct CalibreResults {
    struct Category {
        std::string name;
        std::string description;
    };
    // A cell other than the primary cell, with the placement of its one reference in the primary
    // cell; the numbers are already in micrometres and degrees, rounded.
    struct Cell {
        std::string name;
        double x = 0, y = 0, rotation = 0, scale = 1;
        bool mirror = false;
    };
    enum class Kind : uint8_t { Polygon, EdgePair, Edge };
    // `cell` 0 is the primary cell, n > 0 is cells[n - 1]; the marker's points are
    // points[first .. first + count) (x, y pairs): a polygon's hull, an edge's two ends, or the
    // four ends of an edge pair.
    struct Marker {
        Kind kind = Kind::Polygon;
        size_t category = 0;
        size_t cell = 0;
        size_t first = 0;
        size_t count = 0;
    };

    std::string primary;
    std::vector<Category> categories;
    std::vector<Cell> cells;
    std::vector<Marker> markers;
    std::vector<double> points;  // x0, y0, x1, y1, ... in micrometres, rounded
    uint64_t total = 0;          // markers built, before the limit

    const std::string& cell_name(size_t cell) const { return cell == 0 ? primary : cells[cell - 1].name; }
};

// Reads the database at `path`; `limit` caps the markers kept (0: no cap). On failure `error`
// holds the message and `results` is unspecified.
bool read_calibre_results(const std::string& path, uint64_t limit, CalibreResults& results, ErrorHandler& error);
// The same on a database text already in memory; `path` only names it in messages.
bool read_calibre_results(std::string_view text, const std::string& path, uint64_t limit, CalibreResults& results,
                          ErrorHandler& error);
// The results data of a database read.
nlohmann::json calibre_results_json(const CalibreResults& results);

// Reads the database at `path` into the result's data. On success the data is replaced; on
// failure it is left as it was and `error` holds the message.
bool read_calibre_results_database(const std::string& path, uint64_t limit, VerificationResult& result,
                                   ErrorHandler& error);
// The same on a database text already in memory; `path` only names it in messages.
bool read_calibre_results_text(std::string_view text, const std::string& path, uint64_t limit,
                               VerificationResult& result, ErrorHandler& error);

}  // namespace velt
