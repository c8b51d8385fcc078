// Replays every saved fuzz input (the seeds and every input that once crashed, hung or blew up
// memory) through the entry function of its harness: each must finish, quickly, without error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "entries.h"

namespace {

namespace fs = std::filesystem;

// Inputs of one harness in one folder (fuzz/seeds/<name> or fuzz/regressions/<name>), sorted.
std::vector<fs::path> inputs(const char* folder, const std::string& harness) {
    std::vector<fs::path> files;
    fs::path directory = fs::path(KELVARA_FUZZ_DIR) / folder / harness;
    std::error_code code;
    if (!fs::is_directory(directory, code)) return files;
    for (const auto& item : fs::directory_iterator(directory))
        if (item.is_regular_file() && item.path().filename().string()[0] != '.') files.push_back(item.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Replay : public testing::TestWithParam<fuzz_entries::Harness> {};

// A saved input that once hung must finish within seconds. Sanitized debug builds run several times
// slower, and the layout readers replay each input twice (plainly and with compaction).
// gcc says so with __SANITIZE_ADDRESS__, clang (which builds the sanitizer tree) through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr double seconds_allowed = 30.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr double seconds_allowed = 30.0;
#else
constexpr double seconds_allowed = 5.0;
#endif
#else
constexpr double seconds_allowed = 5.0;
#endif

TEST_P(Replay, SavedInputsFinishQuickly) {
    const fuzz_entries::Harness& harness = GetParam();
    for (const char* folder : {"seeds", "regressions"}) {
        for (const fs::path& path : inputs(folder, harness.name)) {
            std::string data = contents(path);
            auto start = std::chrono::steady_clock::now();
            harness.entry(reinterpret_cast<const uint8_t*>(data.data()), data.size());
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_LT(seconds, seconds_allowed) << path;
        }
    }
}

// The direct-field seed is the very file the writer makes for the harness's scene (write_seeds.py
// spells it out byte by byte).
TEST(Seeds, DirectFieldSeedIsTheWrittenFile) {
    std::string written = fuzz_entries::viewport_direct_field_written();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(contents(fs::path(KELVARA_FUZZ_DIR) / "seeds" / "viewport_direct_field" / "written.qxvl"), written);
}

INSTANTIATE_TEST_SUITE_P(Harnesses, Replay, testing::ValuesIn(fuzz_entries::harnesses()),
                         [](const testing::TestParamInfo<fuzz_entries::Harness>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
