// Native and JSON records of components and references.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../hex_text.h"
#include "base/json_records.h"
#include "base/properties.h"
#include "component_test_support.h"
#include "core/config.h"
#include "core/parametric_data.h"
#include "hierarchy/model_records.h"
#include "hierarchy_test_support.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_component_records {

using namespace velt;
using hierarchy_test::ConfigGuard;
using test_support::hex;

namespace {

// Parametric data, update dictionaries and models that store one tag, standing in for the ones
// the module supplies.
class TagData : public ParametricData {
  public:
    // The whole state of the object is this one string, so equality, copying and both record forms
    // need to handle nothing else.
    std::string tag;
    explicit TagData(std::string tag_ = {}) : tag(std::move(tag_)) {}
    std::string function_name() const override { return tag; }
    // The copy is always a new object with the same tag. The flag and the context are ignored
    // because a string holds no shared parts to track.
    std::shared_ptr<ParametricData> deep_copy(bool, CopyContext&) const override { return std::make_shared<TagData>(tag); }
    bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler&) const override {
        // The cast yields null both for a null `other` and for another ParametricData class, so
        // either case compares unequal rather than being dereferenced.
        auto data = std::dynamic_pointer_cast<TagData>(other);
        return data && data->tag == tag;
    }
    bool write_kvx(ByteBuffer& out, KvxStream&, ErrorHandler&) const override {
        write_string(out, tag);
        return true;
    }
    std::shared_ptr<ParametricData> read_kvx(KvxStream& stream, ErrorHandler& error) const override {
        std::string text = stream.read_string();
        // Truncation has to be checked after the read, since the string may have been cut short by
        // the end of the data. Returning null here keeps a partial tag from passing as a valid
        // object.
        if (stream.truncated(error)) return nullptr;
        return std::make_shared<TagData>(text);
    }
    bool to_json(nlohmann::json& out, Store&, ErrorHandler&) const override {
        // The tag "unwritable" is a switch for the tests: it makes the writer refuse, which lets
        // JsonRecordMembers check how a component reports data that cannot be serialized.
        if (tag == "unwritable") return false;
        out = tag;
        return true;
    }
    std::shared_ptr<ParametricData> from_json(const nlohmann::json& value, Store&, ErrorHandler&) const override {
        // Anything but a JSON string is refused with null and no message of its own. The caller
        // turns that into its error, as the "parametric data" case does by storing the number 5.
        if (!value.is_string()) return nullptr;
        return std::make_shared<TagData>(value.get<std::string>());
    }
};

// Same scheme as TagData, but for the update dictionary a reference carries. Written natively, the
// tag "k" becomes its length and its text, 01 6B, which is how the expected bytes of a reference
// with kwargs end.
class TagKwargs : public UpdateKwargs {
  public:
    std::string tag;
    explicit TagKwargs(std::string tag_ = {}) : tag(std::move(tag_)) {}
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override {
        auto kwargs = std::dynamic_pointer_cast<TagKwargs>(other);
        return kwargs && kwargs->tag == tag;
    }
    bool write_kvx(ByteBuffer& out, KvxStream&, ErrorHandler&) const override {
        write_string(out, tag);
        return true;
    }
    std::shared_ptr<UpdateKwargs> read_kvx(KvxStream& stream, ErrorHandler& error) const override {
        std::string text = stream.read_string();
        if (stream.truncated(error)) return nullptr;
        return std::make_shared<TagKwargs>(text);
    }
    bool to_json(nlohmann::json& out, Store&, ErrorHandler&) const override {
        // This is the same switch as in TagData. JsonMembersAndRefusals uses it to make
        // Reference::to_json return null with its own message.
        if (tag == "unwritable") return false;
        out = tag;
        return true;
    }
    std::shared_ptr<UpdateKwargs> from_json(const nlohmann::json& value, Store&, ErrorHandler&) const override {
        if (!value.is_string()) return nullptr;
        return std::make_shared<TagKwargs>(value.get<std::string>());
    }
};

// A model with nothing but a tag. Unlike the two classes above it has no record methods: its
// reading and writing go through the function table in `tag_model_records`.
class TagModel : public Model {
  public:
    std::string tag;
    explicit TagModel(std::string tag_ = {}) : tag(std::move(tag_)) {}
    bool equals(const std::shared_ptr<Model>& other, ErrorHandler&) const override {
        auto model = std::dynamic_pointer_cast<TagModel>(other);
        return model && model->tag == tag;
    }
};

// The table is filled by position: native writer, native reader, JSON writer, JSON reader.
// Changing the order of the members of ModelRecords means changing it here too.
const ModelRecords tag_model_records{
    [](KvxStream& stream, ByteBuffer& out, const std::shared_ptr<Model>& model, ErrorHandler& error) {
        // The base part goes first and the tag second, and the reader below must take them in the
        // same order. The 0 passed here matches the 0 passed to `read_base`.
        stream.write_base(out, *model, 0, error);
        write_string(out, std::static_pointer_cast<TagModel>(model)->tag);
    },
    [](KvxStream& stream, ErrorHandler& error) -> std::shared_ptr<Model> {
        auto model = std::make_shared<TagModel>();
        // `read_base` fills the properties of the new model directly. If it fails, the rest of the
        // record cannot be located, so the tag is not read.
        if (!stream.read_base(ModelTag, 0, model->properties, error)) return nullptr;
        model->tag = stream.read_string();
        if (stream.truncated(error)) return nullptr;
        return model;
    },
    [](Store&, const std::shared_ptr<Model>& model, ErrorHandler&) -> nlohmann::json {
        // The type number is stored next to the tag and shows up in the expected text of
        // JsonRecordMembers as 24.
        return {{"type", int(ModelTag)}, {"tag", std::static_pointer_cast<TagModel>(model)->tag}};
    },
    [](Store&, const nlohmann::json& value, ErrorHandler&) -> std::shared_ptr<Model> {
        // `at` throws when the member is missing, and `get` throws when it is not text, so this
        // reader never returns null for a malformed model.
        return std::make_shared<TagModel>(value.at("tag").get<std::string>());
    },
};

