/*
 * Packs rectangle sizes into one bin by tracking free rectangles that may overlap one another. A
 * packer starts with the whole bin free; find_position scores the lower-left corner of each free
 * rectangle, and place cuts the accepted Rect out of the free list. The cut pieces gather in
 * new_free, which is empty between placements because prune_free_rectangles moves them into free.
 * pack_rectangles derives a first bin from the total area and repeats whole packings in growing
 * bins until every size is placed, the attempts run out or both sides pass their maxima.
 */
#include "geometry/rectangle_packing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/checked_math.h"

namespace velt {

namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();

// The second score decides only when the first is tied, and an equal pair loses, so the earlier
// candidate stays: (4, 3) beats (4, 9), and (4, 9) beats (5, 0).
bool better(int64_t s1, int64_t s2, int64_t best1, int64_t best2) {
    return s1 < best1 || (s1 == best1 && s2 < best2);
}

// A double as a non-negative int64, saturating at INT64_MAX; NaN and negative values give 0.
int64_t saturating_int64(double v) { return std::max<int64_t>(0, saturating_truncate(v)); }

}  // namespace

int64_t overlap_length(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    if (a1 < b0 || b1 < a0) return 0;
    return std::min(a1, b1) - std::max(a0, b0);
}

// The far edges are summed in 128 bits so that a large position plus a large size can't overflow.
// Equal rectangles contain each other, which is how duplicate free rectangles get dropped.
bool rect_contained(const Rect& a, const Rect& b) {
    return a.x >= b.x && a.y >= b.y && __int128(a.x) + a.width <= __int128(b.x) + b.width &&
           __int128(a.y) + a.height <= __int128(b.y) + b.height;
}

RectanglePacker::RectanglePacker(int64_t width, int64_t height, bool rotation)
    : bin_width(width), bin_height(height), allow_rotation(rotation) {
    free.push_back(Rect{0, 0, bin_width, bin_height});
}

// Adds up the side lengths that touch the bin border or a placed rectangle. A 3 × 2 rectangle at
// (0, 0) in an empty 10 × 10 bin scores 2 + 3 = 5.
int64_t RectanglePacker::contact_score(int64_t x, int64_t y, int64_t width, int64_t height) const {
    __int128 score = 0;
    if (x == 0 || x + width == bin_width) score += height;
    if (y == 0 || y + height == bin_height) score += width;
    for (const Rect& u : used) {
        if (u.x == x + width || u.x + u.width == x) score += overlap_length(u.y, u.y + u.height, y, y + height);
        if (u.y == y + height || u.y + u.height == y) score += overlap_length(u.x, u.x + u.width, x, x + width);
    }
    return saturate(score);
}

