/*
 * Parses a Calibre ASCII results database in one forward pass and renders it as JSON. A cursor
 * hands out lines and counts them for the error messages, while the reader works through the
 * header and then check after check: name, counts, comment lines, and records with their
 * properties and coordinates. Markers refer to category, cell and points by number into shared
 * lists, and the JSON step resolves those numbers. A limit caps the markers kept, yet the records
 * past it are still parsed and counted. The first malformed line ends the reading with an error.
 */
#include "verification/calibre_results.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "verification/rule_deck.h"

namespace velt {

namespace {

// Reads an ASCII results database line by line, in place; `next` is, after a line was taken, that
// line's 1-based number.
struct LineCursor {
    // A view and not a copy: the lines handed out point into it, so the text must outlive them.
    std::string_view text;
    size_t position = 0;  // where the next line begins
    size_t next = 0;
    const std::string& path;
    ErrorHandler& error;

    static bool is_comment(std::string_view line) { return line.size() >= 2 && line[0] == '/' && line[1] == '/'; }
    static bool is_blank(std::string_view line) { return trim_whitespace(line).empty(); }

    bool at_end() const { return position >= text.size(); }

    // The next line without its terminator; `length` is the length with it.
    std::string_view peek(size_t& length) const {
        const char* begin = text.data() + position;
        const size_t rest = text.size() - position;
        const void* feed = std::memchr(begin, '\n', rest);
        // A last line without a line feed runs to the end of the text. At the end itself the
        // length would be 0 and taking a line would not advance, so callers test at_end() first.
        length = feed ? static_cast<size_t>(static_cast<const char*>(feed) - begin) + 1 : rest;
        return line_content(std::string_view(begin, length));
    }

    std::string_view take() {
        size_t length = 0;
        std::string_view line = peek(length);
        position += length;
        ++next;
        return line;
    }

    // Comment lines are passed over in either case, blank ones on request, since a blank line has
    // a meaning among a check's comment lines. Peeking leaves the first other line in place for
    // the caller.
    void skip(bool blanks) {
        while (!at_end()) {
            size_t length = 0;
            std::string_view line = peek(length);
            if (!is_comment(line) && !(blanks && is_blank(line))) return;
            position += length;
            ++next;
        }
    }

    // Reports the number of the last line passed, which at the end of the text is the last line
    // there is. It returns false so that callers can fail in one statement.
    bool fail(const std::string& message) {
        error.error("Calibre results database '" + path + "', line " + std::to_string(next) + ": " + message);
        return false;
    }

    bool next_line(const char* what, bool blanks, std::string_view& line) {
        skip(blanks);
        if (at_end()) return fail(std::string("ended where ") + what + " was expected.");
        line = take();
        return true;
    }