// Installs the stand-in prototypes and model records for one test.
struct Doubles {
    // Members are initialized before the constructor body runs. The guard therefore exists before
    // `config` is changed, and `saved` holds the earlier model records, not the ones installed
    // below.
    ConfigGuard guard;
    ModelRecords saved = model_records();
    Doubles() {
        config.parametric_data_prototype = std::make_shared<TagData>();
        config.update_kwargs_prototype = std::make_shared<TagKwargs>();
        model_records() = tag_model_records;
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
    // Without it the table would stay installed for whichever test runs next.
    ~Doubles() { model_records() = saved; }
};

// A hierarchy that exercises every kind of content and sharing: top places leaf twice (once as
// an array) and joins them by a connection and nets; leaf has ports sharing a registered
// specification, a 3D port, a terminal whose structure is also layout geometry, one model under
// two names and parametric data; both share one technology.
struct Fixture {
    // The order of these members matters: `leaf` and `top` are built from `technology`, so it has
    // to be declared before them.
    std::shared_ptr<Technology> technology = std::make_shared<Technology>();
    std::shared_ptr<PortSpec> registered = hierarchy_test::port_spec(500);
    std::shared_ptr<Component> leaf = std::make_shared<Component>("leaf", technology);
    std::shared_ptr<Component> top = std::make_shared<Component>("top", technology);
    std::shared_ptr<Reference> single, array;

    Fixture() {
        technology->name = "tech";
        technology->ports["a"] = registered;
        // The same object is stored under two names on purpose. A JSON port can name only one of
        // them, and the tests expect the greater, "b".
        technology->ports["b"] = registered;
        // No port uses this specification. It makes sure the technology holds more than the one
        // that is looked up.
        technology->ports["other"] = hierarchy_test::port_spec(900);
        leaf->structures[{1, 0}].push_back(hierarchy_test::box(0, 0, 400, 100));
        leaf->labels[{2, 0}].push_back(hierarchy_test::label("L", {10, 20}));
        leaf->ports["P0"] = hierarchy_test::port({0, 50}, 180.0, registered);
        leaf->ports["P1"] = hierarchy_test::port({400, 50}, 0.0, registered);
        // This specification is not in the technology, so there is no name for it, and the JSON
        // record has to nest the whole specification in the port.
        leaf->ports["P2"] = hierarchy_test::port({200, 0}, 90.0, hierarchy_test::port_spec(700));
        leaf->ports3d["G"] = hierarchy_test::port3d({1, 2, 3});
        auto pad = hierarchy_test::box(300, 0, 400, 100);
        // The terminal also puts its structure on layer (3, 0) of the component. `expect_sharing`
        // relies on this: it looks for exactly one structure there and compares it with the
        // terminal's.
        leaf->add_terminal(std::make_shared<Terminal>(Layer{3, 0}, pad), "T0", true, Layer{3, 0});
        auto model = std::make_shared<TagModel>("m");
        // The two flags select the active optical and the active electrical model. "first" becomes
        // the optical one and "second" the electrical one, while both names point to one object.
        leaf->add_model(model, "first", true, false);
        leaf->add_model(model, "second", false, true);
        leaf->parametric_data = std::make_shared<TagData>("leaf data");
        leaf->ensure_properties().entries["k"] = {std::string("v")};

        single = hierarchy_test::reference(leaf, {-100, 200}, 90.0, 2.0, true);
        single->update_kwargs = std::make_shared<TagKwargs>("kw");
        // Three columns and two rows give six placements, numbered 0 to 5. The connection below
        // uses index 4 and the first net uses index 5, the last valid one.
        array = hierarchy_test::reference(leaf, {0, 0}, 0.0, 1.0, false, 3, 2, {1000, 2000});
        // The order fixes the positions the JSON records use: `single` is 0 and `array` is 1.
        top->references = {single, array};
        top->virtual_connections.push_back({{single, "P1", 0}, {array, "P0", 4}});
        // The fields are reference, terminal, repetition index and port. A null reference stands
        // for a terminal of `top` itself, so this net joins two placed terminals with the
        // component's own "OUT".
        top->virtual_nets.push_back({{single, "T0", 0, ""}, {array, "T0", 5, "P2"}, {nullptr, "OUT", 0, ""}});
        top->virtual_nets.push_back({{nullptr, "A", 0, "PA"}, {array, "T0", 1, ""}});
    }
};

// Checks that what was shared in the fixture is shared in `top`, a copy read back. The JSON
// record embeds models and terminal structures, so only the native record keeps those shared.
void expect_sharing(const Component& top, bool native) {
    // A failed ASSERT leaves only this helper, not the test that called it, so nothing after a
    // call may count on these checks having passed.
    ASSERT_EQ(top.references.size(), 2u);
    const auto& leaf = top.references[0]->component;
    ASSERT_TRUE(leaf);
    // These comparisons are between pointers. Two equal but separate copies would pass `==` on the
    // components and still fail here.
    EXPECT_EQ(leaf, top.references[1]->component);
    EXPECT_EQ(leaf->technology, top.technology);
    EXPECT_EQ(leaf->ports.at("P0")->spec, leaf->ports.at("P1")->spec);
    // Ports and technology must end up with one specification object. In JSON this works because
    // the port stores the name "b" and the reader looks it up in the technology.
    EXPECT_EQ(leaf->ports.at("P0")->spec, top.technology->ports.at("b"));
    // Comparing the result with `native` checks both directions: the pointers must be equal after
    // a native round trip and must differ after a JSON one.
    EXPECT_EQ(leaf->models.at("first") == leaf->models.at("second"), native);
    EXPECT_EQ(leaf->terminals.at("T0")->structure == leaf->structures.at({3, 0}).at(0), native);
    // The terminal's structure must not be added to the layer a second time when the terminal is
    // read, even where it is a separate object.
    EXPECT_EQ(leaf->structures.at({3, 0}).size(), 1u);
    EXPECT_EQ(leaf->active_optical_model_name, "first");
    EXPECT_EQ(leaf->active_electrical_model_name, "second");
    ASSERT_EQ(top.virtual_connections.size(), 1u);
    EXPECT_EQ(top.virtual_connections[0].first.reference, top.references[0]);
    EXPECT_EQ(top.virtual_nets.at(0).at(2).reference, nullptr);
}

std::shared_ptr<Component> kvx_round_trip(const std::shared_ptr<Component>& component, ErrorHandler& error) {
    // The shared helper returns the objects in the order given, so the only one is at 0. `at`
    // throws if nothing came back, instead of reading past the end.
    return hierarchy_test::kvx_round_trip<Component>({component}, error).at(0);
}

std::string export_json(const std::shared_ptr<Component>& component, ErrorHandler& error) {
    auto stream = std::make_shared<std::stringstream>();
    {
        // The store lives in its own block, so it is destroyed before the text is taken. Whatever
        // it still does to the stream on closing is then part of the result.
        StoreDocument store(stream, Store::Write, error);
        store.save_object(component, true, error);
        store.write_document(error);
    }
    return stream->str();
}

std::shared_ptr<Component> import_json(const std::string& text, ErrorHandler& error) {
    StoreDocument store(std::make_shared<std::stringstream>(text), Store::Read, error);
    auto objects = store.load_by_type(error);
    // A document with no object, or with several, counts as a failure here. The cast below
    // likewise gives null if the single object is not a component, so callers need to test only
    // for null.
    if (objects.size() != 1) return nullptr;
    return std::dynamic_pointer_cast<Component>(objects[0]);
}

// The record of an object written into a stream without properties, and the locations of the
// records it names (by object).
template <class T>
std::string record_in(KvxContainer& writer, const std::shared_ptr<T>& object, ErrorHandler& error) {
    uint64_t location = writer.write_object(object, error);
    // Objects that a record names are written before it, so the requested record is the last one
    // and reaches to the end of the bytes. This would break if the writer appended anything after
    // it.
    return writer.bytes().substr(location);
}

uint64_t location_of(const KvxStream& stream, BaseType& object) {
    // `at` throws for an object that this stream has not written, so a wrong expectation shows up
    // as an error, not as location 0.
    return stream.written_objects.at(object.object_id()).location;
}

std::string varint_hex(uint64_t value) {
    std::string bytes;
    // Locations depend on what was written before, so tests build the expected bytes with this
    // function instead of fixing them in the text.
    write_varint(bytes, value);
    return hex(bytes);
}

}  // namespace

