// Shallow and deep copies of components and references: what is new, what stays shared, and
// what the copy context keeps once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "base/properties.h"
#include "component_test_support.h"
#include "core/copy_context.h"
#include "core/parametric_data.h"
#include "geometry/structure.h"

namespace test_component_copy {

using namespace hierarchy_test;
using velt::Component;
using velt::CopyContext;
using velt::Reference;

namespace {

// Update dictionaries that remember the deep flag of the copy that made them; `fail` makes
// their copy fail.
class FlagKwargs : public velt::UpdateKwargs {
  public:
    int copied_deep = -1;
    bool fail = false;
    std::shared_ptr<velt::UpdateKwargs> copy(bool deep, CopyContext&) const override {
        if (fail) return nullptr;
        auto result = std::make_shared<FlagKwargs>();
        result->copied_deep = deep;
        return result;
    }
};

// A model counting its copies; `fail` makes them fail.
class CountingModel : public velt::Model {
  public:
    mutable int copies = 0;
    bool fail = false;
    std::shared_ptr<velt::Model> copy(bool, CopyContext&) const override {
        ++copies;
        if (fail) return nullptr;
        return std::make_shared<CountingModel>();
    }
};

// Parametric data that remember the deep flag of their copy.
class FlagData : public velt::ParametricData {
  public:
    int copied_deep = -1;
    std::string function_name() const override { return "f"; }
    std::shared_ptr<velt::ParametricData> deep_copy(bool deep, CopyContext&) const override {
        auto result = std::make_shared<FlagData>();
        result->copied_deep = deep;
        return result;
    }
    bool equals(const std::shared_ptr<velt::ParametricData>&, velt::ErrorHandler&) const override { return true; }
    bool write_kvx(velt::ByteBuffer&, velt::KvxStream&, velt::ErrorHandler&) const override { return true; }
    std::shared_ptr<velt::ParametricData> read_kvx(velt::KvxStream&, velt::ErrorHandler&) const override {
        return nullptr;
    }
    bool to_json(nlohmann::json&, velt::Store&, velt::ErrorHandler&) const override { return true; }
    std::shared_ptr<velt::ParametricData> from_json(const nlohmann::json&, velt::Store&,
                                                    velt::ErrorHandler&) const override {
        return nullptr;
    }
};

// top places leaf twice directly and once through mid; one technology throughout. leaf holds a
// rectangle, a terminal whose square is also a layout structure, a label, empty layer entries,
// two ports sharing one specification and one model under two names (the active one).
struct Dag {
    std::shared_ptr<velt::Technology> tech = technology();
    std::shared_ptr<Component> leaf = std::make_shared<Component>("leaf", tech);
    std::shared_ptr<Component> mid = std::make_shared<Component>("mid", tech);
    std::shared_ptr<Component> top = std::make_shared<Component>("top", tech);
    std::shared_ptr<velt::Structure> pad = box(300, 0, 400, 100);
    std::shared_ptr<CountingModel> model = std::make_shared<CountingModel>();
    std::shared_ptr<Reference> left, right, through_mid, foreign;
    std::shared_ptr<FlagKwargs> kwargs = std::make_shared<FlagKwargs>();
    std::shared_ptr<FlagData> data = std::make_shared<FlagData>();

