/*
 * Stores a component in two forms, a binary stream record and a JSON record, and builds it again
 * from either. In the binary form, ports, terminals, models, structures, labels and references are
 * separate stream records that the component's own record names by location, so reader and writer
 * must take the fields in one and the same order. In the JSON form, references are embedded and
 * connections and nets name them by array position, so references have to be loaded first. Two
 * thread-local flags and a thread-local file order keep deep hierarchies from nesting binary
 * calls. Models go through hooks in a shared table, and an empty hook is reported as an error.
 */
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "circuit/model.h"
#include "core/config.h"
#include "core/parametric_data.h"
#include "geometry/label.h"
#include "geometry/structure_records.h"
#include "hierarchy/component.h"
#include "hierarchy/model_records.h"
#include "hierarchy/port.h"
#include "hierarchy/reference.h"
#include "hierarchy/terminal.h"
#include "solid/port3d.h"
#include "technology/json_numbers.h"
#include "technology/port_spec.h"
#include "technology/technology.h"

namespace velt {

// The table is built on the first call, so code that fills in hooks during static initialization
// gets a constructed object whatever order the translation units start in. The helpers below test
// a hook for being empty before they call it.
ModelRecords& model_records() {
    static ModelRecords records;
    return records;
}

namespace {

// Top-level components of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Component> component_loader(ComponentTag);
constexpr uint8_t component_version = Component::kvx_version;

const char* const no_parametric_prototype = "Parametric data cannot be read before the module is initialized.";
const char* const models_not_saved = "Objects of type 'Model' cannot be saved by this build.";
const char* const models_not_loaded = "Objects of type 'Model' cannot be loaded by this build.";

// ---- native record ----

// Hierarchies nest records one level per reference. Records refer backwards (what a record refers
// to is written before it), so deep hierarchies are written bottom-up and read in file order:
// neither the writer nor the reader then nests deeper than one level of the hierarchy, however
// deep it is.

// A hierarchy at most this deep is written as it is walked (its bytes stay as they always were).
constexpr size_t shallow_hierarchy_depth = 64;

// The components below `top`, each once and after every component it references; empty when the
// hierarchy is no deeper than `shallow_hierarchy_depth`. Walked without recursion.
std::vector<std::shared_ptr<Component>> components_bottom_up(const std::shared_ptr<Component>& top) {
    // One component on the walk's explicit stack, with the index of the reference to look at when
    // the walk comes back to it.
    struct Frame {
        std::shared_ptr<Component> component;
        size_t next = 0;
    };
    std::vector<std::shared_ptr<Component>> order;
    // Starting with `top` in the set keeps it from being pushed a second time, and a component
    // shared by several references is pushed only at its first meeting.
    std::unordered_set<const Component*> seen{top.get()};
    std::vector<Frame> stack{{top, 0}};
    size_t deepest = 1;
    while (!stack.empty()) {
        deepest = std::max(deepest, stack.size());
        // This refers into `stack`, so the push below may leave it dangling. That is why `next` is
        // advanced before the push and the loop continues straight after it without touching
        // `frame` again.
        Frame& frame = stack.back();
        if (frame.next < frame.component->references.size()) {
            const std::shared_ptr<Reference>& reference = frame.component->references[frame.next++];
            std::shared_ptr<Component> child = reference ? reference->component : nullptr;
            if (child && seen.insert(child.get()).second) stack.push_back({std::move(child), 0});
            continue;
        }
        // A component gets here once its references are used up, which puts it after the ones
        // pushed from it. With A referring to B and B to C, the order is C, B. The bottom frame is
        // `top` itself, left out because the caller is already writing it.
        if (stack.size() > 1) order.push_back(std::move(frame.component));
        stack.pop_back();
    }
    // `deepest` is the greatest stack height, with `top` counting as 1. A chain of 64 components
    // therefore gives an empty list, and a chain of 65 gives the 64 components below the top.
    if (deepest <= shallow_hierarchy_depth) order.clear();
    return order;
}

// Set while the components below a written (or read) component are written (or read) first.
thread_local bool writing_bottom_up = false;
// While this is set, a nested `read_kvx` skips the file-order pass and reads just its own record.
// Being thread-local, it does not affect reads made by other threads.
thread_local bool reading_in_file_order = false;

// Sets a flag for the length of a scope, early returns included. The destructor writes false and
// not the former value, so a scope may only be opened while the flag is still false; `write_kvx`
// and `read_kvx` both test the flag first.
struct FlagScope {
    bool& flag;
    explicit FlagScope(bool& f) : flag(f) { flag = true; }
    ~FlagScope() { flag = false; }
};

// The component records of one stream in file order, and how many of them were read in order.
struct FileOrder {
    // The stream this order was built for. It is compared together with `stream_id`, since a later
    // stream may be created at the address of an earlier one and the pointer alone would then
    // match a stale list.
    const KvxStream* stream = nullptr;
    ObjectId stream_id{};
    std::vector<uint64_t> locations;
    // Index into `locations` of the first record not yet dealt with. It only moves forward while
    // the stream stays the same, so successive reads from one stream do not scan the list from the
    // start.
    size_t next = 0;
};
// Each thread remembers one stream at a time. Reading from another stream replaces the list, and
// going back to the first one builds it anew from the location table.
thread_local FileOrder file_order;

// Reads every component record stored before `location` that is not read yet, in file order;
// false (after reporting) when one fails.
bool read_components_before(KvxStream& stream, uint64_t location, ErrorHandler& error) {
    // A new stream starts a new list. Entries count as components by their recorded type or, where
    // an object is already held, by that object's own tag.
    if (file_order.stream != &stream || file_order.stream_id != stream.object_id()) {
        file_order = FileOrder{&stream, stream.object_id(), {}, 0};
        for (const auto& [at, entry] : stream.location_table)
            if (entry.type == ComponentTag || (entry.object && entry.object->type_tag == ComponentTag))
                file_order.locations.push_back(at);
        // Ascending order is what lets the loop below stop at the first record at or beyond
        // `location`, and what makes referenced components come before those that refer to them.
        std::sort(file_order.locations.begin(), file_order.locations.end());
    }
    // The reads below come back into `Component::read_kvx`; with the flag set they do not start
    // this pass again, so `file_order` is not changed under the loop.
    FlagScope scope(reading_in_file_order);
    bool ok = true;
    // With components at 100, 250 and 400 and a request for 400, the loop reads 100 and 250 and
    // breaks with `next` at 2, so a later request for a higher location goes on from 400. A record
    // that fails still advances `next` and is not tried again by a later call.
    for (; ok && file_order.next < file_order.locations.size(); ++file_order.next) {
        const uint64_t at = file_order.locations[file_order.next];
        if (at >= location) break;
        auto found = stream.location_table.find(at);
        // The entry is looked up afresh at this point because reading an earlier component may
        // have filled it in the meantime. Entries that hold an object need no second read, and
        // those of type 0 are passed over.
        if (found == stream.location_table.end() || found->second.object || found->second.type == 0) continue;
        ok = stream.read_object<Component>(at, error, true, "Component") != nullptr;
    }
    return ok;
}

// Returns the location for the component's name map. After an error the 0 is still written into
// the caller's buffer, so failure shows only in `error`, not in the shape of the record.
uint64_t write_model(KvxStream& stream, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    auto writer = model_records().write_kvx;
    if (!writer) {
        error.error(models_not_saved);
        return 0;
    }
    return stream.write_object_with(model, false, writer, error);
}

// The general message is added only when nothing has been reported yet, so a more precise one from
// the hook or the stream is kept.
std::shared_ptr<Model> read_model(KvxStream& stream, uint64_t location, ErrorHandler& error) {
    auto reader = model_records().read_kvx;
    if (!reader) {
        error.error(models_not_loaded);
        return nullptr;
    }
    auto model = stream.read_object_with<Model>(location, true, "Model", reader, error);
    if (!model && !error.failed())
        error.error("Model at 0x" + hex_text(location) + " could not be read: invalid or corrupted file.");
    return model;
}

// The objects go to the stream as records of their own, while `out` receives only their count and
// locations. Keeping the buffer apart from the stream lets other records be written while this one
// is still being put together.
template <class T>
uint64_t write_list(KvxStream& stream, ByteBuffer& out, const std::vector<std::shared_ptr<T>>& list,
                    ErrorHandler& error) {
    write_varint(out, list.size());
    for (const auto& object : list) write_varint(out, stream.write_object(object, error));
    return list.size();
}

// One layer 1, datatype 0 with two structures at 300 and 412 gives the numbers 1, 1, 0, 2, 300,
// 412: layer count, layer, datatype, item count, locations. A layer with an empty list is written
// with an item count of 0, and `read_layers` then drops it.
template <class T>
void write_layers(KvxStream& stream, ByteBuffer& out, const std::map<Layer, std::vector<std::shared_ptr<T>>>& layers,
                  ErrorHandler& error) {
    write_varint(out, layers.size());
    for (const auto& [layer, list] : layers) {
        write_varint32(out, layer.layer);
        write_varint32(out, layer.datatype);
        write_list(stream, out, list, error);
    }
}

// A reference named by a virtual connection or net member: location 0 is the format's "none".
bool read_optional_reference(KvxStream& stream, uint64_t location, std::shared_ptr<Reference>& reference,
                             ErrorHandler& error) {
    if (location == 0) return true;
    reference = read_required<Reference>(stream, location, "Reference", error);
    return reference != nullptr;
}

// Reads a name map (`read_named_locations`), each object read from its location by `read`
// and handed to `add`. False at the first entry that cannot be read.
template <class Read, class Add>
bool read_named(KvxStream& stream, Read read, Add add, ErrorHandler& error) {
    return read_named_locations(
        stream,
        [&](std::string name, uint64_t location) {
            auto object = read(location);
            if (!object) return false;
            add(std::move(object), name);
            return true;
        },
        error);
}

// Reads the layer entries of a structure or label map; a layer with no items creates no entry.
template <class T>
bool read_layers(KvxStream& stream, std::map<Layer, std::vector<std::shared_ptr<T>>>& layers, const char* kind,
                 ErrorHandler& error) {
    const uint64_t count = stream.read_varint();
    // Each entry takes at least a layer, a datatype and an item count.
    if (stream.truncated(error) || !stream.check_count(count, 3, error)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        Layer layer;
        layer.layer = static_cast<uint32_t>(stream.read_varint());
        layer.datatype = static_cast<uint32_t>(stream.read_varint());
        const uint64_t items = stream.read_varint();
        if (stream.truncated(error) || !stream.check_count(items, 1, error)) return false;
        if (items == 0) continue;
        // The entry is looked up rather than replaced, so a layer that occurs twice in the record
        // collects the items of both occurrences in stored order.
        auto& list = layers[layer];
        for (uint64_t k = 0; k < items; ++k) {
            auto item = read_required_here<T>(stream, kind, error);
            if (!item) return false;
            list.push_back(std::move(item));
        }
    }
    return true;
}

// Appends in stored order, so a reference keeps its index in the component's list through a write
// and a read.
bool read_references(KvxStream& stream, Component& component, ErrorHandler& error) {
    return read_locations(
        stream,
        [&](uint64_t location) {
            auto reference = read_required<Reference>(stream, location, "Reference", error);
            if (!reference) return false;
            component.references.push_back(std::move(reference));
            return true;
        },
        error);
}

// The three fields are taken in the order `write_kvx` puts them, and truncation is checked before
// the location is followed, so a record cut short is not mistaken for a reference to some other
// place. Location 0 leaves `end.reference` empty.
bool read_endpoint(KvxStream& stream, VirtualEndpoint& end, ErrorHandler& error) {
    const uint64_t location = stream.read_varint();
    end.port = stream.read_string();
    end.repetition_index = stream.read_varint();
    if (stream.truncated(error)) return false;
    return read_optional_reference(stream, location, end.reference, error);
}

// The minimum of 6 bytes per connection is two ends of three fields, each at least one byte long.
// A connection is added to the component only after both of its ends have been read.
bool read_connections(KvxStream& stream, Component& component, ErrorHandler& error) {
    const uint64_t count = stream.read_varint();
    // Each end takes at least a location, a name length and a repetition index.
    if (stream.truncated(error) || !stream.check_count(count, 6, error)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        VirtualConnection connection;
        if (!read_endpoint(stream, connection.first, error) || !read_endpoint(stream, connection.second, error))
            return false;
        component.virtual_connections.push_back(std::move(connection));
    }
    return true;
}

// Unlike a connection end, a net member carries a flag byte that tells whether a location follows
// at all. Reading the location without the flag set would take the length of the terminal name for
// it and shift the fields after it. A net with no members is kept as an empty net.
bool read_nets(KvxStream& stream, Component& component, ErrorHandler& error) {
    const uint64_t count = stream.read_varint();
    if (stream.truncated(error) || !stream.check_count(count, 1, error)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t members = stream.read_varint();
        // Each member takes at least its flag, two name lengths and a repetition index.
        if (stream.truncated(error) || !stream.check_count(members, 4, error)) return false;
        VirtualNet net;
        for (uint64_t k = 0; k < members; ++k) {
            VirtualNetMember member;
            const bool has_reference = stream.read_byte() != 0;
            const uint64_t location = has_reference ? stream.read_varint() : 0;
            member.terminal = stream.read_string();
            member.repetition_index = stream.read_varint();
            member.port = stream.read_string();
            if (stream.truncated(error)) return false;
            // The reference is resolved after the member's remaining fields have been read and
            // checked for truncation. With the flag set it must exist; here there is no "none"
            // location as there is for connection ends.
            if (has_reference) {
                member.reference = read_required<Reference>(stream, location, "Reference", error);
                if (!member.reference) return false;
            }
            net.push_back(std::move(member));
        }
        component.virtual_nets.push_back(std::move(net));
    }
    return true;
}

// ---- JSON record ----

nlohmann::json model_to_json(Store& store, const std::shared_ptr<Model>& model, ErrorHandler& error) {
    // Without a hook the model becomes JSON null and the error is reported; the caller goes on
    // building its record, so the outcome has to be taken from `error`.
    auto writer = model_records().to_json;
    if (!writer) {
        error.error(models_not_saved);
        return nlohmann::json(nullptr);
    }
    return writer(store, model, error);
}

std::shared_ptr<Model> model_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    auto reader = model_records().from_json;
    if (!reader) {
        error.error(models_not_loaded);
        return nullptr;
    }
    return reader(store, value, error);
}

// [[layer, datatype], list], the list null when the layer holds nothing.
template <class T, class ToJson>
nlohmann::json layers_to_json(const std::map<Layer, std::vector<std::shared_ptr<T>>>& layers, ToJson to_json) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& [layer, list] : layers) {
        // Starts as null and not as an empty array: the first `push_back` turns it into an array,
        // so a layer without items stays null. `layers_from_json` still creates an entry for such
        // a layer, which the binary reader does not.
        nlohmann::json items(nullptr);
        for (const auto& item : list) items.push_back(to_json(item));
        result.push_back({nlohmann::json::array({layer.layer, layer.datatype}), std::move(items)});
    }
    return result;
}