TEST(ReferenceRecords, NativeBytesStoreOnlyWhatDiffersFromTheDefaults) {
    ConfigGuard guard;
    // The prototype must be set before any record with kwargs is read, since reading goes through
    // a method of an existing object. The guard above is created first for that reason.
    config.update_kwargs_prototype = std::make_shared<TagKwargs>();
    auto placed = hierarchy_test::component("c");
    struct Case {
        const char* what;
        std::shared_ptr<Reference> reference;
        std::string fields;  // after the head and the component location
        uint8_t flags;
    };
    // Every field differs from its default, so every flag must be set: 1 + 2 + 4 + 8 + 16 + 32 =
    // 63.
    auto with_kwargs = hierarchy_test::reference(placed, {-3, 4}, 90.0, 2.0, true, 2, 3, {5, -6});
    with_kwargs->update_kwargs = std::make_shared<TagKwargs>("k");
    // Flags tell which fields follow: 1 origin, 2 rotation, 4 scaling, 8 reflection, 16
    // repetition, 32 kwargs. Reflection has no bytes, as the flag says it all. Integers are
    // doubled with the sign in the lowest bit: 5 becomes 0A, -6 becomes 0D and -3 becomes 07. The
    // last case thus reads origin 07 08, eight bytes each for 90.0 and 2.0, 2 columns, 3 rows,
    // spacing 0A 0D and the text "k".
    const std::vector<Case> cases = {
        {"defaults", hierarchy_test::reference(placed), "", 0},
        {"1x1 keeps no spacing", hierarchy_test::reference(placed, {0, 0}, 0.0, 1.0, false, 1, 1, {5, 7}), "", 0},
        {"negative zero rotation", hierarchy_test::reference(placed, {0, 0}, -0.0), "", 0},
        {"reflection alone", hierarchy_test::reference(placed, {0, 0}, 0.0, 1.0, true), "", 8},
        {"0x3 array", hierarchy_test::reference(placed, {0, 0}, 0.0, 1.0, false, 0, 3, {5, 7}), "00 03 0A 0E", 16},
        {"everything", with_kwargs,
         "07 08 00 00 00 00 00 80 56 40 00 00 00 00 00 00 00 40 02 03 0A 0D 01 6B", 63},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        // Each case gets a new writer, so `placed` is written again and its location belongs to
        // this stream alone.
        KvxContainer writer(false, false, error);
        std::string record = record_in(writer, c.reference, error);
        ASSERT_FALSE(error.failed()) << c.what << error.message;
        // Wrapping the flags in a string of one char gives two hex digits: 8 prints as "08". The
        // location is looked up because it depends on the records written before this one.
        std::string expected = "19 " + hex(std::string(1, char(c.flags))) + " " +
                               varint_hex(location_of(writer, *placed)) + (c.fields.empty() ? "" : " " + c.fields);
        EXPECT_EQ(hex(record), expected) << c.what;
    }

    // Read back, the defaults fill what was not stored.
    ErrorHandler error;
    // This reference has values that are dropped on writing: the spacing (5, 7) means nothing for
    // a single placement, and -0.0 counts as the default rotation.
    auto spaced = hierarchy_test::reference(placed, {0, 0}, -0.0, 1.0, false, 1, 1, {5, 7});
    auto back = hierarchy_test::kvx_round_trip<Reference>({spaced, with_kwargs}, error);
    ASSERT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(back[0]->repetition.spacing, (IntVec2{0, 0}));
    EXPECT_EQ(back[0]->rotation, 0.0);
    // The sign needs its own check, because -0.0 == 0.0 holds and the comparison above would
    // accept either.
    EXPECT_FALSE(std::signbit(back[0]->rotation));
    // Both references were written into one stream, so the component they share is stored once and
    // must come back as one object.
    EXPECT_EQ(back[0]->component, back[1]->component);
    EXPECT_TRUE(*back[1] == *with_kwargs);
    EXPECT_EQ(back[1]->origin, (IntVec2{-3, 4}));
    EXPECT_TRUE(back[1]->x_reflection);
}

