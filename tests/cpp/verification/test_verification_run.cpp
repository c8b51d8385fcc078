/*
 * Checks the small steps around a verification run: reading the engine name, quoting the end of a
 * tool's output, refusing bad input files, and resolving and writing the results file. The
 * functions report through a bool and an ErrorHandler, and the tests compare the message as well
 * as the result. Where a case expects a failure, a new handler is mostly used so that an earlier
 * message can't satisfy the check. File cases work inside a scratch folder that is removed at the
 * end of the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "verification/verification_run.h"
#include "verification_test_support.h"

namespace test_verification_run {

namespace {

using verification_test::ScratchFolder;
using verification_test::write_file;

TEST(VerificationEngineName, ExactWordsOnly) {
    // Starts at the value the first parse must change, so a parser that left it alone would be
    // noticed.
    velt::VerificationEngine engine = velt::VerificationEngine::Calibre;
    velt::ErrorHandler error;
    EXPECT_TRUE(velt::parse_verification_engine("klayout", engine, error));
    EXPECT_EQ(engine, velt::VerificationEngine::KLayout);
    EXPECT_TRUE(velt::parse_verification_engine("calibre", engine, error));
    EXPECT_EQ(engine, velt::VerificationEngine::Calibre);
    EXPECT_FALSE(error.failed());
    // Other capitals, an empty name and a trailing blank are refused: nothing is trimmed or folded
    // to lower case.
    for (const char* text : {"KLayout", "klayouT", "", "calibre "}) {
        velt::ErrorHandler refused;
        EXPECT_FALSE(velt::parse_verification_engine(text, engine, refused)) << text;
        EXPECT_EQ(refused.message,
                  std::string("Unknown verification engine '") + text + "'. Expected 'klayout' or 'calibre'.");
    }
}

TEST(ProcessOutputTail, ShowsAtMostFiftyLines) {
    struct Case {
        std::string output;
        std::string expected;
    };
    std::string fifty, fifty_one, last_fifty;
    for (int i = 1; i <= 51; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        if (i <= 50) fifty += line;
        fifty_one += line;
        if (i >= 2) last_fifty += "\nline " + std::to_string(i);
    }
    std::string first_fifty;
    for (int i = 1; i <= 50; ++i) first_fifty += "\nline " + std::to_string(i);
    // Empty output reads "(none)", but a single newline counts as one blank line. A final newline
    // adds no further line, and carriage returns and blank lines inside the text are kept.
    const Case cases[] = {
        {"", "KLayout's output: (none)"},
        {"\n", "KLayout's output:\n"},
        {"a\r\nb", "KLayout's output:\na\r\nb"},
        {"a\n\nb\n", "KLayout's output:\na\n\nb"},
        {fifty, "KLayout's output:" + first_fifty},
        {fifty_one, "KLayout's output, last 50 of 51 lines:" + last_fifty},
    };
    for (const Case& c : cases) EXPECT_EQ(velt::process_output_tail(c.output, "KLayout"), c.expected);
}

TEST(RegularFile, DirectoriesAndMissingFilesAreRefused) {
    ScratchFolder folder;
    write_file(folder.file("rules.drc"), "x");
    velt::ErrorHandler error;
    EXPECT_TRUE(velt::require_regular_file(folder.file("rules.drc"), "Rules file", error));
    // A path that exists but is a directory gets the same "not found" message as a missing one,
    // opened by the caller's word for the file.
    EXPECT_FALSE(velt::require_regular_file(folder.path.string(), "Layout", error));
    EXPECT_EQ(error.message, "Layout '" + folder.path.string() + "' not found.");
    velt::ErrorHandler missing;
    EXPECT_FALSE(velt::require_regular_file(folder.file("none.gds"), "Schematic", missing));
    EXPECT_EQ(missing.message, "Schematic '" + folder.file("none.gds") + "' not found.");
}

TEST(ResultsFile, ResolvesAndRefusesInputsAndDirectories) {
    ScratchFolder folder;
    std::string layout = folder.file("layout.gds");
    write_file(layout, "gds");
    // The old content shows that an empty results name clears the output and still succeeds.
    std::string out = "stale";
    velt::ErrorHandler error;
    EXPECT_TRUE(velt::check_results_file("", {layout}, out, error));
    EXPECT_EQ(out, "");
    // The empty entry stands for an input that wasn't given and must not match anything.
    EXPECT_TRUE(velt::check_results_file(folder.file("kept.lyrdb"), {layout, ""}, out, error));
    EXPECT_EQ(out, folder.file("kept.lyrdb"));
    EXPECT_FALSE(error.failed());

    // A relative name resolves against the current directory.
    std::filesystem::path saved = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back before the result is
    // compared. EXPECT doesn't leave the test, so the restoring line is reached even if the call
    // returns false.
    std::filesystem::current_path(folder.path);
    EXPECT_TRUE(velt::check_results_file("relative.lyrdb", {}, out, error));
    std::filesystem::current_path(saved);
    EXPECT_EQ(out, folder.file("relative.lyrdb"));

    // The last path spells the input differently, so comparing the plain strings wouldn't catch
    // it.
    const std::string refused[][2] = {
        {folder.file("missing/kept.lyrdb"), "' is a directory or its directory does not exist."},
        {folder.path.string(), "' is a directory or its directory does not exist."},
        {layout, "' is an input."},
        {folder.path.string() + "/./layout.gds", "' is an input."},
    };
    for (const auto& c : refused) {
        velt::ErrorHandler failed;
        EXPECT_FALSE(velt::check_results_file(c[0], {"", layout}, out, failed)) << c[0];
        // The message is built from out, so the resolved path must be filled in even when the file
        // is refused.
        EXPECT_EQ(failed.message, "Results file '" + out + c[1]);
    }
}

TEST(ResultsFile, CopyReplacesAnExistingFile) {
    ScratchFolder folder;
    write_file(folder.file("database"), "new results");
    // Longer than the new content, so a write over the old bytes without truncation would leave a
    // visible rest.
    write_file(folder.file("kept"), "old results that were longer");
    velt::ErrorHandler error;
    // An empty destination means that no copy is wanted. It succeeds, and the count below would
    // reveal a stray file.
    EXPECT_TRUE(velt::copy_results_file(folder.file("database"), "", error));
    EXPECT_TRUE(velt::copy_results_file(folder.file("database"), folder.file("kept"), error));
    EXPECT_EQ(verification_test::read_file(folder.file("kept")), "new results");
    // Written under a name of its own and renamed into place: nothing else is left behind.
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(folder.path); it != std::filesystem::directory_iterator(); ++it)
        ++entries;
    EXPECT_EQ(entries, 2u);
    EXPECT_FALSE(velt::copy_results_file(folder.file("database"), folder.file("no/such/dir"), error));
    // Only the start is compared, since the reason after the colon comes from outside this test.
    EXPECT_EQ(error.message.rfind("Unable to write results file '" + folder.file("no/such/dir") + "': ", 0), 0u);
}

}  // namespace

}  // namespace test_verification_run
