#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "layout/layout_stream.h"
#include "layout/oas_physical_input.h"
#include "layout_test_support.h"
#include "write_protection.h"

namespace test_layout_stream {

using velt::ErrorHandler;
using namespace velt::layout;

namespace {

// A source that hands out at most `chunk` bytes per pull and can fail after a number of bytes.
class ScriptedInput : public InputStream {
  public:
    ScriptedInput(std::string data, uint64_t chunk, uint64_t fail_after = UINT64_MAX)
        : data_(std::move(data)), chunk_(chunk), fail_after_(fail_after) {}
    bool read_raw(uint8_t* buffer, uint64_t count, uint64_t& got, ErrorHandler& error) override {
        if (offset_ >= fail_after_) {
            error.report_at_byte(position(), "scripted", "broken source");
            return false;
        }
        got = std::min({count, chunk_, data_.size() - offset_});
        std::memcpy(buffer, data_.data() + offset_, got);
        offset_ += got;
        pulls++;
        return true;
    }
    int pulls = 0;

  private:
    std::string data_;
    uint64_t chunk_, offset_ = 0, fail_after_;
};

std::string text(const uint8_t* bytes, uint64_t n) { return std::string(reinterpret_cast<const char*>(bytes), n); }

}  // namespace

TEST(LayoutStream, ReportAtByteKeepsFirstError) {
    ErrorHandler error;
    error.report_at_byte(18446744073709551615u, "GDSII real", "overflow");
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.message, "GDSII real at byte 18446744073709551615: overflow");
    error.report_at_byte(3, "other", "second");
    EXPECT_EQ(error.message, "GDSII real at byte 18446744073709551615: overflow");
}

TEST(LayoutStream, ReadServesPeekedBytesThenSource) {
    ScriptedInput input("abcdefg", 4);
    ErrorHandler error;
    uint8_t buffer[16];
    uint64_t got = 0;
    // Peek 4, then read 10: the 4 buffered plus 3 from the source, position 7.
    ASSERT_TRUE(input.peek(buffer, 4, got, error));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(input.position(), 0u);
    ASSERT_TRUE(input.read(buffer, 10, got, error));
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(text(buffer, 7), "abcdefg");
    EXPECT_EQ(input.position(), 7u);

    ScriptedInput again("abcdef", 2);
    ASSERT_TRUE(again.read(buffer, 1, got, error));
    ASSERT_TRUE(again.peek(buffer, 3, got, error));
    EXPECT_EQ(text(buffer, got), "bcd");
    ASSERT_TRUE(again.peek(buffer, 2, got, error));
    EXPECT_EQ(text(buffer, got), "bc");
    EXPECT_EQ(again.position(), 1u);
    ASSERT_TRUE(again.read_exact(buffer, 5, error, "record"));
    EXPECT_EQ(text(buffer, 5), "bcdef");
    EXPECT_EQ(again.position(), 6u);
    EXPECT_EQ(error.level, 0);
}

TEST(LayoutStream, PeekPullsOnlyWhatIsMissingInChunks) {
    std::string data(10000, 'x');
    ScriptedInput input(data, 100000);
    ErrorHandler error;
    std::vector<uint8_t> buffer(10000);
    uint64_t got = 0;
    ASSERT_TRUE(input.peek(buffer.data(), 9000, got, error));
    EXPECT_EQ(got, 9000u);
    EXPECT_EQ(input.pulls, 3);  // 4096 + 4096 + 808
    ASSERT_TRUE(input.peek(buffer.data(), 20000, got, error));
    EXPECT_EQ(got, 10000u);
}

TEST(LayoutStream, ReadExactFailures) {
    ErrorHandler error;
    uint8_t buffer[16];
    // Truncation reports the position at the start of the call.
    ScriptedInput input("abcdef", 2);
    ASSERT_TRUE(input.read_exact(buffer, 3, error, "header"));
    EXPECT_FALSE(input.read_exact(buffer, 5, error, "GDSII record"));
    EXPECT_EQ(error.message, "GDSII record at byte 3: truncated input");
    // Count 0 succeeds at once; a failing source keeps its own report.
    ErrorHandler second;
    ScriptedInput failing("abcdef", 2, 2);
    EXPECT_TRUE(failing.read_exact(buffer, 0, second, "x"));
    EXPECT_FALSE(failing.read_exact(buffer, 4, second, "x"));
    EXPECT_EQ(second.message, "scripted at byte 2: broken source");
}

