/*
 * Exercises the Verilog-A builder through its Python object and, for number and string formatting,
 * through the core functions directly. BuilderScope ties the two sides together: Python snippets
 * call the builder object, and the tests then read the resulting declarations, statements and
 * functions from the core object that it shares. Signals returned to Python are instances of a
 * small recording class, so the expected values are the texts passed to its constructor. Names and
 * declarations pile up within one scope, so the order of calls in a test affects the suffixes it
 * expects. The last test goes further and evaluates translated texts numerically against the
 * source expression.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "python/timedomain/verilog_a_builder_type.h"
#include "python_helpers.h"
#include "timedomain/verilog_a_builder.h"

namespace test_verilog_a_builder {

using kelvara::PyRef;
using testing_support::take_error;

namespace {

// A namespace with numpy, the extension, a signal class that records how it was called, and a
// `builder` object over a fresh core builder (kept in `core`).
struct BuilderScope {
    PyRef globals{PyDict_New()};
    // Shared with the Python object made in the constructor, so whatever a snippet adds there can
    // be inspected here without going back through Python.
    std::shared_ptr<velt::VerilogABuilder> core = std::make_shared<velt::VerilogABuilder>();

    BuilderScope() {
        PyRef ran(PyRun_String("import math, numpy as np\n"
                               "import kelvara\n"
                               "from kelvara import extension as e\n"
                               "class Signal:\n"
                               "    def __init__(self, real, *imag):\n"
                               "        self.args = (real,) + imag\n"
                               "        self.real = real\n"
                               "        self.imag = imag[0] if imag else None\n",
                               Py_file_input, globals.get(), globals.get()));
        EXPECT_TRUE(ran) << take_error();
        // This reference is borrowed from globals, which keeps the class alive; it must not be
        // released here.
        PyObject* signal_class = PyDict_GetItemString(globals.get(), "Signal");
        // The class passed here is what the builder instantiates for the signals it returns. Its
        // args tuple tells a purely real signal, with one entry, from a complex one, with two.
        PyRef builder(kelvara::make_verilog_a_builder_object(core, signal_class));
        EXPECT_TRUE(builder);
        // The dictionary takes a reference of its own, so the builder stays usable after the local
        // PyRef is gone.
        PyDict_SetItemString(globals.get(), "builder", builder.get());
    }

    // Runs statements; "" on success, else the exception as "Type: message".
    std::string run(const char* code) {
        // Snippets share one dictionary as globals and locals, so names bound by one run are
        // visible to later runs and to text().
        PyRef ran(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
        return ran ? "" : take_error();
    }

    // Evaluates one expression and returns its str(), so a plain string comes back without quotes
    // while strings inside a tuple keep theirs. A failure is returned as text with an "error: "
    // prefix, which makes the comparison in the calling test show the exception.
    std::string text(const char* expression) {
        PyRef value(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
        if (!value) return "error: " + take_error();
        PyRef shown(PyObject_Str(value.get()));
        return PyUnicode_AsUTF8(shown.get());
    }
};

}  // namespace

TEST(VerilogABuilderType, NumbersMatchPythonScientificFormat) {
    // Both signs of zero and the ends of the subnormal and normal ranges are listed by hand,
    // because random draws would hardly ever hit them.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  5e-324 * 3};
    // Powers of ten cover two- and three-digit exponents of both signs, and those below 1e-308 are
    // subnormal. The 632 values bring the list to 640.
    for (int p = -323; p <= 308; ++p) values.push_back(std::pow(10.0, p));
    // The fixed seed makes a mismatch repeatable.
    std::mt19937_64 random(65);
    std::uniform_real_distribution<double> uniform(-1e6, 1e6);
    // A round adds a uniform value in any case and a bit-pattern value when that is finite, so the
    // loop always ends, with 100000 or 100001 values.
    while (values.size() < 100000) {
        // Random bits spread over the whole exponent range, where the uniform draw stays within a
        // million of zero. Infinities and NaNs are dropped, as rendering refuses them with an
        // error.
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        if (std::isfinite(value)) values.push_back(value);
        values.push_back(uniform(random));
    }
    // The list starts with null slots and PyList_SET_ITEM takes over the reference of the float
    // stored, so the floats need no release of their own.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble(values[i]));
    PyRef globals(PyDict_New());
    PyDict_SetItemString(globals.get(), "values", list.get());
    // Seventeen digits after the point make 18 significant digits, one more than a double needs to
    // survive a round trip through text.
    PyRef texts(PyRun_String("['%.17e' % v for v in values]", Py_eval_input, globals.get(), globals.get()));
    ASSERT_TRUE(texts) << take_error();
    size_t mismatches = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        velt::ErrorHandler error;
        const std::string expected = PyUnicode_AsUTF8(PyList_GET_ITEM(texts.get(), static_cast<Py_ssize_t>(i)));
        // The count rises on mismatches alone, since && stops at equal texts, and the first four
        // are printed; a systematic error thus cannot flood the log with 100000 lines.
        if (velt::render_number(error, values[i]) != expected && ++mismatches < 5)
            ADD_FAILURE() << expected << " != " << velt::render_number(error, values[i]);
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(VerilogABuilderType, QuotingMatchesPythonReprForAscii) {
    std::vector<std::string> texts = {"", "'", "\"", "'\"", "it's", "a\"b", "\\'", "\x1f\x7f\n\r\t\x00z"};
    // Built from a plain literal, the last entry stops at the NUL after five characters. Assigning
    // it with an explicit length of 7 keeps the NUL and the z behind it.
    texts.back().assign("\x1f\x7f\n\r\t\0z", 7);
    std::mt19937_64 random(7);
    // The characters that decide on quotes and escapes are favoured here. The space after \x7f
    // also ends the hex escape, which would otherwise swallow the letters a and b.
    const char favourites[] = "'\"\\\n\r\t\x01\x7f ab";
    for (int n = 0; n < 2000; ++n) {
        std::string text;
        const size_t length = random() % 8;
        // About half of the characters come from the favourites, without the literal's closing
        // NUL, and the rest from codes 0 to 127. Lengths run from 0 to 7, so empty texts occur
        // too.
        for (size_t i = 0; i < length; ++i)
            text += random() % 2 ? favourites[random() % (sizeof(favourites) - 1)] : static_cast<char>(random() % 128);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        // The length is passed along because the texts may contain NUL. The repr escapes such
        // characters, so its UTF-8 form can be compared as an ordinary C string.
        PyRef value(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        PyRef shown(PyObject_Repr(value.get()));
        ASSERT_EQ(velt::quote_text(text), PyUnicode_AsUTF8(shown.get()));
    }
}

TEST(VerilogABuilderType, TypeAndMethodTable) {
    BuilderScope scope;
    // rfind with position 0 matches at the start alone, so this asks whether the error begins with
    // TypeError: the type cannot be instantiated from Python.
    EXPECT_EQ(scope.run("e._VerilogABuilder()").rfind("TypeError", 0), 0u);
    EXPECT_EQ(scope.text("type(builder).__name__, type(builder).__module__, type(builder).__doc__"),
              "('_VerilogABuilder', 'extension', 'Verilog-A module under construction.')");
    // The type's dictionary keeps insertion order, so this fixes the order of the methods as well
    // as their names. Adding, renaming or moving a method means changing this list.
    EXPECT_EQ(scope.text("[k for k in type(builder).__dict__ if not k.startswith('__')]"),
              "['unique', 'node', 'variable', 'declare', 'equation', 'function', 'select', 'fit_frequency_range', "
              "'sum_signals', 'multiply_signal', 'multiply_dynamic', 'polar', 'low_pass', 'delay_signal', "
              "'white_noise', 'interpolate', 'pole_residue', 'expression']");
    EXPECT_EQ(scope.text("builder.sum_signals.__doc__, builder.expression.__doc__"),
              "('Sum signals.', \"Signals of an Expression's TinyExpr expressions.\")");
}

TEST(VerilogABuilderType, NamesStatementsAndSignals) {
    BuilderScope scope;
    // A repeated name gets a numeric suffix starting at _2. node and variable also add a
    // declaration, which the check of core->declarations below relies on.
    EXPECT_EQ(scope.text("builder.unique('x'), builder.unique('x'), builder.node('n'), builder.variable('v')"),
              "('x', 'x_2', 'n', 'v')");
    // Closing semicolons and surrounding blanks are stripped before storing: 's;;' is kept as "s"
    // and ' f\n' as "f".
    EXPECT_EQ(scope.text("builder.declare('a;'), builder.equation('s;;'), builder.function(' f\\n'), "
                         "builder.fit_frequency_range(2.0, 1.0)"),
              "(None, None, None, None)");
    EXPECT_EQ(scope.core->declarations, (std::vector<std::string>{"electrical n", "real v", "a"}));
    EXPECT_EQ(scope.core->statements, (std::vector<std::string>{"s"}));
    EXPECT_EQ(scope.core->functions, (std::vector<std::string>{"f"}));
    // The pair is kept in the order given, even with the first number above the second.
    EXPECT_EQ(scope.core->fitted_ranges.back(), std::make_pair(2.0, 1.0));
    EXPECT_EQ(scope.text("builder.sum_signals([]).args"), "('0.0',)");
    // Signals without an imaginary part add nothing to that sum: p has none, so it is just (r).
    // When no term has one, the result has a single argument.
    EXPECT_EQ(scope.text("builder.sum_signals([Signal('p'), Signal('q', 'r')]).args"), "('(p) + (q)', '(r)')");
    // A zero factor drops the signal's text altogether, whereas the factor 2 below is written out
    // in the 17-digit format.
    EXPECT_EQ(scope.text("builder.multiply_signal(0, Signal('x')).args"), "('0.0',)");
    EXPECT_EQ(scope.text("builder.multiply_signal(2, Signal('x')).args"), "('((2.00000000000000000e+00)*(x))',)");
    // Unlike a sum, this product writes a missing imaginary part as 0.0 and always has two parts
    // here, without simplifying the terms that vanish.
    EXPECT_EQ(scope.text("builder.multiply_dynamic(Signal('a'), Signal('b')).args"),
              "('(a)*(b) - (0.0)*(0.0)', '(a)*(0.0) + (0.0)*(b)')");
    EXPECT_EQ(scope.text("builder.polar('a', 'f').args"), "('(a)*cos(f)', '(a)*sin(f)')");
    EXPECT_EQ(scope.text("builder.select('c', '1', '2', 'flag')"), "flag");
    // A coefficient of zero returns the input text itself, with no filter built around it.
    EXPECT_EQ(scope.text("builder.low_pass('in', 0.0, 1e-12, 'lp')"), "in");
    // A zero delay hands the signal back unchanged. The last argument may be None, as here, or
    // left out, as in the next call.
    EXPECT_EQ(scope.text("builder.delay_signal(Signal('x'), 0.0, 'd', None).args"), "('x',)");
    EXPECT_EQ(scope.text("builder.delay_signal(Signal('x'), 1e-12, 'd').args"), "('d_re_initialized',)");
    // The name n was taken by the node at the top of this test, so the noise sources become n_2
    // and n_3. A power given as text is copied as it stands, while a number is formatted.
    EXPECT_EQ(scope.text("builder.white_noise('1e-20', 'n'), builder.white_noise(2, 'n')"),
              "('white_noise(1e-20, \"n_2\")', 'white_noise(2.00000000000000000e+00, \"n_3\")')");
}

TEST(VerilogABuilderType, ErrorsBecomePythonExceptions) {
    BuilderScope scope;
    // Every case runs in the same scope, so names reserved by one would be seen by the next. The
    // second text is a prefix of the error: a bare type name checks the type without tying the
    // test to wording that comes from Python.
    const std::pair<const char*, const char*> cases[] = {
        {"builder.multiply_signal(complex('nan'), Signal('x'))",
         "ValueError: Cannot emit non-finite numeric value nan."},
        {"builder.white_noise(float('inf'), 'w')", "ValueError: Cannot emit non-finite numeric value inf."},
        {"builder.white_noise(None, 'w')", "TypeError"},
        {"builder.low_pass('in', 1.5, 1e-12, 'lp')",
         "ValueError: Low-pass coefficient must be finite and between zero and one."},
        {"builder.delay_signal(Signal('x'), -1.0, 'd')", "ValueError: Delay must be finite and non-negative."},
        {"builder.expression(kelvara.Expression(['u', 'v'], 'u'), [Signal('a')], 'p')",
         "ValueError: Expression parameters do not match the inputs."},
        {"builder.expression(1, [Signal('a')], 'p')", "TypeError"},
        {"builder.expression(kelvara.Expression('u', 'u % 2'), [Signal('a')], 'p')",
         "ValueError: Unsupported TinyExpr syntax at position 5: modulo operator is not supported."},
        {"builder.sum_signals(3)", "TypeError: Signals must be a sequence."},
        {"builder.sum_signals([object()])", "AttributeError"},
        {"builder.sum_signals([Signal(1)])", "TypeError"},
        {"builder.unique(1)", "TypeError"},
        {"builder.select('a', 'b', 'c')", "TypeError"},
        {"builder.interpolate(kelvara.Interpolator([0, 1], [0, 1], method='pchip'), 'w', 'g')",
         "NotImplementedError: Verilog-A export supports only linear real_imag interpolators, barycentric ones, or "
         "cubic splines through at most three samples."},
        {"builder.pole_residue([Signal('a')], 3, kelvara.PoleResidueMatrix([-1], {('A', 'A'): [1, 0]}), [True], 'pr')",
         "TypeError: Keys must be a sequence."},
        {"builder.pole_residue([Signal('a')], ['A'], kelvara.PoleResidueMatrix([-1], {('A', 'A'): [1, 0]}), 3, 'pr')",
         "TypeError: Output kinds must be a sequence."},
        {"builder.pole_residue([Signal('a')], ['A', 'B'], kelvara.PoleResidueMatrix([-1], {('A', 'A'): [1, 0]}), "
         "[True], 'pr')",
         "ValueError: Pole-residue signal metadata does not match its keys."},
    };
    for (const auto& [code, expected] : cases) {
        const std::string error = scope.run(code);
        EXPECT_EQ(error.substr(0, std::strlen(expected)), expected) << code << " -> " << error;
    }
    // Python code run while the items are read (a property, a truth test) may empty the sequence:
    // the items read so far stay valid and the rest are still read.
    EXPECT_EQ(scope.run("class Emptying:\n"
                        "    def __init__(self, items): self.items = items\n"
                        "    @property\n"
                        "    def real(self):\n"
                        "        self.items.clear()\n"
                        "        return 'x'\n"
                        "    imag = None\n"
                        "    def __bool__(self):\n"
                        "        self.items.clear()\n"
                        "        return True\n"
                        "signals = []\n"
                        "signals += [Emptying(signals), Signal('y')]\n"
                        "assert builder.sum_signals(signals).args == ('(x) + (y)',)\n"
                        "kinds = []\n"
                        "kinds += [Emptying(kinds), False]\n"
                        "builder.pole_residue([Signal('a'), Signal('b')], ['A', 'B'], "
                        "kelvara.PoleResidueMatrix([-1], {('A', 'B'): [0, 0.5]}), kinds, 'mut')\n"),
              "");
    // Nothing was reserved by the refused noise power; declarations made before a failure stay.
    EXPECT_EQ(scope.text("builder.unique('w')"), "w");
    // Outputs are translated in order. The conditional of y succeeds and declares p_condition
    // before the modulo of z is met, and that declaration is not rolled back with the failed call.
    EXPECT_EQ(scope.run("builder.expression(kelvara.Expression('u', [('y', 'if(u, 1, 2)'), ('z', 'u % 2')]), "
                        "[Signal('a')], 'p')"),
              "ValueError: Unsupported TinyExpr syntax at position 5: modulo operator is not supported.");
    // back() on an empty vector is undefined, so the test has to stop here if nothing was
    // declared.
    ASSERT_FALSE(scope.core->declarations.empty());
    EXPECT_EQ(scope.core->declarations.back(), "real p_condition");
}

TEST(VerilogABuilderType, BlocksReturnSignals) {
    BuilderScope scope;
    // Real sample values give a signal with one part, a call of the generated function on the text
    // 'w'.
    EXPECT_EQ(scope.text("builder.interpolate(kelvara.Interpolator([0, 1], [1, 3]), 'w', 'g').args"),
              "('g_re(w)',)");
    // Kinds are read by truth value, so 1 asks for a two-part signal and 0 for a real one. The
    // single entry leads from A to B: output A receives nothing and becomes two zeros, while
    // output B is 0.5 times a. The second input, with its imaginary part d, does not appear.
    EXPECT_EQ(scope.text("[s.args for s in builder.pole_residue([Signal('a'), Signal('c', 'd')], ['A', 'B'], "
                         "kelvara.PoleResidueMatrix([-1e9], {('A', 'B'): [0, 0.5]}, frequency_scaling=6.283185307179586), "
                         "[1, 0], 'pr')]"),
              "[('0.0', '0.0'), ('((((5.00000000000000000e-01)*(a))))',)]");
    // One signal comes back for each output. The input's real text replaces u, its imaginary part
    // x is not used, and log in the source becomes ln in Verilog-A.
    EXPECT_EQ(scope.text("[s.args for s in builder.expression(kelvara.Expression('u', ['2*u', 'log(u)']), "
                         "[Signal('V(a)', 'x')], 'p')]"),
              "[('(2.00000000000000000e+00) * (V(a))',), ('ln(V(a))',)]");
}

// Random texts of the accepted grammar (without conditionals) are translated with plain symbol
// names and the Verilog-A text is evaluated in Python; the values must agree with Expression.
TEST(VerilogABuilderType, TranslationAgreesWithEvaluation) {
    // The inputs are signals named u and v, so the translated text is also a valid Python
    // expression whose names can be looked up in the sampled point.
    BuilderScope scope;
    // The evaluator accepts just constants, names, unary minus, the four arithmetic operators and
    // the functions listed, so a translation that left ^ or a unary plus in place would fail. In
    // its table ln is the natural logarithm and log the decimal one, as in Verilog-A. The libm
    // wrapper turns the exceptions of math into the infinities and NaNs that numpy yields. Results
    // must be NaN together, be the same infinity, or agree to a relative 1e-12. With 400 texts at
    // 3 points, 1200 comparisons are required, so a loop cut short cannot pass.
    const std::string error = scope.run(R"(
import ast, random
rng = random.Random(6501)
def libm(exact, fallback):
    # The C library's functions through math; its domain and range errors give numpy's values.
    def call(*args):
        try:
            return exact(*args)
        except (ValueError, OverflowError, ZeroDivisionError):
            return fallback(*args)
    return call

names = {'pow': libm(math.pow, np.power), 'ln': libm(math.log, np.log), 'log': libm(math.log10, np.log10),
         'floor': np.floor, 'abs': np.abs, 'sqrt': libm(math.sqrt, np.sqrt), 'sin': libm(math.sin, np.sin),
         'cos': libm(math.cos, np.cos), 'tan': libm(math.tan, np.tan), 'asin': libm(math.asin, np.arcsin),
         'acos': libm(math.acos, np.arccos), 'atan': libm(math.atan, np.arctan), 'sinh': libm(math.sinh, np.sinh),
         'cosh': libm(math.cosh, np.cosh), 'tanh': libm(math.tanh, np.tanh), 'exp': libm(math.exp, np.exp),
         'atan2': libm(math.atan2, np.arctan2), 'max': np.fmax, 'min': np.fmin}
operators = {ast.Add: lambda a, b: a + b, ast.Sub: lambda a, b: a - b, ast.Mult: lambda a, b: a * b,
             ast.Div: libm(lambda a, b: a / b, np.divide)}

def evaluate(node, point):
    if isinstance(node, ast.Expression):
        return evaluate(node.body, point)
    if isinstance(node, ast.Constant):
        return float(node.value)
    if isinstance(node, ast.Name):
        return float(point[node.id])
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
        return -evaluate(node.operand, point)
    if isinstance(node, ast.BinOp):
        a, b = evaluate(node.left, point), evaluate(node.right, point)
        return float(operators[type(node.op)](a, b))
    if isinstance(node, ast.Call):
        return float(names[node.func.id](*[evaluate(a, point) for a in node.args]))
    raise AssertionError(ast.dump(node))

unary = ['abs', 'sqrt', 'sin', 'cos', 'exp', 'ln', 'log', 'log10', 'floor', 'ceil', 'atan', 'tanh', 'sinh']
binary = ['atan2', 'max', 'min', 'pow']

def text(depth):
    pick = rng.randrange(12 if depth > 0 else 4)
    if pick == 0:
        return rng.choice(['2', '0.5', '3.', '.25', '1e-1', '0x1.8p1', '7', '1.5E+0'])
    if pick in (1, 2):
        return rng.choice(['u', 'v', 'e', 'pi', 'pi()'])
    if pick == 3:
        return rng.choice(['-', '+', '--', '-+-']) + text(depth - 1)
    if pick in (4, 5):
        return text(depth - 1) + rng.choice(['+', '-', '*', '/', '^', ' ^ -']) + text(depth - 1)
    if pick == 6:
        return '(' + rng.choice(['-', '', '--']) + text(depth - 1) + ')' + rng.choice(['^2', '^u', '^-v', '^3^0.5', ''])
    if pick == 7:
        return rng.choice(unary) + '(' + text(depth - 1) + ')'
    if pick == 8:
        return rng.choice(unary) + ' ' + rng.choice(['-u', 'v', '(u)', '2']) + rng.choice(['', '^2'])
    if pick == 9:
        return rng.choice(binary) + '(' + text(depth - 1) + ', ' + text(depth - 1) + ')'
    if pick == 10:
        return '(' + text(depth - 1) + ', ' + text(depth - 1) + ')'
    return '((' + '-' + text(depth - 1) + '))^2'

checked = 0
with np.errstate(all='ignore'):
    for case in range(400):
        source = text(4)
        expression = kelvara.Expression(['u', 'v'], source)
        (signal,) = builder.expression(expression, [Signal('u'), Signal('v')], 'p')
        tree = ast.parse(signal.real, mode='eval')
        for _ in range(3):
            point = {'u': rng.uniform(-2, 2), 'v': rng.uniform(0.1, 3)}
            expected = float(np.atleast_1d(expression(point['u'], point['v']))[-1])
            got = float(evaluate(tree, point))
            if math.isnan(expected) or math.isnan(got):
                assert math.isnan(expected) and math.isnan(got), (source, signal.real, point, expected, got)
            elif math.isinf(expected) or math.isinf(got):
                assert expected == got, (source, signal.real, point, expected, got)
            else:
                assert abs(got - expected) <= 1e-12 * max(abs(expected), 1e-300), (source, signal.real, point, expected, got)
            checked += 1
assert checked == 1200
)");
    // On a mismatch the AssertionError carries the source text, its translation, the point and
    // both values, which is enough to reproduce the case by hand.
    EXPECT_EQ(error, "");
}

}  // namespace test_verilog_a_builder
