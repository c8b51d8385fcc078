// Records and JSON forms of the update dictionaries of a reference.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/kvx_stream.h"
#include "core/config.h"
#include "python/core/py_native.h"
#include "python/module/adapters.h"
#include "python_helpers.h"
#include "store/kvx_container.h"
#include "store/store_document.h"

namespace test_update_kwargs_records {

using kelvara::PyRef;
using kelvara::PyUpdateKwargs;
using testing_support::take_error;

namespace {

// Globals in which Python code runs.
struct Globals {
    PyRef dict{PyDict_New()};
    explicit Globals(const char* code) {
        PyRef done(PyRun_String(code, Py_file_input, dict.get(), dict.get()));
        EXPECT_TRUE(done) << take_error();
    }
    // Gives a borrowed reference that lasts as long as the name stays bound in dict; an unbound
    // name gives null without raising.
    PyObject* operator[](const char* name) const { return PyDict_GetItemString(dict.get(), name); }
    bool truth(const char* expression) const {
        PyRef result(PyRun_String(expression, Py_eval_input, dict.get(), dict.get()));
        EXPECT_TRUE(result) << take_error();
        return result && PyObject_IsTrue(result.get()) == 1;
    }
    // A null value is stored as None, so an unset slot can be passed straight in, and comparing it
    // with a dictionary is then simply false.
    void set(const char* name, PyObject* value) const { PyDict_SetItemString(dict.get(), name, value ? value : Py_None); }
};

// Slots are filled by position, so {nullptr, x} sets slot 1, and slots past the end of a shorter
// list keep their initial null. Py_XINCREF gives a stored object a reference of its own beside the
// one held by Globals, and accepts the null entries.
std::shared_ptr<PyUpdateKwargs> make_kwargs(std::initializer_list<PyObject*> slots) {
    auto kwargs = std::make_shared<PyUpdateKwargs>();
    int slot = 0;
    for (PyObject* object : slots) {
        Py_XINCREF(object);
        kwargs->dictionaries[slot++] = object;
    }
    return kwargs;
}

// Writes the record inside a carrier value record, closes the stream and reads it back.
std::shared_ptr<velt::UpdateKwargs> trip(const velt::UpdateKwargs& kwargs, std::string* body = nullptr) {
    velt::ErrorHandler error;
    velt::KvxContainer writer(true, true, error);
    auto carrier = kelvara::make_native(nullptr);
    bool written = false;
    const uint64_t location = writer.write_object_with(
        carrier, true,
        [&](velt::KvxStream& s, velt::ByteBuffer& b, const std::shared_ptr<kelvara::PyNative>& o, velt::ErrorHandler& e) {
            s.write_base(b, *o, 0, e);
            // write_base has already appended to the buffer, so start marks where the record
            // begins and body receives the record alone, with its presence byte at index 0.
            const size_t start = b.size();
            written = kwargs.write_kvx(b, s, e);
            if (body) *body = b.substr(start);
        },
        error);
    // Writing is expected to succeed whatever the caller passes, so a null result in a passing
    // test comes from the reading half. The streamed messages are evaluated on failure alone, so
    // take_error does not swallow an exception otherwise.
    EXPECT_TRUE(written) << error.message << take_error();
    writer.close(error);
    velt::KvxContainer reader(writer.bytes(), error);
    std::shared_ptr<velt::UpdateKwargs> read;
    reader.read_object_with<velt::Native>(
        location, true, "Native",
        [&](velt::KvxStream& s, velt::ErrorHandler& e) -> std::shared_ptr<velt::Native> {
            std::shared_ptr<velt::Properties> properties;
            // Reading mirrors the order of writing: unless the base is consumed first, the record
            // would be parsed from the carrier's bytes.
            if (!s.read_base(velt::NativeTag, 0, properties, e)) return nullptr;
            // The result leaves through the captured variable, because read_object_with deals in
            // natives; the one returned below just completes that call.
            read = velt::config.update_kwargs_prototype->read_kvx(s, e);
            return kelvara::make_native(nullptr);
        },
        error);
    return read;
}

PyUpdateKwargs* py(const std::shared_ptr<velt::UpdateKwargs>& kwargs) {
    return dynamic_cast<PyUpdateKwargs*>(kwargs.get());
}

}  // namespace

TEST(UpdateKwargsRecords, PresenceByteAndRoundTrip) {
    Globals g("full = {'a': 1, ('w', 2): [1.5, 'x']}\nempty = {}\nother = {'k': (1, 2)}\n");
    std::string body;
    auto alone = trip(*make_kwargs({nullptr, nullptr, nullptr, g["full"], nullptr}), &body);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(static_cast<uint8_t>(body[0]), 8);  // s_matrix_kwargs alone
    ASSERT_TRUE(py(alone));
    g.set("back", py(alone)->dictionaries[3]);
    // Equality covers the tuple key and the nested list, and the identity test shows that reading
    // built a new dictionary.
    EXPECT_TRUE(g.truth("back == full and back is not full"));

    // a set but empty dictionary is written and reads back unset
    auto read = trip(*make_kwargs({g["empty"], g["other"], nullptr, nullptr, g["full"]}), &body);
    // Slots 0, 1 and 4 give 1 + 2 + 16 = 19, so the empty dictionary in slot 0 still counts as
    // present in this byte.
    EXPECT_EQ(static_cast<uint8_t>(body[0]), 1 | 2 | 16);
    ASSERT_TRUE(py(read));
    EXPECT_EQ(py(read)->dictionaries[0], nullptr);
    g.set("back", py(read)->dictionaries[1]);
    EXPECT_TRUE(g.truth("back == other"));
    g.set("back", py(read)->dictionaries[4]);
    EXPECT_TRUE(g.truth("back == full"));
    EXPECT_EQ(take_error(), "");
}

TEST(UpdateKwargsRecords, ValuesThatAreNotDictionariesAreRefused) {
    Globals g("listed = [1]\n");
    // The list in slot 2 passes the writer, and the reader refuses it, leaving the TypeError
    // pending for the next line.
    EXPECT_FALSE(trip(*make_kwargs({nullptr, nullptr, g["listed"], nullptr, nullptr})));
    EXPECT_EQ(take_error(), "TypeError: Value assigned to 'model_updates' must be a dictionary.");
}

TEST(UpdateKwargsJson, KeysNullsAndEmptyDictionariesKept) {
    Globals g("empty = {}\nfull = {'a': 2.5}\n");
    velt::ErrorHandler error;
    velt::StoreDocument store(error);
    nlohmann::json out;
    ASSERT_TRUE(make_kwargs({})->to_json(out, store, error));
    EXPECT_EQ(out, nlohmann::json::parse(
                       R"({"technology": null, "component": null, "model": null, "s_matrix": null,
                           "time_stepper": null})"));

    ASSERT_TRUE(make_kwargs({nullptr, g["empty"], nullptr, nullptr, g["full"]})->to_json(out, store, error))
        << take_error();
    // Here empty and unset stay apart, unlike in the record form: slot 0 becomes null while the
    // empty slot 1 does not.
    EXPECT_TRUE(out["technology"].is_null() && !out["component"].is_null() && !out["time_stepper"].is_null());
    auto read = velt::config.update_kwargs_prototype->from_json(out, store, error);
    ASSERT_TRUE(py(read)) << error.message << take_error();
    g.set("component", py(read)->dictionaries[1]);
    g.set("time_stepper", py(read)->dictionaries[4]);
    EXPECT_TRUE(g.truth("component == {} and time_stepper == full"));
    EXPECT_EQ(py(read)->dictionaries[0], nullptr);

    nlohmann::json missing = out;
    missing.erase("model");
    // An absent key is not read as null: it raises the JSON library's exception instead of filling
    // the error handler.
    EXPECT_THROW(velt::config.update_kwargs_prototype->from_json(missing, store, error), nlohmann::json::exception);
    EXPECT_EQ(take_error(), "");
}

}  // namespace test_update_kwargs_records
