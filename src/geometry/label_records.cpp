/*
 * Stores labels in two formats, a compact binary record and a JSON object. The binary writer omits
 * fields that hold their default value and marks the others in a flag byte; the reader fills a
 * default-constructed label, so omitted fields keep the defaults of Label's members. Writer and
 * reader must therefore agree on those defaults and on the order of the fields.
 */
#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "base/type_tag.h"
#include "geometry/label.h"
#include "geometry/point_records.h"
#include "geometry/shape_support.h"

namespace velt {

namespace {

// Top-level labels of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<Label> label_loader(LabelTag);
constexpr uint8_t label_version = 0;

// The first three flags announce fields that follow the text; IsReflected is itself the value and
// adds no bytes. A mirrored label at (0, 0) turned by 90 degrees gets 2 | 8 = 10 and, of these
// fields, stores only the rotation.
enum LabelFlags : uint8_t {
    HasOrigin = 1,
    HasRotation = 2,
    HasScaling = 4,
    IsReflected = 8,
};
}  // namespace

void Label::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Label>& label,
                      ErrorHandler& error) {
    stream.write_base(out, *label, label_version, error);
    const Label& l = *label;
    uint8_t flags = 0;
    if (l.origin[0] != 0 || l.origin[1] != 0) flags |= HasOrigin;
    if (l.rotation != 0.0) flags |= HasRotation;
    if (l.scaling != 1.0) flags |= HasScaling;
    if (l.x_reflection) flags |= IsReflected;
    write_byte(out, flags);
    // Capped to what the length field can hold, so the prefix matches the bytes appended.
    uint32_t length = l.text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(l.text.size());
    write_varint32(out, length);
    out.append(l.text.data(), length);
    if (flags & HasOrigin) {
        write_signed_varint(out, l.origin[0]);
        write_signed_varint(out, l.origin[1]);
    }
    if (flags & HasRotation) write_double(out, l.rotation);
    if (flags & HasScaling) write_double(out, l.scaling);
    // Only the low byte is kept, so codes 0 to 255 survive and -1 comes back as 255, which names
    // no anchor.
    write_byte(out, static_cast<uint8_t>(l.anchor & 0xFF));
}

std::shared_ptr<Label> Label::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto label = std::make_shared<Label>();
    std::shared_ptr<Properties> properties;
    if (!stream.read_base(LabelTag, label_version, properties, error)) return nullptr;
    uint8_t flags = stream.read_byte();
    uint32_t length = static_cast<uint32_t>(stream.read_varint());
    label->text = stream.input.read_bytes(length);
    if (flags & HasOrigin) {
        label->origin[0] = stream.read_signed_varint();
        label->origin[1] = stream.read_signed_varint();
    }
    if (flags & HasRotation) label->rotation = stream.read_double();
    if (flags & HasScaling) label->scaling = stream.read_double();
    label->x_reflection = (flags & IsReflected) != 0;
    label->anchor = stream.read_byte();
    // The reads above are checked together here, before the label can leave the function.
    if (stream.truncated(error) || !finite_factors({label->rotation, label->scaling}, error)) return nullptr;
    label->properties = std::move(properties);
    return label;
}

nlohmann::json Label::to_json(const Label& label, Store&, ErrorHandler&) {
    const char* name = anchor_name(label.anchor);
    // A code without a name is written as NW, which is also what the reader falls back to.
    return {{"anchor", *name ? name : "NW"},
            {"origin", nlohmann::json::array({label.origin[0], label.origin[1]})},
            {"properties", Properties::to_json(label.properties)},
            {"rotation", label.rotation},
            {"scaling", label.scaling},
            {"text", label.text},
            {"type", int(LabelTag)},
            {"type_version", "0.0"},
            {"x_reflection", label.x_reflection ? 1 : 0}};
}

std::shared_ptr<Label> Label::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    if (!expect_json_type(value, LabelTag, error)) return nullptr;
    auto label = std::make_shared<Label>();
    // at() throws when a key is missing, so that case does not go through the error handler.
    label->text = value.at("text").get<std::string>();
    label->origin = json_to_int_pair(value.at("origin"));
    label->rotation = json_to_double(value.at("rotation"));
    label->scaling = json_to_double(value.at("scaling"));
    if (!finite_factors({label->rotation, label->scaling}, error)) return nullptr;
    const nlohmann::json& anchor = value.at("anchor");
    label->anchor = anchor.is_string() ? anchor_from_name(anchor.get_ref<const std::string&>()) : AnchorNW;
    label->x_reflection = bool_from_json(value.at("x_reflection"));
    read_json_properties(value, label->properties, error);
    return label;
}

}  // namespace velt
