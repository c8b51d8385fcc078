// The connectivity report of a component: its physical nets with the warnings a designer needs,
// the conductors of each net, and the net of every terminal for the SVG drawing.
#include <functional>
#include <sstream>
#include <string>

#include "hierarchy/component.h"
#include "hierarchy/connectivity.h"
#include "hierarchy/netlist_cache.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "technology/technology.h"

namespace velt {

namespace {

// A shared pointer that names the component without owning it, for the extraction's identity
// tests; the caller keeps the component alive for the call.
std::shared_ptr<Component> unowned(const Component& component) {
    // The aliasing constructor with an empty owner stores the address without a reference count,
    // so nothing is deleted when the pointer goes. It still tests as non-null and compares equal
    // to an owning pointer to the same component. The const_cast only serves the pointer type that
    // the extraction takes.
    return std::shared_ptr<Component>(std::shared_ptr<Component>(), const_cast<Component*>(&component));
}

const char* const no_conductive_layers =
    "Electrical connectivity extraction found no conductive layers. Declare them in 'LayerSpec.conductive' or pass "
    "'conductive_layers' explicitly.";

// The warnings about conductive layers that the technology leaves undeclared.
void check_declarations(const Component& component, const ConnectivityOptions& options, ErrorHandler& error) {
    // Layers passed explicitly replace the declarations, so these no longer matter. This holds for
    // an empty set as well, because the test is whether the option was given.
    if (options.conductive_layers) return;
    if (!component.technology) {
        error.warning(no_conductive_layers);
        return;
    }
    const Technology& technology = *component.technology;
    const std::set<Layer> declared = technology.layers_with_flag(Technology::LayerFlag::Conductive);
    std::set<Layer> undeclared;
    // Pairs given in the options replace the technology's, even when there are none. The set names
    // each layer once: with pairs (A, B) and (B, C) and only A declared, it holds B and C.
    for (const auto& [a, b] : options.connected_layers ? *options.connected_layers : technology.connected_layers)
        for (const Layer& layer : {a, b})
            if (declared.count(layer) == 0) undeclared.insert(layer);
    if (undeclared.empty()) {
        // Reached with nothing declared only if there are no pairs either, since any pair would
        // have put its layers in `undeclared`.
        if (declared.empty()) error.warning(no_conductive_layers);
        return;
    }
    std::ostringstream message;
    message << "Connected layer pairs use undeclared conductive layer" << (undeclared.size() > 1 ? "s" : "") << ' ';
    bool first = true;
    for (const Layer& layer : undeclared) {
        if (!first) message << ", ";
        first = false;
        write_layer(message, layer);
    }
    message << ", which extraction treats as conductive. Declare them in 'LayerSpec.conductive'.";
    error.warning(message.str());
}

void report_nonconductive_terminals(const Component& component, const std::set<Layer>& conductive,
                                    ErrorHandler& error) {
    std::vector<NonconductiveTerminal> records;
    // The root's terminals come first and then each reference's in list order, the same order that
    // net_member_less gives.
    collect_nonconductive_terminals(root_ordinal, component, conductive, records);
    // The index counts null references too, because describe_net_member uses it to look up the
    // reference again. Only direct references are examined, and each once, however many
    // repetitions it has.
    for (uint64_t i = 0; i < component.references.size(); ++i) {
        const auto& reference = component.references[i];
        if (reference && reference->component)
            collect_nonconductive_terminals(i, *reference->component, conductive, records);
    }
    if (records.empty()) return;
    std::ostringstream message;
    // One record gets a sentence of its own; several are joined into a single warning, so a call
    // raises at most one.
    if (records.size() == 1) {
        message << "Terminal ";
        describe_net_member(message, component, records[0].member);
        message << " is on layer ";
        write_layer(message, records[0].layer);
        message << ", which is not conductive in this extraction, so it is not reported.";
    } else {
        message << "These terminals are not reported because their layers are not conductive in this extraction: ";
        for (uint64_t i = 0; i < records.size(); ++i) {
            if (i > 0) message << ", ";
            describe_net_member(message, component, records[i].member);
            message << " on layer ";
            write_layer(message, records[i].layer);
        }
        message << '.';
    }
    error.warning(message.str());
}

// Single-member nets of plain terminals.
void report_dangling(const Component& component, const std::vector<std::vector<NetMember>>& nets,
                     ErrorHandler& error) {
    // Points into `nets`, which must stay unchanged until the message has been written.
    std::vector<const NetMember*> dangling;
    for (const auto& net : nets)
        if (net.size() == 1 && net[0].port.empty()) dangling.push_back(&net[0]);
    if (dangling.empty()) return;
    std::ostringstream message;
    if (dangling.size() == 1) {
        message << "Terminal ";
        describe_net_member(message, component, *dangling[0]);
        message << " is dangling: it forms a net with no other terminal.";
    } else {
        message << "These terminals are dangling, each forming a net with no other terminal: ";
        for (uint64_t i = 0; i < dangling.size(); ++i) {
            if (i > 0) message << ", ";
            describe_net_member(message, component, *dangling[i]);
        }
        message << '.';
    }
    error.warning(message.str());
}

}  // namespace

bool SvgNetKey::operator<(const SvgNetKey& other) const {
    // std::less gives a total order even for pointers to unrelated objects, which the built-in
    // comparison does not promise. The order follows addresses and may differ between runs, so it
    // serves lookup rather than output.
    if (reference != other.reference) return std::less<const Reference*>()(reference, other.reference);
    if (repetition_index != other.repetition_index) return repetition_index < other.repetition_index;
    const int by_terminal = terminal.compare(other.terminal);
    if (by_terminal != 0) return by_terminal < 0;
    return port.compare(other.port) < 0;
}

void describe_net_member(std::ostream& out, const Component& root, const NetMember& member) {
    out << '\'' << member.terminal << '\'';
    if (!member.port.empty()) out << " of port '" << member.port << '\'';
    // The root's marker is tested before the value is used as an index. An ordinal beyond the list
    // adds nothing after the terminal and port.
    if (member.reference_ordinal == root_ordinal) {
        out << " from component '" << root.name << '\'';
    } else if (member.reference_ordinal < root.references.size()) {
        const auto& reference = root.references[member.reference_ordinal];
        // A null reference is written with an empty name. The repetition index is left out, so
        // members that differ only in repetition read the same.
        out << " from reference to '" << (reference ? reference->component_name() : std::string()) << '\'';
    }
}

void collect_nonconductive_terminals(uint64_t reference_ordinal, const Component& component,
                                     const std::set<Layer>& conductive, std::vector<NonconductiveTerminal>& out) {
    for (const auto& [name, terminal] : component.terminals) {
        // The layer test is the reverse of the one in gather_conductors: a plain terminal with a
        // structure is either probed or recorded here. Those without a structure appear in
        // neither.
        if (!terminal || !terminal->structure || conductive.count(terminal->routing_layer) != 0) continue;
        out.push_back({NetMember{reference_ordinal, name, 0, {}}, terminal->routing_layer});
    }
}

std::vector<VirtualNet> Component::extract_connectivity(const ConnectivityOptions& options, ErrorHandler& error,
                                                        bool* key_incomplete) const {
    // The checks on declarations and terminals run on every call, outside the cached extraction,
    // and before it, so their warnings are raised even if it then fails.
    check_declarations(*this, options, error);
    const std::set<Layer> conductive = effective_conductive_layers(*this, options);
    // With no conductive layers at all, every terminal with a structure would be listed, so the
    // report is skipped.
    if (!conductive.empty()) report_nonconductive_terminals(*this, conductive, error);
    std::shared_ptr<const ExtractionResult> result = cached_extraction(unowned(*this), options, error, true,
                                                                       key_incomplete);
    // A null result ends the call with an empty list, before any dangling terminals are reported.
    if (!result) return {};
    report_dangling(*this, result->nets, error);
    std::vector<VirtualNet> nets;
    nets.reserve(result->nets.size());
    for (const auto& net : result->nets) {
        VirtualNet members;
        members.reserve(net.size());
        for (const NetMember& member : net) {
            std::shared_ptr<Reference> reference;
            // A member of the root keeps a null reference, which is how callers tell it from a
            // member of a reference.
            if (member.reference_ordinal != root_ordinal) {
                // The result identifies references by position, so each ordinal is checked against
                // this component's list before it is used as an index. A mismatch discards the
                // nets built so far.
                if (member.reference_ordinal >= references.size()) {
                    error.error("Cached connectivity contains an invalid root reference ordinal.");
                    return {};
                }
                reference = references[member.reference_ordinal];
            }
            members.push_back({std::move(reference), member.terminal, member.repetition_index, member.port});
        }
        nets.push_back(std::move(members));
    }
    return nets;
}

std::vector<std::vector<LayerPolygon>> Component::extract_net_conductors(const ConnectivityOptions& options,
                                                                         ErrorHandler& error) const {
    // A separate handler collects the extraction's messages: only a failure is passed on to the
    // caller, while warnings stay here.
    ErrorHandler local;
    ExtractionResult result = extract_electrical_connectivity(unowned(*this), options, local, true);
    if (local.failed()) {
        error.error(local.message);
        return {};
    }
    // Nets without an island carry no conductor entry of their own.
    result.conductors.resize(result.nets.size());
    // Returning a member of a local object would copy it; the explicit move avoids copying every
    // polygon.
    return std::move(result.conductors);
}

std::map<SvgNetKey, uint64_t> svg_connectivity(const Component& component) {
    std::map<SvgNetKey, uint64_t> result;
    // Without virtual nets the extraction, the costly part, is not run at all.
    if (component.virtual_nets.empty()) return result;
    ErrorHandler local;
    const std::vector<VirtualNet> nets = component.extract_connectivity(ConnectivityOptions{}, local, nullptr);
    if (local.failed()) return result;
    // extract_connectivity keeps the nets in the order of the extraction result, so `i` is the
    // position that its callers see. The keys hold raw pointers, null for the root, and are
    // meaningful only while the component keeps its references.
    for (uint64_t i = 0; i < nets.size(); ++i)
        for (const VirtualNetMember& member : nets[i])
            result[SvgNetKey{member.reference.get(), member.repetition_index, member.terminal, member.port}] = i;
    return result;
}

}  // namespace velt
