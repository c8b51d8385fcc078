/*
 * Runs a KLayout DRC or LVS runset, or takes a database that already exists, and turns the
 * database into JSON held in the result. Both entry points end in the same read-back, which writes
 * a dump macro into the working directory, has a second KLayout process run it and decodes what it
 * wrote. Before a runset starts, its files and variable names are checked, so a bad request fails
 * without a process. Afterwards the exit code and the presence of the database together decide
 * whether the run counts. A separate step adds placements to the schematic half of decoded LVS
 * results.
 */
#include "verification/klayout_run.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include "base/checked_math.h"
#include "verification/tool_discovery.h"

namespace velt {

namespace fs = std::filesystem;

namespace {

// The three file variables of a runset, in the order of their keys.
struct FileVariables {
    // Defaults that an entry in variable_names replaces; the runset sees them as $gdsfile and so
    // on.
    std::string gds = "gdsfile";
    std::string results = "resultsfile";
    // Empty for DRC. The duplicate test skips an empty name, and no script variable can equal it,
    // since an empty identifier is refused earlier.
    std::string schematic;  // LVS only
};

const char* check_word(const VerificationRequest& request) {
    return request.check == VerificationCheck::LVS ? "LVS" : "DRC";
}

// Serves both as the label given to the runner and as the start of the error messages, so the two
// agree.
std::string engine_label(const VerificationRequest& request) {
    return std::string("KLayout ") + check_word(request);
}

// ASCII letters, digits and "_", not empty and not starting with a digit.
bool is_runset_identifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    // Explicit ranges keep the answer independent of the locale and of whether char is signed; a
    // byte above 127 is refused.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Strips one "$" only: "$gds" becomes "gds", while "$$gds" becomes "$gds" and then fails the
// identifier test.
std::string without_dollar(const std::string& name) { return !name.empty() && name[0] == '$' ? name.substr(1) : name; }

// One "-rd" item: name=value, never quoted, never split.
std::string make_variable_definition(const std::string& name, const std::string& value) { return name + "=" + value; }

// Settles the final names first and tests them against each other and against the script variables
// after that. On failure it reports one error and returns false, and names may already be partly
// changed.
bool resolve_file_variables(const VerificationRequest& request, FileVariables& names, ErrorHandler& error) {
    bool lvs = request.check == VerificationCheck::LVS;
    // Set before the overrides are applied, so that an entry for "schematicfile" replaces the
    // default and not the other way round.
    if (lvs) names.schematic = "schematicfile";
    for (const auto& [key, value] : request.variable_names) {
        // Stays null for an unknown key, and also for "schematicfile" in a DRC request, which has
        // no such file.
        std::string* target = nullptr;
        if (key == "gdsfile")
            target = &names.gds;
        else if (key == "resultsfile")
            target = &names.results;
        else if (key == "schematicfile" && lvs)
            target = &names.schematic;
        if (!target) {
            error.error("Unknown runset variable '" + key + "' in 'variable_names'. Expected " +
                        (lvs ? "'gdsfile', 'resultsfile' or 'schematicfile'." : "'gdsfile' or 'resultsfile'."));
            return false;
        }
        *target = without_dollar(value);
        if (!is_runset_identifier(*target)) {
            error.error("Runset variable name '" + value + "' for '" + key + "' is not a valid identifier.");
            return false;
        }
    }
    // Compared only once all overrides are in. Swapping the names of the first two files is
    // therefore accepted, while renaming just gdsfile to "resultsfile" collides with the default
    // that is still in use.
    const std::string* all[3] = {&names.gds, &names.results, &names.schematic};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (!all[i]->empty() && *all[i] == *all[j]) {
                error.error("Runset variable name '" + *all[i] + "' is used for more than one file.");
                return false;
            }
    for (const auto& [name, value] : request.script_variables) {
        std::string bare = without_dollar(name);
        if (!is_runset_identifier(bare)) {
            error.error("Argument name '" + name + "' is not a valid runset variable.");
            return false;
        }
        // Otherwise one variable would get two -rd values. The test uses the final names: once
        // gdsfile is renamed, "gdsfile" itself is free for a script variable.
        if (bare == names.gds || bare == names.results || bare == names.schematic) {
            error.error("Argument '" + name + "' names a file variable of the runset.");
            return false;
        }
    }
    return true;
}

}  // namespace

// The steps run from cheap to costly, and the first that fails ends the call with false. Log and
// exit code are stored as soon as the runset has ended, so they are there even when a later step
// fails.
bool run_klayout(const VerificationRequest& request, const std::string& work_dir, const ProcessRunner& runner,
                 VerificationResult& result, ErrorHandler& error) {
    bool lvs = request.check == VerificationCheck::LVS;
    const std::string label = engine_label(request);

    std::string rules = absolute_path_or_given(request.rules_path);
    std::string rules_name = fs::path(rules).filename().string();
    // Taken from the file name, not the path, so a dot in a directory does not count.
    // "chip.v2.lylvs" gives ".lylvs"; a name without a dot gives an empty extension and is
    // refused. Case matters.
    size_t dot = rules_name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : rules_name.substr(dot);
    bool extension_ok = lvs ? (extension == ".lvs" || extension == ".lylvs")
                            : (extension == ".drc" || extension == ".lydrc");
    if (!extension_ok) {
        error.error(label + " rules must be a " + (lvs ? "'.lvs' or '.lylvs'" : "'.drc' or '.lydrc'") +
                    " file, not '" + rules_name + "'.");
        return false;
    }
    std::string layout = absolute_path_or_given(request.layout_path);
    std::string schematic = lvs ? absolute_path_or_given(request.schematic_path) : std::string();
    // For DRC the schematic path is empty and must not be tested. The chain stops at the first
    // missing file, so one error is reported.
    if (!require_regular_file(rules, "Rules file", error) || !require_regular_file(layout, "Layout", error) ||
        (lvs && !require_regular_file(schematic, "Schematic", error)))
        return false;

    FileVariables names;
    if (!resolve_file_variables(request, names, error)) return false;

    std::string kept;
    if (!check_results_file(request.results_path, {layout, schematic, rules}, kept, error)) return false;
    // KLayout writes into the working directory even when the caller keeps the database. The
    // "database_" prefix keeps a caller's file name from meeting the files of the read-back: a
    // kept "results.json" becomes "database_results.json".
    std::string database =
        (fs::path(work_dir) / (kept.empty() ? std::string(lvs ? "results.lvsdb" : "results.lyrdb")
                                            : "database_" + fs::path(kept).filename().string()))
            .string();

    // The paths go out under the resolved names: with gdsfile renamed to "layout_in", the runset
    // gets layout_in=<layout path>.
    std::vector<std::string> arguments = {request.executable, "-b", "-r", rules,
                                          "-rd", make_variable_definition(names.gds, layout),
                                          "-rd", make_variable_definition(names.results, database)};
    if (lvs) {
        arguments.push_back("-rd");
        arguments.push_back(make_variable_definition(names.schematic, schematic));
    }
    for (const auto& [name, value] : request.script_variables) {
        arguments.push_back("-rd");
        arguments.push_back(make_variable_definition(without_dollar(name), value));
    }

    std::string version;
    if (!check_klayout_version(request.executable, runner, version, error, request.timeout)) return false;

    ProcessOutput output;
    if (!runner(arguments, label, std::string(), request.timeout, output, error)) return false;
    result.log = output.output;
    result.exit_code = output.exit_code;

    // Neither sign is enough alone: a runset can end with code 0 without writing a report, and can
    // fail after writing one.
    bool written = is_regular_file_at(database);
    std::string tail = process_output_tail(output.output, "KLayout");
    if (output.exit_code == 0 && !written) {
        error.error(label + " wrote no results file. KLayout writes it only when the runset calls " +
                    (lvs ? "report_lvs" : "report") + "(...) with $" + names.results +
                    "; if the runset uses another variable name, set it with 'variable_names'.\n" + tail);
        return false;
    }
    // An LVS run that fails but leaves a database is still read, with its exit code kept in the
    // result. A DRC run that fails is refused even with a database, because a report cut short
    // would look like one with fewer markers.
    if (output.exit_code != 0 && !(lvs && written)) {
        // Here a written database means DRC, since LVS with a database has passed the test above.
        std::string ending = written ? " before its end, so its results are incomplete.\n"
                             : lvs   ? " before compare, and wrote no results.\n"
                                     : " and wrote no results.\n";
        error.error(label + " exited with code " + std::to_string(output.exit_code) +
                    ": the runset ended in an error" + ending + tail);
        return false;
    }
    // Reading comes before copying, so a database that cannot be decoded does not reach the
    // caller's path.
    if (!read_klayout_results(request, database, work_dir, runner, result, error)) return false;
    return copy_results_file(database, kept, error);
}

// Here results_path is the database to read, whereas run_klayout takes it as the place to keep
// one.
bool load_klayout_results(const VerificationRequest& request, const std::string& work_dir,
                          const ProcessRunner& runner, VerificationResult& result, ErrorHandler& error) {
    std::string database = absolute_path_or_given(request.results_path);
    if (!is_regular_file_at(database)) {
        error.error("Results database '" + database + "' not found.");
        return false;
    }
    // No runset runs here, so values left from an earlier use of the result object are reset.
    result.log.clear();
    result.exit_code = 0;
    std::string version;
    if (!check_klayout_version(request.executable, runner, version, error, request.timeout)) return false;
    return read_klayout_results(request, database, work_dir, runner, result, error);
}

// Fills either data_text or data and leaves the other as it was. Log and exit code are not
// touched: they belong to the runset, not to the process that reads its database.
bool read_klayout_results(const VerificationRequest& request, const std::string& database,
                          const std::string& work_dir, const ProcessRunner& runner, VerificationResult& result,
                          ErrorHandler& error) {
    bool lvs = request.check == VerificationCheck::LVS;
    std::string macro = (fs::path(work_dir) / (lvs ? "dump_lvs.py" : "dump_drc.py")).string();
    {
        // Binary mode keeps the line ends of the macro as they are in the string. The block closes
        // the file before KLayout opens it.
        std::ofstream file(macro, std::ios::binary | std::ios::trunc);
        file << (lvs ? klayout_dump_lvs_macro : klayout_dump_drc_macro);
        // Pushes buffered text out before the test below; a full disk would otherwise show only
        // when the destructor closes the file, where the failure is lost.
        file.flush();
        if (!file) {
            error.error("Unable to write '" + macro + "'.");
            return false;
        }
    }
    std::string json_path = (fs::path(work_dir) / "results.json").string();
    // "input" and "output" are the global names that both macros read; a change here needs the
    // same change there.
    std::vector<std::string> arguments = {request.executable, "-b", "-r", macro,
                                          "-rd", make_variable_definition("input", database),
                                          "-rd", make_variable_definition("output", json_path)};
    // The macros look for max_results in a DRC read-back and load_shapes in an LVS one.
    for (const auto& [name, value] : request.result_options) {
        arguments.push_back("-rd");
        arguments.push_back(make_variable_definition(name, value));
    }
    ProcessOutput output;
    if (!runner(arguments, "Reading results", std::string(), request.timeout, output, error)) return false;
    if (output.exit_code != 0 || !is_regular_file_at(json_path)) {
        error.error(std::string("Reading the KLayout ") + check_word(request) + " results failed (exit code " +
                    std::to_string(output.exit_code) + ").\n" + process_output_tail(output.output, "KLayout"));
        return false;
    }
    // Read in pieces, not a character at a time; a file that cannot be read is a text that does not
    // decode.
    std::string text;
    std::ifstream file(json_path, std::ios::binary);
    std::vector<char> piece(size_t{1} << 16);
    // The last read comes up short and fails, yet gcount still holds its bytes. A file of 100000
    // bytes gives 65536, then 34464 from the failed read, then 0, which ends the loop.
    while (file.read(piece.data(), std::streamsize(piece.size())) || file.gcount() > 0)
        text.append(piece.data(), size_t(file.gcount()));
    // Strict: one document, nothing but white space after it; no exception leaves the parser. A
    // DRC caller that keeps the text gets it checked, not built.
    const bool keep_text = request.keep_results_text && !lvs;
    // Stays null when only the text is kept; null does not count as discarded, so that case is
    // judged by decoded alone.
    nlohmann::json data;
    // Tests bad() and not fail(), since reaching the end of the file always sets the fail bit. A
    // file that did not open leaves the text empty, which the parser refuses.
    bool decoded = !file.bad();
    if (decoded && keep_text)
        decoded = nlohmann::json::accept(text);
    else if (decoded)
        data = nlohmann::json::parse(text, nullptr, false);
    if (!decoded || data.is_discarded()) {
        error.error(std::string("The KLayout ") + check_word(request) + " results could not be decoded.");
        return false;
    }
    if (keep_text)
        result.data_text = std::move(text);
    else
        result.data = std::move(data);
    return true;
}

// Changes results in place and passes over whatever does not fit, without an error. The name of a
// schematic subcircuit is read as an index into the list for its circuit: with {"inv": [A, null,
// C]}, subcircuit "2" of circuit "INV" gets C, while "1" and "5" keep the placement they had.
void add_schematic_placements(nlohmann::json& results, const nlohmann::json& placements) {
    if (placements.is_null() || ((placements.is_object() || placements.is_array()) && placements.empty())) return;
    // The contains() tests come before each [] access because, on a JSON object that is not const,
    // [] would insert a missing key as null.
    if (!results.is_object() || !results.contains("schematic") || !placements.is_object()) return;
    nlohmann::json& schematic = results["schematic"];
    if (!schematic.is_object() || !schematic.contains("circuits") || !schematic["circuits"].is_array()) return;
    // Folds ASCII letters only, so circuit names match whatever their case.
    auto upper = [](std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return text;
    };
    // Holds pointers into placements, which outlives the map. When two names differ only in case,
    // emplace keeps the first in key order, so "INV" wins over "inv".
    std::map<std::string, const nlohmann::json*> by_name;
    for (const auto& [name, entries] : placements.items()) by_name.emplace(upper(name), &entries);
    for (nlohmann::json& circuit : schematic["circuits"]) {
        // A circuit without a text name cannot be matched to a written subcircuit: skipped.
        if (!circuit.is_object() || !circuit.contains("name") || !circuit["name"].is_string()) continue;
        auto found = by_name.find(upper(circuit["name"].get<std::string>()));
        if (found == by_name.end() || !found->second->is_array()) continue;
        const nlohmann::json& entries = *found->second;
        if (!circuit.contains("subcircuits") || !circuit["subcircuits"].is_array()) continue;
        for (nlohmann::json& subcircuit : circuit["subcircuits"]) {
            if (!subcircuit.is_object() || !subcircuit.contains("name") || !subcircuit["name"].is_string()) continue;
            const std::string& name = subcircuit["name"].get_ref<const std::string&>();
            if (name.empty()) continue;
            uint64_t index = 0;
            // The range test has to come before the access, as [] on a const JSON array does not
            // check its index.
            if (!parse_decimal_u64(name, index) || index >= entries.size() || entries[index].is_null()) continue;
            subcircuit["placement"] = entries[index];
        }
    }
}

}  // namespace velt