Rect RectanglePacker::find_position(int64_t width, int64_t height, int method, int64_t& score1,
                                    int64_t& score2) const {
    score1 = int64_max;
    score2 = int64_max;
    Rect best;
    __int128 best_fit = 0;
    bool have_fit = false;
    // Starts below zero so that a position touching nothing, with contact 0, can still be chosen.
    int64_t best_contact = -1;
    const __int128 area = __int128(width) * height;
    for (const Rect& f : free) {
        for (int turn = 0; turn < 2; ++turn) {
            if (turn == 1 && !allow_rotation) break;
            const int64_t w = turn == 0 ? width : height;
            const int64_t h = turn == 0 ? height : width;
            if (f.width < w || f.height < h) continue;
            const int64_t leftover_x = f.width - w, leftover_y = f.height - h;
            const int64_t short_side = std::min(leftover_x, leftover_y);
            const int64_t long_side = std::max(leftover_x, leftover_y);
            const Rect candidate{f.x, f.y, w, h};
            // The candidate becomes the best when its two scores are better.
            auto consider = [&](int64_t s1, int64_t s2) {
                if (!better(s1, s2, score1, score2)) return;
                best = candidate;
                score1 = s1;
                score2 = s2;
            };
            switch (method) {
                case bottom_left:
                    consider(f.y + h, f.x);
                    break;
                case best_short_side_fit:
                    // In a free 10 × 8, a 4 × 6 size leaves 6 and 2 upright, 4 and 4 turned. This
                    // method picks upright (2 < 4); the long side fit picks turned (4 < 6).
                    consider(short_side, long_side);
                    break;
                case best_long_side_fit:
                    consider(long_side, short_side);
                    break;
                case best_area_fit: {
                    // Wasted area is compared in 128 bits, since the saturated score1 would make
                    // different huge values look equal. Both turns waste the same area, so the
                    // short side decides between them.
                    const __int128 fit = __int128(f.width) * f.height - area;
                    if (!have_fit || fit < best_fit || (fit == best_fit && short_side < score2)) {
                        have_fit = true;
                        best_fit = fit;
                        best = candidate;
                        score1 = saturate(fit);
                        score2 = short_side;
                    }
                    break;
                }
                case contact_point: {
                    const int64_t contact = contact_score(f.x, f.y, w, h);
                    if (contact > best_contact) {
                        best_contact = contact;
                        best = candidate;
                        // Negated because smaller scores win while more contact is wanted; score2
                        // stays at INT64_MAX.
                        score1 = -contact;
                    }
                    break;
                }
                default:
                    break;
            }
        }
    }
    // A zero height means no candidate was taken, as with an unknown method code. Two scores of
    // INT64_MAX never win in better(), which is how insert_all notices that nothing fits.
    if (best.height == 0) {
        score1 = int64_max;
        score2 = int64_max;
    }
    return best;
}

Rect RectanglePacker::insert(int64_t width, int64_t height, int method) {
    int64_t score1, score2;
    const Rect node = find_position(width, height, method, score1, score2);
    if (node.height != 0) place(node);
    return node;
}

// Each round scores every remaining size against the current free list, then places and removes
// the winner. It stops early when none fits, so the result can be shorter than the input. Removal
// changes the order of the sizes, and a returned Rect doesn't tell which input it came from.
std::vector<Rect> RectanglePacker::insert_all(std::vector<PackSize> sizes, int method) {
    std::vector<Rect> result;
    while (!sizes.empty()) {
        int64_t best1 = int64_max, best2 = int64_max;
        size_t best_index = sizes.size();
        Rect best_node;
        for (size_t i = 0; i < sizes.size(); ++i) {
            int64_t s1, s2;
            const Rect node = find_position(sizes[i][0], sizes[i][1], method, s1, s2);
            if (better(s1, s2, best1, best2)) {
                best1 = s1;
                best2 = s2;
                best_index = i;
                best_node = node;
            }
        }
        if (best_index == sizes.size()) break;
        place(best_node);
        result.push_back(best_node);
        sizes[best_index] = sizes.back();
        sizes.pop_back();
    }
    return result;
}

void RectanglePacker::place(const Rect& node) {
    for (size_t i = 0; i < free.size();) {
        const Rect f = free[i];
        if (split_free_rectangle(f, node)) {
            free[i] = free.back();
            free.pop_back();
        } else {
            ++i;
        }
    }
    prune_free_rectangles();
    used.push_back(node);
}

// Returns false when f and u don't overlap; touching edges don't count. Each piece keeps the full
// extent of f in one direction, so pieces overlap at corners: cutting 4 × 3 at (0, 0) out of a 10
// × 10 bin leaves 10 × 7 at (0, 3) and 6 × 10 at (4, 0).
bool RectanglePacker::split_free_rectangle(const Rect& f, const Rect& u) {
    if (u.x >= f.x + f.width || u.x + u.width <= f.x || u.y >= f.y + f.height || u.y + u.height <= f.y)
        return false;
    // Pieces of the same f can't contain one another, so add_free_rectangle compares only with the
    // entries before this mark, which came from other free rectangles.
    new_free_mark = new_free.size();
    if (u.y > f.y && u.y < f.y + f.height) add_free_rectangle(Rect{f.x, f.y, f.width, u.y - f.y});
    if (u.y + u.height < f.y + f.height)
        add_free_rectangle(Rect{f.x, u.y + u.height, f.width, f.y + f.height - (u.y + u.height)});
    if (u.x > f.x && u.x < f.x + f.width) add_free_rectangle(Rect{f.x, f.y, u.x - f.x, f.height});
    if (u.x + u.width < f.x + f.width)
        add_free_rectangle(Rect{u.x + u.width, f.y, f.x + f.width - (u.x + u.width), f.height});
    return true;
}