// Reads layer entries; an entry is created even for a null list, and an entry met twice
// collects both lists. False at the first item that cannot be read.
template <class T, class FromJson>
bool layers_from_json(const nlohmann::json& entries, std::map<Layer, std::vector<std::shared_ptr<T>>>& layers,
                      const char* key, FromJson from_json) {
    for (const nlohmann::json& entry : entries) {
        const nlohmann::json& numbers = entry.at(0);
        auto& list = layers[Layer{json_to_uint32(numbers.at(0), key), json_to_uint32(numbers.at(1), key)}];
        // The callback has no way to end the iteration, so after a failed item this flag makes it
        // ignore the remaining ones, and the check after the loop gives up.
        bool read = true;
        for_each_json_item(entry.at(1), [&](const nlohmann::json& item) {
            if (!read) return;
            auto object = from_json(item);
            if (object)
                list.push_back(std::move(object));
            else
                read = false;
        });
        if (!read) return false;
    }
    return true;
}

// Produces an array of [name, value] pairs in the map's name order, not a JSON object. An empty
// map gives an empty array, and the ports array can take further pairs afterwards.
template <class T, class ToJson>
nlohmann::json named_to_json(const std::map<std::string, std::shared_ptr<T>>& map, ToJson to_json) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& [name, object] : map) result.push_back({name, to_json(object)});
    return result;
}

