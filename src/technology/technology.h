#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/record_fwd.h"
#include "core/layer.h"
#include "geometry/vector.h"
#include "technology/extrusion_spec.h"
#include "technology/layer_spec.h"
#include "technology/medium.h"
#include "technology/port_spec.h"

namespace velt {

class ParametricData;
struct CopyContext;

// A pair of layers whose geometry connects electrically, smaller layer first.
using LayerConnection = std::pair<Layer, Layer>;

// One fabrication process: named layers, ordered extrusion specifications, named port
// specifications, connected layer pairs, background media and, for a technology made by a
// parametric function, the data that rebuilds it.
class Technology : public BaseType {
  public:
    std::string pda_id;
    std::string name;
    std::string version;
    std::map<std::string, std::shared_ptr<LayerSpec>> layers;
    std::vector<std::shared_ptr<ExtrusionSpec>> extrusion_specs;
    std::map<std::string, std::shared_ptr<PortSpec>> ports;
    std::set<LayerConnection> connected_layers;
    Media background_media;
    std::shared_ptr<ParametricData> parametric_data;

    Technology() : BaseType(TechnologyTag) {}

    std::string id_string() override;
    std::string to_string(bool repr) const override;
    // The pda_id, properties and ids take no part; parametric data are compared last.
    bool operator==(const Technology& other) const;

    // The copy recorded in the context for `source`, else a new copy (recorded before its parts
    // are copied) with deep-copied background media; empty, with the context entry removed,
    // when the parametric data cannot be copied. The copy has no pda_id.
    static std::shared_ptr<Technology> clone(const std::shared_ptr<Technology>& source, CopyContext& context);

    // Takes the contents of `updated` (a freshly built technology), keeping the identity of this
    // object and of every specification object that survives: layers and ports matched by name,
    // extrusion specifications (with their masks) by position. `updated` receives what was
    // replaced.
    void update_from(Technology& updated);

    // Stores a connection with the smaller layer first; false for a layer paired with itself.
    bool add_connection(Layer a, Layer b);
    // The layers whose specifications set the flag.
    enum class LayerFlag { Conductive, DeviceMarker };
    std::set<Layer> layers_with_flag(LayerFlag flag) const;

    // CSS rules of the layers' classes for an SVG drawing.
    std::string svg_layer_styles(bool light_page) const;
    // Hatch pattern definitions of the hatched layers, sized for a drawing of `bounds` (user
    // units) and `scale_divisor`.
    std::string svg_fill_patterns(const RealBox& bounds, bool light_page, double scale_divisor) const;

    static constexpr uint8_t kvx_version = 0;  // class version of the native record
    static void write_kvx(KvxStream& stream, ByteBuffer& out,
                          const std::shared_ptr<Technology>& technology, ErrorHandler& error);
    static std::shared_ptr<Technology> read_kvx(KvxStream& stream, ErrorHandler& error);
    static nlohmann::json to_json(const Technology& technology, Store& store, ErrorHandler& error);
    static std::shared_ptr<Technology> from_json(const nlohmann::json& value, Store& store,
                                                 ErrorHandler& error);
};

// Layer maps of equal names whose specifications are the same objects or equal.
bool layer_maps_equal(const std::map<std::string, std::shared_ptr<LayerSpec>>& a,
                      const std::map<std::string, std::shared_ptr<LayerSpec>>& b);

// "#rrggbb" of the colour bytes (alpha not written).
std::string color_to_hex(const std::array<uint8_t, 4>& color);
// A bright colour darkened (by up to 55 %) for a light page; dark colours are unchanged.
std::array<uint8_t, 4> darken_color(const std::array<uint8_t, 4>& color);

// Parameters of the example technology, in database units; media are shared by its records.
struct BasicTechnologyParameters {
    Media core_media, clad_media, trench_media, metal_media, top_media, substrate_media;
    int64_t core_thickness = 22000;
    int64_t slab_thickness = 7000;
    double sidewall_angle = 0;
    int64_t metal_thickness = 50000;
    int64_t metal_separation = 150000;
    int64_t clad_thickness = 150000;
    int64_t box_thickness = 200000;
    int64_t port_z_gap = 100000;
    Layer core_layer{2, 0};
    Layer slab_layer{3, 0};
    Layer clad_layer{1, 0};
    Layer trench_layer{4, 0};
    Layer metal_layer{5, 0};
    int64_t strip_width = 50000;
    int64_t rib_width = 40000;
    int64_t clad_width = 100000;
    int64_t cpw_width = 360000;
    int64_t cpw_gap = 100000;
    int64_t min_metal_width = 200000;
    int64_t min_metal_spacing = 100000;
    int64_t mask_dilation = 0;
    bool core_fill = false;
};

// The module's example technology: a silicon-on-insulator stack with strip, rib and coplanar
// waveguide ports.
Technology basic_technology(const BasicTechnologyParameters& parameters = BasicTechnologyParameters());

}  // namespace velt
