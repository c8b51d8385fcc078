#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "viewport/cache/sidecar_file.h"

namespace test_sidecar_file {

using namespace velt;

// A fresh directory removed with its contents at the end.
struct ScratchDirectory {
    std::filesystem::path path;
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sidecar-file-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDirectory() {
        std::error_code code;
        std::filesystem::remove_all(path, code);
    }
    std::string file(const std::string& name, const std::string& content) const {
        std::ofstream(path / name, std::ios::binary) << content;
        return (path / name).string();
    }
};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t temporary_files(const std::filesystem::path& directory) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) ++count;
    return count;
}

TEST(SidecarFile, MapsOnlyRegularFiles) {
    ScratchDirectory scratch;
    std::string regular = scratch.file("a.qxvs", "QXVS-bytes");
    auto mapping = map_viewport_sidecar(regular);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->size, 10u);
    EXPECT_EQ(std::memcmp(mapping->data, "QXVS-bytes", 10), 0);
    mapping->release_pages();
    EXPECT_EQ(std::memcmp(mapping->data, "QXVS-bytes", 10), 0);  // pages fault back in

    std::filesystem::create_symlink(regular, scratch.path / "link.qxvs");
    std::filesystem::create_directory(scratch.path / "dir.qxvs");
    ASSERT_EQ(::mkfifo((scratch.path / "fifo.qxvs").c_str(), 0600), 0);
    for (const std::string name : {"missing.qxvs", "link.qxvs", "dir.qxvs", "fifo.qxvs"})
        EXPECT_FALSE(map_viewport_sidecar((scratch.path / name).string())) << name;
    EXPECT_FALSE(map_viewport_sidecar(scratch.file("empty.qxvs", "")));
    EXPECT_FALSE(map_viewport_sidecar("/dev/null"));
}

// Each case runs in a fresh child process (the threadsafe style runs it again from the start), so
// the guard is installed there by the case's own first mapping, after any handler it sets up.
class SidecarFileGuard : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SidecarFileGuard, ReadsOfPagesLostToAShrinkFindZeros) {
    // A plain mapping of the same file dies of the read; a guarded one reads zeros and is flagged.
    for (const bool guarded : {false, true}) {
        auto child = [guarded] {
            // The default action behind the guard (a sanitizer's handler would report and exit).
            ::signal(SIGBUS, SIG_DFL);
            const long page = ::sysconf(_SC_PAGESIZE);
            int fd = -1;
            std::shared_ptr<ViewportSidecarMapping> mapping;
            {
                // Nothing is left on disk whichever way the child ends: the open descriptor keeps
                // the file alive.
                ScratchDirectory scratch;
                const std::string path = scratch.file("a.qxvs", std::string(size_t(4 * page), 'x'));
                mapping = map_viewport_sidecar(path);
                fd = ::open(path.c_str(), O_RDWR);
            }
            const volatile uint8_t* bytes = mapping->data;
            const volatile uint8_t* plain =
                static_cast<const uint8_t*>(::mmap(nullptr, size_t(4 * page), PROT_READ, MAP_SHARED, fd, 0));
            if (!mapping->intact() || mapping->truncated() || ::ftruncate(fd, page) != 0) std::_Exit(2);
            if (!guarded) (void)plain[3 * page];
            const bool zeros = bytes[3 * page] == 0 && bytes[2 * page + 7] == 0 && bytes[page - 1] == 'x';
            std::_Exit(zeros && mapping->truncated() && !mapping->intact() ? 0 : 3);
        };
        if (guarded)
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
        else
            EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGBUS), "");
    }
}

void exit_seven(int) { std::_Exit(7); }

// A guarded mapping of a file already removed again.
std::shared_ptr<ViewportSidecarMapping> map_removed_file() {
    ScratchDirectory scratch;
    return map_viewport_sidecar(scratch.file("a.qxvs", "bytes"));
}

TEST_F(SidecarFileGuard, OtherFaultsReachThePreviousHandler) {
    // A handler in place before the first mapping still gets every SIGBUS the guard does not own;
    // behind the default action the signal still ends the process, and behind an ignoring one a
    // sent signal is still ignored.
    enum Previous { Handler, Default, Ignore };
    for (const Previous previous : {Handler, Default, Ignore}) {
        auto child = [previous] {
            ::signal(SIGBUS, previous == Handler ? exit_seven : previous == Default ? SIG_DFL : SIG_IGN);
            auto mapping = map_removed_file();
            ::raise(SIGBUS);
            std::_Exit(0);
        };
        if (previous == Handler)
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(7), "");
        else if (previous == Default)
            EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGBUS), "");
        else
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << "ignored";
    }
}

