// Native and JSON records of models: the common part around the classes' own data.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "base/kvx_stream.h"
#include "base/properties.h"
#include "base/varint.h"
#include "circuit/lumped_model.h"
#include "circuit/model_records.h"
#include "core/config.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_model_records {

using namespace velt;

namespace {

// Models whose own data is one tag; the tag "lumped..." makes the factories build lumped models
// that come with a port entry "F" and a time stepper of their own.
std::shared_ptr<Model> make_tagged(const std::string& tag);

// Both ways of reading go through make_tagged and use no state of the object they are called on,
// so a plain prototype can return a lumped model. The tests use that to make a record's flag
// disagree with the model built from it.
class TagModel : public Model {
  public:
    std::string tag;
    bool fail_json = false;
    explicit TagModel(std::string tag_ = {}) : tag(std::move(tag_)) {}
    bool write_kvx(ByteBuffer& out, KvxStream&, ErrorHandler&) const override {
        write_string(out, tag);
        return true;
    }
    // The string is read first but used only once the stream is known not to be truncated;
    // otherwise a damaged tag could pick the wrong class.
    std::shared_ptr<Model> read_kvx(KvxStream& stream, ErrorHandler& error) const override {
        std::string text = stream.read_string();
        if (stream.truncated(error)) return nullptr;
        return make_tagged(text);
    }
    bool to_json(nlohmann::json& out, Store&, ErrorHandler&) const override {
        if (fail_json) return false;
        // The type written here collides with the envelope's own key, which lets a test see which
        // of the two survives.
        out = {{"tag", tag}, {"type", "overwritten"}};
        return true;
    }
    std::shared_ptr<Model> from_json(const nlohmann::json& value, Store&, ErrorHandler&) const override {
        return make_tagged(value.at("tag").get<std::string>());
    }
};

// The constructor's port entry and time stepper act as markers: after reading, their presence or
// absence tells whether the record replaced, extended or left alone what the factory had set.
// Reading goes through TagModel, so no read functions are defined here.
class TagLumpedModel : public LumpedModel {
  public:
    std::string tag;
    explicit TagLumpedModel(std::string tag_) : tag(std::move(tag_)) {
        port_map["F"] = {"f", ground_terminal_name(), {1, 0}};
        time_stepper = std::make_shared<TimeStepper>();
    }
    bool write_kvx(ByteBuffer& out, KvxStream&, ErrorHandler&) const override {
        write_string(out, tag);
        return true;
    }
    std::shared_ptr<MNAMatrix> mna_matrix(Component*, const std::vector<double>&, bool, _object*,
                                          ErrorHandler&) override {
        return nullptr;
    }
    bool to_json(nlohmann::json& out, Store&, ErrorHandler&) const override {
        out = {{"tag", tag}};
        return true;
    }
};

std::shared_ptr<Model> make_tagged(const std::string& tag) {
    // Searching backwards from position 0 can match only at the start, so it is a prefix test:
    // lumped-old qualifies, plain does not.
    if (tag.rfind("lumped", 0) == 0) return std::make_shared<TagLumpedModel>(tag);
    return std::make_shared<TagModel>(tag);
}

struct Records : ::testing::Test {
    // Member initializers run before the constructor body, so the copy is taken while the
    // prototype is still the previous one. The destructor puts it back, and later tests see an
    // unchanged configuration.
    Config saved = config;
    Records() { config.model_prototype = std::make_shared<TagModel>(); }
    ~Records() override { config = saved; }

    static uint64_t write(KvxContainer& writer, const std::shared_ptr<Model>& model, ErrorHandler& error) {
        return writer.write_object_with(
            model, true,
            [](KvxStream& s, ByteBuffer& b, const std::shared_ptr<Model>& m, ErrorHandler& e) {
                write_model(s, b, m, e);
            },
            error);
    }

    // The model's record in a stream without properties.
    static std::string record(const std::shared_ptr<Model>& model) {
        ErrorHandler error;
        KvxContainer writer(false, false, error);
        uint64_t location = write(writer, model, error);
        writer.close(error);
        EXPECT_EQ(error.level, 0) << error.message;
        // Everything from the record's location to the end is returned, so an exact comparison
        // also catches bytes written after it.
        return writer.bytes().substr(location);
    }