    Dag() {
        leaf->structures[L(1, 0)].push_back(box(0, 0, 200, 100));
        leaf->structures[L(3, 0)].push_back(pad);
        leaf->structures[L(9, 0)];
        leaf->labels[L(2, 0)].push_back(label("L", {10, 20}));
        leaf->labels[L(8, 0)];
        leaf->terminals["T0"] = std::make_shared<velt::Terminal>(L(3, 0), pad);
        auto spec = port_spec(100);
        leaf->ports["P0"] = port({0, 50}, 0.0, spec);
        leaf->ports["P1"] = port({200, 50}, 180.0, spec);
        leaf->add_model(model, "a", true, false);
        leaf->add_model(model, "b", false, true);
        leaf->pda_id = "pda";
        leaf->parametric_data = data;
        leaf->ensure_properties().entries["key"] = {int64_t(7)};

        mid->references.push_back(reference(leaf, {0, 1000}));
        left = reference(leaf, {0, 0});
        right = reference(leaf, {1000, 0}, 90.0, 1.0, true, 2, 1, {300, 0});
        right->update_kwargs = kwargs;
        through_mid = reference(mid, {0, 5000});
        top->references = {left, right, through_mid};
        foreign = reference(leaf);
        top->virtual_connections.push_back({{left, "P1", 0}, {right, "P0", 1}});
        top->virtual_connections.push_back({{foreign, "P0", 0}, {left, "P0", 0}});
        top->virtual_nets.push_back({{left, "T0", 0, ""}, {nullptr, "TT", 0, "X"}, {foreign, "T0", 0, ""}});
    }
};

// Structural equality, placed components compared recursively and the references of virtual
// connections and nets compared by their positions in the component's list.
struct Same {
    std::set<std::pair<const Component*, const Component*>> checked;

    static int64_t position(const Component& c, const std::shared_ptr<Reference>& r) {
        for (size_t i = 0; i < c.references.size(); ++i)
            if (c.references[i] == r) return int64_t(i);
        return -1;
    }

