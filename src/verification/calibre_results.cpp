#include "verification/calibre_results.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "verification/rule_deck.h"

namespace velt {

namespace {

// Reads an ASCII results database line by line; `next` is, after a line was taken, that line's
// 1-based number.
struct LineCursor {
    std::vector<std::string_view> lines;
    size_t next = 0;
    std::string path;
    ErrorHandler& error;

    static bool is_comment(std::string_view line) { return line.size() >= 2 && line[0] == '/' && line[1] == '/'; }
    static bool is_blank(std::string_view line) { return trim_whitespace(line).empty(); }

    bool at_end() const { return next >= lines.size(); }

    void skip(bool blanks) {
        while (next < lines.size() && (is_comment(lines[next]) || (blanks && is_blank(lines[next])))) ++next;
    }

    bool fail(const std::string& message) {
        error.error("Calibre results database '" + path + "', line " + std::to_string(next) + ": " + message);
        return false;
    }

    bool next_line(const std::string& what, bool blanks, std::string_view& line) {
        skip(blanks);
        if (at_end()) return fail("ended where " + what + " was expected.");
        line = lines[next++];
        return true;
    }

    bool integers(size_t count, const std::string& what, int64_t* values);
};

bool parse_rdb_integer(std::string_view word, int64_t& value) {
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty() || word[0] == '+') return false;
    auto [end, code] = std::from_chars(word.data(), word.data() + word.size(), value);
    return code == std::errc() && end == word.data() + word.size();
}

// The first `count` white-space separated words of `text` as integers; later words are ignored.
bool parse_integers(std::string_view text, size_t count, int64_t* values) {
    size_t i = 0;
    for (size_t n = 0; n < count; ++n) {
        while (i < text.size() && is_deck_whitespace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_deck_whitespace(text[i])) ++i;
        if (!parse_rdb_integer(text.substr(start, i - start), values[n])) return false;
    }
    return true;
}

bool LineCursor::integers(size_t count, const std::string& what, int64_t* values) {
    std::string_view line;
    if (!next_line(what, false, line)) return false;
    if (!parse_integers(line, count, values))
        return fail("expected " + std::to_string(count) + " integers (" + what + ").");
    return true;
}

// Rounded to 9 decimal places; a value of 2^52 or more has no fraction to round, and scaling it
// could overflow to infinity.
double round9(double value) {
    if (!(std::fabs(value) < 4503599627370496.0)) return value;
    return std::round(value * 1e9) / 1e9;
}

bool parse_rdb_number(const std::string& word, double& value) {
    const char* begin = word.data();
    const char* end = begin + word.size();
    if (begin != end && *begin == '+') ++begin;
    auto [stop, code] = std::from_chars(begin, end, value);
    return code == std::errc() && stop == end && begin != end && std::isfinite(value);
}

struct Placement {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool map_back = false;
};

// The placement of a CN property line; the identity without mapping when it is incomplete, holds a
// number that does not parse, or cannot be inverted.
Placement parse_placement(const std::vector<std::string>& tokens) {
    Placement identity;
    if (tokens.size() < 3) return identity;
    bool cell_space = tokens[2] == "c";
    size_t first = cell_space ? 3 : 2;
    if (tokens.size() < first + 6) return identity;
    double numbers[6];
    for (size_t i = 0; i < 6; ++i)
        if (!parse_rdb_number(tokens[first + i], numbers[i])) return identity;
    Placement placement{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], !cell_space};
    // A singular matrix, or one whose determinant overflows, cannot map points back into the cell.
    double determinant = placement.a * placement.d - placement.b * placement.c;
    if (determinant == 0 || !std::isfinite(determinant)) return identity;
    return placement;
}

nlohmann::json make_point(double x, double y, const Placement& placement, double precision) {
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
    return nlohmann::json::array({round9(x / precision), round9(y / precision)});
}

nlohmann::json make_reference(const std::string& parent, const Placement& placement, double precision) {
    constexpr double degrees_per_radian = 57.29577951308232;
    double angle = std::fmod(std::atan2(placement.b, placement.a) * degrees_per_radian + 360.0, 360.0);
    nlohmann::json reference = nlohmann::json::object();
    reference["parent"] = parent;
    reference["x"] = round9(placement.tx / precision);
    reference["y"] = round9(placement.ty / precision);
    reference["rotation"] = round9(angle);
    reference["mirror"] = placement.a * placement.d - placement.b * placement.c < 0;
    reference["scale"] = round9(std::hypot(placement.a, placement.b));
    return reference;
}

}  // namespace

bool read_calibre_results_database(const std::string& path, uint64_t limit, VerificationResult& result,
                                   ErrorHandler& error) {
    std::string text;
    if (!read_text_file(path, text)) {
        error.error("Calibre results database '" + path + "' not found.");
        return false;
    }
    return read_calibre_results_text(text, path, limit, result, error);
}

