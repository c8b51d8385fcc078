// Records, copies and equality of parametric data defined in Python, and the deep-copy memo.
#include <gtest/gtest.h>

#include <sstream>

#include "base/properties.h"
#include "core/config.h"
#include "python/core/parametric_data.h"
#include "python/core/py_native.h"
#include "python/module/deepcopy_memo.h"
#include "python/module/wrapper.h"
#include "python/technology/technology_type.h"
#include "python_helpers.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_parametric_data {

using kelvara::PyParametricData;
using kelvara::PyRef;
using testing_support::take_error;

namespace {

// Both the binary and the JSON readers are expected to report damage with exactly this text;
// take_error supplies it with the exception type in front.
const char unrecognized[] = "RuntimeError: Unrecognized serialized data type: invalid or corrupted file.";

// A namespace in which Python code runs, with the extension as e and the module re.
struct Namespace {
    // The same dict serves as globals and locals, so names the code defines stay visible inside
    // comprehensions in later expressions.
    PyRef globals{PyDict_New()};
    explicit Namespace(const char* code) {
        // The caller's code runs only if the imports succeeded. A failure is recorded by
        // EXPECT_TRUE and does not stop the test, so later lookups may then come back null.
        PyRef done(PyRun_String("import re\nfrom kelvara import extension as e\n", Py_file_input, globals.get(),
                                globals.get()));
        if (done) done = PyRef(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
        EXPECT_TRUE(done) << take_error();
    }
    // Gives a borrowed reference, which lives as long as the namespace keeps the name. A name that
    // is not there gives null, which make_data stores as an absent field.
    PyObject* operator[](const char* name) const { return PyDict_GetItemString(globals.get(), name); }
    // Evaluates an expression with the names of the namespace; a new reference.
    PyRef eval(const char* expression) const {
        PyRef result(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
        EXPECT_TRUE(result) << take_error();
        return result;
    }
    // Also false when the evaluation failed or the truth test raised, since PyObject_IsTrue
    // returns -1 on an error and only 1 counts.
    bool truth(const char* expression) const {
        PyRef result = eval(expression);
        return result && PyObject_IsTrue(result.get()) == 1;
    }
};

// Takes the new reference before dropping the old one, so that storing the object a slot already
// holds cannot destroy it in between. Null is accepted on either side.
void hold(PyObject*& slot, PyObject* object) {
    Py_XINCREF(object);
    Py_XDECREF(slot);
    slot = object;
}

// Writes straight into the slots with no check on the values, which lets the refusal tests hold
// kwargs with integer keys or variables that are not RandomVariable objects. A null argument
// leaves its field absent.
std::shared_ptr<PyParametricData> make_data(PyObject* name, PyObject* kwargs, PyObject* variables) {
    auto data = std::make_shared<PyParametricData>();
    hold(data->function_name_object, name);
    hold(data->kwargs, kwargs);
    hold(data->random_variables, variables);
    return data;
}

// Writes a carrier record (a native value's frame) whose body `body(stream, buffer, error)`
// appends; returns its location.
template <class Body>
uint64_t write_carrier(velt::KvxStream& writer, Body body, velt::ErrorHandler& error) {
    // The carrier wraps no Python object. It exists only to give the body a record with a
    // location, because parametric data is written inside another object's record.
    auto carrier = kelvara::make_native(nullptr);
    return writer.write_object_with(
        carrier, true,
        [&](velt::KvxStream& s, velt::ByteBuffer& b, const std::shared_ptr<kelvara::PyNative>& o,
            velt::ErrorHandler& e) {
            // The base must come before the body, as read_carrier consumes it first and hands the
            // rest of the record to the parametric reader.
            s.write_base(b, *o, 0, e);
            body(s, b, e);
        },
        error);
}

// Reads the parametric data in the body of the carrier record at `location` of closed stream bytes.
std::shared_ptr<velt::ParametricData> read_carrier(const std::string& bytes, uint64_t location,
                                                   velt::ErrorHandler& error) {
    velt::KvxContainer reader(bytes, error);
    // The callback has to return a Native, so the parametric data leaves through this captured
    // variable. It stays null if the base or the data cannot be read.
    std::shared_ptr<velt::ParametricData> read;
    reader.read_object_with<velt::Native>(
        location, true, "Native",
        [&](velt::KvxStream& s, velt::ErrorHandler& e) -> std::shared_ptr<velt::Native> {
            std::shared_ptr<velt::Properties> properties;
            if (!s.read_base(velt::NativeTag, 0, properties, e)) return nullptr;
            // Reading starts from the configured prototype, so the tests need the Python prototype
            // to be registered there; py_data then finds a PyParametricData in the result.
            read = velt::config.parametric_data_prototype->read_kvx(s, e);
            // A carrier is returned even if the data was refused, so callers must look at the data
            // pointer and the pending Python error, not at the record.
            return kelvara::make_native(nullptr);
        },
        error);
    return read;
}

// Writes `data` inside a carrier record of a stream, closes it and reads it back from the bytes.
struct KvxTrip {
    // Declared before the writer because members are initialised in declaration order and the
    // writer's initialiser uses this handler.
    velt::ErrorHandler error;
    velt::KvxContainer writer{true, true, error};
    size_t technologies_written = 0;
    std::shared_ptr<velt::ParametricData> read;

    // Runs write, count, close and read in that order, and stops early if write_kvx refuses the
    // data. The handler and the result stay in the members, so a test can print the message or
    // inspect the value afterwards.
    bool run(const PyParametricData& data) {
        bool written = false;
        uint64_t location = write_carrier(
            writer, [&](velt::KvxStream& s, velt::ByteBuffer& b, velt::ErrorHandler& e) { written = data.write_kvx(b, s, e); },
            error);
        if (!written) return false;
        // Adds one for a Technology entry and zero for other types, so the total shows whether a
        // shared technology was stored more than once.
        for (const auto& [id, entry] : writer.written_objects)
            technologies_written += entry.type == velt::TechnologyTag;
        writer.close(error);
        read = read_carrier(writer.bytes(), location, error);
        return read != nullptr;
    }
};

// Null for a null pointer or another implementation, hence the ASSERT_TRUE before the fields are
// used. The result owns nothing: the shared pointer passed in must be kept alive while it is in
// use.
PyParametricData* py_data(const std::shared_ptr<velt::ParametricData>& data) {
    return dynamic_cast<PyParametricData*>(data.get());
}

// Reads the record bytes of parametric data (in a carrier record of its own).
std::shared_ptr<velt::ParametricData> read_record(const std::string& record) {
    velt::ErrorHandler error;
    velt::KvxContainer writer(true, true, error);
    // The bytes are appended as they are, bypassing write_kvx, so records that the writer would
    // not produce can still reach the reader.
    uint64_t location = write_carrier(
        writer, [&](velt::KvxStream&, velt::ByteBuffer& b, velt::ErrorHandler&) { b += record; }, error);
    writer.close(error);
    return read_carrier(writer.bytes(), location, error);
}

// One technology sits under 'tech' and again inside the list under 'again', so the tests can check
// that sharing survives. 2**63 - 1 is the largest signed 64-bit integer. The doubled backslashes
// leave the escapes to Python; a real zero byte here would end the C string early.
const char every_kind[] =
    "t = e.Technology('', '', {}, [], {}, __import__('zentrel').Medium())\n"
    "t.name = 'tech'\n"
    "v = e.RandomVariable('x', value=1.5)\n"
    "kwargs = {'none': None, 'yes': True, 'int': -5, 'big': 2**63 - 1, 'float': 2.5, 'complex': 1-2j,\n"
    "          'text': 'caf\\u00e9', 'bytes': b'\\x00\\xff', 'dict': {1: 'a', (2, 3): [None]},\n"
    "          'tuple': (1, 2.5), 'list': [[1], ()], 'pattern': re.compile('a+', re.I),\n"
    "          'tech': t, 'again': [t]}\n"
    "variables = [v]\n";

}  // namespace

TEST(ParametricDataRecords, FlagsAndName) {
    Namespace ns("name = 'f'\n");
    velt::ErrorHandler error;
    velt::KvxContainer stream(true, true, error);
    velt::ByteBuffer out;
    ASSERT_TRUE(make_data(ns["name"], nullptr, nullptr)->write_kvx(out, stream, error));
    // The first byte holds flags: 1 for the name, and in the records further down 2 for kwargs and
    // 4 for random variables. The length 1 and the letter follow. The literal is split because a
    // hex escape would otherwise take the f as another digit.
    EXPECT_EQ(out, std::string("\x01\x01" "f", 3));
    out.clear();
    ASSERT_TRUE(make_data(nullptr, nullptr, nullptr)->write_kvx(out, stream, error));
    // With no field present, the flag byte is the whole record. The explicit length is needed
    // because a string built from the literal alone would stop at the zero byte.
    EXPECT_EQ(out, std::string("\x00", 1));
}

TEST(ParametricDataRecords, KvxRoundTripOfEveryKind) {
    Namespace ns(every_kind);
    PyRef name(PyUnicode_FromString("make"));
    auto data = make_data(name.get(), ns["kwargs"], ns["variables"]);
    KvxTrip trip;
    ASSERT_TRUE(trip.run(*data)) << trip.error.message << take_error();
    EXPECT_EQ(trip.technologies_written, 1u);  // a technology met twice is stored once
    PyParametricData* read = py_data(trip.read);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->function_name(), "make");
    PyDict_SetItemString(ns.globals.get(), "back", read->kwargs);
    PyDict_SetItemString(ns.globals.get(), "back_variables", read->random_variables);
    // The two entries with the technology are left out here because reading creates a new object
    // for it; they are compared by identity below.
    EXPECT_TRUE(ns.truth("{k: v for k, v in back.items() if k not in ('tech', 'again')} == "
                         "{k: v for k, v in kwargs.items() if k not in ('tech', 'again')}"));
    // Dict equality ignores order, so the order of the keys needs its own comparison.
    EXPECT_TRUE(ns.truth("list(back) == list(kwargs)"));
    EXPECT_TRUE(ns.truth("type(back['tuple']) is tuple and type(back['list'][1]) is tuple"));
    // Both places must yield one new object: sharing is kept within the data read, while the
    // original is not reused.
    EXPECT_TRUE(ns.truth("back['tech'] is back['again'][0] and back['tech'] is not t"));
    EXPECT_TRUE(ns.truth("type(back['tech']) is e.Technology and back['tech'].name == 'tech'"));
    EXPECT_TRUE(ns.truth("[w.name for w in back_variables] == ['x'] and back_variables[0].value == 1.5"));
    EXPECT_EQ(take_error(), "");
}

TEST(ParametricDataRecords, DamagedRecords) {
    // Tag 15, an unknown location, a count of 2**40 with 3 bytes left, a name cut short.
    for (const std::string& record :
         {std::string("\x02\x0f", 2), std::string("\x02\x0e\x7f", 3),
          std::string("\x02\x08\xf8\xe0\xef\xf7\xfb\x3d", 8) + std::string("\x00\x00\x00", 3)}) {
        // Flag 2 announces kwargs, so the byte after it is the tag of the value. The records
        // differ in where they break, but all must end in a null result and the same message.
        EXPECT_FALSE(read_record(record));
        EXPECT_EQ(take_error(), unrecognized);
    }
    // Flag 1 announces a name whose stated length far exceeds the two letters that follow. The
    // literal is split so that "ab" is not read as hex digits. The error is then cleared without
    // pinning its text, so it cannot leak into the next check.
    EXPECT_FALSE(read_record(std::string("\x01\xf0\xff\xff\xff\x0f" "ab", 8)));
    take_error();

    // Kwargs that are not a dict are refused; None leaves them absent.
    EXPECT_FALSE(read_record(std::string("\x02\x0a\x00", 3)));
    EXPECT_EQ(take_error(), "TypeError: Value assigned to 'parametric_kwargs' must be a dictionary.");
    // The flag says kwargs are present but the value is None, and the field must end up null, not
    // as a reference to None.
    auto absent = read_record(std::string("\x02\x00", 2));
    ASSERT_TRUE(absent);
    EXPECT_EQ(py_data(absent)->kwargs, nullptr);

    // Random variables read by the setting rules: an empty list is absent, others are refused.
    auto no_variables = read_record(std::string("\x04\x0a\x00", 3));
    ASSERT_TRUE(no_variables);
    EXPECT_EQ(py_data(no_variables)->random_variables, nullptr);
    // A list of one item that is not a RandomVariable. Unlike the empty list above, it cannot be
    // treated as absent.
    EXPECT_FALSE(read_record(std::string("\x04\x0a\x01\x02", 4)));
    EXPECT_EQ(take_error(), "TypeError: Items in 'random_variables' must be instances of RandomVariable.");
}

TEST(ParametricDataRecords, DeepNestingFailsCleanly) {
    std::string record("\x02", 1);
    // Each pair of bytes opens a list holding one item, so the record is a million lists deep
    // around a single None, in about 2 MB. A reader recursing without a limit would exhaust the
    // stack, so it has to give up with the ordinary error.
    for (int i = 0; i < 1000000; ++i) record += std::string("\x0a\x01", 2);
    record += std::string("\x00", 1);
    EXPECT_FALSE(read_record(record));
    EXPECT_EQ(take_error(), unrecognized);
}

TEST(ParametricDataJson, EmptyData) {
    velt::ErrorHandler error;
    velt::StoreDocument store(error);
    nlohmann::json out;
    ASSERT_TRUE(make_data(nullptr, nullptr, nullptr)->to_json(out, store, error));
    // An absent name is written as null, but absent kwargs and variables as empty arrays. Reading
    // turns the empty arrays back into null pointers, which the last check of this test confirms.
    EXPECT_EQ(out, nlohmann::json::parse(R"({"function": null, "kwargs": [], "random_variables": []})"));
    auto held = velt::config.parametric_data_prototype->from_json(out, store, error);
    auto read = py_data(held);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->function_name_object || read->kwargs || read->random_variables);
}

