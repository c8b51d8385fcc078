/*
 * Drives the KLayout DRC and LVS code without a KLayout program: a fake process runner records the
 * command lines, writes the files the real program would write and returns the exit code a test
 * sets. A fixture holds a valid request with its input files and a separate work folder; a test
 * alters the request or the fake, then compares arguments, messages and results. A full run makes
 * three calls in a fixed order, version query, runset and read-back, and the tests index the
 * recorded calls by that order. The last test needs no process and merges placements into parsed
 * results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "verification/klayout_run.h"
#include "verification_test_support.h"

namespace test_klayout_run {

namespace {

namespace fs = std::filesystem;
using verification_test::read_file;
using verification_test::ScratchFolder;
using verification_test::write_file;

// A KLayout stand-in: answers the version query, runs the "runset" by writing the database
// (when asked) and exiting with the given code, and runs the dump macro by writing results.json.
struct FakeKLayout {
    // Versions older than 0.29.12 are refused, so this default must not fall below that or no test
    // would get past the version query.
    std::string version = "KLayout 0.30.1\n";
    int32_t runset_exit = 0;
    bool writes_database = true;
    int32_t dump_exit = 0;
    std::string results_json = R"({"markers": []})";
    std::string runset_output = "runset output\n";
    // `calls` and `labels` grow together, so the same index in both stands for the same process.
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> labels;

    // Returns what follows `name=` in the first argument that starts with it. Matching at position
    // 0 only keeps `file` from being found inside `gdsfile=`. An absent name gives an empty
    // string, which `runner` relies on.
    static std::string value_of(const std::vector<std::string>& arguments, const std::string& name) {
        for (const std::string& argument : arguments)
            if (argument.rfind(name + "=", 0) == 0) return argument.substr(name.size() + 1);
        return {};
    }

    // The lambda holds a pointer to this object, so the object must stay in place until the run
    // has ended. It returns true even for a nonzero exit code: the process did run, and the code
    // travels in `out`.
    velt::ProcessRunner runner() {
        return [this](const std::vector<std::string>& arguments, const std::string& label, const std::string&,
                      double, velt::ProcessOutput& out, velt::ErrorHandler&) {
            calls.push_back(arguments);
            labels.push_back(label);
            // The version query is told by its arguments and the read-back by its label.
            // Everything else counts as the runset, so a changed read-back label would end up in
            // the last branch.
            if (arguments.size() == 3 && arguments[2] == "-v") {
                out = {0, version};
            } else if (label == "Reading results") {
                if (dump_exit == 0) write_file(value_of(arguments, "output"), results_json);
                out = {dump_exit, "dump output\n"};
            } else {
                // Tests call the results variable either `resultsfile` or `RES`. The absent one
                // gives an empty string, so joining both yields the one path that was passed.
                if (writes_database) write_file(value_of(arguments, "resultsfile") + value_of(arguments, "RES"), "db");
                out = {runset_exit, runset_output};
            }
            return true;
        };
    }
};

// Builds a request that passes the input checks until a test changes it, which is why the layout
// and schematic are really written to disk. Inputs and work files have separate folders, so a path
// in an argument shows which side it belongs to.
struct Fixture {
    ScratchFolder folder;
    ScratchFolder work;
    velt::VerificationRequest request;
    velt::VerificationResult result;
    velt::ErrorHandler error;
    FakeKLayout klayout;

    explicit Fixture(velt::VerificationCheck check) {
        request.check = check;
        request.executable = "/opt/kl/klayout";
        request.rules_path = folder.file(check == velt::VerificationCheck::LVS ? "rules.lvs" : "rules.drc");
        request.layout_path = folder.file("layout.gds");
        write_file(request.rules_path, "rules");
        write_file(request.layout_path, "gds");
        if (check == velt::VerificationCheck::LVS) {
            request.schematic_path = folder.file("schematic.cir");
            write_file(request.schematic_path, ".SUBCKT A\n.ENDS\n");
        }
    }
    bool run() { return velt::run_klayout(request, work.path.string(), klayout.runner(), result, error); }
};

TEST(KLayoutRun, DrcArgumentListsItemByItem) {
    Fixture f(velt::VerificationCheck::DRC);
    // The leading `$` is dropped from the name, giving `size=...`. The value has blanks and a
    // semicolon to show that it stays one list item, neither split nor quoted.
    f.request.script_variables = {{"$size", "1.5 um; rm -rf /"}, {"top", "TOP"}};
    f.request.result_options = {{"max_results", "5"}};
    f.request.timeout = 7;
    ASSERT_TRUE(f.run()) << f.error.message;
    std::string work = f.work.path.string();
    ASSERT_EQ(f.klayout.calls.size(), 3u);
    EXPECT_EQ(f.klayout.calls[0], (std::vector<std::string>{"/opt/kl/klayout", "-b", "-v"}));
    // File variables come before script variables, and each pair has its own `-rd`. With no
    // `results_path` in the request, the database gets the fixed name `results.lyrdb` in the work
    // folder.
    EXPECT_EQ(f.klayout.calls[1],
              (std::vector<std::string>{"/opt/kl/klayout", "-b", "-r", f.request.rules_path, "-rd",
                                        "gdsfile=" + f.request.layout_path, "-rd",
                                        "resultsfile=" + work + "/results.lyrdb", "-rd", "size=1.5 um; rm -rf /",
                                        "-rd", "top=TOP"}));
    EXPECT_EQ(f.klayout.calls[2],
              (std::vector<std::string>{"/opt/kl/klayout", "-b", "-r", work + "/dump_drc.py", "-rd",
                                        "input=" + work + "/results.lyrdb", "-rd", "output=" + work + "/results.json",
                                        "-rd", "max_results=5"}));
    EXPECT_EQ(f.klayout.labels, (std::vector<std::string>{"KLayout version", "KLayout DRC", "Reading results"}));
    EXPECT_EQ(read_file(work + "/dump_drc.py"), velt::klayout_dump_drc_macro);
    EXPECT_EQ(f.result.data, nlohmann::json::parse(R"({"markers": []})"));
    EXPECT_EQ(f.result.log, "runset output\n");
    EXPECT_EQ(f.result.exit_code, 0);
}

TEST(KLayoutRun, LvsVariablesAndKeptDatabase) {
    Fixture f(velt::VerificationCheck::LVS);
    // Renames two of the three file variables, one given with `$` and one without. `schematicfile`
    // is left out and keeps its default name.
    f.request.variable_names = {{"gdsfile", "$LAYOUT"}, {"resultsfile", "RES"}};
    f.request.result_options = {{"load_shapes", "0"}};
    f.request.results_path = f.folder.file("kept.lvsdb");
    f.klayout.runset_exit = 1;  // a mismatch after compare: read back all the same
    ASSERT_TRUE(f.run()) << f.error.message;
    std::string work = f.work.path.string();
    // The runset is given a path in the work folder, `database_` plus the file name of
    // `results_path`, and not the requested path. The database is found at the requested path
    // after the run, as the check on `kept.lvsdb` shows.
    EXPECT_EQ(f.klayout.calls[1],
              (std::vector<std::string>{"/opt/kl/klayout", "-b", "-r", f.request.rules_path, "-rd",
                                        "LAYOUT=" + f.request.layout_path, "-rd",
                                        "RES=" + work + "/database_kept.lvsdb", "-rd",
                                        "schematicfile=" + f.request.schematic_path}));
    EXPECT_EQ(f.klayout.calls[2].back(), "load_shapes=0");
    EXPECT_EQ(f.klayout.calls[2][3], work + "/dump_lvs.py");
    EXPECT_EQ(read_file(work + "/dump_lvs.py"), velt::klayout_dump_lvs_macro);
    EXPECT_EQ(read_file(f.folder.file("kept.lvsdb")), "db");
    // The run succeeds and still passes on the nonzero code, so a caller can't take success to
    // mean that layout and schematic match.
    EXPECT_EQ(f.result.exit_code, 1);
}

TEST(KLayoutRun, RefusedRequests) {
    struct Case {
        velt::VerificationCheck check;
        std::function<void(Fixture&)> change;
        std::string message;  // "@" stands for the scratch folder
    };
    using C = velt::VerificationCheck;
    // Cases that change the request come first, then those that change the fake's answers. An exit
    // code is judged together with the database: DRC with code 1 and a database is refused as
    // incomplete, while LVS with code 1 and a database is accepted in the test above. Without a
    // database, code 0 points to the report call or the variable name, and codes 2 and 3 report an
    // error in the runset. Suffixes are case-sensitive, so `rules.DRC` is refused.
    const Case cases[] = {
        {C::DRC, [](Fixture& f) { f.request.rules_path = f.folder.file("rules.DRC"); },
         "KLayout DRC rules must be a '.drc' or '.lydrc' file, not 'rules.DRC'."},
        {C::LVS, [](Fixture& f) { f.request.rules_path = f.folder.file("rules.drc"); },
         "KLayout LVS rules must be a '.lvs' or '.lylvs' file, not 'rules.drc'."},
        {C::DRC, [](Fixture& f) { f.request.layout_path = f.folder.file("none.gds"); },
         "Layout '@/none.gds' not found."},
        {C::LVS, [](Fixture& f) { f.request.schematic_path = f.folder.file("none.cir"); },
         "Schematic '@/none.cir' not found."},
        {C::DRC, [](Fixture& f) { f.request.variable_names = {{"schematicfile", "S"}}; },
         "Unknown runset variable 'schematicfile' in 'variable_names'. Expected 'gdsfile' or 'resultsfile'."},
        {C::LVS, [](Fixture& f) { f.request.variable_names = {{"layout", "S"}}; },
         "Unknown runset variable 'layout' in 'variable_names'. Expected 'gdsfile', 'resultsfile' or "
         "'schematicfile'."},
        {C::DRC, [](Fixture& f) { f.request.variable_names = {{"gdsfile", "$1abc"}}; },
         "Runset variable name '$1abc' for 'gdsfile' is not a valid identifier."},
        {C::DRC, [](Fixture& f) { f.request.variable_names = {{"resultsfile", "a-b"}}; },
         "Runset variable name 'a-b' for 'resultsfile' is not a valid identifier."},
        {C::DRC, [](Fixture& f) { f.request.variable_names = {{"gdsfile", "resultsfile"}}; },
         "Runset variable name 'resultsfile' is used for more than one file."},
        {C::DRC, [](Fixture& f) { f.request.script_variables = {{"$a b", "1"}}; },
         "Argument name '$a b' is not a valid runset variable."},
        {C::DRC, [](Fixture& f) { f.request.script_variables = {{"gdsfile", "x"}}; },
         "Argument 'gdsfile' names a file variable of the runset."},
        {C::DRC, [](Fixture& f) { f.request.results_path = f.request.layout_path; },
         "Results file '@/layout.gds' is an input."},
        {C::DRC, [](Fixture& f) { f.klayout.version = "KLayout 0.28.5\n"; },
         "KLayout 0.28.5 at '/opt/kl/klayout' is older than 0.29.12, the oldest version Kelvara supports. Install "
         "a newer KLayout or point 'klayout_executable' at one. Packages of current KLayout releases for Debian, "
         "Ubuntu and other systems are offered at https://www.klayout.de/build.html; 'pip install klayout' installs "
         "only the Python module, without the 'klayout' program and its DRC and LVS engines."},
        {C::DRC, [](Fixture& f) { f.klayout.writes_database = false; },
         "KLayout DRC wrote no results file. KLayout writes it only when the runset calls report(...) with "
         "$resultsfile; if the runset uses another variable name, set it with 'variable_names'.\n"
         "KLayout's output:\nrunset output"},
        {C::LVS, [](Fixture& f) { f.klayout.writes_database = false; },
         "KLayout LVS wrote no results file. KLayout writes it only when the runset calls report_lvs(...) with "
         "$resultsfile; if the runset uses another variable name, set it with 'variable_names'.\n"
         "KLayout's output:\nrunset output"},
        {C::DRC, [](Fixture& f) { f.klayout.runset_exit = 1; },
         "KLayout DRC exited with code 1: the runset ended in an error before its end, so its results are "
         "incomplete.\nKLayout's output:\nrunset output"},
        {C::DRC, [](Fixture& f) { f.klayout.runset_exit = 2, f.klayout.writes_database = false; },
         "KLayout DRC exited with code 2: the runset ended in an error and wrote no results.\nKLayout's output:\n"
         "runset output"},
        {C::LVS, [](Fixture& f) { f.klayout.runset_exit = 3, f.klayout.writes_database = false; },
         "KLayout LVS exited with code 3: the runset ended in an error before compare, and wrote no results.\n"
         "KLayout's output:\nrunset output"},
        {C::DRC, [](Fixture& f) { f.klayout.dump_exit = 1; },
         "Reading the KLayout DRC results failed (exit code 1).\nKLayout's output:\ndump output"},
        {C::LVS, [](Fixture& f) { f.klayout.results_json = "{\"a\": 1} trailing"; },
         "The KLayout LVS results could not be decoded."},
        {C::DRC, [](Fixture& f) { f.klayout.results_json = "{\"a\": "; },
         "The KLayout DRC results could not be decoded."},
        {C::DRC, [](Fixture& f) { f.klayout.results_json = "{\"a\": 1} trailing", f.request.keep_results_text = true; },
         "The KLayout DRC results could not be decoded."},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps files, recorded calls and error text from reaching the
        // next one.
        Fixture f(c.check);
        c.change(f);
        EXPECT_FALSE(f.run());
        std::string expected = c.message;
        // Just the first `@` is replaced, so a message can name the scratch folder only once.
        if (size_t at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, f.folder.path.string());
        EXPECT_EQ(f.error.message, expected);
    }
}

// A DRC caller that keeps the text gets the read-back checked and as written, not parsed; LVS results
// are parsed all the same (schematic placements are added to them).
TEST(KLayoutRun, KeptResultsText) {
    // The whitespace around the JSON must come through unchanged, and the 70000 trailing blanks
    // take the text past 64 KiB (65536 bytes). Trailing blanks are accepted, unlike the trailing
    // word in the refused cases.
    const std::string text = std::string(" {\"markers\": [1, 2.5e3]}\n") + std::string(70000, ' ');
    for (velt::VerificationCheck check : {velt::VerificationCheck::DRC, velt::VerificationCheck::LVS}) {
        Fixture f(check);
        f.klayout.results_json = text;
        f.request.keep_results_text = true;
        ASSERT_TRUE(f.run()) << f.error.message;
        const bool lvs = check == velt::VerificationCheck::LVS;
        // Only one of the two fields is filled: DRC leaves `data` null, and LVS leaves `data_text`
        // empty.
        EXPECT_EQ(f.result.data_text, lvs ? "" : text);
        EXPECT_EQ(f.result.data, lvs ? nlohmann::json::parse(text) : nlohmann::json());
    }
}

TEST(KLayoutRun, LoadReadsAKeptDatabase) {
    Fixture f(velt::VerificationCheck::DRC);
    f.request.results_path = f.folder.file("missing.lyrdb");
    EXPECT_FALSE(velt::load_klayout_results(f.request, f.work.path.string(), f.klayout.runner(), f.result, f.error));
    EXPECT_EQ(f.error.message, "Results database '" + f.folder.file("missing.lyrdb") + "' not found.");

    Fixture g(velt::VerificationCheck::DRC);
    write_file(g.folder.file("kept.lyrdb"), "db");
    g.request.results_path = g.folder.file("kept.lyrdb");
    // Leftover values show that loading resets the log and exit code, though no runset runs to set
    // them.
    g.result.log = "stale";
    g.result.exit_code = 9;
    ASSERT_TRUE(velt::load_klayout_results(g.request, g.work.path.string(), g.klayout.runner(), g.result, g.error));
    EXPECT_EQ(g.result.log, "");
    EXPECT_EQ(g.result.exit_code, 0);
    // These are the version query and the read-back. With no runset call between them, the
    // read-back is at index 1 here, not 2.
    EXPECT_EQ(g.klayout.calls.size(), 2u);
    // The kept database is read where it lies, not from a copy in the work folder.
    EXPECT_EQ(FakeKLayout::value_of(g.klayout.calls[1], "input"), g.folder.file("kept.lyrdb"));
}

TEST(SchematicPlacements, MergedByUpperCaseCircuitAndDigitNames) {
    // A subcircuit name made of digits is an index into the placement array of its circuit. In
    // `top`, `3` finds the object at index 3, `X1` is not a number, `7` is past the five entries,
    // `1` finds null and the long number does not fit 64 bits. The circuit whose name is the
    // number 5 is skipped because the name is not a string, although the key `5` exists.
    nlohmann::json results = nlohmann::json::parse(R"({"schematic": {"circuits": [
        {"name": "top", "subcircuits": [{"name": "3"}, {"name": "X1"}, {"name": "7"}, {"name": "1"},
                                        {"name": "99999999999999999999999"}]},
        {"name": 5, "subcircuits": [{"name": "0"}]},
        {"name": "other", "subcircuits": [{"name": "0"}]}]}})");
    nlohmann::json placements =
        nlohmann::json::parse(R"({"TOP": [null, null, null, {"x": 1.5}, null], "5": [{"x": 2}]})");
    velt::add_schematic_placements(results, placements);
    const nlohmann::json& top = results["schematic"]["circuits"][0]["subcircuits"];
    EXPECT_EQ(top[0]["placement"], nlohmann::json::parse(R"({"x": 1.5})"));
    for (int i : {1, 2, 3, 4}) EXPECT_FALSE(top[i].contains("placement")) << i;
    EXPECT_FALSE(results["schematic"]["circuits"][1]["subcircuits"][0].contains("placement"));
    EXPECT_FALSE(results["schematic"]["circuits"][2]["subcircuits"][0].contains("placement"));

    // Null and an empty object both mean that there are no placements, and neither may alter the
    // results.
    nlohmann::json untouched = results;
    velt::add_schematic_placements(results, nlohmann::json());
    velt::add_schematic_placements(results, nlohmann::json::object());
    EXPECT_EQ(results, untouched);
}

}  // namespace

}  // namespace test_klayout_run
