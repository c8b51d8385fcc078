#pragma once
// Packing of axis-aligned rectangles into one bin by maximal free rectangles, with the bin grown
// from the total area until everything fits or the maximum size is reached.

#include <array>
#include <cstdint>
#include <vector>

#include "base/error_handler.h"

namespace velt {

// A rectangle size: width, height in database units.
using PackSize = std::array<int64_t, 2>;

// (x, y) is the lower-left corner.
struct Rect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
};

// Heuristic codes for choosing among the free rectangles.
enum PackingMethod : int {
    best_short_side_fit = 0,
    best_long_side_fit = 1,
    best_area_fit = 2,
    bottom_left = 3,
    contact_point = 4,
};

struct PackedRectangle {
    uint64_t index = 0;  // position of the size in the input list
    int64_t x = 0;
    int64_t y = 0;
    bool rotated = false;  // placed with width and height exchanged
};

// Length of the overlap of the intervals [a0, a1] and [b0, b1] (0 when they are apart).
int64_t overlap_length(int64_t a0, int64_t a1, int64_t b0, int64_t b1);

// True when a lies inside b (edges included).
bool rect_contained(const Rect& a, const Rect& b);

// The state of one bin.
class RectanglePacker {
  public:
    int64_t bin_width;
    int64_t bin_height;
    bool allow_rotation;
    std::vector<Rect> used;
    std::vector<Rect> free;
    std::vector<Rect> new_free;
    uint64_t new_free_mark = 0;

    RectanglePacker(int64_t width, int64_t height, bool rotation);

    // The candidate of the heuristic for a w × h rectangle, or the zero Rect when none fits;
    // score1 and score2 rank it (smaller is better, INT64_MAX when nothing fits).
    Rect find_position(int64_t width, int64_t height, int method, int64_t& score1, int64_t& score2) const;
    // Places the heuristic's candidate when there is one; returns it (the zero Rect otherwise).
    Rect insert(int64_t width, int64_t height, int method);
    // Places the best-scoring remaining size at each step; returns the placed Rects in order.
    std::vector<Rect> insert_all(std::vector<PackSize> sizes, int method);
    void place(const Rect& node);
    bool split_free_rectangle(const Rect& free_rect, const Rect& used_rect);
    void add_free_rectangle(const Rect& rect);
    void prune_free_rectangles();
    int64_t contact_score(int64_t x, int64_t y, int64_t width, int64_t height) const;
};

// Packs the sizes into one bin chosen by area, aspect ratio and growth (see the header note).
// max_width or max_height below 1: no limit. Reports "Sizes must all be positive for packing."
// for a size below 1 in either direction.
std::vector<PackedRectangle> pack_rectangles(const std::vector<PackSize>& sizes, int method, int64_t max_width,
                                             int64_t max_height, bool keep_order, bool allow_rotation,
                                             ErrorHandler& error, double aspect_ratio, double growth_factor);

}  // namespace velt
