/*
 * Builds a complete technology from a handful of parameters: the extrusions that turn masks into
 * solids, the drawing layers and the strip, rib and coplanar ports. Heights are measured from the
 * bottom of the core at zero, and the same thicknesses feed both the extrusions and the port
 * limits, so the two stay aligned. The extrusions are listed so that later ones take over from
 * earlier ones where they overlap, which makes their order part of the result.
 */
#include <algorithm>
#include <cmath>

#include "geometry/rectangle.h"
#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace velt {

namespace {

// Bounds of the out-of-plane extrusions that reach "everywhere" (the exported Z_INF).
constexpr int64_t z_far = 2000000000000;

// The mask is taken by value and moved into its own shared object, so no two specifications share
// one.
std::shared_ptr<ExtrusionSpec> extrusion(MaskSpec mask, int64_t bottom, int64_t top, const Media& media,
                                         double angle, int64_t reference) {
    auto spec = std::make_shared<ExtrusionSpec>();
    spec->mask_spec = std::make_shared<MaskSpec>(std::move(mask));
    spec->limits = {bottom, top};
    spec->media = media;
    spec->sidewall_angle = angle;
    spec->reference = reference;
    return spec;
}

MaskSpec dilated_layer(Layer layer, int64_t dilation) {
    MaskSpec mask(layer);
    mask.dilation = dilation;
    return mask;
}

// The difference of two layer lists, each given as the union of its two layers (or one
// layer), shrunk by `erosion` as the dilation operator of mask expressions does it.
MaskSpec difference(std::vector<MaskSpec> first, std::vector<MaskSpec> second, int64_t erosion) {
    return dilated_mask(MaskSpec(std::move(first), std::move(second), MaskDifference, 0, 0, 0), erosion);
}

// Gives the flat operand list that a difference expects, and not a union nested as one operand.
std::vector<MaskSpec> union_operands(Layer a, Layer b) {
    std::vector<MaskSpec> operands;
    layer_union_mask(a, b).append_union_operands(operands);
    return operands;
}

std::vector<MaskSpec> single(Layer layer) {
    std::vector<MaskSpec> operands;
    operands.emplace_back(layer);
    return operands;
}

std::shared_ptr<LayerSpec> layer_spec(Layer layer, const char* description, std::array<uint8_t, 4> color,
                                      uint32_t pattern) {
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = layer;
    spec->description = description;
    spec->color = color;
    spec->pattern = pattern;
    return spec;
}

std::shared_ptr<PortSpec> port_spec(const char* description, int64_t width, int64_t bottom, int64_t top) {
    auto spec = std::make_shared<PortSpec>();
    spec->description = description;
    spec->width = width;
    spec->limits = {bottom, top};
    return spec;
}

// Keys follow the order of the list, starting at 0, so reordering the profiles in a call changes
// their keys.
void add_positional(PortSpec& spec, std::initializer_list<PathProfile> profiles) {
    uint64_t index = 0;
    for (const PathProfile& profile : profiles) spec.path_profiles.emplace(PortSpec::positional_key(index++), profile);
}

// 0.9 times a width, rounded half away from zero.
int64_t port_width(int64_t sum) { return std::llround(0.9 * static_cast<double>(sum)); }

}  // namespace