TEST(LayoutStream, FileInput) {
    layout_test::ScratchFolder folder;
    std::string empty = folder.file("empty.gds");
    layout_test::write_file(empty, "");
    ErrorHandler error;
    FileInputStream input(empty, error);
    ASSERT_TRUE(input.is_open());
    uint8_t buffer[16];
    uint64_t got = 99;
    EXPECT_TRUE(input.peek(buffer, 13, got, error));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(input.read_exact(buffer, 4, error, "GDSII header"));
    EXPECT_EQ(error.message, "GDSII header at byte 0: truncated input");
    EXPECT_EQ(input.known_size(), 0u);

    // A regular file knows its size (large GDSII files are read on threads from their first cell);
    // a stream that is not a regular file does not.
    std::string sized = folder.file("sized.gds");
    layout_test::write_file(sized, std::string(3000, 'x'));
    FileInputStream sized_input(sized, error);
    EXPECT_EQ(sized_input.known_size(), 3000u);
    FileInputStream device("/dev/null", error);
    ASSERT_TRUE(device.is_open());
    EXPECT_EQ(device.known_size(), 0u);

    std::string missing = folder.file("missing.gds");
    ErrorHandler open_error;
    FileInputStream absent(missing, open_error);
    EXPECT_FALSE(absent.is_open());
    EXPECT_EQ(open_error.message, "layout file " + missing + " at byte 0: No such file or directory");
    ErrorHandler read_error;
    EXPECT_FALSE(absent.read(buffer, 4, got, read_error));
    EXPECT_EQ(read_error.message, "layout file " + missing + " at byte 0: file is not open");
}

TEST(LayoutStream, FileInputAcrossBlocks) {
    // Reads of every size, small ones crossing the 1 MiB blocks and large ones past them, give
    // the file's bytes in order and end in a truncation at the right byte, whether the reads are
    // served from the block directly or after a peek has pulled bytes ahead (peek_every: a peek
    // before every k-th read, 0 for none).
    layout_test::ScratchFolder folder;
    std::string path = folder.file("blocks.gds");
    std::string data((size_t(5) << 19) + 13, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131 + i / 977) & 0xff);
    layout_test::write_file(path, data);
    for (const size_t peek_every : {size_t(1), size_t(3), size_t(0)}) {
        SCOPED_TRACE(peek_every);
        ErrorHandler error;
        FileInputStream input(path, error);
        ASSERT_TRUE(input.is_open());
        std::string read_back;
        std::vector<uint8_t> buffer(size_t(3) << 20);
        const uint64_t sizes[] = {4, 1048570, 11, 1, 1500000, 3, 8, 2};
        for (size_t k = 0; read_back.size() + sizes[k % 8] <= data.size(); ++k) {
            const uint64_t count = sizes[k % 8];
            uint8_t peeked[4];
            uint64_t got = 0;
            const bool peeks = peek_every != 0 && k % peek_every == 0;
            if (peeks) {
                ASSERT_TRUE(input.peek(peeked, 4, got, error));
            }
            ASSERT_TRUE(input.read_exact(buffer.data(), count, error, "block"));
            if (peeks) {
                ASSERT_EQ(std::memcmp(peeked, buffer.data(), std::min(got, count)), 0);
            }
            read_back.append(reinterpret_cast<const char*>(buffer.data()), count);
            EXPECT_EQ(input.position(), read_back.size());
        }
        EXPECT_EQ(read_back, data.substr(0, read_back.size()));
        const uint64_t rest = data.size() - read_back.size();
        EXPECT_FALSE(input.read_exact(buffer.data(), rest + 1, error, "tail"));
        EXPECT_EQ(error.message, "tail at byte " + std::to_string(read_back.size()) + ": truncated input");
    }
}

