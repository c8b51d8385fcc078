#include <string>
#include <vector>

#include "base/json_records.h"
#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/store.h"
#include "geometry/point_records.h"
#include "technology/json_numbers.h"
#include "technology/mask_body_reader.h"
#include "technology/mask_spec.h"

namespace velt {

namespace {
constexpr uint8_t mask_spec_version = 0;

const char* const too_deep = "MaskSpec nested too deeply: invalid or corrupted file.";

// Texts of the two enumerations of the JSON body; a value outside a table writes its first
// text, a text outside it reads as 0.
const char* const mask_type_texts[] = {"boolean", "layer"};
const char* const operation_texts[] = {"+", "*", "-", "^"};

template <size_t N>
const char* text_of(const char* const (&table)[N], uint32_t value) {
    return value < N ? table[value] : table[0];
}

template <size_t N>
uint32_t value_of(const char* const (&table)[N], const std::string& text) {
    for (uint32_t i = 0; i < N; ++i)
        if (text == table[i]) return i;
    return 0;
}

void write_body(ByteBuffer& out, const MaskSpec& mask) {
    const bool translated = mask.translation[0] != 0 || mask.translation[1] != 0;
    write_byte(out, (mask.dilation != 0 ? MaskFlagDilation : 0) | (translated ? MaskFlagTranslation : 0));
    write_byte(out, static_cast<uint8_t>(mask.mask_type));
    if (mask.dilation != 0) write_signed_varint(out, mask.dilation);
    if (translated) {
        write_signed_varint(out, mask.translation[0]);
        write_signed_varint(out, mask.translation[1]);
    }
    if (mask.is_layer()) {
        write_varint32(out, mask.layer.layer);
        write_varint32(out, mask.layer.datatype);
        return;
    }
    write_byte(out, static_cast<uint8_t>(mask.operation));
    for (const auto* list : {&mask.operands0, &mask.operands1}) {
        write_varint(out, list->size());
        for (const MaskSpec& member : *list) write_body(out, member);
    }
}

// One body and, recursively, its operands. A damaged body reports and stops the stream (its
// failed flag ends every loop above); a body of unknown kind or operation reports and reads on.
MaskSpec read_body(KvxStream& stream, int depth, ErrorHandler& error) {
    if (depth > max_mask_depth) {
        error.error(too_deep);
        stream.input.set_failed();
        return MaskSpec();
    }
    return read_mask_body_with(stream, error, [&](std::vector<MaskSpec>& list) {
        uint64_t count = stream.read_varint();
        // A body takes at least its flags and kind bytes.
        if (stream.input.failed() || !stream.check_count(count, 2, error)) return false;
        list.reserve(count);
        for (uint64_t i = 0; i < count && !stream.input.failed(); ++i)
            list.push_back(read_body(stream, depth + 1, error));
        return !stream.input.failed();
    });
}

nlohmann::json body_to_json(const MaskSpec& mask) {
    auto list_json = [](const std::vector<MaskSpec>& list) {
        nlohmann::json result = nlohmann::json::array();
        for (const MaskSpec& member : list) result.push_back(body_to_json(member));
        return result;
    };
    return {{"mask_type", text_of(mask_type_texts, mask.mask_type)},
            {"layer", {mask.layer.layer, mask.layer.datatype}},
            {"operation", text_of(operation_texts, mask.operation)},
            {"operands0", list_json(mask.operands0)},
            {"operands1", list_json(mask.operands1)},
            {"dilation", mask.dilation},
            {"translation", {mask.translation[0], mask.translation[1]}}};
}

// Fills `mask` from a body and normalises it, so that a mask read from a document means what
// the same mask means when built or read from a native file. False after reporting a body
// nested too deeply.
bool body_from_json(MaskSpec& mask, const nlohmann::json& body, int depth, ErrorHandler& error) {
    if (depth > max_mask_depth) {
        error.error(too_deep);
        return false;
    }
    mask.mask_type = value_of(mask_type_texts, body.at("mask_type").get<std::string>());
    const nlohmann::json& layer = body.at("layer");
    mask.layer = Layer{json_to_uint32(layer.at(0), "layer"), json_to_uint32(layer.at(1), "layer")};
    mask.operation = value_of(operation_texts, body.at("operation").get<std::string>());
    for (auto [key, list] : {std::pair{"operands0", &mask.operands0}, std::pair{"operands1", &mask.operands1}}) {
        for (const nlohmann::json& item : json_array_member(body, key)) {
            list->emplace_back();
            if (!body_from_json(list->back(), item, depth + 1, error)) return false;
        }
    }
    mask.dilation = json_to_int64(body.at("dilation"));
    const nlohmann::json& translation = body.at("translation");
    mask.translation = {json_to_int64(translation.at(0)), json_to_int64(translation.at(1))};
    mask.normalize();
    return true;
}

}  // namespace

void MaskSpec::write_kvx(KvxStream& stream, ByteBuffer& out, const std::shared_ptr<MaskSpec>& mask,
                         ErrorHandler& error) {
    stream.write_base(out, *mask, mask_spec_version, error);
    write_body(out, *mask);
}

std::shared_ptr<MaskSpec> MaskSpec::read_kvx(KvxStream& stream, ErrorHandler& error) {
    auto mask = std::make_shared<MaskSpec>();
    if (!stream.read_base(MaskSpecTag, mask_spec_version, mask->properties, error)) return nullptr;
    MaskSpec body = read_body(stream, 0, error);
    if (stream.truncated(error)) return nullptr;
    std::shared_ptr<Properties> properties = std::move(mask->properties);
    mask->swap_contents(body);
    mask->properties = std::move(properties);
    return mask;
}

nlohmann::json MaskSpec::to_json(const MaskSpec& mask, Store&, ErrorHandler&) {
    nlohmann::json value = body_to_json(mask);
    value["type"] = int(MaskSpecTag);
    value["type_version"] = "0.0";
    value["properties"] = Properties::to_json(mask.properties);
    return value;
}

std::shared_ptr<MaskSpec> MaskSpec::from_json(const nlohmann::json& value, Store&, ErrorHandler& error) {
    if (!expect_json_type(value, MaskSpecTag, error)) return nullptr;
    auto mask = std::make_shared<MaskSpec>();
    if (!body_from_json(*mask, value, 0, error)) return nullptr;
    read_json_properties(value, mask->properties, error);
    return mask;
}

namespace {
// Top-level masks of a store document load through this loader.
[[maybe_unused]] const TopLevelLoader<MaskSpec> mask_spec_loader(MaskSpecTag);
}  // namespace

}  // namespace velt
