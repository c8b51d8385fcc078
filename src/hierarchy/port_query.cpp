// Selecting ports, 3D ports and terminals anywhere in a hierarchy by chains of name patterns.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/checked_math.h"
#include "base/nesting.h"
#include "core/copy_context.h"
#include "geometry/structure.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"

namespace velt {

namespace {

// Matches counted per name during one visit of one component.
using NameCounter = std::unordered_map<std::string, int64_t>;

// One query's work: components visited and objects placed. A hierarchy that shares components
// many times over (each level placing the next twice) has exponentially many paths, so a walk at
// any depth is bounded by its work, not by its depth alone. A million placed objects is more
// than a result list is meant to hold and still ends within seconds.
constexpr uint64_t max_query_steps = uint64_t(1) << 20;

struct QueryWork {
    bool active = false;
    uint64_t steps = 0;
    // The (component, chain position) pairs known to select nothing: what a component selects
    // depends on nothing else, so a shared component that selects nothing is walked once.
    std::set<std::pair<const Component*, const QueryEntry*>> empty;
};

QueryWork& query_work() {
    thread_local QueryWork work;
    return work;
}

// Opens the count at the outermost query of the thread and closes it there.
class QueryScope {
  public:
    QueryScope() : outermost(!query_work().active) {
        if (outermost) query_work() = {true, 0, {}};
    }
    ~QueryScope() {
        if (outermost) query_work() = {};
    }
    QueryScope(const QueryScope&) = delete;
    QueryScope& operator=(const QueryScope&) = delete;

  private:
    const bool outermost;
};

// Adds `steps` to the query's work; false, after reporting, when the work would pass the bound.
bool spend_query_steps(uint64_t steps, ErrorHandler& error) {
    QueryWork& work = query_work();
    if (steps > max_query_steps - work.steps) {
        error.error("Hierarchy query would visit or place more than " + std::to_string(max_query_steps) +
                    " objects: refused.");
        return false;
    }
    work.steps += steps;
    return true;
}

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
    const QueryScope scope;
    const std::pair<const Component*, const QueryEntry*> visit{this, &*first};
    if (query_work().empty.count(visit)) return;
    if (!spend_query_steps(1, error)) return;
    const NestingLevel level;
    if (!level.ok) {
        error.error(nesting_message("Hierarchy"));
        return;
    }
    const size_t found_before = ports.size() + ports3d.size() + terminals.size();
    struct NoteEmpty {
        const std::pair<const Component*, const QueryEntry*>& visit;
        const size_t before;
        const std::vector<std::shared_ptr<Port>>& ports;
        const std::vector<std::shared_ptr<Port3D>>& ports3d;
        const std::vector<std::shared_ptr<Terminal>>& terminals;
        const ErrorHandler& error;
        ~NoteEmpty() {
            if (!error.failed() && ports.size() + ports3d.size() + terminals.size() == before)
                query_work().empty.insert(visit);
        }
    } note_empty{visit, found_before, ports, ports3d, terminals, error};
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
    if (!component || error.failed()) return;
    const QueryScope scope;
    std::vector<std::shared_ptr<Port>> own_ports;
    std::vector<std::shared_ptr<Port3D>> own_ports3d;
    std::vector<std::shared_ptr<Terminal>> own_terminals;
    component->query(first, last, own_ports, own_ports3d, own_terminals, error);
    if (error.failed() || (own_ports.empty() && own_ports3d.empty() && own_terminals.empty())) return;
    // The placed copies are counted before the offsets of a large array are made.
    const unsigned __int128 placed = static_cast<unsigned __int128>(own_ports.size() + own_ports3d.size() +
                                                                    own_terminals.size()) *
                                     repetition.count();
    if (!spend_query_steps(placed > max_query_steps ? max_query_steps + 1 : uint64_t(placed), error)) return;
    for (const IntVec2& offset : repetition.offsets()) {
        const IntVec2 t = saturating_add(origin, offset);
        for (const auto& port : own_ports) {
            CopyContext context;
            auto copy = port->clone(context);
            copy->transform(t[0], t[1], x_reflection, rotation, scaling, error);
            ports.push_back(std::move(copy));
        }
        for (const auto& port : own_ports3d) {
            CopyContext context;
            auto copy = port->clone(context);
            copy->transform(t[0], t[1], x_reflection, rotation, scaling, error);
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
