#pragma once
// Electrical connectivity of a component hierarchy: the options of an extraction, the flat
// conductor, device-marker and terminal-probe shapes gathered in the root's coordinates, and the
// physical nets formed from conductor islands.
#include <cstdint>
#include <memory>
#include <optional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error_handler.h"
#include "core/layer.h"
#include "geometry/polygon.h"
#include "geometry/vector.h"

namespace velt {

class Component;
class Reference;
class Structure;

// Two layers that connect, the smaller first; never a layer with itself.
using LayerPair = std::pair<Layer, Layer>;

// The options of one extraction. An option left out differs from one given empty: an empty
// `conductive_layers` disables extraction, an empty `connected_layers` every cross-layer join.
struct ConnectivityOptions {
    std::optional<std::set<Layer>> conductive_layers;  // replaces the declared conductive layers
    std::optional<std::set<LayerPair>> connected_layers;  // replaces the technology's pairs
    std::optional<std::set<Layer>> device_layers;  // replaces the technology's device-marker layers
    std::set<Layer> excluded_layers;
    std::set<LayerPair> excluded_layer_connections;
    bool connect_by_abutment = true;  // cross-layer shapes that only touch connect
    // Components by identity: read as black boxes, and read although their model would make
    // them black boxes.
    std::set<std::shared_ptr<Component>> black_boxes;
    std::set<std::shared_ptr<Component>> conductive_components;
};

// The reference ordinal of the root component's own terminals.
constexpr uint64_t root_ordinal = UINT64_MAX;

// A terminal as a member of an extracted net: of the root (ordinal `root_ordinal`, repetition 0)
// or of one repetition of the reference at `reference_ordinal` in the root's list; `port` names
// the port owning the terminal, empty for a plain terminal.
struct NetMember {
    uint64_t reference_ordinal = root_ordinal;
    std::string terminal;
    uint64_t repetition_index = 0;
    std::string port;