nlohmann::json endpoint_to_json(const VirtualEndpoint& end, uint64_t index) {
    return {{"reference", index}, {"port_name", end.port}, {"repetition_index", end.repetition_index}};
}

// The reference at the position `index` of a JSON record; empty (after reporting `what` with
// the index) when there is none.
std::shared_ptr<Reference> reference_at(const Component& component, const nlohmann::json& index_value,
                                        const char* what, ErrorHandler& error) {
    // Valid positions run from 0 to one less than the number of references loaded so far, so
    // `from_json` must have filled the reference list before it calls this. With three references,
    // 2 is accepted and 3 is reported with the index at the end of the message.
    const uint64_t index = index_value.get<uint64_t>();
    if (index >= component.references.size()) {
        error.error(what + std::to_string(index));
        return nullptr;
    }
    return component.references[index];
}

// The port of a component record's port entry: a specification named by text is the one the
// technology registers under that name.
std::shared_ptr<Port> port_from_json(const nlohmann::json& record, const Technology& technology, Store& store,
                                     ErrorHandler& error) {
    const nlohmann::json& spec_value = record.at("spec");
    std::shared_ptr<PortSpec> spec;
    if (spec_value.is_string()) {
        const std::string& name = spec_value.get_ref<const std::string&>();
        auto found = technology.ports.find(name);
        if (found == technology.ports.end() || !found->second) {
            error.error("Port spec '" + name + "' not found in technology.");
            return nullptr;
        }
        // Passes on the technology's own specification object, not a copy. `Component::to_json`
        // recognises registered specifications by pointer, so object identity decides whether a
        // name or a full record is written.
        spec = found->second;
    } else {
        spec = PortSpec::from_json(spec_value, store, error);
        if (!spec) return nullptr;
    }
    return Port::from_json_with_spec(record, std::move(spec), error);
}

}  // namespace

