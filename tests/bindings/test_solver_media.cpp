// The solver cache, its shared operations and the solver media, driven from an embedded
// interpreter with the solver package stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "python/module/module_state.h"
#include "python/module/zentrel_bridge.h"
#include "python/technology/media_type.h"
#include "python_helpers.h"

namespace test_solver_media {

using kelvara::PyRef;
using testing_support::eval;
using testing_support::take_error;

namespace {

// This is the cache shared by the whole module, so a test that needs other contents works on a
// copy or fills a new one.
const kelvara::ZentrelCache& cache() { return kelvara::module_state.solver; }

// A missing attribute gives NAN, which equals no number, so the comparison using it fails. The
// Python error stays pending in that case.
double attribute(PyObject* object, const char* name) {
    PyRef value(PyObject_GetAttrString(object, name));
    return value ? PyFloat_AsDouble(value.get()) : NAN;
}

// Runs Python statements in a namespace with zentrel, json and base64; false on error.
bool run(const char* code, PyObject* globals) {
    // One dictionary serves as both globals and locals, so names assigned in one call are visible
    // to later calls and inside lambdas and comprehensions. On failure the Python error stays
    // pending for take_error.
    PyRef result(PyRun_String(code, Py_file_input, globals, globals));
    return bool(result);
}

// The dictionary is new on each call, but zentrel in it is the interpreter's one module object.
// Attributes changed on it outlast the dictionary and have to be put back.
PyRef namespace_with_zentrel() {
    PyRef globals(PyDict_New());
    run("import zentrel, json, base64\n", globals.get());
    return globals;
}

TEST(SourceTime, BandAndCount) {
    // The frequencies need not be sorted: the last case has its highest value in the middle, and
    // the band still runs from 1.5e14 to 2.5e14. In the first case the span of 1e12 is about half
    // a percent of the mean 1.905e14, so the band becomes one percent to each side of that mean.
    struct Case {
        std::vector<double> frequencies;
        long count;
        double fmin, fmax;
    } cases[] = {
        {{1.9e14, 1.91e14}, 1, 0.99 * 1.905e14, 1.01 * 1.905e14},  // narrow band widened
        {{1e9, 5e10}, 3, 1e9, 5e10},                                // electrical
        {{2e14}, 1, 0.99 * 2e14, 1.01 * 2e14},                      // one frequency
        {{1.5e14, 2.5e14, 2e14}, 5, 1.5e14, 2.5e14},                // optical: trunc(5 (1 - 1 / 5) + 1)
    };
    for (const Case& c : cases) {
        // Starting at -1 shows whether the call wrote a count. The failing calls below must leave
        // it untouched.
        long count = -1;
        PyRef pulse(kelvara::zentrel_source_time(cache(), c.frequencies, count));
        ASSERT_TRUE(pulse) << take_error();
        EXPECT_EQ(count, c.count);
        // The stand-in records the centre and half the band.
        EXPECT_DOUBLE_EQ(attribute(pulse.get(), "freq0"), (c.fmin + c.fmax) / 2);
        EXPECT_NEAR(attribute(pulse.get(), "fwidth"), (c.fmax - c.fmin) / 2, 1e-3);
    }
    // The bad value stands second, after a good one, so checking the first element would not be
    // enough. NAN needs its own case because a test such as f <= 0 is false for it.
    for (double bad : {0.0, -1e14, double(NAN)}) {
        long count = -1;
        EXPECT_FALSE(kelvara::zentrel_source_time(cache(), {1e14, bad}, count));
        EXPECT_EQ(take_error(), "ValueError: Frequencies must be positive.");
        EXPECT_EQ(count, -1);
    }
}

TEST(Transforms, UnchangedObjectsAreReturnedThemselves) {
    PyRef box = eval("__import__('zentrel').Box(center=(1, 2, 3), size=(1, 1, 1))");
    ASSERT_TRUE(box);
    // Whole turns such as 360 and -720 degrees count as no rotation, like an angle of 0.
    for (PyObject* same : {kelvara::zentrel_translated(box.get(), 0, 0, 0), kelvara::zentrel_scaled(box.get(), 1, 1, 1),
                           kelvara::zentrel_rotated(box.get(), 2, 360), kelvara::zentrel_rotated(box.get(), 0, -720),
                           kelvara::zentrel_rotated(box.get(), 1, 0)}) {
        EXPECT_EQ(same, box.get());
        // Each call returns a new reference even when it gives back its argument, so it is
        // released here. The X form accepts the null of a failed call.
        Py_XDECREF(same);
    }
    PyRef turned(kelvara::zentrel_rotated(box.get(), 2, 90));
    ASSERT_TRUE(turned) << take_error();
    PyRef globals = namespace_with_zentrel();
    PyDict_SetItemString(globals.get(), "t", turned.get());
    // A quarter turn about axis 2 puts sin 90 = 1 in row 1, column 0 and cos 90 in row 0, column
    // 0. The cosine of a rounded pi / 2 is about 6e-17 and not zero, hence the tolerance.
    PyRef check(PyRun_String("bool(abs(t.transform[1][0] - 1.0) < 1e-15 and abs(t.transform[0][0]) < 1e-15)", Py_eval_input,
                             globals.get(), globals.get()));
    EXPECT_EQ(check.get(), Py_True);
    // A shift as small as 1e-300 still makes a new object: the shortcut compares with exactly zero
    // and has no tolerance.
    PyRef moved(kelvara::zentrel_translated(box.get(), 0, 0, 1e-300));
    EXPECT_NE(moved.get(), box.get());
    PyRef scaled(kelvara::zentrel_scaled(box.get(), 1, 0.5, 1));
    EXPECT_NE(scaled.get(), box.get());
}

TEST(MaterialLibrary, LookupAndMessages) {
    PyRef copper(kelvara::zentrel_library_material(cache(), "Cu", "default"));
    ASSERT_TRUE(copper) << take_error();
    // The copy lets the test replace the library without touching the module's cache. The PyRef
    // named library has to live as long as the copy is used for lookups.
    kelvara::ZentrelCache fake = cache();
    PyRef library = eval("{'x': 5, 'y': {'v': 1}}");
    fake.material_library = library.get();
    // The entry 'x' exists but holds 5, which cannot be searched for a variant, so the error is a
    // TypeError. The absent 'z' gives Python's own KeyError with just the key.
    EXPECT_FALSE(kelvara::zentrel_library_material(fake, "x", "v"));
    EXPECT_EQ(take_error(), "TypeError: Material item is not a mapping object.");
    EXPECT_FALSE(kelvara::zentrel_library_material(fake, "z", "v"));
    EXPECT_EQ(take_error(), "KeyError: 'z'");
    PyRef medium(kelvara::zentrel_permittivity_medium(cache(), 2.25));
    ASSERT_TRUE(medium);
    EXPECT_EQ(attribute(medium.get(), "permittivity"), 2.25);
}

// Loading stops at the first entry that fails; the entries before it are kept.
TEST(SolverCache, FirstFailureStops) {
    PyRef globals = namespace_with_zentrel();
    // The original library is saved in this namespace because the module change is seen by
    // everything in the interpreter. It is put back before the next step.
    ASSERT_TRUE(run("saved = zentrel.material_library\nzentrel.material_library = 5\n", globals.get()));
    kelvara::ZentrelCache fresh;
    EXPECT_FALSE(kelvara::load_solver_package(fresh));
    EXPECT_EQ(take_error(),
              "RuntimeError: Object 'zentrel.material_library' does not support mapping interface. Default materials "
              "will not be available.");
    // The fields show the order of loading: lossy_metal_medium comes before the material library
    // and pec after it. Each attempt starts from a fresh cache, so a null field means that loading
    // did not get that far.
    EXPECT_NE(fresh.lossy_metal_medium, nullptr);
    EXPECT_EQ(fresh.pec, nullptr);
    // The library is restored and Box removed together, which moves the first failure further
    // along: complex_poly_slab_base is now filled and cylinder is not.
    ASSERT_TRUE(run("zentrel.material_library = saved\nbox = zentrel.Box\ndel zentrel.Box\n", globals.get()));
    kelvara::ZentrelCache second;
    EXPECT_FALSE(kelvara::load_solver_package(second));
    EXPECT_EQ(take_error().rfind("AttributeError:", 0), 0u);
    EXPECT_NE(second.complex_poly_slab_base, nullptr);
    EXPECT_EQ(second.cylinder, nullptr);
    ASSERT_TRUE(run("zentrel.Box = box\n", globals.get()));
    // With the module whole again the load must succeed. This also shows that the two failed
    // attempts left nothing behind that stops a later one.
    kelvara::ZentrelCache third;
    EXPECT_TRUE(kelvara::load_solver_package(third));
    EXPECT_NE(third.impedance_calculator, nullptr);
    EXPECT_NE(third.web_error_class, nullptr);
    PyRef is_pec(PyObject_GetAttrString(third.pec, "is_pec"));
    EXPECT_EQ(is_pec.get(), Py_True);
}

// The evaluated object is released on return, yet the tests go on using python_object, so the
// model has to hold a reference of its own. The kind of object is not checked here: even object()
// is wrapped, and its failure appears when bytes are first needed.
std::shared_ptr<kelvara::ZentrelBaseModel> medium_of(const char* expression) {
    PyRef object = eval(expression);
    return kelvara::make_zentrel_base_model(object.get());
}

// The byte hash computed by Python over the package's own bytes.
uint64_t python_hash(PyObject* object) {
    PyRef globals = namespace_with_zentrel();
    PyDict_SetItemString(globals.get(), "m", object);
    // Python integers do not overflow, so the mask cuts each step to 64 bits as unsigned C++
    // arithmetic would. From h = 0, a first byte of 0 gives the constant itself,
    // 0x517cc1b727220a95.
    run("h = 0\n"
        "for b in __import__('kelvara')._zentrel_to_bytes(m):\n"
        "    h = (h ^ (b + 0x517cc1b727220a95 + (h << 6) + (h >> 2))) & (2**64 - 1)\n",
        globals.get());
    return PyLong_AsUnsignedLongLong(PyDict_GetItemString(globals.get(), "h"));
}

TEST(SolverMedia, EqualityHashAndCopies) {
    auto a = medium_of("__import__('zentrel').Medium(permittivity=2.25)");
    auto b = medium_of("__import__('zentrel').Medium(permittivity=2.25)");
    auto c = medium_of("__import__('zentrel').Medium(permittivity=3.0)");
    EXPECT_TRUE(a->equals(a));
    EXPECT_TRUE(a->byte_cache.empty());  // itself: no bytes needed
    EXPECT_TRUE(a->equals(b));
    EXPECT_FALSE(a->equals(c));
    EXPECT_FALSE(a->equals(nullptr));
    // A core medium of another class is simply unequal and raises no error.
    EXPECT_FALSE(a->equals(std::make_shared<velt::Medium>()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_EQ(a->hash(), python_hash(a->python_object));
    EXPECT_NE(a->hash(), c->hash());
    // The identifier and properties are set on the source so that the checks below can show that
    // the copy has neither.
    a->set_id(velt::ObjectId{1});
    a->ensure_properties();
    auto copy = std::dynamic_pointer_cast<kelvara::ZentrelBaseModel>(a->copy(true));
    ASSERT_TRUE(copy) << take_error();
    EXPECT_NE(copy->python_object, a->python_object);
    // The cached bytes go along with the copy although its Python object is a new one, as equal
    // content has equal bytes.
    EXPECT_EQ(copy->byte_cache, a->byte_cache);
    EXPECT_FALSE(copy->properties);
    EXPECT_NE(copy->object_id(), a->object_id());
    // A model without an object still has a text form, and asking for it sets no Python error.
    EXPECT_EQ(kelvara::ZentrelBaseModel().to_string(true), "<null>");
    EXPECT_EQ(take_error(), "");
}

TEST(SolverMedia, FailedSerialisationIsReported) {
    auto empty = std::make_shared<kelvara::ZentrelBaseModel>();
    // A failed hash is 0 with a Python error pending, so the caller must look at the error and not
    // at the number.
    EXPECT_EQ(empty->hash(), 0u);
    EXPECT_EQ(take_error(), "RuntimeError: Invalid zentrel base model: no object.");
    // Plain object() can be wrapped but not serialised, and hash, equals and to_bytes each pass on
    // the AttributeError. For equals the result false therefore means either different or failed.
    auto foreign = medium_of("object()");
    auto a = medium_of("__import__('zentrel').Medium()");
    EXPECT_EQ(foreign->hash(), 0u);
    EXPECT_EQ(take_error().rfind("AttributeError:", 0), 0u);
    EXPECT_FALSE(a->equals(foreign));
    EXPECT_EQ(take_error().rfind("AttributeError:", 0), 0u);
    std::string bytes;
    EXPECT_FALSE(foreign->to_bytes(bytes));
    EXPECT_EQ(take_error().rfind("AttributeError:", 0), 0u);
    // A model without an object and a missing model are refused with the same message.
    EXPECT_EQ(kelvara::base_model_object(empty, false), nullptr);
    EXPECT_EQ(take_error(), "RuntimeError: Missing base model.");
    EXPECT_EQ(kelvara::base_model_object(nullptr, false), nullptr);
    EXPECT_EQ(take_error(), "RuntimeError: Missing base model.");

    // A text function that gives no str: the text is empty and its error is raised by the
    // Python text form that asked.
    PyObject*& to_str = kelvara::module_state.helpers.zentrel_to_str;
    PyObject* saved = to_str;
    PyRef number = eval("lambda m: 5");
    to_str = number.get();
    EXPECT_EQ(a->to_string(true), "");
    // The first error is taken before the repr call, so that the second one is seen by itself and
    // the call does not start with an error pending.
    std::string error = take_error();
    PyRef extruded = eval("e.Extruded(__import__('zentrel').Medium(), e.Rectangle((0, 0), (1, 1)), (0, 1))");
    PyRef text(PyObject_Repr(extruded.get()));
    std::string repr_error = take_error();
    // The function is restored before the checks, so nothing after this point runs with the
    // replacement.
    to_str = saved;
    EXPECT_EQ(error.rfind("TypeError:", 0), 0u);
    EXPECT_FALSE(text);
    EXPECT_EQ(repr_error.rfind("TypeError:", 0), 0u);
}

// JSON forms against Python's json and base64: inline JSON for bytes after two zero bytes, a
// base64 string otherwise; both read back to equal media.
TEST(SolverMedia, JsonForms) {
    auto a = medium_of("__import__('zentrel').Medium(permittivity=2.25, name='glass')");
    nlohmann::json value;
    ASSERT_TRUE(a->to_json(value)) << take_error();
    // Slicing with [2:] drops the two zero bytes and leaves the JSON text. Both sides are compared
    // as parsed values, so spacing and key order do not count.
    PyRef expected = eval("__import__('json').dumps(__import__('json').loads("
                          "__import__('zentrel').Medium(permittivity=2.25, name='glass').to_bytes()[2:]), "
                          "separators=(',', ':'))");
    EXPECT_EQ(value, nlohmann::json::parse(PyUnicode_AsUTF8(expected.get())));
    auto back = std::dynamic_pointer_cast<kelvara::ZentrelBaseModel>(a->from_json(value));
    ASSERT_TRUE(back) << take_error();
    EXPECT_TRUE(back->byte_cache.empty());  // filled again from the rebuilt object
    EXPECT_TRUE(back->equals(a));
    // Data and size come from two temporaries with equal content. Both live until the end of the
    // full statement, so the view is valid during the call but must not be kept after it.
    auto from_bjdata = a->from_bjdata(std::string_view(
        reinterpret_cast<const char*>(nlohmann::json::to_bjdata(value).data()), nlohmann::json::to_bjdata(value).size()));
    ASSERT_TRUE(from_bjdata) << take_error();
    EXPECT_TRUE(from_bjdata->equals(a));
    EXPECT_FALSE(a->from_bjdata("\xff\xff"));
    EXPECT_EQ(take_error().rfind("RuntimeError:", 0), 0u);
    // Deeply nested arrays are refused with an error instead of exhausting the stack.
    for (std::string_view level : {std::string_view("["), std::string_view("{i\x01k")}) {
        std::string nested;
        for (int i = 0; i < 1000000; ++i) nested += level;
        EXPECT_FALSE(a->from_bjdata(nested));
        EXPECT_EQ(take_error().rfind("RuntimeError:", 0), 0u);
    }

    // Opaque bytes: swap the package functions for ones that add no zero bytes.
    kelvara::PackageHelpers& helpers = kelvara::module_state.helpers;
    PyObject* to_bytes = helpers.zentrel_to_bytes;
    PyObject* from_bytes = helpers.zentrel_from_bytes;
    // The leading byte 1 means that the data no longer starts with two zero bytes, which selects
    // the base64 form. The matching reader strips that one byte again.
    PyRef opaque_to = eval("lambda m: b'\\x01' + m.to_bytes()");
    PyRef opaque_from = eval("lambda b: __import__('zentrel').ZentrelBaseModel.from_bytes(b[1:])");
    helpers.zentrel_to_bytes = opaque_to.get();
    helpers.zentrel_from_bytes = opaque_from.get();
    auto opaque = medium_of("__import__('zentrel').Medium(permittivity=5.0)");
    nlohmann::json text;
    bool written = opaque->to_json(text);
    PyRef encoded = eval("__import__('base64').b64encode(b'\\x01' + __import__('zentrel').Medium(permittivity=5.0)"
                         ".to_bytes()).decode()");
    // Reading back has to happen while the replacement functions are installed. The results are
    // kept in variables and asserted after the restore, because a failing ASSERT leaves the test
    // at once and would skip it.
    auto rebuilt = written ? std::dynamic_pointer_cast<kelvara::ZentrelBaseModel>(opaque->from_json(text)) : nullptr;
    helpers.zentrel_to_bytes = to_bytes;
    helpers.zentrel_from_bytes = from_bytes;
    ASSERT_TRUE(written) << take_error();
    ASSERT_TRUE(text.is_string());
    EXPECT_EQ(text.get<std::string>(), PyUnicode_AsUTF8(encoded.get()));
    ASSERT_TRUE(rebuilt) << take_error();
    EXPECT_EQ(rebuilt->byte_cache, opaque->byte_cache);  // kept from the decoded bytes
}

TEST(MediaArguments, ParseAndBack) {
    PyRef globals = namespace_with_zentrel();
    ASSERT_TRUE(run("a = zentrel.Medium(permittivity=2.0)\nb = zentrel.Medium(permittivity=3.0)\n", globals.get()));
    // Parses an expression as media and turns it back into Python, giving a short text for
    // comparison. The text is 'same' when the very object a comes back, otherwise the dictionary
    // with its media shown as a and b, or else the error.
    auto round_trip = [&](const char* expression) -> std::string {
        PyRef value(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
        velt::Media media = kelvara::parse_media(value.get(), "medium", 0);
        // The parsed media are returned by value, so a failure shows up as a pending Python error.
        if (PyErr_Occurred()) return take_error();
        PyRef back(kelvara::media_to_dict(media));
        if (!back) return take_error();
        PyDict_SetItemString(globals.get(), "back", back.get());
        PyRef text(PyRun_String("'same' if back is a else repr({k: 'a' if v is a else 'b' if v is b else v "
                                "for k, v in back.items()})",
                                Py_eval_input, globals.get(), globals.get()));
        if (!text) return "unexpected " + take_error();
        return PyUnicode_AsUTF8(text.get());
    };
    // One medium stands for both uses, and it comes back as itself and not as a dictionary with
    // two equal entries.
    EXPECT_EQ(round_trip("a"), "same");
    // The result lists optical first, whatever the order of the input.
    EXPECT_EQ(round_trip("{'electrical': b, 'optical': a}"), "{'optical': 'a', 'electrical': 'b'}");
    EXPECT_EQ(round_trip("{'electrical': b}"), "{'electrical': 'b'}");
    EXPECT_EQ(round_trip("None"), "{}");
    EXPECT_EQ(round_trip("{'optical': 3}"), "TypeError: Dictionary value 'medium['optical']' is expected to be a "
                                            "Zentrel base model.");
    EXPECT_EQ(round_trip("3"), "TypeError: Argument 'medium' is expected to be a Zentrel base model or a dictionary.");
    kelvara::parse_media(Py_None, "medium", kelvara::media_refuse_none);
    EXPECT_EQ(take_error(), "TypeError: 'medium' cannot be 'None'.");
    // The 'error' filter turns the warning into an exception, which lets its text be compared and
    // shows that parsing stops when the warning is raised.
    ASSERT_TRUE(run("import warnings\nwarnings.simplefilter('error')\n", globals.get()));
    EXPECT_EQ(round_trip("{'Optical': a}"), "RuntimeWarning: Key 'Optical' in 'medium' is invalid and will be "
                                            "ignored. Valid keys are 'optical' and 'electrical' only.");
    EXPECT_EQ(round_trip("{1: a}"), "RuntimeWarning: Key 1 in 'medium' is invalid and will be ignored. Valid keys "
                                    "are 'optical' and 'electrical' only.");
    ASSERT_TRUE(run("warnings.simplefilter('ignore')\n", globals.get()));
    // With warnings ignored the unknown key is dropped and the valid one is still used.
    EXPECT_EQ(round_trip("{'Optical': a, 'electrical': b}"), "{'electrical': 'b'}");
    // Warning filters belong to the whole interpreter, so they are cleared before the test ends.
    ASSERT_TRUE(run("warnings.resetwarnings()\n", globals.get()));
}

TEST(MediaArguments, Permittivity) {
    const std::vector<double> three{1e14, 2e14, 3e14};
    // Values and error are both checked because failures differ in what they return. A size
    // mismatch gives an empty vector, while a failing component leaves zeros from that frequency
    // on: 2 at 1e14 and then 'x' at 2e14 gives {2, 0, 0}. The same vector without an error comes
    // from 1j, whose real part is 0. A sequence may also come with no frequencies, as [2.25] does.
    struct Case {
        const char* medium;
        std::vector<double> frequencies, expected;
        const char* error;
    } cases[] = {
        {nullptr, three, {1.0, 1.0, 1.0}, ""},
        {"2.25", three, {2.25, 2.25, 2.25}, ""},
        {"[2.25]", {}, {2.25}, ""},
        {"[1.0, 2.0, 3.0]", three, {1.0, 2.0, 3.0}, ""},
        {"[1.0, 2.0]", three, {}, "RuntimeError: Arguments 'frequency' and 'medium' must have the same size."},
        {"None", three, {}, "RuntimeError: Arguments 'frequency' and 'medium' must have the same size."},
        {"__import__('zentrel').Medium(permittivity=4.0, conductivity=1.0)", three, {4.0, 4.0, 4.0}, ""},
        {"'glass'", three, {},
         "TypeError: Unable to get 'eps_comp' from medium object. Argument 'medium' must be a float, float "
         "sequence, or a Zentrel medium."},
        {"type('M', (), {'eps_comp': lambda self, i, j, f: 1})()", three, {1.0, 1.0, 1.0}, ""},
        {"type('M', (), {'eps_comp': lambda self, i, j, f: object()})()", three, {0.0, 0.0, 0.0},
         "AttributeError: Unable to get 'real' part of epsilon component."},
        {"type('M', (), {'eps_comp': lambda self, i, j, f: 1j if f > 1.5e14 else 2})()", three, {2.0, 0.0, 0.0},
         ""},
        {"type('M', (), {'eps_comp': lambda self, i, j, f: 'x' if f > 1.5e14 else 2})()", three, {2.0, 0.0, 0.0},
         "AttributeError: Unable to get 'real' part of epsilon component."},
        {"type('M', (), {'eps_comp': lambda self, i, j, f: type('C', (), {'real': 'r'})()})()", three,
         {0.0, 0.0, 0.0}, "RuntimeError: Unable to convert real part of epsilon component to float."},
    };
    for (const Case& c : cases) {
        // An empty reference passes null, the absent medium, which gives 1 at each frequency.
        // Python's None is another case and ends in the size error.
        PyRef object = c.medium ? eval(c.medium) : PyRef();
        std::vector<double> result = kelvara::medium_permittivity(object.get(), c.frequencies);
        EXPECT_EQ(take_error(), c.error) << (c.medium ? c.medium : "absent");
        EXPECT_EQ(result, c.expected) << (c.medium ? c.medium : "absent");
    }
}

}  // namespace

}  // namespace test_solver_media