TEST(ParametricDataJson, RoundTripThroughTheStore) {
    Namespace ns(every_kind);
    PyRef name(PyUnicode_FromString("make"));
    auto data = make_data(name.get(), ns["kwargs"], ns["variables"]);
    velt::ErrorHandler error;
    // The store writes to a stream in memory. The saved technology text is then taken from
    // store.texts, so the test needs no file.
    velt::StoreDocument store(std::make_shared<std::stringstream>(), velt::Store::Write, error);
    nlohmann::json out;
    ASSERT_TRUE(data->to_json(out, store, error)) << take_error();
    EXPECT_EQ(out["function"], "make");
    // Kwargs are an array of [key, value] pairs, which keeps insertion order; a plain nlohmann
    // object would sort the keys.
    EXPECT_EQ(out["kwargs"][0], nlohmann::json::parse(R"(["none", null])"));
    EXPECT_EQ(store.texts.size(), 1u);  // the technology is saved once and referred to twice

    // Python's json module reads the text.
    std::string text = out.dump();
    // The temporary string lives until the end of the statement, and the dict takes its own
    // reference to it.
    PyDict_SetItemString(ns.globals.get(), "text", PyRef(PyUnicode_FromString(text.c_str())).get());
    // Counting from 0, 'tech' is entry 12 of the kwargs, and element 1 of its pair is the value.
    // It must be a reference to the saved technology, not its contents.
    EXPECT_TRUE(ns.truth("__import__('json').loads(text)['kwargs'][12][1]['type'] == 'kelvara_ref'"));

    velt::StoreDocument reader(error);
    // Copies the saved texts under their ids into a second store, so the references in the JSON
    // can be resolved by a reader that never saw the original objects.
    for (const auto& [id, saved] : store.texts) reader.data[id] = nlohmann::json::parse(saved);
    auto held = velt::config.parametric_data_prototype->from_json(out, reader, error);
    auto read = py_data(held);
    ASSERT_TRUE(read) << error.message << take_error();
    PyDict_SetItemString(ns.globals.get(), "back", read->kwargs);
    PyDict_SetItemString(ns.globals.get(), "back_variables", read->random_variables);
    EXPECT_TRUE(ns.truth("back['tech'] is back['again'][0] and back['tech'] is not t"));
    EXPECT_TRUE(ns.truth("back['int'] == -5 and back['tuple'] == (1, 2.5) and back['bytes'] == b'\\x00\\xff'"));
    EXPECT_TRUE(ns.truth("[w.name for w in back_variables] == ['x']"));

    // Keyword arguments also read from an object; null reads as absent.
    nlohmann::json object_form = nlohmann::json::parse(
        R"({"function": 3, "kwargs": {"b": {"type": "integer", "value": 2}, "a": 1}, "random_variables": null})");
    // A function that is not a string reads as an absent name. The keys come back as a, then b,
    // although the text has b first, because nlohmann::json iterates objects in sorted key order.
    held = velt::config.parametric_data_prototype->from_json(object_form, reader, error);
    read = py_data(held);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->function_name_object, nullptr);
    PyDict_SetItemString(ns.globals.get(), "back", read->kwargs);
    EXPECT_TRUE(ns.truth("list(back.items()) == [('a', 1.0), ('b', 2)]"));
    EXPECT_EQ(take_error(), "");
}