void Component::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Component>& component,
                          ErrorHandler& error) {
    const Component& c = *component;
    // The flag is held only for this pass, during which the nested calls write their own record
    // without starting a pass. For a shallow hierarchy the list is empty, and the components below
    // are written later, when the references are written.
    if (!writing_bottom_up) {
        FlagScope scope(writing_bottom_up);
        for (const auto& below : components_bottom_up(component)) {
            // Once these records exist, the references of the top component lead to components
            // already in the stream, so writing them does not descend the hierarchy. The first
            // failure ends the write before anything of the top record is put in `out`.
            stream.write_object(below, error);
            if (error.failed()) return;
        }
    }
    stream.write_base(out, c, component_version, error);
    write_string(out, c.name);
    write_varint(out, stream.write_object(c.technology, error));
    // Serves the three maps whose objects the stream can write by type. Models take a lambda of
    // their own, because their writer comes from the hook table and may be missing.
    auto locate = [&](const auto& object) { return stream.write_object(object, error); };
    write_named_locations(out, c.ports, locate);
    write_named_locations(out, c.ports3d, locate);
    write_named_locations(out, c.terminals, locate);
    write_named_locations(out, c.models,
                          [&](const std::shared_ptr<Model>& model) { return write_model(stream, model, error); });
    write_string(out, c.active_optical_model_name);
    write_string(out, c.active_electrical_model_name);
    write_layers(stream, out, c.structures, error);
    write_layers(stream, out, c.labels, error);
    write_list(stream, out, c.references, error);
    write_varint(out, c.virtual_connections.size());
    for (const VirtualConnection& connection : c.virtual_connections) {
        for (const VirtualEndpoint* end : {&connection.first, &connection.second}) {
            write_varint(out, stream.write_object(end->reference, error));
            write_string(out, end->port);
            write_varint(out, end->repetition_index);
        }
    }
    write_varint(out, c.virtual_nets.size());
    for (const VirtualNet& net : c.virtual_nets) {
        write_varint(out, net.size());
        for (const VirtualNetMember& member : net) {
            write_byte(out, member.reference ? 1 : 0);
            if (member.reference) write_varint(out, stream.write_object(member.reference, error));
            write_string(out, member.terminal);
            write_varint(out, member.repetition_index);
            write_string(out, member.port);
        }
    }
    // The parametric data is the last part and goes straight into this record behind a presence
    // byte, not into a record reached by location. `read_kvx` therefore reads it in place from the
    // current position.
    write_byte(out, c.parametric_data ? 1 : 0);
    if (c.parametric_data) c.parametric_data->write_kvx(out, stream, error);
}