    // The model written into a whole stream and read back.
    static std::shared_ptr<Model> round_trip(const std::shared_ptr<Model>& model, ErrorHandler& error) {
        KvxContainer writer(error);
        uint64_t location = write(writer, model, error);
        writer.close(error);
        KvxContainer reader(writer.bytes(), error);
        return reader.read_object_with<Model>(location, true, "Model", read_model, error);
    }
};

TEST_F(Records, PlainAndEmptyLumpedRecordsCarryTheirFlag) {
    // Head (type byte), no time stepper, the lumped byte, then the class data.
    EXPECT_EQ(record(std::make_shared<TagModel>("ab")), std::string("\x18\x00\x00\x02" "ab", 6));
    // Without port entries and stepper the record is 11 bytes: type 24 (0x18), stepper location 0,
    // lumped flag 1, port count 0, tag length 6 and the six letters. The explicit length is needed
    // because the zero bytes would otherwise end the literal.
    auto lumped = std::make_shared<TagLumpedModel>("lumped");
    lumped->port_map.clear();
    lumped->time_stepper.reset();
    EXPECT_EQ(record(lumped), std::string("\x18\x00\x01\x00\x06lumped", 11));
}

TEST_F(Records, PortMapsRoundTripWithGroundAndEmptyReferences) {
    auto lumped = std::make_shared<TagLumpedModel>("lumped");
    lumped->time_stepper.reset();
    lumped->port_map = {{"P2", {"b", ground_terminal_name(), {50, -10}}}, {"P10", {"a", "", {1e-12, 0}}}};
    std::string bytes = record(lumped);
    ErrorHandler read_error;
    std::shared_ptr<Model> read = round_trip(lumped, read_error);
    // The entry reads length 2 and P2, length 1 and b, then the ground reference as a string of
    // the single byte 0xFF, seven bytes in all.
    EXPECT_NE(bytes.find(std::string("\x02P2\x01" "b\x01\xFF", 7)), std::string::npos);
    auto copy = std::dynamic_pointer_cast<LumpedModel>(read);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->port_map, lumped->port_map);  // the factory's entry "F" is replaced
    EXPECT_FALSE(copy->time_stepper);              // location 0 drops the factory's stepper

    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json value = model_to_json(store, lumped, error);
    EXPECT_EQ(value["base_class"], "LumpedModel");
    // JSON writes ground as null, which leaves the empty string free to stand for an empty name.
    EXPECT_TRUE(value["port_map"]["P2"]["reference_terminal"].is_null());
    EXPECT_EQ(value["port_map"]["P10"]["reference_terminal"], "");
    EXPECT_EQ(value["port_map"]["P2"]["impedance"], nlohmann::json::array({50.0, -10.0}));
    EXPECT_EQ(value["type"], 24);
    EXPECT_TRUE(value["time_stepper"].is_null() && value["properties"].is_null());
    auto from_json = std::dynamic_pointer_cast<LumpedModel>(model_from_json(store, value, error));
    ASSERT_TRUE(from_json) << error.message;
    LumpedPortMap expected = lumped->port_map;
    expected["F"] = {"f", ground_terminal_name(), {1, 0}};  // JSON merges into the factory's map
    EXPECT_EQ(from_json->port_map, expected);
}

TEST_F(Records, VersionZeroTablesHoldNoLumpedData) {
    // A version-0 writer wrote no lumped byte: build such a record by hand.
    ErrorHandler error;
    KvxContainer writer(error);
    // The tag starts with lumped, so the plain object written here is read back as a lumped model.
    auto model = std::make_shared<TagModel>("lumped-old");
    uint64_t location = writer.write_object_with(
        std::shared_ptr<Model>(model), true,
        [](KvxStream& s, ByteBuffer& b, const std::shared_ptr<Model>& m, ErrorHandler& e) {
            // Table version 0, then a zero for the absent time stepper, then the class data at
            // once. Where newer records have the lumped byte, this one already has the tag's
            // length, so the reader must go by the version.
            s.write_base(b, *m, 0, e);
            write_varint(b, 0);
            m->write_kvx(b, s, e);
        },
        error);
    writer.close(error);
    KvxContainer reader(writer.bytes(), error);
    auto read = std::dynamic_pointer_cast<LumpedModel>(
        reader.read_object_with<Model>(location, true, "Model", read_model, error));
    ASSERT_TRUE(read) << error.message;
    // The record offers no port map, so the factory's entry F has to survive.
    EXPECT_EQ(read->port_map.count("F"), 1u);
}

TEST_F(Records, LumpedFlagMustMatchTheBuiltModel) {
    // The lumped model's data names a plain model: the flag says lumped, the factory disagrees.
    auto lumped = std::make_shared<TagLumpedModel>("plain");
    lumped->time_stepper.reset();
    ErrorHandler error;
    EXPECT_FALSE(round_trip(lumped, error));
    EXPECT_EQ(error.message, "Invalid KVX stream: model is marked as lumped, but deserialized object is not a "
                             "LumpedModel.");
    // A record marked plain is accepted whatever the factory builds.
    ErrorHandler accepted;
    // The opposite mismatch: a plain object with the tag lumped is written without the flag and
    // comes back as a lumped model.
    EXPECT_TRUE(std::dynamic_pointer_cast<LumpedModel>(round_trip(std::make_shared<TagModel>("lumped"), accepted)))
        << accepted.message;
}

