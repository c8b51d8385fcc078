// Native and JSON records of random variables defined in Python, through the core streams.
#include <gtest/gtest.h>

#include "base/properties.h"
#include "base/varint.h"
#include "python/core/random_variable_type.h"
#include "python/module/wrapper.h"
#include "python_helpers.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_random_variable_records {

using kelvara::PyRandomVariable;
using kelvara::PyRef;
using testing_support::eval;
using testing_support::take_error;

namespace {

// The local reference ends on return, so the core object stays alive through the shared pointer
// alone. A failed evaluation is recorded with its Python error and gives nullptr, and an object of
// another type gives nullptr from the cast, so callers assert the result before using it.
std::shared_ptr<PyRandomVariable> variable_of(const char* python) {
    PyRef object = eval(python);
    EXPECT_TRUE(object) << take_error();
    if (!object) return nullptr;
    return std::dynamic_pointer_cast<PyRandomVariable>(kelvara::share_of<velt::RandomVariable>(object.get()));
}

// A failing repr gives the error text instead, so a comparison fails with the cause in its
// message.
std::string text_of(PyObject* object) {
    PyRef text(PyObject_Repr(object));
    return text ? PyUnicode_AsUTF8(text.get()) : take_error();
}

}  // namespace

TEST(RandomVariableRecords, FixedVariableFields) {
    auto variable = variable_of("e.RandomVariable('x', value=1.5)");
    ASSERT_TRUE(variable);
    velt::ErrorHandler error;
    velt::KvxContainer stream(true, true, error);
    velt::ByteBuffer record;
    ASSERT_TRUE(velt::RandomVariable::write_kvx(stream, record, variable, error));
    velt::ByteBuffer expected;
    velt::write_byte(expected, velt::RandomVariableTag);
    velt::write_varint(expected, 0);  // no properties
    // The explicit length 4 is needed because the literal starts with a zero byte, at which a
    // plain string conversion would stop, giving an empty string. The byte 4 stands directly
    // before the double.
    expected += std::string("\x00\x01x\x04", 4);
    velt::write_double(expected, 1.5);
    EXPECT_EQ(record, expected);

    // The returned location is what read_object needs to find the record, and the stream is closed
    // before its bytes go to the reader.
    uint64_t location = stream.write_object(std::static_pointer_cast<velt::RandomVariable>(variable), error, true);
    stream.close(error);
    velt::KvxContainer reader(stream.bytes(), error);
    auto read = std::dynamic_pointer_cast<PyRandomVariable>(reader.read_object<velt::RandomVariable>(location, error));
    ASSERT_TRUE(read) << error.message;
    // Reading builds a new object. A fixed variable fills value and leaves value_spec null, the
    // reverse of the Normal variant in the Json test.
    EXPECT_NE(read, variable);
    EXPECT_EQ(read->kind, PyRandomVariable::Fixed);
    EXPECT_EQ(text_of(read->name), "'x'");
    EXPECT_EQ(text_of(read->value), "1.5");
    EXPECT_EQ(read->value_spec, nullptr);
    EXPECT_EQ(read->parent, nullptr);
    EXPECT_FALSE(read->properties);
}

TEST(RandomVariableRecords, ContentOutlivesTheWrapper) {
    PyRef wrapper = eval("e.RandomVariable('w', value=0.5, stdev=0.25)");
    ASSERT_TRUE(wrapper);
    // Sharing must come before the wrapper is dropped, or nothing would keep the content alive.
    auto variable = kelvara::share_of<velt::RandomVariable>(wrapper.get());
    wrapper = PyRef();  // the core object alone holds the content now
    // This is a borrowed pointer into the shared object, usable while variable exists.
    auto* held = dynamic_cast<PyRandomVariable*>(variable.get());
    ASSERT_TRUE(held);
    // The link from the core object to its wrapper is cleared when the wrapper goes, so wrapping
    // again has to build a new one. The tuple (0.5, 0.25) then shows up as the value and stdev
    // keywords.
    EXPECT_EQ(variable->python_object, nullptr);
    EXPECT_EQ(text_of(held->name), "'w'");
    EXPECT_EQ(text_of(held->value_spec), "(0.5, 0.25)");
    PyRef again(kelvara::wrap_random_variable(variable));
    ASSERT_TRUE(again);
    EXPECT_EQ(text_of(again.get()), "RandomVariable('w', **{'value': 0.5, 'stdev': 0.25})");
}