std::shared_ptr<Component> Component::read_kvx(KvxStream& stream, ErrorHandler& error) {
    // Reading the earlier components moves the stream's input, so the position of this record is
    // saved first and sought again before its fields are read.
    if (!reading_in_file_order) {
        const uint64_t location = stream.input.tell();
        if (!read_components_before(stream, location, error)) return nullptr;
        stream.input.seek(location);
    }
    auto component = std::make_shared<Component>(std::string(), nullptr);
    Component& c = *component;
    if (!stream.read_base(ComponentTag, component_version, c.properties, error)) return nullptr;
    c.name = stream.read_string();
    c.technology = read_required_here<Technology>(stream, "Technology", error);
    if (!c.technology) return nullptr;
    // Terminals come without their structures (the layout lists those itself) and models
    // without changing the active names, which are read as stored.
    const Layer no_layer;
    // The name maps lie one after another in the record. The `||` chain runs them strictly in the
    // order `write_kvx` stored them and stops at the first one that fails; reordering the operands
    // would read one kind of object as another.
    if (!read_named(
            stream, [&](uint64_t at) { return read_required<Port>(stream, at, "Port", error); },
            [&](std::shared_ptr<Port> port, const std::string& name) { c.add_port(std::move(port), name); }, error) ||
        !read_named(
            stream, [&](uint64_t at) { return read_required<Port3D>(stream, at, "Port3D", error); },
            [&](std::shared_ptr<Port3D> port, const std::string& name) { c.add_port3d(std::move(port), name); },
            error) ||
        !read_named(
            stream, [&](uint64_t at) { return read_required<Terminal>(stream, at, "Terminal", error); },
            [&](std::shared_ptr<Terminal> terminal, const std::string& name) {
                c.add_terminal(std::move(terminal), name, false, no_layer);
            },
            error) ||
        !read_named(
            stream, [&](uint64_t at) { return read_model(stream, at, error); },
            [&](std::shared_ptr<Model> model, const std::string& name) {
                c.add_model(std::move(model), name, false, false);
            },
            error))
        return nullptr;
    c.active_optical_model_name = stream.read_string();
    c.active_electrical_model_name = stream.read_string();
    if (stream.truncated(error)) return nullptr;
    if (!read_layers(stream, c.structures, "Structure", error) || !read_layers(stream, c.labels, "Label", error) ||
        !read_references(stream, c, error) || !read_connections(stream, c, error))
        return nullptr;
    // Components of version 0 have no net section. Reading one anyway would take the presence byte
    // of the parametric data for the number of nets.
    if (stream.type_versions[ComponentTag] != 0 && !read_nets(stream, c, error)) return nullptr;
    const uint8_t has_parametric_data = stream.read_byte();
    if (stream.truncated(error)) return nullptr;
    if (has_parametric_data != 0) {
        // The prototype provides the reader for the concrete kind of data. It is needed only when
        // the record has such data, so components without any load even when no prototype is set.
        if (!config.parametric_data_prototype) {
            error.error(no_parametric_prototype);
            return nullptr;
        }
        c.parametric_data = config.parametric_data_prototype->read_kvx(stream, error);
        if (!c.parametric_data || stream.truncated(error)) return nullptr;
    }
    return component;
}

