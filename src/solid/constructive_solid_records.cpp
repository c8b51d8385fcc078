/*
 * Stores a solid made of two operand sets in the binary stream and in JSON, and rebuilds it from
 * either. In the stream the operands are objects of their own and the record holds their
 * locations; in JSON they are embedded, so writing and reading recurse through the operands. Both
 * readers return null as soon as an operand or the medium fails to load, so a partly read solid is
 * not handed out. Properties are attached after construction, because the constructor does not
 * take them.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/nesting.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "solid/structure3d.h"

namespace velt {

namespace {

[[maybe_unused]] const TopLevelLoader<ConstructiveSolid> constructive_solid_loader(ConstructiveSolidTag);
// Passed to both write_head and read_head, so writer and reader agree on the record layout.
constexpr uint8_t constructive_solid_version = 0;

// Nested operands read from JSON, on this thread; bounded like the records of a native stream.
thread_local int json_depth = 0;

// Counts one level of JSON nesting for its lifetime. The constructor tests the depth before
// raising it and raises it even when the test fails, so the destructor's decrement is balanced on
// the refusing path too.
struct DepthGuard {
    bool ok;
    DepthGuard() : ok(json_depth < KvxStream::max_read_depth) { ++json_depth; }
    ~DepthGuard() { --json_depth; }
};

// Writes the number of members, then one location for each; write_object supplies the location.
void write_members(KvxStream& stream, ByteBuffer& out, const SolidSet& set, ErrorHandler& error) {
    write_varint(out, set.size());
    for (const auto& member : set) write_varint(out, stream.write_object(member, error));
}

// The callback returns false for a member that cannot be loaded, which makes the whole set fail.
bool read_members(KvxStream& stream, SolidSet& set, ErrorHandler& error) {
    return read_locations(
        stream,
        [&](uint64_t location) {
            std::shared_ptr<Structure3D> member = read_required<Structure3D>(stream, location, "Structure3D", error);
            if (!member) return false;
            set.insert(std::move(member));
            return true;
        },
        error);
}

nlohmann::json members_to_json(const SolidSet& set, Store& store, ErrorHandler& error) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& member : set) items.push_back(structure3d_to_json(store, member, error));
    return items;
}

// A null value stands for an empty set. Any other value that is not an array makes get_ref throw.
bool members_from_json(const nlohmann::json& items, SolidSet& set, Store& store, ErrorHandler& error) {
    if (items.is_null()) return true;
    for (const nlohmann::json& item : items.get_ref<const nlohmann::json::array_t&>()) {
        std::shared_ptr<Structure3D> member = Structure3D::from_json(item, store, error);
        if (!member) return false;
        set.insert(std::move(member));
    }
    return true;
}

// The inverse of operation_symbol for "*", "-" and "^"; "+", unknown text and values that are not
// strings give 0, the union.
int32_t operation_from_json(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "*") return 1;
        if (text == "-") return 2;
        if (text == "^") return 3;
    }
    return 0;
}

}  // namespace

// The order of fields is head, first set, second set, operation byte, and read_kvx must take them
// in the same order. The sets cannot be swapped, since a difference depends on which operand comes
// first.
void ConstructiveSolid::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<ConstructiveSolid>& solid,
                                  ErrorHandler& error) {
    write_head(stream, out, *solid, constructive_solid_version, error);
    write_members(stream, out, solid->operand1, error);
    write_members(stream, out, solid->operand2, error);
    write_byte(out, static_cast<uint8_t>(solid->operation));
}

std::shared_ptr<ConstructiveSolid> ConstructiveSolid::read_kvx(KvxStream& stream, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    std::shared_ptr<Medium> medium = read_head(stream, ConstructiveSolidTag, constructive_solid_version, properties, error);
    if (!medium) return nullptr;
    SolidSet first, second;
    if (!read_members(stream, first, error) || !read_members(stream, second, error)) return nullptr;
    const uint8_t operation = stream.read_byte();
    // Checked after the last read and before anything is built, so that no solid is made from a
    // record that ended early.
    if (stream.truncated(error)) return nullptr;
    auto solid = std::make_shared<ConstructiveSolid>(std::move(first), std::move(second), operation, std::move(medium));
    solid->properties = std::move(properties);
    return solid;
}

nlohmann::json ConstructiveSolid::to_json(const ConstructiveSolid& solid, Store& store, ErrorHandler& error) {
    // Operands are embedded, so the text nests as deeply as the solid; its reader takes no more.
    const NestingLevel level;
    // A solid nested too deeply is reported and becomes null within its parent's operands.
    if (!level.ok) {
        error.error(nesting_message("Solid"));
        return nlohmann::json(nullptr);
    }
    // The symbol is '\0' for an operation outside 0..3; the record then carries '+'.
    const char symbol = solid.operation_symbol();
    nlohmann::json operands = nlohmann::json::array();
    operands.push_back(members_to_json(solid.operand1, store, error));
    operands.push_back(members_to_json(solid.operand2, store, error));
    return {{"type", int(ConstructiveSolidTag)},
            {"type_version", "0.0"},
            {"operands", std::move(operands)},
            {"operation", std::string(1, symbol ? symbol : '+')},
            {"medium", solid.medium ? medium_to_json(store, solid.medium, error) : nlohmann::json(nullptr)},
            {"properties", Properties::to_json(solid.properties)}};
}

std::shared_ptr<ConstructiveSolid> ConstructiveSolid::from_json(const nlohmann::json& value, Store& store,
                                                                ErrorHandler& error) {
    if (!expect_json_type(value, ConstructiveSolidTag, error)) return nullptr;
    // Held until the return, so it covers the recursion through members_from_json into the
    // operands' own from_json.
    DepthGuard depth;
    if (!depth.ok) {
        error.error("Records nested too deeply: invalid or corrupted file.");
        return nullptr;
    }
    // A missing key or array entry makes at() throw instead of returning null.
    const nlohmann::json& operands = value.at("operands");
    SolidSet first, second;
    if (!members_from_json(operands.at(0), first, store, error) ||
        !members_from_json(operands.at(1), second, store, error))
        return nullptr;
    std::shared_ptr<Medium> medium = medium_from_json(store, value.at("medium"), error);
    if (!medium) return nullptr;
    auto solid = std::make_shared<ConstructiveSolid>(std::move(first), std::move(second),
                                                     operation_from_json(value.at("operation")), std::move(medium));
    read_json_properties(value, solid->properties, error);
    return solid;
}

}  // namespace velt