TEST(ParametricDataJson, Refusals) {
    Namespace ns("bad_key = {1: 2}\nbad_variables = [3]\nbad_value = {'a': {1}}\n");
    velt::ErrorHandler error;
    velt::StoreDocument store(error);
    nlohmann::json out;
    EXPECT_FALSE(make_data(nullptr, ns["bad_key"], nullptr)->to_json(out, store, error));
    EXPECT_EQ(take_error(), "TypeError: 'parametric_kwargs' keys must be str.");
    EXPECT_FALSE(make_data(nullptr, nullptr, ns["bad_variables"])->to_json(out, store, error));
    EXPECT_EQ(take_error(), "TypeError: 'random_variables' items must be RandomVariable instances.");
    EXPECT_FALSE(make_data(nullptr, ns["bad_value"], nullptr)->to_json(out, store, error));
    // Only part of the message is compared, unlike the neighbouring checks, so the test does not
    // depend on the rest of its wording.
    EXPECT_NE(take_error().find("Parameter type not supported"), std::string::npos);

    auto& prototype = velt::config.parametric_data_prototype;
    // Faults in the outer structure surface as nlohmann exceptions, not as a null result with a
    // Python error: here "kwargs" is missing, and below a pair has the number 1 as its key.
    // Callers of from_json have to handle both ways of failing.
    EXPECT_THROW(prototype->from_json(nlohmann::json::parse(R"({"function": null})"), store, error),
                 nlohmann::json::out_of_range);
    EXPECT_THROW(prototype->from_json(nlohmann::json::parse(
                                          R"({"function": null, "kwargs": [[1, 2]], "random_variables": []})"),
                                      store, error),
                 nlohmann::json::type_error);
    // The structure is sound but the value names an unknown type, so this failure comes back as
    // null with the Python error set.
    EXPECT_FALSE(prototype->from_json(
        nlohmann::json::parse(R"({"function": null, "kwargs": {"a": {"type": "nope"}}, "random_variables": []})"),
        store, error));
    EXPECT_EQ(take_error(), unrecognized);
}