    bool operator()(const Component& a, const Component& b) {
        if (!checked.insert({&a, &b}).second) return true;
        if (a.name != b.name || (!a.technology) != (!b.technology)) return false;
        if (a.technology && !(*a.technology == *b.technology)) return false;
        if (a.structures.size() != b.structures.size() || a.labels.size() != b.labels.size()) return false;
        for (const auto& [layer, list] : a.structures) {
            auto other = b.structures.find(layer);
            if (other == b.structures.end() || other->second.size() != list.size()) return false;
            for (size_t i = 0; i < list.size(); ++i)
                if (!velt::structure_equal(*list[i], *other->second[i])) return false;
        }
        for (const auto& [layer, list] : a.labels) {
            auto other = b.labels.find(layer);
            if (other == b.labels.end() || other->second.size() != list.size()) return false;
            for (size_t i = 0; i < list.size(); ++i)
                if (!(*list[i] == *other->second[i])) return false;
        }
        if (a.ports.size() != b.ports.size() || a.terminals.size() != b.terminals.size()) return false;
        for (const auto& [name, p] : a.ports) {
            auto other = b.ports.find(name);
            if (other == b.ports.end()) return false;
            const velt::Port& q = *other->second;
            if (p->center != q.center || p->input_direction != q.input_direction || !(*p->spec == *q.spec))
                return false;
        }
        for (const auto& [name, t] : a.terminals) {
            auto other = b.terminals.find(name);
            if (other == b.terminals.end() || !(*t == *other->second)) return false;
        }
        if (a.models.size() != b.models.size()) return false;
        for (const auto& [name, m] : a.models)
            if (!b.models.count(name) || m->class_name() != b.models.at(name)->class_name()) return false;
        if (a.active_optical_model_name != b.active_optical_model_name ||
            a.active_electrical_model_name != b.active_electrical_model_name)
            return false;
        if ((!a.properties) != (!b.properties) || (a.properties && !(*a.properties == *b.properties))) return false;
        if (a.references.size() != b.references.size()) return false;
        for (size_t i = 0; i < a.references.size(); ++i) {
            const Reference& r = *a.references[i];
            const Reference& s = *b.references[i];
            if (r.origin != s.origin || r.rotation != s.rotation || r.scaling != s.scaling ||
                r.x_reflection != s.x_reflection || r.repetition.columns != s.repetition.columns ||
                r.repetition.rows != s.repetition.rows || r.repetition.spacing != s.repetition.spacing)
                return false;
            if ((!r.component) != (!s.component) || (r.component && !(*this)(*r.component, *s.component)))
                return false;
        }
        if (a.virtual_connections.size() != b.virtual_connections.size()) return false;
        for (size_t i = 0; i < a.virtual_connections.size(); ++i) {
            for (auto end : {&velt::VirtualConnection::first, &velt::VirtualConnection::second}) {
                const velt::VirtualEndpoint& x = a.virtual_connections[i].*end;
                const velt::VirtualEndpoint& y = b.virtual_connections[i].*end;
                if (x.port != y.port || x.repetition_index != y.repetition_index ||
                    position(a, x.reference) != position(b, y.reference))
                    return false;
            }
        }
        if (a.virtual_nets.size() != b.virtual_nets.size()) return false;
        for (size_t i = 0; i < a.virtual_nets.size(); ++i) {
            if (a.virtual_nets[i].size() != b.virtual_nets[i].size()) return false;
            for (size_t k = 0; k < a.virtual_nets[i].size(); ++k) {
                const auto& x = a.virtual_nets[i][k];
                const auto& y = b.virtual_nets[i][k];
                if (x.terminal != y.terminal || x.port != y.port ||
                    x.repetition_index != y.repetition_index || position(a, x.reference) != position(b, y.reference))
                    return false;
            }
        }
        return true;
    }
};

}  // namespace

TEST(ComponentCopy, DeepCopyKeepsTheSharingOfTheSource) {
    Dag dag;
    CopyContext context;
    auto copy = dag.top->copy(true, true, context);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(Same()(*dag.top, *copy));

    // One copy of leaf, reached along three paths; one clone of the shared technology.
    auto leaf_copy = copy->references[0]->component;
    ASSERT_TRUE(leaf_copy);
    EXPECT_NE(leaf_copy, dag.leaf);
    EXPECT_EQ(copy->references[1]->component, leaf_copy);
    EXPECT_EQ(copy->references[2]->component->references[0]->component, leaf_copy);
    EXPECT_EQ(context.components.size(), 3u);
    EXPECT_NE(copy->technology, dag.tech);
    EXPECT_EQ(leaf_copy->technology, copy->technology);
    EXPECT_EQ(copy->references[2]->component->technology, copy->technology);

    // New parts, shared where the source shares.
    EXPECT_NE(leaf_copy->structures.at(L(1, 0))[0], dag.leaf->structures.at(L(1, 0))[0]);
    EXPECT_NE(leaf_copy->labels.at(L(2, 0))[0], dag.leaf->labels.at(L(2, 0))[0]);
    EXPECT_NE(leaf_copy->ports.at("P0"), dag.leaf->ports.at("P0"));
    EXPECT_EQ(leaf_copy->ports.at("P0")->spec, leaf_copy->ports.at("P1")->spec);
    EXPECT_EQ(leaf_copy->terminals.at("T0")->structure, leaf_copy->structures.at(L(3, 0))[0]);
    EXPECT_NE(leaf_copy->terminals.at("T0")->structure, dag.pad);
    EXPECT_EQ(leaf_copy->structures.size(), 3u);  // the empty entries survive
    EXPECT_TRUE(leaf_copy->structures.at(L(9, 0)).empty());
    EXPECT_TRUE(leaf_copy->labels.at(L(8, 0)).empty());

    // One model copy under both names, active names as in the source.
    EXPECT_EQ(dag.model->copies, 1);
    ASSERT_TRUE(leaf_copy->models.at("a"));
    EXPECT_NE(leaf_copy->models.at("a"), dag.model);
    EXPECT_EQ(leaf_copy->models.at("a"), leaf_copy->models.at("b"));
    EXPECT_EQ(leaf_copy->active_optical_model_name, "a");
    EXPECT_EQ(leaf_copy->active_electrical_model_name, "b");

    // Same name, empty external id, new object id, copied properties and parametric data.
    EXPECT_EQ(leaf_copy->name, "leaf");
    EXPECT_EQ(leaf_copy->pda_id, "");
    EXPECT_NE(leaf_copy->id_string(), dag.leaf->id_string());
    ASSERT_TRUE(leaf_copy->properties);
    EXPECT_NE(leaf_copy->properties, dag.leaf->properties);
    auto data = std::dynamic_pointer_cast<FlagData>(leaf_copy->parametric_data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->copied_deep, 1);

    // Update dictionaries copied deep; connection and net ends found in the reference map, a
    // foreign reference left empty.
    auto kwargs = std::dynamic_pointer_cast<FlagKwargs>(copy->references[1]->update_kwargs);
    ASSERT_TRUE(kwargs);
    EXPECT_EQ(kwargs->copied_deep, 1);
    EXPECT_EQ(copy->virtual_connections[0].first.reference, copy->references[0]);
    EXPECT_EQ(copy->virtual_connections[0].second.reference, copy->references[1]);
    EXPECT_EQ(copy->virtual_connections[1].first.reference, nullptr);
    EXPECT_EQ(copy->virtual_connections[1].first.port, "P0");
    EXPECT_EQ(copy->virtual_nets[0][0].reference, copy->references[0]);
    EXPECT_EQ(copy->virtual_nets[0][1].reference, nullptr);
    EXPECT_EQ(copy->virtual_nets[0][1].port, "X");
    EXPECT_EQ(copy->virtual_nets[0][2].reference, nullptr);
    EXPECT_EQ(context.references.count(dag.foreign.get()), 0u);

    // A second copy operation shares nothing with the first.
    CopyContext again;
    auto second = dag.top->copy(true, true, again);
    EXPECT_NE(second->references[0]->component, leaf_copy);
    EXPECT_NE(second->technology, copy->technology);
}

TEST(ComponentCopy, ShallowCopySharesPlacedComponents) {
    Dag dag;
    CopyContext context;
    auto copy = dag.top->copy(false, true, context);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(Same()(*dag.top, *copy));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(copy->references[i], dag.top->references[i]);
        EXPECT_EQ(copy->references[i]->component, dag.top->references[i]->component);
    }
    // Only the top copy gets a technology clone.
    EXPECT_NE(copy->technology, dag.tech);
    EXPECT_EQ(copy->references[0]->component->technology, dag.tech);
    // Without copy_technology the technology is shared.
    CopyContext plain;
    EXPECT_EQ(dag.leaf->copy(false, false, plain)->technology, dag.tech);
    // Parametric data copied with the copy's own deep flag; update dictionaries always deep.
    CopyContext leaf_context;
    auto data = std::dynamic_pointer_cast<FlagData>(dag.leaf->copy(false, false, leaf_context)->parametric_data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->copied_deep, 0);
    auto kwargs = std::dynamic_pointer_cast<FlagKwargs>(copy->references[1]->update_kwargs);
    ASSERT_TRUE(kwargs);
    EXPECT_EQ(kwargs->copied_deep, 1);
    // A component without a technology copies to one without.
    auto bare = std::make_shared<Component>("bare", nullptr);
    CopyContext bare_context;
    auto bare_copy = bare->copy(true, true, bare_context);
    ASSERT_TRUE(bare_copy);
    EXPECT_FALSE(bare_copy->technology);
}