nlohmann::json Component::to_json(const Component& component, Store& store, ErrorHandler& error) {
    const Component& c = component;
    // The record names its technology by id; without one there is nothing to name.
    if (!c.technology) {
        error.error("Component '" + c.name + "' has no technology.");
        return nlohmann::json(nullptr);
    }
    nlohmann::json references = nlohmann::json::array();
    // An empty reference still takes up a slot as null, which keeps the array positions equal to
    // the list indices that connections and nets are written with.
    for (const auto& reference : c.references)
        references.push_back(reference ? Reference::to_json(*reference, store, error) : nlohmann::json());
    nlohmann::json structures = layers_to_json(
        c.structures, [&](const std::shared_ptr<Structure>& s) { return structure_to_json(store, s, error); });
    nlohmann::json labels = layers_to_json(c.labels, [&](const std::shared_ptr<Label>& label) {
        return label ? Label::to_json(*label, store, error) : nlohmann::json();
    });

    // A specification registered under several names is written under the greatest.
    std::unordered_map<const PortSpec*, const std::string*> spec_names;
    for (const auto& [name, spec] : c.technology->ports) spec_names[spec.get()] = &name;
    nlohmann::json ports = named_to_json(c.ports, [&](const std::shared_ptr<Port>& port) {
        if (!port) return nlohmann::json();
        nlohmann::json record = Port::to_json(*port, store, error);
        auto registered = spec_names.find(port->spec.get());
        // Replaces the whole specification record by its registered name, which `port_from_json`
        // looks up in the technology. `port->spec` is tested as well because an empty entry in the
        // technology's ports would put a null key into `spec_names`.
        if (port->spec && registered != spec_names.end()) record["spec"] = *registered->second;
        return record;
    });
    // Both kinds of port share one array, the 3D ones after the others. `from_json` tells them
    // apart by the type tag of the record, not by position.
    for (const auto& [name, port] : c.ports3d) ports.push_back({name, port3d_to_json(store, port, error)});
    nlohmann::json terminals = named_to_json(c.terminals, [&](const std::shared_ptr<Terminal>& terminal) {
        return terminal ? Terminal::to_json(*terminal, store, error) : nlohmann::json();
    });
    nlohmann::json models = named_to_json(
        c.models, [&](const std::shared_ptr<Model>& model) { return model_to_json(store, model, error); });

    // Connections and nets name references by position; one held twice takes the later one.
    std::unordered_map<const Reference*, uint64_t> positions;
    // Later indices overwrite earlier ones: a reference held at 1 and again at 4 is written as 4.
    // Both slots hold the same object, so the link survives.
    for (uint64_t i = 0; i < c.references.size(); ++i) positions[c.references[i].get()] = i;
    nlohmann::json connections = nlohmann::json::array();
    for (const VirtualConnection& connection : c.virtual_connections) {
        auto first = positions.find(connection.first.reference.get());
        auto second = positions.find(connection.second.reference.get());
        // A connection with an end whose reference is not in this component's list has no index to
        // be written with and is left out without an error. A net member in the same situation
        // makes the whole call fail, further down.
        if (first == positions.end() || second == positions.end()) continue;
        connections.push_back({endpoint_to_json(connection.first, first->second),
                               endpoint_to_json(connection.second, second->second)});
    }
    nlohmann::json nets = nlohmann::json::array();
    for (const VirtualNet& net : c.virtual_nets) {
        nlohmann::json members = nlohmann::json::array();
        for (const VirtualNetMember& member : net) {
            nlohmann::json item = {{"terminal_name", member.terminal}};
            if (member.reference) {
                auto found = positions.find(member.reference.get());
                if (found == positions.end()) {
                    error.error("A net references a Reference that is not present in component '" + c.name + "'.");
                    return nlohmann::json(nullptr);
                }
                // The repetition index is written only along with a reference, and the port name
                // only when it is not empty. The reader leaves the member's default value where a
                // key is absent.
                item["reference"] = found->second;
                item["repetition_index"] = member.repetition_index;
            }
            if (!member.port.empty()) item["port_name"] = member.port;
            members.push_back(std::move(item));
        }
        nets.push_back(std::move(members));
    }
    nlohmann::json parametric(nullptr);
    if (c.parametric_data && !c.parametric_data->to_json(parametric, store, error)) {
        error.error("Error serializing component parametric data.");
        return nlohmann::json(nullptr);
    }
    // References are embedded in full, while the technology is saved in the store and named here
    // by what `save_object` returns, which `from_json` reads back as its id.
    return {{"type", int(ComponentTag)},
            {"type_version", "0.0"},
            {"name", c.name},
            {"references", std::move(references)},
            {"structures", std::move(structures)},
            {"labels", std::move(labels)},
            {"ports", std::move(ports)},
            {"terminals", std::move(terminals)},
            {"virtual_connections", std::move(connections)},
            {"virtual_nets", std::move(nets)},
            {"models", std::move(models)},
            {"active_optical_model_name", c.active_optical_model_name},
            {"active_electrical_model_name", c.active_electrical_model_name},
            {"technology", store.save_object(c.technology, error)},
            {"parametric_data", std::move(parametric)},
            {"properties", Properties::to_json(c.properties)}};
}

