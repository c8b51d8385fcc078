#pragma once
// Whether file permissions bind this process: they do not for a user with the capability to
// override them (root, as a container often runs), for whom the write-protection tests cannot
// show anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace test_support {

inline bool write_protection_binds() {
    std::string folder = ::testing::TempDir() + "write_protection_XXXXXX";
    if (!::mkdtemp(folder.data())) return false;
    const std::string probe = folder + "/probe";
    bool binds = false;
    if (::chmod(folder.c_str(), 0500) == 0) {
        int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        binds = descriptor < 0;
        if (descriptor >= 0) {
            ::close(descriptor);
            ::unlink(probe.c_str());
        }
        ::chmod(folder.c_str(), 0700);
    }
    ::rmdir(folder.c_str());
    return binds;
}

}  // namespace test_support