TEST(ReferenceRecords, AReferenceWithoutAComponentReadsBackWithoutOne) {
    auto empty = std::make_shared<Reference>(nullptr);
    empty->origin = {7, 8};
    ErrorHandler error;
    KvxContainer writer(false, false, error);
    // Only the origin differs from the defaults, so the flags are 1. The location 0 says there is
    // no component, and 7 and 8 are stored doubled as 0E and 10.
    EXPECT_EQ(hex(record_in(writer, empty, error)), "19 01 00 0E 10");
    auto back = hierarchy_test::kvx_round_trip<Reference>({empty}, error);
    ASSERT_TRUE(back[0]) << error.message;
    EXPECT_FALSE(back[0]->component);
    EXPECT_EQ(back[0]->origin, (IntVec2{7, 8}));

    // A connection end without a reference is written with location 0 and read back so.
    auto holder = hierarchy_test::component("holder");
    // The reference has to be held by the component as well, since the second end of the
    // connection is checked against the holder's own list after reading.
    holder->references.push_back(empty);
    holder->virtual_connections.push_back({{nullptr, "A", 0}, {empty, "B", 1}});
    auto held = hierarchy_test::kvx_round_trip<Component>({holder}, error).at(0);
    ASSERT_TRUE(held) << error.message;
    ASSERT_EQ(held->virtual_connections.size(), 1u);
    EXPECT_EQ(held->virtual_connections[0].first.reference, nullptr);
    EXPECT_EQ(held->virtual_connections[0].first.port, "A");
    EXPECT_EQ(held->virtual_connections[0].second.reference, held->references.at(0));

    StoreDocument store(error);
    nlohmann::json json = Reference::to_json(*empty, store, error);
    EXPECT_EQ(json["component"], "");
    auto from_json = Reference::from_json(json, store, error);
    ASSERT_TRUE(from_json) << error.message;
    EXPECT_FALSE(from_json->component);
}

TEST(ReferenceRecords, JsonMembersAndRefusals) {
    ConfigGuard guard;
    config.update_kwargs_prototype = std::make_shared<TagKwargs>();
    auto placed = hierarchy_test::component("c");
    auto reference = hierarchy_test::reference(placed, {-3, 4}, 33.3, 0.5, true, 2, 3, {5, -6});
    reference->update_kwargs = std::make_shared<TagKwargs>("kw");
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json json = Reference::to_json(*reference, store, error);
    ASSERT_FALSE(error.failed()) << error.message;
    // The JSON library keeps the members of an object sorted by name, so the text is stable. The
    // reflection is written as the number 1, and the reader refuses `true` in its place.
    EXPECT_EQ(json.dump(), R"({"columns":2,"component":")" + placed->id_string() +
                               R"(","origin":[-3,4],"properties":null,"rotation":33.3,"rows":3,"scaling":0.5,)"
                               R"("spacing":[5,-6],"type":25,"type_version":"0.0","update_kwargs":"kw","x_reflection":1})");

    // Read through a document holding the placed component.
    StoreDocument reader(error);
    // Reading the reference follows its id to the component and from there to the technology, so
    // the document needs both records under their ids.
    reader.data[placed->id_string()] = Component::to_json(*placed, store, error);
    reader.data[placed->technology->id_string()] = Technology::to_json(*placed->technology, store, error);
    auto back = Reference::from_json(json, reader, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *reference);
    // The comparison is exact on purpose. The JSON library prints enough digits of a double for
    // the same value to be read back.
    EXPECT_EQ(back->rotation, 33.3);

    // Each row changes the valid record and gives the text that must be reported. The type row
    // swaps 25 for 26, so the message names both the expected and the found type.
    hierarchy_test::expect_store_reports<Reference>(json, {
        {"reflection true", [](nlohmann::json& v) { v["component"] = ""; v["x_reflection"] = true; }, "Expected integer 0 or 1."},
        {"reflection 2", [](nlohmann::json& v) { v["component"] = ""; v["x_reflection"] = 2; }, "Expected integer 0 or 1."},
        {"component type", [](nlohmann::json& v) { v["type"] = 26; }, "Expected type 'Reference', found 'Component'."},
        {"refused kwargs", [](nlohmann::json& v) { v["component"] = ""; v["update_kwargs"] = 1; },
         "Error parsing reference's update kwargs."},
        {"no rows", [](nlohmann::json& v) { v.erase("rows"); }, "key 'rows' not found"},
        {"component not text", [](nlohmann::json& v) { v["component"] = 3; }, "type must be string"},
        {"unknown component", [](nlohmann::json& v) { v["component"] = "nowhere"; },
         "Component not found in data: nowhere"},
    });

    // A new handler is needed here, because `error` has served the successful calls and this
    // message has to be seen alone.
    ErrorHandler refused;
    reference->update_kwargs = std::make_shared<TagKwargs>("unwritable");
    EXPECT_TRUE(Reference::to_json(*reference, store, refused).is_null());
    EXPECT_EQ(refused.message, "Error serializing reference update kwargs.");
}

TEST(ReferenceRecords, NonFiniteRotationOrScalingIsRefused) {
    // The constructors refuse such placements, so the readers do too (a JSON null reads as NaN).
    const std::string message = "Angles and magnifications must be finite numbers.";
    for (const char* key : {"rotation", "scaling"}) {
        ErrorHandler e;
        StoreDocument store(e);
        nlohmann::json json = Reference::to_json(Reference(nullptr), store, e);
        // Starting from a valid record and spoiling one member at a time shows that rotation and
        // scaling are each checked.
        json[key] = nullptr;
        EXPECT_FALSE(Reference::from_json(json, store, e)) << key;
        EXPECT_EQ(e.message, message) << key;
    }
    // Native: flags 2 (rotation) or 4 (scaling), no component, then the 8 bytes of a NaN or infinity.
    for (const char* bytes : {"19 02 00 00 00 00 00 00 00 F8 7F", "19 04 00 00 00 00 00 00 00 F0 7F"}) {
        // The number is stored with its lowest byte first, so the exponent is in the last two
        // bytes. All its bits are set in both rows. The first row also has a fraction bit, which
        // makes it a NaN, and the second has none, which makes it an infinity.
        test_support::RecordStream stream(test_support::unhex(bytes));
        ErrorHandler e;
        EXPECT_FALSE(Reference::read_kvx(stream, e)) << bytes;
        EXPECT_EQ(e.message, message) << bytes;
    }
}

