/*
 * Checks how the layout tools are located and how the KLayout version is judged. Each lookup test
 * builds a scratch folder of small scripts, then points PATH, HOME or the tool home variables at
 * it through scoped objects that restore the old values, so the result doesn't depend on programs
 * installed in the places those variables name. The version tests start no process: a fake runner
 * returns prepared output and records the call, so that both the command line and the verdict can
 * be compared. Error texts are compared because they tell the user what to change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "verification/tool_discovery.h"
#include "verification_test_support.h"

namespace test_tool_discovery {

namespace {

namespace fs = std::filesystem;
using verification_test::EnvironmentVariable;
using verification_test::FakeRunner;
using verification_test::ScratchFolder;

// The mode is set by chmod after the write, so the process umask has no say in the final bits.
void make_program(const std::string& path, mode_t mode) {
    verification_test::write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
}

TEST(ToolDiscovery, PathPiecesSkipEmptyOnes) {
    {
        // Split at the colons this gives "", "", "/opt/tools", "", "relative" and "". Only the two
        // named pieces remain, in their order, and the relative one isn't made absolute.
        EnvironmentVariable path("PATH", std::string("::/opt/tools::relative:"));
        EXPECT_EQ(velt::path_directories(), (std::vector<std::string>{"/opt/tools", "relative"}));
    }
    {
        EnvironmentVariable path("PATH", std::string(":/only:"));
        EXPECT_EQ(velt::path_directories(), std::vector<std::string>{"/only"});
    }
    // An unset PATH must give an empty list, the same as one with no named pieces.
    EnvironmentVariable path("PATH", std::nullopt);
    EXPECT_TRUE(velt::path_directories().empty());
}

TEST(ToolDiscovery, InstallLocationsEndWithHome) {
    std::vector<std::string> locations;
    {
        EnvironmentVariable home("HOME", std::string("/home/someone"));
        velt::klayout_install_locations(locations);
        EXPECT_EQ(locations, (std::vector<std::string>{"/usr/bin/klayout", "/usr/local/bin/klayout",
                                                       "/snap/bin/klayout", "/opt/klayout/klayout",
                                                       "/home/someone/.local/bin/klayout"}));
    }
    // An empty HOME adds no entry. The vector still holds five entries from the first call, so a
    // size of four also shows that the function replaces its contents instead of appending.
    EnvironmentVariable home("HOME", std::string());
    velt::klayout_install_locations(locations);
    EXPECT_EQ(locations.size(), 4u);
}

TEST(ToolDiscovery, KLayoutSettingAndPath) {
    ScratchFolder folder;
    fs::create_directories(folder.path / "a");
    fs::create_directories(folder.path / "b");
    std::string plain = folder.file("a/klayout");
    std::string program = folder.file("b/klayout");
    // Both files carry the same name, and the one without execute bits lies in the folder that
    // PATH lists first. A search that ignored the mode would return it.
    make_program(plain, 0644);
    make_program(program, 0755);

    velt::ErrorHandler error;
    // A setting is taken as it is, execute bits or not.
    EXPECT_EQ(velt::find_klayout(plain, error), plain);
    // PATH skips a file without execute bits.
    EnvironmentVariable path("PATH", folder.file("a") + ":" + folder.file("b"));
    EXPECT_EQ(velt::find_klayout("", error), program);
    EXPECT_FALSE(error.failed());

    // A setting naming a directory is refused without searching further.
    velt::ErrorHandler refused;
    // PATH still leads to a working program in this very folder, so the empty result shows that a
    // bad setting isn't replaced by a search.
    EXPECT_EQ(velt::find_klayout(folder.file("b"), refused), "");
    EXPECT_EQ(refused.message, "KLayout executable '" + folder.file("b") +
                                   "' (the 'klayout_executable' setting) does not exist.");
}

TEST(ToolDiscovery, CalibreHomes) {
    ScratchFolder folder;
    fs::create_directories(folder.path / "mgc" / "bin");
    std::string program = folder.file("mgc/bin/calibre");
    make_program(program, 0700);
    // With PATH and CALIBRE_HOME empty, MGC_HOME is the one variable here that leads to the
    // program, under its bin folder.
    EnvironmentVariable path("PATH", std::string());
    EnvironmentVariable calibre_home("CALIBRE_HOME", std::string());
    EnvironmentVariable mgc_home("MGC_HOME", folder.file("mgc"));
    velt::ErrorHandler error;
    EXPECT_EQ(velt::find_calibre("", error), program);
    EXPECT_FALSE(error.failed());

    // This shadows the value set above. Destructors run in reverse order, so this object puts the
    // scratch path back first and mgc_home then restores the value from before the test.
    EnvironmentVariable no_mgc_home("MGC_HOME", std::nullopt);
    EXPECT_EQ(velt::find_calibre("", error), "");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(error.message.rfind("Calibre not found. Source the installation's environment script", 0), 0u);
    velt::ErrorHandler setting;
    EXPECT_EQ(velt::find_calibre(folder.file("none"), setting), "");
    EXPECT_EQ(setting.message,
              "Calibre executable '" + folder.file("none") + "' (the 'calibre_executable' setting) does not exist.");
}

TEST(KLayoutVersion, ReadsAndGatesVersions) {
    struct Case {
        std::string output;
        int exit_code;
        const char* version;  // nullptr: the read message
        bool passes;
    };
    // 0.29.12 is the lowest version that passes and 0.29.11 just misses it. "1.0" is reported as
    // "1.0.0", a line before the version is skipped, and a non-zero exit code spoils even a
    // readable version. A lone "3", a number too large for 32 bits and a lower-case name count as
    // unreadable.
    const Case cases[] = {
        {"KLayout 0.29.12\n", 0, "0.29.12", true},
        {"KLayout 0.30.0", 0, "0.30.0", true},
        {"noise first\nKLayout 1.0\n", 0, "1.0.0", true},
        {"KLayout 0.29.11", 0, "0.29.11", false},
        {"KLayout 0.28.17", 0, "0.28.17", false},
        {"KLayout 0.28.5\n", 0, "0.28.5", false},
        {"KLayout 0.30.1", 1, nullptr, false},
        {"KLayout version", 0, nullptr, false},
        {"KLayout 3", 0, nullptr, false},
        {"KLayout 99999999999.1", 0, nullptr, false},
        {"klayout 0.30.1", 0, nullptr, false},
    };
    for (const Case& c : cases) {
        // A new runner for each case keeps the call list at one entry.
        FakeRunner fake;
        fake.output = c.output;
        fake.exit_code = c.exit_code;
        std::string version;
        velt::ErrorHandler error;
        bool passed = velt::check_klayout_version("/bin/kl", fake.runner(), version, error, 2.5);
        EXPECT_EQ(passed, c.passes) << c.output;
        // ASSERT stops the test here, because the next lines index the first call.
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].arguments, (std::vector<std::string>{"/bin/kl", "-b", "-v"}));
        EXPECT_EQ(fake.calls[0].label, "KLayout version");
        EXPECT_EQ(fake.calls[0].directory, "");
        EXPECT_EQ(fake.calls[0].timeout, 2.5);
        if (!c.version) {
            EXPECT_EQ(error.message, "Unable to read the KLayout version from '/bin/kl -b -v'.\n" +
                                         velt::process_output_tail(c.output, "KLayout"));
            continue;
        }
        // The version is handed back even when it is too old, and the message below quotes it in
        // its completed form.
        EXPECT_EQ(version, c.version);
        if (!c.passes) {
            EXPECT_EQ(error.message, std::string("KLayout ") + c.version +
                                         " at '/bin/kl' is older than 0.29.12, the oldest version Kelvara "
                                         "supports. Install a newer KLayout or point 'klayout_executable' at one. "
                                         "Packages of current KLayout releases for Debian, Ubuntu and other systems "
                                         "are offered at https://www.klayout.de/build.html; 'pip install klayout' "
                                         "installs only the Python module, without the 'klayout' program and its "
                                         "DRC and LVS engines.");
        }
    }
}

TEST(KLayoutVersion, RunnerFailureStands) {
    // A runner that returns false has already written its own error. The caller must keep that
    // text and not replace it with the message about unreadable output.
    velt::ProcessRunner failing = [](const std::vector<std::string>&, const std::string&, const std::string&, double,
                                     velt::ProcessOutput&, velt::ErrorHandler& error) {
        error.error("'/bin/kl' could not be run.");
        return false;
    };
    std::string version;
    velt::ErrorHandler error;
    EXPECT_FALSE(velt::check_klayout_version("/bin/kl", failing, version, error, 0));
    EXPECT_EQ(error.message, "'/bin/kl' could not be run.");
}

}  // namespace

}  // namespace test_tool_discovery
