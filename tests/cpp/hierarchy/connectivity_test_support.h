#pragma once
// A three-metal technology and drawing helpers shared by the connectivity tests.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <vector>

#include "component_test_support.h"
#include "geometry/polygon.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/terminal.h"
#include "technology/layer_spec.h"
#include "technology/technology.h"

namespace hierarchy_test {

using namespace velt;

inline std::shared_ptr<LayerSpec> layer_spec(Layer layer, bool conductive, bool device_marker) {
    auto spec = std::make_shared<LayerSpec>();
    spec->layer = layer;
    spec->conductive = conductive;
    spec->device_marker = device_marker;
    return spec;
}

// Conductive (1, 0), (2, 0) and (3, 0), device markers on (9, 0), the pairs (1, 0)-(2, 0) and
// (2, 0)-(3, 0); (4, 0) is declared but neither.
inline std::shared_ptr<Technology> stack_technology() {
    auto t = std::make_shared<Technology>();
    t->layers["m1"] = layer_spec(L(1, 0), true, false);
    t->layers["m2"] = layer_spec(L(2, 0), true, false);
    t->layers["m3"] = layer_spec(L(3, 0), true, false);
    t->layers["oxide"] = layer_spec(L(4, 0), false, false);
    t->layers["device"] = layer_spec(L(9, 0), false, true);
    t->add_connection(L(1, 0), L(2, 0));
    t->add_connection(L(2, 0), L(3, 0));
    return t;
}

inline std::shared_ptr<Component> board(const std::string& name = "top") {
    return std::make_shared<Component>(name, stack_technology());
}

inline void draw(Component& c, Layer layer, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    c.structures[layer].push_back(box(x0, y0, x1, y1));
}

inline void pin(Component& c, const std::string& name, Layer layer, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    c.terminals[name] = std::make_shared<Terminal>(layer, box(x0, y0, x1, y1));
}

// A structure without a key of its own whose records cannot be written.
class UnwritableStructure : public Structure {
  public:
    UnwritableStructure() : Structure(PathTag, PathKind) {}
    std::shared_ptr<Structure> copy() const override { return std::make_shared<UnwritableStructure>(); }
    Polygon to_polygon(ErrorHandler&) override { return Polygon(); }
    ExactValue area(ErrorHandler&) override { return {}; }
    int64_t perimeter(ErrorHandler&) override { return 0; }
    IntBox bounds(ErrorHandler&) override { return {}; }
    bool is_empty(ErrorHandler&) override { return true; }
    void transform(int64_t, int64_t, bool, double, double, ErrorHandler&) override {}
    void translate(int64_t, int64_t, ErrorHandler&) override {}
    std::vector<Interval> cross_section(uint32_t, int64_t, ErrorHandler&) override { return {}; }
    std::string to_svg(const std::string&, bool, ErrorHandler&) override { return {}; }
    void write_record(KvxStream&, ByteBuffer&, ErrorHandler& error) const override { error.error("Unwritable."); }
    nlohmann::json json_record(Store&, ErrorHandler&) const override { return {}; }
    bool equals_same_kind(const Structure&) const override { return false; }
};

// A conductor square of 1000 units with a small terminal inside.
inline std::shared_ptr<Component> pad(const std::string& name = "pad", const std::string& terminal = "T") {
    auto c = board(name);
    draw(*c, L(1, 0), 0, 0, 1000, 1000);
    pin(*c, terminal, L(1, 0), 100, 100, 200, 200);
    return c;
}

}  // namespace hierarchy_test