TEST(ParametricDataEquality, ByNameKwargsBytesAndVariables) {
    // ab and ab2 are separate dicts with the same contents, and vs and vs2 are separate lists
    // around the same variable, so a comparison of the outer pointers would fail the first check.
    Namespace ns(
        "v = e.RandomVariable('x', value=1)\n"
        "ab = {'a': 1, 'b': 2}\nab2 = {'a': 1, 'b': 2}\nba = {'b': 2, 'a': 1}\n"
        "f = 'f'\ng = 'g'\nvs = [v]\nvs2 = [v]\n");
    velt::ErrorHandler error;
    auto base = make_data(ns["f"], ns["ab"], ns["vs"]);
    EXPECT_TRUE(base->equals(make_data(ns["f"], ns["ab2"], ns["vs2"]), error));
    // Python itself finds these two dicts equal, so this result shows that the comparison does not
    // rest on dict equality.
    EXPECT_FALSE(base->equals(make_data(ns["f"], ns["ba"], ns["vs"]), error));  // insertion order counts
    EXPECT_FALSE(base->equals(make_data(ns["g"], ns["ab"], ns["vs"]), error));
    EXPECT_FALSE(base->equals(make_data(ns["f"], nullptr, ns["vs"]), error));
    EXPECT_FALSE(base->equals(make_data(ns["f"], ns["ab"], nullptr), error));
    EXPECT_FALSE(base->equals(nullptr, error));
    EXPECT_TRUE(make_data(nullptr, nullptr, nullptr)->equals(make_data(nullptr, nullptr, nullptr), error));
    EXPECT_EQ(take_error(), "");
}

