/*
 * Finds the KLayout or Calibre program to run and decides whether a KLayout program is recent
 * enough. Both finders let a non-empty setting decide alone; only without one do they try
 * directories and fixed places in order, and the first match wins. An empty result means that the
 * error handler already holds the reason. The version check is a separate step that takes an
 * executable path, runs it through the caller's process runner and compares the numbers it prints
 * with a fixed minimum. Nothing is cached, so each call reads the environment and the file system
 * afresh.
 */
#include "verification/tool_discovery.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace velt {

namespace fs = std::filesystem;

// Order counts: find_klayout tries one name in all PATH directories before it turns to the next
// name.
const std::vector<std::string> klayout_program_names = {"klayout"};

namespace {

// The oldest KLayout whose batch mode and Python module the dump macros support.
constexpr int klayout_minimum[3] = {0, 29, 12};

// Where a KLayout program new enough comes from: distributions often package an older one, and the
// Python package of that name holds the Python module without the program and its DRC engine.
constexpr char klayout_source_hint[] =
    " Packages of current KLayout releases for Debian, Ubuntu and other systems are offered at "
    "https://www.klayout.de/build.html; 'pip install klayout' installs only the Python module, "
    "without the 'klayout' program and its DRC and LVS engines.";

// An unset variable and one set to nothing both come back as empty text, so callers need only one
// test. The text is copied because a later change to the environment may invalidate the pointer
// from getenv.
std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string joined_path(const std::string& directory, const std::string& name) {
    return (fs::path(directory) / name).string();
}

// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return false;
    // Directories usually carry execute bits too, so without the S_ISREG test a directory called
    // "klayout" on PATH would be taken for the program.
    return S_ISREG(status.st_mode) && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// One "%d" of scanf: white space, an optional sign, digits; false on no digits or overflow.
bool read_scanf_integer(const std::string& text, size_t& at, int& value) {
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // By now `at` may have moved past white space and a sign, but `value` is still untouched,
    // which the patch handling in read_klayout_version relies on.
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    long long magnitude = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        magnitude = magnitude * 10 + (text[at] - '0');
        // The limit is one above INT_MAX so that -2147483648 can still be read. Testing after each
        // digit also keeps the next multiplication by ten far inside the range of long long.
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
        ++at;
    }
    // Only the negative side may use the extra value: 2147483648 without a minus sign is refused
    // here.
    if (!negative && magnitude > INT_MAX) return false;
    value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

// "KLayout %d.%d.%d" from the first "KLayout "; at least major and minor, the patch 0 when absent.
bool read_klayout_version(const std::string& output, int numbers[3]) {
    size_t at = output.find("KLayout ");
    if (at == std::string::npos) return false;
    // Skips the eight characters of "KLayout ", so that `at` stands where the major number should
    // begin. "KLayout 0.29.12" gives 0, 29, 12 and "KLayout 0.30" gives 0, 30, 0.
    at += 8;
    numbers[2] = 0;
    if (!read_scanf_integer(output, at, numbers[0])) return false;
    if (at >= output.size() || output[at] != '.') return false;
    ++at;
    if (!read_scanf_integer(output, at, numbers[1])) return false;
    if (at < output.size() && output[at] == '.') {
        ++at;
        // The patch is read into a local, and a failure is not an error: "0.29.x" is accepted as
        // 0, 29, 0.
        int patch = 0;
        if (read_scanf_integer(output, at, patch)) numbers[2] = patch;
    }
    return true;
}

// The program a tool's setting names: nothing when the setting is empty, else the setting when
// the file exists, or an empty text with the error when it does not.
std::optional<std::string> program_from_setting(const std::string& setting, const std::string& tool,
                                                const std::string& key, ErrorHandler& error) {
    // No value tells the finder to go on searching. The empty text returned further down does hold
    // a value, so a setting that names a missing file ends the search instead of falling back to
    // another installation.
    if (setting.empty()) return std::nullopt;
    if (is_regular_file_at(setting)) return setting;
    error.error(tool + " executable '" + setting + "' (the '" + key + "' setting) does not exist.");
    return std::string();
}

}  // namespace

