// Checks of the technology's numbers and SVG texts made in plain Python, independently of the
// C++ that produced them: the basic technology's records against the formulas recomputed from
// its parameters, and SVG pages parsed with xml.etree.
#include <gtest/gtest.h>

#include <string>

#include "geometry/svg.h"
#include "python_helpers.h"
#include "technology/mask_spec.h"
#include "technology/technology.h"

namespace test_technology_checks {

using testing_support::take_error;

namespace {

// Runs `code` with the given string variables; gives its variable `result`, or the error.
std::string run(const std::string& code, std::initializer_list<std::pair<const char*, std::string>> variables) {
    // The variables reach the script as str, so the script itself turns them into numbers or
    // parses them. A Python exception, malformed XML included, comes back as its error text and
    // therefore cannot equal "ok".
    kelvara::PyRef globals(PyDict_New());
    for (const auto& [name, value] : variables) {
        // The dictionary takes its own reference, so this one may end with the loop body.
        kelvara::PyRef text(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
        PyDict_SetItemString(globals.get(), name, text.get());
    }
    kelvara::PyRef done(PyRun_String(code.c_str(), Py_file_input, globals.get(), globals.get()));
    if (!done) return take_error();
    // The result is borrowed from globals, which stays alive to the end of the function.
    PyObject* result = PyDict_GetItemString(globals.get(), "result");
    if (!result) return "no result";
    kelvara::PyRef text(PyObject_Str(result));
    return PyUnicode_AsUTF8(text.get());
}

std::string numbers(std::initializer_list<int64_t> values) {
    std::string text = "(";
    // The comma after each number keeps a single value a tuple: 5 gives (5,), where (5) would be
    // read as a plain integer.
    for (int64_t v : values) text += std::to_string(v) + ",";
    return text + ")";
}

// The builder's output as a Python literal: extrusions (limits, reference, mask dilation),
// port widths and limits, CPW profiles and paths.
std::string describe(const velt::Technology& t) {
    // The text has to stay readable by ast.literal_eval, so it holds just numbers, tuples, lists,
    // dictionaries and quoted names. Port names are put between quotes unescaped and so must not
    // contain a quote or a backslash themselves.
    std::string text = "{'extrusions': [";
    for (const auto& s : t.extrusion_specs)
        text += numbers({s->limits[0], s->limits[1], s->reference, s->mask_spec->dilation}) + ",";
    text += "], 'ports': {";
    for (const auto& [name, port] : t.ports) {
        text += "'" + name + "': {'width': " + std::to_string(port->width) +
                ", 'limits': " + numbers({port->limits[0], port->limits[1]}) + ", 'profiles': [";
        for (const auto& [key, profile] : port->path_profiles)
            text += numbers({profile.width, profile.offset, profile.layer.layer, profile.layer.datatype}) + ",";
        text += "]";
        // The two path keys are written for electrical ports alone, and the script tests for
        // 'current' before it changes that entry.
        if (port->electrical()) {
            text += ", 'voltage': [";
            for (const auto& p : port->electrical_spec->voltage_path) text += numbers({p[0], p[1]}) + ",";
            text += "], 'current': [";
            for (const auto& p : port->electrical_spec->current_path) text += numbers({p[0], p[1]}) + ",";
            text += "]";
        }
        text += "},";
    }
    return text + "}}";
}

// The script reads parameters and technology, works out the expected rows and ports in integers,
// and sets result to 'ok' or to a list of the differences with the built and expected values. The
// corners of the current path are compared as a set, so their starting point and order do not
// matter, while profiles and the voltage path are compared in order. Port entries beyond the
// expected keys are not looked at.
const char* const basic_formulas = R"(
import ast, math

def half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)

def expected(p):
    tc, ts, tm, dm = p['tc'], p['ts'], p['tm'], p['dm']
    d, wc, wcpw, gcpw, gz = p['d'], p['wc'], p['wcpw'], p['gcpw'], p['gz']
    Z = 2 * 10**12
    rows = [(-Z, 0, 0, 0), (-p['tbox'], tc + p['tcl'], 0, 0)]
    if p['fill']:
        rows += [(0, tc, tc, 0), (ts, tc, tc, -d), (0, tc, tc, -d)]
    else:
        rows += [(0, tc, tc, d), (0, ts, ts, d)]
    rows += [(tc + dm, tc + dm + tm, tc + dm + tm, 0), (-Z, Z, Z, 0)]
    s = math.trunc(wcpw ** 0.6 * gcpw ** 0.3)
    m = min(gcpw, wcpw, tm)
    ground = wcpw // 2 + gcpw + 5 * s
    zc = tc + dm + tm // 2
    hx, hy = abs(wcpw + gcpw) // 2, abs(tm + gcpw) // 2
    core, slab, clad, metal = (2, 0), (3, 0), (1, 0), (5, 0)
    ports = {
        'Strip': {'width': half_away(0.9 * (p['ws'] + 2 * wc)), 'limits': (-gz, tc + gz),
                  'profiles': [(p['ws'], 0) + core, (p['ws'] + 2 * wc, 0) + clad]},
        'Rib': {'width': half_away(0.9 * (p['wr'] + 2 * wc)), 'limits': (-gz, tc + gz),
                'profiles': [(p['wr'], 0) + core, (p['wr'] + 2 * wc, 0) + slab, (p['wr'] + 2 * wc, 0) + clad]},
        'CPW': {'width': wcpw + 2 * gcpw + 20 * s - m,
                'limits': (tc + dm - 12 * s, tc + dm + 2 * (tm // 2) + 12 * s),
                # named profiles in key order: gnd0, gnd1, signal
                'profiles': [(10 * s, -ground) + metal, (10 * s, ground) + metal, (wcpw, 0) + metal],
                'voltage': [(wcpw // 2 + gcpw, zc), (wcpw // 2, zc)],
                'current': {(-hx, zc - hy), (hx, zc - hy), (hx, zc + hy), (-hx, zc + hy)}},
    }
    return rows, ports

p = ast.literal_eval(parameters)
built = ast.literal_eval(technology)
rows, ports = expected(p)
problems = []
if [tuple(e) for e in built['extrusions']] != rows:
    problems.append(('extrusions', built['extrusions'], rows))
for name, want in ports.items():
    got = dict(built['ports'][name])
    if 'current' in got:
        got['current'] = set(got['current'])
    for key, value in want.items():
        if (list(got[key]) if isinstance(value, list) else got[key]) != value:
            problems.append((name, key, got[key], value))
result = 'ok' if not problems else repr(problems)
)";

}  // namespace

TEST(TechnologyChecks, BasicTechnologyMatchesItsFormulas) {
    // The cases cover no dilation, a negative and a positive one. The sign matters because the
    // filled form expects -d and the unfilled form d in the mask rows, and the two forms also
    // differ in the number of rows.
    const struct {
        int64_t mask_dilation, cpw_gap, metal_thickness;
        bool core_fill;
    } cases[] = {{0, 100000, 50000, false}, {0, 100000, 50000, true}, {-5000, 100000, 50000, false},
                 {-5000, 100000, 50000, true}, {3000, 200000, 30000, false}};
    for (const auto& c : cases) {
        // Fields not set below keep their defaults. The same p builds the technology and fills the
        // parameter text, so the formulas follow if a default changes.
        velt::BasicTechnologyParameters p;
        p.mask_dilation = c.mask_dilation;
        p.cpw_gap = c.cpw_gap;
        p.metal_thickness = c.metal_thickness;
        p.core_fill = c.core_fill;
        velt::Technology t = velt::basic_technology(p);
        // The keys are the names that the script's expected function looks up, so a formula that
        // needs another parameter needs its key here too.
        std::string parameters =
            "{'tc': " + std::to_string(p.core_thickness) + ", 'ts': " + std::to_string(p.slab_thickness) +
            ", 'tm': " + std::to_string(p.metal_thickness) + ", 'dm': " + std::to_string(p.metal_separation) +
            ", 'tcl': " + std::to_string(p.clad_thickness) + ", 'tbox': " + std::to_string(p.box_thickness) +
            ", 'gz': " + std::to_string(p.port_z_gap) + ", 'ws': " + std::to_string(p.strip_width) +
            ", 'wr': " + std::to_string(p.rib_width) + ", 'wc': " + std::to_string(p.clad_width) +
            ", 'wcpw': " + std::to_string(p.cpw_width) + ", 'gcpw': " + std::to_string(p.cpw_gap) +
            ", 'd': " + std::to_string(p.mask_dilation) + ", 'fill': " + (p.core_fill ? "True" : "False") + "}";
        EXPECT_EQ(run(basic_formulas, {{"parameters", parameters}, {"technology", describe(t)}}), "ok") << parameters;
    }
    // The figures the defaults must give.
    velt::Technology t = velt::basic_technology();
    // These numbers catch a changed default, which the comparison above would follow without
    // failing. With s = 68199, the offset is 280000 + 5 * 68199 = 620995 and the width is 560000 +
    // 20 * 68199 - 50000 = 1873980. The limits lie 25000 + 12 * 68199 = 843388 to either side of
    // 197000.
    EXPECT_EQ(t.ports.at("CPW")->width, 1873980);
    EXPECT_EQ(t.ports.at("CPW")->limits, (std::array<int64_t, 2>{-646388, 1040388}));
    EXPECT_EQ(t.ports.at("CPW")->path_profiles.at("gnd1").offset, 620995);
    // The widths are nine tenths of the core plus the cladding on both sides: 0.9 * 250000 =
    // 225000 here and 0.9 * 240000 = 216000 for the rib.
    EXPECT_EQ(t.ports.at("Strip")->width, 225000);
    EXPECT_EQ(t.ports.at("Rib")->width, 216000);
}

TEST(TechnologyChecks, SvgPagesParseAndEveryPatternIsDefined) {
    velt::Technology t;
    for (uint32_t pattern = 0; pattern <= 16; ++pattern) {
        auto spec = std::make_shared<velt::LayerSpec>();
        // The layer number differs each time, so the 17 layers give 17 separate style classes.
        spec->layer = {pattern, pattern % 3};
        // The largest product is 15 * 16 = 240, which still fits in eight bits.
        spec->color = {static_cast<uint8_t>(15 * pattern), 200, 90, 128};
        spec->pattern = pattern == 16 ? 20 : pattern;  // a stored index beyond the names
        t.layers["L" + std::to_string(pattern)] = spec;
    }
    // ElementTree puts the namespace in braces before a tag, so the search for pattern elements
    // needs ns. The test that references is not empty prevents a page without any pattern use from
    // passing. The 17 layers share 14 definitions with distinct identifiers, and each url
    // reference must name one of them.
    const char* check = R"(
import re
import xml.etree.ElementTree as ET
root = ET.fromstring(page)
ns = '{http://www.w3.org/2000/svg}'
ids = [p.get('id') for p in root.iter(ns + 'pattern')]
references = set(re.findall(r'url\(#([^)]*)\)', page))
classes = set(re.findall(r'\.(layer_\d+_\d+)\{', page))
result = ('ok' if references and references <= set(ids) and len(ids) == len(set(ids)) == 14
          and len(classes) == 17 else repr((sorted(references - set(ids)), len(ids), len(classes))))
)";
    velt::RealBox bounds{{-3, 1}, {12, 4}};
    for (bool light : {false, true}) {
        for (double divisor : {1.0, 2.0}) {
            // Styles and patterns must be made with the same theme, and patterns and page with the
            // same bounds and divisor, as they are parts of one document.
            std::string page = velt::svg_document("<rect class=\"layer_1_1\" x=\"0\" y=\"0\" width=\"1\" height=\"1\" />",
                                                  bounds, t.svg_layer_styles(light),
                                                  t.svg_fill_patterns(bounds, light, divisor), divisor);
            EXPECT_EQ(run(check, {{"page", page}}), "ok") << light << divisor;
        }
    }
}

}  // namespace test_technology_checks
