// Electrical connectivity extraction: conductor islands of the gathered shapes, the terminal
// probes attached to them, and the physical nets they form.
#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "geometry/polygon_boolean.h"
#include "geometry/polygon_intersection.h"
#include "hierarchy/box_index.h"
#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "technology/technology.h"

namespace velt {

namespace {

// Groups the conductor shapes of a hierarchy into islands that touch, and turns the terminals on
// them into nets. extract_electrical_connectivity settles the conductive layers, allowed layer
// pairs and device layers, gathers shapes and probes, cuts the conductors with the device markers,
// then joins touching conductors in a union-find. The probes are attached last, since an island's
// root is final only after every union. Conductors are known by their position in one vector,
// which the box index, the union-find and the hit lists share, so that vector must not change once
// the index is built.
bool positive_area(Polygon& polygon) {
    const ExactValue area = polygon.area();
    return !area.is_zero() && !area.negative;
}

// Puts the smaller layer first, so a connection is found whichever way round its two layers are
// given.
LayerPair ordered_pair(const Layer& a, const Layer& b) { return b < a ? LayerPair{b, a} : LayerPair{a, b}; }

// The connected pairs the options give, else the technology's.
const std::set<LayerPair>& pair_source(const Technology& technology, const ConnectivityOptions& options) {
    return options.connected_layers ? *options.connected_layers : technology.connected_layers;
}

template <class Shapes>
BoxIndex build_index(const Shapes& shapes) {
    std::vector<IndexEntry> entries;
    entries.reserve(shapes.size());
    // The entry's number is the shape's position, which is how query results lead back to the
    // vector.
    for (uint64_t i = 0; i < shapes.size(); ++i) entries.emplace_back(index_box(shapes[i].bounds), i);
    return BoxIndex(entries.begin(), entries.end());
}

// Same-layer contact of two shapes whose boxes touch: any shared point.
template <class A, class B>
bool shapes_touch(const A& a, const B& b) {
    // For two boxes the touching bounds already prove a shared point, so the polygon test is
    // skipped.
    return boxes_touch(a.bounds, b.bounds) && ((a.is_box && b.is_box) || intersects(a.polygon, b.polygon));
}

bool conductors_touch(const ConductorShape& a, const ConductorShape& b, const std::set<LayerPair>& pairs,
                      bool by_abutment) {
    // Shapes on one layer connect on any contact, whatever by_abutment says; the pair list and the
    // abutment choice matter for different layers only.
    if (a.layer == b.layer) return shapes_touch(a, b);
    if (pairs.count(ordered_pair(a.layer, b.layer)) == 0 || !boxes_touch(a.bounds, b.bounds)) return false;
    if (by_abutment) return (a.is_box && b.is_box) || intersects(a.polygon, b.polygon);
    // The overlap is computed in 128 bits because the difference of two 64-bit coordinates can
    // overflow. Boxes spanning 0 to 10 and 10 to 20 in x give a width of 10 - 10 = 0: they share
    // an edge but no area, and so do not connect here.
    const __int128 width = __int128(std::min(a.bounds.max[0], b.bounds.max[0])) - std::max(a.bounds.min[0], b.bounds.min[0]);
    const __int128 height = __int128(std::min(a.bounds.max[1], b.bounds.max[1])) - std::max(a.bounds.min[1], b.bounds.min[1]);
    if (width <= 0 || height <= 0) return false;
    if (a.is_box && b.is_box) return true;
    // Overlapping bounds do not prove that the polygons overlap, so their intersection is formed
    // and one piece with area is enough.
    for (Polygon& piece : boolean_pair(a.polygon, b.polygon, BooleanIntersection))
        if (positive_area(piece)) return true;
    return false;
}

// Union-find over conductor numbers. Every island's root is its lowest-numbered conductor;
// finding a root points every entry on the path at it.
class Islands {
  public:
    explicit Islands(uint64_t count) : parent_(count) {
        for (uint64_t i = 0; i < count; ++i) parent_[i] = i;
    }
    uint64_t find(uint64_t i) {
        uint64_t root = i;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[i] != root) {
            const uint64_t next = parent_[i];
            parent_[i] = root;
            i = next;
        }
        return root;
    }
    // Both arguments must be roots, as returned by find. Linking an entry from inside an island
    // would cut it off from its old root. The lower number stays root: unite(2, 5) sets parent_[5]
    // to 2.
    void unite(uint64_t a, uint64_t b) {
        if (a < b) parent_[b] = a;
        else parent_[a] = b;
    }