TEST(ComponentRecords, EmptyComponentNativeBytes) {
    auto empty = hierarchy_test::component("c");
    ErrorHandler error;
    KvxContainer writer(false, false, error);
    std::string record = record_in(writer, empty, error);
    ASSERT_FALSE(error.failed()) << error.message;
    // After the tag come the name as length and text (01 63), the technology's location and twelve
    // zero counts, one for each kind of content. A new kind of content would lengthen this and
    // need a higher record version.
    EXPECT_EQ(hex(record), "1A 01 63 " + varint_hex(location_of(writer, *empty->technology)) +
                               " 00 00 00 00 00 00 00 00 00 00 00 00");
    writer.close(error);
    // Version 1 is what tells a reader to expect the twelfth count, that of the nets.
    // VersionZeroRecordsHaveNoNets covers records with eleven.
    EXPECT_EQ(writer.type_versions[ComponentTag], 1);
}

TEST(ComponentRecords, NativeRoundTripKeepsContentsAndSharing) {
    Doubles doubles;
    Fixture fixture;
    ErrorHandler error;
    auto back = kvx_round_trip(fixture.top, error);
    ASSERT_TRUE(back) << error.message;
    ASSERT_FALSE(error.failed()) << error.message;
    // This compares contents only. The call below is needed to show that shared objects are still
    // shared.
    EXPECT_TRUE(*back == *fixture.top);
    expect_sharing(*back, true);
    const auto& leaf = back->references[0]->component;
    ASSERT_TRUE(leaf->properties);
    EXPECT_EQ(*leaf->properties, *fixture.leaf->properties);
    EXPECT_EQ(std::static_pointer_cast<TagData>(leaf->parametric_data)->tag, "leaf data");

    // A layer entry without structures is written with count 0 and not created again.
    fixture.leaf->structures[{9, 9}];
    auto again = kvx_round_trip(fixture.leaf, error);
    ASSERT_TRUE(again) << error.message;
    EXPECT_EQ(again->structures.count({9, 9}), 0u);
}

TEST(ComponentRecords, JsonRoundTripKeepsContentsAndSharing) {
    Doubles doubles;
    Fixture fixture;
    ErrorHandler error;
    std::string text = export_json(fixture.top, error);
    ASSERT_FALSE(error.failed()) << error.message;
    auto back = import_json(text, error);
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *fixture.top);
    expect_sharing(*back, false);

    // Load one form, save the other: the same design either way.
    auto from_native = kvx_round_trip(fixture.top, error);
    auto native_then_json = import_json(export_json(from_native, error), error);
    ASSERT_TRUE(native_then_json) << error.message;
    EXPECT_TRUE(*native_then_json == *fixture.top);
    auto json_then_native = kvx_round_trip(back, error);
    ASSERT_TRUE(json_then_native) << error.message;
    EXPECT_TRUE(*json_then_native == *fixture.top);
    // The native record keeps the sharing it is given and does not merge equal objects. What the
    // JSON step split therefore stays split, hence `false`.
    expect_sharing(*json_then_native, false);
}

TEST(ComponentRecords, JsonRecordMembers) {
    Doubles doubles;
    Fixture fixture;
    ErrorHandler error;
    StoreDocument store(error);
    auto empty = std::make_shared<Component>("e", fixture.technology);
    // Setting an active model name without any model shows that the name is stored as it stands
    // and is not checked against the models.
    empty->active_optical_model_name = "o";
    EXPECT_EQ(Component::to_json(*empty, store, error).dump(),
              R"({"active_electrical_model_name":"","active_optical_model_name":"o","labels":[],"models":[],)"
              R"("name":"e","parametric_data":null,"ports":[],"properties":null,"references":[],"structures":[],)"
              R"("technology":")" + fixture.technology->id_string() +
                  R"(","terminals":[],"type":26,"type_version":"0.0","virtual_connections":[],"virtual_nets":[]})");

    nlohmann::json leaf = Component::to_json(*fixture.leaf, store, error);
    nlohmann::json top = Component::to_json(*fixture.top, store, error);
    ASSERT_FALSE(error.failed()) << error.message;
    // Ports: registered specifications by their greatest name, others nested; 3D ports last.
    ASSERT_EQ(leaf["ports"].size(), 4u);
    // The order is part of the expectation: P0, P1 and P2 by name, then the 3D port "G", although
    // "G" sorts before "P".
    EXPECT_EQ(leaf["ports"][0][0], "P0");
    EXPECT_EQ(leaf["ports"][0][1]["spec"], "b");
    EXPECT_EQ(leaf["ports"][1][1]["spec"], "b");
    EXPECT_TRUE(leaf["ports"][2][1]["spec"].is_object());
    EXPECT_EQ(leaf["ports"][3][0], "G");
    // The shared model appears twice in full, which is why the pointers differ after a JSON round
    // trip.
    EXPECT_EQ(leaf["models"].dump(), R"([["first",{"tag":"m","type":24}],["second",{"tag":"m","type":24}]])");
    EXPECT_EQ(leaf["parametric_data"], "leaf data");
    // A connection names its references by position in the component's list, not by an id: 0 is
    // `single` and 1 is `array`.
    EXPECT_EQ(top["virtual_connections"].dump(),
              R"([[{"port_name":"P1","reference":0,"repetition_index":0},)"
              R"({"port_name":"P0","reference":1,"repetition_index":4}]])");
    // Members leave out what they do not have. One without a reference has neither `reference` nor
    // `repetition_index`, and one without a port has no `port_name`. A repetition index of 0 is
    // still written when there is a reference.
    EXPECT_EQ(top["virtual_nets"].dump(),
              R"([[{"reference":0,"repetition_index":0,"terminal_name":"T0"},)"
              R"({"port_name":"P2","reference":1,"repetition_index":5,"terminal_name":"T0"},{"terminal_name":"OUT"}],)"
              R"([{"port_name":"PA","terminal_name":"A"},{"reference":1,"repetition_index":1,"terminal_name":"T0"}]])");

    // An empty structure list is written as null and read back as an empty entry.
    fixture.leaf->structures[{9, 9}];
    nlohmann::json with_empty = Component::to_json(*fixture.leaf, store, error);
    EXPECT_EQ(with_empty["structures"].back().dump(), "[[9,9],null]");

    // A reference held twice is named by its later position; a connection to a reference the
    // component does not hold is left out.
    auto twice = std::make_shared<Component>("twice", fixture.technology);
    // `single` sits at positions 0 and 2, so the connection below must store 2. Both positions
    // hold the same object, so either would lead to the same placement.
    twice->references = {fixture.single, fixture.array, fixture.single};
    twice->virtual_connections.push_back({{fixture.single, "P1", 0}, {fixture.array, "P0", 0}});
    // This reference is a new object that places the same leaf. Being equal in kind is not enough:
    // the writer looks for the object itself in the list.
    twice->virtual_connections.push_back({{hierarchy_test::reference(fixture.leaf), "P1", 0}, {fixture.array, "P0", 0}});
    nlohmann::json twice_json = Component::to_json(*twice, store, error);
    // Two connections were added and one is left. The writer drops the stray one without failing,
    // in contrast to the net below.
    ASSERT_EQ(twice_json["virtual_connections"].size(), 1u);
    EXPECT_EQ(twice_json["virtual_connections"][0][0]["reference"], 2);

    // A net member whose reference the component does not hold stops the writer.
    ErrorHandler stray;
    // The stray handler and the net come last for `twice`, because from here on this component can
    // no longer be written as JSON.
    twice->virtual_nets.push_back({{hierarchy_test::reference(fixture.leaf), "T0", 0, ""}});
    EXPECT_TRUE(Component::to_json(*twice, store, stray).is_null());
    EXPECT_EQ(stray.message, "A net references a Reference that is not present in component 'twice'.");

    ErrorHandler unwritable;
    fixture.leaf->parametric_data = std::make_shared<TagData>("unwritable");
    EXPECT_TRUE(Component::to_json(*fixture.leaf, store, unwritable).is_null());
    EXPECT_EQ(unwritable.message, "Error serializing component parametric data.");

    ErrorHandler no_technology;
    Component orphan("orphan", nullptr);
    EXPECT_TRUE(Component::to_json(orphan, store, no_technology).is_null());
    EXPECT_EQ(no_technology.message, "Component 'orphan' has no technology.");
}