    bool integers(size_t count, const char* what, int64_t* values);
};

bool parse_rdb_integer(std::string_view word, int64_t& value) {
    // std::from_chars does not accept a leading plus sign, so one is removed here.
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty() || word[0] == '+') return false;
    auto [end, code] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be used up, which refuses "12a" and "1.5"; a value outside 64 bits gives
    // an error code.
    return code == std::errc() && end == word.data() + word.size();
}

// The first `count` white-space separated words of `text` as integers; later words are ignored.
bool parse_integers(std::string_view text, size_t count, int64_t* values) {
    size_t i = 0;
    for (size_t n = 0; n < count; ++n) {
        while (i < text.size() && is_deck_whitespace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_deck_whitespace(text[i])) ++i;
        // When the text runs out of words the word is empty and does not parse, so too few words
        // fail without a separate count.
        if (!parse_rdb_integer(text.substr(start, i - start), values[n])) return false;
    }
    return true;
}

// Blank lines are not skipped, so one in place of the numbers is an error.
bool LineCursor::integers(size_t count, const char* what, int64_t* values) {
    std::string_view line;
    if (!next_line(what, false, line)) return false;
    if (!parse_integers(line, count, values))
        return fail("expected " + std::to_string(count) + " integers (" + what + ").");
    return true;
}

// Up to `capacity` words of `text` split as `split_words` splits them, as views into `text`; the
// number of words found, counting at most `capacity`.
size_t split_word_views(std::string_view text, std::string_view* words, size_t capacity) {
    // Entries of words past the returned number keep what they held, so callers must check the
    // count before reading them.
    size_t found = 0, position = 0;
    while (found < capacity && next_word(text, position, words[found])) ++found;
    return found;
}

// Rounded to 9 decimal places; a value of 2^52 or more has no fraction to round, and scaling it
// could overflow to infinity.
double round9(double value) {
    // The comparison is negated so that NaN is returned unchanged as well. Below the bound,
    // 0.30000000000000004 becomes 0.3.
    if (!(std::fabs(value) < 4503599627370496.0)) return value;
    return std::round(value * 1e9) / 1e9;
}

bool parse_rdb_number(std::string_view word, double& value) {
    const char* begin = word.data();
    const char* end = begin + word.size();
    if (begin != end && *begin == '+') ++begin;
    auto [stop, code] = std::from_chars(begin, end, value);
    // std::from_chars reads "inf" and "nan" as numbers, hence the test for a finite value.
    return code == std::errc() && stop == end && begin != end && std::isfinite(value);
}

// Maps cell coordinates (u, v) to x = a·u + c·v + tx and y = b·u + d·v + ty, with tx and ty in
// database units. map_back tells whether points as read need the inverse of this map to land in
// the cell.
struct Placement {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool map_back = false;
};

// The placement of a CN property line of `count` words (at most nine counted); the identity
// without mapping when it is incomplete, holds a number that does not parse, or cannot be inverted.
Placement parse_placement(const std::string_view* tokens, size_t count) {
    Placement identity;
    if (count < 3) return identity;
    // The words are CN, the cell name, an optional "c", then a, b, c, d, tx and ty. With "c" the
    // coordinates are already in cell space and are not mapped, so nine words are needed; without
    // it, eight.
    bool cell_space = tokens[2] == "c";
    size_t first = cell_space ? 3 : 2;
    if (count < first + 6) return identity;
    double numbers[6];
    for (size_t i = 0; i < 6; ++i)
        if (!parse_rdb_number(tokens[first + i], numbers[i])) return identity;
    Placement placement{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], !cell_space};
    // A singular matrix, or one whose determinant overflows, cannot map points back into the cell.
    double determinant = placement.a * placement.d - placement.b * placement.c;
    if (determinant == 0 || !std::isfinite(determinant)) return identity;
    return placement;
}

// Maps the point back in database units, then divides by the precision. For a quarter turn (a = 0,
// b = 1, c = −1, d = 0) with tx = 1000, the point (1000, 500) gives determinant 1, u = 500 and v =
// 0, stored as 0.5 and 0 at precision 1000.
void add_point(std::vector<double>& points, double x, double y, const Placement& placement, double precision) {
    if (placement.map_back) {
        double determinant = placement.a * placement.d - placement.b * placement.c;
        double u = (placement.d * (x - placement.tx) - placement.c * (y - placement.ty)) / determinant;
        double v = (placement.a * (y - placement.ty) - placement.b * (x - placement.tx)) / determinant;
        // Huge placement numbers can overflow the mapping; such a point stays as read.
        if (std::isfinite(u) && std::isfinite(v)) {
            x = u;
            y = v;
        }
    }
    points.push_back(round9(x / precision));
    points.push_back(round9(y / precision));
}

CalibreResults::Cell make_cell(std::string_view name, const Placement& placement, double precision) {
    constexpr double degrees_per_radian = 57.29577951308232;
    // atan2 yields −180 to 180 degrees; adding 360 before the remainder makes the angle
    // non-negative, so a = 0, b = −1 gives 270 and not −90.
    double angle = std::fmod(std::atan2(placement.b, placement.a) * degrees_per_radian + 360.0, 360.0);
    CalibreResults::Cell cell;
    cell.name = std::string(name);
    cell.x = round9(placement.tx / precision);
    cell.y = round9(placement.ty / precision);
    cell.rotation = round9(angle);
    // A negative determinant means that the placement reverses orientation. Rotation and scale are
    // both taken from the image of the x axis, (a, b), so a different scale along y does not show.
    cell.mirror = placement.a * placement.d - placement.b * placement.c < 0;
    cell.scale = round9(std::hypot(placement.a, placement.b));
    return cell;
}