  private:
    std::vector<uint64_t> parent_;
};

// Whether a probe lies on a conductor of its layer.
bool probe_touches(TerminalProbe& probe, ConductorShape& conductor, ErrorHandler& scratch) {
    if (!(probe.layer == conductor.layer)) return false;
    // An empty probe has no outline to intersect, so its centre is tested instead, first against
    // the bounds and then against the polygon.
    if (probe.empty) {
        const IntBox& box = conductor.bounds;
        const IntVec2& c = probe.centre;
        return box.min[0] <= c[0] && c[0] <= box.max[0] && box.min[1] <= c[1] && c[1] <= box.max[1] &&
               conductor.polygon.contains_point(c, false, scratch);
    }
    return shapes_touch(conductor, probe);
}

struct Island {
    std::vector<NetMember> members;
    std::vector<LayerPolygon> conductors;
};

}  // namespace

void write_layer(std::ostream& out, const Layer& layer) {
    out << '(' << layer.layer << ", " << layer.datatype << ')';
}

std::set<Layer> effective_conductive_layers(const Component& component, const ConnectivityOptions& options) {
    std::set<Layer> result;
    if (options.conductive_layers) {
        // Layers given in the options replace the technology's choice entirely. Otherwise both
        // layers of every connected pair count as conductive too, even without the flag.
        // Exclusions are applied last and so win in either case.
        result = *options.conductive_layers;
    } else if (component.technology) {
        result = component.technology->layers_with_flag(Technology::LayerFlag::Conductive);
        for (const auto& [a, b] : pair_source(*component.technology, options)) {
            result.insert(a);
            result.insert(b);
        }
    }
    for (const Layer& layer : options.excluded_layers) result.erase(layer);
    return result;
}

void cut_device_markers(std::vector<ConductorShape>& conductors, const std::vector<ConductorShape>& device_markers,
                        const std::vector<TerminalProbe>& probes, ErrorHandler& error) {
    (void)error;  // the boolean operations report nothing
    const BoxIndex marker_index = build_index(device_markers);
    const BoxIndex probe_index = build_index(probes);
    std::vector<ConductorShape> result;
    result.reserve(conductors.size());
    std::vector<uint64_t> hits;
    for (ConductorShape& conductor : conductors) {
        query_touching(marker_index, conductor.bounds, hits);
        if (hits.empty()) {
            result.push_back(std::move(conductor));
            continue;
        }
        std::vector<Polygon> markers;
        markers.reserve(hits.size());
        for (uint64_t k : hits) markers.push_back(device_markers[k].polygon);
        // A terminal keeps the conductor under it.
        std::vector<Polygon> kept;
        // The marker polygons have been copied out by now, so the hit list can be reused for the
        // probes.
        query_touching(probe_index, conductor.bounds, hits);
        for (uint64_t k : hits)
            if (!probes[k].empty && probes[k].layer == conductor.layer) kept.push_back(probes[k].polygon);
        // The probe areas are taken out of the markers first, so the cut below leaves the
        // conductor there. With a marker over x 0 to 10 and a probe over 0 to 4 of equal height,
        // just 4 to 10 is removed.
        if (!kept.empty()) markers = boolean(markers, kept, BooleanDifference);
        for (Polygon& piece : boolean({conductor.polygon}, markers, BooleanDifference)) {
            // Pieces without positive area are dropped. One conductor may yield several pieces,
            // each becoming a conductor with its own bounds and box flag, or none when it is fully
            // covered.
            if (!positive_area(piece)) continue;
            const IntBox bounds = piece.bounds();
            const bool is_box = is_box_polygon(piece, bounds);
            result.push_back({conductor.layer, std::move(piece), bounds, is_box});
        }
    }
    conductors = std::move(result);
}

