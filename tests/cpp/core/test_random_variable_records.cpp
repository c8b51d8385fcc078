/*
 * Checks how random variables are stored as container records and as JSON, using a small subclass
 * with a kind and a name. The static functions of RandomVariable deal with the type and the
 * properties and leave the remaining fields to virtual methods. For reading, these are called on
 * the global `config.random_variable_prototype`, which builds a new object, so each test first
 * sets up a PrototypeScope.
 */
#include <gtest/gtest.h>

#include "base/properties.h"
#include "base/varint.h"
#include "core/config.h"
#include "core/random_variable.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_random_variable_records {

using namespace velt;

namespace {

// A stand-in for the module's implementation: a kind and a name.
class TestVariable : public RandomVariable {
  public:
    uint8_t kind = 0;
    std::string name;
    // When set, the writing methods return false and the reading ones null. To make writing fail,
    // set it on the variable; to make reading fail, set it on the installed prototype, since that
    // is the object the reading runs on.
    bool fail = false;

    bool write_fields(ByteBuffer& out, KvxStream&, ErrorHandler& error) const override {
        if (fail) {
            error.error("cannot write");
            return false;
        }
        // `read_fields` has to take the fields in this same order. Kind 1 and name "w" give the
        // bytes 1, 1 and w, the second 1 being the length of the name.
        write_byte(out, kind);
        write_string(out, name);
        return true;
    }
    // Runs on the shared prototype, so the fields go into a new object and the prototype stays as
    // it is. Properties are not handled here.
    std::shared_ptr<RandomVariable> read_fields(KvxStream& stream, ErrorHandler&) const override {
        if (fail) return nullptr;
        auto result = std::make_shared<TestVariable>();
        result->kind = stream.read_byte();
        result->name = stream.read_string();
        return result;
    }
    bool fields_to_json(nlohmann::json& out, Store&, ErrorHandler&) const override {
        if (fail) return false;
        // This replaces the whole value, so anything the caller had put into `out` before the call
        // is lost.
        out = {{"variant", kind == 1 ? "Normal" : "Fixed"}, {"name", name}, {"value_spec", nullptr}};
        return true;
    }
    std::shared_ptr<RandomVariable> fields_from_json(const nlohmann::json& value, Store&,
                                                     ErrorHandler&) const override {
        if (fail) return nullptr;
        auto result = std::make_shared<TestVariable>();
        // Any variant other than "Normal" gives kind 0, while a missing one throws.
        result->kind = value.at("variant") == "Normal" ? 1 : 0;
        result->name = value.at("name").get<std::string>();
        return result;
    }
};

// Members are initialised before the constructor's body runs, so `saved` holds the former
// prototype by the time it is replaced. The destructor puts it back even when an ASSERT leaves the
// test early.
struct PrototypeScope {
    std::shared_ptr<RandomVariable> saved = config.random_variable_prototype;
    std::shared_ptr<TestVariable> prototype = std::make_shared<TestVariable>();
    PrototypeScope() { config.random_variable_prototype = prototype; }
    ~PrototypeScope() { config.random_variable_prototype = saved; }
};

}  // namespace

TEST(RandomVariableRecords, NativeRoundTrip) {
    PrototypeScope scope;
    auto variable = std::make_shared<TestVariable>();
    variable->kind = 1;
    variable->name = "w";
    variable->ensure_properties().entries["p"] = {int64_t{2}};
    ErrorHandler error;
    KvxContainer stream(true, true, error);
    ByteBuffer record;
    // Written to a separate buffer first, so that both ends can be checked: the type tag leads and
    // the subclass's fields close the record.
    EXPECT_TRUE(RandomVariable::write_kvx(stream, record, variable, error));
    EXPECT_EQ(record[0], char(RandomVariableTag));
    EXPECT_EQ(record.substr(record.size() - 3), std::string("\x01\x01w", 3));
    uint64_t location = stream.write_object(std::static_pointer_cast<RandomVariable>(variable), error, true);
    stream.close(error);

    KvxContainer reader(stream.bytes(), error);
    auto read = std::dynamic_pointer_cast<TestVariable>(reader.read_object<RandomVariable>(location, error));
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->kind, 1);
    EXPECT_EQ(read->name, "w");
    // The prototype itself must not be handed out, or all variables read would share one state.
    EXPECT_NE(read, scope.prototype);
    ASSERT_TRUE(read->properties);
    EXPECT_EQ(*read->properties, *variable->properties);

    // A failing field reader gives no object, and nothing is half-attached.
    scope.prototype->fail = true;
    // A new container is used, so nothing the first reader did at this location plays a part.
    KvxContainer failing(stream.bytes(), error);
    EXPECT_FALSE(failing.read_object<RandomVariable>(location, error));
}

TEST(RandomVariableRecords, Json) {
    PrototypeScope scope;
    ErrorHandler error;
    StoreDocument store(error);
    TestVariable variable;
    variable.name = "x";
    nlohmann::json json = RandomVariable::to_json(variable, store, error);
    EXPECT_EQ(json["type"], 3);
    EXPECT_EQ(json["type_version"], "0.0");
    EXPECT_TRUE(json["properties"].is_null());
    EXPECT_EQ(json["variant"], "Fixed");
    auto read = std::dynamic_pointer_cast<TestVariable>(RandomVariable::from_json(json, store, error));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "x");
    EXPECT_FALSE(read->properties);

    // Null properties stay null, but an empty list gives an empty object.
    json["properties"] = Properties::to_json(Properties());
    read = std::dynamic_pointer_cast<TestVariable>(RandomVariable::from_json(json, store, error));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->properties);

    // 99 fits in a byte but names no type, so it is refused like any other wrong type, with an
    // empty name in the message.
    for (auto [tag, name] : {std::pair{4, "Expression"}, std::pair{99, ""}}) {
        nlohmann::json other = json;
        other["type"] = tag;
        ErrorHandler mismatch;
        EXPECT_FALSE(RandomVariable::from_json(other, store, mismatch));
        EXPECT_EQ(mismatch.message, std::string("Expected type 'RandomVariable', found '") + name + "'.");
    }

    // Null is accepted for the properties, a missing key is not.
    nlohmann::json missing = json;
    missing.erase("properties");
    EXPECT_THROW(RandomVariable::from_json(missing, store, error), nlohmann::json::out_of_range);
    EXPECT_THROW(RandomVariable::from_json(nlohmann::json(3), store, error), nlohmann::json::type_error);

    // The subclass sets no message when its JSON methods fail, so the texts checked here come from
    // the calling functions.
    variable.fail = true;
    ErrorHandler write_error;
    EXPECT_TRUE(RandomVariable::to_json(variable, store, write_error).is_null());
    EXPECT_EQ(write_error.message, "Error in RandomVariable object serialization.");
    scope.prototype->fail = true;
    ErrorHandler read_error;
    EXPECT_FALSE(RandomVariable::from_json(json, store, read_error));
    EXPECT_EQ(read_error.message, "Error in RandomVariable object deserialization.");
}

}  // namespace test_random_variable_records
