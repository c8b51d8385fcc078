#pragma once
// The private directory of one DRC or LVS run: made under the system's temporary directory with a
// name no other run uses, readable by this user alone, and removed with everything in it when its
// owner ends.
#include <cstdint>
#include <string>

#include "base/error_handler.h"

namespace velt {

class WorkDir {
public:
    // Makes the directory; on failure records the error and leaves `path` empty.
    explicit WorkDir(ErrorHandler& error);
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    std::string path;
};

// The counter value the next working directory of this process will take.
uint64_t next_work_dir_counter();

}  // namespace velt
