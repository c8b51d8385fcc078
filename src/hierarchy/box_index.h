#pragma once
// The spatial index of the connectivity code: boxes (as doubles) with the position of what they
// bound, bulk-loaded into an R-tree of at most 16 entries per node.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/boost_deprecated_begin.h"
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include "base/boost_deprecated_end.h"
#include <boost/iterator/function_output_iterator.hpp>

#include "geometry/vector.h"

namespace velt {

using IndexPoint = boost::geometry::model::point<double, 2, boost::geometry::cs::cartesian>;
using IndexBox = boost::geometry::model::box<IndexPoint>;
using IndexEntry = std::pair<IndexBox, uint64_t>;
using BoxIndex = boost::geometry::index::rtree<IndexEntry, boost::geometry::index::quadratic<16>>;

inline IndexBox index_box(const IntBox& box) {
    return IndexBox(IndexPoint(double(box.min[0]), double(box.min[1])),
                    IndexPoint(double(box.max[0]), double(box.max[1])));
}

// Positions of the entries whose boxes intersect or touch `box`.
inline void query_touching(const BoxIndex& index, const IntBox& box, std::vector<uint64_t>& hits) {
    hits.clear();
    index.query(boost::geometry::index::intersects(index_box(box)),
                boost::make_function_output_iterator([&hits](const IndexEntry& entry) { hits.push_back(entry.second); }));
}

// The integer boxes intersect or touch.
inline bool boxes_touch(const IntBox& a, const IntBox& b) {
    return std::max(a.min[0], b.min[0]) <= std::min(a.max[0], b.max[0]) &&
           std::max(a.min[1], b.min[1]) <= std::min(a.max[1], b.max[1]);
}

}  // namespace velt