TEST(ComponentRecords, JsonReadingEdgeCases) {
    Doubles doubles;
    Fixture fixture;
    ErrorHandler error;
    // The document is written once and parsed once. Each case then edits its own copy, so the
    // order of the cases does not matter.
    const std::string text = export_json(fixture.top, error);
    const nlohmann::json document = nlohmann::json::parse(text);
    const std::string top_id = fixture.top->id_string(), leaf_id = fixture.leaf->id_string();

    // Loads `top` after changing the stored records.
    auto load = [&](const std::function<void(nlohmann::json& top, nlohmann::json& leaf)>& change, ErrorHandler& e) {
        nlohmann::json changed = document;
        // Both arguments point into the same JSON object. That is sound because its members are
        // kept in a map, where looking up one entry does not move another.
        change(changed["data"][top_id], changed["data"][leaf_id]);
        return import_json(changed.dump(), e);
    };

    ErrorHandler without_nets;
    // Nets may be absent and are then read as none, while a missing `models` member is an error in
    // the table below.
    auto back = load([](nlohmann::json& top, nlohmann::json&) { top.erase("virtual_nets"); }, without_nets);
    ASSERT_TRUE(back) << without_nets.message;
    EXPECT_TRUE(back->virtual_nets.empty());
    EXPECT_EQ(back->virtual_connections.size(), 1u);

    ErrorHandler two_ports;
    back = load(
        [](nlohmann::json&, nlohmann::json& leaf) {
            // The copy of P1 is renamed to P0 and put at the end, so two entries claim one name.
            // The later one wins: P0 ends up at (400, 50) instead of (0, 50).
            nlohmann::json second = leaf["ports"][1];
            second[0] = "P0";
            leaf["ports"].push_back(second);
        },
        two_ports);
    ASSERT_TRUE(back) << two_ports.message;
    EXPECT_EQ(back->references[0]->component->ports.at("P0")->center, fixture.leaf->ports.at("P1")->center);

    ErrorHandler boundary;
    // The first member of the second net is reduced to a terminal name. The reader must fill in a
    // null reference, index 0 and no port.
    back = load([](nlohmann::json& top, nlohmann::json&) { top["virtual_nets"][1][0] = {{"terminal_name", "X"}}; },
                boundary);
    ASSERT_TRUE(back) << boundary.message;
    const VirtualNetMember& member = back->virtual_nets[1][0];
    EXPECT_EQ(member.reference, nullptr);
    EXPECT_EQ(member.repetition_index, 0u);
    EXPECT_EQ(member.port, "");

    struct Case {
        const char* what;
        std::function<void(nlohmann::json&, nlohmann::json&)> change;
        std::string message;
    };
    // `top` holds two references, so 2 is the smallest index out of range and checks the exact
    // limit. The net case uses 7, well beyond it.
    const std::vector<Case> cases = {
        {"connection index", [](nlohmann::json& top, nlohmann::json&) { top["virtual_connections"][0][1]["reference"] = 2; },
         "Virtual connection reference index out of range: 2"},
        {"net index", [](nlohmann::json& top, nlohmann::json&) { top["virtual_nets"][0][0]["reference"] = 7; },
         "Net reference index out of range: 7"},
        {"no models", [](nlohmann::json&, nlohmann::json& leaf) { leaf.erase("models"); }, "key 'models' not found"},
        {"unknown spec name", [](nlohmann::json&, nlohmann::json& leaf) { leaf["ports"][0][1]["spec"] = "zz"; },
         "Port spec 'zz' not found in technology."},
        {"reference type", [](nlohmann::json&, nlohmann::json& leaf) { leaf["type"] = 25; },
         "Expected type 'Component', found 'Reference'."},
        {"port flag", [](nlohmann::json&, nlohmann::json& leaf) { leaf["ports"][0][1]["extended"] = true; },
         "Expected integer 0 or 1."},
        {"parametric data", [](nlohmann::json&, nlohmann::json& leaf) { leaf["parametric_data"] = 5; },
         "Error parsing component parametric data."},
        {"missing technology", [](nlohmann::json&, nlohmann::json& leaf) { leaf["technology"] = ""; },
         "Technology required, but missing in stored data."},
        {"structures not a list", [](nlohmann::json&, nlohmann::json& leaf) { leaf["structures"] = 1; },
         "type must be array"},
    };
    for (const Case& c : cases) {
        ErrorHandler e;
        EXPECT_FALSE(load(c.change, e)) << c.what;
        // Only a part of the message is compared, because errors raised by the JSON library come
        // with a prefix of its own.
        EXPECT_NE(e.message.find(c.message), std::string::npos) << c.what << ": " << e.message;
    }
}

