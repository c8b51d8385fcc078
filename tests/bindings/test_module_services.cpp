/*
 * Exercises helpers shared by the extension's Python bindings: default argument lookup, argument
 * conversion and the loading of objects from the kelvara package. The tests call a helper directly
 * and then read the pending Python exception with take_error, which has to be empty after success.
 * Configuration and helper slots are global to the process, so the tests that change them clean up
 * before they end.
 */
#include <gtest/gtest.h>

#include <complex>
#include <string>

#include "python/core/config_type.h"
#include "python/module/converters.h"
#include "python/module/module_state.h"
#include "python_helpers.h"

namespace test_module_services {

using testing_support::eval;
using testing_support::take_error;

namespace {

// Text of a new reference (its repr), or the pending error when it is null.
std::string outcome(PyObject* result) {
    // Null with nothing pending gives an empty string, which is how a missing optional value
    // shows.
    if (!result) return take_error();
    kelvara::PyRef owned(result);
    kelvara::PyRef text(PyObject_Repr(result));
    return PyUnicode_AsUTF8(text.get());
}

TEST(DefaultKwargs, SectionThenTopLevelThenMessage) {
    ASSERT_TRUE(eval("e.config.default_kwargs.update({'Path': {'radius': 5}, 'width': 2, "
                     "'Taper': 3})"));
    // A lookup goes from section to top level: radius in Path gives 5, while width is absent there
    // and falls back to the 2 outside. Only a required value found in neither place raises.
    const struct {
        const char* name;
        const char* section;
        bool required;
        const char* result;
    } cases[] = {
        {"radius", "Path", true, "5"},
        {"width", "Path", true, "2"},
        {"width", nullptr, true, "2"},
        {"width", "Taper", false, "2"},  // a section that is not a dictionary is skipped
        {"euler_fraction", "Path", false, ""},
        {"radius", "Path2", true,
         "RuntimeError: Please set 'config.default_kwargs[\"Path2\"][\"radius\"]' or "
         "'config.default_kwargs[\"radius\"]' before trying to use it."},
        {"radius", nullptr, true,
         "RuntimeError: Please set 'config.default_kwargs[\"radius\"]' before trying to use it."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(kelvara::default_kwargs_value(c.name, c.section, c.required)), c.result)
            << c.name;
    // The loop uses EXPECT, so this runs even after a failed case, and later tests see an empty
    // dictionary.
    ASSERT_TRUE(eval("e.config.default_kwargs.clear()"));
}

TEST(TechnologyArgument, RefusesOtherObjects) {
    EXPECT_FALSE(kelvara::parse_technology_or_default(eval("3").get()));
    EXPECT_EQ(take_error(), "TypeError: Argument 'technology' must be a Technology instance or None.");
    kelvara::PyRef technology = eval("e.Technology('', '', {}, [], {}, __import__('zentrel').Medium())");
    auto core = kelvara::parse_technology_or_default(technology.get());
    EXPECT_TRUE(core);
    EXPECT_EQ(take_error(), "");
}

// A sequence that reports far more items than it holds must not make the converters reserve
// room for all of them.
TEST(Converters, ReportedLengthIsNotTrusted) {
    // Items 0 and 1 are 1.0, and the third access raises IndexError from the empty list. Room for
    // 2^36 doubles would be 512 GiB.
    kelvara::PyRef liar = eval(
        "type('Liar', (), {'__len__': lambda self: 2**36, "
        "'__getitem__': lambda self, i: 1.0 if i < 2 else [][i]})()");
    ASSERT_TRUE(liar);
    std::vector<double> reals;
    EXPECT_FALSE(kelvara::parse_real_sequence(liar.get(), "r", true, reals));
    EXPECT_EQ(take_error(), "IndexError: list index out of range");
    // Values read before the failure stay in the output.
    EXPECT_EQ(reals.size(), 2u);
    std::vector<std::complex<double>> numbers;
    EXPECT_FALSE(kelvara::parse_number_array(liar.get(), "n", true, numbers));
    EXPECT_EQ(take_error(), "IndexError: list index out of range");
    EXPECT_EQ(numbers.size(), 2u);
}

// The eight helper objects are fetched all together: a package lacking one of them fails with
// AttributeError and leaves every slot empty, and the next use tries again.
TEST(PackageHelpers, AllOrNoneAndRetried) {
    kelvara::PackageHelpers& helpers = kelvara::module_state.helpers;
    // Starts from empty slots, so that the null checks below show that the failed attempt stored
    // nothing.
    for (PyObject** slot : {&helpers.tree, &helpers.layer_table, &helpers.extrusion_table,
                            &helpers.port_spec_table, &helpers.technology_html,
                            &helpers.zentrel_from_bytes, &helpers.zentrel_to_bytes,
                            &helpers.zentrel_to_str})
        Py_CLEAR(*slot);
    // Keeps the object alive while the attribute is gone, so that it can be put back for the retry
    // and for later tests.
    kelvara::PyRef saved = eval("__import__('kelvara')._technology_html");
    ASSERT_TRUE(saved);
    ASSERT_TRUE(eval("delattr(__import__('kelvara'), '_technology_html')"));
    EXPECT_FALSE(kelvara::load_package_helpers());
    EXPECT_EQ(take_error().rfind("AttributeError:", 0), 0u);
    EXPECT_EQ(helpers.tree, nullptr);
    EXPECT_EQ(helpers.zentrel_to_str, nullptr);

    kelvara::PyRef package(PyImport_ImportModule("kelvara"));
    ASSERT_EQ(PyObject_SetAttrString(package.get(), "_technology_html", saved.get()), 0);
    EXPECT_TRUE(kelvara::load_package_helpers());
    EXPECT_EQ(take_error(), "");
    EXPECT_EQ(helpers.technology_html, saved.get());
    EXPECT_NE(helpers.zentrel_to_str, nullptr);
}

}  // namespace

}  // namespace test_module_services