TEST(LayoutStream, FileInputAfterALargerFile) {
    // A stream reads into a block kept from an earlier stream of a larger file: it serves its own
    // file's bytes only, and its end is a truncation at its own size, for a read and a peek alike.
    layout_test::ScratchFolder folder;
    const std::string large = folder.file("large.gds"), small = folder.file("small.gds");
    layout_test::write_file(large, std::string((size_t(3) << 19) + 7, '\x5a'));
    layout_test::write_file(small, "0123456789");
    for (int round = 0; round < 2; ++round) {
        ErrorHandler error;
        {
            FileInputStream input(large, error);
            std::vector<uint8_t> buffer(size_t(3) << 19);
            ASSERT_TRUE(input.read_exact(buffer.data(), 1000, error, "large"));
            ASSERT_TRUE(input.read_exact(buffer.data(), buffer.size() - 1000, error, "large"));
        }
        FileInputStream input(small, error);
        uint8_t peeked[16] = {};
        uint64_t got = 0;
        ASSERT_TRUE(input.peek(peeked, 16, got, error));
        EXPECT_EQ(text(peeked, got), "0123456789");
        uint8_t bytes[16] = {};
        ASSERT_TRUE(input.read_exact(bytes, 4, error, "small"));
        EXPECT_EQ(text(bytes, 4), "0123");
        EXPECT_FALSE(input.read_exact(bytes, 7, error, "small"));
        EXPECT_EQ(error.message, "small at byte 4: truncated input");
    }
}

TEST(LayoutStream, MappedBlocksKeptWithinBound) {
    // Whatever earlier tests left is taken out first, so that only the blocks given back here are
    // kept; they are handed out again, largest requests to large enough blocks, up to 8 MiB.
    std::vector<MappedBlock> earlier;
    for (int i = 0; i < 16; ++i) earlier.push_back(take_mapped_block(1, 1));
    const size_t mib = size_t(1) << 20;
    std::vector<MappedBlock> blocks;
    std::vector<const uint8_t*> pages;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(take_mapped_block(3 * mib, 3 * mib));
        blocks.back().resize(3 * mib);
        blocks.back()[3 * mib - 1] = uint8_t(i);
        pages.push_back(blocks.back().data());
    }
    for (MappedBlock& block : blocks) {
        give_back_mapped_block(block);
        EXPECT_TRUE(block.empty());
        EXPECT_EQ(block.capacity(), 0u);
    }
    // Two fit within the bound; the third was unmapped. A small request takes a kept block too.
    MappedBlock small = take_mapped_block(10, 10);
    EXPECT_TRUE(small.empty());
    EXPECT_GE(small.capacity(), 3 * mib);
    MappedBlock next = take_mapped_block(2 * mib, 2 * mib);
    EXPECT_GE(next.capacity(), 3 * mib);
    std::vector<const uint8_t*> kept = {small.data(), next.data()};
    std::sort(kept.begin(), kept.end());
    std::vector<const uint8_t*> first_two = {pages[0], pages[1]};
    std::sort(first_two.begin(), first_two.end());
    EXPECT_EQ(kept, first_two);
    MappedBlock fresh = take_mapped_block(3 * mib, 3 * mib);
    EXPECT_NE(fresh.data(), pages[0]);
    EXPECT_NE(fresh.data(), pages[1]);
    for (MappedBlock* block : {&small, &next, &fresh}) give_back_mapped_block(*block);
    for (MappedBlock& block : earlier) give_back_mapped_block(block);
}

