/*
 * Reads a rule deck and the files it includes, and collects the lines that a later step needs to
 * find again. The walk loads each file whole, cuts it into lines, blanks the comments and compares
 * the start of each statement with known keywords. Include statements make it call itself, with
 * one result and one set of visited files shared by the whole recursion. The small text helpers
 * work on views into the caller's text, so that text must outlive the views they return.
 */
#include "verification/rule_deck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace velt {

namespace fs = std::filesystem;

// The walk tries these in turn and stops at the first match. The matching text becomes the key in
// `statements`, so a keyword the deck never uses has no entry there.
const std::vector<std::string> rule_deck_statement_keywords = {
    "LAYOUT PATH", "LAYOUT SYSTEM", "LAYOUT PRIMARY", "DRC RESULTS DATABASE", "DRC CELL NAME", "DRC SUMMARY REPORT",
};

bool read_text_file(const std::string& path, std::string& text) {
    // Opened without blocking (a FIFO must not wait for a writer), then held to a regular file and
    // read up to the size it had when opened: a device such as /dev/zero never ends.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    // Closes the descriptor on every return path below, including the early failures.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return false;
    // The buffer is fixed at the measured size, so bytes appended to the file during the read are
    // left out.
    std::string content(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;  // the file shrank since it was measured
        done += size_t(got);
    }
    content.resize(done);
    // Assigned only after the whole read succeeded: on failure the caller's string keeps its old
    // content.
    text = std::move(content);
    return true;
}

// "a\r\nb" gives "a\r\n" and "b". Empty text gives no lines, and a final newline does not add an
// empty last line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        lines.emplace_back(text.substr(0, end + 1));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A "\r" is dropped only together with a following "\n"; on an unterminated last line it stays.
std::string_view line_content(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
}

bool is_deck_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_whitespace(std::string_view text) {
    while (!text.empty() && is_deck_whitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_deck_whitespace(text.back())) text.remove_suffix(1);
    return text;
}

std::string to_upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

