/*
 * Follows an Expression from appended entries through compiling and evaluation to text, copies and
 * stored forms. Entries begin with one per parameter, and results() leaves those out. Appending
 * has to come before compile, which gives entries with a text their trees; evaluation then sets
 * the parameters and computes values in order, so an entry can use the ones before it. The record
 * tests write the binary, JSON and document forms, read them back and evaluate again to show that
 * the trees are rebuilt. Damaged input has to end in an error or an exception.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <cmath>

#include "base/properties.h"
#include "base/varint.h"
#include "core/expression.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_expression {

using namespace velt;

namespace {

// Parameter u; a = 2, b = u^(a - 1), c = a * b.
Expression sample_expression() {
    Expression expression({"u"});
    // An empty text marks a constant that keeps the given number; an entry with a text gets its
    // value from evaluation.
    expression.append_entry("a", "", 2);
    expression.append_entry("b", "u^(a - 1)", 0);
    expression.append_entry("c", "a * b", 0);
    return expression;
}

}  // namespace

TEST(Expression, EvaluatesInOrder) {
    Expression expression = sample_expression();
    ErrorHandler error;
    ASSERT_TRUE(expression.compile(error));
    ASSERT_TRUE(expression.evaluate_single(3));
    // With u = 3, a stays 2, b is 3^(2 - 1) = 3 and c is 2 * 3 = 6. The parameter itself is not
    // among the results.
    EXPECT_EQ(expression.results(), (std::vector<double>{2, 3, 6}));
    EXPECT_EQ(expression.type_tag, ExpressionTag);
}

TEST(Expression, SeveralParameters) {
    Expression expression({"x", "y"});
    expression.append_entry("r", "sqrt(x^2 + y^2)", 0);
    expression.append_entry("t", "atan2(y, x)", 0);
    ErrorHandler error;
    ASSERT_TRUE(expression.compile(error));
    ASSERT_TRUE(expression.evaluate(std::vector<double>{1, -1}));
    EXPECT_EQ(expression.results(), (std::vector<double>{1.4142135623730951, -0.7853981633974483}));
    // The number of arguments must equal the number of parameters. A mismatch returns false before
    // anything is written, so both the results and x keep the values of the last good call.
    EXPECT_FALSE(expression.evaluate_single(1));
    EXPECT_FALSE(expression.evaluate(std::vector<double>{5}));
    EXPECT_EQ(expression.results(), (std::vector<double>{1.4142135623730951, -0.7853981633974483}));
    EXPECT_EQ(expression.entries[0].value, 1);
}

TEST(Expression, CompileErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The first text belongs to the entry named b, which cannot see itself: names resolve to
    // parameters and earlier entries.
    const Case cases[] = {
        {"b + 1", "Compilation error near position 1 in expression \"b + 1\"."},
        {"u +", "Compilation error near position 3 in expression \"u +\"."},
    };
    for (const Case& c : cases) {
        Expression expression({"u"});
        expression.append_entry("a", "u", 0);
        expression.append_entry("b", c.text, 0);
        expression.append_entry("c", "u * 2", 0);
        ErrorHandler error;
        EXPECT_FALSE(expression.compile(error));
        EXPECT_EQ(error.message, c.message);
        // Index 0 is the parameter, so 1, 2 and 3 are a, b and c. Compiling stops at the first
        // failure: a keeps its tree, and c gets none although its text is valid.
        EXPECT_TRUE(expression.entries[1].tree);
        EXPECT_FALSE(expression.entries[2].tree);
        EXPECT_FALSE(expression.entries[3].tree);
        // Evaluation still runs and leaves the uncompiled entries alone.
        expression.entries[3].value = 42;
        EXPECT_TRUE(expression.evaluate_single(5));
        // Only a has a tree and becomes 5; b keeps its initial 0 and c the 42 set by hand.
        EXPECT_EQ(expression.results(), (std::vector<double>{5, 0, 42}));
    }
}

TEST(Expression, DuplicateNamesResolveToTheFirst) {
    Expression expression({"u"});
    // The constant shares the parameter's name but stands after it, so v reads the parameter: 3 +
    // 1 = 4, not 10 + 1 = 11.
    expression.append_entry("u", "", 10);
    expression.append_entry("v", "u + 1", 0);
    ErrorHandler error;
    ASSERT_TRUE(expression.compile(error));
    expression.evaluate_single(3);
    EXPECT_EQ(expression.results(), (std::vector<double>{10, 4}));
}

TEST(Expression, ValueAtWrapsAround) {
    Expression expression = sample_expression();
    // Three entries plus the parameter make four. Indexes wrap modulo that count in both
    // directions, so 4 maps to 0 and -5 to 3.
    int64_t n = 4;
    EXPECT_EQ(expression.value_at(-1), &expression.entries[3].value);
    EXPECT_EQ(expression.value_at(0), &expression.entries[0].value);
    EXPECT_EQ(expression.value_at(n), &expression.entries[0].value);
    EXPECT_EQ(expression.value_at(-n - 1), &expression.entries[3].value);
    Expression empty(std::vector<std::string>{});
    // With no entries there is nothing to wrap around, so any index has to give null rather than
    // divide by zero.
    EXPECT_EQ(empty.value_at(0), nullptr);
    EXPECT_EQ(empty.value_at(-1), nullptr);
}

TEST(Expression, AppendAfterCompileIsIgnored) {
    Expression expression = sample_expression();
    ErrorHandler error;
    expression.compile(error);
    expression.append_entry("d", "1", 0);
    // Three appended entries and the parameter make four, so the late one was dropped without an
    // error.
    EXPECT_EQ(expression.entries.size(), 4u);
    Expression empty(std::vector<std::string>{});
    EXPECT_TRUE(empty.compile(error));
}

TEST(Expression, TextForms) {
    // One parameter or one entry prints bare, while two or more are put in brackets. Texts are
    // quoted and constants are printed as numbers.
    Expression single({"u"});
    single.append_entry("y", "2*u", 0);
    EXPECT_EQ(single.to_string(true), "Expression(parameter=u, expression=(\"y\", \"2*u\"))");
    Expression values({"x", "y"});
    values.append_entry("a", "", 0.5);
    values.append_entry("b", "", 1e-07);
    EXPECT_EQ(values.to_string(true),
              "Expression(parameter=[x, y], expression=[(\"a\", 0.5), (\"b\", 1e-07)])");
    Expression bare(std::vector<std::string>{});
    EXPECT_EQ(bare.to_string(true), "Expression(parameter=, expression=)");
    // The plain form gives one line per entry and leaves the parameters out.
    EXPECT_EQ(sample_expression().to_string(false), "a = 2\nb = u^(a - 1)\nc = a * b");
}

TEST(Expression, CopiesOwnTheirTrees) {
    Expression source = sample_expression();
    ErrorHandler error;
    source.compile(error);
    source.ensure_properties().entries["k"] = {int64_t{1}};
    source.evaluate_single(3);
    Expression copy(source);
    EXPECT_TRUE(copy.compiled);
    // Trees read their variables through addresses, so a copy needs trees bound to its own
    // entries; sharing them would make it compute from the source's values.
    EXPECT_NE(copy.entries[2].tree.get(), source.entries[2].tree.get());
    EXPECT_EQ(copy.results(), source.results());
    ASSERT_TRUE(copy.evaluate_single(4));
    // u = 4 gives b = 4 and c = 2 * 4 = 8 in the copy, while the source still shows its results
    // for u = 3.
    EXPECT_EQ(copy.results(), (std::vector<double>{2, 4, 8}));
    EXPECT_EQ(source.results(), (std::vector<double>{2, 3, 6}));
    ASSERT_TRUE(copy.properties);
    EXPECT_NE(copy.properties.get(), source.properties.get());
    EXPECT_NE(copy.object_id(), source.object_id());
    auto shared = source.copy();
    ASSERT_TRUE(shared->evaluate_single(5));
    EXPECT_EQ(shared->results(), (std::vector<double>{2, 5, 10}));
}

TEST(Expression, MovesKeepTheTreesValid) {
    Expression source = sample_expression();
    ErrorHandler error;
    source.compile(error);
    Expression moved(std::move(source));
    // Evaluating after the move shows that the trees read u and write results in the new object,
    // not in the one moved from.
    ASSERT_TRUE(moved.evaluate_single(3));
    EXPECT_EQ(moved.results(), (std::vector<double>{2, 3, 6}));
}

namespace {

// Returns the finished container bytes and passes back the location under which read_object finds
// the expression. The stream is closed before its bytes are taken.
std::string write_stream(const std::shared_ptr<Expression>& expression, uint64_t& location) {
    ErrorHandler error;
    KvxContainer stream(true, true, error);
    location = stream.write_object(expression, error, true);
    stream.close(error);
    EXPECT_FALSE(error.failed()) << error.message;
    return stream.bytes();
}

}  // namespace

TEST(ExpressionRecords, NativeRoundTrip) {
    auto expression = std::make_shared<Expression>(std::vector<std::string>{"u"});
    expression->append_entry("a", "", 2);
    expression->append_entry("b", "u^(a - 1)", 0);
    ErrorHandler error;
    expression->compile(error);
    // Evaluating before writing gives b the value 3, which is stored next to its text.
    expression->evaluate_single(3);
    expression->ensure_properties().entries["p"] = {1.5};

    // The body alone, byte for byte.
    ByteBuffer body;
    // The body is the parameter count and names, then the count of the remaining entries, each as
    // name, text and value. Properties are set on this object yet do not appear in the body.
    write_expression_body(body, *expression);
    ByteBuffer expected;
    write_varint(expected, 1);
    write_string(expected, "u");
    write_varint(expected, 2);
    write_string(expected, "a");
    write_string(expected, "");
    write_double(expected, 2.0);
    write_string(expected, "b");
    write_string(expected, "u^(a - 1)");
    write_double(expected, 3.0);
    EXPECT_EQ(body, expected);

    uint64_t location = 0;
    std::string bytes = write_stream(expression, location);
    KvxContainer reader(bytes, error);
    auto read = reader.read_object<Expression>(location, error);
    ASSERT_TRUE(read) << error.message;
    // The body holds texts but no trees, so loading has to compile them again.
    EXPECT_TRUE(read->compiled);
    EXPECT_EQ(read->parameter_count, 1u);
    // These results are read before any evaluation, so they are the stored values.
    EXPECT_EQ(read->results(), (std::vector<double>{2, 3}));
    ASSERT_TRUE(read->properties);
    EXPECT_EQ(*read->properties, *expression->properties);
    ASSERT_TRUE(read->evaluate_single(5));
    EXPECT_EQ(read->results(), (std::vector<double>{2, 5}));
}

TEST(ExpressionRecords, NativeEmptyAndBrokenTexts) {
    auto empty = std::make_shared<Expression>(std::vector<std::string>{});
    uint64_t location = 0;
    std::string bytes = write_stream(empty, location);
    ErrorHandler error;
    KvxContainer reader(bytes, error);
    auto read = reader.read_object<Expression>(location, error);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->entries.empty());

    // A stored text naming a later entry loads with the compile message.
    auto broken = std::make_shared<Expression>(std::vector<std::string>{"u"});
    // Nothing is compiled before writing, so the bad text goes into the stream unnoticed and the
    // error first shows when it is read.
    broken->append_entry("a", "b + 1", 7);
    broken->append_entry("b", "", 1);
    bytes = write_stream(broken, location);
    ErrorHandler error2;
    KvxContainer reader2(bytes, error2);
    read = reader2.read_object<Expression>(location, error2);
    // A compile failure does not discard the object: it is returned together with the message, and
    // the entry keeps its stored value 7.
    ASSERT_TRUE(read);
    EXPECT_EQ(error2.message, "Compilation error near position 1 in expression \"b + 1\".");
    EXPECT_EQ(read->entries[1].value, 7);
}

TEST(ExpressionRecords, DamagedNativeBody) {
    // Counts far beyond the data and truncated bodies end in errors, never in huge allocations.
    const std::vector<ByteBuffer> bodies = [] {
        std::vector<ByteBuffer> out;
        ByteBuffer huge_parameters;
        // A parameter count of 2^60 with no bytes behind it; reserving memory from the count alone
        // would fail before the missing data was noticed.
        write_varint(huge_parameters, uint64_t(1) << 60);
        out.push_back(huge_parameters);
        ByteBuffer huge_entries;
        write_varint(huge_entries, 0);
        write_varint(huge_entries, uint64_t(1) << 40);
        out.push_back(huge_entries);
        ByteBuffer truncated;
        write_varint(truncated, 0);
        write_varint(truncated, 1);
        write_string(truncated, "a");
        write_string(truncated, "1");
        // Three bytes stand where the entry's double should be, so the name and the text read well
        // and the value does not.
        truncated += "abc";
        out.push_back(truncated);
        return out;
    }();
    for (const ByteBuffer& body : bodies) {
        ErrorHandler error;
        KvxContainer stream(false, false, error);
        // Pointing the input straight at the body bypasses the container's own records, so the
        // failure comes from the expression reader.
        stream.input = ByteReader(body);
        Expression expression = make_expression(stream, error);
        EXPECT_TRUE(stream.input.failed());
        EXPECT_TRUE(error.failed());
        // An entry read in part is not kept either: the truncated body announces one entry and
        // still yields none.
        EXPECT_TRUE(expression.entries.empty());
    }
}

TEST(ExpressionRecords, JsonRoundTrip) {
    Expression expression({"u"});
    expression.append_entry("a", "", 2);
    expression.append_entry("b", "u^(a - 1)", 0);
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json json = Expression::to_json(expression, store, error);
    // The variant tells how to read the value: "float64" is a constant, "str" a text to compile.
    // Parameters are listed by name alone, without values.
    nlohmann::json expected = {
        {"parameters", {"u"}},
        {"expressions",
         {{{"name", "a"}, {"variant", "float64"}, {"value", 2.0}},
          {{"name", "b"}, {"variant", "str"}, {"value", "u^(a - 1)"}}}},
        {"type", 4},
        {"type_version", "0.0"},
        {"properties", nullptr},
    };
    EXPECT_EQ(json, expected);
    auto read = Expression::from_json(json, store, error);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->properties);
    ASSERT_TRUE(read->evaluate_single(3));
    EXPECT_EQ(read->results(), (std::vector<double>{2, 3}));

    json["expressions"][0]["value"] = 5;  // an integer reads as a double
    // Null reads back as no properties at all, whereas a written but empty set reads back as an
    // existing object.
    json["properties"] = Properties::to_json(Properties());
    read = Expression::from_json(json, store, error);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->properties);
    EXPECT_EQ(read->entries[1].value, 5.0);

    nlohmann::json empty = Expression::to_json(Expression(std::vector<std::string>{}), store, error);
    // Empty lists must be written as arrays, since a default-constructed json value that nothing
    // was appended to would be null.
    EXPECT_EQ(empty["parameters"], nlohmann::json::array());
    EXPECT_EQ(empty["expressions"], nlohmann::json::array());
}

TEST(ExpressionRecords, JsonErrors) {
    Expression expression({"u"});
    expression.append_entry("a", "u", 0);
    ErrorHandler error;
    StoreDocument store(error);
    nlohmann::json json = Expression::to_json(expression, store, error);

    nlohmann::json wrong_type = json;
    // 13 is the tag of Circle. A valid tag of the wrong type gives a null result and a message,
    // while malformed JSON in the cases below throws.
    wrong_type["type"] = 13;
    EXPECT_FALSE(Expression::from_json(wrong_type, store, error));
    EXPECT_EQ(error.message, "Expected type 'Expression', found 'Circle'.");

    nlohmann::json text_type = json;
    text_type["type"] = "Expression";
    EXPECT_THROW(Expression::from_json(text_type, store, error), nlohmann::json::type_error);

    nlohmann::json bad_variant = json;
    bad_variant["expressions"][0]["variant"] = "int";
    // The exception text matters here, so it is caught by hand; FAIL covers the case where nothing
    // is thrown.
    try {
        Expression::from_json(bad_variant, store, error);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid expression variant: int");
    }

    nlohmann::json missing = json;
    missing.erase("parameters");
    EXPECT_THROW(Expression::from_json(missing, store, error), nlohmann::json::out_of_range);
    nlohmann::json not_object = json;
    not_object["expressions"][0] = 3;
    EXPECT_THROW(Expression::from_json(not_object, store, error), nlohmann::json::type_error);
}

TEST(ExpressionRecords, StoreDocumentRoundTrip) {
    auto expression = std::make_shared<Expression>(std::vector<std::string>{"x", "y"});
    expression->append_entry("s", "x + y", 0);
    expression->append_entry("k", "", 0.25);
    ErrorHandler error;
    auto buffer = std::make_shared<std::stringstream>();
    StoreDocument writer(buffer, Store::Write, error);
    std::string id = writer.save_object(expression, error);
    // The buffer is read after write_document, once the saved object is part of the document text.
    writer.write_document(error);
    std::string document = buffer->str();
    ASSERT_FALSE(error.failed()) << error.message;
    // A new stream over the text alone ensures that the reader shares nothing with the writer
    // except the document and the id.
    StoreDocument reader(std::make_shared<std::stringstream>(document), Store::Read, error);
    auto read = reader.load_object_with<Expression>(
        id, true, nullptr, [](const nlohmann::json& v, Store& s, ErrorHandler& e) { return Expression::from_json(v, s, e); },
        error);
    ASSERT_TRUE(read) << error.message;
    ASSERT_TRUE(read->evaluate(std::vector<double>{1, 2}));
    EXPECT_EQ(read->results(), (std::vector<double>{3, 0.25}));
}

TEST(ExpressionLanguageDump, PrintsOneLinePerNode) {
    double x = 0;
    ExpressionSymbol symbols[] = {{"x", &x}};
    ExpressionNode* tree = compile_expression("x * 2.5", symbols, 1, nullptr);
    ASSERT_NE(tree, nullptr);
    // The printer writes to stdout, so its output is captured. The root prints as a two-argument
    // function, its operands follow indented by one space, and constants show six decimals.
    testing::internal::CaptureStdout();
    print_expression_tree(tree);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.substr(0, 3), "f2 ");
    EXPECT_NE(out.find("\n bound "), std::string::npos);
    EXPECT_NE(out.find("\n 2.500000\n"), std::string::npos);
    // compile_expression returns a raw tree that the caller has to free.
    free_expression_tree(tree);
}

}  // namespace test_expression