TEST(LayoutStream, BytesTakenInPlaceOrRead) {
    // Records of a file taken where the block holds them whole, and read into a buffer of their
    // own where they cross a block or a peek has pulled bytes ahead, give the file's bytes in order.
    layout_test::ScratchFolder folder;
    std::string path = folder.file("records.gds");
    std::string data((size_t(3) << 20) + 7, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 37 + i / 1013) & 0xff);
    layout_test::write_file(path, data);
    ErrorHandler error;
    FileInputStream input(path, error);
    ASSERT_TRUE(input.is_open());
    std::string read_back;
    std::vector<uint8_t> buffer(64);
    uint64_t in_place = 0, copied = 0;
    for (size_t k = 0; read_back.size() + 64 <= data.size(); ++k) {
        const uint64_t count = 1 + (k * 7) % 64;
        uint8_t peeked[2];
        uint64_t got = 0;
        if (k % 5000 == 0) {
            ASSERT_TRUE(input.peek(peeked, 2, got, error));
            // Peeked bytes are served by read: nothing is taken in place over them.
            EXPECT_EQ(input.take_in_place(count), nullptr);
        }
        const uint64_t before = input.position();
        const uint8_t* bytes = input.take_in_place(count);
        if (bytes) {
            ++in_place;
        } else {
            EXPECT_EQ(input.position(), before);
            ASSERT_TRUE(input.read_exact(buffer.data(), count, error, "record"));
            bytes = buffer.data();
            ++copied;
        }
        read_back.append(reinterpret_cast<const char*>(bytes), count);
        ASSERT_EQ(input.position(), read_back.size());
    }
    EXPECT_EQ(read_back, data.substr(0, read_back.size()));
    EXPECT_GT(in_place, copied);
    EXPECT_GE(copied, 3u);

    // A source without a window of its own always reads into the caller's buffer.
    ScriptedInput scripted("abcdef", 4);
    EXPECT_EQ(scripted.take_in_place(2), nullptr);
    EXPECT_EQ(scripted.position(), 0u);
}

TEST(LayoutStream, OasPhysicalInputAccumulates) {
    ScriptedInput source("abc", 2);
    OasPhysicalInput input(source);
    ErrorHandler error;
    uint8_t buffer[3];
    ASSERT_TRUE(input.read_exact(buffer, 3, error, "OASIS"));
    EXPECT_EQ(input.crc32_value(), ::crc32(0, reinterpret_cast<const Bytef*>("abc"), 3));
    EXPECT_EQ(input.checksum32_value(), 294u);
    EXPECT_EQ(input.position(), 3u);
}

TEST(LayoutStream, OutputWriteFailures) {
    MemoryOutputStream memory;
    ErrorHandler error;
    ASSERT_TRUE(memory.write(reinterpret_cast<const uint8_t*>("abcd"), 4, error, "ctx"));
    ASSERT_TRUE(memory.write(nullptr, 0, error, "ctx"));
    EXPECT_EQ(memory.total(), 4u);
    EXPECT_EQ(std::string(memory.bytes.begin(), memory.bytes.end()), "abcd");
    EXPECT_TRUE(memory.close(error));

    // A stream that fails silently gets "write failed" at the count before the write; one that
    // reported its own error keeps it.
    struct Silent : OutputStream {
        bool report;
        explicit Silent(bool r) : report(r) {}
        bool write_raw(const uint8_t*, uint64_t count, ErrorHandler& e) override {
            if (count < 3) return true;
            if (report) e.report_at_byte(total(), "device", "full");
            return false;
        }
        bool close(ErrorHandler&) override { return true; }
    };
    for (bool report : {false, true}) {
        Silent stream(report);
        ErrorHandler e;
        ASSERT_TRUE(stream.write(reinterpret_cast<const uint8_t*>("ab"), 2, e, "GDSII record"));
        EXPECT_FALSE(stream.write(reinterpret_cast<const uint8_t*>("abc"), 3, e, "GDSII record"));
        EXPECT_EQ(e.message, report ? "device at byte 2: full" : "GDSII record at byte 2: write failed");
        EXPECT_EQ(stream.total(), 2u);
    }
}

