/*
 * Checks layout format detection, the text encoders and file replacement, partly against real
 * files in the gtest temporary folder. The replacement tests put "old" on disk, write through the
 * object's stream, and read the target back before and after commit or discard, so an early write
 * to the target shows. Each of them deletes its own folder first and last, so leftovers of an
 * aborted run cannot upset the entry count.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "core/file_utils.h"
#include "write_protection.h"

namespace test_file_utils {

// The last extension decides, in all lower or all upper case: "chip.Oasis" is refused,
// "x.oasis.gds" is no OASIS name, and "oas" without a dot has no extension.
TEST(FileUtils, LayoutFormatByName) {
    struct Row {
        const char* path;
        bool oasis;
    } rows[] = {{"chip.OASIS", true}, {"chip.oas", true}, {"chip.OAS", true}, {"a.oasis", true},
                {"chip.gds", false},  {"chip.Oasis", false}, {"oas", false}, {".oas", true}, {"x.oasis.gds", false}};
    for (const Row& r : rows) EXPECT_EQ(layout_format_detection(r.path, false), r.oasis) << r.path;
}

TEST(FileUtils, LayoutFormatByContent) {
    std::string path = ::testing::TempDir() + "format_probe.bin";
    FILE* f = velt::open_file(path, "wb");
    ASSERT_TRUE(f);
    std::fwrite("%SEMI-OASIS\r\n1.0", 1, 16, f);
    std::fclose(f);
    EXPECT_TRUE(layout_format_detection(path, true));
    f = velt::open_file(path, "wb");
    // Eleven characters and the carriage return make 12 bytes; without the line feed that the
    // first file had, the signature is incomplete.
    std::fwrite("%SEMI-OASIS\r", 1, 12, f);
    std::fclose(f);
    EXPECT_FALSE(layout_format_detection(path, true));
    std::remove(path.c_str());
    EXPECT_FALSE(layout_format_detection(path, true));
    EXPECT_EQ(velt::open_file(path, "r"), nullptr);
}

TEST(TextUtilities, Base64AndEscapes) {
    EXPECT_EQ(velt::base64_encode(""), "");
    EXPECT_EQ(velt::base64_decode(""), "");
    EXPECT_EQ(velt::base64_decode("===="), "");
    // Four characters carry three bytes. A fifth adds only 6 bits, less than a byte, and empties
    // the whole result, while a sixth gives 12 bits and so a fourth byte.
    EXPECT_EQ(velt::base64_decode("QUJDR"), "");
    EXPECT_EQ(velt::base64_decode("QUJDRA").size(), 4u);
    EXPECT_EQ(velt::base64_decode("QQ="), "A");
    EXPECT_EQ(velt::base64_decode("QQ=="), "A");
    EXPECT_EQ(velt::base64_decode("QQ==="), "A");
    EXPECT_EQ(velt::base64_decode("QU JD"), "");
    EXPECT_EQ(velt::base64_decode("QU\nJD"), "");
    EXPECT_EQ(velt::base64_decode("-_-_").size(), 3u);
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(velt::base64_decode(velt::base64_encode(all)), all);
    EXPECT_EQ(velt::escape_xml("a<b&\"c"), "a&lt;b&amp;&quot;c");
    EXPECT_EQ(velt::escape_xml("\f\t"), "\t");
    EXPECT_EQ(velt::escape_repr("\n\xff\\'"), "\\x0a\\xff\\\\'");
}

TEST(TextUtilities, HexTexts) {
    // No leading zeros, but zero itself is one digit.
    for (const auto& [value, text] : std::vector<std::pair<uint64_t, std::string>>{
             {0, "0"}, {9, "9"}, {0x10, "10"}, {0xabcdef, "abcdef"}, {UINT64_MAX, "ffffffffffffffff"}})
        EXPECT_EQ(velt::hex_text(value), text) << value;
    std::string bytes = "#";
    for (uint8_t byte : {0x00, 0x0f, 0xa0, 0xff}) velt::append_hex_byte(bytes, byte);
    EXPECT_EQ(bytes, "#000fa0ff");
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t entries_in(const std::filesystem::path& folder) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                             std::filesystem::directory_iterator()));
}

TEST(FileReplacement, TargetChangesOnlyOnCommit) {
    auto folder = std::filesystem::path(::testing::TempDir()) / "replacement";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string target = (folder / "data.bin").string();
    {
        std::ofstream(target) << "old";
    }
    ::chmod(target.c_str(), 0640);
    // Opening through the link checks that the file behind it is replaced; renaming over the link
    // itself would turn it into a regular file.
    const std::string link = (folder / "link.bin").string();
    std::filesystem::create_symlink(target, link);

    // Discard runs first: after a commit the target would no longer hold "old" for the check in
    // the second pass.
    for (bool commit : {false, true}) {
        velt::FileReplacement file;
        std::string reason;
        ASSERT_TRUE(file.open(link, reason)) << reason;
        *file.stream() << "new content";
        EXPECT_EQ(file_text(target), "old");
        if (commit) {
            EXPECT_TRUE(file.commit());
        } else {
            file.discard();
        }
        EXPECT_EQ(file_text(target), commit ? "new content" : "old");
        // The link and the permissions stay; no temporary file is left behind.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        EXPECT_EQ(entries_in(folder), 2u);
    }

    // A failing device reports the failure at commit.
    velt::FileReplacement full;
    std::string reason;
    // On Linux, writes to this device fail for lack of space; where it cannot be opened, the check
    // is left out.
    if (full.open("/dev/full", reason)) {
        *full.stream() << std::string(1 << 16, 'x');
        EXPECT_FALSE(full.commit());
    }
    velt::FileReplacement folder_target;
    EXPECT_FALSE(folder_target.open(folder.string(), reason));
    EXPECT_FALSE(folder_target.open((folder / "missing" / "x.bin").string(), reason));
    std::filesystem::remove_all(folder);
}

// Mode 0500 forbids new entries in the folder, so no temporary file can be made beside the target.
// Commit must still get the new text into the existing file.
TEST(FileReplacement, UnwritableFolderKeepsTheFileUntilCommit) {
    if (!test_support::write_protection_binds()) GTEST_SKIP() << "permissions do not bind this process";
    auto folder = std::filesystem::path(::testing::TempDir()) / "replacement_locked";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string target = (folder / "data.bin").string();
    {
        std::ofstream(target) << "old";
    }
    ::chmod(folder.c_str(), 0500);
    // The first pass ends with neither commit nor discard; the second still finding "old" shows
    // that destruction leaves the target alone.
    for (bool commit : {false, true}) {
        velt::FileReplacement file;
        std::string reason;
        ASSERT_TRUE(file.open(target, reason)) << reason;
        *file.stream() << "new";
        EXPECT_EQ(file_text(target), "old");
        if (commit) {
            EXPECT_TRUE(file.commit());
        }
    }
    EXPECT_EQ(file_text(target), "new");
    ::chmod(folder.c_str(), 0700);
    // Deleting an entry needs write permission on its folder, hence the mode restored just before.
    std::filesystem::remove_all(folder);
}

}  // namespace test_file_utils
