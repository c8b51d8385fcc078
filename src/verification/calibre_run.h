#pragma once
// DRC runs in Calibre: a prepared copy of the user's SVRF rule deck in the working directory names
// the files of this check, Calibre runs on the copy, a failed run is explained from its output, and
// the ASCII results database is read back (calibre_results.h).
#include <string>

#include "base/error_handler.h"
#include "verification/verification_run.h"

namespace velt {

// Runs the request's DRC check on a prepared copy of its deck and reads the database back.
bool run_calibre(const VerificationRequest& request, const std::string& work_dir, const ProcessRunner& runner,
                 VerificationResult& result, ErrorHandler& error);
// Reads the database kept by an earlier check at the request's results path; needs no Calibre.
bool load_calibre_results(const VerificationRequest& request, VerificationResult& result, ErrorHandler& error);
// True when the run may be read back; otherwise `error` explains the failure.
bool diagnose_calibre_run(const ProcessOutput& output, bool encrypted, size_t top_lines, ErrorHandler& error);

}  // namespace velt