std::vector<std::string> path_directories() {
    std::vector<std::string> directories;
    std::string path = environment_text("PATH");
    size_t start = 0;
    // The loop also runs with `start` equal to the size, which is harmless because empty pieces
    // are dropped: "/a::/b" gives "/a" and "/b". It ends because the last piece sets `start` to
    // one past the size.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) directories.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return directories;
}

void klayout_install_locations(std::vector<std::string>& locations) {
    // The assignment replaces whatever the caller's vector held. The per-user location is appended
    // last, so system-wide installations win over it.
    locations = {"/usr/bin/klayout", "/usr/local/bin/klayout", "/snap/bin/klayout", "/opt/klayout/klayout"};
    std::string home = environment_text("HOME");
    if (!home.empty()) locations.push_back(joined_path(home, ".local/bin/klayout"));
}

std::string find_klayout(const std::string& setting, ErrorHandler& error) {
    if (auto named = program_from_setting(setting, "KLayout", "klayout_executable", error)) return *named;
    std::vector<std::string> directories = path_directories();
    for (const std::string& name : klayout_program_names)
        for (const std::string& directory : directories) {
            std::string candidate = joined_path(directory, name);
            if (is_executable_file(candidate)) return candidate;
        }
    // Reached only when PATH has no match. These candidates need only be regular files; their
    // execute bits are not looked at.
    std::vector<std::string> locations;
    klayout_install_locations(locations);
    for (const std::string& location : locations)
        if (is_regular_file_at(location)) return location;
    error.error("KLayout not found. Install it, add it to PATH, or set 'klayout_executable' in kelvara's "
                "configuration.");
    return {};
}

std::string find_calibre(const std::string& setting, ErrorHandler& error) {
    if (auto named = program_from_setting(setting, "Calibre", "calibre_executable", error)) return *named;
    std::vector<std::string> directories = path_directories();
    // The two homes are appended behind the PATH directories, so a "calibre" on PATH wins, then
    // CALIBRE_HOME, then MGC_HOME. An empty home is skipped, since joining it would give the
    // relative directory "bin".
    for (const char* variable : {"CALIBRE_HOME", "MGC_HOME"}) {
        std::string home = environment_text(variable);
        if (!home.empty()) directories.push_back(joined_path(home, "bin"));
    }
    for (const std::string& directory : directories) {
        std::string candidate = joined_path(directory, "calibre");
        if (is_executable_file(candidate)) return candidate;
    }
    error.error("Calibre not found. Source the installation's environment script (for example 'source "
                "/opt/siemens/calibre/calibre_env.sh') so that 'calibre' is on PATH, or set "
                "'calibre_executable' in kelvara's configuration.");
    return {};
}

bool check_klayout_version(const std::string& executable, const ProcessRunner& runner, std::string& version,
                           ErrorHandler& error, double timeout) {
    ProcessOutput output;
    // When the runner returns false it has already recorded its error, so none is added here.
    if (!runner({executable, "-b", "-v"}, "KLayout version", std::string(), timeout, output, error)) return false;
    int numbers[3] = {0, 0, 0};
    if (output.exit_code != 0 || !read_klayout_version(output.output, numbers)) {
        error.error("Unable to read the KLayout version from '" + executable + " -b -v'.\n" +
                    process_output_tail(output.output, "KLayout"));
        return false;
    }
    // Set before the age test, so the caller also gets the version of a program that is refused as
    // too old. It always has three parts: "0.30" becomes "0.30.0".
    version = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
    bool recent = true;
    // The first differing number decides and later ones are ignored: 0.30.1 passes on 30 against
    // 29 although its patch is below 12, while 0.29.9 fails on 9 against 12. Equal versions never
    // enter the branch and keep `recent` true.
    for (int i = 0; i < 3; ++i) {
        if (numbers[i] != klayout_minimum[i]) {
            recent = numbers[i] > klayout_minimum[i];
            break;
        }
    }
    if (!recent) {
        std::string minimum = std::to_string(klayout_minimum[0]) + "." + std::to_string(klayout_minimum[1]) + "." +
                              std::to_string(klayout_minimum[2]);
        error.error("KLayout " + version + " at '" + executable + "' is older than " + minimum +
                    ", the oldest version Kelvara supports. Install a newer KLayout or point "
                    "'klayout_executable' at one." +
                    klayout_source_hint);
        return false;
    }
    return true;
}

}  // namespace velt
