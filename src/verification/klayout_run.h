#pragma once
// DRC and LVS runs in KLayout batch mode: the runset gets the layout, schematic and results paths
// as script variables, and the database it writes is read back by a second KLayout run of one
// of the embedded dump macros, which writes the results as JSON.
#include <string>

#include "base/error_handler.h"
#include "verification/verification_run.h"

namespace velt {

// The embedded dump macros, written verbatim before each read-back.
extern const char* const klayout_dump_drc_macro;
extern const char* const klayout_dump_lvs_macro;

// Runs the request's runset; true when its results were read back (and kept when asked).
bool run_klayout(const VerificationRequest& request, const std::string& work_dir, const ProcessRunner& runner,
                 VerificationResult& result, ErrorHandler& error);
// Reads the database kept by an earlier check at the request's results path.
bool load_klayout_results(const VerificationRequest& request, const std::string& work_dir,
                          const ProcessRunner& runner, VerificationResult& result, ErrorHandler& error);
// The read-back shared by both: the dump macro on `database`, then results.json into the result.
bool read_klayout_results(const VerificationRequest& request, const std::string& database,
                          const std::string& work_dir, const ProcessRunner& runner, VerificationResult& result,
                          ErrorHandler& error);
// Copies the recorded placements onto the schematic subcircuits of LVS results.
void add_schematic_placements(nlohmann::json& results, const nlohmann::json& placements);

}  // namespace velt
