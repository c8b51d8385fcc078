/*
 * Checks port specifications, which hold layer profiles across a window and an optional electrical
 * part, in comparison, text, JSON, native records, cloning and profile geometry. Small builders
 * make a specification in user units, and the tests change one thing and look at the effect. JSON
 * goes through `to_json` and `from_json`; native data goes either as a bare record through
 * `record_bytes` and `read_record`, which lets tests damage single bytes, or as a whole stream
 * through `kvx_round_trip`. Many expectations rest on the profile map being sorted by key as text,
 * which places index 10 before index 2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "../hex_text.h"
#include "base/properties.h"
#include "core/copy_context.h"
#include "core/interpolator.h"
#include "record_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"
#include "technology/port_spec.h"

namespace test_port_spec {

using namespace velt;
using test_support::hex;
using test_support::RecordStream;

namespace {

// Stored coordinates are integers with 100000 steps to one user unit, so -8 becomes -800000.
// Rounding matters because a decimal such as 0.45 has no exact double, and cutting could land one
// step off.
int64_t db(double user) { return std::llround(user * 1e5); }

PathProfile profile(double width, double offset, uint32_t layer, uint32_t datatype = 0) {
    return PathProfile{db(width), db(offset), Layer{layer, datatype}};
}

// Gives each profile the key that belongs to its index, which makes the specification unnamed:
// `named()` is false, the text form is a list and JSON leaves out the names.
PortSpec positional(std::vector<PathProfile> profiles, double width = 1.5) {
    PortSpec spec;
    spec.width = db(width);
    for (size_t i = 0; i < profiles.size(); ++i) spec.path_profiles.emplace(PortSpec::positional_key(i), profiles[i]);
    return spec;
}

// Two samples, at 1e9 and 2e9, with the values `value` and `value + 1`. Each call makes a new
// object, so two results for the same value are equal in content but not in identity.
std::shared_ptr<Interpolator> impedance(double value) {
    auto result = std::make_shared<Interpolator>();
    result->x.resize(1, 2);
    result->x << 1e9, 2e9;
    result->y.push_back(InterpolatorValue{{value, value + 1}, true});
    return result;
}

// Fills the optional parts as well as the plain fields, so a field that gets lost in a round trip
// or a comparison shows up. Each call builds a new specification with its own electrical part,
// impedance and properties, so a test may change the result freely.
std::shared_ptr<PortSpec> electrical_spec() {
    auto spec = std::make_shared<PortSpec>(positional({profile(10, 0, 5), profile(2, -8, 5)}, 20));
    spec->description = "CPW";
    spec->limits = {db(-1), db(3)};
    spec->default_radius = db(25);
    spec->added_solver_modes = 2;
    spec->polarization = PolarizationTM;
    spec->target_neff = 2.25;
    spec->electrical_spec = std::make_shared<ElectricalSpec>();
    spec->electrical_spec->voltage_path = {{db(-8), 0}, {0, 0}};
    spec->electrical_spec->current_path = {{db(-6), db(-1)}, {db(6), db(-1)}, {db(6), db(1)}};
    spec->electrical_spec->impedance = impedance(50);
    spec->ensure_properties().entries["k"] = {std::string("v")};
    return spec;
}

// Twelve unnamed profiles whose widths tell their index.
PortSpec twelve() {
    std::vector<PathProfile> profiles;
    for (int i = 0; i < 12; ++i) profiles.push_back(profile(i + 1, 0, 1));
    return positional(profiles);
}

// A write error fails the calling test but does not stop it; the value is returned all the same.
nlohmann::json to_json(const PortSpec& spec) {
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json value = PortSpec::to_json(spec, store, error);
    EXPECT_EQ(error.level, 0) << error.message;
    return value;
}

// The caller passes the handler because some tests expect an error on it. Damaged input may also
// leave through an exception.
std::shared_ptr<PortSpec> from_json(const nlohmann::json& value, ErrorHandler& error) {
    StoreDocument store(error);
    return PortSpec::from_json(value, store, error);
}

// Writes the specification into a closed in-memory stream and reads it back.
std::shared_ptr<PortSpec> kvx_round_trip(const std::shared_ptr<PortSpec>& spec, ErrorHandler& error) {
    KvxContainer writer(error);
    uint64_t location = writer.write_object(spec, error, true);
    // Closing comes before the reader is built, as the reader is given the finished bytes.
    writer.close(error);
    KvxContainer reader(writer.bytes(), error);
    return reader.read_object<PortSpec>(location, error, true, "PortSpec");
}

// Returns one record alone, without the stream around it, so that tests can address its bytes by
// position. The writer takes a shared pointer, hence the copy of `spec`. The local handler is not
// looked at.
std::string record_bytes(const PortSpec& spec) {
    RecordStream writer(AbstractKvxStream::Write);
    ByteBuffer out;
    ErrorHandler error;
    PortSpec::write_kvx(writer, out, std::make_shared<PortSpec>(spec), error);
    return out;
}

// Reads one bare record from its first byte. A null result goes together with an error on the
// handler in the damaged cases below.
std::shared_ptr<PortSpec> read_record(const std::string& bytes, ErrorHandler& error) {
    RecordStream stream(bytes);
    return PortSpec::read_kvx(stream, error);
}

}  // namespace

TEST(PortSpec, Equality) {
    // Holds the function itself, so each `base()` call builds a new specification and no case sees
    // the changes of another.
    auto base = electrical_spec;
    struct Case {
        const char* name;
        std::function<void(PortSpec&)> change;
        // The expected answer when the changed specification is compared with an unchanged one, in
        // both directions.
        bool equal;
    };
    const std::vector<Case> cases = {
        {"description", [](PortSpec& s) { s.description = "other"; }, true},
        {"properties", [](PortSpec& s) { s.properties.reset(); }, true},
        {"target_neff NaN", [](PortSpec& s) { s.target_neff = std::nan(""); }, false},
        {"width", [](PortSpec& s) { s.width += 1; }, false},
        {"lower limit", [](PortSpec& s) { s.limits[0] += 1; }, false},
        {"upper limit", [](PortSpec& s) { s.limits[1] += 1; }, false},
        {"default_radius", [](PortSpec& s) { s.default_radius = 0; }, false},
        {"num_modes", [](PortSpec& s) { s.num_modes = 2; }, false},
        {"added_solver_modes", [](PortSpec& s) { s.added_solver_modes = 0; }, false},
        {"polarization", [](PortSpec& s) { s.polarization = PolarizationTE; }, false},
        {"profile key", [](PortSpec& s) {
             // Takes the map node out to change its key, so the profile itself stays as it was and
             // only the name differs.
             auto node = s.path_profiles.extract(PortSpec::positional_key(1));
             node.key() = "named";
             s.path_profiles.insert(std::move(node));
         }, false},
        {"profile offset", [](PortSpec& s) { s.path_profiles.begin()->second.offset += 1; }, false},
        {"profile datatype", [](PortSpec& s) { s.path_profiles.begin()->second.layer.datatype = 1; }, false},
        {"profile count", [](PortSpec& s) { s.path_profiles.erase(s.path_profiles.begin()); }, false},
        {"no electrical part", [](PortSpec& s) { s.electrical_spec.reset(); }, false},
        {"voltage path", [](PortSpec& s) { s.electrical_spec->voltage_path[1][1] = 1; }, false},
        {"current path length", [](PortSpec& s) { s.electrical_spec->current_path.pop_back(); }, false},
        {"equal impedance", [](PortSpec& s) { s.electrical_spec->impedance = impedance(50); }, true},
        {"other impedance", [](PortSpec& s) { s.electrical_spec->impedance = impedance(75); }, false},
        {"no impedance", [](PortSpec& s) { s.electrical_spec->impedance.reset(); }, false},
    };
    for (const Case& c : cases) {
        auto a = base();
        auto b = base();
        // Sharing the impedance leaves the change as the only difference. The case "equal
        // impedance" then puts a separate object with the same samples in its place, which must
        // still compare equal.
        b->electrical_spec->impedance = a->electrical_spec->impedance;  // the same object
        c.change(*b);
        EXPECT_EQ(*a == *b, c.equal) << c.name;
        EXPECT_EQ(*b == *a, c.equal) << c.name;
    }
    auto a = base();
    auto b = base();
    a->electrical_spec->impedance.reset();
    b->electrical_spec->impedance.reset();
    EXPECT_TRUE(*a == *b);
    a->target_neff = std::nan("");
    // NaN differs from NaN when two objects are compared field by field, so this holds only
    // because comparing an object with itself is settled by identity.
    EXPECT_TRUE(*a == *a);  // the same object
    PortSpec zero, close, apart;
    // The index is compared with a tolerance and a strict limit: a difference of 9e-17 from 0
    // still counts as equal, while 1e-16 no longer does.
    close.target_neff = 9e-17;
    apart.target_neff = 1e-16;
    EXPECT_TRUE(zero == close);
    EXPECT_FALSE(zero == apart);
}

TEST(PortSpec, TextForms) {
    PortSpec strip = positional({profile(0.45, 0, 1), profile(3, 0, 1, 2)});
    strip.description = "Strip";
    strip.limits = {db(-0.5), db(0.75)};
    // Coordinates are printed in user units again, so the stored 45000 appears as 0.45. Each
    // profile reads as width, offset, then layer and datatype.
    EXPECT_EQ(strip.to_string(true),
              "PortSpec(description=\"Strip\", width=1.5, limits=(-0.5, 0.75), num_modes=1, added_solver_modes=0, "
              "polarization=\"\", target_neff=0, default_radius=0, path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, 2))])");
    EXPECT_EQ(strip.to_string(false), "PortSpec \"Strip\"");

    PortSpec named;
    // Quotes inside the description are printed as they are, without escapes.
    named.description = "a \"b\"";
    named.polarization = PolarizationTE;
    // Printed with six significant digits, which gives 1.23457.
    named.target_neff = 1.23456789;
    // An empty string is a name like any other, so this specification prints its profiles in
    // braces with keys.
    named.path_profiles.emplace("", profile(1, 0.5, 2));
    named.path_profiles.emplace("core", profile(0.5, 0, 1));
    EXPECT_EQ(named.to_string(true),
              "PortSpec(description=\"a \"b\"\", width=0, limits=(0, 0), num_modes=1, added_solver_modes=0, "
              "polarization=\"TE\", target_neff=1.23457, default_radius=0, "
              "path_profiles={\"\": (1, 0.5, (2, 0)), \"core\": (0.5, 0, (1, 0))})");
    // A number that stands for no known polarization prints as an empty string and is not an
    // error.
    named.polarization = 7;
    EXPECT_NE(named.to_string(true).find("polarization=\"\""), std::string::npos);

    auto electrical = electrical_spec();
    // Without the impedance the record's text ends in a fixed "None", so the whole tail can be
    // compared literally.
    electrical->electrical_spec->impedance.reset();
    std::string repr = electrical->to_string(true);
    EXPECT_NE(repr.find("path_profiles=[(10, 0, (5, 0)), (2, -8, (5, 0))], voltage_path=[(-8, 0), (0, 0)], "
                        "current_path=[(-6, -1), (6, -1), (6, 1)], impedance=None)"),
              std::string::npos)
        << repr;
    EXPECT_EQ(electrical->to_string(false), "Electrical PortSpec \"CPW\"");
    electrical->electrical_spec->impedance = impedance(50);
    EXPECT_NE(electrical->to_string(true).find("impedance=" + impedance(50)->to_string(true) + ")"), std::string::npos);
    EXPECT_NE(PortSpec().to_string(true).find("path_profiles=[])"), std::string::npos);

    // Twelve positional profiles print in key order: index 10 and 11 right after 1.
    std::string text = twelve().to_string(true);
    EXPECT_NE(text.find("path_profiles=[(1, 0, (1, 0)), (2, 0, (1, 0)), (11, 0, (1, 0)), (12, 0, (1, 0)), "
                        "(3, 0, (1, 0))"),
              std::string::npos)
        << text;
}

TEST(PortSpec, JsonForms) {
    // Positional profiles in index order, without names.
    nlohmann::json value = nlohmann::json::parse(to_json(twelve()).dump());
    // The value was dumped and parsed again, so the checks see what a reader of the text would
    // see.
    ASSERT_TRUE(value["type"].is_number_integer());
    EXPECT_EQ(value["type"], 10);
    std::set<std::string> keys;
    for (const auto& item : value.items()) keys.insert(item.key());
    // Compares the complete key set, so a key that is added or lost fails the test. Parts that are
    // absent keep their key and hold null.
    EXPECT_EQ(keys, (std::set<std::string>{"type", "type_version", "description", "width", "limits",
                                           "default_radius", "num_modes", "added_solver_modes", "polarization",
                                           "target_neff", "path_profiles", "electrical_spec", "properties"}));
    ASSERT_EQ(value["path_profiles"].size(), 12u);
    // With the names left out, the place in the array is all that carries the index. The writer
    // therefore has to undo the key order of the map: widths must run 1, 2, 3 and so on, not 1, 2,
    // 11, 12, 3 as in the text form.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(value["path_profiles"][i]["width"], db(i + 1)) << i;
        EXPECT_FALSE(value["path_profiles"][i].contains("name"));
    }
    EXPECT_TRUE(value["electrical_spec"].is_null());
    EXPECT_TRUE(value["properties"].is_null());
    EXPECT_EQ(value["polarization"], "");

    // Named profiles carry their names, the empty one included.
    PortSpec named;
    named.path_profiles.emplace("", profile(1, 0, 1));
    nlohmann::json named_value = to_json(named);
    EXPECT_EQ(named_value["path_profiles"][0]["name"], "");
    EXPECT_EQ(to_json(PortSpec())["path_profiles"], nlohmann::json::array());

    auto electrical = electrical_spec();
    nlohmann::json e = to_json(*electrical);
    EXPECT_EQ(e["polarization"], "TM");
    // Paths are stored in integer steps: -8 user units become -800000.
    EXPECT_EQ(e["electrical_spec"]["voltage_path"], nlohmann::json::parse("[[-800000, 0], [0, 0]]"));
    EXPECT_EQ(e["electrical_spec"]["impedance"]["type"], 32);
    electrical->electrical_spec->impedance.reset();
    EXPECT_TRUE(to_json(*electrical)["electrical_spec"]["impedance"].is_null());
}

TEST(PortSpec, JsonRoundTrips) {
    std::vector<std::shared_ptr<PortSpec>> specs = {std::make_shared<PortSpec>(twelve()), electrical_spec()};
    auto named = std::make_shared<PortSpec>();
    named->path_profiles.emplace("clad", profile(3, 0, 2));
    named->path_profiles.emplace("core", profile(0.5, 0.1, 1));
    specs.push_back(named);
    for (const auto& spec : specs) {
        ErrorHandler error;
        auto back = from_json(nlohmann::json::parse(to_json(*spec).dump()), error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_TRUE(*back == *spec) << spec->to_string(true);
        // Equality ignores the description and the properties, so both need checks of their own.
        EXPECT_EQ(back->description, spec->description);
        EXPECT_EQ(back->path_profiles.begin()->first, spec->path_profiles.begin()->first);
        EXPECT_EQ(static_cast<bool>(back->properties), static_cast<bool>(spec->properties));
    }
}

TEST(PortSpec, JsonReadingRules) {
    nlohmann::json value = to_json(PortSpec());
    // Only the exact spelling is recognised. Lower case reads as polarization 0, without an error.
    value["polarization"] = "te";
    value["path_profiles"] = nlohmann::json::parse(
        R"([{"width": 1, "offset": 2, "layer": [3, 4]}, {"name": "x", "width": 5, "offset": 6, "layer": [7, 8]},
            {"width": 1.9, "offset": -2.9, "layer": [3.7, 4]}])");
    ErrorHandler error;
    auto spec = from_json(value, error);
    ASSERT_TRUE(spec) << error.message;
    EXPECT_EQ(spec->polarization, 0u);
    ASSERT_EQ(spec->path_profiles.size(), 3u);
    // The first entry decides for the whole array. It has no name, so the "x" of the second entry
    // is ignored and all three get positional keys.
    EXPECT_FALSE(spec->named());
    // Fractions are cut toward zero: -2.9 becomes -2 where rounding would give -3, and the layer
    // number 3.7 becomes 3.
    EXPECT_EQ(spec->path_profiles.at(PortSpec::positional_key(2)).offset, -2);
    EXPECT_EQ(spec->path_profiles.at(PortSpec::positional_key(2)).layer, (Layer{3, 4}));

    // An object's values in key order, first name wins; null gives no profiles.
    value["path_profiles"] = nlohmann::json::parse(
        R"({"b": {"name": "k", "width": 2, "offset": 0, "layer": [1, 0]},
            "a": {"name": "k", "width": 1, "offset": 0, "layer": [1, 0]}})");
    value["polarization"] = "TM";
    spec = from_json(value, error);
    ASSERT_TRUE(spec);
    // "a" comes before "b" in key order although the text lists it second. Its profile takes the
    // name "k" with width 1, and the later one with width 2 is left out.
    EXPECT_EQ(spec->path_profiles.at("k").width, 1);
    EXPECT_EQ(spec->polarization, 2u);
    value["path_profiles"] = nullptr;
    EXPECT_TRUE(from_json(value, error)->path_profiles.empty());
    EXPECT_EQ(error.level, 0) << error.message;

    // The type is checked on reading, and a mismatch is reported on the handler instead of being
    // thrown.
    value["type"] = 20;
    EXPECT_FALSE(from_json(value, error));
    EXPECT_EQ(error.message, "Expected type 'PortSpec', found 'Port'.");
}

TEST(PortSpec, DamagedJsonThrows) {
    // Starts from a specification with two profiles and an electrical part, so the cases have
    // something to damage at each level.
    const nlohmann::json good = to_json(*electrical_spec());
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> damage;
    };
    // The large numbers are chosen against the integer types: 1e10 and 1e12 exceed the 32-bit
    // limit of about 4.3e9, and 1e19 exceeds the signed 64-bit limit of about 9.2e18.
    const std::vector<Case> cases = {
        {"no description", [](nlohmann::json& v) { v.erase("description"); }},
        {"no width", [](nlohmann::json& v) { v.erase("width"); }},
        {"no polarization", [](nlohmann::json& v) { v.erase("polarization"); }},
        {"no properties", [](nlohmann::json& v) { v.erase("properties"); }},
        {"short limits", [](nlohmann::json& v) { v["limits"] = {1}; }},
        {"width string", [](nlohmann::json& v) { v["width"] = "1"; }},
        {"width too large", [](nlohmann::json& v) { v["width"] = 1e300; }},
        {"num_modes too large", [](nlohmann::json& v) { v["num_modes"] = 1e10; }},
        {"num_modes negative", [](nlohmann::json& v) { v["num_modes"] = -1.0; }},
        {"offset infinite", [](nlohmann::json& v) { v["path_profiles"][0]["offset"] = -INFINITY; }},
        {"profile without layer", [](nlohmann::json& v) { v["path_profiles"][1].erase("layer"); }},
        {"short layer", [](nlohmann::json& v) { v["path_profiles"][0]["layer"] = {1}; }},
        {"layer too large", [](nlohmann::json& v) { v["path_profiles"][0]["layer"][0] = 1e12; }},
        {"profiles number", [](nlohmann::json& v) { v["path_profiles"] = 3; }},
        {"named then nameless", [](nlohmann::json& v) {
             // A name on the first entry makes the whole array a named one, so the second entry
             // now lacks a name it must have.
             v["path_profiles"][0]["name"] = "a";
         }},
        {"no impedance key", [](nlohmann::json& v) { v["electrical_spec"].erase("impedance"); }},
        {"path not array", [](nlohmann::json& v) { v["electrical_spec"]["voltage_path"] = 4; }},
        {"point too short", [](nlohmann::json& v) { v["electrical_spec"]["current_path"][0] = {1}; }},
        {"point too large", [](nlohmann::json& v) { v["electrical_spec"]["current_path"][0][0] = 1e19; }},
        {"not an object", [](nlohmann::json& v) { v = nlohmann::json::array(); }},
    };
    for (const Case& c : cases) {
        // Works on a new copy, so that damage from one case does not reach the next.
        nlohmann::json value = good;
        c.damage(value);
        ErrorHandler error;
        EXPECT_ANY_THROW(from_json(value, error)) << c.name;
    }
    // Through the store document, the same damage is an error on the handler.
    nlohmann::json value = good;
    value["width"] = 1e300;
    ErrorHandler error;
    StoreDocument store(error);
    // Puts the value under an id by hand, so that `load_object` meets the damage where it would
    // look up a stored object.
    store.data["id"] = value;
    EXPECT_FALSE(store.load_object<PortSpec>("id", true, "PortSpec", error));
    EXPECT_EQ(error.message, "Number out of range for an integer coordinate.");
}

TEST(PortSpec, NativeRecords) {
    // Defaults write flags 0 and omit the optional fields.
    PortSpec plain;
    plain.width = 3;
    // Byte 0 is the type, 10, and byte 1 holds the flags. The width 3 appears as 06 because signed
    // numbers are stored in zigzag form, which doubles the positive ones. Byte 6 is the mode
    // count, and the last byte is the profile count.
    EXPECT_EQ(hex(record_bytes(plain)), "0A 00 00 06 00 00 01 00 00 00 00 00 00 00 00 00");
    ErrorHandler error;
    auto back = read_record(record_bytes(plain), error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == plain);
    EXPECT_EQ(back->default_radius, 0);
    EXPECT_EQ(back->polarization, 0u);

    // An electrical part without impedance: bit 3 only.
    auto electrical = electrical_spec();
    electrical->electrical_spec->impedance.reset();
    EXPECT_EQ(static_cast<uint8_t>(record_bytes(*electrical)[1]), 0x0F);

    // Twelve positional profiles are written in key order.
    std::string bytes = record_bytes(twelve());
    // A positional key is the byte 0xFF followed by the decimal index. The literal is built in two
    // pieces because a hex escape takes in all hex digits that follow it, so "\xFF0" would be read
    // as a single escape.
    size_t first = bytes.find(std::string("\xFF", 1) + "0");
    size_t ten = bytes.find(std::string("\xFF", 1) + "10");
    size_t two = bytes.find(std::string("\xFF", 1) + "2");
    EXPECT_LT(first, ten);
    EXPECT_LT(ten, two);

    // Both forms through a stream with properties and a shared interpolator.
    for (const auto& spec : {std::make_shared<PortSpec>(twelve()), electrical_spec()}) {
        // The same handler is used for both forms, so an error from the first would still be on it
        // during the second.
        auto read = kvx_round_trip(spec, error);
        ASSERT_TRUE(read) << error.message;
        EXPECT_TRUE(*read == *spec);
        EXPECT_EQ(read->description, spec->description);
        EXPECT_EQ(static_cast<bool>(read->properties), static_cast<bool>(spec->properties));
    }
}

TEST(PortSpec, DamagedRecordsFailCleanly) {
    // Drops the last byte, which is the impedance location, so the loop works on the part of the
    // record in front of it.
    const std::string bytes = record_bytes(*electrical_spec()).substr(0, record_bytes(*electrical_spec()).size() - 1);
    // The record without its impedance location: every shorter prefix fails with an error.
    for (size_t n = 0; n < bytes.size(); ++n) {
        ErrorHandler error;
        EXPECT_FALSE(read_record(bytes.substr(0, n), error)) << n;
        EXPECT_EQ(error.level, ErrorHandler::Error) << n;
    }
    // A huge profile count is refused before anything is reserved.
    std::string huge = hex(record_bytes(PortSpec()));
    // Cuts the last two hex digits, which are the single byte of the profile count 0. The count
    // 2^60 takes its place, with only two bytes behind it.
    std::string damaged = test_support::unhex(huge.substr(0, huge.size() - 2));
    write_varint(damaged, uint64_t{1} << 60);
    damaged += "\x01\xFF";
    ErrorHandler error;
    EXPECT_FALSE(read_record(damaged, error));
    EXPECT_EQ(error.message, "Invalid count in kvx stream: corrupted or invalid file.");
    // A huge point count likewise.
    PortSpec with_paths;
    with_paths.electrical_spec = std::make_shared<ElectricalSpec>();
    std::string paths = record_bytes(with_paths);
    // The last two bytes are the point counts of the two empty paths. Both are removed, and a
    // count of 2^40 with nothing after it is written instead.
    paths.resize(paths.size() - 2);
    write_varint(paths, uint64_t{1} << 40);
    ErrorHandler point_error;
    EXPECT_FALSE(read_record(paths, point_error));
    EXPECT_EQ(point_error.message, "Invalid count in kvx stream: corrupted or invalid file.");
    // A mode count beyond 32 bits is refused rather than cut (2^32 + 1 would read as 1).
    const std::string plain = record_bytes(PortSpec());
    // Guards the splice below: if the record layout moves, this stops the test before the wrong
    // byte is replaced.
    ASSERT_EQ(plain[6], '\x01');
    // Keeps bytes 0 to 5, writes the new mode count as a longer varint, and goes on from byte 7,
    // so the rest of the record stays intact.
    std::string modes = plain.substr(0, 6);
    write_varint(modes, (uint64_t{1} << 32) + 1);
    modes += plain.substr(7);
    ErrorHandler mode_error;
    EXPECT_FALSE(read_record(modes, mode_error));
    EXPECT_EQ(mode_error.message, "Number of modes out of range: invalid or corrupted file.");
}

TEST(PortSpec, Clone) {
    auto spec = electrical_spec();
    auto other = electrical_spec();
    other->electrical_spec->impedance = spec->electrical_spec->impedance;  // shared interpolator
    CopyContext context;
    auto copy = PortSpec::clone(spec, context);
    // The context remembers what it has copied, so a second request for the same object returns
    // the first copy.
    EXPECT_EQ(PortSpec::clone(spec, context), copy);
    auto other_copy = PortSpec::clone(other, context);
    EXPECT_TRUE(*copy == *spec);
    EXPECT_EQ(copy->description, spec->description);
    EXPECT_NE(copy->electrical_spec, spec->electrical_spec);
    EXPECT_NE(copy->electrical_spec->impedance, spec->electrical_spec->impedance);
    // Two specifications that shared an interpolator share its copy as well, because both were
    // cloned in one context. With separate contexts the sharing would be lost.
    EXPECT_EQ(copy->electrical_spec->impedance, other_copy->electrical_spec->impedance);
    ASSERT_TRUE(copy->properties);
    EXPECT_NE(copy->properties, spec->properties);
    EXPECT_EQ(*copy->properties, *spec->properties);
    // A copy is a new object with its own id, even though it compares equal to its source.
    EXPECT_NE(copy->object_id(), spec->object_id());
}

TEST(PortProfiles, Symmetry) {
    // A few profiles, and many: centred ones on further layers change nothing.
    for (const uint32_t centred : {0u, 30u}) {
        std::vector<PathProfile> profiles{profile(0.45, 0, 1), profile(3, 0, 2)};
        // These start at layer 10 and so do not mix with the layers 1 to 3 that the cases below
        // depend on.
        for (uint32_t k = 0; k < centred; ++k) profiles.push_back(profile(1, 0, 10 + k));
        PortSpec spec = positional(profiles);
        // The current count is the next free index, which holds because the keys run from 0
        // without gaps.
        const auto add = [&](PortSpec& to, const PathProfile& p) {
            to.path_profiles.emplace(PortSpec::positional_key(to.path_profiles.size()), p);
        };
        EXPECT_TRUE(spec.symmetric()) << centred;
        add(spec, profile(0.2, 1, 1));
        EXPECT_FALSE(spec.symmetric()) << centred;
        // The mirrored partner goes into a copy, so `spec` keeps its unpaired profile for the
        // checks at the end of the loop.
        PortSpec mirrored = spec;
        add(mirrored, profile(0.2, -1, 1));
        EXPECT_TRUE(mirrored.symmetric()) << centred;
        // A mirror image agrees in width and in datatype as well.
        const std::pair<PathProfile, PathProfile> unmatched[] = {{profile(0.3, 2, 1), profile(0.4, -2, 1)},
                                                                 {profile(0.3, 2, 1), profile(0.3, -2, 1, 1)}};
        for (const auto& [a, b] : unmatched) {
            PortSpec other = mirrored;
            add(other, a);
            add(other, b);
            EXPECT_FALSE(other.symmetric()) << centred;
        }
        // The profile at offset 1 on layer 1 still finds no partner. This one has the right width
        // and offset but lies on layer 2, and the next lies on layer 1 but is 0.3 wide instead of
        // 0.2.
        add(spec, profile(0.2, -1, 2));
        EXPECT_FALSE(spec.symmetric()) << centred;
        add(spec, profile(0.3, -1, 1));
        EXPECT_FALSE(spec.symmetric()) << centred;
    }
    EXPECT_TRUE(PortSpec().symmetric());
    EXPECT_TRUE(PortSpec().profile_matches(PortSpec()));
}

TEST(PortProfiles, Inversion) {
    PortSpec spec = positional({profile(0.5, 1, 1)});
    spec.ensure_properties();
    spec.electrical_spec = std::make_shared<ElectricalSpec>();
    spec.electrical_spec->voltage_path = {{db(1), 0}, {db(2), db(3)}};
    spec.electrical_spec->impedance = impedance(50);
    PortSpec inverted = spec.inverted();
    EXPECT_EQ(inverted.path_profiles.at(PortSpec::positional_key(0)).offset, db(-1));
    // Only the first coordinate changes its sign: (2, 3) becomes (-2, 3).
    EXPECT_EQ(inverted.electrical_spec->voltage_path, (Ring{{db(-1), 0}, {db(-2), db(3)}}));
    // The electrical part is copied along with its impedance, so changing the inverted one leaves
    // the source alone.
    EXPECT_NE(inverted.electrical_spec->impedance, spec.electrical_spec->impedance);
    EXPECT_FALSE(inverted.properties);
    EXPECT_FALSE(inverted == spec);
    // Inverting twice gives an equal specification. The lost properties do not matter here, as
    // equality ignores them.
    EXPECT_TRUE(inverted.inverted() == spec);
}

TEST(PortProfiles, MatchingCases) {
    auto spec = [](std::vector<PathProfile> profiles, double width) { return positional(std::move(profiles), width); };
    // Touching intervals merge.
    EXPECT_TRUE(spec({profile(1, -0.5, 1), profile(1, 0.5, 1)}, 2).profile_matches(spec({profile(2, 0, 1)}, 2)));
    // Cladding clipped to the window; a profile outside the window is ignored.
    PortSpec a = spec({profile(0.5, 0, 1), profile(3, 0, 2)}, 1.5);
    // The window is 1.5 wide, so it spans -0.75 to 0.75. Claddings of 3 and 5 both fill it
    // completely, and the profile on layer 3 spans 3.5 to 4.5, outside it.
    PortSpec b = spec({profile(0.5, 0, 1), profile(5, 0, 2), profile(1, 4, 3)}, 1.5);
    EXPECT_TRUE(a.profile_matches(b));
    EXPECT_TRUE(b.profile_matches(a));
    // Touching the window edge at one point does not count.
    PortSpec edge = spec({profile(0.5, 0, 1), profile(3, 0, 2), profile(1, 1.25, 3)}, 1.5);
    EXPECT_TRUE(edge.profile_matches(a));
    // Differences that matter and those that do not.
    PortSpec c = a;
    c.target_neff = 3;
    c.limits = {5, 6};
    c.description = "x";
    EXPECT_TRUE(a.profile_matches(c));
    c.added_solver_modes = 1;
    EXPECT_FALSE(a.profile_matches(c));
    // Going back to `a` each time makes every following difference stand alone.
    c = a;
    c.polarization = PolarizationTE;
    EXPECT_FALSE(a.profile_matches(c));
    c = a;
    c.electrical_spec = std::make_shared<ElectricalSpec>();
    EXPECT_FALSE(a.profile_matches(c));
    PortSpec d = c;
    // Gives `d` an electrical part of its own, so the path is added there alone. Having such a
    // part counts for the match, but its voltage path does not.
    d.electrical_spec = std::make_shared<ElectricalSpec>();
    d.electrical_spec->voltage_path = {{1, 2}};
    EXPECT_TRUE(c.profile_matches(d));
    // An asymmetric profile matches its mirror only after inversion.
    PortSpec left = spec({profile(0.5, -0.3, 1)}, 2);
    PortSpec right = spec({profile(0.5, 0.3, 1)}, 2);
    EXPECT_FALSE(left.profile_matches(right));
    EXPECT_TRUE(left.profile_matches(right.inverted()));
}

TEST(PortProfiles, MatchingAgreesWithAPointCoverOracle) {
    // The oracle marks every half-unit point that some counted profile covers, per layer, and
    // compares the marked sets; the ports match exactly when all sets agree.
    auto cover = [](const PortSpec& spec, int64_t w) {
        std::map<Layer, std::set<int64_t>> points;
        // Half widths are rounded up, for the window and for the profiles: a width of 5 reaches 3
        // to each side. A width of 0 gives a single point.
        int64_t b = (w + 1) / 2;
        for (const auto& [key, p] : spec.path_profiles) {
            int64_t h = (p.width + 1) / 2;
            int64_t lo = p.offset - h, hi = p.offset + h;
            // Skips a profile that lies outside the window or only touches its edge, by strict
            // comparison on both sides.
            if (!(hi > -b && lo < b)) continue;
            auto& set = points[p.layer];
            // `t` counts half units, which makes gaps between neighbouring integers visible. The
            // intervals 0 to 1 and 2 to 3 mark 0, 1, 2 and 4, 5, 6, so the missing 3 tells them
            // from one interval 0 to 3. Whole units would mark the same points for both.
            for (int64_t t = 2 * std::max(lo, -b); t <= 2 * std::min(hi, b); ++t) set.insert(t);
        }
        return points;
    };
    // The fixed seed makes a failing trial repeatable.
    std::mt19937_64 random(20);
    // The ranges are small on purpose of the test: overlaps, touching edges, zero widths and odd
    // widths all come up often.
    std::uniform_int_distribution<int> count(0, 4), layer(1, 3), width(0, 12), offset(-12, 12), port(1, 16);
    auto random_spec = [&] {
        PortSpec spec;
        spec.width = port(random);
        int n = count(random);
        for (int i = 0; i < n; ++i)
            spec.path_profiles.emplace(PortSpec::positional_key(i),
                                       PathProfile{width(random), offset(random), Layer{static_cast<uint32_t>(layer(random)), 0}});
        return spec;
    };
    int matches = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        PortSpec a = random_spec();
        // In one trial out of three `b` takes the profiles of `a` under a new window width, so
        // matching pairs are not left to chance.
        PortSpec b = trial % 3 == 0 ? a.combined_with(PortSpec(), 0) : random_spec();
        if (trial % 3 == 0) b.width = port(random);
        // The wider of the two windows applies to both specifications, which also makes the result
        // independent of the order.
        int64_t w = std::max(a.width, b.width);
        bool expected = cover(a, w) == cover(b, w);
        ASSERT_EQ(a.profile_matches(b), expected) << a.to_string(true) << " vs " << b.to_string(true);
        ASSERT_EQ(b.profile_matches(a), expected);
        matches += expected;
    }
    // Makes sure the agreement was tested on many matching pairs and not almost only on differing
    // ones.
    EXPECT_GT(matches, 1000);
}

TEST(PortProfiles, Combination) {
    auto a = electrical_spec();
    a->path_profiles.clear();
    a->path_profiles.emplace("core", profile(0.5, 0, 1));
    a->path_profiles.emplace("clad", profile(3, 0, 2));
    PortSpec b;
    b.description = "ignored";
    b.path_profiles.emplace("x", profile(1, 0.5, 3));
    // The second argument shifts the profiles of `b`, so its offset of 0.5 becomes 2.5. Those of
    // `a` come first and keep their place. Names are replaced by positional keys, and the other
    // fields are taken from `a`.
    PortSpec combined = a->combined_with(b, db(2));
    EXPECT_FALSE(combined.named());
    ASSERT_EQ(combined.path_profiles.size(), 3u);
    EXPECT_EQ(combined.path_profiles.at(PortSpec::positional_key(0)).layer.layer, 2u);  // "clad" first
    EXPECT_EQ(combined.path_profiles.at(PortSpec::positional_key(2)).offset, db(2.5));
    EXPECT_EQ(combined.description, "CPW");
    EXPECT_FALSE(combined.properties);
    ASSERT_TRUE(combined.electrical_spec);
    EXPECT_TRUE(*combined.electrical_spec == *a->electrical_spec);
    EXPECT_NE(combined.electrical_spec->impedance, a->electrical_spec->impedance);

    // Eleven or more positional profiles are renumbered in key order.
    PortSpec renumbered = twelve().combined_with(PortSpec(), 0);
    // Key order is 0, 1, 10, 11, 2 and so on, so the new index 2 receives the old index 10, whose
    // width is 11.
    EXPECT_EQ(renumbered.path_profiles.at(PortSpec::positional_key(2)).width, db(11));
}

}  // namespace test_port_spec
