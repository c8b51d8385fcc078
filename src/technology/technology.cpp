/*
 * Prints, compares, deep-copies and updates technologies, which tie together layers, extrusion
 * specifications, ports, connected layers and a background medium. Cloning passes one copy context
 * through the parts, so parts reached again can resolve to the same copy. Updating works in place:
 * contents move between the objects of two technologies, so pointers held elsewhere to a kept
 * layer or port see the new values. The replaced contents end up in the technology that supplied
 * the update.
 */
#include "technology/technology.h"

#include <unordered_map>
#include <utility>

#include "base/properties.h"
#include "base/text_format.h"
#include "core/copy_context.h"
#include "core/parametric_data.h"
#include "technology/mask_spec.h"

namespace velt {

std::string Technology::id_string() {
    return pda_id.empty() ? BaseType::id_string() : pda_id;
}

std::string Technology::to_string(bool repr) const {
    if (!repr) {
        std::string text = name.empty() ? "Unnamed technology" : name;
        if (!version.empty()) text += " " + version;
        return text;
    }
    std::string text = "Technology(name=\"" + name + "\", version=\"" + version + "\", layers={";
    const char* separator = "";
    for (const auto& [key, spec] : layers) {
        // The parentheses matter: separator is a plain character pointer, and adding the quote
        // character to it directly would be pointer arithmetic, not concatenation.
        text += separator + ('"' + key + "\": ") + spec->to_string(true);
        separator = ", ";
    }
    text += "}, extrusion_specs=[";
    separator = "";
    for (const auto& spec : extrusion_specs) {
        text += separator + spec->to_string(true);
        separator = ", ";
    }
    text += "], ports={";
    separator = "";
    for (const auto& [key, spec] : ports) {
        text += separator + ('"' + key + "\": ") + spec->to_string(true);
        separator = ", ";
    }
    text += "}, connected_layers={";
    separator = "";
    for (const auto& [a, b] : connected_layers) {
        text += separator + ("((" + std::to_string(a.layer) + ", " + std::to_string(a.datatype) + "), (" +
                             std::to_string(b.layer) + ", " + std::to_string(b.datatype) + "))");
        separator = ", ";
    }
    return text + "}, background_medium=" + background_media.to_string(true) + ")";
}

// The maps are walked in step, which the size check makes possible. Entries pointing to the same
// object are equal without comparing its fields.
bool layer_maps_equal(const std::map<std::string, std::shared_ptr<LayerSpec>>& a,
                      const std::map<std::string, std::shared_ptr<LayerSpec>>& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || (i->second != j->second && !(*i->second == *j->second))) return false;
    return true;
}

bool Technology::operator==(const Technology& other) const {
    if (this == &other) return true;
    if (name != other.name || version != other.version) return false;
    // The sizes are compared early because the indexed loop further down reads both lists up to
    // this one's length.
    if (extrusion_specs.size() != other.extrusion_specs.size()) return false;
    if (!layer_maps_equal(layers, other.layers)) return false;
    if (ports.size() != other.ports.size()) return false;
    for (auto i = ports.begin(), j = other.ports.begin(); i != ports.end(); ++i, ++j)
        if (i->first != j->first || (i->second != j->second && !(*i->second == *j->second))) return false;
    if (connected_layers != other.connected_layers) return false;
    if (!(background_media == other.background_media)) return false;
    for (size_t i = 0; i < extrusion_specs.size(); ++i) {
        const auto& a = extrusion_specs[i];
        const auto& b = other.extrusion_specs[i];
        if (a != b && !(*a == *b)) return false;
    }
    // Equal pointers cover both the same object and two absent ones, so after the next line this
    // side's data is known to exist.
    if (parametric_data == other.parametric_data) return true;
    if (!parametric_data) return false;
    // The comparison may fail as well as answer no. A local handler keeps such an error from the
    // caller, who simply sees the technologies as unequal.
    ErrorHandler error;
    return parametric_data->equals(other.parametric_data, error) && !error.failed();
}

// Any flag other than Conductive selects the device markers, so a further flag would need its own
// case here. Several names for one layer give a single entry in the set.
std::set<Layer> Technology::layers_with_flag(LayerFlag flag) const {
    std::set<Layer> result;
    for (const auto& [name, spec] : layers)
        if (spec && (flag == LayerFlag::Conductive ? spec->conductive : spec->device_marker)) result.insert(spec->layer);
    return result;
}

bool Technology::add_connection(Layer a, Layer b) {
    if (a == b) return false;
    // Ordering the pair makes the connection undirected: linking A to B or B to A stores the same
    // pair. The result is false only for a layer paired with itself, and does not tell whether the
    // pair was already there.
    if (b < a) std::swap(a, b);
    connected_layers.emplace(a, b);
    return true;
}