TEST(ComponentRecords, StoreCyclesAndChainsAreReported) {
    ErrorHandler error;
    auto technology = std::make_shared<Technology>();
    StoreDocument writer(error);
    // One technology record serves every component of the generated documents. It is stored as
    // "t", and each component record is changed to name it so.
    nlohmann::json tech = Technology::to_json(*technology, writer, error);

    // A document whose components name each other in a loop, and one with a long chain.
    // (Names built by appending: GCC 12 warns falsely about "c" + std::to_string(i).)
    auto id = [](size_t i) {
        std::string name(1, 'c');
        name += std::to_string(i);
        return name;
    };
    auto document = [&](size_t count, bool loop) {
        nlohmann::json data = nlohmann::json::object();
        data["t"] = tech;
        for (size_t i = 0; i < count; ++i) {
            Component component(id(i), technology);
            nlohmann::json record = Component::to_json(component, writer, error);
            record["technology"] = "t";
            if (i + 1 < count || loop) {
                // JSON references are nested in the component's record and name the placed
                // component by id. The link is therefore set by changing one member, with no real
                // cycle of objects in memory.
                nlohmann::json reference = Reference::to_json(Reference(nullptr), writer, error);
                // The remainder closes the loop. With three components c2 names c0 again, and with
                // one, (0 + 1) % 1 = 0 makes c0 name itself. Without a loop the last component
                // gets no reference.
                reference["component"] = id((i + 1) % count);
                record["references"].push_back(reference);
            }
            data[id(i)] = record;
        }
        // The top content lists only c0, of type 26, so loading starts there and reaches the
        // others by following the chain.
        return nlohmann::json{{"config", nlohmann::json::object()}, {"data", data},     {"properties", nullptr},
                              {"top_content", nlohmann::json::array({nlohmann::json::array({"c0", 26})})},        {"type", 1},        {"type_version", "0.0"}}
            .dump();
    };
    for (size_t count : {1, 3}) {
        ErrorHandler e;
        // The loop is found when loading comes back to c0, so the message names c0 whatever the
        // length of the loop.
        EXPECT_FALSE(import_json(document(count, true), e));
        EXPECT_EQ(e.message, "Component c0 is self-referencing. Invalid file.") << count;
    }
    ErrorHandler deep;
    // This chain has no loop. It must be stopped by the bound on nesting, with a message that
    // differs from the one for loops.
    EXPECT_FALSE(import_json(document(Store::max_load_depth + 100, false), deep));
    EXPECT_EQ(deep.message, "Records nested too deeply: invalid or corrupted file.");
    ErrorHandler fine;
    // The bound must not get in the way of valid designs: a chain of 300 components still loads.
    EXPECT_TRUE(import_json(document(300, false), fine)) << fine.message;
}

TEST(ComponentRecords, VersionZeroRecordsHaveNoNets) {
    // A hand-made stream: the technology is known at location 5, the component record at 0.
    const std::string record = test_support::unhex("1A 01 63 05 00 00 00 00 00 00 00 00 00 00 00");
    for (uint8_t version : {0, 1, 2}) {
        test_support::RecordStream stream(record);
        // The entry already holds a technology object, so the location 05 in the record resolves
        // without reading anything at that place.
        stream.location_table[5] = {std::make_shared<Technology>(), TechnologyTag};
        // The same bytes are read three times with only the version changed. They hold eleven
        // counts: enough for version 0, one short for version 1, and version 2 is refused as newer
        // than the reader knows.
        stream.type_versions[ComponentTag] = version;
        ErrorHandler error;
        auto component = Component::read_kvx(stream, error);
        if (version == 0) {
            ASSERT_TRUE(component) << error.message;
            EXPECT_EQ(component->name, "c");
            EXPECT_TRUE(component->virtual_nets.empty());
        } else {
            EXPECT_FALSE(component);
            EXPECT_EQ(error.message, version == 1 ? "Unexpected end of data in kvx stream: corrupted or invalid file."
                                                  : "Expected type 'Component <= 1' , found 'Component == 2'.");
        }
    }
}

