/*
 * Checks that a StoreDocument writes objects as one JSON document and reads them back, with
 * problems reported through an ErrorHandler. Documents pass through in-memory string streams: a
 * store in write mode gathers objects in save_object and puts them out in write_document or its
 * destructor, while a store in read mode parses on construction and builds objects on load. The
 * global velt::config goes into the exported text, so a test that changes it must restore it
 * before it ends.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/properties.h"
#include "core/config.h"
#include "store/store_document.h"
#include "technology/technology.h"

namespace test_store {

using namespace velt;

namespace {

// No id is set here, so each technology has its own, which the tests on sorting and repeated
// entries depend on.
std::shared_ptr<Technology> make_technology(const std::string& name) {
    auto technology = std::make_shared<Technology>();
    technology->name = name;
    technology->version = std::string(1, '1');  // (a literal trips a false -Wrestrict in GCC 12)
    return technology;
}

std::string export_document(const std::vector<std::shared_ptr<Technology>>& top,
                            ErrorHandler& error) {
    auto stream = std::make_shared<std::stringstream>();
    {
        // The inner scope destroys the store before the text is taken, while the shared stream
        // lives on. The explicit write has happened by then, so the destructor adds nothing.
        StoreDocument store(stream, Store::Write, error);
        for (const auto& technology : top) store.save_object(technology, true, error);
        store.write_document(error);
    }
    return stream->str();
}

std::unique_ptr<StoreDocument> read_store(const std::string& text, ErrorHandler& error) {
    return std::make_unique<StoreDocument>(std::make_shared<std::stringstream>(text), Store::Read, error);
}

}  // namespace

TEST(Store, EmptyExport) {
    ErrorHandler error;
    std::string text = export_document({}, error);
    EXPECT_EQ(error.level, 0) << error.message;
    // The whole text is compared, so a new config field or a changed default breaks this test.
    // nlohmann::json keeps object keys sorted, which fixes the order from config to type_version.
    EXPECT_EQ(text,
              "{\"config\":{\"default_kwargs\":null,\"default_technology\":null,"
              "\"default_time_steppers\":null,\"grid\":100,\"mesh_refinement\":20.0,"
              "\"tolerance\":500},\"data\":{},\"properties\":null,\"top_content\":[],\"type\":1,"
              "\"type_version\":\"0.0\"}");
}

TEST(Store, SortedDataAndRepeatedTopContent) {
    auto a = make_technology("A");
    auto b = make_technology("B");
    ErrorHandler error;
    std::string text = export_document({a, b, a}, error);
    ASSERT_EQ(error.level, 0) << error.message;
    nlohmann::json document = nlohmann::json::parse(text);
    // Repeats stay in top_content, giving three entries for a, b, a, while data holds one record
    // per id and so two.
    ASSERT_EQ(document["top_content"].size(), 3u);
    EXPECT_EQ(document["top_content"][0][0], a->id_string());
    EXPECT_EQ(document["top_content"][2][0], a->id_string());
    EXPECT_EQ(document["top_content"][0][1], 11);
    EXPECT_EQ(document["data"].size(), 2u);
    std::string first = std::min(a->id_string(), b->id_string());
    // Sorted keys put data before top_content, so the first hit for each quoted id is its key in
    // data and not its mention in the list.
    EXPECT_LT(text.find("\"" + first + "\""), text.find("\"" + std::max(a->id_string(), b->id_string()) + "\""));

    auto store = read_store(text, error);
    auto loaded = store->load_by_type(error);
    ASSERT_EQ(error.level, 0) << error.message;
    ASSERT_EQ(loaded.size(), 3u);
    // Comparing shared pointers compares addresses: both entries for a must yield one object, not
    // two equal ones.
    EXPECT_EQ(loaded[0], loaded[2]);
    EXPECT_EQ(std::static_pointer_cast<Technology>(loaded[1])->name, "B");
    EXPECT_EQ(store->stored_type(a->id_string(), error), TechnologyTag);
    // An unknown id gives type 0 and leaves the handler untouched, so a caller can probe for an
    // id.
    EXPECT_EQ(store->stored_type("missing", error), 0);
    EXPECT_EQ(error.level, 0);
}

TEST(Store, ReadErrors) {
    ErrorHandler error;
    auto technology = read_store(
        "{\"type\":11,\"type_version\":\"0.0\",\"name\":\"x\",\"version\":\"1\",\"pda_id\":\"\","
        "\"properties\":null}",
        error);
    // The text is valid JSON, but its outermost type is 11 where a store document has 1.
    EXPECT_EQ(error.message, "Expected type 'KelvaraStore', found 'Technology'.");

    ErrorHandler empty;
    auto nothing = read_store("", empty);
    // Empty text counts as a parse failure, not as an empty store. The constructor still
    // completes, with data left empty.
    EXPECT_EQ(empty.level, 2);
    EXPECT_NE(empty.message.find("parse error"), std::string::npos);
    EXPECT_TRUE(nothing->data.empty());

    ErrorHandler missing;
    auto store = read_store(
        "{\"config\":{},\"data\":{},\"properties\":null,\"top_content\":[[\"abc\",11],[\"x\",0],"
        "[\"y\",1],[\"z\",37]],\"type\":1}",
        missing);
    ASSERT_EQ(missing.level, 0) << missing.message;
    // Construction succeeded although abc has no record, because entries are looked up in data
    // only on load.
    EXPECT_TRUE(store->load_by_type(missing).empty());
    EXPECT_EQ(missing.message, "Technology not found in data: abc");

    ErrorHandler skipped;
    // The same list without abc shows that entries of types 0, 1 and 37 are passed over silently
    // instead of being reported as absent.
    auto only_skipped = read_store(
        "{\"config\":{},\"data\":{},\"properties\":null,\"top_content\":[[\"x\",0],[\"y\",1],"
        "[\"z\",37]],\"type\":1}",
        skipped);
    EXPECT_TRUE(only_skipped->load_by_type(skipped).empty());
    EXPECT_EQ(skipped.level, 0);

    ErrorHandler required;
    // An empty id means no object, and the second argument decides whether that is an error.
    EXPECT_FALSE(store->load_object<Technology>("", true, "Technology", required));
    EXPECT_EQ(required.message, "Technology required, but missing in stored data.");
    ErrorHandler optional;
    EXPECT_FALSE(store->load_object<Technology>("", false, "Technology", optional));
    EXPECT_EQ(optional.level, 0);
}

TEST(Store, WrongKindsAreReportedNotThrown) {
    ErrorHandler error;
    auto store = read_store(
        "{\"config\":{},\"data\":{\"t\":{\"type\":11,\"name\":5}},\"properties\":null,"
        "\"top_content\":[[\"t\",11]],\"type\":1}",
        error);
    // The number in name gets past the constructor, because records in data are decoded only when
    // loaded. load_by_type then turns the failure into level 2 and an empty result.
    ASSERT_EQ(error.level, 0);
    EXPECT_TRUE(store->load_by_type(error).empty());
    EXPECT_EQ(error.level, 2);
    ErrorHandler bad_top;
    // Entries of top_content, by contrast, are checked on reading: the id 1 is not a string, so
    // construction itself reports it.
    read_store("{\"config\":{},\"data\":{},\"properties\":null,\"top_content\":[[1,2]],\"type\":1}",
               bad_top);
    EXPECT_EQ(bad_top.level, 2);
}

TEST(Store, WriteOnceAndDependencies) {
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    StoreDocument store(stream, Store::Write, error);
    store.save_object(make_technology("A"), true, error);
    store.write_document(error);
    std::string first = stream->str();
    store.write_document(error);
    EXPECT_EQ(stream->str(), first);

    auto default_technology = make_technology("Default");
    velt::config.default_technology = default_technology;
    // This store has no stream; write_document hands its objects over through the map instead.
    StoreDocument dependencies(error);
    auto a = make_technology("A");
    EXPECT_EQ(dependencies.save_object(std::shared_ptr<Technology>(), true, error), "");
    EXPECT_TRUE(dependencies.top_content.empty());
    dependencies.save_object(a, true, error);
    Store::ObjectMap found;
    dependencies.write_document(error, &found);
    // Restores the shared config. No ASSERT may stand between setting and resetting it, since a
    // failed one returns early and would leave the default in place for other tests.
    velt::config.default_technology.reset();
    EXPECT_EQ(error.level, 0) << error.message;
    // Only a was saved, yet two objects are found, because the default technology in the config
    // counts as a dependency of the document.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found.count(a->id_string()), 1u);
    EXPECT_EQ(found.count(default_technology->id_string()), 1u);
}

TEST(Store, DestructorWritesThePendingDocument) {
    auto stream = std::make_shared<std::stringstream>();
    {
        // Declared before the store and so destroyed after it, which keeps the handler alive while
        // the destructor writes.
        ErrorHandler error;
        StoreDocument store(stream, Store::Write, error);
        store.save_object(make_technology("A"), true, error);
    }
    nlohmann::json document = nlohmann::json::parse(stream->str());
    EXPECT_EQ(document["top_content"].size(), 1u);
}

TEST(Store, TwoObjectsWithOneIdAreRefused) {
    auto first = make_technology("A");
    auto second = make_technology("B");
    second->set_id(first->object_id());
    auto stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    StoreDocument store(stream, Store::Write, error);
    std::string id = store.save_object(first, true, error);
    EXPECT_EQ(store.save_object(first, true, error), id);  // the same object twice is fine
    EXPECT_EQ(error.level, 0) << error.message;
    // data has room for one record per id, so a different object under a used id gets an empty id
    // back and no entry. The two entries counted below are the two saves of first.
    EXPECT_EQ(store.save_object(second, true, error), "");
    EXPECT_EQ(error.message, "Two different objects share the id '" + id + "'.");
    EXPECT_EQ(store.top_content.size(), 2u);

    // A technology named by its process kit shares that name with its copies by design.
    auto kit = make_technology("A");
    auto copy = make_technology("A");
    kit->pda_id = copy->pda_id = "kit";
    ErrorHandler named;
    StoreDocument named_store(named);
    EXPECT_EQ(named_store.save_object(kit, true, named), "kit");
    EXPECT_EQ(named_store.save_object(copy, true, named), "kit");
    EXPECT_EQ(named.level, 0) << named.message;
}

TEST(Store, NestingIsBoundedOutsideStringsOnly) {
    auto with_config = [](const std::string& config) {
        return R"({"config":)" + config +
               R"(,"data":{},"properties":null,"top_content":[],"type":1,"type_version":"0.0"})";
    };
    // Brackets and escaped quotes inside a text are not nesting.
    const std::string brackets = std::string(5000, '[');
    ErrorHandler error;
    // The raw strings hand their backslashes on to JSON, so the value starts with an escaped quote
    // and ends with an escaped backslash. A scan that misread the first escape would count the
    // 5000 brackets as nesting, and one that misread the last would miss the closing quote.
    auto store = read_store(with_config(R"({"k":"\")" + brackets + R"(\\"})"), error);
    EXPECT_FALSE(error.failed()) << error.message;
    EXPECT_EQ(store->config.at("k"), "\"" + brackets + "\\");

    ErrorHandler deep;
    // The brackets balance, so the text is valid JSON and the message comes from the depth limit,
    // not from a syntax error.
    read_store(with_config(R"({"k":)" + std::string(2500, '[') + std::string(2500, ']') + "}"), deep);
    EXPECT_EQ(deep.message, "JSON document nested too deeply: invalid or corrupted file.");
}

}  // namespace test_store