nlohmann::json plain_json(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json value = {{"type", 24}, {"type_version", "0.0"}, {"time_stepper", nullptr},
                            {"properties", nullptr}, {"tag", "lumped"}};
    // Keys in extra replace the defaults of the same name. With the default tag the factory builds
    // a lumped model even when base_class is absent.
    value.update(extra);
    return value;
}

TEST_F(Records, JsonBaseClassAndPortMapChecks) {
    // Each value departs from an accepted record in what its message names. In the last, tag x
    // makes the factory build a plain model although base_class promises a lumped one.
    struct Case {
        nlohmann::json value;
        const char* message;
    } cases[] = {
        {plain_json({{"type", 5}}), "Expected type 'Model', found 'Native'."},
        {plain_json({{"base_class", "lumped"}}), "Invalid model JSON: 'base_class' must be 'Model' or 'LumpedModel'."},
        {plain_json({{"base_class", "LumpedModel"}, {"port_map", nlohmann::json::array()}}),
         "Invalid model JSON: lumped model must contain an object-valued 'port_map'."},
        {plain_json({{"base_class", "LumpedModel"}, {"tag", "x"}, {"port_map", nlohmann::json::object()}}),
         "Invalid model JSON: base_class is 'LumpedModel', but deserialized object is not a LumpedModel."},
    };
    for (const Case& c : cases) {
        ErrorHandler error;
        StoreDocument store(error);
        EXPECT_FALSE(model_from_json(store, c.value, error));
        EXPECT_EQ(error.message, c.message);
    }
    ErrorHandler error;
    StoreDocument store(error);
    EXPECT_TRUE(model_from_json(store, plain_json(), error));  // no base_class: a plain model
    EXPECT_TRUE(model_from_json(store, plain_json({{"base_class", "LumpedModel"}, {"port_map", nlohmann::json::object()}}),
                                error));
    EXPECT_EQ(error.level, 0) << error.message;
}

TEST_F(Records, JsonImpedanceForms) {
    auto entry = [](nlohmann::json impedance) {
        return plain_json({{"base_class", "LumpedModel"},
                           {"port_map", {{"P", {{"signal_terminal", "s"}, {"reference_terminal", "r"},
                                                {"impedance", impedance}}}}}});
    };
    // A pair of real and imaginary part and a bare real number both give 50 + 0j.
    for (const nlohmann::json& impedance : {nlohmann::json::array({50, 0}), nlohmann::json(50)}) {
        ErrorHandler error;
        StoreDocument store(error);
        auto model = std::dynamic_pointer_cast<LumpedModel>(model_from_json(store, entry(impedance), error));
        ASSERT_TRUE(model) << error.message;
        EXPECT_EQ(model->port_map.at("P").impedance, std::complex<double>(50, 0));
    }
    ErrorHandler error;
    StoreDocument store(error);
    // Malformed values surface as exceptions of the JSON library and not through the handler: an
    // array of one lacks the imaginary part, and a string is not a number.
    EXPECT_THROW(model_from_json(store, entry(nlohmann::json::array({50})), error), nlohmann::json::out_of_range);
    EXPECT_THROW(model_from_json(store, entry("50"), error), nlohmann::json::type_error);
    nlohmann::json missing = plain_json();
    // A null properties entry is accepted, as the other cases show, but the key itself has to be
    // there.
    missing.erase("properties");
    EXPECT_THROW(model_from_json(store, missing, error), nlohmann::json::out_of_range);
}

TEST_F(Records, JsonWriterReportsTheClassFailureAndEnvelopeWins) {
    auto model = std::make_shared<TagModel>("t");
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json value = model_to_json(store, model, error);
    EXPECT_EQ(value["type"], 24);  // the envelope replaces the class's own "type"
    EXPECT_EQ(value["base_class"], "Model");
    EXPECT_FALSE(value.contains("port_map"));
    // The class returns false without a message of its own, so the text expected below comes from
    // model_to_json, and the result is null instead of a partial object.
    model->fail_json = true;
    EXPECT_TRUE(model_to_json(store, model, error).is_null());
    EXPECT_EQ(error.message, "Error in Model serialization.");
}

}  // namespace

}  // namespace test_model_records