namespace {

char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Any run of white space in the line matches one space of the phrase. For "LAYOUT PATH", the line
// `layout   path "a.gds"` matches and leaves ` "a.gds"` in `value`, leading space included. On a
// mismatch `value` is not touched.
bool match_keywords(std::string_view line, std::string_view phrase, std::string_view* value) {
    size_t position = 0;
    std::string_view words = phrase;
    while (!words.empty()) {
        size_t space = words.find(' ');
        std::string_view word = words.substr(0, space);
        words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
        if (word.empty()) continue;
        while (position < line.size() && is_deck_whitespace(line[position])) ++position;
        // `position` never exceeds the line size, so this unsigned subtraction cannot wrap.
        if (line.size() - position < word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (upper_char(line[position + i]) != upper_char(word[i])) return false;
        position += word.size();
        // The word must end here, otherwise "LAYOUT PATHS" would pass for "LAYOUT PATH".
        if (position < line.size() && !is_deck_whitespace(line[position])) return false;
    }
    if (value) *value = line.substr(position);
    return true;
}

// Quotes count only at the start of a token: `"a b"c` gives `a b` and then `c`. An empty pair of
// quotes yields an empty word and still returns true.
bool next_word(std::string_view text, size_t& position, std::string_view& word) {
    while (position < text.size() && is_deck_whitespace(text[position])) ++position;
    if (position >= text.size()) return false;
    size_t end = position;
    if (text[position] == '"') {
        end = text.find('"', position + 1);
        if (end == std::string_view::npos) end = text.size();
        word = text.substr(position + 1, end - position - 1);
        // After an unterminated quote this is one past the size of the text. The next call takes
        // that as the end, but a caller must not pass such a position to `substr`.
        position = end + 1;
        return true;
    }
    while (end < text.size() && !is_deck_whitespace(text[end])) ++end;
    word = text.substr(position, end - position);
    position = end;
    return true;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t position = 0;
    std::string_view word;
    while (next_word(text, position, word)) words.emplace_back(word);
    return words;
}

// Blanking rather than erasing keeps the length, so an offset in the result is valid in the
// original line too; the inspection relies on that. The quote state starts afresh on each line,
// while the block state comes from the caller.
std::string comment_free_line(std::string_view line, bool& in_block) {
    std::string out(line);
    bool quoted = false;
    for (size_t i = 0; i < out.size(); ++i) {
        if (in_block) {
            if (out[i] == '*' && i + 1 < out.size() && out[i + 1] == '/') {
                out[i] = out[i + 1] = ' ';
                ++i;
                in_block = false;
            } else if (out[i] != '\n') {
                out[i] = ' ';
            }
            continue;
        }
        if (out[i] == '"') {
            quoted = !quoted;
            continue;
        }
        // Comment openers inside quotes are kept, so a path such as "a//b" survives.
        if (quoted || out[i] != '/' || i + 1 >= out.size()) continue;
        if (out[i + 1] == '/') {
            for (size_t j = i; j < out.size(); ++j)
                if (out[j] != '\n') out[j] = ' ';
            break;
        }
        if (out[i + 1] == '*') {
            out[i] = out[i + 1] = ' ';
            ++i;
            in_block = true;
        }
    }
    return out;
}

namespace {

// Resolves links and dot segments, so one file reached by two spellings gets one key. If that
// fails, the path as given is the key.
std::string deck_visit_key(const std::string& file) {
    std::error_code code;
    fs::path canonical = fs::weakly_canonical(fs::path(file), code);
    return code ? file : canonical.string();
}

bool deck_path_exists(const fs::path& path) {
    std::error_code code;
    return fs::exists(path, code) && !code;
}

}  // namespace

// Included files are walked at the point where their INCLUDE stands, so entries are gathered in
// reading order. The caller passes the same string as `file` and `top_deck` for the first call,
// because the two are compared as text below.
void inspect_rule_deck(const std::string& file, const std::string& top_deck, RuleDeckInspection& inspection,
                       std::set<std::string>& visited, ErrorHandler& error) {
    // Marked before reading, which ends include cycles and gives an unreadable file a single
    // warning.
    if (!visited.insert(deck_visit_key(file)).second) return;
    std::string text;
    if (!read_text_file(file, text)) {
        error.warning("Unable to read '" + file + "' while inspecting the rule deck.");
        return;
    }
    std::vector<std::string> lines = split_lines(text);
    bool encrypted_block = false;
    bool block_comment = false;
    for (size_t index = 0; index < lines.size(); ++index) {
        std::string_view line = line_content(lines[index]);
        // Lines between the two markers are skipped before comment removal, so their bytes cannot
        // open a block comment that would swallow the rest of the file.
        if (encrypted_block) {
            if (match_keywords(line, "#ENDCRYPT")) encrypted_block = false;
            continue;
        }
        if (match_keywords(line, "#DECRYPT")) {
            encrypted_block = true;
            inspection.encrypted = true;
            continue;
        }
        std::string clean = comment_free_line(line, block_comment);
        size_t first = 0;
        while (first < clean.size() && is_deck_whitespace(clean[first])) ++first;
        if (first == clean.size()) continue;
        size_t last = clean.size();
        while (last > first && is_deck_whitespace(clean[last - 1])) --last;

        DeckLine entry;
        entry.file = file;
        entry.line = index;
        // The offsets come from the blanked copy but cut the original line, so comments are kept.
        // For `  LAYOUT PATH "a.gds" // top` they are 2 and 21: the lead is two spaces and the
        // trail is ` // top`.
        entry.lead = std::string(line.substr(0, first));
        entry.trail = std::string(line.substr(last));
        std::string_view statement(clean);
        statement = statement.substr(0, last);

        std::string_view value;
        if (match_keywords(statement, "INCLUDE", &value)) {
            std::vector<std::string> tokens = split_words(value);
            // A path that starts with '$' is neither recorded nor followed.
            if (tokens.empty() || tokens[0].empty() || tokens[0][0] == '$') continue;
            fs::path include(tokens[0]);
            if (include.has_root_directory()) {
                inspect_rule_deck(tokens[0], top_deck, inspection, visited, error);
                continue;
            }
            // Only relative includes written in the top deck itself are recorded, and this happens
            // before the file is looked up, so one that cannot be found is listed as well.
            if (file == top_deck) {
                entry.tokens = std::move(tokens);
                inspection.includes.push_back(entry);
            }
            // The including file's directory is tried first, then the top deck's: "b" included
            // from /r/sub/a is sought as /r/sub/b, then as /r/b. If neither exists, the recursive
            // call warns about the second path.
            fs::path resolved = fs::path(file).parent_path() / include;
            if (!deck_path_exists(resolved)) resolved = fs::path(top_deck).parent_path() / include;
            inspect_rule_deck(resolved.string(), top_deck, inspection, visited, error);
            continue;
        }
        if (match_keywords(statement, "VARIABLE", &value)) {
            std::vector<std::string> tokens = split_words(value);
            if (tokens.size() >= 2 && to_upper_ascii(tokens[1]) == "ENVIRONMENT") {
                std::string name = to_upper_ascii(tokens[0]);
                // The first declaration of a name in reading order wins; later ones, in whatever
                // case, are ignored.
                if (inspection.variables.find(name) == inspection.variables.end()) {
                    entry.tokens = std::move(tokens);
                    inspection.variables.emplace(name, std::move(entry));
                }
            }
            continue;
        }
        for (const std::string& keyword : rule_deck_statement_keywords) {
            if (!match_keywords(statement, keyword, &value)) continue;
            entry.tokens = split_words(value);
            // Every occurrence is kept, in reading order. `entry` is moved from here, so the loop
            // must stop at this match.
            inspection.statements[keyword].push_back(std::move(entry));
            break;
        }
    }
}

}  // namespace velt