namespace {

// A technology with a Python wrapper and its copy recorded in a copy context.
struct CopiedTechnology {
    std::shared_ptr<velt::Technology> source = std::make_shared<velt::Technology>();
    std::shared_ptr<velt::Technology> copy = std::make_shared<velt::Technology>();
    // Must follow source in the declaration order, since its initialiser uses it. The wrapper is
    // kept for the fixture's lifetime so that the address used as its id stays valid.
    PyRef source_object{kelvara::technology_to_python(source)};
    velt::CopyContext context;
    // The map is keyed by the raw source pointer, which the shared pointer above keeps alive.
    CopiedTechnology() { context.technologies.emplace(source.get(), copy); }
    // The key under which Python's copy module looks an object up in its memo: id(), which in
    // CPython is the object's address.
    PyRef id() const { return PyRef(PyLong_FromVoidPtr(source_object.get())); }
};

}  // namespace

TEST(DeepcopyMemo, ParametricDeepCopyResolvesCoreCopies) {
    CopiedTechnology copied;
    // A copied technology without a Python object of its own is skipped.
    copied.context.technologies.emplace(copied.copy.get(), copied.source);
    Namespace ns("v = e.RandomVariable('x', value=1)\n");
    PyDict_SetItemString(ns.globals.get(), "t", copied.source_object.get());
    PyRef kwargs = ns.eval("{'tech': t, 'nested': [t, {'x': t}]}");
    PyRef variables = ns.eval("[v]");
    PyRef name(PyUnicode_FromString("f"));
    auto data = make_data(name.get(), kwargs.get(), variables.get());

    // A shallow copy shares the very same kwargs and variables objects, as the pointer comparisons
    // check, so it needs no memo.
    auto shallow_held = data->deep_copy(false, copied.context);
    auto shallow = py_data(shallow_held);
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->kwargs, kwargs.get());
    EXPECT_EQ(shallow->random_variables, variables.get());

    PyRef memo(PyDict_New());
    // The slot borrows the dict without taking a reference. It is therefore cleared again right
    // after the copy, before anything can stop the test and release the memo.
    copied.context.python_memo = memo.get();
    auto deep_held = data->deep_copy(true, copied.context);
    auto deep = py_data(deep_held);
    copied.context.python_memo = nullptr;
    ASSERT_TRUE(deep) << take_error();
    // The name is the same string object even in a deep copy, while the dict and the list must be
    // new.
    EXPECT_EQ(deep->function_name_object, name.get());
    EXPECT_NE(deep->kwargs, kwargs.get());
    EXPECT_NE(deep->random_variables, variables.get());
    // The identity checks below rely on this call returning the wrapper that the deep copy already
    // placed in the kwargs, not a second one.
    PyRef copy_object(kelvara::technology_to_python(copied.copy));
    PyDict_SetItemString(ns.globals.get(), "back", deep->kwargs);
    PyDict_SetItemString(ns.globals.get(), "copy", copy_object.get());
    EXPECT_TRUE(ns.truth("back['tech'] is copy and back['nested'][0] is copy and back['nested'][1]['x'] is copy"));
    // The caller's memo gained the mirrored entry.
    EXPECT_EQ(PyDict_GetItem(memo.get(), copied.id().get()), copy_object.get());
    EXPECT_EQ(take_error(), "");
}