void RectanglePacker::add_free_rectangle(const Rect& r) {
    for (uint64_t i = 0; i < new_free_mark;) {
        if (rect_contained(r, new_free[i])) return;
        if (rect_contained(new_free[i], r)) {
            // Two moves keep the entries before the mark together. With mark 3, five entries and i
            // = 0, entry 2 goes to slot 0 and entry 4 fills slot 2.
            new_free[i] = new_free[new_free_mark - 1];
            --new_free_mark;
            new_free[new_free_mark] = new_free.back();
            new_free.pop_back();
        } else {
            ++i;
        }
    }
    new_free.push_back(r);
}

// Drops pieces lying inside a surviving free rectangle. The reverse test isn't needed: a piece is
// part of a removed free rectangle, which itself contained no other.
void RectanglePacker::prune_free_rectangles() {
    for (const Rect& f : free) {
        if (new_free.empty()) break;
        for (size_t j = 0; j < new_free.size();) {
            if (rect_contained(new_free[j], f)) {
                new_free[j] = new_free.back();
                new_free.pop_back();
            } else {
                ++j;
            }
        }
    }
    free.insert(free.end(), new_free.begin(), new_free.end());
    new_free.clear();
}

namespace {

// Upper bound on the bins tried by one packing (each is a full placement attempt).
constexpr uint64_t max_packing_attempts = 1000000;

// Number of growth steps from (w, h) until the rounded bin (bin_width, bin_height) can change or
// both sides exceed their maxima; at least 1.
uint64_t steps_to_next_bin(double w, double h, int64_t bin_width, int64_t bin_height, int64_t max_width,
                           int64_t max_height, double growth_factor) {
    const long double log_growth = std::log1p((long double)(growth_factor) - 1.0L);
    constexpr long double unbounded = 1e300L;
    // Steps until value * growth^k >= target (0 when already there).
    auto steps_to_reach = [&](double value, long double target) -> long double {
        if (!(value > 0)) return unbounded;
        if ((long double)(value) >= target) return 0;
        // Value 10, target 10.5 and factor 1.001 give ln(1.05) / ln(1.001) = 48.8, hence 49 steps.
        return std::ceil(std::log(target / (long double)(value)) / log_growth);
    };
    // Steps until value * growth^k > limit.
    auto steps_to_exceed = [&](double value, int64_t limit) -> long double {
        if ((long double)(value) > (long double)(limit)) return 0;
        return std::max(1.0L, steps_to_reach(value, std::nextafter((long double)(limit), unbounded)));
    };
    long double k = unbounded;
    if (bin_width < max_width) k = std::min(k, steps_to_reach(w, (long double)(bin_width) + 0.5L));
    if (bin_height < max_height) k = std::min(k, steps_to_reach(h, (long double)(bin_height) + 0.5L));
    // The search ends when both sides are past their maxima, so the later of the two counts.
    k = std::min(k, std::max(steps_to_exceed(w, max_width), steps_to_exceed(h, max_height)));
    if (!(k >= 1)) return 1;
    if (k > 1e18L) return uint64_t(1e18);
    return uint64_t(k);
}

}  // namespace