Technology basic_technology(const BasicTechnologyParameters& p) {
    Technology technology;
    technology.name = "Basic Technology";
    technology.version = "2.0.0";
    technology.background_media = p.top_media;

    const int64_t tc = p.core_thickness, ts = p.slab_thickness, tm = p.metal_thickness;
    const int64_t dm = p.metal_separation, d = p.mask_dilation;
    const double theta = p.sidewall_angle;
    auto& specs = technology.extrusion_specs;
    // Seven entries at most: two before the branch, three or two in it, and two after it.
    specs.reserve(7);
    // A default mask stands for the whole bounds, here and in the clad below.
    specs.push_back(extrusion(MaskSpec(), -z_far, 0, p.substrate_media, 0, 0));
    // Overlaps the substrate between -box_thickness and 0, so it has to follow it.
    specs.push_back(extrusion(MaskSpec(), -p.box_thickness, tc + p.clad_thickness, p.clad_media, 0, 0));
    if (p.core_fill) {
        // The core fills the bounds; the clad takes back the etched regions.
        specs.push_back(extrusion(MaskSpec(), 0, tc, p.core_media, 0, tc));
        // Etches down to the slab: with tc = 220 and ts = 70, clad replaces the core from 70 to
        // 220. The mask is the region around the core, so both signs flip: shrinking it by d moves
        // the core edge outward by d, and -theta leans the wall the way theta does in the other
        // branch.
        specs.push_back(extrusion(difference(union_operands(p.clad_layer, p.slab_layer), single(p.core_layer), -d),
                                  ts, tc, p.clad_media, -theta, tc));
        // Outside both core and slab the clad replaces the full height, from 0 to tc.
        specs.push_back(extrusion(difference(single(p.clad_layer), union_operands(p.core_layer, p.slab_layer), -d),
                                  0, tc, p.clad_media, -theta, tc));
    } else {
        // Without the fill, core and slab are drawn directly; they overlap from 0 to ts in the
        // same medium.
        specs.push_back(extrusion(dilated_layer(p.core_layer, d), 0, tc, p.core_media, theta, tc));
        specs.push_back(extrusion(dilated_layer(p.slab_layer, d), 0, ts, p.core_media, theta, ts));
    }
    specs.push_back(extrusion(MaskSpec(p.metal_layer), tc + dm, tc + dm + tm, p.metal_media, 0, tc + dm + tm));
    // Comes last so that the trench cuts through everything listed before it, over the full
    // height.
    specs.push_back(extrusion(MaskSpec(p.trench_layer), -z_far, z_far, p.trench_media, 0, z_far));

    technology.layers["WG_CLAD"] = layer_spec(p.clad_layer, "Waveguide clad", {157, 166, 162, 24}, PatternDot);
    technology.layers["WG_CORE"] = layer_spec(p.core_layer, "Waveguide core", {109, 181, 221, 24}, PatternSlash);
    technology.layers["SLAB"] = layer_spec(p.slab_layer, "Slab region", {136, 81, 173, 24}, PatternColon);
    technology.layers["TRENCH"] =
        layer_spec(p.trench_layer, "Deep-etched trench for chip facets", {83, 94, 89, 24}, PatternPlus);
    auto metal = layer_spec(p.metal_layer, "Metal layer", {184, 161, 139, 24}, PatternBackslash);
    metal->conductive = true;
    metal->min_width = p.min_metal_width;
    metal->min_spacing = p.min_metal_spacing;
    technology.layers["METAL"] = metal;

    const int64_t gz = p.port_z_gap, ws = p.strip_width, wr = p.rib_width, wc = p.clad_width;
    // The port is a little narrower than the clad profile: ws = 500 and wc = 1000 give a profile
    // 2500 wide and a port 2250 wide.
    auto strip = port_spec("Strip waveguide", port_width(ws + 2 * wc), -gz, tc + gz);
    add_positional(*strip, {{ws, 0, p.core_layer}, {ws + 2 * wc, 0, p.clad_layer}});
    technology.ports["Strip"] = strip;
    auto rib = port_spec("Rib waveguide", port_width(wr + 2 * wc), -gz, tc + gz);
    // Slab and clad share one width, so the slab reaches as far as the clad does.
    add_positional(*rib, {{wr, 0, p.core_layer}, {wr + 2 * wc, 0, p.slab_layer}, {wr + 2 * wc, 0, p.clad_layer}});
    technology.ports["Rib"] = rib;

    // Coplanar waveguide: grounds ten scale units wide beside the signal line.
    const int64_t wcpw = p.cpw_width, gcpw = p.cpw_gap;
    // A length that grows with both the signal width and the gap, truncated to an integer: 10000
    // for each gives 3981.
    const int64_t s = static_cast<int64_t>(std::pow(static_cast<double>(wcpw), 0.6) *
                                           std::pow(static_cast<double>(gcpw), 0.3));
    const int64_t m = std::min({gcpw, wcpw, tm});
    // Offset of a ground's centre. With width and gap 10000 it is 5000 + 10000 + 19905 = 34905;
    // taking off half the ground's width, 19905, puts its inner edge at 15000, just one gap from
    // the signal.
    const int64_t ground = wcpw / 2 + gcpw + 5 * s;
    // The full span of both grounds less m, which leaves m / 2 of each ground outside the port.
    // The upper limit uses 2 * (tm / 2) in place of tm so that the midpoint of the limits is
    // exactly zc, even for an odd thickness.
    auto cpw = port_spec("CPW transmission line", wcpw + 2 * gcpw + 20 * s - m, tc + dm - 12 * s,
                         tc + dm + 2 * (tm / 2) + 12 * s);
    cpw->path_profiles.emplace("signal", PathProfile{wcpw, 0, p.metal_layer});
    cpw->path_profiles.emplace("gnd0", PathProfile{10 * s, -ground, p.metal_layer});
    cpw->path_profiles.emplace("gnd1", PathProfile{10 * s, ground, p.metal_layer});
    const int64_t zc = tc + dm + tm / 2;
    cpw->electrical_spec = std::make_shared<ElectricalSpec>();
    // Crosses one gap at mid-height of the metal, from the inner edge of the ground to the edge of
    // the signal.
    cpw->electrical_spec->voltage_path = {{wcpw / 2 + gcpw, zc}, {wcpw / 2, zc}};
    // A loop around the signal conductor through the middle of both gaps.
    Rectangle loop(IntVec2{0, zc}, IntVec2{std::llabs(wcpw + gcpw), std::llabs(tm + gcpw)}, 0.0);
    ErrorHandler error;
    // With width and gap 10000 the loop's sides lie at -10000 and 10000, halfway across gaps that
    // run from 5000 to 15000.
    cpw->electrical_spec->current_path = loop.to_polygon(error).vertices;
    technology.ports["CPW"] = cpw;
    return technology;
}

}  // namespace velt