bool read_calibre_results_text(std::string_view text, const std::string& path, uint64_t limit,
                               VerificationResult& result, ErrorHandler& error) {
    LineCursor cursor{{}, 0, path, error};
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = end == std::string_view::npos ? text : text.substr(0, end + 1);
        cursor.lines.push_back(line_content(line));
        text.remove_prefix(line.size());
    }

    const std::string header_what = "'<primary cell> <precision>'";
    std::string_view line;
    if (!cursor.next_line(header_what, true, line)) return false;
    std::vector<std::string> header = split_words(line);
    if (header.size() < 2) return cursor.fail("expected '<primary cell> <precision>'.");
    int64_t precision_value = 0;
    if (!parse_rdb_integer(header[1], precision_value)) return cursor.fail("precision must be an integer.");
    if (precision_value < 1) return cursor.fail("precision must be positive.");
    const std::string primary = header[0];
    const double precision = static_cast<double>(precision_value);

    nlohmann::json categories = nlohmann::json::array();
    nlohmann::json markers = nlohmann::json::array();
    nlohmann::json cells = nlohmann::json::array();
    cells.push_back({{"name", primary}, {"variant", ""}, {"references", nlohmann::json::array()}});
    std::map<std::string, size_t> referenced;  // cell name -> index in `cells`
    uint64_t total = 0;

    auto add_marker = [&](nlohmann::json marker, const std::string& check, const std::string& cell) {
        ++total;
        if (limit != 0 && markers.size() >= limit) return;
        marker["category"] = check;
        marker["cell"] = cell;
        markers.push_back(std::move(marker));
    };

    for (;;) {
        cursor.skip(true);
        if (cursor.at_end()) break;
        std::string_view name_view = trim_whitespace(cursor.lines[cursor.next++]);
        if (!name_view.empty() && name_view.back() == '.') name_view.remove_suffix(1);
        if (name_view.empty() || name_view.find_first_of(" \t") != std::string_view::npos)
            return cursor.fail("expected a check name.");
        const std::string check(name_view);

        int64_t counts[3];
        if (!cursor.integers(3, "'<results> <original results> <comment lines> <date>'", counts)) return false;
        std::string description;
        bool first_line = true;
        for (int64_t i = 0; i < counts[2]; ++i) {
            if (!cursor.next_line("a comment line", false, line)) return false;
            if (line.substr(0, 19) == "Rule File Pathname:") continue;
            if (!first_line) description += '\n';
            description += trim_whitespace(line);
            first_line = false;
        }
        categories.push_back({{"name", check}, {"description", description}});

        std::string cell = primary;
        Placement placement;
        for (int64_t r = 0; r < counts[0]; ++r) {
            if (!cursor.next_line("a 'p' or 'e' record", true, line)) return false;
            std::vector<std::string> record = split_words(line);
            if (record.empty() || (record[0] != "p" && record[0] != "e"))
                return cursor.fail("expected a 'p' or 'e' record.");
            bool edges = record[0] == "e";
            int64_t index_count[2];
            if (!parse_integers(line.substr(1), 2, index_count))
                return cursor.fail(std::string("expected '<index> <count>' after '") + (edges ? "e" : "p") + "'.");
            int64_t count = index_count[1];

            cursor.skip(false);
            while (!cursor.at_end()) {
                std::string_view property = cursor.lines[cursor.next];
                if (property.empty() || !((property[0] >= 'a' && property[0] <= 'z') ||
                                          (property[0] >= 'A' && property[0] <= 'Z')))
                    break;
                ++cursor.next;
                cursor.skip(false);
                std::vector<std::string> tokens = split_words(property);
                if (tokens.size() < 2 || tokens[0] != "CN") continue;
                cell = tokens[1];
                placement = parse_placement(tokens);
                if (cell != primary && referenced.find(cell) == referenced.end()) {
                    referenced.emplace(cell, cells.size());
                    nlohmann::json references = nlohmann::json::array();
                    references.push_back(make_reference(primary, placement, precision));
                    cells.push_back({{"name", cell}, {"variant", ""}, {"references", std::move(references)}});
                }
            }

            nlohmann::json points = nlohmann::json::array();
            int64_t values[4];
            for (int64_t k = 0; k < count; ++k) {
                if (!cursor.integers(edges ? 4 : 2, edges ? "'x1 y1 x2 y2'" : "'x y'", values)) return false;
                points.push_back(make_point(static_cast<double>(values[0]), static_cast<double>(values[1]),
                                            placement, precision));
                if (edges)
                    points.push_back(make_point(static_cast<double>(values[2]), static_cast<double>(values[3]),
                                                placement, precision));
            }
            if (!edges) {
                add_marker({{"kind", "polygon"}, {"hull", std::move(points)}, {"holes", nlohmann::json::array()}},
                           check, cell);
            } else if (count == 2) {
                nlohmann::json pair = nlohmann::json::array();
                pair.push_back(nlohmann::json::array({points[0], points[1]}));
                pair.push_back(nlohmann::json::array({points[2], points[3]}));
                add_marker({{"kind", "edge_pair"}, {"edges", std::move(pair)}, {"symmetric", nullptr}}, check, cell);
            } else {
                for (size_t e = 0; e + 1 < points.size(); e += 2)
                    add_marker({{"kind", "edge"}, {"edge", nlohmann::json::array({points[e], points[e + 1]})}}, check,
                               cell);
            }
        }
    }

    nlohmann::json data = nlohmann::json::object();
    data["description"] = "";
    data["generator"] = "Calibre";
    data["top_cell"] = primary;
    data["categories"] = std::move(categories);
    data["cells"] = std::move(cells);
    data["total"] = total;
    data["markers"] = std::move(markers);
    result.data = std::move(data);
    return true;
}

}  // namespace velt
