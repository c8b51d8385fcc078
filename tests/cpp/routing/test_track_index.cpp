/*
 * Checks the track index against answers worked out by hand and against a plain scan of the same
 * tracks. A track is filed under its layer and kind, and a query gives one closed range for the
 * track's line and another for its extent along that line. Results are positions in the vector
 * given to the latest build, so expected lists are written as positions. The first test pins down
 * touching ends, inverted tracks, boxes and rebuilding; the second draws random tracks and queries
 * on a coarse grid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "random_cases.h"
#include "routing/electrical/routing_track.h"

namespace test_track_index {

using namespace velt;

namespace {

// begin and end run along the track and half reaches to either side of its line: a horizontal
// track at 100 from 0 to 500 with half 10 gets the box x 0..500, y 90..110. The ends are stored
// unswapped, which is how the inverted track below is made.
RoutingTrack straight(uint64_t layer, TrackKind kind, int64_t coordinate, int64_t begin, int64_t end, int64_t half) {
    RoutingTrack t;
    t.layer = layer;
    t.kind = kind;
    t.coordinate = coordinate;
    if (kind == TrackKind::vertical) {
        t.x0 = coordinate - half, t.x1 = coordinate + half, t.y0 = begin, t.y1 = end;
    } else {
        // Every kind but vertical is laid along x, the sloping ones included; the scan in the
        // random test reads the ends back by the same rule.
        t.x0 = begin, t.x1 = end, t.y0 = coordinate - half, t.y1 = coordinate + half;
    }
    return t;
}

std::vector<size_t> found(const TrackIndex& index, uint64_t layer, TrackKind kind, int64_t lo, int64_t hi, int64_t a,
                          int64_t b) {
    std::vector<size_t> result;
    index.find(layer, kind, lo, hi, a, b, result);
    // Sorting makes the comparisons independent of the order in which the index reports its hits.
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

TEST(TrackIndex, ClosedRangesLayersAndKinds) {
    const std::vector<RoutingTrack> tracks{
        straight(0, TrackKind::horizontal, 100, 0, 500, 10),      // 0
        straight(0, TrackKind::horizontal, 100, 500, 900, 10),    // 1: begins where 0 ends
        straight(1, TrackKind::horizontal, 100, 0, 900, 10),      // 2: same line, other layer
        straight(0, TrackKind::vertical, 100, 0, 900, 10),        // 3: same value, other kind
        straight(0, TrackKind::horizontal, 300, -5000, 5000, 10), // 4: long, begins far before
        straight(0, TrackKind::horizontal, 200, 600, 700, 10),    // 5
        straight(0, TrackKind::horizontal, 150, 800, 700, 10),    // 6: inverted, meets nothing
    };
    TrackIndex index;
    // A query before the first build must find nothing.
    EXPECT_TRUE(found(index, 0, TrackKind::horizontal, 0, 1000, 0, 1000).empty());
    index.build(tracks);
    EXPECT_EQ(index.size(), tracks.size());
    struct Case {
        uint64_t layer;
        TrackKind kind;
        int64_t lo, hi, a, b;
        std::vector<size_t> tracks;
    };
    // In each row lo and hi bound the track's coordinate, a and b its extent. The last row leaves
    // out track 6 although 800 <= INT64_MAX and 700 >= INT64_MIN, so the overlap comparison alone
    // does not reject an inverted track.
    const Case cases[] = {
        {0, TrackKind::horizontal, 100, 100, 500, 500, {0, 1}},      // a point where two tracks meet
        {0, TrackKind::horizontal, 100, 100, 501, 501, {1}},
        {0, TrackKind::horizontal, 100, 100, 900, 2000, {1}},        // a range starting at a track's end
        {0, TrackKind::horizontal, 100, 100, -20, 0, {0}},           // ending at a track's start
        {0, TrackKind::horizontal, 100, 100, 901, 2000, {}},
        {0, TrackKind::horizontal, 100, 300, 650, 650, {1, 4, 5}},  // several lines, the ends included
        {0, TrackKind::horizontal, 101, 299, 650, 650, {5}},
        {0, TrackKind::horizontal, 0, 1000, 4999, 6000, {4}},
        {0, TrackKind::horizontal, 100, 200, 750, 760, {1}},         // not the inverted track
        {1, TrackKind::horizontal, 0, 1000, 0, 0, {2}},
        {0, TrackKind::vertical, 100, 100, 900, 900, {3}},
        {2, TrackKind::horizontal, 0, 1000, 0, 1000, {}},            // a layer without tracks
        {0, TrackKind::rising, INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX, {}},
        {0, TrackKind::horizontal, 300, 100, 0, 1000, {}},           // empty ranges
        {0, TrackKind::horizontal, 100, 300, 600, 500, {}},
        {0, TrackKind::horizontal, INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX, {0, 1, 4, 5}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(found(index, c.layer, c.kind, c.lo, c.hi, c.a, c.b), c.tracks)
            << c.layer << " " << int(c.kind) << " [" << c.lo << ", " << c.hi << "] [" << c.a << ", " << c.b << "]";

    // Boxes: a horizontal track's box reaches its half width across its line.
    std::vector<size_t> meeting;
    // The box starts at y = 110, beyond the line at 100 but on the tracks' upper edge, 100 + 10. A
    // search by line coordinate alone would miss both.
    index.find_meeting(0, {480, 110, 520, 115}, meeting);
    std::sort(meeting.begin(), meeting.end());
    EXPECT_EQ(meeting, (std::vector<size_t>{0, 1}));
    meeting.clear();
    index.find_meeting(0, {110, 110, 200, 200}, meeting);
    std::sort(meeting.begin(), meeting.end());
    EXPECT_EQ(meeting, (std::vector<size_t>{0, 3}));  // touching a corner counts

    // Building again replaces what was filed.
    index.build({tracks[2]});
    EXPECT_EQ(index.size(), 1u);
    EXPECT_TRUE(found(index, 0, TrackKind::horizontal, 0, 1000, 0, 1000).empty());
    // Former track 2 is now found as 0, its position in the new vector.
    EXPECT_EQ(found(index, 1, TrackKind::horizontal, 100, 100, 900, 900), (std::vector<size_t>{0}));
}

TEST(TrackIndex, RandomQueriesAgainstAFullScan) {
    std::mt19937_64 random(velt_test::case_seed(107));
    velt_test::RandomCases cases(107);
    for (int round = 0; round < 40; ++round) {
        if (!cases.take()) continue;
        std::uniform_int_distribution<int64_t> small(0, 20), span(0, 12);
        std::vector<RoutingTrack> tracks;
        const int count = 1 + int(random() % 200);
        for (int i = 0; i < count; ++i) {
            // Lines and ends are multiples of 10 and lengths run from 0 to 120, so shared ends,
            // repeated lines and zero-length tracks come up often. No track is inverted, which the
            // scan below relies on.
            const int64_t begin = small(random) * 10;
            tracks.push_back(straight(random() % 3, TrackKind(random() % 4), small(random) * 10, begin,
                                      begin + span(random) * 10, 5));
        }
        TrackIndex index;
        index.build(tracks);
        for (int q = 0; q < 50; ++q) {
            const uint64_t layer = random() % 3;
            const TrackKind kind = TrackKind(random() % 4);
            // Steps of 5 put query bounds both exactly on track coordinates and halfway between
            // them.
            const int64_t lo = small(random) * 10 - 5 * int64_t(random() % 3), hi = lo + small(random) * 5;
            const int64_t a = small(random) * 10 + int64_t(random() % 3) * 5 - 5, b = a + small(random) * 5;
            // Filled in ascending position, which matches the sorted result of found.
            std::vector<size_t> expected;
            for (size_t t = 0; t < tracks.size(); ++t) {
                const RoutingTrack& track = tracks[t];
                const int64_t begin = kind == TrackKind::vertical ? track.y0 : track.x0;
                const int64_t end = kind == TrackKind::vertical ? track.y1 : track.x1;
                if (track.layer == layer && track.kind == kind && track.coordinate >= lo && track.coordinate <= hi &&
                    begin <= b && end >= a)
                    expected.push_back(t);
            }
            ASSERT_EQ(found(index, layer, kind, lo, hi, a, b), expected) << "round " << round << " query " << q;
        }
    }
}

}  // namespace test_track_index
