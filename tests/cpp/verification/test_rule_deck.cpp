/*
 * Checks how a rule deck is read, first the text helpers and then the inspection of decks on disk.
 * The helpers split text into lines, blank out comments, match keyword phrases and cut text into
 * tokens. Inspection gathers statements with the text around them, environment variables and
 * includes, and follows includes into other files. The order of the lines in the test deck
 * matters, because the expected line numbers count from 0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "verification/rule_deck.h"
#include "verification_test_support.h"

namespace test_rule_deck {

namespace {

using verification_test::ScratchFolder;
using verification_test::write_file;

TEST(RuleDeckText, LinesKeepTheirTerminators) {
    // Terminators stay with their lines, so joining the pieces gives the text back. A final line
    // break opens no further line: two breaks after `a` make two lines, and empty text has none.
    EXPECT_EQ(velt::split_lines("a\nb\r\nc"), (std::vector<std::string>{"a\n", "b\r\n", "c"}));
    EXPECT_EQ(velt::split_lines("a\n\n"), (std::vector<std::string>{"a\n", "\n"}));
    EXPECT_TRUE(velt::split_lines("").empty());
    EXPECT_EQ(velt::line_content("x\r\n"), "x");
    EXPECT_EQ(velt::trim_whitespace("\t\v x y\f\r "), "x y");
    // Only ASCII letters are changed; the two bytes above 0x7f pass through as they are.
    EXPECT_EQ(velt::to_upper_ascii("ab\xc3\xa9z"), "AB\xc3\xa9Z");
}

TEST(RuleDeckText, KeywordPhrases) {
    struct Case {
        const char* line;
        const char* phrase;
        bool matches;
        const char* value;
    };
    // Letter case and leading blanks are ignored, and any run of blanks may separate the words,
    // but there must be at least one. A blank or the end of the line has to follow the phrase,
    // which rules out `PATHS` and `ERROR:x`. The value is the rest of the line, its leading blank
    // included.
    const Case cases[] = {
        {"  layout   path \"a.gds\"", "LAYOUT PATH", true, " \"a.gds\""},
        {"LAYOUT PATHS x", "LAYOUT PATH", false, ""},
        {"LAYOUT\tPATH", "LAYOUT PATH", true, ""},
        {"LAYOUTPATH x", "LAYOUT PATH", false, ""},
        {"LAYOUT", "LAYOUT PATH", false, ""},
        {"ERROR: x", "ERROR:", true, " x"},
        {"ERROR:x", "ERROR:", false, ""},
    };
    for (const Case& c : cases) {
        std::string_view value;
        EXPECT_EQ(velt::match_keywords(c.line, c.phrase, &value), c.matches) << c.line;
        if (c.matches) { EXPECT_EQ(value, c.value) << c.line; }
    }
}

TEST(RuleDeckText, TokensAndComments) {
    EXPECT_EQ(velt::split_words(" \"a b\" c\t\"d"), (std::vector<std::string>{"a b", "c", "d"}));
    EXPECT_EQ(velt::split_words("\"\" x"), (std::vector<std::string>{"", "x"}));
    bool block = false;
    // A comment is replaced by as many blanks, so columns still fit the line as read: 13
    // characters go in and 13 come out. Slashes inside quotes do not start a comment.
    EXPECT_EQ(velt::comment_free_line("A \"x//y\" // c", block), "A \"x//y\"     ");
    EXPECT_EQ(velt::comment_free_line("A /* b", block), "A     ");
    EXPECT_TRUE(block);
    // The quote state starts over on each line; the block state carries.
    EXPECT_EQ(velt::comment_free_line("\" */ B // c", block), "     B     ");
    EXPECT_FALSE(block);
    EXPECT_EQ(velt::comment_free_line("\"a /* b", block), "\"a /* b");
    EXPECT_FALSE(block);
}

