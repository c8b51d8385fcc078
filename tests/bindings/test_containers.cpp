/*
 * Checks the helpers that build Python lists, tuples and dicts from C++ data, both when they
 * succeed and when a conversion fails partway. A counting converter makes the objects and keeps a
 * second reference to each, so the tests can compare identities in a finished container and
 * reference counts after an abandoned one. Each failure check takes the pending error before going
 * on, because take_error also clears it and the next conversion has to start with none pending.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "python/module/containers.h"
#include "python/module/tuples.h"
#include "python_helpers.h"

namespace test_containers {

using testing_support::take_error;

namespace {

// Converts numbers to new str objects, failing (ZeroDivisionError) at call `fail_at`; every object
// made is also held in `made`, so a test can see which of them the result still holds.
struct CountingConverter {
    // Calls are numbered from 0, so the default of -1 matches no call and the converter never
    // fails on purpose.
    explicit CountingConverter(int fail_at = -1) : fail_at(fail_at) {}

    int fail_at;
    int calls = 0;
    std::vector<kelvara::PyRef> made;

    PyObject* operator()(int value) {
        // The failing call is counted too: with fail_at 2 the third call fails and calls ends at
        // 3.
        if (calls++ == fail_at) {
            PyErr_SetString(PyExc_ZeroDivisionError, "conversion failed");
            return nullptr;
        }
        // Formatting builds a fresh string on each call, so its reference count reflects this test
        // alone; a small integer could be shared across the interpreter.
        PyObject* object = PyUnicode_FromFormat("item %d of a list under test", value);
        if (object) made.push_back(kelvara::PyRef::borrow(object));
        return object;
    }
};

// Only the converter's own references are left: the partly built result let go of its items.
void expect_released(const CountingConverter& convert) {
    for (const kelvara::PyRef& object : convert.made) EXPECT_EQ(Py_REFCNT(object.get()), 1);
}

// Iterable without a size: the list grows item by item.
struct Unsized {
    std::vector<int> items;
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
};

template <class Items>
void check_list_of(const Items& items, size_t count) {
    CountingConverter whole;
    // The lambda captures by reference so that calls and made collect in this converter and not in
    // a copy.
    kelvara::PyRef list(kelvara::list_of(items, [&](int value) { return whole(value); }));
    ASSERT_TRUE(list);
    ASSERT_EQ(PyList_GET_SIZE(list.get()), Py_ssize_t(count));
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(PyList_GET_ITEM(list.get(), Py_ssize_t(i)), whole.made[i].get());
    // Fails at the first, third and last item, so count must be at least 3. Five items give
    // positions 0, 2 and 4; four give 0, 2 and 3.
    for (int fail_at : {0, 2, int(count) - 1}) {
        CountingConverter convert(fail_at);
        EXPECT_EQ(kelvara::list_of(items, [&](int value) { return convert(value); }), nullptr);
        EXPECT_EQ(take_error(), "ZeroDivisionError: conversion failed") << fail_at;
        EXPECT_EQ(convert.calls, fail_at + 1);
        expect_released(convert);
    }
}

TEST(Containers, ListOfFailingMidwayRaisesTheConvertersErrorAndReleasesWhatItMade) {
    check_list_of(std::vector<int>{1, 2, 3, 4, 5}, 5);
    check_list_of(std::list<int>{1, 2, 3, 4}, 4);
    check_list_of(Unsized{{1, 2, 3, 4}}, 4);
    CountingConverter none;
    kelvara::PyRef empty(kelvara::list_of(std::vector<int>{}, [&](int value) { return none(value); }));
    ASSERT_TRUE(empty);
    EXPECT_EQ(PyList_GET_SIZE(empty.get()), 0);
}

TEST(Containers, DictOfConvertsEachKeyBeforeItsValue) {
    const std::vector<std::pair<int, int>> entries{{1, 10}, {2, 20}, {3, 30}};
    std::string order;
    auto key = [&](int value) {
        order += "k" + std::to_string(value) + " ";
        return PyLong_FromLong(value);
    };
    CountingConverter values;
    kelvara::PyRef dict(kelvara::dict_of(entries, key, [&](int value) {
        order += "v" + std::to_string(value) + " ";
        return values(value);
    }));
    ASSERT_TRUE(dict);
    EXPECT_EQ(order, "k1 v10 k2 v20 k3 v30 ");
    EXPECT_EQ(PyDict_Size(dict.get()), 3);

    order.clear();
    // The second value fails. Its mark is still in the order text because the lambda writes it
    // before converting, and the absence of k3 shows that reading stopped there.
    CountingConverter failing(1);
    EXPECT_EQ(kelvara::dict_of(entries, key, [&](int value) {
                  order += "v" + std::to_string(value) + " ";
                  return failing(value);
              }),
              nullptr);
    EXPECT_EQ(take_error(), "ZeroDivisionError: conversion failed");
    EXPECT_EQ(order, "k1 v10 k2 v20 ");
    expect_released(failing);
}

// Records read item by item: a failed read gives its own error and releases what was read; a key
// the dict refuses goes to the caller's report.
TEST(Containers, RecordTuplesAndDicts) {
    CountingConverter whole;
    int next = 0;
    kelvara::PyRef tuple(kelvara::tuple_of_read(3, [&] { return whole(next++); }));
    ASSERT_TRUE(tuple);
    ASSERT_EQ(PyTuple_GET_SIZE(tuple.get()), 3);
    for (Py_ssize_t i = 0; i < 3; ++i) EXPECT_EQ(PyTuple_GET_ITEM(tuple.get(), i), whole.made[size_t(i)].get());

    auto refused = []() -> PyObject* {
        PyErr_SetString(PyExc_ValueError, "refused entry");
        return nullptr;
    };
    CountingConverter entries;
    // The counter goes on from 3, so the four reads give keys 3 and 5 with values 4 and 6: two
    // distinct keys, hence two entries.
    kelvara::PyRef dict(kelvara::dict_of_read(2, [&] { return entries(next++); }, refused));
    ASSERT_TRUE(dict);
    EXPECT_EQ(PyDict_Size(dict.get()), 2);
    EXPECT_EQ(PyDict_GetItem(dict.get(), entries.made[0].get()), entries.made[1].get());

    // Position 3 is the last of the four tuple items and, with a key and a value read per dict
    // entry, the value of the second entry.
    for (int fail_at : {0, 3}) {
        CountingConverter failing(fail_at);
        EXPECT_EQ(kelvara::tuple_of_read(4, [&] { return failing(0); }), nullptr);
        EXPECT_EQ(take_error(), "ZeroDivisionError: conversion failed");
        expect_released(failing);
        CountingConverter failing_entry(fail_at);
        EXPECT_EQ(kelvara::dict_of_read(2, [&] { return failing_entry(0); }, refused), nullptr);
        EXPECT_EQ(take_error(), "ZeroDivisionError: conversion failed");
        expect_released(failing_entry);
    }
    // A list cannot be hashed, so the dict refuses it as a key, and the ValueError set by the
    // callback replaces Python's own TypeError.
    EXPECT_EQ(kelvara::dict_of_read(1, [] { return PyList_New(0); }, refused), nullptr);
    EXPECT_EQ(take_error(), "ValueError: refused entry");
}

}  // namespace

}  // namespace test_containers