std::shared_ptr<Technology> Technology::clone(const std::shared_ptr<Technology>& source, CopyContext& context) {
    if (!source) return nullptr;
    auto found = context.technologies.find(source.get());
    if (found != context.technologies.end()) return found->second;
    // Recorded first, so that a technology reached again during its own copy gets this one.
    auto copy = std::make_shared<Technology>();
    context.technologies.emplace(source.get(), copy);
    copy->name = source->name;
    copy->version = source->version;
    copy->background_media = source->background_media.copy();
    // The parts receive the same context. A port listed under two names is thus copied once, and
    // both names in the copy point to that one object.
    for (const auto& [key, spec] : source->layers) copy->layers.emplace(key, LayerSpec::clone(spec, context));
    copy->extrusion_specs.reserve(source->extrusion_specs.size());
    for (const auto& spec : source->extrusion_specs)
        copy->extrusion_specs.push_back(ExtrusionSpec::clone(spec, context));
    for (const auto& [key, spec] : source->ports) copy->ports.emplace(key, PortSpec::clone(spec, context));
    copy->connected_layers = source->connected_layers;
    if (source->parametric_data) {
        copy->parametric_data = source->parametric_data->deep_copy(true, context);
        if (!copy->parametric_data) {
            // The unfinished copy was recorded at the start, so it has to be taken out again.
            // Otherwise a later clone with this context would return it as if it were complete.
            context.technologies.erase(source.get());
            return nullptr;
        }
    }
    copy->copy_properties_from(*source);
    return copy;
}

namespace {

// Exchanges the fields while both objects stay at their addresses, which is what keeps outside
// pointers useful during an update. A field missing from this list would stay behind with its old
// object.
void swap_layer_contents(LayerSpec& a, LayerSpec& b) {
    a.properties.swap(b.properties);
    std::swap(a.layer, b.layer);
    a.description.swap(b.description);
    std::swap(a.color, b.color);
    std::swap(a.pattern, b.pattern);
    std::swap(a.conductive, b.conductive);
    std::swap(a.device_marker, b.device_marker);
    std::swap(a.min_width, b.min_width);
    std::swap(a.min_spacing, b.min_spacing);
}

// Has to cover the fields of PortSpec one by one, as copy_port also goes through this list. The
// electrical part moves as a pointer, so its object is not touched.
void swap_port_contents(PortSpec& a, PortSpec& b) {
    a.properties.swap(b.properties);
    a.description.swap(b.description);
    std::swap(a.width, b.width);
    std::swap(a.limits, b.limits);
    std::swap(a.default_radius, b.default_radius);
    std::swap(a.num_modes, b.num_modes);
    std::swap(a.added_solver_modes, b.added_solver_modes);
    std::swap(a.polarization, b.polarization);
    std::swap(a.target_neff, b.target_neff);
    a.path_profiles.swap(b.path_profiles);
    a.electrical_spec.swap(b.electrical_spec);
}

// Hands the contents of updated objects to the objects that stay, each distinct object once:
// a slot whose object already took other contents takes the updated object itself instead,
// and a slot whose updated object was handed out already gets a copy of those contents.
template <class T>
class ContentExchange {
  public:
    using Swap = void (*)(T&, T&);
    using Copy = void (*)(T& to, const T& from);
    ContentExchange(Swap swap, Copy copy) : swap_(swap), copy_(copy) {}

    // `kept` is this technology's slot, `given` the updated technology's slot for the same place.
    void exchange(std::shared_ptr<T>& kept, std::shared_ptr<T>& given) {
        // With the same object on both sides there is nothing to exchange, and it is not recorded
        // either.
        if (kept == given) return;
        auto taken = taken_by_.find(kept.get());
        if (taken != taken_by_.end()) {
            // Reached when two slots here share one object. Say a and b both hold K while the
            // update has G1 and G2: a swaps contents with G1, so K is taken, and b then takes the
            // pointer G2 itself. Had b's update also been G1, K would already hold the right
            // contents.
            if (taken->second != given.get()) kept.swap(given);
            return;
        }
        auto handed = handed_to_.find(given.get());
        if (handed != handed_to_.end()) {
            // Reached when the update shares one object between slots. Say G serves both a and b,
            // held here by K1 and K2: after a is done G contains K1's old contents, so K2 must
            // copy from K1, not from G.
            copy_(*kept, *handed->second);
        } else {
            swap_(*kept, *given);
            handed_to_[given.get()] = kept.get();
        }
        // Recorded after a swap and after a copy alike, since in both cases the kept object now
        // has its final contents. The tables hold bare addresses, so the objects must outlive the
        // exchange.
        taken_by_[kept.get()] = given.get();
    }