    bool operator==(const NetMember& other) const = default;
};

// Member order: the root's own terminals first, then by reference ordinal, repetition index,
// terminal name and port name (names byte by byte).
bool net_member_less(const NetMember& a, const NetMember& b);

// One placement of the transform stack: p -> (x, y) + R(rotation)(magnification F(p)).
struct PlacementTransform {
    int64_t x = 0;
    int64_t y = 0;
    double rotation = 0.0;
    double magnification = 1.0;
    bool x_reflection = false;
};

// A structure's outline in its own component's coordinates.
struct ConvertedPolygon {
    Polygon polygon;
    bool on_grid = false;        // every vertex on the configured grid
    bool positive_area = false;  // exact area neither zero nor negative
};

// The working state of one walk through a hierarchy.
struct GatherContext {
    std::unordered_set<const Component*> visiting;
    std::unordered_map<const Structure*, ConvertedPolygon> polygon_cache;
    std::vector<PlacementTransform> stack;  // outermost placement first
};

// A conductor or device-marker shape in root coordinates.
struct ConductorShape {
    Layer layer;
    Polygon polygon;
    IntBox bounds;
    bool is_box = false;  // contact can be decided on the bounds alone
};

// A terminal's shape in root coordinates and the member it stands for.
struct TerminalProbe {
    Layer layer;
    Polygon polygon;
    IntBox bounds;
    bool is_box = false;
    bool empty = false;  // no positive area: tested by its centre only
    IntVec2 centre{};
    NetMember identity;
};

struct LayerPolygon {
    Layer layer;
    Polygon polygon;
};

// The physical nets of a hierarchy, in net order, with the conductor polygons of each net's
// island when they were asked for, and the warnings an extraction raised (kept by the cache).
struct ExtractionResult {
    std::vector<std::vector<NetMember>> nets;
    std::vector<std::vector<LayerPolygon>> conductors;
    std::vector<std::string> warnings;
};

// Walks `component` and, through its references, everything below it, appending the conductor,
// device-marker and terminal-probe shapes in root coordinates. The extraction calls it with the
// root, `is_root` set and a fresh context; the walk sets the other arguments as it recurses.
void gather_conductors(const std::shared_ptr<Component>& component, const std::set<Layer>& conductive,
                       const std::set<Layer>& devices, const ConnectivityOptions& options,
                       uint64_t reference_ordinal, bool in_top_reference, uint64_t repetition_index, bool is_root,
                       GatherContext& context, std::vector<ConductorShape>& conductors,
                       std::vector<ConductorShape>& device_markers, std::vector<TerminalProbe>& probes,
                       ErrorHandler& error);
// The structure's outline, through the context's cache when `use_cache`; false when its
// conversion reported an error.
bool convert_structure(Structure& structure, GatherContext& context, bool use_cache, ConvertedPolygon& out,
                       ErrorHandler& error);
// Appends the placed structure as a conductor unless it has no positive area.
void add_conductor_shape(const Layer& layer, Structure& structure, GatherContext& context,
                         std::vector<ConductorShape>& out, ErrorHandler& error);
// Appends the placed structure as a probe, marked empty when it has no positive area.
void add_terminal_probe(const Layer& layer, Structure& structure, const NetMember& identity, GatherContext& context,
                        bool use_cache, std::vector<TerminalProbe>& out, ErrorHandler& error);
// Places a polygon into root coordinates; with `exact`, on-grid quarter-turn placements are
// composed into one integer transform first.
void apply_transform_stack(const std::vector<PlacementTransform>& stack, bool exact, Polygon& polygon,
                           ErrorHandler& error);
// An exterior of exactly the four corners of `bounds` and no holes.
bool is_box_polygon(const Polygon& polygon, const IntBox& bounds);

// Writes "(layer, datatype)".
void write_layer(std::ostream& out, const Layer& layer);
// The conductive layers of an extraction: the given ones, else the technology's conductive
// layers and the layers of the connected pairs; less the excluded layers.
std::set<Layer> effective_conductive_layers(const Component& component, const ConnectivityOptions& options);
// Removes the conductor area under device markers, except where a terminal probe on the
// conductor's layer covers it; conductors may fall into pieces.
void cut_device_markers(std::vector<ConductorShape>& conductors, const std::vector<ConductorShape>& device_markers,
                        const std::vector<TerminalProbe>& probes, ErrorHandler& error);
// The physical nets of the hierarchy below `root`; empty on error.
ExtractionResult extract_electrical_connectivity(const std::shared_ptr<Component>& root,
                                                 const ConnectivityOptions& options, ErrorHandler& error,
                                                 bool collect_conductors);

// A terminal of the component (null reference) or of one repetition of one of its references,
// as the SVG drawing names it; ordered by reference identity (null first), repetition index,
// terminal name and port name.
struct SvgNetKey {
    const Reference* reference = nullptr;
    uint64_t repetition_index = 0;
    std::string terminal;
    std::string port;

    bool operator<(const SvgNetKey& other) const;
};
// The position of each terminal's physical net in the list that `Component::extract_connectivity`
// gives with default options; empty when the component declares no virtual nets or the
// extraction fails. Reports nothing.
std::map<SvgNetKey, uint64_t> svg_connectivity(const Component& component);

// Writes how the messages of the connectivity report name a net member of `root`: the quoted
// terminal, its port, and the component or reference it belongs to.
void describe_net_member(std::ostream& out, const Component& root, const NetMember& member);
// A terminal left out of an extraction because its layer is not conductive.
struct NonconductiveTerminal {
    NetMember member;
    Layer layer;
};
// Appends the terminals of `component` (ordinal `reference_ordinal`) whose routing layer is not in
// `conductive`, in name order; port terminals are not examined.
void collect_nonconductive_terminals(uint64_t reference_ordinal, const Component& component,
                                     const std::set<Layer>& conductive, std::vector<NonconductiveTerminal>& out);

}  // namespace velt
