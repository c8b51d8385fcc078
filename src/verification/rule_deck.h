#pragma once
// SVRF rule-deck inspection for Calibre runs: the text rules shared by the inspection, the prepared
// deck writer and the results database reader, and the walk over a deck and its included files
// that finds the statements naming a check's input and output files.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_handler.h"

namespace velt {

// "LAYOUT PATH", "LAYOUT SYSTEM", "LAYOUT PRIMARY", "DRC RESULTS DATABASE", "DRC CELL NAME",
// "DRC SUMMARY REPORT", in this order.
extern const std::vector<std::string> rule_deck_statement_keywords;

// One recognised line of a deck or of one of its included files.
struct DeckLine {
    std::string file;                 // the path through which the file was read
    size_t line = 0;                  // 0-based
    std::string lead;                 // indentation before the statement
    std::string trail;                // white space and comments after it (terminator excluded)
    std::vector<std::string> tokens;  // value tokens after the keyword
};

struct RuleDeckInspection {
    std::map<std::string, std::vector<DeckLine>> statements;  // by keyword
    std::map<std::string, DeckLine> variables;                 // environment variables, by upper-case name
    std::vector<DeckLine> includes;                            // relative INCLUDE lines of the top deck
    bool encrypted = false;
};

// The whole of a regular file as bytes; false when it cannot be opened or read or is not a regular
// file (a device or a FIFO, whose data may never end).
bool read_text_file(const std::string& path, std::string& text);
// Lines that keep their terminators ("\n", "\r\n" or none for an unterminated last line).
std::vector<std::string> split_lines(std::string_view text);
// A line without its "\n" or "\r\n".
std::string_view line_content(std::string_view line);
// Space, tab, carriage return, form feed and vertical tab.
bool is_deck_whitespace(char c);
std::string_view trim_whitespace(std::string_view text);
std::string to_upper_ascii(std::string_view text);
// True when `line` begins with the words of `phrase` (case-insensitive, each followed by white space
// or the end); `value` then holds the rest of the line after the last word.
bool match_keywords(std::string_view line, std::string_view phrase, std::string_view* value = nullptr);
// Tokens split at white space; a double-quoted token runs to the next quote and loses its quotes.
std::vector<std::string> split_words(std::string_view text);
// The token of `text` at or after `position`, as a view, split as `split_words` splits them;
// `position` moves past it. False when no token is left.
bool next_word(std::string_view text, size_t& position, std::string_view& word);
// The line with its comments replaced by spaces; `in_block` carries an open /* */ comment to the
// next line of the same file.
std::string comment_free_line(std::string_view line, bool& in_block);

// Inspects `file` and, recursively, what it includes. Unreadable files are warnings.
void inspect_rule_deck(const std::string& file, const std::string& top_deck, RuleDeckInspection& inspection,
                       std::set<std::string>& visited, ErrorHandler& error);

}  // namespace velt