  private:
    Swap swap_;
    Copy copy_;
    std::unordered_map<const T*, const T*> taken_by_;  // kept object -> updated object it took from
    std::unordered_map<const T*, T*> handed_to_;       // updated object -> kept object holding its contents
};

// Matches two name maps: shared names exchange contents, this map ends with `updated`'s names
// and `updated` with the replaced objects.
template <class T>
void update_named(std::map<std::string, std::shared_ptr<T>>& mine, std::map<std::string, std::shared_ptr<T>>& updated,
                  ContentExchange<T>& exchange) {
    // The new maps are built aside because both inputs are still being searched. With {a, b} here
    // and {b, c} in the update, this side ends as {b, c} and the update as {a, b}.
    std::map<std::string, std::shared_ptr<T>> result, replaced;
    for (auto& [key, object] : updated) {
        auto found = mine.find(key);
        if (found == mine.end()) {
            result.emplace(key, object);
            continue;
        }
        // The exchange may swap the two pointers themselves, so both slots are read again
        // afterwards to fill result and replaced. Storing them earlier could put the wrong object
        // under the name.
        exchange.exchange(found->second, object);
        result.emplace(key, found->second);
        replaced.emplace(key, object);
    }
    for (auto& [key, object] : mine)
        if (!updated.count(key)) replaced.emplace(key, object);
    mine.swap(result);
    updated.swap(replaced);
}

void copy_layer(LayerSpec& to, const LayerSpec& from) { to = from; }
void copy_port(PortSpec& to, const PortSpec& from) {
    // Going through a temporary and the swap function gives the target exactly the fields an
    // exchange would move. Its former contents are destroyed with the temporary.
    PortSpec copy(from);
    swap_port_contents(to, copy);
}
void copy_mask(MaskSpec& to, const MaskSpec& from) {
    MaskSpec copy(from);
    to.swap_contents(copy);
}
void swap_masks(MaskSpec& a, MaskSpec& b) { a.swap_contents(b); }
void swap_extrusions(ExtrusionSpec& a, ExtrusionSpec& b) { a.swap_fields(b); }
// Leaves the mask out on purpose of scope: update_from exchanges masks separately, after the
// extrusion itself.
void copy_extrusion(ExtrusionSpec& to, const ExtrusionSpec& from) {
    ExtrusionSpec copy;
    copy.media = from.media;
    copy.limits = from.limits;
    copy.sidewall_angle = from.sidewall_angle;
    copy.reference = from.reference;
    copy.copy_properties_from(from);
    to.swap_fields(copy);
}

}  // namespace

// Contents are exchanged for the parts present on both sides, and whole objects move for the rest.
// pda_id is not exchanged, so a technology that has one keeps the same id_string() through an
// update.
void Technology::update_from(Technology& updated) {
    if (this == &updated) return;
    name.swap(updated.name);
    version.swap(updated.version);

    ContentExchange<LayerSpec> layer_exchange(swap_layer_contents, copy_layer);
    update_named(layers, updated.layers, layer_exchange);

    // Extrusion specifications by position, each with its mask.
    ContentExchange<ExtrusionSpec> extrusion_exchange(swap_extrusions, copy_extrusion);
    ContentExchange<MaskSpec> mask_exchange(swap_masks, copy_mask);
    std::vector<std::shared_ptr<ExtrusionSpec>>& theirs = updated.extrusion_specs;
    const size_t common = std::min(extrusion_specs.size(), theirs.size());
    for (size_t i = 0; i < common; ++i) {
        std::shared_ptr<ExtrusionSpec>& kept = extrusion_specs[i];
        std::shared_ptr<ExtrusionSpec>& given = theirs[i];
        if (kept == given) continue;
        const ExtrusionSpec* before = kept.get();
        extrusion_exchange.exchange(kept, given);
        // A changed pointer is the sign that exchange replaced the object instead of filling it.
        // Its mask came along, and a further mask exchange would undo that.
        if (kept.get() != before) continue;  // the slot took the updated object, mask and all
        // With a mask on both sides the kept mask object survives and takes new contents. If one
        // side has none there is nothing to fill, so the pointers trade places.
        if (kept->mask_spec && given->mask_spec)
            mask_exchange.exchange(kept->mask_spec, given->mask_spec);
        else
            kept->mask_spec.swap(given->mask_spec);
    }
    // The lists trade their surplus, and with it their lengths: with 3 entries here and 5 in the
    // update, the last two are appended here and the update shrinks to 3. Entries are added to the
    // other list before resize drops them from their own.
    if (extrusion_specs.size() > common) {
        theirs.insert(theirs.end(), extrusion_specs.begin() + static_cast<std::ptrdiff_t>(common), extrusion_specs.end());
        extrusion_specs.resize(common);
    } else if (theirs.size() > common) {
        extrusion_specs.insert(extrusion_specs.end(), theirs.begin() + static_cast<std::ptrdiff_t>(common), theirs.end());
        theirs.resize(common);
    }

    ContentExchange<PortSpec> port_exchange(swap_port_contents, copy_port);
    update_named(ports, updated.ports, port_exchange);

    connected_layers.swap(updated.connected_layers);
    std::swap(background_media, updated.background_media);
    // Only the pointer changes hands here, so an outside holder of the old parametric data keeps
    // seeing the old contents, unlike a holder of a kept layer or port.
    parametric_data.swap(updated.parametric_data);
    properties.swap(updated.properties);
}

}  // namespace velt
