// Selecting ports, 3D ports and terminals anywhere in a hierarchy by chains of name patterns.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/nesting.h"
#include "core/copy_context.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/saturating.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"

namespace velt {

namespace {

// Matches counted per name during one visit of one component.
using NameCounter = std::unordered_map<std::string, int64_t>;

// Appends a clone of every object of `map` whose name matches, when the index selects it; the
// counter advances for every match, selected or not.
template <class Map, class Out>
void select_own(const Map& map, const QueryEntry& entry, NameCounter& counter, Out& out, ErrorHandler& error) {
    for (const auto& [name, object] : map) {
        if (!entry.pattern->full_match(name, error)) continue;
        int64_t& count = counter[name];
        if (object && (entry.index < 0 || count == entry.index)) {
            CopyContext context;
            out.push_back(object->clone(context));
        }
        ++count;
    }
}

}  // namespace

void Component::query(QuerySpec::const_iterator first, QuerySpec::const_iterator last,
                      std::vector<std::shared_ptr<Port>>& ports, std::vector<std::shared_ptr<Port3D>>& ports3d,
                      std::vector<std::shared_ptr<Terminal>>& terminals, ErrorHandler& error) const {
    if (first == last || error.failed()) return;
    const NestingLevel level;
    if (!level.ok) {
        error.error(nesting_message("Hierarchy"));
        return;
    }
    const QueryEntry& entry = *first;
    if (entry.is_marker()) {
        // A walk at any depth follows every reference: a component met again below itself lies
        // on a reference cycle, which would never end.
        thread_local std::vector<const Component*> path;
        if (std::find(path.begin(), path.end(), this) != path.end()) {
            error.error("Component " + name + " is self-referencing: the query cannot follow it.");
            return;
        }
        struct OnPath {
            explicit OnPath(const Component* c) { path.push_back(c); }
            ~OnPath() { path.pop_back(); }
        } on_path(this);
        query(first + 1, last, ports, ports3d, terminals, error);
        for (const auto& reference : references)
            if (reference) reference->query(first, last, ports, ports3d, terminals, error);
        return;
    }
    if (!entry.pattern) return;
    NameCounter counter;
    if (first + 1 == last) {
        select_own(this->ports, entry, counter, ports, error);
        select_own(this->ports3d, entry, counter, ports3d, error);
        select_own(this->terminals, entry, counter, terminals, error);
        return;
    }
    for (const auto& reference : references) {
        if (!reference) continue;
        const std::string name = reference->component_name();
        const uint64_t count = reference->repetition.count();
        if (!entry.pattern->full_match(name, error)) continue;
        int64_t& placed_before = counter[name];
        if (entry.index < 0) {
            reference->query(first + 1, last, ports, ports3d, terminals, error);
        } else if (placed_before <= entry.index && uint64_t(entry.index - placed_before) < count) {
            const Reference single = reference->get_repetition(uint64_t(entry.index - placed_before), error);
            single.query(first + 1, last, ports, ports3d, terminals, error);
        }
        placed_before = int64_t(std::min<uint64_t>(uint64_t(placed_before) + count, INT64_MAX));
    }
}

void Reference::query(QuerySpec::const_iterator first, QuerySpec::const_iterator last,
                      std::vector<std::shared_ptr<Port>>& ports, std::vector<std::shared_ptr<Port3D>>& ports3d,
                      std::vector<std::shared_ptr<Terminal>>& terminals, ErrorHandler& error) const {
    if (!component) return;
    std::vector<std::shared_ptr<Port>> own_ports;
    std::vector<std::shared_ptr<Port3D>> own_ports3d;
    std::vector<std::shared_ptr<Terminal>> own_terminals;
    component->query(first, last, own_ports, own_ports3d, own_terminals, error);
    if (own_ports.empty() && own_ports3d.empty() && own_terminals.empty()) return;
    for (const IntVec2& offset : repetition.offsets()) {
        const IntVec2 t = saturating_add(origin, offset);
        for (const auto& port : own_ports) {
            CopyContext context;
            auto copy = port->clone(context);
            copy->transform(t[0], t[1], x_reflection, rotation, scaling);
            ports.push_back(std::move(copy));
        }
        for (const auto& port : own_ports3d) {
            CopyContext context;
            auto copy = port->clone(context);
            copy->transform(t[0], t[1], x_reflection, rotation, scaling);
            ports3d.push_back(std::move(copy));
        }
        for (const auto& terminal : own_terminals) {
            CopyContext context;
            auto copy = terminal->clone(context);
            if (copy->structure) copy->structure->transform(t[0], t[1], x_reflection, rotation, scaling, error);
            terminals.push_back(std::move(copy));
        }
    }
}

}  // namespace velt
