#pragma once
// Pieces shared by the tests of components and references: a model and update dictionaries that
// stand in for the ones the module supplies, and a small three-level hierarchy.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "circuit/model.h"
#include "geometry/label.h"
#include "geometry/polygon.h"
#include "geometry/rectangle.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "hierarchy/update_kwargs.h"
#include "solid/port3d.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace hierarchy_test {

// A model reporting the given class name.
class NamedModel : public velt::Model {
  public:
    std::string name;
    explicit NamedModel(std::string class_name_ = "Model") : name(std::move(class_name_)) {}
    std::string class_name() const override { return name; }
};

// Update dictionaries that remember which repetition they were selected for.
class RecordingUpdateKwargs : public velt::UpdateKwargs {
  public:
    int64_t selected_for = -1;
    std::shared_ptr<velt::UpdateKwargs> select_repetition(uint64_t index) const override {
        auto result = std::make_shared<RecordingUpdateKwargs>();
        result->selected_for = int64_t(index);
        return result;
    }
};

// A layer, written with parentheses so that it can stand inside test macros.
inline velt::Layer L(uint32_t layer, uint32_t datatype) { return {layer, datatype}; }

inline std::shared_ptr<velt::Technology> technology() { return std::make_shared<velt::Technology>(); }

inline std::shared_ptr<velt::Component> component(const std::string& name = "") {
    return std::make_shared<velt::Component>(name, technology());
}

inline std::shared_ptr<velt::PortSpec> port_spec(int64_t width = 500, bool electrical = false) {
    auto spec = std::make_shared<velt::PortSpec>();
    spec->width = width;
    if (electrical) spec->electrical_spec = std::make_shared<velt::ElectricalSpec>();
    return spec;
}

inline std::shared_ptr<velt::Port> port(velt::IntVec2 center = {0, 0}, double direction = 0.0,
                                        std::shared_ptr<velt::PortSpec> spec = port_spec()) {
    return std::make_shared<velt::Port>(center, direction, std::move(spec), false, false, 0);
}

// A Gaussian 3D port facing +x.
inline std::shared_ptr<velt::Port3D> port3d(std::array<int64_t, 3> center = {0, 0, 0}) {
    return std::make_shared<velt::Port3D>(center, std::array<double, 3>{1, 0, 0},
                                          std::make_shared<velt::GaussianMode>(1.0, 0.0, 0.0, 1e-3));
}

inline std::shared_ptr<velt::Rectangle> box(int64_t x0, int64_t y0, int64_t x1, int64_t y1, double rotation = 0.0) {
    return std::make_shared<velt::Rectangle>(velt::IntBox{{x0, y0}, {x1, y1}}, rotation);
}

inline std::shared_ptr<velt::Label> label(const std::string& text, velt::IntVec2 origin) {
    return std::make_shared<velt::Label>(text, origin, 0.0, 1.0, velt::AnchorO, false);
}

inline std::shared_ptr<velt::Reference> reference(std::shared_ptr<velt::Component> placed, velt::IntVec2 origin = {0, 0},
                                                  double rotation = 0.0, double scaling = 1.0, bool x_reflection = false,
                                                  uint32_t columns = 1, uint32_t rows = 1, velt::IntVec2 spacing = {0, 0}) {
    auto result = std::make_shared<velt::Reference>(std::move(placed));
    result->origin = origin;
    result->rotation = rotation;
    result->scaling = scaling;
    result->x_reflection = x_reflection;
    result->repetition = {columns, rows, spacing};
    return result;
}

// top places a 3x2 array (spacing (1000, 2000), origin (100, 200)) of leaf. leaf holds a
// rectangle (0, 0)-(400, 100) and a triangle on layer (1, 0), a label "L" at (10, 20) on (2, 0),
// a port "P0" at (0, 50) facing 0 with width 100, and a terminal "T0" on a (300, 0)-(400, 100)
// square that also sits on layer (3, 0).
struct Hierarchy {
    std::shared_ptr<velt::Component> leaf = component("leaf");
    std::shared_ptr<velt::Component> top = component("top");
    std::shared_ptr<velt::Reference> array;

    Hierarchy() {
        leaf->structures[{1, 0}].push_back(box(0, 0, 400, 100));
        leaf->structures[{1, 0}].push_back(std::make_shared<velt::Polygon>(velt::Ring{{0, 200}, {300, 200}, {0, 500}}));
        leaf->labels[{2, 0}].push_back(label("L", {10, 20}));
        leaf->ports["P0"] = port({0, 50}, 0.0, port_spec(100));
        auto pad = box(300, 0, 400, 100);
        leaf->terminals["T0"] = std::make_shared<velt::Terminal>(velt::Layer{3, 0}, pad);
        leaf->structures[{3, 0}].push_back(pad);
        array = reference(leaf, {100, 200}, 0.0, 1.0, false, 3, 2, {1000, 2000});
        top->references.push_back(array);
    }
};

}  // namespace hierarchy_test