TEST_F(SidecarFileGuard, MappingsComeAndGoWhileTheHandlerUsesThem) {
    // The handler looks at every registered mapping for each fault and flags the one it fills; a
    // mapping dropped on another thread meanwhile must not be freed (or unmapped) under it. The
    // sanitizer build sees the handler touch a freed mapping. The faults are sent to this thread,
    // each at the first byte of the mapping the other thread made last; one that comes after that
    // mapping has gone reaches the previous handler, which lets it pass.
    EXPECT_EXIT(
        {
            struct sigaction passing{};
            passing.sa_sigaction = [](int, siginfo_t*, void*) {};
            passing.sa_flags = SA_SIGINFO;
            sigemptyset(&passing.sa_mask);
            ::sigaction(SIGBUS, &passing, nullptr);
            bool sent = true;
            {
                // Scoped so the scratch directory is gone before the child exits.
                ScratchDirectory scratch;
                const std::string path = scratch.file("a.qxvs", "bytes");
                std::atomic<const uint8_t*> latest{nullptr};
                std::atomic<bool> done{false};
                std::thread churn([&] {
                    while (!done.load()) {
                        auto mapping = map_viewport_sidecar(path);
                        if (!mapping) std::_Exit(2);
                        latest.store(mapping->data);
                    }
                });
                for (int k = 0; k < 20000; ++k) {
                    const uint8_t* at = latest.load();
                    if (at == nullptr) {
                        --k;
                        continue;
                    }
                    siginfo_t info{};
                    info.si_signo = SIGBUS;
                    info.si_code = BUS_ADRERR;
                    info.si_addr = const_cast<uint8_t*>(at);
                    if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), SIGBUS, &info) != 0) {
                        sent = false;
                        break;
                    }
                }
                done.store(true);
                churn.join();
            }
            std::_Exit(sent ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SidecarFile, RemovesOnlyTheFileThatWasMapped) {
    ScratchDirectory scratch;
    std::string target = scratch.file("k.qxvs", "old");
    auto mapping = map_viewport_sidecar(target);
    ASSERT_TRUE(mapping);
    // A newer file renamed onto the name stays.
    std::string newer = scratch.file("new", "newer");
    ASSERT_EQ(::rename(newer.c_str(), target.c_str()), 0);
    remove_mapped_cache_file(target, *mapping);
    EXPECT_EQ(read_all(target), "newer");
    // The mapped file itself goes.
    auto current = map_viewport_sidecar(target);
    ASSERT_TRUE(current);
    remove_mapped_cache_file(target, *current);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(std::memcmp(current->data, "newer", 5), 0);  // the mapping outlives the name
}

TEST(SidecarFile, TemporaryFilesArePrivateExclusiveAndPublishedByRename) {
    ScratchDirectory scratch;
    std::string target = (scratch.path / "k.qxvs").string();
    std::string prefix = target + ".tmp." + std::to_string(::getpid()) + ".";
    std::atomic<uint64_t> counter{0};
    {
        ViewportTemporaryFile first(target, counter);
        ViewportTemporaryFile second(target, counter);
        ASSERT_TRUE(first.valid() && second.valid());
        EXPECT_EQ(first.path(), prefix + "0");
        EXPECT_EQ(second.path(), prefix + "1");
        struct stat info;
        ASSERT_EQ(::stat(first.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::fputs("first", first.stream);
        EXPECT_TRUE(first.publish());
        // `second` is dropped unpublished.
    }
    EXPECT_EQ(read_all(target), "first");
    EXPECT_EQ(temporary_files(scratch.path), 0u);

    // A name taken by a file or a planted link moves on to the next counter value and leaves the
    // link's target alone.
    std::string victim = scratch.file("victim", "keep");
    scratch.file("k.qxvs.tmp." + std::to_string(::getpid()) + ".2", "someone");
    std::filesystem::create_symlink(victim, prefix + "3");
    {
        ViewportTemporaryFile file(target, counter);
        ASSERT_TRUE(file.valid());
        EXPECT_EQ(file.path(), prefix + "4");
        std::fputs("second", file.stream);
        EXPECT_TRUE(file.publish());
    }
    EXPECT_EQ(read_all(victim), "keep");
    EXPECT_EQ(read_all(target), "second");
}

TEST(SidecarFile, FailedPublishRemovesTheTemporaryFileAndKeepsTheTarget) {
    ScratchDirectory scratch;
    // The target is a non-empty directory: the rename fails.
    std::filesystem::path target = scratch.path / "k.qxvs";
    std::filesystem::create_directory(target);
    std::ofstream(target / "inside") << "x";
    std::atomic<uint64_t> counter{0};
    ViewportTemporaryFile file(target.string(), counter);
    ASSERT_TRUE(file.valid());
    std::fputs("data", file.stream);
    EXPECT_FALSE(file.publish());
    EXPECT_EQ(temporary_files(scratch.path), 0u);
    EXPECT_TRUE(std::filesystem::exists(target / "inside"));

    // No writable directory: no file at all.
    ViewportTemporaryFile nowhere((scratch.path / "missing" / "k.qxvs").string(), counter);
    EXPECT_FALSE(nowhere.valid());
    EXPECT_FALSE(nowhere.publish());
}

}  // namespace test_sidecar_file
