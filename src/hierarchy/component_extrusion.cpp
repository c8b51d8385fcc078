// A component turned into solids by the extrusion specifications of its technology: vertical
// walls without healing keep every placed structure as its own extruded body, combined into
// constructive solids as the mask says; anything else extrudes the mask's flat polygons.
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <utility>

#include "base/checked_math.h"
#include "core/config.h"
#include "geometry/path.h"
#include "geometry/polygon.h"
#include "geometry/polygon_boolean.h"
#include "geometry/polygon_offset.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/export_preparation.h"
#include "hierarchy/port.h"
#include "solid/structure3d.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace velt {

namespace {

using std::numbers::pi;
// Non-union solids with this many operands (nested ones counted) are extruded flat instead.
constexpr uint64_t max_constructive_operands = 100;

using LayerStructures = std::unordered_map<Layer, std::vector<std::shared_ptr<Structure>>, LayerHash>;
using Solids = std::vector<std::shared_ptr<Structure3D>>;

// Puts back the structure lists that the port extension changed, whatever way the call ends:
// lists of layers the component had are restored, layers created for the extension go again.
class SavedLayers {
  public:
    explicit SavedLayers(Component& component) : component_(component) {}
    ~SavedLayers() {
        for (auto& [layer, saved] : saved_) {
            if (saved.existed)
                component_.structures[layer] = std::move(saved.list);
            else
                component_.structures.erase(layer);
        }
    }
    SavedLayers(const SavedLayers&) = delete;
    SavedLayers& operator=(const SavedLayers&) = delete;

    // The component's list of `layer` (created empty when missing), saved before its first change.
    std::vector<std::shared_ptr<Structure>>& edit(const Layer& layer) {
        auto entry = component_.structures.find(layer);
        const bool existed = entry != component_.structures.end();
        if (!saved_.count(layer)) saved_.emplace(layer, Saved{existed, existed ? entry->second : Saved::List{}});
        return component_.structures[layer];
    }

  private:
    struct Saved {
        using List = std::vector<std::shared_ptr<Structure>>;
        bool existed;
        List list;
    };
    Component& component_;
    std::unordered_map<Layer, Saved, LayerHash> saved_;
};

bool boxes_overlap(const IntBox& a, const IntBox& b) {
    return a.min[0] <= b.max[0] && b.min[0] <= a.max[0] && a.min[1] <= b.max[1] && b.min[1] <= a.max[1];
}

// Lengthens the extended ports outward by `extension`: each extension path is united with the
// structures of its layer that touch the port's cross-section, or joins the layer on its own.
void extend_ports(Component& component, int64_t extension, SavedLayers& saved, ErrorHandler& error) {
    const std::map<std::string, std::shared_ptr<Port>> ports = component.ports;
    for (const auto& [port_name, port] : ports) {
        if (!port || !port->extended) continue;
        const auto ends = port_ends(*port);
        IntBox port_box{{std::min(ends[0][0], ends[1][0]), std::min(ends[0][1], ends[1][1])},
                        {std::max(ends[0][0], ends[1][0]), std::max(ends[0][1], ends[1][1])}};
        for (int axis = 0; axis < 2; ++axis) {
            if (port_box.min[axis] != port_box.max[axis]) continue;
            port_box.min[axis] = saturating_sub(port_box.min[axis], config.grid);
            port_box.max[axis] = saturating_add(port_box.max[axis], config.grid);
        }
        for (auto& [layer, path] : port->extension_paths(-extension, error)) {
            const Polygon outline = path->to_polygon(error);
            auto& list = saved.edit(layer);
            bool replaced = false;
            for (auto& structure : list) {
                if (!structure || !boxes_overlap(structure->bounds(error), port_box)) continue;
                std::vector<Polygon> united = boolean_pair(outline, structure->to_polygon(error), BooleanUnion);
                if (united.size() != 1) continue;
                structure = std::make_shared<Polygon>(std::move(united[0]));
                replaced = true;
            }
            if (!replaced) list.push_back(path);
        }
    }
}

// Whether an operation node anywhere in the mask carries a dilation.
bool operation_dilated(const MaskSpec& mask) {
    if (mask.mask_type != MaskBoolean) return false;
    if (mask.dilation != 0) return true;
    for (const auto* list : {&mask.operands0, &mask.operands1})
        for (const MaskSpec& operand : *list)
            if (operation_dilated(operand)) return true;
    return false;
}

IntBox3 box_of(const SolidSet& set, ErrorHandler& error) {
    IntBox3 box = empty_box3();
    for (const auto& solid : set) box.unite(solid->bounds3d(error));
    return box;
}

bool disjoint(const IntBox3& a, const IntBox3& b) {
    for (int i = 0; i < 3; ++i)
        if (a.max[i] < b.min[i] || b.max[i] < a.min[i]) return true;
    return false;
}

// What the constructive extrusion of one specification needs; the layer cache and the memo are
// shared by every specification of one call.
struct ExtrusionContext {
    Component& component;
    const Rectangle& bounds;
    const ExtrusionSpec& spec;
    bool electrical;
    int64_t heal;  // 0 on the constructive road
    int64_t tolerance;
    LayerStructures& layer_cache;
    MaskMemo& memo;
    ErrorHandler& error;