TEST(LayoutStream, FileOutputReplacesTargetOnlyOnSuccess) {
    layout_test::ScratchFolder folder;
    std::string target = folder.file("chip.gds");
    layout_test::write_file(target, "old contents");
    ::chmod(target.c_str(), 0640);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>("new");
    {
        // Abandoned without close: the old file stays and no temporary file is left.
        ErrorHandler error;
        FileOutputStream output(target, error);
        ASSERT_TRUE(output.is_open());
        ASSERT_TRUE(output.write(bytes, 3, error, "ctx"));
        EXPECT_EQ(folder.entries(), 2u);
    }
    EXPECT_EQ(layout_test::read_file(target), "old contents");
    EXPECT_EQ(folder.entries(), 1u);
    {
        ErrorHandler error;
        FileOutputStream output(target, error);
        ASSERT_TRUE(output.write(bytes, 3, error, "ctx"));
        ASSERT_TRUE(output.close(error));
        EXPECT_EQ(error.level, 0);
        // A closed stream refuses further use.
        EXPECT_FALSE(output.close(error));
        EXPECT_EQ(error.message, "layout file " + target + " at byte 3: file is not open");
    }
    EXPECT_EQ(layout_test::read_file(target), "new");
    EXPECT_EQ(folder.entries(), 1u);
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    // A link keeps pointing at the replaced file.
    std::string link = folder.file("link.gds");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    {
        ErrorHandler error;
        FileOutputStream output(link, error);
        ASSERT_TRUE(output.write(reinterpret_cast<const uint8_t*>("linked"), 6, error, "ctx"));
        ASSERT_TRUE(output.close(error));
    }
    struct stat link_info;
    ASSERT_EQ(::lstat(link.c_str(), &link_info), 0);
    EXPECT_TRUE(S_ISLNK(link_info.st_mode));
    EXPECT_EQ(layout_test::read_file(target), "linked");
}

TEST(LayoutStream, FileOutputRefusesWriteProtectedTarget) {
    // A file its owner may not write stays as it is, as opening it for writing would refuse.
    if (!test_support::write_protection_binds()) GTEST_SKIP() << "permissions do not bind this process";
    layout_test::ScratchFolder folder;
    std::string target = folder.file("chip.gds");
    layout_test::write_file(target, "protected");
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    ErrorHandler error;
    {
        FileOutputStream output(target, error);
        EXPECT_FALSE(output.is_open());
        EXPECT_FALSE(output.close(error));
    }
    EXPECT_EQ(error.message, "layout file " + target + " at byte 0: Permission denied");
    EXPECT_EQ(layout_test::read_file(target), "protected");
    EXPECT_EQ(folder.entries(), 1u);
}

TEST(LayoutStream, FileOutputOpenFailure) {
    layout_test::ScratchFolder folder;
    std::string path = folder.file("no/such/folder/chip.gds");
    ErrorHandler error;
    FileOutputStream output(path, error);
    EXPECT_FALSE(output.is_open());
    EXPECT_EQ(error.message, "layout file " + path + " at byte 0: No such file or directory");
    ErrorHandler write_error;
    EXPECT_FALSE(output.write(reinterpret_cast<const uint8_t*>("a"), 1, write_error, "GDSII"));
    EXPECT_EQ(write_error.message, "layout file " + path + " at byte 0: file is not open");
    ErrorHandler close_error;
    EXPECT_FALSE(output.close(close_error));
    EXPECT_EQ(close_error.message, "layout file " + path + " at byte 0: file is not open");
}

TEST(LayoutStream, FileOutputEmptyNameFailsAtOnce) {
    // No name: nothing is created and the failure is reported before anything is written.
    layout_test::ScratchFolder folder;
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path);
    ErrorHandler error;
    bool opened;
    {
        FileOutputStream output("", error);
        opened = output.is_open();
        EXPECT_EQ(folder.entries(), 0u);
    }
    std::filesystem::current_path(previous);
    EXPECT_FALSE(opened);
    EXPECT_EQ(error.message, "layout file  at byte 0: No such file or directory");
}

TEST(LayoutStream, FileOutputReportsFailureAtClose) {
    // The device accepts buffered bytes; the failure shows when they are flushed at close.
    struct stat info;
    if (::stat("/dev/full", &info) != 0) GTEST_SKIP() << "no /dev/full";
    ErrorHandler error;
    FileOutputStream output("/dev/full", error);
    ASSERT_TRUE(output.is_open());
    ASSERT_TRUE(output.write(reinterpret_cast<const uint8_t*>("abc"), 3, error, "ctx"));
    EXPECT_FALSE(output.close(error));
    EXPECT_EQ(error.message, "layout file /dev/full at byte 3: No space left on device");
}

}  // namespace test_layout_stream
