#pragma once
// Finding the executables of the verification engines, and the KLayout version check that comes
// before every KLayout run and read-back.
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "verification/verification_run.h"

namespace velt {

// The program names looked for on PATH.
extern const std::vector<std::string> klayout_program_names;

// The non-empty pieces of PATH, in order.
std::vector<std::string> path_directories();
// Where KLayout is commonly installed outside PATH.
void klayout_install_locations(std::vector<std::string>& locations);
// The KLayout executable: the setting when given (it must exist), else the first on PATH, else
// the first of the install locations; empty with an error when none is found.
std::string find_klayout(const std::string& setting, ErrorHandler& error);
// The Calibre executable: the setting when given, else "calibre" on PATH, in $CALIBRE_HOME/bin or
// in $MGC_HOME/bin.
std::string find_calibre(const std::string& setting, ErrorHandler& error);
// Reads the version of `executable` ("-b -v") into `version` and refuses versions older than
// the oldest one supported.
bool check_klayout_version(const std::string& executable, const ProcessRunner& runner, std::string& version,
                           ErrorHandler& error, double timeout);

}  // namespace velt
