/*
 * Lets a connectivity test build its layout in one line per shape: a component is made over a
 * fixed layer stack, then shapes and terminals are placed on it by layer and corner coordinates.
 * The helpers do not check a layer against the stack, so a test can also draw on one the stack
 * does not declare.
 */
#pragma once
// A three-metal technology and drawing helpers shared by the connectivity tests.
#include <cstdint>
#include <memory>
#include <string>

#include "component_test_support.h"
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

// Each call builds its own technology, so changing the layers of one board leaves other boards
// alone.
inline std::shared_ptr<Component> board(const std::string& name = "top") {
    return std::make_shared<Component>(name, stack_technology());
}

inline void draw(Component& c, Layer layer, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    c.structures[layer].push_back(box(x0, y0, x1, y1));
}

// Registers the terminal without drawing its box as a structure of the component; a name used
// twice replaces the earlier terminal.
inline void pin(Component& c, const std::string& name, Layer layer, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    c.terminals[name] = std::make_shared<Terminal>(layer, box(x0, y0, x1, y1));
}

}  // namespace hierarchy_test
