/*
 * Runs a DRC check through Calibre while leaving the user's rule deck untouched. Requests that
 * cannot work are refused first; then the deck is inspected, and a table of statements decides
 * which of its lines are rewritten and which statements go on top of the copy. The copy is written
 * to the working directory and handed to Calibre, whose output has to pass the diagnosis before
 * the database is opened. Line indices from the inspection tie these steps together, so deck lines
 * are replaced in place, not inserted or removed. Loading earlier results shares only the reading
 * of the database.
 */
#include "verification/calibre_run.h"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "verification/calibre_results.h"
#include "verification/rule_deck.h"

namespace velt {

namespace fs = std::filesystem;

namespace {

// One row of the statements a prepared deck sets.
struct PreparedStatement {
    // Serves both as the key into the inspection's statements and as the text written to the deck.
    std::string keyword;
    // Written as it stands, so a text value has to be quoted before it gets here.
    std::string value;
    std::string suffix;
    // Puts the statement on top of the copy when the inspection found none in the deck.
    bool add_if_absent = false;
    // When false, a statement the deck already has wins over this row.
    bool replace_if_present = false;

    // With the suffix "ASCII" this gives, for example, DRC RESULTS DATABASE "/w/results.db" ASCII;
    // an empty suffix leaves no trailing space.
    std::string line() const { return keyword + " " + value + (suffix.empty() ? std::string() : " " + suffix); }
};

// Deck values are written between double quotes, which SVRF cannot escape: a quote or a control
// character would end the value or the line and let the rest become statements of its own.
bool deck_value_is_safe(const std::string& value) {
    // The unsigned type matters: as signed chars, the bytes of UTF-8 names above 0x7f would be
    // negative and count as control characters.
    for (unsigned char c : value)
        if (c == '"' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// Sets `quoted` only on success; on failure the message shows the refused value.
bool quote_text(const std::string& value, std::string& quoted, ErrorHandler& error) {
    if (!deck_value_is_safe(value)) {
        error.error("Calibre rule decks cannot take a value holding a double quote or a line break: '" + value +
                    "'.");
        return false;
    }
    quoted = "\"" + value + "\"";
    return true;
}

// "rules.svrf" -> "rules.prepared.svrf"; "deck" -> "deck.prepared".
std::string prepared_deck_name(const std::string& deck) {
    fs::path name = fs::path(deck).filename();
    return name.stem().string() + ".prepared" + name.extension().string();
}

// The line with its statement replaced, its indentation, trailing text and terminator kept.
std::string replace_statement_argument(const std::string& line, const DeckLine& where, const std::string& text) {
    // What lies beyond the content is the line's own terminator, so a deck with CRLF line ends
    // keeps them.
    std::string_view content = line_content(line);
    return where.lead + text + where.trail + line.substr(content.size());
}

// Returns 0, which the reader takes as no cap, when the option is absent or is not wholly a
// number. "500" gives 500, while "500x" and "1e3" give 0 because parsing stops before the end of
// the text.
uint64_t calibre_marker_limit(const VerificationRequest& request) {
    uint64_t limit = 0;
    for (const auto& [name, value] : request.result_options) {
        if (name != "max_results") continue;
        uint64_t parsed = 0;
        auto [end, code] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        limit = code == std::errc() && end == value.data() + value.size() ? parsed : 0;
    }
    return limit;
}

// Reads the database at `path` into the result in its compact form (`VerificationResult::calibre`);
// the result is left as it was when the reading fails.
bool read_calibre_results_into(const std::string& path, uint64_t limit, VerificationResult& result,
                               ErrorHandler& error) {
    // A failed read leaves its target unspecified, so the reading goes into a fresh object and
    // `result` is touched only after success.
    auto results = std::make_shared<CalibreResults>();
    if (!read_calibre_results(path, limit, *results, error)) return false;
    // The compact form takes the place of the JSON data, so results from an earlier read cannot
    // remain beside it.
    result.data = nullptr;
    result.calibre = std::move(results);
    return true;
}

// Writes `text` to a file of its own next to `path` and renames it into place.
bool write_prepared_deck(const std::string& path, const std::string& text) {
    // mkstemp fills in the X's in this string, which then holds the real name. Being in the same
    // directory keeps the rename within one file system.
    std::string temporary = path + ".XXXXXX";
    int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) return false;
    size_t written = 0;
    // A write may take fewer bytes than asked, so the loop goes on from where the last one
    // stopped. An error ends it early, and the size comparison below turns that into a failure.
    while (written < text.size()) {
        ssize_t n = ::write(descriptor, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // close comes first in the condition so that it runs even after a short write; its own failure
    // counts too, since it can report a late write error.
    bool ok = ::close(descriptor) == 0 && written == text.size();
    std::error_code code;
    if (ok) {
        fs::rename(fs::path(temporary), fs::path(path), code);
        ok = !code;
    }
    if (!ok) fs::remove(fs::path(temporary), code);
    return ok;
}

// Calibre's licensing client: the first licence could not be acquired, the run could not be
// licensed sufficiently, or every licence of one named feature is in use.
bool is_seat_refusal(const std::string& upper) {
    // The searched phrases are in upper case, so the caller has to pass an upper-cased line.
    if (upper.find("UNABLE TO ACQUIRE INITIAL LICENSE") != std::string::npos) return true;
    if (upper.find("COULD NOT BE LICENSED SUFFICIENTLY") != std::string::npos) return true;
    const std::string lead = "ALL LICENSES FOR FEATURE ";
    const std::string tail = " ARE IN USE";
    // In "ALL LICENSES FOR FEATURE ABC ARE IN USE", `word` is at the A of ABC and `end` at the
    // space after it, where the tail has to begin. A lead without a matching tail does not end the
    // search; the next one in the line is tried.
    for (size_t at = upper.find(lead); at != std::string::npos; at = upper.find(lead, at + 1)) {
        size_t word = at + lead.size();
        size_t end = word;
        while (end < upper.size() && !is_deck_whitespace(upper[end])) ++end;
        if (end > word && upper.compare(end, tail.size(), tail) == 0) return true;
    }
    return false;
}

}  // namespace

// Causes are tried from the most specific to the least: licence refusals, then deck errors, then
// the exit code. A run that exits with 0 therefore still fails if its output holds either of the
// first two.
bool diagnose_calibre_run(const ProcessOutput& output, bool encrypted, size_t top_lines, ErrorHandler& error) {
    std::vector<std::string> refusals;
    std::vector<std::string> deck_errors;
    bool superfluous = false;
    std::string_view rest(output.output);
    while (true) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        std::string upper = to_upper_ascii(line);
        std::string_view after;
        // Tested before the error branch, so a refusal that also carries "ERROR:" is not blamed on
        // the deck.
        if (is_seat_refusal(upper)) {
            refusals.emplace_back(trim_whitespace(line));
        } else if (line.find("ERROR:") != std::string_view::npos && match_keywords(line, "ERROR:", &after)) {
            deck_errors.emplace_back(trim_whitespace(after));
            if (upper.find("SPC1") != std::string::npos || upper.find("SUPERFLUOUS") != std::string::npos)
                superfluous = true;
        }
        // The last line has no newline. Without this break, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::string tail = process_output_tail(output.output, "Calibre");
    if (!refusals.empty()) {
        std::string text = "The license server turned this Calibre run away:";
        for (const std::string& line : refusals) text += "\n  " + line;
        text += "\nInstallations are seat-limited, and a hierarchical run checks out two features. Try again when a "
                "seat frees up, or pass '-wait <minutes>' in 'args' to wait for one.\n";
        error.error(text + tail);
        return false;
    }
    if (!deck_errors.empty()) {
        std::string text = "Calibre refused the rule deck:";
        for (const std::string& line : deck_errors) text += "\n  " + line;
        text += "\nLine numbers count the " + std::to_string(top_lines) + " lines Kelvara added at the top of its copy.";
        if (encrypted && superfluous)
            text += " A statement inside an encrypted block cannot be inspected, so a deck that declares one there is "
                    "reported as superfluous (SPC1).";
        error.error(text + "\n" + tail);
        return false;
    }
    if (output.exit_code != 0) {
        error.error("Calibre DRC exited with code " + std::to_string(output.exit_code) + ".\n" + tail);
        return false;
    }
    return true;
}

// The log and exit code are stored as soon as the process has ended, and the markers after a
// successful read. A failure of the final copy thus returns false with the markers already in
// `result`.
bool run_calibre(const VerificationRequest& request, const std::string& work_dir, const ProcessRunner& runner,
                 VerificationResult& result, ErrorHandler& error) {
    if (request.check == VerificationCheck::LVS) {
        error.error("Calibre runs DRC only; use KLayout for LVS.");
        return false;
    }
    if (!request.variable_names.empty()) {
        error.error("'variable_names' applies to KLayout runsets. Kelvara finds the statements of a Calibre rule deck "
                    "in the deck itself.");
        return false;
    }
    for (const std::string& argument : request.command_arguments) {
        if (argument == "-drc") {
            error.error("Calibre's 'args' must not contain '-drc': Kelvara passes it.");
            return false;
        }
    }
    std::string deck = absolute_path_or_given(request.rules_path);
    std::string layout = absolute_path_or_given(request.layout_path);
    if (!require_regular_file(deck, "Rules file", error) || !require_regular_file(layout, "Layout", error))
        return false;

    // Only the last extension counts, in any letter case: "chip.GDS" is accepted, "chip.gds.gz" is
    // refused.
    std::string extension = to_upper_ascii(fs::path(layout).extension().string());
    std::string system;
    if (extension == ".OAS" || extension == ".OASIS") {
        system = "OASIS";
    } else if (extension == ".GDS" || extension == ".GDSII") {
        system = "GDSII";
    } else {
        error.error("Calibre reads GDSII (.gds, .gdsii) or OASIS (.oas, .oasis) layouts, not '" +
                    fs::path(layout).filename().string() + "'.");
        return false;
    }
    std::string kept;
    // Settled before the run, so that an unusable results path does not cost a whole Calibre run;
    // `kept` is the target of the copy at the end.
    if (!check_results_file(request.results_path, {layout, deck}, kept, error)) return false;

    RuleDeckInspection inspection;
    std::set<std::string> visited;
    inspect_rule_deck(deck, deck, inspection, visited, error);

    std::string database = (fs::path(work_dir) / "results.db").string();
    std::string summary = (fs::path(work_dir) / "summary.rep").string();
    std::string quoted_layout, quoted_top, quoted_database, quoted_summary;
    if (!quote_text(layout, quoted_layout, error) ||
        !quote_text(request.top_cell.empty() ? std::string("*") : request.top_cell, quoted_top, error) ||
        !quote_text(database, quoted_database, error) || !quote_text(summary, quoted_summary, error))
        return false;
    // Without a requested top cell, the "*" goes in only if the deck names no primary cell; a name
    // already in the deck stays.
    bool top_given = !request.top_cell.empty();
    // The database row asks for ASCII because that is the only format the reader knows. A summary
    // report is redirected into the working directory if the deck asks for one, but is not added.
    const std::vector<PreparedStatement> table = {
        {"LAYOUT PATH", quoted_layout, "", true, true},
        {"LAYOUT SYSTEM", system, "", true, true},
        {"LAYOUT PRIMARY", quoted_top, "", true, top_given},
        {"DRC RESULTS DATABASE", quoted_database, "ASCII", true, true},
        {"DRC CELL NAME", "YES", "CELL SPACE XFORM", true, false},
        {"DRC SUMMARY REPORT", quoted_summary, "", false, true},
    };

    std::string text;
    if (!read_text_file(deck, text)) {
        error.error("Unable to read rule deck '" + deck + "'.");
        return false;
    }
    // Each entry keeps its terminator, and its index has to stay that of the inspected deck.
    // Additions are therefore collected in `top` and joined only when the copy is written.
    std::vector<std::string> lines = split_lines(text);
    // The header names the deck in a comment: a line break in its path would end the comment.
    for (char c : deck) {
        // quote_text refuses these same characters, so the call returns false and supplies the
        // message. A double quote alone passes here, since it does no harm in a comment.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            std::string quoted;
            return quote_text(deck, quoted, error);
        }
    }
    std::vector<std::string> top = {"// Prepared by Kelvara from '" + deck + "'."};
    std::string deck_name = fs::path(deck).filename().string();

    for (const PreparedStatement& row : table) {
        auto found = inspection.statements.find(row.keyword);
        if (found == inspection.statements.end() || found->second.empty()) {
            if (row.add_if_absent) top.push_back(row.line());
            continue;
        }
        if (!row.replace_if_present) continue;
        for (const DeckLine& occurrence : found->second) {
            // The argument may be the name of a variable. With LAYOUT PATH DESIGN and VARIABLE
            // DESIGN "old.gds", both lines receive the new path, so other uses of DESIGN agree
            // with the statement.
            const DeckLine* declaration = nullptr;
            if (!occurrence.tokens.empty()) {
                auto variable = inspection.variables.find(to_upper_ascii(occurrence.tokens[0]));
                if (variable != inspection.variables.end()) declaration = &variable->second;
            }
            for (const DeckLine* where : {&occurrence, declaration}) {
                // Only the deck itself is copied, so a statement or variable that lives in an
                // included file cannot be changed. Both places are checked before either line is
                // edited.
                if (!where || where->file == deck) continue;
                error.error("The rule deck sets " + row.keyword + " in '" + where->file + "' (line " +
                            std::to_string(where->line + 1) + "), an included file Kelvara cannot change in its copy of '" +
                            deck_name + "'. Declare the statement in the deck itself.");
                return false;
            }
            if (occurrence.line < lines.size())
                lines[occurrence.line] = replace_statement_argument(lines[occurrence.line], occurrence, row.line());
            // The variable keeps its name as spelled in the deck and takes the bare value, without
            // the row's suffix.
            if (declaration && declaration->line < lines.size() && !declaration->tokens.empty())
                lines[declaration->line] = replace_statement_argument(
                    lines[declaration->line], *declaration, "VARIABLE " + declaration->tokens[0] + " " + row.value);
        }
    }
    fs::path deck_folder = fs::path(deck).parent_path();
    // The copy lies in another folder, so relative includes are resolved against the original
    // deck's folder. For /pdk/drc/rules.svrf, "../common/a.svrf" becomes "/pdk/common/a.svrf"; an
    // absolute path replaces the folder altogether.
    for (const DeckLine& include : inspection.includes) {
        if (include.tokens.empty() || include.line >= lines.size()) continue;
        std::string quoted;
        if (!quote_text((deck_folder / include.tokens[0]).lexically_normal().string(), quoted, error)) return false;
        lines[include.line] = replace_statement_argument(lines[include.line], include, "INCLUDE " + quoted);
    }

    std::string prepared = (fs::path(work_dir) / prepared_deck_name(deck)).string();
    std::string content;
    // Every entry of `top` has to be a single line, because its size is later reported as the
    // number of lines added.
    for (const std::string& line : top) content += line + "\n";
    for (const std::string& line : lines) content += line;
    if (!write_prepared_deck(prepared, content)) {
        error.error("Unable to write '" + prepared + "'.");
        return false;
    }

    std::vector<std::string> arguments = {request.executable, "-drc"};
    // The user's arguments go between "-drc" and the deck, which stays last.
    arguments.insert(arguments.end(), request.command_arguments.begin(), request.command_arguments.end());
    arguments.push_back(prepared);
    ProcessOutput output;
    if (!runner(arguments, "Calibre DRC", work_dir, request.timeout, output, error)) return false;
    // Stored before the diagnosis, so that a failed run still leaves its log and exit code with
    // the caller.
    result.log = output.output;
    result.exit_code = output.exit_code;
    if (!diagnose_calibre_run(output, inspection.encrypted, top.size(), error)) return false;

    // Neither a zero exit code nor output without errors proves that a database was written.
    if (!is_regular_file_at(database)) {
        error.error("Calibre wrote no results database, so there is nothing to read back: this is not a clean "
                    "layout.\n" +
                    process_output_tail(output.output, "Calibre"));
        return false;
    }
    if (!read_calibre_results_into(database, calibre_marker_limit(request), result, error)) return false;
    return copy_results_file(database, kept, error);
}

// No process runs here, so the log and exit code of an earlier run are reset first; this holds
// even if the read then fails, while the earlier markers stay.
bool load_calibre_results(const VerificationRequest& request, VerificationResult& result, ErrorHandler& error) {
    result.log.clear();
    result.exit_code = 0;
    return read_calibre_results_into(request.results_path, calibre_marker_limit(request), result, error);
}

}  // namespace velt