nlohmann::json point_json(const std::vector<double>& points, size_t index) {
    // The index counts points, and a point takes two consecutive numbers in the flat list.
    return nlohmann::json::array({points[2 * index], points[2 * index + 1]});
}

}  // namespace

bool read_calibre_results(const std::string& path, uint64_t limit, CalibreResults& results, ErrorHandler& error) {
    std::string text;
    if (!read_text_file(path, text)) {
        error.error("Calibre results database '" + path + "' not found.");
        return false;
    }
    // The text is local to this function, which is enough because the names and descriptions kept
    // in the results are copied into strings of their own.
    return read_calibre_results(text, path, limit, results, error);
}

bool read_calibre_results(std::string_view text, const std::string& path, uint64_t limit, CalibreResults& results,
                          ErrorHandler& error) {
    // Clears what an earlier reading left behind. After a failure the results hold the part read
    // so far, so the return value has to be checked before they are used.
    results = CalibreResults();
    LineCursor cursor{text, 0, 0, path, error};

    std::string_view line;
    if (!cursor.next_line("'<primary cell> <precision>'", true, line)) return false;
    std::vector<std::string> header = split_words(line);
    if (header.size() < 2) return cursor.fail("expected '<primary cell> <precision>'.");
    int64_t precision_value = 0;
    if (!parse_rdb_integer(header[1], precision_value)) return cursor.fail("precision must be an integer.");
    // The precision is the divisor of each coordinate, so zero must not get through.
    if (precision_value < 1) return cursor.fail("precision must be positive.");
    results.primary = header[0];
    const std::string& primary = results.primary;
    const double precision = static_cast<double>(precision_value);

    std::unordered_map<std::string, size_t> referenced;  // cell name -> its number in the markers
    std::vector<CalibreResults::Marker>& markers = results.markers;
    std::vector<double>& points = results.points;
    // A limit of 0 keeps every marker.
    auto keeping = [&] { return limit == 0 || markers.size() < limit; };

    for (;;) {
        cursor.skip(true);
        if (cursor.at_end()) break;
        std::string_view name_view = trim_whitespace(cursor.take());
        // One trailing dot is dropped, so "M1.S.1." becomes "M1.S.1". A name with a space or tab
        // inside is refused, which also catches a coordinate line met here when the counts do not
        // fit the records.
        if (!name_view.empty() && name_view.back() == '.') name_view.remove_suffix(1);
        if (name_view.empty() || name_view.find_first_of(" \t") != std::string_view::npos)
            return cursor.fail("expected a check name.");

        int64_t counts[3];
        // The first number is how many records to read and the third how many comment lines; the
        // second must parse but is not used, and the words after it are ignored.
        if (!cursor.integers(3, "'<results> <original results> <comment lines> <date>'", counts)) return false;
        std::string description;
        bool first_line = true;
        for (int64_t i = 0; i < counts[2]; ++i) {
            if (!cursor.next_line("a comment line", false, line)) return false;
            // This line uses up one of the announced comment lines but is left out of the
            // description. Blank lines stay in as empty lines, hence the separate flag: an empty
            // description does not show whether a line was already added.
            if (line.substr(0, 19) == "Rule File Pathname:") continue;
            if (!first_line) description += '\n';
            description += trim_whitespace(line);
            first_line = false;
        }
        // Taken before the push, so it is the index of the category being added.
        const size_t category = results.categories.size();
        results.categories.push_back({std::string(name_view), std::move(description)});

        // Both last from record to record within a check: a record without a CN line belongs to
        // the cell of the one before it. A new check starts in the primary cell, numbered 0, with
        // the identity.
        size_t cell = 0;
        Placement placement;
        for (int64_t r = 0; r < counts[0]; ++r) {
            if (!cursor.next_line("a 'p' or 'e' record", true, line)) return false;
            std::string_view kind;
            if (split_word_views(line, &kind, 1) == 0 || (kind != "p" && kind != "e"))
                return cursor.fail("expected a 'p' or 'e' record.");
            bool edges = kind == "e";
            int64_t index_count[2];
            if (!parse_integers(line.substr(1), 2, index_count))
                return cursor.fail(std::string("expected '<index> <count>' after '") + (edges ? "e" : "p") + "'.");
            // The index of the record is parsed but not used.
            int64_t count = index_count[1];

            cursor.skip(false);
            // Property lines begin with a letter and coordinates do not, so a peek decides where
            // the properties end without taking the first coordinate line.
            while (!cursor.at_end()) {
                size_t length = 0;
                std::string_view property = cursor.peek(length);
                if (property.empty() || !((property[0] >= 'a' && property[0] <= 'z') ||
                                          (property[0] >= 'A' && property[0] <= 'Z')))
                    break;
                cursor.take();
                cursor.skip(false);
                std::string_view tokens[9];
                size_t found = split_word_views(property, tokens, 9);
                // Other properties are read past without effect.
                if (found < 2 || tokens[0] != "CN") continue;
                placement = parse_placement(tokens, found);
                // The primary cell has no entry in the cell list, and number n stands for cells[n
                // − 1]. The name is compared with the current cell first, so a run of records in
                // the same cell needs no lookup.
                if (tokens[1] == primary) {
                    cell = 0;
                } else if (cell == 0 || tokens[1] != results.cells[cell - 1].name) {
                    // A cell is listed once, with the placement that came first. Later placements
                    // still serve to map the points of their own records.
                    auto [place, added] = referenced.try_emplace(std::string(tokens[1]), results.cells.size() + 1);
                    if (added) results.cells.push_back(make_cell(tokens[1], placement, precision));
                    cell = place->second;
                }
            }

            // The points of markers past the limit are read and checked but not kept.
            const size_t start = points.size() / 2;  // in points
            // Decided once for the whole record. An edge record can reach the limit partway
            // through its markers, and the resize below then drops the points left over.
            const bool keep = keeping();
            int64_t values[4];
            for (int64_t k = 0; k < count; ++k) {
                if (!cursor.integers(edges ? 4 : 2, edges ? "'x1 y1 x2 y2'" : "'x y'", values)) return false;
                if (!keep) continue;
                add_point(points, static_cast<double>(values[0]), static_cast<double>(values[1]), placement,
                          precision);
                if (edges)
                    add_point(points, static_cast<double>(values[2]), static_cast<double>(values[3]), placement,
                              precision);
            }
            // Three edges make six points. A negative count reads no coordinates, so it must not
            // reach the conversion to an unsigned size.
            const size_t read = count > 0 ? static_cast<size_t>(count) * (edges ? 2 : 1) : 0;  // points
            size_t used = start;
            auto add_marker = [&](CalibreResults::Kind marker_kind, size_t first, size_t size) {
                // The total goes up before the limit is tested, so it covers markers that are not
                // kept. used moves on with kept markers alone and marks where the needed points
                // end.
                ++results.total;
                if (!keeping()) return;
                markers.push_back({marker_kind, category, cell, first, size});
                used = first + size;
            };
            if (!edges) {
                add_marker(CalibreResults::Kind::Polygon, start, read);
            } else if (count == 2) {
                // Two edges in one record form a single pair of four points; with another count
                // each edge becomes a marker of its own.
                add_marker(CalibreResults::Kind::EdgePair, start, 4);
            } else {
                for (size_t e = 0; e + 1 < read; e += 2) add_marker(CalibreResults::Kind::Edge, start + e, 2);
            }
            // Cuts the list back to the last point that a kept marker refers to, at two numbers a
            // point. If one of three edges is kept, two of the six points stay.
            points.resize(2 * used);
        }
    }
    return true;
}