TEST(DeepcopyMemo, MemoSlotMustHoldADict) {
    CopiedTechnology copied;
    PyRef list(PyList_New(0));
    copied.context.python_memo = list.get();
    PyRef kwargs(PyDict_New());
    // The kwargs must be present for this check to have something to copy. A list in the slot has
    // to be refused, both here and through deepcopy_with_memo.
    EXPECT_FALSE(make_data(nullptr, kwargs.get(), nullptr)->deep_copy(true, copied.context));
    EXPECT_EQ(take_error(), "TypeError: Deepcopy memo must be a dictionary.");
    EXPECT_FALSE(kelvara::deepcopy_with_memo(kwargs.get(), copied.context));
    EXPECT_EQ(take_error(), "TypeError: Deepcopy memo must be a dictionary.");
    copied.context.python_memo = nullptr;
}

TEST(DeepcopyMemo, ScopeInstallsAndRestores) {
    CopiedTechnology copied;
    {
        // A scope for a shallow copy installs nothing, even though the context already lists a
        // copied technology.
        kelvara::DeepcopyMemoScope scope(copied.context, false);
        EXPECT_EQ(scope.memo(), nullptr);
        EXPECT_EQ(copied.context.python_memo, nullptr);
    }
    {
        // With an empty slot, a deep scope provides its own dict, fills it with the copies known
        // so far, and takes it out of the slot when the block ends.
        kelvara::DeepcopyMemoScope scope(copied.context, true);
        ASSERT_TRUE(scope.memo());
        EXPECT_EQ(copied.context.python_memo, scope.memo());
        EXPECT_TRUE(PyDict_GetItem(scope.memo(), copied.id().get()));
    }
    EXPECT_EQ(copied.context.python_memo, nullptr);

    PyRef outer(PyDict_New());
    copied.context.python_memo = outer.get();
    {
        kelvara::DeepcopyMemoScope scope(copied.context, true);
        EXPECT_EQ(scope.memo(), outer.get());  // entries go into the caller's own dict
    }
    EXPECT_EQ(copied.context.python_memo, outer.get());
    // The single entry is the one copied technology, and it stays after the scope has ended. The
    // reference count of 1 shows that the scope gave back whatever reference it took to the
    // caller's dict.
    EXPECT_EQ(PyDict_Size(outer.get()), 1);
    EXPECT_EQ(Py_REFCNT(outer.get()), 1);
    copied.context.python_memo = nullptr;
}

