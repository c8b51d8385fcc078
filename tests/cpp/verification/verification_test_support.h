#pragma once
// Helpers of the verification tests: a scratch folder, small files, environment variables set for
// one test, and a process runner that answers from a table instead of starting programs.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "verification/verification_run.h"

namespace verification_test {

struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "verification_XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets (or, with nullopt, unsets) an environment variable and puts the old value back at the end.
struct EnvironmentVariable {
    std::string name;
    std::optional<std::string> saved;
    EnvironmentVariable(std::string name_, const std::optional<std::string>& value) : name(std::move(name_)) {
        if (const char* old = std::getenv(name.c_str())) saved = old;
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvironmentVariable() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// Records each call and answers with a fixed exit code and output.
struct FakeRunner {
    struct Call {
        std::vector<std::string> arguments;
        std::string label;
        std::string directory;
        double timeout;
    };
    std::vector<Call> calls;
    int32_t exit_code = 0;
    std::string output;

    velt::ProcessRunner runner() {
        return [this](const std::vector<std::string>& arguments, const std::string& label,
                      const std::string& directory, double timeout, velt::ProcessOutput& out, velt::ErrorHandler&) {
            calls.push_back({arguments, label, directory, timeout});
            out.exit_code = exit_code;
            out.output = output;
            return true;
        };
    }
};

}  // namespace verification_test
