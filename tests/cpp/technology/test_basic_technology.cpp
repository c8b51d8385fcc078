/*
 * Compares the technology built by basic_technology with fixed numbers for its layers, extrusion
 * specs and ports. Helpers flatten a technology into names and limit triples, and check_ports
 * holds the port checks shared by the default and the changed parameters. Lengths are integers at
 * 100000 per unit, so 22000 stands for 0.22. Extrusion specs are addressed by index, so their
 * order is part of what is tested.
 */
#include <gtest/gtest.h>

#include <set>

#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace test_basic_technology {

using namespace velt;

namespace {

// Finite value expected at the open ends: the bottom of the first extrusion spec and both limits
// of the last.
constexpr int64_t Z = 2000000000000;

// Layers come first and ports after them, each in the iteration order of its map, so the expected
// lists are alphabetical within each group and not overall.
std::vector<std::string> names_of(const Technology& t) {
    std::vector<std::string> names;
    for (const auto& [name, spec] : t.layers) names.push_back(name);
    for (const auto& [name, spec] : t.ports) names.push_back(name);
    return names;
}

// Each triple is bottom, top, reference, in the order of the specs.
std::vector<std::array<int64_t, 3>> limits_and_references(const Technology& t) {
    std::vector<std::array<int64_t, 3>> result;
    for (const auto& spec : t.extrusion_specs) result.push_back({spec->limits[0], spec->limits[1], spec->reference});
    return result;
}

// The numbers below were computed in plain Python from the formulas of the basic technology
// (lengths converted as trunc(x * 1e5 + 0.5); s = trunc(wcpw**0.6 * gcpw**0.3); widths
// round-half-away(0.9 * sum)), independently of this code.
struct Expected {
    // Default CPW numbers, with signal width 360000, gap 100000 and metal from 172000 to 222000: s
    // is 68199 and a ground is 10 * s = 681990 wide. The ground offset is 180000 + 100000 + 340995
    // = 620995, and the CPW width is 2 * (620995 + 340995) - 50000 = 1873980. zc is the middle of
    // the metal, 197000, and the low and high limits lie equally far from it.
    int64_t strip_width, rib_width, s, cpw_width, cpw_low, cpw_high, ground_offset, zc;
    // The voltage path runs from the inner edge of a ground, 180000 + 100000 = 280000, to the edge
    // of the signal at 180000. The current loop is the signal's cross-section enlarged by one gap
    // in each direction: 360000 + 100000 wide and 50000 + 100000 high.
    int64_t voltage_x0, voltage_x1, loop_width, loop_height;
};

void check_ports(const Technology& t, const Expected& e) {
    const PortSpec& strip = *t.ports.at("Strip");
    EXPECT_EQ(strip.description, "Strip waveguide");
    // The widest profile sets the port width: 0.9 * 250000 = 225000 for Strip and 0.9 * 240000 =
    // 216000 for Rib.
    EXPECT_EQ(strip.width, e.strip_width);
    EXPECT_EQ(strip.limits, (std::array<int64_t, 2>{-100000, 122000}));
    ASSERT_EQ(strip.path_profiles.size(), 2u);
    // Profiles without names are found through positional_key, while those of the CPW port are
    // found by name.
    EXPECT_EQ(strip.path_profiles.at(PortSpec::positional_key(0)).width, 50000);
    EXPECT_EQ(strip.path_profiles.at(PortSpec::positional_key(1)).width, 250000);
    EXPECT_EQ(strip.path_profiles.at(PortSpec::positional_key(1)).layer, (Layer{1, 0}));
    const PortSpec& rib = *t.ports.at("Rib");
    EXPECT_EQ(rib.width, e.rib_width);
    ASSERT_EQ(rib.path_profiles.size(), 3u);
    EXPECT_EQ(rib.path_profiles.at(PortSpec::positional_key(1)).layer, (Layer{3, 0}));
    EXPECT_EQ(rib.path_profiles.at(PortSpec::positional_key(2)).width, 240000);
    EXPECT_FALSE(strip.electrical() || rib.electrical());
    EXPECT_EQ(strip.num_modes, 1u);
    EXPECT_EQ(strip.polarization, PolarizationNone);

    const PortSpec& cpw = *t.ports.at("CPW");
    EXPECT_EQ(cpw.description, "CPW transmission line");
    EXPECT_EQ(cpw.width, e.cpw_width);
    EXPECT_EQ(cpw.limits, (std::array<int64_t, 2>{e.cpw_low, e.cpw_high}));
    EXPECT_TRUE(cpw.named());
    EXPECT_EQ(cpw.path_profiles.at("signal").width, 360000);
    EXPECT_EQ(cpw.path_profiles.at("gnd0").width, 10 * e.s);
    EXPECT_EQ(cpw.path_profiles.at("gnd0").offset, -e.ground_offset);
    EXPECT_EQ(cpw.path_profiles.at("gnd1").offset, e.ground_offset);
    EXPECT_EQ(cpw.path_profiles.at("gnd1").layer, (Layer{5, 0}));
    ASSERT_TRUE(cpw.electrical());
    EXPECT_FALSE(cpw.electrical_spec->impedance);
    EXPECT_EQ(cpw.electrical_spec->voltage_path, (Ring{{e.voltage_x0, e.zc}, {e.voltage_x1, e.zc}}));
    const Ring& loop = cpw.electrical_spec->current_path;
    ASSERT_EQ(loop.size(), 4u);
    // Collecting the corners in a set makes the check independent of the loop's starting point and
    // direction. The voltage path above is compared in order.
    std::set<std::pair<int64_t, int64_t>> corners;
    for (const IntVec2& p : loop) corners.emplace(p[0], p[1]);
    const int64_t hx = e.loop_width / 2, hy = e.loop_height / 2;
    EXPECT_EQ(corners, (std::set<std::pair<int64_t, int64_t>>{
                           {-hx, e.zc - hy}, {hx, e.zc - hy}, {hx, e.zc + hy}, {-hx, e.zc + hy}}));
}

}  // namespace