    std::shared_ptr<Medium> medium() const { return spec.media.get(electrical ? 1 : 0); }

    // The mask's flat polygons extruded by the specification, appended to `out`.
    bool extrude_flat(const MaskSpec& mask, Solids& out) {
        std::vector<Polygon> polygons = component.build_mask(mask, heal, memo, error);
        if (polygons.empty()) return false;
        Solids solids = spec.extrude(polygons, tolerance, electrical ? 1 : 0, error);
        out.insert(out.end(), solids.begin(), solids.end());
        return !solids.empty();
    }

    // The placed structures of `layer`, gathered once per call.
    const std::vector<std::shared_ptr<Structure>>& layer_structures(const Layer& layer) {
        auto entry = layer_cache.find(layer);
        if (entry != layer_cache.end()) return entry->second;
        auto& list = layer_cache[layer];
        component.get_structures(list, layer, UINT32_MAX, NameSet{}, error);
        return list;
    }

    void add_extruded(std::shared_ptr<Structure> face, const MaskSpec& mask, int64_t dilation, Solids& out) {
        if (mask.translation[0] != 0 || mask.translation[1] != 0)
            face->translate(mask.translation[0], mask.translation[1], error);
        out.push_back(std::make_shared<Extruded>(std::move(face), spec.limits, std::array<int64_t, 2>{dilation, dilation},
                                                 2, medium()));
    }

    bool construct(const MaskSpec& mask, Solids& out) {
        if (mask.mask_type == MaskLayer) return construct_layer(mask, out);
        if (mask.mask_type != MaskBoolean) return false;
        const size_t count = mask.operands0.size() + mask.operands1.size();
        if (count == 0) {
            // The plain bounds, as seeded in the memo; the node's translation does not apply.
            out.push_back(std::make_shared<Extruded>(bounds.copy(), spec.limits, std::array<int64_t, 2>{0, 0}, 2,
                                                     medium()));
            return true;
        }
        if (count == 1) {
            MaskSpec operand(mask.operands0.empty() ? mask.operands1[0] : mask.operands0[0]);
            operand.translation = {saturating_add(operand.translation[0], mask.translation[0]),
                                   saturating_add(operand.translation[1], mask.translation[1])};
            return construct(operand, out);
        }
        const bool one_set = mask.operation == MaskUnion || mask.operands0.empty() || mask.operands1.empty();
        auto solid = std::make_shared<ConstructiveSolid>(SolidSet{}, SolidSet{}, int32_t(mask.operation), medium());
        for (int side = 0; side < 2; ++side) {
            SolidSet& target = (side == 0 || one_set) ? solid->operand1 : solid->operand2;
            for (const MaskSpec& source : side == 0 ? mask.operands0 : mask.operands1) {
                MaskSpec operand(source);
                operand.translation = {saturating_add(operand.translation[0], mask.translation[0]),
                                       saturating_add(operand.translation[1], mask.translation[1])};
                Solids parts;
                construct(operand, parts);
                target.insert(parts.begin(), parts.end());
            }
        }
        if (empty_by_construction(*solid)) return false;
        if (mask.operation == MaskUnion || solid->operand_count(true) < max_constructive_operands) {
            out.push_back(std::move(solid));
            return true;
        }
        // Too many bodies for one solid: the flat polygons of this node (heal is 0 on this road).
        return extrude_flat(mask, out);
    }