TEST(DeepcopyMemo, DropIdKeepsThePendingError) {
    CopiedTechnology copied;
    PyRef memo(PyDict_New());
    copied.context.python_memo = memo.get();
    PyRef memo_copy(kelvara::DeepcopyMemo::python_memo(copied.context));
    ASSERT_EQ(memo_copy.get(), memo.get());
    // The error is set before the entry is dropped, as it would be while a failed copy is being
    // unwound. The dictionary work in drop_id must neither replace nor clear it.
    PyErr_SetString(PyExc_ValueError, "copy failed");
    kelvara::DeepcopyMemo::drop_id(copied.context, copied.source_object.get());
    EXPECT_EQ(take_error(), "ValueError: copy failed");
    EXPECT_EQ(PyDict_Size(memo.get()), 0);
    // Dropping an id that is not there changes nothing and raises nothing.
    kelvara::DeepcopyMemo::drop_id(copied.context, copied.source_object.get());
    kelvara::DeepcopyMemo::drop_id(copied.context, nullptr);
    EXPECT_EQ(take_error(), "");
    copied.context.python_memo = nullptr;
}

TEST(DeepcopyMemo, ArgumentParsing) {
    Namespace ns("d = {}\n");
    PyRef none_args(Py_BuildValue("(O)", Py_None));
    PyRef empty(PyTuple_New(0));
    PyRef dict_args(Py_BuildValue("(O)", ns["d"]));
    PyRef list_args(ns.eval("([],)"));
    PyRef memo_kwargs(ns.eval("{'memo': d}"));

    // A missing argument and an explicit None both yield a new dict, not the one belonging to the
    // namespace.
    for (PyObject* args : {empty.get(), none_args.get()}) {
        PyRef memo(kelvara::parse_deepcopy_memo(args, nullptr));
        ASSERT_TRUE(memo && PyDict_CheckExact(memo.get()));
        EXPECT_NE(memo.get(), ns["d"]);
    }
    // The caller's dict itself must come back, not a copy, so that entries added during the copy
    // are visible to the caller. The temporary PyRef releases the returned reference.
    EXPECT_EQ(PyRef(kelvara::parse_deepcopy_memo(dict_args.get(), nullptr)).get(), ns["d"]);
    EXPECT_EQ(PyRef(kelvara::parse_deepcopy_memo(empty.get(), memo_kwargs.get())).get(), ns["d"]);
    EXPECT_FALSE(kelvara::parse_deepcopy_memo(list_args.get(), nullptr));
    EXPECT_EQ(take_error(), "TypeError: Deepcopy memo must be a dictionary.");

    PyRef value(ns.eval("[[1]]"));
    // A null memo is accepted and means that the copy starts without one, whereas the list passed
    // below is refused.
    PyRef copy(kelvara::call_deepcopy(value.get(), nullptr));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), value.get());
    PyRef list(PyList_New(0));
    EXPECT_FALSE(kelvara::call_deepcopy(value.get(), list.get()));
    EXPECT_EQ(take_error(), "TypeError: Deepcopy memo must be a dictionary.");
}

}  // namespace test_parametric_data