TEST(BasicTechnology, Defaults) {
    Technology t = basic_technology();
    EXPECT_EQ(t.to_string(false), "Basic Technology 2.0.0");
    EXPECT_EQ(names_of(t), (std::vector<std::string>{"METAL", "SLAB", "TRENCH", "WG_CLAD", "WG_CORE", "CPW", "Rib",
                                                     "Strip"}));
    // From first to last these are the substrate side, the cladding, the core, the slab, the metal
    // and the trench; the mask texts below follow the same order.
    EXPECT_EQ(limits_and_references(t),
              (std::vector<std::array<int64_t, 3>>{{-Z, 0, 0},
                                                    {-200000, 172000, 0},
                                                    {0, 22000, 22000},
                                                    {0, 7000, 7000},
                                                    {172000, 222000, 222000},
                                                    {-Z, Z, Z}}));
    const char* masks[] = {"()", "()", "(2, 0)", "(3, 0)", "(5, 0)", "(4, 0)"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(t.extrusion_specs[i]->mask_spec->to_string(false), masks[i]);
    EXPECT_TRUE(t.connected_layers.empty());
    EXPECT_FALSE(t.parametric_data);

    const LayerSpec& metal = *t.layers.at("METAL");
    // The minimum width and spacing appear in the metal's text but not in that of WG_CLAD, which
    // has none to show.
    EXPECT_EQ(metal.to_string(true),
              "LayerSpec(layer=(5, 0), description=\"Metal layer\", color=\"#b8a18b18\", pattern=\"\\\", "
              "conductive=True, device_marker=False, min_width=2, min_spacing=1)");
    EXPECT_EQ(t.layers.at("WG_CLAD")->to_string(true),
              "LayerSpec(layer=(1, 0), description=\"Waveguide clad\", color=\"#9da6a218\", pattern=\".\", "
              "conductive=False, device_marker=False)");
    EXPECT_EQ(t.layers.at("WG_CORE")->pattern, PatternSlash);
    // The fourth byte, 24, is the 18 in hex that ends the colour texts above.
    EXPECT_EQ(t.layers.at("SLAB")->color, (std::array<uint8_t, 4>{136, 81, 173, 24}));
    EXPECT_EQ(t.layers.at("TRENCH")->description, "Deep-etched trench for chip facets");

    check_ports(t, {225000, 216000, 68199, 1873980, -646388, 1040388, 620995, 197000, 280000, 180000, 460000, 150000});
}

TEST(BasicTechnology, CoreFillAndDilation) {
    BasicTechnologyParameters p;
    // Core fill replaces the core and slab specs by three: a fill over the full core height, then
    // two specs that cover the area around the waveguide. That makes seven specs instead of six.
    p.core_fill = true;
    p.sidewall_angle = 10;
    for (int64_t d : {int64_t{0}, int64_t{-5000}, int64_t{4000}}) {
        p.mask_dilation = d;
        Technology t = basic_technology(p);
        ASSERT_EQ(t.extrusion_specs.size(), 7u);
        EXPECT_EQ(limits_and_references(t),
                  (std::vector<std::array<int64_t, 3>>{{-Z, 0, 0},
                                                        {-200000, 172000, 0},
                                                        {0, 22000, 22000},
                                                        {7000, 22000, 22000},
                                                        {0, 22000, 22000},
                                                        {172000, 222000, 222000},
                                                        {-Z, Z, Z}}));
        // The fill has a default mask and vertical walls, so the outline of the core comes from
        // the two specs after it.
        EXPECT_TRUE(*t.extrusion_specs[2]->mask_spec == MaskSpec());
        const MaskSpec& slab_etch = *t.extrusion_specs[3]->mask_spec;
        const MaskSpec& full_etch = *t.extrusion_specs[4]->mask_spec;
        // These masks cover the surroundings of the core, not the core itself, so the signs flip:
        // a dilation of 4000 that widens the core narrows them by 4000, and a sidewall angle of 10
        // becomes -10.
        EXPECT_EQ(slab_etch.dilation, -d);
        EXPECT_EQ(full_etch.dilation, -d);
        // Position 1 means the expression follows a single leading character. Searching for it
        // leaves out the dilation part of the text, which changes with d.
        EXPECT_EQ(slab_etch.format(LayerNameMap(), false, true).find("((1, 0) + (3, 0)) - (2, 0)"), 1u);
        EXPECT_EQ(full_etch.format(LayerNameMap(), false, true).find("(1, 0) - ((2, 0) + (3, 0))"), 1u);
        EXPECT_EQ(slab_etch.operation, MaskDifference);
        EXPECT_EQ(t.extrusion_specs[3]->sidewall_angle, -10);
        EXPECT_EQ(t.extrusion_specs[2]->sidewall_angle, 0);
    }
    // Without core fill a negative dilation erodes the core and slab masks.
    BasicTechnologyParameters eroded;
    eroded.mask_dilation = -5000;
    eroded.sidewall_angle = 4;
    Technology t = basic_technology(eroded);
    ASSERT_EQ(t.extrusion_specs.size(), 6u);
    // The text shows user units: -5000 / 100000 = -0.05.
    EXPECT_EQ(t.extrusion_specs[2]->mask_spec->to_string(false), "(2, 0)**(-0.05)");
    EXPECT_EQ(t.extrusion_specs[3]->mask_spec->to_string(false), "(3, 0)**(-0.05)");
    EXPECT_EQ(t.extrusion_specs[2]->sidewall_angle, 4);
    // Index 4 is the metal, which the mask dilation leaves alone.
    EXPECT_EQ(t.extrusion_specs[4]->mask_spec->dilation, 0);
}

TEST(BasicTechnology, ParametersFlowIntoEveryRecord) {
    BasicTechnologyParameters p;
    p.cpw_gap = 200000;  // wider than the metal: the metal thickness trims the CPW width
    p.metal_thickness = 30000;
    p.core_layer = {20, 1};
    Technology t = basic_technology(p);
    // With gap 200000 and thickness 30000 the ground offset is 180000 + 200000 + 419815 = 799815,
    // the CPW width 2 * (799815 + 419815) - 30000 = 2409260 and zc 172000 + 15000 = 187000. The
    // Strip and Rib widths do not depend on the changed parameters.
    check_ports(t, {225000, 216000, 83963, 2409260, -835556, 1209556, 799815, 187000, 380000, 180000, 560000, 230000});
    EXPECT_EQ(t.layers.at("WG_CORE")->layer, (Layer{20, 1}));
    EXPECT_EQ(t.layers.at("WG_CORE")->description, "Waveguide core");
    EXPECT_EQ(t.extrusion_specs[2]->mask_spec->to_string(false), "(20, 1)");
    // The core layer is stored separately in the layer table, the mask and both optical ports, so
    // each place is checked.
    EXPECT_EQ(t.ports.at("Strip")->path_profiles.at(PortSpec::positional_key(0)).layer, (Layer{20, 1}));
    EXPECT_EQ(t.ports.at("Rib")->path_profiles.at(PortSpec::positional_key(0)).layer, (Layer{20, 1}));
}

}  // namespace test_basic_technology