TEST(ComponentCopy, FailedPartsFailTheCopy) {
    {
        Dag dag;
        dag.model->fail = true;
        CopyContext context;
        EXPECT_FALSE(dag.top->copy(true, false, context));
        CopyContext shallow;
        EXPECT_TRUE(dag.top->copy(false, false, shallow));  // the leaf is not copied
        CopyContext leaf_context;
        EXPECT_FALSE(dag.leaf->copy(false, false, leaf_context));  // models are copied even then
    }
    {
        Dag dag;
        dag.kwargs->fail = true;
        CopyContext context;
        EXPECT_FALSE(dag.top->copy(false, false, context));
        CopyContext reference_context;
        EXPECT_FALSE(dag.right->copy(false, false, reference_context));
    }
}

TEST(ReferenceCopy, WithoutComponent) {
    // A reference whose component is missing (as files may have it) copies to one without.
    auto parent = component("parent");
    auto empty = std::make_shared<Reference>(nullptr);
    empty->origin = {5, 6};
    parent->references.push_back(empty);
    parent->virtual_connections.push_back({{empty, "A", 0}, {empty, "B", 0}});
    for (bool deep : {false, true}) {
        CopyContext context;
        auto copy = parent->copy(deep, false, context);
        ASSERT_TRUE(copy) << deep;
        ASSERT_EQ(copy->references.size(), 1u);
        EXPECT_NE(copy->references[0], empty);
        EXPECT_FALSE(copy->references[0]->component);
        EXPECT_EQ(copy->references[0]->origin, (velt::IntVec2{5, 6}));
        EXPECT_EQ(copy->virtual_connections[0].first.reference, copy->references[0]);
    }
}

