/*
 * Checks the temporary directory that a verification run works in: its name, its permissions, its
 * removal and its failures. TMPDIR is pointed at a place the test controls, a WorkDir is
 * constructed there, and its path is examined while the object lives. The directory exists from
 * constructor to destructor, and an empty path is the sign that none could be made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "verification/work_dir.h"
#include "verification_test_support.h"

namespace test_work_dir {

namespace {

namespace fs = std::filesystem;
using verification_test::EnvironmentVariable;
using verification_test::ScratchFolder;

TEST(WorkDir, PrivateNamedDirectoryRemovedWithItsTree) {
    ScratchFolder folder;
    EnvironmentVariable temporary("TMPDIR", folder.path.string());
    std::string first_path, second_path;
    {
        velt::ErrorHandler error;
        velt::WorkDir first(error);
        velt::WorkDir second(error);
        ASSERT_FALSE(error.failed()) << error.message;
        // The paths are copied out because both objects end with this block, and the removal is
        // checked after it.
        first_path = first.path;
        second_path = second.path;
        EXPECT_EQ(fs::path(first.path).parent_path(), folder.path);

        // Consecutive counters, then a random 64-bit number.
        std::smatch a, b;
        std::regex pattern("kelvara_verify_([0-9]+)_([0-9]+)");
        std::string first_name = fs::path(first.path).filename().string();
        std::string second_name = fs::path(second.path).filename().string();
        ASSERT_TRUE(std::regex_match(first_name, a, pattern)) << first_name;
        ASSERT_TRUE(std::regex_match(second_name, b, pattern)) << second_name;
        EXPECT_EQ(std::stoull(b[1].str()), std::stoull(a[1].str()) + 1);

        // Closed to other users, a real directory of this user.
        struct stat status;
        // lstat doesn't follow symbolic links, so a link to a directory would fail the next check.
        ASSERT_EQ(::lstat(first.path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        EXPECT_EQ(status.st_uid, ::geteuid());

        // Nested folders and a file make sure that removal takes the whole tree; removing a single
        // empty directory wouldn't be enough.
        fs::create_directories(fs::path(first.path) / "sub" / "deeper");
        verification_test::write_file((fs::path(first.path) / "sub" / "layout.gds").string(), "gds");
    }
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_FALSE(fs::exists(second_path));
}

TEST(WorkDir, StaysPrivateUnderAPermissiveUmask) {
    ScratchFolder folder;
    EnvironmentVariable temporary("TMPDIR", folder.path.string());
    // A umask of 0 strips no bits, so the 0700 below must come from the mode the code itself asks
    // for. The old mask is restored before the first ASSERT, which could leave the test early.
    mode_t saved = ::umask(0);
    velt::ErrorHandler error;
    velt::WorkDir directory(error);
    ::umask(saved);
    ASSERT_FALSE(directory.path.empty());
    struct stat status;
    ASSERT_EQ(::lstat(directory.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(WorkDir, FailuresLeaveThePathEmpty) {
    {
        // A directory where nobody, not even the superuser, can make one: eight attempts, then the error.
        EnvironmentVariable temporary("TMPDIR", "/proc");
        // Reading the counter doesn't use up a number. If it shows N here, the eight attempts take
        // N to N+7 and the next reading is N+8.
        uint64_t before = velt::next_work_dir_counter();
        velt::ErrorHandler error;
        velt::WorkDir directory(error);
        EXPECT_TRUE(directory.path.empty());
        EXPECT_EQ(error.message, "Unable to create a working directory in '/proc'.");
        EXPECT_EQ(velt::next_work_dir_counter(), before + 8);
    }
    {
        ScratchFolder folder;
        // A plain file as TMPDIR fails earlier, when the temporary directory is looked up, and so
        // has a different message.
        std::string file = folder.file("not_a_directory");
        verification_test::write_file(file, "");
        EnvironmentVariable temporary("TMPDIR", file);
        velt::ErrorHandler error;
        velt::WorkDir directory(error);
        EXPECT_TRUE(directory.path.empty());
        EXPECT_EQ(error.message.rfind("Unable to find the temporary directory: ", 0), 0u) << error.message;
    }
}

}  // namespace

}  // namespace test_work_dir
