/*
 * Holds the small checks and texts that verification runs share: reading the engine name, testing
 * input files, resolving and writing the results file, and shortening program output for messages.
 * The file-system calls use error codes, so a failed lookup becomes a false result or a recorded
 * error. check_results_file is meant to come before copy_results_file: it yields the absolute
 * path, or the empty text that the copy takes as nothing to do.
 */
#include "verification/verification_run.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velt {

namespace fs = std::filesystem;

bool parse_verification_engine(const std::string& text, VerificationEngine& engine, ErrorHandler& error) {
    if (text == "klayout") {
        engine = VerificationEngine::KLayout;
        return true;
    }
    if (text == "calibre") {
        engine = VerificationEngine::Calibre;
        return true;
    }
    error.error("Unknown verification engine '" + text + "'. Expected 'klayout' or 'calibre'.");
    return false;
}

bool is_regular_file_at(const std::string& path) {
    std::error_code code;
    return fs::is_regular_file(fs::path(path), code) && !code;
}

std::string absolute_path_or_given(const std::string& path) {
    std::error_code code;
    fs::path absolute = fs::absolute(fs::path(path), code);
    // The path need not exist, and links in it are not resolved.
    return code ? path : absolute.string();
}

bool require_regular_file(const std::string& path, const std::string& what, ErrorHandler& error) {
    if (is_regular_file_at(path)) return true;
    error.error(what + " '" + path + "' not found.");
    return false;
}

bool check_results_file(const std::string& results, const std::vector<std::string>& inputs, std::string& out,
                        ErrorHandler& error) {
    out.clear();
    if (results.empty()) return true;
    std::error_code code;
    fs::path path(results);
    fs::path absolute = fs::absolute(path, code);
    if (code) absolute = path;
    out = absolute.string();

    // The parent must exist as a directory and the file itself must not be one.
    fs::path parent = absolute.parent_path();
    bool parent_ok = !parent.empty() && fs::is_directory(parent, code) && !code;
    code.clear();
    // The error code of this call is left unread, because a results file that does not exist yet
    // is the normal case and must pass.
    bool is_directory = fs::is_directory(absolute, code);
    if (!parent_ok || is_directory) {
        error.error("Results file '" + out + "' is a directory or its directory does not exist.");
        return false;
    }
    for (const std::string& input : inputs) {
        if (input.empty()) continue;
        code.clear();
        // Compares the files themselves, not their names, so an input reached through a link or
        // another spelling is caught too. A results file that does not exist yet matches no input.
        if (fs::equivalent(absolute, fs::path(input), code) && !code) {
            error.error("Results file '" + out + "' is an input.");
            return false;
        }
    }
    return true;
}

bool copy_results_file(const std::string& source, const std::string& destination, ErrorHandler& error) {
    if (destination.empty()) return true;
    // The copy goes to a name of its own next to the destination, made exclusively, and replaces
    // the destination only when complete: a failed copy leaves an existing file as it was.
    std::string temporary = destination + ".XXXXXX";
    // mkstemp writes the chosen name over the X characters, so `temporary` names the real file
    // from here on.
    int descriptor = ::mkstemp(temporary.data());
    std::error_code code;
    if (descriptor < 0) {
        code = std::error_code(errno, std::generic_category());
    } else {
        ::close(descriptor);
        // mkstemp has already created the file, so without overwrite_existing the copy would fail
        // because its target exists.
        fs::copy_file(fs::path(source), fs::path(temporary), fs::copy_options::overwrite_existing, code);
        if (!code) fs::rename(fs::path(temporary), fs::path(destination), code);
        if (code) {
            // A separate code keeps the cause of the failed copy or rename for the message below.
            std::error_code ignored;
            fs::remove(fs::path(temporary), ignored);
        }
    }
    if (code) {
        error.error("Unable to write results file '" + destination + "': " + code.message());
        return false;
    }
    return true;
}

std::string process_output_tail(const std::string& output, const std::string& program) {
    if (output.empty()) return program + "'s output: (none)";
    // Lines end at each "\n"; a final "\n" ends the last line without starting another.
    std::vector<std::string_view> lines;
    // The views point into `output`, so no line is copied until the text is built. "a\n\nb\n"
    // gives three lines: "a", an empty one and "b".
    std::string_view rest(output);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    constexpr size_t shown = 50;
    std::string text = program;
    size_t first = 0;
    if (lines.size() <= shown) {
        text += "'s output:";
    } else {
        first = lines.size() - shown;
        text += "'s output, last " + std::to_string(shown) + " of " + std::to_string(lines.size()) + " lines:";
    }
    for (size_t i = first; i < lines.size(); ++i) {
        text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace velt