nlohmann::json calibre_results_json(const CalibreResults& results) {
    nlohmann::json categories = nlohmann::json::array();
    for (const auto& category : results.categories)
        categories.push_back({{"name", category.name}, {"description", category.description}});

    nlohmann::json cells = nlohmann::json::array();
    // The primary cell goes first and has no references, so the position of a cell in this array
    // equals the number that markers use for it.
    cells.push_back({{"name", results.primary}, {"variant", ""}, {"references", nlohmann::json::array()}});
    for (const auto& cell : results.cells) {
        nlohmann::json reference = nlohmann::json::object();
        // Each listed cell gets a single reference, placed directly in the primary cell, because
        // one placement per cell is what the reader keeps.
        reference["parent"] = results.primary;
        reference["x"] = cell.x;
        reference["y"] = cell.y;
        reference["rotation"] = cell.rotation;
        reference["mirror"] = cell.mirror;
        reference["scale"] = cell.scale;
        nlohmann::json references = nlohmann::json::array();
        references.push_back(std::move(reference));
        cells.push_back({{"name", cell.name}, {"variant", ""}, {"references", std::move(references)}});
    }

    nlohmann::json markers = nlohmann::json::array();
    const std::vector<double>& points = results.points;
    for (const auto& marker : results.markers) {
        const size_t first = marker.first;
        nlohmann::json entry;
        switch (marker.kind) {
            case CalibreResults::Kind::Polygon: {
                nlohmann::json hull = nlohmann::json::array();
                // marker.first and marker.count are in points, as point_json expects, and not in
                // numbers of the flat list.
                for (size_t i = 0; i < marker.count; ++i) hull.push_back(point_json(points, first + i));
                entry = {{"kind", "polygon"}, {"hull", std::move(hull)}, {"holes", nlohmann::json::array()}};
                break;
            }
            case CalibreResults::Kind::EdgePair: {
                nlohmann::json pair = nlohmann::json::array();
                // The four points are stored as start and end of the first edge, then of the
                // second.
                pair.push_back(nlohmann::json::array({point_json(points, first), point_json(points, first + 1)}));
                pair.push_back(nlohmann::json::array({point_json(points, first + 2), point_json(points, first + 3)}));
                // symmetric is left null because nothing that was read tells whether the pair is
                // symmetric.
                entry = {{"kind", "edge_pair"}, {"edges", std::move(pair)}, {"symmetric", nullptr}};
                break;
            }
            case CalibreResults::Kind::Edge:
                entry = {{"kind", "edge"},
                         {"edge", nlohmann::json::array({point_json(points, first), point_json(points, first + 1)})}};
                break;
        }
        // Names take the place of the numbers here, for all three kinds. Checks that share a name
        // can therefore not be told apart by their markers.
        entry["category"] = results.categories[marker.category].name;
        entry["cell"] = results.cell_name(marker.cell);
        markers.push_back(std::move(entry));
    }

    nlohmann::json data = nlohmann::json::object();
    data["description"] = "";
    data["generator"] = "Calibre";
    data["top_cell"] = results.primary;
    data["categories"] = std::move(categories);
    data["cells"] = std::move(cells);
    // With a limit this can exceed the length of the marker array, which shows that markers were
    // left out.
    data["total"] = results.total;
    data["markers"] = std::move(markers);
    return data;
}

bool read_calibre_results_database(const std::string& path, uint64_t limit, VerificationResult& result,
                                   ErrorHandler& error) {
    CalibreResults results;
    // The result's data is replaced on success alone; after a failure it stays as the caller
    // passed it in.
    if (!read_calibre_results(path, limit, results, error)) return false;
    result.data = calibre_results_json(results);
    return true;
}

// Does the same for text already in memory; the path appears in error messages and no file is
// opened.
bool read_calibre_results_text(std::string_view text, const std::string& path, uint64_t limit,
                               VerificationResult& result, ErrorHandler& error) {
    CalibreResults results;
    if (!read_calibre_results(text, path, limit, results, error)) return false;
    result.data = calibre_results_json(results);
    return true;
}

}  // namespace velt