TEST(ComponentRecords, DamagedNativeRecordsFailCleanly) {
    Doubles doubles;
    Fixture fixture;
    ErrorHandler error;
    KvxContainer writer(false, false, error);
    // `top` is the object asked for, so its record is written last and runs from `location` to the
    // end of the bytes.
    const uint64_t location = writer.write_object(fixture.top, error);
    const std::string bytes = writer.bytes();
    ASSERT_FALSE(error.failed()) << error.message;
    // Every record the top component names lies before it; each shorter copy of its record fails.
    auto read_prefix = [&](size_t size, ErrorHandler& e) {
        test_support::RecordStream stream(bytes.substr(0, size));
        // The versions must be carried over by hand, since they are not in the cut bytes. They
        // decide, among other things, whether the nets are expected.
        stream.type_versions = writer.type_versions;
        // The null objects mark records that are known but not yet read, so the reader has to go
        // to each location and build the object itself.
        for (const auto& [id, entry] : writer.written_objects) stream.location_table[entry.location] = {nullptr, entry.type};
        return stream.read_object<Component>(location, e, true, "Component");
    };
    // The first size leaves nothing of the record and the last lacks one byte. Each cut must
    // return null and also set an error, so that no caller takes a damaged file for an empty
    // result.
    for (size_t size = location; size < bytes.size(); ++size) {
        ErrorHandler e;
        EXPECT_FALSE(read_prefix(size, e)) << size;
        EXPECT_TRUE(e.failed()) << size;
    }
    ErrorHandler whole;
    auto back = read_prefix(bytes.size(), whole);
    ASSERT_TRUE(back) << whole.message;
    // With all bytes present the same set-up must succeed. This shows that the failures above come
    // from the cut and not from the hand-made tables.
    EXPECT_TRUE(*back == *fixture.top);

    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    // Most records start with the name "c" and the technology at 5, followed by the counts in
    // their fixed order. The number of zeros before the bad value picks the field: none for ports,
    // three for models, six for the layer count and eight for references. The item count comes
    // after one layer, (1, 0).
    const std::vector<Case> cases = {
        {"huge port count", "1A 01 63 05 FF FF FF FF FF FF FF FF FF", "Invalid count in kvx stream"},
        {"huge layer count", "1A 01 63 05 00 00 00 00 00 00 FE FF FF FF FF FF FF 7F", "Invalid count in kvx stream"},
        {"huge item count", "1A 01 63 05 00 00 00 00 00 00 01 01 00 FE FF FF FF FF FF FF 7F",
         "Invalid count in kvx stream"},
        {"wrong tag", "19 01 63 05", "Expected type 'Component <= 1' , found 'Reference == 0'."},
        {"unknown technology", "1A 01 63 07 00", "Technology not found in data: unknown location 0x7"},
        {"no technology", "1A 01 63 00 00", "Technology required, but no location provided. Invalid kvx file."},
        {"unknown reference", "1A 01 63 05 00 00 00 00 00 00 00 00 01 09 00 00 00",
         "Reference not found in data: unknown location 0x9"},
        {"model without records", "1A 01 63 05 00 00 00 01 01 6D 09", "Model not found in data: unknown location 0x9"},
    };
    for (const Case& c : cases) {
        test_support::RecordStream stream(test_support::unhex(c.bytes));
        stream.type_versions[ComponentTag] = 1;
        // Only location 5 is known, so the 7 and 9 used in the table cannot be resolved. Version 1
        // matches the layout of the records.
        stream.location_table[5] = {std::make_shared<Technology>(), TechnologyTag};
        ErrorHandler e;
        EXPECT_FALSE(Component::read_kvx(stream, e)) << c.what;
        EXPECT_NE(e.message.find(c.message), std::string::npos) << c.what << ": " << e.message;
    }

    // A component whose reference places the component itself, by hand: the component at 1
    // names the reference at 20, which names the component at 1.
    std::string looped = test_support::unhex("00 1A 01 63 05 00 00 00 00 00 00 00 00 01 14 00 00 00");
    // The extra first byte puts the component at 1, since location 0 stands for no object. Its
    // reference location 14 is hexadecimal for 20, so the bytes are padded to 20 before the
    // reference record is added.
    looped.resize(20, '\0');
    looped += test_support::unhex("19 00 01");
    test_support::RecordStream stream(looped);
    stream.type_versions[ComponentTag] = 1;
    stream.location_table[5] = {std::make_shared<Technology>(), TechnologyTag};
    // Both entries start without an object. Reading 1 leads to 20 and back to 1 while that
    // component is still unfinished, and this is what the reader must notice.
    stream.location_table[1] = {nullptr, ComponentTag};
    stream.location_table[20] = {nullptr, ReferenceTag};
    ErrorHandler cycle;
    EXPECT_FALSE(stream.read_object<Component>(1, cycle, true, "Component"));
    EXPECT_EQ(cycle.message, "Component at 0x1 is self-referencing. Invalid file.");
}

TEST(ComponentRecords, WritingRefusesWhatCannotBeReadBack) {
    // A component placing itself has no location while it is written.
    auto looped = hierarchy_test::component("loop");
    looped->references.push_back(hierarchy_test::reference(looped));
    ErrorHandler error;
    KvxContainer writer(error);
    writer.write_object(looped, error, true);
    EXPECT_EQ(error.message, "Component 'loop' places itself: a reference cycle cannot be written.");
    // The component owns a reference that owns the component, so neither would be freed when
    // `looped` goes out of scope.
    looped->references.clear();  // releases the cycle

    // Models need their records, which a build may not have registered.
    ModelRecords saved = model_records();
    // With an empty table there is no function to write a model. Until the table is restored at
    // the end, use EXPECT and not ASSERT here: a failed ASSERT would return early and leave it
    // empty for later tests.
    model_records() = {};
    auto holder = hierarchy_test::component("m");
    // The model is put straight into the map, without `add_model`, so no active model name is
    // involved.
    holder->models["x"] = std::make_shared<TagModel>();
    ErrorHandler native;
    KvxContainer stream(native);
    stream.write_object(holder, native, true);
    EXPECT_EQ(native.message, "Objects of type 'Model' cannot be saved by this build.");
    ErrorHandler json;
    StoreDocument store(json);
    // The returned value is not used. What matters is that the JSON writer reports the same
    // message as the native one.
    Component::to_json(*holder, store, json);
    EXPECT_EQ(json.message, "Objects of type 'Model' cannot be saved by this build.");
    model_records() = saved;
}

TEST(ComponentRecords, NativeChainsReadBackAtAnyDepth) {
    // Each level reads a component and a reference.
    auto technology = std::make_shared<Technology>();
    std::vector<std::shared_ptr<Component>> chain;
    chain.push_back(std::make_shared<Component>("c", technology));
    // Each new component places the one before it, so `chain[n]` has n levels below it and the
    // last one has 600.
    for (int i = 0; i < 600; ++i) {
        auto next = std::make_shared<Component>("c", technology);
        next->references.push_back(hierarchy_test::reference(chain.back()));
        chain.push_back(next);
    }
    // Deep hierarchies are written bottom-up and read in file order, so neither side nests deeper
    // than a level: chains past the nesting bound read back whole.
    for (size_t level : {size_t(450), chain.size() - 1}) {
        ErrorHandler within;
        auto back = kvx_round_trip(chain[level], within);
        ASSERT_TRUE(back) << within.message;
        EXPECT_EQ(within.message, "");
    }
}

}  // namespace test_component_records