TEST(ReferenceCopy, OncePerContext) {
    Dag dag;
    CopyContext context;
    auto first = dag.right->copy(false, false, context);
    ASSERT_TRUE(first);
    EXPECT_EQ(dag.right->copy(true, true, context), first);  // whatever the flags
    EXPECT_EQ(first->component, dag.leaf);
    EXPECT_EQ(first->origin, dag.right->origin);
    EXPECT_EQ(first->rotation, 90.0);
    EXPECT_TRUE(first->x_reflection);
    EXPECT_EQ(first->repetition.columns, 2u);
    EXPECT_EQ(first->repetition.spacing, (velt::IntVec2{300, 0}));
    CopyContext other;
    auto deep = dag.right->copy(true, false, other);
    ASSERT_TRUE(deep);
    EXPECT_NE(deep->component, dag.leaf);
    EXPECT_EQ(other.components.at(dag.leaf.get()), deep->component);
}

TEST(ReferenceCopy, EntryRecordedMeanwhileStays) {
    // A component that places itself: the deep copy of its reference copies the component,
    // which copies the same reference first; that copy stays recorded, the outer call returns
    // its own new copy.
    auto loop = component("loop");
    auto self = reference(loop, {10, 0});
    loop->references.push_back(self);
    CopyContext context;
    auto outer = self->copy(true, false, context);
    ASSERT_TRUE(outer);
    auto recorded = context.references.at(self.get());
    EXPECT_NE(outer, recorded);
    auto loop_copy = context.components.at(loop.get());
    EXPECT_EQ(outer->component, loop_copy);
    EXPECT_EQ(loop_copy->references[0], recorded);
    EXPECT_EQ(recorded->component, loop_copy);
    loop->references.clear();  // break the cycles so that everything is freed
    loop_copy->references.clear();
}

// A box kept by one component answers only for its own stamp; a copy, a deep copy and a
// component assigned from another answer with no box until they are measured themselves.
TEST(ComponentCopy, KeptBoxesStayWithTheirComponent) {
    const velt::KeptBoundsStamp stamp{7, 100}, later{8, 100}, coarser{7, 1000};
    const velt::IntBox measured{{-1, -2}, {3, 4}};
    auto source = component("source");
    source->kept_bounds.keep(true, false, stamp, measured);
    std::optional<velt::IntBox> found;
    ASSERT_TRUE(source->kept_bounds.find(true, false, stamp, found));
    EXPECT_EQ(found, measured);
    EXPECT_FALSE(source->kept_bounds.find(true, true, stamp, found));
    EXPECT_FALSE(source->kept_bounds.find(true, false, later, found));
    EXPECT_FALSE(source->kept_bounds.find(true, false, coarser, found));

    CopyContext shallow_context, deep_context;
    auto assigned = component("assigned");
    assigned->kept_bounds.keep(true, false, stamp, velt::IntBox{{0, 0}, {1, 1}});
    *assigned = *source;
    for (const auto& other : {std::make_shared<Component>(*source), source->copy(false, true, shallow_context),
                              source->copy(true, true, deep_context), assigned})
        EXPECT_FALSE(other->kept_bounds.find(true, false, stamp, found));
}

}  // namespace test_component_copy