ExtractionResult extract_electrical_connectivity(const std::shared_ptr<Component>& root,
                                                 const ConnectivityOptions& options, ErrorHandler& error,
                                                 bool collect_conductors) {
    ExtractionResult result;
    const Component& component = *root;
    const std::set<Layer> conductive = effective_conductive_layers(component, options);

    std::set<LayerPair> pairs;
    if (component.technology) {
        for (const auto& [a, b] : pair_source(*component.technology, options)) {
            const LayerPair pair = ordered_pair(a, b);
            // A pair counts only if both layers are conductive, they differ and the pair is not
            // excluded. Pairs within one layer are left out because same-layer contact never
            // consults this set.
            if (conductive.count(a) != 0 && conductive.count(b) != 0 && !(a == b) &&
                options.excluded_layer_connections.count(pair) == 0)
                pairs.insert(pair);
        }
    }
    if (conductive.empty()) return result;

    std::set<Layer> devices;
    if (options.device_layers) {
        devices = *options.device_layers;
    } else if (component.technology) {
        devices = component.technology->layers_with_flag(Technology::LayerFlag::DeviceMarker);
    }
    for (const Layer& layer : devices) {
        // A layer in both sets is refused before anything is gathered, and the result returned
        // with the error is empty.
        if (conductive.count(layer) == 0) continue;
        std::ostringstream message;
        message << "Layer ";
        write_layer(message, layer);
        message << " is both conductive and a device layer. A device marker removes the conductor beneath it, so it "
                   "cannot be a conductor itself.";
        error.error(message.str());
        return result;
    }

    std::vector<ConductorShape> conductors, device_markers;
    std::vector<TerminalProbe> probes;
    {
        GatherContext context;
        gather_conductors(root, conductive, devices, options, 0, false, 0, true, context, conductors, device_markers,
                          probes, error);
    }
    if (error.failed()) return result;
    if (!device_markers.empty()) {
        cut_device_markers(conductors, device_markers, probes, error);
        if (error.failed()) return result;
    }

    const uint64_t n = conductors.size();
    // The index is built after the cut, because cutting replaces the conductor vector and with it
    // the numbering.
    const BoxIndex index = build_index(conductors);
    Islands islands(n);
    std::vector<uint64_t> hits;
    for (uint64_t i = 0; i < n; ++i) {
        query_touching(index, conductors[i].bounds, hits);
        for (uint64_t j : hits) {
            // Contact is symmetric, so each pair is tested once, from its lower number; this also
            // skips the conductor's hit on itself.
            if (j <= i) continue;
            const uint64_t root_i = islands.find(i), root_j = islands.find(j);
            // Conductors already in one island need no further geometry test, which spares the
            // costly polygon work.
            if (root_i == root_j) continue;
            if (conductors_touch(conductors[i], conductors[j], pairs, options.connect_by_abutment))
                islands.unite(root_i, root_j);
        }
    }

    std::map<uint64_t, Island> by_root;
    // The polygons are copied, not moved, since the probes are still tested against them below.
    if (collect_conductors)
        for (uint64_t i = 0; i < n; ++i)
            by_root[islands.find(i)].conductors.push_back({conductors[i].layer, conductors[i].polygon});

    // These pointers refer into probes, which must therefore keep its elements in place until the
    // nets are built.
    std::vector<const NetMember*> alone;  // plain terminals over no conductor
    std::vector<uint64_t> touched;
    ErrorHandler scratch;  // point tests report nothing that matters here
    for (TerminalProbe& probe : probes) {
        query_touching(index, probe.bounds, hits);
        touched.clear();
        for (uint64_t k : hits)
            if (probe_touches(probe, conductors[k], scratch)) touched.push_back(islands.find(k));
        std::sort(touched.begin(), touched.end());
        // Islands are counted, not conductors: a probe over conductors 3 and 7 of the island
        // rooted at 3 collects 3, 3, which shrinks to one entry and is no conflict.
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        if (touched.size() == 1) {
            by_root[touched[0]].members.push_back(probe.identity);
        } else if (touched.empty()) {
            // A probe over nothing becomes a net of its own unless it names a port; in that case
            // it is dropped without a warning.
            if (probe.identity.port.empty()) alone.push_back(&probe.identity);
        } else {
            error.warning("Terminal probe '" + probe.identity.terminal +
                          "' touches multiple disconnected conductor islands and will be ignored.");
        }
    }

    struct Net {
        std::vector<NetMember> members;
        std::vector<LayerPolygon> conductors;
    };
    std::vector<Net> nets;
    for (auto& [root_number, island] : by_root) {
        // Islands that no probe reached form no net.
        if (island.members.empty()) continue;
        // Sorting brings equal members together for unique and puts the smallest first, which the
        // ordering of the nets below relies on.
        std::sort(island.members.begin(), island.members.end(), net_member_less);
        island.members.erase(std::unique(island.members.begin(), island.members.end()), island.members.end());
        nets.push_back({std::move(island.members), std::move(island.conductors)});
    }
    for (const NetMember* member : alone) nets.push_back({{*member}, {}});
    // Every net has at least one member here, so members[0] exists. Nets that compare equal keep
    // their order: islands by root number, then the lone terminals.
    std::stable_sort(nets.begin(), nets.end(),
                     [](const Net& a, const Net& b) { return net_member_less(a.members[0], b.members[0]); });

    result.nets.reserve(nets.size());
    for (Net& net : nets) {
        result.nets.push_back(std::move(net.members));
        // When conductors are collected, entry i belongs to net i; a lone terminal adds an empty
        // list so that the two vectors stay aligned.
        if (collect_conductors) result.conductors.push_back(std::move(net.conductors));
    }
    return result;
}

}  // namespace velt
