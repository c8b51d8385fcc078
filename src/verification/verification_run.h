#pragma once
// The records that describe one DRC or LVS run (or one reading of an earlier results database)
// on its way from the Python functions through the engine runner to an engine, and the file
// checks and output texts that the engines share.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error_handler.h"

namespace velt {

enum class VerificationCheck : int { DRC = 0, LVS = 1 };
enum class VerificationEngine : int { KLayout = 0, Calibre = 1 };

// Everything an engine needs for one check or one read-back; texts are UTF-8 and paths are the
// file-system bytes the interpreter produced.
struct VerificationRequest {
    VerificationCheck check = VerificationCheck::DRC;
    std::string executable;      // empty when a Calibre database is only read
    std::string layout_path;
    std::string schematic_path;  // empty for DRC
    std::string rules_path;
    std::string results_path;    // database to keep after a check (empty: none), or to read
    std::string top_cell;
    nlohmann::json instances;    // placements of the schematic's instances, by subcircuit name
    std::map<std::string, std::string> variable_names;
    std::vector<std::pair<std::string, std::string>> script_variables;
    std::vector<std::string> command_arguments;
    std::vector<std::pair<std::string, std::string>> result_options;
    double timeout = 0;          // seconds for each outside program run; 0 for none
    // KLayout DRC: the read-back's JSON is checked and kept as text (`data_text`) in place of
    // `data`, for a caller that builds its own objects from it (the bindings' Python results).
    bool keep_results_text = false;
};

struct CalibreResults;

struct VerificationResult {
    nlohmann::json data;         // the results as the package's `_from_dump` reads them
    std::string log;             // the engine's output
    int32_t exit_code = 0;       // 0 when a database was only read
    // A Calibre results database as read, set instead of `data` by the Calibre engine: its results
    // data is `calibre_results_json(*calibre)` (calibre_results.h), which the bindings build as
    // Python objects without the JSON step.
    std::shared_ptr<const CalibreResults> calibre;
    // The KLayout DRC read-back's JSON, one valid document, set instead of `data` when the request
    // asks to keep the text.
    std::string data_text;
};

struct ProcessOutput {
    int32_t exit_code = 0;
    std::string output;
};

// Runs one outside program to its end: (arguments, program first; label; working directory,
// empty for none; timeout in seconds, 0 or less for none; output; handler). False when the
// program could not be run; the handler then holds the error.
using ProcessRunner = std::function<bool(const std::vector<std::string>&, const std::string&, const std::string&,
                                         double, ProcessOutput&, ErrorHandler&)>;

// "klayout" or "calibre", exactly.
bool parse_verification_engine(const std::string& text, VerificationEngine& engine, ErrorHandler& error);
// True when `path` names a regular file (links followed); false too when that cannot be told.
bool is_regular_file_at(const std::string& path);
// `path` made absolute against the working directory; the text as given when that fails.
std::string absolute_path_or_given(const std::string& path);
// True when `path` names a regular file (links followed); else what + " '" + path + "' not found.".
bool require_regular_file(const std::string& path, const std::string& what, ErrorHandler& error);
// Resolves the results file a user asked to keep into `out` (absolute; empty when none was asked
// for) and refuses one that cannot be written or that is one of `inputs`.
bool check_results_file(const std::string& results, const std::vector<std::string>& inputs, std::string& out,
                        ErrorHandler& error);
// Copies the engine's database to the results file the user keeps; nothing for an empty
// destination.
bool copy_results_file(const std::string& source, const std::string& destination, ErrorHandler& error);
// The end of a program's output as error messages show it: at most its last 50 lines.
std::string process_output_tail(const std::string& output, const std::string& program);

}  // namespace velt