std::vector<PackedRectangle> pack_rectangles(const std::vector<PackSize>& sizes, int method, int64_t max_width,
                                             int64_t max_height, bool keep_order, bool allow_rotation,
                                             ErrorHandler& error, double aspect_ratio, double growth_factor) {
    if (max_width < 1) max_width = int64_max;
    if (max_height < 1) max_height = int64_max;
    std::vector<PackedRectangle> result;
    if (aspect_ratio <= 0) aspect_ratio = double(max_width) / double(max_height);
    if (growth_factor <= 1.0) growth_factor = 1.1;
    unsigned __int128 total = 0;
    for (const PackSize& s : sizes) {
        if (s[0] < 1 || s[1] < 1) {
            error.error("Sizes must all be positive for packing.");
            return result;
        }
        total += (unsigned __int128)(s[0]) * (unsigned __int128)(s[1]);
    }
    const double area = double(total);
    // Makes w * h the total area and w / h the aspect ratio. Sizes 4 × 3 and 2 × 2 with ratio 1
    // and factor 1.1 start at 4 × 4, which can't hold both; 4.4 still rounds to 4, and 4.84 gives
    // the 5 × 5 bin that does.
    double w = std::sqrt(aspect_ratio * area);
    double h = std::sqrt(area / aspect_ratio);
    // Scales both sides alike so that the ratio holds: 0.5 by 8 becomes 1 by 16. The other side
    // must be divided before this one is overwritten.
    if (w < 1) {
        h = h / w;
        w = 1;
    } else if (h < 1) {
        w = w / h;
        h = 1;
    }
    int64_t last_width = -1, last_height = -1;
    uint64_t attempts = 0;
    while (true) {
        const int64_t bin_width = std::min(saturating_int64(std::trunc(w + 0.5)), max_width);
        const int64_t bin_height = std::min(saturating_int64(std::trunc(h + 0.5)), max_height);
        // The same bin gives the same placement: only new bins are tried.
        if (bin_width != last_width || bin_height != last_height) {
            last_width = bin_width;
            last_height = bin_height;
            result.clear();
            RectanglePacker packer(bin_width, bin_height, allow_rotation);
            if (keep_order) {
                for (size_t i = 0; i < sizes.size(); ++i) {
                    const Rect r = packer.insert(sizes[i][0], sizes[i][1], method);
                    // A size that doesn't fit comes back as the zero Rect and matches neither
                    // test, so the count below falls short and a larger bin is tried.
                    if (r.width == sizes[i][0] && r.height == sizes[i][1])
                        result.push_back({i, r.x, r.y, false});
                    else if (allow_rotation && r.width == sizes[i][1] && r.height == sizes[i][0])
                        result.push_back({i, r.x, r.y, true});
                }
            } else {
                const std::vector<Rect> placed = packer.insert_all(sizes, method);
                // Each placed Rect claims the first open size with its dimensions. Claimed entries
                // become {0, 0}, which no placed Rect matches, so equal sizes get different
                // indices.
                std::vector<PackSize> open = sizes;
                for (const Rect& r : placed) {
                    for (size_t i = 0; i < open.size(); ++i) {
                        if (open[i][0] == r.width && open[i][1] == r.height) {
                            result.push_back({i, r.x, r.y, false});
                            open[i] = {0, 0};
                            break;
                        }
                        if (allow_rotation && open[i][0] == r.height && open[i][1] == r.width) {
                            result.push_back({i, r.x, r.y, true});
                            open[i] = {0, 0};
                            break;
                        }
                    }
                }
            }
            if (result.size() == sizes.size()) return result;
            if (++attempts >= max_packing_attempts) {
                error.error("Rectangle packing needs too many bin sizes; use a larger growth factor.");
                result.clear();
                return result;
            }
        } else {
            // A growth factor close to 1 can leave the rounded bin unchanged for a very long run of
            // steps: skip straight to the step before the next change of either side or the end.
            const uint64_t steps = steps_to_next_bin(w, h, bin_width, bin_height, max_width, max_height, growth_factor);
            if (steps > 1) {
                // One step fewer than computed, because the multiplication below takes the last
                // one.
                const double jump = std::pow(growth_factor, double(steps - 1));
                w *= jump;
                h *= jump;
            }
        }
        w *= growth_factor;
        h *= growth_factor;
        // One side can still grow while the other is clamped, so both must be past their limits.
        // The result is then that of the last attempt and may cover only some sizes.
        if (!(w <= double(max_width) || h <= double(max_height))) return result;
    }
}

}  // namespace velt