TEST(RandomVariableRecords, NativeNameMustBeText) {
    velt::ErrorHandler error;
    velt::KvxContainer stream(false, false, error);
    velt::ByteBuffer fields;
    velt::write_byte(fields, 1);
    // The byte 0xff cannot occur in UTF-8, so decoding the name fails and read_fields returns an
    // empty pointer with the Python error pending.
    velt::write_string(fields, std::string("\xff", 1));
    velt::write_byte(fields, 0);  // None
    // Setting input directly feeds hand-made bytes to read_fields. They hold neither the tag nor
    // the property count of a whole record, because read_fields starts after those.
    stream.input = velt::ByteReader(fields);
    PyRandomVariable prototype;
    EXPECT_FALSE(prototype.read_fields(stream, error));
    EXPECT_EQ(take_error().rfind("UnicodeDecodeError", 0), 0u);

    // The native name ends at its first zero byte.
    fields.clear();
    velt::write_byte(fields, 0);
    velt::write_string(fields, std::string("ab\0c", 4));
    velt::write_byte(fields, 0);
    stream.input = velt::ByteReader(fields);
    auto read = std::dynamic_pointer_cast<PyRandomVariable>(prototype.read_fields(stream, error));
    ASSERT_TRUE(read) << take_error();
    EXPECT_EQ(text_of(read->name), "'ab'");
    EXPECT_EQ(text_of(read->value), "None");
}

TEST(RandomVariableRecords, Json) {
    auto variable = variable_of("e.RandomVariable('w', value=0.5, stdev=0.01)");
    ASSERT_TRUE(variable);
    velt::ErrorHandler error;
    velt::StoreDocument store(error);
    nlohmann::json json = velt::RandomVariable::to_json(*variable, store, error);
    // Comparing parsed values makes the order of keys irrelevant.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"type": 3, "type_version": "0.0", "properties": null,
        "variant": "Normal", "name": "w", "value_spec": {"type": "tuple", "values": [0.5, 0.01]}})"));
    auto read = std::dynamic_pointer_cast<PyRandomVariable>(velt::RandomVariable::from_json(json, store, error));
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->kind, PyRandomVariable::Normal);
    EXPECT_EQ(text_of(read->value_spec), "(0.5, 0.01)");
    EXPECT_EQ(read->value, nullptr);
    EXPECT_FALSE(read->properties);

    // An unknown variant reads as a fixed variable; a JSON name keeps every character.
    nlohmann::json odd = json;
    odd["variant"] = "Gaussian";
    odd["name"] = std::string("a\0b", 3);
    // The changed variant decides where this number lands: it is read into value, not into
    // value_spec.
    odd["value_spec"] = 2.5;
    read = std::dynamic_pointer_cast<PyRandomVariable>(velt::RandomVariable::from_json(odd, store, error));
    ASSERT_TRUE(read) << error.message;
    EXPECT_EQ(read->kind, PyRandomVariable::Fixed);
    EXPECT_EQ(text_of(read->name), "'a\\x00b'");
    EXPECT_EQ(text_of(read->value), "2.5");

    nlohmann::json other = json;
    other["type"] = 4;
    // A handler of its own keeps this message apart from the one shared by the other reads. A
    // wrong type number is reported through the handler with an empty result, unlike the two
    // malformed inputs below, which throw.
    velt::ErrorHandler mismatch;
    EXPECT_FALSE(velt::RandomVariable::from_json(other, store, mismatch));
    EXPECT_EQ(mismatch.message, "Expected type 'RandomVariable', found 'Expression'.");

    nlohmann::json missing = json;
    missing.erase("properties");
    // A missing key or a name of the wrong type leaves from_json as a C++ exception, so a caller
    // has to catch it. The last check shows that no Python error is left pending as well.
    EXPECT_THROW(velt::RandomVariable::from_json(missing, store, error), nlohmann::json::out_of_range);
    nlohmann::json numeric_name = json;
    numeric_name["name"] = 5;
    EXPECT_THROW(velt::RandomVariable::from_json(numeric_name, store, error), nlohmann::json::type_error);
    EXPECT_EQ(take_error(), "");
}

}  // namespace test_random_variable_records