    bool empty_by_construction(const ConstructiveSolid& solid) {
        const bool intersection = solid.operation == MaskIntersection;
        if (solid.operand1.empty())
            return solid.operand2.empty() || intersection || solid.operation == MaskDifference;
        if (!intersection) return false;
        return solid.operand2.empty() || disjoint(box_of(solid.operand1, error), box_of(solid.operand2, error));
    }

    bool construct_layer(const MaskSpec& mask, Solids& out) {
        const auto& structures = layer_structures(mask.layer);
        const size_t before = out.size();
        if (mask.dilation >= 0) {
            for (const auto& structure : structures)
                if (structure && !structure->is_empty(error)) add_extruded(structure->copy(), mask, mask.dilation, out);
        } else {
            std::vector<Polygon> polygons;
            for (const auto& structure : structures)
                if (structure && !structure->is_empty(error)) polygons.push_back(structure->to_polygon(error));
            for (Polygon& polygon : offset(polygons, mask.dilation, false, error))
                add_extruded(std::make_shared<Polygon>(std::move(polygon)), mask, 0, out);
        }
        return out.size() > before;
    }
};

// Vertical walls: the sidewall offsets at the two limits round to the same value.
bool vertical_walls(const ExtrusionSpec& spec) {
    const double slope = std::tan(spec.sidewall_angle / 180.0 * pi);
    return std::llround(double(spec.reference - spec.limits[0]) * slope) ==
           std::llround(double(spec.reference - spec.limits[1]) * slope);
}

}  // namespace

std::vector<std::shared_ptr<Structure3D>> Component::extrude(int64_t port_extension, int64_t heal_size,
                                                             int64_t extrusion_tolerance, bool electrical,
                                                             std::vector<std::shared_ptr<ExtrusionSpec>>& used,
                                                             ErrorHandler& error) {
    Solids result;
    if (!technology) return result;

    for (const auto& dependency : ordered_dependencies(*this)) {
        const auto& other = dependency->technology;
        if (other && (other == technology || *other == *technology)) continue;
        if (!error.failed())
            error.warning("Technology for component " + dependency->name +
                          " differs from this component's. Extrusion might lead to unexpected results.");
        break;
    }

    const IntBox box = bounds(true, false, error);
    if (box.min[0] == 0 && box.min[1] == 0 && box.max[0] == 0 && box.max[1] == 0) return result;

    SavedLayers saved(*this);
    if (port_extension != 0) extend_ports(*this, port_extension, saved, error);

    const Rectangle grown(IntBox{{saturating_sub(box.min[0], port_extension), saturating_sub(box.min[1], port_extension)},
                                 {saturating_add(box.max[0], port_extension), saturating_add(box.max[1], port_extension)}},
                          0.0);
    MaskMemo memo;
    memo.emplace(MaskSpec(), std::vector<Polygon>{Rectangle(grown).to_polygon(error)});
    LayerStructures layer_cache;

    const std::vector<std::shared_ptr<ExtrusionSpec>> specs = technology->extrusion_specs;
    for (const auto& spec : specs) {
        if (!spec || !spec->mask_spec) continue;
        ExtrusionContext context{*this, grown, *spec, electrical, heal_size, extrusion_tolerance,
                                 layer_cache, memo, error};
        bool added;
        if (heal_size == 0 && vertical_walls(*spec) && !operation_dilated(*spec->mask_spec))
            added = context.construct(*spec->mask_spec, result);
        else
            added = context.extrude_flat(*spec->mask_spec, result);
        if (added) used.push_back(spec);
    }
    return result;
}

}  // namespace velt