// The technology is loaded first because ports may name their specification in it, and the
// references come before the connections and nets that index them. Missing members and wrong value
// types surface as exceptions of the JSON library, while failed lookups and nested reads return
// null.
std::shared_ptr<Component> Component::from_json(const nlohmann::json& value, Store& store, ErrorHandler& error) {
    if (!expect_json_type(value, ComponentTag, error)) return nullptr;
    std::string name = value.at("name").get<std::string>();
    const std::string technology_id = value.at("technology").get<std::string>();
    auto technology = store.load_object<Technology>(technology_id, true, "Technology", error);
    if (!technology) return nullptr;
    auto component = std::make_shared<Component>(std::move(name), technology);
    Component& c = *component;
    c.active_optical_model_name = value.at("active_optical_model_name").get<std::string>();
    c.active_electrical_model_name = value.at("active_electrical_model_name").get<std::string>();

    for (const nlohmann::json& item : json_array_member(value, "references")) {
        auto reference = Reference::from_json(item, store, error);
        if (!reference) return nullptr;
        c.references.push_back(std::move(reference));
    }
    if (!layers_from_json(json_array_member(value, "structures"), c.structures, "structures",
                          [&](const nlohmann::json& item) { return structure_from_json(store, item, error); }) ||
        !layers_from_json(json_array_member(value, "labels"), c.labels, "labels",
                          [&](const nlohmann::json& item) { return Label::from_json(item, store, error); }))
        return nullptr;
    for (const nlohmann::json& entry : json_array_member(value, "ports")) {
        std::string port_name = entry.at(0).get<std::string>();
        const nlohmann::json& record = entry.at(1);
        // The tag decides which reader and which map are used: anything not tagged as a plain port
        // is handed to the 3D port reader, which has to accept or refuse it.
        if (json_type_tag(record) == PortTag) {
            auto port = port_from_json(record, *technology, store, error);
            if (!port) return nullptr;
            c.add_port(std::move(port), port_name);
        } else {
            auto port = port3d_from_json(store, record, error);
            if (!port) return nullptr;
            c.add_port3d(std::move(port), port_name);
        }
    }
    for (const nlohmann::json& entry : json_array_member(value, "terminals")) {
        auto terminal = Terminal::from_json(entry.at(1), store, error);
        if (!terminal) return nullptr;
        // Assigned straight to the map, without `add_terminal`, so nothing else in the component
        // is touched. If a name occurs twice, the later entry replaces the earlier one.
        c.terminals[entry.at(0).get<std::string>()] = std::move(terminal);
    }
    for (const nlohmann::json& entry : json_array_member(value, "models")) {
        auto model = model_from_json(store, entry.at(1), error);
        if (!model) return nullptr;
        // Direct assignment leaves the active model names as they were read above.
        c.models[entry.at(0).get<std::string>()] = std::move(model);
    }
    static const char* const connection_index = "Virtual connection reference index out of range: ";
    for (const nlohmann::json& entry : json_array_member(value, "virtual_connections")) {
        VirtualConnection connection;
        // The entry is a pair with the first end at 0 and the second at 1. Both need a valid
        // reference index, so a connection read from JSON does not have an empty end.
        for (int k = 0; k < 2; ++k) {
            const nlohmann::json& end_value = entry.at(k);
            VirtualEndpoint& end = k == 0 ? connection.first : connection.second;
            end.reference = reference_at(c, end_value.at("reference"), connection_index, error);
            if (!end.reference) return nullptr;
            end.port = end_value.at("port_name").get<std::string>();
            end.repetition_index = end_value.at("repetition_index").get<uint64_t>();
        }
        c.virtual_connections.push_back(std::move(connection));
    }
    // Records written before virtual nets existed have no such member.
    if (value.contains("virtual_nets")) {
        for (const nlohmann::json& net_value : json_array_member(value, "virtual_nets")) {
            VirtualNet net;
            for (const nlohmann::json& member_value : net_value) {
                VirtualNetMember member;
                // A member without this key belongs to no reference and keeps an empty one; an
                // index that is present has to be in range.
                if (member_value.contains("reference")) {
                    member.reference =
                        reference_at(c, member_value.at("reference"), "Net reference index out of range: ", error);
                    if (!member.reference) return nullptr;
                }
                member.terminal = member_value.at("terminal_name").get<std::string>();
                if (member_value.contains("repetition_index"))
                    member.repetition_index = member_value.at("repetition_index").get<uint64_t>();
                if (member_value.contains("port_name")) member.port = member_value.at("port_name").get<std::string>();
                net.push_back(std::move(member));
            }
            c.virtual_nets.push_back(std::move(net));
        }
    }
    const nlohmann::json& parametric = value.at("parametric_data");
    if (!parametric.is_null()) {
        if (config.parametric_data_prototype)
            c.parametric_data = config.parametric_data_prototype->from_json(parametric, store, error);
        // Catches two cases at once: no prototype is set, or the prototype could not read the
        // value. Either way data present in the record is not dropped silently; the load fails.
        if (!c.parametric_data) {
            error.error("Error parsing component parametric data.");
            return nullptr;
        }
    }
    read_json_properties(value, c.properties, error);
    return component;
}

}  // namespace velt
