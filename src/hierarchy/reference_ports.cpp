// Ports, 3D ports and terminals of a placed component, as each repetition of a reference places
// them.
#include <optional>

#include "base/checked_math.h"
#include "hierarchy/component.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"

namespace velt {

namespace {

// The element as one repetition of the reference places it, t being origin + that repetition's offset.
Port place(const Reference& r, const Port& element, const IntVec2& t, ErrorHandler& error) {
    // The three overloads differ in the element type alone, which lets the templates below serve
    // ports, 3D ports and terminals alike. Each returns a new object and leaves the component's
    // own element where it is.
    return element.transformed(t[0], t[1], r.x_reflection, r.rotation, r.scaling, error);
}
Port3D place(const Reference& r, const Port3D& element, const IntVec2& t, ErrorHandler& error) {
    return element.transformed(t[0], t[1], r.x_reflection, r.rotation, r.scaling, error);
}
Terminal place(const Reference& r, const Terminal& element, const IntVec2& t, ErrorHandler& error) {
    return element.transformed(t[0], t[1], r.x_reflection, r.rotation, r.scaling, error);
}

// One placed copy of `element` per repetition, in index order.
template <class Element>
std::vector<Element> placements(const Reference& reference, const std::vector<IntVec2>& offsets,
                                const Element& element, ErrorHandler& error) {
    // A failed placement does not end the loop, so the result has one element per offset even
    // after an error. Callers have to look at the handler before they use the positions.
    std::vector<Element> result;
    result.reserve(offsets.size());
    // The offset is added to the origin before the element is transformed: with origin (100, 0)
    // and offset (50, 0) the element is moved by (150, 0). The sum saturates at the integer limits
    // instead of wrapping to the other side.
    for (const IntVec2& offset : offsets)
        result.push_back(place(reference, element, saturating_add(reference.origin, offset), error));
    return result;
}

// The element type is taken from the map's shared pointers, so callers need not name it. An
// unknown name and a null entry both give an empty list without an error.
template <class Map, class Element = typename Map::mapped_type::element_type>
std::vector<Element> placements_by_name(const Reference& reference, const Map& map, const std::string& name,
                                        ErrorHandler& error) {
    auto found = map.find(name);
    if (found == map.end() || !found->second) return {};
    return placements(reference, reference.repetition.offsets(), *found->second, error);
}

// The offsets are worked out once and reused for each name. Null entries are left out, so their
// names do not appear in the result.
template <class Map, class Element = typename Map::mapped_type::element_type>
std::unordered_map<std::string, std::vector<Element>> all_placements(const Reference& reference, const Map& map,
                                                                      ErrorHandler& error) {
    std::unordered_map<std::string, std::vector<Element>> result;
    // Without this return an array with no repetitions would list each name with an empty vector;
    // with it the map itself is empty.
    if (reference.repetition.count() == 0) return result;
    const std::vector<IntVec2> offsets = reference.repetition.offsets();
    for (const auto& [name, element] : map)
        if (element) result.emplace(name, placements(reference, offsets, *element, error));
    return result;
}

}  // namespace

// A reference without a component gives an empty list and no error, just as an unknown name does,
// so the caller cannot tell these cases apart from the result.
std::vector<Port> Reference::get_ports(const std::string& port_name, ErrorHandler& error) const {
    return component ? placements_by_name(*this, component->ports, port_name, error) : std::vector<Port>{};
}

std::vector<Port3D> Reference::get_ports3d(const std::string& port_name, ErrorHandler& error) const {
    return component ? placements_by_name(*this, component->ports3d, port_name, error) : std::vector<Port3D>{};
}

std::vector<Terminal> Reference::get_terminals(const std::string& terminal_name, ErrorHandler& error) const {
    return component ? placements_by_name(*this, component->terminals, terminal_name, error)
                     : std::vector<Terminal>{};
}

// Component::disconnected_reference_ports matches these lists against the netlist by name, and
// passes a handler of its own so that a failed placement affects one instance alone.
std::unordered_map<std::string, std::vector<Port>> Reference::get_all_ports(ErrorHandler& error) const {
    if (!component) return {};
    return all_placements(*this, component->ports, error);
}

std::unordered_map<std::string, std::vector<Port3D>> Reference::get_all_ports3d(ErrorHandler& error) const {
    if (!component) return {};
    return all_placements(*this, component->ports3d, error);
}

std::unordered_map<std::string, std::vector<Terminal>> Reference::get_all_terminals(ErrorHandler& error) const {
    if (!component) return {};
    return all_placements(*this, component->terminals, error);
}

// Places one repetition without building the whole list. The index counts from 0, so with a count
// of 6 the last valid index is 5; a larger one gives nullopt and no error.
std::optional<Terminal> Reference::get_terminal(const std::string& terminal_name, uint64_t repetition_index,
                                                ErrorHandler& error) const {
    if (!component || repetition_index >= repetition.count()) return std::nullopt;
    auto found = component->terminals.find(terminal_name);
    if (found == component->terminals.end() || !found->second) return std::nullopt;
    const IntVec2 offset = repetition.offset(repetition_index, error);
    // The offset cannot be used after a failure. The test sees the handler's whole state, so an
    // error it already held on entry ends the call here too.
    if (error.failed()) return std::nullopt;
    return place(*this, *found->second, saturating_add(origin, offset), error);
}

// An empty port name selects the component's own terminals; otherwise the terminal is looked up
// inside the named port.
std::optional<Terminal> Reference::find_terminal(const std::string& port_name, const std::string& terminal_name,
                                                 uint64_t repetition_index, ErrorHandler& error) const {
    if (port_name.empty()) return get_terminal(terminal_name, repetition_index, error);
    if (!component || repetition_index >= repetition.count()) return std::nullopt;
    auto found = component->ports.find(port_name);
    if (found == component->ports.end() || !found->second) return std::nullopt;
    const IntVec2 offset = repetition.offset(repetition_index, error);
    if (error.failed()) return std::nullopt;
    // The port is placed first and then asked for its terminal, so the terminal comes out in the
    // parent's coordinates. Taken from the component's own port, it would still stand in the
    // component's coordinates.
    const Port placed = place(*this, *found->second, saturating_add(origin, offset), error);
    std::shared_ptr<Terminal> terminal = placed.get_terminal(terminal_name, error);
    if (!terminal) return std::nullopt;
    // A new object sharing the conductor's structure: properties copied, fresh id, no wrapper.
    return Terminal(*terminal);
}

}  // namespace velt