TEST(RuleDeckInspection, StatementsVariablesAndIncludes) {
    ScratchFolder folder;
    std::filesystem::create_directories(folder.path / "sub");
    std::string deck = folder.file("rules.svrf");
    write_file(deck,
               "  layout   path  \"a.gds\" // chip\n"
               "LAYOUT PATHS x\n"
               "/* LAYOUT SYSTEM GDSII\n"
               "   DRC CELL NAME YES\n"
               "*/ DRC RESULTS DATABASE \"r//x.db\" ASCII\n"
               "VARIABLE lay environment\n"
               "VARIABLE LAY ENVIRONMENT\n"
               "VARIABLE n 3\n"
               "INCLUDE \"$HOME/x.svrf\"\n"
               "INCLUDE sub/a.svrf\n"
               "INCLUDE rules.svrf\n"
               "#DECRYPT\n"
               "LAYOUT PRIMARY hidden\n"
               "#ENDCRYPT\n"
               "LAYOUT PRIMARY \"TOP\"");
    // sub/a.svrf includes b.svrf, found in its own folder, and c.svrf, found beside the deck.
    write_file(folder.file("sub/a.svrf"), "INCLUDE b.svrf\nINCLUDE c.svrf\nINCLUDE a.svrf\n");
    write_file(folder.file("sub/b.svrf"), "DRC SUMMARY REPORT s.rep\n");
    write_file(folder.file("c.svrf"), "drc cell name yes\nINCLUDE missing.svrf\n");

    velt::RuleDeckInspection inspection;
    std::set<std::string> visited;
    velt::ErrorHandler error;
    velt::inspect_rule_deck(deck, deck, inspection, visited, error);
    EXPECT_EQ(error.level, velt::ErrorHandler::Warning);
    // The `$HOME` include gives no warning and is missing from `includes` as well; only the file
    // with a plain path that can't be read is reported.
    ASSERT_EQ(error.warnings.size(), 1u);
    EXPECT_EQ(error.warnings[0],
              "Unable to read '" + (folder.path / "missing.svrf").string() + "' while inspecting the rule deck.");
    EXPECT_TRUE(inspection.encrypted);

    const auto& path = inspection.statements.at("LAYOUT PATH");
    ASSERT_EQ(path.size(), 1u);
    EXPECT_EQ(path[0].file, deck);
    EXPECT_EQ(path[0].line, 0u);
    EXPECT_EQ(path[0].lead, "  ");
    EXPECT_EQ(path[0].trail, " // chip");
    EXPECT_EQ(path[0].tokens, (std::vector<std::string>{"a.gds"}));
    EXPECT_EQ(inspection.statements.count("LAYOUT SYSTEM"), 0u);
    const auto& database = inspection.statements.at("DRC RESULTS DATABASE");
    ASSERT_EQ(database.size(), 1u);
    EXPECT_EQ(database[0].lead, "*/ ");  // taken from the line as read
    EXPECT_EQ(database[0].tokens, (std::vector<std::string>{"r//x.db", "ASCII"}));
    const auto& primary = inspection.statements.at("LAYOUT PRIMARY");
    ASSERT_EQ(primary.size(), 1u);
    EXPECT_EQ(primary[0].line, 14u);
    EXPECT_EQ(inspection.statements.at("DRC SUMMARY REPORT").at(0).file, (folder.path / "sub/b.svrf").string());
    // The first entry comes from `c.svrf`, so the same statement inside the deck's block comment
    // was not recorded. Its lower-case keywords are filed under the upper-case key.
    EXPECT_EQ(inspection.statements.at("DRC CELL NAME").at(0).file, (folder.path / "c.svrf").string());

    ASSERT_EQ(inspection.variables.size(), 1u);
    EXPECT_EQ(inspection.variables.at("LAY").line, 5u);
    EXPECT_EQ(inspection.variables.at("LAY").tokens[0], "lay");
    // Only the deck's own includes are listed, not those found in `a.svrf` or `c.svrf`. The deck's
    // include of itself is listed too, though its statements are not gathered twice.
    ASSERT_EQ(inspection.includes.size(), 2u);
    EXPECT_EQ(inspection.includes[0].tokens[0], "sub/a.svrf");
    EXPECT_EQ(inspection.includes[1].tokens[0], "rules.svrf");
}

TEST(RuleDeckInspection, UnreadableDeckGivesOneWarning) {
    ScratchFolder folder;
    std::string deck = folder.file("none.svrf");
    velt::RuleDeckInspection inspection;
    std::set<std::string> visited;
    velt::ErrorHandler error;
    velt::inspect_rule_deck(deck, deck, inspection, visited, error);
    EXPECT_EQ(error.warnings, (std::vector<std::string>{"Unable to read '" + deck + "' while inspecting the rule deck."}));
    EXPECT_TRUE(inspection.statements.empty() && inspection.variables.empty() && !inspection.encrypted);
}

}  // namespace

}  // namespace test_rule_deck
